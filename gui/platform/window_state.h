#pragma once

// Inside the window layer only: what it keeps for each live window, and the registry that turns
// handles into that state. Handle values are serial numbers that are never reused, so a stale
// handle cannot name a newer window. Everything here runs on the UI thread, except where a
// function says otherwise.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

typedef struct _cairo cairo_t;

namespace DuiLib {

class CWindowWnd;
class NativeWindow;

namespace detail {

struct TimerState {
  uint64_t serial = 0;  // tells a restarted timer from the one a waiting tick was made for
  unsigned source = 0;  // the GLib source that ticks it
  bool tick_waiting = false;
};

struct WindowState {
  HWND hwnd = nullptr;
  CWindowWnd* wnd =
      nullptr;  // the object whose HandleMessage gets the messages; null once detached
  std::string class_name;
  std::string title;
  DWORD style = 0;
  DWORD ex_style = 0;
  HWND owner = nullptr;
  RECT rect;          // screen coordinates; windows have no frame, so also the client area
  RECT restore_rect;  // where a maximised window goes back to
  SIZE min_size;      // the smallest size the window may be given (0: no bound)
  bool destroying = false;
  bool shown_once = false;
  std::unique_ptr<NativeWindow> native;  // null for a window built without a display
  std::map<UINT_PTR, TimerState> timers;
  cairo_t* paint_context = nullptr;  // set while WM_PAINT from the native window runs

  WindowState();
  ~WindowState();
};

// Adds a window to the registry and gives it its handle.
HWND RegisterWindow(std::unique_ptr<WindowState> state);
// The state of a live window, or null (stale handle, or not the UI thread).
WindowState* FindWindowState(HWND hwnd);
// The live windows in creation order.
std::vector<HWND> LiveWindows();

// Takes a window out of the registry: its handle goes stale at once and the messages waiting
// for it are dropped (records freed, senders get 0). Returns its state for the caller to end.
std::unique_ptr<WindowState> UnregisterWindow(HWND hwnd);

// Runs one message through the shadow and the window's own handler; 0 when the handle is stale.
LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Ends a window: owned windows first, then WM_DESTROY, the native window, WM_NCDESTROY; the
// handle goes stale, its waiting messages are dropped (records freed, senders get 0), and the
// object gets OnFinalMessage. A window whose object has gone (wnd null) goes the same way, with
// only the shadow seeing its messages. False when the window is gone or already going.
bool DestroyWindowState(HWND hwnd);

// The quit message: set when it is dispatched, cleared when the outermost modal loop has ended.
bool QuitPending();
// Tests: forgets a quit message that arrived while no modal loop ran.
void DiscardPendingQuit();
void EnterModalLoop();
void LeaveModalLoop();

// The native window's drawing context while its WM_PAINT runs, else null.
cairo_t* PaintContext(HWND hwnd);
// Asks for a redraw of the client area (all of it when `rect` is null).
void InvalidateWindow(HWND hwnd, const RECT* rect);
void SetWindowTooltip(HWND hwnd, const std::string& text);
// Device pixels per layout pixel of the window's screen (GDK_SCALE); 1 for a window without a
// native window.
int WindowScaleFactor(HWND hwnd);
// Lets the user drag the window with the mouse button that is down now (native windows only).
void BeginWindowDrag(HWND hwnd);
// Sides of a window; a corner is two of them.
enum ResizeEdge : unsigned { kEdgeLeft = 1, kEdgeTop = 2, kEdgeRight = 4, kEdgeBottom = 8 };
// Lets the user resize the window from `edges` with the mouse button that is down now (native
// windows only); the window reports its new sizes with WM_SIZE and the end with WM_EXITSIZEMOVE.
void BeginWindowResize(HWND hwnd, unsigned edges);
// The pointer over the window shows the resize cursor of `edges`, or the usual one for 0.
void SetWindowResizeCursor(HWND hwnd, unsigned edges);
// The smallest size the user or SetWindowPos may give the window; 0 on a side: no bound.
void SetWindowMinSize(HWND hwnd, SIZE size);
// Ends the mouse capture when `hwnd` holds it (WM_CAPTURECHANGED to it); else does nothing.
void DropCapture(HWND hwnd);
// Key state for GetKeyState, kept in step with the modifier state of real input events.
void SetKeyDown(int virtual_key, bool down);
// True while a message made from a real input event is being delivered.
bool DeliveringNativeInput();

// Makes sure the queue is attached to the main context (any thread).
void AttachQueue();
// Makes the calling thread the UI thread unless one has been chosen already.
void ClaimUiThread();

}  // namespace detail
}  // namespace DuiLib
