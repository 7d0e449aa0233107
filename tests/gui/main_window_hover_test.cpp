// The main window's hover state with the real pointer: a menu or a dialog that a button opened
// takes the pointer away, and once it has gone neither the button's highlight nor its tooltip
// is left behind at wherever the pointer came back in.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gui/platform/control.h"
#include "gui/platform/list.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "main_window_fixture.h"
#include "tests/support/gui_driver.h"

namespace {

using guitest::Driver;
using maintest::Control;
using maintest::kMainWindow;
using maintest::Main;
using maintest::ScreenCentre;
using maintest::ShowMainWindow;
namespace hooks = DuiLib::testhooks;

class MainWindowHoverTest : public maintest::MainWindowTest {};

// UI thread: the tooltip GTK would show over the main window now ("" for none).
std::string MainTooltip() {
  gchar* text = gtk_widget_get_tooltip_text(hooks::NativeWidget(Main()->GetHWND()));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

bool Hot(const std::string& name) {
  DuiLib::CControlUI* control = Control(name);
  return control != nullptr && control->IsHot();
}

// UI thread: the real pointer onto the centre of the main window's control.
void AimAt(const std::string& control, POINT* pointer, bool* aimed) {
  maintest::AimAt(Main()->GetHWND(), control, pointer, aimed);
}

// The real pointer rests on the main window's button: it is highlighted and its tooltip is
// the window's.
bool HoverOver(Driver& d, const std::string& button, const std::string& tooltip) {
  POINT pointer{};
  bool aimed = false;
  return d.WaitUntil([&] {
    AimAt(button, &pointer, &aimed);
    return Hot(button) && MainTooltip() == tooltip;
  });
}

// UI thread: the tooltip GTK shows over the main window now: its text and where it stands on
// the screen; false when none is shown.
bool ShownTooltip(std::string* text, GdkRectangle* frame) {
  GtkWidget* main = hooks::NativeWidget(Main()->GetHWND());
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr && !found; it = it->next) {
    GtkWindow* tip = GTK_WINDOW(it->data);
    if (gtk_window_get_type_hint(tip) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        gtk_window_get_transient_for(tip) != GTK_WINDOW(main) ||
        !gtk_widget_get_mapped(GTK_WIDGET(tip))) {
      continue;
    }
    found = true;
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(tip)), frame);
    // Its label, wherever GTK put it.
    std::vector<GtkWidget*> pending = {GTK_WIDGET(tip)};
    while (!pending.empty()) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(widget)) *text = gtk_label_get_text(GTK_LABEL(widget));
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr; c = c->next) {
          pending.push_back(GTK_WIDGET(c->data));
        }
        g_list_free(children);
      }
    }
  }
  g_list_free(windows);
  return found;
}

// UI thread: the screen's work area (its first monitor's).
GdkRectangle WorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// UI thread: a tooltip with that text is shown right at the pointer, all of it inside the
// screen's work area.
bool TooltipAtPointer(const std::string& text, POINT pointer) {
  std::string shown;
  GdkRectangle frame{};
  if (!ShownTooltip(&shown, &frame) || shown != text) return false;
  const GdkRectangle area = WorkArea();
  // GTK puts it just below (or above) the pointer.
  return frame.x <= pointer.x + 8 && pointer.x - 8 <= frame.x + frame.width &&
         frame.y - 64 <= pointer.y && pointer.y <= frame.y + frame.height + 64 &&
         area.x <= frame.x && frame.x + frame.width <= area.x + area.width && area.y <= frame.y &&
         frame.y + frame.height <= area.y + area.height;
}

// The real pointer rests on the main window's control, whose tooltip then shows at it.
::testing::AssertionResult TooltipShowsOver(Driver& d, const std::string& control,
                                            const std::string& tooltip) {
  POINT pointer{};
  bool aimed = false;
  if (d.WaitUntil([&] {
        AimAt(control, &pointer, &aimed);
        return TooltipAtPointer(tooltip, pointer);
      })) {
    return ::testing::AssertionSuccess();
  }
  std::string seen;
  d.OnUi([&] {
    std::string shown;
    GdkRectangle frame{};
    const bool any = ShownTooltip(&shown, &frame);
    seen = "pointer at " + std::to_string(pointer.x) + "," + std::to_string(pointer.y) +
           (Hot(control) ? ", control lit" : ", control not lit") + ", window's tooltip \"" +
           MainTooltip() + "\", " +
           (any ? "shown \"" + shown + "\" at " + std::to_string(frame.x) + "," +
                      std::to_string(frame.y) + " " + std::to_string(frame.width) + "x" +
                      std::to_string(frame.height)
                : std::string("none shown"));
  });
  return ::testing::AssertionFailure() << seen;
}

// UI thread: no tooltip shows over the main window, and none would for the pointer where it is.
bool NoTooltip() {
  std::string shown;
  GdkRectangle frame{};
  return !ShownTooltip(&shown, &frame) && MainTooltip().empty();
}

// The real pointer moves onto a control of the window of that class and clicks it there.
void ClickFor(Driver& d, const std::string& window_class, const std::string& control,
              bool press_only_move = false) {
  d.OnUi([&] {
    const POINT centre = ScreenCentre(d.Window(window_class), control);
    guitest::FakeMotion(centre.x, centre.y);
    if (!press_only_move) guitest::FakeClick(centre.x, centre.y, 1);
  });
}

TEST_F(MainWindowHoverTest, AMenuOrADialogTheButtonOpenedLeavesNoHighlightOrTooltipBehind) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(maintest::WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return !Main()->current_session_id().empty(); }));

    {
      SCOPED_TRACE("the team menu");
      ASSERT_TRUE(HoverOver(d, "team_menu_btn", "团队菜单"));
      ClickFor(d, kMainWindow, "team_menu_btn");
      ASSERT_TRUE(d.WaitForWindow("TeamMenuWnd"));
      // The pointer goes onto the menu; the window sees it leave.
      ClickFor(d, "TeamMenuWnd", "menu_homepage", true);
      ASSERT_TRUE(d.WaitUntil([] { return !Hot("team_menu_btn"); }));
      EXPECT_FALSE(d.SavePng("main_window_team_menu_open").empty());
      // The menu closes as the main window takes the focus; the pointer, still where the menu
      // was, is over the main window again.
      d.OnUi([] { SetForegroundWindow(Main()->GetHWND()); });
      ASSERT_TRUE(d.WaitWindowGone("TeamMenuWnd"));
      d.OnUi([] {
        EXPECT_FALSE(Hot("team_menu_btn"));
        EXPECT_EQ(MainTooltip(), "");
      });
    }

    {
      SCOPED_TRACE("the members window");
      ASSERT_TRUE(HoverOver(d, "members_btn", "成员"));
      ASSERT_TRUE(TooltipShowsOver(d, "members_btn", "成员"));
      ClickFor(d, kMainWindow, "members_btn");
      ASSERT_TRUE(d.WaitForWindow("ViewMembersWnd"));
      // The click took the tooltip down: it does not stand over the window the click opened,
      // though the pointer still rests on the button.
      EXPECT_TRUE(d.WaitUntil(NoTooltip));
      EXPECT_FALSE(d.SavePng("main_window_members_window_opened").empty());
      ClickFor(d, "ViewMembersWnd", "closeBtn", true);
      ASSERT_TRUE(d.WaitUntil([] { return !Hot("members_btn"); }));
      // Closed by a real click on its close button: the pointer stays there, over the main
      // window once the dialog has gone, far from the members button.
      ClickFor(d, "ViewMembersWnd", "closeBtn");
      ASSERT_TRUE(d.WaitWindowGone("ViewMembersWnd"));
      d.OnUi([] {
        EXPECT_FALSE(Hot("members_btn"));
        EXPECT_EQ(MainTooltip(), "");
      });
      EXPECT_FALSE(d.SavePng("main_window_after_members_window").empty());
    }
  });
}

// Each control's tooltip shows at the pointer over that control, placed by its own size however
// long the last one was, and inside the screen where the window meets its edge; a resize takes
// the one shown down.
TEST_F(MainWindowHoverTest, ATooltipShowsAtThePointerOfItsControlAndGoesOnAResize) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(maintest::WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return !Main()->current_session_id().empty(); }));
    // As long as a link's address: a tooltip of a message's link names the whole target.
    const std::string long_tip =
        "https://demo.ombrel.chat/files/7e4d000000000000000f0008?view=comments&from=message";
    d.OnUi([&] { Control("file_btn")->SetToolTip(long_tip); });
    enum class Place { kAsItIs, kLeftEdge, kRightEdge };
    const struct {
      Place place;  // where the window stands on the screen first
      const char* control;
      std::string tooltip;
    } hovers[] = {
        {Place::kAsItIs, "file_btn", long_tip},  // top right
        {Place::kAsItIs, "members_btn", "成员"},
        {Place::kAsItIs, "file_btn", long_tip},
        {Place::kAsItIs, "add_channel_btn", "加入频道"},  // bottom left
        {Place::kAsItIs, "leave_btn", "离开"},
        {Place::kAsItIs, "open_im_btn", "发起私聊"},
        // The window at the screen's edges.
        {Place::kRightEdge, "leave_btn", "离开"},
        {Place::kRightEdge, "file_btn", long_tip},
        {Place::kLeftEdge, "add_channel_btn", "加入频道"},
        {Place::kLeftEdge, "team_menu_btn", "团队菜单"},
    };
    for (const auto& h : hovers) {
      SCOPED_TRACE(h.control);
      if (h.place != Place::kAsItIs) {
        RECT want{};
        d.OnUi([&] {
          const GdkRectangle area = WorkArea();
          RECT frame{};
          GetWindowRect(Main()->GetHWND(), &frame);
          const long width = frame.right - frame.left;
          const long left = h.place == Place::kLeftEdge ? area.x : area.x + area.width - width;
          want = RECT{left, frame.top, left + width, frame.bottom};
          gtk_window_move(GTK_WINDOW(hooks::NativeWidget(Main()->GetHWND())), left, frame.top);
        });
        ASSERT_TRUE(d.WaitUntil([&] {
          RECT frame{};
          GetWindowRect(Main()->GetHWND(), &frame);
          return frame.left == want.left && frame.top == want.top;
        }));
      }
      EXPECT_TRUE(TooltipShowsOver(d, h.control, h.tooltip));
    }
    EXPECT_FALSE(d.SavePng("main_window_tooltip_at_pointer").empty());

    // Narrower from the right: the pointer stays over the window, on the same control.
    d.OnUi([] {
      RECT frame{};
      GetWindowRect(Main()->GetHWND(), &frame);
      gtk_window_resize(GTK_WINDOW(hooks::NativeWidget(Main()->GetHWND())),
                        frame.right - frame.left - 60, frame.bottom - frame.top);
    });
    EXPECT_TRUE(d.WaitUntil([] {
      std::string shown;
      GdkRectangle frame{};
      return !ShownTooltip(&shown, &frame);
    }));
    // Nor does it come back while the pointer rests: another control may be under it now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    d.OnUi([] {
      std::string shown;
      GdkRectangle frame{};
      EXPECT_FALSE(ShownTooltip(&shown, &frame)) << shown;
    });
  });
}

// The window busy for a moment just as the pointer comes to rest on another control, as on a
// loaded machine: that control's tooltip still shows, with the pointer not moved again.
TEST_F(MainWindowHoverTest, ATooltipShowsWhereThePointerRestsThoughTheWindowWasBusyAsItCame) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(maintest::WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return !Main()->current_session_id().empty(); }));
    ASSERT_TRUE(TooltipShowsOver(d, "members_btn", "成员"));
    const struct {
      const char* control;
      const char* tooltip;
      unsigned busy_ms;  // how long the window is busy once the pointer has come
    } rests[] = {
        {"leave_btn", "离开", 0},
        // Longer than GTK waits before it shows a tooltip and before it forgets the last one.
        {"members_btn", "成员", 1200},
    };
    for (const auto& rest : rests) {
      SCOPED_TRACE(rest.control);
      POINT pointer{};
      bool aimed = false;
      ASSERT_TRUE(d.WaitUntil([&] {
        AimAt(rest.control, &pointer, &aimed);
        return Hot(rest.control) && MainTooltip() == rest.tooltip;
      }));
      d.OnUi([&] { g_usleep(rest.busy_ms * G_GUINT64_CONSTANT(1000)); });
      EXPECT_TRUE(d.WaitUntil([&] { return TooltipAtPointer(rest.tooltip, pointer); }));
    }
    // A key pressed takes it down, and it stays down while the pointer rests.
    d.OnUi([] {
      guitest::FakeKey(GDK_KEY_Shift_L, true);
      guitest::FakeKey(GDK_KEY_Shift_L, false);
    });
    const auto none_shown = [] {
      std::string shown;
      GdkRectangle frame{};
      return !ShownTooltip(&shown, &frame);
    };
    EXPECT_TRUE(d.WaitUntil(none_shown));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    d.OnUi([&] { EXPECT_TRUE(none_shown()); });
  });
}

// ann is in hundreds of channels: the session list scrolls.
class MainWindowLongListHoverTest : public maintest::MainWindowTest {
 protected:
  nlohmann::json Patch() override { return {{"channels", maintest::ManyChannels(300)}}; }
};

// UI thread: the session list's row under a point of the screen, or null.
DuiLib::CControlUI* RowAt(POINT screen) {
  auto* list = maintest::ControlAs<DuiLib::CListUI>("sessionList");
  ScreenToClient(Main()->GetHWND(), &screen);
  for (DuiLib::CControlUI* c = hooks::PaintManagerOf(Main()->GetHWND())->FindControl(screen);
       c != nullptr; c = c->GetParent()) {
    if (c->GetParent() == list) return c;
  }
  return nullptr;
}

// The wheel turned over the list moves other rows under the pointer: the row the pointer left
// goes dark and the one under it now lights up, without the pointer moving.
TEST_F(MainWindowLongListHoverTest, AListScrolledUnderThePointerLightsTheRowUnderItOnly) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(maintest::WaitForList(d));
    const std::string first = maintest::ChannelItem("7e4d00000000000000e00002");
    ASSERT_TRUE(d.WaitUntil([&] { return Control(first) != nullptr; }));
    POINT pointer{};
    bool aimed = false;
    ASSERT_TRUE(d.WaitUntil([&] {
      AimAt(first, &pointer, &aimed);
      return Hot(first);
    }));
    const auto scrolled = [] {
      return maintest::ControlAs<DuiLib::CListUI>("sessionList")->GetScrollPos().cy;
    };
    for (int turn = 1; turn <= 3; ++turn) {
      SCOPED_TRACE(turn);
      long before = 0;
      d.OnUi([&] {
        before = scrolled();
        guitest::FakeClick(pointer.x, pointer.y, 5);
      });
      ASSERT_TRUE(d.WaitUntil([&] { return scrolled() > before; }));
      d.OnUi([&] {
        DuiLib::CControlUI* under = RowAt(pointer);
        ASSERT_NE(under, nullptr);
        EXPECT_NE(under->GetName(), first);
        EXPECT_TRUE(under->IsHot()) << under->GetName();
        EXPECT_FALSE(Hot(first));
      });
    }
    EXPECT_FALSE(d.SavePng("main_window_list_scrolled_under_pointer").empty());
  });
}

}  // namespace
