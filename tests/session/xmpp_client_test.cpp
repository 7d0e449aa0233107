// The XMPP client against a real server (Prosody with the project's module, tests/peers/),
// directly or through the fault proxy, with a real session and cache behind it.

#include "core/session/xmpp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/im.h"
#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"
#include "tests/session/settles.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/default_session.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/sql_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::ChatManager;
using ombrel::ConnectionStateHandler;
using ombrel::Director;
using ombrel::Message;
using ombrel::User;
using ombrel::XmppClient;
using ombreltest::BareXmppClient;
using ombreltest::Calls;
using ombreltest::FaultProxy;
using ombreltest::kWaitLimit;
using ombreltest::XmppPeer;
using std::chrono::seconds;

const std::string& Domain() { return ombrel::kXmppDomain; }

using ConnectCalls = Calls<std::pair<bool, XmppClient::AuthResult>>;
using SendCalls = Calls<std::pair<bool, std::shared_ptr<Message>>>;

XmppClient::ConnectCallback Into(ConnectCalls* calls) {
  return [calls](bool ok, XmppClient::AuthResult result) { calls->Add({ok, result}); };
}
XmppClient::SendCallback Into(SendCalls* calls) {
  return [calls](bool ok, std::unique_ptr<Message> echo) {
    calls->Add({ok, std::shared_ptr<Message>(std::move(echo))});
  };
}
std::function<void(bool)> Into(Calls<bool>* calls) {
  return [calls](bool ok) { calls->Add(ok); };
}

// Every handler interface, recording what reaches it.
class Recorder : public ombrel::MessageHandler,
                 public ombrel::NumUnreadHandler,
                 public ombrel::UserStatusHandler,
                 public ombrel::ConnectionStateHandler,
                 public ombreltest::Records<Recorder> {
 public:
  struct Unread {
    std::string id;
    ombrel::_NumUnread counts;
  };

  void HandleMessage(const Message& m) override { Add(&messages_, m); }
  void HandleDirectMessage(const Message& m) override { Add(&direct_, m); }
  void HandleChannelMessage(const Message& m) override { Add(&channel_, m); }
  void HandleMessageFailure(const std::string& id) override { Add(&failures_, id); }
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread counts) override {
    Add(&unread_, Unread{id, counts});
  }
  void HandleUserStatus(const std::string& uid, User::Status status) override {
    Add(&statuses_, std::make_pair(uid, status));
  }
  void HandleConnectionState(int state) override { Add(&states_, state); }

  std::vector<Message> messages_, direct_, channel_;
  std::vector<std::string> failures_;
  std::vector<Unread> unread_;
  std::vector<std::pair<std::string, User::Status>> statuses_;
  std::vector<int> states_;

 private:
  template <class V, class T>
  void Add(V* list, T value) {
    Record([&] { list->push_back(std::move(value)); });
  }
};

bool HasMessageWith(const std::vector<Message>& list, const std::string& content) {
  for (const Message& m : list) {
    if (m.content() == content) return true;
  }
  return false;
}

// A message from a bare client, in the form the service's clients write.
std::string Stanza(const std::string& type, const std::string& to, const std::string& tracking_id,
                   const std::string& client_id, const std::string& body,
                   const std::string& session_id = "") {
  const bool direct = type == "chat";
  return "<message type='" + type + "' to='" + to + "' client_message_id='" + tracking_id +
         "' client_id='" + client_id + "'><body>" + body + "</body><zr_ft>1</zr_ft><zr_tt>" +
         (direct ? "2" : "1") +
         "</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/>" +
         (direct ? "<zr_sid>" + session_id + "</zr_sid>" : "<zr_sid/>") + "</message>";
}

std::string NewTrackingId() { return std::to_string(ombrel::UniqueTimestamp()); }

// The signed-in user u1 has the IM im_id with uid: direct messages of uid may be filed there.
void KnowIm(const std::string& im_id, const std::string& uid) {
  ASSERT_TRUE(Director::DefaultDirector()->im_manager()->SaveImToCache(
      ombrel::IM(im_id, "u1", uid, uid, 0, false), 0));
}

// A direct message from u1 (this client) to u2 in IM im_id.
std::string OwnDirectStanza(const std::string& im_id, const std::string& content,
                            const std::string& tracking_id) {
  return Message::XmppTextMessage(Message::kChannelTypeIM, im_id, "u2", content, tracking_id);
}

std::vector<std::unique_ptr<Message>> Cached(const std::string& conversation) {
  return ChatManager::DefaultManager()->FetchMessagesFromCache(
      conversation, 0, std::numeric_limits<int64_t>::max(), 1000, nullptr, nullptr, false);
}

// Runs fn on another thread and answers whether it returned within the limit.
bool FinishesWithin(std::function<void()> fn, seconds limit = seconds(15)) {
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(limit) == std::future_status::ready;
}

class XmppClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}});
    peer_->SetChannelMembers("c1", {"u1", "u2"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    ASSERT_NE(ChatManager::DefaultManager(), nullptr);
    peer_->PointCoreAt(peer_->port());
  }

  void TearDown() override {
    client_.reset();  // joins its thread before the handlers and the session go
    Director::ResetDefaultDirector(nullptr);
    ombrel::TransportConfig::Reset();
  }

  // The client of u1 on device dev1, every handler recorded.
  XmppClient& NewClient(unsigned connect_timeout = 30, const std::string& password = "pw1") {
    client_ = std::make_shared<XmppClient>();
    client_->Setup("u1@" + Domain(), password, "dev1");
    client_->SetMessageSink(ChatManager::DefaultManager()->MessageSink());
    client_->set_connect_timeout(connect_timeout);
    client_->AddMessageHandler(&recorder_);
    client_->AddNumUnreadHandler(&recorder_);
    client_->AddUserStatusHandler(&recorder_);
    client_->AddConnectionStateHandler(&recorder_);
    return *client_;
  }

  static bool Connected(XmppClient& client) {
    ConnectCalls connected;
    client.Connect(Into(&connected));
    return connected.WaitFor(1) && connected.at(0).first;
  }

  std::unique_ptr<BareXmppClient> Bare(const std::string& uid, const std::string& password,
                                       const std::string& resource = "bare") {
    return peer_->ConnectedClient(uid, password, resource);
  }

  static XmppPeer* peer_;
  ombreltest::TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<XmppClient> client_;
};

XmppPeer* XmppClientTest::peer_ = nullptr;

TEST_F(XmppClientTest, ConnectDisconnectAndReconnectCallBackExactlyOnceEach) {
  XmppClient& client = NewClient();
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kDisconnected);

  // Two requests before the session is up share it; each is answered once.
  ConnectCalls first, second;
  client.Connect(Into(&first));
  client.Connect(Into(&second));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.at(0), std::make_pair(true, XmppClient::kAuthResultConnected));
  EXPECT_EQ(second.at(0), std::make_pair(true, XmppClient::kAuthResultConnected));
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kConnected);

  // Connecting while connected answers success at once.
  ConnectCalls again;
  client.Connect(Into(&again));
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.at(0), std::make_pair(true, XmppClient::kAuthResultConnected));

  Calls<bool> down;
  client.Disconnect(Into(&down));
  ASSERT_TRUE(down.WaitFor(1));
  EXPECT_TRUE(down.at(0));
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kDisconnected);

  // Disconnecting what is down succeeds at once.
  Calls<bool> down_again;
  client.Disconnect(Into(&down_again));
  ASSERT_TRUE(down_again.WaitFor(1));
  EXPECT_TRUE(down_again.at(0));

  ConnectCalls back;
  client.Reconnect(Into(&back));
  ASSERT_TRUE(back.WaitFor(1));
  EXPECT_EQ(back.at(0), std::make_pair(true, XmppClient::kAuthResultConnected));
  ConnectCalls reconnected;
  client.Reconnect(Into(&reconnected));
  ASSERT_TRUE(reconnected.WaitFor(1));
  EXPECT_TRUE(reconnected.at(0).first);

  client_->Shutdown();  // nothing can call back after this
  for (auto* calls : {&first, &second, &again, &back, &reconnected}) EXPECT_EQ(calls->size(), 1u);
  EXPECT_EQ(down.size(), 1u);
  EXPECT_EQ(down_again.size(), 1u);
  // Requested disconnections are not reported as losses; requested connections are
  // answered through their callbacks.
  recorder_.Read([](Recorder& r) {
    EXPECT_TRUE(r.states_.empty()) << "first state: " << r.states_.front();
    return 0;
  });
}

// A stop that was asked for is logged as such; a link the server takes down is an error.
TEST_F(XmppClientTest, ARequestedDisconnectIsNotLoggedAsAnError) {
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  testing::internal::CaptureStdout();
  Calls<bool> down;
  client.Disconnect(Into(&down));
  const bool answered = down.WaitFor(1);
  client_->Shutdown();  // nothing more is logged after this
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  EXPECT_NE(printed.find("XMPP server disconnected on request"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Error : XMPP server disconnected"), std::string::npos) << printed;

  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& dropped = NewClient();
  ASSERT_TRUE(Connected(dropped));
  testing::internal::CaptureStdout();
  proxy.Drop();
  const bool lost = ombreltest::Settles(
      [&] { return dropped.connection_state() != ConnectionStateHandler::kConnected; });
  client_->Shutdown();
  const std::string lost_log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lost);
  EXPECT_NE(lost_log.find("Error : XMPP server disconnected"), std::string::npos) << lost_log;
}

TEST_F(XmppClientTest, AServerThatNeverAnswersTimesTheConnectOutOnce) {
  FaultProxy proxy(peer_->port());
  proxy.SetSilent(true);
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/2);
  ConnectCalls connected;
  client.Connect(Into(&connected));
  ASSERT_TRUE(connected.WaitFor(1));
  EXPECT_EQ(connected.at(0), std::make_pair(false, XmppClient::kAuthResultTimeout));
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kDisconnected);

  // Still negotiating with the silent server: stopping does not wait for it.
  EXPECT_TRUE(FinishesWithin([this] { client_.reset(); }));
  EXPECT_EQ(connected.size(), 1u);
}

TEST_F(XmppClientTest, AWrongPasswordEndsInStateDisconnected) {
  XmppClient& client = NewClient(/*connect_timeout=*/2, "not-the-password");
  ConnectCalls connected;
  client.Connect(Into(&connected));
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return !r.states_.empty(); }));
  ASSERT_TRUE(connected.WaitFor(1));
  EXPECT_FALSE(connected.at(0).first);
  client_->Shutdown();
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, std::vector<int>{ConnectionStateHandler::kDisconnected});
    return 0;
  });
  EXPECT_EQ(connected.size(), 1u);
}

TEST_F(XmppClientTest, ACertificateFromAnotherAuthorityIsRefused) {
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  options.ca_file = std::string(OMBREL_TEST_PKI_DIR) + "/other_ca.pem";
  ombrel::TransportConfig::Set(options);
  XmppClient& client = NewClient(/*connect_timeout=*/2);
  ConnectCalls connected;
  client.Connect(Into(&connected));
  ASSERT_TRUE(connected.WaitFor(1));
  EXPECT_FALSE(connected.at(0).first);
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kDisconnected);
  client_->Shutdown();
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, std::vector<int>{ConnectionStateHandler::kDisconnected});
    return 0;
  });
}

TEST_F(XmppClientTest, TheEchoAcknowledgesASendAndIsStoredWithoutReachingHandlers) {
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));

  const std::string tracking_id = NewTrackingId();
  SendCalls sent;
  client.SendStanza(OwnDirectStanza("im-ack", "hello <there> & you", tracking_id), tracking_id,
                    Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  ASSERT_TRUE(sent.at(0).first);
  std::shared_ptr<Message> echo = sent.at(0).second;
  ASSERT_NE(echo, nullptr);
  EXPECT_FALSE(echo->message_id().empty());  // the server's id
  EXPECT_EQ(echo->content(), "hello <there> & you");
  EXPECT_EQ(echo->client_tracking_id(), tracking_id);
  EXPECT_EQ(echo->client_id(), "dev1");
  EXPECT_EQ(echo->ChannelID(), "im-ack");
  EXPECT_GT(echo->timestamp(), 0);

  // Stored right after the callback.
  EXPECT_TRUE(ombreltest::Settles([] { return !Cached("im-ack").empty(); }));
  auto cached = Cached("im-ack");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->message_id(), echo->message_id());
  EXPECT_TRUE(cached[0]->is_read());
  EXPECT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "client_message_id", tracking_id)),
            nullptr);

  client_->Shutdown();
  EXPECT_EQ(sent.size(), 1u);
  recorder_.Read([](Recorder& r) {
    EXPECT_TRUE(r.messages_.empty());
    EXPECT_TRUE(r.direct_.empty());
    EXPECT_TRUE(r.unread_.empty());
    return 0;
  });
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-ack"), ombrel::_NumUnread{});
}

// The statements the client's thread runs are watched from before the session opens its cache.
class XmppEchoTest : public XmppClientTest {
 protected:
  ombreltest::ThreadSqlProbe probe_;
};

// The echo of a send is stored and then ends the sender's wait: the conversation was the
// sender's choice, so the client's thread asks the cache nothing about it before the callback
// (no lookup of the IM or channel), in an IM and in a channel alike.
TEST_F(XmppEchoTest, TheSenderHearsItsEchoBeforeTheCacheIsAsked) {
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  struct Case {
    Message::ChannelType type;
    std::string conversation;
  };
  for (const Case& c :
       {Case{Message::kChannelTypeIM, "im-first"}, Case{Message::kChannelTypeChannel, "c1"}}) {
    // A first send shows the client's thread; a ping after it answers once that thread has
    // stored its echo.
    const std::string first_id = NewTrackingId();
    std::promise<std::thread::id> client_thread;
    client.SendStanza(Message::XmppTextMessage(c.type, c.conversation, "u2", "one", first_id),
                      first_id, [&](bool, std::unique_ptr<Message>) {
                        client_thread.set_value(std::this_thread::get_id());
                      });
    auto thread = client_thread.get_future();
    ASSERT_EQ(thread.wait_for(kWaitLimit), std::future_status::ready);
    Calls<bool> pinged;
    client.SendPing(Into(&pinged));
    ASSERT_TRUE(pinged.WaitFor(1));
    probe_.Watch(thread.get());

    const std::string second_id = NewTrackingId();
    Calls<std::vector<std::string>> before_callback;
    client.SendStanza(Message::XmppTextMessage(c.type, c.conversation, "u2", "two", second_id),
                      second_id, [&](bool ok, std::unique_ptr<Message>) {
                        EXPECT_TRUE(ok);
                        before_callback.Add(probe_.Seen(""));
                      });
    ASSERT_TRUE(before_callback.WaitFor(1));
    const std::vector<std::string>& statements = before_callback.at(0);
    EXPECT_TRUE(std::none_of(statements.begin(), statements.end(),
                             [](const std::string& s) { return s.rfind("select", 0) == 0; }))
        << c.conversation << ": " << testing::PrintToString(statements);
    EXPECT_NE(std::find(statements.begin(), statements.end(), "COMMIT TRANSACTION"),
              statements.end())
        << c.conversation << ": the echo is stored before the sender hears of it";
    EXPECT_TRUE(ombreltest::Settles([&] { return Cached(c.conversation).size() == 2; }))
        << c.conversation;
  }
}

TEST_F(XmppClientTest, ACallbackCanSendAgainFromInsideItsCall) {
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string first_id = NewTrackingId();
  const std::string second_id = NewTrackingId();
  SendCalls second;
  SendCalls first;
  client.SendStanza(OwnDirectStanza("im-nested", "one", first_id), first_id,
                    [&](bool ok, std::unique_ptr<Message> echo) {
                      client.SendStanza(OwnDirectStanza("im-nested", "two", second_id), second_id,
                                        Into(&second));
                      first.Add({ok, std::shared_ptr<Message>(std::move(echo))});
                    });
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_TRUE(first.at(0).first);
  EXPECT_TRUE(second.at(0).first);
  EXPECT_EQ(second.at(0).second->content(), "two");
}

TEST_F(XmppClientTest, AMissingEchoFailsOnceAndALateOneSettlesTheSameMessage) {
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/30);
  client.set_reply_wait(600);  // no reconnection check while the link is stalled
  ASSERT_TRUE(Connected(client));
  client.set_connect_timeout(2);

  proxy.SetSilent(true);
  const std::string tracking_id = NewTrackingId();
  SendCalls sent;
  client.SendStanza(OwnDirectStanza("im-late", "late", tracking_id), tracking_id, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0).first);
  EXPECT_EQ(sent.at(0).second, nullptr);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return !r.failures_.empty(); }));
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.failures_, std::vector<std::string>{tracking_id});
    return 0;
  });

  // The stalled bytes flow again: the server gets the message and its echo comes late.
  proxy.SetSilent(false);
  ASSERT_TRUE(sent.WaitFor(2));
  EXPECT_TRUE(sent.at(1).first);
  ASSERT_NE(sent.at(1).second, nullptr);
  EXPECT_EQ(sent.at(1).second->client_tracking_id(), tracking_id);
  EXPECT_TRUE(ombreltest::Settles([] { return !Cached("im-late").empty(); }));
  auto cached = Cached("im-late");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->message_id(), sent.at(1).second->message_id());

  client_->Shutdown();
  EXPECT_EQ(sent.size(), 2u);
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.failures_.size(), 1u);
    EXPECT_TRUE(r.messages_.empty()) << "the late echo was shown as another message";
    return 0;
  });
}

// The server answers a send it refuses with an error that carries the send's id: the send
// fails then, long before its time-out.
TEST_F(XmppClientTest, AnErrorReplyToASendFailsItAtOnce) {
  peer_->SetChannelMembers("c-without-u1", {"u2"});
  XmppClient& client = NewClient(/*connect_timeout=*/3600);
  client.set_reply_wait(3600);
  ASSERT_TRUE(Connected(client));
  struct Case {
    const char* what;
    Message::ChannelType type;
    std::string conversation, to_uid;
  };
  const Case cases[] = {
      {"a channel the user is not in", Message::kChannelTypeChannel, "c-without-u1", ""},
      {"a channel that does not exist", Message::kChannelTypeChannel, "c-none", ""},
      {"a member that does not exist", Message::kChannelTypeIM, "im-nobody", "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tracking_id = NewTrackingId();
    SendCalls sent;
    client.SendStanza(
        Message::XmppTextMessage(c.type, c.conversation, c.to_uid, "refused", tracking_id),
        tracking_id, Into(&sent));
    // Within the wait, an hour before the time-out.
    ASSERT_TRUE(sent.WaitFor(1));
    EXPECT_FALSE(sent.at(0).first);
    EXPECT_EQ(sent.at(0).second, nullptr);
    EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
      return std::count(r.failures_.begin(), r.failures_.end(), tracking_id) == 1;
    }));
  }
  // The link goes on: a send where the user may write is delivered.
  const std::string tracking_id = NewTrackingId();
  SendCalls sent;
  client.SendStanza(
      Message::XmppTextMessage(Message::kChannelTypeChannel, "c1", "", "taken", tracking_id),
      tracking_id, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_TRUE(sent.at(0).first);
}

// The one a direct send goes to can write an error with its id, and the ids are seconds: such
// an error, even one that arrives before the echo, is no refusal. Only the server answers for
// the address, and a member's stanzas always carry the resource of their session.
TEST_F(XmppClientTest, AnErrorAMemberWritesWithTheIdOfASendDoesNotFailIt) {
  auto u2 = Bare("u2", "pw2");
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/3600);
  client.set_reply_wait(3600);
  ASSERT_TRUE(Connected(client));

  // The send stalls in the link while the forged error reaches the server and waits in the
  // link ahead of the echo.
  proxy.SetSilent(true);
  const std::string tracking_id = NewTrackingId();
  SendCalls sent;
  client.SendStanza(OwnDirectStanza("im-forged", "still mine", tracking_id), tracking_id,
                    Into(&sent));
  u2->SendRaw("<message type='error' id='" + tracking_id + "' to='u1@" + Domain() +
              "/dev1'><error type='cancel'><item-not-found "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>");
  // The server handles u2's stanzas in order: once the ping is answered, the error is on its
  // way to u1.
  u2->SendRaw("<iq type='get' id='forged-ping' to='" + Domain() +
              "'><ping xmlns='urn:xmpp:ping'/></iq>");
  ASSERT_NE(u2->WaitFor(ombreltest::StanzaWith("iq", "id", "forged-ping")), nullptr);
  proxy.Pass();

  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_TRUE(sent.at(0).first) << "a member's error failed the send it was delivered";
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(std::count(r.failures_.begin(), r.failures_.end(), tracking_id), 0);
    return 0;
  });
}

TEST_F(XmppClientTest, ADroppedLinkIsReconnectedAndThePendingMessageResentOnce) {
  auto u2 = Bare("u2", "pw2");
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient();
  client.set_reply_wait(1);
  client.set_reconnect_delay(1);
  ASSERT_TRUE(Connected(client));

  // The message stalls in the link, which then breaks: the server never saw it.
  proxy.SetSilent(true);
  const std::string tracking_id = NewTrackingId();
  SendCalls sent;
  client.SendStanza(OwnDirectStanza("im-drop", "across the drop", tracking_id), tracking_id,
                    Into(&sent));
  proxy.Drop();
  proxy.Pass();

  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_TRUE(sent.at(0).first);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return !r.states_.empty() && r.states_.back() == ConnectionStateHandler::kConnected;
  }));
  recorder_.Read([](Recorder& r) {
    // Lost, an attempt made, back.
    EXPECT_EQ(r.states_, (std::vector<int>{2, 1, 0}));
    return 0;
  });
  EXPECT_GE(proxy.connections_accepted(), 2);
  EXPECT_TRUE(ombreltest::Settles([] { return !Cached("im-drop").empty(); }));
  EXPECT_EQ(Cached("im-drop").size(), 1u);
  ASSERT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "client_message_id", tracking_id)),
            nullptr);

  client_->Shutdown();
  EXPECT_EQ(sent.size(), 1u);
  int copies = 0;
  for (const auto& stanza : u2->Received()) {
    if (ombreltest::StanzaWith("message", "client_message_id", tracking_id)(*stanza)) ++copies;
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(XmppClientTest, AResendOfTheSameTrackingIdIsNotFailedByTheFirstSendsTimer) {
  XmppClient& client = NewClient(/*connect_timeout=*/1);
  client.set_reply_wait(600);  // no reconnection check
  // Not connected: the sends wait in the outbox with their timers.
  const std::string id = NewTrackingId();
  const std::string probe = NewTrackingId();
  SendCalls first, second, probed;
  client.SendStanza(OwnDirectStanza("im-resend", "again", id), id, Into(&first));
  client.SendStanza(OwnDirectStanza("im-resend", "probe", probe), probe, Into(&probed));
  // Answered on the client's thread after both sends have set their one-second timers.
  Calls<bool> idle;
  client.Disconnect(Into(&idle));
  ASSERT_TRUE(idle.WaitFor(1));
  client.set_connect_timeout(60);
  client.SendStanza(OwnDirectStanza("im-resend", "again", id), id, Into(&second));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_FALSE(first.at(0).first) << "the replaced send ends";

  // The probe's timer fires right after the first send's: once the probe has failed, the
  // first send's timer has fired too, and found nothing of its own.
  ASSERT_TRUE(probed.WaitFor(1));
  EXPECT_FALSE(probed.at(0).first);
  EXPECT_EQ(second.size(), 0u) << "failed by the replaced send's timer";
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return !r.failures_.empty(); }));
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.failures_, std::vector<std::string>{probe});
    return 0;
  });

  // Still waiting: it goes out with the session and its echo delivers it.
  ASSERT_TRUE(Connected(client));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_TRUE(second.at(0).first);
  ASSERT_NE(second.at(0).second, nullptr);
  EXPECT_EQ(second.at(0).second->content(), "again");
  client_->Shutdown();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(probed.size(), 1u);
}

TEST_F(XmppClientTest, AnIdleLinkThatTheServerDropsComesBackByItself) {
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient();
  client.set_reconnect_delay(1);
  ASSERT_TRUE(Connected(client));

  proxy.Drop();
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return !r.states_.empty() && r.states_.back() == ConnectionStateHandler::kConnected;
  }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, (std::vector<int>{2, 1, 0}));
    return 0;
  });
  EXPECT_EQ(client.connection_state(), 0);
}

TEST_F(XmppClientTest, ASecondEchoOfAnAcknowledgedMessageIsDropped) {
  KnowIm("im-twice", "u2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string tracking_id = NewTrackingId();
  const std::string stanza = OwnDirectStanza("im-twice", "only once", tracking_id);
  SendCalls sent;
  client.SendStanza(stanza, tracking_id, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  ASSERT_TRUE(sent.at(0).first);

  // The same stanza reaching the server a second time (as after a resend) echoes again to
  // every device of u1. Another device of u1 plays that part; then a message of its own
  // marks the point by which the repeated echo has been handled (its direct-message event
  // comes after it is stored).
  auto other = Bare("u1", "pw1", "other");
  other->SendRaw(stanza);
  other->SendRaw(Stanza("chat", "u2@" + Domain(), NewTrackingId(), "other", "marker", "im-twice"));
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return HasMessageWith(r.direct_, "marker"); }));

  client_->Shutdown();
  EXPECT_EQ(sent.size(), 1u);
  auto cached = Cached("im-twice");
  ASSERT_EQ(cached.size(), 2u);  // the message once, and the marker
  recorder_.Read([](Recorder& r) {
    EXPECT_FALSE(HasMessageWith(r.messages_, "only once"));
    return 0;
  });
}

TEST_F(XmppClientTest, TheKeepAliveNoticesASilentServerAndReconnects) {
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/30);
  client.set_ping_period(1);
  client.set_reply_wait(1);
  client.set_reconnect_delay(1);
  ASSERT_TRUE(Connected(client));

  proxy.SetSilent(true);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return !r.states_.empty() && r.states_.back() == ConnectionStateHandler::kReconnecting;
  }));
  proxy.SetSilent(false);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return r.states_.size() >= 3 && r.states_.back() == ConnectionStateHandler::kConnected;
  }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, (std::vector<int>{2, 1, 0}));
    return 0;
  });
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kConnected);
}

TEST_F(XmppClientTest, UsedUpTicketsOnlyReportTheLossUntilAConnectionRestoresThem) {
  FaultProxy proxy(peer_->port());
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/30);
  client.set_ticket_maximum(1);
  client.set_reply_wait(1);
  client.set_reconnect_delay(600);
  ASSERT_TRUE(Connected(client));

  proxy.SetSilent(true);
  client.MaybeAttemptReconnect();  // the check ping goes unanswered: the one attempt
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 1; }));
  client.MaybeAttemptReconnect();  // no ticket left
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 2; }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, (std::vector<int>{1, 2}));
    return 0;
  });

  proxy.SetSilent(false);  // the attempt in progress completes
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.states_.size() == 3; }));
  // Tickets are back and the server answers: a check changes nothing.
  Calls<bool> pinged;
  client.SendPing(Into(&pinged));
  ASSERT_TRUE(pinged.WaitFor(1));
  EXPECT_TRUE(pinged.at(0));
  client.MaybeAttemptReconnect();
  Calls<bool> pinged_after;
  client.SendPing(Into(&pinged_after));
  ASSERT_TRUE(pinged_after.WaitFor(1));
  client_->Shutdown();
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.states_, (std::vector<int>{1, 2, 0}));
    return 0;
  });
}

TEST_F(XmppClientTest, IncomingMessagesReachHandlersCacheAndCounters) {
  KnowIm("im-in", "u2");
  ombreltest::KnowChannel("c1");
  auto u2 = Bare("u2", "pw2");
  auto other = Bare("u1", "pw1", "other");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string me = "u1@" + Domain();
  const std::string channel = "c1@channel." + Domain();
  ombrel::MemoryCache* counters = ombrel::MemoryCache::SharedCache();

  u2->SendRaw(Stanza("chat", me, NewTrackingId(), "dev-u2", "direct one", "im-in"));
  u2->SendRaw(Stanza("groupchat", channel, NewTrackingId(), "dev-u2", "hi @u1 look"));
  u2->SendRaw(Stanza("groupchat", channel, NewTrackingId(), "dev-u2", "nothing for you"));
  // The user's own messages from another device: shown and stored, never unread.
  other->SendRaw(
      Stanza("chat", "u2@" + Domain(), NewTrackingId(), "other", "mine direct", "im-in"));
  other->SendRaw(Stanza("groupchat", channel, NewTrackingId(), "other", "mine in channel"));
  // A feed notice reaches HandleMessage only.
  u2->SendRaw("<message type='headline' to='" + me +
              "'><body>{}</body><zr_type>0</zr_type></message>");
  u2->SendRaw(Stanza("chat", me, NewTrackingId(), "dev-u2", "last", "im-in"));

  // Two links, so no order between the senders; the counters change after the handlers
  // have seen a message, so the wait is for every last step.
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return r.messages_.size() >= 7 && r.direct_.size() >= 3 && r.channel_.size() >= 3 &&
           r.unread_.size() >= 4;
  }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.messages_.size(), 7u);
    EXPECT_EQ(r.direct_.size(), 3u);
    EXPECT_EQ(r.channel_.size(), 3u);
    for (const Message& m : r.messages_) {
      EXPECT_EQ(m.is_read(), m.uid() == "u1") << m.content();
    }
    return 0;
  });
  EXPECT_EQ(counters->NumUnreadInChannel("im-in"), (ombrel::_NumUnread{2, 2}));
  EXPECT_EQ(counters->NumUnreadInChannel("c1"), (ombrel::_NumUnread{1, 2}));
  EXPECT_EQ(Cached("im-in").size(), 3u);
  EXPECT_EQ(Cached("c1").size(), 3u);

  client_->Shutdown();
  recorder_.Read([](Recorder& r) {
    // One notification per counted message, with the counters after it; u2's messages
    // arrive in the order sent.
    std::vector<std::pair<std::string, ombrel::_NumUnread>> seen;
    for (const auto& u : r.unread_) seen.emplace_back(u.id, u.counts);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, ombrel::_NumUnread>>{
                        {"im-in", {1, 1}}, {"c1", {1, 1}}, {"c1", {1, 2}}, {"im-in", {2, 2}}}));
    return 0;
  });
}

TEST_F(XmppClientTest, AMessageTheSenderResentIsShownAndCountedOnce) {
  KnowIm("im-resent", "u2");
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string me = "u1@" + Domain();
  const std::string resent = NewTrackingId();
  // The sender lost its echo and sent again: the server routes both, under two ids.
  u2->SendRaw(Stanza("chat", me, resent, "dev-u2", "once", "im-resent"));
  u2->SendRaw(Stanza("chat", me, resent, "dev-u2", "once", "im-resent"));
  u2->SendRaw(Stanza("chat", me, NewTrackingId(), "dev-u2", "after", "im-resent"));

  // The counters change after the handlers have seen a message: wait for the last step.
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return !r.direct_.empty() && r.direct_.back().content() == "after" && !r.unread_.empty() &&
           r.unread_.back().counts == ombrel::_NumUnread{2, 2};
  }));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.messages_.size(), 2u);
    EXPECT_EQ(r.direct_.size(), 2u);
    EXPECT_EQ(r.unread_.size(), 2u);
    return 0;
  });
  EXPECT_EQ(Cached("im-resent").size(), 2u);
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-resent"),
            (ombrel::_NumUnread{2, 2}));
}

// A tracking or device id no client makes is not kept: the message is shown and stored
// without it, so nothing of it is remembered against repeats or matched against our sends.
TEST_F(XmppClientTest, AnOverlongTrackingIdIsDroppedFromItsMessage) {
  KnowIm("im-long", "u2");
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string me = "u1@" + Domain();
  const std::string at_the_limit(128, '7');
  u2->SendRaw(Stanza("chat", me, std::string(129, '7'), "dev-u2", "long tracking id", "im-long"));
  u2->SendRaw(
      Stanza("chat", me, NewTrackingId(), std::string(129, 'd'), "long device id", "im-long"));
  u2->SendRaw(Stanza("chat", me, at_the_limit, "dev-u2", "ids at the limit", "im-long"));
  ASSERT_TRUE(recorder_.WaitUntil(
      [](Recorder& r) { return HasMessageWith(r.direct_, "ids at the limit"); }));
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.direct_.size(), 3u);
    for (const Message& m : r.direct_) {
      const bool kept = m.content() == "ids at the limit";
      EXPECT_EQ(m.client_tracking_id(), kept ? at_the_limit : "0") << m.content();
      EXPECT_EQ(m.client_id(), kept ? "dev-u2" : "") << m.content();
    }
    return 0;
  });
  EXPECT_EQ(Cached("im-long").size(), 3u);
}

TEST_F(XmppClientTest, WhatTheClientCannotReadIsDroppedAndTheSessionGoesOn) {
  KnowIm("im-odd", "u2");
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  const std::string me = "u1@" + Domain();
  u2->SendRaw("<message type='normal' to='" + me + "'><body>no type we know</body></message>");
  u2->SendRaw("<message type='chat' to='" + me +
              "'><body>odd</body><zr_tt>7</zr_tt><tstamp>1e400</tstamp><zr_type>x</zr_type>"
              "</message>");
  u2->SendRaw("<message type='chat' to='" + me + "' client_message_id='" + std::string(5000, '9') +
              "' client_id='dev1'><body>not an echo</body><zr_tt>2"
              "</zr_tt><zr_sid>im-odd</zr_sid></message>");
  u2->SendRaw("<presence to='" + me + "'><show>sleeping</show></presence>");
  u2->SendRaw("<iq type='set' id='x1' to='" + me + "/dev1'><query xmlns='urn:nowhere'/></iq>");
  u2->SendRaw(Stanza("chat", me, NewTrackingId(), "dev-u2", "still here", "im-odd"));
  ASSERT_TRUE(
      recorder_.WaitUntil([](Recorder& r) { return HasMessageWith(r.direct_, "still here"); }));
  EXPECT_EQ(client.connection_state(), ConnectionStateHandler::kConnected);
  recorder_.Read([](Recorder& r) {
    EXPECT_FALSE(HasMessageWith(r.messages_, "no type we know"));
    // An unknown conversation kind: the server's address makes it u2's direct message.
    EXPECT_TRUE(HasMessageWith(r.direct_, "odd"));
    EXPECT_TRUE(HasMessageWith(r.direct_, "not an echo"));
    for (const auto& status : r.statuses_) EXPECT_NE(status.first, "u2");
    return 0;
  });
}

TEST_F(XmppClientTest, PresenceReachesEveryoneAndTheOwnEchoAnswersTheSender) {
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));

  Calls<bool> sent;
  client.SendPresence(User::kStatusOnline, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_TRUE(sent.at(0));
  EXPECT_NE(u2->WaitFor([](const gloox::Tag& tag) {
    const gloox::Tag* priority = tag.findChild("priority");
    return tag.name() == "presence" && tag.findAttribute("from").rfind("u1@", 0) == 0 && priority &&
           priority->cdata() == "5";
  }),
            nullptr);

  u2->SendRaw("<presence><priority>5</priority><show>away</show></presence>");
  u2->SendRaw("<presence><show>away</show></presence>");
  u2->SendRaw("<presence><show>busy</show></presence>");
  u2->SendRaw("<presence type='unavailable'/>");
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    int n = 0;
    for (const auto& s : r.statuses_) n += s.first == "u2";
    return n >= 4;
  }));
  recorder_.Read([](Recorder& r) {
    std::vector<User::Status> from_u2;
    bool own = false;
    for (const auto& s : r.statuses_) {
      if (s.first == "u2") from_u2.push_back(s.second);
      own = own || (s.first == "u1" && s.second == User::kStatusOnline);
    }
    EXPECT_EQ(from_u2, (std::vector<User::Status>{User::kStatusOnline, User::kStatusAway,
                                                  User::kStatusBusy, User::kStatusOffline}));
    EXPECT_TRUE(own) << "the user's own presence reaches the handlers too";
    return 0;
  });
  client_->Shutdown();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(XmppClientTest, APingIsAnsweredAndOneWithoutALinkFailsAfterTheWait) {
  XmppClient& client = NewClient();
  client.set_reply_wait(1);
  Calls<bool> unanswered;
  client.SendPing(Into(&unanswered));
  ASSERT_TRUE(unanswered.WaitFor(1));
  EXPECT_FALSE(unanswered.at(0));

  ASSERT_TRUE(Connected(client));
  Calls<bool> answered;
  client.SendPing(Into(&answered));
  client.SendPing(Into(&answered));  // two in one second keep their own ids
  ASSERT_TRUE(answered.WaitFor(2));
  EXPECT_TRUE(answered.at(0));
  EXPECT_TRUE(answered.at(1));
}

TEST_F(XmppClientTest, StoppingWhileConnectingOrWithSendsPendingIsPromptAndFailsTheSends) {
  FaultProxy proxy(peer_->port());
  proxy.SetSilent(true);
  peer_->PointCoreAt(proxy.port());
  XmppClient& client = NewClient(/*connect_timeout=*/60);
  ConnectCalls connected;
  client.Connect(Into(&connected));
  SendCalls sent;
  for (int i = 0; i < 3; ++i) {
    const std::string id = NewTrackingId();
    client.SendStanza(OwnDirectStanza("im-stop", "pending", id), id, Into(&sent));
  }
  // Installed, then replaced: the replaced one is stopped before ResetShared returns.
  XmppClient::ResetShared(client_);
  EXPECT_TRUE(FinishesWithin([] { XmppClient::ResetShared(std::make_shared<XmppClient>()); }));
  // The connect request is dropped; every send has its outcome, once.
  EXPECT_EQ(connected.size(), 0u);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_FALSE(sent.at(i).first);

  // A stopped client refuses at once, each callback still called once.
  ConnectCalls refused;
  client.Connect(Into(&refused));
  ASSERT_TRUE(refused.WaitFor(1));
  EXPECT_FALSE(refused.at(0).first);
  SendCalls refused_send;
  client.SendStanza("<message/>", NewTrackingId(), Into(&refused_send));
  ASSERT_TRUE(refused_send.WaitFor(1));
  EXPECT_FALSE(refused_send.at(0).first);

  EXPECT_TRUE(FinishesWithin([this] { client_.reset(); }));
  EXPECT_TRUE(FinishesWithin([] { XmppClient::ResetShared(nullptr); }));
}

TEST_F(XmppClientTest, ThePasswordNeverReachesTheLog) {
  const std::string password = "Secret-Pa55word-4711";
  peer_->AddUser({"u3", password});
  const std::string log_file = (dir_.path() / "stdout.log").string();
  // The log writes to standard output: catch it in a file while the client works.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  bool connected;
  {
    XmppClient client;
    client.Setup("u3@" + Domain(), password, "dev3");
    connected = Connected(client);
    XmppClient wrong;
    wrong.Setup("u3@" + Domain(), password + "x", "dev3");
    wrong.set_connect_timeout(1);
    Connected(wrong);
  }
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  EXPECT_TRUE(connected);
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("XMPP server connected"), std::string::npos);
  EXPECT_EQ(text.str().find("Pa55word"), std::string::npos);
}

TEST_F(XmppClientTest, MessageTextsReachTheLogOnlyWhenContentsMayBeLogged) {
  KnowIm("im-log", "u2");
  auto u2 = Bare("u2", "pw2");
  XmppClient& client = NewClient();
  ASSERT_TRUE(Connected(client));
  for (const bool contents : {false, true}) {
    SCOPED_TRACE(contents ? "contents logged" : "contents kept out");
    ombrel::SetLogContents(contents);
    const std::string received = "received-text-" + NewTrackingId();
    const std::string sent_text = "sent-text-" + NewTrackingId();
    testing::internal::CaptureStdout();
    u2->SendRaw(Stanza("chat", "u1@" + Domain(), NewTrackingId(), "dev-u2", received, "im-log"));
    const std::string tracking_id = NewTrackingId();
    SendCalls sent;
    client.SendStanza(OwnDirectStanza("im-log", sent_text, tracking_id), tracking_id, Into(&sent));
    const bool answered = sent.WaitFor(1);
    const bool arrived =
        recorder_.WaitUntil([&](Recorder& r) { return HasMessageWith(r.direct_, received); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(arrived);
    EXPECT_NE(out.find("Recv "), std::string::npos) << "the stanza is still noted";
    EXPECT_EQ(out.find(received) != std::string::npos, contents) << out;
    EXPECT_EQ(out.find(sent_text) != std::string::npos, contents) << out;
  }
  ombrel::SetLogContents(false);
}

TEST_F(XmppClientTest, AClientReleasedFromItsOwnCallbackEndsCleanly) {
  auto client = std::make_shared<XmppClient>();
  client->Setup("u1@" + Domain(), "pw1", "dev1");
  XmppClient::ResetShared(client);
  std::promise<void> done;
  client->Connect([&done](bool, XmppClient::AuthResult) {
    // The last reference goes on the client's own thread.
    XmppClient::ResetShared(nullptr);
    done.set_value();
  });
  client.reset();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(XmppClient::Shared(), nullptr);
}

// A handler that blocks inside its call until released.
class BlockingUnreadHandler : public ombrel::NumUnreadHandler {
 public:
  void HandleNumUnread(const std::string&, ombrel::_NumUnread) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [this] { return entered_; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool entered_ = false;
  bool released_ = false;
};

TEST(XmppClientHandlers, RemovalWaitsForACallInProgressOnAnotherThread) {
  XmppClient client;
  BlockingUnreadHandler handler;
  client.AddNumUnreadHandler(&handler);
  auto call =
      std::async(std::launch::async, [&] { client.SetNumUnread("removal-probe", 1, 1, true); });
  ASSERT_TRUE(handler.WaitEntered());
  auto removal = std::async(std::launch::async, [&] { client.RemoveNumUnreadHandler(&handler); });
  // While the call is running, removal cannot have returned.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler.Release();
  EXPECT_EQ(removal.wait_for(kWaitLimit), std::future_status::ready);
  call.get();
  // Removed: the next change is stored but reaches nobody.
  client.SetNumUnread("removal-probe", 0, 0, true);
  EXPECT_EQ(handler.calls(), 1);
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("removal-probe"),
            ombrel::_NumUnread{});
}

}  // namespace
