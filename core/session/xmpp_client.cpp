// The XMPP client's connection policy (connecting, disconnecting, bounded reconnection,
// keep-alive and pings), its sending policy (when a message goes out, is checked and fails)
// and its public face. The rest is in the files named in xmpp_client_core.h.

#include "core/session/xmpp_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/session/xmpp_client_core.h"
#include "core/session/xmpp_link.h"
#include "core/session/xmpp_message_sink.h"
#include "core/session/xmpp_stanzas.h"
#include "core/util/log.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

// Wall-clock seconds since the epoch, used as the time stamp each send is added to the outbox
// with; being system_clock, it moves if the system clock is set.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Errors after which trying again cannot help until the user or the configuration changes.
bool IsPermanent(gloox::ConnectionError error) {
  // ConnUserDisconnected counts as permanent here too, though OnSessionDown already returns before
  // asking about it.
  switch (error) {
    case gloox::ConnAuthenticationFailed:
    case gloox::ConnTlsFailed:
    case gloox::ConnTlsNotAvailable:
    case gloox::ConnNoSupportedAuth:
    case gloox::ConnUserDisconnected: return true;
    default: return false;
  }
}

// Guards g_shared_client for Shared, Uninstall and ResetShared; each of them calls Shutdown on a
// replaced client only after releasing the lock.
std::mutex g_shared_mutex;
std::shared_ptr<XmppClient> g_shared_client;

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection policy

void XmppClient::Core::OnSessionConnected(uint64_t serial) {
  // Reports are dropped if their serial is not the current attempt_serial_, or if they arrive
  // outside negotiation, which can happen after the attempt was dropped or replaced.
  if (serial != attempt_serial_ || !session_ || phase_ != Phase::kNegotiating) return;
  log("XMPP server connected");
  phase_ = Phase::kConnected;
  // This count of established links goes to the outbox with each send here and in DoSend, and
  // again to LinkLost when the link goes, so the outbox can relate its sends to links.
  const uint64_t connection = ++connection_serial_;
  // What is still unacknowledged may have been lost with an earlier link: send it (again).
  for (const std::string& text : outbox_.TakeAllForSend(connection)) SendRaw(text);
  // Tickets are refilled on each success, so ticket_maximum bounds a run of reconnections since
  // the last good link; with 3, three attempts start before DoMaybeAttemptReconnect only reports
  // kDisconnected.
  tickets_left_ = ticket_maximum.load();
  // Any delayed reconnect timer armed earlier now carries a stale generation, so when it fires it
  // only clears its flag.
  ++reconnect_generation_;
  connection_state = ConnectionStateHandler::kConnected;
  // The new keep-alive generation also stops any tick chain left over from an earlier link.
  ArmKeepAlive();
  // What an earlier run left waiting for the service's lists asks for them now.
  LoadWaiting();
  MaybeReloadConversations();
  // When a connect request is waiting, it gets the answer instead of the handlers getting a
  // kConnected notification. Swapping first means a callback that calls Connect again adds to a
  // fresh list, not the one being walked.
  if (!connect_waiters_.empty()) {
    std::vector<Waiter<ConnectCallback>> waiters;
    waiters.swap(connect_waiters_);
    for (auto& waiter : waiters) waiter.callback(true, kAuthResultConnected);
  } else {
    NotifyConnectionState(ConnectionStateHandler::kConnected);
  }
}

void XmppClient::Core::OnSessionDown(uint64_t serial, gloox::ConnectionError error,
                                     int auth_error) {
  // An idle phase means DoDisconnect, a deadline or a newer attempt already dropped this session,
  // so a late report has nothing to end.
  if (serial != attempt_serial_ || phase_ == Phase::kIdle) return;
  // A stop that was asked for is no fault.
  if (error == gloox::ConnUserDisconnected || !disconnect_waiters_.empty()) {
    log("XMPP server disconnected on request");
  } else {
    log_error("XMPP server disconnected: %d\n", static_cast<int>(error));
  }
  if (error == gloox::ConnAuthenticationFailed) log_error("auth failed. reason: %d\n", auth_error);
  // These two are read before DropSession, so they describe the attempt that just ended.
  const bool was_connected = phase_ == Phase::kConnected;
  const bool failed_reconnection = attempt_is_reconnection_ && !was_connected;
  DropSession();
  // A requested stop ends here: its waiters get true, and there is neither a state notification
  // nor a reconnection.
  if (!disconnect_waiters_.empty()) {
    std::vector<Waiter<std::function<void(bool)>>> waiters;
    waiters.swap(disconnect_waiters_);
    for (auto& waiter : waiters) waiter.callback(true);
    return;
  }
  if (error == gloox::ConnUserDisconnected) return;
  NotifyConnectionState(ConnectionStateHandler::kDisconnected);
  // After a permanent error nothing is retried; pending sends then fail through their own
  // FailPendingSend timers.
  if (IsPermanent(error)) return;
  // This is read before LinkLost can change the outbox.
  const bool sends_pending = outbox_.AnyWaiting();
  if (was_connected) {
    std::vector<std::pair<std::string, SendCallback>> failed;
    // A send that has been out on a lost link kMaxLinksLostPerSend times is given up. Its callback
    // and every message handler hear of it, so the same message cannot keep tearing links down.
    outbox_.LinkLost(connection_serial_, kMaxLinksLostPerSend, &failed);
    for (const auto& [tracking_id, callback] : failed) {
      log_error("XMPP client: message %s ended the link %u times; not sent again",
                tracking_id.c_str(), kMaxLinksLostPerSend);
      ReportFailedSend(tracking_id, callback);
    }
  }
  // A drop during a plain connect request matches none of these branches. Its waiters are then
  // answered only by OnConnectTimeout, and nothing retries.
  if (failed_reconnection) {
    // The next attempt, within the tickets.
    ScheduleDelayedReconnect();
  } else if (was_connected && sends_pending) {
    // Unacknowledged messages need the link back now rather than at their next check.
    DoMaybeAttemptReconnect();
  } else if (was_connected) {
    // An idle link that the server dropped (a restart, say) comes back after the delay,
    // within the tickets, rather than leaving the session offline until someone acts.
    ScheduleDelayedReconnect();
  }
}

// Only stuck reconnection attempts are replaced here. A late report from the dropped attempt no
// longer matches the serial once StartAttempt runs.
void XmppClient::Core::OnAttemptDeadline(uint64_t serial) {
  if (serial != attempt_serial_ || phase_ == Phase::kIdle || phase_ == Phase::kConnected) return;
  if (!attempt_is_reconnection_) return;  // a connect request's own time-out answers it
  log_error("XMPP client: reconnection attempt timed out");
  DropSession();
  DoMaybeAttemptReconnect();
}

// Post fails once the core is stopped; the callback is then answered at once on the caller's
// thread with the time-out result.
void XmppClient::Core::Connect(ConnectCallback callback) {
  if (!Post([this, callback]() mutable { DoConnect(std::move(callback)); })) {
    if (callback) callback(false, kAuthResultTimeout);
  }
}

void XmppClient::Core::DoConnect(ConnectCallback callback) {
  if (phase_ == Phase::kConnected) {
    if (callback) callback(true, kAuthResultConnected);
    return;
  }
  // A connect request refills the tickets, so asking again after a run of failed reconnections
  // starts a new bounded run.
  tickets_left_ = ticket_maximum.load();
  const uint64_t id = ++next_waiter_id_;
  const bool others_waiting = !connect_waiters_.empty();
  connect_waiters_.push_back({id, std::move(callback)});
  // Each waiter has its own timer keyed by id; if OnSessionConnected answered the waiter first,
  // the timer finds nothing and does nothing.
  AddTimer(connect_timeout.load(), [this, id] { OnConnectTimeout(id); });
  // An attempt that another request already waits for, or a young one, is joined; one that
  // has had its time is replaced.
  const bool young = Clock::now() - attempt_started_ < std::chrono::seconds(connect_timeout.load());
  // With connect_timeout 59, an attempt started 20 s ago is joined, while one started 70 s ago is
  // replaced. A joined attempt becomes a connect request's, so OnAttemptDeadline leaves it alone
  // and its failure is not treated as a failed reconnection.
  if (phase_ != Phase::kIdle && (others_waiting || young)) {
    attempt_is_reconnection_ = false;
    return;
  }
  // The new generation cancels any delayed reconnect still pending before the fresh attempt
  // starts.
  ++reconnect_generation_;
  StartAttempt(false);
}

void XmppClient::Core::OnConnectTimeout(uint64_t id) {
  auto it = std::find_if(connect_waiters_.begin(), connect_waiters_.end(),
                         [id](const auto& waiter) { return waiter.id == id; });
  if (it == connect_waiters_.end()) return;
  ConnectCallback callback = std::move(it->callback);
  connect_waiters_.erase(it);
  if (callback) callback(false, kAuthResultTimeout);
}

void XmppClient::Core::Disconnect(std::function<void(bool)> callback) {
  if (!Post([this, callback]() mutable { DoDisconnect(std::move(callback)); })) {
    if (callback) callback(false);
  }
}

void XmppClient::Core::DoDisconnect(std::function<void(bool)> callback) {
  ++reconnect_generation_;  // no automatic reconnection after this
  ++keepalive_generation_;
  if (phase_ == Phase::kIdle) {
    if (callback) callback(true);
    return;
  }
  // There is no session object yet to tell, so the attempt is dropped and the request answered at
  // once.
  if (!session_) {  // still resolving or opening the socket
    DropSession();
    if (callback) callback(true);
    return;
  }
  const uint64_t id = ++next_waiter_id_;
  disconnect_waiters_.push_back({id, std::move(callback)});
  // If onDisconnect does not arrive within connect_timeout, this waiter is answered false;
  // otherwise OnSessionDown answers every remaining waiter with true.
  AddTimer(connect_timeout.load(), [this, id] { OnDisconnectTimeout(id); });
  // The library reports the end at once, through onDisconnect.
  session_->disconnect();
}

void XmppClient::Core::OnDisconnectTimeout(uint64_t id) {
  auto it = std::find_if(disconnect_waiters_.begin(), disconnect_waiters_.end(),
                         [id](const auto& waiter) { return waiter.id == id; });
  if (it == disconnect_waiters_.end()) return;
  auto callback = std::move(it->callback);
  disconnect_waiters_.erase(it);
  if (callback) callback(false);
}

// The result of Post is ignored: a stopped core simply makes no check.
void XmppClient::Core::MaybeAttemptReconnect() {
  Post([this] { DoMaybeAttemptReconnect(); });
}

// Every path that starts an attempt from here first checks that a ticket is left. With
// connect_timeout 59, an attempt 10 s old is checked again after reconnect_delay, and one 60 s old
// is replaced.
void XmppClient::Core::DoMaybeAttemptReconnect() {
  log("XMPP Client MaybeAttemptReconnect with tickets : %u", tickets_left_);
  if (tickets_left_ == 0) {
    NotifyConnectionState(ConnectionStateHandler::kDisconnected);
    return;
  }
  switch (phase_) {
    case Phase::kIdle: StartReconnectionAttempt(); return;
    case Phase::kResolving:
    case Phase::kTcpConnecting:
    case Phase::kNegotiating:
      if (Clock::now() - attempt_started_ >= std::chrono::seconds(connect_timeout.load())) {
        StartReconnectionAttempt();  // stuck: replace it
      } else {
        ScheduleDelayedReconnect();
      }
      return;
    case Phase::kConnected: {
      // While a ping check is running, further requests are dropped. The captured serial makes a
      // failure that arrives after the link changed do nothing.
      if (reconnect_check_in_flight_) return;
      reconnect_check_in_flight_ = true;
      const uint64_t serial = attempt_serial_;
      DoSendPing([this, serial](bool ok) {
        reconnect_check_in_flight_ = false;
        if (ok || serial != attempt_serial_) return;
        if (tickets_left_ == 0) {
          NotifyConnectionState(ConnectionStateHandler::kDisconnected);
          return;
        }
        StartReconnectionAttempt();
      });
      return;
    }
  }
}

void XmppClient::Core::StartReconnectionAttempt() {
  StartAttempt(true);
  // The guard keeps the unsigned count from wrapping when an attempt is started without a ticket
  // left.
  if (tickets_left_ > 0) --tickets_left_;
  NotifyConnectionState(ConnectionStateHandler::kReconnecting);
}

void XmppClient::Core::ScheduleDelayedReconnect() {
  // Only one delayed reconnect is pending at a time. The flag is cleared when the timer fires,
  // even if its generation turned stale.
  if (delayed_reconnect_scheduled_) return;
  delayed_reconnect_scheduled_ = true;
  const uint64_t generation = reconnect_generation_;
  AddTimer(reconnect_delay.load(), [this, generation] {
    delayed_reconnect_scheduled_ = false;
    if (generation == reconnect_generation_) DoMaybeAttemptReconnect();
  });
}

void XmppClient::Core::ArmKeepAlive() {
  const uint64_t generation = ++keepalive_generation_;
  AddTimer(ping_period.load(), [this, generation] { OnKeepAliveTick(generation); });
}

// The chain stops only when keepalive_generation_ changes, through ArmKeepAlive or DoDisconnect.
void XmppClient::Core::OnKeepAliveTick(uint64_t generation) {
  if (generation != keepalive_generation_) return;
  // The next tick is armed before the checks below, so the chain keeps running through
  // disconnected spells and resumes checking once a link is up.
  AddTimer(ping_period.load(), [this, generation] { OnKeepAliveTick(generation); });
  if (connection_state.load() == ConnectionStateHandler::kDisconnected ||
      phase_ != Phase::kConnected || reachability_check_in_flight_) {
    return;
  }
  reachability_check_in_flight_ = true;
  // Three pings are sent one after another. Each unanswered ping fails after reply_wait, so an
  // unreachable server is declared after about three times reply_wait; with 10 s, that is about 30
  // s.
  CheckReachability(3);
}

// Up to three pings in a row; the server is unreachable when none is answered.
void XmppClient::Core::CheckReachability(int pings_left) {
  const uint64_t serial = attempt_serial_;
  DoSendPing([this, pings_left, serial](bool ok) {
    if (ok) {
      reachability_check_in_flight_ = false;
      HandleReachability(true);
    } else if (serial != attempt_serial_) {
      reachability_check_in_flight_ = false;  // the link changed meanwhile
    } else if (pings_left > 1) {
      CheckReachability(pings_left - 1);
    } else {
      reachability_check_in_flight_ = false;
      HandleReachability(false);
    }
  });
}

// An unreachable server is reported as kDisconnected at once, even when no ticket is left to try
// again.
void XmppClient::Core::HandleReachability(bool reachable) {
  if (reachable) {
    log("Reachability : Server is reachable");
    return;
  }
  NotifyConnectionState(ConnectionStateHandler::kDisconnected);
  if (tickets_left_ == 0) return;
  StartReconnectionAttempt();
}

void XmppClient::Core::SendPing(std::function<void(bool)> callback) {
  if (!Post([this, callback]() mutable { DoSendPing(std::move(callback)); })) {
    if (callback) callback(false);
  }
}

// The callback is registered even when nothing can be sent, so it is still answered false after
// reply_wait.
void XmppClient::Core::DoSendPing(std::function<void(bool)> callback) {
  log("Send ping to server");
  // Unique per process, so two pings in one second keep their own entries.
  const std::string id = "ping_to_server_" + std::to_string(UniqueTimestamp());
  {
    // pings_ is accessed under ping_mutex_ both here and in OnPingWaitOver.
    std::lock_guard<std::mutex> lock(ping_mutex_);
    pings_[id] = std::move(callback);
  }
  if (session_ && phase_ == Phase::kConnected) {
    SendRaw(Ping(session_->jid().full(), "", id).ToXml());
  }
  AddTimer(reply_wait.load(), [this, id] { OnPingWaitOver(id); });
}

// Whoever takes the entry from pings_ first answers it; a ping already answered leaves nothing for
// this timer.
void XmppClient::Core::OnPingWaitOver(const std::string& id) {
  std::function<void(bool)> callback;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    auto it = pings_.find(id);
    if (it == pings_.end()) return;
    callback = std::move(it->second);
    pings_.erase(it);
  }
  if (callback) callback(false);
}

// ---------------------------------------------------------------------------------------
// Sending

void XmppClient::Core::SendStanza(const std::string& stanza, const std::string& tracking_id,
                                  SendCallback callback) {
  // Tracking ids are unique per process; a repeated one replaces the earlier send, whose
  // timers then find nothing of theirs.
  SendCallback superseded;
  // Add returns the attempt number carried by the posted DoSend and by every timer. A later send
  // with the same tracking id gets a new number, so the older ones find nothing of theirs.
  const uint64_t attempt =
      outbox_.Add(tracking_id, stanza, NowSeconds(), std::move(callback), &superseded);
  if (superseded) superseded(false, nullptr);
  // Post fails only on a stopped client. The send is then failed directly, and only its own
  // callback hears of it, not the message handlers.
  if (Post([this, tracking_id, attempt] { DoSend(tracking_id, attempt); })) return;
  SendCallback failed;  // the client is stopped
  if (outbox_.Fail(tracking_id, attempt, &failed) && failed) failed(false, nullptr);
}

void XmppClient::Core::DoSend(const std::string& tracking_id, uint64_t attempt) {
  // The send may already be acknowledged, failed or superseded before this task runs.
  if (!outbox_.Waiting(tracking_id, attempt)) return;
  // Not connected: it goes out when the session is up.
  std::string text;
  if (phase_ == Phase::kConnected &&
      outbox_.TakeForSend(tracking_id, attempt, connection_serial_, &text)) {
    SendRaw(text);
  }
  // With reply_wait 10 and connect_timeout 59, a send still unacknowledged at 10 s starts a
  // reconnection check, and at 59 s it is failed. The time counts from this call, whether or not
  // the send went out.
  AddTimer(reply_wait.load(), [this, tracking_id, attempt] { OnAckCheck(tracking_id, attempt); });
  AddTimer(connect_timeout.load(),
           [this, tracking_id, attempt] { FailPendingSend(tracking_id, attempt); });
}

void XmppClient::Core::OnAckCheck(const std::string& tracking_id, uint64_t attempt) {
  if (outbox_.Waiting(tracking_id, attempt)) DoMaybeAttemptReconnect();
}

void XmppClient::Core::FailPendingSend(const std::string& tracking_id, uint64_t attempt) {
  SendCallback callback;
  if (outbox_.Fail(tracking_id, attempt, &callback)) ReportFailedSend(tracking_id, callback);
}

// The callback gets false with no reply, and every registered message handler is told the tracking
// id.
void XmppClient::Core::ReportFailedSend(const std::string& tracking_id,
                                        const SendCallback& callback) {
  if (callback) callback(false, nullptr);
  message_handlers.ForEach(
      [&](MessageHandler* handler) { handler->HandleMessageFailure(tracking_id); });
}

void XmppClient::Core::SendPresence(User::Status status, std::function<void(bool)> callback) {
  // The callback is queued in status_waiters_ before any send, and also when nothing is sent
  // because there is no link.
  const bool posted = Post([this, status, callback]() mutable {
    if (callback) status_waiters_.push_back(std::move(callback));
    gloox::Presence::PresenceType type;
    switch (status) {
      case User::kStatusOnline: type = gloox::Presence::Available; break;
      case User::kStatusAway: type = gloox::Presence::Away; break;
      case User::kStatusBusy:
        type = gloox::Presence::Probe;  // what the service reads as busy
        break;
      default: type = gloox::Presence::Unavailable; break;
    }
    if (session_ && phase_ == Phase::kConnected) {
      session_->SendPresence(
          gloox::Presence(type, gloox::JID(), gloox::EmptyString, 5, gloox::EmptyString));
    }
  });
  // A client that was shut down answers at once, as every other operation does.
  if (!posted && callback) callback(false);
}

// ---------------------------------------------------------------------------------------
// XmppClient

XmppClient::XmppClient() : core_(std::make_shared<Core>()) { core_->Start(core_); }

// The destructor stops the core; the core itself is shared and can outlive this object.
XmppClient::~XmppClient() { core_->Stop(); }

// This returns a copy of the installed client, which is null when none is installed.
std::shared_ptr<XmppClient> XmppClient::Shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  return g_shared_client;
}

// Only the client that is installed is removed; a null pointer or any other client leaves
// everything unchanged.
void XmppClient::Uninstall(const XmppClient* client) {
  std::shared_ptr<XmppClient> old;
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    if (!client || g_shared_client.get() != client) return;
    old = std::move(g_shared_client);
  }
  old->Shutdown();
}

void XmppClient::ResetShared(std::shared_ptr<XmppClient> client) {
  std::shared_ptr<XmppClient> old;
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    old = std::move(g_shared_client);
    g_shared_client = client;
  }
  // Reinstalling the same client does not shut it down.
  if (old && old != client) old->Shutdown();
}

void XmppClient::Shutdown() { core_->Stop(); }

void XmppClient::Init(const Token& token, const std::string& resource) {
  // Init overrides any timeout set earlier through set_connect_timeout.
  core_->connect_timeout = 59;
  Setup(token.XmppUsername(), token.XmppPassword(), resource);
}

void XmppClient::Setup(const std::string& jid, const std::string& password,
                       const std::string& resource) {
  core_->Setup(jid, password, resource);
}

void XmppClient::SetMessageSink(std::shared_ptr<XmppMessageSink> sink) {
  core_->SetMessageSink(std::move(sink));
}

void XmppClient::Connect(ConnectCallback callback) { core_->Connect(std::move(callback)); }

void XmppClient::Disconnect(std::function<void(bool)> callback) {
  core_->Disconnect(std::move(callback));
}

void XmppClient::Reconnect(ConnectCallback callback) {
  // The core stores the disconnect callback, so the callback holds only a weak pointer; if the
  // core is gone, the caller is answered with a time-out. Connect runs whatever the disconnect's
  // outcome.
  std::weak_ptr<Core> weak = core_;
  core_->Disconnect([weak, callback](bool) {
    if (auto core = weak.lock()) {
      core->Connect(callback);
    } else if (callback) {
      callback(false, kAuthResultTimeout);
    }
  });
}

std::string XmppClient::host() const { return core_->host(); }
int XmppClient::connection_state() const { return core_->connection_state.load(); }

// These are atomic stores. Values are read when a timer is armed or an attempt judged, so a change
// takes effect from then on.
void XmppClient::set_connect_timeout(unsigned seconds) { core_->connect_timeout = seconds; }
unsigned XmppClient::connect_timeout() const { return core_->connect_timeout.load(); }
void XmppClient::set_reply_wait(unsigned seconds) { core_->reply_wait = seconds; }
void XmppClient::set_ping_period(unsigned seconds) { core_->ping_period = seconds; }
void XmppClient::set_reconnect_delay(unsigned seconds) { core_->reconnect_delay = seconds; }
void XmppClient::set_ticket_maximum(unsigned tickets) { core_->ticket_maximum = tickets; }

void XmppClient::SendStanza(const std::string& stanza, const std::string& tracking_id,
                            SendCallback callback) {
  core_->SendStanza(stanza, tracking_id, std::move(callback));
}

void XmppClient::SendPresence(User::Status status, std::function<void(bool)> callback) {
  core_->SendPresence(status, std::move(callback));
}

void XmppClient::SendPing(std::function<void(bool)> callback) {
  core_->SendPing(std::move(callback));
}

// This only posts a check; nothing answers the caller.
void XmppClient::MaybeAttemptReconnect() { core_->MaybeAttemptReconnect(); }

}  // namespace ombrel
