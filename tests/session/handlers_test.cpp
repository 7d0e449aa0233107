#include "core/session/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/calls.h"

namespace {

using ombrel::ConnectionStateHandler;
using ombrel::HandlerList;
using ombrel::NumUnreadHandler;
using ombreltest::kWaitLimit;

// Runs fn on a thread of its own that owns `keep`, so that a call that never returns fails the
// test instead of hanging it (a future of std::async would wait for it).
template <class Keep, class F>
std::future<void> RunDetached(std::shared_ptr<Keep> keep, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  std::thread([keep, fn, done] {
    fn(*keep);
    done->set_value();
  }).detach();
  return result;
}

// What the threads of one scenario tell each other.
struct Stage {
  std::mutex mutex;
  std::condition_variable changed;
  bool busy_entered = false;
  bool busy_finished = false;
  bool removal_returned = false;
  // Whether the removal had returned when the call it should have waited for was ending.
  bool removal_returned_during_call = false;
  // Whether that call had ended when the removal returned.
  bool call_finished_at_removal = false;

  template <class F>
  void Change(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f();
    changed.notify_all();
  }
  template <class F>
  bool WaitUntil(F f) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWaitLimit, f);
  }
};

// A connection-state handler that stays inside its call until the removal of itself either
// returned (the fault) or is waiting for this call to end (as it must).
class BusyHandler : public ConnectionStateHandler {
 public:
  BusyHandler(Stage* stage, const ombrel::HandlerCalls* list) : stage_(stage), list_(list) {}
  void HandleConnectionState(int) override {
    ++calls;
    stage_->Change([&] { stage_->busy_entered = true; });
    std::unique_lock<std::mutex> lock(stage_->mutex);
    // The waiting removal shows only in the list's own count, so that count is polled; the
    // fault (a removal that returns) wakes this at once.
    while (!stage_->removal_returned && list_->waiting_removals() == 0) {
      stage_->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    stage_->removal_returned_during_call = stage_->removal_returned;
    stage_->busy_finished = true;
    stage_->changed.notify_all();
  }
  int calls = 0;

 private:
  Stage* stage_;
  const ombrel::HandlerCalls* list_;
};

// An unread handler that, once the busy handler is inside its call on another thread,
// removes it from its own (other) list.
class RemovingHandler : public NumUnreadHandler {
 public:
  RemovingHandler(Stage* stage, HandlerList<ConnectionStateHandler>* list,
                  ConnectionStateHandler* victim)
      : stage_(stage), list_(list), victim_(victim) {}
  void HandleNumUnread(const std::string&, ombrel::_NumUnread) override {
    if (!stage_->WaitUntil([&] { return stage_->busy_entered; })) return;
    list_->Remove(victim_);
    stage_->Change([&] {
      stage_->call_finished_at_removal = stage_->busy_finished;
      stage_->removal_returned = true;
    });
  }

 private:
  Stage* stage_;
  HandlerList<ConnectionStateHandler>* list_;
  ConnectionStateHandler* victim_;
};

struct TwoLists {
  Stage stage;
  HandlerList<NumUnreadHandler> unread;
  HandlerList<ConnectionStateHandler> states;
  BusyHandler busy{&stage, &states};
  RemovingHandler remover{&stage, &states, &busy};
};

TEST(HandlerList, RemovalFromInsideACallOfAnotherListWaitsForThatListsCallOnAnotherThread) {
  auto scene = std::make_shared<TwoLists>();
  scene->unread.Add(&scene->remover);
  scene->states.Add(&scene->busy);

  auto state_call = RunDetached(scene, [](TwoLists& s) {
    s.states.ForEach([](ConnectionStateHandler* h) { h->HandleConnectionState(0); });
  });
  auto unread_call = RunDetached(scene, [](TwoLists& s) {
    s.unread.ForEach([](NumUnreadHandler* h) { h->HandleNumUnread("c", {}); });
  });
  ASSERT_EQ(unread_call.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_EQ(state_call.wait_for(kWaitLimit), std::future_status::ready);

  const Stage& stage = scene->stage;
  EXPECT_TRUE(stage.removal_returned);
  EXPECT_FALSE(stage.removal_returned_during_call);
  EXPECT_TRUE(stage.call_finished_at_removal);
  // Removed: the next call reaches nobody.
  scene->states.ForEach([](ConnectionStateHandler* h) { h->HandleConnectionState(1); });
  EXPECT_EQ(scene->busy.calls, 1);
  EXPECT_EQ(scene->states.waiting_removals(), 0);
}

// A handler that removes itself and the others of its list from inside a call, from as many
// calls of that list deep as it is given.
class SelfRemovingHandler : public NumUnreadHandler {
 public:
  SelfRemovingHandler(HandlerList<NumUnreadHandler>* list, int depth, NumUnreadHandler* other)
      : list_(list), depth_(depth), other_(other) {}
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread counts) override {
    ++calls;
    if (--depth_ > 0) {
      list_->ForEach([&](NumUnreadHandler* h) { h->HandleNumUnread(id, counts); });
      return;
    }
    list_->Remove(other_);
    list_->Remove(this);
  }
  int calls = 0;

 private:
  HandlerList<NumUnreadHandler>* list_;
  int depth_;
  NumUnreadHandler* other_;
};

class CountingHandler : public NumUnreadHandler {
 public:
  void HandleNumUnread(const std::string&, ombrel::_NumUnread) override { ++calls; }
  int calls = 0;
};

TEST(HandlerList, RemovalFromInsideACallOfTheSameListDoesNotWaitForItsOwnCalls) {
  struct OneList {
    explicit OneList(int depth) : self(&unread, depth, &other) {}
    HandlerList<NumUnreadHandler> unread;
    CountingHandler other;
    SelfRemovingHandler self;
  };
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    auto scene = std::make_shared<OneList>(depth);
    scene->unread.Add(&scene->self);
    scene->unread.Add(&scene->other);
    // Waiting for itself would be a call that never returns.
    auto call = RunDetached(scene, [](OneList& s) {
      s.unread.ForEach([](NumUnreadHandler* h) { h->HandleNumUnread("c", {}); });
    });
    ASSERT_EQ(call.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(scene->self.calls, depth);
    const int other_calls = scene->other.calls;
    scene->unread.ForEach([](NumUnreadHandler* h) { h->HandleNumUnread("c", {}); });
    EXPECT_EQ(scene->self.calls, depth);
    EXPECT_EQ(scene->other.calls, other_calls);
  }
}

}  // namespace
