#pragma once

// A small layer over SQLite 3. Tables are described by static arrays of Field, rows travel
// as records of text values, statements are SQL text run with sqlite3_exec. Every value
// that goes into SQL text goes through QuoteText / QuoteIdentifier / Equals.
// Failures are thrown as sql::Exception. Nothing here locks.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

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

  std::string columnsSql() const;  // every columnSql, joined with ", "
  std::string namesList() const;   // every name, joined with ", "

 private:
  std::vector<Field> fields_;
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

// The rows of one statement, each a Record over this set's own FieldSet.
class RecordSet {
 public:
  explicit RecordSet(sqlite3* db);
  RecordSet(sqlite3* db, const FieldSet* fields);
  RecordSet(sqlite3* db, const Field* definition);
  // Copies and moves point the records at the new object's own FieldSet.
  RecordSet(const RecordSet& other);
  RecordSet(RecordSet&& other) noexcept;
  RecordSet& operator=(const RecordSet& other);
  RecordSet& operator=(RecordSet&& other) noexcept;

  // Drops the rows held and runs the text. Returns true; on failure the rows stay empty
  // and sql::Exception "RecordSet::query: <SQLite's message>" is thrown.
  bool query(const std::string& sql);

  int recordCount() const { return static_cast<int>(records_.size()); }
  Record* recordAt(int index);  // null when out of range
  const Record* recordAt(int index) const;

  const FieldSet& fieldSet() const { return fields_; }
  const std::string& lastError() const { return error_; }
  int resultCode() const { return result_; }

 private:
  static int OnRow(void* self, int column_count, char** cells, char** names);
  void rebindRecords();

  sqlite3* db_;
  std::string error_;
  int result_;
  FieldSet fields_;
  std::vector<Record> records_;
};

// One connection, closed by the destructor.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes any open connection, then opens (creating the file when missing). Returns true;
  // throws "Database::open: <SQLite's message>" and stays closed on failure.
  bool open(const std::string& path);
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
// transaction.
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

class Table {
 public:
  // `name` is the table's real name; it is written quoted into SQL when it is not a plain
  // identifier.
  Table(sqlite3* db, const std::string& name, const Field* definition);

  const std::string& name() const { return name_; }
  const FieldSet& fieldSet() const { return rows_.fieldSet(); }

  std::string createSql() const;
  bool exists() const;
  bool createIfMissing() const;

  // Result rows of `run` and the selects replace the loaded rows; writes leave them.
  bool run(const std::string& sql);
  bool selectAll();
  bool selectWhere(const std::string& condition);  // all rows when empty
  int recordCount() const { return rows_.recordCount(); }
  Record* recordAt(int index) { return rows_.recordAt(index); }
  const Record* recordAt(int index) const { return rows_.recordAt(index); }

  bool deleteWhere(const std::string& condition) const;  // all rows when empty
  bool insertRecord(const Record& record) const;
  bool insertRecordIfAbsent(const Record& record, const std::string& column,
                            const std::string& value) const;
  bool insertOrReplaceRecord(const Record& record) const;
  bool updateRecord(const Record& record, const std::string& condition) const;

 private:
  bool write(const std::string& sql) const;

  sqlite3* db_;
  std::string name_;
  std::string sql_name_;  // name_ as it goes into statements
  RecordSet rows_;
};

}  // namespace sql
