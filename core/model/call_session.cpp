/*
 * Reads one call session's start, duration, type and accepted flag from its JSON object. The
 * duration goes through a helper that clamps it to non-negative whole seconds.
 */
#include "core/model/call_session.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

namespace {

// Whole seconds, fraction dropped; negative, non-finite and non-numeric values read as 0.
int64_t DurationFrom(const nlohmann::json& v) {
  // Infinity and NaN are turned away before JsonInt64 converts the value.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return 0;
  int64_t seconds = JsonInt64(v);
  // A negative duration such as -5 is stored as 0.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

bool Session::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error) || !j.is_object()) {
    log_error("Session InitWithJson died with error %s",
              error.empty() ? "top level is not an object" : error.c_str());
    return false;
  }
  start_at_ = JsonInt64(j, "start_at");
  duration_ = DurationFrom(JsonMember(j, "duration"));
  type_ = JsonInt32(j, "type");
  // Only exactly 1 counts as accepted.
  accepted_ = JsonInt64(j, "accepted") == 1;
  return true;
}

std::string Session::ToJson() const { return ""; }

}  // namespace ombrel
