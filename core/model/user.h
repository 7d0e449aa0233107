/*
 * Declares the team member model with its service-defined enums, JSON coding and the built-in
 * assistant.
 */
#pragma once

#include <memory>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// One team member.
class User : public CodingInterface {
 public:
  // The service's integers are kept unchanged; only the named values mean something here.
  enum Role : int { kRoleDefault = 1, kRoleBot = 5 };
  // Stored as a plain integer, so values outside the four named ones can appear after parsing.
  enum Status : int { kStatusOffline = 0, kStatusOnline = 1, kStatusBusy = 2, kStatusAway = 3 };
  enum State : int { kStateDefault = 1 };

  User() = default;
  // Note the order: e-mail before avatar.
  User(const std::string& uid, const std::string& username, const std::string& display_name,
       const char* email, const char* header_url, State state, bool deleted);
  // The full form; the short form leaves role, phone, title and department at their defaults.
  User(const std::string& uid, const std::string& username, const std::string& display_name,
       const char* email, const char* header_url, Role role, State state, bool deleted,
       const std::string& phone_number, const std::string& job_title, const std::string& department,
       Status status);

  std::string uid() const { return uid_; }
  void set_uid(const std::string& v) { uid_ = v; }
  // Both read up to the first NUL of the stored text.
  std::string username() const { return std::string(username_.c_str()); }
  void set_username(const std::string& v) { username_ = v; }
  std::string display_name() const { return std::string(display_name_.c_str()); }
  void set_display_name(const std::string& v) { display_name_ = v; }
  // The pointer is into the user's own string and stays valid until the avatar is set again or the
  // user is destroyed.
  const char* header_url() const { return header_url_.c_str(); }
  // A null pointer clears the avatar to empty text instead of being stored.
  void set_header_url(const char* v) { header_url_ = v ? v : ""; }
  const char* email() const { return email_.c_str(); }
  // Null clears the e-mail the same way.
  void set_email(const char* v) { email_ = v ? v : ""; }
  std::string phone_number() const { return phone_number_; }
  void set_phone_number(const std::string& v) { phone_number_ = v; }
  std::string job_title() const { return job_title_; }
  void set_job_title(const std::string& v) { job_title_ = v; }
  std::string department() const { return department_; }
  void set_department(const std::string& v) { department_ = v; }
  std::string description() const { return description_; }
  void set_description(const std::string& v) { description_ = v; }
  Role role() const { return role_; }
  void set_role(Role v) { role_ = v; }
  Status status() const { return status_; }
  void set_status(Status v) { status_ = v; }
  State state() const { return state_; }
  void set_state(State v) { state_ = v; }
  bool is_deleted() const { return is_deleted_; }
  void set_deleted(bool v) { is_deleted_ = v; }

  std::unique_ptr<User> Clone() const;
  // Same uid and user name; other fields are not compared.
  bool Equals(const User& other) const;
  // Only role 5 counts as a bot; other roles, named or not, do not.
  bool IsBot() const { return role_ == kRoleBot; }

  // True just for the assistant's fixed uid; no stored user is looked up.
  static bool IsQuillo(const std::string& uid);
  // The built-in assistant, created once and kept for the life of the process.
  static const User* Quillo();

  // False, with one log line and nothing changed, for text that is not a JSON object; otherwise
  // every field is replaced.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Writes every field under the same keys that InitWithJsonOrDie reads.
  std::string ToJson() const override;

 private:
  std::string uid_;
  std::string username_;
  std::string display_name_;
  std::string header_url_;
  std::string email_;
  std::string phone_number_;
  std::string job_title_;
  std::string department_;
  std::string description_;
  // The defaults give a plain member who is offline and not deleted.
  Role role_ = kRoleDefault;
  Status status_ = kStatusOffline;
  State state_ = kStateDefault;
  bool is_deleted_ = false;
};

}  // namespace ombrel
