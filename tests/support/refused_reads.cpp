/*
 * Makes SQLite refuse reads of chosen tables on chosen threads. The constructor publishes this
 * object as the active one and registers Attach, so each connection opened afterwards gets
 * Authorize as its authorizer. Authorize checks the active object under the shared mutex whenever
 * a statement is compiled. Refuse and Allow change what is refused, then Recompile makes
 * statements already prepared compile again.
 */
#include "tests/support/refused_reads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>

namespace ombreltest {

RefusedReads*& RefusedReads::active() {
  static RefusedReads* reads = nullptr;
  return reads;
}

std::mutex& RefusedReads::mutex() {
  static std::mutex m;
  return m;
}

RefusedReads::RefusedReads(std::string path) : path_(std::move(path)) {
  {
    std::lock_guard<std::mutex> lock(mutex());
    active() = this;
  }
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
}

RefusedReads::~RefusedReads() {
  // Cancelled before active is cleared, so no new connection attaches; callbacks on old
  // connections then find null and allow everything.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach));
  // Connections still open ask a callback that refuses nothing from now on.
  std::lock_guard<std::mutex> lock(mutex());
  active() = nullptr;
}

void RefusedReads::Refuse(std::set<std::string> tables, std::optional<std::thread::id> thread) {
  {
    std::lock_guard<std::mutex> lock(mutex());
    tables_ = std::move(tables);
    thread_ = thread;
    // Recorded even when thread is given, but only used when it is not.
    spared_ = std::this_thread::get_id();
  }
  Recompile();
}

void RefusedReads::Allow() {
  {
    std::lock_guard<std::mutex> lock(mutex());
    tables_.clear();
  }
  Recompile();
}

int RefusedReads::Attach(sqlite3* db, char**, const void*) {
  return sqlite3_set_authorizer(db, &Authorize, nullptr);
}

int RefusedReads::Authorize(void*, int action, const char* table, const char*, const char*,
                            const char*) {
  // Only reads of a named table are judged; other actions pass untouched.
  if (action != SQLITE_READ || table == nullptr) return SQLITE_OK;
  std::lock_guard<std::mutex> lock(mutex());
  RefusedReads* reads = active();
  const std::thread::id thread = std::this_thread::get_id();
  if (reads == nullptr || reads->tables_.count(table) == 0 ||
      (reads->thread_ ? *reads->thread_ != thread : reads->spared_ == thread)) {
    return SQLITE_OK;
  }
  ++reads->refused_;
  return SQLITE_DENY;
}

void RefusedReads::Recompile() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path_ << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  // Waits up to 10 seconds for locks the session's connections hold.
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  // Creating and dropping a table changes the schema, so other connections recompile their
  // prepared statements at the next step and meet the new list.
  if (sqlite3_exec(db,
                   "CREATE TABLE refused_reads_schema_change(x); "
                   "DROP TABLE refused_reads_schema_change;",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << "cannot change the schema of " << path_ << ": " << (error ? error : "");
  }
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace ombreltest
