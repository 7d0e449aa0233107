#pragma once

#include <cstdint>
#include <string>

#include "core/storage/sql.h"

namespace ombreltest {

// The first value of the first row of sql, as an integer, read on db through a record set
// of its own.
inline int64_t QueryInt(const sql::Database& db, const std::string& sql) {
  static const sql::Field kOne[] = {sql::Field("n", sql::kTypeInteger, 0),
                                    sql::Field(sql::kUseEnd)};
  sql::RecordSet rs(db.handle(), kOne);
  rs.query(sql);
  return rs.recordAt(0)->valueAt(0)->asInt64();
}

}  // namespace ombreltest

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ombreltest {

// Records the statements that connections opened while it lives run on one thread, as
// SQLite's own trace reports them. Make it before the session opens its cache, then Watch
// the thread that must not touch it (the UI thread).
class ThreadSqlProbe {
 public:
  ThreadSqlProbe() {
    active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
  }
  ~ThreadSqlProbe() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach));
    std::lock_guard<std::mutex> lock(mutex());
    active() = nullptr;
  }
  ThreadSqlProbe(const ThreadSqlProbe&) = delete;
  ThreadSqlProbe& operator=(const ThreadSqlProbe&) = delete;

  void Watch(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex());
    watched_ = thread;
    all_ = false;
    seen_.clear();
  }
  // Every thread's statements from now on (an HTTP worker's, the XMPP thread's).
  void WatchAll() {
    std::lock_guard<std::mutex> lock(mutex());
    all_ = true;
    seen_.clear();
  }
  // The watched thread's statements whose text holds `part`, in the order run.
  std::vector<std::string> Seen(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> found;
    for (const std::string& text : seen_) {
      if (text.find(part) != std::string::npos) found.push_back(text);
    }
    return found;
  }

 private:
  static ThreadSqlProbe*& active() {
    static ThreadSqlProbe* probe = nullptr;
    return probe;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int Attach(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &OnTrace, nullptr);
    return SQLITE_OK;
  }
  static int OnTrace(unsigned type, void*, void*, void* text) {
    if (type != SQLITE_TRACE_STMT || text == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex());
    ThreadSqlProbe* probe = active();
    if (probe != nullptr && (probe->all_ || std::this_thread::get_id() == probe->watched_)) {
      probe->seen_.emplace_back(static_cast<const char*>(text));
    }
    return 0;
  }

  std::thread::id watched_;
  bool all_ = false;
  std::vector<std::string> seen_;
};

}  // namespace ombreltest
