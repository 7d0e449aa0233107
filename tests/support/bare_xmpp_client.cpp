#include "tests/support/bare_xmpp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/jid.h>
#include <gloox/tlsdefault.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/util/constants.h"

namespace ombreltest {

namespace {

// The library's TCP transport, except that a write to a broken link never raises SIGPIPE
// (which would end the test program): the link is shut instead, and the next read reports
// the disconnection.
class Connection : public gloox::ConnectionTCPClient {
 public:
  using gloox::ConnectionTCPClient::ConnectionTCPClient;

  bool send(const std::string& data) override {
    if (data.empty() || m_socket < 0) return false;
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  gloox::ConnectionBase* newInstance() const override {
    return new Connection(m_handler, m_logInstance, m_server, m_port);
  }
};

}  // namespace

class BareXmppClient::Session : public gloox::Client, public gloox::ConnectionListener {
 public:
  Session(BareXmppClient* owner, const gloox::JID& jid, const Options& options)
      : gloox::Client(jid, options.password), owner_(owner) {
    setTls(gloox::TLSRequired);
    setCompression(false);
    registerConnectionListener(this);
    // The library's own CA setting alone has no effect: the TLS layer is made here, for the
    // XMPP domain (the name the certificate must carry), with the one trusted root. The TCP
    // connection goes to the loopback port; the domain stays the name that is checked.
    connection_ = new Connection(this, logInstance(), "127.0.0.1", options.port);
    setConnectionImpl(connection_);
    const gloox::StringList roots{options.ca_file};
    auto* tls = new gloox::TLSDefault(this, jid.server(), gloox::TLSDefault::VerifyingClient);
    tls->init();
    tls->setCACerts(roots);
    setEncryptionImpl(tls);
  }

  ~Session() override { removeConnectionListener(this); }

  // The library's own version sends the initial presence first (an "unavailable" one when
  // asked for none); here what others see of this client is only what a test sends.
  void rosterFilled() override {
    notifyStreamEvent(gloox::StreamEventFinished);
    notifyOnConnect();
  }

  int socket_fd() const { return connection_->socket(); }
  void SendText(const std::string& xml) { send(xml); }

  void onConnect() override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->up_ = true;
    owner_->changed_.notify_all();
  }

  void onDisconnect(gloox::ConnectionError error) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->up_ = false;
    owner_->down_ = true;
    owner_->error_ = error;
    owner_->changed_.notify_all();
  }

  bool onTLSConnect(const gloox::CertInfo& info) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->certificate_status_ = info.status;
    return info.status == gloox::CertOk;
  }

  void handleTag(gloox::Tag* tag) override {
    if (tag && (tag->name() == "message" || tag->name() == "presence" || tag->name() == "iq")) {
      Stanza copy(tag->clone());
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->received_.push_back(std::move(copy));
      owner_->changed_.notify_all();
    }
    gloox::Client::handleTag(tag);
  }

 private:
  BareXmppClient* owner_;
  Connection* connection_;  // owned by the library client
};

BareXmppClient::BareXmppClient(Options options) : options_(std::move(options)) {
  if (options_.domain.empty()) options_.domain = ombrel::kXmppDomain;
  if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("bare xmpp client: pipe failed");
  }
  gloox::JID jid(options_.uid + "@" + options_.domain + "/" + options_.resource);
  session_ = std::make_unique<Session>(this, jid, options_);
}

BareXmppClient::~BareXmppClient() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  session_.reset();
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

bool BareXmppClient::Connect(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return up_ || down_; });
  return up_;
}

gloox::ConnectionError BareXmppClient::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

int BareXmppClient::certificate_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certificate_status_;
}

bool BareXmppClient::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

std::string BareXmppClient::full_jid() const {
  return options_.uid + "@" + options_.domain + "/" + options_.resource;
}

void BareXmppClient::SendRaw(const std::string& xml) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back(xml);
  }
  Wake();
}

std::vector<BareXmppClient::Stanza> BareXmppClient::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void BareXmppClient::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_sequence_ += received_.size();
  received_.clear();
}

BareXmppClient::Stanza BareXmppClient::WaitFor(const std::function<bool(const gloox::Tag&)>& match,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t looked = 0;  // sequence number of the next stanza to look at
  for (;;) {
    std::vector<Stanza> fresh;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto arrived = [&] { return first_sequence_ + received_.size() > looked; };
      if (!changed_.wait_until(lock, deadline, arrived)) return nullptr;
      // Stanzas cleared away before they were looked at are not looked at.
      looked = std::max(looked, first_sequence_);
      fresh.assign(received_.begin() + static_cast<std::ptrdiff_t>(looked - first_sequence_),
                   received_.end());
      looked = first_sequence_ + received_.size();
    }
    // The match runs outside the lock: it is the caller's code.
    for (const Stanza& stanza : fresh) {
      if (match(*stanza)) return stanza;
    }
  }
}

bool BareXmppClient::WaitForDisconnect(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return down_; });
}

void BareXmppClient::Wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t n = write(wake_fds_[1], &byte, 1);
}

void BareXmppClient::Run() {
  // TCP connect and stream header; the rest of the login happens as data arrives.
  session_->connect(false);
  for (;;) {
    std::deque<std::string> outbox;
    bool stop;
    bool down;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop = stop_;
      down = down_;
      outbox.swap(outbox_);
    }
    if (stop) {
      if (!down) session_->disconnect();
      return;
    }
    if (!down) {
      for (const std::string& xml : outbox) session_->SendText(xml);
    }

    pollfd fds[2] = {{wake_fds_[0], POLLIN, 0}, {-1, POLLIN, 0}};
    const int socket_fd = down ? -1 : session_->socket_fd();
    fds[1].fd = socket_fd;
    int ready = poll(fds, socket_fd >= 0 ? 2 : 1, 1000);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }
    if (socket_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      session_->recv(0);
    }
  }
}

std::function<bool(const gloox::Tag&)> StanzaNamed(const std::string& name) {
  return [name](const gloox::Tag& tag) { return tag.name() == name; };
}

std::function<bool(const gloox::Tag&)> StanzaWith(const std::string& name,
                                                  const std::string& attribute,
                                                  const std::string& value) {
  return [name, attribute, value](const gloox::Tag& tag) {
    return tag.name() == name && tag.hasAttribute(attribute) &&
           tag.findAttribute(attribute) == value;
  };
}

}  // namespace ombreltest
