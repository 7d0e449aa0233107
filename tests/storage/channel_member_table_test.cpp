// The one table of every channel's members, and the move of an older cache's member tables
// (one per channel) into it, on real SQLite files.

#include "core/storage/channel_member_table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/storage/sql.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace {

using ombrel::ChannelMemberTable;
using ombreltest::RawDb;
using ombreltest::Rows;

// Ends or changes any statement it were pasted into, as a table name or as a value.
const char kHostileId[] = "O'Neil\"; DROP TABLE kept; --";

class ChannelMemberTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("cache.db");
    sql::Database().open(path_);
    RawDb(path_, true).Query("create table kept (x); insert into kept values (1)");
  }

  // An old member table of the channel: rows of (uid, nickname, isActive) in that order.
  void MakeOldTable(const std::string& channel_id, const Rows& members) const {
    RawDb db(path_, true);
    const std::string name = sql::QuoteIdentifier("c_mem_" + channel_id);
    db.Query("create table " + name +
             " (_ID INTEGER PRIMARY KEY, uid TEXT NOT NULL, nickname TEXT, isActive INTEGER)");
    for (const auto& m : members) {
      db.Query("insert into " + name + " (uid, nickname, isActive) values (?, ?, ?)", m);
    }
  }

  Rows Stored() const {
    return RawDb(path_).Query(
        "select channelID, uid, nickname, isActive from ChannelMembers order by _ID");
  }

  // Moves on a connection of the wrapper's own, in one transaction; false when it failed.
  bool Move(int* moved = nullptr) const {
    sql::Database db;
    db.open(path_);
    try {
      sql::Transaction transaction(db.handle());
      const int n = ChannelMemberTable::MoveOneTablePerChannelLayout(db.handle());
      transaction.commit();
      if (moved) *moved = n;
      return true;
    } catch (const sql::Exception&) {
      return false;
    }
  }

  ombreltest::TempDir dir_;
  std::string path_;
};

TEST_F(ChannelMemberTableTest, OldTablesMoveInWithTheirOrderAndIds_AndOnlyTheyAreDropped) {
  MakeOldTable("c1", {{"u2", "Bob", "1"}, {"u1", "Ann O'Neil", "0"}});
  MakeOldTable(kHostileId, {{"u'1", "x\"y", "1"}});
  MakeOldTable("empty", {});
  // Look-alikes of other names stay: the prefix is matched exactly, not as a pattern.
  RawDb(path_, true).Query("create table C_MEM_upper (x); create table cXmemXlike (x)");

  int moved = 0;
  ASSERT_TRUE(Move(&moved));
  EXPECT_EQ(moved, 3);
  // Tables go in name order.
  EXPECT_EQ(Stored(), (Rows{{kHostileId, "u'1", "x\"y", "1"},
                            {"c1", "u2", "Bob", "1"},
                            {"c1", "u1", "Ann O'Neil", "0"}}));
  EXPECT_EQ(RawDb(path_).TableNames(),
            (std::vector<std::string>{"C_MEM_upper", "ChannelMembers", "cXmemXlike", "kept"}));
  EXPECT_EQ(RawDb(path_).Query("select x from kept"), (Rows{{"1"}}));

  // Nothing left to move: nothing changes.
  ASSERT_TRUE(Move(&moved));
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(ChannelMemberTableTest, MovedRowsFollowTheChannelsStoredOnes_WithoutRepeatingAMember) {
  {
    sql::Database db;
    db.open(path_);
    ChannelMemberTable table(db.handle());
    ASSERT_TRUE(table.InitOrDie());
  }
  RawDb(path_, true)
      .Query(
          "insert into ChannelMembers (channelID, uid, nickname, isActive) values "
          "('c1', 'u1', 'Ann now', 1)");
  MakeOldTable("c1", {{"u2", "Bob", "1"}, {"u1", "Ann then", "0"}});
  ASSERT_TRUE(Move());
  EXPECT_EQ(Stored(), (Rows{{"c1", "u1", "Ann now", "1"}, {"c1", "u2", "Bob", "1"}}));
}

TEST_F(ChannelMemberTableTest, ATableOfAnotherShapeIsSetAsideAndTheOthersMove) {
  MakeOldTable("a", {{"u1", "Ann", "1"}});
  RawDb(path_, true).Query("create table c_mem_b (something); insert into c_mem_b values ('x')");
  MakeOldTable("c", {{"u2", "Bob", "0"}});
  int moved = 0;
  ASSERT_TRUE(Move(&moved));
  EXPECT_EQ(moved, 2);
  EXPECT_EQ(Stored(), (Rows{{"a", "u1", "Ann", "1"}, {"c", "u2", "Bob", "0"}}));
  EXPECT_EQ(RawDb(path_).Query("select something from broken_c_mem_b"), (Rows{{"x"}}));
  // One of that shape again, as an older build might write it: set aside beside the first.
  RawDb(path_, true).Query("create table c_mem_b (something); insert into c_mem_b values ('y')");
  ASSERT_TRUE(Move(&moved));
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(RawDb(path_).Query("select something from broken_c_mem_b_2"), (Rows{{"y"}}));
  EXPECT_EQ(RawDb(path_).Query("select something from broken_c_mem_b"), (Rows{{"x"}}));
  {
    sql::Database db;
    db.open(path_);
    EXPECT_FALSE(ChannelMemberTable::HasOneTablePerChannelTables(db.handle()));
  }
}

// A move that cannot write leaves every old table and row as it was.
TEST_F(ChannelMemberTableTest, AFailedMoveLeavesTheOldLayoutWhole) {
  MakeOldTable("c1", {{"u2", "Bob", "1"}, {"u1", "Ann", "0"}});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_TRUE(ChannelMemberTable::HasOneTablePerChannelTables(db));
  bool moved = true;
  try {
    sql::Transaction transaction(db);
    ChannelMemberTable::MoveOneTablePerChannelLayout(db);
    transaction.commit();
  } catch (const sql::Exception&) {
    moved = false;
  }
  sqlite3_close(db);
  EXPECT_FALSE(moved);
  EXPECT_EQ(RawDb(path_).Query("select uid, nickname, isActive from c_mem_c1 order by _ID"),
            (Rows{{"u2", "Bob", "1"}, {"u1", "Ann", "0"}}));
  EXPECT_FALSE(RawDb(path_).TableExists("ChannelMembers"));

  ASSERT_TRUE(Move());
  EXPECT_EQ(Stored(), (Rows{{"c1", "u2", "Bob", "1"}, {"c1", "u1", "Ann", "0"}}));
}

}  // namespace
