/*
 * Reads service comments either from JSON text or, for comments carried inside an entity, from an
 * already parsed value. InitWithJsonOrDie parses the text and hands the result to
 * InitWithJsonValue, which does all the field reads. LocalComment adds an entity id and a local id
 * for comments that are still queued.
 */
#include "core/model/comment.h"

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

namespace {
const char kNotSupported[] = "NOT SUPPORTED YET";
}  // namespace

Comment::Comment(const std::string& creator_uid, int64_t created_at, const std::string& content)
    : creator_uid_(creator_uid), created_at_(created_at), content_(content) {}

std::unique_ptr<Comment> Comment::Clone() const {
  return std::make_unique<Comment>(creator_uid_, created_at_, content_);
}

bool Comment::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Comment InitWithJson died with error %s", error.c_str());
    return false;
  }
  // Parsing has succeeded at this point, so InitWithJsonValue can fail only on a top level that is
  // not an object.
  if (!InitWithJsonValue(j)) {
    log_error("Comment InitWithJson died with error %s", "top level is not an object");
    return false;
  }
  return true;
}

bool Comment::InitWithJsonValue(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  // The uid is read from inside a created_by object; any other shape of created_by gives an empty
  // uid.
  creator_uid_ = JsonString(JsonMember(value, "created_by"), "uid");
  created_at_ = JsonInt64(value, "created_at");
  content_ = JsonString(value, "content");
  return true;
}

std::string Comment::ToJson() const { return kNotSupported; }

// Example: entity "e1", created at 500, with an empty comment_id gets the id "local_e1500".
LocalComment::LocalComment(const std::string& creator_uid, int64_t created_at,
                           const std::string& content, const std::string& entity_id,
                           const std::string& comment_id)
    : Comment(creator_uid, created_at, content),
      entity_id_(entity_id),
      comment_id_(comment_id.empty() ? "local_" + entity_id + std::to_string(created_at)
                                     : comment_id) {}

}  // namespace ombrel
