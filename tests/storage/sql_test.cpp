#include "core/storage/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/settles.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/raw_db.h"
#include "tests/support/sql_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using ombreltest::RawDb;

const sql::Field kPeople[] = {
    sql::Field(sql::kUseKey),
    sql::Field("name", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("age", sql::kTypeInteger, 0),
    sql::Field("active", sql::kTypeBool, 0),
    sql::Field("seen", sql::kTypeTime, 0),
    sql::Field(sql::kUseEnd),
};

const sql::Field kPair[] = {
    sql::Field("a", sql::kTypeInteger, 0),
    sql::Field("b", sql::kTypeText, 0),
    sql::Field(sql::kUseEnd),
};

// Expects `body` to throw sql::Exception with exactly `message`.
template <typename Body>
void ExpectSqlException(Body body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no sql::Exception, expected: " << message;
  } catch (const sql::Exception& e) {
    EXPECT_EQ(e.message(), message);
  }
}

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.open(dir_.File("test.db")); }

  int64_t Count(const std::string& table) {
    return ombreltest::QueryInt(db_, "select count(*) from " + table);
  }

  std::unique_ptr<sql::Table> MakePeople() {
    auto table = std::make_unique<sql::Table>(db_.handle(), "people", kPeople);
    EXPECT_TRUE(table->createIfMissing());
    return table;
  }

  // Inserts a person by name and returns the record used.
  sql::Record AddPerson(const sql::Table& table, const std::string& name, int64_t age = 30) {
    sql::Record r(&table.fieldSet());
    r.setText("name", name);
    r.setInt64("age", age);
    r.setFlag("active", true);
    table.insertRecord(r);
    return r;
  }

  ombreltest::TempDir dir_;
  sql::Database db_;
};

TEST(SqlQuoting, QuotesTextIdentifiersAndConditions) {
  EXPECT_EQ(sql::QuoteText(""), "''");
  EXPECT_EQ(sql::QuoteText("O'Neil"), "'O''Neil'");
  EXPECT_EQ(sql::QuoteText("x' OR '1'='1"), "'x'' OR ''1''=''1'");
  EXPECT_EQ(sql::QuoteText("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(sql::QuoteIdentifier("msg_C1"), "\"msg_C1\"");
  EXPECT_EQ(sql::QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(sql::Equals("key", "O'Neil"), "key='O''Neil'");
}

TEST(SqlQuoting, RefusesTextWithNulByte) {
  const std::string with_nul("a\0' OR 1=1 --", 13);
  ExpectSqlException([&] { sql::QuoteText(with_nul); }, "sql::QuoteText: text contains a NUL byte");
  ExpectSqlException([&] { sql::QuoteIdentifier(with_nul); },
                     "sql::QuoteIdentifier: text contains a NUL byte");
  ExpectSqlException([&] { sql::Equals("key", with_nul); },
                     "sql::QuoteText: text contains a NUL byte");
}

TEST(SqlField, ColumnSqlFollowsTypeAndFlags) {
  struct Case {
    sql::Field field;
    const char* sql;
  };
  const Case cases[] = {
      {sql::Field("id", sql::kTypeText, sql::kFlagPrimaryKey), "id TEXT PRIMARY KEY"},
      {sql::Field("n", sql::kTypeInteger, sql::kFlagNotNull), "n INTEGER NOT NULL"},
      {sql::Field("id", sql::kTypeText, sql::kFlagPrimaryKey | sql::kFlagNotNull),
       "id TEXT PRIMARY KEY NOT NULL"},
      {sql::Field("f", sql::kTypeFloat, 0), "f REAL"},
      {sql::Field("b", sql::kTypeBool, 0), "b INTEGER"},
      {sql::Field("t", sql::kTypeTime, 0), "t INTEGER"},
      {sql::Field("x", 0, 0), "x"},
      {sql::Field(sql::kUseKey), "_ID INTEGER PRIMARY KEY"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field.columnSql(), c.sql);
}

TEST(SqlFieldSet, NumbersColumnsAndSurvivesCopy) {
  auto original = std::make_unique<sql::FieldSet>(kPeople);
  const sql::FieldSet copy = *original;
  original.reset();

  ASSERT_EQ(copy.fieldCount(), 5);
  EXPECT_EQ(copy.namesList(), "_ID, name, age, active, seen");
  EXPECT_EQ(copy.columnsSql(),
            "_ID INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, active INTEGER, seen "
            "INTEGER");
  const sql::Field* age = copy.fieldNamed("age");
  ASSERT_NE(age, nullptr);
  EXPECT_EQ(age->index, 2);
  EXPECT_EQ(age, &copy.fieldAt(2));
  EXPECT_EQ(copy.fieldNamed("nope"), nullptr);
}

TEST(SqlValue, SqlLiteralQuotesAllButNumbers) {
  struct Case {
    const char* text;  // null: a null value
    int value_type;
    int column_type;
    const char* literal;
  };
  const Case cases[] = {
      {"O'Neil", sql::kTypeText, sql::kTypeText, "'O''Neil'"},
      {"12", sql::kTypeText, sql::kTypeText, "'12'"},
      {nullptr, sql::kTypeText, sql::kTypeText, "null"},
      {nullptr, sql::kTypeInteger, sql::kTypeInteger, "null"},
      {"1", sql::kTypeBool, sql::kTypeBool, "1"},
      {"0", sql::kTypeBool, sql::kTypeBool, "0"},
      {"-42", sql::kTypeInteger, sql::kTypeInteger, "-42"},
      {"2.5e3", sql::kTypeFloat, sql::kTypeFloat, "2.5e3"},
      {"1700000000", sql::kTypeTime, sql::kTypeTime, "1700000000"},
      // Text that reached a non-text column never becomes SQL.
      {"1; DROP TABLE people", sql::kTypeInteger, sql::kTypeInteger, "'1; DROP TABLE people'"},
      {"", sql::kTypeInteger, sql::kTypeInteger, "''"},
      {"0x10", sql::kTypeInteger, sql::kTypeInteger, "'0x10'"},
      {"1e", sql::kTypeFloat, sql::kTypeFloat, "'1e'"},
  };
  for (const Case& c : cases) {
    sql::Value v;
    v.assign(c.text, c.value_type);
    EXPECT_EQ(v.sqlLiteral(c.column_type), c.literal) << (c.text ? c.text : "(null)");
  }
}

TEST(SqlValue, AsInt64ReadsSixtyFourBits) {
  struct Case {
    const char* text;
    int64_t number;
  };
  const Case cases[] = {
      {"1700000000123", 1700000000123},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"abc", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    sql::Value v;
    v.assign(c.text, sql::kTypeInteger);
    EXPECT_EQ(v.asInt64(), c.number) << (c.text ? c.text : "(null)");
  }
}

TEST(SqlValue, TimeTextIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  sql::Value v;
  v.assign("1700000000", sql::kTypeTime);
  EXPECT_EQ(v.text(), "14-11-2023 22:13, Tue");
  v.assign(nullptr, sql::kTypeTime);
  EXPECT_EQ(v.text(), "01-01-1970 00:00, Thu");
  v.assign("9223372036854775807", sql::kTypeTime);  // beyond any calendar year
  EXPECT_EQ(v.text(), "");
  v.assign("1700000000", sql::kTypeInteger);
  EXPECT_EQ(v.text(), "1700000000");
}

TEST(SqlRecord, StatementTextsQuoteEveryValue) {
  const sql::FieldSet fields(kPeople);
  sql::Record r(&fields);
  r.setText("name", "O'Neil");
  r.setInt64("age", 41);
  r.setFlag("active", false);

  EXPECT_EQ(r.insertSql("people"),
            "insert into people (_ID, name, age, active, seen) values (null, 'O''Neil', 41, 0, "
            "null)");
  EXPECT_EQ(r.insertOrReplaceSql("people"),
            "insert or replace into people (_ID, name, age, active, seen) values (null, "
            "'O''Neil', 41, 0, null)");
  EXPECT_EQ(r.updateSql("people", "name='x'"),
            "update people set name='O''Neil', age=41, active=0, seen=null WHERE name='x'");
  EXPECT_EQ(r.insertIfAbsentSql("people", "name", "O'Neil"),
            "INSERT INTO people (_ID, name, age, active, seen) SELECT null, 'O''Neil', 41, 0, "
            "null WHERE NOT EXISTS(SELECT 1 FROM people WHERE name='O''Neil')");
}

TEST(SqlRecord, ReadsAndWritesByNameAndPosition) {
  const sql::FieldSet fields(kPeople);
  sql::Record r(&fields);
  EXPECT_TRUE(r.valueNamed("name")->isNull);
  r.setText(1, "Ann");
  r.setInt64("seen", 1700000000123);
  EXPECT_EQ(r.valueNamed("name")->value, "Ann");
  EXPECT_EQ(r.valueAt(4)->type, sql::kTypeTime);
  EXPECT_EQ(r.valueAt(4)->asInt64(), 1700000000123);

  EXPECT_EQ(r.valueAt(5), nullptr);
  EXPECT_EQ(r.valueAt(-1), nullptr);
  EXPECT_EQ(r.valueNamed("missing"), nullptr);
  ExpectSqlException([&] { r.setText("missing", "x"); },
                     "Record::fieldByName: field 'missing' not found");
  ExpectSqlException([&] { r.setFlag(9, true); }, "Record: column index 9 out of range");
}

// Rows read back from a cache file another program may have touched: every cell reader has
// an answer for null, unknown columns and text that is not what was written.
TEST(SqlRecord, CellReadersTolerateWhatTheyFind) {
  const sql::FieldSet fields(kPeople);
  struct Case {
    const char* stored;  // null pointer: the cell is null
    int64_t number;
    bool flag;
  };
  const Case cases[] = {
      {nullptr, 0, false},
      {"1", 1, true},
      {"0", 0, false},
      {"-42", -42, false},
      {"12.9", 12, false},
      {"1e3", 1000, false},
      {"abc", 0, false},
      {"", 0, false},
      {"99999999999999999999", 0, false},
      {"9007199254740993", 9007199254740993, false},
      {"true", 0, false},
  };
  for (const Case& c : cases) {
    sql::Record r(&fields);
    if (c.stored) r.valueNamed("name")->assign(c.stored, sql::kTypeText);
    SCOPED_TRACE(c.stored ? c.stored : "(null)");
    EXPECT_EQ(r.textNamed("name"), c.stored ? c.stored : "");
    EXPECT_EQ(r.numberNamed("name"), c.number);
    EXPECT_EQ(r.flagNamed("name"), c.flag);
  }
  const sql::Record r(&fields);
  EXPECT_EQ(r.textNamed("missing"), "");
  EXPECT_EQ(r.numberNamed("missing"), 0);
  EXPECT_FALSE(r.flagNamed("missing"));
}

TEST_F(SqlTest, CreateIfMissingCreatesOnceAndKeepsRows) {
  sql::Table table(db_.handle(), "people", kPeople);
  EXPECT_EQ(table.createSql(),
            "CREATE TABLE people (_ID INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, "
            "active INTEGER, seen INTEGER)");
  EXPECT_FALSE(table.exists());
  EXPECT_TRUE(table.createIfMissing());
  EXPECT_TRUE(table.exists());
  AddPerson(table, "Ann");

  // A second CREATE would fail with "table already exists".
  sql::Table again(db_.handle(), "people", kPeople);
  EXPECT_TRUE(again.createIfMissing());
  EXPECT_EQ(Count("people"), 1);
}

TEST_F(SqlTest, ApostrophesAndInjectionTextsAreStoredAndMatchedLiterally) {
  auto table = MakePeople();
  const std::vector<std::string> names = {"O'Neil", "x' OR '1'='1", "'; DROP TABLE people; --",
                                          "\"quoted\"", "Zoë 張"};
  for (const std::string& name : names) AddPerson(*table, name);
  AddPerson(*table, "plain");

  for (const std::string& name : names) {
    ASSERT_TRUE(table->selectWhere(sql::Equals("name", name)));
    ASSERT_EQ(table->recordCount(), 1) << name;
    EXPECT_EQ(table->recordAt(0)->valueNamed("name")->text(), name);
  }
  table->deleteWhere(sql::Equals("name", "x' OR '1'='1"));
  EXPECT_EQ(Count("people"), static_cast<int64_t>(names.size()));
}

TEST_F(SqlTest, TextWithNulIsRefusedAndNothingIsWritten) {
  auto table = MakePeople();
  sql::Record r(&table->fieldSet());
  r.setText("name", std::string("a\0b", 3));
  ExpectSqlException([&] { table->insertRecord(r); }, "sql::QuoteText: text contains a NUL byte");
  ExpectSqlException([&] { table->run(std::string("select 1\0; drop table people", 29)); },
                     "RecordSet::query: statement contains a NUL byte");
  EXPECT_EQ(Count("people"), 0);
}

TEST_F(SqlTest, EmptyConditionsSelectAndDeleteAllRows) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  AddPerson(*table, "Bob");
  ASSERT_TRUE(table->selectWhere(""));
  EXPECT_EQ(table->recordCount(), 2);
  ASSERT_TRUE(table->deleteWhere(""));
  EXPECT_EQ(Count("people"), 0);
}

TEST_F(SqlTest, WritesLeaveLoadedRowsAlone) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  ASSERT_TRUE(table->selectAll());
  AddPerson(*table, "Bob");
  table->deleteWhere(sql::Equals("name", "Ann"));
  ASSERT_EQ(table->recordCount(), 1);
  EXPECT_EQ(table->recordAt(0)->valueNamed("name")->text(), "Ann");
  EXPECT_EQ(table->recordAt(1), nullptr);
}

TEST_F(SqlTest, RowsAreMatchedToColumnsByPosition) {
  sql::Table table(db_.handle(), "pair", kPair);
  ASSERT_TRUE(table.run("select 7, 'seven', 'extra'"));
  ASSERT_EQ(table.recordCount(), 1);
  const sql::Record* longer = table.recordAt(0);
  EXPECT_EQ(longer->valueAt(0)->asInt64(), 7);
  EXPECT_EQ(longer->valueAt(1)->text(), "seven");
  EXPECT_EQ(longer->valueAt(2), nullptr);

  ASSERT_TRUE(table.run("select 8"));
  const sql::Record* shorter = table.recordAt(0);
  EXPECT_EQ(shorter->valueAt(0)->asInt64(), 8);
  EXPECT_TRUE(shorter->valueAt(1)->isNull);

  ASSERT_TRUE(table.run("select NULL, NULL"));
  EXPECT_TRUE(table.recordAt(0)->valueAt(0)->isNull);
}

TEST_F(SqlTest, InsertIfAbsentQuotesItsValue) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  for (const std::string name : {"O'Neil", "x' OR '1'='1"}) {
    sql::Record r(&table->fieldSet());
    r.setText("name", name);
    const int64_t before = Count("people");
    ASSERT_TRUE(table->insertRecordIfAbsent(r, "name", name));
    EXPECT_EQ(Count("people"), before + 1) << name;
    ASSERT_TRUE(table->insertRecordIfAbsent(r, "name", name));
    EXPECT_EQ(Count("people"), before + 1) << name;
  }
}

// Reads and writes by column values bind them: a value written as SQL would match every row.
TEST_F(SqlTest, MatchingByColumnValuesBindsThem) {
  auto table = MakePeople();
  const std::string hostile = "x' OR '1'='1";
  AddPerson(*table, "Ann", 30);
  AddPerson(*table, "Bob", 30);
  AddPerson(*table, "Cy", 40);
  AddPerson(*table, "Dee", 30);

  ASSERT_TRUE(table->selectWhereEquals({{"name", hostile}}));
  EXPECT_EQ(table->recordCount(), 0);
  ASSERT_TRUE(table->selectWhereEquals({{"age", "30"}}, "_ID DESC"));
  ASSERT_EQ(table->recordCount(), 3);
  EXPECT_EQ(table->recordAt(0)->textNamed("name"), "Dee");
  EXPECT_EQ(table->recordAt(2)->textNamed("name"), "Ann");

  // Absent only when every pair matches.
  for (const std::string& name : {std::string("Ann"), hostile, hostile}) {
    sql::Record r(&table->fieldSet());
    r.setText("name", name);
    r.setInt64("age", 40);
    ASSERT_TRUE(table->insertRecordIfAbsent(r, {{"name", name}, {"age", "40"}}));
  }
  EXPECT_EQ(Count("people"), 6);

  sql::Record changed(&table->fieldSet());
  changed.setText("name", "Ann");
  changed.setInt64("age", 31);
  ASSERT_TRUE(table->updateRecordWhereEquals(changed, {{"name", "Ann"}, {"age", "30"}}));
  changed.setText("name", "Nobody");
  ASSERT_TRUE(table->updateRecordWhereEquals(changed, {{"name", hostile}, {"age", hostile}}));
  ASSERT_TRUE(table->selectWhereEquals({{"name", "Ann"}}, "_ID"));
  ASSERT_EQ(table->recordCount(), 2);
  EXPECT_EQ(table->recordAt(0)->numberNamed("age"), 31);
  EXPECT_EQ(table->recordAt(1)->numberNamed("age"), 40);
  EXPECT_EQ(ombreltest::QueryInt(db_, "select count(*) from people where name='Nobody'"), 0);
}

TEST_F(SqlTest, InsertOrReplaceAndUpdateRewriteByKey) {
  const sql::Field kUsers[] = {
      sql::Field("uid", sql::kTypeText, sql::kFlagPrimaryKey),
      sql::Field("name", sql::kTypeText, 0),
      sql::Field("ms", sql::kTypeInteger, 0),
      sql::Field(sql::kUseEnd),
  };
  sql::Table table(db_.handle(), "users", kUsers);
  ASSERT_TRUE(table.createIfMissing());
  sql::Record r(&table.fieldSet());
  r.setText("uid", "U'1");
  r.setText("name", "old");
  r.setInt64("ms", 1);
  table.insertOrReplaceRecord(r);
  r.setText("name", "new");
  r.setInt64("ms", 1700000000123);
  table.insertOrReplaceRecord(r);
  EXPECT_EQ(Count("users"), 1);

  r.setText("name", "renamed");
  ASSERT_TRUE(table.updateRecord(r, sql::Equals("uid", "U'1")));
  ASSERT_TRUE(table.selectWhere(sql::Equals("uid", "U'1")));
  ASSERT_EQ(table.recordCount(), 1);
  EXPECT_EQ(table.recordAt(0)->valueNamed("name")->text(), "renamed");
  EXPECT_EQ(table.recordAt(0)->valueNamed("ms")->asInt64(), 1700000000123);
}

TEST_F(SqlTest, TimeColumnKeepsMilliseconds) {
  auto table = MakePeople();
  sql::Record r(&table->fieldSet());
  r.setText("name", "Ann");
  r.setInt64("seen", 1700000000123);
  table->insertRecord(r);
  ASSERT_TRUE(table->selectAll());
  const sql::Value* seen = table->recordAt(0)->valueNamed("seen");
  EXPECT_EQ(seen->type, sql::kTypeTime);
  EXPECT_EQ(seen->asInt64(), 1700000000123);
}

TEST_F(SqlTest, TableNamesFromIdsAreQuoted) {
  auto people = MakePeople();
  for (const std::string name : {"msg_C0a\" b'; drop table people; --", "group", "42"}) {
    sql::Table table(db_.handle(), name, kPair);
    ASSERT_FALSE(table.exists()) << name;
    ASSERT_TRUE(table.createIfMissing()) << name;
    EXPECT_TRUE(table.exists()) << name;
    sql::Record r(&table.fieldSet());
    r.setInt64("a", 1);
    r.setText("b", "one");
    table.insertRecord(r);
    ASSERT_TRUE(table.selectAll());
    EXPECT_EQ(table.recordCount(), 1) << name;
    EXPECT_TRUE(people->exists());
  }
}

TEST_F(SqlTest, FailedStatementThrowsWithSqliteMessage) {
  auto table = MakePeople();
  ExpectSqlException([&] { table->run("select * from nowhere"); },
                     "RecordSet::query: no such table: nowhere");
  sql::Record r(&table->fieldSet());  // name is NOT NULL
  ExpectSqlException([&] { table->insertRecord(r); },
                     "RecordSet::query: NOT NULL constraint failed: people.name");

  sql::RecordSet unconnected(nullptr);
  ExpectSqlException([&] { unconnected.query("select 1"); },
                     "RecordSet::query: no database connection");
}

// A statement that throws inside the guard must not leave the shared connection inside a
// transaction, and the transaction's earlier writes must be gone.
TEST_F(SqlTest, TransactionRollsBackWhenAStatementThrows) {
  auto table = MakePeople();
  try {
    sql::Transaction transaction(db_.handle());
    AddPerson(*table, "Ann");
    table->run("insert into nowhere values (1)");
    transaction.commit();
    FAIL() << "the insert into a missing table should throw";
  } catch (const sql::Exception&) {
  }
  EXPECT_EQ(Count("people"), 0);
  EXPECT_TRUE(db_.beginTransaction());
  AddPerson(*table, "Bob");
  EXPECT_TRUE(db_.commitTransaction());
  EXPECT_EQ(Count("people"), 1);
}

TEST_F(SqlTest, TransactionKeepsCommittedWrites) {
  auto table = MakePeople();
  {
    sql::Transaction transaction(db_.handle());
    AddPerson(*table, "Ann");
    AddPerson(*table, "Bob");
    transaction.commit();
  }
  EXPECT_EQ(Count("people"), 2);
  EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));

  db_.beginTransaction();
  AddPerson(*table, "Cy");
  db_.rollbackTransaction();
  EXPECT_EQ(Count("people"), 2);
}

TEST_F(SqlTest, TransactionInsideATransactionThrows) {
  sql::Transaction outer(db_.handle());
  ExpectSqlException([&] { sql::Transaction inner(db_.handle()); },
                     "RecordSet::query: cannot start a transaction within a transaction");
  EXPECT_FALSE(sqlite3_get_autocommit(db_.handle()));  // the outer one is untouched
}

TEST_F(SqlTest, RecordSetCopiesOwnTheirFieldSet) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  AddPerson(*table, "Bob");

  auto original = std::make_unique<sql::RecordSet>(db_.handle(), kPeople);
  original->query("select * from people order by name");
  const sql::RecordSet copy = *original;
  sql::RecordSet moved(db_.handle());
  moved = sql::RecordSet(*original);
  sql::RecordSet assigned(db_.handle());
  assigned = copy;
  original.reset();

  const sql::RecordSet* sets[] = {&copy, &moved, &assigned};
  for (const sql::RecordSet* rs : sets) {
    ASSERT_EQ(rs->recordCount(), 2);
    EXPECT_EQ(rs->recordAt(0)->fieldSet(), &rs->fieldSet());
    EXPECT_EQ(rs->recordAt(0)->valueNamed("name")->text(), "Ann");
    EXPECT_EQ(rs->recordAt(1)->valueNamed("age")->asInt64(), 30);
  }
}

TEST_F(SqlTest, TableCopiesKeepTheirLoadedRows) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  table->selectAll();
  const sql::Table copy = *table;
  table.reset();
  ASSERT_EQ(copy.recordCount(), 1);
  EXPECT_EQ(copy.recordAt(0)->valueNamed("name")->text(), "Ann");
}

// Another process on the same file (or SQLite's own checkpoint) holds the write lock for a
// moment: a write waits for it instead of failing at once with "database is locked".
TEST_F(SqlTest, WritesWaitForALockAnotherConnectionHoldsForAMoment) {
  // Never full: it tells when SQLite puts the writer to sleep waiting for the lock.
  ombreltest::FullDiskVfs sleeps(dir_.path().string());
  db_.open(dir_.File("test.db"));
  auto table = MakePeople();
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"a single statement", [&] { AddPerson(*table, "Ann"); }},
      {"a transaction",
       [&] {
         sql::Transaction transaction(db_.handle());
         AddPerson(*table, "Bob");
         transaction.commit();
       }},
  };
  int64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawDb other(dir_.File("test.db"), true);
    // As another process would, its commit waits out the writer's brief read lock of each try.
    ASSERT_EQ(other.Exec("PRAGMA busy_timeout = 10000"), SQLITE_OK);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    sleeps.ForgetSleeps();
    std::atomic<bool> finished{false};
    std::string error;
    std::thread writer([&] {
      try {
        c.write();
      } catch (const sql::Exception& e) {
        error = e.message();
      }
      finished = true;
    });
    // The lock is the fault: let go once the write waits for it.
    EXPECT_TRUE(ombreltest::Settles([&] { return sleeps.SleptOn(writer.get_id()); }));
    EXPECT_FALSE(finished) << "the write did not wait for the lock";
    EXPECT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    writer.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(Count("people"), ++expected);
  }
  // Closed while the layer it was opened through is there.
  table.reset();
  db_.close();
}

// A schema SQLite cannot read (another connection holds the file locked past the wait) tells
// nothing about a table: asking fails, rather than calling it missing and making it again.
TEST_F(SqlTest, ATableIsNotCalledMissingWhileAnotherConnectionHoldsTheFileLocked) {
  MakePeople();
  // A connection that has not read the schema yet.
  db_.open(dir_.File("test.db"));
  RawDb other(dir_.File("test.db"), true);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  const sql::Table people(db_.handle(), "people", kPeople);
  ExpectSqlException([&] { people.exists(); }, "Table::exists: database is locked");
  ExpectSqlException([&] { people.createIfMissing(); }, "Table::exists: database is locked");
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  EXPECT_TRUE(people.exists());
}

TEST(SqlDatabase, FailedOpenLeavesItClosed) {
  ombreltest::TempDir dir;
  sql::Database db;
  db.open(dir.File("first.db"));
  ExpectSqlException([&] { db.open(dir.File("missing/folder/x.db")); },
                     "Database::open: unable to open database file");
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.handle(), nullptr);
  ExpectSqlException([&] { db.beginTransaction(); }, "RecordSet::query: no database connection");

  EXPECT_TRUE(db.open(dir.File("second.db")));
  EXPECT_TRUE(db.isOpen());
  db.close();
  EXPECT_FALSE(db.isOpen());
}

TEST(SqlDatabase, DataSurvivesReopening) {
  ombreltest::TempDir dir;
  const std::string path = dir.File("keep.db");
  {
    sql::Database db;
    db.open(path);
    sql::Table table(db.handle(), "pair", kPair);
    table.createIfMissing();
    sql::Record r(&table.fieldSet());
    r.setInt64("a", 5);
    r.setText("b", "five");
    table.insertRecord(r);
  }
  sql::Database db;
  db.open(path);
  sql::Table table(db.handle(), "pair", kPair);
  ASSERT_TRUE(table.exists());
  ASSERT_TRUE(table.selectWhere("a=5"));
  ASSERT_EQ(table.recordCount(), 1);
  EXPECT_EQ(table.recordAt(0)->valueNamed("b")->text(), "five");
}

// ---- Compiled statements

const sql::Field kCells[] = {
    sql::Field("k", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("t", sql::kTypeText, 0),
    sql::Field("i", sql::kTypeInteger, 0),
    sql::Field("f", sql::kTypeFloat, 0),
    sql::Field("w", sql::kTypeTime, 0),
    sql::Field("x", 0, 0),  // no type: stores what it is given as it is
    sql::Field(sql::kUseEnd),
};

// What each cell reads back as: typeof() and the text (or "<null>").
std::string Stored(const sql::Database& db, const std::string& key, const char* column) {
  const sql::Field kTwo[] = {sql::Field("type", sql::kTypeText, 0),
                             sql::Field("text", sql::kTypeText, 0), sql::Field(sql::kUseEnd)};
  sql::RecordSet rs(db.handle(), kTwo);
  rs.query(std::string("select typeof(") + column + "), " + column + " from cells where " +
           sql::Equals("k", key));
  if (rs.recordAt(0) == nullptr) return "<no row>";
  const sql::Record& row = *rs.recordAt(0);
  return row.textNamed("type") + ":" + (row.valueAt(1)->isNull ? "<null>" : row.textNamed("text"));
}

// Every value goes through the same compiled statement, row after row: each row must keep its
// own values, typed as the quoted text used to type them.
TEST_F(SqlTest, ReusedStatementsKeepEveryRowsValuesAndTypes) {
  sql::Table table(db_.handle(), "cells", kCells);
  ASSERT_TRUE(table.createIfMissing());
  const std::string blob("\xff\xfe\x01'\"\x7f");
  const struct Case {
    std::string t;
    bool t_null;
    const char* i;
    const char* f;
    const char* w;
    const char* x;
    // typeof:text of t, i, f, w, x
    const char* want[5];
  } cases[] = {
      {"O'Neil",
       false,
       "42",
       "2.5e3",
       "1700000000",
       "7",
       {"text:O'Neil", "integer:42", "real:2500.0", "integer:1700000000", "integer:7"}},
      {"",
       true,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {"null:<null>", "null:<null>", "null:<null>", "null:<null>", "null:<null>"}},
      {"'); DROP TABLE cells; --",
       false,
       "-9223372036854775808",
       "3",
       "12",
       "1.5",
       {"text:'); DROP TABLE cells; --", "integer:-9223372036854775808", "real:3.0", "integer:12",
        "real:1.5"}},
      {"",
       false,
       "0x10",
       "1e",
       "not a time",
       "+5",
       {"text:", "text:0x10", "text:1e", "integer:0", "integer:5"}},
      {"\"quoted\" and ''doubled''",
       false,
       "9223372036854775808",
       "-0",
       "-1",
       "abc",
       {"text:\"quoted\" and ''doubled''", "real:9.22337203685478e+18", "real:0.0", "integer:-1",
        "text:abc"}},
  };
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      sql::Record r(&table.fieldSet());
      r.setText("k", std::to_string(round) + "/" + std::to_string(c));
      if (!cases[c].t_null) r.setText("t", cases[c].t);
      if (cases[c].i) r.setText("i", cases[c].i);
      if (cases[c].f) r.setText("f", cases[c].f);
      if (cases[c].w) r.setText("w", cases[c].w);
      if (cases[c].x) r.setText("x", cases[c].x);
      ASSERT_TRUE(round % 2 ? table.insertOrReplaceRecord(r) : table.insertRecord(r));
    }
    // A row whose text is not UTF-8, between the others; then one with a NUL byte, refused
    // as the quoting refuses it, which leaves nothing behind for the next row.
    sql::Record r(&table.fieldSet());
    r.setText("k", std::to_string(round) + "/blob");
    r.setText("t", blob + std::to_string(round));
    ASSERT_TRUE(table.insertRecordIfAbsent(r, "k", std::to_string(round) + "/blob"));
    r.setText("k", std::to_string(round) + "/nul");
    r.setText("t", std::string("a\0b", 3));
    ExpectSqlException([&] { table.insertRecord(r); }, "sql::QuoteText: text contains a NUL byte");
  }
  EXPECT_EQ(Count("cells"), kRounds * static_cast<int64_t>(std::size(cases) + 1));
  for (int round : {0, 1, kRounds - 1}) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      const std::string key = std::to_string(round) + "/" + std::to_string(c);
      int column = 0;
      for (const char* name : {"t", "i", "f", "w", "x"}) {
        EXPECT_EQ(Stored(db_, key, name), cases[c].want[column++]) << key << " " << name;
      }
    }
    ASSERT_TRUE(table.selectWhere(sql::Equals("k", std::to_string(round) + "/blob")));
    ASSERT_EQ(table.recordCount(), 1);
    EXPECT_EQ(table.recordAt(0)->textNamed("t"), blob + std::to_string(round));
  }

  // Keys with quotes match themselves and nothing else; a key with a NUL byte is refused.
  ExpectSqlException([&] { table.deleteWhereEquals("k", std::string("0/0\0", 4)); },
                     "sql::QuoteText: text contains a NUL byte");
  const std::string odd_key("1/0' OR '1'='1");
  sql::Record odd(&table.fieldSet());
  odd.setText("k", odd_key);
  ASSERT_TRUE(table.insertRecordIfAbsent(odd, "k", odd_key));
  ASSERT_TRUE(table.insertRecordIfAbsent(odd, "k", odd_key));
  EXPECT_EQ(Count("cells"), kRounds * static_cast<int64_t>(std::size(cases) + 1) + 1);
  ASSERT_TRUE(table.deleteWhereEquals("k", odd_key));
  ASSERT_TRUE(table.deleteWhereEquals("k", "x' OR '1'='1"));
  EXPECT_EQ(Count("cells"), kRounds * static_cast<int64_t>(std::size(cases) + 1));
  ASSERT_TRUE(table.deleteWhereEquals("k", "0/0"));
  EXPECT_EQ(Stored(db_, "0/0", "t"), "<no row>");
  EXPECT_EQ(Stored(db_, "0/1", "i"), "null:<null>");
}

// Tables dropped or created behind a Table's back, by other statements, other Table objects or
// a rolled-back transaction: the next write goes into a table that exists.
TEST_F(SqlTest, WritesFollowTablesDroppedAndMadeAgain) {
  // As the chat manager opens a conversation: a Table for each use, made sure of first.
  const auto add = [&](const std::string& name) {
    sql::Table table(db_.handle(), "people", kPeople);
    ASSERT_TRUE(table.createIfMissing());
    AddPerson(table, name);
  };
  add("Ann");
  add("Bea");
  EXPECT_EQ(Count("people"), 2);

  // Dropped through the wrapper: the connection forgets it and makes it again.
  sql::RecordSet(db_.handle()).query("DROP TABLE people");
  add("Bob");
  EXPECT_EQ(Count("people"), 1);

  // Dropped by another connection, which this one hears of only at its next statement: the
  // write makes the table again and goes on.
  {
    sql::Database other;
    other.open(dir_.File("test.db"));
    sql::RecordSet(other.handle()).query("DROP TABLE people");
  }
  add("Cy");
  EXPECT_EQ(Count("people"), 1);

  // A long-lived Table (made sure of when it began, by asking SQLite) whose table was dropped
  // and made again elsewhere: its compiled insert writes into the new table.
  sql::RecordSet(db_.handle()).query("drop table people");
  auto table = MakePeople();
  AddPerson(*table, "Cid");
  sql::RecordSet(db_.handle()).query("drop table people");
  ASSERT_TRUE(MakePeople()->createIfMissing());
  AddPerson(*table, "Di");
  EXPECT_EQ(Count("people"), 1);
  // Dropped for good: a Table that made sure of its table only when it began does not make it
  // again (the managers' own tables fail their writes, as before).
  sql::RecordSet(db_.handle()).query("drop table people");
  ExpectSqlException([&] { AddPerson(*table, "Ed"); }, "RecordSet::query: no such table: people");

  // Created inside a transaction that rolls back: a later createIfMissing makes it again.
  sql::Table pair(db_.handle(), "pair", kPair);
  try {
    sql::Transaction transaction(db_.handle());
    ASSERT_TRUE(pair.createIfMissing());
    throw sql::Exception("give up");
  } catch (const sql::Exception&) {
  }
  EXPECT_FALSE(pair.exists());
  sql::Table again(db_.handle(), "pair", kPair);
  ASSERT_TRUE(again.createIfMissing());
  sql::Record r(&again.fieldSet());
  r.setInt64("a", 1);
  ASSERT_TRUE(again.insertRecord(r));
  EXPECT_EQ(Count("pair"), 1);
}

// Indexes come with the table, are added to a table made without them, and are asked for
// once per connection: one dropped behind the connection's back comes back only with a new
// connection.
TEST_F(SqlTest, IndexesAreMadeWithTheTableAndAddedOncePerConnection) {
  static const sql::Index kIndexes[] = {
      {"by_age", "age", nullptr}, {"active_seen", "seen", "active=1"}, {nullptr, nullptr, nullptr}};
  const auto fields = std::make_shared<const sql::FieldSet>(kPeople);
  const auto index_count = [&](const std::string& table) {
    return ombreltest::QueryInt(db_,
                                "select count(*) from sqlite_master where type='index' and "
                                "sql is not null and tbl_name=" +
                                    sql::QuoteText(table));
  };
  // Made with a new table.
  ASSERT_TRUE(sql::Table(db_.handle(), "fresh", fields, kIndexes).createIfMissing());
  EXPECT_EQ(index_count("fresh"), 2);
  EXPECT_EQ(ombreltest::QueryInt(db_,
                                 "select count(*) from sqlite_master where name="
                                 "'index_active_seen' or name='active_seen_fresh'"),
            1);

  // Added to a table an earlier version made, which keeps its rows and layout.
  auto plain = MakePeople();
  AddPerson(*plain, "Ann");
  EXPECT_EQ(index_count("people"), 0);
  sql::Table indexed(db_.handle(), "people", fields, kIndexes);
  ASSERT_TRUE(indexed.createIfMissing());
  EXPECT_EQ(index_count("people"), 2);
  EXPECT_EQ(Count("people"), 1);

  // Dropped by another connection: this one remembers it made sure of them.
  {
    sql::Database other;
    other.open(dir_.File("test.db"));
    sql::RecordSet(other.handle()).query("DROP INDEX by_age_people");
  }
  ASSERT_TRUE(sql::Table(db_.handle(), "people", fields, kIndexes).createIfMissing());
  EXPECT_EQ(index_count("people"), 1);
  // A new connection asks again.
  db_.open(dir_.File("test.db"));
  ASSERT_TRUE(sql::Table(db_.handle(), "people", fields, kIndexes).createIfMissing());
  EXPECT_EQ(index_count("people"), 2);
}

// A caller's condition is compiled as one statement: what follows it is refused, not run.
TEST_F(SqlTest, AConditionCarriesNoSecondStatement) {
  auto table = MakePeople();
  AddPerson(*table, "Ann");
  sql::Record r(&table->fieldSet());
  r.setText("name", "Bob");
  ExpectSqlException([&] { table->updateRecord(r, "1=1; DROP TABLE people"); },
                     "RecordSet::query: more than one statement");
  EXPECT_EQ(Count("people"), 1);
  ASSERT_TRUE(table->updateRecord(r, "name='Ann';  "));
  ASSERT_TRUE(table->selectAll());
  EXPECT_EQ(table->recordAt(0)->textNamed("name"), "Bob");
}

// The compiled statements belong to the connection: closing it finalizes them (a leak or a
// connection left open would show under the sanitizers), and a Table still holding it fails
// instead of reaching a closed handle.
TEST(SqlDatabase, CloseFinalizesCompiledStatements) {
  ombreltest::TempDir dir;
  const std::string path = dir.File("close.db");
  sql::Database db;
  db.open(path);
  sql::Table table(db.handle(), "pair", kPair);
  ASSERT_TRUE(table.createIfMissing());
  sql::Record r(&table.fieldSet());
  r.setInt64("a", 1);
  ASSERT_TRUE(table.insertRecord(r));
  ASSERT_TRUE(table.insertOrReplaceRecord(r));
  ASSERT_TRUE(table.deleteWhereEquals("b", "x"));
  db.close();
  EXPECT_FALSE(db.isOpen());
  ExpectSqlException([&] { table.insertRecord(r); }, "RecordSet::query: no database connection");

  // Nothing holds the file: it opens again with the rows written.
  db.open(path);
  EXPECT_EQ(ombreltest::QueryInt(db, "select count(*) from pair"), 2);
}

// Several threads writing through one Table: each compiled statement is used by one thread at
// a time, so every row keeps its own values.
TEST_F(SqlTest, ThreadsSharingATableKeepTheirRowsApart) {
  sql::Table table(db_.handle(), "pair", kPair);
  ASSERT_TRUE(table.createIfMissing());
  constexpr int kThreads = 4;
  constexpr int kRows = 300;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        sql::Record r(&table.fieldSet());
        r.setInt64("a", t * kRows + i);
        r.setText("b", "thread " + std::to_string(t) + " row " + std::to_string(i));
        try {
          table.insertRecord(r);
        } catch (const sql::Exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("pair"), kThreads * kRows);
  EXPECT_EQ(ombreltest::QueryInt(
                db_,
                "select count(*) from pair where b = 'thread ' || (a / 300) || ' row ' || "
                "(a % 300)"),
            kThreads * kRows);
}

}  // namespace
