// Messages shown while the cache refuses writes: another process holds the file's lock longer
// than SQLite waits, or the disk is full (a file layer under SQLite that refuses to grow the
// cache's files). Each received message, sent message's copy and echo is kept and stored once
// the cache takes writes again; what it still refuses when the session ends is fetched again
// from the service at the next start. A session of u1 against Prosody and the fake service;
// u2 writes through a bare client.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/model/im.h"
#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/xmpp_client.h"
#include "tests/session/settles.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/default_session.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/now.h"
#include "tests/support/peer_test.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using nlohmann::json;
using ombrel::ChatManager;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::Calls;
using ombreltest::Rows;

constexpr char kConversation[] = "im-x";

// What reaches the session's handlers: what the user was shown.
class Shown : public ombrel::MessageHandler, public ombreltest::Records<Shown> {
 public:
  void HandleMessage(const Message& m) override {
    Record([&] {
      texts.insert(m.content());
      times[m.content()] = m.timestamp();
    });
  }
  std::set<std::string> texts;
  std::map<std::string, int64_t> times;  // the server's time of each
};

class UnstoredMessagesTest : public ombreltest::PeerAndXmppTest {
 protected:
  void SetUp() override {
    peer_->Reset();
    peer_->SetState({{"teams", {{{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}}}}});
    ASSERT_NO_FATAL_FAILURE(Start());
    u2_ = xmpp_peer_->ConnectedClient("u2", "pw2");
  }

  void TearDown() override {
    End();
    disk_.SetFull(false);
    disk_.SetCapacity(0);
  }

  // A session of u1 on device dev1 over the test's cache, connected, u2's IM in its cache
  // (stored there unless `has_im`).
  void Start(bool has_im = false) {
    const ombreltest::WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", s.token, "pw1", s.secret), cache_.path().string(), "dev1"));
    if (!has_im) {
      ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
          ombrel::IM(kConversation, "u1", "u2", "u1", 0, false), 0));
    }
    chat_ = ChatManager::DefaultManager();
    chat_->AddMessageHandler(&shown_);
    xmpp_peer_->PointCoreAt(xmpp_peer_->port());
    Calls<bool> connected;
    XmppClient::Shared()->Connect(
        [&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
    ASSERT_TRUE(connected.WaitFor(1));
    ASSERT_TRUE(connected.at(0));
  }

  // The client first (it calls the handlers), then the session: what waits is tried once more.
  void End() {
    XmppClient::ResetShared(nullptr);
    EndSession();
    chat_ = nullptr;
  }

  void FromU2(int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      u2_->SendRaw("<message type='chat' to='u1@" + xmpp_peer_->domain() + "' client_message_id='" +
                   prefix + std::to_string(i) + "' client_id='dev2'><body>" + prefix +
                   std::to_string(i) +
                   "</body><zr_ft>1</zr_ft><zr_tt>2</zr_tt><zr_type>1</zr_type>"
                   "<zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/><zr_sid>" +
                   kConversation + "</zr_sid></message>");
    }
  }

  // Sends `count` messages of u1 and waits for their echoes.
  void FromU1(int count, const std::string& prefix) {
    Calls<bool> echoed;
    for (int i = 0; i < count; ++i) {
      chat_->SendMessageW(
          *Message::TextMessageForIM(kConversation, "u2", prefix + std::to_string(i)),
          [&echoed](bool ok, std::unique_ptr<Message>) { echoed.Add(ok); });
    }
    ASSERT_TRUE(echoed.WaitFor(static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) EXPECT_TRUE(echoed.at(static_cast<size_t>(i)));
  }

  bool ShownAll(size_t count) {
    return shown_.WaitUntil([count](Shown& s) { return s.texts.size() >= count; });
  }

  // The conversation's rows on disk, each text with how often it is there, and how many are
  // local copies.
  struct Stored {
    std::map<std::string, int> texts;
    int local = 0;
    size_t queued = 0;
  };
  Stored OnDisk() const {
    Stored stored;
    const std::string db = (cache_.path() / "t1" / "u1" / "Ombrel.db").string();
    if (!ombreltest::RawDb(db).TableExists(std::string("message_") + kConversation)) return stored;
    for (const auto& row : ombreltest::QueryRows(
             db, std::string("select messageId, content from \"message_") + kConversation + "\"")) {
      ++stored.texts[row[1]];
      stored.local += row[0].rfind("local_", 0) == 0 ? 1 : 0;
    }
    stored.queued = ombreltest::QueryRows(db, "select messageId from LocalMessageQueue").size();
    return stored;
  }

  static int CountWithPrefix(const Stored& stored, const std::string& prefix, int count) {
    int found = 0;
    for (int i = 0; i < count; ++i) {
      auto it = stored.texts.find(prefix + std::to_string(i));
      if (it != stored.texts.end() && it->second == 1) ++found;
    }
    return found;
  }

  // Every one of `received` messages "in <n>" and `sent` messages "out <n>" stored once, under
  // the service's id, no mark left; the figures are printed under `fault`.
  void ExpectAllStored(const char* fault, int received, int sent) const {
    const Stored stored = OnDisk();
    std::printf("%s: %d of %d received and %d of %d sent stored, %d local copies left\n", fault,
                CountWithPrefix(stored, "in ", received), received,
                CountWithPrefix(stored, "out ", sent), sent, stored.local);
    EXPECT_EQ(CountWithPrefix(stored, "in ", received), received);
    EXPECT_EQ(CountWithPrefix(stored, "out ", sent), sent);
    EXPECT_EQ(stored.local, 0);
    EXPECT_EQ(stored.queued, 0u);
    EXPECT_EQ(Marks(), 0u);
  }

  // More than one sync pages back through.
  static constexpr int kLater = ChatManager::kMaxSyncPages * ChatManager::kSyncPageSize + 50;

  // The service's copy of a message of u2's in the conversation.
  static void AddServiceCopy(json* history, const std::string& id, int64_t at,
                             const std::string& text) {
    history->push_back({{"_id", id},
                        {"created_at", at},
                        {"type", 1},
                        {"from", {{"uid", "u2"}, {"type", 1}}},
                        {"to", {{"id", kConversation}, {"type", Message::kChannelTypeIM}}},
                        {"body", {{"content", text}, {"markdown", 0}}}});
  }
  // The service's copies of the shown "<prefix><n>", at the times shown; the newest of them.
  int64_t AddServiceCopies(json* history, const std::string& prefix, int count) {
    int64_t newest = 0;
    shown_.Read([&](Shown& s) {
      for (int i = 0; i < count; ++i) {
        const std::string text = prefix + std::to_string(i);
        AddServiceCopy(history, prefix.substr(0, prefix.find(' ')) + std::to_string(i),
                       s.times[text], text);
        newest = std::max(newest, s.times[text]);
      }
      return 0;
    });
    return newest;
  }

  // A new session's sync of what is marked, then its end.
  void OpenAndSync() {
    ASSERT_NO_FATAL_FAILURE(Start());
    Calls<bool> synced;
    chat_->SyncRecentMessagesWithServer(20,
                                        [&synced](bool ok, const std::string&) { synced.Add(ok); });
    ASSERT_TRUE(synced.WaitFor(1));
    EXPECT_TRUE(synced.at(0));
    End();
  }

  // A hole: 50 messages of u2's shown while the disk was full to the end of the run, their
  // conversation marked. The service holds them and, after them, kLater more, `per_second` in
  // each second from the one after the newest of the 50, which is returned.
  int64_t HoleUnderLaterMessages(int per_second) {
    disk_.SetFull(true);
    FromU2(50, "in ");
    EXPECT_TRUE(ShownAll(50));
    End();
    EXPECT_EQ(Marks(), 1u);
    disk_.SetFull(false);
    json history = json::array();
    const int64_t newest = AddServiceCopies(&history, "in ", 50);
    for (int i = 0; i < kLater; ++i) {
      AddServiceCopy(&history, "l" + std::to_string(i), newest + 1 + i / per_second,
                     "later " + std::to_string(i));
    }
    peer_->SetState({{"messages", history}});
    return newest;
  }

  // A hole under one second that holds more messages than one sync fetches, synced at each open
  // until the mark goes (a few opens more than `opens` at most): each open's pages, as asked
  // for. With `earlier_version`, the point the first open kept is rewritten as an earlier
  // version kept it, its second alone.
  std::vector<std::vector<std::string>> FillHoleUnderOneSecond(int opens, bool earlier_version) {
    std::vector<std::vector<std::string>> asked;
    const int64_t newest = HoleUnderLaterMessages(kLater);

    const std::string db = (cache_.path() / "t1" / "u1" / "Ombrel.db").string();
    const std::string key = std::string("key='unsynced_resume_") + kConversation + "'";
    while (asked.size() < static_cast<size_t>(opens) + 2 && (asked.empty() || Marks() != 0)) {
      peer_->ClearLog();
      OpenAndSync();
      if (testing::Test::HasFatalFailure()) break;
      asked.emplace_back();
      for (const json& entry : peer_->Log()) {
        const std::string target = entry.value("target", "");
        if (target.rfind("/api/messages?", 0) == 0) asked.back().push_back(target);
      }
      std::printf("hole under one second: %d of 50 stored after open %zu, %zu pages, %zu marks\n",
                  CountWithPrefix(OnDisk(), "in ", 50), asked.size(), asked.back().size(), Marks());
      if (asked.size() == 1) {
        EXPECT_EQ(Marks(), 1u) << "the first open does not reach the hole";
        const ombreltest::Rows kept =
            ombreltest::QueryRows(db, "select value from kvTable where " + key);
        EXPECT_EQ(kept.size(), 1u);
        if (earlier_version && kept.size() == 1) {
          const std::string second = kept[0][0].substr(0, kept[0][0].find(' '));
          EXPECT_EQ(second, std::to_string(newest + 1));
          ombreltest::QueryRows(db, "update kvTable set value='" + second + "' where " + key, true);
        }
      }
    }
    const Stored stored = OnDisk();
    EXPECT_EQ(CountWithPrefix(stored, "in ", 50), 50);
    EXPECT_EQ(CountWithPrefix(stored, "later ", kLater), kLater);
    EXPECT_EQ(Marks(), 0u);
    EXPECT_LE(asked.size(), static_cast<size_t>(opens));
    return asked;
  }

  std::filesystem::path MarksFolder() const { return cache_.path() / "t1" / "u1" / "Unsynced"; }
  size_t Marks() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(MarksFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      // Notes beside the marks are no marks.
      const std::string name = it->path().filename().string();
      if (name.rfind("stale-", 0) != 0 && name.rfind("whole-", 0) != 0) ++n;
    }
    return n;
  }

  ombreltest::TempDir cache_;
  // Made before the session opens its cache, so that its connection goes through it.
  ombreltest::FullDiskVfs disk_{cache_.path().string()};
  std::unique_ptr<ombreltest::BareXmppClient> u2_;
  ChatManager* chat_ = nullptr;
  Shown shown_;
};

TEST_F(UnstoredMessagesTest, WhatArrivesWhileAnotherProcessHoldsTheLockIsAllStored) {
  ombreltest::RawDb other((cache_.path() / "t1" / "u1" / "Ombrel.db").string(), true);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), 0);
  // Longer than SQLite waits: the first write gives up after its wait, the rest queue behind.
  FromU2(40, "in ");
  ASSERT_NO_FATAL_FAILURE(FromU1(20, "out "));
  ASSERT_TRUE(ShownAll(40));
  EXPECT_GT(chat_->UnstoredCount(), 0u);
  EXPECT_EQ(Marks(), 1u);
  // Kept and marked at once, so a kill during a wait for the lock loses nothing shown, and the
  // messages after it are not held up: no thread waits for the lock, neither the XMPP receive
  // thread nor the sender's, nor the retry thread while holding the session's cache lock.
  EXPECT_FALSE(disk_.SleptAny()) << "a write of what was shown waited for the lock";
  ASSERT_EQ(other.Exec("COMMIT"), 0);
  EXPECT_TRUE(ombreltest::Settles([&] { return chat_->UnstoredCount() == 0; }));
  End();

  ExpectAllStored("lock held", 40, 20);
}

TEST_F(UnstoredMessagesTest, WhatArrivesWhileTheDiskIsFullIsStoredOnceThereIsRoom) {
  disk_.SetFull(true);
  FromU2(320, "in ");
  ASSERT_NO_FATAL_FAILURE(FromU1(20, "out "));
  ASSERT_TRUE(ShownAll(320));
  EXPECT_GT(disk_.refused(), 0);
  EXPECT_EQ(Marks(), 1u);
  disk_.SetFull(false);
  EXPECT_TRUE(ombreltest::Settles([&] { return chat_->UnstoredCount() == 0; }));
  End();

  ExpectAllStored("disk full, then room", 320, 20);
}

// While the disk has room, a stored message costs its log frames alone: the log is copied
// into the file at SQLite's own pace (every 1000 pages) and never cut back.
TEST_F(UnstoredMessagesTest, OnADiskWithRoomTheLogIsNeitherCutNorCheckpointedEarly) {
  constexpr int kMessages = 500;
  const int syncs = disk_.file_syncs(), cuts = disk_.log_cuts();
  const int64_t pages = disk_.log_pages();
  FromU2(kMessages, "in ");
  ASSERT_TRUE(ShownAll(kMessages));
  ASSERT_TRUE(ombreltest::Settles(
      [&] { return CountWithPrefix(OnDisk(), "in ", kMessages) == kMessages; }));
  const int64_t written = disk_.log_pages() - pages;
  std::printf("%d messages: %lld log pages, %d checkpoints, %d cuts of the log\n", kMessages,
              static_cast<long long>(written), disk_.file_syncs() - syncs, disk_.log_cuts() - cuts);
  ASSERT_GT(written, 1500) << "enough pages for the checkpoints to tell";
  EXPECT_LE(disk_.file_syncs() - syncs, written / 1000 + 1);
  EXPECT_EQ(disk_.log_cuts() - cuts, 0);
  EXPECT_EQ(disk_.refused(), 0);
}

// Once a write was refused for room, whichever manager's, the log is copied into the file every
// 1 MB or so for the rest of the session, as it is in a session that starts on a full disk.
TEST_F(UnstoredMessagesTest, TheLogStaysSmallAfterAnyWriteRefusedForRoomAndAfterAStartOnAFullDisk) {
  constexpr int kMessages = 500;
  auto expect_small_log = [&](const char* what, const std::string& prefix) {
    const int syncs = disk_.file_syncs();
    const int64_t pages = disk_.log_pages();
    FromU2(kMessages, prefix);
    // Through the session: a cache opened on a full disk is its process's alone.
    ASSERT_TRUE(ombreltest::Settles([&] {
      int stored = 0;
      for (const auto& m : chat_->FetchMessagesFromCache(kConversation, 0, ombreltest::Now() + 60,
                                                         10 * kMessages, nullptr, nullptr, false)) {
        if (m->content().rfind(prefix, 0) == 0) ++stored;
      }
      return stored == kMessages;
    }));
    const int64_t written = disk_.log_pages() - pages;
    const int checkpoints = disk_.file_syncs() - syncs;
    std::printf("%s: %lld log pages, %d checkpoints\n", what, static_cast<long long>(written),
                checkpoints);
    ASSERT_GT(written, 1500) << "enough pages for the checkpoints to tell";
    // About one every 256 pages; SQLite's own bound is one every 1000.
    EXPECT_GE(checkpoints, written / 400) << what;
  };

  disk_.SetFull(true);
  EXPECT_FALSE(ombrel::IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM("im-refused", "u1", "u3", "u1", 0, false), 0));
  EXPECT_GT(disk_.refused(), 0);
  disk_.SetFull(false);
  expect_small_log("after an IM refused for room", "a ");
  End();

  disk_.SetFull(true);
  ASSERT_NO_FATAL_FAILURE(Start(/*has_im=*/true));
  disk_.SetFull(false);
  expect_small_log("after a start on a full disk", "b ");
}

// A small disk, full for a while: the write-ahead log neither grows into the room freed nor
// keeps it, so what arrived while it was full and what comes after is all stored.
TEST_F(UnstoredMessagesTest, OnASmallDiskTheLogGivesItsRoomBackAndEverythingIsStored) {
  disk_.SetCapacity(disk_.Used() + 2 * 1024 * 1024);
  disk_.SetFull(true);
  FromU2(660, "in ");
  ASSERT_TRUE(ShownAll(330));
  disk_.SetFull(false);
  ASSERT_TRUE(ShownAll(660));
  EXPECT_TRUE(ombreltest::Settles([&] { return chat_->UnstoredCount() == 0; }));
  End();
  disk_.SetCapacity(0);

  ExpectAllStored("small disk, full, then room", 660, 0);
}

// A disk full when the session starts: the healthy cache opens as it is (nothing set aside, its
// rows read), the session connects, and what arrives is kept and marked until there is room.
TEST_F(UnstoredMessagesTest, ACacheOnAFullDiskOpensAsItIsAndKeepsWhatArrives) {
  FromU2(5, "before ");
  ASSERT_TRUE(ShownAll(5));
  EXPECT_TRUE(ombreltest::Settles([&] { return CountWithPrefix(OnDisk(), "before ", 5) == 5; }));
  End();
  disk_.SetFull(true);

  ASSERT_NO_FATAL_FAILURE(Start(/*has_im=*/true));
  EXPECT_GT(disk_.refused(), 0) << "the disk was full at the start";
  EXPECT_EQ(chat_
                ->FetchMessagesFromCache(kConversation, 0, ombreltest::Now() + 60, 100, nullptr,
                                         nullptr, false)
                .size(),
            5u);
  FromU2(20, "in ");
  ASSERT_TRUE(ShownAll(25));
  EXPECT_EQ(Marks(), 1u);
  disk_.SetFull(false);
  EXPECT_TRUE(ombreltest::Settles([&] { return chat_->UnstoredCount() == 0; }));
  End();

  EXPECT_EQ(CountWithPrefix(OnDisk(), "before ", 5), 5);
  ExpectAllStored("disk full at the start", 20, 0);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cache_.path() / "t1" / "u1", ec)) {
    EXPECT_EQ(entry.path().filename().string().find("broken"), std::string::npos) << entry.path();
  }
}

// A handler that stops the client (the program going offline) does not take the message it was
// shown out of the cache.
TEST_F(UnstoredMessagesTest, AMessageShownAsTheClientStopsIsStoredAllTheSame) {
  struct Stopper : ombrel::MessageHandler {
    void HandleMessage(const Message&) override { client->Shutdown(); }
    std::shared_ptr<XmppClient> client = XmppClient::Shared();
  } stopper;
  chat_->AddMessageHandler(&stopper);
  FromU2(1, "last ");
  ASSERT_TRUE(ShownAll(1));
  End();
  EXPECT_EQ(CountWithPrefix(OnDisk(), "last ", 1), 1);
}

// The counters as the unread handlers were last told them.
class Told : public ombrel::NumUnreadHandler, public ombreltest::Records<Told> {
 public:
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread counts) override {
    Record([&] { last[id] = counts; });
  }
  std::map<std::string, ombrel::_NumUnread> last;
};

// A read mark the cache refuses clears the counters (the tray follows them) and is written
// once the cache takes writes again, whether the lock was held too long or the disk was full.
TEST_F(UnstoredMessagesTest, AReadMarkTheCacheRefusesClearsTheCountersAndIsWrittenLater) {
  Told told;
  chat_->AddNumUnreadHandler(&told);
  const std::string db = (cache_.path() / "t1" / "u1" / "Ombrel.db").string();
  const std::string unread_rows =
      std::string("select count(*) from \"message_") + kConversation + "\" where read=0";
  ombreltest::RawDb other(db, true);
  struct Fault {
    const char* name;
    std::function<void(bool)> set;
  };
  const std::vector<Fault> faults = {
      {"lock held", [&](bool on) { ASSERT_EQ(other.Exec(on ? "BEGIN IMMEDIATE" : "COMMIT"), 0); }},
      // The log emptied first: a write that fits in room the log already has is no failure.
      {"disk full",
       [&](bool on) {
         if (on) {
           ASSERT_EQ(other.Exec("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
         }
         disk_.SetFull(on);
       }},
  };
  size_t sent = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string prefix = std::string(fault.name) + " ";
    FromU2(5, prefix);
    sent += 5;
    ASSERT_TRUE(ShownAll(sent));
    ASSERT_TRUE(ombreltest::Settles(
        [&] { return chat_->NumUnreadInChannelFromMemCache(kConversation).unread == 5; }));
    ASSERT_TRUE(ombreltest::Settles(
        [&] { return ombreltest::QueryRows(db, unread_rows).at(0).at(0) == "5"; }));
    const int64_t newest = shown_.Read([&](Shown& s) { return s.times[prefix + "4"]; });

    fault.set(true);
    EXPECT_FALSE(chat_->MarkReadCursorForChannelInCache(kConversation, newest, true));
    EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache(kConversation), (ombrel::_NumUnread{}));
    EXPECT_TRUE(told.WaitUntil([](Told& t) {
      return t.last.count(kConversation) == 1 && t.last[kConversation] == ombrel::_NumUnread{};
    }));
    EXPECT_GT(chat_->UnstoredCount(), 0u);
    const std::string refused = ombreltest::QueryRows(db, unread_rows).at(0).at(0);
    fault.set(false);
    EXPECT_TRUE(ombreltest::Settles([&] { return chat_->UnstoredCount() == 0; }));
    const std::string after = ombreltest::QueryRows(db, unread_rows).at(0).at(0);
    std::printf("%s: read mark over 5 messages, unread on disk %s while refused, %s after\n",
                fault.name, refused.c_str(), after.c_str());
    EXPECT_EQ(after, "0");
  }
  chat_->RemoveNumUnreadHandler(&told);
  End();
  EXPECT_EQ(Marks(), 0u);
}

TEST_F(UnstoredMessagesTest, WhatTheCacheStillRefusesAtTheEndIsFetchedAgainAtTheNextStart) {
  disk_.SetFull(true);
  FromU2(320, "in ");
  ASSERT_TRUE(ShownAll(320));
  End();
  EXPECT_EQ(Marks(), 1u) << "the mark outlives the run";
  // Read once there is room: a reader needs some for the log's index, as on a real disk.
  disk_.SetFull(false);
  const Stored lost = OnDisk();

  // The service has the conversation's history: older messages, and those 320 at the times the
  // server gave them.
  json history = json::array();
  auto service_copy = [&](const std::string& id, int64_t at, const std::string& text) {
    history.push_back({{"_id", id},
                       {"created_at", at},
                       {"type", 1},
                       {"from", {{"uid", "u2"}, {"type", 1}}},
                       {"to", {{"id", kConversation}, {"type", Message::kChannelTypeIM}}},
                       {"body", {{"content", text}, {"markdown", 0}}}});
  };
  const int64_t an_hour_ago = ombreltest::Now() - 3600;
  for (int i = 0; i < 10; ++i) {
    service_copy("old" + std::to_string(i), an_hour_ago, "old " + std::to_string(i));
  }
  shown_.Read([&](Shown& s) {
    for (int i = 0; i < 320; ++i) {
      const std::string text = "in " + std::to_string(i);
      service_copy("w" + std::to_string(i), s.times[text], text);
    }
    return 0;
  });
  peer_->SetState({{"messages", history}});

  ASSERT_NO_FATAL_FAILURE(Start());
  Calls<bool> synced;
  chat_->SyncRecentMessagesWithServer(20,
                                      [&synced](bool ok, const std::string&) { synced.Add(ok); });
  ASSERT_TRUE(synced.WaitFor(1));
  EXPECT_TRUE(synced.at(0));
  End();

  const Stored stored = OnDisk();
  std::printf(
      "disk full to the end: %d of 320 received stored at the end, %d after the next "
      "start\n",
      CountWithPrefix(lost, "in ", 320), CountWithPrefix(stored, "in ", 320));
  EXPECT_EQ(CountWithPrefix(stored, "in ", 320), 320);
  EXPECT_EQ(Marks(), 0u);
}

// More arrived after the hole than one sync pages back through: the mark stays until a sync
// reaches its start, and the next one goes on where the last stopped.
TEST_F(UnstoredMessagesTest, AHoleDeeperThanOneSyncPagesIsFilledByTheNextSync) {
  // The service has the 50, then more pages of later messages than one sync fetches.
  ASSERT_NO_FATAL_FAILURE(HoleUnderLaterMessages(100));

  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_NO_FATAL_FAILURE(OpenAndSync());
    std::printf("hole deeper than one sync: %d of 50 stored after open %d, %zu marks\n",
                CountWithPrefix(OnDisk(), "in ", 50), open, Marks());
    // The first open does not reach the hole; it is not taken for filled.
    if (open == 1) {
      EXPECT_EQ(Marks(), 1u);
    }
  }
  const Stored stored = OnDisk();
  EXPECT_EQ(CountWithPrefix(stored, "in ", 50), 50);
  EXPECT_EQ(CountWithPrefix(stored, "later ", kLater), kLater);
  EXPECT_EQ(Marks(), 0u);
}

// More arrived in one second after the hole than one sync pages back through: each sync goes on
// before the oldest message the last one stored, so the next gets through that second to the
// hole, and the mark goes.
TEST_F(UnstoredMessagesTest, AHoleUnderOneSecondDeeperThanOneSyncIsFilledByTheNextSync) {
  FillHoleUnderOneSecond(2, false);
}

// The point an earlier version kept holds its second alone: it is still read (the sync goes on
// from a message of that second), and the syncs after it fill the hole.
TEST_F(UnstoredMessagesTest, AResumePointOfAnEarlierVersionIsReadAndTheHoleStillFilled) {
  const auto asked = FillHoleUnderOneSecond(3, true);
  ASSERT_GE(asked.size(), 2u);
  ASSERT_FALSE(asked[1].empty());
  EXPECT_EQ(asked[1][0].find("latest_id=&"), std::string::npos) << asked[1][0];
}

// A write lost after a sync stopped short of the hole, newer than where it stopped: the next
// sync pages from the newest again, and the syncs after it still fill the old hole.
TEST_F(UnstoredMessagesTest, AWriteLostAfterASyncStoppedShortIsFetchedToo) {
  disk_.SetFull(true);
  FromU2(50, "in ");
  ASSERT_TRUE(ShownAll(50));
  End();
  disk_.SetFull(false);
  json history = json::array();
  const int64_t newest = AddServiceCopies(&history, "in ", 50);
  // Within the next few seconds, so that what comes after is newer than all of them.
  for (int i = 0; i < kLater; ++i) {
    AddServiceCopy(&history, "l" + std::to_string(i), newest + 1 + i / 1000,
                   "later " + std::to_string(i));
  }
  const int64_t latest = newest + 1 + (kLater - 1) / 1000;
  peer_->SetState({{"messages", history}});
  ASSERT_NO_FATAL_FAILURE(OpenAndSync());
  ASSERT_EQ(Marks(), 1u);

  ASSERT_TRUE(ombreltest::Settles([&] { return ombreltest::Now() > latest; }));
  ASSERT_NO_FATAL_FAILURE(Start());
  disk_.SetFull(true);
  FromU2(30, "new ");
  ASSERT_TRUE(shown_.WaitUntil([](Shown& s) { return s.texts.count("new 29") != 0; }));
  End();
  disk_.SetFull(false);
  AddServiceCopies(&history, "new ", 30);
  peer_->SetState({{"messages", history}});

  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_NO_FATAL_FAILURE(OpenAndSync());
  }
  const Stored stored = OnDisk();
  std::printf("write lost after a short sync: %d of 30 new, %d of 50 earlier stored\n",
              CountWithPrefix(stored, "new ", 30), CountWithPrefix(stored, "in ", 50));
  EXPECT_EQ(CountWithPrefix(stored, "new ", 30), 30);
  EXPECT_EQ(CountWithPrefix(stored, "in ", 50), 50);
  EXPECT_EQ(CountWithPrefix(stored, "later ", kLater), kLater);
  EXPECT_EQ(Marks(), 0u);
}

}  // namespace
