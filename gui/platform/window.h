#pragma once

// Top-level windows: one GTK window each (undecorated; the skin draws the title bar), or no
// native window at all when the layer runs without a display (see SetHeadless), in which case
// everything but the pixels on a screen works the same. UI thread only, except where noted.
// Titles and class names are UTF-8.

#include <memory>
#include <string>

#include "gui/platform/message_loop.h"
#include "gui/platform/shadow.h"
#include "gui/platform/win_types.h"

namespace DuiLib {

class CWindowWnd {
 public:
  CWindowWnd();
  // A window whose object goes while its native window is still there is taken down quietly:
  // its handle goes stale and its waiting messages are dropped, but no handler of the (already
  // destroyed) object runs.
  virtual ~CWindowWnd();
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  HWND GetHWND() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }

  // Makes the window and sends it WM_CREATE. CW_USEDEFAULT for the size takes the size that
  // WM_CREATE's handler gives it (a skin's), for the position centres it on the screen. With
  // WS_VISIBLE the window is shown afterwards. Returns null (and no window exists) when not on
  // the UI thread or when WM_CREATE's handler returns -1.
  HWND Create(HWND owner, const std::string& title, DWORD style, DWORD ex_style,
              int x = CW_USEDEFAULT, int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT,
              int cy = CW_USEDEFAULT);

  // Centres the window over its owner, or over the screen's work area when it has none.
  void CenterWindow();

  // Shows the window and runs a modal loop until the window is destroyed or the quit message
  // arrives; on the quit message every enclosing ShowModal ends as well, innermost first, and a
  // loop that ends that way destroys its window before it returns (its object is still whole,
  // so OnFinalMessage runs as usual). Returns the code given to the Close that closed the
  // window, 0 otherwise; returns at once when there is no window.
  UINT ShowModal();

  void ShowWindow(bool show = true, bool take_focus = true);

  // Asks the window to close: WM_CLOSE with wParam `ret` is posted, so the window goes when the
  // running loop gets to it (the caller's handler finishes first).
  void Close(UINT ret = IDOK);

  LRESULT SendMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
  BOOL PostMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);

 protected:
  virtual const char* GetWindowClassName() const = 0;
  // Every message of the window. The default: WM_CLOSE destroys the window; others give 0.
  virtual LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam);
  // After the window's last message (WM_NCDESTROY); the handle is already stale. While a
  // message is still being handled by the object further up the stack (say, a command that ran
  // a modal dialog in which the window was closed), the call waits until that handling has
  // returned, so a window that deletes itself here never does so under its own feet.
  virtual void OnFinalMessage(HWND hwnd);

  // Takes the window down quietly (see the destructor); derived destructors call it first so
  // that no message reaches a half-destroyed object.
  void DetachWindow();

  HWND m_hWnd = nullptr;

 private:
  friend LRESULT DispatchToObject(CWindowWnd* wnd, HWND hwnd, UINT msg, WPARAM wparam,
                                  LPARAM lparam);
  friend void FinishObject(CWindowWnd* wnd, HWND hwnd);
  // How deep the object is being dispatched to, and a final message that waits for that to
  // end. Shared with the dispatch frames so that they can tell when the object went anyway.
  struct Dispatch {
    bool object_alive = true;
    int depth = 0;
    bool final_pending = false;
    HWND final_hwnd = nullptr;
  };
  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
  UINT close_code_ = 0;
};

// Windows built after SetHeadless(true) get no native window even with a display open. Without
// a display (CPaintManagerUI::SetInstance not called or failed) every window is headless.
void SetHeadless(bool headless);
bool IsHeadless();

// The screen's work area (a fixed 1280 × 1024 when there is no display).
RECT GetWorkArea();

// What the drop shadow learns of the layer's windows (CWndShadow::SetParentInfo); installed by
// CPaintManagerUI::SetInstance.
ShadowParentInfo* ShadowInfo();

}  // namespace DuiLib

// Window functions; every one checks its handle and does nothing (FALSE, 0, null) for a stale one.
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL DestroyWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int show_command);
// A size below the window's minimum (CPaintManagerUI::SetMinInfo) is raised to it.
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL SetForegroundWindow(HWND hwnd);
// The window that has the desktop's keyboard focus (the active one), or null when none has.
HWND GetForegroundWindow();
HWND GetWindowOwner(HWND hwnd);
// Only GWL_STYLE and GWL_EXSTYLE; the layer acts on WS_VISIBLE, WS_MAXIMIZE and WS_MINIMIZE
// through ShowWindow, lets the user resize a window with WS_THICKFRAME by its edges (see
// CPaintManagerUI::SetSizeBox), and keeps the other bits for the window to read back.
long GetWindowLongW(HWND hwnd, int index);
long SetWindowLongW(HWND hwnd, int index, long value);
// The first live window with that class name and title (a null argument matches any).
HWND FindWindowW(const char* class_name, const char* title);
// The mouse capture: while a window holds it, every mouse press, release and move of the user
// goes to that window (client coordinates of it, negative left of or above it), wherever the
// pointer is, over the program's other windows or outside them. It ends with ReleaseCapture,
// when the window hides or goes, when another window takes it, and when the desktop breaks the
// grab; the window that loses it gets WM_CAPTURECHANGED. SetCapture returns the window that had
// it (null: none); a stale handle takes nothing. A window not shown yet holds the capture from
// the call on and grabs the pointer on the screen once it is shown.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
// The pointer's position in screen coordinates (without a display: the last mouse message's).
BOOL GetCursorPos(POINT* point);
// Negative while the key is down, from the key messages the windows have received.
short GetKeyState(int virtual_key);
