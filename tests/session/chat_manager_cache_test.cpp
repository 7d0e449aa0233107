#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/object_manager.h"
#include "core/session/xmpp_client.h"
#include "core/util/memory_cache.h"
#include "tests/support/await.h"
#include "tests/support/chat_cache.h"
#include "tests/support/default_session.h"
#include "tests/support/now.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace {

using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Draft;
using ombrel::Message;
using ombreltest::Now;
using ombreltest::RawDb;
using Messages = std::vector<std::unique_ptr<Message>>;

// A channel message as the receive path stores it.
Message ChannelMessage(const std::string& channel_id, const std::string& id, int64_t timestamp,
                       const std::string& content = "hello") {
  Message m = ombreltest::ChannelTextMessage(channel_id, id, timestamp, content);
  m.set_sender_type(Message::kSenderTypeUser);
  return m;
}

std::vector<std::string> Ids(const Messages& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m->message_id());
  return ids;
}

std::vector<int64_t> Timestamps(const Messages& messages) {
  std::vector<int64_t> out;
  for (const auto& m : messages) out.push_back(m->timestamp());
  return out;
}

// A real session on a cache file in a fresh folder, installed as the default.
class ChatCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string()));
    chat_ = ChatManager::DefaultManager();
    ASSERT_NE(chat_, nullptr);
  }

  void TearDown() override {
    ombrel::XmppClient::ResetShared(nullptr);
    Director::ResetDefaultDirector(nullptr);
  }

  std::string DatabasePath() const { return (dir_.path() / "t1" / "u1" / "Ombrel.db").string(); }

  Messages All(const std::string& channel_id) const {
    return ombreltest::AllCachedMessages(*chat_, channel_id);
  }

  ombreltest::TempDir dir_;
  ChatManager* chat_ = nullptr;
};

// The session's own connection to its cache, to count what its statements do.
class ConnectionProbe : public ombrel::ObjectManager {
 public:
  using ObjectManager::ObjectManager;
  bool UpdateTimestamp(int64_t) const override { return false; }
  int64_t LastTimestamp() const override { return 0; }
  sqlite3* handle() const { return MainDatabaseHandler(); }
};

// The instructions SQLite's virtual machine runs for fn on the default session's connection, in
// thousands: what a statement reads of a table, whatever the machine's speed.
int64_t ThousandsOfSteps(const std::function<void()>& fn) {
  ConnectionProbe probe(Director::DefaultDirector());
  int64_t thousands = 0;
  sqlite3_progress_handler(
      probe.handle(), 1000,
      [](void* count) {
        ++*static_cast<int64_t*>(count);
        return 0;
      },
      &thousands);
  fn();
  sqlite3_progress_handler(probe.handle(), 0, nullptr, nullptr);
  return thousands;
}

TEST(ChatManagerSession, BelongsToTheDefaultSession) {
  Director::ResetDefaultDirector(nullptr);
  EXPECT_EQ(ChatManager::DefaultManager(), nullptr);
  Director fresh;
  EXPECT_EQ(fresh.chat_manager(), nullptr);
}

TEST_F(ChatCache, InitCreatesTheDraftAndQueueTablesWithTheirColumns) {
  RawDb raw(DatabasePath());
  EXPECT_EQ(raw.TableSql("Drafts"),
            "CREATE TABLE Drafts (channelId TEXT PRIMARY KEY, content TEXT, timestamp INTEGER "
            "NOT NULL)");
  const std::string message_columns =
      "(messageId TEXT PRIMARY KEY, fromId TEXT NOT NULL, toId TEXT NOT NULL, sessionId TEXT, "
      "content TEXT, attachment TEXT, channelType INTEGER NOT NULL, timestamp INTEGER NOT NULL, "
      "type INTEGER NOT NULL, senderType INTEGER NOT NULL, visible INTEGER NOT NULL, markdown "
      "INTEGER NOT NULL, read INTEGER NOT NULL, uid TEXT NOT NULL, entityJson TEXT, isStarred "
      "INTEGER NOT NULL, preview TEXT NOT NULL, state INTEGER NOT NULL)";
  EXPECT_EQ(raw.TableSql("LocalMessageQueue"), "CREATE TABLE LocalMessageQueue " + message_columns);

  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m1", 10), 0));
  EXPECT_EQ(raw.TableSql("message_c1"), "CREATE TABLE message_c1 " + message_columns);

  EXPECT_TRUE(chat_->UpdateTimestamp(1765540000123));
  EXPECT_EQ(chat_->LastTimestamp(), 1765540000123);
}

// A conversation's reads go through indexes: made with a new conversation table, and added
// to the tables of a cache written before them when the session opens it. The layouts and
// the schema version stay as they were, and the reads answer as before.
TEST_F(ChatCache, ConversationIndexesAreMadeAndAddedToAnOlderCache) {
  const std::string columns =
      "(messageId TEXT PRIMARY KEY, fromId TEXT NOT NULL, toId TEXT NOT NULL, sessionId TEXT, "
      "content TEXT, attachment TEXT, channelType INTEGER NOT NULL, timestamp INTEGER NOT NULL, "
      "type INTEGER NOT NULL, senderType INTEGER NOT NULL, visible INTEGER NOT NULL, markdown "
      "INTEGER NOT NULL, read INTEGER NOT NULL, uid TEXT NOT NULL, entityJson TEXT, isStarred "
      "INTEGER NOT NULL, preview TEXT NOT NULL, state INTEGER NOT NULL)";
  const auto indexes = [&](const std::string& table) {
    return RawDb(DatabasePath())
        .Query(
            "SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name=? AND sql "
            "IS NOT NULL ORDER BY name",
            {table});
  };
  const auto expected = [](const std::string& table) {
    const std::string quoted = table.find('-') == std::string::npos ? table : '"' + table + '"';
    return ombreltest::Rows{
        {"index_time_" + table,
         "CREATE INDEX \"index_time_" + table + "\" ON " + quoted + " (timestamp)"},
        {"index_unread_" + table,
         "CREATE INDEX \"index_unread_" + table + "\" ON " + quoted + " (timestamp) WHERE read=0"},
    };
  };
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c-new", "m1", 10), 0));
  EXPECT_EQ(indexes("message_c-new"), expected("message_c-new"));

  // An older version's conversation, written while no session has the cache open: 200
  // messages, the newest 10 unread, in a table with no index.
  Director::ResetDefaultDirector(nullptr);
  {
    RawDb raw(DatabasePath(), /*write=*/true);
    ASSERT_EQ(raw.Exec("CREATE TABLE message_old " + columns), SQLITE_OK);
    ASSERT_EQ(raw.Exec("BEGIN"), SQLITE_OK);
    for (int i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(raw.Exec("INSERT INTO message_old VALUES ('m" + n + "', 'u2', 'c', '', 'text " + n +
                         "', '', 1, " + std::to_string(1000 + i) + ", 1, 1, 1, 1, " +
                         (i < 190 ? "1" : "0") + ", 'u2', '', 0, 'text " + n + "', 0)"),
                SQLITE_OK);
    }
    ASSERT_EQ(raw.Exec("COMMIT"), SQLITE_OK);
  }
  EXPECT_TRUE(indexes("message_old").empty());
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string()));
  chat_ = ChatManager::DefaultManager();

  int64_t newest = 0;
  bool more = false;
  const Messages page = chat_->FetchMessagesFromCache("old", 0, 5000, 20, &newest, &more, false);
  std::vector<std::string> want;
  for (int i = 180; i < 200; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(Ids(page), want);
  EXPECT_EQ(newest, 1199);
  EXPECT_TRUE(more);
  EXPECT_EQ(Ids(chat_->FetchMessagesFromCache("old", 1010, 1012, 20, nullptr, nullptr, true)),
            (std::vector<std::string>{"m12", "m11", "m10"}));
  EXPECT_EQ(chat_->FetchLastMessageFromCache("old")->message_id(), "m199");
  EXPECT_EQ(chat_->NumUnreadInChannelFromCache("old"), 10);
  ASSERT_TRUE(chat_->MarkReadCursorForChannelInCache("old", 1195, false));
  EXPECT_EQ(chat_->NumUnreadInChannelFromCache("old"), 4);

  EXPECT_EQ(indexes("message_old"), expected("message_old"));
  RawDb raw(DatabasePath());
  EXPECT_EQ(raw.TableSql("message_old"), "CREATE TABLE message_old " + columns);
  EXPECT_EQ(raw.Query("SELECT version, compatitableVersion FROM metaTable"),
            (ombreltest::Rows{{"10", "10"}}));
  // The reads the chat manager makes are answered from the indexes, not by a scan.
  const auto plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& row : raw.Query("EXPLAIN QUERY PLAN " + sql)) text += row.back() + "\n";
    return text;
  };
  EXPECT_NE(plan("select * from message_old where timestamp<=5000 AND timestamp>=0 ORDER BY "
                 "timestamp DESC LIMIT 20")
                .find("USING INDEX index_time_message_old"),
            std::string::npos);
  EXPECT_NE(plan("SELECT COUNT(*) FROM \"message_old\" WHERE read=0")
                .find("USING INDEX index_unread_message_old"),
            std::string::npos);
}

TEST_F(ChatCache, MessageReadBackKeepsEveryStoredField) {
  Message channel = ChannelMessage("c1", "m1", 1765540000);
  channel.set_attachment_json(R"({"title":"t"})");
  channel.set_entity_json(R"({"_id":"e1"})");
  channel.set_content_type(Message::kContentTypeVoice);
  channel.set_sender_type(Message::kSenderTypeEntity);
  channel.set_visible(false);
  channel.set_markdown(false);
  channel.set_read(false);
  channel.set_star(true);
  channel.set_state(Message::kStateSending);
  channel.set_preview("[voice]");
  channel.set_session_id("s1");
  channel.set_message_type(Message::kTypeGroupChat);
  channel.set_client_tracking_id("track-1");

  Message direct;
  direct.set_channel_type(Message::kChannelTypeIM);
  direct.set_session_id("im1");
  direct.set_message_id("m2");
  direct.set_from_id("u2");
  direct.set_to_id("u1");
  direct.set_uid("u2");
  direct.set_timestamp(5);
  direct.set_content("hi");
  direct.set_content_type(Message::kContentTypeText);

  ASSERT_TRUE(chat_->SaveMessageToCache(channel, 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(direct, 0));

  Messages in_channel = All("c1");
  ASSERT_EQ(in_channel.size(), 1u);
  const Message& c = *in_channel[0];
  EXPECT_EQ(c.message_id(), "m1");
  EXPECT_EQ(c.from_id(), "u2");
  EXPECT_EQ(c.to_id(), "c1");
  EXPECT_EQ(c.session_id(), "s1");
  EXPECT_EQ(c.content(), "hello");
  EXPECT_EQ(c.attachment_json(), R"({"title":"t"})");
  EXPECT_EQ(c.entity_json(), R"({"_id":"e1"})");
  EXPECT_EQ(c.channel_type(), Message::kChannelTypeChannel);
  EXPECT_EQ(c.timestamp(), 1765540000);
  EXPECT_EQ(c.content_type(), Message::kContentTypeVoice);
  EXPECT_EQ(c.sender_type(), Message::kSenderTypeEntity);
  EXPECT_FALSE(c.is_visible());
  EXPECT_FALSE(c.markdown());
  EXPECT_FALSE(c.is_read());
  EXPECT_TRUE(c.is_star());
  EXPECT_EQ(c.uid(), "u2");
  EXPECT_EQ(c.preview(), "[voice]");
  EXPECT_EQ(c.state(), Message::kStateSending);
  // Not stored: the stanza type and the tracking id come back at their defaults.
  EXPECT_EQ(c.type(), Message::kTypeUnknown);
  EXPECT_EQ(c.client_tracking_id(), "0");

  // A direct message lives in the table of its IM and still knows its conversation.
  Messages in_im = All("im1");
  ASSERT_EQ(in_im.size(), 1u);
  EXPECT_EQ(in_im[0]->ChannelID(), "im1");
  EXPECT_EQ(in_im[0]->content(), "hi");
  EXPECT_EQ(in_im[0]->type(), 4);
}

TEST_F(ChatCache, IdlessMessageIsKeptUnderItsLocalIdAndReplacedWhenSavedAgain) {
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "", 100, "first"), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "", 100, "second"), 0));
  Messages rows = All("c1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->message_id(), "local_100");
  EXPECT_EQ(rows[0]->content(), "second");

  // Messages with ids of their own are separate rows even within one second.
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "local_100_1", 100, "a"), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "local_100_2", 100, "b"), 0));
  rows = All("c1");
  const std::vector<std::string> ids = Ids(rows);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const auto& m : rows) EXPECT_EQ(m->timestamp(), 100);
}

TEST_F(ChatCache, InsertKeepsAnExistingRowAndSaveReplacesIt) {
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m1", 1, "kept"), 0));
  ASSERT_TRUE(chat_->InsertMessageIntoCache(ChannelMessage("c1", "m1", 1, "ignored"), 0));
  ASSERT_TRUE(chat_->InsertMessageIntoCache(ChannelMessage("c1", "m2", 2, "new"), 0));
  Messages rows = All("c1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->content(), "kept");
  EXPECT_EQ(rows[1]->content(), "new");
}

TEST_F(ChatCache, FetchTakesTheNewestWithinRangeAndLimit) {
  for (int64_t t = 1; t <= 5; ++t)
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m" + std::to_string(t), t), 0));

  struct Case {
    int64_t from, to;
    int limit;
    bool keep_descending;
    std::vector<int64_t> expected;
    bool has_more;
  };
  const Case cases[] = {
      {0, 10, 2, false, {4, 5}, true},
      {0, 10, 2, true, {5, 4}, true},
      {2, 4, 10, false, {2, 3, 4}, false},
      {1, 5, 5, false, {1, 2, 3, 4, 5}, true},  // exactly the limit counts as "more"
      {0, 3, 2, false, {2, 3}, true},
  };
  for (const Case& c : cases) {
    int64_t newest = -1;
    bool has_more = !c.has_more;
    Messages rows = chat_->FetchMessagesFromCache("c1", c.from, c.to, c.limit, &newest, &has_more,
                                                  c.keep_descending);
    EXPECT_EQ(Timestamps(rows), c.expected) << c.from << ".." << c.to << " limit " << c.limit;
    EXPECT_EQ(newest, c.expected.empty() ? -1 : std::max(c.expected.front(), c.expected.back()));
    EXPECT_EQ(has_more, c.has_more) << c.from << ".." << c.to << " limit " << c.limit;
  }

  // Nothing in range: the out-pointers are left as they were.
  int64_t newest = 77;
  bool has_more = true;
  EXPECT_TRUE(chat_->FetchMessagesFromCache("c1", 6, 9, 2, &newest, &has_more, false).empty());
  EXPECT_EQ(newest, 77);
  EXPECT_TRUE(has_more);
  EXPECT_TRUE(chat_->FetchMessagesFromCache("c1", 0, 9, 2, nullptr, nullptr, false).size() == 2);
}

TEST_F(ChatCache, LastMessageIsTheNewestOrNull) {
  EXPECT_EQ(chat_->FetchLastMessageFromCache("c1"), nullptr);
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "old", 1), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "new", 9), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "mid", 5), 0));
  std::unique_ptr<Message> last = chat_->FetchLastMessageFromCache("c1");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->message_id(), "new");
}

// Within one second the stored order is the conversation's: a message stored again keeps its
// place, a batch lays its messages in its own order, and the newest of a second is the last one
// stored.
TEST_F(ChatCache, MessagesOfOneSecondKeepTheOrderTheyWereGivenIn) {
  for (const char* id : {"q1", "a1", "q2", "a2"}) {
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", id, 100, id), 0));
  }
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "a1", 100, "a1 edited"), 0));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
  EXPECT_EQ(All("c1")[1]->content(), "a1 edited");
  EXPECT_EQ(Ids(chat_->FetchMessagesFromCache("c1", 100, 100, 3, nullptr, nullptr, true)),
            (std::vector<std::string>{"a2", "q2", "a1"}));
  EXPECT_EQ(chat_->FetchLastMessageFromCache("c1")->message_id(), "a2");

  // A batch from the middle of the second on: what it does not have of the second stays before
  // it, or after it when it came after the batch's own messages (a3, arrived meanwhile).
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "a3", 100, "a3"), 0));
  Messages batch;
  for (const char* id : {"a1", "q2", "a2", "q3"}) {
    batch.push_back(std::make_unique<Message>(ChannelMessage("c1", id, 100, id)));
  }
  ASSERT_TRUE(chat_->SaveMessagesToCache(batch, 0));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"q1", "a1", "q2", "a2", "q3", "a3"}));
}

TEST_F(ChatCache, DeleteByRangeAndByState) {
  for (int64_t t = 1; t <= 6; ++t) {
    Message m = ChannelMessage("c1", "m" + std::to_string(t), t);
    if (t % 2 == 0) m.set_state(Message::kStateSending);
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  }
  // Only the confirmed ones between 2 and 5 go; the unsent ones there stay.
  ASSERT_TRUE(chat_->DeleteMessagesFromCache("c1", 2, 5, Message::kStateNormal));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"m1", "m2", "m4", "m6"}));
  ASSERT_TRUE(chat_->DeleteMessagesFromCache("c1", 4, 6));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(ChatCache, MarkingReadUpToACursorLeavesLaterMessagesUnreadAndZeroesTheCounters) {
  for (int64_t t = 1; t <= 5; ++t) {
    Message m = ChannelMessage("c1", "m" + std::to_string(t), t);
    m.set_read(false);
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  }
  ombrel::MemoryCache::SharedCache()->SetNumUnreadInChannel("c1", {3, 7});
  EXPECT_EQ(chat_->NumUnreadInChannelFromCache("c1"), 5);

  ASSERT_TRUE(chat_->MarkReadCursorForChannelInCache("c1", 3, false));
  EXPECT_EQ(chat_->NumUnreadInChannelFromCache("c1"), 2);
  for (const auto& m : All("c1")) EXPECT_EQ(m->is_read(), m->timestamp() <= 3) << m->timestamp();
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("c1"),
            (ombrel::_NumUnread{0, 0}));
}

// With an XMPP client the zeroed counters reach the unread handlers, outside the cache
// lock: a handler may read the cache from inside its call.
TEST_F(ChatCache, MarkingReadTellsTheUnreadHandlersOutsideTheCacheLock) {
  struct Recorder : ombrel::NumUnreadHandler {
    void HandleNumUnread(const std::string& channel_id, ombrel::_NumUnread counts) override {
      calls.emplace_back(channel_id, counts);
      unread_in_cache = chat->NumUnreadInChannelFromCache(channel_id);
    }
    ChatManager* chat = nullptr;
    std::vector<std::pair<std::string, ombrel::_NumUnread>> calls;
    int unread_in_cache = -1;
  };
  Recorder recorder;
  recorder.chat = chat_;
  for (int64_t t = 1; t <= 3; ++t) {
    Message m = ChannelMessage("c9", "m" + std::to_string(t), t);
    m.set_read(false);
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  }
  ombrel::MemoryCache::SharedCache()->SetNumUnreadInChannel("c9", {2, 3});
  auto xmpp = std::make_shared<ombrel::XmppClient>();
  ombrel::XmppClient::ResetShared(xmpp);
  xmpp->AddNumUnreadHandler(&recorder);

  ASSERT_TRUE(chat_->MarkReadCursorForChannelInCache("c9", 2, true));
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].first, "c9");
  EXPECT_EQ(recorder.calls[0].second, (ombrel::_NumUnread{0, 0}));
  EXPECT_EQ(recorder.unread_in_cache, 1);
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("c9"), (ombrel::_NumUnread{}));

  ombrel::MemoryCache::SharedCache()->SetNumUnreadInChannel("c9", {1, 1});
  ASSERT_TRUE(chat_->MarkReadCursorForChannelInCache("c9", 3, false));
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("c9"), (ombrel::_NumUnread{}));
  xmpp->RemoveNumUnreadHandler(&recorder);
}

TEST_F(ChatCache, StarAndStateChangesTouchOnlyTheNamedMessage) {
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m1", 1), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m2", 2), 0));
  ASSERT_TRUE(chat_->StarMessage("c1", "m2", true, 0));
  ASSERT_TRUE(chat_->UpdateMessageStateById("m2", Message::kStateLocal, "c1"));
  Messages rows = All("c1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0]->is_star());
  EXPECT_EQ(rows[0]->state(), Message::kStateNormal);
  EXPECT_TRUE(rows[1]->is_star());
  EXPECT_EQ(rows[1]->state(), Message::kStateLocal);
  ASSERT_TRUE(chat_->StarMessage("c1", "m2", false, 0));
  EXPECT_FALSE(All("c1")[1]->is_star());
}

TEST_F(ChatCache, DeliveryRemovesTheLocalCopiesOrRewritesTheRow) {
  Message sent = ChannelMessage("c1", "local_50", 50, "draft text");
  sent.set_state(Message::kStateSending);
  ASSERT_TRUE(chat_->SaveMessageToCache(sent, 0));
  ASSERT_TRUE(chat_->SaveLocalMessageToCache(sent));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "server1", 51), 0));

  ASSERT_TRUE(chat_->MarkMessageAsDeliveredById("local_50", "c1"));
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"server1"});
  EXPECT_TRUE(
      chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages).empty());

  // An id-less message is found under its local id, and keeps that id when rewritten.
  Message idless = ChannelMessage("c1", "", 60, "before");
  ASSERT_TRUE(chat_->SaveMessageToCache(idless, 0));
  idless.set_content("after");
  idless.set_state(Message::kStateLocal);
  ASSERT_TRUE(chat_->MarkMessageAsDelivered(idless, false));
  std::unique_ptr<Message> last = chat_->FetchLastMessageFromCache("c1");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->message_id(), "local_60");
  EXPECT_EQ(last->content(), "after");
  EXPECT_EQ(last->state(), Message::kStateLocal);
  ASSERT_TRUE(chat_->MarkMessageAsDelivered(idless, true));
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"server1"});
}

TEST_F(ChatCache, OneDraftPerConversation) {
  ASSERT_TRUE(chat_->SaveDraftToCache(Draft("c1", "first", 1)));
  ASSERT_TRUE(chat_->SaveDraftToCache(Draft("c1", "second", 2)));
  ASSERT_TRUE(chat_->SaveDraftToCache(Draft("c2", "other", 3)));
  RawDb raw(DatabasePath());
  EXPECT_EQ(raw.Query("SELECT channelId, content, timestamp FROM Drafts ORDER BY channelId"),
            (std::vector<std::vector<std::string>>{{"c1", "second", "2"}, {"c2", "other", "3"}}));

  std::unique_ptr<Draft> draft = chat_->FetchDraftFromCacheByChannelId("c1");
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(draft->content(), "second");
  EXPECT_EQ(draft->timestamp(), 2);
  EXPECT_EQ(chat_->FetchDraftFromCacheByChannelId("nope"), nullptr);

  auto drafts = chat_->FetchDraftsFromCache();
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts.at("c2")->content(), "other");

  ASSERT_TRUE(chat_->DeleteDraftFromCacheByChannelId("c1"));
  EXPECT_EQ(chat_->FetchDraftFromCacheByChannelId("c1"), nullptr);
  EXPECT_NE(chat_->FetchDraftFromCacheByChannelId("c2"), nullptr);
  ASSERT_TRUE(chat_->DeleteAllDraftsFromCache());
  EXPECT_TRUE(chat_->FetchDraftsFromCache().empty());
}

TEST_F(ChatCache, LocalQueueSpansAreCountedBackFromNowWithoutOverflow) {
  const int64_t now = Now();
  for (auto [id, t] : std::vector<std::pair<std::string, int64_t>>{
           {"epoch", 0}, {"old", 1000}, {"hour", now - 3600}, {"recent", now - 5}}) {
    ASSERT_TRUE(chat_->SaveLocalMessageToCache(ChannelMessage("c1", id, t)));
  }
  auto ids = [](const Messages& m) {
    std::vector<std::string> v = Ids(m);
    return std::set<std::string>(v.begin(), v.end());
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(ids(chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages)),
            (Set{"epoch", "old", "hour", "recent"}));
  EXPECT_EQ(ids(chat_->FetchLocalMessagesNotDeliveredFromCache(60)), Set{"recent"});
  EXPECT_EQ(ids(chat_->FetchLocalMessagesNotDeliveredFromCache(7200)), (Set{"hour", "recent"}));
  // A span longer than the time since 1970 reaches every row from 1970 on.
  EXPECT_EQ(ids(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967294u)),
            (Set{"epoch", "old", "hour", "recent"}));

  ASSERT_TRUE(chat_->DeleteLocalMessagesFromCache(60));
  EXPECT_EQ(ids(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u)),
            (Set{"epoch", "old", "hour"}));
  ASSERT_TRUE(chat_->DeleteLocalMessagesFromCache(4294967295u));
  EXPECT_TRUE(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u).empty());

  ASSERT_TRUE(chat_->SaveLocalMessageToCache(ChannelMessage("c1", "again", now)));
  ASSERT_TRUE(chat_->DeleteAllLocalMessagesFromCache());
  EXPECT_TRUE(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u).empty());
}

// Conversation ids, message ids and texts reach SQL only quoted: each id gets a table of
// its own, named exactly "message_" + id, and nothing else in the cache changes.
TEST_F(ChatCache, HostileIdsAndTextsStayData) {
  const std::string hostile[] = {
      "O'Neil",
      "two words",
      "quote\"d",
      "x'); DROP TABLE Drafts; --",
      "x\"; DROP TABLE LocalMessageQueue; --",
      "select",
      "[bracket]",
      "`tick`",
      "a.b",
      "%s%n",
      "\xe9\xa2\x91\xe9\x81\x93",
      "",
  };
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("bystander", "b1", 1), 0));
  ASSERT_TRUE(chat_->SaveDraftToCache(Draft("bystander", "keep me", 1)));

  for (const std::string& id : hostile) {
    SCOPED_TRACE("id <" + id + ">");
    Message m = ChannelMessage(id, id + "-m", 10, id);
    m.set_read(false);
    m.set_from_id(id);
    m.set_uid(id);
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage(id, id + "-n", 20, id), 0));
    ASSERT_TRUE(chat_->StarMessage(id, id + "-m", true, 0));
    ASSERT_TRUE(chat_->UpdateMessageStateById(id + "-m", Message::kStateLocal, id));
    EXPECT_EQ(chat_->NumUnreadInChannelFromCache(id), 1);

    Messages rows = All(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->message_id(), id + "-m");
    EXPECT_EQ(rows[0]->content(), id);
    EXPECT_EQ(rows[0]->from_id(), id);
    EXPECT_TRUE(rows[0]->is_star());
    EXPECT_EQ(rows[0]->state(), Message::kStateLocal);
    EXPECT_FALSE(rows[1]->is_star());
    std::unique_ptr<Message> last = chat_->FetchLastMessageFromCache(id);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->message_id(), id + "-n");

    ASSERT_TRUE(chat_->MarkReadCursorForChannelInCache(id, 10, false));
    EXPECT_EQ(chat_->NumUnreadInChannelFromCache(id), 0);

    ASSERT_TRUE(chat_->SaveDraftToCache(Draft(id, id, 5)));
    std::unique_ptr<Draft> draft = chat_->FetchDraftFromCacheByChannelId(id);
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(draft->content(), id);

    ASSERT_TRUE(chat_->SaveLocalMessageToCache(m));
    ASSERT_TRUE(chat_->MarkMessageAsDeliveredById(id + "-m", id));
    EXPECT_EQ(Ids(All(id)), std::vector<std::string>{id + "-n"});
    ASSERT_TRUE(chat_->DeleteMessagesFromCache(id, 0, 100));
    EXPECT_TRUE(All(id).empty());
    ASSERT_TRUE(chat_->DeleteDraftFromCacheByChannelId(id));
    EXPECT_EQ(chat_->FetchDraftFromCacheByChannelId(id), nullptr);
  }

  RawDb raw(DatabasePath());
  // The session's own tables (the other managers' included), and one per conversation.
  std::set<std::string> expected = {
      "Drafts",          "LocalMessageQueue", "kvTable",       "metaTable",
      "Channels",        "contacts",          "menus",         "sessions",
      "userPreferences", "message_bystander", "localComments", "services",
      "calls",           "callingSessions",   "bill",          "ChannelMembers",
      "SendWindows",     "WaitingMessages"};
  for (const std::string& id : hostile) expected.insert("message_" + id);
  std::vector<std::string> names = raw.TableNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_TRUE(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u).empty());
  EXPECT_EQ(Ids(All("bystander")), std::vector<std::string>{"b1"});
  ASSERT_NE(chat_->FetchDraftFromCacheByChannelId("bystander"), nullptr);
}

// A failing statement answers false (or nothing) and leaves the session usable: the lock
// is free again and the connection is not stuck inside a transaction.
TEST_F(ChatCache, FailingStatementsAreContained) {
  // SQLite would end the statement at a NUL byte; the quoting refuses it instead.
  const std::string with_nul("bad\0id", 6);
  EXPECT_FALSE(chat_->SaveMessageToCache(ChannelMessage("c1", with_nul, 1), 0));
  EXPECT_FALSE(chat_->SaveMessageToCache(ChannelMessage(with_nul, "m", 1), 0));
  EXPECT_FALSE(chat_->SaveDraftToCache(Draft("c1", with_nul, 1)));
  EXPECT_TRUE(chat_->FetchMessagesFromCache(with_nul, 0, 10, 5, nullptr, nullptr, false).empty());
  EXPECT_FALSE(chat_->MarkMessageAsDeliveredById(with_nul, "c1"));

  // A table dropped behind the session's back: reads answer empty, writes false.
  ASSERT_TRUE(chat_->SaveDraftToCache(Draft("c1", "text", 1)));
  {
    RawDb raw(DatabasePath(), /*write=*/true);
    ASSERT_EQ(raw.Exec("DROP TABLE Drafts"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("DROP TABLE LocalMessageQueue"), SQLITE_OK);
  }
  EXPECT_TRUE(chat_->FetchDraftsFromCache().empty());
  EXPECT_EQ(chat_->FetchDraftFromCacheByChannelId("c1"), nullptr);
  EXPECT_FALSE(chat_->SaveDraftToCache(Draft("c1", "text", 2)));
  EXPECT_FALSE(chat_->SaveLocalMessageToCache(ChannelMessage("c1", "m", 1)));
  EXPECT_TRUE(chat_->FetchLocalMessagesNotDeliveredFromCache(60).empty());

  // The lock was released on every one of those paths: this would never finish otherwise.
  auto later = std::async(std::launch::async, [this] {
    return chat_->SaveMessageToCache(ChannelMessage("c1", "ok", 2), 0);
  });
  EXPECT_TRUE(ombreltest::Await(later, std::chrono::seconds(30)));
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"ok"});
}

TEST_F(ChatCache, NulBytesInWhatASenderWroteAreDroppedNotRefused) {
  Messages page;
  page.push_back(ChannelMessage("c1", "m1", 1, std::string("a\0b", 3)).Clone());
  page.push_back(ChannelMessage("c1", "m2", 2, "plain").Clone());
  ASSERT_TRUE(chat_->SaveMessagesToCache(page, 0));
  Messages c1 = All("c1");
  ASSERT_EQ(Ids(c1), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c1[0]->content(), "ab");
}

TEST_F(ChatCache, FailedBatchIsRolledBackWhole) {
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m1", 1, "original"), 0));
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c2", "x0", 1, "other"), 0));

  // Failing in the quoting, half-way through.
  Messages page;
  page.push_back(ChannelMessage("c1", "m1", 1, "rewritten").Clone());
  page.push_back(ChannelMessage("c1", "m2", 2).Clone());
  page.push_back(ChannelMessage("c1", std::string("m3\0", 3), 3).Clone());
  page.push_back(ChannelMessage("c1", "m4", 4).Clone());
  EXPECT_FALSE(chat_->SaveMessagesToCache(page, 0));

  // Failing inside SQLite, in the second conversation of the page.
  {
    RawDb raw(DatabasePath(), /*write=*/true);
    ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON message_c2 WHEN NEW.content = "
                       "'refused' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"),
              SQLITE_OK);
  }
  Messages mixed;
  mixed.push_back(ChannelMessage("c1", "m5", 5).Clone());
  mixed.push_back(ChannelMessage("c3", "y1", 5).Clone());
  mixed.push_back(ChannelMessage("c2", "x1", 5, "fine").Clone());
  mixed.push_back(ChannelMessage("c2", "x2", 6, "refused").Clone());
  EXPECT_FALSE(chat_->SaveMessagesToCache(mixed, 0));

  Messages c1 = All("c1");
  ASSERT_EQ(Ids(c1), std::vector<std::string>{"m1"});
  EXPECT_EQ(c1[0]->content(), "original");
  EXPECT_EQ(Ids(All("c2")), std::vector<std::string>{"x0"});
  EXPECT_TRUE(All("c3").empty());

  // No transaction was left open: another connection can write at once.
  {
    RawDb raw(DatabasePath(), /*write=*/true);
    EXPECT_EQ(raw.Exec("DROP TRIGGER refuse"), SQLITE_OK);
  }
  // And a good page is stored whole, across conversations.
  Messages good;
  good.push_back(ChannelMessage("c1", "m6", 6).Clone());
  good.push_back(ChannelMessage("c2", "x3", 7).Clone());
  good.push_back(nullptr);
  EXPECT_TRUE(chat_->SaveMessagesToCache(good, 0));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"m1", "m6"}));
  EXPECT_EQ(Ids(All("c2")), (std::vector<std::string>{"x0", "x3"}));
}

// Writers on several threads (as the receive thread and HTTP workers are), half of them
// storing pages in transactions on the one shared connection, with readers beside them:
// every message lands once, and reads always see whole rows.
TEST_F(ChatCache, ConcurrentWritersAndReadersShareOneConversation) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 100;
  constexpr int kPage = 5;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Messages page;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        Message m = ChannelMessage("busy", id, 1000 + i, id);
        m.set_read(false);
        if (w % 2 == 0) {
          page.push_back(m.Clone());
          if (page.size() == kPage) {
            if (!chat_->SaveMessagesToCache(page, 0)) ++failures;
            page.clear();
          }
        } else {
          if (!chat_->SaveMessageToCache(m, 0)) ++failures;
          if (!chat_->SaveLocalMessageToCache(m)) ++failures;
        }
        if (i % 10 == 0 && !chat_->SaveDraftToCache(Draft("busy", id, i))) ++failures;
      }
    });
  }
  auto read = [&] {
    while (writing) {
      int64_t newest = 0;
      bool more = false;
      Messages rows =
          chat_->FetchMessagesFromCache("busy", 0, INT64_MAX, 50, &newest, &more, false);
      for (const auto& m : rows) {
        if (m->content() != m->message_id()) ++failures;
      }
      chat_->NumUnreadInChannelFromCache("busy");
      chat_->FetchLastMessageFromCache("busy");
      std::unique_ptr<Draft> draft = chat_->FetchDraftFromCacheByChannelId("busy");
      if (draft && draft->content().rfind("w", 0) != 0) ++failures;
      for (const auto& m : chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u)) {
        if (m->content() != m->message_id()) ++failures;
      }
    }
  };
  std::thread reader1(read);
  std::thread reader2(read);
  std::thread marker([&] {
    while (writing) {
      if (!chat_->MarkReadCursorForChannelInCache("busy", 1010, false)) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  writing = false;
  reader1.join();
  reader2.join();
  marker.join();

  EXPECT_EQ(failures.load(), 0);
  Messages rows = All("busy");
  EXPECT_EQ(rows.size(), static_cast<size_t>(kWriters * kPerWriter));
  std::vector<std::string> ids = Ids(rows);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), rows.size());
  EXPECT_EQ(chat_->FetchLocalMessagesNotDeliveredFromCache(4294967295u).size(),
            static_cast<size_t>(kWriters / 2 * kPerWriter));
}

}  // namespace

namespace {

// Walks a conversation page by page from its newest message back to its first, then forward
// again from its first, the way the message view does.
struct PageWalk {
  std::vector<std::string> ids;  // oldest first
  int pages = 0;
};

PageWalk WalkBack(const ChatManager& chat, const std::string& channel_id, int limit) {
  PageWalk walk;
  bool more = false;
  Messages page = chat.FetchPageFromCache(channel_id, nullptr, false, limit, &more);
  for (;;) {
    ++walk.pages;
    std::vector<std::string> ids = Ids(page);
    walk.ids.insert(walk.ids.begin(), ids.begin(), ids.end());
    if (!more || page.empty()) return walk;
    const ChatManager::MessagePlace place{page.front()->timestamp(), page.front()->message_id()};
    page = chat.FetchPageFromCache(channel_id, &place, false, limit, &more);
  }
}

}  // namespace

// Pages cross seconds shared by many messages without losing or repeating one, in both
// directions and for every page size, and say when the end is reached.
TEST_F(ChatCache, PagesWalkTheWholeConversationInStoredOrderBothWays) {
  std::vector<std::string> stored;
  for (int i = 0; i < 23; ++i) {
    // Seconds of 1, 5 and 7 messages, stored out of id order.
    const int64_t second = i < 1 ? 100 : i < 6 ? 101 : i < 13 ? 102 : 103 + i;
    stored.push_back("m" + std::to_string((i * 7) % 23));
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", stored.back(), second), 0));
  }
  for (int limit : {1, 2, 3, 5, 7, 22, 23, 50}) {
    const PageWalk back = WalkBack(*chat_, "c1", limit);
    EXPECT_EQ(back.ids, stored) << "limit " << limit;
    EXPECT_EQ(back.pages, (23 + limit - 1) / limit) << "limit " << limit;

    std::vector<std::string> forward;
    bool more = true;
    ChatManager::MessagePlace place{100, stored.front()};
    forward.push_back(stored.front());
    while (more) {
      Messages page = chat_->FetchPageFromCache("c1", &place, true, limit, &more);
      ASSERT_FALSE(page.empty() && more);
      if (page.empty()) break;
      for (const auto& m : page) forward.push_back(m->message_id());
      place = {page.back()->timestamp(), page.back()->message_id()};
    }
    EXPECT_EQ(forward, stored) << "limit " << limit;
  }
  // A place whose message has gone gives its whole second, never a gap.
  const ChatManager::MessagePlace gone{102, "no-such-message"};
  bool more = false;
  EXPECT_EQ(Ids(chat_->FetchPageFromCache("c1", &gone, false, 50, &more)),
            std::vector<std::string>(stored.begin(), stored.begin() + 13));
  EXPECT_FALSE(more);
  EXPECT_TRUE(chat_->FetchPageFromCache("empty", nullptr, false, 5, &more).empty());
  EXPECT_FALSE(more);
}

// The view's reads and writes run on the manager's worker, in the order asked, and hand their
// answer over there; read-cursor writes waiting together become one.
TEST_F(ChatCache, BackgroundPagesAndReadMarksRunInOrderOffTheCallersThread) {
  for (int64_t t = 1; t <= 6; ++t) {
    Message m = ChannelMessage("c1", "m" + std::to_string(t), t);
    m.set_read(false);
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> events;
  std::set<std::thread::id> threads;
  auto record = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.insert(std::this_thread::get_id());
  };
  // The worker is held up until every request below is queued.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  chat_->FetchPageInBackground("c1", std::nullopt, false, 1, [&, released](Messages, bool) {
    released.wait();
    record("hold");
  });
  chat_->MarkReadInBackground("c1", 2, false);
  chat_->MarkReadInBackground("c1", 4, false);
  chat_->MarkReadInBackground("c1", 3, false);
  chat_->FetchPageInBackground("c1", ChatManager::MessagePlace{5, "m5"}, false, 2,
                               [&](Messages page, bool more) {
                                 std::string read;
                                 for (const auto& m : page) read += m->is_read() ? "r" : "u";
                                 std::string ids;
                                 for (const std::string& id : Ids(page)) ids += id;
                                 record(ids + (more ? "+" : ".") + read);
                               });
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  chat_->FetchPageInBackground("c1", ChatManager::MessagePlace{4, "m4"}, true, 9,
                               [&, done](Messages page, bool more) {
                                 record(std::to_string(page.size()) + (more ? "+" : "."));
                                 done->set_value();
                               });
  release.set_value();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  // One write up to the latest time asked, before the page asked after it.
  EXPECT_EQ(events, (std::vector<std::string>{"hold", "m3m4+rr", "2."}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(caller), 0u);
  EXPECT_EQ(chat_->NumUnreadInChannelFromCache("c1"), 2);
}

// A session that ends runs what its worker still has queued first.
TEST_F(ChatCache, QueuedReadMarksAreWrittenBeforeTheSessionEnds) {
  Message m = ChannelMessage("c1", "m1", 1);
  m.set_read(false);
  ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  chat_->MarkReadInBackground("c1", 1, false);
  Director::ResetDefaultDirector(nullptr);
  RawDb raw(DatabasePath());
  EXPECT_EQ(raw.Query("SELECT read FROM message_c1"), (ombreltest::Rows{{"1"}}));
}

namespace {

// Storing a page, or one message, reads no more of a conversation of 100,000 rows than of one of
// 100 while failed sends wait, one of them in that conversation: the copies a page may replace
// are found through the queue and the send windows' index, never by reading the conversation.
TEST_F(ChatCache, StoringIntoALargeConversationCostsWhatItDoesInASmallOne) {
  // Without an XMPP client each send fails at once and stays queued, its window on disk.
  ombrel::XmppClient::ResetShared(nullptr);
  const std::map<std::string, int> sizes = {{"im-small", 100}, {"im-large", 100000}};
  for (const char* im : {"im-small", "im-large", "im-elsewhere"}) {
    chat_->SendMessageW(*Message::TextMessageForIM(im, "u2", "unsent"), nullptr);
  }
  ASSERT_EQ(chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages).size(),
            3u);
  // The conversations' older messages, written straight into the file.
  {
    RawDb db(DatabasePath(), true);
    for (const auto& [im, size] : sizes) {
      ASSERT_EQ(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                        std::to_string(size) + ") INSERT INTO \"message_" + im +
                        "\" (messageId, fromId, toId, channelType, timestamp, type, senderType, "
                        "visible, markdown, read, uid, isStarred, preview, state) SELECT 'old'||i, "
                        "'u2', '" +
                        im + "', 1, " + std::to_string(Now() - 2000000) +
                        "+i, 1, 1, 1, 0, 1, 'u2', 0, '', 0 FROM n"),
                SQLITE_OK);
    }
  }

  int serial = 0;
  auto store = [&](const std::string& im, int count) {
    Messages page;
    for (int i = 0; i < count; ++i) {
      page.push_back(std::make_unique<Message>(
          ChannelMessage(im, "new" + std::to_string(++serial), Now(), "written")));
    }
    return ThousandsOfSteps([&] { EXPECT_TRUE(chat_->SaveMessagesToCache(page, 0)); });
  };
  for (const int count : {20, 1}) {
    SCOPED_TRACE(std::to_string(count) + " stored at once");
    const int64_t small = store("im-small", count);
    const int64_t large = store("im-large", count);
    EXPECT_LE(large, 2 * small + 5) << "thousands of steps: " << small << " against " << large;
  }
  // The failed copies are still there, each in its conversation.
  for (const char* im : {"im-small", "im-large"}) {
    size_t failed = 0;
    for (const auto& m : All(im)) failed += m->state() == Message::kStateLocal ? 1 : 0;
    EXPECT_EQ(failed, 1u) << im;
  }
}

}  // namespace
