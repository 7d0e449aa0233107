/*
 * Splits and joins delimited text, and fills a feed notice from its JSON text. InitWithJson parses
 * the text once and checks that the top level is an object; only then does it overwrite the
 * fields, so a failed parse keeps the earlier notice whole. Several members feed more than one
 * field: "name" gives both the username and the team name. The comma-separated member and mobile
 * lists are kept both split and as sent.
 */
#include "core/model/action.h"

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/model/service.h"
#include "core/util/log.h"

namespace ombrel {

std::vector<std::string> split_string(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  // Searching for "" would match at every position without advancing.
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t found = text.find(delimiter, start);
    size_t end = found == std::string::npos ? text.size() : found;
    // Empty stretches between delimiters are skipped: for "a,,b," with "," the pieces are "a"
    // (0..1), nothing at 2..2, "b" (3..4), and nothing after the last comma, so the result is
    // {"a","b"}.
    if (end > start) pieces.emplace_back(text, start, end - start);
    if (found == std::string::npos) break;
    // The search resumes past the whole delimiter, so a multi-character delimiter is never matched
    // overlapping itself.
    start = found + delimiter.size();
  }
  return pieces;
}

std::string join_string(const std::vector<std::string>& items, const std::string& delimiter) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    // The delimiter goes only before each item after the first, so one item comes back unchanged.
    if (i > 0) joined += delimiter;
    joined += items[i];
  }
  return joined;
}

Action::Action() = default;
Action::~Action() = default;

void Action::InitWithJson(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("UserAction initWithJson died with error %s", error.c_str());
    return;
  }
  if (!j.is_object()) {
    log_error("UserAction initWithJson died with error %s", "top level is not an object");
    return;
  }

  type_ = static_cast<Type>(JsonInt64(j, "type"));
  channel_id_ = JsonString(j, "channel_id");
  service_id_ = JsonString(j, "service_id");
  // The service travels as a JSON text inside a string member. A notice without one
  // leaves no service behind from an earlier notice.
  const std::string service_json = JsonString(j, "service");
  if (service_json.empty()) {
    service_.reset();
  } else {
    auto service = std::make_unique<Service>();
    // A service text that does not parse leaves an empty service (and its own log line).
    service->InitWithJsonOrDie(service_json);
    service_ = std::move(service);
  }
  entity_id_ = JsonString(j, "id");
  addition_id_ = JsonString(j, "addition_id");
  uid_ = JsonString(j, "uid");
  avatar_ = JsonString(j, "avatar");
  display_name_ = JsonText(j, "display_name");
  location_ = JsonString(j, "location");
  occupation_ = JsonString(j, "title");
  phone_number_ = JsonString(j, "phone");
  username_ = JsonText(j, "name");
  preference_ = Preference{JsonString(j, "key"), JsonString(j, "value")};
  // A team notice names the team in the same "name" member that a user notice uses for the
  // username.
  team_name_ = username_;
  team_domain_ = JsonString(j, "domain");
  session_id_ = JsonString(j, "call_id");
  // "call_id" wins; "group_id" is read only when that value comes back empty.
  if (session_id_.empty()) session_id_ = JsonString(j, "group_id");
  const std::string members = JsonString(j, "member");
  const std::string mobiles = JsonString(j, "mobile");
  uids_ = split_string(members, ",");
  phone_numbers_ = split_string(mobiles, ",");
  // The raw lists are kept as sent: "u1,,u2" gives uids_ {"u1","u2"} while group_call_joined_uid_
  // stays "u1,,u2".
  group_call_joined_uid_ = members;
  group_call_joined_phone_number_ = mobiles;
}

}  // namespace ombrel
