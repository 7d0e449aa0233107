// The channel manager against the fake Web API service over HTTPS and the session's real
// cache file: channels, their member rows, the invitee list, an older cache's member tables,
// and what a failure of the service or of the cache leaves behind.

#include "core/session/channel_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/user.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"
#include "tests/support/now.h"

namespace {

using nlohmann::json;
using ombrel::Channel;
using ombrel::ChannelManager;
using ombrel::Director;
using ombrel::Member;
using ombrel::User;
using ombreltest::Await;
using ombreltest::Now;
using ombreltest::Result;
using ombreltest::Rows;

// A channel id that would end or change any statement it were pasted into.
const char kHostileId[] = "O'Neil\"; DROP TABLE Channels; --";

// Every field the service sends for a channel. created_at of 1600000000 becomes the cache
// timestamp after a create, and each member with a uid and display_name becomes an active member
// row named by that display_name.
json ChannelJson(const std::string& id, const std::string& name, json members = json::array()) {
  return {{"_id", id},
          {"name", name},
          {"created_at", 1600000000},
          {"created_by", {{"uid", "u2"}}},
          {"joined", 1},
          {"disabled", 0},
          {"starred", 0},
          {"visibility", 1},
          {"desc", "about " + name},
          {"members", members}};
}

Channel MakeChannel(const std::string& id, std::vector<Member> members = {}) {
  // The constructor takes id, name, created_at, creator, type, then the joined, disabled and
  // starred flags. Here it is public, joined, not disabled and not starred.
  Channel channel(id, "name " + id, 1600000000, "u2", Channel::kTypePublic, true, false, false);
  channel.set_members(std::move(members));
  return channel;
}

User MakeUser(const std::string& uid, const std::string& display_name, int state = 1) {
  // State 1 is the state invitees must have; the invitee test uses 2 for another state.
  return User(uid, uid, display_name, "", "", static_cast<User::State>(state), false);
}

class ChannelManagerTest : public ombreltest::ManagerTest<ChannelManager> {
 protected:
  bool TableExists(const std::string& name) const {
    // Opens the cache file directly, bypassing the manager, so a check cannot be answered by the
    // code it checks.
    return ombreltest::RawDb(db_path_).TableExists(name);
  }

  // The stored member rows of a channel, in the order they were added.
  Rows MemberRows(const std::string& channel_id) const {
    // Ordered by _ID, so the rows come back in the order they were added; the id is bound as a
    // parameter, never pasted in.
    return ombreltest::RawDb(db_path_).Query(
        "select uid, nickname, isActive from ChannelMembers where channelID=? order by _ID",
        {channel_id});
  }

  // Tables of the layout where each channel had its own.
  std::vector<std::string> OldMemberTables() const {
    std::vector<std::string> names;
    for (const std::string& name : ombreltest::RawDb(db_path_).TableNames()) {
      // rfind from position 0 matches only at the start, so this is a prefix test for "c_mem_".
      if (name.rfind("c_mem_", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Member rows of the channel "broken" are refused, as a damaged cache would refuse them.
  void RefuseMembersOfBroken() const {
    // Only rows for channelID 'broken' are refused, so a list save fails part-way, after the
    // channels before it.
    Query(
        "create trigger refuse_broken before insert on ChannelMembers when "
        "new.channelID='broken' begin select raise(abort, 'damaged'); end",
        true);
  }

  std::vector<std::string> CachedIds() const {
    std::vector<std::string> ids;
    // In the manager's order, which the list tests compare as given.
    for (const auto& c : manager_->FetchChannelsFromCache()) ids.push_back(c->channel_id());
    return ids;
  }

  struct Listed {
    bool ok;
    std::string error;
    std::vector<std::string> ids;
  };
  Listed GetChannels(bool only_mine) const {
    auto promise = std::make_shared<std::promise<Listed>>();
    auto future = promise->get_future();
    manager_->GetChannels(
        only_mine, [promise](bool ok, const std::string& error, ChannelManager::ChannelList list) {
          std::vector<std::string> ids;
          for (const auto& c : list) ids.push_back(c->channel_id());
          promise->set_value({ok, error, ids});
        });
    return Await(future);
  }
};

// ---- The cache

TEST_F(ChannelManagerTest, SavedChannelReadsBackWhole_EvenWithAnIdThatIsSqlSyntax) {
  // Quotes in the id, name and creator, a 64-bit created_at and all three flags set. Each must
  // come back exactly.
  Channel channel(kHostileId, "O'Neil's room", 1700000000123, "u'2", Channel::kTypePrivate, true,
                  true, true);
  channel.set_topic({"top'ic", "u3", 1700000001});
  channel.set_purpose({"pur\"pose", "u4", 1700000002});
  channel.set_members({{"u'1", true, "Ann O'Neil"}, {"u2", false, "Bob"}});
  // The timestamp passed with a save becomes LastTimestamp.
  ASSERT_TRUE(manager_->SaveChannelToCache(channel, 42));

  std::unique_ptr<Channel> read = manager_->FetchChannelFromCacheByChannelId(kHostileId);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->channel_id(), kHostileId);
  EXPECT_EQ(read->channel_name(), "O'Neil's room");
  EXPECT_EQ(read->created_at(), 1700000000123);
  EXPECT_EQ(read->creator_uid(), "u'2");
  EXPECT_EQ(read->channel_type(), Channel::kTypePrivate);
  EXPECT_TRUE(read->is_joined());
  EXPECT_TRUE(read->is_disalbed());
  EXPECT_TRUE(read->is_starred());
  EXPECT_EQ(read->topic().text, "top'ic");
  EXPECT_EQ(read->topic().creator_uid, "u3");
  EXPECT_EQ(read->topic().last_set, 1700000001);
  EXPECT_EQ(read->purpose().text, "pur\"pose");
  EXPECT_EQ(read->purpose().creator_uid, "u4");
  EXPECT_EQ(read->purpose().last_set, 1700000002);
  // Members passed in are written as rows, not kept on the channel; a fetched channel has an empty
  // list.
  EXPECT_TRUE(read->members().empty()) << "members live in their own table";
  EXPECT_EQ(manager_->LastTimestamp(), 42);

  // The member rows carry the id verbatim, and no table is made for it.
  EXPECT_EQ(MemberRows(kHostileId), (Rows{{"u'1", "Ann O'Neil", "1"}, {"u2", "Bob", "0"}}));
  EXPECT_TRUE(OldMemberTables().empty());
  std::vector<Member> members = manager_->FetchMembersOfChannelFromCache(*read);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].uid, "u'1");
  EXPECT_EQ(members[0].nickname, "Ann O'Neil");
  EXPECT_TRUE(members[0].is_active);
  EXPECT_EQ(members[1].uid, "u2");
  EXPECT_FALSE(members[1].is_active);

  // Removes the Channels row only; the table itself stays.
  EXPECT_TRUE(manager_->DeleteChannelInCache(kHostileId, 43));
  EXPECT_EQ(manager_->FetchChannelFromCacheByChannelId(kHostileId), nullptr);
  EXPECT_TRUE(TableExists("Channels"));
  EXPECT_EQ(manager_->FetchMembersOfChannelFromCache(*read).size(), 2u)
      << "the member rows outlive the channel's row";
}

TEST_F(ChannelManagerTest, MemberRowsAreOnlyAdded_NeverDuplicatedRefreshedOrRemoved) {
  // An empty list saves fine and writes timestamp 1.
  ASSERT_TRUE(manager_->SaveChannelsToCache({}, 1));
  ChannelManager::ChannelList first;
  first.push_back(
      std::make_unique<Channel>(MakeChannel("c1", {{"u1", true, "Ann"}, {"u2", true, "Bob"}})));
  ASSERT_TRUE(manager_->SaveChannelsToCache(first, 2));
  // u1 left, u2 renamed, u3 joined.
  ChannelManager::ChannelList second;
  second.push_back(
      std::make_unique<Channel>(MakeChannel("c1", {{"u2", false, "Robert"}, {"u3", true, "Cy"}})));
  // A save adds only uids the channel lacks: u1 is not removed, u2 keeps "Bob" and active, and u3
  // is appended.
  ASSERT_TRUE(manager_->SaveChannelsToCache(second, 3));

  EXPECT_EQ(MemberRows("c1"), (Rows{{"u1", "Ann", "1"}, {"u2", "Bob", "1"}, {"u3", "Cy", "1"}}));
  EXPECT_EQ(manager_->LastTimestamp(), 3);
}

TEST_F(ChannelManagerTest, UnknownChannelHasNoMembers_AndReadingCreatesNothing) {
  // Both overloads, by Channel and by id, return nothing for a channel never saved, and neither
  // leaves a row or table behind.
  EXPECT_TRUE(manager_->FetchMembersOfChannelFromCache(MakeChannel("nope")).empty());
  EXPECT_TRUE(manager_->FetchMembersOfChannelFromCache(std::string("nope")).empty());
  EXPECT_EQ(Query("select count(*) from ChannelMembers"), (Rows{{"0"}}));
  EXPECT_TRUE(OldMemberTables().empty());
}

TEST_F(ChannelManagerTest, EachChannelsMembersAreStoredReadRewrittenAndKeptApart) {
  // Two channels sharing members, the second with an id that is SQL syntax.
  const std::string ids[] = {"c1", kHostileId};
  ASSERT_TRUE(manager_->SaveChannelToCache(
      MakeChannel(ids[0], {{"u1", true, "Ann"}, {"u2", true, "Bob"}}), 1));
  ASSERT_TRUE(manager_->SaveChannelToCache(
      MakeChannel(ids[1], {{"u2", true, "Bobby"}, {"u'3", false, "Cy"}}), 2));
  auto uids_and_names = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const Member& m : manager_->FetchMembersOfChannelFromCache(MakeChannel(id))) {
      // Each member as "uid/nickname/active", so one string list compares all three fields in
      // order.
      out.push_back(m.uid + "/" + m.nickname + "/" + (m.is_active ? "1" : "0"));
    }
    return out;
  };
  EXPECT_EQ(uids_and_names(ids[0]), (std::vector<std::string>{"u1/Ann/1", "u2/Bob/1"}));
  EXPECT_EQ(uids_and_names(ids[1]), (std::vector<std::string>{"u2/Bobby/1", "u'3/Cy/0"}));

  // Rewriting the members of one channel rewrites its own rows only, and adds none.
  ASSERT_TRUE(manager_->UpdateChannelInCache(
      MakeChannel(ids[1], {{"u2", false, "Robert"}, {"u9", true, "Nobody"}}), 3, true));
  EXPECT_EQ(uids_and_names(ids[1]), (std::vector<std::string>{"u2/Robert/0", "u'3/Cy/0"}));
  EXPECT_EQ(uids_and_names(ids[0]), (std::vector<std::string>{"u1/Ann/1", "u2/Bob/1"}));

  // Adding to one channel leaves the other as it was; a channel's row going leaves its members.
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel(ids[0], {{"u'3", true, "Cy"}}), 4));
  EXPECT_TRUE(manager_->InsertChannelIntoCache(MakeChannel(ids[0], {{"u4", true, "Dee"}}), 4));
  EXPECT_EQ(uids_and_names(ids[0]),
            (std::vector<std::string>{"u1/Ann/1", "u2/Bob/1", "u'3/Cy/1", "u4/Dee/1"}));
  // Deleting c1's row keeps its four member rows. One Channels row remains, the one with the
  // hostile id.
  ASSERT_TRUE(manager_->DeleteChannelInCache(ids[0], 5));
  EXPECT_EQ(uids_and_names(ids[0]).size(), 4u);
  EXPECT_EQ(uids_and_names(ids[1]), (std::vector<std::string>{"u2/Robert/0", "u'3/Cy/0"}));
  EXPECT_EQ(Query("select count(*) from Channels"), (Rows{{"1"}}));
}

TEST_F(ChannelManagerTest, RewritingTheMembersOfAChannelNeverSavedFails) {
  struct Case {
    const char* what;
    std::function<void()> seed;
    bool ok;
  };
  // The rewrite succeeds when the cache has a row of the channel or member rows of it. It fails
  // only when it has neither.
  const Case cases[] = {
      {"never saved", [] {}, false},
      {"saved without members",
       [&] { ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1"), 1)); }, true},
      {"deleted since, its members kept",
       [&] {
         ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1", {{"u1", true, "Ann"}}), 1));
         ASSERT_TRUE(manager_->DeleteChannelInCache("c1", 1));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tables are emptied between cases, so each case starts with no trace of c1.
    Query("delete from Channels; delete from ChannelMembers", true);
    // ASSERT inside the seed lambda only returns from the lambda; this turns a failure there into
    // a stop of the case.
    ASSERT_NO_FATAL_FAILURE(c.seed());
    // 777 marks a timestamp the rewrite has not touched: a failing rewrite leaves it, a successful
    // one writes 9.
    ASSERT_TRUE(manager_->UpdateTimestamp(777));
    EXPECT_EQ(manager_->UpdateChannelInCache(MakeChannel("c1", {{"u1", false, "Ann B"}}), 9, true),
              c.ok);
    EXPECT_EQ(manager_->LastTimestamp(), c.ok ? 9 : 777);
  }
  // After the last case, its u1 "Ann" row has been rewritten in place to "Ann B", inactive, and is
  // the only row.
  EXPECT_EQ(MemberRows("c1"), (Rows{{"u1", "Ann B", "0"}}));
}

// ---- A cache of the layout with a member table per channel (version 9)

class OldLayoutTest : public ChannelManagerTest {
 protected:
  struct OldTable {
    std::string channel_id;
    // A single empty row in members marks a table of another shape.
    Rows members;  // uid, nickname, isActive; an empty row makes a table of another shape
  };

  // Ends the session and turns its cache into one of version 9, with a member table per
  // channel and a Channels row for each.
  void MakeOldLayout(const std::vector<OldTable>& tables) {
    // The session is ended first so nothing else holds the file while it is rewritten.
    EndSession();
    ombreltest::RawDb db(db_path_, true);
    // Back to version 9, with no shared member table; the next Begin finds the per-channel layout
    // to move.
    db.Query("drop table ChannelMembers; update metaTable set version=9, compatitableVersion=9");
    for (const OldTable& t : tables) {
      // Double-quoted, with the id's own double quotes doubled, so even the hostile id makes one
      // valid table name.
      const std::string name = "\"c_mem_" + Doubled(t.channel_id) + "\"";
      if (!t.members.empty() && t.members[0].empty()) {
        db.Query("create table " + name + " (something)");
        continue;
      }
      db.Query("create table " + name +
               " (_ID INTEGER PRIMARY KEY, uid TEXT NOT NULL, nickname TEXT, isActive INTEGER)");
      for (const auto& m : t.members) {
        db.Query("insert into " + name + " (uid, nickname, isActive) values (?, ?, ?)", m);
      }
      // The old layout also has a Channels row for each channel with a member table.
      db.Query("insert into Channels (channelID, name, creatorUID) values (?, 'n', 'u2')",
               {t.channel_id});
    }
  }

  // Doubles each double quote for a quoted SQL identifier, so a"b becomes a""b; every other
  // character is kept.
  static std::string Doubled(const std::string& id) {
    std::string out;
    for (char c : id) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out;
  }

  Rows Members(const std::string& channel_id) const {
    Rows rows;
    // Read through the manager, so the moved rows must be visible to its own queries.
    for (const Member& m : manager_->FetchMembersOfChannelFromCache(MakeChannel(channel_id)))
      rows.push_back({m.uid, m.nickname, m.is_active ? "1" : "0"});
    return rows;
  }

  Rows Version() const { return Query("select version, compatitableVersion from metaTable"); }
};

TEST_F(OldLayoutTest, OpensWithTheSameMembersInOneTable_AndTheOldTablesGone) {
  const std::vector<OldTable> tables = {
      {"c1", {{"u2", "Bob", "1"}, {"u1", "Ann", "0"}, {"u'3", "O'Neil", "1"}}},
      {kHostileId, {{"u1", "Ann", "1"}}},
      {"empty", {}},
  };
  MakeOldLayout(tables);
  // Reopening the session runs the move from the old layout.
  ASSERT_NO_FATAL_FAILURE(Begin());

  // Each channel keeps its members in their old order, and the table of "empty" yields none.
  for (const OldTable& t : tables) EXPECT_EQ(Members(t.channel_id), t.members) << t.channel_id;
  EXPECT_TRUE(OldMemberTables().empty());
  EXPECT_EQ(Version(), (Rows{{"10", "10"}}));
  // After the move the cache counts as current, not deprecated.
  EXPECT_FALSE(Director::DefaultDirector()->IsLocalCacheDepreacted());
  // The moved channel takes new members after its old ones, and only once.
  ASSERT_TRUE(
      manager_->SaveChannelToCache(MakeChannel("c1", {{"u1", true, ""}, {"u4", true, ""}}), 2));
  EXPECT_EQ(
      Members("c1"),
      (Rows{{"u2", "Bob", "1"}, {"u1", "Ann", "0"}, {"u'3", "O'Neil", "1"}, {"u4", "", "1"}}));
}

TEST_F(OldLayoutTest, ATableOfAnotherShapeIsSetAsideOnce_AndTheOthersMove) {
  // "zz" comes after the good tables, as in a cache where one table of thousands is damaged.
  MakeOldLayout({{"c1", {{"u2", "Bob", "1"}}}, {"c2", {{"u1", "Ann", "1"}}}, {"zz", {{}}}});
  testing::internal::CaptureStdout();
  ASSERT_NO_FATAL_FAILURE(Begin());
  const std::string first_open = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Members("c1"), (Rows{{"u2", "Bob", "1"}}));
  EXPECT_EQ(Members("c2"), (Rows{{"u1", "Ann", "1"}}));
  EXPECT_TRUE(OldMemberTables().empty());
  // The odd table is renamed rather than dropped, so its rows stay in the file.
  EXPECT_TRUE(TableExists("broken_c_mem_zz")) << "its rows are kept";
  EXPECT_EQ(Version(), (Rows{{"10", "10"}}));
  EXPECT_NE(first_open.find("c_mem_zz has another shape"), std::string::npos) << first_open;

  // The next open has nothing to move, nor to say.
  EndSession();
  testing::internal::CaptureStdout();
  ASSERT_NO_FATAL_FAILURE(Begin());
  const std::string second_open = testing::internal::GetCapturedStdout();
  EXPECT_EQ(second_open.find("c_mem_zz"), std::string::npos) << second_open;
  // Nothing left to move, so nothing is printed.
  EXPECT_EQ(second_open.find("moved the members"), std::string::npos) << second_open;
  EXPECT_EQ(Members("c1"), (Rows{{"u2", "Bob", "1"}}));
}

TEST_F(OldLayoutTest, OldLayoutTablesWrittenAfterTheMoveAreMovedAtTheNextOpen) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1", {{"u5", true, "Eve"}}), 2));
  EndSession();
  // An older build, opening the moved cache, made member tables of its own layout again.
  ombreltest::RawDb db(db_path_, true);
  // The cache stays at version 10 while a c_mem_ table appears again, so the move must not depend
  // on the version alone.
  db.Query(
      "create table c_mem_c1 (_ID INTEGER PRIMARY KEY, uid TEXT NOT NULL, nickname TEXT, "
      "isActive INTEGER); insert into c_mem_c1 (uid, nickname, isActive) values "
      "('u2', 'Bob', 1), ('u5', 'Eve then', 0)");
  ASSERT_EQ(Version(), (Rows{{"10", "10"}}));

  ASSERT_NO_FATAL_FAILURE(Begin());
  // u5 is already in the table and keeps "Eve" and active; only u2 is appended from the old table.
  EXPECT_EQ(Members("c1"), (Rows{{"u5", "Eve", "1"}, {"u2", "Bob", "1"}}));
  EXPECT_TRUE(OldMemberTables().empty());
  EXPECT_EQ(Version(), (Rows{{"10", "10"}}));
}

TEST_F(ChannelManagerTest, FilteredFetchMatchesTypeAndExactFlags) {
  struct Row {
    const char* id;
    int type;
    const char* joined;
    const char* disabled;
  };
  // Flags are written straight as text, and as NULL in one row, to see how the filter and the
  // reading treat values the manager would not write.
  const Row rows[] = {
      {"pub-joined", 1, "1", "0"},   {"pub-left", 1, "0", "0"},
      {"pub-disabled", 1, "1", "1"}, {"priv-joined", 2, "1", "0"},
      {"odd-joined", 1, "2", "0"},   {"null-flags", 1, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    // Quotes a value as a text literal, or writes NULL when none is given.
    auto flag = [](const char* v) { return v ? std::string("'") + v + "'" : std::string("NULL"); };
    Query(std::string("insert into Channels (channelID, name, creatorUID, channelType, joined, "
                      "disabled) values ('") +
              r.id + "', 'n', 'u', " + std::to_string(r.type) + ", " + flag(r.joined) + ", " +
              flag(r.disabled) + ")",
          true);
  }
  struct Case {
    Channel::Type type;
    bool joined, disabled;
    std::vector<std::string> ids;
  };
  // The filter needs the type and both flags to match exactly. The row with joined "2" and the one
  // with NULLs match no case.
  const Case cases[] = {
      {Channel::kTypePublic, true, false, {"pub-joined"}},
      {Channel::kTypePublic, false, false, {"pub-left"}},
      {Channel::kTypePublic, true, true, {"pub-disabled"}},
      {Channel::kTypePrivate, true, false, {"priv-joined"}},
      {Channel::kTypePrivate, false, true, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const auto& ch : manager_->FetchChannelsFromCache(c.type, c.joined, c.disabled)) {
      ids.push_back(ch->channel_id());
    }
    EXPECT_EQ(ids, c.ids) << c.type << " " << c.joined << " " << c.disabled;
  }
  // A row with NULLs reads as zero and false.
  std::unique_ptr<Channel> null_flags = manager_->FetchChannelFromCacheByChannelId("null-flags");
  ASSERT_NE(null_flags, nullptr);
  EXPECT_FALSE(null_flags->is_joined());
  EXPECT_FALSE(null_flags->is_disalbed());
  EXPECT_EQ(null_flags->created_at(), 0);
  // Only "1" reads as true; "2" reads as not joined.
  EXPECT_FALSE(manager_->FetchChannelFromCacheByChannelId("odd-joined")->is_joined())
      << "only \"1\" is true";
}

TEST_F(ChannelManagerTest, ListSaveThatFailsPartWayKeepsNothingOfIt) {
  // Timestamp 7 marks what a failed list save must leave.
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("old"), 7));
  // The save of a channel whose members cannot be written fails after the channel before it
  // was written.
  RefuseMembersOfBroken();
  ChannelManager::ChannelList list;
  list.push_back(std::make_unique<Channel>(MakeChannel("fine", {{"u1", true, ""}})));
  list.push_back(std::make_unique<Channel>(MakeChannel("broken", {{"u1", true, ""}})));
  // "fine" is written before "broken" fails. Its row and members are rolled back with it, and the
  // timestamp stays 7.
  EXPECT_FALSE(manager_->SaveChannelsToCache(list, 8));
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"old"});
  EXPECT_TRUE(MemberRows("fine").empty());
  EXPECT_EQ(manager_->LastTimestamp(), 7);
}

// ---- Synchronising with the service

TEST_F(ChannelManagerTest, GetChannelsReplacesTheCachedList) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("gone"), 1));
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1"), 1));
  // AnswerNext scripts the peer's next answer; GetChannels(true) asks with filter=me.
  AnswerNext(
      "GET", "/api/channels?filter=me",
      Ok(json::array({ChannelJson("c1", "General", {{{"uid", "u1"}, {"display_name", "Ann"}}}),
                      ChannelJson("c2", "Ops")})));
  // The sync writes the current time as the timestamp, so it is checked against a window around
  // the call.
  const int64_t before = Now();
  Listed listed = GetChannels(true);
  EXPECT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(CachedIds(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(manager_->FetchChannelFromCacheByChannelId("c1")->channel_name(), "General");
  // c1's member becomes a row named by its display_name, active.
  EXPECT_EQ(MemberRows("c1"), (Rows{{"u1", "Ann", "1"}}));
  EXPECT_GE(manager_->LastTimestamp(), before);
  EXPECT_LE(manager_->LastTimestamp(), Now());

  // filter=all replaces the list too, so c1 and c2 go.
  AnswerNext("GET", "/api/channels?filter=all", Ok(json::array({ChannelJson("c3", "All")})));
  EXPECT_TRUE(GetChannels(false).ok);
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"c3"});
}

// An answer that lists two channels 10,000 times each (and items without an id): the caller
// gets the two channels the cache keeps, each as its last item.
TEST_F(ChannelManagerTest, GetChannelsHandsBackWhatTheCacheKept) {
  json list = json::array();
  for (int i = 0; i < 10000; ++i) {
    list.push_back(ChannelJson("a", "a" + std::to_string(i)));
    list.push_back(ChannelJson("b", "b" + std::to_string(i)));
  }
  // An item with an empty id and one whose _id is a number are left out.
  list.push_back(ChannelJson("", "no id"));
  list.push_back({{"_id", 3}, {"name", "a number"}});
  AnswerNext("GET", "/api/channels?filter=all", Ok(list));
  Listed listed = GetChannels(false);
  ASSERT_TRUE(listed.ok) << listed.error;
  // The answer gives each kept id once, in the order they first appeared, and matches what the
  // cache holds.
  EXPECT_EQ(listed.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CachedIds(), listed.ids);
  // Of the 10,000 items per id, the last one is the one kept.
  EXPECT_EQ(manager_->FetchChannelFromCacheByChannelId("a")->channel_name(), "a9999");
  EXPECT_EQ(manager_->FetchChannelFromCacheByChannelId("b")->channel_name(), "b9999");
}

TEST_F(ChannelManagerTest, GetChannelsFailureLeavesTheCacheAsItWas) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"envelope error", 200, R"({"code":1005})", "PERMISSION_DENIED"},
      {"body not JSON", 200, "<html>busy</html>", "UNKNOWN ERROR 0"},
      {"HTTP error", 503, Ok(json::array({ChannelJson("x", "X")})), ""},
  };
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("kept"), 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The default status of AnswerNext is overridden only by the HTTP error case.
    AnswerNext("GET", "/api/channels?filter=me", c.body, c.status);
    Listed listed = GetChannels(true);
    EXPECT_FALSE(listed.ok);
    // ExpectError takes an empty expected text to mean any non-empty error.
    ExpectError(listed.error, c.error);
    EXPECT_TRUE(listed.ids.empty());
    EXPECT_EQ(CachedIds(), std::vector<std::string>{"kept"});
    // The sync's timestamp is written only when the list is saved.
    EXPECT_EQ(manager_->LastTimestamp(), 5);
  }
}

TEST_F(ChannelManagerTest, GetChannelsWhoseSaveFailsKeepsTheOldList) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("a"), 5));
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("b"), 5));
  RefuseMembersOfBroken();
  AnswerNext(
      "GET", "/api/channels?filter=all",
      Ok(json::array({ChannelJson("c", "C"),
                      ChannelJson("broken", "B", {{{"uid", "u1"}, {"display_name", "Ann"}}})})));
  // The save fails on "broken", yet the caller still gets both ids as the service sent them.
  Listed listed = GetChannels(false);
  EXPECT_TRUE(listed.ok) << "the service's answer is handed on";
  EXPECT_EQ(listed.ids, (std::vector<std::string>{"c", "broken"}));
  // The old list and its timestamp stay, with no trace of "c".
  EXPECT_EQ(CachedIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(manager_->LastTimestamp(), 5);
}

TEST_F(ChannelManagerTest, CreateChannelCachesTheAnswerWithItsMembers) {
  AnswerNext("POST", "/api/channel",
             Ok(ChannelJson("new", "Launch",
                            {{{"uid", "u1"}, {"display_name", "Ann"}},
                             {{"uid", "u2"}, {"display_name", "Bob"}}})));
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  // The callback hands over the created channel; only its id is passed on here.
  manager_->CreateChannel("Launch", "about", Channel::kTypePublic, {"u1", "u2"},
                          [promise](bool ok, const std::string&, std::unique_ptr<Channel> c) {
                            promise->set_value({ok, c ? c->channel_id() : ""});
                          });
  EXPECT_EQ(Await(future), std::make_pair(true, std::string("new")));
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"new"});
  EXPECT_EQ(MemberRows("new"), (Rows{{"u1", "Ann", "1"}, {"u2", "Bob", "1"}}));
  // The timestamp written is the channel's created_at from the answer, not the current time.
  EXPECT_EQ(manager_->LastTimestamp(), 1600000000) << "the channel's creation time";

  // Accepted without a channel in the answer: nothing to store.
  AnswerNext("POST", "/api/channel", R"({"code":200})");
  auto empty_promise = std::make_shared<std::promise<bool>>();
  auto empty_future = empty_promise->get_future();
  manager_->CreateChannel("X", "", Channel::kTypePublic, {},
                          [empty_promise](bool ok, const std::string&, std::unique_ptr<Channel>) {
                            empty_promise->set_value(ok);
                          });
  EXPECT_TRUE(Await(empty_future));
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"new"});
  EXPECT_TRUE(MemberRows("").empty());
}

// ---- Operations on one channel

struct SingleOp {
  const char* name;
  const char* method;
  // Appended to "/api/channels/<id>"; edit uses the channel's own path.
  const char* suffix;
  // Called with the channel id and the callback.
  std::function<void(const ChannelManager*, const std::string&, ChannelManager::ResultCallback)>
      call;
  // Runs on the cached channel after an accepted answer.
  std::function<void(const Channel&)> check;  // the cached channel afterwards
};

std::vector<SingleOp> SingleOps() {
  using CB = ChannelManager::ResultCallback;
  return {
      {"join", "PUT", "/join",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->JoinChannel(id, cb); },
       [](const Channel& c) { EXPECT_TRUE(c.is_joined()); }},
      {"leave", "PUT", "/leave",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->LeaveChannel(id, cb); },
       [](const Channel& c) { EXPECT_FALSE(c.is_joined()); }},
      {"edit", "PUT", "",
       [](const ChannelManager* m, const std::string& id, CB cb) {
         m->EditChannel(id, "Renamed", "new desc", cb);
       },
       [](const Channel& c) {
         // Edit sets the name and puts the description in the topic with no creator or time; the
         // purpose is untouched.
         EXPECT_EQ(c.channel_name(), "Renamed");
         EXPECT_EQ(c.topic().text, "new desc");
         EXPECT_EQ(c.topic().creator_uid, "");
         EXPECT_EQ(c.topic().last_set, 0);
         EXPECT_EQ(c.purpose().text, "purpose") << "the purpose is left alone";
         EXPECT_EQ(c.purpose().last_set, 99);
       }},
      {"disable", "PUT", "/disable",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->DisableGroup(id, cb); },
       [](const Channel& c) { EXPECT_TRUE(c.is_disalbed()); }},
      {"enable", "PUT", "/active",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->EnableGroup(id, cb); },
       [](const Channel& c) { EXPECT_FALSE(c.is_disalbed()); }},
      {"star", "PUT", "/star",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->StarChannel(id, cb); },
       [](const Channel& c) { EXPECT_TRUE(c.is_starred()); }},
      {"unstar", "PUT", "/unstar",
       [](const ChannelManager* m, const std::string& id, CB cb) { m->UnstarChannel(id, cb); },
       [](const Channel& c) { EXPECT_FALSE(c.is_starred()); }},
  };
}

TEST_F(ChannelManagerTest, SingleChannelOperationsChangeOnlyACachedChannelAndOnlyOnSuccess) {
  for (const SingleOp& op : SingleOps()) {
    SCOPED_TRACE(op.name);
    // Each starts from the opposite of what it sets.
    Channel start("c1", "Name", 1, "u2", Channel::kTypePublic, op.name != std::string("join"),
                  op.name == std::string("enable"), op.name == std::string("unstar"));
    start.set_topic({"topic", "u2", 98});
    start.set_purpose({"purpose", "u2", 99});
    // Clears the cache between operations, writing timestamp 1, so each starts from its own
    // channel.
    ASSERT_TRUE(manager_->DeleteAllChannelsFromCache(1));
    ASSERT_TRUE(manager_->SaveChannelToCache(start, 1));
    const std::string path = std::string("/api/channels/c1") + op.suffix;

    // Refused by the service: nothing changes.
    AnswerNext(op.method, path, R"({"code":1005})");
    // Run comes from the support code and waits for the callback's ok and error.
    Result refused = Run([&](auto cb) { op.call(manager_, "c1", cb); });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "PERMISSION_DENIED");
    std::unique_ptr<Channel> unchanged = manager_->FetchChannelFromCacheByChannelId("c1");
    EXPECT_EQ(unchanged->is_joined(), start.is_joined());
    EXPECT_EQ(unchanged->channel_name(), "Name");
    // A refused operation writes no timestamp.
    EXPECT_EQ(manager_->LastTimestamp(), 1);

    // Accepted: the cached channel changes.
    AnswerNext(op.method, path, Ok());
    Result done = Run([&](auto cb) { op.call(manager_, "c1", cb); });
    EXPECT_TRUE(done.ok) << done.error;
    op.check(*manager_->FetchChannelFromCacheByChannelId("c1"));
    // An accepted operation on a cached channel writes a timestamp later than 1.
    EXPECT_GT(manager_->LastTimestamp(), 1);

    // Accepted for a channel that is not cached: the service's answer, and no row made.
    ASSERT_TRUE(manager_->UpdateTimestamp(2));
    AnswerNext(op.method, std::string("/api/channels/other") + op.suffix, Ok());
    Result other = Run([&](auto cb) { op.call(manager_, "other", cb); });
    EXPECT_TRUE(other.ok) << other.error;
    // Accepted, but for a channel not in the cache: no row is made and the timestamp stays 2.
    EXPECT_EQ(manager_->FetchChannelFromCacheByChannelId("other"), nullptr);
    EXPECT_EQ(manager_->LastTimestamp(), 2);
  }
}

TEST_F(ChannelManagerTest, JoiningPutsTheUserIntoTheMemberTable) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1", {{"u2", true, "Bob"}}), 1));
  AnswerNext("PUT", "/api/channels/c1/join", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->JoinChannel("c1", cb); }).ok);
  // The joining user, u1, is appended after the existing members, with an empty nickname and
  // active.
  EXPECT_EQ(MemberRows("c1"), (Rows{{"u2", "Bob", "1"}, {"u1", "", "1"}}));
}

TEST_F(ChannelManagerTest, ArchiveRemovesTheRowCachedOrNot_DeleteOnlyACachedOne) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1", {{"u2", true, "Bob"}}), 1));
  AnswerNext("PUT", "/api/channels/c1/archive", Ok());
  // Archiving removes the Channels row and leaves its member rows.
  EXPECT_TRUE(Run([&](auto cb) { manager_->ArchiveChannel("c1", cb); }).ok);
  EXPECT_TRUE(CachedIds().empty());
  EXPECT_EQ(MemberRows("c1"), (Rows{{"u2", "Bob", "1"}}));

  ASSERT_TRUE(manager_->UpdateTimestamp(1));
  AnswerNext("PUT", "/api/channels/uncached/archive", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->ArchiveChannel("uncached", cb); }).ok);
  // Archiving writes a timestamp even for a channel not in the cache.
  EXPECT_GT(manager_->LastTimestamp(), 1) << "archiving moves the timestamp even so";

  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c2"), 1));
  // A 404 from the service fails a channel delete with NOT_FOUND and keeps the row.
  AnswerNext("DELETE", "/api/channels/c2", R"({"code":404})");
  Result refused = Run([&](auto cb) { manager_->DeleteChannel("c2", cb); });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "NOT_FOUND");
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"c2"});
  AnswerNext("DELETE", "/api/channels/c2", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->DeleteChannel("c2", cb); }).ok);
  EXPECT_TRUE(CachedIds().empty());

  ASSERT_TRUE(manager_->UpdateTimestamp(3));
  AnswerNext("DELETE", "/api/channels/uncached", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->DeleteChannel("uncached", cb); }).ok);
  // Deleting a channel not in the cache writes no timestamp.
  EXPECT_EQ(manager_->LastTimestamp(), 3);
}

TEST_F(ChannelManagerTest, InvitedMembersJoinTheTableWithTheirCachedNames) {
  const ombrel::UserManager* users = ombrel::UserManager::DefaultManager();
  ASSERT_NE(users, nullptr);
  ASSERT_TRUE(users->SaveUserToCache(MakeUser("u2", "Bob"), 1));
  ASSERT_TRUE(users->SaveUserToCache(MakeUser("u3", "O'Neil"), 1));
  // u2 is already a member, with a nickname that differs from its cached user's name.
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1", {{"u2", true, "Bobby"}}), 9));

  AnswerNext("PUT", "/api/channels/c1/invite", Ok());
  // The request lists every uid as given, members and unknown uids included.
  EXPECT_TRUE(Run([&](auto cb) {
                manager_->InviteToChannel("c1", std::vector<std::string>{"u3", "ghost", "u2"}, cb);
              }).ok);
  json sent = json::parse(ombreltest::WebApiPeer::LoggedBody(peer_->Log().back()));
  EXPECT_EQ(sent, (json{{"uids", {"u3", "ghost", "u2"}}}));
  // u2 keeps its row, "Bobby", and is not added twice; u3 gets its cached display name, and ghost,
  // unknown to the user cache, an empty nickname.
  EXPECT_EQ(MemberRows("c1"),
            (Rows{{"u2", "Bobby", "1"}, {"u3", "O'Neil", "1"}, {"ghost", "", "1"}}));
  EXPECT_EQ(manager_->LastTimestamp(), 9) << "inviting writes no timestamp";

  // By id: the cached user of each row, and null for a uid the user cache does not know.
  std::vector<std::unique_ptr<User>> members =
      manager_->FetchMembersOfChannelFromCache(std::string("c1"));
  ASSERT_EQ(members.size(), 3u);
  ASSERT_NE(members[0], nullptr);
  EXPECT_EQ(members[0]->display_name(), "Bob");
  ASSERT_NE(members[1], nullptr);
  EXPECT_EQ(members[1]->uid(), "u3");
  EXPECT_EQ(members[2], nullptr);

  // The single form, refused: nothing is added.
  AnswerNext("PUT", "/api/channels/c1/invite", R"({"code":1005})");
  // The single-uid form sends one uid; refused, it adds no row.
  EXPECT_FALSE(Run([&](auto cb) { manager_->InviteToChannel("c1", std::string("u4"), cb); }).ok);
  EXPECT_EQ(MemberRows("c1").size(), 3u);

  // A channel that is not cached gets no member rows.
  AnswerNext("PUT", "/api/channels/elsewhere/invite", Ok());
  // Accepted for a channel not in the cache: no member rows are made for it.
  EXPECT_TRUE(
      Run([&](auto cb) { manager_->InviteToChannel("elsewhere", std::string("u3"), cb); }).ok);
  EXPECT_TRUE(MemberRows("elsewhere").empty());
}

TEST_F(ChannelManagerTest, InviteesAreActiveNonMembersWithoutTheBuiltInBot) {
  const ombrel::UserManager* users = ombrel::UserManager::DefaultManager();
  ASSERT_NE(users, nullptr);
  ombrel::UserManager::UserList list;
  list.push_back(std::make_unique<User>(MakeUser("u2", "Bob")));
  list.push_back(std::make_unique<User>(MakeUser("u3", "O'Neil")));
  // State 2: never offered as an invitee.
  list.push_back(std::make_unique<User>(MakeUser("u4", "Gone", 2)));
  list.push_back(std::make_unique<User>(MakeUser("u5", "Dee")));
  ASSERT_TRUE(users->SaveUsersToCache(list, 1));  // also stores the built-in bot
  // The bot is cached as a user, so the invitee lists below must leave it out explicitly.
  ASSERT_TRUE(users->FetchUserFromCacheByUid(ombrel::kQuilloUid) != nullptr);

  auto uids = [&](const std::string& channel_id) {
    std::vector<std::string> out;
    for (const auto& u : users->FetchInviteesFromCacheByChannel(channel_id))
      out.push_back(u->uid());
    return out;
  };
  // Unknown channel: every cached user of state 1 but the bot; nothing is made by asking.
  EXPECT_EQ(uids("unknown"), (std::vector<std::string>{"u2", "u3", "u5"}));
  EXPECT_TRUE(OldMemberTables().empty());

  // Members are left out; a member row unknown to the user cache excludes nobody; a user of
  // another state is not offered, member or not.
  ASSERT_TRUE(manager_->SaveChannelToCache(
      MakeChannel("c1", {{"u3", true, ""}, {"stranger", true, ""}, {"u4", true, ""}}), 1));
  EXPECT_EQ(uids("c1"), (std::vector<std::string>{"u2", "u5"}));
  // A saved channel with no members gives the same list as an unknown one.
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("empty"), 1));
  EXPECT_EQ(uids("empty"), (std::vector<std::string>{"u2", "u3", "u5"}));
}

TEST_F(ChannelManagerTest, AnAnswerAfterTheSessionEndedStillReachesTheCaller) {
  ASSERT_TRUE(manager_->SaveChannelToCache(MakeChannel("c1"), 1));
  // The answer is held under "answer" until released, so the session can end while the star
  // request waits.
  peer_->Script(
      {{"method", "PUT"}, {"path", "/api/channels/c1/star"}, {"body", Ok()}, {"hold", "answer"}});
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  manager_->StarChannel("c1", [promise](bool ok, const std::string& error) {
    promise->set_value({ok, error});
  });
  // The session is ended only once the request is parked at the peer.
  ASSERT_TRUE(peer_->WaitParked("answer"));
  Director::ResetDefaultDirector(nullptr);  // the manager goes with its session
  manager_ = nullptr;
  peer_->Release("answer");
  // The callback still runs with the accepted result, though the manager has gone with its
  // session.
  Result result = Await(future);
  EXPECT_TRUE(result.ok) << result.error;
}

}  // namespace
