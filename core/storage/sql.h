#pragma once

// A small layer over SQLite 3. Tables are described by static arrays of Field, rows travel
// as records of text values. A Table's writes are compiled once per connection and run with
// the record's values bound; conditions and other statements are SQL text, and every value
// that goes into SQL text goes through QuoteText / QuoteIdentifier / Equals.
// Failures are thrown as sql::Exception.
//
// Threads: the callers serialise their use of one connection (the managers hold the session's
// cache lock). The compiled statements of a connection opened through Database belong to it:
// one thread at a time uses them (a lock of the connection's own, held from binding to reset),
// and Database::close finalizes them before it closes the connection. On a connection that
// was not opened through Database, every statement is compiled for its one use.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

// Field::use
constexpr int kUseColumn = 0;
constexpr int kUseKey = 1;  // the implicit "_ID INTEGER PRIMARY KEY" column
constexpr int kUseEnd = 2;  // ends a definition array

// Field::type and Value::type
constexpr int kTypeInteger = 1;
constexpr int kTypeText = 2;
constexpr int kTypeFloat = 3;
constexpr int kTypeBool = 4;
constexpr int kTypeTime = 5;  // seconds since 1970, 64-bit

// Field::flags bits
constexpr int kFlagNotNull = 1;
constexpr int kFlagPrimaryKey = 2;

// Thrown by value. Deliberately not a std::exception: callers catch it by name.
class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// 'text' with every ' doubled. A NUL byte would end the statement early inside SQLite,
// so a text that holds one is refused with sql::Exception.
std::string QuoteText(const std::string& text);
// "name" with every " doubled (table names built from ids); NUL refused as above.
std::string QuoteIdentifier(const std::string& name);
// column='value', the value quoted by QuoteText; the column is written as given.
std::string Equals(const std::string& column, const std::string& value);

// Runs one statement of the code's own text with `texts` bound to its parameters ?1, ?2, ...
// in order, so no value ever becomes SQL text. Throws as RecordSet::query does.
bool RunBound(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts);

// The names of the tables whose name begins with the ASCII `prefix`, compared byte for byte
// (LIKE would ignore case and read "_" as a wildcard), in byte order; at most `limit` of them
// when it is above 0. Throws as RecordSet::query does.
std::vector<std::string> TableNamesStartingWith(sqlite3* db, const std::string& prefix,
                                                int limit = 0);

struct Field {
  // kUseKey: "_ID", integer, primary key; kUseEnd: the end marker; kUseColumn: blank.
  explicit Field(int use);
  Field(const std::string& name, int type, int flags);

  // "TEXT", "REAL", "INTEGER" (integer, bool, time) or "".
  std::string typeSql() const;
  // name, type, then " PRIMARY KEY", then " NOT NULL"; blanks trimmed.
  std::string columnSql() const;

  std::string name;
  int use = kUseColumn;
  int type = 0;
  int index = -1;  // position once in a FieldSet
  int flags = 0;
};

class FieldSet {
 public:
  FieldSet() = default;
  // Every element before the end marker, numbered 0, 1, 2, ... A null definition is empty.
  explicit FieldSet(const Field* definition);

  const Field* fieldNamed(const std::string& name) const;  // null when unknown
  int fieldCount() const { return static_cast<int>(fields_.size()); }
  const Field& fieldAt(int index) const { return fields_.at(static_cast<size_t>(index)); }
  const std::vector<Field>& fields() const { return fields_; }

  std::string columnsSql() const;                          // every columnSql, joined with ", "
  const std::string& namesList() const { return names_; }  // every name, joined with ", "
  const std::string& placeholders() const { return placeholders_; }  // "?, ?, ..." as many

 private:
  std::vector<Field> fields_;
  // Built once: every statement text of a table starts from them.
  std::string names_;
  std::string placeholders_;
  // Positions rather than pointers, so copies never refer back to the original.
  std::map<std::string, int> by_name_;
};

struct Value {
  // A null text gives a null value with an empty text; the type is set either way.
  void assign(const char* text, int type);

  // The text as stored; a time (type 5) is written as local time "%d-%m-%Y %H:%M, %a",
  // empty when it cannot be converted.
  std::string text() const;
  // The text read as a 64-bit integer: 0 when null or not a number.
  int64_t asInt64() const;
  // "null"; a text column's value quoted; a time in decimal seconds; a number bare.
  // Any other text that is not a plain number is quoted, so it never becomes SQL.
  std::string sqlLiteral(int column_type) const;
  // Binds what sqlLiteral would write (null, text, integer or real) to parameter `index`
  // of a statement, without going through SQL text. A text with a NUL byte is refused as
  // QuoteText refuses it. The text is not copied: the value must stay as it is until the
  // statement has run.
  void bind(sqlite3_stmt* statement, int index, int column_type) const;

  std::string value;
  bool isNull = true;
  int type = 0;
};

// One row. Points at the FieldSet that describes it without owning it: the set must outlive
// the record (RecordSet keeps its records pointed at its own set across copies).
class Record {
 public:
  // One null value per column, so a column never set is written as null. `fields` must not
  // be null.
  explicit Record(const FieldSet* fields);

  const FieldSet* fieldSet() const { return fields_; }

  Value* valueAt(int index);
  const Value* valueAt(int index) const;
  Value* valueNamed(const std::string& name);
  const Value* valueNamed(const std::string& name) const;
  // Readers of a stored cell by column name, for turning rows back into models: the text
  // (empty when null); a number (a decimal integer, or a decimal number truncated; 0 for null
  // and for anything that is not a number in range); a flag (true only for the text "1").
  // An unknown name reads as null.
  std::string textNamed(const std::string& name) const;
  int64_t numberNamed(const std::string& name) const;
  bool flagNamed(const std::string& name) const;

  // Set a non-null value typed with its column's type. An unknown name throws
  // "Record::fieldByName: field '<name>' not found"; an index out of range throws too.
  void setText(int index, const std::string& text);
  void setText(const std::string& name, const std::string& text);
  void setInt64(int index, int64_t number);
  void setInt64(const std::string& name, int64_t number);
  void setFlag(int index, bool flag);
  void setFlag(const std::string& name, bool flag);

  const Field& fieldByName(const std::string& name) const;

  std::string valuesSql() const;
  // Binds every value (as Value::bind) to the parameters first, first + 1, ...; then every
  // value but the key column's, for the "set" list of an update.
  void bindValues(sqlite3_stmt* statement, int first) const;
  void bindUpdateValues(sqlite3_stmt* statement, int first) const;

  // Statement texts for the table whose SQL name is `table`.
  std::string insertSql(const std::string& table) const;
  // Inserts unless a row has column = value (the value is quoted here).
  std::string insertIfAbsentSql(const std::string& table, const std::string& column,
                                const std::string& value) const;
  std::string insertOrReplaceSql(const std::string& table) const;
  // Every column but the key column; the condition is SQL text of the caller's.
  std::string updateSql(const std::string& table, const std::string& condition) const;

 private:
  friend class RecordSet;
  void rebind(const FieldSet* fields) { fields_ = fields; }
  Value& checkedValueAt(int index);

  const FieldSet* fields_;
  std::vector<Value> values_;
};

// The rows of one statement, each a Record over this set's FieldSet. The set never changes
// once made, so copies share it.
class RecordSet {
 public:
  explicit RecordSet(sqlite3* db);
  RecordSet(sqlite3* db, const FieldSet* fields);  // copies the set
  RecordSet(sqlite3* db, const Field* definition);
  RecordSet(sqlite3* db, std::shared_ptr<const FieldSet> fields);
  // Copies and moves point the records at the new object's FieldSet.
  RecordSet(const RecordSet& other);
  RecordSet(RecordSet&& other) noexcept;
  RecordSet& operator=(const RecordSet& other);
  RecordSet& operator=(RecordSet&& other) noexcept;

  // Drops the rows held and runs the text (one statement or several). Cells are read whole,
  // NUL bytes included. Returns true; on failure the rows stay empty and sql::Exception
  // "RecordSet::query: <SQLite's message>" is thrown.
  bool query(const std::string& sql);

  int recordCount() const { return static_cast<int>(records_.size()); }
  Record* recordAt(int index);  // null when out of range
  const Record* recordAt(int index) const;

  const FieldSet& fieldSet() const { return *fields_; }
  const std::shared_ptr<const FieldSet>& sharedFieldSet() const { return fields_; }
  const std::string& lastError() const { return error_; }
  int resultCode() const { return result_; }

 private:
  friend class Table;
  void addRow(sqlite3_stmt* statement);
  void rebindRecords();

  sqlite3* db_;
  std::string error_;
  int result_;
  std::shared_ptr<const FieldSet> fields_;
  std::vector<Record> records_;
};

// How long a statement waits for a lock another connection holds (another process on the same
// cache, a checkpoint) before it fails with "database is locked". The UI thread never touches a
// cache, so a wait here holds up a worker, never the windows.
constexpr int kBusyTimeoutMilliseconds = 5000;

// Whether a statement on the connection (opened through Database) failed since it was opened
// because the disk had no room for what it wrote (SQLITE_FULL).
bool RefusedForRoom(sqlite3* db);
// From then on the connection's write-ahead log is kept small (checkpointed every 1 MB or so, and
// cut back to that after), as after a refusal for room: for a cache opened on a disk found full.
void KeepLogSmall(sqlite3* db);

// While one lives, statements run by this thread on connections opened through Database give
// up at once with "database is locked" instead of waiting for another connection's lock: for a
// thread that has somewhere else to put its write and must not be held.
class NoLockWait {
 public:
  NoLockWait();
  ~NoLockWait();
  NoLockWait(const NoLockWait&) = delete;
  NoLockWait& operator=(const NoLockWait&) = delete;

 private:
  bool outer_;
};

// One connection, closed by the destructor.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes any open connection, then opens (creating the file when missing), its statements
  // waiting up to kBusyTimeoutMilliseconds for a lock. Returns true; throws
  // "Database::open: <SQLite's message>" and stays closed on failure.
  bool open(const std::string& path);
  // Finalizes the connection's compiled statements, then closes it. Tables still holding the
  // connection fail with "no database connection" from then on.
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  bool beginTransaction();
  bool commitTransaction();
  bool rollbackTransaction();

  const std::string& lastError() const { return error_; }
  int resultCode() const { return result_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
  int result_ = 1;
};

// Scoped transaction: BEGIN on construction, ROLLBACK on destruction unless commit() ran,
// so an exception thrown between the two never leaves the shared connection inside a
// transaction. Transactions (these and Database's) begin IMMEDIATE: they take the write lock
// at the start, waiting for it as any statement does, instead of failing part-way when a read
// inside them meets another connection's write.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);  // throws when BEGIN fails
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();  // throws when COMMIT fails; the destructor then rolls back

 private:
  sqlite3* db_;
  bool done_ = false;
};

namespace detail {
struct Connection;  // what sql.cpp keeps per connection opened through Database
}  // namespace detail

// An index that a table's reads need, created with the table and added to a table made
// without it. Arrays of them end with {nullptr, nullptr, nullptr}.
struct Index {
  const char* name;     // the index is named "<name>_<table name>"
  const char* columns;  // SQL text of the code's own, e.g. "timestamp"
  const char* where;    // a partial index's condition, or null
};

class Table {
 public:
  // Columns each with the value it must equal: the columns are the code's own names, the
  // values are bound to the statement, never written into its text.
  using Match = std::vector<std::pair<std::string, std::string>>;

  // `name` is the table's real name; it is written quoted into SQL when it is not a plain
  // identifier.
  Table(sqlite3* db, const std::string& name, const Field* definition);
  // With a field set made once and shared by many tables of one layout; `indexes` (a static
  // array, or null) are kept by createIfMissing.
  Table(sqlite3* db, const std::string& name, std::shared_ptr<const FieldSet> fields,
        const Index* indexes = nullptr);

  const std::string& name() const { return name_; }
  const FieldSet& fieldSet() const { return rows_.fieldSet(); }

  std::string createSql() const;
  // Asks SQLite every time.
  bool exists() const;
  // Creates the table (with its indexes) when missing, and adds missing indexes to a table
  // made without them. The connection remembers the tables it has seen, so later calls (of
  // any Table of that name and connection) ask nothing; statements that may drop tables and
  // rolled-back transactions make it forget. When the answer came from that memory and a
  // write then finds the table gone (dropped behind the connection's back), the write makes
  // it again and retries once, as asking SQLite first would have.
  bool createIfMissing() const;

  // Result rows of `run` and the selects replace the loaded rows; writes leave them.
  bool run(const std::string& sql);
  bool selectAll();
  bool selectWhere(const std::string& condition);  // all rows when empty
  // The rows matching every pair, in the order of `order_by` (the code's own column list, or
  // empty for SQLite's order). The statement is compiled once per connection.
  bool selectWhereEquals(const Match& match, const std::string& order_by = std::string());
  int recordCount() const { return rows_.recordCount(); }
  Record* recordAt(int index) { return rows_.recordAt(index); }
  const Record* recordAt(int index) const { return rows_.recordAt(index); }

  bool deleteWhere(const std::string& condition) const;  // all rows when empty
  // Deletes the rows whose column equals the value (bound, never SQL text).
  bool deleteWhereEquals(const std::string& column, const std::string& value) const;
  bool insertRecord(const Record& record) const;
  bool insertRecordIfAbsent(const Record& record, const std::string& column,
                            const std::string& value) const;
  // Inserts unless a row matches every pair.
  bool insertRecordIfAbsent(const Record& record, const Match& match) const;
  // Replacing deletes the old row and adds a new one, which goes after every other row.
  bool insertOrReplaceRecord(const Record& record) const;
  // The same with the new row's rowid given (it must be free, or the row holding it goes too).
  bool insertOrReplaceRecordAt(const Record& record, int64_t rowid) const;
  // Rewrites the row whose unique column `key` has the record's value in place (it keeps its
  // rowid, and so its place in the table's insertion order), or adds the record.
  bool upsertRecord(const Record& record, const std::string& key) const;
  bool updateRecord(const Record& record, const std::string& condition) const;
  // Rewrites every column but the key column in the rows matching every pair.
  bool updateRecordWhereEquals(const Record& record, const Match& match) const;

 private:
  bool write(const std::string& sql) const;
  // Runs the compiled statement of `sql` with the values `bind` gives it.
  template <typename Bind>
  bool writeBound(const std::string& sql, Bind bind) const;
  void createIndexes() const;
  static std::string MatchSql(const Match& match);
  void bindMatch(sqlite3_stmt* statement, int first, const Match& match) const;

  sqlite3* db_;
  std::string name_;
  std::string sql_name_;  // name_ as it goes into statements
  RecordSet rows_;
  const Index* indexes_ = nullptr;
  // Null unless the connection was opened through Database.
  std::shared_ptr<detail::Connection> connection_;
  // The last createIfMissing answered from the connection's memory instead of asking.
  mutable bool remembered_ = false;
  // The text of insertOrReplaceRecord for records of replace_fields_.
  mutable const FieldSet* replace_fields_ = nullptr;
  mutable std::string replace_sql_;
};

}  // namespace sql
