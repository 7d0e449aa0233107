/*
 * Builds users, copies and compares them, and moves them to and from the service's JSON. The
 * constructors map null C strings for e-mail and avatar to empty text. InitWithJsonOrDie
 * overwrites every field from one object, and ToJson writes the same keys back. The built-in
 * assistant is one shared instance, recognised by its fixed uid.
 */
#include "core/model/user.h"

#include "core/model/json_util.h"
#include "core/util/constants.h"
#include "core/util/log.h"

namespace ombrel {

// Fields not taken here (phone, title, department, description) start empty; role and status keep
// their defaults.
User::User(const std::string& uid, const std::string& username, const std::string& display_name,
           const char* email, const char* header_url, State state, bool deleted)
    : uid_(uid),
      username_(username),
      display_name_(display_name),
      header_url_(header_url ? header_url : ""),
      email_(email ? email : ""),
      state_(state),
      is_deleted_(deleted) {}

User::User(const std::string& uid, const std::string& username, const std::string& display_name,
           const char* email, const char* header_url, Role role, State state, bool deleted,
           const std::string& phone_number, const std::string& job_title,
           const std::string& department, Status status)
    : uid_(uid),
      username_(username),
      display_name_(display_name),
      header_url_(header_url ? header_url : ""),
      email_(email ? email : ""),
      phone_number_(phone_number),
      job_title_(job_title),
      department_(department),
      role_(role),
      status_(status),
      state_(state),
      is_deleted_(deleted) {}

// The copy constructor duplicates every field, including those Equals ignores.
std::unique_ptr<User> User::Clone() const { return std::make_unique<User>(*this); }

bool User::Equals(const User& other) const {
  // Two users with the same uid but different user names compare unequal; a changed avatar or
  // status still compares equal.
  return uid_ == other.uid_ && username_ == other.username_;
}

// Compares against the fixed uid only; no user object is needed.
bool User::IsQuillo(const std::string& uid) { return uid == kQuilloUid; }

const User* User::Quillo() {
  // A function-local static is created once, safely, whichever thread asks first.
  static const User* const quillo =
      new User(kQuilloUid, kQuilloUsername, kQuilloDisplayName, kQuilloEmail.c_str(),
               kQuilloAvatar.c_str(), kRoleBot, kStateDefault, false, "", "", "", kStatusOffline);
  // The object is never deleted, so the pointer stays valid for the whole process and callers must
  // not free it.
  return quillo;
}

bool User::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error) || !j.is_object()) {
    // An empty error means parsing succeeded but the top level was not an object.
    log_error("User InitWithJson died with error %s",
              error.empty() ? "top level is not an object" : error.c_str());
    return false;
  }
  uid_ = JsonString(j, "uid");
  username_ = JsonText(j, "name");
  description_ = JsonString(j, "desc");
  display_name_ = JsonText(j, "display_name");
  header_url_ = JsonString(j, "avatar");
  role_ = static_cast<Role>(JsonInt64(j, "role"));
  status_ = static_cast<Status>(JsonInt64(j, "status"));
  // Only the integer 1 marks a user deleted.
  is_deleted_ = JsonInt64(j, "is_deleted") == 1;
  state_ = static_cast<State>(JsonInt64(j, "state"));
  email_ = JsonString(j, "email");
  phone_number_ = JsonString(j, "mobile");
  department_ = JsonString(j, "department");
  job_title_ = JsonString(j, "title");
  return true;
}

std::string User::ToJson() const {
  nlohmann::json j = {{"uid", uid_},
                      {"name", username_},
                      {"desc", description_},
                      {"avatar", header_url_},
                      {"role", static_cast<int>(role_)},
                      {"state", static_cast<int>(state_)},
                      {"status", static_cast<int>(status_)},
                      {"is_deleted", is_deleted_},
                      {"display_name", display_name_},
                      {"email", email_},
                      {"mobile", phone_number_},
                      {"department", department_},
                      {"title", job_title_}};
  return DumpJson(j);
}

}  // namespace ombrel
