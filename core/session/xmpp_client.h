#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>
#include <gloox/taghandler.h>

#include "core/model/message.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/session/handlers.h"

namespace ombrel {

// The signed-in user's XMPP session: connection, keep-alive, bounded reconnection, sending
// with acknowledgement by the server's echo, dispatch of incoming stanzas, presence, and
// the unread counters of every conversation. One instance is installed for the process.
class XmppClient : public gloox::ConnectionListener,
                   public gloox::LogHandler,
                   public gloox::TagHandler {
 public:
  enum AuthResult { kAuthResultConnected = 1, kAuthResultTimeout = 2 };
  using ConnectCallback = std::function<void(bool ok, AuthResult result)>;
  using SendCallback = std::function<void(bool ok, std::unique_ptr<Message> echo)>;

  XmppClient();
  // Stops and joins every thread of this client before anything they use goes away.
  ~XmppClient() override;
  XmppClient(const XmppClient&) = delete;
  XmppClient& operator=(const XmppClient&) = delete;

  // The installed client, or null; holding the pointer keeps it alive.
  static std::shared_ptr<XmppClient> Shared();
  // Installs client (null uninstalls); the one replaced is shut down.
  static void ResetShared(std::shared_ptr<XmppClient> client);

  void Init(const Token& token, const std::string& resource);
  void Setup(const std::string& jid, const std::string& password, const std::string& resource);

  void Connect(ConnectCallback callback);
  void Disconnect(std::function<void(bool ok)> callback);
  void Reconnect(ConnectCallback callback);
  std::string host() const;
  // 0 connected, 2 disconnected.
  int connection_state() const;

  // The periods, in seconds; settable so tests run in seconds.
  void set_connect_timeout(unsigned seconds);
  unsigned connect_timeout() const;
  void set_reply_wait(unsigned seconds);
  void set_ping_period(unsigned seconds);
  void set_reconnect_delay(unsigned seconds);
  void set_ticket_maximum(unsigned tickets);

  void AddMessageHandler(MessageHandler* handler);
  void RemoveMessageHandler(MessageHandler* handler);
  void AddNumUnreadHandler(NumUnreadHandler* handler);
  void RemoveNumUnreadHandler(NumUnreadHandler* handler);
  void AddUserStatusHandler(UserStatusHandler* handler);
  void RemoveUserStatusHandler(UserStatusHandler* handler);
  void AddConnectionStateHandler(ConnectionStateHandler* handler);
  void RemoveConnectionStateHandler(ConnectionStateHandler* handler);

  // Stores the counters of a conversation and, with notify, tells the unread handlers.
  void SetNumUnread(const std::string& channel_id, int32_t first, int32_t second, bool notify);
  void NotifyConnectionState(int state);

  // Sends a message stanza; callback runs once: with the server's echo, or false on time-out.
  void SendStanza(const std::string& stanza, const std::string& tracking_id,
                  SendCallback callback);
  void SendPresence(User::Status status, std::function<void(bool ok)> callback);
  void SendPing(std::function<void(bool ok)> callback);
  void MaybeAttemptReconnect();

  // gloox
  void onConnect() override;
  void onDisconnect(gloox::ConnectionError error) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
  void handleTag(gloox::Tag* tag) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel
