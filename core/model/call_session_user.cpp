/*
 * Fills a call participant from the service's JSON. Writing it back always gives an empty string.
 */
#include "core/model/call_session_user.h"

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

bool SessionUser::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  // A parse failure fills error, so an empty error here means the text parsed but its top level
  // was not an object.
  if (!ParseJson(json, &j, &error) || !j.is_object()) {
    log_error("SessionUser InitWithJson died with error %s",
              error.empty() ? "top level is not an object" : error.c_str());
    return false;
  }
  uid_ = JsonString(j, "uid");
  phone_ = JsonString(j, "phone");
  active_ = JsonInt64(j, "active") == 1;
  return true;
}

std::string SessionUser::ToJson() const { return ""; }

}  // namespace ombrel
