#pragma once

// Window messages across threads, the quit message and window timers.
//
// One queue, attached to the UI thread's GLib main context, carries every posted and sent
// message, every timer tick and the quit message; the modal loops (CWindowWnd::ShowModal)
// dispatch it, also when nested inside a handler.
//
// Handles are checked on every use: a message for a window that has gone (or goes before the
// message is dispatched) is dropped. A message may carry a heap record: pass it as a
// std::unique_ptr and the layer frees it whenever the message cannot be delivered; once the
// window's HandleMessage has it, the record (in lParam) belongs to that handler, which frees it.
//
// Code on other threads (callbacks of the core) should keep the window's handle, not the window
// object: the handle stays safe to use after the window has gone, the object does not.
//
// PostMessageW: any thread; FALSE when the handle is not a live window.
// SendMessageW: on the UI thread the handler runs at once; from another thread the caller waits
//   until the UI thread has run the handler (a handler that runs a modal loop keeps it waiting
//   until that loop ends). The result is 0 when the window is gone before its handler ran,
//   also when it goes while the sender waits.
// SetTimer / KillTimer: UI thread only; WM_TIMER (wParam = the id) comes through the queue, at
//   most one tick of a timer waiting at a time; a killed timer's waiting tick is dropped.

#include <cstddef>
#include <functional>
#include <memory>

#include "gui/platform/win_types.h"

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Ends every running modal loop, innermost first (see CWindowWnd::ShowModal).
void PostQuitMessage(int exit_code);

// Starts (or restarts) timer `id` of the window; returns `id`, or 0 when refused (stale handle,
// id 0, not on the UI thread). Periods below 10 ms count as 10 ms.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, std::nullptr_t timer_proc = nullptr);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

namespace DuiLib {
namespace detail {
using RecordFree = void (*)(LPARAM);
BOOL PostRecord(HWND hwnd, UINT msg, WPARAM wparam, LPARAM record, RecordFree free_record);
LRESULT SendRecord(HWND hwnd, UINT msg, WPARAM wparam, LPARAM record, RecordFree free_record);
// Runs `task` on the UI thread in the queue's turn, with no window to wait for: in whichever
// loop dispatches the queue (a modal loop's, a system dialog's), even when no window exists.
// Any thread. For the layer's test hooks.
void PostUiTask(std::function<void()> task);
template <typename T>
void FreeRecord(LPARAM record) {
  delete reinterpret_cast<T*>(record);
}
}  // namespace detail

// True on the thread that runs the windows (the first one that opened the display or created a
// window).
bool IsUiThread();

// How many modal loops are running now.
int ModalDepth();

// Runs the UI thread's loop once, not waiting when nothing is ready; true when something ran.
// For code that must let messages through without a modal loop of its own (tests, start-up).
bool PumpMessages();

// Runs `task` on the UI thread in the window's turn, after what was posted to it before, unless
// the window has gone by then; false (and `task` dropped) when it has gone already. Any thread.
// Posted from InitWindow, it runs once the loop turns: after the window has been shown, but
// before it is drawn (the loop runs posted work ahead of drawing).
bool PostTask(HWND hwnd, std::function<void()> task);

// PostMessageW for work that comes back turn after turn (no record): the message joins the
// queue only once the loop has drawn what waits to be drawn and handled what the user did, so
// a window busy with such turns still repaints between them. Any thread.
BOOL PostMessageAfterDrawing(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// As PostTask, but the task waits until the window has first been drawn on the screen (a window
// without a native window counts as drawn): for work that must not hold up the window's first
// appearance. UI thread only; false (and `task` dropped) when the window has gone. A window never
// shown never runs it.
bool PostTaskAfterFirstPaint(HWND hwnd, std::function<void()> task);

}  // namespace DuiLib

template <typename T>
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, std::unique_ptr<T> record) {
  return DuiLib::detail::PostRecord(hwnd, msg, wparam, reinterpret_cast<LPARAM>(record.release()),
                                    &DuiLib::detail::FreeRecord<T>);
}

template <typename T>
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, std::unique_ptr<T> record) {
  return DuiLib::detail::SendRecord(hwnd, msg, wparam, reinterpret_cast<LPARAM>(record.release()),
                                    &DuiLib::detail::FreeRecord<T>);
}
