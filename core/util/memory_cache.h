#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ombrel {

// The two unread counters of one channel or IM.
struct _NumUnread {
  int32_t show = 0;    // messages that concern the user: direct messages and mentions
  int32_t unread = 0;  // every unread message

  bool operator==(const _NumUnread&) const = default;
};

// Unread counters of every conversation of the signed-in team, in memory only, keyed by the
// conversation id. Written from the XMPP receive thread and HTTP worker threads, read from
// the user interface: every operation takes the one lock, and nothing is called under it.
// Every counter stays within 0 and kMaxNumUnread, whatever it is set to or added.
class MemoryCache {
 public:
  // Far more than anyone reads, and small enough that the sums of many stay meaningful.
  static constexpr int32_t kMaxNumUnread = 1000000;

  // The process-wide instance, created on first use and never deleted.
  static MemoryCache* SharedCache();

  MemoryCache() = default;
  virtual ~MemoryCache() = default;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The counters of `id`; two zeros for an unknown id, which is not added.
  _NumUnread NumUnreadInChannel(const std::string& id) const;
  // The smallest id (byte-wise) whose show counter is not 0; "" when there is none.
  std::string FirstChannelHasUnreadMessage() const;
  // Inserts the id or overwrites its counters (bounded as AddToNumUnreadInChannel bounds them).
  // Counters the service gave count the messages that waited for its lists up to the ordinal
  // `counted_through` (0: none of them).
  void SetNumUnreadInChannel(const std::string& id, _NumUnread counters,
                             int64_t counted_through = 0);
  // Adds delta to the counters of `id` (an unknown id starts from zeros) and returns the new
  // counters. One step under the lock: a reading caller
  // that wrote back what it read plus one would undo a reset made in between. A message that
  // waited (its ordinal `waited`, else 0) adds nothing when the counters set last counted it.
  _NumUnread AddToNumUnreadInChannel(const std::string& id, _NumUnread delta, int64_t waited = 0);
  // Calls notify with `counters` (what the caller's own update left), then again with the
  // counters of `id` as long as they changed meanwhile. Notifications of threads that update
  // the same id at once may cross on their way; this way the last one delivered carries the
  // latest counters. Runs notify outside the lock.
  void NotifyLatest(const std::string& id, _NumUnread counters,
                    const std::function<void(_NumUnread)>& notify) const;
  // Sums of the show and of the unread counters, each held within the 32-bit range.
  _NumUnread TotalNumUnread() const;
  // Forgets every counter: a new session (perhaps of another user) starts from none.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, _NumUnread> counters_;
  // Of the ids whose counters were set with waiting messages counted (a subset of counters_).
  std::map<std::string, int64_t> counted_through_;
};

}  // namespace ombrel
