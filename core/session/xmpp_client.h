#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/model/message.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/session/handlers.h"

namespace ombrel {

class XmppMessageSink;

// The signed-in user's XMPP session: connection, keep-alive, bounded reconnection, sending
// with acknowledgement by the server's echo, dispatch of incoming stanzas, presence, and
// the unread counters of every conversation. One instance is installed for the process.
//
// Threads: the client owns one thread. It runs the connection (the library is used from no
// other thread), every timer (connect, disconnect and send time-outs, acknowledgement checks,
// ping waits, keep-alive, delayed reconnection) and every callback and handler call, never
// under a lock of this client. The public operations may be called from any thread, also
// from inside a callback; they hand their work to that thread and return at once.
// Shutdown (or the destructor) stops and joins the thread within a bounded time, whatever
// the connection is doing. Sends still waiting for their echo then fail (false, null), on
// the client's thread before it ends; the other callbacks still waiting are dropped
// uncalled, since what they would reach may already be gone.
class XmppClient {
 public:
  enum AuthResult { kAuthResultConnected = 1, kAuthResultTimeout = 2 };
  using ConnectCallback = std::function<void(bool ok, AuthResult result)>;
  using SendCallback = std::function<void(bool ok, std::unique_ptr<Message> echo)>;

  XmppClient();
  ~XmppClient();
  XmppClient(const XmppClient&) = delete;
  XmppClient& operator=(const XmppClient&) = delete;

  // The installed client, or null; holding the pointer keeps it alive.
  static std::shared_ptr<XmppClient> Shared();
  // Installs client (null uninstalls); the one replaced is shut down before this returns
  // (unless called on that client's own thread, which then ends right after the callback).
  static void ResetShared(std::shared_ptr<XmppClient> client);
  // Uninstalls client, shutting it down as ResetShared does, when it is the installed one.
  static void Uninstall(const XmppClient* client);

  // Connect time-out 59 s, then Setup with the token's account and password.
  void Init(const Token& token, const std::string& resource);
  // The account (bare JID text), its password and this device's resource; picks the host.
  // The account's user is "me" and the resource this device: only messages from that
  // account carrying that device's id can acknowledge a send.
  void Setup(const std::string& jid, const std::string& password, const std::string& resource);
  // Where received messages and echoes are stored, and the IMs of the signed-in user are
  // looked up; bound by the session. Without one nothing is stored and direct messages of
  // other members, whose conversations cannot be checked, are dropped. A message of a
  // conversation the sink does not know reaches neither the conversation nor a handler until
  // the service's lists, asked for through the sink, name it; it is dropped if they do not.
  // Meanwhile it waits in the sink's cache, where a quit or a kill leaves it for the next run
  // (once connected, that run asks for the lists).
  void SetMessageSink(std::shared_ptr<XmppMessageSink> sink);

  // Calls back exactly once: (true, connected) when the session is up (at once when it
  // already is), or (false, time-out) when it is not up within the connect time-out.
  void Connect(ConnectCallback callback);
  // Calls back exactly once: true when the session went down (at once when there is none),
  // false when that was not confirmed within the connect time-out.
  void Disconnect(std::function<void(bool ok)> callback);
  // Disconnect, then Connect with callback.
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

  // A handler is called only between its Add and the return of its Remove: Remove waits for
  // a call in progress on another thread (so a handler must not block on the thread that
  // removes it). A handler must not add or remove handlers of its own list from a call.
  void AddMessageHandler(MessageHandler* handler);
  void RemoveMessageHandler(MessageHandler* handler);
  void AddNumUnreadHandler(NumUnreadHandler* handler);
  void RemoveNumUnreadHandler(NumUnreadHandler* handler);
  void AddUserStatusHandler(UserStatusHandler* handler);
  void RemoveUserStatusHandler(UserStatusHandler* handler);
  void AddConnectionStateHandler(ConnectionStateHandler* handler);
  void RemoveConnectionStateHandler(ConnectionStateHandler* handler);

  // Stores the counters of a conversation and, with notify, tells the unread handlers on
  // the calling thread. The service's counters name the newest waiting message they count
  // (ChatManager::WaitingThrough() when they were asked for), so that it is not counted again
  // when it is let in.
  void SetNumUnread(const std::string& channel_id, int32_t first, int32_t second, bool notify,
                    int64_t counted_through = 0);
  // Tells the connection-state handlers, on the calling thread.
  void NotifyConnectionState(int state);
  // Tells the user-status handlers that the members' records changed, on the calling thread.
  void NotifyUsersChanged();

  // Sends a message stanza (now, or as soon as the session is up; again after every
  // reconnection until it is acknowledged). The callback is called once with the outcome:
  // (true, the server's echo), or (false, null) when no echo came within the connect
  // time-out, which also reaches every MessageHandler::HandleMessageFailure. Only after such
  // a failure, it is called once more with (true, echo) if the echo still comes. Either way
  // the echo is stored through the message sink before the callback and reaches no handler;
  // a second echo of
  // the same message (after a resend) is dropped. A send under the tracking id of one still
  // waiting replaces it: the earlier callback gets (false, null) at once, and the earlier
  // send's timers no longer touch the new one.
  void SendStanza(const std::string& stanza, const std::string& tracking_id, SendCallback callback);
  // The callback gets true when the server echoes the user's own presence; no time-out.
  void SendPresence(User::Status status, std::function<void(bool ok)> callback);
  // The callback gets true on a reply (an error reply too), false after the reply wait.
  void SendPing(std::function<void(bool ok)> callback);
  // Checks the server and makes a reconnection attempt if needed, within the tickets.
  void MaybeAttemptReconnect();

  // Stops and joins the client's thread; afterwards every operation fails at once.
  void Shutdown();

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace ombrel
