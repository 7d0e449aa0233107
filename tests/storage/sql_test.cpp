#include "core/storage/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sql_probe.h"
#include "tests/support/temp_dir.h"

namespace {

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
      {nullptr, 0, false},     {"1", 1, true},          {"0", 0, false},
      {"-42", -42, false},     {"12.9", 12, false},     {"1e3", 1000, false},
      {"abc", 0, false},       {"", 0, false},          {"99999999999999999999", 0, false},
      {"9007199254740993", 9007199254740993, false},    {"true", 0, false},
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

}  // namespace
