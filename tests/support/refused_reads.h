#pragma once

// Reads of an SQLite file that fail now and then: while one lives, every connection opened
// meanwhile has SQLite refuse ("not authorized") a statement that reads one of the named
// tables, from Refuse until Allow, on one thread or on every thread but the test's. A damaged
// sector or another process's recovery of the log fails a read at one moment and not the
// next; this fails the reads of a few tables alone, so that a test can show what a failed
// look-up does while the rest of the session reads and writes as usual. Statements that a
// connection compiled before are compiled again: Refuse and Allow change the schema through a
// connection of their own.
// One at a time; made before the session opens its cache.

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

struct sqlite3;

namespace ombreltest {

class RefusedReads {
 public:
  explicit RefusedReads(std::string path);  // the database file
  ~RefusedReads();
  RefusedReads(const RefusedReads&) = delete;
  RefusedReads& operator=(const RefusedReads&) = delete;

  // Refuses the reads of `tables` on `thread`; without one, on every thread but the caller's
  // (the session's own start, on the test's thread, still reads).
  void Refuse(std::set<std::string> tables, std::optional<std::thread::id> thread = std::nullopt);
  void Allow();
  // Statements refused since made.
  int refused() const { return refused_; }

 private:
  static int Attach(sqlite3* db, char** error, const void* routines);
  static int Authorize(void* data, int action, const char* table, const char* column,
                       const char* database, const char* trigger);
  static RefusedReads*& active();
  static std::mutex& mutex();
  // Changes the file's schema, so that every connection compiles its statements again.
  void Recompile();

  const std::string path_;
  // Guarded by mutex(): the tables, and the one thread refused or else the one spared.
  std::set<std::string> tables_;
  std::optional<std::thread::id> thread_;
  std::thread::id spared_;
  std::atomic<int> refused_{0};
};

}  // namespace ombreltest
