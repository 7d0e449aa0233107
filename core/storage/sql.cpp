#include "core/storage/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "core/util/log.h"

namespace sql {
namespace {

void RefuseNul(const std::string& text, const char* who) {
  if (text.find('\0') != std::string::npos) {
    throw Exception(std::string(who) + ": text contains a NUL byte");
  }
}

// `text` between two `quote` characters, every `quote` inside doubled.
std::string Quoted(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A decimal literal SQLite reads as a number: [+-]digits[.digits][(e|E)[+-]digits].
bool IsPlainNumber(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

// Plain names keep the statement texts readable; anything else (names built from ids)
// goes in quoted.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || !IsIdentifierStart(name[0])) return false;
  for (char c : name) {
    if (!IsIdentifierStart(c) && !IsDigit(c)) return false;
  }
  return sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0;
}

std::string TableSqlName(const std::string& name) {
  return IsPlainIdentifier(name) ? name : QuoteIdentifier(name);
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

template <typename ToText>
std::string Join(const std::vector<Field>& fields, ToText to_text) {
  std::string out;
  for (const Field& field : fields) {
    if (!out.empty()) out += ", ";
    out += to_text(field);
  }
  return out;
}

int64_t ParseInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

std::string QuoteText(const std::string& text) {
  RefuseNul(text, "sql::QuoteText");
  return Quoted(text, '\'');
}

std::string QuoteIdentifier(const std::string& name) {
  RefuseNul(name, "sql::QuoteIdentifier");
  return Quoted(name, '"');
}

std::string Equals(const std::string& column, const std::string& value) {
  return column + "=" + QuoteText(value);
}

// ---- Field

Field::Field(int use) : use(use) {
  if (use == kUseKey) {
    name = "_ID";
    type = kTypeInteger;
    flags = kFlagPrimaryKey;
  }
}

Field::Field(const std::string& name, int type, int flags) : name(name), type(type), flags(flags) {}

std::string Field::typeSql() const {
  switch (type) {
    case kTypeText:
      return "TEXT";
    case kTypeFloat:
      return "REAL";
    case kTypeInteger:
    case kTypeBool:
    case kTypeTime:
      return "INTEGER";
    default:
      return "";
  }
}

std::string Field::columnSql() const {
  std::string sql = name + " " + typeSql();
  if (flags & kFlagPrimaryKey) sql += " PRIMARY KEY";
  if (flags & kFlagNotNull) sql += " NOT NULL";
  return Trim(sql);
}

// ---- FieldSet

FieldSet::FieldSet(const Field* definition) {
  for (const Field* f = definition; f != nullptr && f->use != kUseEnd; ++f) {
    Field field = *f;
    field.index = static_cast<int>(fields_.size());
    by_name_.emplace(field.name, field.index);
    fields_.push_back(std::move(field));
  }
}

const Field* FieldSet::fieldNamed(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &fields_[static_cast<size_t>(it->second)];
}

std::string FieldSet::columnsSql() const {
  return Join(fields_, [](const Field& f) { return f.columnSql(); });
}

std::string FieldSet::namesList() const {
  return Join(fields_, [](const Field& f) { return f.name; });
}

// ---- Value

void Value::assign(const char* text, int type) {
  isNull = text == nullptr;
  value = isNull ? std::string() : std::string(text);
  this->type = type;
}

std::string Value::text() const {
  if (type != kTypeTime) return value;
  const time_t seconds = static_cast<time_t>(asInt64());
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%d-%m-%Y %H:%M, %a", &local);
  return std::string(buf, n);
}

int64_t Value::asInt64() const { return isNull ? 0 : ParseInt64(value); }

std::string Value::sqlLiteral(int column_type) const {
  if (isNull) return "null";
  if (column_type == kTypeText) return QuoteText(value);
  if (type == kTypeTime || column_type == kTypeTime) return std::to_string(asInt64());
  if (IsPlainNumber(value)) return value;
  return QuoteText(value);
}

// ---- Record

Record::Record(const FieldSet* fields) : fields_(fields) {
  if (fields_ == nullptr) throw Exception("Record: no field set");
  values_.resize(static_cast<size_t>(fields_->fieldCount()));
}

std::string Record::textNamed(const std::string& name) const {
  const Value* value = valueNamed(name);
  return value == nullptr || value->isNull ? std::string() : value->value;
}

int64_t Record::numberNamed(const std::string& name) const {
  const Value* value = valueNamed(name);
  if (value == nullptr || value->isNull) return 0;
  const std::string& text = value->value;
  int64_t whole = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (ec == std::errc() && end == text.data() + text.size()) return whole;
  const double number = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return 0;
  return static_cast<int64_t>(number);
}

bool Record::flagNamed(const std::string& name) const {
  const Value* value = valueNamed(name);
  return value != nullptr && !value->isNull && value->value == "1";
}

Value* Record::valueAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) return nullptr;
  return &values_[static_cast<size_t>(index)];
}

const Value* Record::valueAt(int index) const { return const_cast<Record*>(this)->valueAt(index); }

Value* Record::valueNamed(const std::string& name) {
  const Field* field = fields_->fieldNamed(name);
  return field ? valueAt(field->index) : nullptr;
}

const Value* Record::valueNamed(const std::string& name) const {
  return const_cast<Record*>(this)->valueNamed(name);
}

Value& Record::checkedValueAt(int index) {
  Value* value = valueAt(index);
  if (value == nullptr) {
    throw Exception("Record: column index " + std::to_string(index) + " out of range");
  }
  return *value;
}

void Record::setText(int index, const std::string& text) {
  Value& value = checkedValueAt(index);
  value.value = text;
  value.isNull = false;
  value.type = fields_->fieldAt(index).type;
}

void Record::setText(const std::string& name, const std::string& text) {
  setText(fieldByName(name).index, text);
}

void Record::setInt64(int index, int64_t number) { setText(index, std::to_string(number)); }

void Record::setInt64(const std::string& name, int64_t number) {
  setInt64(fieldByName(name).index, number);
}

void Record::setFlag(int index, bool flag) { setText(index, flag ? "1" : "0"); }

void Record::setFlag(const std::string& name, bool flag) { setFlag(fieldByName(name).index, flag); }

const Field& Record::fieldByName(const std::string& name) const {
  const Field* field = fields_->fieldNamed(name);
  if (field == nullptr) throw Exception("Record::fieldByName: field '" + name + "' not found");
  return *field;
}

std::string Record::valuesSql() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ", ";
    out += values_[i].sqlLiteral(fields_->fieldAt(static_cast<int>(i)).type);
  }
  return out;
}

std::string Record::insertSql(const std::string& table) const {
  return "insert into " + table + " " + "(" + fields_->namesList() + ")" + " values " + "(" +
         valuesSql() + ")";
}

std::string Record::insertIfAbsentSql(const std::string& table, const std::string& column,
                                      const std::string& value) const {
  return "INSERT INTO " + table + " " + "(" + fields_->namesList() + ")" + " SELECT " +
         valuesSql() + " WHERE NOT EXISTS(SELECT 1 FROM " + table + " WHERE " +
         Equals(column, value) + ")";
}

std::string Record::insertOrReplaceSql(const std::string& table) const {
  return "insert or replace into " + table + " " + "(" + fields_->namesList() + ")" + " values " +
         "(" + valuesSql() + ")";
}

std::string Record::updateSql(const std::string& table, const std::string& condition) const {
  std::string pairs;
  for (const Field& field : fields_->fields()) {
    if (field.use == kUseKey) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += field.name + "=" + values_[static_cast<size_t>(field.index)].sqlLiteral(field.type);
  }
  return "update " + table + " set " + pairs + " WHERE " + condition;
}

// ---- RecordSet

RecordSet::RecordSet(sqlite3* db) : db_(db), result_(SQLITE_ERROR) {}

RecordSet::RecordSet(sqlite3* db, const FieldSet* fields)
    : db_(db), result_(SQLITE_ERROR), fields_(fields ? *fields : FieldSet()) {}

RecordSet::RecordSet(sqlite3* db, const Field* definition)
    : db_(db), result_(SQLITE_ERROR), fields_(definition) {}

RecordSet::RecordSet(const RecordSet& other)
    : db_(other.db_),
      error_(other.error_),
      result_(other.result_),
      fields_(other.fields_),
      records_(other.records_) {
  rebindRecords();
}

RecordSet::RecordSet(RecordSet&& other) noexcept
    : db_(other.db_),
      error_(std::move(other.error_)),
      result_(other.result_),
      fields_(std::move(other.fields_)),
      records_(std::move(other.records_)) {
  rebindRecords();
}

RecordSet& RecordSet::operator=(const RecordSet& other) {
  if (this != &other) *this = RecordSet(other);
  return *this;
}

RecordSet& RecordSet::operator=(RecordSet&& other) noexcept {
  if (this != &other) {
    db_ = other.db_;
    error_ = std::move(other.error_);
    result_ = other.result_;
    fields_ = std::move(other.fields_);
    records_ = std::move(other.records_);
    rebindRecords();
  }
  return *this;
}

void RecordSet::rebindRecords() {
  for (Record& record : records_) record.rebind(&fields_);
}

Record* RecordSet::recordAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

const Record* RecordSet::recordAt(int index) const {
  return const_cast<RecordSet*>(this)->recordAt(index);
}

int RecordSet::OnRow(void* self, int column_count, char** cells, char** /*names*/) {
  auto* set = static_cast<RecordSet*>(self);
  // An exception must not unwind through SQLite's C frames; a non-zero answer aborts the
  // statement and sqlite3_exec reports the failure instead.
  try {
    Record record(&set->fields_);
    const int n = std::min(column_count, set->fields_.fieldCount());
    for (int i = 0; i < n; ++i) record.valueAt(i)->assign(cells[i], set->fields_.fieldAt(i).type);
    set->records_.push_back(std::move(record));
    return 0;
  } catch (...) {
    return 1;
  }
}

bool RecordSet::query(const std::string& sql) {
  records_.clear();
  if (sql.find('\0') != std::string::npos) {
    result_ = SQLITE_MISUSE;
    error_ = "statement contains a NUL byte";
  } else if (db_ == nullptr) {
    result_ = SQLITE_MISUSE;
    error_ = "no database connection";
  } else {
    char* message = nullptr;
    result_ = sqlite3_exec(db_, sql.c_str(), &RecordSet::OnRow, this, &message);
    if (result_ == SQLITE_OK) return true;
    error_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    records_.clear();
  }
  throw Exception("RecordSet::query: " + error_);
}

// ---- Database

Database::~Database() { close(); }

bool Database::open(const std::string& path) {
  close();
  if (path.find('\0') != std::string::npos) {
    error_ = "path contains a NUL byte";
    throw Exception("Database::open: " + error_);
  }
  sqlite3* db = nullptr;
  result_ = sqlite3_open(path.c_str(), &db);
  if (result_ != SQLITE_OK) {
    error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(result_);
    // sqlite3_open hands out a handle even when it fails; it must still be closed.
    sqlite3_close(db);
    throw Exception("Database::open: " + error_);
  }
  db_ = db;
  return true;
}

void Database::close() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  result_ = SQLITE_ERROR;
}

bool Database::beginTransaction() { return RecordSet(db_).query("BEGIN TRANSACTION"); }

bool Database::commitTransaction() { return RecordSet(db_).query("COMMIT TRANSACTION"); }

bool Database::rollbackTransaction() { return RecordSet(db_).query("ROLLBACK TRANSACTION"); }

// ---- Transaction

Transaction::Transaction(sqlite3* db) : db_(db) { RecordSet(db_).query("BEGIN TRANSACTION"); }

void Transaction::commit() {
  RecordSet(db_).query("COMMIT TRANSACTION");
  done_ = true;
}

Transaction::~Transaction() {
  // After some errors SQLite has already rolled back by itself.
  if (done_ || sqlite3_get_autocommit(db_)) return;
  char* message = nullptr;
  if (sqlite3_exec(db_, "ROLLBACK TRANSACTION", nullptr, nullptr, &message) != SQLITE_OK) {
    ombrel::log_error("Transaction: rollback failed: %s", message ? message : sqlite3_errmsg(db_));
  }
  sqlite3_free(message);
}

// ---- Table

Table::Table(sqlite3* db, const std::string& name, const Field* definition)
    : db_(db), name_(name), sql_name_(TableSqlName(name)), rows_(db, definition) {}

std::string Table::createSql() const {
  return "CREATE TABLE " + sql_name_ + " (" + fieldSet().columnsSql() + ")";
}

bool Table::exists() const {
  // Preparing a statement on the table asks SQLite's schema in memory; counting rows of
  // sqlite_master would scan the whole schema, once per conversation table on every save.
  sqlite3_stmt* statement = nullptr;
  const std::string probe = "select 1 from " + sql_name_ + " limit 0";
  const bool found =
      sqlite3_prepare_v2(db_, probe.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  sqlite3_finalize(statement);
  return found;
}

bool Table::createIfMissing() const { return exists() || write(createSql()); }

bool Table::run(const std::string& sql) { return rows_.query(sql); }

bool Table::selectAll() { return run("select * from " + sql_name_); }

bool Table::selectWhere(const std::string& condition) {
  if (condition.empty()) return selectAll();
  return run("select * from " + sql_name_ + " where " + condition);
}

bool Table::deleteWhere(const std::string& condition) const {
  if (condition.empty()) return write("delete from " + sql_name_);
  return write("delete from " + sql_name_ + " where " + condition);
}

bool Table::insertRecord(const Record& record) const { return write(record.insertSql(sql_name_)); }

bool Table::insertRecordIfAbsent(const Record& record, const std::string& column,
                                 const std::string& value) const {
  return write(record.insertIfAbsentSql(sql_name_, column, value));
}

bool Table::insertOrReplaceRecord(const Record& record) const {
  return write(record.insertOrReplaceSql(sql_name_));
}

bool Table::updateRecord(const Record& record, const std::string& condition) const {
  return write(record.updateSql(sql_name_, condition));
}

// Writes use their own RecordSet so the loaded rows stay as they were.
bool Table::write(const std::string& sql) const { return RecordSet(db_).query(sql); }

}  // namespace sql
