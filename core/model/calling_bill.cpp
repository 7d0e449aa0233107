/*
 * Fills a user's minutes for the billing period from the service's JSON. Writing it back always
 * gives an empty string.
 */
#include "core/model/calling_bill.h"

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

bool CallingBill::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  // One branch covers both failures: the error text is empty only when parsing succeeded, and that
  // picks the not-an-object message.
  if (!ParseJson(json, &j, &error) || !j.is_object()) {
    log_error("CallingBill InitWithJson died with error %s",
              error.empty() ? "top level is not an object" : error.c_str());
    return false;
  }
  uid_ = JsonString(j, "uid");
  // Minutes beyond the int range are clamped, never wrapped round.
  basic_ = JsonInt32(j, "basic");
  addition_ = JsonInt32(j, "addition");
  current_ = JsonInt32(j, "current");
  start_date_ = JsonInt64(j, "start_date");
  return true;
}

std::string CallingBill::ToJson() const { return ""; }

}  // namespace ombrel
