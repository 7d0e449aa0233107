#pragma once

// The registry of the program's open windows: one slot per kind of window, pointing at the
// one open window of that kind (null when none), so that a kind is never opened twice, other
// windows can reach it, and quitting can close it. The windows live on the stack of the Show
// operation that runs their modal loop; each window clears its own slot when its native window
// has gone (OnFinalMessage). UI thread only.

namespace ombrelwnd {

class MainWnd;

class WindowManager {
 public:
  // Made on first use and kept for the rest of the run.
  static WindowManager* Instance();

  virtual ~WindowManager() = default;

  // Runs the main window modally, centred; returns when it has ended. Does nothing when the
  // main window is open already.
  void ShowMainWnd();

  // Asks every registered window to close and clears its slot.
  void CloseAllWindows();

  MainWnd* main_wnd = nullptr;

 private:
  WindowManager() = default;
};

}  // namespace ombrelwnd
