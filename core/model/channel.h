#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model/coding_interface.h"

namespace ombrel {

// A text with its author and the time it was set: a channel's topic or purpose.
struct TString {
  std::string text;
  std::string creator_uid;
  int64_t last_set = 0;
};

// One member of a channel.
struct Member {
  std::string uid;
  bool is_active = false;
  std::string nickname;
};

// A public or private channel of the team.
class Channel : public CodingInterface {
 public:
  // The service's "visibility": 2 is private, anything else public.
  enum Type : int { kTypePublic = 1, kTypePrivate = 2 };

  Channel() = default;
  Channel(const std::string& channel_id, const std::string& channel_name, int64_t created_at,
          const std::string& creator_uid, Type channel_type, bool joined, bool disabled,
          bool starred);

  std::string channel_id() const { return channel_id_; }
  std::string channel_name() const { return channel_name_; }
  void set_channel_name(const std::string& v) { channel_name_ = v; }
  int64_t created_at() const { return created_at_; }
  std::string creator_uid() const { return creator_uid_; }
  TString topic() const { return topic_; }
  void set_topic(const TString& v) { topic_ = v; }
  TString purpose() const { return purpose_; }
  void set_purpose(const TString& v) { purpose_ = v; }
  Type channel_type() const { return channel_type_; }
  void set_channel_type(Type v) { channel_type_ = v; }
  std::vector<Member> members() const { return members_; }
  void set_members(std::vector<Member> v) { members_ = std::move(v); }
  bool is_joined() const { return is_joined_; }
  void set_joined(bool v) { is_joined_ = v; }
  // Spelling kept: callers know the getter by this name.
  bool is_disalbed() const { return disabled_; }
  void set_disabled(bool v) { disabled_ = v; }
  bool is_starred() const { return is_starred_; }
  void set_starred(bool v) { is_starred_ = v; }

  std::unique_ptr<Channel> Clone() const;
  // Same id and name; other fields are not compared.
  bool Equals(const Channel& other) const;
  // The team's announcement channel, known only by its fixed name.
  bool IsGeneral() const;

  // False, with one log line and nothing changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Numbers and flags are written as strings, members and purpose not at all, so this does not
  // read back into the same channel.
  std::string ToJson() const override;

 private:
  std::string channel_id_;
  std::string channel_name_;
  int64_t created_at_ = 0;
  std::string creator_uid_;
  TString topic_;
  TString purpose_;
  Type channel_type_ = kTypePublic;
  std::vector<Member> members_;
  bool is_joined_ = false;
  bool disabled_ = false;
  bool is_starred_ = false;
};

}  // namespace ombrel
