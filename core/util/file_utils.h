#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ombrel {

// The core's small file-system interface. Paths are UTF-8 texts separated by "/".
// Every operation runs synchronously and answers its real result; none throws.
// Removals delete exactly the path named: they never follow a symbolic link, and they
// refuse an empty path, the root folder and the home folder.
class FileUtils {
 public:
  // Largest file GetFileData reads: a bigger one is refused rather than allocated.
  static constexpr uint64_t kMaxFileDataSize = 256ull * 1024 * 1024;

  // The process-wide instance, created on first use (safe from any thread).
  static FileUtils* SharedFileUtils();
  // Deletes the instance; the next SharedFileUtils makes a new one.
  static void PurgeFileUtils();

  virtual ~FileUtils() = default;

  // The whole regular file at `path`, followed by one 0 byte; the caller frees it with
  // delete[]. The byte count (without the 0) goes to *size when size is not null. Null, with
  // *size untouched, for a null or empty path, a null mode or one that is not a read mode,
  // or a path that is missing, unreadable, not a regular file or over kMaxFileDataSize.
  virtual unsigned char* GetFileData(const char* path, const char* mode, unsigned long* size) const;
  // True when something exists at `path` (links followed).
  virtual bool IsFileExist(const std::string& path) const = 0;
  // Folder of the account registry and the per-account caches; "" when it cannot be told.
  virtual const char* DefaultDataPath() const = 0;
  // Folder of the image cache; "" when it cannot be told.
  virtual const char* AlternateDataPath() const = 0;
  // Creates `path` with every missing parent; true when it is a folder afterwards.
  virtual bool CreateDirectoryForPath(const char* path) const = 0;

  // True when `path` is a folder (links followed); a file there is not a folder.
  virtual bool IsDirectoryExist(const std::string& path) const;
  // Creates every missing folder along `path`, each readable by its owner only (0700) whatever
  // the umask: the folders hold people's messages. True when `path` is a folder afterwards,
  // false when something else is in the way.
  virtual bool CreateDirectoryW(const std::string& path) const;
  // Removes the folder and everything below it. `path` must end with "/". False when the
  // path is refused, is not a folder (a link to one included), or not all could be removed.
  virtual bool RemoveDirectoryW(const std::string& path) const;
  // Removes every entry of the folder except those named in `keep`: sub-folders with all
  // they hold, files, and links (as links; their targets are left alone). Entries of other
  // kinds (pipes, sockets, devices) are left and logged. `path` must end with "/". False
  // when the path is refused or cannot be listed, or when a removal failed.
  virtual bool RemoveAllFilesInDirectory(const std::string& path,
                                         const std::vector<std::string>& keep) const;
  virtual bool RemoveAllFilesInDirectory(const std::string& path) const;
  // Removes the entry at `path` (a link as a link). False when there is nothing there, when
  // it is a folder, or when it cannot be removed.
  virtual bool RemoveFile(const std::string& path) const;

  // The operations above keep their order in the table of virtual operations, which code
  // built against it calls by position: add new ones only below this line.

  // Makes the file at `path` when it is missing and leaves it readable and writable by its
  // owner only (0600), whatever the umask. A link there is not followed. False when that
  // cannot be done.
  virtual bool CreatePrivateFile(const std::string& path) const;
  // Takes every right of group and others from `path` and everything below it; links are
  // neither changed nor followed. False when something could not be changed.
  virtual bool MakeTreePrivate(const std::string& path) const;
  // MakeTreePrivate on the data folder and on the program's folder of the image cache, for
  // what earlier versions left open to other local users.
  void MakeProgramFoldersPrivate() const;
};

// The Linux implementation. Folders follow the XDG base directories:
// DefaultDataPath = $XDG_DATA_HOME/Ombrel (~/.local/share/Ombrel),
// AlternateDataPath = $XDG_CACHE_HOME/Ombrel/tmp (~/.cache/Ombrel/tmp); neither ends with "/".
class FileUtilsPosix : public FileUtils {
 public:
  bool IsFileExist(const std::string& path) const override;
  const char* DefaultDataPath() const override;
  const char* AlternateDataPath() const override;
  bool CreateDirectoryForPath(const char* path) const override;

 private:
  // The environment is read on every call, so the answer may change; every text handed
  // out is kept here for the life of the instance, so a returned pointer never dangles.
  const char* Keep(const std::string& text) const;

  mutable std::mutex mutex_;
  mutable std::set<std::string> texts_;
};

}  // namespace ombrel
