#pragma once

// For tests only: reach into the layer as a test driver needs to. Nothing of the program
// includes this header. Input made here takes the same road as the X server's: a native window
// gets a GDK event that its own handlers turn into the window's messages, so the paint
// manager's hit test, the focus and the native text widgets all work as for a person; headless
// windows get the window messages those handlers would make.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

typedef struct _GtkWidget GtkWidget;

namespace DuiLib {

class CWindowWnd;
class CPaintManagerUI;

namespace testhooks {

// Any thread. Runs `fn` on the UI thread, inside whatever loop runs there now (also a nested
// modal loop or a system dialog's), and waits until it has run; on the UI thread it runs at
// once. `fn` must not start a modal loop of its own (post input for that: PostToUi).
void RunOnUi(const std::function<void()>& fn);
// Any thread. Queues `fn` for the UI thread and returns at once.
void PostToUi(std::function<void()> fn);

// The rest: UI thread only.

struct LiveWindow {
  HWND hwnd = nullptr;
  std::string class_name;
  bool visible = false;
};
// Every live window, in the order they were created.
std::vector<LiveWindow> LiveWindows();
// The topmost window: the newest live, shown window (windows are stacked in the order they
// are made); null when none is shown.
HWND TopmostWindow();
// The object behind a live window, and its paint manager when it is a skinned window; null
// otherwise.
CWindowWnd* WindowObject(HWND hwnd);
CPaintManagerUI* PaintManagerOf(HWND hwnd);
// The GTK window behind a window; null headless.
GtkWidget* NativeWidget(HWND hwnd);

// Presses and releases the left (or right) button at the centre of the visible, enabled
// control of that name. False (and nothing is sent) when there is no such control. Handlers
// run inside the call and may run modal loops: call it through PostToUi.
// `second_of_double`: the press is the second of a double click, as GTK reports one.
bool ClickControl(HWND hwnd, const std::string& control, bool right = false,
                  bool second_of_double = false);
// Presses and releases a key (a GDK key value) for the window's focused control, with Shift
// held when asked; key messages reach the window as they do for real keys.
bool PressKey(HWND hwnd, unsigned keyval, bool shift = false);
// Gives the edit of that name the focus (by a click on it), empties it and types `text` into
// it key by key (UTF-8; any character). False when there is no such edit.
bool TypeInto(HWND hwnd, const std::string& control, const std::string& text);

// Asks for a fresh frame of the window; `painted` runs (UI thread) once GTK has laid it out and
// painted it, at once for a headless window. False when the window is not live.
bool AfterNextPaint(HWND hwnd, std::function<void()> painted);
// Draws the window as it is on the screen (its native text widgets included) into a PNG file.
// Take it after a paint (AfterNextPaint), when GTK's layout is settled.
bool SaveWindowPng(HWND hwnd, const std::string& path);

// The answer of InternetGetConnectedState from now on: connected or not; nothing: the real one.
// Any thread.
void SetConnectivityAnswer(std::optional<bool> connected);

// Forgets a quit message that arrived while no modal loop ran (so the next loop would end at
// once), as between two tests.
void DiscardPendingQuit();

}  // namespace testhooks
}  // namespace DuiLib
