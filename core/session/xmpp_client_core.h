#pragma once

// The inside of XmppClient, shared by its files: xmpp_event_loop.cpp (the client's thread,
// tasks and timers), xmpp_link.cpp (the gloox session over a socket of our own),
// xmpp_outbox.* (sent messages), xmpp_dispatch.cpp (incoming stanzas), xmpp_admission.cpp
// (messages of conversations the session does not know yet), xmpp_handlers.cpp (handler lists
// and counters) and xmpp_client.cpp (connection policy and the public face).
// Only those files include it.

#include <netdb.h>

#include <algorithm>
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
#include "core/session/xmpp_message_sink.h"
#include "core/session/xmpp_outbox.h"

namespace ombrel {

// The standard client port, used when no override is configured.
constexpr int kXmppClientPort = 5222;
// How many links may end while a send is the first on them still without its echo; a
// stanza the server answers by closing the stream is then failed instead of sent again.
constexpr unsigned kMaxLinksLostPerSend = 3;
// How many dispatched messages of other senders are remembered against repeats.
constexpr size_t kRememberedIncoming = 4096;
// Messages of conversations the session does not know wait in the cache for the service's
// lists, within these bounds (per sender, in all, and their stanzas' bytes); what a bound keeps
// out leaves a mark instead, at most kMaxWaitingMarks of them (one per channel, and one per
// sender for direct messages, which go to the user's IM with their sender).
constexpr size_t kMaxWaitingPerSender = 200;
constexpr size_t kMaxWaiting = 2000;
constexpr size_t kMaxWaitingBytes = 16 * 1024 * 1024;
constexpr size_t kMaxWaitingMarks = 1000;
// How many waiting messages are read from the cache at a time.
constexpr size_t kWaitingPage = 100;
// The service's lists are asked for at most once in this many seconds, however many
// messages name unknown conversations; after a reload that failed, and for a sender whose
// messages named conversations the service did not list or whose IM it refused, the pause
// doubles up to the longest.
constexpr unsigned kConversationReloadGap = 3;
constexpr unsigned kLongestReloadGap = 192;
// A sender's IM refused this many times, over at least this many seconds (the pauses of their
// back-off pass it at the third), is refused for good in this run: their messages waiting on it
// go, and a mark has the IM fetched if the service ever lists it. One the service answers is
// no member's is settled at once: no IM of theirs can exist.
constexpr unsigned kMaxImRefusals = 3;
constexpr unsigned kImRefusalSpan = 15;
// The senders' IMs one reload asks for, at most (one per sender).
constexpr size_t kMaxActivatedIms = 20;
// Senders remembered as backing off, at most.
constexpr size_t kMaxBackoffs = 1000;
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
  void SetNumUnread(const std::string& channel_id, int32_t first, int32_t second, bool notify,
                    int64_t counted_through);
  // One step of the counter cache, so a mark-read in between is never undone; `waited` as
  // MemoryCache::AddToNumUnreadInChannel takes it.
  void AddNumUnread(const std::string& channel_id, _NumUnread delta, int64_t waited = 0);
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
  // What the session knows of the conversation a message names. kUnread: the cache could not
  // be read to tell, which is no answer: the message waits, and is settled once it can be.
  enum class Admission { kDropped, kKnown, kUnconfirmed, kUnread };
  // What the client keeps in memory of a sender's waiting messages (they are in the cache).
  struct WaitingSender {
    size_t count = 0;
    // Those that name an IM the session did not know, and the IM the first of them named.
    size_t claims = 0;
    std::string claim;
    // Some wait for a reload that has not been asked for since.
    bool wants = false;
  };
  // What one pass over the waiting messages found: the conversations with a message that
  // still waits (those after it wait too), the senders with messages the service did not
  // list, and those whose unknown conversations it listed; the conversations to fetch from
  // the service once nothing of theirs waits, from the oldest message let in or marked.
  struct SettlePass {
    std::unordered_set<std::string> blocked, refused, listed;
    std::map<std::string, std::pair<Message::ChannelType, int64_t>> fetch;
    // The marks each fetch stands for: they go once it is recorded.
    std::map<std::string, std::vector<std::string>> marks;
    size_t dropped = 0;
    // Of senders whose IM the service refused for good: no member's, and refused again and
    // again (marked).
    size_t of_no_member = 0, refused_for_good = 0;

    // The conversation is fetched from `since` at the latest.
    void Fetch(const std::string& conversation, Message::ChannelType type, int64_t since) {
      auto [it, added] = fetch.try_emplace(conversation, type, since);
      if (!added) it->second.second = std::min(it->second.second, since);
    }
  };
  // A mark of what could not wait in the cache (see XmppMessageSink::WaitingMark).
  struct MarkState {
    Message::ChannelType type;
    int64_t since;
    bool asked = false;  // a reload asked for what it needs since it was made
  };
  // The last reload that answered: it settles the waiting messages up to `through`, except
  // the direct messages of unknown IMs whose senders' claims it did not confirm.
  struct Answer {
    int64_t through = 0;
    std::unordered_set<std::string> confirmed;  // senders whose claims it confirmed
    // Senders whose claims the service refused for good: true when it has no such member.
    std::unordered_map<std::string, bool> refused_for_good;
  };
  // How long a sender's messages wait before they may ask for the lists; how often, and since
  // when, their IM was refused.
  struct Backoff {
    unsigned strikes = 0;
    Clock::time_point not_before{};
    unsigned refusals = 0;
    Clock::time_point first_refusal{};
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
  // An error reply from the address one of our waiting sends went to fails that send now.
  void FailRefusedSend(const Stanza& error);

  // Incoming stanzas (xmpp_dispatch.cpp), as the link hands them over.
  void OnStanza(const Stanza& stanza);
  void DispatchMessage(const Stanza& stanza);
  void DispatchPresence(const std::string& xml);
  void DispatchIq(const std::string& xml);
  // Reads a message stanza and finds whose it is and where it belongs (an echo of our own
  // send is settled here); false when nothing more is to be done with it.
  bool Route(const Stanza& stanza, Message* message, Admission* admission, bool* own_send);
  // Sets the sender and the conversation from what the server vouches for, and tells whether
  // the session knows that conversation. A conversation that only the cache can confirm (a
  // channel's, or one the user's own account wrote in) is named in `to_confirm` and left for
  // KnownConversation, so the echo of a send settles it without asking the cache.
  Admission Attribute(const Self& me, const std::string& from, Message* message,
                      std::optional<std::string>* to_confirm);
  Admission KnownConversation(const std::string& id);
  void SaveToCache(const Message& message, bool echo);
  // Tells the handlers, storing it first when `store`, and counts it unless the service's
  // counters have it already (those of an earlier run when not `count`; a message that waited,
  // its seq `waited`, when the counters the service gave last were asked for after it came).
  void Show(const Message& message, bool own_send, bool store, bool count, int64_t waited = 0);
  // The digest by which a repeat of another sender's message is known; "" when it has none.
  static std::string RepeatKey(const Message& message);
  // True for a message of another sender that was dispatched already.
  bool SeenBefore(const Message& message);
  void RememberSeen(const std::string& key);
  Self self() const;
  std::shared_ptr<XmppMessageSink> sink() const;

  // Messages of unconfirmed conversations (xmpp_admission.cpp). Counts what waits in the
  // cache, once (again after a read that failed).
  void LoadWaiting();
  // True when the message is to wait: its conversation is unconfirmed, or has messages that
  // wait (so that the conversation keeps its order).
  bool MustWait(const Message& message, Admission admission) const;
  // Keeps it waiting in the cache, within the bounds; or leaves its mark.
  void Wait(const Stanza& stanza, const Message& message, Admission admission);
  void LeaveMark(const Message& message);
  // True when a mark stands for the message now (made, or one from earlier was there).
  bool Mark(const Message& message);
  // The waiting message is in the cache, or left it.
  void Count(const XmppMessageSink::Waiting& waiting);
  void Forget(const XmppMessageSink::Waiting& waiting);
  void MaybeReloadConversations();
  void ReloadConversations();
  void OnConversationsReloaded(bool ok,
                               const std::vector<XmppMessageSink::Unconfirmed>& unconfirmed);
  // Admits or drops the waiting messages by the last answer, in order, then settles the
  // marks; again later when the cache refuses.
  void SettleWaiting();
  // One waiting message by the last answer: false when the cache refused (the pass stops).
  bool SettleOne(const XmppMessageSink::Waiting& waiting, SettlePass* pass);
  void EndPass(const SettlePass& pass);
  // False when the cache could not be read: the rest wait for another pass.
  bool SettleMarks(SettlePass* pass);
  // The sender's entry, nullptr when there is no room for it.
  Backoff* BackOff(const std::string& sender);
  // When the messages not asked about yet may ask for a reload.
  Clock::time_point ReloadDue() const;
  // Waiting messages or marks that no reload has asked about yet.
  bool ReloadWanted() const;
  bool ClaimAllowed(const std::string& sender, Clock::time_point now) const;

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

  // Messages waiting for the service's lists (this thread only): what the cache holds of
  // them, counted (by the conversation each names, by sender, in all); the marks of what could
  // not wait there; the reload in flight (asked about the messages up to asked_through_) and
  // the last one that answered.
  bool waiting_loaded_ = false;
  std::unordered_map<std::string, size_t> waiting_conversations_;
  std::unordered_map<std::string, WaitingSender> waiting_senders_;
  size_t waiting_count_ = 0;
  size_t waiting_direct_ = 0;
  size_t waiting_bytes_ = 0;
  int64_t waiting_newest_ = 0;
  size_t kept_out_ = 0;  // since the last reload: logged with it
  // After the cache refused one, those that come meanwhile are marked without a try.
  Clock::time_point waiting_refused_until_{};
  std::map<std::string, MarkState> waiting_marks_;
  bool reload_in_flight_ = false;
  int64_t asked_through_ = 0;
  std::unordered_set<std::string> asked_claims_;
  std::optional<Answer> answer_;
  bool settle_retry_armed_ = false;
  // The timer armed to ask for the lists (the latest armed counts), and when it fires.
  bool reload_timer_armed_ = false;
  uint64_t reload_timer_serial_ = 0;
  Clock::time_point reload_timer_at_{};
  unsigned reload_failures_ = 0;
  Clock::time_point next_reload_{};
  std::unordered_map<std::string, Backoff> backoff_;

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
