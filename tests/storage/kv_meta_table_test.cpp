/*
 * Tests the key-value table and the version table on a real SQLite file in a temporary directory.
 * SetUp opens one connection, and each test builds its table objects on that connection's handle.
 * Tests call InitOrDie before reading or writing. Results are checked through the class under test
 * and also by reading the file directly, through QueryInt and SchemaOf, so that a wrong answer
 * from the class cannot hide a wrong row or a wrong schema.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/kv_table.h"
#include "core/storage/meta_table.h"
#include "core/storage/sql.h"
#include "tests/support/sql_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::UnorderedElementsAre;

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.open(dir_.File("tables.db")); }

  // One integer read straight from the file, bypassing the class under test.
  int64_t QueryInt(const std::string& sql) { return ombreltest::QueryInt(db_, sql); }

  // Returns the CREATE statement that sqlite_master keeps for the table, or an empty string when
  // there is no such row, so a missing table never equals an expected schema. The name is quoted
  // as text, so it is matched as a literal value.
  std::string SchemaOf(const std::string& table) {
    static const sql::Field kText[] = {sql::Field("sql", sql::kTypeText, 0),
                                       sql::Field(sql::kUseEnd)};
    sql::RecordSet rs(db_.handle(), kText);
    rs.query("select sql from sqlite_master where name = " + sql::QuoteText(table));
    return rs.recordCount() ? rs.recordAt(0)->valueAt(0)->text() : "";
  }

  ombreltest::TempDir dir_;
  sql::Database db_;
};

TEST_F(TablesTest, KvTableIsCreatedWithTheStoredSchema) {
  ombrel::KvTable kv(db_.handle());
  ASSERT_TRUE(kv.InitOrDie());
  EXPECT_EQ(SchemaOf("kvTable"),
            "CREATE TABLE kvTable (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  // A second InitOrDie, on a table that already exists, must still return true instead of failing
  // on a repeated CREATE.
  ombrel::KvTable again(db_.handle());
  EXPECT_TRUE(again.InitOrDie());
}

TEST_F(TablesTest, KvTableStoresAwkwardTextsUnchanged) {
  ombrel::KvTable kv(db_.handle());
  ASSERT_TRUE(kv.InitOrDie());
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"last_team", "T024BE7LD"},
      {"O'Neil", "it's"},
      {"x' OR '1'='1", "'); DROP TABLE kvTable; --"},
      {"percent", "%s %d %n"},
      {"utf8", "Zoë 張 ✓"},
      {"multi\nline", "a\nb\r\n"},
  };
  // The keys and values include quotes, SQL fragments, printf directives, UTF-8 and line breaks.
  // Each one must round-trip byte for byte.
  for (const auto& [key, value] : pairs) ASSERT_TRUE(kv.Set(key, value)) << key;
  for (const auto& [key, value] : pairs) {
    std::string read;
    ASSERT_TRUE(kv.Get(key, &read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  // One row per pair shows that no text was split into several rows or merged with another.
  EXPECT_EQ(QueryInt("select count(*) from kvTable"), static_cast<int64_t>(pairs.size()));
  // A key that reads like an OR condition matches no row. A null out pointer is accepted here, as
  // it is for a present key further down.
  EXPECT_FALSE(kv.Get("' OR ''='", nullptr));
}

TEST_F(TablesTest, KvTableSetReplacesAndEmptyValueDeletes) {
  ombrel::KvTable kv(db_.handle());
  ASSERT_TRUE(kv.InitOrDie());
  kv.Set("last_team", "one");
  kv.Set("last_team", "two");
  kv.Set("other", "x");
  std::string value;
  ASSERT_TRUE(kv.Get("last_team", &value));
  EXPECT_EQ(value, "two");
  EXPECT_EQ(QueryInt("select count(*) from kvTable"), 2);
  EXPECT_THAT(kv.AllKeys(), UnorderedElementsAre("last_team", "other"));

  // An empty value removes the key instead of storing an empty string, so Get fails and AllKeys
  // drops it.
  ASSERT_TRUE(kv.Set("last_team", ""));
  EXPECT_FALSE(kv.Get("last_team", &value));
  EXPECT_TRUE(kv.Get("other", nullptr));
  EXPECT_THAT(kv.AllKeys(), UnorderedElementsAre("other"));

  // Deleting a key made to look like a condition removes nothing else.
  kv.Set("x' OR '1'='1", "");
  EXPECT_THAT(kv.AllKeys(), UnorderedElementsAre("other"));
}

TEST_F(TablesTest, KvTableRefusesNulAndKeepsTheOldValue) {
  ombrel::KvTable kv(db_.handle());
  ASSERT_TRUE(kv.InitOrDie());
  kv.Set("k", "old");
  // The 12-byte string has a NUL byte inside it. Set throws, and the earlier value is still
  // stored.
  EXPECT_THROW(kv.Set("k", std::string("new\0' OR 1=1", 12)), sql::Exception);
  std::string value;
  ASSERT_TRUE(kv.Get("k", &value));
  EXPECT_EQ(value, "old");
}

TEST_F(TablesTest, KvTableKeepsValuesAcrossReopening) {
  {
    ombrel::KvTable kv(db_.handle());
    ASSERT_TRUE(kv.InitOrDie());
    kv.Set("user_last_time_stamp", "1700000000");
  }
  // Reopening replaces db_'s connection on the same file, so the value must come from disk.
  db_.open(dir_.File("tables.db"));
  ombrel::KvTable kv(db_.handle());
  ASSERT_TRUE(kv.InitOrDie());
  std::string value;
  ASSERT_TRUE(kv.Get("user_last_time_stamp", &value));
  EXPECT_EQ(value, "1700000000");
}

// Before InitOrDie the tables do not exist, so these calls throw sql::Exception instead of
// returning a made-up answer.
TEST_F(TablesTest, UseBeforeInitThrowsInsteadOfCrashing) {
  ombrel::KvTable kv(db_.handle());
  EXPECT_THROW(kv.Get("k", nullptr), sql::Exception);
  ombrel::MetaTable meta(db_.handle());
  EXPECT_THROW(meta.GetVersion(), sql::Exception);
}

TEST_F(TablesTest, MetaTableInitCreatesOneRow) {
  EXPECT_FALSE(ombrel::MetaTable::DoesTableExist(db_.handle()));
  ombrel::MetaTable meta(db_.handle());
  ASSERT_TRUE(meta.InitOrDie(9, 9));
  EXPECT_TRUE(ombrel::MetaTable::DoesTableExist(db_.handle()));
  EXPECT_EQ(SchemaOf("metaTable"),
            "CREATE TABLE metaTable (_ID INTEGER PRIMARY KEY, version INTEGER NOT NULL, "
            "compatitableVersion INTEGER NOT NULL)");
  EXPECT_EQ(QueryInt("select count(*) from metaTable"), 1);
  EXPECT_EQ(meta.GetVersion(), 9);
  EXPECT_EQ(meta.GetCompatibleVersion(), 9);
}

// The second InitOrDie(9, 9) finds the existing row and keeps 8 and 7 instead of writing its own
// arguments or adding a row.
TEST_F(TablesTest, MetaTableInitLeavesAnExistingVersion) {
  {
    ombrel::MetaTable old(db_.handle());
    ASSERT_TRUE(old.InitOrDie(8, 7));
  }
  ombrel::MetaTable meta(db_.handle());
  ASSERT_TRUE(meta.InitOrDie(9, 9));
  EXPECT_EQ(meta.GetVersion(), 8);
  EXPECT_EQ(meta.GetCompatibleVersion(), 7);
  EXPECT_EQ(QueryInt("select count(*) from metaTable"), 1);
}

// Each setter rewrites the single row and changes only its own column.
TEST_F(TablesTest, MetaTableSetVersionRewritesTheRow) {
  ombrel::MetaTable meta(db_.handle());
  ASSERT_TRUE(meta.InitOrDie(9, 9));
  meta.SetVersion(10);
  EXPECT_EQ(QueryInt("select count(*) from metaTable"), 1);
  EXPECT_EQ(QueryInt("select version from metaTable"), 10);
  EXPECT_EQ(QueryInt("select compatitableVersion from metaTable"), 9);

  // The second setter keeps what the first one wrote.
  meta.SetCompatibleVersion(10);
  EXPECT_EQ(meta.GetVersion(), 10);
  EXPECT_EQ(meta.GetCompatibleVersion(), 10);
  meta.SetVersion(11);
  EXPECT_EQ(meta.GetVersion(), 11);
  EXPECT_EQ(meta.GetCompatibleVersion(), 10);
}

// The table is made by hand, with the same schema and no row. InitOrDie still returns true, and
// both getters answer -1.
TEST_F(TablesTest, MetaTableWithoutItsRowAnswersMinusOne) {
  sql::RecordSet(db_.handle())
      .query(
          "CREATE TABLE metaTable (_ID INTEGER PRIMARY KEY, version INTEGER NOT NULL, "
          "compatitableVersion INTEGER NOT NULL)");
  ombrel::MetaTable meta(db_.handle());
  ASSERT_TRUE(meta.InitOrDie(9, 9));
  EXPECT_EQ(meta.GetVersion(), -1);
  EXPECT_EQ(meta.GetCompatibleVersion(), -1);
}

}  // namespace
