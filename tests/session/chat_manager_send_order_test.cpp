// What the sender of a message finds in the cache when its callback is called: the local
// copy is written while the stanza travels, and the echo replaces it in one step before the
// callback, so a caller told "delivered" finds the echo alone (with no queue row): a run
// killed then leaves no copy to be failed and queued at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/xmpp_client.h"
#include "tests/session/settles.h"
#include "tests/support/calls.h"
#include "tests/support/chat_cache.h"
#include "tests/support/default_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::Calls;
using ombreltest::XmppPeer;
using Messages = std::vector<std::unique_ptr<Message>>;

// What one callback saw of the cache, taken inside the callback.
struct Seen {
  bool ok = false;
  std::string im_id;
  std::string echo_id;
  std::string tracking_id;
  std::vector<std::string> conversation;           // ids, in time order
  std::vector<std::pair<std::string, int>> queue;  // ids and states
  std::vector<int> states;                         // of the conversation's rows
};

std::vector<std::string> Ids(const Messages& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m->message_id());
  return ids;
}

class ChatSendOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xmpp_peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}}); }
  static void TearDownTestSuite() {
    delete xmpp_peer_;
    xmpp_peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    chat_ = ChatManager::DefaultManager();
    ASSERT_NE(chat_, nullptr);
    xmpp_peer_->PointCoreAt(xmpp_peer_->port());
    xmpp_ = XmppClient::Shared();
    ASSERT_NE(xmpp_, nullptr);
    xmpp_->set_connect_timeout(30);
  }

  void TearDown() override {
    if (xmpp_) xmpp_->Shutdown();
    xmpp_.reset();
    XmppClient::ResetShared(nullptr);
    Director::ResetDefaultDirector(nullptr);
  }

  bool Connect() {
    auto connected = std::make_shared<std::promise<bool>>();
    xmpp_->Connect([connected](bool ok, XmppClient::AuthResult) { connected->set_value(ok); });
    std::future<bool> done = connected->get_future();
    return done.wait_for(ombreltest::kWaitLimit) == std::future_status::ready && done.get();
  }

  // A send whose callback records what the cache holds at that moment.
  void Send(const std::string& im_id, const std::string& text, Calls<Seen>* seen) {
    std::unique_ptr<Message> message = Message::TextMessageForIM(im_id, "u2", text);
    const std::string tracking_id = message->client_tracking_id();
    const ChatManager* chat = chat_;
    chat_->SendMessageW(
        *message, [chat, im_id, tracking_id, seen](bool ok, std::unique_ptr<Message> echo) {
          Seen s;
          s.ok = ok;
          s.im_id = im_id;
          s.tracking_id = tracking_id;
          if (echo) s.echo_id = echo->message_id();
          for (const auto& m : ombreltest::AllCachedMessages(*chat, im_id)) {
            s.conversation.push_back(m->message_id());
            s.states.push_back(m->state());
          }
          for (const auto& m :
               chat->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages)) {
            s.queue.emplace_back(m->message_id(), m->state());
          }
          seen->Add(std::move(s));
        });
  }

  // Whether the conversation holds the echo of the send and not its local copy, and the
  // queue no row of it.
  bool HoldsTheEchoAlone(const Seen& s) const {
    const std::string local_id = "local_" + s.tracking_id;
    bool echo = false;
    for (const auto& m : ombreltest::AllCachedMessages(*chat_, s.im_id)) {
      if (m->message_id() == local_id) return false;
      echo = echo || m->message_id() == s.echo_id;
    }
    for (const auto& m :
         chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages)) {
      if (m->message_id() == local_id) return false;
    }
    return echo;
  }

  static XmppPeer* xmpp_peer_;
  ombreltest::TempDir dir_;
  ChatManager* chat_ = nullptr;
  std::shared_ptr<XmppClient> xmpp_;
};

XmppPeer* ChatSendOrderTest::xmpp_peer_ = nullptr;

TEST_F(ChatSendOrderTest, TheCallerToldDeliveredFindsTheEchoStoredAndItsCopyGone) {
  ASSERT_TRUE(Connect());
  constexpr int kSends = 20;
  Calls<Seen> seen;
  // One at a time and then a burst, so that echoes also meet copies still being written.
  for (int i = 0; i < kSends / 2; ++i) {
    Send("im-order", "one by one " + std::to_string(i), &seen);
    ASSERT_TRUE(seen.WaitFor(static_cast<size_t>(i + 1)));
    const Seen s = seen.at(static_cast<size_t>(i));
    EXPECT_TRUE(ombreltest::Settles([&] { return HoldsTheEchoAlone(s); }))
        << "the echo takes the place of " << s.tracking_id << "'s local copy";
  }
  for (int i = kSends / 2; i < kSends; ++i) Send("im-order", "burst " + std::to_string(i), &seen);
  ASSERT_TRUE(seen.WaitFor(kSends));

  for (size_t i = 0; i < kSends; ++i) {
    const Seen s = seen.at(i);
    SCOPED_TRACE(s.tracking_id);
    ASSERT_TRUE(s.ok);
    ASSERT_FALSE(s.echo_id.empty());
    const std::string local_id = "local_" + s.tracking_id;
    const auto count = [&](const std::string& id) {
      return std::count(s.conversation.begin(), s.conversation.end(), id);
    };
    EXPECT_EQ(count(s.echo_id), 1) << "the echo is stored before the caller hears";
    EXPECT_EQ(count(local_id), 0) << "the local copy is gone before the caller hears";
    const bool queued = std::any_of(s.queue.begin(), s.queue.end(),
                                    [&](const auto& row) { return row.first == local_id; });
    EXPECT_FALSE(queued) << "the queue row goes with the copy";
  }

  // Right after, everything settled: every message once, under its server id, and nothing
  // queued.
  for (size_t i = 0; i < kSends; ++i) {
    const Seen s = seen.at(i);
    EXPECT_TRUE(ombreltest::Settles([&] { return HoldsTheEchoAlone(s); })) << s.tracking_id;
  }
  const Messages rows = ombreltest::AllCachedMessages(*chat_, "im-order");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kSends));
  for (const auto& row : rows) {
    EXPECT_EQ(row->message_id().rfind("local_", 0), std::string::npos) << row->message_id();
    EXPECT_EQ(row->state(), Message::kStateNormal);
  }
  EXPECT_TRUE(
      chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages).empty());
  xmpp_->Shutdown();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSends));
}

// The client stopped from another thread while the sender hears of its delivery: the echo
// still takes the place of the local copy, which would otherwise be sent again next time.
TEST_F(ChatSendOrderTest, AStopWhileTheSenderHearsStillStoresTheEcho) {
  ASSERT_TRUE(Connect());
  std::unique_ptr<Message> message = Message::TextMessageForIM("im-stop", "u2", "last words");
  const std::string local_id = "local_" + message->client_tracking_id();
  std::future<void> stopper;
  std::promise<bool> answered;
  std::shared_ptr<XmppClient> xmpp = xmpp_;
  chat_->SendMessageW(*message, [&](bool ok, std::unique_ptr<Message>) {
    stopper = std::async(std::launch::async, [xmpp] { xmpp->Shutdown(); });
    // Time for the stop to be asked before this callback returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answered.set_value(ok);
  });
  std::future<bool> answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(ombreltest::kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(answer.get());
  stopper.wait();

  const Messages rows = ombreltest::AllCachedMessages(*chat_, "im-stop");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0]->message_id(), local_id);
  EXPECT_EQ(rows[0]->state(), Message::kStateNormal);
  EXPECT_TRUE(
      chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages).empty());
}

// A client already stopped answers inside the send, on the sender's thread, before the local
// copy is written: the answer waits for the copy, so the caller finds it marked failed and
// queued, as when the copy was written first.
TEST_F(ChatSendOrderTest, AnAnswerGivenInsideTheSendFindsTheFailedCopy) {
  xmpp_->Shutdown();
  Calls<Seen> seen;
  Send("im-stopped", "never sent", &seen);
  ASSERT_EQ(seen.size(), 1u) << "answered before SendMessageW returned";
  const Seen s = seen.at(0);
  EXPECT_FALSE(s.ok);
  const std::string local_id = "local_" + s.tracking_id;
  EXPECT_EQ(s.conversation, std::vector<std::string>{local_id});
  EXPECT_EQ(s.states, std::vector<int>{Message::kStateLocal});
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue[0].first, local_id);

  const Messages rows = ombreltest::AllCachedMessages(*chat_, "im-stopped");
  ASSERT_EQ(Ids(rows), std::vector<std::string>{local_id});
  EXPECT_EQ(rows[0]->state(), Message::kStateLocal);
}

}  // namespace
