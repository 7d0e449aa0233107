/*
 * Reads shared items such as files, snippets, posts and mails from the service's JSON.
 * InitWithJsonOrDie takes the identity fields from the top level and file details from the
 * "addition" object, with a few top-level fallbacks, and parses comments through
 * Comment::InitWithJsonValue. Two helpers normalize values that arrive in varying shapes:
 * DurationFrom yields whole non-negative seconds, and SnippetTypeOf yields a language name. ToJson
 * returns a fixed not-supported text.
 */
#include "core/model/entity.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {

namespace {

const char kSnippetFile[] = "Snippet file";

// A whole, non-negative number of seconds: fractions round up; negative, non-finite and
// non-numeric values read as 0; values beyond the type clamp to its maximum.
uint64_t DurationFrom(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Zero and negative integers both give 0, so -5 reads as 0.
    return i > 0 ? static_cast<uint64_t>(i) : 0;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    // Rounding up makes 2.1 seconds read as 3.
    d = std::ceil(d);
    // 2^64: the first value the conversion cannot hold.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return 0;
}

// A top-level format string is returned unchanged. Otherwise a numeric addition format is mapped
// by SnippetTypeFromWebEnum: 54 gives "Python", and 54.9 is first truncated to 54.
std::string SnippetTypeOf(const nlohmann::json& top, const nlohmann::json& addition) {
  const nlohmann::json& format = JsonMember(top, "format");
  if (format.is_string()) return format.get<std::string>();
  const nlohmann::json& code = JsonMember(addition, "format");
  if (code.is_number()) {
    int64_t value = JsonInt64(code);
    // The range check keeps the int cast from wrapping, so a code of 2^32 + 54 gives "Snippet
    // file" instead of being read as 54.
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
      return Entity::SnippetTypeFromWebEnum(static_cast<int>(value));
    }
  }
  return kSnippetFile;
}

}  // namespace

std::string Entity::SnippetTypeFromWebEnum(int code) {
  // Codes 7 and 8 share one name. Every code not listed, negative codes included, gives "Snippet
  // file".
  switch (code) {
    case 3: return "C, C++, C#";
    case 4: return "Clojure";
    case 6: return "CoffeeScript";
    case 7:
    case 8: return "Common Lisp";
    case 10: return "Cython";
    case 18: return "Erlang";
    case 20: return "F#";
    case 23: return "Go";
    case 26: return "Haskell";
    case 31: return "Java";
    case 33: return "JavaScript";
    case 37: return "LESS";
    case 40: return "Markdown";
    case 49: return "Perl";
    case 54: return "Python";
    case 59: return "Ruby";
    case 62: return "Scala";
    case 65: return "Shell";
    case 72: return "SQL";
    case 82: return "VB.NET";
    case 86: return "XML/HTML";
    default: return kSnippetFile;
  }
}

bool Entity::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Entity InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("Entity InitWithJson died with error %s", "top level is not an object");
    return false;
  }
  // Most file details live in the "addition" object; a few fall back to the top level.
  const nlohmann::json& addition = JsonMember(j, "addition");

  entity_id_ = JsonString(j, "_id");
  name_ = JsonString(j, "name");
  creator_uid_ = JsonString(JsonMember(j, "created_by"), "uid");
  // The creator arrives either as an object holding uid or as a plain uid string; this second read
  // covers the string form.
  if (creator_uid_.empty()) creator_uid_ = JsonString(j, "created_by");
  created_at_ = JsonInt64(j, "created_at");
  entity_type_ = static_cast<Type>(JsonInt64(j, "type"));

  // Comments are built in a local list and moved in at the end, replacing the previous ones in one
  // step.
  std::vector<std::unique_ptr<Comment>> comments;
  const nlohmann::json& list = JsonMember(j, "comments");
  if (list.is_array()) {
    for (const nlohmann::json& element : list) {
      auto comment = std::make_unique<Comment>();
      // Elements that are not comment objects are dropped; the entity still reads.
      if (comment->InitWithJsonValue(element)) comments.push_back(std::move(comment));
    }
  }
  comments_ = std::move(comments);

  // When addition is missing or not an object, each read from it gives an empty string or 0.
  title_ = JsonString(addition, "title");
  public_url_ = JsonString(addition, "link");
  version_ = JsonString(addition, "current_version");
  file_size_ = JsonInt64(addition, "size");
  path_ = JsonString(addition, "path");
  file_extension_ = JsonString(addition, "ext");
  // An extension that is missing or empty in addition falls back to the top-level ext.
  if (file_extension_.empty()) file_extension_ = JsonString(j, "ext");
  summary_ = JsonString(addition, "summary");
  content_ = JsonString(addition, "content");
  thumb_ = JsonString(addition, "thumbnail");
  if (thumb_.empty()) thumb_ = JsonString(j, "thumbnail");
  // Width and height come from the same object, so they always describe one thumbnail.
  const nlohmann::json& thumb_source =
      addition.is_object() && addition.contains("thumb_width") ? addition : j;
  thumb_width_ = JsonInt64(thumb_source, "thumb_width");
  thumb_height_ = JsonInt64(thumb_source, "thumb_height");
  body_html_ = JsonString(addition, "body_html");
  body_plain_ = JsonString(addition, "body_plain");
  sender_ = JsonString(addition, "sender");
  // "from" is tried only when "sender" is missing or empty.
  if (sender_.empty()) sender_ = JsonString(addition, "from");
  recipient_ = JsonString(addition, "recipient");
  stripped_text_ = JsonString(addition, "stripped_text");
  subject_ = JsonString(addition, "subject");
  to_ = JsonString(addition, "to");
  snippet_type_ = SnippetTypeOf(j, addition);
  duration_ = DurationFrom(JsonMember(addition, "duration"));
  return true;
}

std::string Entity::ToJson() const { return "NOT SUPPORTED YET"; }

}  // namespace ombrel
