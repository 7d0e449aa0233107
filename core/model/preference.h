#pragma once

#include <map>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// The signed-in user's notification preferences: team-wide and per channel.
class Preference : public CodingInterface {
 public:
  // The service's push notification level, passed through unchanged.
  enum PushNotificationType : int { kPushNotificationDefault = 2 };

  Preference() = default;

  std::string uid() const { return uid_; }
  void set_uid(const std::string& v) { uid_ = v; }
  bool notify_preview() const { return notify_preview_; }
  void set_notify_preview(bool v) { notify_preview_ = v; }
  PushNotificationType notify_mobile() const { return notify_mobile_; }
  void set_notify_mobile(PushNotificationType v) { notify_mobile_ = v; }
  // Channel id → level, in ascending channel id order.
  std::map<std::string, PushNotificationType> channels() const { return channels_; }
  // Inserts or overwrites the level of one channel.
  void SetNotificationTypeForChannel(const std::string& channel_id, PushNotificationType type);

  // Replaces every field. A channel listed twice keeps its first level. False, with one log
  // line and nothing changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Reads back through InitWithJsonOrDie into the same preference.
  std::string ToJson() const override;

 private:
  std::string uid_;
  bool notify_preview_ = true;
  PushNotificationType notify_mobile_ = kPushNotificationDefault;
  std::map<std::string, PushNotificationType> channels_;
};

}  // namespace ombrel
