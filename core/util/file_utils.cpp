/*
 * Gives the program its file operations on POSIX. One shared FileUtilsPosix is made on first
 * request and deleted by PurgeFileUtils. It reads whole files, makes folders and files readable
 * only by their owner, and removes files and folder trees. Folder locations follow the XDG
 * base-folder variables, with fallbacks under the home folder, and are handed out as C strings
 * kept alive by Keep. Removals look at each entry itself, never through a link, and failures are
 * logged and answered with false rather than thrown.
 */
#include "core/util/file_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "core/util/log.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

const char kNeedsFinalSlash[] = "Fail to remove directory, path must termniate with '/': %s";

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Drops every trailing '/', so "/a/b//" becomes "/a/b" and "/" becomes "".
std::string WithoutFinalSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The home folder of the account database; "" when it has none.
std::string AccountHome() {
  struct passwd entry;
  struct passwd* found = nullptr;
  // If this buffer is too small for the account's entry, getpwuid_r fails, and the answer is then
  // "", as for an account with no home.
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::string HomeFolder() {
  // HOME wins over the account database; an empty HOME counts as unset.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return AccountHome();
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), otherwise `fallback` under the home folder; "" when neither is known.
std::string XdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // E.g. XDG_DATA_HOME="/data/" gives "/data"; "data" is ignored and, with HOME="/home/u", gives
  // "/home/u/.local/share".
  if (value != nullptr && value[0] == '/') return WithoutFinalSlashes(value);
  const std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return WithoutFinalSlashes(home) + "/" + fallback;
}

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  // Takes the descriptor even when it is negative (a failed open), so the caller tests get() after
  // construction.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder a removal may work on: `path` without its final "/"s. An empty path, the root
// folder, the home folder and paths ending in "." or ".." are refused, and so is anything
// that is not a real folder: a link is never followed, so a removal cannot leave the tree
// it was given.
bool RemovableFolder(const std::string& path, fs::path* folder) {
  const std::string trimmed = WithoutFinalSlashes(path);
  // "/" and "///" trim to nothing, so the root folder itself is refused here.
  if (trimmed.empty()) {
    log_error("Fail to remove directory, refusing the path '%s'", path.c_str());
    return false;
  }
  const fs::path candidate(trimmed);
  // E.g. "/a/b/../" trims to "/a/b/..", whose last part is "..".
  if (candidate.filename() == "." || candidate.filename() == "..") {
    log_error("Fail to remove directory, refusing a path ending in '.' or '..': %s", path.c_str());
    return false;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(candidate, ec);
  // Tested before ec, so a missing folder fails quietly, with no log line.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) {
    log_error("Fail to remove directory %s: %s", path.c_str(), ec.message().c_str());
    return false;
  }
  if (fs::is_symlink(status)) {
    log_error("Fail to remove directory, the path is a link: %s", path.c_str());
    return false;
  }
  if (!fs::is_directory(status)) {
    log_error("Fail to remove directory, the path is not a folder: %s", path.c_str());
    return false;
  }
  // equivalent compares the folders themselves, so another spelling of the root or home folder is
  // refused too; when either side cannot be looked at, it answers false. HOME and the account's
  // home may differ, so both are checked.
  for (const std::string& kept : {std::string("/"), HomeFolder(), AccountHome()}) {
    if (!kept.empty() && fs::equivalent(candidate, kept, ec)) {
      log_error("Fail to remove directory, refusing the root or home folder: %s", path.c_str());
      return false;
    }
  }
  *folder = candidate;
  return true;
}

std::mutex& SharedMutex() {
  static std::mutex mutex;
  return mutex;
}
FileUtils* g_shared_file_utils = nullptr;

}  // namespace

// ---- FileUtils

FileUtils* FileUtils::SharedFileUtils() {
  // Made once under the lock, so threads asking together get the same object.
  std::lock_guard<std::mutex> lock(SharedMutex());
  if (g_shared_file_utils == nullptr) g_shared_file_utils = new FileUtilsPosix();
  return g_shared_file_utils;
}

// The pointer is taken out under the lock and deleted outside it; a pointer got earlier must not
// be used afterwards, and the next request makes a fresh object.
void FileUtils::PurgeFileUtils() {
  FileUtils* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(SharedMutex());
    old = g_shared_file_utils;
    g_shared_file_utils = nullptr;
  }
  delete old;
}

// The buffer comes from new[] and is one byte longer than the data, ending in 0, so text can be
// read as a C string; the caller frees it with delete[]. *size counts the data without that 0: a
// 10-byte file gives an 11-byte buffer and *size 10. Each failure returns null, logged except for
// null or empty input.
unsigned char* FileUtils::GetFileData(const char* path, const char* mode,
                                      unsigned long* size) const {
  if (path == nullptr || mode == nullptr || *path == '\0') return nullptr;
  // A write or update mode would truncate or change the file that was to be read.
  if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
    log_error("FileUtils::GetFileData: refusing mode '%s' for %s", mode, path);
    return nullptr;
  }
  // Non-blocking, so that a pipe without a writer cannot hang the caller; the kind of the
  // entry is checked on the open descriptor before anything is read.
  Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    log_error("FileUtils::GetFileData: cannot open %s: %s", path, ErrnoText(errno).c_str());
    return nullptr;
  }
  struct stat info;
  if (fstat(file.get(), &info) != 0) {
    log_error("FileUtils::GetFileData: cannot inspect %s: %s", path, ErrnoText(errno).c_str());
    return nullptr;
  }
  // Only a regular file's st_size is its length, so folders, devices and pipes are refused.
  if (!S_ISREG(info.st_mode)) {
    log_error("FileUtils::GetFileData: %s is not a regular file", path);
    return nullptr;
  }
  const uint64_t length = static_cast<uint64_t>(info.st_size);
  // Refused before any memory is taken.
  if (length > kMaxFileDataSize) {
    log_error("FileUtils::GetFileData: %s has %llu bytes, more than the %llu allowed", path,
              static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(kMaxFileDataSize));
    return nullptr;
  }
  // With nothrow, a failed allocation gives null instead of an exception.
  unsigned char* data = new (std::nothrow) unsigned char[length + 1];
  if (data == nullptr) {
    log_error("FileUtils::GetFileData: no memory for %s", path);
    return nullptr;
  }
  // Reads at most the length seen; a file that shrank meanwhile gives what is left.
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(file.get(), data + done, static_cast<size_t>(length - done));
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      log_error("FileUtils::GetFileData: cannot read %s: %s", path, ErrnoText(errno).c_str());
      delete[] data;
      return nullptr;
    }
    done += static_cast<uint64_t>(n);
  }
  data[done] = 0;
  if (size != nullptr) *size = static_cast<unsigned long>(done);
  return data;
}

bool FileUtils::IsDirectoryExist(const std::string& path) const {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool FileUtils::CreateDirectoryW(const std::string& path) const {
  if (path.empty()) return false;
  if (IsDirectoryExist(path)) return true;
  // Folder by folder from the top, so each one made here can be given its mode.
  int error = 0;
  const fs::path whole(path);
  fs::path walked;
  for (const fs::path& piece : whole) {
    walked /= piece;
    // The root piece is skipped, and so is the empty piece a final '/' leaves. Folders already
    // there are skipped too, and keep their mode.
    if (piece.empty() || piece == "/" || IsDirectoryExist(walked.string())) continue;
    if (::mkdir(walked.c_str(), 0700) == 0) {
      // mkdir's mode went through the umask; the folder gets exactly 0700.
      ::chmod(walked.c_str(), 0700);
    } else if (errno != EEXIST) {
      error = errno;
      break;
    }
  }
  // Asked again rather than trusting the steps: another thread may have made it meanwhile.
  if (IsDirectoryExist(path)) return true;
  log_error("FileUtils::CreateDirectoryW: cannot create %s: %s", path.c_str(),
            error != 0 ? ErrnoText(error).c_str() : "something else is in the way");
  return false;
}

// No O_EXCL, so an existing file keeps its contents and is only narrowed to 0600. O_NOFOLLOW makes
// a link in the last place fail instead of touching its target, and O_NONBLOCK keeps a pipe there
// from blocking the open.
bool FileUtils::CreatePrivateFile(const std::string& path) const {
  if (path.empty()) return false;
  Descriptor file(::open(
      path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (file.get() < 0 || fchmod(file.get(), 0600) != 0) {
    log_error("FileUtils::CreatePrivateFile: %s: %s", path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  return true;
}

bool FileUtils::MakeTreePrivate(const std::string& path) const {
  if (path.empty()) return false;
  bool ok = true;
  // Keeps only the owner's bits, and only when group or others had any: 0755 becomes 0700, 0644
  // becomes 0600, 0600 is left alone; set-id and sticky bits go too. Links are skipped.
  const auto tighten = [&ok](const fs::path& entry) {
    struct stat info;
    if (::lstat(entry.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    if ((info.st_mode & 077) == 0) return;
    if (::chmod(entry.c_str(), info.st_mode & 0700) != 0) {
      log_error("FileUtils::MakeTreePrivate: %s: %s", entry.c_str(), ErrnoText(errno).c_str());
      ok = false;
    }
  };
  std::error_code ec;
  // A missing path counts as done.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  tighten(path);
  // A single file needs only the tighten above.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return ok;
  // The iterator does not go into linked folders; a listing error stops the walk, and the answer
  // is then false.
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
  if (ec) {
    log_error("FileUtils::MakeTreePrivate: cannot list %s: %s", path.c_str(), ec.message().c_str());
    ok = false;
  }
  return ok;
}

// Narrows the data folder and the folder above the cache's tmp folder, e.g.
// "/home/u/.cache/Ombrel" for "/home/u/.cache/Ombrel/tmp"; failures are only logged.
void FileUtils::MakeProgramFoldersPrivate() const {
  MakeTreePrivate(DefaultDataPath());
  const std::string images = AlternateDataPath();
  if (!images.empty()) MakeTreePrivate(fs::path(images).parent_path().string());
}

bool FileUtils::RemoveDirectoryW(const std::string& path) const {
  // An empty path passes this test and is refused by RemovableFolder.
  if (!path.empty() && path.back() != '/') {
    log_error(kNeedsFinalSlash, path.c_str());
    return false;
  }
  fs::path folder;
  if (!RemovableFolder(path, &folder)) return false;
  // remove_all never descends through a link: a link inside goes as a link.
  std::error_code ec;
  // The folder itself goes too, not only what it holds.
  fs::remove_all(folder, ec);
  if (ec) {
    log_error("FileUtils::RemoveDirectoryW: cannot remove %s: %s", path.c_str(),
              ec.message().c_str());
    return false;
  }
  return true;
}

// keep holds bare entry names, matched exactly, not paths; the folder itself stays.
bool FileUtils::RemoveAllFilesInDirectory(const std::string& path,
                                          const std::vector<std::string>& keep) const {
  if (!path.empty() && path.back() != '/') {
    log_error(kNeedsFinalSlash, path.c_str());
    return false;
  }
  fs::path folder;
  if (!RemovableFolder(path, &folder)) return false;

  // The listing is taken whole before anything is removed.
  struct Entry {
    std::string name;
    fs::file_type type;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // Each type is the entry's own, so a link reads as a link; an entry whose type cannot be read is
  // marked none and only warned about below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    entries.push_back({it->path().filename().string(), type_ec ? fs::file_type::none : type});
  }
  if (ec) {
    log_error("FileUtils::RemoveAllFilesInDirectory: cannot list %s: %s", path.c_str(),
              ec.message().c_str());
    return false;
  }

  bool ok = true;
  for (const Entry& entry : entries) {
    if (std::find(keep.begin(), keep.end(), entry.name) != keep.end()) continue;
    switch (entry.type) {
      // "&& ok" comes after the call, so every entry is tried even after a failure; subfolders go
      // through RemoveDirectoryW and so through RemovableFolder again.
      case fs::file_type::directory: ok = RemoveDirectoryW(path + entry.name + "/") && ok; break;
      case fs::file_type::regular:
      // A link is removed as a link, never its target.
      case fs::file_type::symlink: ok = RemoveFile(path + entry.name) && ok; break;
      default:
        log_warning(
            "FileUtils::RemoveAllFilesInDirectory will not delete such type of file, name is "
            "%s, type is %d",
            entry.name.c_str(), static_cast<int>(entry.type));
        break;
    }
  }
  return ok;
}

bool FileUtils::RemoveAllFilesInDirectory(const std::string& path) const {
  return RemoveAllFilesInDirectory(path, {});
}

bool FileUtils::RemoveFile(const std::string& path) const {
  if (path.empty()) return false;
  if (path.back() == '/') {
    log_error("FileUtils::RemoveFile: %s names a folder", path.c_str());
    return false;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing file gives false with no log line.
  if (status.type() == fs::file_type::not_found) return false;
  if (fs::is_directory(status)) {
    log_error("FileUtils::RemoveFile: %s is a folder", path.c_str());
    return false;
  }
  // false with no error means the entry vanished meanwhile.
  if (!fs::remove(path, ec)) {
    if (ec) {
      log_error("FileUtils::RemoveFile: cannot remove %s: %s", path.c_str(), ec.message().c_str());
    }
    return false;
  }
  return true;
}

// ---- FileUtilsPosix

bool FileUtilsPosix::IsFileExist(const std::string& path) const {
  if (path.empty()) return false;
  std::error_code ec;
  // exists follows links, so a dangling link reads as absent; errors also read as absent.
  return fs::exists(path, ec);
}

const char* FileUtilsPosix::DefaultDataPath() const {
  // E.g. XDG_DATA_HOME unset and HOME="/home/u" give "/home/u/.local/share/Ombrel".
  const std::string base = XdgFolder("XDG_DATA_HOME", ".local/share");
  if (base.empty()) {
    log_error("FileUtils::DefaultDataPath: no home folder");
    // The empty text is kept like any other, so the pointer is still usable.
    return Keep(std::string());
  }
  return Keep(base + "/Ombrel");
}

const char* FileUtilsPosix::AlternateDataPath() const {
  const std::string base = XdgFolder("XDG_CACHE_HOME", ".cache");
  if (base.empty()) {
    log_error("FileUtils::AlternateDataPath: no home folder");
    return Keep(std::string());
  }
  return Keep(base + "/Ombrel/tmp");
}

bool FileUtilsPosix::CreateDirectoryForPath(const char* path) const {
  // Building a std::string from a null pointer is undefined, hence this guard before
  // CreateDirectoryW.
  if (path == nullptr || *path == '\0') return false;
  return CreateDirectoryW(path);
}

// Equal texts share one stored copy, and the pointer points into that copy rather than into
// `text`, so it outlives the caller's string; the lock lets threads call the path getters
// together.
const char* FileUtilsPosix::Keep(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_.insert(text).first->c_str();
}

}  // namespace ombrel
