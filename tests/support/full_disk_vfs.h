#pragma once

// A disk that fills up and frees again, under SQLite: while it lives, this becomes SQLite's
// default file layer (so every connection opened meanwhile uses it), passing everything on to
// the one before it, except that while full, a write to a file under `folder` grows nothing
// and fails with SQLITE_FULL, as a full disk makes it fail. Files elsewhere are left alone.
// One at a time.

#include <atomic>
#include <string>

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
  // Writes refused since made.
  int refused() const { return refused_; }

  struct File;

 private:
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags);

  static FullDiskVfs* active_;
  const std::string folder_;
  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace ombreltest
