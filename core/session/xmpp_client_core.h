#pragma once

// The inside of XmppClient, shared by its files: xmpp_event_loop.cpp (the client's thread,
// tasks and timers), xmpp_link.cpp (the gloox session over a socket of our own),
// xmpp_outbox.* (sent messages), xmpp_dispatch.cpp (incoming stanzas), xmpp_admission.cpp
// (messages of conversations the session does not know yet), xmpp_handlers.cpp (handler lists
// and counters) and xmpp_client.cpp (connection policy and the public face).
// Only those files include it.

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gloox/gloox.h>

#include "core/session/handlers.h"
#include "core/session/xmpp_client.h"
#include "core/session/xmpp_outbox.h"

namespace ombrel {

class XmppMessageSink;

// The standard client port, used when no override is configured.
constexpr int kXmppClientPort = 5222;
// How many links may end while a send is the first on them still without its echo; a
// stanza the server answers by closing the stream is then failed instead of sent again.
constexpr unsigned kMaxLinksLostPerSend = 3;
// How many dispatched messages of other senders are remembered against repeats.
constexpr size_t kRememberedIncoming = 4096;
// Messages of conversations the session does not know wait for the service's lists within
// these bounds (per sender, in all, and their stanzas' bytes); beyond them they are dropped.
constexpr size_t kMaxHeldPerSender = 200;
constexpr size_t kMaxHeld = 1000;
constexpr size_t kMaxHeldBytes = 8 * 1024 * 1024;
// The service's lists are asked for at most once in this many seconds, however many
// messages name unknown conversations; after a reload that failed, and for a sender whose
// messages named conversations the service did not list, the pause doubles up to the longest.
constexpr unsigned kConversationReloadGap = 3;
constexpr unsigned kLongestReloadGap = 192;
// The senders' IMs one reload asks for, at most (one per sender).
constexpr size_t kMaxActivatedIms = 20;
// The longest tracking or device id a message may carry: this client's are decimal numbers,
// other clients' no longer than a UUID. A longer one is not kept or matched.
constexpr size_t kMaxTrackingIdBytes = 128;

// Everything of the client; shared with its thread, so that a client released on its own
// thread (from a callback) stays whole until that thread has ended.
class XmppClient::Core {
 public:
  using Clock = std::chrono::steady_clock;

  Core();
  ~Core();

  void Start(const std::shared_ptr<Core>& self);
  void Stop();
  bool stopped() const;

  // Runs fn on the client's thread; false when the client is stopped.
  bool Post(std::function<void()> fn);

  void Setup(const std::string& jid, const std::string& password, const std::string& resource);
  void SetMessageSink(std::shared_ptr<XmppMessageSink> sink);
  std::string host() const;

  void Connect(ConnectCallback callback);
  void Disconnect(std::function<void(bool)> callback);
  void SendStanza(const std::string& stanza, const std::string& tracking_id, SendCallback callback);
  void SendPresence(User::Status status, std::function<void(bool)> callback);
  void SendPing(std::function<void(bool)> callback);
  void MaybeAttemptReconnect();
  void SetNumUnread(const std::string& channel_id, int32_t first, int32_t second, bool notify);
  // One step of the counter cache, so a mark-read in between is never undone.
  void AddNumUnread(const std::string& channel_id, _NumUnread delta);
  void NotifyNumUnread(const std::string& channel_id, _NumUnread counts);
  void NotifyConnectionState(int state);

  std::atomic<unsigned> connect_timeout{59};
  std::atomic<unsigned> reply_wait{10};
  std::atomic<unsigned> ping_period{180};
  std::atomic<unsigned> reconnect_delay{30};
  std::atomic<unsigned> ticket_maximum{3};
  std::atomic<int> connection_state{ConnectionStateHandler::kDisconnected};

  HandlerList<MessageHandler> message_handlers;
  HandlerList<NumUnreadHandler> num_unread_handlers;
  HandlerList<UserStatusHandler> user_status_handlers;
  HandlerList<ConnectionStateHandler> connection_state_handlers;

 private:
  class Connection;
  class Session;
  struct Resolution;

  // Where a connection attempt stands. Only the client's thread reads or changes it.
  enum class Phase { kIdle, kResolving, kTcpConnecting, kNegotiating, kConnected };

  template <class Callback>
  struct Waiter {
    uint64_t id;
    Callback callback;
  };
  // Who this client signs in as: the account's user, its domain and this device.
  struct Self {
    std::string uid, domain, device;
  };
  // A stanza as received; from is its sender's address as the server delivered it.
  struct Stanza {
    std::string name, id, from, xml;
  };
  // What the session knows of the conversation a message names.
  enum class Admission { kDropped, kKnown, kUnconfirmed };
  // Whether the service's lists have been asked for since a held message arrived.
  enum class Pass { kArrival, kAfterReload };
  // A message of a conversation the service has not confirmed yet, as it arrived.
  struct Held {
    Stanza stanza;
    std::vector<std::string> keys;  // its conversation, and its sender
    std::string sender, conversation;
    bool direct = false, unconfirmed = false;
  };
  // A conversation whose messages a bound let go: marked to be fetched again once the service
  // lists it.
  struct LetGo {
    Message::ChannelType type;
    int64_t since;
    std::string sender;  // of the first let go
    bool unconfirmed;
    bool asked = false;  // a reload asked for its kind's list since
  };
  // How long a sender's messages wait before they may ask for the lists.
  struct Backoff {
    unsigned strikes = 0;
    Clock::time_point not_before{};
  };

  // Loop (xmpp_event_loop.cpp).
  void Run();
  void Wake();
  void AddTimer(unsigned seconds, std::function<void()> fn);
  void Teardown();

  // The link (xmpp_link.cpp).
  void StartAttempt(bool reconnection);
  void DropSession();
  void OnResolved();
  void TryNextAddress();
  void FinishTcpConnect();
  void SendRaw(const std::string& text);

  // Connection policy (xmpp_client.cpp).
  void StartReconnectionAttempt();
  void OnSessionConnected(uint64_t serial);
  void OnSessionDown(uint64_t serial, gloox::ConnectionError error, int auth_error);
  void OnAttemptDeadline(uint64_t serial);
  void DoConnect(ConnectCallback callback);
  void OnConnectTimeout(uint64_t id);
  void DoDisconnect(std::function<void(bool)> callback);
  void OnDisconnectTimeout(uint64_t id);
  void DoMaybeAttemptReconnect();
  void ScheduleDelayedReconnect();
  void ArmKeepAlive();
  void OnKeepAliveTick(uint64_t generation);
  void CheckReachability(int pings_left);
  void HandleReachability(bool reachable);
  void DoSendPing(std::function<void(bool)> callback);
  void OnPingWaitOver(const std::string& id);

  // Sending (xmpp_client.cpp): one send attempt of the outbox.
  void DoSend(const std::string& tracking_id, uint64_t attempt);
  void OnAckCheck(const std::string& tracking_id, uint64_t attempt);
  void FailPendingSend(const std::string& tracking_id, uint64_t attempt);
  void ReportFailedSend(const std::string& tracking_id, const SendCallback& callback);

  // Incoming stanzas (xmpp_dispatch.cpp), as the link hands them over.
  void OnStanza(const Stanza& stanza);
  void DispatchMessage(const Stanza& stanza, Pass pass = Pass::kArrival);
  void DispatchPresence(const std::string& xml);
  void DispatchIq(const std::string& xml);
  // Sets the sender and the conversation from what the server vouches for, and tells whether
  // the session knows that conversation. A conversation that only the cache can confirm (a
  // channel's, or one the user's own account wrote in) is named in `to_confirm` and left for
  // KnownConversation, so the echo of a send settles it without asking the cache.
  Admission Attribute(const Self& me, const std::string& from, Message* message,
                      std::optional<std::string>* to_confirm);
  Admission KnownConversation(const std::string& id);
  void SaveToCache(const Message& message, bool echo);
  // True for a message of another sender that was dispatched already.
  bool SeenBefore(const Message& message);
  Self self() const;
  std::shared_ptr<XmppMessageSink> sink() const;

  // Messages of unconfirmed conversations (xmpp_admission.cpp). True when the message is to
  // wait: its conversation is unconfirmed, or has messages waiting, or (a direct message) its
  // sender has; so the messages of one conversation keep their order.
  bool MustWait(const Message& message, Admission admission) const;
  void Hold(const Stanza& stanza, const Message& message, Admission admission);
  void MaybeReloadConversations();
  void ReloadConversations();
  void OnConversationsReloaded(bool ok);
  // When the held messages not covered by a reload may ask for one.
  Clock::time_point ReloadDue() const;
  // Held messages or let go conversations that no reload has asked for yet.
  bool ReloadWanted() const;

  // Loop: tasks and timers, guarded by loop_mutex_.
  mutable std::mutex loop_mutex_;
  std::weak_ptr<Core> self_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  bool stop_ = false;
  int wake_fd_ = -1;
  std::thread thread_;

  // Account and session binding, guarded by config_mutex_.
  mutable std::mutex config_mutex_;
  std::string jid_;
  std::string password_;
  std::string resource_;
  std::string host_;
  std::shared_ptr<XmppMessageSink> sink_;

  // Sent messages; its own lock.
  XmppOutbox outbox_;

  // Messages of other senders already dispatched, by a digest of sender, device and tracking
  // id (this thread only): a sender that resends after a lost echo makes the server route it
  // twice.
  std::unordered_set<std::string> seen_incoming_;
  std::deque<std::string> seen_incoming_order_;

  // Messages waiting for the service's lists, in arrival order (this thread only): the
  // conversations and senders they name, the first held_in_reload_ of them covered by the
  // reload in flight; the conversations whose messages a bound let go; the senders whose
  // messages named conversations the service did not list.
  std::deque<Held> held_;
  std::unordered_map<std::string, size_t> held_keys_;
  size_t held_bytes_ = 0;
  size_t held_in_reload_ = 0;
  size_t held_refused_ = 0;
  bool reload_in_flight_ = false;
  // The timer armed to ask for the lists (the latest armed counts), and when it fires.
  bool reload_timer_armed_ = false;
  uint64_t reload_timer_serial_ = 0;
  Clock::time_point reload_timer_at_{};
  unsigned reload_failures_ = 0;
  Clock::time_point next_reload_{};
  std::map<std::string, LetGo> let_go_;
  std::unordered_map<std::string, Backoff> backoff_;
  std::unordered_set<std::string> refused_senders_;

  // Pings waiting for their reply, guarded by ping_mutex_.
  std::mutex ping_mutex_;
  std::map<std::string, std::function<void(bool)>> pings_;

  // Client's thread only.
  Phase phase_ = Phase::kIdle;
  uint64_t attempt_serial_ = 0;
  Clock::time_point attempt_started_;
  bool attempt_is_reconnection_ = false;
  std::unique_ptr<Session> session_;
  struct Target {
    std::string jid, password, resource, host, ca_file;
    int port = kXmppClientPort;
  } target_;
  Resolution* resolution_ = nullptr;
  addrinfo* addresses_ = nullptr;
  addrinfo* next_address_ = nullptr;
  int tcp_fd_ = -1;
  uint64_t connection_serial_ = 0;
  uint64_t next_waiter_id_ = 0;
  std::vector<Waiter<ConnectCallback>> connect_waiters_;
  std::vector<Waiter<std::function<void(bool)>>> disconnect_waiters_;
  std::vector<std::function<void(bool)>> status_waiters_;
  unsigned tickets_left_ = 3;
  uint64_t reconnect_generation_ = 0;
  bool delayed_reconnect_scheduled_ = false;
  bool reconnect_check_in_flight_ = false;
  uint64_t keepalive_generation_ = 0;
  bool reachability_check_in_flight_ = false;
};

}  // namespace ombrel
