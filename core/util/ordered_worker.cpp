/*
 * Runs posted tasks one after another on a single thread that the first Post starts. Post, Stop
 * and Run share the queue and the stopping flag under one mutex, and Run finishes whatever is
 * queued before it exits after Stop.
 */
#include "core/util/ordered_worker.h"

#include <utility>

namespace ombrel {

bool OrderedWorker::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
  return true;
}

void OrderedWorker::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Moving the thread out under the lock means a second Stop finds nothing joinable and skips
    // the join.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void OrderedWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it captured goes outside the lock too
    lock.lock();
  }
}

}  // namespace ombrel
