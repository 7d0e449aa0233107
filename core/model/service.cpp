/*
 * Fills a Service from the service's JSON object; writing back is not supported, so ToJson answers
 * a fixed text.
 */
#include "core/model/service.h"

#include <cstdint>
#include <limits>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {
Service::Service(const std::string& service_id, const std::string& avatar_url,
                 const std::string& display_name)
    : service_id_(service_id), avatar_url_(avatar_url), display_name_(display_name) {}

bool Service::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Service InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("Service InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  // Robots are known by the id of their addition; plain services by their own id.
  service_id_ = JsonString(j, "addition_id");
  // An empty addition_id falls back to service_id; a non-empty one wins even when service_id is
  // also present.
  if (service_id_.empty()) service_id_ = JsonString(j, "service_id");
  avatar_url_ = JsonString(j, "avatar");
  display_name_ = JsonText(j, "display_name");
  // Any integer is kept as the type, whether or not the enum names it.
  service_type_ = static_cast<ServiceType>(JsonInt32(j, "type"));
  return true;
}

std::string Service::ToJson() const { return "Unsupported yet"; }

}  // namespace ombrel
