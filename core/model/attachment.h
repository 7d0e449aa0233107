#pragma once

#include <string>
#include <vector>

#include "core/model/coding_interface.h"

namespace ombrel {

// The rich attachment a message can carry: a field table, texts, links and an image.
class Attachment : public CodingInterface {
 public:
  struct Field {
    std::string title;
    std::string value;
    bool is_short = false;  // may be laid out side by side with another field
  };

  Attachment() = default;

  std::vector<Field> fields() const { return fields_; }
  std::string fallback() const { return fallback_; }
  std::string color() const { return color_; }
  std::string pretext() const { return pretext_; }
  std::string author_name() const { return author_name_; }
  std::string author_link() const { return author_link_; }
  std::string author_icon() const { return author_icon_; }
  std::string title() const { return title_; }
  std::string title_link() const { return title_link_; }
  std::string text() const { return text_; }
  std::string image_url() const { return image_url_; }

  // JSON null reads as an attachment with nothing in it: a message without one stores "null".
  bool InitWithJsonOrDie(const std::string& json) override;
  // Not supported: logs an error and gives an empty string.
  std::string ToJson() const override;

 private:
  std::vector<Field> fields_;
  std::string fallback_;
  std::string color_;
  std::string pretext_;
  std::string author_name_;
  std::string author_link_;
  std::string author_icon_;
  std::string title_;
  std::string title_link_;
  std::string text_;
  std::string image_url_;
};

}  // namespace ombrel
