#pragma once

#include <cstdint>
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
class MemoryCache {
 public:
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
  // Inserts the id or overwrites its counters.
  void SetNumUnreadInChannel(const std::string& id, _NumUnread counters);
  // Sums of the show and of the unread counters, each held within the 32-bit range.
  _NumUnread TotalNumUnread() const;
  // Forgets every counter: a new session (perhaps of another user) starts from none.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, _NumUnread> counters_;
};

}  // namespace ombrel
