/*
 * Reads and writes messages through the team's messages endpoints. It covers the history of one
 * conversation, personal messages grouped by conversation, mentions, search, unread counters, read
 * marks and posting text. Each call builds its path and query by hand, sends it signed for the
 * team, and turns data into models with the shared readers. On failure every callback gets the
 * error text with empty or -1 results. ParseMessageGroups and ParseUnreadList, shared with other
 * endpoints, flatten grouped answers and gather unread counters by conversation id.
 */
#include <string>

#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/hex.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// The service decodes the search keyword with these rules: letters, digits and ~ ! * ( ) '
// stay, every other byte becomes % and two lower-case hexadecimal digits.
std::string EncodeSearchKeyword(const std::string& keyword) {
  std::string out;
  // The reservation is only a lower bound, since each escaped byte takes three characters.
  out.reserve(keyword.size());
  for (unsigned char c : keyword) {
    // Only ASCII letters, digits and the five marks pass, so "-", "." and "_" are escaped as well.
    const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '~' || c == '!' || c == '*' || c == '(' || c == ')' || c == '\'';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // For example, a space (0x20) becomes %20, and each byte of a multi-byte UTF-8 character is
      // escaped on its own.
      AppendHex(&out, c);
    }
  }
  return out;
}

// Takes int64_t, which also carries the int page and size values and the ref_type enum.
std::string Number(int64_t value) { return std::to_string(value); }

WebApi::MessageList MessagesOf(const nlohmann::json& data) {
  // Messages that do not parse or have no message_id are dropped, and a repeated id keeps its last
  // item.
  return webapi::ParseModelList<Message>(JsonMember(data, "messages"));
}

}  // namespace

namespace webapi {

std::vector<std::unique_ptr<Message>> ParseMessageGroups(const nlohmann::json& groups) {
  WebApi::MessageList all;
  if (!groups.is_array()) return all;
  for (const nlohmann::json& group : groups) {
    // Each group is de-duplicated on its own, so one message id can appear once in every group
    // that lists it.
    for (auto& message : MessagesOf(group)) all.push_back(std::move(message));
  }
  return all;
}

std::map<std::string, UnreadMessage> ParseUnreadList(const nlohmann::json& items) {
  std::map<std::string, UnreadMessage> unread;
  if (!items.is_array()) return unread;
  for (const nlohmann::json& item : items) {
    // Counters of no conversation count for nobody.
    if (!JsonHasText(item, "ref_id")) continue;
    // A conversation id that appears again adds nothing, so its counters are not summed.
    UnreadMessage counts;
    counts.show = JsonInt32(item, "show");
    counts.unread = JsonInt32(item, "unread");
    // emplace keeps the first entry of an id.
    unread.emplace(JsonString(item, "ref_id"), counts);
  }
  return unread;
}

}  // namespace webapi

void WebApi::GetMessages(
    const std::string& ref_id, Message::ChannelType ref_type, const std::string& latest_id,
    int size,
    std::function<void(bool, const std::string&, MessageList, const std::string&, bool)> callback) {
  // The ids are URL-encoded, while ref_type and size go as decimal numbers; the latest_id
  // parameter is sent even when latest_id is empty.
  const std::string path = "/api/messages?ref_id=" + UrlEncode(ref_id) +
                           "&ref_type=" + Number(ref_type) + "&latest_id=" + UrlEncode(latest_id) +
                           "&size=" + Number(size);
  webapi::SendTeamRequest(HttpRequest::kTypeGet, path, std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              // The failure result is an empty list, an empty latest_id and no
                              // more messages.
                              callback(false, a.error, {}, "", false);
                              return;
                            }
                            // An integer, not a JSON boolean: true reads as no more.
                            callback(true, "", MessagesOf(a.data), JsonString(a.data, "latest_id"),
                                     JsonInt64(a.data, "more") > 0);
                          });
}

void WebApi::GetAllMessages(int size, int64_t from, int64_t to,
                            std::function<void(bool, const std::string&, MessageList)> callback) {
  const std::string path =
      "/api/messages/personal?size=" + Number(size) + "&from=" + Number(from) + "&to=" + Number(to);
  // Only the LoggableUrl form of the path reaches the log.
  log("URL is %s", LoggableUrl(path).c_str());
  webapi::SendTeamRequest(HttpRequest::kTypeGet, path, std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              callback(false, a.error, {});
                              return;
                            }
                            // Here data is an array of conversation groups, and messages come out
                            // group after group in the answer's order.
                            callback(true, "", webapi::ParseMessageGroups(a.data));
                          });
}

void WebApi::GetRecentConversations(
    int64_t from, int64_t to,
    std::function<void(bool, const std::string&, ConversationList)> callback) {
  const std::string path =
      "/api/messages/personal?size=0&from=" + Number(from) + "&to=" + Number(to);
  log("URL is %s", LoggableUrl(path).c_str());
  webapi::SendTeamRequest(HttpRequest::kTypeGet, path, std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              callback(false, a.error, {});
                              return;
                            }
                            ConversationList conversations;
                            if (a.data.is_array()) {
                              for (const nlohmann::json& group : a.data) {
                                // Groups without a text ref_id are skipped; repeated ids are kept,
                                // unlike in ParseModelList.
                                if (!JsonHasText(group, "ref_id")) continue;
                                // Any type value other than the IM one maps to a channel.
                                const int type = JsonInt32(group, "ref_type");
                                conversations.emplace_back(JsonString(group, "ref_id"),
                                                           type == Message::kChannelTypeIM
                                                               ? Message::kChannelTypeIM
                                                               : Message::kChannelTypeChannel);
                              }
                            }
                            callback(true, "", std::move(conversations));
                          });
}

void WebApi::GetMentionMessages(
    int page, int size, std::function<void(bool, const std::string&, MessageList, int)> callback) {
  const std::string path = "/api/messages/mentions?page=" + Number(page) + "&size=" + Number(size);
  log("URL is %s", LoggableUrl(path).c_str());
  webapi::SendTeamRequest(HttpRequest::kTypeGet, path, std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              // A total of -1 is what failure hands on.
                              callback(false, a.error, {}, -1);
                              return;
                            }
                            callback(true, "", MessagesOf(a.data), JsonInt32(a.data, "total"));
                          });
}

void WebApi::PutReadCursor(const std::string& ref_id, Message::ChannelType /*ref_type*/,
                           int64_t /*time*/, ResultCallback callback) {
  // A PUT with no body: only ref_id reaches the service, URL-encoded in the query.
  webapi::SendTeamRequest(HttpRequest::kTypePut,
                          "/api/messages/unread/clear?ref_id=" + UrlEncode(ref_id), std::nullopt,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::GetNumUnread(
    std::function<void(bool, const std::string&, std::map<std::string, UnreadMessage>)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/messages/unread", std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              callback(false, a.error, {});
                              return;
                            }
                            callback(true, "", webapi::ParseUnreadList(a.data));
                          });
}

void WebApi::PostTextMessage(const std::string& text, Message::ChannelType ref_type,
                             const std::string& ref_id, ResultCallback callback) {
  // ref_type is sent as its enum's integer value.
  nlohmann::json body = {
      {"message", text}, {"ref_id", ref_id}, {"ref_type", static_cast<int>(ref_type)}};
  webapi::SendTeamRequest(
      HttpRequest::kTypePost, "/api/messages", body,
      [reply = webapi::ReplyResult(std::move(callback))](const webapi::Answer& a) {
        // The answer is logged before the caller's callback sees it.
        webapi::LogAnswer("post message", a);
        reply(a);
      });
}

void WebApi::GetSearchMessages(
    const std::string& keyword, const std::string& ref_id, int page, int size,
    std::function<void(bool, const std::string&, MessageList, std::vector<std::string>)> callback) {
  // The keyword is encoded by EncodeSearchKeyword, while ref_id goes through UrlEncode.
  const std::string path = "/api/messages/search?keyword=" + EncodeSearchKeyword(keyword) +
                           "&ref_id=" + UrlEncode(ref_id) + "&page=" + Number(page) +
                           "&size=" + Number(size);
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet, path, std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) {
        if (!a.ok()) {
          callback(false, a.error, {}, {});
          return;
        }
        std::vector<std::string> tokens;
        const nlohmann::json& list = JsonMember(a.data, "tokens");
        if (list.is_array()) {
          for (const nlohmann::json& token : list) {
            // A token that is not a string becomes "", so the list keeps one entry per array item:
            // for example, ["a", 3] gives "a" and "".
            tokens.push_back(token.is_string() ? token.get<std::string>() : std::string());
          }
        }
        // Both results come from the same data object: the messages from data.messages and the
        // tokens from data.tokens.
        callback(true, "", MessagesOf(a.data), std::move(tokens));
      });
}

}  // namespace ombrel
