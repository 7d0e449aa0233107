/*
 * Reads and writes a direct conversation as service JSON. Unlike Channel, created_by is a plain
 * uid string and only "to" is an object holding uid. from_uid is absent from the JSON and is
 * filled from the current session after the other fields are read.
 */
#include "core/model/im.h"

#include "core/model/json_util.h"
#include "core/session/director.h"
#include "core/util/log.h"

namespace ombrel {

IM::IM(const std::string& im_id, const std::string& from_uid, const std::string& to_uid,
       const std::string& creator_uid, int64_t created_at, bool starred)
    : im_id_(im_id),
      from_uid_(from_uid),
      to_uid_(to_uid),
      creator_uid_(creator_uid),
      created_at_(created_at),
      is_starred_(starred) {}

bool IM::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("IM InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("IM InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  im_id_ = JsonString(j, "_id");
  created_at_ = JsonInt64(j, "created_at");
  creator_uid_ = JsonString(j, "created_by");
  to_uid_ = JsonString(JsonMember(j, "to"), "uid");
  // Only the number 1 marks the conversation starred; a string "1" reads as false.
  is_starred_ = JsonInt64(j, "starred") == 1;

  // The service leaves this side out: it is whoever is signed in now.
  Director::DefaultSessionUser(&from_uid_, nullptr);
  return true;
}

std::string IM::ToJson() const {
  // created_at and starred are written as strings, which JsonInt64 reads back as 0, so a round
  // trip through InitWithJsonOrDie loses both.
  nlohmann::json j = {{"_id", im_id_},
                      {"created_by", creator_uid_},
                      {"created_at", std::to_string(created_at_)},
                      {"starred", is_starred_ ? "1" : "0"},
                      {"to", {{"uid", to_uid_}}}};
  return DumpJson(j);
}

}  // namespace ombrel
