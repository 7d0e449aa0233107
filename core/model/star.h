#pragma once

#include <memory>
#include <string>

#include "core/model/coding_interface.h"
#include "core/model/entity.h"
#include "core/model/message.h"

namespace ombrel {

// One favourite of the signed-in user: a starred message or a starred entity, kept as the
// service's JSON of that item and turned into a model on demand.
class Star : public CodingInterface {
 public:
  // The service's integer; other values are kept unchanged and convert to nothing.
  enum Type : int { kTypeMessage = 1, kTypeEntity = 2 };

  Star() = default;

  std::string star_id() const { return star_id_; }
  void set_star_id(const std::string& v) { star_id_ = v; }
  Type type() const { return type_; }
  void set_type(Type v) { type_ = v; }
  // The starred item as JSON text; "null" when the service sent none.
  std::string content_json() const { return content_json_; }
  void set_content_json(const std::string& v) { content_json_ = v; }

  // The starred message; null unless the type is a message and the content is a JSON
  // object that parses as one.
  std::unique_ptr<Message> ToMessage() const;
  // The starred entity; null unless the type is an entity and the content parses as one.
  std::unique_ptr<Entity> ToEntity() const;

  // False, with one log line and nothing changed, for text that is not a JSON object or
  // that is nested too deeply.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Not supported: nothing stores stars. Gives the text "NOT SUPPORT YET".
  std::string ToJson() const override;

 private:
  std::string star_id_;
  Type type_ = static_cast<Type>(0);
  std::string content_json_ = "null";
};

}  // namespace ombrel
