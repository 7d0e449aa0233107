/*
 * Runs the program's UI on the calling thread and a script on a second thread, linked through a
 * Shared block guarded by one mutex and condition variable. Hooks that Run installs answer message
 * boxes, popup menus and tray icons on the UI thread and record what they see in Shared; script
 * calls either wait on its condition variable or poll window state through OnUi. Actions on
 * controls are posted to the UI thread and followed by an empty OnUi, so the script goes on only
 * once the posted work has returned or entered a loop. After ui returns, Run keeps the GLib loop
 * turning until the script ends, then removes leftover windows and every hook.
 */
#include "tests/support/gui_driver.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "gui/platform/dialogs.h"
#include "gui/platform/menu.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/tray.h"
#include "gui/platform/window.h"

namespace guitest {

namespace hooks = DuiLib::testhooks;
using Clock = std::chrono::steady_clock;

// What the UI thread's hooks record and the script thread reads.
struct Driver::Shared {
  // Guards every field below: the hooks take it on the UI thread, script calls on the driver
  // thread.
  std::mutex mutex;
  // Notified on each change to boxes or icons; WaitForMessageBox and WaitForTrayIcon wait on it.
  std::condition_variable changed;
  std::deque<std::string> boxes;  // message box texts not yet taken by WaitForMessageBox
  // Filled by ChooseMenuCommand and used front first, one answer per popup menu.
  std::deque<UINT_PTR> menu_answers;
  struct Icon {
    TrayIcon seen;
    // Kept from the icon's creation, so ClickTray can call it later on the UI thread.
    DuiLib::TrayClick on_click;
  };
  // Serials only grow and std::map orders by key, so iteration runs oldest to newest and rbegin is
  // the newest.
  std::map<int, Icon> icons;  // by serial, oldest first
  int next_icon = 1;
};

namespace {

// An icon of the driver's tray: it records what the program shows in it.
class RecordingTray : public DuiLib::TrayBackend {
 public:
  // The entry is made at once, so the icon shows in TrayIcons before any image or tooltip is set.
  RecordingTray(std::shared_ptr<Driver::Shared> shared, DuiLib::TrayClick on_click)
      : shared_(std::move(shared)) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    serial_ = shared_->next_icon++;
    shared_->icons[serial_].on_click = std::move(on_click);
    shared_->changed.notify_all();
  }
  // Once the last icon goes, WaitForTrayIcon waits again and ClickTray returns false.
  ~RecordingTray() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->icons.erase(serial_);
    shared_->changed.notify_all();
  }
  void SetIcon(GdkPixbuf* pixbuf) override {
    Update([&](Driver::TrayIcon& icon) { icon.has_image = pixbuf != nullptr; });
  }
  void SetTooltip(const std::string& text) override {
    Update([&](Driver::TrayIcon& icon) { icon.tooltip = text; });
  }
  void ShowBalloon(const std::string& title, const std::string& text, UINT, DWORD) override {
    Update([&](Driver::TrayIcon& icon) { icon.balloons.push_back(title + "\n" + text); });
  }

 private:
  // Applies the change to this icon's record under the mutex, then wakes waiters.
  template <typename F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    change(shared_->icons[serial_].seen);
    shared_->changed.notify_all();
  }

  std::shared_ptr<Driver::Shared> shared_;
  int serial_ = 0;
};

// Null when there is no topmost window, it has no paint manager, or it has no control of that
// name.
DuiLib::CControlUI* TopControl(const std::string& name) {
  DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(hooks::TopmostWindow());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

// A control counts only when it and every ancestor are visible and it is enabled; a null control
// never counts.
bool Usable(DuiLib::CControlUI* control) {
  for (DuiLib::CControlUI* c = control; c != nullptr; c = c->GetParent()) {
    if (!c->IsVisible()) return false;
  }
  return control != nullptr && control->IsEnabled();
}

// Keeps the timer alive; it only makes the blocking iteration in Run wake every 20 ms to check
// script_done.
gboolean Tick(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

// Private, so only Run makes a Driver, always with its hooks installed.
Driver::Driver() : shared_(std::make_shared<Shared>()) {}

int Driver::Run(const std::function<int()>& ui, const std::function<void(Driver&)>& script) {
  Driver driver;
  // Each hook holds its own copy, keeping Shared alive for as long as the hook does.
  std::shared_ptr<Shared> shared = driver.shared_;
  // Every box is answered IDOK at once, so a modal box never blocks the UI thread.
  DuiLib::SetMessageBoxHook([shared](HWND, const std::string& text, const std::string&, UINT) {
    std::cout << "message box: " << text << std::endl;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->boxes.push_back(text);
    shared->changed.notify_all();
    return IDOK;
  });
  DuiLib::SetPopupMenuChooser([shared](const std::vector<DuiLib::PopupMenuItem>&, POINT) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // With no queued answer the menu returns 0.
    if (shared->menu_answers.empty()) return UINT_PTR{0};
    const UINT_PTR command = shared->menu_answers.front();
    shared->menu_answers.pop_front();
    return command;
  });
  DuiLib::SetTrayBackendFactory([shared](DuiLib::TrayClick on_click) {
    return std::unique_ptr<DuiLib::TrayBackend>(new RecordingTray(shared, std::move(on_click)));
  });

  std::atomic<bool> script_done{false};
  // Captures locals by reference; Run joins this thread before returning, so they outlive it.
  std::thread script_thread([&] {
    try {
      // A failed ASSERT returns from the script early; the thread still sets script_done and posts
      // the quit.
      script(driver);
    } catch (const std::exception& e) {
      // Exceptions become test failures, so they never escape the thread and call std::terminate.
      ADD_FAILURE() << "the script threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the script threw";
    }
    script_done.store(true);
    // Ends every modal loop that still runs, innermost first.
    PostQuitMessage(0);
  });

  // Blocks until the program's loop ends, usually on the quit the script thread posts; afterwards
  // the loop keeps turning until script_done is set.
  const int result = ui();

  // The program may end before its script does: keep serving the script's calls meanwhile.
  const guint tick = g_timeout_add(20, Tick, nullptr);
  while (!script_done.load()) g_main_context_iteration(nullptr, TRUE);
  // By now script_done is set; this waits for the thread itself to end.
  script_thread.join();
  // With the script gone, the timer is removed and the non-blocking loop drains whatever events
  // remain.
  g_source_remove(tick);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Drops a quit left pending, such as the one the script thread posts after ui has already
  // returned.
  hooks::DiscardPendingQuit();
  // The program has ended: windows it left behind go too, newest first, so that the next
  // run starts with none.
  std::vector<hooks::LiveWindow> left = hooks::LiveWindows();
  for (auto it = left.rbegin(); it != left.rend(); ++it) DestroyWindow(it->hwnd);

  // Clearing the hooks releases their copies of shared.
  DuiLib::SetMessageBoxHook(nullptr);
  DuiLib::SetPopupMenuChooser(nullptr);
  DuiLib::SetTrayBackendFactory(nullptr);
  // nullopt hands the connectivity check back to the machine's own answer.
  hooks::SetConnectivityAnswer(std::nullopt);
  return result;
}

bool Driver::WaitUntil(const std::function<bool()>& condition_on_ui_thread,
                       std::chrono::milliseconds limit) {
  // The condition is always checked at least once, so a limit of 0 still checks once.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool holds = false;
    // Evaluated on the UI thread, where window state is read without racing the program.
    OnUi([&] { holds = condition_on_ui_thread(); });
    if (holds) return true;
    if (Clock::now() >= deadline) return false;
    // Nothing tells the script thread when a window changes; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

void Driver::OnUi(const std::function<void()>& fn) { hooks::RunOnUi(fn); }

std::string Driver::TopmostClass() {
  std::string name;
  OnUi([&] {
    const HWND top = hooks::TopmostWindow();
    for (const hooks::LiveWindow& window : hooks::LiveWindows()) {
      if (window.hwnd == top) name = window.class_name;
    }
  });
  return name;
}

bool Driver::WaitForWindow(const std::string& window_class) {
  const bool shown = WaitUntil(
      [&] {
        const HWND top = hooks::TopmostWindow();
        for (const hooks::LiveWindow& window : hooks::LiveWindows()) {
          // Only the topmost window counts; a window of that class behind another does not.
          if (window.hwnd == top && window.class_name == window_class) return true;
        }
        return false;
      },
      limit_);
  // Prints what was topmost instead, so a failing test shows what the screen held.
  if (!shown) std::cout << "waited for " << window_class << ", topmost: " << TopmostClass() << "\n";
  return shown;
}

bool Driver::WaitWindowGone(const std::string& window_class) {
  return WaitUntil(
      [&] {
        for (const hooks::LiveWindow& window : hooks::LiveWindows()) {
          // Any live window of the class keeps the wait going, whether topmost or not.
          if (window.class_name == window_class) return false;
        }
        return true;
      },
      limit_);
}

HWND Driver::Window(const std::string& window_class) {
  HWND found = nullptr;
  OnUi([&] {
    for (const hooks::LiveWindow& window : hooks::LiveWindows()) {
      // With several windows of the class, the last one listed wins.
      if (window.class_name == window_class) found = window.hwnd;
    }
  });
  return found;
}

HWND Driver::WaitForUsable(const std::string& control) {
  HWND target = nullptr;
  if (!WaitUntil(
          [&] {
            // Taken on each try, so the returned window is the one in which the control was found
            // usable.
            target = hooks::TopmostWindow();
            return Usable(TopControl(control));
          },
          limit_)) {
    std::cout << "no usable control " << control << " in " << TopmostClass() << "\n";
    return nullptr;
  }
  return target;
}

bool Driver::Click(const std::string& control) {
  const HWND target = WaitForUsable(control);
  if (target == nullptr) return false;
  // The click's handler may run a modal loop: it runs by itself, and the script goes on once
  // the handler has returned or its loop has started.
  hooks::PostToUi([target, control] { hooks::ClickControl(target, control); });
  OnUi([] {});
  return true;
}

bool Driver::Type(const std::string& control, const std::string& text) {
  const HWND target = WaitForUsable(control);
  if (target == nullptr) return false;
  // Shared with the posted task. It stays -1 if the task has not run when OnUi returns, and only 0
  // counts as failure, so Type then returns true.
  auto typed = std::make_shared<std::atomic<int>>(-1);
  hooks::PostToUi([target, control, text, typed] {
    typed->store(hooks::TypeInto(target, control, text) ? 1 : 0);
  });
  OnUi([] {});
  return typed->load() != 0;
}

bool Driver::PressKey(unsigned gdk_keyval, bool shift) {
  // As in Type: -1, a task that has not run yet, counts as pressed.
  auto pressed = std::make_shared<std::atomic<int>>(-1);
  hooks::PostToUi([gdk_keyval, shift, pressed] {
    pressed->store(hooks::PressKey(hooks::TopmostWindow(), gdk_keyval, shift) ? 1 : 0);
  });
  OnUi([] {});
  return pressed->load() != 0;
}

std::string Driver::Text(const std::string& control) {
  std::string text;
  OnUi([&] {
    // An empty result looks the same whether the control is missing or its text is empty.
    if (DuiLib::CControlUI* found = TopControl(control)) text = found->GetText();
  });
  return text;
}

bool Driver::WaitForMessageBox(std::string* text) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // The predicate is checked before waiting, so a box raised before this call is returned at once.
  if (!shared_->changed.wait_for(lock, limit_, [&] { return !shared_->boxes.empty(); })) {
    return false;
  }
  // With a null text the box is still taken from the queue.
  if (text != nullptr) *text = shared_->boxes.front();
  shared_->boxes.pop_front();
  return true;
}

void Driver::ChooseMenuCommand(UINT_PTR command) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Queued, so n calls answer the next n menus in order.
  shared_->menu_answers.push_back(command);
}

std::string Driver::SavePng(const std::string& artifact_name) {
  const std::filesystem::path folder(OMBREL_ARTIFACTS_DIR);
  std::error_code error;
  // An error here is ignored; if the folder is still missing, SaveWindowPng fails and "" is
  // returned.
  std::filesystem::create_directories(folder, error);
  std::string name = artifact_name;
  // "shot" becomes "shot.png"; "shot.png" stays as it is.
  if (std::filesystem::path(name).extension() != ".png") name += ".png";
  const std::string path = (folder / name).string();
  // Taken after GTK has laid the window out and painted it.
  auto painted = std::make_shared<std::atomic<bool>>(false);
  HWND top = nullptr;
  OnUi([&] {
    top = hooks::TopmostWindow();
    // Registered on the UI thread before the wait starts, so a paint right after cannot be missed.
    if (top != nullptr) hooks::AfterNextPaint(top, [painted] { painted->store(true); });
  });
  // "" when no window is topmost or no paint came within the limit.
  if (top == nullptr || !WaitUntil([&] { return painted->load(); }, limit_)) return "";
  bool saved = false;
  // Saves the window found above, even if another has since become topmost.
  OnUi([&] { saved = hooks::SaveWindowPng(top, path); });
  if (!saved) return "";
  std::cout << "artifact: " << path << std::endl;
  return path;
}

void Driver::Quit() { PostQuitMessage(0); }

std::vector<Driver::TrayIcon> Driver::TrayIcons() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<TrayIcon> out;
  // Copies under the lock, so later hook calls don't change what the caller holds.
  for (const auto& [serial, icon] : shared_->icons) out.push_back(icon.seen);
  return out;
}

bool Driver::WaitForTrayIcon() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // True at once when an icon already exists.
  return shared_->changed.wait_for(lock, limit_, [&] { return !shared_->icons.empty(); });
}

bool Driver::ClickTray(unsigned mouse_message) {
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Gives false at once; the task checks again because the icon may be gone before it runs.
    if (shared->icons.empty()) return false;
  }
  hooks::PostToUi([shared, mouse_message] {
    DuiLib::TrayClick on_click;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->icons.empty()) return;
      // Copied out and called after the lock is released: the callback runs program code that may
      // add or remove icons, and those take this same mutex.
      on_click = shared->icons.rbegin()->second.on_click;
    }
    if (on_click) on_click(mouse_message);
  });
  OnUi([] {});
  return true;
}

void Driver::SetConnected(std::optional<bool> connected) {
  hooks::SetConnectivityAnswer(connected);
}

}  // namespace guitest
