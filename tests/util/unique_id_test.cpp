#include "core/util/unique_id.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UniqueTimestamp, IsDistinctAcrossThreadsAndNeverBelowTheClock) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::vector<int64_t>> values(kThreads);
  std::vector<int64_t> started(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started[t] = Now();
      for (int i = 0; i < kCalls; ++i) values[t].push_back(ombrel::UniqueTimestamp());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < values[t].size(); ++i) {
      EXPECT_GE(values[t][i], started[t]);
      if (i > 0) {
        EXPECT_GT(values[t][i], values[t][i - 1]);  // increasing within a thread
      }
      all.insert(values[t][i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kCalls);
  EXPECT_GT(ombrel::UniqueTimestamp(), *all.rbegin());
}

}  // namespace
