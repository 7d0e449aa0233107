/*
 * Fills a message attachment from its JSON text. The top level must be an object or null, and then
 * the field table and each text are read from their members. Writing back to JSON only logs an
 * error.
 */
#include "core/model/attachment.h"

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

bool Attachment::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Attachment InitWithJson died with error: %s", error.c_str());
    return false;
  }
  // An array, number or string fails here, before anything is cleared, so the fields from an
  // earlier parse stay.
  if (!j.is_object() && !j.is_null()) {
    log_error("Attachment InitWithJson died with error: %s", "top level is not an object");
    return false;
  }

  // A new parse replaces the field table rather than adding to an older one.
  fields_.clear();
  const nlohmann::json& fields = JsonMember(j, "fields");
  // If "fields" is not an array, the table stays empty after the clear.
  if (fields.is_array()) {
    for (const nlohmann::json& f : fields) {
      fields_.push_back(
          {JsonString(f, "title"), JsonString(f, "value"), JsonInt64(f, "short") == 1});
    }
  }

  text_ = JsonString(j, "text");
  title_ = JsonString(j, "title");
  // Links and icons mean something only beside the text they belong to.
  title_link_ = title_.empty() ? std::string() : JsonString(j, "title_link");
  author_name_ = JsonString(j, "author_name");
  author_icon_ = author_name_.empty() ? std::string() : JsonString(j, "author_icon");
  author_link_ = author_name_.empty() ? std::string() : JsonString(j, "author_link");
  pretext_ = JsonString(j, "pretext");
  color_ = JsonString(j, "color");
  fallback_ = JsonString(j, "fallback");
  image_url_ = JsonString(j, "image_url");
  return true;
}

std::string Attachment::ToJson() const {
  log_error("Attachment ToJson is not supported yet");
  return std::string();
}

}  // namespace ombrel
