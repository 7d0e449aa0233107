#pragma once

// A disk that fills up and frees again, under SQLite: while it lives, this becomes SQLite's
// default file layer (so every connection opened meanwhile uses it), passing everything on to
// the one before it, except that while full, a write to a file under `folder` grows nothing
// and fails with SQLITE_FULL, and growing a log's shared index fails with a disk I/O error, as a
// full disk makes them fail. Files elsewhere are left alone.
// It also sees which threads SQLite put to sleep (a statement waiting for another connection's
// lock sleeps through the default layer), and counts what the log costs the files under the
// folder: checkpoints and cuts of the log. One at a time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct sqlite3_file;
struct sqlite3_vfs;

namespace ombreltest {

class FullDiskVfs {
 public:
  explicit FullDiskVfs(std::string folder);
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void SetFull(bool full) { full_ = full; }
  // A disk of `bytes` (0: as large as the real one): a write that would grow the files under
  // the folder past it fails as while full.
  void SetCapacity(int64_t bytes) { capacity_ = bytes; }
  // Writes refused since made.
  int refused() const { return refused_; }
  // What the files under the folder take now.
  int64_t Used() const;
  // Whether SQLite slept on the thread since made or since ForgetSleeps.
  bool SleptOn(std::thread::id thread) const;
  bool SleptAny() const;
  void ForgetSleeps();
  // Since made: syncs of a database file (a checkpoint ends with one, a commit into a
  // write-ahead log has none), logs cut shorter, and pages written into logs.
  int file_syncs() const { return file_syncs_; }
  int log_cuts() const { return log_cuts_; }
  int64_t log_pages() const { return log_pages_; }

  struct File;

 private:
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags);
  static int Sleep(sqlite3_vfs* vfs, int microseconds);

  static FullDiskVfs* active_;
  const std::string folder_;
  std::atomic<bool> full_{false};
  std::atomic<int64_t> capacity_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> file_syncs_{0};
  std::atomic<int> log_cuts_{0};
  std::atomic<int64_t> log_pages_{0};
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs* vfs_ = nullptr;
  mutable std::mutex sleepers_mutex_;
  std::set<std::thread::id> sleepers_;
};

}  // namespace ombreltest
