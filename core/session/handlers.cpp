#include "core/session/handlers.h"

namespace ombrel {
namespace {

struct CallOnThread {
  const HandlerCalls* list;
  uint64_t number;
};

// The handler calls this thread is inside, innermost last. Kept per list, so that a removal
// from inside a call of one list still waits for another list's calls on other threads.
thread_local std::vector<CallOnThread> t_calls;

}  // namespace

int HandlerCalls::waiting_removals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_removals_;
}

uint64_t HandlerCalls::BeginCall() {
  const uint64_t number = next_call_++;
  calls_.push_back(number);
  t_calls.push_back(CallOnThread{this, number});
  return number;
}

void HandlerCalls::EndCall(uint64_t number) {
  for (auto it = t_calls.end(); it != t_calls.begin();) {
    --it;
    if (it->list == this && it->number == number) {
      t_calls.erase(it);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.erase(std::find(calls_.begin(), calls_.end(), number));
  ended_.notify_all();
}

void HandlerCalls::WaitForCallsOnOtherThreads(std::unique_lock<std::mutex>& lock) {
  // Calls that begin from now on copied the list without the removed handler.
  const uint64_t before = next_call_;
  size_t own = 0;
  for (const CallOnThread& call : t_calls) {
    if (call.list == this) ++own;
  }
  // calls_ is ascending and holds every call of this thread, all of which began earlier.
  auto only_own_left = [&] {
    const size_t earlier = std::lower_bound(calls_.begin(), calls_.end(), before) - calls_.begin();
    return earlier == own;
  };
  if (only_own_left()) return;
  ++waiting_removals_;
  ended_.wait(lock, only_own_left);
  --waiting_removals_;
}

}  // namespace ombrel
