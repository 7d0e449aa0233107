// The link with the gloox library: resolving the host and opening the socket without
// blocking the client's thread, the transport and the library session over it.

#include "core/session/xmpp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gloox/tlsdefault.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Debian's system trust store (also what GnuTLS reads as the system trust on Debian); the
// library is given a file because it trusts nothing by default.
const char kSystemTrustFile[] = "/etc/ssl/certs/ca-certificates.crt";
// A write the server does not take within this time means the link is broken; it also
// bounds how long stopping the client can wait behind a write.
constexpr int kSendStallSeconds = 3;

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

}  // namespace

// A host name being resolved without blocking the client's thread.
struct XmppClient::Core::Resolution {
  gaicb request{};
  addrinfo hints{};
  std::string host;
  std::string port;
};

// ---------------------------------------------------------------------------------------
// Transport

gloox::ConnectionError XmppClient::Core::Connection::connect() {
  if (!m_handler || m_socket < 0) return gloox::ConnNotConnected;
  m_state = gloox::StateConnected;
  m_cancel = false;
  m_handler->handleConnect(this);
  return gloox::ConnNoError;
}

gloox::ConnectionError XmppClient::Core::Connection::recv(int /*timeout*/) {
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
  if (m_handler) m_handler->handleReceivedData(this, std::string(m_buf, static_cast<size_t>(size)));
  return gloox::ConnNoError;
}

bool XmppClient::Core::Connection::send(const std::string& data) {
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

// ---------------------------------------------------------------------------------------
// Library session

XmppClient::Core::Session::Session(Core* core, uint64_t serial, const gloox::JID& jid,
                                   const Target& target)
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

XmppClient::Core::Session::~Session() {
  removeConnectionListener(this);
  logInstance().removeLogHandler(this);
}

bool XmppClient::Core::Session::Start(int fd) {
  connection_->Adopt(fd);
  return connect(false);
}

void XmppClient::Core::Session::Abort() {
  if (connection_->socket() >= 0) ::shutdown(connection_->socket(), SHUT_RDWR);
}

void XmppClient::Core::Session::onConnect() {
  Core* core = core_;
  const uint64_t serial = serial_;
  core->Post([core, serial] { core->OnSessionConnected(serial); });
}

void XmppClient::Core::Session::onDisconnect(gloox::ConnectionError error) {
  Core* core = core_;
  const uint64_t serial = serial_;
  const int auth_error = static_cast<int>(authError());
  core->Post([core, serial, error, auth_error] { core->OnSessionDown(serial, error, auth_error); });
}

bool XmppClient::Core::Session::onTLSConnect(const gloox::CertInfo& info) {
  log("status: %d\nissuer: %s\npeer: %s\nprotocol: %s\nmac: %s\ncipher: %s\ncompression: "
      "%s\nfrom: %s\nto: %s\n",
      info.status, info.issuer.c_str(), info.server.c_str(), info.protocol.c_str(),
      info.mac.c_str(), info.cipher.c_str(), info.compression.c_str(),
      CertTime(info.date_from).c_str(), CertTime(info.date_to).c_str());
  // Only a certificate that verified against the trusted roots and names the domain.
  return info.status == gloox::CertOk;
}

void XmppClient::Core::Session::handleLog(gloox::LogLevel /*level*/, gloox::LogArea area,
                                          const std::string& message) {
  if (area == gloox::LogAreaXmlOutgoing || area == gloox::LogAreaXmlIncoming) {
    // Stanzas carry message texts; SASL exchanges the password or what is derived from it.
    if (message.find("urn:ietf:params:xml:ns:xmpp-sasl") != std::string::npos) {
      log("XMPP client log : %s", "(authentication exchange withheld)");
      return;
    }
    if (!LogContents()) {
      log("XMPP client log : %s %zu bytes", area == gloox::LogAreaXmlOutgoing ? "sent" : "received",
          message.size());
      return;
    }
  }
  log("XMPP client log : %s", message.c_str());
}

void XmppClient::Core::Session::handleTag(gloox::Tag* tag) {
  if (tag && (tag->name() == "message" || tag->name() == "presence" || tag->name() == "iq")) {
    const std::string ns = tag->xmlns();
    if (ns.empty() || ns == "jabber:client") {
      Core* core = core_;
      Stanza stanza{tag->name(), tag->findAttribute("id"), tag->findAttribute("from"), tag->xml()};
      core->Post([core, stanza = std::move(stanza)] { core->OnStanza(stanza); });
    }
  }
  gloox::Client::handleTag(tag);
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

void XmppClient::Core::SendRaw(const std::string& text) {
  if (session_ && phase_ == Phase::kConnected) session_->SendText(text);
}

}  // namespace ombrel
