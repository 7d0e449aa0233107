// What popups need of real windows on the test display: the mouse capture (presses made by the
// X server over another window reach the capturing one, until the capture ends one of its
// ways) and tool windows that stay out of the taskbar.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "gui/platform/test_hooks.h"
#include "gui/platform/window.h"
#include "gui/shell/skinned_window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::PumpUntil;
using guitest::TestWindow;

// A window that records the points of its presses and what WM_CAPTURECHANGED told it.
struct Recording {
  TestWindow window;
  std::vector<POINT> presses;
  std::vector<LPARAM> capture_changes;

  Recording() {
    window.on_message = [this](UINT msg, WPARAM, LPARAM lparam, LRESULT*) {
      if (msg == WM_LBUTTONDOWN)
        presses.push_back(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      if (msg == WM_CAPTURECHANGED) capture_changes.push_back(lparam);
      return false;
    };
  }
};

class PopupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady()) << "no X display (is Xvfb installed?)";
    DuiLib::SetHeadless(false);
  }

  static void Open(TestWindow& window, int x, int y, DWORD ex_style = ombrelwnd::kWindowExStyle) {
    ASSERT_NE(window.Create(nullptr, "popup", ombrelwnd::kDialogStyle, ex_style, x, y, 420, 320),
              nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_PAINT) > 0; })) << "never painted";
  }

  // A real press and release at a screen point; waits until `window` has seen the press.
  static bool ClickOnScreen(long x, long y, Recording& expected) {
    const size_t before = expected.presses.size();
    guitest::FakeClick(x, y, 1);
    return PumpUntil([&] { return expected.presses.size() > before; });
  }
};

TEST_F(PopupWindowTest, PressesOverAnotherWindowGoToTheCapturingWindowUntilItLetsGo) {
  Recording popup;
  Recording other;
  Open(popup.window, 40, 40);
  Open(other.window, 600, 100);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(SetCapture(popup.window), nullptr);
  EXPECT_EQ(GetCapture(), popup.window.GetHWND());
  // The pointer is grabbed on the screen once the window is up.
  ASSERT_TRUE(PumpUntil([] { return guitest::PointerGrabbed(); }));

  // Over the other window, at its client point (200, 200): the popup's client coordinates.
  ASSERT_TRUE(ClickOnScreen(800, 300, popup));
  EXPECT_EQ(popup.presses.back().x, 760);
  EXPECT_EQ(popup.presses.back().y, 260);
  // Outside every window of the program, left of and above the popup: negative coordinates.
  ASSERT_TRUE(ClickOnScreen(10, 5, popup));
  EXPECT_EQ(popup.presses.back().x, -30);
  EXPECT_EQ(popup.presses.back().y, -35);
  EXPECT_TRUE(other.presses.empty());

  EXPECT_TRUE(ReleaseCapture());
  EXPECT_EQ(popup.capture_changes, std::vector<LPARAM>{0});
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_TRUE(PumpUntil([] { return !guitest::PointerGrabbed(); }));
  ASSERT_TRUE(ClickOnScreen(800, 300, other));
  EXPECT_EQ(other.presses.back().x, 200);
  EXPECT_EQ(popup.presses.size(), 2u);
}

TEST_F(PopupWindowTest, TheCaptureEndsEveryWayAndTheWindowIsTold) {
  struct Case {
    const char* way;
    std::function<void(HWND popup, HWND other)> end;
    bool taken_by_other;
  };
  const Case cases[] = {
      {"released", [](HWND, HWND) { ReleaseCapture(); }, false},
      {"hidden", [](HWND popup, HWND) { ShowWindow(popup, SW_HIDE); }, false},
      {"destroyed", [](HWND popup, HWND) { DestroyWindow(popup); }, false},
      {"taken", [](HWND, HWND other) { SetCapture(other); }, true},
      {"grab broken",
       [](HWND popup, HWND) {
         // As GDK reports it when the desktop takes the pointer away.
         GtkWidget* widget = DuiLib::testhooks::NativeWidget(popup);
         GdkEvent* event = gdk_event_new(GDK_GRAB_BROKEN);
         event->grab_broken.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
         event->grab_broken.send_event = TRUE;
         gdk_event_set_device(
             event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
         gtk_widget_event(widget, event);
         gdk_event_free(event);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    Recording popup;
    Recording other;
    Open(popup.window, 40, 40);
    Open(other.window, 600, 100);
    SetCapture(popup.window);
    ASSERT_TRUE(PumpUntil([] { return guitest::PointerGrabbed(); }));
    const HWND popup_hwnd = popup.window.GetHWND();
    c.end(popup_hwnd, other.window.GetHWND());
    const LPARAM told = c.taken_by_other ? reinterpret_cast<LPARAM>(other.window.GetHWND()) : 0;
    EXPECT_EQ(popup.capture_changes, std::vector<LPARAM>{told});
    EXPECT_EQ(GetCapture(), c.taken_by_other ? other.window.GetHWND() : nullptr);
    if (!c.taken_by_other) {
      EXPECT_TRUE(PumpUntil([] { return !guitest::PointerGrabbed(); }));
      // Presses go where the pointer is again.
      ASSERT_TRUE(ClickOnScreen(800, 300, other));
    } else {
      ASSERT_TRUE(ClickOnScreen(100, 100, other));
      EXPECT_EQ(other.presses.back().x, -500);
      ReleaseCapture();
    }
    if (IsWindow(popup_hwnd)) DestroyWindow(popup_hwnd);
    DestroyWindow(other.window.GetHWND());
    EXPECT_EQ(popup.capture_changes.size(), 1u) << "told once";
  }
}

TEST_F(PopupWindowTest, AToolWindowStaysOutOfTheTaskbar) {
  TestWindow tool;
  TestWindow plain;
  Open(tool, 40, 40, ombrelwnd::kWindowExStyle | WS_EX_TOOLWINDOW);
  Open(plain, 600, 100);
  const auto skips = [](HWND hwnd) {
    GtkWindow* window = GTK_WINDOW(DuiLib::testhooks::NativeWidget(hwnd));
    return gtk_window_get_skip_taskbar_hint(window) && gtk_window_get_skip_pager_hint(window);
  };
  EXPECT_TRUE(skips(tool));
  EXPECT_FALSE(skips(plain));
  SetWindowLongW(plain, GWL_EXSTYLE, GetWindowLongW(plain, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
  EXPECT_TRUE(skips(plain));
  SetWindowLongW(tool, GWL_EXSTYLE, ombrelwnd::kWindowExStyle);
  EXPECT_FALSE(skips(tool));
}

}  // namespace
