#pragma once

#include <cstdint>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// A direct conversation between the signed-in user and one other member (the service calls
// it a session).
class IM : public CodingInterface {
 public:
  IM() = default;
  IM(const std::string& im_id, const std::string& from_uid, const std::string& to_uid,
     const std::string& creator_uid, int64_t created_at, bool starred);

  std::string im_id() const { return im_id_; }
  std::string from_uid() const { return from_uid_; }
  std::string to_uid() const { return to_uid_; }
  std::string creator_uid() const { return creator_uid_; }
  int64_t created_at() const { return created_at_; }
  bool is_starred() const { return is_starred_; }
  void set_starred(bool v) { is_starred_ = v; }

  // Same id; other fields are not compared.
  bool Equals(const IM& other) const { return im_id_ == other.im_id_; }

  // from_uid becomes the signed-in user's uid at the time of the call ("" when no session is
  // installed). False, with one log line and nothing changed, for text that is not a JSON
  // object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Times and flags are written as strings; from_uid is not written.
  std::string ToJson() const override;

 private:
  std::string im_id_;
  std::string from_uid_;
  std::string to_uid_;
  std::string creator_uid_;
  int64_t created_at_ = 0;
  bool is_starred_ = false;
};

}  // namespace ombrel
