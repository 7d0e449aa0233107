#pragma once

#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// One participant of a running call.
class SessionUser : public CodingInterface {
 public:
  SessionUser() = default;
  SessionUser(const SessionUser&) = default;
  SessionUser& operator=(const SessionUser&) = default;

  std::string uid() const { return uid_; }
  void set_uid(const std::string& v) { uid_ = v; }
  std::string phone() const { return phone_; }
  void set_phone(const std::string& v) { phone_ = v; }
  // The participant is in the call now.
  bool active() const { return active_; }
  void set_active(bool v) { active_ = v; }

  // False, with one log line and nothing changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Participants are never written back to the service: always "".
  std::string ToJson() const override;

 private:
  std::string uid_;
  std::string phone_;
  bool active_ = false;
};

}  // namespace ombrel
