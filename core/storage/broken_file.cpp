#include "core/storage/broken_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/storage/sql.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/log.h"

namespace sql {
namespace {

// SQLite's side files of a database in write-ahead-log mode.
const char* const kSideFiles[] = {"-wal", "-shm"};
const char kCheckSuffix[] = ".check";

struct SetAsideList {
  std::mutex mutex;
  std::vector<SetAsideFile> files;
};
SetAsideList& SetAside() {
  static SetAsideList* list = new SetAsideList;  // never destroyed: used until the process ends
  return *list;
}

std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) return "0";
  return text;
}

// Of the files set aside from path, the one just kept and the newest others up to
// kKeptBrokenFiles stay; the rest go, with their side files: each failed start would otherwise
// leave another copy behind. The one just kept is never taken for older: the clock may have
// gone back (summer time ending) since the others were named.
void RemoveOlderSetAside(const std::string& path, const std::string& just_kept) {
  namespace fs = std::filesystem;
  const fs::path whole(path);
  const std::string prefix = whole.filename().string() + ".broken-";
  // (time stamp, number) of each, the first of a second without a number.
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(whole.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.path() == fs::path(just_kept)) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-', 9);
    const std::string stamp = rest.substr(0, dash);
    int number = 1;
    if (dash != std::string::npos) {
      const std::string tail = rest.substr(dash + 1);
      if (tail.empty() || tail.size() > 3 ||
          tail.find_first_not_of("0123456789") != std::string::npos) {
        continue;  // a side file, or not ours
      }
      number = std::stoi(tail);
    }
    kept.push_back({{stamp, number}, entry.path()});
  }
  if (kept.size() < kKeptBrokenFiles) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kKeptBrokenFiles - 1 < kept.size(); ++i) {
    const std::string old = kept[i].second.string();
    fs::remove(old, ec);
    for (const char* side : kSideFiles) fs::remove(old + side, ec);
  }
}

}  // namespace

bool IsBrokenFile(const std::string& path) {
  std::error_code ec;
  if (path.find('\0') != std::string::npos || !std::filesystem::is_regular_file(path, ec)) {
    return false;
  }
  ombrel::CheckCacheCallThread("quick_check " + path);
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string fault;
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    sqlite3_stmt* check = nullptr;
    result = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
    // One row "ok" when sound; otherwise a row per fault found.
    if (result == SQLITE_OK && (result = sqlite3_step(check)) == SQLITE_ROW) {
      const unsigned char* first = sqlite3_column_text(check, 0);
      fault = first != nullptr ? reinterpret_cast<const char*>(first) : "no answer";
      if (fault == "ok") fault.clear();
    }
    sqlite3_finalize(check);
  }
  const int primary = result & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) fault = sqlite3_errstr(result);
  if (!fault.empty()) ombrel::log_error("The check of %s failed: %s", path.c_str(), fault.c_str());
  sqlite3_close(db);
  return !fault.empty();
}

std::string SetAsideBrokenFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string stamped = path + ".broken-" + LocalTimeStamp();
  // After every name of that second (older ones may have gone), so the newest sorts last.
  int last = fs::exists(stamped, ec) ? 1 : 0;
  for (int n = 2; n < 100; ++n) {
    if (fs::exists(stamped + "-" + std::to_string(n), ec)) last = n;
  }
  const std::string kept = last == 0 ? stamped : stamped + "-" + std::to_string(last + 1);
  // What an older version left open to others is not kept open under its new name.
  for (const std::string& file : {path, path + kSideFiles[0], path + kSideFiles[1]}) {
    fs::permissions(file, fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::remove | fs::perm_options::nofollow, ec);
  }
  ec.clear();
  fs::rename(path, kept, ec);
  if (ec) {
    ombrel::log_error("Cannot move the broken file %s aside: %s", path.c_str(),
                      ec.message().c_str());
    return std::string();
  }
  for (const char* side : kSideFiles) {
    // A log left behind would be read into the new file made at path.
    if (!fs::exists(path + side, ec)) continue;
    fs::rename(path + side, kept + side, ec);
    if (ec) fs::remove(path + side, ec);
    if (ec) {
      ombrel::log_error("Cannot move %s%s aside: %s", path.c_str(), side, ec.message().c_str());
      return std::string();
    }
  }
  fs::remove(path + kCheckSuffix, ec);
  ombrel::log_error("The broken file %s was kept as %s", path.c_str(), kept.c_str());
  RemoveOlderSetAside(path, kept);
  SetAsideList& list = SetAside();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.files.push_back({path, kept});
  return kept;
}

void NoteDamagedFile(sqlite3* db, int result) {
  const int primary = result & 0xff;
  if (db == nullptr || (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)) return;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return;
  // Empty: it needs no room on the disk beyond its name.
  const int fd =
      ::open((std::string(file) + kCheckSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool TakeCheckRequest(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(path + kCheckSuffix, ec);
}

std::vector<SetAsideFile> TakeSetAsideFiles() {
  SetAsideList& list = SetAside();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::vector<SetAsideFile> files;
  files.swap(list.files);
  return files;
}

}  // namespace sql
