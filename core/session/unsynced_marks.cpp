/*
 * Keeps a conversation's marks and notes as empty files in one folder, so that all state lives in
 * the file names and a scan of the folder reads it back. Add, NoteResumeStale and NoteFetchedWhole
 * make files, Remove and ClearResumeStale delete them, and every lookup parses names with
 * ParseMark or WholeFileOf. Every public method that touches the folder holds mutex_, and the
 * private lookups rely on that. Replacing a mark or a whole-fetch note writes the new file before
 * deleting the old one, so a failure part way keeps one of the two.
 */
#include "core/session/unsynced_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/util/file_utils.h"
#include "core/util/hex.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Ids come from the network: written as hexadecimal, any id makes one file name, and one this
// long still fits a file system's name limit with the rest.
constexpr size_t kMaxIdBytes = 100;

// True only when from_chars consumed the whole text: "12x" and "" both fail, so a name with stray
// characters in a field is not taken for a mark.
template <typename Number>
bool ParseNumber(const std::string& text, Number* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// "<type>-<since>-<hex id>".
bool ParseMark(const std::string& name, UnsyncedMarks::Mark* mark) {
  // The first two dashes split the name into three fields. The hex id follows the second dash, so
  // any further dash ends up inside the id field and makes Unhex decide.
  const size_t first = name.find('-');
  const size_t second = first == std::string::npos ? first : name.find('-', first + 1);
  if (second == std::string::npos) return false;
  int type = 0;
  // Rejected are a type other than the two conversation kinds, a bad time, an id that is not valid
  // hex, and an empty id. The rule against an empty id keeps a name like "1-5-" from matching a
  // lookup for "".
  if (!ParseNumber(name.substr(0, first), &type) ||
      (type != Message::kChannelTypeChannel && type != Message::kChannelTypeIM) ||
      !ParseNumber(name.substr(first + 1, second - first - 1), &mark->since) ||
      !Unhex(name.substr(second + 1), &mark->conversation) || mark->conversation.empty()) {
    return false;
  }
  mark->type = static_cast<Message::ChannelType>(type);
  return true;
}

}  // namespace

// An empty folder is accepted here; each method checks folder_ itself and then does nothing or
// returns false.
UnsyncedMarks::UnsyncedMarks(std::string folder) : folder_(std::move(folder)) {}

// Scans the whole folder and returns the first file whose parsed id equals the conversation. A
// folder that is missing or unreadable sets ec and yields no entries, so the result is "".
std::string UnsyncedMarks::FileOf(const std::string& conversation) const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    Mark mark;
    if (ParseMark(name, &mark) && mark.conversation == conversation) return entry.path().string();
  }
  return std::string();
}

bool UnsyncedMarks::Add(const std::string& conversation, Message::ChannelType type, int64_t since) {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes) {
    log_error("UnsyncedMarks: no mark for a conversation id of %zu bytes", conversation.size());
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  // Private as every folder of the program: the names hold conversation ids.
  FileUtils::SharedFileUtils()->CreateDirectoryW(folder_);
  // An existing mark that starts at or before `since` already covers it, so Add returns true and
  // writes nothing. Example: a mark from 100 and a call with 150 keep 100; a call with 50 writes a
  // new file from 50 and removes the one from 100.
  const std::string existing = FileOf(conversation);
  Mark mark;
  if (!existing.empty() && ParseMark(std::filesystem::path(existing).filename().string(), &mark) &&
      mark.since <= since) {
    return true;
  }
  // The type is written as its integer so that ParseMark's number parse and kind check read it
  // back; the id is hex so that any bytes make a valid name.
  const std::string path = folder_ + "/" + std::to_string(static_cast<int>(type)) + "-" +
                           std::to_string(since) + "-" + Hex(conversation);
  // Empty: it needs no room on the disk beyond its name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error("UnsyncedMarks: cannot mark a conversation in %s", folder_.c_str());
    return false;
  }
  ::close(fd);
  // The old file goes only after the new one exists. If the removal fails, two marks exist and
  // FileOf returns whichever it scans first.
  if (!existing.empty()) std::filesystem::remove(existing, ec);
  return true;
}

void UnsyncedMarks::Remove(const std::string& conversation) {
  if (folder_.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string existing = FileOf(conversation);
  std::error_code ec;
  if (!existing.empty()) std::filesystem::remove(existing, ec);
  // The stale note's name holds the hex id too, so it is removed only for ids that Add or
  // NoteResumeStale could have noted.
  if (conversation.size() <= kMaxIdBytes) std::filesystem::remove(StaleFileOf(conversation), ec);
}

std::string UnsyncedMarks::StaleFileOf(const std::string& conversation) const {
  return folder_ + "/stale-" + Hex(conversation);
}

// Opening with O_CREAT and no O_EXCL makes a second note for the same conversation succeed and
// leave the one file as it was.
bool UnsyncedMarks::NoteResumeStale(const std::string& conversation) {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  FileUtils::SharedFileUtils()->CreateDirectoryW(folder_);
  const int fd = ::open(StaleFileOf(conversation).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error("UnsyncedMarks: cannot note a stale resume point in %s", folder_.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

bool UnsyncedMarks::ResumeStale(const std::string& conversation) const {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  return std::filesystem::exists(StaleFileOf(conversation), ec);
}

void UnsyncedMarks::ClearResumeStale(const std::string& conversation) {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  std::filesystem::remove(StaleFileOf(conversation), ec);
}

// Expects the caller to hold mutex_. It rebuilds the part after "whole-<since>-" as a mark's name,
// prefixing the IM kind's number, so that ParseMark checks <through> and the id; <through> comes
// back as mark.since. Example: "whole-100-200-<hex>" gives since 100 and through 200.
std::string UnsyncedMarks::WholeFileOf(const std::string& conversation, int64_t* since,
                                       int64_t* through) const {
  static const std::string kPrefix = "whole-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The rest reads as a mark's name, its span in place of the type and time.
    const std::string rest = name.substr(kPrefix.size());
    const size_t first = rest.find('-');
    Mark mark;
    if (first == std::string::npos || !ParseNumber(rest.substr(0, first), since) ||
        !ParseMark(std::to_string(static_cast<int>(Message::kChannelTypeIM)) + "-" +
                       rest.substr(first + 1),
                   &mark) ||
        mark.conversation != conversation) {
      continue;
    }
    *through = mark.since;
    return entry.path().string();
  }
  return std::string();
}

bool UnsyncedMarks::NoteFetchedWhole(const std::string& conversation, int64_t since,
                                     int64_t through) {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes ||
      through < since) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  FileUtils::SharedFileUtils()->CreateDirectoryW(folder_);
  int64_t old_since = 0, old_through = 0;
  const std::string existing = WholeFileOf(conversation, &old_since, &old_through);
  const std::string path = folder_ + "/whole-" + std::to_string(since) + "-" +
                           std::to_string(through) + "-" + Hex(conversation);
  // The same span already noted means the same file name, so there is nothing to write and nothing
  // to remove.
  if (existing == path) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error("UnsyncedMarks: cannot note a conversation fetched whole in %s", folder_.c_str());
    return false;
  }
  ::close(fd);
  std::error_code ec;
  if (!existing.empty()) std::filesystem::remove(existing, ec);
  return true;
}

// Inclusive at both ends: with a note for 100 through 200, seconds 100, 150 and 200 are covered,
// and 99 and 201 are not.
bool UnsyncedMarks::FetchedWhole(const std::string& conversation, int64_t second) const {
  if (folder_.empty() || conversation.empty() || conversation.size() > kMaxIdBytes) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t since = 0, through = 0;
  return !WholeFileOf(conversation, &since, &through).empty() && since <= second &&
         second <= through;
}

// Stale and whole-fetch notes fail ParseMark, so only marks are collected. The sort by id puts the
// result in the same order whatever order the directory lists its entries.
std::vector<UnsyncedMarks::Mark> UnsyncedMarks::All() const {
  std::vector<Mark> marks;
  if (folder_.empty()) return marks;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    Mark mark;
    if (ParseMark(entry.path().filename().string(), &mark)) marks.push_back(std::move(mark));
  }
  std::sort(marks.begin(), marks.end(),
            [](const Mark& a, const Mark& b) { return a.conversation < b.conversation; });
  return marks;
}

}  // namespace ombrel
