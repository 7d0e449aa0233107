/*
 * Reads a team channel from the service's JSON and writes it back as a flat object.
 * InitWithJsonOrDie overwrites the id, flags, type, members and topic text, and ToJson writes
 * numbers and flags as strings. Clone copies every field, while Equals compares only id and name.
 */
#include "core/model/channel.h"

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

Channel::Channel(const std::string& channel_id, const std::string& channel_name, int64_t created_at,
                 const std::string& creator_uid, Type channel_type, bool joined, bool disabled,
                 bool starred)
    : channel_id_(channel_id),
      channel_name_(channel_name),
      created_at_(created_at),
      creator_uid_(creator_uid),
      channel_type_(channel_type),
      is_joined_(joined),
      disabled_(disabled),
      is_starred_(starred) {}

std::unique_ptr<Channel> Channel::Clone() const { return std::make_unique<Channel>(*this); }

bool Channel::Equals(const Channel& other) const {
  return channel_id_ == other.channel_id_ && channel_name_ == other.channel_name_;
}

bool Channel::IsGeneral() const {
  // The exact name is matched against two fixed strings, so any other name returns false.
  return channel_name_ == "团队公告" || channel_name_ == "企业公告";
}

bool Channel::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Channel InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("Channel InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  channel_id_ = JsonString(j, "_id");
  // JsonText also takes a numeric or boolean name as its JSON text, so a name of 42 becomes "42".
  channel_name_ = JsonText(j, "name");
  created_at_ = JsonInt64(j, "created_at");
  // created_by must be an object holding uid; a plain string there leaves creator_uid empty.
  creator_uid_ = JsonString(JsonMember(j, "created_by"), "uid");
  // Only the number 1 sets a flag. A string "1", true, or a missing key all read as false.
  is_joined_ = JsonInt64(j, "joined") == 1;
  disabled_ = JsonInt64(j, "disabled") == 1;
  is_starred_ = JsonInt64(j, "starred") == 1;
  channel_type_ = JsonInt64(j, "visibility") == 2 ? kTypePrivate : kTypePublic;

  // Cleared first so that parsing again replaces the members instead of appending to them. A
  // missing or non-array key leaves the list empty.
  members_.clear();
  const nlohmann::json& members = JsonMember(j, "members");
  if (members.is_array()) {
    for (const nlohmann::json& m : members) {
      // Every listed member is marked active. An element with no string uid still adds an entry,
      // with an empty uid.
      members_.push_back({JsonString(m, "uid"), true, JsonText(m, "display_name")});
    }
  }

  // The service sends only the topic's text; its author and time stay as they were.
  topic_.text = JsonString(j, "desc");
  return true;
}

std::string Channel::ToJson() const {
  nlohmann::json j = {{"_id", channel_id_},
                      {"name", channel_name_},
                      {"created_at", std::to_string(created_at_)},
                      {"joined", is_joined_ ? "1" : "0"},
                      {"disabled", disabled_ ? "1" : "0"},
                      {"starred", is_starred_ ? "1" : "0"},
                      {"created_by", {{"uid", creator_uid_}}},
                      {"visibility", std::to_string(static_cast<int>(channel_type_))},
                      {"desc", topic_.text}};
  return DumpJson(j);
}

}  // namespace ombrel
