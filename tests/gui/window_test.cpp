// A skinned window built headless from its skin, driven by synthetic messages and checked by
// control name; its picture is rendered to a PNG.

#include "gui/platform/window.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/render.h"
#include "gui/platform/text.h"
#include "gui/platform/ui_layer.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::PumpUntil;
using guitest::TestWindow;
using namespace DuiLib;

class HeadlessWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHeadless(true); }
  void TearDown() override { SetHeadless(false); }

  // The first point of the text control, scanning its rows, that is over one of its links.
  static POINT PointOverLink(CTextUI* text, int skip_links = 0) {
    const RECT pos = text->GetPos();
    int seen = -1;
    for (long y = pos.top; y < pos.bottom; y += 2) {
      for (long x = pos.left; x < pos.right; ++x) {
        if (!text->WantsHover(POINT{x, y})) continue;
        // Skip ahead past whole links: move on until the pointer leaves this one.
        ++seen;
        if (seen == skip_links) return POINT{x + 2, y};
        while (x < pos.right && text->WantsHover(POINT{x, y})) ++x;
      }
      if (seen >= 0 && skip_links > seen) seen = -1;  // a link spans rows only once
    }
    return POINT{-1, -1};
  }
};

TEST_F(HeadlessWindowTest, BuildsFromItsSkinAndFindsItsControlsByName) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("层测试窗口");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(window.init_window_ran);
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.right - rect.left, 420);  // the skin's size
  EXPECT_EQ(rect.bottom - rect.top, 320);
  const RECT area = GetWorkArea();  // a default position centres the window
  EXPECT_EQ(rect.left, area.left + (area.right - area.left - 420) / 2);
  // The shared creation step: caption style gone, clip flags on; the dialog style shows it.
  const long style = GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_EQ(style & static_cast<long>(WS_CAPTION), 0);
  EXPECT_NE(style & static_cast<long>(WS_CLIPCHILDREN), 0);
  EXPECT_NE(style & static_cast<long>(WS_VISIBLE), 0);
  EXPECT_EQ(FindWindowW("LayerTestWnd", "层测试窗口"), hwnd);
  EXPECT_EQ(FindWindowW(nullptr, "层测试窗口"), hwnd);
  EXPECT_EQ(FindWindowW("LayerTestWnd", "other"), nullptr);

  auto* ok = window.Find<CButtonUI>("ok_btn");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GetText(), "确定");
  ASSERT_NE(window.Find<CTextUI>("intro_text"), nullptr);
  EXPECT_EQ(window.Find<CTextUI>("intro_text")->GetLinkCount(), 2);
  EXPECT_EQ(window.Find<CTextUI>("intro_text")->GetLinkContent(1), "x=|channel|C01|");
  EXPECT_NE(window.Find<CListContainerElementUI>("channelItem_C01"), nullptr);

  // "windowinit" once, when the window is first shown.
  EXPECT_TRUE(window.Saw("windowinit", "root"));
  window.ShowWindow(false);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  window.ShowWindow(false);
  window.ShowWindow();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  int inits = 0;
  for (const auto& seen : window.notifications) inits += seen.type == "windowinit" ? 1 : 0;
  EXPECT_EQ(inits, 1);
}

TEST_F(HeadlessWindowTest, AWindowWhoseSkinDoesNotLoadIsNotCreated) {
  TestWindow window("no_such_skin.xml");
  EXPECT_EQ(window.CreateDialog("broken"), nullptr);
  EXPECT_EQ(window.GetHWND(), nullptr);
  EXPECT_EQ(window.final_messages, 1);
  EXPECT_EQ(window.ShowModal(), 0u);  // returns at once
  window.CenterWindow();
  window.Close(1);
}

TEST_F(HeadlessWindowTest, MouseMessagesBecomeNotificationsOfTheControls) {
  TestWindow window;
  window.CreateDialog("mouse");
  window.ShowWindow();

  window.Click("ok_btn");
  EXPECT_TRUE(window.Saw("click", "ok_btn"));

  // Pressed on the button, released elsewhere: no click.
  window.notifications.clear();
  const RECT ok = window.Find("ok_btn")->GetPos();
  SendMessageW(window, WM_LBUTTONDOWN, 0, MAKELPARAM(ok.left + 5, ok.top + 5));
  SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(5, 100));
  EXPECT_FALSE(window.Saw("click", "ok_btn"));

  // A disabled button does nothing.
  window.Find("ok_btn")->SetEnabled(false);
  window.Click("ok_btn");
  EXPECT_FALSE(window.Saw("click", "ok_btn"));

  // A press on anything inside a list item (also on controls that take no mouse) is the item's.
  window.Click("channelItem_C01_name_label_id");
  EXPECT_TRUE(window.Saw("itemclick", "channelItem_C01"));
  window.Click("channelItem_C01_num_unread_id", /*right=*/true);
  EXPECT_TRUE(window.Saw("itemrclick", "channelItem_C01"));
  EXPECT_FALSE(window.Saw("click", "channelItem_C01_num_unread_id"));

  // A link: its index travels with "link"; text outside links sends nothing.
  auto* intro = window.Find<CTextUI>("intro_text");
  const POINT first = PointOverLink(intro);
  ASSERT_GE(first.x, 0);
  window.ClickAt(first);
  ASSERT_TRUE(window.Saw("link", "intro_text"));
  EXPECT_EQ(window.notifications.back().wparam, 0u);
  EXPECT_EQ(intro->GetLinkContent(0), "x=|link|https://ombrel.chat/|");
  const POINT second = PointOverLink(intro, 1);
  ASSERT_GE(second.x, 0);
  window.ClickAt(second);
  EXPECT_EQ(window.notifications.back().type, "link");
  EXPECT_EQ(window.notifications.back().wparam, 1u);
  window.notifications.clear();
  const RECT intro_pos = intro->GetPos();
  window.ClickAt(POINT{intro_pos.left + 14, intro_pos.top + 12});  // on "团"
  EXPECT_TRUE(window.notifications.empty());

  // The notification carries where the pointer was.
  window.notifications.clear();
  DuiLib::TNotifyUI seen;
  window.on_notify = [&](DuiLib::TNotifyUI& msg) { seen = msg; };
  window.Click("cancel_btn");
  const RECT cancel = window.Find("cancel_btn")->GetPos();
  EXPECT_EQ(seen.ptMouse.x, (cancel.left + cancel.right) / 2);
  EXPECT_EQ(seen.pSender, window.Find("cancel_btn"));
  EXPECT_GT(seen.dwTimestamp, 0u);
}

TEST_F(HeadlessWindowTest, TheCloseButtonClosesTheWindowWhenTheLoopGetsToIt) {
  TestWindow window;
  const HWND hwnd = window.CreateDialog("close");
  window.on_message = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (msg == WM_USER + 1) window.Click("close_btn");
    return false;
  };
  window.PostMessage(WM_USER + 1);
  EXPECT_EQ(window.ShowModal(), static_cast<UINT>(IDCANCEL));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(window.Count(WM_DESTROY), 1);
  EXPECT_EQ(window.Count(WM_NCDESTROY), 1);
  EXPECT_EQ(window.final_messages, 1);
}

TEST_F(HeadlessWindowTest, AHandlerMayRemoveTheControlThatSentItsNotification) {
  TestWindow window;
  window.CreateDialog("rebuild");
  window.ShowWindow();
  auto* list = window.Find<CVerticalLayoutUI>("item_list");
  window.on_notify = [&](DuiLib::TNotifyUI& msg) {
    if (msg.sType != "itemclick") return;
    // As the session list does: rebuild everything, the clicked item included.
    list->RemoveAll();
    auto* item = new CListContainerElementUI;
    item->SetName("channelItem_C03");
    item->SetFixedHeight(32);
    list->Add(item);
  };
  window.Click("channelItem_C01_name_label_id");
  EXPECT_TRUE(window.Saw("itemclick", "channelItem_C01"));
  EXPECT_EQ(window.Find("channelItem_C01"), nullptr);
  ASSERT_NE(window.Find("channelItem_C03"), nullptr);
  window.on_notify = nullptr;
  window.Click("channelItem_C03");
  EXPECT_TRUE(window.Saw("itemclick", "channelItem_C03"));
  // Moving over where the old item was touches nothing that is gone.
  SendMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(100, 140));
  SendMessageW(window, WM_MOUSELEAVE, 0, 0);
}

TEST_F(HeadlessWindowTest, KeysGoToTheWindowAndGetKeyStateFollowsThem) {
  TestWindow window;
  window.CreateDialog("keys");
  std::vector<bool> shift_held_at_enter;
  window.on_message = [&](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
    if (msg == WM_KEYDOWN && wparam == VK_RETURN)
      shift_held_at_enter.push_back(GetKeyState(VK_SHIFT) < 0);
    return false;
  };
  SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(window, WM_KEYUP, VK_RETURN, 0);
  SendMessageW(window, WM_KEYDOWN, VK_SHIFT, 0);
  SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(window, WM_KEYUP, VK_SHIFT, 0);
  EXPECT_EQ(shift_held_at_enter, (std::vector<bool>{false, true}));
  EXPECT_GE(GetKeyState(VK_SHIFT), 0);
}

TEST_F(HeadlessWindowTest, PlacementOwnersAndCursor) {
  TestWindow owner;
  TestWindow popup;
  owner.Create(nullptr, "owner", WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE, 100, 50, 600, 400);
  RECT rect;
  GetWindowRect(owner, &rect);
  EXPECT_EQ(rect.left, 100);
  EXPECT_EQ(rect.right, 700);
  owner.ShowWindow();
  popup.Create(owner, "popup", 0x96C80000, WS_EX_WINDOWEDGE, 0, 0, 200, 100);
  popup.CenterWindow();  // over its visible owner
  GetWindowRect(popup, &rect);
  EXPECT_EQ(rect.left, 300);
  EXPECT_EQ(rect.top, 200);

  // Moves and sizes are told to the window as WM_MOVE and WM_SIZE.
  popup.messages.clear();
  SetWindowPos(popup, nullptr, 10, 20, 0, 0, SWP_NOSIZE);
  MoveWindow(popup, 10, 20, 250, 120, 1);
  EXPECT_EQ(popup.Count(WM_MOVE), 1);
  EXPECT_EQ(popup.Count(WM_SIZE), 1);
  GetClientRect(popup, &rect);
  EXPECT_EQ(rect.right, 250);
  POINT point{5, 6};
  ClientToScreen(popup, &point);
  EXPECT_EQ(point.x, 15);
  EXPECT_EQ(point.y, 26);
  ScreenToClient(popup, &point);
  EXPECT_EQ(point.x, 5);

  // Maximising fills the work area and restoring goes back; both report their size kind.
  ShowWindow(popup, SW_SHOWMAXIMIZED);
  GetWindowRect(popup, &rect);
  const RECT area = GetWorkArea();
  EXPECT_EQ(rect.right - rect.left, area.right - area.left);
  EXPECT_NE(GetWindowLongW(popup, GWL_STYLE) & static_cast<long>(WS_MAXIMIZE), 0);
  ShowWindow(popup, SW_RESTORE);
  GetWindowRect(popup, &rect);
  EXPECT_EQ(rect.right - rect.left, 250);

  // Without a display the cursor is where the last mouse message said it was.
  SendMessageW(popup, WM_LBUTTONDOWN, 0, MAKELPARAM(7, 8));
  POINT cursor;
  GetCursorPos(&cursor);
  EXPECT_EQ(cursor.x, 17);
  EXPECT_EQ(cursor.y, 28);
}

TEST_F(HeadlessWindowTest, TheShadowFollowsItsWindowThroughTheWindowsMessages) {
  struct Recorder : ShadowSurface {
    int* shows;
    int* draws;
    int* moves;
    Recorder(int* s, int* d, int* m) : shows(s), draws(d), moves(m) {}
    void Show() override { ++*shows; }
    void Hide() override {}
    void Move(int, int) override { ++*moves; }
    void Draw(int, int, const ShadowImage&) override { ++*draws; }
  };
  int shows = 0;
  int draws = 0;
  int moves = 0;
  ASSERT_TRUE(CWndShadow::Initialize([&](HWND) -> std::unique_ptr<ShadowSurface> {
    return std::make_unique<Recorder>(&shows, &draws, &moves);
  }));
  CWndShadow::SetParentInfo(ShadowInfo());
  HWND hwnd = nullptr;
  {
    TestWindow window;
    hwnd = window.CreateDialog("shadowed");
    ASSERT_NE(CWndShadow::Find(hwnd), nullptr);
    EXPECT_EQ(CWndShadow::Find(hwnd)->size(), 4);  // the program's shadow, right under it
    EXPECT_EQ(CWndShadow::Find(hwnd)->x_offset(), 0);
    EXPECT_EQ(CWndShadow::Find(hwnd)->y_offset(), 0);
    EXPECT_EQ(CWndShadow::Find(hwnd)->darkness(), 150);
    window.ShowWindow();
    EXPECT_EQ(shows, 1);
    SendMessageW(hwnd, WM_PAINT, 0, 0);  // the first paint draws the shadow
    EXPECT_GE(draws, 1);
    SetWindowPos(hwnd, nullptr, 40, 40, 0, 0, SWP_NOSIZE);
    EXPECT_EQ(moves, 1);
    DestroyWindow(hwnd);
    EXPECT_EQ(CWndShadow::Find(hwnd), nullptr);
  }
  CWndShadow::Shutdown();
}

TEST_F(HeadlessWindowTest, RendersItsSkinToAPicture) {
  TestWindow window;
  window.CreateDialog("picture");
  window.Find<CListContainerElementUI>("channelItem_C01")->Select(true);
  const RECT ok = window.Find("ok_btn")->GetPos();
  SendMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(ok.left + 10, ok.top + 10));  // hot
  RECT client;
  GetClientRect(window, &client);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.right, client.bottom);
  cairo_t* cr = cairo_create(surface);
  window.GetPaintManager()->Render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  guitest::SavePng(surface, "headless_test_window.png");

  auto pixel = [&](long x, long y) {
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const uint32_t*>(row)[x];
  };
  EXPECT_EQ(pixel(200, 3), 0xFF3FD1BEu);  // title bar
  const RECT item = window.Find("channelItem_C02")->GetPos();
  EXPECT_EQ(pixel(item.right - 3, item.top + 3), 0xFFFFFFFFu);
  const RECT selected = window.Find("channelItem_C01")->GetPos();
  EXPECT_EQ(pixel(selected.right - 3, selected.top + 3), 0xFFE0F7F4u);
  EXPECT_EQ(pixel(ok.left + 4, (ok.top + ok.bottom) / 2), 0xFF35BBAAu);  // hot colour
  cairo_surface_destroy(surface);

  // The Chinese texts have a font.
  const FontSpec font = window.GetPaintManager()->GetFont(-1);
  TextLayout text("层测试窗口 团队成员 随便聊聊", false, font, -1, 0, LinkColours());
  EXPECT_EQ(text.UnknownGlyphs(), 0);
}

}  // namespace

namespace {

TEST_F(HeadlessWindowTest, ImagesComeFromTheSkinOrAnAbsolutePathAndAreReadAgainWhenSetAgain) {
  TestWindow window;
  window.CreateDialog("images");
  auto* badge = window.Find<CButtonUI>("channelItem_C01_num_unread_id");
  badge->SetText("");
  badge->SetBkColor(0);
  const std::string file = guitest::ArtifactPath("downloaded_avatar.png");
  auto write_png = [&](uint32_t argb) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(image);
    SetSourceColour(cr, argb);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(image, file.c_str());
    cairo_surface_destroy(image);
  };
  auto centre_of_badge = [&] {
    RECT client;
    GetClientRect(window, &client);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.right, client.bottom);
    cairo_t* cr = cairo_create(surface);
    window.GetPaintManager()->Render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const RECT pos = badge->GetPos();
    const long x = (pos.left + pos.right) / 2;
    const long y = (pos.top + pos.bottom) / 2;
    const uint32_t value = reinterpret_cast<const uint32_t*>(
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface))[x];
    cairo_surface_destroy(surface);
    return value;
  };
  // Not there yet (a download still running): nothing is drawn, and nothing breaks.
  std::remove(file.c_str());
  badge->SetNormalImage(file);
  EXPECT_EQ(centre_of_badge(), 0xFFFFFFFFu);
  write_png(0xFF0000FF);
  badge->SetNormalImage(file);
  EXPECT_EQ(centre_of_badge(), 0xFF0000FFu);
  // The same path again after the file changed: the new picture shows.
  write_png(0xFF00FF00);
  badge->SetNormalImage(file);
  EXPECT_EQ(centre_of_badge(), 0xFF00FF00u);
  // A file of the skin folder.
  badge->SetNormalImage("common/dot.png");
  EXPECT_EQ(centre_of_badge(), 0xFF3FD1BEu);
}

TEST_F(HeadlessWindowTest, FocusMovesWithSetFocusAndKillFocusNotifications) {
  TestWindow window;
  window.CreateDialog("focus");
  CControlUI* ok = window.Find("ok_btn");
  CControlUI* cancel = window.Find("cancel_btn");
  ok->SetFocus();
  EXPECT_TRUE(ok->IsFocused());
  EXPECT_TRUE(window.Saw("setfocus", "ok_btn"));
  cancel->SetFocus();
  EXPECT_TRUE(window.Saw("killfocus", "ok_btn"));
  EXPECT_TRUE(window.Saw("setfocus", "cancel_btn"));
  EXPECT_FALSE(ok->IsFocused());
  // Enter goes to the focused control: a focused button is clicked by it.
  SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(window.Saw("click", "cancel_btn"));
  // A focused control that is removed takes the focus with it.
  window.Find<CContainerUI>("button_bar")->Remove(cancel);
  EXPECT_EQ(window.GetPaintManager()->GetFocus(), nullptr);
}

}  // namespace
