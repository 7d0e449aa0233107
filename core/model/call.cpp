/*
 * Builds call-history entries from constructor arguments or from JSON, and derives an order-free
 * key for the set of people in a call. Member uids and mobiles arrive mixed in one "members" array
 * and are split into two lists.
 */
#include "core/model/call.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/model/json_util.h"
#include "core/util/log.h"
#include "core/util/md5.h"

namespace ombrel {

Call::Call(const std::string& id, int type, std::vector<std::string> uids,
           std::vector<std::string> phones, int accepted, int num_missed, int64_t last_called_at)
    : id_(id),
      type_(type),
      uids_(std::move(uids)),
      phones_(std::move(phones)),
      accepted_(accepted == 1),
      num_missed_(num_missed),
      last_called_at_(last_called_at) {}

std::string Call::MembersKey(const std::vector<std::string>& uids,
                             const std::vector<std::string>& phones) {
  std::vector<std::string> all(uids);
  // Uids come first and phones after, but the sort below erases that order: uids {"b"} and phones
  // {"a"} give "a,b" before hashing, the same as uids {"a"} and phones {"b"}.
  all.insert(all.end(), phones.begin(), phones.end());
  // std::string compares through char_traits<char>, that is bytes as unsigned values.
  std::stable_sort(all.begin(), all.end());
  std::string joined;
  // Duplicates are kept, so {"a","a"} joins to "a,a" and gets a different key from {"a"}.
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) joined += ',';
    joined += all[i];
  }
  return Md5::Hex(joined);
}

bool Call::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error) || !j.is_object()) {
    // When error is empty, the message names the object check instead.
    log_error("Call InitWithJson died with error %s",
              error.empty() ? "top level is not an object" : error.c_str());
    return false;
  }
  id_ = JsonString(j, "_id");
  type_ = JsonInt32(j, "category");
  uids_.clear();
  phones_.clear();
  const nlohmann::json& members = JsonMember(j, "members");
  if (members.is_array()) {
    // One member can give a uid, a mobile, both or neither, and empty values are dropped, so the
    // two lists need not pair up by index.
    for (const nlohmann::json& member : members) {
      std::string uid = JsonString(member, "uid");
      if (!uid.empty()) uids_.push_back(std::move(uid));
      std::string mobile = JsonString(member, "mobile");
      if (!mobile.empty()) phones_.push_back(std::move(mobile));
    }
  }
  // As in the constructor, only a status of exactly 1 counts as accepted.
  accepted_ = JsonInt64(j, "latest_status") == 1;
  num_missed_ = JsonInt32(j, "unread_count");
  // 64-bit: a time after 2038, or in milliseconds, is kept as sent.
  last_called_at_ = JsonInt64(j, "latest_time");
  return true;
}

std::string Call::ToJson() const { return ""; }

}  // namespace ombrel
