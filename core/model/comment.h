#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/model/coding_interface.h"

namespace ombrel {

// One comment on an entity, as the service reports it.
class Comment : public CodingInterface {
 public:
  Comment() = default;
  Comment(const std::string& creator_uid, int64_t created_at, const std::string& content);

  std::string creator_uid() const { return creator_uid_; }
  void set_creator_uid(const std::string& v) { creator_uid_ = v; }
  int64_t created_at() const { return created_at_; }
  void set_created_at(int64_t v) { created_at_ = v; }
  std::string content() const { return content_; }
  void set_content(const std::string& v) { content_ = v; }

  std::unique_ptr<Comment> Clone() const;

  bool InitWithJsonOrDie(const std::string& json) override;
  // Reads an already parsed comment (an entity carries its comments inline); false, with
  // nothing changed, unless the value is an object.
  bool InitWithJsonValue(const nlohmann::json& value);
  // Comments are never written back to the service.
  std::string ToJson() const override;

 private:
  std::string creator_uid_;
  int64_t created_at_ = 0;
  std::string content_;
};

// A comment the user wrote, queued under a local id until the service accepts it.
class LocalComment : public Comment {
 public:
  LocalComment() = default;
  // An empty comment_id becomes "local_" + entity_id + created_at.
  LocalComment(const std::string& creator_uid, int64_t created_at, const std::string& content,
               const std::string& entity_id, const std::string& comment_id);

  std::string entity_id() const { return entity_id_; }
  void set_entity_id(const std::string& v) { entity_id_ = v; }
  std::string comment_id() const { return comment_id_; }
  void set_comment_id(const std::string& v) { comment_id_ = v; }

 private:
  std::string entity_id_;
  std::string comment_id_;
};

}  // namespace ombrel
