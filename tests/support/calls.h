#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombreltest {

// How long a test waits for a callback or a handler: generous, since the sanitizer builds
// are slow. Nothing measures time with it.
inline constexpr std::chrono::seconds kWaitLimit{30};

// What a callback of (ok, error) reported.
struct Result {
  bool ok = false;
  std::string error;
};

// The calls of one callback, in order, each with the thread it came on.
template <class T>
class Calls {
 public:
  void Add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(std::move(value));
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::seconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  T at(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.at(i);
  }
  // Whether no call came on the thread that made this object.
  bool all_on_other_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::none_of(threads_.begin(), threads_.end(),
                        [this](std::thread::id id) { return id == creator_; });
  }

 private:
  const std::thread::id creator_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
  std::vector<std::thread::id> threads_;
};

// Base of the recorders of handler calls (Self derives from it): handlers change the records
// through Record, from any thread; a test reads them through Read or waits on them through
// WaitUntil, under the same lock.
template <class Self>
class Records {
 public:
  // Runs f on the records under their lock until it answers true, within the limit.
  template <class F>
  bool WaitUntil(F f, std::chrono::seconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return f(static_cast<Self&>(*this)); });
  }
  template <class F>
  auto Read(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<Self&>(*this));
  }

 protected:
  // Runs change under the lock, then wakes the waiters.
  template <class F>
  void Record(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace ombreltest
