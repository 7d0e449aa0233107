#pragma once

// How long the UI thread keeps work waiting: a thread posts a task to the UI thread every 2 ms
// and keeps the longest time from a post to its run, and how many of those times reached
// 100 ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "gui/platform/test_hooks.h"

namespace benchprobe {

class UiProber {
 public:
  UiProber() : thread_([this] { Run(); }) {}
  ~UiProber() {
    stop_ = true;
    thread_.join();
  }
  UiProber(const UiProber&) = delete;
  UiProber& operator=(const UiProber&) = delete;

  void Reset() {
    counts_->longest_us = 0;
    counts_->probes = 0;
    counts_->slow = 0;
  }
  double LongestMs() const { return counts_->longest_us.load() / 1000.0; }
  // The probes run since the last reset, and those that waited 100 ms or more.
  int64_t Probes() const { return counts_->probes.load(); }
  int64_t SlowProbes() const { return counts_->slow.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPeriod = std::chrono::milliseconds(2);
  static constexpr int64_t kSlowUs = 100000;

  // Shared with the posted tasks, which may run after the prober has gone.
  struct Counts {
    std::atomic<int64_t> longest_us{0};
    std::atomic<int64_t> probes{0};
    std::atomic<int64_t> slow{0};
  };

  void Run() {
    while (!stop_) {
      const Clock::time_point posted = Clock::now();
      DuiLib::testhooks::PostToUi([posted, counts = counts_] {
        const int64_t waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
        ++counts->probes;
        if (waited >= kSlowUs) ++counts->slow;
        int64_t seen = counts->longest_us.load();
        while (waited > seen && !counts->longest_us.compare_exchange_weak(seen, waited)) {
        }
      });
      std::this_thread::sleep_for(kPeriod);
    }
  }

  const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace benchprobe
