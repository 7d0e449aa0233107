/*
 * Wraps SQLite's C interface. Database opens a connection and registers state for it under the
 * handle: a bounded cache of compiled statements, the tables known to exist, and disk-full flags.
 * Table, RecordSet and the free functions find that state again through the handle. Table builds
 * statement texts from a FieldSet, binds Record values into them and runs them through Statement,
 * which holds the connection's lock while it uses a cached statement. RecordSet runs any text and
 * copies each row into Records as text. Failures become sql::Exception, after damage or a full
 * disk is noted and remembered tables are forgotten wherever the schema may have changed.
 */
#include "core/storage/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/storage/broken_file.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/log.h"

namespace sql {
namespace {

// Refused rather than passed on: SQLite takes these texts as C strings, and a NUL inside would end
// the text early, so everything after it would go missing.
void RefuseNul(const std::string& text, const char* who) {
  if (text.find('\0') != std::string::npos) {
    throw Exception(std::string(who) + ": text contains a NUL byte");
  }
}

// `text` between two `quote` characters, every `quote` inside doubled.
std::string Quoted(const std::string& text, char quote) {
  // Example: Quoted("it's", '\'') gives 'it''s', and Quoted("a\"b", '"') gives "a""b". Doubling is
  // how SQL writes the quote character inside a literal or a quoted name.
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
  // Traced: "-1.5e3" takes the sign, digits, point, digits and exponent and ends at n. "." has no
  // digit, and "1e" has no exponent digit. "0x10" stops at x, so i != n and it is not plain.
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." both pass.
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
  // A plain name starts with a letter or underscore and holds only letters, digits and
  // underscores. A keyword such as "order" fails sqlite3_keyword_check and goes in quoted.
  if (name.empty() || !IsIdentifierStart(name[0])) return false;
  for (char c : name) {
    if (!IsIdentifierStart(c) && !IsDigit(c)) return false;
  }
  return sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0;
}

std::string TableSqlName(const std::string& name) {
  // Example: kvTable stays bare, while a name with a hyphen in it, or the keyword group, goes in
  // double quotes.
  return IsPlainIdentifier(name) ? name : QuoteIdentifier(name);
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  // Only spaces are trimmed; a text of spaces alone gives an empty text.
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

// ---- What the wrapper keeps per connection opened through Database

// Compiled statements are kept for the statement texts the wrapper builds itself (a table's
// inserts, deletes by a column); texts with a caller's condition are compiled for one use.
// A conversation table has about three, so this holds the busy tables of a large team while
// bounding memory.
constexpr size_t kMaxCachedStatements = 128;

// strtoll reads up to the first non-digit and gives 0 when there is none: "12abc" reads 12, while
// "abc" and an empty text read 0. Beyond the 64-bit range it clamps to the largest or smallest
// value.
int64_t ParseInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool ContainsWord(const std::string& text, const char* lower_word) {
  const size_t n = std::char_traits<char>::length(lower_word);
  if (text.size() < n) return false;
  // A case-insensitive search for the word anywhere in the text, not only as a whole word: "DROP
  // TABLE" matches "drop", and a column named alternate matches "alter".
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t j = 0;
    while (j < n && std::tolower(static_cast<unsigned char>(text[i + j])) == lower_word[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

const std::shared_ptr<const FieldSet>& EmptyFieldSet() {
  // One empty set is shared by every RecordSet made without fields, so fields_ is never null and
  // fieldCount gives 0.
  static const std::shared_ptr<const FieldSet> empty = std::make_shared<const FieldSet>();
  return empty;
}

// rfind at position 0 is a prefix test against SQLite's message, which reads "no such table:
// <name>".
bool IsNoSuchTable(const std::string& message) { return message.rfind("no such table", 0) == 0; }

}  // namespace

namespace detail {

// Shared through shared_ptr by the registry, each Table built on the handle and any Statement in
// use. It therefore outlives Database::close for a Table that still holds it; close marks it
// closed by clearing db.
struct Connection {
  explicit Connection(sqlite3* handle) : db(handle) {}

  std::mutex mutex;  // guards everything below, and a cached statement from binding to reset
  sqlite3* db;       // null once Database::close has run
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> statements;
  // The list orders the cached statements and the map finds a text's node in it. List iterators
  // stay valid when splice moves a node, so by_text needs no update on a cache hit.
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator>
      by_text;
  // Tables known to exist, each with whether its indexes were ensured.
  std::unordered_map<std::string, bool> tables;
  // Set once a statement found no room on the disk; read without the mutex.
  std::atomic<bool> refused_for_room{false};
  // The log is to be kept small from the next statement on (not from within the failed one,
  // whose error text is still to be read).
  std::atomic<bool> small_log_due{false};

  // Called by Database::close under mutex. Every cached statement must be finalized for
  // sqlite3_close to succeed, and tables is emptied along with them.
  void FinalizeAll() {
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    statements.clear();
    by_text.clear();
    tables.clear();
  }
};

}  // namespace detail

namespace {

using detail::Connection;

// The connections opened through Database. Never destroyed, so that a Database closed during
// the process's exit still finds it.
struct Connections {
  std::mutex mutex;
  // Keyed by the raw handle; Database::open adds an entry and close removes it.
  std::unordered_map<sqlite3*, std::shared_ptr<Connection>> by_handle;
};
Connections& AllConnections() {
  static Connections* connections = new Connections;
  return *connections;
}

// Null for a null handle or one not opened through Database; callers then run without the
// statement cache, the table memory or the room flags.
std::shared_ptr<Connection> FindConnection(sqlite3* db) {
  if (db == nullptr) return nullptr;
  Connections& all = AllConnections();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.by_handle.find(db);
  return it == all.by_handle.end() ? nullptr : it->second;
}

// The connection forgets which tables exist: something may have dropped one, or rolled back
// the transaction that created it.
void ForgetTables(sqlite3* db) {
  if (std::shared_ptr<Connection> connection = FindConnection(db)) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->tables.clear();
  }
}

// What a failed statement tells of its file: damage (see NoteDamagedFile), or a disk without
// room for it.
void NoteFailure(sqlite3* db, int result) {
  // Passed on for any failed result; NoteDamagedFile itself ignores results other than corrupt and
  // not-a-database.
  NoteDamagedFile(db, result);
  if ((result & 0xff) != SQLITE_FULL) return;
  if (std::shared_ptr<Connection> connection = FindConnection(db)) {
    if (!connection->refused_for_room.exchange(true)) connection->small_log_due = true;
  }
}

// The log's bounds on a disk that ran out of room: about 1 MB of 4 KB pages. A log grown back
// into the room given back would leave none for the checkpoint that copies it into the file.
// Elsewhere SQLite's own bounds serve, which cost the writes nothing.
constexpr int kSmallLogCheckpointPages = 256;

void ApplySmallLog(sqlite3* db) {
  sqlite3_wal_autocheckpoint(db, kSmallLogCheckpointPages);
  sqlite3_exec(db, "PRAGMA journal_size_limit=1048576", nullptr, nullptr, nullptr);
}

// Text a caller runs as it is: anything that may drop or alter a table, or end a transaction
// without keeping it, makes the connection forget what it knew (at worst once too often).
void NoteStatementText(sqlite3* db, const std::string& sql) {
  if (ContainsWord(sql, "drop") || ContainsWord(sql, "alter") || ContainsWord(sql, "rollback")) {
    ForgetTables(db);
  }
}

constexpr char kQueryError[] = "RecordSet::query: ";

[[noreturn]] void ThrowQueryError(const std::string& message) {
  throw Exception(kQueryError + message);
}

// True only for messages made by ThrowQueryError or RecordSet::query: the prefix first, then
// SQLite's no-such-table text.
bool IsNoSuchTableError(const Exception& e) {
  const std::string& m = e.message();
  const size_t prefix = sizeof kQueryError - 1;
  return m.compare(0, prefix, kQueryError) == 0 && IsNoSuchTable(m.substr(prefix));
}

// One statement ready to bind and run: the connection's compiled one (its lock held while
// this exists), or one compiled for this use alone. Reset and cleared, or finalized, when it
// goes, whatever happened in between.
class Statement {
 public:
  // With keep and a registered connection, the lock stays held for the Statement's whole life, so
  // no other thread binds or steps the same compiled statement. The text must match exactly to be
  // found in the cache.
  Statement(sqlite3* db, Connection* connection, const std::string& text, bool keep) : db_(db) {
    ombrel::CheckCacheCallThread(text);
    if (db == nullptr) ThrowQueryError("no database connection");
    if (text.find('\0') != std::string::npos) ThrowQueryError("statement contains a NUL byte");
    if (connection != nullptr) {
      lock_ = std::unique_lock<std::mutex>(connection->mutex);
      // Checked under the same lock that close takes before clearing db. A statement therefore
      // either finishes before close finalizes the cache or finds the connection closed.
      if (connection->db != db) {
        lock_.unlock();
        ThrowQueryError("no database connection");
      }
      if (connection->small_log_due.exchange(false)) ApplySmallLog(db);
      if (keep) {
        connection_ = connection;
        auto it = connection->by_text.find(text);
        if (it != connection->by_text.end()) {
          // A hit moves to the front of the list, which keeps the least recently used at the back
          // for eviction.
          connection->statements.splice(connection->statements.begin(), connection->statements,
                                        it->second);
          statement_ = it->second->second;
          return;
        }
      }
    }
    const char* tail = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused. connection_ is
    // set only on the cache path, so one-use statements pass 0.
    const int result =
        sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()),
                           connection_ ? SQLITE_PREPARE_PERSISTENT : 0, &statement_, &tail);
    // One statement only: what a caller's condition might carry after it is refused, not run.
    const bool more = result == SQLITE_OK && tail != nullptr &&
                      std::any_of(tail, text.c_str() + text.size(), [](char c) {
                        return !std::isspace(static_cast<unsigned char>(c));
                      });
    // statement_ is finalized here because a constructor that throws leaves no object for the
    // destructor to clean up; lock_, already built, is still released.
    if (result != SQLITE_OK || statement_ == nullptr || more) {
      const std::string message = result != SQLITE_OK ? sqlite3_errmsg(db)
                                  : more              ? "more than one statement"
                                                      : "empty statement";
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      // Uses connection rather than connection_, so one-use statements clear the stale table list
      // too; both kinds still hold the lock at this point.
      if (connection != nullptr && IsNoSuchTable(message)) connection->tables.clear();
      NoteFailure(db, result);
      ThrowQueryError(message);
    }
    if (connection_ != nullptr) {
      connection_->statements.emplace_front(text, statement_);
      connection_->by_text[text] = connection_->statements.begin();
      // Past 128 entries the back one, the least recently used, is finalized. The one just added
      // sits at the front and is never the one evicted.
      if (connection_->statements.size() > kMaxCachedStatements) {
        auto& oldest = connection_->statements.back();
        sqlite3_finalize(oldest.second);
        connection_->by_text.erase(oldest.first);
        connection_->statements.pop_back();
      }
    }
    // Statements compiled for one use only take the connection's lock to check that it is
    // still open: they share nothing with other threads.
    if (connection_ == nullptr && lock_.owns_lock()) lock_.unlock();
  }

  // lock_ is destroyed after this body. A cached statement is therefore reset and stripped of its
  // bindings while the connection is still locked, and the next user finds it fresh.
  ~Statement() {
    if (connection_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    } else {
      sqlite3_finalize(statement_);
    }
  }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return statement_; }

  // Steps to the end, handing each row to on_row when given. Throws with SQLite's message
  // on failure.
  void Run(const std::function<void(sqlite3_stmt*)>& on_row = nullptr) {
    int result;
    // sqlite3_step returns SQLITE_ROW for each row and SQLITE_DONE at the end; anything else is a
    // failure.
    while ((result = sqlite3_step(statement_)) == SQLITE_ROW) {
      if (on_row) on_row(statement_);
    }
    if (result == SQLITE_DONE) return;
    NoteFailure(db_, result);
    const std::string message = sqlite3_errmsg(db_);
    // A cached statement already holds the connection's mutex, so its list is cleared directly;
    // ForgetTables would try to lock the same mutex again.
    if (IsNoSuchTable(message)) {
      if (connection_ != nullptr) {
        connection_->tables.clear();
      } else if (!lock_.owns_lock()) {
        ForgetTables(db_);
      }
    }
    ThrowQueryError(message);
  }

 private:
  sqlite3* db_;
  Connection* connection_ = nullptr;  // set when the statement is the connection's
  std::unique_lock<std::mutex> lock_;
  sqlite3_stmt* statement_ = nullptr;
};

// Binds a text without copying it. The rule of the quoted texts still holds, so that a value
// is refused the same way whether it is bound or written into SQL: no NUL byte.
int BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_STATIC lets SQLite read the caller's bytes in place, so the string must live until the
  // step ends. Each caller binds and runs within one scope, and the Statement's destructor clears
  // the bindings of cached statements.
  RefuseNul(text, "sql::QuoteText");
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_STATIC);
}

// Runs a statement text of the wrapper's own through the connection's compiled statements.
void RunKept(sqlite3* db, const std::string& text) {
  // Its callers pass fixed texts (BEGIN, COMMIT, ROLLBACK), so each text is compiled once per
  // connection and reused.
  std::shared_ptr<Connection> connection = FindConnection(db);
  Statement statement(db, connection.get(), text, true);
  statement.Run();
}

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
  // Example: Equals("key", "a'b") gives key='a''b'. The column name goes in unquoted, as the
  // caller wrote it.
  return column + "=" + QuoteText(value);
}

// Binds the texts to ?1, ?2 and onward in order, and compiles the statement for this use alone
// because a table name in it may be built from an id. Returns true or throws. NoteStatementText
// runs first, so drops and renames are seen.
bool RunBound(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts) {
  NoteStatementText(db, sql);
  std::shared_ptr<Connection> connection = FindConnection(db);
  Statement statement(db, connection.get(), sql, false);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (BindText(statement.get(), static_cast<int>(i) + 1, texts[i]) != SQLITE_OK) {
      ThrowQueryError(sqlite3_errmsg(db));
    }
  }
  statement.Run();
  return true;
}

// ---- Field

Field::Field(int use) : use(use) {
  // kUseKey makes the _ID column INTEGER PRIMARY KEY, which SQLite uses as the rowid. Any other
  // use sets only use, since kUseEnd needs nothing more.
  if (use == kUseKey) {
    name = "_ID";
    type = kTypeInteger;
    flags = kFlagPrimaryKey;
  }
}

Field::Field(const std::string& name, int type, int flags) : name(name), type(type), flags(flags) {}

std::string Field::typeSql() const {
  // Bool and time share INTEGER: a flag is stored as 0 or 1 and a time as seconds. An unknown type
  // gives no type name.
  switch (type) {
    case kTypeText: return "TEXT";
    case kTypeFloat: return "REAL";
    case kTypeInteger:
    case kTypeBool:
    case kTypeTime: return "INTEGER";
    default: return "";
  }
}

std::string Field::columnSql() const {
  std::string sql = name + " " + typeSql();
  if (flags & kFlagPrimaryKey) sql += " PRIMARY KEY";
  if (flags & kFlagNotNull) sql += " NOT NULL";
  // Trim removes the space that an empty type leaves behind: a field "x" of unknown type gives
  // "x".
  return Trim(sql);
}

// ---- FieldSet

FieldSet::FieldSet(const Field* definition) {
  // Stops at the kUseEnd entry, or at once for a null definition. Each field's index is its
  // position, which Record uses for its values. A repeated name keeps its first index, because
  // emplace does not overwrite.
  for (const Field* f = definition; f != nullptr && f->use != kUseEnd; ++f) {
    Field field = *f;
    field.index = static_cast<int>(fields_.size());
    by_name_.emplace(field.name, field.index);
    fields_.push_back(std::move(field));
  }
  names_ = Join(fields_, [](const Field& f) { return f.name; });
  // Example: three fields give "?, ?, ?", one placeholder per name of namesList, in the same
  // order.
  for (size_t i = 0; i < fields_.size(); ++i) placeholders_ += i == 0 ? "?" : ", ?";
}

const Field* FieldSet::fieldNamed(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &fields_[static_cast<size_t>(it->second)];
}

std::string FieldSet::columnsSql() const {
  return Join(fields_, [](const Field& f) { return f.columnSql(); });
}

// ---- Value

void Value::assign(const char* text, int type) {
  // A null text stores SQL NULL with an empty value; isNull, not the empty string, tells the two
  // apart.
  isNull = text == nullptr;
  value = isNull ? std::string() : std::string(text);
  this->type = type;
}

std::string Value::text() const {
  // Only time values are formatted, as seconds shown in local time: 0 gives "01-01-1970 00:00,
  // Thu" where local time is UTC. A failed conversion gives an empty text.
  if (type != kTypeTime) return value;
  const time_t seconds = static_cast<time_t>(asInt64());
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%d-%m-%Y %H:%M, %a", &local);
  return std::string(buf, n);
}

int64_t Value::asInt64() const { return isNull ? 0 : ParseInt64(value); }

// Chosen in this order. Null gives null. A text column is always quoted, so "007" stays text. A
// time gives whole seconds. A plain number goes in bare, so 1.5 stays 1.5. Anything else is
// quoted, so "abc" in an integer column becomes 'abc'.
std::string Value::sqlLiteral(int column_type) const {
  if (isNull) return "null";
  if (column_type == kTypeText) return QuoteText(value);
  if (type == kTypeTime || column_type == kTypeTime) return std::to_string(asInt64());
  if (IsPlainNumber(value)) return value;
  return QuoteText(value);
}

// Follows the same order as sqlLiteral, so a bound value gets the type its written literal would
// have; binding failures throw.
void Value::bind(sqlite3_stmt* statement, int index, int column_type) const {
  int result;
  if (isNull) {
    result = sqlite3_bind_null(statement, index);
  } else if (column_type == kTypeText) {
    result = BindText(statement, index, value);
  } else if (type == kTypeTime || column_type == kTypeTime) {
    result = sqlite3_bind_int64(statement, index, asInt64());
  } else if (IsPlainNumber(value)) {
    // As SQLite reads the literal: an integer when it is one within 64 bits, else a real.
    const char* begin = value.data() + (value[0] == '+' ? 1 : 0);
    const char* end = value.data() + value.size();
    int64_t whole = 0;
    // Example: "+42" drops the sign and binds the integer 42. "1.5" stops from_chars short and
    // "99999999999999999999" overflows it, so both bind as doubles.
    auto [stop, ec] = std::from_chars(begin, end, whole);
    if (ec == std::errc() && stop == end) {
      result = sqlite3_bind_int64(statement, index, whole);
    } else {
      result = sqlite3_bind_double(statement, index, std::strtod(value.c_str(), nullptr));
    }
  } else {
    result = BindText(statement, index, value);
  }
  if (result != SQLITE_OK) ThrowQueryError(sqlite3_errstr(result));
}

// ---- Record

Record::Record(const FieldSet* fields) : fields_(fields) {
  // values_ holds one Value per field, in field order; a null field set is refused.
  if (fields_ == nullptr) throw Exception("Record: no field set");
  values_.resize(static_cast<size_t>(fields_->fieldCount()));
}

std::string Record::textNamed(const std::string& name) const {
  const Value* value = valueNamed(name);
  return value == nullptr || value->isNull ? std::string() : value->value;
}

// Example: "12" gives 12, and "3.9" fails the whole-text check, so strtod truncates it to 3.
// "1e30", "inf" and "nan" fall outside ±9.2e18, just inside the 64-bit range, and give 0 rather
// than overflow the cast.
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
  // Only "1", as setFlag writes it, counts as true; "true" or "2" read as false.
  return value != nullptr && !value->isNull && value->value == "1";
}

Value* Record::valueAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) return nullptr;
  return &values_[static_cast<size_t>(index)];
}

// The non-const lookup changes nothing, so the const overloads call it through const_cast.
const Value* Record::valueAt(int index) const { return const_cast<Record*>(this)->valueAt(index); }

Value* Record::valueNamed(const std::string& name) {
  const Field* field = fields_->fieldNamed(name);
  return field ? valueAt(field->index) : nullptr;
}

const Value* Record::valueNamed(const std::string& name) const {
  return const_cast<Record*>(this)->valueNamed(name);
}

// Unlike valueAt, an out-of-range index throws here, so the setters never write past values_.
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
  // The value takes its field's type, so a time field set by setInt64 binds as an integer and
  // reads back as a date.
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

void Record::bindValues(sqlite3_stmt* statement, int first) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    values_[i].bind(statement, first + static_cast<int>(i),
                    fields_->fieldAt(static_cast<int>(i)).type);
  }
}

// Skips the _ID key, as every update text does, so the placeholders count only the other fields.
// The match's placeholders follow at first plus that count.
void Record::bindUpdateValues(sqlite3_stmt* statement, int first) const {
  int index = first;
  for (const Field& field : fields_->fields()) {
    if (field.use == kUseKey) continue;
    values_[static_cast<size_t>(field.index)].bind(statement, index++, field.type);
  }
}

std::string Record::insertSql(const std::string& table) const {
  return "insert into " + table + " " + "(" + fields_->namesList() + ")" + " values " + "(" +
         valuesSql() + ")";
}

std::string Record::insertIfAbsentSql(const std::string& table, const std::string& column,
                                      const std::string& value) const {
  // The existence check sits in the same INSERT, so no other statement runs between the check and
  // the insert.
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

RecordSet::RecordSet(sqlite3* db) : db_(db), result_(SQLITE_ERROR), fields_(EmptyFieldSet()) {}

// The caller's FieldSet is copied, so it need not outlive the RecordSet; a null one gives the
// shared empty set.
RecordSet::RecordSet(sqlite3* db, const FieldSet* fields)
    : db_(db),
      result_(SQLITE_ERROR),
      fields_(fields ? std::make_shared<const FieldSet>(*fields) : EmptyFieldSet()) {}

RecordSet::RecordSet(sqlite3* db, const Field* definition)
    : db_(db), result_(SQLITE_ERROR), fields_(std::make_shared<const FieldSet>(definition)) {}

RecordSet::RecordSet(sqlite3* db, std::shared_ptr<const FieldSet> fields)
    : db_(db), result_(SQLITE_ERROR), fields_(fields ? std::move(fields) : EmptyFieldSet()) {}

RecordSet::RecordSet(const RecordSet& other)
    : db_(other.db_),
      error_(other.error_),
      result_(other.result_),
      fields_(other.fields_),
      records_(other.records_) {
  // Records keep a pointer to a FieldSet, so each is pointed at fields_ after the copy, keeping
  // records and set in agreement.
  rebindRecords();
}

RecordSet::RecordSet(RecordSet&& other) noexcept
    : db_(other.db_),
      error_(std::move(other.error_)),
      result_(other.result_),
      fields_(other.fields_),
      records_(std::move(other.records_)) {
  rebindRecords();
}

RecordSet& RecordSet::operator=(const RecordSet& other) {
  // The copy is built whole before anything is replaced, so a failed copy leaves this set
  // unchanged.
  if (this != &other) *this = RecordSet(other);
  return *this;
}

RecordSet& RecordSet::operator=(RecordSet&& other) noexcept {
  if (this != &other) {
    db_ = other.db_;
    error_ = std::move(other.error_);
    result_ = other.result_;
    fields_ = other.fields_;
    records_ = std::move(other.records_);
    rebindRecords();
  }
  return *this;
}

void RecordSet::rebindRecords() {
  for (Record& record : records_) record.rebind(fields_.get());
}

Record* RecordSet::recordAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

const Record* RecordSet::recordAt(int index) const {
  return const_cast<RecordSet*>(this)->recordAt(index);
}

// Cells are read as text with their byte length, so an integer arrives as its decimal text and a
// NUL inside text is kept. Result columns beyond the field set are dropped, and fields beyond the
// result's columns stay as Record built them.
void RecordSet::addRow(sqlite3_stmt* statement) {
  Record record(fields_.get());
  const int n = std::min(sqlite3_column_count(statement), fields_->fieldCount());
  for (int i = 0; i < n; ++i) {
    Value* value = record.valueAt(i);
    value->type = fields_->fieldAt(i).type;
    const unsigned char* text = sqlite3_column_text(statement, i);
    value->isNull = text == nullptr;
    if (text != nullptr) {
      value->value.assign(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(statement, i)));
    }
  }
  records_.push_back(std::move(record));
}

// Each statement of the text runs in turn, and the rows of all of them go into records_. The first
// failure stops the rest, clears the rows and throws; result_ and error_ keep the outcome.
bool RecordSet::query(const std::string& sql) {
  records_.clear();
  if (sql.find('\0') != std::string::npos) {
    result_ = SQLITE_MISUSE;
    error_ = "statement contains a NUL byte";
  } else if (db_ == nullptr) {
    result_ = SQLITE_MISUSE;
    error_ = "no database connection";
  } else {
    ombrel::CheckCacheCallThread(sql);
    NoteStatementText(db_, sql);
    // Statement by statement, as sqlite3_exec does, but reading each cell with its length.
    const char* next = sql.c_str();
    const char* const end = next + sql.size();
    result_ = SQLITE_OK;
    while (result_ == SQLITE_OK && next < end) {
      sqlite3_stmt* raw = nullptr;
      // sqlite3_prepare_v2 moves next past the statement it just compiled.
      result_ = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &next);
      if (result_ != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        break;
      }
      if (raw == nullptr) continue;  // white space or a comment
      // Finalizes the statement at the end of each turn, whatever step returned.
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
      while ((result_ = sqlite3_step(raw)) == SQLITE_ROW) addRow(raw);
      if (result_ == SQLITE_DONE) {
        result_ = SQLITE_OK;
      } else {
        error_ = sqlite3_errmsg(db_);
      }
    }
    if (result_ == SQLITE_OK) return true;
    records_.clear();
    NoteFailure(db_, result_);
    // A missing table makes the connection forget its table list, since a Table may have
    // remembered it as existing.
    if (IsNoSuchTable(error_)) ForgetTables(db_);
  }
  // Refusals and failures both end here. The prefix matches kQueryError, so IsNoSuchTableError
  // recognises these messages as well.
  throw Exception("RecordSet::query: " + error_);
}

std::vector<std::string> TableNamesStartingWith(sqlite3* db, const std::string& prefix, int limit) {
  static const Field kName[] = {Field("name", kTypeText, 0), Field(kUseEnd)};
  // substr compares the first characters literally, whereas LIKE would take the '_' of "c_mem_" as
  // any character. Example: prefix "c_mem_" gives substr(name, 1, 6)='c_mem_'.
  std::string text = "SELECT name FROM sqlite_master WHERE type='table' AND substr(name, 1, " +
                     std::to_string(prefix.size()) + ")=" + QuoteText(prefix) + " ORDER BY name";
  // A limit of 0 or below returns every match, in name order.
  if (limit > 0) text += " LIMIT " + std::to_string(limit);
  RecordSet tables(db, kName);
  tables.query(text);
  std::vector<std::string> names;
  for (int i = 0; i < tables.recordCount(); ++i) {
    names.push_back(tables.recordAt(i)->textNamed("name"));
  }
  return names;
}

// ---- Database

namespace {

// thread_local, so one thread's NoLockWait leaves the waits of other threads as they are.
thread_local bool t_no_lock_wait = false;

// sqlite3_busy_timeout's wait, unless this thread asked not to wait.
int WaitForLock(void*, int count) {
  // SQLite passes how many times it called before for this lock; returning 0 gives up with
  // SQLITE_BUSY and 1 tries again. waited sums the earlier delays: counts 0, 1 and 2 have waited
  // 0, 1 and 3 ms and sleep 1, 2 and 5 ms. Past the table, each step is 100 ms.
  if (t_no_lock_wait) return 0;
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
  int waited = 0;
  for (int i = 0; i < count; ++i) waited += kDelays[i < kSteps ? i : kSteps - 1];
  if (waited >= kBusyTimeoutMilliseconds) return 0;
  // The last sleep is cut short so that the total stops at kBusyTimeoutMilliseconds.
  const int delay =
      std::min(kDelays[count < kSteps ? count : kSteps - 1], kBusyTimeoutMilliseconds - waited);
  sqlite3_sleep(delay);
  return 1;
}

}  // namespace

// The flag is atomic, so it is read without the connection's mutex; false for a handle not opened
// through Database.
bool RefusedForRoom(sqlite3* db) {
  std::shared_ptr<Connection> connection = FindConnection(db);
  return connection && connection->refused_for_room;
}

// Applies the bounds now rather than before the next statement, and clears small_log_due so that a
// Statement does not apply them a second time.
void KeepLogSmall(sqlite3* db) {
  std::shared_ptr<Connection> connection = FindConnection(db);
  if (!connection) return;
  std::lock_guard<std::mutex> lock(connection->mutex);
  connection->refused_for_room = true;
  connection->small_log_due = false;
  if (connection->db != nullptr) ApplySmallLog(connection->db);
}

// The thread's earlier setting is saved here and restored by the destructor, so nested scopes
// unwind to the outer one's choice.
NoLockWait::NoLockWait() : outer_(t_no_lock_wait) { t_no_lock_wait = true; }

NoLockWait::~NoLockWait() { t_no_lock_wait = outer_; }

Database::~Database() { close(); }

// Any earlier connection is closed first. The handle is registered before db_ is set, so
// statements find its Connection from the first one on. Returns true or throws.
bool Database::open(const std::string& path) {
  close();
  if (path.find('\0') != std::string::npos) {
    error_ = "path contains a NUL byte";
    throw Exception("Database::open: " + error_);
  }
  ombrel::CheckCacheCallThread("open " + path);
  sqlite3* db = nullptr;
  result_ = sqlite3_open(path.c_str(), &db);
  if (result_ != SQLITE_OK) {
    error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(result_);
    // sqlite3_open hands out a handle even when it fails; it must still be closed.
    sqlite3_close(db);
    throw Exception("Database::open: " + error_);
  }
  // The wrapper's wait becomes the connection's busy handler, which lets NoLockWait switch waiting
  // off per thread.
  sqlite3_busy_handler(db, &WaitForLock, nullptr);
  {
    Connections& all = AllConnections();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_handle[db] = std::make_shared<Connection>(db);
  }
  db_ = db;
  return true;
}

// The entry leaves the registry first, so no new lookup finds it. Taking the connection's mutex
// then waits out any statement in use before the cache is finalized.
void Database::close() {
  if (db_ != nullptr) {
    std::shared_ptr<Connection> connection;
    {
      Connections& all = AllConnections();
      std::lock_guard<std::mutex> lock(all.mutex);
      auto it = all.by_handle.find(db_);
      if (it != all.by_handle.end()) {
        connection = std::move(it->second);
        all.by_handle.erase(it);
      }
    }
    if (connection) {
      // Waits for a statement in use on another thread; Tables that still hold the
      // connection find it closed from here on.
      std::lock_guard<std::mutex> lock(connection->mutex);
      connection->FinalizeAll();
      connection->db = nullptr;
    }
    if (sqlite3_close(db_) != SQLITE_OK) {
      // A statement compiled outside the wrapper is still open: the connection goes when
      // that statement is finalized.
      ombrel::log_error("Database::close: %s", sqlite3_errmsg(db_));
      sqlite3_close_v2(db_);
    }
    db_ = nullptr;
  }
  result_ = SQLITE_ERROR;
}

bool Database::beginTransaction() {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database shows up there rather than at the
  // first write inside.
  RunKept(db_, "BEGIN IMMEDIATE TRANSACTION");
  return true;
}

bool Database::commitTransaction() {
  RunKept(db_, "COMMIT TRANSACTION");
  return true;
}

bool Database::rollbackTransaction() {
  // Forgotten first, so that tables made inside the transaction are forgotten even when the
  // ROLLBACK throws.
  ForgetTables(db_);
  RunKept(db_, "ROLLBACK TRANSACTION");
  return true;
}

// ---- Transaction

Transaction::Transaction(sqlite3* db) : db_(db) { RunKept(db_, "BEGIN IMMEDIATE TRANSACTION"); }

void Transaction::commit() {
  RunKept(db_, "COMMIT TRANSACTION");
  // Set only after COMMIT succeeds: a failed commit leaves done_ false, and the destructor rolls
  // back.
  done_ = true;
}

Transaction::~Transaction() {
  if (done_) return;
  // Tables created inside are gone again.
  ForgetTables(db_);
  // After some errors SQLite has already rolled back by itself.
  if (sqlite3_get_autocommit(db_)) return;
  // Logged, not thrown, because the destructor may run while another exception unwinds.
  try {
    RunKept(db_, "ROLLBACK TRANSACTION");
  } catch (const Exception& e) {
    ombrel::log_error("Transaction: rollback failed: %s", e.message().c_str());
  }
}

// ---- Table

Table::Table(sqlite3* db, const std::string& name, const Field* definition)
    : db_(db),
      name_(name),
      sql_name_(TableSqlName(name)),
      rows_(db, definition),
      connection_(FindConnection(db)) {}

// indexes_ is the caller's array and is read again by every createIfMissing, so it must outlive
// the Table. connection_ is null for a handle not opened through Database.
Table::Table(sqlite3* db, const std::string& name, std::shared_ptr<const FieldSet> fields,
             const Index* indexes)
    : db_(db),
      name_(name),
      sql_name_(TableSqlName(name)),
      rows_(db, std::move(fields)),
      indexes_(indexes),
      connection_(FindConnection(db)) {}

std::string Table::createSql() const {
  // Example: kvTable gives CREATE TABLE kvTable (key TEXT PRIMARY KEY, value TEXT NOT NULL).
  return "CREATE TABLE " + sql_name_ + " (" + fieldSet().columnsSql() + ")";
}

bool Table::exists() const {
  // Preparing a statement on the table asks SQLite's schema in memory; counting rows of
  // sqlite_master would scan the whole schema.
  sqlite3_stmt* statement = nullptr;
  const std::string probe = "select 1 from " + sql_name_ + " limit 0";
  ombrel::CheckCacheCallThread(probe);
  const int result = sqlite3_prepare_v2(db_, probe.c_str(), -1, &statement, nullptr);
  sqlite3_finalize(statement);
  if (result == SQLITE_OK) return true;
  // "No such table" is an error of the statement; a schema SQLite could not read (another
  // connection's lock held past the wait, a damaged file) tells nothing about the table.
  if (result != SQLITE_ERROR) {
    NoteFailure(db_, result);
    throw Exception("Table::exists: " + std::string(db_ ? sqlite3_errmsg(db_) : "no database"));
  }
  return false;
}

void Table::createIndexes() const {
  // Each index name gets the table name after it, so channel_uid on ChannelMembers becomes
  // "channel_uid_ChannelMembers" and one array can serve many tables. The array ends at a null
  // name.
  for (const Index* index = indexes_; index != nullptr && index->name != nullptr; ++index) {
    std::string sql = "CREATE INDEX IF NOT EXISTS " +
                      QuoteIdentifier(std::string(index->name) + "_" + name_) + " ON " + sql_name_ +
                      " (" + index->columns + ")";
    if (index->where != nullptr) sql += std::string(" WHERE ") + index->where;
    Statement(db_, nullptr, sql, false).Run();
  }
}

// Answers from the connection's memory when the table is known and any indexes were made, noting
// in remembered_ for writeBound that SQLite was not asked. Otherwise it asks SQLite, creates what
// is missing and records the table. Returns true or throws.
bool Table::createIfMissing() const {
  remembered_ = false;
  const bool has_indexes = indexes_ != nullptr && indexes_->name != nullptr;
  if (connection_) {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    auto it = connection_->tables.find(name_);
    if (it != connection_->tables.end() && (it->second || !has_indexes)) {
      remembered_ = true;
      return true;
    }
  }
  if (!exists()) Statement(db_, nullptr, createSql(), false).Run();
  // Also for a table an earlier version made without them; once per connection.
  createIndexes();
  if (connection_) {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    bool& indexed = connection_->tables[name_];
    // || keeps true once set, so a later Table without indexes does not mark an indexed table as
    // unindexed.
    indexed = indexed || has_indexes;
  }
  return true;
}

// rows_ takes the result, replacing the rows loaded before.
bool Table::run(const std::string& sql) { return rows_.query(sql); }

bool Table::selectAll() { return run("select * from " + sql_name_); }

bool Table::selectWhere(const std::string& condition) {
  if (condition.empty()) return selectAll();
  return run("select * from " + sql_name_ + " where " + condition);
}

// Example: channelID and uid give "channelID=? AND uid=?", bound by bindMatch in the same order;
// an empty match gives an empty text.
std::string Table::MatchSql(const Match& match) {
  std::string sql;
  for (const auto& pair : match) {
    if (!sql.empty()) sql += " AND ";
    sql += pair.first + "=?";
  }
  return sql;
}

void Table::bindMatch(sqlite3_stmt* statement, int first, const Match& match) const {
  for (size_t i = 0; i < match.size(); ++i) {
    if (BindText(statement, first + static_cast<int>(i), match[i].second) != SQLITE_OK) {
      ThrowQueryError(sqlite3_errmsg(db_));
    }
  }
}

// Apart from order_by, the text holds only column names and placeholders, so it uses a cached
// statement. rows_ is emptied before the run and again on failure, so it never holds part of a
// result.
bool Table::selectWhereEquals(const Match& match, const std::string& order_by) {
  std::string sql = "select * from " + sql_name_;
  if (!match.empty()) sql += " where " + MatchSql(match);
  if (!order_by.empty()) sql += " order by " + order_by;
  rows_.records_.clear();
  try {
    Statement statement(db_, connection_.get(), sql, true);
    bindMatch(statement.get(), 1, match);
    statement.Run([&](sqlite3_stmt* row) { rows_.addRow(row); });
  } catch (const Exception&) {
    rows_.records_.clear();
    throw;
  }
  return true;
}

// Runs through write, so rows_ keeps what was loaded; an empty condition deletes every row.
bool Table::deleteWhere(const std::string& condition) const {
  if (condition.empty()) return write("delete from " + sql_name_);
  return write("delete from " + sql_name_ + " where " + condition);
}

template <typename Bind>
bool Table::writeBound(const std::string& sql, Bind bind) const {
  for (int attempt = 0;; ++attempt) {
    try {
      Statement statement(db_, connection_.get(), sql, true);
      bind(statement.get());
      statement.Run();
      return true;
    } catch (const Exception& e) {
      // createIfMissing answered from what the connection remembered, but the table was
      // dropped behind its back: made again, as asking SQLite would have.
      if (attempt > 0 || !remembered_ || !IsNoSuchTableError(e)) throw;
      createIfMissing();
    }
  }
}

bool Table::deleteWhereEquals(const std::string& column, const std::string& value) const {
  return writeBound("delete from " + sql_name_ + " where " + column + "=?",
                    [&](sqlite3_stmt* statement) {
                      if (BindText(statement, 1, value) != SQLITE_OK) {
                        ThrowQueryError(sqlite3_errmsg(db_));
                      }
                    });
}

// The text depends only on the field set, so a table's inserts share one cached statement.
bool Table::insertRecord(const Record& record) const {
  const FieldSet& fields = *record.fieldSet();
  return writeBound("insert into " + sql_name_ + " (" + fields.namesList() + ") values (" +
                        fields.placeholders() + ")",
                    [&](sqlite3_stmt* statement) { record.bindValues(statement, 1); });
}

bool Table::insertRecordIfAbsent(const Record& record, const std::string& column,
                                 const std::string& value) const {
  const FieldSet& fields = *record.fieldSet();
  return writeBound("INSERT INTO " + sql_name_ + " (" + fields.namesList() + ") SELECT " +
                        fields.placeholders() + " WHERE NOT EXISTS(SELECT 1 FROM " + sql_name_ +
                        " WHERE " + column + "=?)",
                    [&](sqlite3_stmt* statement) {
                      record.bindValues(statement, 1);
                      // The compared value binds after the record's fields: with three fields it
                      // is parameter 4.
                      if (BindText(statement, fields.fieldCount() + 1, value) != SQLITE_OK) {
                        ThrowQueryError(sqlite3_errmsg(db_));
                      }
                    });
}

bool Table::insertRecordIfAbsent(const Record& record, const Match& match) const {
  const FieldSet& fields = *record.fieldSet();
  return writeBound("INSERT INTO " + sql_name_ + " (" + fields.namesList() + ") SELECT " +
                        fields.placeholders() + " WHERE NOT EXISTS(SELECT 1 FROM " + sql_name_ +
                        " WHERE " + MatchSql(match) + ")",
                    [&](sqlite3_stmt* statement) {
                      record.bindValues(statement, 1);
                      bindMatch(statement, fields.fieldCount() + 1, match);
                    });
}

bool Table::insertOrReplaceRecord(const Record& record) const {
  const FieldSet& fields = *record.fieldSet();
  // A table takes many rows one after another (a page of messages): its text is made once.
  if (replace_fields_ != &fields) {
    // Keyed by the FieldSet's address: records of one set reuse the text, and a record of another
    // set rebuilds it.
    replace_sql_ = "insert or replace into " + sql_name_ + " (" + fields.namesList() +
                   ") values (" + fields.placeholders() + ")";
    replace_fields_ = &fields;
  }
  return writeBound(replace_sql_,
                    [&](sqlite3_stmt* statement) { record.bindValues(statement, 1); });
}

bool Table::insertOrReplaceRecordAt(const Record& record, int64_t rowid) const {
  const FieldSet& fields = *record.fieldSet();
  // rowid binds to parameter 1, so the record's fields start at 2.
  return writeBound("insert or replace into " + sql_name_ + " (rowid, " + fields.namesList() +
                        ") values (?, " + fields.placeholders() + ")",
                    [&](sqlite3_stmt* statement) {
                      if (sqlite3_bind_int64(statement, 1, rowid) != SQLITE_OK) {
                        ThrowQueryError(sqlite3_errmsg(db_));
                      }
                      record.bindValues(statement, 2);
                    });
}

// Example: fields _ID, key and name with key "key" give "on conflict(key) do update set
// name=excluded.name", so _ID and the key keep their stored values. SQLite needs key to be under a
// unique constraint for ON CONFLICT to match it.
bool Table::upsertRecord(const Record& record, const std::string& key) const {
  const FieldSet& fields = *record.fieldSet();
  std::string pairs;
  for (const Field& field : fields.fields()) {
    if (field.use == kUseKey || field.name == key) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += field.name + "=excluded." + field.name;
  }
  return writeBound("insert into " + sql_name_ + " (" + fields.namesList() + ") values (" +
                        fields.placeholders() + ") on conflict(" + key + ") do update set " + pairs,
                    [&](sqlite3_stmt* statement) { record.bindValues(statement, 1); });
}

bool Table::updateRecord(const Record& record, const std::string& condition) const {
  // The condition is the caller's text: compiled for this use alone, the values bound.
  std::string pairs;
  for (const Field& field : record.fieldSet()->fields()) {
    if (field.use == kUseKey) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += field.name + "=?";
  }
  const std::string sql = "update " + sql_name_ + " set " + pairs + " WHERE " + condition;
  // Runs directly, not through writeBound, so a table dropped behind the connection's back is not
  // made again here.
  Statement statement(db_, connection_.get(), sql, false);
  record.bindUpdateValues(statement.get(), 1);
  statement.Run();
  return true;
}

bool Table::updateRecordWhereEquals(const Record& record, const Match& match) const {
  std::string pairs;
  // values counts the set pairs, so the match's placeholders start right after them: two fields
  // set put the match at parameter 3 onward.
  int values = 0;
  for (const Field& field : record.fieldSet()->fields()) {
    if (field.use == kUseKey) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += field.name + "=?";
    ++values;
  }
  return writeBound("update " + sql_name_ + " set " + pairs + " WHERE " + MatchSql(match),
                    [&](sqlite3_stmt* statement) {
                      record.bindUpdateValues(statement, 1);
                      bindMatch(statement, values + 1, match);
                    });
}

// Writes use their own RecordSet so the loaded rows stay as they were.
bool Table::write(const std::string& sql) const { return RecordSet(db_).query(sql); }

}  // namespace sql
