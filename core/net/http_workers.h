#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/net/curl.h"

namespace ombrel {

// A bounded set of threads that run HTTP jobs from two queues, each in the order its jobs
// came: jobs someone waits for, and prefetches. A free thread always takes a waited-for job
// first, and prefetches run on at most half the threads at once, so the rest are there for
// what the user asked for however many prefetches are queued. Each thread keeps one Curl for
// every job it runs, so that the jobs reuse its connections and TLS sessions. Threads start
// when there are more jobs they may take than idle threads, up to the bound, and stay until
// Stop. Jobs run concurrently, one per thread, outside every lock.
class HttpWorkers {
 public:
  // Called with the thread's Curl; with null when the job was dropped before it started
  // (DropPrefetches): it then only answers.
  using Job = std::function<void(Curl* curl)>;

  explicit HttpWorkers(size_t max_threads);
  HttpWorkers(const HttpWorkers&) = delete;
  HttpWorkers& operator=(const HttpWorkers&) = delete;

  // Queues the job (behind every waited-for job when `prefetch`). False, leaving `job` with
  // the caller, when the set was closed or no thread could be started to run it.
  bool Post(Job& job, bool prefetch = false);

  // Takes the prefetches that have not started off the queue and calls each with null, on
  // this thread, outside every lock. Returns how many there were.
  size_t DropPrefetches();

  // Takes no more jobs into the current threads and lets them run what they hold for up to
  // `grace`; then makes their transfers stop at once (each job still ends and answers) and
  // waits up to `bound` more. Threads that ended are joined; one still in a job after that
  // is left to end by itself. Later jobs start new threads, unless `close`: then Post
  // refuses them. True when every thread ended. A job may call it: its own thread is then
  // left to end after the job.
  bool Stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound, bool close);

 private:
  struct Crew;
  static void Loop(std::shared_ptr<Crew> crew, size_t max_prefetching);

  const size_t max_threads_;
  const size_t max_prefetching_;
  std::mutex mutex_;
  std::shared_ptr<Crew> crew_;  // null once closed
};

}  // namespace ombrel
