/*
 * Hands out strictly increasing timestamps in seconds from one process-wide atomic, which
 * UniqueTimestamp advances and KeepUniqueTimestampAbove raises. Each retries its compare-exchange
 * until its update lands.
 */
#include "core/util/unique_id.h"

#include <atomic>
#include <chrono>

namespace ombrel {
namespace {

std::atomic<int64_t> g_last_unique_timestamp{0};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t UniqueTimestamp() {
  const int64_t now = NowSeconds();
  int64_t last = g_last_unique_timestamp.load();
  int64_t next;
  do {
    // With now 100 and last 100, next is 101. A failed exchange reloads last, and the choice is
    // made again.
    next = now > last ? now : last + 1;
  } while (!g_last_unique_timestamp.compare_exchange_weak(last, next));
  return next;
}

void KeepUniqueTimestampAbove(int64_t value) {
  int64_t last = g_last_unique_timestamp.load();
  while (last < value && !g_last_unique_timestamp.compare_exchange_weak(last, value)) {
  }
}

}  // namespace ombrel
