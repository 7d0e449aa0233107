// Sending through a link that breaks: a session of u1 sends hundreds of messages to u2
// through the fault proxy in front of Prosody while the test drops the link again and again.
// Every message must end delivered exactly once or reported failed and kept in the local
// queue. Also: a silent server noticed by the keep-alive, and sessions shut down mid-way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/xmpp_client.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/chat_cache.h"
#include "tests/support/default_session.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::ChatManager;
using ombrel::ConnectionStateHandler;
using ombrel::Director;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::BareXmppClient;
using ombreltest::FaultProxy;
using ombreltest::kWaitLimit;
using ombreltest::XmppPeer;
using std::chrono::seconds;
using Messages = std::vector<std::unique_ptr<Message>>;

constexpr int kMessages = 300;  // sent while the link is dropped now and then
constexpr int kSendsPerDrop = 50;
constexpr size_t kHeld = 10;  // then sent into a link that stays silent too long
constexpr int kTotal = kMessages + static_cast<int>(kHeld);
// The server ends a client's stream at a larger stanza (the least Prosody allows).
constexpr int kServerStanzaLimit = 10000;

// Failures and connection states, as the session's handlers see them.
class Recorder : public ombrel::MessageHandler,
                 public ombrel::ConnectionStateHandler,
                 public ombreltest::Records<Recorder> {
 public:
  void HandleMessage(const Message& m) override {
    Record([&] { received_.push_back(m.content()); });
  }
  void HandleMessageFailure(const std::string& id) override {
    Record([&] { failures_.push_back(id); });
  }
  void HandleConnectionState(int state) override {
    Record([&] { states_.push_back(state); });
  }
  int CountOf(int state) const {
    int n = 0;
    for (int s : states_) n += s == state;
    return n;
  }

  std::vector<std::string> received_;  // contents of other members' messages
  std::vector<std::string> failures_;
  std::vector<int> states_;
};

// Every call of every send callback, by message.
class Ledger {
 public:
  struct Call {
    bool ok;
    std::string server_id;
  };

  explicit Ledger(size_t messages) : calls_(messages) {}

  ChatManager::SendCallback CallbackFor(size_t index) {
    return [this, index](bool ok, std::unique_ptr<Message> echo) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_[index].push_back({ok, echo ? echo->message_id() : std::string()});
      changed_.notify_all();
    };
  }
  // Until each message from `begin` to before `end` has been answered at least once.
  bool WaitAnswered(size_t begin, size_t end, seconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::all_of(calls_.begin() + static_cast<ptrdiff_t>(begin),
                         calls_.begin() + static_cast<ptrdiff_t>(end),
                         [](const std::vector<Call>& c) { return !c.empty(); });
    });
  }
  std::vector<std::vector<Call>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<Call>> calls_;
};

// Runs fn on another thread and answers whether it returned within the limit.
bool FinishesWithin(std::function<void()> fn, seconds limit = seconds(15)) {
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(limit) == std::future_status::ready;
}

class MessagingReliabilityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}}, 1800, true, kServerStanzaLimit);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { StartSession(); }

  void TearDown() override {
    xmpp_.reset();
    XmppClient::ResetShared(nullptr);  // joins the client's thread
    Director::ResetDefaultDirector(nullptr);
    proxy_.reset();
    ombrel::TransportConfig::Reset();
  }

  // A session of u1 (device dev1) on a cache in the test's folder, its XMPP client pointed
  // at a new proxy in front of the server.
  void StartSession() {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    chat_ = ChatManager::DefaultManager();
    ASSERT_NE(chat_, nullptr);
    proxy_ = std::make_unique<FaultProxy>(server_->port());
    server_->PointCoreAt(proxy_->port());
    xmpp_ = XmppClient::Shared();
    ASSERT_NE(xmpp_, nullptr);
    xmpp_->set_connect_timeout(30);
    chat_->AddMessageHandler(&recorder_);
    xmpp_->AddConnectionStateHandler(&recorder_);
  }

  bool Connect() {
    std::promise<bool> connected;
    auto future = connected.get_future();
    xmpp_->Connect([&connected](bool ok, XmppClient::AuthResult) { connected.set_value(ok); });
    return future.wait_for(kWaitLimit) == std::future_status::ready && future.get();
  }

  // Straight to the server: only u1's link breaks.
  std::unique_ptr<BareXmppClient> Bare(const std::string& uid, const std::string& password) {
    return server_->ConnectedClient(uid, password);
  }

  Messages All(const std::string& channel_id) const {
    return ombreltest::AllCachedMessages(*chat_, channel_id);
  }

  static XmppPeer* server_;
  ombreltest::TempDir dir_;
  ChatManager* chat_ = nullptr;
  std::unique_ptr<FaultProxy> proxy_;
  std::shared_ptr<XmppClient> xmpp_;
  Recorder recorder_;
};

XmppPeer* MessagingReliabilityTest::server_ = nullptr;

TEST_F(MessagingReliabilityTest, EverySendAcrossDroppedLinksEndsDeliveredOnceOrReportedFailed) {
  auto u2 = Bare("u2", "pw2");
  xmpp_->set_reply_wait(1);
  xmpp_->set_reconnect_delay(1);
  ASSERT_TRUE(Connect());
  xmpp_->set_connect_timeout(4);

  const std::string conversation = "im-reliable";
  std::vector<std::unique_ptr<Message>> messages;
  Ledger ledger(kTotal + 1);
  auto send = [&](int i) {
    messages.push_back(Message::TextMessageForIM(conversation, "u2", "note " + std::to_string(i)));
    chat_->SendMessageW(*messages.back(), ledger.CallbackFor(i));
  };
  int links = 1;
  auto wait_for_link = [&] {
    ++links;
    return recorder_.WaitUntil([links](Recorder& r) {
      return r.CountOf(ConnectionStateHandler::kConnected) >= links - 1;
    });
  };

  for (int i = 0; i < kMessages; ++i) {
    send(i);
    const int round = i / kSendsPerDrop;
    const int in_round = i % kSendsPerDrop;
    // Every other round, the second half is held in the link before it breaks: those never
    // reached the server. Otherwise the link breaks under whatever is on its way, in either
    // direction.
    if (round % 2 == 0 && in_round == kSendsPerDrop / 2) proxy_->SetSilent(true);
    if (in_round == kSendsPerDrop - 1) {
      proxy_->Drop();
      proxy_->Pass();
      ASSERT_TRUE(wait_for_link()) << "no new link after round " << round;
    }
  }

  ASSERT_TRUE(ledger.WaitAnswered(0, kMessages, seconds(60))) << "a send was never answered";

  // Held longer than the connect time-out: these fail first, whatever happens to them later.
  proxy_->SetSilent(true);
  for (int i = kMessages; i < kTotal; ++i) send(i);
  ASSERT_TRUE(ledger.WaitAnswered(kMessages, kTotal));
  proxy_->Pass();
  ASSERT_TRUE(wait_for_link());

  // A last message through the healthy link: once its echo is back, nothing sent earlier
  // can still be echoed (the server answers a link in order, and broken links are gone).
  auto marker = Message::TextMessageForIM(conversation, "u2", "marker");
  chat_->SendMessageW(*marker, ledger.CallbackFor(kTotal));
  ASSERT_TRUE(ledger.WaitAnswered(kTotal, kTotal + 1));
  ASSERT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "client_message_id",
                                               marker->client_tracking_id())),
            nullptr);
  xmpp_->Shutdown();  // nothing calls back after this

  const std::vector<std::vector<Ledger::Call>> calls = ledger.Snapshot();
  ASSERT_EQ(calls[kTotal].size(), 1u);
  ASSERT_TRUE(calls[kTotal][0].ok);

  std::map<std::string, int> received;  // tracking id -> copies u2 got
  for (const auto& stanza : u2->Received()) {
    if (stanza->name() == "message") ++received[stanza->findAttribute("client_message_id")];
  }
  std::map<std::string, std::vector<const Message*>> rows_by_content;
  const Messages rows = All(conversation);
  for (const auto& row : rows) rows_by_content[row->content()].push_back(row.get());
  std::set<std::string> queued;
  for (const auto& m :
       chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages)) {
    queued.insert(m->message_id());
  }
  std::map<std::string, int> failure_reports;
  recorder_.Read([&](Recorder& r) {
    for (const std::string& id : r.failures_) ++failure_reports[id];
    return 0;
  });

  int delivered = 0, failed = 0, settled_late = 0, duplicated_at_u2 = 0;
  for (int i = 0; i < kTotal; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::string tracking_id = messages[i]->client_tracking_id();
    const std::string local_id = "local_" + tracking_id;
    const std::vector<Ledger::Call>& answers = calls[i];
    ASSERT_FALSE(answers.empty()) << "lost silently";
    int successes = 0, failures = 0;
    for (const auto& a : answers) (a.ok ? successes : failures)++;
    ASSERT_LE(successes, 1) << "acknowledged twice";
    ASSERT_LE(failures, 1) << "failed twice";
    if (failures == 1) {
      ASSERT_FALSE(answers[0].ok) << "a failure after the acknowledgement";
    }
    if (i >= kMessages) {
      EXPECT_EQ(failures, 1) << "a held message was not reported";
    }
    EXPECT_EQ(failure_reports[tracking_id], failures);

    const std::vector<const Message*>& stored = rows_by_content["note " + std::to_string(i)];
    ASSERT_EQ(stored.size(), 1u) << "stored " << stored.size() << " times";
    if (received[tracking_id] > 1) ++duplicated_at_u2;
    if (successes == 1) {
      ++delivered;
      if (failures == 1) ++settled_late;
      const std::string server_id = answers.back().server_id;
      EXPECT_FALSE(server_id.empty());
      EXPECT_EQ(stored[0]->message_id(), server_id);
      EXPECT_EQ(stored[0]->state(), Message::kStateNormal);
      EXPECT_EQ(queued.count(local_id), 0u);
      EXPECT_GE(received[tracking_id], 1) << "acknowledged but never reached u2";
    } else {
      ++failed;
      EXPECT_EQ(stored[0]->message_id(), local_id);
      EXPECT_EQ(stored[0]->state(), Message::kStateLocal);
      EXPECT_EQ(queued.count(local_id), 1u) << "a failed message left the queue";
    }
  }
  EXPECT_EQ(rows.size(), static_cast<size_t>(kTotal) + 1);  // nothing else was stored
  EXPECT_EQ(static_cast<int>(queued.size()), failed);
  EXPECT_EQ(delivered + failed, kTotal);

  const std::string summary = "delivered " + std::to_string(delivered) + " (late " +
                              std::to_string(settled_late) + "), failed " + std::to_string(failed) +
                              ", duplicates received by u2 " + std::to_string(duplicated_at_u2) +
                              ", links " + std::to_string(proxy_->connections_accepted()) +
                              ", drops " + std::to_string(kMessages / kSendsPerDrop);
  std::printf("reliability: %s\n", summary.c_str());
  RecordProperty("summary", summary);
}

TEST_F(MessagingReliabilityTest, ATextLargerThanOneMessageTakesIsRefusedBeforeItIsSent) {
  auto u2 = Bare("u2", "pw2");
  ASSERT_TRUE(Connect());
  const std::string huge(1024 * 1024, 'x');
  EXPECT_FALSE(ChatManager::TextFits(huge));
  auto message = Message::TextMessageForIM("im-huge", "u2", huge);
  ombreltest::Calls<bool> sent;
  chat_->SendMessageW(*message, [&sent](bool ok, std::unique_ptr<Message>) { sent.Add(ok); });
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0));
  EXPECT_TRUE(All("im-huge").empty());

  // A message after it is the first u2 gets, on the first link.
  auto marker = Message::TextMessageForIM("im-huge", "u2", "marker");
  chat_->SendMessageW(*marker, [](bool, std::unique_ptr<Message>) {});
  ASSERT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "client_message_id",
                                               marker->client_tracking_id())),
            nullptr);
  for (const auto& stanza : u2->Received()) {
    EXPECT_NE(stanza->findAttribute("client_message_id"), message->client_tracking_id());
  }
  EXPECT_EQ(proxy_->connections_accepted(), 1);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(MessagingReliabilityTest, AMessageTheServerEndsTheLinkForFailsAfterABoundedFewLinks) {
  server_->SetChannelMembers("c-meanwhile", {"u1", "u2"});
  ombreltest::KnowChannel("c-meanwhile");
  auto u2 = Bare("u2", "pw2");
  ASSERT_TRUE(Connect());

  // Within what one message may carry, far beyond the stanza this server takes: it closes
  // the stream each time the message arrives.
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "长";
  ASSERT_TRUE(ChatManager::TextFits(big));
  ASSERT_GT(big.size(), static_cast<size_t>(kServerStanzaLimit));
  auto message = Message::TextMessageForIM("im-big", "u2", big);
  ombreltest::Calls<bool> sent;
  chat_->SendMessageW(*message, [&sent](bool ok, std::unique_ptr<Message>) { sent.Add(ok); });

  // Meanwhile u2 writes to a channel both are in. A message the server could not hand over
  // (u1 between links) is written again under the same id, until u1 has it.
  constexpr int kMeanwhile = 15;
  for (int i = 0; i < kMeanwhile; ++i) {
    const std::string body = "meanwhile " + std::to_string(i);
    const std::string stanza =
        "<message type='groupchat' to='c-meanwhile@channel." + server_->domain() +
        "' client_message_id='m" + std::to_string(i) + "' client_id='dev2'><body>" + body +
        "</body><zr_ft>1</zr_ft><zr_tt>1</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client>"
        "<zr_mk>0</zr_mk><zr_ac/><zr_sid/></message>";
    const auto has_it = [&body](Recorder& r) {
      return std::find(r.received_.begin(), r.received_.end(), body) != r.received_.end();
    };
    bool arrived = false;
    for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
      u2->SendRaw(stanza);
      arrived = recorder_.WaitUntil(has_it, seconds(1));
    }
    ASSERT_TRUE(arrived) << body;
  }

  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0));
  EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
    return std::count(r.failures_.begin(), r.failures_.end(), message->client_tracking_id()) == 1;
  }));
  // The text stays with its failed copy.
  const Messages rows = All("im-big");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->content(), big);
  EXPECT_EQ(rows[0]->state(), Message::kStateLocal);

  // The link that came back stays: a message after it is echoed on it.
  ombreltest::Calls<bool> marker;
  chat_->SendMessageW(*Message::TextMessageForIM("im-big", "u2", "after"),
                      [&marker](bool ok, std::unique_ptr<Message>) { marker.Add(ok); });
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_TRUE(marker.at(0));
  // The first link and one for each of the few times the message went out again.
  EXPECT_LE(proxy_->connections_accepted(), 4);
  recorder_.Read([&](Recorder& r) {
    for (int i = 0; i < kMeanwhile; ++i) {
      const std::string body = "meanwhile " + std::to_string(i);
      EXPECT_EQ(std::count(r.received_.begin(), r.received_.end(), body), 1) << body;
    }
    return 0;
  });
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(MessagingReliabilityTest, AServerThatFallsSilentIsNoticedByTheKeepAlive) {
  xmpp_->set_ping_period(1);
  xmpp_->set_reply_wait(1);
  xmpp_->set_reconnect_delay(1);
  ASSERT_TRUE(Connect());

  proxy_->SetSilent(true);
  ASSERT_TRUE(recorder_.WaitUntil(
      [](Recorder& r) { return r.CountOf(ConnectionStateHandler::kReconnecting) >= 1; }));
  proxy_->Pass();
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return !r.states_.empty() && r.states_.back() == ConnectionStateHandler::kConnected;
  }));
  recorder_.Read([](Recorder& r) {
    // Unreachable, an attempt made, back: the attempt comes before the connection.
    const auto first_attempt =
        std::find(r.states_.begin(), r.states_.end(), ConnectionStateHandler::kReconnecting);
    EXPECT_NE(std::find(first_attempt, r.states_.end(), ConnectionStateHandler::kConnected),
              r.states_.end());
    EXPECT_EQ(r.states_.front(), ConnectionStateHandler::kDisconnected);
    return 0;
  });

  // The session works again.
  std::promise<bool> sent;
  auto future = sent.get_future();
  chat_->SendMessageW(*Message::TextMessageForIM("im-back", "u2", "after the silence"),
                      [&sent](bool ok, std::unique_ptr<Message>) { sent.set_value(ok); });
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(All("im-back").size(), 1u);
}

TEST_F(MessagingReliabilityTest, ASessionShutDownWhileConnectingOrSendingEndsPromptly) {
  struct Case {
    const char* what;
    bool silent;          // the server never answers: still connecting
    bool director_first;  // the session's cache goes before its XMPP client
  };
  const Case cases[] = {
      {"connecting, client first", true, false},
      {"connecting, session first", true, true},
      {"sending, client first", false, false},
      {"sending, session first", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!xmpp_) StartSession();
    ASSERT_FALSE(HasFatalFailure());
    proxy_->SetSilent(c.silent);
    xmpp_->set_connect_timeout(60);
    if (c.silent) {
      xmpp_->Connect([](bool, XmppClient::AuthResult) {});
    } else {
      ASSERT_TRUE(Connect());
    }
    Ledger ledger(40);
    for (int i = 0; i < 40; ++i) {
      chat_->SendMessageW(
          *Message::TextMessageForIM("im-stop", "u2", "pending " + std::to_string(i)),
          ledger.CallbackFor(i));
    }
    xmpp_.reset();
    EXPECT_TRUE(FinishesWithin([&] {
      if (c.director_first) Director::ResetDefaultDirector(nullptr);
      XmppClient::ResetShared(nullptr);
      Director::ResetDefaultDirector(nullptr);
    }));
    chat_ = nullptr;
    // A stopped client drops what still waits; whatever was answered was answered once.
    for (const auto& answers : ledger.Snapshot()) EXPECT_LE(answers.size(), 1u);
    proxy_.reset();
  }
}

}  // namespace
