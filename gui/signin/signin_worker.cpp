/*
 * Keeps one process-wide task queue that a single thread serves in order. Run appends a task under
 * the mutex and starts the thread when none is running. Serve pops each task and runs it outside
 * the lock. Finish sets the finishing flag, takes the thread out and joins it.
 */
#include "gui/signin/signin_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ombrelwnd {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool finishing = false;
  std::thread thread;
};

// Never destroyed: Finish joins the thread before the program returns.
Queue& TheQueue() {
  static Queue* queue = new Queue();
  return *queue;
}

void Serve(Queue& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.changed.wait(lock, [&] { return queue.finishing || !queue.tasks.empty(); });
      // This is reached only when finishing is set and nothing is left, so Finish lets every
      // queued task run first.
      if (queue.tasks.empty()) return;
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    task();
  }
}

}  // namespace

void SignInWorker::Run(std::function<void()> task) {
  Queue& queue = TheQueue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.tasks.push_back(std::move(task));
  if (!queue.thread.joinable()) queue.thread = std::thread(Serve, std::ref(queue));
  queue.changed.notify_one();
}

void SignInWorker::Finish() {
  Queue& queue = TheQueue();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!queue.thread.joinable()) return;
    queue.finishing = true;
    thread = std::move(queue.thread);
  }
  queue.changed.notify_one();
  thread.join();
  std::lock_guard<std::mutex> lock(queue.mutex);
  // Cleared after the join so that a thread started later serves again rather than stopping on its
  // first empty wait.
  queue.finishing = false;
}

}  // namespace ombrelwnd
