#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/model/token.h"
#include "core/model/user.h"

namespace ombrel {

enum SendSmsType : int {
  kSendSmsTypeSignUp = 1,  // goes to the service root: there is no team yet
};

// The unread state of one conversation as the service reports it.
struct UnreadMessage {
  int32_t show = 0;
  int32_t unread = 0;
};

// The client side of the service's REST interface: one member per endpoint. Each returns at
// once; its callback runs exactly once, on the request's worker thread.
class WebApi {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;

  static WebApi* Api();
  static void PurgeApi();

  virtual ~WebApi() = default;

  // Miscellaneous.
  void PostSendSmsSecurityCode(const std::string& mobile, SendSmsType type,
                               ResultCallback callback);
  void GetPermisson(
      std::function<void(bool ok, const std::string& error, int64_t permission)> callback);
  void GetClientVersion(
      std::function<void(bool ok, int64_t code, int64_t version_code,
                         const std::string& version_name, const std::string& desc,
                         bool type_is_zero, int64_t type, const std::string& path,
                         const std::string& error)>
          callback);

  // Sign-in. The two pre-sign-in calls answer with a code instead of an error text:
  // the envelope code, the HTTP status on a transport failure, -1 when no request was made.
  void GetTeamLiteBySubdomain(
      const std::string& subdomain,
      std::function<void(bool ok, int64_t code, const std::string& id, const std::string& name,
                         const std::string& domain)>
          callback);
  // ok is true for code 200 (signed in) and 201 (a first password must be set).
  void PostLoginRequest(const std::string& name, const std::string& password,
                        const std::string& team_id, const std::string& subdomain,
                        std::function<void(bool ok, int64_t code, std::unique_ptr<Token> token,
                                           std::unique_ptr<User> user)>
                            callback);
  // Code 8013 when the request got no answer.
  void PutInitPassword(const std::string& password,
                       std::function<void(bool ok, int64_t code)> callback);
  void PostLogoutRequest(ResultCallback callback);

  // Messages. Ids go into the URL percent-encoded (the service's own ids pass unchanged);
  // the search keyword is encoded its own way (see web_api_messages.cpp).
  using MessageList = std::vector<std::unique_ptr<Message>>;
  // One page of a conversation's history; more is true when the service has older ones.
  void GetMessages(const std::string& ref_id, Message::ChannelType ref_type,
                   const std::string& latest_id, int size,
                   std::function<void(bool ok, const std::string& error, MessageList messages,
                                      const std::string& latest_id, bool more)>
                       callback);
  // The user's recent messages of every conversation, as one list, group after group.
  void GetAllMessages(
      int size, int64_t from, int64_t to,
      std::function<void(bool ok, const std::string& error, MessageList messages)> callback);
  // total is -1 on failure.
  void GetMentionMessages(
      int page, int size,
      std::function<void(bool ok, const std::string& error, MessageList messages, int total)>
          callback);
  // Only the id is sent; the type and time are taken and not used.
  void PutReadCursor(const std::string& ref_id, Message::ChannelType ref_type, int64_t time,
                     ResultCallback callback);
  // Keyed by conversation id; the first entry of an id wins.
  void GetNumUnread(std::function<void(bool ok, const std::string& error,
                                       std::map<std::string, UnreadMessage> unread)>
                        callback);
  void PostTextMessage(const std::string& text, Message::ChannelType ref_type,
                       const std::string& ref_id, ResultCallback callback);
  void GetSearchMessages(const std::string& keyword, const std::string& ref_id, int page, int size,
                         std::function<void(bool ok, const std::string& error, MessageList messages,
                                            std::vector<std::string> tokens)>
                             callback);

  // Users and team members.

  // Notification preferences.

  // Channels.

  // IMs.

  // Calls and phone numbers.

 private:
  WebApi() = default;
};

}  // namespace ombrel
