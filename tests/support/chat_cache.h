#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"

namespace ombreltest {

// A text message of u2 in a channel, as the cache keeps one that came in.
inline ombrel::Message ChannelTextMessage(const std::string& channel_id, const std::string& id,
                                          int64_t timestamp, const std::string& content) {
  ombrel::Message m;
  m.set_channel_type(ombrel::Message::kChannelTypeChannel);
  m.set_channel_id(channel_id);
  m.set_message_id(id);
  m.set_from_id("u2");
  m.set_to_id(channel_id);
  m.set_uid("u2");
  m.set_timestamp(timestamp);
  m.set_content(content);
  m.set_preview(content);
  m.set_content_type(ombrel::Message::kContentTypeText);
  return m;
}

// Every message the cache holds for the conversation, oldest first.
inline std::vector<std::unique_ptr<ombrel::Message>> AllCachedMessages(
    const ombrel::ChatManager& chat, const std::string& channel_id) {
  return chat.FetchMessagesFromCache(channel_id, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max(), 100000, nullptr, nullptr,
                                     false);
}

}  // namespace ombreltest
