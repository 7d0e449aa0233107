#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/coding_interface.h"
#include "core/model/comment.h"

namespace ombrel {

// Anything the team shares that is not a plain message: a file, a snippet, a post, a
// forwarded mail, a voice recording; with its comments.
class Entity : public CodingInterface {
 public:
  // The service's integer, kept unchanged; the core gives no value a meaning.
  enum Type : int {};

  Entity() = default;

  std::string entity_id() const { return entity_id_; }
  void set_entity_id(const std::string& v) { entity_id_ = v; }
  std::string name() const { return name_; }
  void set_name(const std::string& v) { name_ = v; }
  std::string creator_uid() const { return creator_uid_; }
  void set_creator_uid(const std::string& v) { creator_uid_ = v; }
  int64_t created_at() const { return created_at_; }
  void set_created_at(int64_t v) { created_at_ = v; }
  Type entity_type() const { return entity_type_; }
  void set_entity_type(Type v) { entity_type_ = v; }
  const std::vector<std::unique_ptr<Comment>>& comments() const { return comments_; }
  std::string title() const { return title_; }
  void set_title(const std::string& v) { title_ = v; }
  std::string public_url() const { return public_url_; }
  void set_public_url(const std::string& v) { public_url_ = v; }
  std::string version() const { return version_; }
  void set_version(const std::string& v) { version_ = v; }
  int64_t file_size() const { return file_size_; }
  void set_file_size(int64_t v) { file_size_ = v; }
  std::string path() const { return path_; }
  void set_path(const std::string& v) { path_ = v; }
  std::string file_extension() const { return file_extension_; }
  void set_file_extension(const std::string& v) { file_extension_ = v; }
  std::string summary() const { return summary_; }
  void set_summary(const std::string& v) { summary_ = v; }
  std::string content() const { return content_; }
  void set_content(const std::string& v) { content_ = v; }
  std::string thumb() const { return thumb_; }
  void set_thumb(const std::string& v) { thumb_ = v; }
  int64_t thumb_width() const { return thumb_width_; }
  void set_thumb_width(int64_t v) { thumb_width_ = v; }
  int64_t thumb_height() const { return thumb_height_; }
  void set_thumb_height(int64_t v) { thumb_height_ = v; }
  std::string body_html() const { return body_html_; }
  void set_body_html(const std::string& v) { body_html_ = v; }
  std::string body_plain() const { return body_plain_; }
  void set_body_plain(const std::string& v) { body_plain_ = v; }
  // A mail's sender; "sender" and "from" name the same field.
  std::string sender() const { return sender_; }
  void set_sender(const std::string& v) { sender_ = v; }
  std::string from() const { return sender_; }
  void set_from(const std::string& v) { sender_ = v; }
  std::string recipient() const { return recipient_; }
  void set_recipient(const std::string& v) { recipient_ = v; }
  std::string stripped_text() const { return stripped_text_; }
  void set_stripped_text(const std::string& v) { stripped_text_ = v; }
  std::string subject() const { return subject_; }
  void set_subject(const std::string& v) { subject_ = v; }
  std::string to() const { return to_; }
  void set_to(const std::string& v) { to_ = v; }
  std::string snippet_type() const { return snippet_type_; }
  void set_snippet_type(const std::string& v) { snippet_type_ = v; }
  // Whole seconds of a voice recording, never negative.
  uint64_t duration() const { return duration_; }
  void set_duration(uint64_t v) { duration_ = v; }

  // The language name of a snippet code of the service; "Snippet file" when unknown.
  static std::string SnippetTypeFromWebEnum(int code);

  // Replaces every field, the comments included, so that parsing again never
  // duplicates them.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Entities are never written back to the service.
  std::string ToJson() const override;

 private:
  std::string entity_id_;
  std::string name_;
  std::string creator_uid_;
  int64_t created_at_ = 0;
  Type entity_type_ = Type{};
  std::vector<std::unique_ptr<Comment>> comments_;
  std::string title_;
  std::string public_url_;
  std::string version_;
  int64_t file_size_ = 0;
  std::string path_;
  std::string file_extension_;
  std::string summary_;
  std::string content_;
  std::string thumb_;
  int64_t thumb_width_ = 0;
  int64_t thumb_height_ = 0;
  std::string body_html_;
  std::string body_plain_;
  std::string sender_;
  std::string recipient_;
  std::string stripped_text_;
  std::string subject_;
  std::string to_;
  std::string snippet_type_;
  uint64_t duration_ = 0;
};

}  // namespace ombrel
