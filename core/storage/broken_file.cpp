#include "core/storage/broken_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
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
  if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) return "00000000-000000";
  return text;
}

// A set-aside copy's place in the order they were made: the time stamp of its name, then its
// number within that stamp (1 for the name without one).
using Place = std::pair<std::string, long>;
// The most a number can take: nine digits.
constexpr long kMaxNumber = 999999999;

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The place of `name` when it is exactly a name SetAsideBrokenFile gives a copy set aside from
// a file named `file`: "<file>.broken-<8 digits>-<6 digits>", with "-<number>" after it (2 and
// up, no leading zero) for a later copy of the same stamp. Anything else is not ours: a side
// file of a copy, or a file of the user's that only looks like one.
std::optional<Place> PlaceOf(const std::string& file, const std::string& name) {
  const std::string prefix = file + ".broken-";
  constexpr size_t kStampSize = 15;  // YYYYMMDD-HHMMSS
  if (name.size() < prefix.size() + kStampSize || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  const std::string stamp = name.substr(prefix.size(), kStampSize);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return std::nullopt;
  }
  const std::string rest = name.substr(prefix.size() + kStampSize);
  if (rest.empty()) return Place{stamp, 1};
  const std::string number = rest.substr(1);
  if (rest[0] != '-' || !AllDigits(number) || number[0] == '0' || number.size() > 9) {
    return std::nullopt;
  }
  const long n = std::stol(number);
  if (n < 2) return std::nullopt;
  return Place{stamp, n};
}

// The copies set aside from path, oldest first.
std::vector<std::pair<Place, std::filesystem::path>> SetAsideCopies(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path whole(path);
  const std::string file = whole.filename().string();
  std::vector<std::pair<Place, fs::path>> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(whole.parent_path(), ec)) {
    if (std::optional<Place> place = PlaceOf(file, entry.path().filename().string())) {
      copies.emplace_back(std::move(*place), entry.path());
    }
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// The name of the next copy set aside from path: the time stamp of now, after every copy
// already there. A copy named later than now (the clock has gone back since: summer time
// ending, a corrected clock) gives its stamp and the next number instead, so that the newest
// copy always sorts last and the pruning keeps the newest, not the latest named. "" when no
// number is left.
std::string NextSetAsideName(const std::string& path) {
  const std::string now = LocalTimeStamp();
  const auto copies = SetAsideCopies(path);
  if (copies.empty() || copies.back().first.first < now) return path + ".broken-" + now;
  const Place& last = copies.back().first;
  if (last.second >= kMaxNumber) return std::string();
  return path + ".broken-" + last.first + "-" + std::to_string(last.second + 1);
}

// Of the files set aside from path, the newest kKeptBrokenFiles stay (the one just kept among
// them, whatever its name); the rest go, with their side files: each failed start would
// otherwise leave another copy behind.
void RemoveOlderSetAside(const std::string& path, const std::string& just_kept) {
  namespace fs = std::filesystem;
  auto copies = SetAsideCopies(path);
  std::erase_if(copies, [&](const auto& copy) { return copy.second == fs::path(just_kept); });
  std::error_code ec;
  for (size_t i = 0; i + kKeptBrokenFiles - 1 < copies.size(); ++i) {
    const std::string old = copies[i].second.string();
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
  const std::string kept = NextSetAsideName(path);
  if (kept.empty()) {
    ombrel::log_error("Cannot name a copy of the broken file %s", path.c_str());
    return std::string();
  }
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
