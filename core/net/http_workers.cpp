#include "core/net/http_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/util/log.h"

namespace ombrel {

// The threads started between two Stops, with their queue. Threads hold it, so a thread left
// running by Stop still has what it uses.
struct HttpWorkers::Crew {
  std::mutex mutex;
  std::condition_variable wake;   // a job came, or the crew is stopping
  std::condition_variable ended;  // a thread left its loop
  std::deque<Job> queue;
  std::deque<Job> prefetches;
  std::vector<std::thread> threads;
  size_t prefetching = 0;  // prefetches running
  size_t idle = 0;         // threads waiting for a job
  size_t live = 0;         // threads not yet out of their loop
  bool stopping = false;
  std::atomic<bool> cancel{false};
};

namespace {

// Whether a thread of the crew may take a prefetch now.
bool MayTakePrefetch(const std::deque<HttpWorkers::Job>& prefetches, size_t prefetching,
                     size_t max_prefetching) {
  return !prefetches.empty() && prefetching < max_prefetching;
}

}  // namespace

HttpWorkers::HttpWorkers(size_t max_threads)
    : max_threads_(std::max<size_t>(1, max_threads)),
      max_prefetching_(std::max<size_t>(1, max_threads_ / 2)),
      crew_(std::make_shared<Crew>()) {}

bool HttpWorkers::Post(Job& job, bool prefetch) {
  std::lock_guard<std::mutex> outer(mutex_);
  if (!crew_) return false;
  Crew& crew = *crew_;
  std::lock_guard<std::mutex> lock(crew.mutex);
  // The jobs a thread could take at once, this one included.
  const size_t takeable =
      crew.queue.size() + (prefetch ? 0 : 1) +
      std::min(crew.prefetches.size() + (prefetch ? 1 : 0), max_prefetching_ - crew.prefetching);
  if (takeable > crew.idle && crew.threads.size() < max_threads_) {
    try {
      // It waits for the crew's lock, so it finds the job queued.
      crew.threads.emplace_back(&HttpWorkers::Loop, crew_, max_prefetching_);
      ++crew.live;
    } catch (const std::system_error& e) {
      log_error("HttpWorkers: cannot start a thread: %s", e.what());
      // The threads there are will get to the job; without one it would wait for ever.
      if (crew.threads.empty()) return false;
    }
  }
  (prefetch ? crew.prefetches : crew.queue).push_back(std::move(job));
  crew.wake.notify_one();
  return true;
}

size_t HttpWorkers::DropPrefetches() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> outer(mutex_);
    if (!crew_) return 0;
    std::lock_guard<std::mutex> lock(crew_->mutex);
    dropped.swap(crew_->prefetches);
  }
  for (Job& job : dropped) {
    job(nullptr);
    job = nullptr;
  }
  return dropped.size();
}

void HttpWorkers::Loop(std::shared_ptr<Crew> crew, size_t max_prefetching) {
  Curl curl;
  curl.SetCancelFlag(&crew->cancel);
  std::unique_lock<std::mutex> lock(crew->mutex);
  auto may_prefetch = [&] {
    return MayTakePrefetch(crew->prefetches, crew->prefetching, max_prefetching);
  };
  for (;;) {
    const bool prefetch = crew->queue.empty();
    if (prefetch && !may_prefetch()) {
      // Prefetches held back by the bound are taken by the threads running the others.
      if (crew->stopping && (crew->prefetches.empty() || crew->prefetching > 0)) break;
      ++crew->idle;
      crew->wake.wait(lock,
                      [&] { return !crew->queue.empty() || may_prefetch() || crew->stopping; });
      --crew->idle;
      continue;
    }
    std::deque<Job>& from = prefetch ? crew->prefetches : crew->queue;
    Job job = std::move(from.front());
    from.pop_front();
    if (prefetch) ++crew->prefetching;
    lock.unlock();
    job(&curl);
    // Its captures go outside the lock too.
    job = nullptr;
    lock.lock();
    if (prefetch) {
      --crew->prefetching;
      // A place for a prefetch came free: an idle thread may take one.
      if (!crew->prefetches.empty()) crew->wake.notify_one();
    }
  }
  --crew->live;
  crew->ended.notify_all();
}

bool HttpWorkers::Stop(std::chrono::milliseconds grace, std::chrono::milliseconds bound,
                       bool close) {
  std::shared_ptr<Crew> crew;
  {
    std::lock_guard<std::mutex> outer(mutex_);
    crew = crew_;
    crew_ = close ? nullptr : std::make_shared<Crew>();
  }
  if (!crew) return true;
  std::vector<std::thread> threads;
  bool others_ended = false;
  const std::thread::id me = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(crew->mutex);
    const auto mine =
        static_cast<size_t>(std::count_if(crew->threads.begin(), crew->threads.end(),
                                          [me](const std::thread& t) { return t.get_id() == me; }));
    crew->stopping = true;
    crew->wake.notify_all();
    auto ended = [&] { return crew->live == mine; };
    others_ended = crew->ended.wait_for(lock, grace, ended);
    if (!others_ended) {
      crew->cancel = true;
      others_ended = crew->ended.wait_for(lock, bound, ended);
    }
    threads.swap(crew->threads);
  }
  for (std::thread& thread : threads) {
    if (others_ended && thread.get_id() != me) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  if (!others_ended) log_error("HttpWorkers: threads still busy when the time to stop ran out");
  return others_ended;
}

}  // namespace ombrel
