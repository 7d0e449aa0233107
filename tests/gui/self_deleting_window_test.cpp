// Heap windows that free themselves: a window closed while its own handler is still running
// (a command that runs a modal dialog, in which the window is closed) is freed only once that
// handler has returned; a window that frees itself inside a handler is not touched again.
// Headless, so the sanitizer build checks the memory.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/platform/window.h"
#include "test_window.h"

namespace {

using guitest::TestWindow;
using namespace DuiLib;

// Frees itself after its final message, as the popup menus do; says when it went.
class HeapWindow : public TestWindow {
 public:
  explicit HeapWindow(std::vector<std::string>* events) : events_(events) {}
  ~HeapWindow() override { events_->push_back("freed"); }

 protected:
  void OnFinalMessage(HWND hwnd) override {
    TestWindow::OnFinalMessage(hwnd);
    delete this;
  }

 private:
  std::vector<std::string>* events_;
};

class SelfDeletingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHeadless(true); }
  void TearDown() override { SetHeadless(false); }
};

TEST_F(SelfDeletingWindowTest, IsFreedAfterTheHandlerThatRanAModalDialogInWhichItClosed) {
  std::vector<std::string> events;
  auto* menu = new HeapWindow(&events);
  const HWND hwnd = menu->CreateDialog("菜单");
  ASSERT_NE(hwnd, nullptr);
  menu->on_notify = [&events, menu, hwnd](TNotifyUI& msg) {
    if (msg.sType != "itemclick") return;
    TestWindow dialog;
    ASSERT_NE(dialog.CreateDialog("对话框", hwnd), nullptr);
    // The menu loses the focus to the dialog and closes while the dialog's loop runs.
    PostMessageW(hwnd, WM_CLOSE, IDOK, 0);
    PostMessageW(dialog.GetHWND(), WM_CLOSE, IDOK, 0);
    dialog.ShowModal();
    events.push_back(IsWindow(hwnd) ? "dialog ended, menu open" : "dialog ended, menu closed");
    // What a menu does after its command: close itself, and the base's notification handling.
    menu->Close(IDOK);
  };
  menu->ShowWindow();
  // By handle: the object is gone once the press has been handled.
  const RECT pos = menu->Find("channelItem_C01")->GetPos();
  const LPARAM where = MAKELPARAM((pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2);
  SendMessageW(hwnd, WM_LBUTTONDOWN, 0, where);
  events.push_back("click handled");
  SendMessageW(hwnd, WM_LBUTTONUP, 0, where);
  EXPECT_EQ(events,
            (std::vector<std::string>{"dialog ended, menu closed", "freed", "click handled"}));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(SelfDeletingWindowTest, ClosedOutsideAnyHandlerIsFreedAtOnce) {
  std::vector<std::string> events;
  auto* window = new HeapWindow(&events);
  const HWND hwnd = window->CreateDialog("菜单");
  ASSERT_NE(hwnd, nullptr);
  DestroyWindow(hwnd);
  EXPECT_EQ(events, std::vector<std::string>{"freed"});
}

TEST_F(SelfDeletingWindowTest, AWindowThatDeletesItselfInsideAHandlerIsNotTouchedAgain) {
  std::vector<std::string> events;
  auto* window = new HeapWindow(&events);
  const HWND hwnd = window->CreateDialog("菜单");
  ASSERT_NE(hwnd, nullptr);
  window->on_message = [window](UINT msg, WPARAM, LPARAM, LRESULT* result) {
    if (msg != WM_USER + 1) return false;
    *result = 7;
    // Taken down quietly by its destructor: no final message, and no frame touches it again.
    delete window;
    return true;
  };
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 0, 0), 7);
  EXPECT_EQ(events, std::vector<std::string>{"freed"});
  EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
