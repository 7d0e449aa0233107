// Real windows on the test display: input from the X server, focus, placement and a
// screenshot for a person to look at.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gui/platform/window.h"
#include "gui/shell/skinned_window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::PumpUntil;
using guitest::TestWindow;

// Fixture for tests that need a real X display: each test fails at once if none is ready, and
// headless mode is switched off before any window is made.
class RealWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady()) << "no X display (is Xvfb installed?)";
    DuiLib::SetHeadless(false);
  }

  // Gives the GdkWindow of the HWND's toplevel widget. It is nullptr when there is no toplevel, or
  // when the widget is not realised yet, because gtk_widget_get_window returns null then.
  static GdkWindow* Native(HWND hwnd) {
    GtkWidget* widget = DuiLib::ShadowInfo()->Toplevel(hwnd);
    return widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  }

  // Takes a point in the window's client coordinates and turns it into screen coordinates before
  // handing it to FakeClick. It does not wait for the window to see the click, so callers pump
  // until it has.
  static void ClickOnScreen(HWND hwnd, long x, long y, unsigned button) {
    POINT point{x, y};
    ClientToScreen(hwnd, &point);
    guitest::FakeClick(point.x, point.y, button);
  }

  // Creates and shows the window and waits until it has been painted once.
  static void Open(TestWindow& window, const std::string& title,
                   DWORD style = ombrelwnd::kDialogStyle) {
    ASSERT_NE(window.Create(nullptr, title, style, ombrelwnd::kWindowExStyle), nullptr);
    // Checked before the paint wait, so a window with no native toplevel fails here instead of
    // timing out.
    ASSERT_NE(Native(window), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_PAINT) > 0; })) << "never painted";
  }
};

TEST_F(RealWindowTest, TheWindowIsWhereTheLayerPutItAndLooksLikeItsSkin) {
  TestWindow window;
  Open(window, "层测试窗口");
  RECT rect;
  GetWindowRect(window, &rect);
  int x = 0;
  int y = 0;
  // gdk_window_get_origin gives the native window's position in root coordinates, so the X server
  // and the layer must agree on where the window is.
  gdk_window_get_origin(Native(window), &x, &y);
  EXPECT_EQ(x, rect.left);
  EXPECT_EQ(y, rect.top);
  EXPECT_EQ(gdk_window_get_width(Native(window)), 420);
  EXPECT_EQ(gdk_window_get_height(Native(window)), 320);

  // SWP_NOSIZE makes the 0, 0 size be ignored, so only the origin changes. The X side moves later,
  // so the native origin is polled until it reads 30, 40.
  SetWindowPos(window, nullptr, 30, 40, 0, 0, SWP_NOSIZE);
  ASSERT_TRUE(PumpUntil([&] {
    gdk_window_get_origin(Native(window), &x, &y);
    return x == 30 && y == 40;
  }));
  window.Find<DuiLib::CControlUI>("channelItem_C01");
  // The condition is never true, so this only pumps events for 100 ms.
  PumpUntil([&] { return false; }, std::chrono::milliseconds(100));  // let it repaint

  // The pixbuf belongs to this test and is unreferenced at the end.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(Native(window), 0, 0, 420, 320);
  ASSERT_NE(shot, nullptr);
  const std::string path = guitest::ArtifactPath("real_test_window.png");
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  // The title bar's colour, as the skin gives it.
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  // Pixel at row 3, column 200. Rows are rowstride bytes apart and each pixel takes `channels`
  // bytes (3 without alpha, 4 with), so its offset is 3 * rowstride + 200 * channels.
  const guchar* p = pixels + 3 * gdk_pixbuf_get_rowstride(shot) + 200 * channels;
  EXPECT_EQ(p[0], 0x3F);
  EXPECT_EQ(p[1], 0xD1);
  EXPECT_EQ(p[2], 0xBE);
  g_object_unref(shot);
}

TEST_F(RealWindowTest, ClicksFromTheXServerReachTheControls) {
  TestWindow window;
  Open(window, "clicks");
  const RECT ok = window.Find<DuiLib::CControlUI>("ok_btn")->GetPos();
  // The centre of the button in client coordinates, which ClickOnScreen turns into screen
  // coordinates.
  const int x = (ok.left + ok.right) / 2;
  const int y = (ok.top + ok.bottom) / 2;
  ClickOnScreen(window, x, y, 1);
  EXPECT_TRUE(PumpUntil([&] { return window.Saw("click", "ok_btn"); }));

  const RECT item = window.Find<DuiLib::CControlUI>("channelItem_C02")->GetPos();
  // Button 3 is the right button, so the item must report a right click rather than a click.
  ClickOnScreen(window, item.left + 40, item.top + 10, 3);
  EXPECT_TRUE(PumpUntil([&] { return window.Saw("itemrclick", "channelItem_C02"); }));
}

TEST_F(RealWindowTest, EnterComesWithOrWithoutShift) {
  TestWindow window;
  Open(window, "keys");
  std::vector<bool> shift_at_enter;
  bool shift_released = false;
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
    if (msg == WM_KEYDOWN && wparam == VK_RETURN)
      shift_at_enter.push_back(GetKeyState(VK_SHIFT) < 0);
    if (msg == WM_KEYUP && wparam == VK_SHIFT) shift_released = true;
    return false;
  };
  SetForegroundWindow(window);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_SETFOCUS) > 0; }));
  guitest::FakeKey(GDK_KEY_Return, true);
  guitest::FakeKey(GDK_KEY_Return, false);
  // Waiting for the first Enter before Shift goes down keeps the two presses apart.
  ASSERT_TRUE(PumpUntil([&] { return shift_at_enter.size() == 1; }));
  guitest::FakeKey(GDK_KEY_Shift_L, true);
  guitest::FakeKey(GDK_KEY_Return, true);
  guitest::FakeKey(GDK_KEY_Return, false);
  // Shift is released only after Enter, so it is still down when the second WM_KEYDOWN is handled.
  guitest::FakeKey(GDK_KEY_Shift_L, false);
  ASSERT_TRUE(PumpUntil([&] { return shift_at_enter.size() == 2; }));
  EXPECT_EQ(shift_at_enter, (std::vector<bool>{false, true}));
  // Waiting for Shift's WM_KEYUP makes sure the key state has been updated before it is checked.
  ASSERT_TRUE(PumpUntil([&] { return shift_released; }));
  EXPECT_GE(GetKeyState(VK_SHIFT), 0);
}

TEST_F(RealWindowTest, AWindowLosesTheFocusWhenAnotherIsBroughtForward) {
  TestWindow first;
  TestWindow second;
  Open(first, "first");
  Open(second, "second");
  // The first window's focus is confirmed before the second is brought forward, so the
  // WM_KILLFOCUS waited for below comes from the switch.
  SetForegroundWindow(first);
  ASSERT_TRUE(PumpUntil([&] { return first.Count(WM_SETFOCUS) > 0; }));
  SetForegroundWindow(second);
  EXPECT_TRUE(PumpUntil([&] { return first.Count(WM_KILLFOCUS) > 0; }));
  EXPECT_TRUE(PumpUntil([&] { return second.Count(WM_SETFOCUS) > 0; }));
}

TEST_F(RealWindowTest, TheCursorPositionComesFromTheXServer) {
  TestWindow window;
  Open(window, "cursor");
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // Moves the pointer to root point 123, 234. gdk_display_sync flushes the request, and
  // GetCursorPos is then polled until it reports that point.
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), 123, 234);
  gdk_display_sync(display);
  POINT point;
  EXPECT_TRUE(PumpUntil([&] {
    GetCursorPos(&point);
    return point.x == 123 && point.y == 234;
  }));
}

TEST_F(RealWindowTest, AFrameWindowIsResizedByItsEdgesAndADialogIsNot) {
  constexpr DWORD kFrame = ombrelwnd::kFrameStyle;
  constexpr GdkCursorType kTopRight = GDK_TOP_RIGHT_CORNER;
  constexpr GdkCursorType kBottomRight = GDK_BOTTOM_RIGHT_CORNER;
  struct Case {
    const char* name;
    DWORD style;
    GdkCursorType corner;  // where the press is; a resizable window shows this cursor there
    SIZE min;              // the window's minimum; 0: none
    long dx;
    long dy;
    SIZE size;  // after the drag
  };
  // The frame starts at 420 by 320. A bottom-right drag of 120, 80 gives 540 by 400. A top-right
  // drag 30 up gives a height of 350 while the bottom stays put; dragging 100 down would give 220,
  // but the minimum of 280 holds it. A drag of -200, -200 stops at 380 by 280. The dialog keeps
  // 420 by 320.
  const Case cases[] = {
      {"frame, bottom-right corner", kFrame, kBottomRight, {}, 120, 80, {540, 400}},
      {"frame, top-right corner over the close button", kFrame, kTopRight, {}, 40, -30, {460, 350}},
      {"frame, top edge at its minimum", kFrame, kTopRight, {380, 280}, 40, 100, {460, 280}},
      {"frame, at its minimum", kFrame, kBottomRight, {380, 280}, -200, -200, {380, 280}},
      {"dialog", ombrelwnd::kDialogStyle, kBottomRight, {}, 120, 80, {420, 320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window;
    Open(window, c.name, c.style);
    // A zero cx means no minimum, so nothing is set.
    if (c.min.cx > 0) window.GetPaintManager()->SetMinInfo(c.min);
    RECT before;
    GetWindowRect(window, &before);
    // The distance from the ok button's right edge to the window's right edge, used after the drag
    // to check that the layout followed the new width.
    const long ok_gap = (before.right - before.left) - window.Find("ok_btn")->GetPos().right;
    auto size_is = [&](SIZE size) {
      RECT rect;
      GetWindowRect(window, &rect);
      return rect.right - rect.left == size.cx && rect.bottom - rect.top == size.cy &&
             gdk_window_get_width(Native(window)) == size.cx &&
             gdk_window_get_height(Native(window)) == size.cy;
    };
    const bool resizable = (c.style & WS_THICKFRAME) != 0;
    const bool top_right = c.corner == kTopRight;
    auto cursor_at_corner = [&] {
      GdkCursor* cursor = gdk_window_get_cursor(Native(window));
      // A window that can't be resized must leave the cursor unset.
      if (!resizable) return cursor == nullptr;
      return cursor != nullptr && gdk_cursor_get_cursor_type(cursor) == c.corner;
    };
    // Each step waits for the window to have seen the last one: a marker, not a pause.
    auto moves_seen_after = [&](auto&& step) {
      const int moves = window.Count(WM_MOUSEMOVE);
      step();
      return PumpUntil([&] { return window.Count(WM_MOUSEMOVE) > moves; });
    };
    // Just inside the corner in screen coordinates: 2 pixels in from the right, and either 1 below
    // the top or 2 above the bottom.
    POINT corner{before.right - 2, top_right ? before.top + 1 : before.bottom - 2};
    // The pointer enters 100 pixels to the left and then moves onto the corner, so the window sees
    // motion into the corner.
    ASSERT_TRUE(moves_seen_after([&] { guitest::FakeMotion(corner.x - 100, corner.y); }));
    ASSERT_TRUE(moves_seen_after([&] { guitest::FakeMotion(corner.x, corner.y); }));
    EXPECT_TRUE(PumpUntil(cursor_at_corner));

    const int downs = window.Count(WM_LBUTTONDOWN);
    guitest::FakeButton(1, true);
    // The press must reach the window before any motion, so the drag starts from the corner.
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_LBUTTONDOWN) > downs; }));
    guitest::FakeMotion(corner.x + c.dx, corner.y + c.dy);
    if (resizable) {
      ASSERT_TRUE(PumpUntil([&] { return size_is(c.size); }));
      // While resizing, the pointer stays grabbed until the button goes up.
      ASSERT_TRUE(guitest::PointerGrabbed());
    }
    const int ups = window.Count(WM_LBUTTONUP);
    guitest::FakeButton(1, false);
    // A resize takes the release itself and lets go of the pointer; else the window gets it.
    ASSERT_TRUE(PumpUntil(
        [&] { return resizable ? !guitest::PointerGrabbed() : window.Count(WM_LBUTTONUP) > ups; }));
    // Moving the pointer now changes nothing.
    RECT after;
    GetWindowRect(window, &after);
    // Moving to the middle after the release must leave the size unchanged, which shows the resize
    // ended with the release.
    ASSERT_TRUE(moves_seen_after([&] {
      guitest::FakeMotion((after.left + after.right) / 2, (after.top + after.bottom) / 2);
    }));
    EXPECT_TRUE(size_is(c.size));
    // The edge opposite the dragged one stays put.
    EXPECT_EQ(after.left, before.left);
    // A top-right drag must not move the bottom edge, and a bottom-right drag must not move the
    // top edge.
    EXPECT_EQ(top_right ? after.bottom : after.top, top_right ? before.bottom : before.top);
    // The press went to the frame, not to the close button under it; the layout followed.
    EXPECT_FALSE(window.Saw("click", "close_btn"));
    EXPECT_TRUE(IsWindow(window));
    // For example, in the bottom-right frame case the button's right edge moves to 540 minus the
    // gap measured at 420.
    EXPECT_EQ(window.Find("ok_btn")->GetPos().right, c.size.cx - ok_gap);
    // Painted at the new size: the title bar reaches the new right edge.
    EXPECT_TRUE(PumpUntil([&] {
      // A single pixel 60 in from the new right edge, on row 3, polled until the repaint has
      // reached it.
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(Native(window), c.size.cx - 60, 3, 1, 1);
      if (shot == nullptr) return false;
      const guchar* p = gdk_pixbuf_get_pixels(shot);
      const bool accent = p[0] == 0x3F && p[1] == 0xD1 && p[2] == 0xBE;
      g_object_unref(shot);
      return accent;
    }));
  }
}

}  // namespace
