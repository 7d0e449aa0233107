#include "core/util/memory_cache.h"

#include <algorithm>
#include <limits>

namespace ombrel {
namespace {

// A sum of many counters could pass the 32-bit range; it stops at the edge instead.
int32_t Clamped(int64_t sum) {
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// No conversation has fewer than no unread messages: a negative count from the service would
// hide another conversation's in the sums.
int32_t Bounded(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, MemoryCache::kMaxNumUnread));
}

_NumUnread Bounded(_NumUnread counters) {
  return _NumUnread{Bounded(counters.show), Bounded(counters.unread)};
}

}  // namespace

MemoryCache* MemoryCache::SharedCache() {
  static MemoryCache* const cache = new MemoryCache();
  return cache;
}

_NumUnread MemoryCache::NumUnreadInChannel(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(id);
  return it == counters_.end() ? _NumUnread{} : it->second;
}

std::string MemoryCache::FirstChannelHasUnreadMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, counters] : counters_) {
    if (counters.show != 0) return id;
  }
  return std::string();
}

void MemoryCache::SetNumUnreadInChannel(const std::string& id, _NumUnread counters,
                                        int64_t counted_through) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_[id] = Bounded(counters);
  if (counted_through > 0) {
    counted_through_[id] = counted_through;
  } else {
    counted_through_.erase(id);
  }
}

_NumUnread MemoryCache::AddToNumUnreadInChannel(const std::string& id, _NumUnread delta,
                                                int64_t waited) {
  std::lock_guard<std::mutex> lock(mutex_);
  _NumUnread& counters = counters_[id];
  // Decided under the lock that sets the service's counters: whichever comes first, the
  // message is counted once.
  if (waited > 0) {
    const auto counted = counted_through_.find(id);
    if (counted != counted_through_.end() && waited <= counted->second) return counters;
  }
  counters.show = Bounded(int64_t{counters.show} + delta.show);
  counters.unread = Bounded(int64_t{counters.unread} + delta.unread);
  return counters;
}

void MemoryCache::NotifyLatest(const std::string& id, _NumUnread counters,
                               const std::function<void(_NumUnread)>& notify) const {
  // Each round answers a change some thread made, so the loop ends once the writers pause.
  for (;;) {
    notify(counters);
    const _NumUnread latest = NumUnreadInChannel(id);
    if (latest == counters) return;
    counters = latest;
  }
}

_NumUnread MemoryCache::TotalNumUnread() const {
  int64_t show = 0;
  int64_t unread = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, counters] : counters_) {
      show += counters.show;
      unread += counters.unread;
    }
  }
  return _NumUnread{Clamped(show), Clamped(unread)};
}

void MemoryCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.clear();
  counted_through_.clear();
}

}  // namespace ombrel
