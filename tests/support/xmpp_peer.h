#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bare_xmpp_client.h"

namespace ombreltest {

class TempDir;

// Runs a real XMPP server (Prosody, with the project's module tests/peers/prosody/
// mod_ombrel.lua) on 127.0.0.1 for the life of the object, in a private folder, with the test
// CA's certificate for the XMPP domain and TLS required. What the module adds to standard
// XMPP, as the service does:
// - every "chat" and "groupchat" message gets a server "id" and a <tstamp> child (seconds
//   since 1970 with a fraction), keeps every attribute and child of the sender, and goes to
//   every resource of its recipients and back to every resource of the sender (the echo);
// - "<uid>@<domain>": direct chat; "<channel id>@channel.<domain>": every member of the
//   channel (SetChannelMembers where a test set them, else the fake Web API service's own
//   members once it keeps service_channels_file()), "from" being
//   "<channel id>@channel.<domain>/<sender uid>";
//   a message to an unknown user or channel, or from a non-member, gets an error reply;
// - presence without a recipient goes to every connected resource of the domain, the
//   sender's own included; a session that ends sends "unavailable" the same way;
// - pings are answered; nothing is stored for users who are not connected;
// - every message routed is written, before any copy goes out, to routed_messages_file(), from
//   which the fake Web API service keeps it as the service keeps what it routes
//   (WebApiPeer::LinkChatServer).
// The server exits when this object goes, and by itself when the test program dies (its
// standard input reaches end of file) or when its lifetime (30 minutes by default) ends.
class XmppPeer {
 public:
  struct User {
    std::string uid, password;
  };

  // Makes the folder and configuration, registers the users, starts the server on a free
  // port and waits (bounded) until it offers TLS; throws std::runtime_error when it cannot.
  // The server stops by itself after `lifetime_seconds`. Without answers_pings it has no
  // ping support and answers a ping with an error, as a server without it does. A client
  // stanza over `stanza_size_limit` bytes (at least 10000) makes it close the stream.
  explicit XmppPeer(const std::vector<User>& users, int lifetime_seconds = 1800,
                    bool answers_pings = true, int stanza_size_limit = 256 * 1024);
  // Stops the server (bounded; killed if it does not go), resets the core's XMPP address and
  // removes the folder.
  ~XmppPeer();
  XmppPeer(const XmppPeer&) = delete;
  XmppPeer& operator=(const XmppPeer&) = delete;

  // The client port on 127.0.0.1.
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // ombrel::kXmppDomain.
  const std::string& domain() const { return domain_; }
  // One JSON line per message routed: {"sender": uid, "stanza": the copy sent out}.
  const std::string& routed_messages_file() const { return routed_file_; }

  // The file in which the fake Web API service keeps its channels' members for this server
  // (WebApiPeer::LinkChatServer); a channel it lists has those members, unless
  // SetChannelMembers set the channel's own.
  const std::string& service_channels_file() const { return service_channels_file_; }

  // Replaces the channel's member list, over what the fake Web API service keeps for it; the
  // next group chat message to it sees the change.
  void SetChannelMembers(const std::string& channel_id, const std::vector<std::string>& uids);
  // Registers one more user while the server runs; it can log in when this returns.
  void AddUser(const User& user);
  // Sends the core's XMPP connection to 127.0.0.1:port (the server's port, or a proxy's in
  // front of it) and trusts the test CA; the domain stays the name the certificate is
  // checked against. The other transport settings are kept.
  void PointCoreAt(int port);

  // Options of a bare client of uid that goes straight to this server.
  BareXmppClient::Options ClientOptions(const std::string& uid, const std::string& password,
                                        const std::string& resource = "bare") const;
  // Such a client, connected; a client that cannot connect fails the test.
  std::unique_ptr<BareXmppClient> ConnectedClient(const std::string& uid,
                                                  const std::string& password,
                                                  const std::string& resource = "bare") const;

 private:
  void WriteConfig();
  void Register(const User& user);
  // Starts the server and waits until it offers TLS; false when the port turned out to be
  // taken (try another); throws on any other failure.
  bool Start();
  void Stop();
  void WriteChannels();
  std::string LogTail() const;

  std::unique_ptr<TempDir> dir_;
  std::string domain_;
  std::string ca_file_;
  std::string config_file_;
  std::string log_file_;
  std::string channels_file_;
  std::string routed_file_;
  std::string service_channels_file_;
  int port_ = 0;
  int lifetime_seconds_ = 1800;
  bool answers_pings_ = true;
  int stanza_size_limit_ = 256 * 1024;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;

  std::mutex mutex_;  // the channel table and its file; registration
  std::map<std::string, std::vector<std::string>> channels_;
};

}  // namespace ombreltest
