// Modal loops, the quit message, timers and messages from other threads, on headless windows
// and on real ones (Xvfb), under the same tests.

#include "gui/platform/message_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drain_posted.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::PumpFor;
using guitest::PumpUntil;
using guitest::TestWindow;

enum class Backend { kHeadless, kReal };

// A heap record as the program passes with its messages; counts how many are alive.
struct Record {
  // alive counts Records constructed minus those destroyed, so TearDown can require zero. A record
  // handed to a message must end up deleted, either by a handler or by the loop when it drops the
  // message. It is atomic because worker threads construct records.
  static std::atomic<int> alive;
  explicit Record(int v) : value(v) { ++alive; }
  ~Record() { --alive; }
  int value;
};
std::atomic<int> Record::alive{0};

// Ends every modal loop after a while if a test goes wrong, instead of hanging.
class LoopGuard {
 public:
  LoopGuard() {
    // The 20-second source goes on the default GLib context. Its callback returns
    // G_SOURCE_CONTINUE, so it keeps posting a quit every 20 seconds until the destructor removes
    // it. A guard therefore has to outlive every ShowModal call in its test.
    source_ = g_timeout_add_seconds(
        20,
        [](gpointer) -> gboolean {
          // ADD_FAILURE does not abort the test, so the callback still reaches PostQuitMessage and
          // unwinds the stuck loop.
          ADD_FAILURE() << "a modal loop did not end";
          PostQuitMessage(0);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  // The source id saved by the constructor is removed here, so the timeout cannot fire in a later
  // test.
  ~LoopGuard() { g_source_remove(source_); }

 private:
  guint source_;
};

// Each TEST_P runs twice, once per Backend value given to INSTANTIATE_TEST_SUITE_P below.
class LoopTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp fails the test before its body runs, so a real-window run without a
    // display stops here.
    if (GetParam() == Backend::kReal) {
      ASSERT_TRUE(guitest::DisplayReady()) << "no X display (is Xvfb installed?)";
    }
    // The mode is chosen per parameter. TearDown sets it back to false whichever parameter ran.
    DuiLib::SetHeadless(GetParam() == Backend::kHeadless);
    // Resetting the counter keeps a leak in one test from failing the next one.
    Record::alive = 0;
  }
  void TearDown() override {
    DuiLib::SetHeadless(false);
    // A nonzero depth means some ShowModal call never returned.
    EXPECT_EQ(DuiLib::ModalDepth(), 0);
    // Any Record still alive here was neither deleted by a handler nor dropped with its message.
    EXPECT_EQ(Record::alive.load(), 0) << "a message record was not freed";
  }
};

// The name generator makes the suffixes read Headless and RealWindow instead of parameter indices.
INSTANTIATE_TEST_SUITE_P(Backends, LoopTest, ::testing::Values(Backend::kHeadless, Backend::kReal),
                         [](const auto& info) {
                           return info.param == Backend::kHeadless ? "Headless" : "RealWindow";
                         });

// Runs the loop until everything queued before this call has been delivered or dropped,
// through a window of its own.
bool DrainPosted() {
  // A fresh window is used, so the marker does not depend on any window under test, which may
  // already have gone.
  TestWindow marker;
  return guitest::DrainPosted(marker.CreateDialog("marker"));
}

// Runs the loop until a marker timer has ticked. A timer of a shorter period that were still
// alive would tick first: its source is due earlier, and its tick is queued before.
bool UntilMarkerTick(UINT marker_period_ms) {
  // The clock is a separate window with timer id 1. Its ticks cannot be confused with the ids the
  // tests watch on their own windows.
  TestWindow clock;
  const HWND hwnd = clock.CreateDialog("clock");
  bool ticked = false;
  clock.on_message = [&ticked](UINT msg, WPARAM, LPARAM, LRESULT*) {
    // Once set, ticked stays true. The handler returns false, so the message also goes on to
    // default handling.
    ticked = ticked || msg == WM_TIMER;
    return false;
  };
  // Short-circuit evaluation means no pumping happens if SetTimer does not return the id 1. The
  // result is false either when the timer is refused or when PumpUntil gives up.
  return SetTimer(hwnd, 1, marker_period_ms) == 1 && PumpUntil([&ticked] { return ticked; });
}

// These are private message ids above WM_USER. kRecordMessage and kSentRecord carry a Record
// pointer in lparam, which the handler that takes them must delete.
constexpr UINT kOpenNext = WM_USER + 0x01;
constexpr UINT kRecordMessage = WM_USER + 0x05;
constexpr UINT kSentRecord = WM_USER + 0x06;
constexpr UINT kPlainMessage = WM_USER + 0x07;

TEST_P(LoopTest, QuitEndsEveryNestedLoopInnermostFirstAndTheirWindowsGo) {
  LoopGuard guard;
  std::vector<int> returned;
  TestWindow windows[3];
  for (int level = 0; level < 3; ++level) {
    // level is captured by value because the loop variable changes. The window array and returned
    // are captured by reference.
    windows[level].on_message = [&, level](UINT msg, WPARAM, LPARAM, LRESULT*) {
      if (msg != kOpenNext) return false;
      // The third window posts the quit while all three modal loops are running, which is why
      // depth is 3.
      if (level == 2) {
        EXPECT_EQ(DuiLib::ModalDepth(), 3);
        PostQuitMessage(0);
        return true;
      }
      TestWindow& next = windows[level + 1];
      next.CreateDialog("level " + std::to_string(level + 2));
      next.PostMessage(kOpenNext);
      // This call blocks in a nested loop, so the push below runs only after the inner loop ends.
      next.ShowModal();
      returned.push_back(level + 1);
      return true;
    };
  }
  windows[0].CreateDialog("level 1");
  windows[0].PostMessage(kOpenNext);
  windows[0].ShowModal();
  returned.push_back(0);

  // Innermost first: level 1's handler pushes 2 when the third loop ends, level 0's handler pushes
  // 1, and the outer code pushes 0.
  EXPECT_EQ(returned, (std::vector<int>{2, 1, 0}));
  for (TestWindow& window : windows) {
    EXPECT_FALSE(IsWindow(window.GetHWND()));
    EXPECT_EQ(window.final_messages, 1);
  }
  // The quit message ended with the outermost loop: a new loop runs normally.
  TestWindow after;
  after.CreateDialog("after");
  // The close is queued before the loop starts. ShowModal returning 7 shows that no leftover quit
  // ended this loop first.
  after.Close(7);
  EXPECT_EQ(after.ShowModal(), 7u);
}

TEST_P(LoopTest, ACloseRequestIsHandledByTheInnerLoopAndUnwindsToTheOpener) {
  LoopGuard guard;
  TestWindow first;
  TestWindow second;
  bool first_gone_while_second_ran = false;
  UINT second_result = 0;
  first.on_message = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg != kOpenNext) return false;
    first.Close(1);  // handled later, by the loop below
    // The window still exists until a loop processes the queued close.
    EXPECT_TRUE(IsWindow(first.GetHWND()));
    second.CreateDialog("second");
    second.PostMessage(kOpenNext);
    second_result = second.ShowModal();
    return true;
  };
  second.on_message = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg != kOpenNext) return false;
    // This PumpUntil runs nested inside second's modal loop, so it is this inner loop that carries
    // out first's close.
    PumpUntil([&] { return !IsWindow(first.GetHWND()); });
    first_gone_while_second_ran = !IsWindow(first.GetHWND());
    second.Close(5);
    return true;
  };
  first.CreateDialog("first");
  first.PostMessage(kOpenNext);
  // ShowModal returns only after second's loop ends. By then its own window has gone, so it yields
  // the code given to Close.
  EXPECT_EQ(first.ShowModal(), 1u);  // its window was already gone: it ends at once
  EXPECT_TRUE(first_gone_while_second_ran);
  EXPECT_EQ(second_result, 5u);
  EXPECT_EQ(first.final_messages, 1);
}

TEST_P(LoopTest, TimersTickWithTheirIdUntilKilledAndDieWithTheirWindow) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("timers");
  std::vector<WPARAM> ticks;
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
    if (msg == WM_TIMER) ticks.push_back(wparam);
    return false;
  };
  // SetTimer returns the id it was given. The next line shows that id 0 is refused with 0.
  EXPECT_EQ(SetTimer(hwnd, 0x422, 15), 0x422u);
  EXPECT_EQ(SetTimer(hwnd, 0, 15), 0u);
  ASSERT_TRUE(PumpUntil([&] { return ticks.size() >= 3; }));
  for (WPARAM id : ticks) EXPECT_EQ(id, 0x422u);
  EXPECT_TRUE(KillTimer(hwnd, 0x422));
  // A second kill of the same id reports false.
  EXPECT_FALSE(KillTimer(hwnd, 0x422));
  const size_t after_kill = ticks.size();
  // The 60 ms marker is longer than the killed 15 ms period, so a timer still alive would have
  // ticked before the marker did.
  ASSERT_TRUE(UntilMarkerTick(60));
  EXPECT_EQ(ticks.size(), after_kill);

  // A tick that is already waiting when its timer is killed is not delivered.
  SetTimer(hwnd, 0x411, 10);
  // Sleeping 30 ms against a 10 ms period makes the timer source due before the single
  // non-blocking iteration that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_main_context_iteration(nullptr, FALSE);  // the tick is queued here
  KillTimer(hwnd, 0x411);
  ASSERT_TRUE(UntilMarkerTick(30));
  EXPECT_EQ(ticks.size(), after_kill);

  SetTimer(hwnd, 0x40E, 10);
  // Destroying the window must take its timer with it. Setting a timer on the dead handle
  // afterwards returns 0.
  DestroyWindow(hwnd);
  ASSERT_TRUE(UntilMarkerTick(30));
  EXPECT_EQ(ticks.size(), after_kill);
  EXPECT_EQ(SetTimer(hwnd, 0x40E, 10), 0u);
}

TEST_P(LoopTest, TasksRunInTheWindowsTurnAndNeverForAWindowThatHasGone) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("tasks");
  std::vector<std::string> order;
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
    if (msg == kPlainMessage) order.push_back("message " + std::to_string(wparam));
    return false;
  };
  std::thread::id ran_on;
  // A message, then a task, then a message are queued for the same window. The expected order
  // shows that tasks share the window's queue.
  EXPECT_TRUE(PostMessageW(hwnd, kPlainMessage, 1, 0));
  EXPECT_TRUE(DuiLib::PostTask(hwnd, [&] {
    order.push_back("task");
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_TRUE(PostMessageW(hwnd, kPlainMessage, 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"message 1", "task", "message 2"}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Posted from a worker for a window that goes before its turn: dropped, never run.
  bool ran = false;
  bool posted = false;
  // The worker is joined before the window is destroyed, so its task is queued by then.
  std::thread worker([&] { posted = DuiLib::PostTask(hwnd, [&] { ran = true; }); });
  worker.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(DestroyWindow(hwnd));
  // Posting to a handle that has already gone is refused outright rather than queued.
  EXPECT_FALSE(DuiLib::PostTask(hwnd, [&] { ran = true; }));
  TestWindow other;
  const HWND marker_hwnd = other.CreateDialog("marker");
  bool marker = false;
  // The marker task is queued after the worker's task. Once it has run, the earlier task has had
  // its turn, so ran staying false means that task was dropped.
  EXPECT_TRUE(DuiLib::PostTask(marker_hwnd, [&] { marker = true; }));
  ASSERT_TRUE(PumpUntil([&] { return marker; }));
  EXPECT_FALSE(ran);
}

TEST_P(LoopTest, ATaskForAfterTheFirstPaintRunsOnlyOnceTheWindowHasBeenDrawn) {
  TestWindow window;
  std::vector<std::string> order;
  window.on_message = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
    // Only the first WM_PAINT is recorded, since the window may be painted more than once.
    if (msg == WM_PAINT && std::find(order.begin(), order.end(), "paint") == order.end()) {
      order.push_back("paint");
    }
    return false;
  };
  // Shown as it is created, as the program's first window is.
  const HWND hwnd = window.CreateDialog("first paint");
  EXPECT_TRUE(DuiLib::PostTaskAfterFirstPaint(hwnd, [&] { order.push_back("after paint"); }));
  ASSERT_TRUE(PumpUntil([&] { return !order.empty() && order.back() == "after paint"; }));
  // Only a real window is drawn, so only then must the paint come before the task.
  if (GetParam() == Backend::kReal) {
    EXPECT_EQ(order, (std::vector<std::string>{"paint", "after paint"}));
  } else {
    // Nothing is drawn: the task runs in its turn.
    EXPECT_EQ(order, (std::vector<std::string>{"after paint"}));
  }
  // Once drawn, in the window's turn.
  bool later = false;
  EXPECT_TRUE(DuiLib::PostTaskAfterFirstPaint(hwnd, [&] { later = true; }));
  ASSERT_TRUE(PumpUntil([&] { return later; }));

  // For a window that goes before it is drawn: never run; for one gone already: refused.
  TestWindow hidden;
  // Without WS_VISIBLE the window is never painted, so its task stays waiting until the window is
  // destroyed.
  const HWND hidden_hwnd = hidden.Create(nullptr, "hidden", ombrelwnd::kDialogStyle & ~WS_VISIBLE,
                                         ombrelwnd::kWindowExStyle);
  bool ran = false;
  const bool waiting = DuiLib::PostTaskAfterFirstPaint(hidden_hwnd, [&] { ran = true; });
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(DestroyWindow(hidden_hwnd));
  EXPECT_FALSE(DuiLib::PostTaskAfterFirstPaint(hidden_hwnd, [&] { ran = true; }));
  bool marker = false;
  EXPECT_TRUE(DuiLib::PostTask(hwnd, [&] { marker = true; }));
  ASSERT_TRUE(PumpUntil([&] { return marker; }));
  EXPECT_FALSE(ran);
}

TEST_P(LoopTest, AWindowlessTaskRunsOnTheUiThreadInTheQueuesTurn) {
  // From a worker, while no window exists.
  std::vector<std::string> order;
  std::thread::id ran_on;
  std::thread worker([&] {
    std::string text = "from a worker";
    // text is copied into the task because the worker's local is gone once the worker is joined,
    // before the UI thread runs the task.
    DuiLib::detail::PostUiTask([&order, &ran_on, text] {
      order.push_back(text);
      ran_on = std::this_thread::get_id();
    });
  });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 1; }));
  EXPECT_EQ(order[0], "from a worker");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // In turn with a window's messages.
  TestWindow window;
  const HWND hwnd = window.CreateDialog("windowless");
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
    if (msg == kPlainMessage) order.push_back("message " + std::to_string(wparam));
    return false;
  };
  EXPECT_TRUE(PostMessageW(hwnd, kPlainMessage, 1, 0));
  DuiLib::detail::PostUiTask([&] { order.push_back("task"); });
  EXPECT_TRUE(PostMessageW(hwnd, kPlainMessage, 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 4; }));
  // The first entry comes from the worker's task run in the first half of this test.
  EXPECT_EQ(order, (std::vector<std::string>{"from a worker", "message 1", "task", "message 2"}));
}

TEST_P(LoopTest, SendMessageRunsTheHandlerOnTheUiThreadAndReturnsItsResult) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("send");
  std::thread::id handled_on;
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    if (msg != kSentRecord) return false;
    handled_on = std::this_thread::get_id();
    // The handler takes back ownership of the record, so it is freed whether or not the send came
    // from another thread.
    std::unique_ptr<Record> record(reinterpret_cast<Record*>(lparam));
    *result = record->value + static_cast<LRESULT>(wparam);
    return true;
  };
  // From the UI thread: at once.
  EXPECT_EQ(SendMessageW(hwnd, kSentRecord, 1, std::make_unique<Record>(41)), 42);
  EXPECT_EQ(handled_on, std::this_thread::get_id());

  // From a worker: it waits while the UI thread runs the handler.
  std::atomic<LRESULT> result{-1};
  std::thread worker(
      [&] { result = SendMessageW(hwnd, kSentRecord, 2, std::make_unique<Record>(40)); });
  EXPECT_TRUE(PumpUntil([&] { return result.load() != -1; }));
  worker.join();
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
}

TEST_P(LoopTest, AStaleHandleIsRefusedAndItsRecordFreed) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("stale");
  int delivered = 0;
  window.on_message = [&](UINT msg, WPARAM, LPARAM lparam, LRESULT*) {
    if (msg != kRecordMessage) return false;
    delete reinterpret_cast<Record*>(lparam);
    ++delivered;
    return true;
  };
  // Records waiting for a window that goes are freed, never delivered.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(PostMessageW(hwnd, kRecordMessage, 0, std::make_unique<Record>(i)));
  EXPECT_EQ(Record::alive.load(), 3);
  // Destroying the window frees all three queued records without delivering them, which takes
  // alive from 3 to 0.
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(Record::alive.load(), 0);

  EXPECT_FALSE(IsWindow(hwnd));
  // A post or send to a gone handle fails, and the record passed with it is still freed, so alive
  // stays 0.
  EXPECT_FALSE(PostMessageW(hwnd, kRecordMessage, 0, std::make_unique<Record>(9)));
  EXPECT_FALSE(PostMessageW(hwnd, kRecordMessage, 0, 0));
  EXPECT_EQ(SendMessageW(hwnd, kRecordMessage, 0, std::make_unique<Record>(9)), 0);
  EXPECT_EQ(Record::alive.load(), 0);
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  RECT rect;
  EXPECT_FALSE(GetWindowRect(hwnd, &rect));
  EXPECT_FALSE(DestroyWindow(hwnd));
  // The lookup is by the class name LayerTestWnd and the title. A destroyed window must not be
  // found.
  EXPECT_EQ(FindWindowW("LayerTestWnd", "stale"), nullptr);
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(delivered, 0);

  // A new window never reuses an old handle.
  TestWindow next;
  // Same title, different handle. FindWindowW then finds only the new window.
  EXPECT_NE(next.CreateDialog("stale"), hwnd);
  EXPECT_EQ(FindWindowW("LayerTestWnd", "stale"), next.GetHWND());
}

TEST_P(LoopTest, ASenderWaitingForAWindowThatGoesGetsZero) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("goes");
  bool handled = false;
  window.on_message = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
    handled = handled || msg == kSentRecord;
    return false;
  };
  std::atomic<bool> started{false};
  std::atomic<LRESULT> result{-1};
  std::thread worker([&] {
    started = true;
    result = SendMessageW(hwnd, kSentRecord, 0, std::make_unique<Record>(1));
  });
  while (!started) std::this_thread::yield();
  // The UI thread sleeps without pumping, so the worker's send is still waiting when the window is
  // destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // not pumping: the send waits
  DestroyWindow(hwnd);
  worker.join();
  // The destroyed window answers the waiting sender with 0. The record is freed and the handler
  // never sees it.
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(handled);
  EXPECT_EQ(Record::alive.load(), 0);
}

TEST_P(LoopTest, WorkersPostingAndSendingWhileWindowsCloseLoseNoRecord) {
  constexpr int kWindows = 6;
  constexpr int kWorkers = 6;
  constexpr int kMessagesEach = 150;
  std::vector<std::unique_ptr<TestWindow>> windows;
  std::vector<HWND> handles;
  std::atomic<int> handled{0};
  for (int i = 0; i < kWindows; ++i) {
    windows.push_back(std::make_unique<TestWindow>());
    handles.push_back(windows.back()->CreateDialog("target " + std::to_string(i)));
    windows.back()->on_message = [&](UINT msg, WPARAM, LPARAM lparam, LRESULT* result) {
      if (msg != kRecordMessage && msg != kSentRecord) return false;
      delete reinterpret_cast<Record*>(lparam);  // the handler owns what reaches it
      ++handled;
      *result = 1;
      return true;
    };
  }
  std::atomic<int> finished{0};
  std::atomic<int> sends_answered{0};
  std::atomic<int> sends_dropped{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Each worker is seeded with its own index, so the targets it picks repeat from run to run.
      std::mt19937 random(w);
      for (int i = 0; i < kMessagesEach; ++i) {
        const HWND target = handles[random() % handles.size()];
        // Every third message is a send and the rest are posts. Only the sends are counted, as
        // answered or dropped.
        if (i % 3 == 0) {
          const LRESULT r = SendMessageW(target, kSentRecord, 0, std::make_unique<Record>(i));
          (r == 1 ? sends_answered : sends_dropped)++;
        } else {
          PostMessageW(target, kRecordMessage, 0, std::make_unique<Record>(i));
        }
      }
      ++finished;
    });
  }
  // The UI thread runs its loop and closes the windows one after another meanwhile.
  for (int i = 0; i < kWindows; ++i) {
    // Pumping 5 ms before each close lets some messages reach live windows, which the final
    // handled > 0 check requires.
    PumpFor(std::chrono::milliseconds(5));
    // Even-indexed windows go through Close and odd-indexed ones through DestroyWindow, so both
    // ways of ending are exercised under load.
    if (i % 2 == 0) {
      windows[i]->Close(1);
    } else {
      DestroyWindow(handles[i]);
    }
  }
  EXPECT_TRUE(PumpUntil([&] { return finished.load() == kWorkers; }));
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(DrainPosted());
  for (HWND hwnd : handles) EXPECT_FALSE(IsWindow(hwnd));
  // For i from 0 to 149, i % 3 == 0 holds 50 times, which is (150 + 2) / 3. Six workers therefore
  // make 300 sends.
  EXPECT_EQ(sends_answered + sends_dropped, kWorkers * ((kMessagesEach + 2) / 3));
  EXPECT_EQ(Record::alive.load(), 0);
  EXPECT_GT(handled.load(), 0);
}

TEST_P(LoopTest, AWindowWhoseObjectGoesFirstIsTakenDownWithoutCallingIt) {
  HWND hwnd = nullptr;
  {
    TestWindow window;
    hwnd = window.CreateDialog("short-lived");
    window.ShowWindow(true, false);
    // The record is still queued when the TestWindow object leaves scope at the closing brace.
    PostMessageW(hwnd, kRecordMessage, 0, std::make_unique<Record>(1));
  }
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(Record::alive.load(), 0);
  // The record was already freed, and nothing queued for the gone window is delivered later.
  ASSERT_TRUE(DrainPosted());  // the record was not left queued for the window
}

TEST_P(LoopTest, OwnedWindowsGoWithTheirOwner) {
  TestWindow owner;
  TestWindow owned;
  owner.CreateDialog("owner");
  owned.CreateDialog("owned", owner.GetHWND());
  EXPECT_EQ(GetWindowOwner(owned.GetHWND()), owner.GetHWND());
  const HWND owned_hwnd = owned.GetHWND();
  // Only the owner is destroyed. The owned window must go with it, and its object gets exactly one
  // final message and a cleared HWND.
  DestroyWindow(owner.GetHWND());
  EXPECT_FALSE(IsWindow(owned_hwnd));
  EXPECT_EQ(owned.final_messages, 1);
  EXPECT_EQ(owned.GetHWND(), nullptr);
}

}  // namespace
