#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ombrel {

// One thread that runs the tasks posted to it one at a time, in the order they were posted.
// The thread starts with the first task. Stop (and the destructor) runs what is queued, then
// joins; tasks posted after that are dropped. A task must not call Stop.
class OrderedWorker {
 public:
  OrderedWorker() = default;
  ~OrderedWorker() { Stop(); }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // False once stopped: the task is dropped.
  bool Post(std::function<void()> task);
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ombrel
