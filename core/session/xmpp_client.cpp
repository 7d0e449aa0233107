#include "core/session/xmpp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/jid.h>
#include <gloox/loghandler.h>
#include <gloox/presence.h>
#include <gloox/tag.h>
#include <gloox/tlsdefault.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/xmpp_stanzas.h"
#include "core/storage/sql.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

// The standard client port, used when no SRV-style override is configured.
constexpr int kXmppClientPort = 5222;
// Debian's system trust store (also what GnuTLS reads as the system trust on Debian); the
// library is given a file because it trusts nothing by default.
const char kSystemTrustFile[] = "/etc/ssl/certs/ca-certificates.crt";
// A write the server does not take within this time means the link is broken; it also
// bounds how long stopping the client can wait behind a write.
constexpr int kSendStallSeconds = 3;
// While a host name is being resolved its completion is checked this often.
constexpr int kResolvePollMilliseconds = 20;
// How many acknowledged and failed tracking ids are remembered for late and repeated echoes.
constexpr size_t kRememberedIds = 4096;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t PlusOne(int32_t value) {
  return value == std::numeric_limits<int32_t>::max() ? value : value + 1;
}

std::string RandomHost() {
  std::random_device device;
  std::uniform_int_distribution<int> pick(1, 3);
  return "x" + std::to_string(pick(device)) + "." + kServiceDomain;
}

std::string CertTime(int seconds) {
  time_t t = seconds;
  char buf[64] = {0};
  if (!ctime_r(&t, buf)) return std::string();
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Errors after which trying again cannot help until the user or the configuration changes.
bool IsPermanent(gloox::ConnectionError error) {
  switch (error) {
    case gloox::ConnAuthenticationFailed:
    case gloox::ConnTlsFailed:
    case gloox::ConnTlsNotAvailable:
    case gloox::ConnNoSupportedAuth:
    case gloox::ConnUserDisconnected:
      return true;
    default:
      return false;
  }
}

std::mutex g_shared_mutex;
std::shared_ptr<XmppClient> g_shared_client;

}  // namespace

// Everything of the client; shared with its thread, so that a client released on its own
// thread (from a callback) stays whole until that thread has ended.
class XmppClient::Core {
 public:
  Core();
  ~Core();

  void Start(std::shared_ptr<Core> self);
  void Stop();
  bool stopped() const;

  // Runs fn on the client's thread; false when the client is stopped.
  bool Post(std::function<void()> fn);

  void Setup(const std::string& jid, const std::string& password, const std::string& resource);
  std::string host() const;

  void Connect(ConnectCallback callback);
  void Disconnect(std::function<void(bool)> callback);
  void SendStanza(const std::string& stanza, const std::string& tracking_id, SendCallback callback);
  void SendPresence(User::Status status, std::function<void(bool)> callback);
  void SendPing(std::function<void(bool)> callback);
  void MaybeAttemptReconnect();
  void SetNumUnread(const std::string& channel_id, int32_t first, int32_t second, bool notify);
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

  // Where a connection attempt stands. Only the client's thread reads or changes it.
  enum class Phase { kIdle, kResolving, kTcpConnecting, kNegotiating, kConnected };

  struct PendingSend {
    int64_t sent_at = 0;
    SendCallback callback;
    uint64_t sent_on_connection = 0;  // 0: not sent on any connection yet
  };
  template <class Callback>
  struct Waiter {
    uint64_t id;
    Callback callback;
  };

  void Run();
  void Wake();
  void AddTimer(unsigned seconds, std::function<void()> fn);
  void Teardown();

  // Connection attempts (client's thread).
  void StartAttempt(bool reconnection);
  void StartReconnectionAttempt();
  void DropSession();
  void OnResolved();
  void TryNextAddress();
  void FinishTcpConnect();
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
  void SendRaw(const std::string& text);

  // Sending (client's thread).
  void DoSend(const std::string& tracking_id);
  void OnAckCheck(const std::string& tracking_id);
  void FailPendingSend(const std::string& tracking_id);
  void RememberAcked(const std::string& tracking_id);

  // Incoming stanzas (client's thread).
  void OnStanza(const std::string& xml);
  void DispatchMessage(const std::string& xml);
  void DispatchPresence(const std::string& xml);
  void DispatchIq(const std::string& xml);
  // echo: the acknowledgement of a message this client sent, which replaces its local copy.
  static void SaveToCache(const Message& message, bool echo = false);
  // True for a message of another sender that was dispatched already.
  bool SeenBefore(const Message& message);

  // Loop: tasks and timers, guarded by loop_mutex_.
  mutable std::mutex loop_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  bool stop_ = false;
  int wake_fd_ = -1;
  std::thread thread_;

  // Account, guarded by config_mutex_.
  mutable std::mutex config_mutex_;
  std::string jid_;
  std::string password_;
  std::string resource_;
  std::string host_;

  // Sends waiting for their echo, guarded by send_mutex_.
  std::mutex send_mutex_;
  std::map<std::string, PendingSend> pending_sends_;
  std::map<std::string, std::string> stanzas_;
  std::map<std::string, SendCallback> failed_sends_;
  std::deque<std::string> failed_order_;
  std::unordered_set<std::string> acked_;
  std::deque<std::string> acked_order_;
  // Messages of other senders already dispatched, by sender, device and tracking id (this
  // thread only): a sender that resends after a lost echo makes the server route it twice.
  std::unordered_set<std::string> seen_incoming_;
  std::deque<std::string> seen_incoming_order_;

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
  struct Resolution;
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

// A host name being resolved without blocking the client's thread.
struct XmppClient::Core::Resolution {
  gaicb request{};
  addrinfo hints{};
  std::string host;
  std::string port;
};

// The TCP transport under the library's session. The socket is opened by the client's
// thread without blocking and handed over; reading happens only when poll says there is
// data; writing never raises SIGPIPE and a stalled write breaks the link instead of hanging.
class XmppClient::Core::Connection : public gloox::ConnectionTCPClient {
 public:
  Connection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
             const std::string& server, int port)
      : gloox::ConnectionTCPClient(handler, log, server, port) {}

  void Adopt(int fd) { m_socket = fd; }

  gloox::ConnectionError connect() override {
    if (!m_handler || m_socket < 0) return gloox::ConnNotConnected;
    m_state = gloox::StateConnected;
    m_cancel = false;
    m_handler->handleConnect(this);
    return gloox::ConnNoError;
  }

  gloox::ConnectionError recv(int /*timeout*/) override {
    if (m_cancel || m_socket < 0) return gloox::ConnNotConnected;
    ssize_t size;
    do {
      size = ::recv(m_socket, m_buf, static_cast<size_t>(m_bufsize), MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return gloox::ConnNoError;
    if (size <= 0) {
      const gloox::ConnectionError error = size == 0 ? gloox::ConnStreamClosed : gloox::ConnIoError;
      if (m_handler) m_handler->handleDisconnect(this, error);
      return error;
    }
    m_totalBytesIn += size;
    if (m_handler)
      m_handler->handleReceivedData(this, std::string(m_buf, static_cast<size_t>(size)));
    return gloox::ConnNoError;
  }

  bool send(const std::string& data) override {
    if (data.empty() || m_socket < 0) return false;
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The next read reports the end of the stream, and the session goes down from there,
        // outside the TLS layer that may be calling us now.
        ::shutdown(m_socket, SHUT_RDWR);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    m_totalBytesOut += static_cast<long>(sent);
    return true;
  }

  gloox::ConnectionBase* newInstance() const override {
    return new Connection(m_handler, m_logInstance, m_server, m_port);
  }
};

// One library session: one connection attempt from TCP connect to its end. Its events are
// handed to the client's loop tagged with the attempt's serial, so that events of a
// session that was replaced are told apart.
class XmppClient::Core::Session : public gloox::Client,
                                  public gloox::ConnectionListener,
                                  public gloox::LogHandler {
 public:
  Session(Core* core, uint64_t serial, const gloox::JID& jid, const Target& target)
      : gloox::Client(jid, target.password, target.port), core_(core), serial_(serial) {
    setServer(target.host);
    setTls(gloox::TLSRequired);
    setCompression(false);
    logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, this);
    registerConnectionListener(this);
    connection_ = new Connection(this, logInstance(), target.host, target.port);
    setConnectionImpl(connection_);
    // The library's own CA setting alone has no effect: the TLS layer is made here, for the
    // XMPP domain (the name the certificate must carry), with the trusted roots.
    const gloox::StringList roots{target.ca_file};
    auto* tls = new gloox::TLSDefault(this, jid.server(), gloox::TLSDefault::VerifyingClient);
    tls->init(gloox::EmptyString, gloox::EmptyString, roots);
    tls->setCACerts(roots);
    setEncryptionImpl(tls);
    setCACerts(roots);
  }

  ~Session() override {
    removeConnectionListener(this);
    logInstance().removeLogHandler(this);
  }

  bool Start(int fd) {
    connection_->Adopt(fd);
    return connect(false);
  }

  int socket_fd() const { return connection_->socket(); }
  // Ends the link at once, without a closing stream, so nothing can wait on the server.
  void Abort() {
    if (connection_->socket() >= 0) ::shutdown(connection_->socket(), SHUT_RDWR);
  }
  void SendText(const std::string& text) { send(text); }
  void SendPresence(const gloox::Presence& presence) { send(presence); }

  void onConnect() override {
    Core* core = core_;
    const uint64_t serial = serial_;
    core->Post([core, serial] { core->OnSessionConnected(serial); });
  }

  void onDisconnect(gloox::ConnectionError error) override {
    Core* core = core_;
    const uint64_t serial = serial_;
    const int auth_error = static_cast<int>(authError());
    core->Post(
        [core, serial, error, auth_error] { core->OnSessionDown(serial, error, auth_error); });
  }

  bool onTLSConnect(const gloox::CertInfo& info) override {
    log("status: %d\nissuer: %s\npeer: %s\nprotocol: %s\nmac: %s\ncipher: %s\ncompression: "
        "%s\nfrom: %s\nto: %s\n",
        info.status, info.issuer.c_str(), info.server.c_str(), info.protocol.c_str(),
        info.mac.c_str(), info.cipher.c_str(), info.compression.c_str(),
        CertTime(info.date_from).c_str(), CertTime(info.date_to).c_str());
    // Only a certificate that verified against the trusted roots and names the domain.
    return info.status == gloox::CertOk;
  }

  void handleLog(gloox::LogLevel /*level*/, gloox::LogArea area,
                 const std::string& message) override {
    // SASL exchanges carry the password or what is derived from it.
    if ((area == gloox::LogAreaXmlOutgoing || area == gloox::LogAreaXmlIncoming) &&
        message.find("urn:ietf:params:xml:ns:xmpp-sasl") != std::string::npos) {
      log("XMPP client log : %s", "(authentication exchange withheld)");
      return;
    }
    log("XMPP client log : %s", message.c_str());
  }

  void handleTag(gloox::Tag* tag) override {
    if (tag && (tag->name() == "message" || tag->name() == "presence" || tag->name() == "iq")) {
      const std::string ns = tag->xmlns();
      if (ns.empty() || ns == "jabber:client") {
        Core* core = core_;
        core->Post([core, xml = tag->xml()] { core->OnStanza(xml); });
      }
    }
    gloox::Client::handleTag(tag);
  }

 private:
  Core* core_;
  uint64_t serial_;
  Connection* connection_;  // owned by the library client
};

// ---------------------------------------------------------------------------------------
// Loop

XmppClient::Core::Core() { wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

XmppClient::Core::~Core() {
  if (thread_.joinable()) thread_.detach();  // only when the thread itself released us
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void XmppClient::Core::Start(std::shared_ptr<Core> self) {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  thread_ = std::thread([self] { self->Run(); });
}

bool XmppClient::Core::stopped() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  return stop_;
}

void XmppClient::Core::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  Wake();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the loop ends after the callback that got here returns
  } else {
    thread.join();
  }
}

bool XmppClient::Core::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (stop_) return false;
    tasks_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

void XmppClient::Core::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void XmppClient::Core::AddTimer(unsigned seconds, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (stop_) return;
    timers_.emplace(Clock::now() + std::chrono::seconds(seconds), std::move(fn));
  }
  Wake();
}

void XmppClient::Core::Run() {
  std::vector<std::function<void()>> work;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(loop_mutex_);
      if (stop_) break;
      const Clock::time_point now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        work.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      while (!tasks_.empty()) {
        work.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
      }
      if (!timers_.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now);
        timeout_ms = static_cast<int>(std::min<int64_t>(wait.count(), 60000));
      }
    }
    if (!work.empty()) {
      for (auto& fn : work) {
        try {
          fn();
        } catch (const sql::Exception& e) {
          log_error("XMPP client: cache error %s", e.message().c_str());
        } catch (const std::exception& e) {
          log_error("XMPP client: a callback failed: %s", e.what());
        }
      }
      work.clear();
      continue;  // collect what the work posted before waiting
    }
    if (phase_ == Phase::kResolving) {
      timeout_ms = timeout_ms < 0 ? kResolvePollMilliseconds
                                  : std::min(timeout_ms, kResolvePollMilliseconds);
    }
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {wake_fd_, POLLIN, 0};
    int link_fd = -1;
    short link_events = 0;
    if (phase_ == Phase::kTcpConnecting) {
      link_fd = tcp_fd_;
      link_events = POLLOUT;
    } else if (session_ && (phase_ == Phase::kNegotiating || phase_ == Phase::kConnected)) {
      link_fd = session_->socket_fd();
      link_events = POLLIN;
    }
    if (link_fd >= 0) fds[count++] = {link_fd, link_events, 0};
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR)
      log_error("XMPP client: poll failed: %s", std::strerror(errno));
    if (ready <= 0) {
      if (phase_ == Phase::kResolving) OnResolved();
      continue;
    }
    if (fds[0].revents) {
      uint64_t value;
      ssize_t ignored = ::read(wake_fd_, &value, sizeof(value));
      (void)ignored;
    }
    if (count > 1 && fds[1].revents) {
      if (phase_ == Phase::kTcpConnecting) {
        FinishTcpConnect();
      } else if (session_) {
        session_->recv(0);
      }
    }
    if (phase_ == Phase::kResolving) OnResolved();
  }
  Teardown();
}

void XmppClient::Core::Teardown() {
  DropSession();
  std::deque<std::function<void()>> tasks;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Callbacks still waiting are dropped: their owners may be gone with the session.
  connect_waiters_.clear();
  disconnect_waiters_.clear();
  status_waiters_.clear();
}

// ---------------------------------------------------------------------------------------
// Connection attempts

void XmppClient::Core::Setup(const std::string& jid, const std::string& password,
                             const std::string& resource) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  jid_ = jid;
  password_ = password;
  resource_ = resource;
  host_ = RandomHost();
}

std::string XmppClient::Core::host() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return host_;
}

void XmppClient::Core::DropSession() {
  if (resolution_) {
    int result = gai_cancel(&resolution_->request);
    if (result == EAI_NOTCANCELED) {
      // The resolver still writes into the request: it is left to it (a few bytes).
      resolution_ = nullptr;
    } else {
      if (resolution_->request.ar_result) freeaddrinfo(resolution_->request.ar_result);
      delete resolution_;
      resolution_ = nullptr;
    }
  }
  if (addresses_) {
    freeaddrinfo(addresses_);
    addresses_ = nullptr;
    next_address_ = nullptr;
  }
  if (tcp_fd_ >= 0) {
    ::close(tcp_fd_);
    tcp_fd_ = -1;
  }
  if (session_) {
    // Its late events carry an old serial and are ignored.
    session_->Abort();
    session_.reset();
  }
  if (phase_ != Phase::kIdle) connection_state = ConnectionStateHandler::kDisconnected;
  phase_ = Phase::kIdle;
}

void XmppClient::Core::StartAttempt(bool reconnection) {
  DropSession();
  const uint64_t serial = ++attempt_serial_;
  attempt_started_ = Clock::now();
  attempt_is_reconnection_ = reconnection;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    target_.jid = jid_;
    target_.password = password_;
    target_.resource = resource_;
    target_.host = host_;
  }
  const TransportOptions options = TransportConfig::Get();
  target_.ca_file = options.ca_file.empty() ? kSystemTrustFile : options.ca_file;
  std::string connect_host = target_.host;
  target_.port = kXmppClientPort;
  if (!options.xmpp_connect_host.empty()) connect_host = options.xmpp_connect_host;
  if (options.xmpp_connect_port > 0) target_.port = options.xmpp_connect_port;

  AddTimer(connect_timeout.load(), [this, serial] { OnAttemptDeadline(serial); });
  phase_ = Phase::kResolving;

  gloox::JID jid(target_.jid);
  if (!jid || jid.server().empty() || connect_host.empty()) {
    log_error("XMPP client: no account to connect with");
    Post([this, serial] { OnSessionDown(serial, gloox::ConnNotConnected, 0); });
    return;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(target_.port);
  in6_addr probe;
  if (inet_pton(AF_INET, connect_host.c_str(), &probe) == 1 ||
      inet_pton(AF_INET6, connect_host.c_str(), &probe) == 1) {
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(connect_host.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
      Post([this, serial] { OnSessionDown(serial, gloox::ConnDnsError, 0); });
      return;
    }
    addresses_ = list;
    next_address_ = list;
    TryNextAddress();
    return;
  }
  auto* resolution = new Resolution;
  resolution->host = connect_host;
  resolution->port = port;
  resolution->hints = hints;
  resolution->hints.ai_flags = AI_NUMERICSERV;
  resolution->request.ar_name = resolution->host.c_str();
  resolution->request.ar_service = resolution->port.c_str();
  resolution->request.ar_request = &resolution->hints;
  gaicb* list[1] = {&resolution->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete resolution;
    Post([this, serial] { OnSessionDown(serial, gloox::ConnDnsError, 0); });
    return;
  }
  resolution_ = resolution;
}

void XmppClient::Core::OnResolved() {
  if (!resolution_) return;
  const int status = gai_error(&resolution_->request);
  if (status == EAI_INPROGRESS) return;
  addrinfo* list = status == 0 ? resolution_->request.ar_result : nullptr;
  if (!list && resolution_->request.ar_result) freeaddrinfo(resolution_->request.ar_result);
  delete resolution_;
  resolution_ = nullptr;
  if (!list) {
    log_error("XMPP client: %s cannot be resolved", target_.host.c_str());
    OnSessionDown(attempt_serial_, gloox::ConnDnsError, 0);
    return;
  }
  addresses_ = list;
  next_address_ = list;
  TryNextAddress();
}

void XmppClient::Core::TryNextAddress() {
  while (next_address_) {
    addrinfo* address = next_address_;
    next_address_ = address->ai_next;
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0 || errno == EINPROGRESS) {
      tcp_fd_ = fd;
      phase_ = Phase::kTcpConnecting;
      return;
    }
    ::close(fd);
  }
  // Reported from the loop, after whatever started this attempt has finished.
  const uint64_t serial = attempt_serial_;
  Post([this, serial] { OnSessionDown(serial, gloox::ConnConnectionRefused, 0); });
}

void XmppClient::Core::FinishTcpConnect() {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(tcp_fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    ::close(tcp_fd_);
    tcp_fd_ = -1;
    TryNextAddress();
    return;
  }
  const int fd = tcp_fd_;
  tcp_fd_ = -1;
  if (addresses_) {
    freeaddrinfo(addresses_);
    addresses_ = nullptr;
    next_address_ = nullptr;
  }
  // The library writes with blocking sends; a stalled one gives up after a bound.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval stall{kSendStallSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));

  gloox::JID jid(target_.jid);
  jid.setResource(target_.resource);
  session_ = std::make_unique<Session>(this, attempt_serial_, jid, target_);
  phase_ = Phase::kNegotiating;
  if (!session_->Start(fd)) {
    OnSessionDown(attempt_serial_, gloox::ConnNotConnected, 0);
  }
}

void XmppClient::Core::OnSessionConnected(uint64_t serial) {
  if (serial != attempt_serial_ || !session_ || phase_ != Phase::kNegotiating) return;
  log("XMPP server connected");
  phase_ = Phase::kConnected;
  const uint64_t connection = ++connection_serial_;
  // What is still unacknowledged may have been lost with an earlier link: send it (again).
  std::vector<std::string> resend;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (auto& [tracking_id, pending] : pending_sends_) {
      if (pending.sent_on_connection == connection) continue;
      auto stanza = stanzas_.find(tracking_id);
      if (stanza == stanzas_.end()) continue;
      pending.sent_on_connection = connection;
      resend.push_back(stanza->second);
    }
  }
  for (const std::string& text : resend) SendRaw(text);
  tickets_left_ = ticket_maximum.load();
  ++reconnect_generation_;
  connection_state = ConnectionStateHandler::kConnected;
  ArmKeepAlive();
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
  if (serial != attempt_serial_ || phase_ == Phase::kIdle) return;
  log_error("XMPP server disconnected: %d\n", static_cast<int>(error));
  if (error == gloox::ConnAuthenticationFailed) log_error("auth failed. reason: %d\n", auth_error);
  const bool was_connected = phase_ == Phase::kConnected;
  const bool failed_reconnection = attempt_is_reconnection_ && !was_connected;
  DropSession();
  if (!disconnect_waiters_.empty()) {
    std::vector<Waiter<std::function<void(bool)>>> waiters;
    waiters.swap(disconnect_waiters_);
    for (auto& waiter : waiters) waiter.callback(true);
    return;
  }
  if (error == gloox::ConnUserDisconnected) return;
  NotifyConnectionState(ConnectionStateHandler::kDisconnected);
  if (IsPermanent(error)) return;
  bool sends_pending;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    sends_pending = !pending_sends_.empty();
  }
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

void XmppClient::Core::OnAttemptDeadline(uint64_t serial) {
  if (serial != attempt_serial_ || phase_ == Phase::kIdle || phase_ == Phase::kConnected) return;
  if (!attempt_is_reconnection_) return;  // a connect request's own time-out answers it
  log_error("XMPP client: reconnection attempt timed out");
  DropSession();
  DoMaybeAttemptReconnect();
}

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
  tickets_left_ = ticket_maximum.load();
  const uint64_t id = ++next_waiter_id_;
  const bool others_waiting = !connect_waiters_.empty();
  connect_waiters_.push_back({id, std::move(callback)});
  AddTimer(connect_timeout.load(), [this, id] { OnConnectTimeout(id); });
  // An attempt that another request already waits for, or a young one, is joined; one that
  // has had its time is replaced.
  const bool young = Clock::now() - attempt_started_ < std::chrono::seconds(connect_timeout.load());
  if (phase_ != Phase::kIdle && (others_waiting || young)) {
    attempt_is_reconnection_ = false;
    return;
  }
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
  if (!session_) {  // still resolving or opening the socket
    DropSession();
    if (callback) callback(true);
    return;
  }
  const uint64_t id = ++next_waiter_id_;
  disconnect_waiters_.push_back({id, std::move(callback)});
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

void XmppClient::Core::MaybeAttemptReconnect() {
  Post([this] { DoMaybeAttemptReconnect(); });
}

void XmppClient::Core::DoMaybeAttemptReconnect() {
  log("XMPP Client MaybeAttemptReconnect with tickets : %u", tickets_left_);
  if (tickets_left_ == 0) {
    NotifyConnectionState(ConnectionStateHandler::kDisconnected);
    return;
  }
  switch (phase_) {
    case Phase::kIdle:
      StartReconnectionAttempt();
      return;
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
  if (tickets_left_ > 0) --tickets_left_;
  NotifyConnectionState(ConnectionStateHandler::kReconnecting);
}

void XmppClient::Core::ScheduleDelayedReconnect() {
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

void XmppClient::Core::OnKeepAliveTick(uint64_t generation) {
  if (generation != keepalive_generation_) return;
  AddTimer(ping_period.load(), [this, generation] { OnKeepAliveTick(generation); });
  if (connection_state.load() == ConnectionStateHandler::kDisconnected ||
      phase_ != Phase::kConnected || reachability_check_in_flight_) {
    return;
  }
  reachability_check_in_flight_ = true;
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

void XmppClient::Core::DoSendPing(std::function<void(bool)> callback) {
  log("Send ping to server");
  // Unique per process, so two pings in one second keep their own entries.
  const std::string id = "ping_to_server_" + std::to_string(UniqueTimestamp());
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    pings_[id] = std::move(callback);
  }
  if (session_ && phase_ == Phase::kConnected) {
    SendRaw(Ping(session_->jid().full(), "", id).ToXml());
  }
  AddTimer(reply_wait.load(), [this, id] { OnPingWaitOver(id); });
}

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

void XmppClient::Core::SendRaw(const std::string& text) {
  if (session_ && phase_ == Phase::kConnected) session_->SendText(text);
}

void XmppClient::Core::NotifyConnectionState(int state) {
  connection_state_handlers.ForEach(
      [state](ConnectionStateHandler* handler) { handler->HandleConnectionState(state); });
}

void XmppClient::Core::SetNumUnread(const std::string& channel_id, int32_t first, int32_t second,
                                    bool notify) {
  const _NumUnread counts{first, second};
  MemoryCache::SharedCache()->SetNumUnreadInChannel(channel_id, counts);
  if (!notify) return;
  num_unread_handlers.ForEach(
      [&](NumUnreadHandler* handler) { handler->HandleNumUnread(channel_id, counts); });
}

// ---------------------------------------------------------------------------------------
// Sending

void XmppClient::Core::SendStanza(const std::string& stanza, const std::string& tracking_id,
                                  SendCallback callback) {
  SendCallback replaced;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    PendingSend& pending = pending_sends_[tracking_id];
    replaced = std::move(pending.callback);
    pending = PendingSend{NowSeconds(), std::move(callback), 0};
    stanzas_[tracking_id] = stanza;
  }
  // Tracking ids are unique per process; a repeated one ends the earlier send.
  if (replaced) replaced(false, nullptr);
  if (Post([this, tracking_id] { DoSend(tracking_id); })) return;
  SendCallback failed;  // the client is stopped
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    auto it = pending_sends_.find(tracking_id);
    if (it != pending_sends_.end()) {
      failed = std::move(it->second.callback);
      pending_sends_.erase(it);
      stanzas_.erase(tracking_id);
    }
  }
  if (failed) failed(false, nullptr);
}

void XmppClient::Core::DoSend(const std::string& tracking_id) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    auto pending = pending_sends_.find(tracking_id);
    if (pending == pending_sends_.end()) return;
    if (phase_ == Phase::kConnected && pending->second.sent_on_connection != connection_serial_) {
      pending->second.sent_on_connection = connection_serial_;
      text = stanzas_[tracking_id];
    }
  }
  // Not connected: it goes out when the session is up.
  if (!text.empty()) SendRaw(text);
  AddTimer(reply_wait.load(), [this, tracking_id] { OnAckCheck(tracking_id); });
  AddTimer(connect_timeout.load(), [this, tracking_id] { FailPendingSend(tracking_id); });
}

void XmppClient::Core::OnAckCheck(const std::string& tracking_id) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    pending = pending_sends_.count(tracking_id) != 0;
  }
  if (pending) DoMaybeAttemptReconnect();
}

void XmppClient::Core::FailPendingSend(const std::string& tracking_id) {
  SendCallback callback;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    auto it = pending_sends_.find(tracking_id);
    if (it == pending_sends_.end()) return;
    callback = std::move(it->second.callback);
    pending_sends_.erase(it);
    stanzas_.erase(tracking_id);
    // Kept for an echo that comes late.
    failed_sends_[tracking_id] = callback;
    failed_order_.push_back(tracking_id);
    while (failed_order_.size() > kRememberedIds) {
      failed_sends_.erase(failed_order_.front());
      failed_order_.pop_front();
    }
  }
  if (callback) callback(false, nullptr);
  message_handlers.ForEach(
      [&](MessageHandler* handler) { handler->HandleMessageFailure(tracking_id); });
}

void XmppClient::Core::RememberAcked(const std::string& tracking_id) {
  if (!acked_.insert(tracking_id).second) return;
  acked_order_.push_back(tracking_id);
  while (acked_order_.size() > kRememberedIds) {
    acked_.erase(acked_order_.front());
    acked_order_.pop_front();
  }
}

bool XmppClient::Core::SeenBefore(const Message& message) {
  const std::string& tracking_id = message.client_tracking_id();
  if (message.client_id().empty() || tracking_id.empty() || tracking_id == "0") return false;
  std::string key = message.uid() + "/" + message.client_id() + "/" + tracking_id;
  if (!seen_incoming_.insert(key).second) return true;
  seen_incoming_order_.push_back(std::move(key));
  while (seen_incoming_order_.size() > kRememberedIds) {
    seen_incoming_.erase(seen_incoming_order_.front());
    seen_incoming_order_.pop_front();
  }
  return false;
}

void XmppClient::Core::SendPresence(User::Status status, std::function<void(bool)> callback) {
  const bool posted = Post([this, status, callback]() mutable {
    if (callback) status_waiters_.push_back(std::move(callback));
    gloox::Presence::PresenceType type;
    switch (status) {
      case User::kStatusOnline:
        type = gloox::Presence::Available;
        break;
      case User::kStatusAway:
        type = gloox::Presence::Away;
        break;
      case User::kStatusBusy:
        type = gloox::Presence::Probe;  // what the service reads as busy
        break;
      default:
        type = gloox::Presence::Unavailable;
        break;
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
// Incoming stanzas

void XmppClient::Core::OnStanza(const std::string& xml) {
  log("Recv %s", xml.c_str());
  if (xml.compare(0, 8, "<message") == 0) {
    DispatchMessage(xml);
  } else if (xml.compare(0, 9, "<presence") == 0) {
    DispatchPresence(xml);
  } else if (xml.compare(0, 3, "<iq") == 0) {
    DispatchIq(xml);
  }
}

void XmppClient::Core::SaveToCache(const Message& message, bool echo) {
  try {
    // Through the session itself, so that a session ending meanwhile is never written into.
    if (echo) {
      ChatManager::SaveEchoToDefaultCache(message);
    } else {
      ChatManager::SaveMessageToDefaultCache(message);
    }
  } catch (const sql::Exception& e) {
    log_error("XMPP client: cannot store message %s: %s", message.message_id().c_str(),
              e.message().c_str());
  }
}

void XmppClient::Core::DispatchMessage(const std::string& xml) {
  Message message;
  if (!message.InitWithXmppXmlOrDie(xml)) return;
  std::string me;
  std::string device;
  Director::DefaultSessionUser(&me, &device);
  const bool from_me = !me.empty() && message.uid() == me;
  message.set_read(from_me);

  if (from_me && !device.empty() && message.client_id() == device) {
    enum class Echo { kNone, kAck, kLateAck, kRepeated } echo = Echo::kNone;
    SendCallback callback;
    const std::string tracking_id = message.client_tracking_id();
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      auto pending = pending_sends_.find(tracking_id);
      auto failed = failed_sends_.find(tracking_id);
      if (pending != pending_sends_.end()) {
        echo = Echo::kAck;
        callback = std::move(pending->second.callback);
        pending_sends_.erase(pending);
        stanzas_.erase(tracking_id);
        RememberAcked(tracking_id);
      } else if (acked_.count(tracking_id)) {
        echo = Echo::kRepeated;
      } else if (failed != failed_sends_.end()) {
        echo = Echo::kLateAck;
        callback = std::move(failed->second);
        failed_sends_.erase(failed);
        RememberAcked(tracking_id);
      }
    }
    if (echo == Echo::kRepeated) {
      log("XMPP client: repeated echo of %s dropped", tracking_id.c_str());
      return;
    }
    if (echo != Echo::kNone) {
      // The sender hears first (its wait ends here), and the echo then takes the place of its
      // local copy, on this thread, before the next stanza is dispatched. A throwing callback
      // still leaves the delivered message stored.
      if (callback) {
        try {
          callback(true, message.Clone());
        } catch (...) {
          SaveToCache(message, /*echo=*/true);
          throw;
        }
      }
      SaveToCache(message, /*echo=*/true);
      return;
    }
  }

  if (SeenBefore(message)) {
    log("XMPP client: repeated message %s dropped", message.client_tracking_id().c_str());
    return;
  }
  message_handlers.ForEach([&](MessageHandler* handler) { handler->HandleMessage(message); });
  if (message.type() == Message::kTypeError || message.IsFeedMessage(nullptr)) return;
  SaveToCache(message);
  const std::string channel_id = message.ChannelID();
  const _NumUnread counts = MemoryCache::SharedCache()->NumUnreadInChannel(channel_id);
  if (message.channel_type() == Message::kChannelTypeIM) {
    message_handlers.ForEach(
        [&](MessageHandler* handler) { handler->HandleDirectMessage(message); });
    if (!from_me) SetNumUnread(channel_id, PlusOne(counts.show), PlusOne(counts.unread), true);
  } else if (message.channel_type() == Message::kChannelTypeChannel) {
    message_handlers.ForEach(
        [&](MessageHandler* handler) { handler->HandleChannelMessage(message); });
    if (!from_me) {
      const int32_t show = message.IsMentionedMe() ? PlusOne(counts.show) : counts.show;
      SetNumUnread(channel_id, show, PlusOne(counts.unread), true);
    }
  }
}

void XmppClient::Core::DispatchPresence(const std::string& xml) {
  PresenceStanza presence;
  if (!presence.InitWithXml(xml)) return;
  std::string me;
  Director::DefaultSessionUser(&me, nullptr);
  if (!status_waiters_.empty() && !me.empty() && presence.uid == me) {
    std::vector<std::function<void(bool)>> waiters;
    waiters.swap(status_waiters_);
    for (auto& waiter : waiters) waiter(true);
  }
  user_status_handlers.ForEach([&](UserStatusHandler* handler) {
    handler->HandleUserStatus(presence.uid, presence.status);
  });
}

void XmppClient::Core::DispatchIq(const std::string& xml) {
  Pong pong;
  if (!pong.InitWithXml(xml)) return;
  // Error replies to the library's own requests say nothing about pings.
  if (pong.type() == Pong::kTypeError && pong.id().rfind("ping_to_server_", 0) == 0) {
    log_error("XMPP server does not support ping");
  }
  // Any answer proves the server reachable.
  tickets_left_ = ticket_maximum.load();
  std::function<void(bool)> callback;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    auto it = pings_.find(pong.id());
    if (it == pings_.end()) return;
    callback = std::move(it->second);
    pings_.erase(it);
  }
  if (callback) callback(true);
}

// ---------------------------------------------------------------------------------------
// XmppClient

XmppClient::XmppClient() : core_(std::make_shared<Core>()) { core_->Start(core_); }

XmppClient::~XmppClient() { core_->Stop(); }

std::shared_ptr<XmppClient> XmppClient::Shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  return g_shared_client;
}

void XmppClient::ResetShared(std::shared_ptr<XmppClient> client) {
  std::shared_ptr<XmppClient> old;
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    old = std::move(g_shared_client);
    g_shared_client = client;
  }
  if (old && old != client) old->Shutdown();
}

void XmppClient::Shutdown() { core_->Stop(); }

void XmppClient::Init(const Token& token, const std::string& resource) {
  core_->connect_timeout = 59;
  Setup(token.XmppUsername(), token.XmppPassword(), resource);
}

void XmppClient::Setup(const std::string& jid, const std::string& password,
                       const std::string& resource) {
  core_->Setup(jid, password, resource);
}

void XmppClient::Connect(ConnectCallback callback) { core_->Connect(std::move(callback)); }

void XmppClient::Disconnect(std::function<void(bool)> callback) {
  core_->Disconnect(std::move(callback));
}

void XmppClient::Reconnect(ConnectCallback callback) {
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

void XmppClient::set_connect_timeout(unsigned seconds) { core_->connect_timeout = seconds; }
unsigned XmppClient::connect_timeout() const { return core_->connect_timeout.load(); }
void XmppClient::set_reply_wait(unsigned seconds) { core_->reply_wait = seconds; }
void XmppClient::set_ping_period(unsigned seconds) { core_->ping_period = seconds; }
void XmppClient::set_reconnect_delay(unsigned seconds) { core_->reconnect_delay = seconds; }
void XmppClient::set_ticket_maximum(unsigned tickets) { core_->ticket_maximum = tickets; }

void XmppClient::AddMessageHandler(MessageHandler* h) { core_->message_handlers.Add(h); }
void XmppClient::RemoveMessageHandler(MessageHandler* h) { core_->message_handlers.Remove(h); }
void XmppClient::AddNumUnreadHandler(NumUnreadHandler* h) { core_->num_unread_handlers.Add(h); }
void XmppClient::RemoveNumUnreadHandler(NumUnreadHandler* h) {
  core_->num_unread_handlers.Remove(h);
}
void XmppClient::AddUserStatusHandler(UserStatusHandler* h) { core_->user_status_handlers.Add(h); }
void XmppClient::RemoveUserStatusHandler(UserStatusHandler* h) {
  core_->user_status_handlers.Remove(h);
}
void XmppClient::AddConnectionStateHandler(ConnectionStateHandler* h) {
  core_->connection_state_handlers.Add(h);
}
void XmppClient::RemoveConnectionStateHandler(ConnectionStateHandler* h) {
  core_->connection_state_handlers.Remove(h);
}

void XmppClient::SetNumUnread(const std::string& channel_id, int32_t first, int32_t second,
                              bool notify) {
  core_->SetNumUnread(channel_id, first, second, notify);
}

void XmppClient::NotifyConnectionState(int state) { core_->NotifyConnectionState(state); }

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

void XmppClient::MaybeAttemptReconnect() { core_->MaybeAttemptReconnect(); }

}  // namespace ombrel
