// What the XMPP client does that other suites leave unseen, watched through a real server
// (Prosody with the project's module): the presence it sends as another client receives it,
// error messages, and a server that answers pings with an error.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model/message.h"
#include "core/model/user.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/default_session.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::ConnectionStateHandler;
using ombrel::Message;
using ombrel::User;
using ombrel::XmppClient;
using ombreltest::BareXmppClient;
using ombreltest::Calls;
using ombreltest::FaultProxy;
using ombreltest::XmppPeer;

const std::string& Domain() { return ombrel::kXmppDomain; }

std::function<void(bool)> Into(Calls<bool>* calls) {
  return [calls](bool ok) { calls->Add(ok); };
}

class Recorder : public ombrel::MessageHandler,
                 public ombrel::NumUnreadHandler,
                 public ombrel::ConnectionStateHandler,
                 public ombreltest::Records<Recorder> {
 public:
  void HandleMessage(const Message& m) override { Add(&messages_, m.content()); }
  void HandleDirectMessage(const Message& m) override { Add(&direct_, m.content()); }
  void HandleChannelMessage(const Message& m) override { Add(&channel_, m.content()); }
  void HandleMessageFailure(const std::string&) override {}
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread) override { Add(&unread_, id); }
  void HandleConnectionState(int state) override {
    Record([&] { states_.push_back(state); });
  }

  std::vector<std::string> messages_, direct_, channel_, unread_;
  std::vector<int> states_;

 private:
  void Add(std::vector<std::string>* list, const std::string& value) {
    Record([&] { list->push_back(value); });
  }
};

// A message from a bare client in the form the service's clients write; direct when
// session_id is given, else to a channel.
std::string Stanza(const std::string& type, const std::string& to, const std::string& body,
                   const std::string& session_id) {
  const bool direct = !session_id.empty();
  return "<message type='" + type + "' to='" + to + "' client_message_id='" +
         std::to_string(ombrel::UniqueTimestamp()) + "' client_id='dev-u2'><body>" + body +
         "</body><zr_ft>1</zr_ft><zr_tt>" + (direct ? "2" : "1") +
         "</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/>" +
         (direct ? "<zr_sid>" + session_id + "</zr_sid>" : "<zr_sid/>") + "</message>";
}

size_t CachedCount(const std::string& conversation) {
  return ombrel::ChatManager::DefaultManager()
      ->FetchMessagesFromCache(conversation, 0, std::numeric_limits<int64_t>::max(), 1000, nullptr,
                               nullptr, false)
      .size();
}

class XmppCoverageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}}); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    peer_->PointCoreAt(peer_->port());
  }

  void TearDown() override {
    client_.reset();  // joins its thread before the handlers and the session go
    ombrel::Director::ResetDefaultDirector(nullptr);
    ombrel::TransportConfig::Reset();
  }

  // u1's client on device dev1, every handler recorded; it goes wherever the core points.
  XmppClient& NewClient() {
    client_ = std::make_shared<XmppClient>();
    client_->Setup("u1@" + Domain(), "pw1", "dev1");
    client_->SetMessageSink(ombrel::ChatManager::DefaultManager()->MessageSink());
    client_->set_connect_timeout(30);
    client_->AddMessageHandler(&recorder_);
    client_->AddNumUnreadHandler(&recorder_);
    client_->AddConnectionStateHandler(&recorder_);
    return *client_;
  }

  static bool Connected(XmppClient& client) {
    Calls<bool> connected;
    client.Connect([&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
    return connected.WaitFor(1) && connected.at(0);
  }

  static XmppPeer* peer_;
  ombreltest::TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<XmppClient> client_;
};

XmppPeer* XmppCoverageTest::peer_ = nullptr;

std::string Attribute(const gloox::Tag& tag, const std::string& name) {
  return tag.hasAttribute(name) ? tag.findAttribute(name) : "<none>";
}
std::string Child(const gloox::Tag& tag, const std::string& name) {
  const gloox::Tag* child = tag.findChild(name);
  return child ? child->cdata() : "<none>";
}

TEST_F(XmppCoverageTest, EachPresenceIsSentInTheServiceFormAndItsOwnEchoAnswersIt) {
  auto u2 = peer_->ConnectedClient("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string from = "u1@" + Domain() + "/dev1";
  // The form another client receives: type attribute, show and priority children.
  const struct {
    User::Status status;
    const char* type;
    const char* show;
  } cases[] = {
      {User::kStatusAway, "<none>", "away"},
      {User::kStatusBusy, "probe", "<none>"},  // the service reads a broadcast probe as busy
      {User::kStatusOnline, "<none>", "<none>"},
      {User::kStatusOffline, "unavailable", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    u2->ClearReceived();
    Calls<bool> sent;
    client.SendPresence(c.status, Into(&sent));
    // Another presence of the session (the one it starts with) may come too.
    const BareXmppClient::Stanza seen = u2->WaitFor([&](const gloox::Tag& tag) {
      return tag.name() == "presence" && Attribute(tag, "from") == from &&
             Attribute(tag, "type") == c.type && Child(tag, "show") == c.show &&
             Child(tag, "priority") == "5";
    });
    EXPECT_NE(seen, nullptr) << "no presence of type " << c.type << ", show " << c.show
                             << " and priority 5 came";
    ASSERT_TRUE(sent.WaitFor(1)) << "the server's echo of the own presence answers the send";
    EXPECT_TRUE(sent.at(0));
  }
}

TEST_F(XmppCoverageTest, AnErrorMessageIsShownOnlyAndNeitherStoredNorCounted) {
  peer_->SetChannelMembers("c1", {"u1", "u2"});
  ASSERT_TRUE(ombrel::Director::DefaultDirector()->im_manager()->SaveImToCache(
      ombrel::IM("im-err", "u1", "u2", "u2", 0, false), 0));
  ombreltest::KnowChannel("c1");
  auto u2 = peer_->ConnectedClient("u2", "pw2");
  ASSERT_TRUE(Connected(NewClient()));
  const std::string me = "u1@" + Domain();
  // Error messages as a server or a client returns them, naming the direct conversation and
  // the channel; then a plain message to each from the same sender, which the server
  // delivers after them.
  u2->SendRaw(Stanza("error", me + "/dev1", "bounced direct", "im-err"));
  u2->SendRaw(Stanza("error", me + "/dev1", "bounced channel", ""));
  u2->SendRaw(Stanza("chat", me, "direct marker", "im-err"));
  u2->SendRaw(Stanza("groupchat", "c1@channel." + Domain(), "channel marker", ""));
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.unread_.size() >= 2; }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.direct_, std::vector<std::string>{"direct marker"});
    EXPECT_EQ(r.channel_, std::vector<std::string>{"channel marker"});
    EXPECT_EQ(r.unread_, (std::vector<std::string>{"im-err", "c1"}));
    // The general handler hears of everything that arrived.
    EXPECT_EQ(r.messages_.size(), 4u);
    return 0;
  });
  EXPECT_EQ(CachedCount("im-err"), 1u);
  EXPECT_EQ(CachedCount("c1"), 1u);
  ombrel::MemoryCache* counters = ombrel::MemoryCache::SharedCache();
  EXPECT_EQ(counters->NumUnreadInChannel("im-err"), (ombrel::_NumUnread{1, 1}));
  EXPECT_EQ(counters->NumUnreadInChannel("c1"), (ombrel::_NumUnread{0, 1}));
}

// A server without ping support answers a ping with an error. That is an answer all the
// same: the server is there, so the ping succeeds and the reconnection tickets come back.
TEST_F(XmppCoverageTest, APingsErrorReplyIsAnAnswerAndRestoresTheTickets) {
  XmppPeer pingless({{"u1", "pw1"}}, 600, /*answers_pings=*/false);
  FaultProxy proxy(pingless.port());
  pingless.PointCoreAt(proxy.port());
  // No ticket at first: the session comes up with none to spend.
  XmppClient& client = NewClient();
  client.set_ticket_maximum(0);
  client.set_reply_wait(1);
  client.set_reconnect_delay(600);
  ASSERT_TRUE(Connected(client));
  ASSERT_EQ(proxy.connections_accepted(), 1);

  client.MaybeAttemptReconnect();  // no ticket: only the loss is reported
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 1; }));
  client.set_ticket_maximum(1);
  Calls<bool> pinged;
  client.SendPing(Into(&pinged));  // its error reply restores the (new) maximum
  ASSERT_TRUE(pinged.WaitFor(1));
  EXPECT_TRUE(pinged.at(0));

  // The check's ping gets an error reply too: nothing to repair. The ping after it is
  // answered after the check's, so the check is over when it is.
  client.MaybeAttemptReconnect();
  Calls<bool> marker;
  client.SendPing(Into(&marker));
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_TRUE(marker.at(0));
  EXPECT_EQ(proxy.connections_accepted(), 1);

  // An unanswered check spends the restored ticket on a new connection.
  proxy.SetSilent(true);
  client.MaybeAttemptReconnect();
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 2; }));
  proxy.SetSilent(false);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 3; }));
  client_->Shutdown();
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, (std::vector<int>{ConnectionStateHandler::kDisconnected,
                                           ConnectionStateHandler::kReconnecting,
                                           ConnectionStateHandler::kConnected}));
    return 0;
  });
  EXPECT_EQ(proxy.connections_accepted(), 2);
}

}  // namespace
