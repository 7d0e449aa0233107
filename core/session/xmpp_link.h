#pragma once

// The link between the client and the gloox library: a TCP transport on a socket the client
// opened, and one library session over it. Included only by the client's own files.

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/jid.h>
#include <gloox/loghandler.h>
#include <gloox/presence.h>
#include <gloox/tag.h>

#include <cstdint>
#include <string>

#include "core/session/xmpp_client_core.h"

namespace ombrel {

// The TCP transport under the library's session. The socket is opened by the client's
// thread without blocking and handed over; reading happens only when poll says there is
// data; writing never raises SIGPIPE and a stalled write breaks the link instead of hanging.
class XmppClient::Core::Connection : public gloox::ConnectionTCPClient {
 public:
  Connection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
             const std::string& server, int port)
      : gloox::ConnectionTCPClient(handler, log, server, port) {}

  void Adopt(int fd) { m_socket = fd; }

  gloox::ConnectionError connect() override;
  gloox::ConnectionError recv(int timeout) override;
  bool send(const std::string& data) override;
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
  Session(Core* core, uint64_t serial, const gloox::JID& jid, const Target& target);
  ~Session() override;

  bool Start(int fd);
  int socket_fd() const { return connection_->socket(); }
  // Ends the link at once, without a closing stream, so nothing can wait on the server.
  void Abort();
  void SendText(const std::string& text) { send(text); }
  void SendPresence(const gloox::Presence& presence) { send(presence); }

  void onConnect() override;
  void onDisconnect(gloox::ConnectionError error) override;
  bool onTLSConnect(const gloox::CertInfo& info) override;
  void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
  void handleTag(gloox::Tag* tag) override;

 private:
  Core* core_;
  uint64_t serial_;
  Connection* connection_;  // owned by the library client
};

}  // namespace ombrel
