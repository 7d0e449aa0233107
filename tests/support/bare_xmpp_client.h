#pragma once

#include <gloox/gloox.h>
#include <gloox/tag.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombreltest {

// A plain gloox client for the other side of a conversation, and for baselines: it logs in
// with verified TLS (the CA file, the certificate checked against the XMPP domain while the
// TCP connection goes to 127.0.0.1:port), sends raw stanza text, and keeps every message,
// presence and iq stanza it receives.
//
// It sends no initial presence (so presence seen by others is only what a test sends) and
// has no roster handling beyond what the library does. One thread of its own runs the
// library; sends from any thread are handed to it.
class BareXmppClient {
 public:
  struct Options {
    std::string uid;
    std::string password;
    std::string resource = "bare";
    int port = 0;         // on 127.0.0.1
    std::string ca_file;  // the only trusted root
    std::string domain;   // empty: ombrel::kXmppDomain
  };
  using Stanza = std::shared_ptr<const gloox::Tag>;

  explicit BareXmppClient(Options options);
  // Closes the stream (when up) and joins the thread, within a bounded time.
  ~BareXmppClient();
  BareXmppClient(const BareXmppClient&) = delete;
  BareXmppClient& operator=(const BareXmppClient&) = delete;

  // Connects (the first call) and waits until the session is up (TLS accepted, logged in,
  // resource bound) or has failed; a later call only waits again. One session per object.
  bool Connect(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Why the session ended (or never came up): gloox::ConnTlsFailed for a certificate that was
  // not accepted, gloox::ConnAuthenticationFailed for a wrong password; ConnNoError while up.
  gloox::ConnectionError error() const;
  // The status bits of the server certificate, as the TLS layer judged it (-1 before).
  int certificate_status() const;
  bool connected() const;
  // uid@domain/resource.
  std::string full_jid() const;

  // Sends the text as it is, on the client's thread; returns at once.
  void SendRaw(const std::string& xml);

  // Every stanza received so far, oldest first.
  std::vector<Stanza> Received() const;
  void ClearReceived();
  // Waits (bounded) for a received stanza that matches, looking at those already received
  // too; null when none came within the limit.
  Stanza WaitFor(const std::function<bool(const gloox::Tag&)>& match,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (bounded) until the disconnection is reported.
  bool WaitForDisconnect(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  class Session;
  void Run();
  void Wake();

  Options options_;
  std::unique_ptr<Session> session_;
  std::thread thread_;
  int wake_fds_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool up_ = false;
  bool down_ = false;
  gloox::ConnectionError error_ = gloox::ConnNoError;
  int certificate_status_ = -1;
  std::deque<std::string> outbox_;
  std::vector<Stanza> received_;
  uint64_t first_sequence_ = 0;  // of received_[0], counting every stanza ever received
};

// Match helpers for BareXmppClient::WaitFor.
std::function<bool(const gloox::Tag&)> StanzaNamed(const std::string& name);
// A stanza whose attribute has exactly this value.
std::function<bool(const gloox::Tag&)> StanzaWith(const std::string& name,
                                                  const std::string& attribute,
                                                  const std::string& value);

}  // namespace ombreltest
