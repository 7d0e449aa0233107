#pragma once

// Drives the program's own windows from a test: the program runs on the calling (UI) thread while
// a script runs on a driver thread, finds controls of the topmost window by name, clicks them
// through the real hit test, types, presses keys and waits on conditions. What the desktop
// supplies (message boxes, popup menus, connectivity) is answered through the layer's test hooks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

namespace guitest {

using namespace std::chrono_literals;

class Driver {
 public:
  // Runs `ui` (e.g. ombrelwnd::RunProgram) on the calling thread, which is the UI thread, while
  // `script` runs on a driver thread. When the script returns (or a check in it fails), the driver
  // posts the quit message, so every nested modal loop ends; returns ui's result. Message boxes the
  // program raises are answered IDOK at once and recorded; popup menus are answered through the
  // layer's chooser (ChooseMenuCommand below).
  static int Run(const std::function<int()>& ui, const std::function<void(Driver&)>& script);

  // Script-thread calls; each waits (bounded, default 20 s) and returns false on time-out.
  bool WaitForWindow(
      const std::string& window_class);  // a live, shown window of that class is the topmost
  bool WaitWindowGone(const std::string& window_class);
  HWND Window(const std::string& window_class);  // null when none
  bool Click(const std::string& control);        // in the topmost window, through the real hit test
  bool Type(const std::string& control,
            const std::string& text);  // focus that edit, replace its text by typing
  bool PressKey(unsigned gdk_keyval,
                bool shift = false);             // to the focused control of the topmost window
  std::string Text(const std::string& control);  // of the topmost window's control
  bool WaitUntil(const std::function<bool()>& condition_on_ui_thread,
                 std::chrono::milliseconds limit = 20s);
  void OnUi(const std::function<void()>& fn);  // runs on the UI thread (any loop depth) and waits
  bool WaitForMessageBox(std::string* text);   // the next message box's text, in order
  void ChooseMenuCommand(UINT_PTR command);    // the next popup menu answers this command
  std::string SavePng(
      const std::string& artifact_name);  // the topmost window, into the build's artifacts/
  void Quit();                            // posts the quit message

  // The class name of the topmost live, shown window ("" when none).
  std::string TopmostClass();
  // How long each waiting call waits.
  void SetWaitLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  // The tray: while Run runs, icons go to a tray of the driver's own, which records them.
  struct TrayIcon {
    bool has_image = false;
    std::string tooltip;
    std::vector<std::string> balloons;  // "title\ntext", in order
  };
  std::vector<TrayIcon> TrayIcons();  // the icons in the tray now, oldest first
  bool WaitForTrayIcon();             // at least one icon is in the tray
  // The newest icon reports a click (WM_LBUTTONDOWN, WM_RBUTTONUP, ...) as the desktop would;
  // false when there is no icon.
  bool ClickTray(unsigned mouse_message);
  // The answer of the connectivity check from now on (nothing: the machine's own).
  void SetConnected(std::optional<bool> connected);

  struct Shared;

 private:
  Driver();
  // The topmost window once it has `control` shown and enabled; null when the wait ran out.
  HWND WaitForUsable(const std::string& control);
  std::chrono::milliseconds limit_ = 20s;
  std::shared_ptr<Shared> shared_;
};

}  // namespace guitest
