#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/net/curl.h"

namespace ombrel {

// A bounded set of threads that run HTTP jobs from one queue, in the order they came. Each
// thread keeps one Curl for every job it runs, so that the jobs reuse its connections and
// TLS sessions. Threads start when the queue has more jobs than idle threads, up to the
// bound, and stay until Stop. Jobs run concurrently, one per thread, outside every lock.
class HttpWorkers {
 public:
  using Job = std::function<void(Curl& curl)>;

  explicit HttpWorkers(size_t max_threads);
  HttpWorkers(const HttpWorkers&) = delete;
  HttpWorkers& operator=(const HttpWorkers&) = delete;

  // Queues the job. False, leaving `job` with the caller, when the set was closed or no
  // thread could be started to run it.
  bool Post(Job& job);

  // Takes no more jobs into the current threads and lets them run what they hold for up to
  // `grace`; then makes their transfers stop at once (each job still ends and answers) and
  // waits up to `bound` more. Threads that ended are joined; one still in a job after that
  // is left to end by itself. Later jobs start new threads, unless `close`: then Post
  // refuses them. True when every thread ended. A job may call it: its own thread is then
  // left to end after the job.
  bool Stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound, bool close);

 private:
  struct Crew;
  static void Loop(std::shared_ptr<Crew> crew);

  const size_t max_threads_;
  std::mutex mutex_;
  std::shared_ptr<Crew> crew_;  // null once closed
};

}  // namespace ombrel
