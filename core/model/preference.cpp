/*
 * Reads and writes the notification preferences as JSON. InitWithJsonOrDie fills the team-wide
 * fields and rebuilds the channel map from a "channels" array. ToJson writes the same keys back.
 * Levels are integers cast to PushNotificationType and passed through as they are.
 */
#include "core/model/preference.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {
void Preference::SetNotificationTypeForChannel(const std::string& channel_id,
                                               PushNotificationType type) {
  // operator[] inserts a missing channel or overwrites an existing one, unlike the emplace in
  // InitWithJsonOrDie, which keeps the first.
  channels_[channel_id] = type;
}

bool Preference::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Preference InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("Preference InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  uid_ = JsonString(j, "uid");
  // Only the integer 1 turns previews on; 0, 2 or any other value turns them off.
  notify_preview_ = JsonInt64(j, "notify_preview") == 1;
  notify_mobile_ = static_cast<PushNotificationType>(JsonInt32(j, "notify_mobile"));

  // The answer is the whole list: levels of an earlier parse must not outlive it.
  channels_.clear();
  const nlohmann::json& channels = JsonMember(j, "channels");
  // A missing or non-array "channels" leaves the map empty rather than failing the parse.
  if (channels.is_array()) {
    for (const nlohmann::json& c : channels) {
      // emplace keeps the first level of a channel listed twice
      channels_.emplace(JsonString(c, "_id"),
                        static_cast<PushNotificationType>(JsonInt32(c, "notify_mobile")));
    }
  }
  return true;
}

std::string Preference::ToJson() const {
  nlohmann::json channels = nlohmann::json::array();
  for (const auto& [id, level] : channels_) {
    channels.push_back(nlohmann::json{{"_id", id}, {"notify_mobile", static_cast<int>(level)}});
  }
  nlohmann::json j = {{"uid", uid_},
                      {"notify_preview", notify_preview_ ? 1 : 0},
                      {"notify_mobile", static_cast<int>(notify_mobile_)},
                      {"channels", std::move(channels)}};
  return DumpJson(j);
}

}  // namespace ombrel
