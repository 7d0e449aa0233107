// Unread counters of the real core against the real XMPP server: messages of another user
// arrive on the receive thread while the user marks the conversation read from another
// thread, and no mark-read is undone and no message is counted twice or lost.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/im.h"
#include "core/model/message.h"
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
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace ombrel {
// Failures show the two counters, not their bytes.
static void PrintTo(const _NumUnread& counts, std::ostream* out) {
  *out << "{" << counts.show << ", " << counts.unread << "}";
}
}  // namespace ombrel

namespace {

using ombrel::_NumUnread;
using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::kWaitLimit;
using ombreltest::XmppPeer;

constexpr char kRace[] = "im-race";
constexpr char kMarker[] = "im-marker";

// A direct message from u2 to u1 in IM im_id, in the form the service's clients write.
std::string DirectStanza(const std::string& im_id, const std::string& body) {
  return "<message type='chat' to='u1@" + ombrel::kXmppDomain + "' client_message_id='" +
         std::to_string(ombrel::UniqueTimestamp()) + "' client_id='dev-u2'><body>" + body +
         "</body><zr_ft>1</zr_ft><zr_tt>2</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client>"
         "<zr_mk>0</zr_mk><zr_ac/><zr_sid>" +
         im_id + "</zr_sid></message>";
}

_NumUnread Counters(const std::string& id) {
  return ombrel::MemoryCache::SharedCache()->NumUnreadInChannel(id);
}

// Marks kRace read on its own thread, as the window does from the UI thread, whenever the
// receive thread asks it to, and records the counters each mark-read found.
class MarkReader {
 public:
  MarkReader() : thread_([this] { Run(); }) {}
  ~MarkReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Asks for one mark-read and waits until it is done.
  bool MarkReadNow() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int asked = ++asked_;
    changed_.notify_all();
    return changed_.wait_for(lock, kWaitLimit, [&] { return done_ >= asked || stop_; }) &&
           done_ >= asked;
  }

  std::vector<_NumUnread> found() {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || done_ < asked_; });
      if (stop_) return;
      lock.unlock();
      const _NumUnread before = Counters(kRace);
      const bool marked = ChatManager::DefaultManager()->MarkReadCursorForChannelInCache(
          kRace, std::numeric_limits<int64_t>::max(), /*notify=*/true);
      lock.lock();
      EXPECT_TRUE(marked);
      found_.push_back(before);
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  int done_ = 0;
  bool stop_ = false;
  std::vector<_NumUnread> found_;
  std::thread thread_;
};

// Every tenth message of kRace, the user marks the conversation read while the receive
// thread is between seeing the message and counting it: the moment a counter update that
// reads, adds and writes back would undo the mark-read.
class Recorder : public ombrel::MessageHandler,
                 public ombrel::NumUnreadHandler,
                 public ombreltest::Records<Recorder> {
 public:
  explicit Recorder(MarkReader* reader) : reader_(reader) {}

  void HandleMessage(const Message&) override {}
  void HandleChannelMessage(const Message&) override {}
  void HandleMessageFailure(const std::string&) override {}
  void HandleDirectMessage(const Message& m) override {
    if (m.ChannelID() != kRace) return;
    int arrived = 0;
    Record([&] { arrived = ++arrived_; });
    if (arrived % 10 == 0) {
      EXPECT_TRUE(reader_->MarkReadNow());
    }
  }
  void HandleNumUnread(const std::string& id, _NumUnread counts) override {
    Record([&] {
      last_[id] = counts;
      if (id == kMarker) ++markers_;
    });
  }

  int arrived_ = 0;
  int markers_ = 0;
  std::map<std::string, _NumUnread> last_;  // the last counters delivered, by conversation

 private:
  MarkReader* reader_;
};

class UnreadCountersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    server_->PointCoreAt(server_->port());
    chat_ = ChatManager::DefaultManager();
    ASSERT_NE(chat_, nullptr);
    // Direct messages count only in a conversation the user has with their sender.
    for (const char* im : {kRace, kMarker}) {
      ASSERT_TRUE(ombrel::IMManager::DefaultManager()->InsertImIntoCache(
          ombrel::IM(im, "u1", "u2", "u1", 1600000000, false), 1));
    }
    chat_->AddMessageHandler(&recorder_);
    chat_->AddNumUnreadHandler(&recorder_);
    std::promise<bool> connected;
    auto future = connected.get_future();
    XmppClient::Shared()->Connect(
        [&connected](bool ok, XmppClient::AuthResult) { connected.set_value(ok); });
    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_TRUE(future.get());
  }

  void TearDown() override {
    XmppClient::ResetShared(nullptr);  // joins the receive thread before the recorder goes
    Director::ResetDefaultDirector(nullptr);
    ombrel::TransportConfig::Reset();
  }

  // Sends a message to kMarker and waits until the core has counted it: the receive thread
  // handles one stanza after another, so every message u2 sent before it is counted too.
  bool MarkerCounted(ombreltest::BareXmppClient& u2) {
    const int markers = recorder_.Read([](Recorder& r) { return r.markers_; });
    u2.SendRaw(DirectStanza(kMarker, "marker"));
    return recorder_.WaitUntil([&](Recorder& r) { return r.markers_ > markers; });
  }

  static XmppPeer* server_;
  ombreltest::TempDir dir_;
  MarkReader reader_;
  Recorder recorder_{&reader_};
  ChatManager* chat_ = nullptr;
};

XmppPeer* UnreadCountersTest::server_ = nullptr;

TEST_F(UnreadCountersTest, MarkingReadWhileMessagesArriveIsNeverUndoneAndCountsEachMessageOnce) {
  constexpr int kMessages = 305;
  auto u2 = server_->ConnectedClient("u2", "pw2");
  ASSERT_NE(u2, nullptr);
  for (int i = 1; i <= kMessages; ++i) u2->SendRaw(DirectStanza(kRace, "m" + std::to_string(i)));
  ASSERT_TRUE(MarkerCounted(*u2));
  ASSERT_EQ(recorder_.Read([](Recorder& r) { return r.arrived_; }), kMessages);

  // Each mark-read found the messages since the one before it, counted once: nine before
  // the first, then ten (the message the mark-read came in front of and the nine after it).
  const std::vector<_NumUnread> found = reader_.found();
  ASSERT_EQ(found.size(), static_cast<size_t>(kMessages / 10));
  EXPECT_EQ(found.front(), (_NumUnread{9, 9}));
  for (size_t i = 1; i < found.size(); ++i) {
    EXPECT_EQ(found[i], (_NumUnread{10, 10})) << "before mark-read " << i + 1;
  }
  // Message 300 and the five after the last mark-read.
  EXPECT_EQ(Counters(kRace), (_NumUnread{6, 6}));

  // After the last mark-read the counters are zero, and so is the last notification.
  ASSERT_TRUE(reader_.MarkReadNow());
  EXPECT_EQ(Counters(kRace), (_NumUnread{}));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.last_[kRace], (_NumUnread{}));
    return 0;
  });

  // What comes later counts from there.
  u2->SendRaw(DirectStanza(kRace, "after"));
  ASSERT_TRUE(MarkerCounted(*u2));
  EXPECT_EQ(Counters(kRace), (_NumUnread{1, 1}));
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.last_[kRace], (_NumUnread{1, 1}));
    return 0;
  });
}

}  // namespace
