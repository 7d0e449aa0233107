#include "core/util/memory_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using ombrel::_NumUnread;
using ombrel::MemoryCache;

TEST(MemoryCache, UnknownIdsReadAsZero) {
  MemoryCache cache;
  EXPECT_EQ(cache.NumUnreadInChannel("C1"), (_NumUnread{0, 0}));
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "");
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{0, 0}));
  cache.SetNumUnreadInChannel("D1", {1, 1});
  EXPECT_EQ(cache.NumUnreadInChannel("C1"), (_NumUnread{0, 0}));
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{1, 1}));
}

TEST(MemoryCache, FirstUnreadAndTotalsFollowTheShowCounterAndByteOrder) {
  MemoryCache cache;
  cache.SetNumUnreadInChannel("b", {0, 5});
  cache.SetNumUnreadInChannel("c", {2, 2});
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "c");
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{2, 7}));

  // Byte order: upper case before lower case, and multi-byte UTF-8 after plain ASCII.
  cache.SetNumUnreadInChannel("\xC3\xA9t\xC3\xA9", {1, 1});  // "été"
  cache.SetNumUnreadInChannel("z", {1, 1});
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "c");
  cache.SetNumUnreadInChannel("D", {3, 3});
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "D");
  cache.SetNumUnreadInChannel("D", {0, 3});
  cache.SetNumUnreadInChannel("c", {0, 2});
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "z");
}

TEST(MemoryCache, SettingAnIdAgainKeepsOneEntryWithTheLaterCounters) {
  MemoryCache cache;
  cache.SetNumUnreadInChannel("C1", {4, 9});
  cache.SetNumUnreadInChannel("C1", {1, 2});
  EXPECT_EQ(cache.NumUnreadInChannel("C1"), (_NumUnread{1, 2}));
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{1, 2}));
  cache.SetNumUnreadInChannel("C1", {0, 0});
  EXPECT_EQ(cache.FirstChannelHasUnreadMessage(), "");
}

// A counter set from outside (the service's) is held within 0 and the bound, so one
// conversation can neither hide another's unread messages nor fill the badge.
TEST(MemoryCache, CountersAreHeldWithinZeroAndTheBound) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kBound = MemoryCache::kMaxNumUnread;
  MemoryCache cache;
  // Setting gives no result: what was kept is read back.
  static_assert(std::is_same_v<decltype(&MemoryCache::SetNumUnreadInChannel),
                               void (MemoryCache::*)(const std::string&, _NumUnread, int64_t)>);
  cache.SetNumUnreadInChannel("ghost", {-5, kMin});
  cache.SetNumUnreadInChannel("c1", {5, 5});
  EXPECT_EQ(cache.NumUnreadInChannel("c1"), (_NumUnread{5, 5}));
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{5, 5}));
  cache.SetNumUnreadInChannel("big", {kMax, kBound + 1});
  EXPECT_EQ(cache.NumUnreadInChannel("big"), (_NumUnread{kBound, kBound}));
  EXPECT_EQ(cache.NumUnreadInChannel("ghost"), (_NumUnread{0, 0}));
}

TEST(MemoryCache, TotalsStopAtTheEdgeOfTheirRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kBound = MemoryCache::kMaxNumUnread;
  MemoryCache cache;
  const int conversations = kMax / kBound + 2;
  for (int i = 0; i < conversations; ++i) {
    cache.SetNumUnreadInChannel("c" + std::to_string(i), {kBound, 1});
  }
  EXPECT_EQ(cache.TotalNumUnread(), (_NumUnread{kMax, conversations}));
}

TEST(MemoryCache, SharedCacheIsOneInstance) {
  MemoryCache* shared = MemoryCache::SharedCache();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(MemoryCache::SharedCache(), shared);
}

// Writers on the receive and worker threads, readers on others, all at once. Each entry is
// (1, 2), so every total read must have unread == 2 * show, and the end state is exact.
TEST(MemoryCache, KeepsEveryWriteWhenUsedFromSeveralThreadsAtOnce) {
  constexpr int kWriters = 4;
  constexpr int kIdsPerWriter = 500;
  MemoryCache instance;
  MemoryCache* cache = &instance;
  const std::string prefix = "concurrent-";
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        const _NumUnread total = cache->TotalNumUnread();
        if (total.unread != 2 * total.show) torn.fetch_add(1);
        const std::string first = cache->FirstChannelHasUnreadMessage();
        if (!first.empty() && cache->NumUnreadInChannel(first).show == 0) torn.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kIdsPerWriter; ++i) {
        const std::string id = prefix + std::to_string(w) + "-" + std::to_string(i);
        cache->SetNumUnreadInChannel(id, {0, 0});
        cache->SetNumUnreadInChannel(id, {1, 2});
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  int32_t show = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kIdsPerWriter; ++i) {
      const _NumUnread n =
          cache->NumUnreadInChannel(prefix + std::to_string(w) + "-" + std::to_string(i));
      ASSERT_EQ(n, (_NumUnread{1, 2}));
      show += n.show;
    }
  }
  EXPECT_EQ(show, kWriters * kIdsPerWriter);
  EXPECT_EQ(cache->TotalNumUnread(),
            (_NumUnread{kWriters * kIdsPerWriter, 2 * kWriters * kIdsPerWriter}));
}

TEST(MemoryCache, AddingStartsFromZeroAndStopsAtZeroAndTheBound) {
  constexpr int32_t kBound = MemoryCache::kMaxNumUnread;
  struct Case {
    const char* name;
    _NumUnread before;  // {-1, -1}: the id is unknown
    _NumUnread delta;
    _NumUnread after;
  };
  const Case cases[] = {
      {"unknown id", {-1, -1}, {1, 1}, {1, 1}},
      {"channel message without mention", {2, 5}, {0, 1}, {2, 6}},
      {"mention", {2, 5}, {1, 1}, {3, 6}},
      {"at the bound", {kBound, kBound - 1}, {1, 1}, {kBound, kBound}},
      {"taken below zero", {1, 0}, {-2, -1}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCache cache;
    if (c.before.show >= 0) cache.SetNumUnreadInChannel("C1", c.before);
    EXPECT_EQ(cache.AddToNumUnreadInChannel("C1", c.delta), c.after);
    EXPECT_EQ(cache.NumUnreadInChannel("C1"), c.after);
  }
}

// Several receivers add to one conversation at once, and every addition counts once.
TEST(MemoryCache, AddsFromSeveralThreadsAreEachCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 5000;
  MemoryCache cache;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      // Every other message mentions the user.
      for (int i = 0; i < kAdds; ++i) cache.AddToNumUnreadInChannel("C1", {(i + t) % 2, 1});
    });
  }
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(cache.NumUnreadInChannel("C1"), (_NumUnread{kThreads * kAdds / 2, kThreads * kAdds}));
}

// Two threads update one conversation, and the first one's notification is delivered after
// the second's: the last counters delivered are still the latest.
TEST(MemoryCache, TheLastNotificationCarriesTheLatestCountersWhenNotificationsCross) {
  MemoryCache cache;
  std::mutex mutex;
  std::condition_variable changed;
  bool second_done = false;
  std::vector<_NumUnread> delivered;

  std::thread first([&] {
    const _NumUnread mine = cache.AddToNumUnreadInChannel("C1", {1, 1});
    bool held = false;
    cache.NotifyLatest("C1", mine, [&](_NumUnread counts) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!held) {
        held = true;  // the first delivery of this thread is late
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return second_done; }));
      }
      delivered.push_back(counts);
    });
  });
  std::thread second([&] {
    // Starts once the first thread's update is in.
    while (cache.NumUnreadInChannel("C1").unread == 0) std::this_thread::yield();
    cache.SetNumUnreadInChannel("C1", {});
    cache.NotifyLatest("C1", {}, [&](_NumUnread counts) {
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(counts);
    });
    std::lock_guard<std::mutex> lock(mutex);
    second_done = true;
    changed.notify_all();
  });
  first.join();
  second.join();
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_EQ(delivered.front(), (_NumUnread{}));  // the second thread's
  EXPECT_EQ(delivered[1], (_NumUnread{1, 1}));   // the first thread's, late
  EXPECT_EQ(delivered.back(), (_NumUnread{}));   // and then the latest again
  EXPECT_EQ(cache.NumUnreadInChannel("C1"), (_NumUnread{}));
}

}  // namespace
