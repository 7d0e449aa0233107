/*
 * Installs a SQLite file layer that copies the default one and replaces only open and sleep. Each
 * opened file gets a wrapper struct placed in front of the base layer's own file storage, and its
 * methods pass calls through, except write, truncate, sync and shared-memory map, which may refuse
 * or count. The methods reach the FullDiskVfs object through the static active_ pointer, which the
 * constructor sets and the destructor clears, so only one instance is reachable at a time. Sleep
 * records the calling thread before sleeping. Counters are atomics, read by test threads while
 * SQLite updates them from its own.
 */
#include "tests/support/full_disk_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ombreltest {

// The file methods receive only the sqlite3_file, so they reach the disk through this pointer.
FullDiskVfs* FullDiskVfs::active_ = nullptr;

// The file as SQLite sees it, the base layer's own file right behind it.
struct FullDiskVfs::File {
  // Must stay first: SQLite hands the file methods a pointer to this member, and they cast it back
  // to File.
  sqlite3_file file;
  // Points just past this struct, into the extra bytes szOsFile reserves, where the base layer
  // keeps its file.
  sqlite3_file* real;
  // True when the path starts with the folder; only such files can be refused or counted.
  bool watched;
  int kind;          // SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL, ...
  const char* name;  // SQLite keeps it until the file is closed
};

namespace {

// Works only because file is the first member of File, so both pointers share an address.
sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FullDiskVfs::File*>(file)->real; }

// The ## before __VA_ARGS__ drops the trailing comma for methods that take only the file, such as
// xClose.
#define FORWARD(method, ...) Real(file)->pMethods->method(Real(file), ##__VA_ARGS__)

int Close(sqlite3_file* file) { return FORWARD(xClose); }
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return FORWARD(xRead, buffer, amount, offset);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) { return FORWARD(xFileSize, size); }
int Lock(sqlite3_file* file, int lock) { return FORWARD(xLock, lock); }
int Unlock(sqlite3_file* file, int lock) { return FORWARD(xUnlock, lock); }
int CheckReservedLock(sqlite3_file* file, int* out) { return FORWARD(xCheckReservedLock, out); }
int FileControl(sqlite3_file* file, int op, void* arg) { return FORWARD(xFileControl, op, arg); }
int SectorSize(sqlite3_file* file) { return FORWARD(xSectorSize); }
int DeviceCharacteristics(sqlite3_file* file) { return FORWARD(xDeviceCharacteristics); }
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return FORWARD(xShmLock, offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { FORWARD(xShmBarrier); }
int ShmUnmap(sqlite3_file* file, int delete_flag) { return FORWARD(xShmUnmap, delete_flag); }
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return FORWARD(xFetch, offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return FORWARD(xUnfetch, offset, page);
}

#undef FORWARD

}  // namespace

FullDiskVfs::FullDiskVfs(std::string folder) : folder_(std::move(folder)) {
  // A null name gives the current default layer, which becomes the base that every call is passed
  // to.
  base_ = sqlite3_vfs_find(nullptr);
  // Copies every field, so the methods not replaced below still point at the base layer's.
  vfs_ = new sqlite3_vfs(*base_);
  vfs_->zName = "ombrel_full_disk";
  // Each file SQLite allocates must hold the wrapper followed by the base file; a 40-byte File and
  // a 120-byte base file make 160.
  vfs_->szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
  vfs_->xOpen = &FullDiskVfs::Open;
  vfs_->xSleep = &FullDiskVfs::Sleep;
  // The copied link belongs to the base layer's place in SQLite's list; registering needs it
  // cleared.
  vfs_->pNext = nullptr;
  // Set before registering, so a file opened right afterwards already finds the disk.
  active_ = this;
  // The 1 makes it the default, so connections opened later without naming a layer use it.
  sqlite3_vfs_register(vfs_, 1);
}

FullDiskVfs::~FullDiskVfs() {
  // Files still open keep the static method table, whose checks test active_ for null and so stop
  // refusing or counting once it is cleared.
  sqlite3_vfs_unregister(vfs_);
  sqlite3_vfs_register(base_, 1);
  active_ = nullptr;
  delete vfs_;
}

// A directory error stops the walk and returns the sum so far; a file whose size can't be read
// adds nothing. With a capacity set, every growing write runs this walk.
int64_t FullDiskVfs::Used() const {
  int64_t used = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) used += static_cast<int64_t>(size);
    }
  }
  return used;
}

bool FullDiskVfs::SleptOn(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(sleepers_mutex_);
  return sleepers_.count(thread) > 0;
}

bool FullDiskVfs::SleptAny() const {
  std::lock_guard<std::mutex> lock(sleepers_mutex_);
  return !sleepers_.empty();
}

void FullDiskVfs::ForgetSleeps() {
  std::lock_guard<std::mutex> lock(sleepers_mutex_);
  sleepers_.clear();
}

// The set keeps each thread once, however many times it sleeps, until ForgetSleeps clears it.
int FullDiskVfs::Sleep(sqlite3_vfs*, int microseconds) {
  FullDiskVfs* disk = active_;
  {
    std::lock_guard<std::mutex> lock(disk->sleepers_mutex_);
    disk->sleepers_.insert(std::this_thread::get_id());
  }
  return disk->base_->xSleep(disk->base_, microseconds);
}

int FullDiskVfs::Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                      int* out_flags) {
  // Version 3 includes the shared-memory and fetch entries; the order must match
  // sqlite3_io_methods. Lambdas without captures convert to plain function pointers.
  static const sqlite3_io_methods kMethods = {
      3,
      &Close,
      &Read,
      // A write that would grow a watched file finds no room while the disk is full.
      [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
        File* self = reinterpret_cast<File*>(file);
        FullDiskVfs* disk = active_;
        if (self->watched && disk != nullptr && (disk->full_ || disk->capacity_ > 0)) {
          sqlite3_int64 size = 0;
          self->real->pMethods->xFileSize(self->real, &size);
          // Size 8192, offset 8192 and amount 4096 give a growth of 4096; a rewrite inside the
          // file gives 0 or less and is never refused.
          const int64_t growth = offset + amount - size;
          // With a capacity of 100000 and 98000 bytes used, that 4096-byte growth is refused,
          // since 102096 > 100000.
          if (growth > 0 && (disk->full_ || disk->Used() + growth > disk->capacity_.load())) {
            ++disk->refused_;
            // Nothing reaches the base layer, so the file stays as it was.
            return SQLITE_FULL;
          }
        }
        // A log's frame: its header and one page.
        if (self->watched && disk != nullptr && self->kind == SQLITE_OPEN_WAL && amount > 32) {
          ++disk->log_pages_;
        }
        return self->real->pMethods->xWrite(self->real, buffer, amount, offset);
      },
      [](sqlite3_file* file, sqlite3_int64 size) {
        File* self = reinterpret_cast<File*>(file);
        FullDiskVfs* disk = active_;
        sqlite3_int64 before = 0;
        self->real->pMethods->xFileSize(self->real, &before);
        // Only a shrinking log counts; truncating to the same size or larger does not.
        if (self->watched && disk != nullptr && self->kind == SQLITE_OPEN_WAL && size < before) {
          ++disk->log_cuts_;
        }
        return self->real->pMethods->xTruncate(self->real, size);
      },
      [](sqlite3_file* file, int flags) {
        File* self = reinterpret_cast<File*>(file);
        FullDiskVfs* disk = active_;
        // Only syncs of main database files count; syncs of the log do not.
        if (self->watched && disk != nullptr && self->kind == SQLITE_OPEN_MAIN_DB) {
          ++disk->file_syncs_;
        }
        return self->real->pMethods->xSync(self->real, flags);
      },
      &FileSize,
      &Lock,
      &Unlock,
      &CheckReservedLock,
      &FileControl,
      &SectorSize,
      &DeviceCharacteristics,
      // Growing the log's shared index writes to its file outside the layer: while the disk
      // is full, it fails as that write would.
      [](sqlite3_file* file, int page, int size, int extend, void volatile** out) {
        File* self = reinterpret_cast<File*>(file);
        FullDiskVfs* disk = active_;
        // Applies only while full, not under a capacity, and only when the map asks to extend the
        // index.
        if (self->watched && disk != nullptr && disk->full_ && extend && self->name != nullptr) {
          struct stat info;
          const std::string index = std::string(self->name) + "-shm";
          // Refused when the index is missing or shorter than the end of the requested region:
          // page 2 of 32768 bytes needs 98304 bytes. A region already in the file maps as usual.
          if (::stat(index.c_str(), &info) != 0 ||
              info.st_size < static_cast<off_t>(page + 1) * size) {
            ++disk->refused_;
            return SQLITE_IOERR_SHMSIZE;
          }
        }
        return self->real->pMethods->xShmMap(self->real, page, size, extend, out);
      },
      &ShmLock,
      &ShmBarrier,
      &ShmUnmap,
      &Fetch,
      &Unfetch,
  };
  File* self = reinterpret_cast<File*>(file);
  FullDiskVfs* disk = active_;
  // self + 1 is the first byte after the wrapper, inside the space szOsFile reserved.
  self->real = reinterpret_cast<sqlite3_file*>(self + 1);
  self->name = name;
  // Keeps only the file-type bits of the open flags, so kind can be compared with SQLITE_OPEN_WAL
  // or SQLITE_OPEN_MAIN_DB.
  self->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL |
                        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                        SQLITE_OPEN_SUPER_JOURNAL);
  // Temporary files opened with no name are never watched.
  self->watched = disk != nullptr && name != nullptr &&
                  std::strncmp(name, disk->folder_.c_str(), disk->folder_.size()) == 0;
  const int result = disk->base_->xOpen(disk->base_, name, self->real, flags, out_flags);
  // SQLite closes only what opened.
  self->file.pMethods = result == SQLITE_OK ? &kMethods : nullptr;
  return result;
}

}  // namespace ombreltest
