#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ombrel {

class Service;

// The non-empty pieces of text between occurrences of delimiter, in order. An empty
// delimiter cuts nothing: the whole text is one piece (none when the text is empty).
std::vector<std::string> split_string(const std::string& text, const std::string& delimiter);
// The items with delimiter between neighbours ("" for none).
std::string join_string(const std::vector<std::string>& items, const std::string& delimiter);

// A feed notice: the JSON content of a headline message that reports a change in the
// team. One wide layout serves every kind of notice; which fields are filled depends on
// type.
class Action {
 public:
  // The service's integer, kept unchanged; nothing in the core branches on it.
  enum Type : int {};

  // One preference setting that a notice reports.
  struct Preference {
    std::string key;
    std::string value;
  };

  Action();
  virtual ~Action();
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  Type type() const { return type_; }
  std::string channel_id() const { return channel_id_; }
  std::string service_id() const { return service_id_; }
  // Null when the notice carried no service.
  const Service* service() const { return service_.get(); }
  std::string entity_id() const { return entity_id_; }
  std::string addition_id() const { return addition_id_; }
  std::string uid() const { return uid_; }
  std::string avatar() const { return avatar_; }
  std::string display_name() const { return display_name_; }
  std::string location() const { return location_; }
  std::string occupation() const { return occupation_; }
  std::string phone_number() const { return phone_number_; }
  std::string username() const { return username_; }
  Preference preference() const { return preference_; }
  std::string team_name() const { return team_name_; }
  std::string team_domain() const { return team_domain_; }
  std::string session_id() const { return session_id_; }
  std::vector<std::string> uids() const { return uids_; }
  std::vector<std::string> phone_numbers() const { return phone_numbers_; }
  std::string group_call_joined_uid() const { return group_call_joined_uid_; }
  std::string group_call_joined_phone_number() const { return group_call_joined_phone_number_; }

  // Replaces every field with what the notice holds. A text that is not a JSON object is
  // logged and changes nothing.
  void InitWithJson(const std::string& json);

 private:
  Type type_ = Type{};
  std::string channel_id_;
  std::string service_id_;
  std::unique_ptr<Service> service_;
  std::string entity_id_;
  std::string addition_id_;
  std::string uid_;
  std::string avatar_;
  std::string display_name_;
  std::string location_;
  std::string occupation_;
  std::string phone_number_;
  std::string username_;
  Preference preference_;
  std::string team_name_;
  std::string team_domain_;
  std::string session_id_;
  std::vector<std::string> uids_;
  std::vector<std::string> phone_numbers_;
  std::string group_call_joined_uid_;
  std::string group_call_joined_phone_number_;
};

}  // namespace ombrel
