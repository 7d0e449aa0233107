/*
 * Emulates a Win32 message queue on GLib's default main context. One process-wide Layer, guarded
 * by its mutex, holds the registered windows by serial (the serial is the HWND) and a deque of
 * queued messages. A custom GSource dispatches one message per GLib dispatch. Every post goes
 * through Enqueue, which refuses messages for unknown windows; a send from another thread blocks
 * on a SendSlot until DispatchOne delivers it or a drop completes it. Timers are GLib timeouts
 * that enqueue WM_TIMER, and the quit message only raises a flag that loops check.
 */
#include "gui/platform/message_loop.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "gui/platform/window_state.h"

namespace DuiLib {
namespace detail {
namespace {

// A sender waiting on another thread for its handler's result.
struct SendSlot {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  LRESULT result = 0;

  // The result is set under the lock and the notify comes after it, so the waiting sender sees
  // done and result together.
  void Complete(LRESULT value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      result = value;
    }
    done_cv.notify_all();
  }
};

struct QueuedMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  // Cleared once delivery starts, so a queued record is freed either by its handler or by Drop.
  RecordFree free_record = nullptr;  // set while the layer still owns the record in lparam
  std::shared_ptr<SendSlot> sender;
  uint64_t timer_serial = 0;   // non-zero for a timer tick
  std::function<void()> task;  // set for a task run in the window's turn (PostTask), or in
                               // the queue's with no window (PostUiTask)
  bool quit = false;

  // The message will not be delivered: free its record and release its sender with 0.
  void Drop() {
    // A sender blocked in SendRecord is woken with 0 here, so a dropped send does not leave it
    // waiting.
    if (free_record != nullptr && lparam != 0) free_record(lparam);
    free_record = nullptr;
    if (sender) sender->Complete(0);
    sender.reset();
  }
};

struct Layer {
  std::mutex mutex;  // guards windows, queue and next_serial
  std::map<uintptr_t, std::unique_ptr<WindowState>> windows;  // by serial: creation order
  std::deque<QueuedMessage> queue;
  uintptr_t next_serial = 0x10000;

  std::once_flag attach_once;
  std::once_flag claim_once;
  // Stored with release after ui_thread is written, so a thread that reads true with acquire sees
  // the claimed id.
  std::atomic<bool> ui_claimed{false};
  std::thread::id ui_thread;

  // UI thread only.
  bool quit_pending = false;
  // Count of nested modal loops; the quit flag is cleared only when this returns to zero.
  int modal_depth = 0;
  uint64_t next_timer_serial = 1;
};

// Never destroyed: worker threads may still post while the process exits.
Layer& L() {
  static Layer* layer = new Layer;
  return *layer;
}

uintptr_t Serial(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

bool HasWork() {
  std::lock_guard<std::mutex> lock(L().mutex);
  return !L().queue.empty();
}

// Queues a message for a live window (or the quit message); drops it when the window is gone.
bool Enqueue(QueuedMessage message) {
  AttachQueue();
  Layer& layer = L();
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(layer.mutex);
    // A quit is always queued, and so is a task without a window; anything else needs its window
    // to be registered at this moment.
    if (message.quit || (message.hwnd == nullptr && message.task) ||
        layer.windows.count(Serial(message.hwnd)) != 0) {
      layer.queue.push_back(std::move(message));
      queued = true;
    }
  }
  if (!queued) {
    // Dropping runs after the lock is released, so record destructors and woken senders run
    // without the layer's mutex held.
    message.Drop();
    return false;
  }
  // Wakes the context so QueuePrepare runs again and sees the new work, even when the post came
  // from another thread.
  g_main_context_wakeup(nullptr);
  return true;
}

void DispatchOne() {
  QueuedMessage message;
  {
    std::lock_guard<std::mutex> lock(L().mutex);
    if (L().queue.empty()) return;
    // Only one message is taken per dispatch, and the lock is released before it runs, so handlers
    // may post or send again.
    message = std::move(L().queue.front());
    L().queue.pop_front();
  }
  if (message.quit) {
    // The quit message reaches no window; it only raises the flag that modal loops poll.
    L().quit_pending = true;
    return;
  }
  if (message.hwnd == nullptr) {
    if (message.task) message.task();
    return;
  }
  WindowState* state = FindWindowState(message.hwnd);
  if (state == nullptr) {
    message.Drop();
    return;
  }
  if (message.task) {
    // A task posted to a window that is already being destroyed is dropped without running.
    if (!state->destroying) message.task();
    return;
  }
  if (message.timer_serial != 0) {
    auto timer = state->timers.find(message.wparam);
    // A tick queued before its timer was stopped or restarted no longer matches and is discarded.
    if (timer == state->timers.end() || timer->second.serial != message.timer_serial) return;
    timer->second.tick_waiting = false;
  }
  message.free_record = nullptr;  // the handler owns the record from here on
  const LRESULT result = Deliver(message.hwnd, message.msg, message.wparam, message.lparam);
  if (message.sender) message.sender->Complete(result);
}

gboolean QueuePrepare(GSource*, gint* timeout) {
  *timeout = -1;
  return HasWork();
}

gboolean QueueCheck(GSource*) { return HasWork(); }

gboolean QueueDispatch(GSource*, GSourceFunc, gpointer) {
  DispatchOne();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr, nullptr};

struct TimerKey {
  HWND hwnd;
  UINT_PTR id;
  uint64_t serial;
};

gboolean OnTimerTick(gpointer data) {
  const TimerKey* key = static_cast<TimerKey*>(data);
  WindowState* state = FindWindowState(key->hwnd);
  if (state == nullptr) return G_SOURCE_REMOVE;
  auto timer = state->timers.find(key->id);
  // A key whose timer is gone, or was restarted under a new serial, ends its source.
  if (timer == state->timers.end() || timer->second.serial != key->serial) return G_SOURCE_REMOVE;
  if (timer->second.tick_waiting) return G_SOURCE_CONTINUE;  // ticks do not pile up
  timer->second.tick_waiting = true;
  QueuedMessage tick;
  tick.hwnd = key->hwnd;
  tick.msg = WM_TIMER;
  tick.wparam = key->id;
  tick.timer_serial = key->serial;
  Enqueue(std::move(tick));
  return G_SOURCE_CONTINUE;
}

void FreeTimerKey(gpointer data) { delete static_cast<TimerKey*>(data); }

}  // namespace

void AttachQueue() {
  std::call_once(L().attach_once, [] {
    GSource* source = g_source_new(&queue_funcs, sizeof(GSource));
    // Handlers run nested modal loops; those must go on dispatching the queue.
    g_source_set_can_recurse(source, TRUE);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });
}

void ClaimUiThread() {
  std::call_once(L().claim_once, [] {
    // The first caller becomes the UI thread; later calls only make sure the queue is attached.
    L().ui_thread = std::this_thread::get_id();
    L().ui_claimed.store(true, std::memory_order_release);
  });
  AttachQueue();
}

HWND RegisterWindow(std::unique_ptr<WindowState> state) {
  std::lock_guard<std::mutex> lock(L().mutex);
  // Serials only grow, so the handle of a destroyed window never names a newer one.
  const uintptr_t serial = L().next_serial++;
  state->hwnd = reinterpret_cast<HWND>(serial);
  const HWND hwnd = state->hwnd;
  L().windows.emplace(serial, std::move(state));
  return hwnd;
}

WindowState* FindWindowState(HWND hwnd) {
  // Off the UI thread every lookup is null, so per-window state is only touched there.
  if (hwnd == nullptr || !IsUiThread()) return nullptr;
  std::lock_guard<std::mutex> lock(L().mutex);
  auto it = L().windows.find(Serial(hwnd));
  return it == L().windows.end() ? nullptr : it->second.get();
}

std::vector<HWND> LiveWindows() {
  std::vector<HWND> out;
  std::lock_guard<std::mutex> lock(L().mutex);
  for (const auto& [serial, state] : L().windows) out.push_back(state->hwnd);
  return out;
}

std::unique_ptr<WindowState> UnregisterWindow(HWND hwnd) {
  std::unique_ptr<WindowState> state;
  std::vector<QueuedMessage> dropped;
  {
    std::lock_guard<std::mutex> lock(L().mutex);
    auto it = L().windows.find(Serial(hwnd));
    if (it == L().windows.end()) return nullptr;
    state = std::move(it->second);
    L().windows.erase(it);
    auto& queue = L().queue;
    for (auto m = queue.begin(); m != queue.end();) {
      // Messages already queued for the window go with it; the quit message stays.
      if (!m->quit && m->hwnd == hwnd) {
        dropped.push_back(std::move(*m));
        m = queue.erase(m);
      } else {
        ++m;
      }
    }
  }
  // Record destructors and waking senders run outside the lock.
  for (QueuedMessage& message : dropped) message.Drop();
  for (auto& [id, timer] : state->timers) {
    // Removing a source also frees its TimerKey through FreeTimerKey.
    if (timer.source != 0) g_source_remove(timer.source);
  }
  state->timers.clear();
  return state;
}

bool QuitPending() { return L().quit_pending; }

void DiscardPendingQuit() {
  // Inside a modal loop a pending quit is kept for the loops around it.
  if (L().modal_depth == 0) L().quit_pending = false;
}

void EnterModalLoop() { ++L().modal_depth; }

void LeaveModalLoop() {
  // The outermost loop has nobody to pass the quit message on to: it ends there.
  if (--L().modal_depth == 0) L().quit_pending = false;
}

BOOL PostRecord(HWND hwnd, UINT msg, WPARAM wparam, LPARAM record, RecordFree free_record) {
  QueuedMessage message;
  message.hwnd = hwnd;
  message.msg = msg;
  message.wparam = wparam;
  message.lparam = record;
  message.free_record = free_record;
  return Enqueue(std::move(message)) ? TRUE : FALSE;
}

LRESULT SendRecord(HWND hwnd, UINT msg, WPARAM wparam, LPARAM record, RecordFree free_record) {
  // On the UI thread the handler runs at once, ahead of anything queued, since waiting on the slot
  // here would block the thread that must dispatch it.
  if (IsUiThread()) {
    if (FindWindowState(hwnd) == nullptr) {
      if (free_record != nullptr && record != 0) free_record(record);
      return 0;
    }
    return Deliver(hwnd, msg, wparam, record);
  }
  auto slot = std::make_shared<SendSlot>();
  QueuedMessage message;
  message.hwnd = hwnd;
  message.msg = msg;
  message.wparam = wparam;
  message.lparam = record;
  message.free_record = free_record;
  message.sender = slot;
  // A refused send has already been dropped, which freed its record.
  if (!Enqueue(std::move(message))) return 0;
  std::unique_lock<std::mutex> lock(slot->mutex);
  // Returns once DispatchOne delivers, or once UnregisterWindow drops the message and completes
  // the slot with 0.
  slot->done_cv.wait(lock, [&] { return slot->done; });
  return slot->result;
}

void PostUiTask(std::function<void()> task) {
  if (!task) return;
  QueuedMessage message;
  message.task = std::move(task);
  Enqueue(std::move(message));
}

}  // namespace detail

bool IsUiThread() {
  return detail::L().ui_claimed.load(std::memory_order_acquire) &&
         detail::L().ui_thread == std::this_thread::get_id();
}

int ModalDepth() { return detail::L().modal_depth; }

bool PumpMessages() {
  if (!IsUiThread()) return false;
  // One non-blocking iteration; true when a source was dispatched.
  return g_main_context_iteration(nullptr, FALSE) != FALSE;
}

BOOL PostMessageAfterDrawing(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (hwnd == nullptr) return FALSE;
  struct Pending {
    HWND hwnd;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  // Just below the frame clock's drawing: what is drawn and what the user does go first, any
  // other idle work after. A window gone meanwhile drops the message when it is posted.
  g_idle_add_full(
      GDK_PRIORITY_REDRAW + 1,
      [](gpointer data) -> gboolean {
        const Pending* pending = static_cast<Pending*>(data);
        PostMessageW(pending->hwnd, pending->msg, pending->wparam, pending->lparam);
        return G_SOURCE_REMOVE;
      },
      new Pending{hwnd, msg, wparam, lparam},
      [](gpointer data) { delete static_cast<Pending*>(data); });
  return TRUE;
}

bool PostTask(HWND hwnd, std::function<void()> task) {
  if (!task) return false;
  detail::QueuedMessage message;
  message.hwnd = hwnd;
  message.task = std::move(task);
  return detail::Enqueue(std::move(message));
}

}  // namespace DuiLib

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DuiLib::detail::PostRecord(hwnd, msg, wparam, lparam, nullptr);
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DuiLib::detail::SendRecord(hwnd, msg, wparam, lparam, nullptr);
}

void PostQuitMessage(int exit_code) {
  DuiLib::detail::QueuedMessage message;
  message.quit = true;
  message.msg = WM_QUIT;
  message.wparam = static_cast<WPARAM>(exit_code);
  DuiLib::detail::Enqueue(std::move(message));
}

namespace DuiLib::detail {

UINT_PTR StartTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms) {
  WindowState* state = FindWindowState(hwnd);
  if (state == nullptr || id == 0) return 0;
  TimerState& timer = state->timers[id];
  // Restarting an id removes the old source and takes a new serial, so a tick already queued for
  // the old run is dropped in DispatchOne.
  if (timer.source != 0) g_source_remove(timer.source);
  timer.serial = L().next_timer_serial++;
  timer.tick_waiting = false;
  // Intervals under 10 ms are raised to 10, so 0 ticks every 10 ms.
  timer.source = g_timeout_add_full(G_PRIORITY_DEFAULT, std::max<UINT>(elapse_ms, 10), OnTimerTick,
                                    new TimerKey{hwnd, id, timer.serial}, FreeTimerKey);
  return id;
}

BOOL StopTimer(HWND hwnd, UINT_PTR id) {
  WindowState* state = FindWindowState(hwnd);
  if (state == nullptr) return FALSE;
  auto timer = state->timers.find(id);
  if (timer == state->timers.end()) return FALSE;
  // Erasing the timer also makes any tick still queued for it fail the lookup in DispatchOne.
  if (timer->second.source != 0) g_source_remove(timer->second.source);
  state->timers.erase(timer);
  return TRUE;
}

}  // namespace DuiLib::detail

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, std::nullptr_t) {
  return DuiLib::detail::StartTimer(hwnd, id, elapse_ms);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) { return DuiLib::detail::StopTimer(hwnd, id); }
