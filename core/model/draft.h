#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

// The unsent text left in the composer of one channel or IM (one draft per conversation).
class Draft {
 public:
  Draft(const std::string& channel_id, const std::string& content, int64_t timestamp);
  virtual ~Draft() = default;

  std::string channel_id() const { return channel_id_; }
  std::string content() const { return content_; }
  // When the draft was saved.
  int64_t timestamp() const { return timestamp_; }

 private:
  std::string channel_id_;
  std::string content_;
  int64_t timestamp_;
};

}  // namespace ombrel
