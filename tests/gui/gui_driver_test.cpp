// The windows' test driver against a small window of its own: what a script does reaches the
// window through the real hit test, focus and text widgets, and the driver ends every loop.

#include "tests/support/gui_driver.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/platform/connectivity.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/menu.h"
#include "gui/platform/tray.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::Driver;
using guitest::TestWindow;

// The scripts below reach these controls only by the names given here: name_edit is a single-line
// Edit, chat_input a RichEdit, and nested_btn opens a second window in the nesting test.
constexpr const char* kSkin = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="360,300">
  <Font id="0" family="WenQuanYi Micro Hei" size="14" default="true"/>
  <VerticalLayout name="root" bkcolor="#FFFFFFFF" bordercolor="#FFDDDDDD" bordersize="1"
                  inset="12,12,12,12" childpadding="8">
    <Label name="title_label" height="24" text="驱动测试" textcolor="#FF333333"/>
    <Edit name="name_edit" height="36" bordercolor="#FFDDDDDD" bordersize="1" textpadding="6,8,6,8"/>
    <RichEdit name="chat_input" height="60" bordercolor="#FFDDDDDD" bordersize="1"/>
    <Button name="ok_btn" height="34" text="确定" bkcolor="#FF3FD1BE" textcolor="#FFFFFFFF"/>
    <Button name="nested_btn" height="34" text="再开一个" bordercolor="#FFDDDDDD" bordersize="1"/>
  </VerticalLayout>
</Window>)";

// The process id keeps copies of this program running at the same time from writing over each
// other's skin file; each test in one process rewrites the same file.
std::string SkinFile() {
  const std::string path =
      ::testing::TempDir() + "gui_driver_test_skin_" + std::to_string(getpid()) + ".xml";
  // The temporary stream is flushed and closed at the end of this statement, so the whole skin is
  // on disk before the path is returned.
  std::ofstream(path) << kSkin;
  return path;
}

class GuiDriverTest : public ::testing::Test {
 protected:
  // The global environment starts a private Xvfb; if that failed, every test here is skipped
  // rather than failed.
  void SetUp() override {
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
  }
};

// What the window saw of Enter: whether Shift was down each time.
struct EnterSeen {
  // Holds one entry for each WM_KEYDOWN of VK_RETURN, in the order they arrived.
  std::vector<bool> shift;
};

TEST_F(GuiDriverTest, ClicksTypingAndKeysReachTheWindowThroughItsControls) {
  const std::string skin = SkinFile();
  std::unique_ptr<TestWindow> window;
  EnterSeen enter;
  const int result = Driver::Run(
      [&] {
        window = std::make_unique<TestWindow>(skin, "DriverTestWnd");
        window->on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
          if (msg == WM_KEYDOWN && wparam == VK_RETURN) {
            // GetKeyState is negative when its high bit is set, meaning Shift was held while this
            // Enter was handled.
            enter.shift.push_back(GetKeyState(static_cast<int>(VK_SHIFT)) < 0);
          }
          // The hook only records, and returns false for every message.
          return false;
        };
        if (window->CreateDialog("driver") == nullptr) return -1;
        window->CenterWindow();
        // Adding 10 keeps a failed CreateDialog (-1) apart from a loop that ShowModal ended with
        // 0: a quit gives 0 + 10 = 10.
        return static_cast<int>(window->ShowModal()) + 10;
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("DriverTestWnd"));
        ASSERT_TRUE(d.Click("ok_btn"));
        EXPECT_TRUE(d.WaitUntil([&] { return window->Saw("click", "ok_btn"); }));

        // The mixed ASCII and CJK text checks that multibyte UTF-8 reaches the edit intact.
        ASSERT_TRUE(d.Type("name_edit", "ann 你好"));
        EXPECT_EQ(d.Text("name_edit"), "ann 你好");
        EXPECT_TRUE(d.WaitUntil([&] { return window->Saw("textchanged", "name_edit"); }));
        // Typing replaces what was there.
        ASSERT_TRUE(d.Type("name_edit", "bob"));
        EXPECT_EQ(d.Text("name_edit"), "bob");
        // With focus still in name_edit, Return should raise the edit's "return" notification.
        ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
        EXPECT_TRUE(d.WaitUntil([&] { return window->Saw("return", "name_edit"); }));

        ASSERT_TRUE(d.Type("chat_input", "hi"));
        // The second argument holds Shift, so the RichEdit keeps a newline, giving "hi\n". This is
        // the second Enter the window sees, after the unshifted one on name_edit, so the log
        // becomes {false, true}.
        ASSERT_TRUE(d.PressKey(GDK_KEY_Return, true));
        EXPECT_EQ(d.Text("chat_input"), "hi\n");
        EXPECT_TRUE(d.WaitUntil([&] { return enter.shift.size() == 2; }));

        const std::string png = d.SavePng("gui_driver_test_wnd");
        ASSERT_FALSE(png.empty());
        // The 1000-byte floor only checks that a real image was written, not an empty file.
        EXPECT_GT(std::filesystem::file_size(png), 1000u);

        // Shortening the limit makes the lookup of a missing control fail after 100 ms instead of
        // the usual wait.
        d.SetWaitLimit(std::chrono::milliseconds(100));
        EXPECT_FALSE(d.Click("no_such_btn"));
      });
  // The driver's quit message ended the window's loop.
  EXPECT_EQ(result, 10);
  EXPECT_EQ(enter.shift, (std::vector<bool>{false, true}));
  EXPECT_EQ(window->final_messages, 1);
}

TEST_F(GuiDriverTest, MessageBoxesAreAnsweredAndRecordedInOrder) {
  const std::string skin = SkinFile();
  std::unique_ptr<TestWindow> window;
  std::vector<int> answers;
  Driver::Run(
      [&] {
        window = std::make_unique<TestWindow>(skin, "DriverTestWnd");
        window->on_notify = [&](DuiLib::TNotifyUI& msg) {
          if (msg.sType != "click" || msg.pSender->GetName() != "ok_btn") return;
          // Both boxes open inside one click handler; the second opens only after the driver
          // answers the first, so the script sees their texts in this order.
          answers.push_back(MessageBoxW(*window, "团队名错误", nullptr, MB_OK));
          answers.push_back(MessageBoxW(*window, "second", "caption", MB_OK));
        };
        if (window->CreateDialog("boxes") == nullptr) return -1;
        return static_cast<int>(window->ShowModal());
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("DriverTestWnd"));
        ASSERT_TRUE(d.Click("ok_btn"));
        std::string text;
        ASSERT_TRUE(d.WaitForMessageBox(&text));
        EXPECT_EQ(text, "团队名错误");
        ASSERT_TRUE(d.WaitForMessageBox(&text));
        EXPECT_EQ(text, "second");
        // With a zero limit the third wait returns false at once, since no third box is ever
        // opened.
        d.SetWaitLimit(std::chrono::milliseconds(0));
        EXPECT_FALSE(d.WaitForMessageBox(&text));
      });
  EXPECT_EQ(answers, (std::vector<int>{IDOK, IDOK}));
}

TEST_F(GuiDriverTest, QuitEndsTwoNestedModalLoops) {
  const std::string skin = SkinFile();
  std::unique_ptr<TestWindow> outer;
  std::unique_ptr<TestWindow> inner;
  bool inner_returned = false;
  const int result = Driver::Run(
      [&] {
        outer = std::make_unique<TestWindow>(skin, "DriverOuterWnd");
        outer->on_notify = [&](DuiLib::TNotifyUI& msg) {
          if (msg.sType != "click" || msg.pSender->GetName() != "nested_btn") return;
          inner = std::make_unique<TestWindow>(skin, "DriverInnerWnd");
          // The inner dialog is owned by the outer one, and its modal loop runs inside the outer's
          // click handler, so the outer loop stays blocked here until the inner one returns.
          if (inner->CreateDialog("inner", *outer) == nullptr) return;
          inner->ShowModal();
          inner_returned = true;
        };
        if (outer->CreateDialog("outer") == nullptr) return -1;
        outer->ShowModal();
        // 3 shows that the inner ShowModal returned and the handler finished before the outer loop
        // ended; 4 would mean the outer loop ended without it.
        return inner_returned ? 3 : 4;
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("DriverOuterWnd"));
        ASSERT_TRUE(d.Click("nested_btn"));
        ASSERT_TRUE(d.WaitForWindow("DriverInnerWnd"));
        EXPECT_EQ(d.TopmostClass(), "DriverInnerWnd");
        // A script call reaches the UI thread inside the inner loop.
        int depth = 0;
        d.OnUi([&] { depth = DuiLib::ModalDepth(); });
        // Depth 2 counts the outer loop plus the inner loop nested in it.
        EXPECT_EQ(depth, 2);
        // One Quit has to end both loops: the inner first, then the outer, which the result 3 and
        // a final depth of 0 confirm.
        d.Quit();
        EXPECT_TRUE(d.WaitWindowGone("DriverInnerWnd"));
        EXPECT_TRUE(d.WaitWindowGone("DriverOuterWnd"));
      });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(DuiLib::ModalDepth(), 0);
}

TEST_F(GuiDriverTest, TrayClicksMenusAndConnectivityGoThroughTheDriver) {
  const std::string skin = SkinFile();
  std::unique_ptr<TestWindow> window;
  // A private callback id, so tray events can be told apart from other messages.
  constexpr UINT kTrayMessage = WM_USER + 7;
  std::vector<UINT_PTR> chosen;
  NOTIFYICONDATAW record;
  Driver::Run(
      [&] {
        window = std::make_unique<TestWindow>(skin, "DriverTestWnd");
        window->on_message = [&](UINT msg, WPARAM, LPARAM lparam, LRESULT*) {
          // For a tray callback, lparam carries the mouse message, here the right-button release.
          if (msg == kTrayMessage && lparam == WM_RBUTTONUP) {
            HMENU menu = CreatePopupMenu();
            AppendMenuW(menu, MF_STRING, 0x408, "意见反馈");
            AppendMenuW(menu, MF_STRING, 0x409, "退出");
            // TPM_RETURNCMD makes the call return the chosen command id, which is recorded in
            // chosen.
            chosen.push_back(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, *window, nullptr));
            DestroyMenu(menu);
          }
          return false;
        };
        if (window->CreateDialog("tray") == nullptr) return -1;
        record.hWnd = *window;
        record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        record.uCallbackMessage = kTrayMessage;
        record.szTip = "Ombrel";
        // The icon must be added before the modal loop starts, because the script waits for it
        // with WaitForTrayIcon.
        Shell_NotifyIconW(NIM_ADD, &record);
        return static_cast<int>(window->ShowModal());
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("DriverTestWnd"));
        ASSERT_TRUE(d.WaitForTrayIcon());
        ASSERT_EQ(d.TrayIcons().size(), 1u);
        EXPECT_EQ(d.TrayIcons()[0].tooltip, "Ombrel");
        // The answer is set before the click, since the menu opens and returns inside the handling
        // of that click.
        d.ChooseMenuCommand(0x409);
        ASSERT_TRUE(d.ClickTray(WM_RBUTTONUP));
        EXPECT_TRUE(d.WaitUntil([&] { return chosen.size() == 1; }));

        d.SetConnected(false);
        // SetConnected decides what InternetGetConnectedState reports, and each change shows on
        // the very next call.
        EXPECT_FALSE(InternetGetConnectedState(nullptr, 0));
        d.SetConnected(true);
        EXPECT_TRUE(InternetGetConnectedState(nullptr, 0));
      });
  EXPECT_EQ(chosen, (std::vector<UINT_PTR>{0x409}));
}

}  // namespace
