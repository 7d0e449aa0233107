// The XMPP test environment itself: Prosody with the project's module, reached by a bare
// gloox client directly and through the fault proxy. The core's own XMPP tests rely on
// every behaviour checked here.

#include <arpa/inet.h>
#include <gloox/gloox.h>
#include <gloox/tag.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using gloox::Tag;
using ombreltest::BareXmppClient;
using ombreltest::FaultProxy;
using ombreltest::StanzaNamed;
using ombreltest::StanzaWith;
using ombreltest::XmppPeer;
using std::chrono::milliseconds;

// JIDs are built from the core's own domain constant, so they match what the test server serves.
const std::string& Domain() { return ombrel::kXmppDomain; }
std::string Bare(const std::string& uid) { return uid + "@" + Domain(); }
// Channels are addressed under the "channel." subdomain, the form the server routes and the core's
// parser reads back.
std::string ChannelJid(const std::string& channel_id) {
  return channel_id + "@channel." + Domain();
}

// A message as the core writes it: custom attributes and children the server must keep.
std::string ChatStanza(const std::string& type, const std::string& to, const std::string& from_uid,
                       const std::string& tracking_id, const std::string& body,
                       const std::string& extra = "") {
  // Only "chat" counts as direct: direct messages get a different zr_tt and the fixed conversation
  // "im-1" in zr_sid, others an empty zr_sid; extra is placed just before the closing tag so a
  // test can add children such as a forged tstamp.
  const bool direct = type == "chat";
  // The from attribute is the bare JID; the copies received carry the sender's full JID instead,
  // as the direct chat test checks.
  return "<message type='" + type + "' to='" + to + "' from='" + Bare(from_uid) +
         "' client_message_id='" + tracking_id + "' client_id='dev-" + from_uid + "'>" + "<body>" +
         body + "</body><zr_ft>1</zr_ft><zr_tt>" + (direct ? "2" : "1") +
         "</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/>" +
         (direct ? "<zr_sid>im-1</zr_sid>" : "<zr_sid/>") + extra + "</message>";
}

// Messages are matched by client_message_id, the tracking id each test picks, not by the server's
// id.
std::function<bool(const Tag&)> MessageTracked(const std::string& tracking_id) {
  return StanzaWith("message", "client_message_id", tracking_id);
}

std::string ChildText(const Tag& tag, const std::string& name) {
  const Tag* child = tag.findChild(name);
  // "<missing>" makes an absent child differ from any real text, the empty one included.
  return child ? child->cdata() : std::string("<missing>");
}

// Counts only what has already arrived and does not wait, so callers settle first; a duplicate
// delivery shows up as 2.
int CountTracked(const BareXmppClient& client, const std::string& tracking_id) {
  int n = 0;
  for (const auto& stanza : client.Received()) {
    if (MessageTracked(tracking_id)(*stanza)) ++n;
  }
  return n;
}

class XmppPeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite, so channel membership set by one test stays for the next;
    // each test uses its own resources and tracking ids.
    peer_ = new XmppPeer({{"ann", "ann-pw"}, {"bob", "bob-pw"}, {"cat", "cat-pw"}});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  BareXmppClient::Options OptionsFor(const std::string& uid, const std::string& resource,
                                     int port = 0) {
    BareXmppClient::Options options = peer_->ClientOptions(uid, uid + "-pw", resource);
    if (port) options.port = port;
    return options;
  }

  // A logged-in client; the test fails at once when it cannot log in.
  std::unique_ptr<BareXmppClient> Online(const std::string& uid, const std::string& resource,
                                         int port = 0) {
    auto client = std::make_unique<BareXmppClient>(OptionsFor(uid, resource, port));
    EXPECT_TRUE(client->Connect())
        << uid << "/" << resource << " did not log in, error " << client->error();
    return client;
  }

  // Every message a client was sent before this one has arrived when this one has: the
  // server handles one sender's stanzas in order, and delivers to each resource in order.
  void Settle(BareXmppClient& sender, const std::vector<BareXmppClient*>& receivers,
              const std::string& to) {
    // settle_count_ starts at 0 in each fixture, so each Settle within a test gets its own
    // tracking id.
    const std::string tracking = "settle-" + std::to_string(++settle_count_);
    // The text always names "ann" as the sender; the stanza still goes out over the sender's own
    // connection.
    sender.SendRaw(ChatStanza("chat", to, "ann", tracking, "settle"));
    for (BareXmppClient* receiver : receivers) {
      ASSERT_NE(receiver->WaitFor(MessageTracked(tracking)), nullptr);
    }
  }

  inline static XmppPeer* peer_ = nullptr;
  int settle_count_ = 0;
};

TEST_F(XmppPeerTest, LoginNeedsTheTestCaAndTheRightPassword) {
  struct Case {
    const char* what;
    std::string ca_file;
    std::string password;
    bool connects;
    gloox::ConnectionError error;
  };
  // A CA that did not sign the server's certificate, so TLS must fail before any login.
  const std::string other_ca = std::string(OMBREL_TEST_PKI_DIR) + "/other_ca.pem";
  const std::vector<Case> cases = {
      {"test CA, right password", peer_->ca_file(), "ann-pw", true, gloox::ConnNoError},
      {"another CA", other_ca, "ann-pw", false, gloox::ConnTlsFailed},
      {"wrong password", peer_->ca_file(), "not-it", false, gloox::ConnAuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareXmppClient::Options options = OptionsFor("ann", "login");
    options.ca_file = c.ca_file;
    options.password = c.password;
    BareXmppClient client(options);
    EXPECT_EQ(client.Connect(), c.connects);
    // On failure the test waits for the disconnect before reading error(), which must then hold
    // the expected cause.
    if (c.connects) {
      EXPECT_EQ(client.certificate_status(), gloox::CertOk);
    } else {
      EXPECT_TRUE(client.WaitForDisconnect());
      EXPECT_EQ(client.error(), c.error);
    }
  }
}

TEST_F(XmppPeerTest, ListensOnlyOn127001) {
  // 127.0.0.2 is loopback too: a server bound to every address would answer there.
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    // A plain socket, no XMPP: a connect that succeeds is enough to show something listens at that
    // address.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(peer_->port()));
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    EXPECT_EQ(accepted, std::string(address) == "127.0.0.1") << address;
  }
}

TEST_F(XmppPeerTest, OffersLoginOnlyAfterTls) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(peer_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A ten-second receive limit ends the read loop if the server stops sending before its features
  // are complete.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A stream opened without TLS, so the features seen are those offered before encryption.
  const std::string header = "<?xml version='1.0'?><stream:stream to='" + Domain() +
                             "' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  std::string features;
  char buffer[2048];
  ssize_t n;
  // Reads until the features element closes, or recv reports end or an error.
  while (features.find("</stream:features>") == std::string::npos &&
         (n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    features.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // The features must carry a required marker and no SASL mechanisms, so login cannot start before
  // TLS.
  EXPECT_NE(features.find("<required/>"), std::string::npos) << features;
  EXPECT_EQ(features.find("mechanisms"), std::string::npos) << features;
}

TEST_F(XmppPeerTest, DirectChatReachesEveryResourceOfBothSidesOnceWithServerIdAndTime) {
  auto ann1 = Online("ann", "a1");
  auto ann2 = Online("ann", "a2");
  auto bob1 = Online("bob", "b1");
  auto bob2 = Online("bob", "b2");
  auto cat = Online("cat", "c1");
  const std::vector<BareXmppClient*> everyone_of_ann_and_bob = {ann1.get(), ann2.get(), bob1.get(),
                                                                bob2.get()};

  // The sender's own <tstamp> must not pass for the server's.
  ann1->SendRaw(
      ChatStanza("chat", Bare("bob"), "ann", "1001", "hello &amp; welcome", "<tstamp>1</tstamp>"));
  // A second message, so each copy's server id can be compared with another message's.
  ann1->SendRaw(ChatStanza("chat", Bare("bob"), "ann", "1002", "second"));
  // A direct chat is also copied to the sender's resources, so waiting on all four shows both
  // earlier messages have reached every one.
  Settle(*ann1, everyone_of_ann_and_bob, Bare("bob"));

  std::set<std::string> ids;
  for (BareXmppClient* client : everyone_of_ann_and_bob) {
    SCOPED_TRACE(client->full_jid());
    // Exactly one copy per resource: a duplicate delivery would count 2.
    EXPECT_EQ(CountTracked(*client, "1001"), 1);
    EXPECT_EQ(CountTracked(*client, "1002"), 1);
    auto first = client->WaitFor(MessageTracked("1001"));
    auto second = client->WaitFor(MessageTracked("1002"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // One server id per message, the same on every copy.
    ids.insert(first->findAttribute("id"));
    EXPECT_FALSE(first->findAttribute("id").empty());
    EXPECT_NE(first->findAttribute("id"), second->findAttribute("id"));

    EXPECT_EQ(first->findAttribute("type"), "chat");
    EXPECT_EQ(first->findAttribute("to"), Bare("bob"));
    EXPECT_EQ(first->findAttribute("from"), Bare("ann") + "/a1");
    EXPECT_EQ(first->findAttribute("client_id"), "dev-ann");
    EXPECT_EQ(ChildText(*first, "body"), "hello & welcome");
    EXPECT_EQ(ChildText(*first, "zr_sid"), "im-1");
    EXPECT_EQ(ChildText(*first, "zr_client"), "14");
    EXPECT_NE(first->findChild("zr_ac"), nullptr);
    // The sender's forged tstamp of 1 must be gone: exactly one tstamp remains, and it must lie
    // within an hour of now.
    EXPECT_EQ(first->findChildren("tstamp").size(), 1u);
    // Seconds since 1970, with a fraction.
    const double tstamp = std::stod(ChildText(*first, "tstamp"));
    EXPECT_LT(std::fabs(tstamp - static_cast<double>(std::time(nullptr))), 3600.0);
    EXPECT_NE(ChildText(*first, "tstamp").find('.'), std::string::npos);

    // What the core's parser makes of it.
    ombrel::Message message;
    // The received XML goes through the core's parser, which must read the server's id, the
    // tracking id, the sender, the conversation and the text.
    ASSERT_TRUE(message.InitWithXmppXmlOrDie(first->xml()));
    EXPECT_EQ(message.message_id(), first->findAttribute("id"));
    EXPECT_EQ(message.client_tracking_id(), "1001");
    EXPECT_EQ(message.uid(), "ann");
    EXPECT_EQ(message.ChannelID(), "im-1");
    EXPECT_EQ(message.content(), "hello & welcome");
    // The parser keeps whole seconds, so the fractional tstamp is compared cut down to an integer.
    EXPECT_EQ(message.timestamp(), static_cast<int64_t>(tstamp));
  }
  EXPECT_EQ(ids.size(), 1u);
  // cat is no party to the chat and gets no copy.
  EXPECT_EQ(CountTracked(*cat, "1001"), 0);
}

TEST_F(XmppPeerTest, ChatToOneselfReachesEachOwnResourceOnce) {
  auto ann1 = Online("ann", "a1");
  auto ann2 = Online("ann", "a2");
  ann1->SendRaw(ChatStanza("chat", Bare("ann"), "ann", "2001", "note to self"));
  // Sending to oneself, the copy reaches each of ann's resources; the settle message to ann orders
  // behind it.
  Settle(*ann1, {ann1.get(), ann2.get()}, Bare("ann"));
  for (BareXmppClient* client : {ann1.get(), ann2.get()}) {
    EXPECT_EQ(CountTracked(*client, "2001"), 1) << client->full_jid();
    auto echo = client->WaitFor(MessageTracked("2001"));
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->findAttribute("to"), Bare("ann"));
    EXPECT_NE(echo->findChild("tstamp"), nullptr);
  }
}

TEST_F(XmppPeerTest, ChannelChatReachesEveryMemberAsTheChannelWithTheSenderAsResource) {
  // Membership is set on the shared server and stays for later tests; cat is left out on purpose.
  peer_->SetChannelMembers("c1", {"ann", "bob"});
  auto ann1 = Online("ann", "a1");
  auto ann2 = Online("ann", "a2");
  auto bob = Online("bob", "b1");
  auto cat = Online("cat", "c1");

  ann1->SendRaw(ChatStanza("groupchat", ChannelJid("c1"), "ann", "3001", "to the channel"));
  for (BareXmppClient* client : {ann1.get(), ann2.get(), bob.get()}) {
    SCOPED_TRACE(client->full_jid());
    auto copy = client->WaitFor(MessageTracked("3001"));
    ASSERT_NE(copy, nullptr);
    // A channel copy comes from the channel JID with the sender's uid as resource, and the parser
    // takes uid "ann" and channel "c1" from it.
    EXPECT_EQ(copy->findAttribute("from"), ChannelJid("c1") + "/ann");
    EXPECT_EQ(copy->findAttribute("to"), ChannelJid("c1"));
    EXPECT_EQ(copy->findAttribute("type"), "groupchat");
    EXPECT_FALSE(copy->findAttribute("id").empty());
    EXPECT_NE(copy->findChild("tstamp"), nullptr);

    ombrel::Message message;
    ASSERT_TRUE(message.InitWithXmppXmlOrDie(copy->xml()));
    EXPECT_EQ(message.uid(), "ann");
    EXPECT_EQ(message.ChannelID(), "c1");
  }

  // A member added later gets the next message; the non-member never got the first.
  peer_->SetChannelMembers("c1", {"ann", "bob", "cat"});
  // Once cat is a member, only messages sent from then on reach it; 3001 is not replayed.
  ann1->SendRaw(ChatStanza("groupchat", ChannelJid("c1"), "ann", "3002", "welcome, cat"));
  ASSERT_NE(cat->WaitFor(MessageTracked("3002")), nullptr);
  EXPECT_EQ(CountTracked(*cat, "3001"), 0);
  ASSERT_NE(bob->WaitFor(MessageTracked("3002")), nullptr);
  // bob still holds exactly one 3001: adding a member resends nothing to the others.
  EXPECT_EQ(CountTracked(*bob, "3001"), 1);
}

TEST_F(XmppPeerTest, MessagesTheServiceWouldNotAcceptGetAnErrorAndNoEcho) {
  // c2 holds only bob, so ann's message to it must be refused as forbidden.
  peer_->SetChannelMembers("c2", {"bob"});
  auto ann = Online("ann", "a1");
  struct Case {
    const char* what;
    std::string type, to, condition;
  };
  const std::vector<Case> cases = {
      {"unknown user", "chat", Bare("nobody"), "item-not-found"},
      {"unknown channel", "groupchat", ChannelJid("nowhere"), "item-not-found"},
      {"channel of which the sender is no member", "groupchat", ChannelJid("c2"), "forbidden"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "refused-" + std::to_string(++n);
    // The id attribute is set so the error reply, which carries the same id, can be matched.
    ann->SendRaw("<message type='" + c.type + "' to='" + c.to + "' id='" + id +
                 "' client_message_id='" + id + "'><body>x</body></message>");
    auto error = ann->WaitFor(StanzaWith("message", "id", id));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->findAttribute("type"), "error");
    const Tag* detail = error->findChild("error");
    ASSERT_NE(detail, nullptr);
    EXPECT_NE(detail->findChild(c.condition), nullptr) << error->xml();
    // No tstamp on the error: the message was refused, not stamped and delivered.
    EXPECT_EQ(error->findChild("tstamp"), nullptr);
  }
}

TEST_F(XmppPeerTest, PresenceGoesToTheWholeDomainTheSenderIncluded) {
  auto ann1 = Online("ann", "a1");
  auto ann2 = Online("ann", "a2");
  auto bob = Online("bob", "b1");
  auto cat = Online("cat", "c1");
  const std::vector<BareXmppClient*> everyone = {ann1.get(), ann2.get(), bob.get(), cat.get()};
  // Only presences from ann's a1 resource match, so presences of the other clients are ignored.
  auto from_ann1 = StanzaWith("presence", "from", Bare("ann") + "/a1");

  // The core sends "busy" as a presence of type probe; it must travel like any other.
  struct Case {
    const char* what;
    std::string stanza, type, show;
  };
  const std::vector<Case> cases = {
      {"away", "<presence><show>away</show><priority>5</priority></presence>", "", "away"},
      {"probe", "<presence type='probe'><priority>5</priority></presence>", "probe", ""},
      {"available", "<presence><priority>5</priority></presence>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first keeps earlier presences, such as the ones sent at login, from satisfying this
    // case.
    for (BareXmppClient* client : everyone) client->ClearReceived();
    ann1->SendRaw(c.stanza);
    for (BareXmppClient* client : everyone) {
      SCOPED_TRACE(client->full_jid());
      auto presence = client->WaitFor(from_ann1);
      ASSERT_NE(presence, nullptr);
      // Away and available carry no type attribute; the expected empty string relies on gloox's
      // findAttribute returning an empty string when the attribute is absent.
      EXPECT_EQ(presence->findAttribute("type"), c.type);
      EXPECT_EQ(ChildText(*presence, "priority"), "5");
      if (!c.show.empty()) {
        EXPECT_EQ(ChildText(*presence, "show"), c.show);
      }
    }
  }

  // A session that ends is seen going offline by everyone else.
  ann1.reset();
  // Destroying ann1 ended its session; every other client, ann's second resource included, must
  // see it go unavailable.
  for (BareXmppClient* client : {ann2.get(), bob.get(), cat.get()}) {
    auto gone = client->WaitFor([](const Tag& tag) {
      return tag.name() == "presence" && tag.findAttribute("type") == "unavailable" &&
             tag.findAttribute("from") == Bare("ann") + "/a1";
    });
    EXPECT_NE(gone, nullptr) << client->full_jid();
  }
}

TEST_F(XmppPeerTest, PingIsAnswered) {
  auto ann = Online("ann", "a1");
  // A ping of the urn:xmpp:ping kind; the reply is matched by its id.
  ann->SendRaw("<iq type='get' id='ping_to_server_1' from='" + ann->full_jid() +
               "'><ping xmlns='urn:xmpp:ping'/></iq>");
  auto reply = ann->WaitFor(StanzaWith("iq", "id", "ping_to_server_1"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->findAttribute("type"), "result");
}

TEST_F(XmppPeerTest, UserAddedWhileRunningCanLogInAndBeReached) {
  // The user is added to the running server, with no restart.
  peer_->AddUser({"dan", "dan-pw"});
  auto dan = Online("dan", "d1");
  auto ann = Online("ann", "a1");
  ann->SendRaw(ChatStanza("chat", Bare("dan"), "ann", "4001", "hi dan"));
  EXPECT_NE(dan->WaitFor(MessageTracked("4001")), nullptr);
}

TEST_F(XmppPeerTest, PointCoreAtSetsOnlyTheXmppAddressAndTheCa) {
  // Settings PointCoreAt must leave alone, set beforehand so their survival can be checked.
  ombrel::TransportOptions before;
  before.connect_to = {"::127.0.0.1:1"};
  before.timeout_seconds = 7;
  ombrel::TransportConfig::Set(before);
  peer_->PointCoreAt(4242);
  const ombrel::TransportOptions after = ombrel::TransportConfig::Get();
  EXPECT_EQ(after.ca_file, peer_->ca_file());
  EXPECT_EQ(after.xmpp_connect_host, "127.0.0.1");
  EXPECT_EQ(after.xmpp_connect_port, 4242);
  EXPECT_EQ(after.connect_to, before.connect_to);
  EXPECT_EQ(after.timeout_seconds, 7);
  // The global transport settings are reset so later tests start from the defaults.
  ombrel::TransportConfig::Reset();
}

// --- the fault proxy in front of the server ----------------------------------------------

TEST_F(XmppPeerTest, ProxyCarriesASessionAndDropBreaksEveryConnection) {
  // The proxy listens on its own port and forwards each connection to the server.
  FaultProxy proxy(peer_->port());
  auto ann = Online("ann", "a1", proxy.port());
  auto bob = Online("bob", "b1", proxy.port());
  // Both logins passed through the proxy, so it counts two connections.
  EXPECT_EQ(proxy.connections_accepted(), 2);
  ann->SendRaw(ChatStanza("chat", Bare("bob"), "ann", "5001", "through the proxy"));
  ASSERT_NE(bob->WaitFor(MessageTracked("5001")), nullptr);

  // Drop breaks every open connection; each client must see the disconnect and report an error.
  proxy.Drop();
  EXPECT_TRUE(ann->WaitForDisconnect());
  EXPECT_TRUE(bob->WaitForDisconnect());
  EXPECT_NE(ann->error(), gloox::ConnNoError);

  // Later connections pass as before.
  auto again = Online("ann", "a2", proxy.port());
  EXPECT_TRUE(again->connected());
  // The count goes on across the drop: two before plus this one.
  EXPECT_EQ(proxy.connections_accepted(), 3);
}

TEST_F(XmppPeerTest, SilentProxyHoldsEveryByteUntilCleared) {
  FaultProxy proxy(peer_->port());
  auto ann = Online("ann", "a1", proxy.port());

  // While silent, no bytes pass either way, but none are dropped.
  proxy.SetSilent(true);
  ann->SendRaw("<iq type='get' id='silent-ping'><ping xmlns='urn:xmpp:ping'/></iq>");
  // A new connection is taken but its login cannot proceed.
  BareXmppClient bob(OptionsFor("bob", "b1", proxy.port()));
  // Login is limited to 500 ms: the connection itself is accepted and counted, but the held stream
  // cannot complete.
  EXPECT_FALSE(bob.Connect(milliseconds(500)));
  EXPECT_EQ(proxy.connections_accepted(), 2);
  // The ping's answer is held too, so a short wait sees nothing.
  EXPECT_EQ(ann->WaitFor(StanzaWith("iq", "id", "silent-ping"), milliseconds(500)), nullptr);

  // Nothing was lost: the held bytes flow on.
  proxy.SetSilent(false);
  EXPECT_NE(ann->WaitFor(StanzaWith("iq", "id", "silent-ping")), nullptr);
  // The same client object logs in once the held bytes flow again.
  EXPECT_TRUE(bob.Connect());
}

TEST_F(XmppPeerTest, RefusedConnectionsCloseAtOnceAndTheNextOnePasses) {
  FaultProxy proxy(peer_->port());
  // The next two connections are accepted and closed at once; the accepted count below includes
  // them, 2 refused plus 1 passed.
  proxy.RefuseNext(2);
  for (int i = 0; i < 2; ++i) {
    BareXmppClient refused(OptionsFor("ann", "r" + std::to_string(i), proxy.port()));
    EXPECT_FALSE(refused.Connect());
    EXPECT_TRUE(refused.WaitForDisconnect());
  }
  auto ann = Online("ann", "a1", proxy.port());
  EXPECT_TRUE(ann->connected());
  EXPECT_EQ(proxy.connections_accepted(), 3);

  // Pass clears refusals not yet used.
  proxy.RefuseNext(5);
  // Pass drops the five refusals not yet used, so bob's connection goes through.
  proxy.Pass();
  auto bob = Online("bob", "b1", proxy.port());
  EXPECT_TRUE(bob->connected());
}

TEST_F(XmppPeerTest, DelayedProxyStillDeliversEverything) {
  FaultProxy proxy(peer_->port());
  auto ann = Online("ann", "a1", proxy.port());
  // With forwarding delayed, the ping's answer must still arrive within the default wait.
  proxy.SetDelay(milliseconds(300));
  ann->SendRaw("<iq type='get' id='late-ping'><ping xmlns='urn:xmpp:ping'/></iq>");
  ASSERT_NE(ann->WaitFor(StanzaWith("iq", "id", "late-ping")), nullptr);

  // Pass ends the delay, and the next ping is answered as usual.
  proxy.Pass();
  ann->SendRaw("<iq type='get' id='prompt-ping'><ping xmlns='urn:xmpp:ping'/></iq>");
  EXPECT_NE(ann->WaitFor(StanzaWith("iq", "id", "prompt-ping")), nullptr);
}

// --- the server's life --------------------------------------------------------------------

TEST(XmppPeerLife, ServerStopsWhenItsTestProgramDies) {
  // The dead program leaves its folder behind: put it where this test cleans up.
  ombreltest::TempDir scratch;
  // TMPDIR points into scratch, so the folder the killed child leaves behind lands where this test
  // removes it.
  ombreltest::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts a server, reports its port through the pipe and kills itself, so no
  // destructor runs; a port of 0 means the server did not start, and the child exits with status 1
  // instead.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    int port = 0;
    try {
      XmppPeer peer(std::vector<XmppPeer::User>{{"ann", "ann-pw"}});
      port = peer.port();
    } catch (...) {
    }
    // Report the port, then die without any clean-up.
    [[maybe_unused]] ssize_t n = write(fds[1], &port, sizeof port);
    if (port != 0) kill(getpid(), SIGKILL);
    _exit(1);
  }
  close(fds[1]);
  int port = 0;
  // The blocking read waits until the child has written its port.
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  ASSERT_NE(port, 0) << "the server did not start in the child";
  int status = 0;
  // The child is reaped before its server's shutdown is checked.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  // The orphaned server reads end of file on its standard input and shuts down.
  auto refused = [port] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return !accepted;
  };
  // Polls every 20 ms for up to 15 seconds, since the orphaned server stops on its own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!refused() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(refused()) << "the server still listens on " << port;
}

TEST(XmppPeerLife, DestructionStopsTheServerAndRemovesItsFolder) {
  ombreltest::TempDir scratch;
  ombreltest::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  int port = 0;
  std::unique_ptr<BareXmppClient> ann;
  {
    XmppPeer peer(std::vector<XmppPeer::User>{{"ann", "ann-pw"}});
    port = peer.port();
    // The client is given the peer's port directly, with no proxy in between.
    ann = std::make_unique<BareXmppClient>(
        BareXmppClient::Options{"ann", "ann-pw", "a1", port, peer.ca_file(), ""});
    ASSERT_TRUE(ann->Connect());
    // The server goes while a client is still connected.
  }
  // Destroying the peer must end the session of the client still connected to it.
  EXPECT_TRUE(ann->WaitForDisconnect());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port must now refuse connections: the server process is gone.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(fd);
  // An empty scratch folder shows the peer removed everything it created under TMPDIR.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
