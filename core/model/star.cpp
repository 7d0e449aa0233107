#include "core/model/star.h"

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Message's parser takes any JSON value and answers an empty message for null or a number;
// a favourite without a message object has no message to give.
bool IsObjectText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

}  // namespace

std::unique_ptr<Message> Star::ToMessage() const {
  if (type_ != kTypeMessage || !IsObjectText(content_json_)) return nullptr;
  auto message = std::make_unique<Message>();
  if (!message->InitWithJsonOrDie(content_json_)) return nullptr;
  return message;
}

std::unique_ptr<Entity> Star::ToEntity() const {
  if (type_ != kTypeEntity) return nullptr;
  auto entity = std::make_unique<Entity>();
  if (!entity->InitWithJsonOrDie(content_json_)) return nullptr;
  return entity;
}

bool Star::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  // Writing the reference back to text recurses once per level.
  if (JsonNestedTooDeep(json)) {
    log_error("Star InitWithJson died with error %s", "JSON nested too deeply");
    return false;
  }
  if (!ParseJson(json, &j, &error)) {
    log_error("Star InitWithJson died with error %s", error.c_str());
    return false;
  }
  if (!j.is_object()) {
    log_error("Star InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  star_id_ = JsonString(j, "_id");
  type_ = static_cast<Type>(JsonInt32(j, "type"));
  // Kept as text and parsed on demand; a missing member becomes "null".
  content_json_ = DumpJson(JsonMember(j, "reference"));
  return true;
}

std::string Star::ToJson() const { return "NOT SUPPORT YET"; }

}  // namespace ombrel
