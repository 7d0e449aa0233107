// The emoji picker against the real core, signed in as ann to the demo team: it opens above the
// emoji button, a choice appends its short name to the chat input and closes it, and presses
// made by the X server decide the rest: outside (its border line included) close it, its own
// scroll bar and the gaps of its grid do not.

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <string>

#include "gui/main/emoji_picker_wnd.h"
#include "gui/platform/container.h"
#include "gui/platform/rich_edit.h"
#include "main_window_fixture.h"

namespace {

using namespace maintest;
using ombrelwnd::SelectEmojiWnd;
using ombrelwnd::WindowManager;

constexpr char kPicker[] = "SelectEmojiWnd";

class EmojiPickerTest : public MainWindowTest {};

// UI thread: the open picker's window, a control of it, and its grid.
HWND PickerWindow() {
  SelectEmojiWnd* picker = WindowManager::Instance()->select_emoji_wnd;
  return picker != nullptr ? picker->GetHWND() : nullptr;
}
DuiLib::CControlUI* PickerControl(const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(PickerWindow());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}
DuiLib::CContainerUI* Grid() {
  return dynamic_cast<DuiLib::CContainerUI*>(PickerControl("emoji_face"));
}

// A conversation open, then the picker through its button.
bool OpenPicker(guitest::Driver& d) {
  if (!WaitForList(d) || !Select(d, ChannelItem(kGeneral)) ||
      !d.WaitUntil([] { return Opened(kGeneral); })) {
    return false;
  }
  return d.Click("emoji_btn") && d.WaitForWindow(kPicker);
}

// A real press and release of the X server at a point given in the picker's client
// coordinates.
void PressOnPicker(guitest::Driver& d, POINT client, unsigned button = 1) {
  d.OnUi([&] {
    POINT screen = client;
    ClientToScreen(PickerWindow(), &screen);
    guitest::FakeClick(screen.x, screen.y, button);
  });
}

// Scrolls the grid so that the emoji's button shows, then clicks it as a person would.
bool ChooseEmoji(guitest::Driver& d, int code_point) {
  const std::string name = std::to_string(code_point);
  bool found = false;
  d.OnUi([&] {
    DuiLib::CContainerUI* grid = Grid();
    DuiLib::CControlUI* button = PickerControl(name);
    if (grid == nullptr || button == nullptr) return;
    found = true;
    const long above = button->GetPos().top - grid->GetPos().top - 40;
    grid->SetScrollPos(SIZE{0, grid->GetScrollPos().cy + above});
  });
  return found && d.Click(name);
}

TEST_F(EmojiPickerTest, ItOpensAboveTheEmojiButtonAndAChoiceAppendsItsShortName) {
  struct Case {
    int code_point;
    const char* appended;
  };
  // A code point with several names inserts the greatest; one without a name inserts nothing.
  const Case cases[] = {
      {0x1F604, ":smile:"}, {0x1F44D, ":thumbsup:"}, {0x1F4A9, ":shit:"}, {0x1F68B, ""}};
  guitest::Driver::Run(ShowMainWindow, [&](guitest::Driver& d) {
    ASSERT_TRUE(OpenPicker(d));
    RECT picker{};
    POINT button{};
    bool captured = false;
    bool in_taskbar = true;
    int rows = 0;
    int last_row = 0;
    std::string first;
    d.OnUi([&] {
      GetWindowRect(PickerWindow(), &picker);
      const RECT pos = Control("emoji_btn")->GetPos();
      button = POINT{pos.left, pos.top};
      ClientToScreen(Main()->GetHWND(), &button);
      captured = GetCapture() == PickerWindow();
      in_taskbar = !gtk_window_get_skip_taskbar_hint(
          GTK_WINDOW(DuiLib::testhooks::NativeWidget(PickerWindow())));
      DuiLib::CContainerUI* grid = Grid();
      rows = grid->GetCount();
      last_row = static_cast<DuiLib::CContainerUI*>(grid->GetItemAt(rows - 1))->GetCount();
      first = static_cast<DuiLib::CContainerUI*>(grid->GetItemAt(0))->GetItemAt(0)->GetName();
    });
    EXPECT_EQ(picker.left, button.x - 216);
    EXPECT_EQ(picker.top, button.y - 236);
    EXPECT_EQ(picker.right - picker.left, 432);
    EXPECT_EQ(picker.bottom - picker.top, 236);
    EXPECT_TRUE(captured);
    EXPECT_FALSE(in_taskbar);
    EXPECT_EQ(rows, 42);
    EXPECT_EQ(last_row, 4);
    EXPECT_EQ(first, "169");  // U+00A9
    d.SavePng("emoji_picker");

    // A second request while it is open changes nothing.
    d.OnUi([] { WindowManager::Instance()->ShowSelectEmojiWnd(kGeneral, 0, 0); });
    int pickers = 0;
    d.OnUi([&] {
      for (const auto& window : DuiLib::testhooks::LiveWindows())
        pickers += window.class_name == kPicker;
    });
    EXPECT_EQ(pickers, 1);
    d.OnUi([] {
      if (HWND picker = PickerWindow()) PostMessageW(picker, WM_CLOSE, 0, 0);
    });
    ASSERT_TRUE(d.WaitWindowGone(kPicker));

    ASSERT_TRUE(d.Type("chat_input", "hi "));
    const int shown = DisplayCount(d);
    std::string expected = "hi ";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code_point);
      ASSERT_TRUE(d.Click("emoji_btn") && d.WaitForWindow(kPicker));
      ASSERT_TRUE(ChooseEmoji(d, c.code_point));
      ASSERT_TRUE(d.WaitWindowGone(kPicker));
      expected += c.appended;
      EXPECT_EQ(Text(d, "chat_input"), expected);
    }
    // Appended only: nothing was sent.
    EXPECT_EQ(DisplayCount(d), shown);
  });
}

// A real press of the X server on another conversation's item of the main window.
void PressOnMainWindow(guitest::Driver& d, unsigned button = 1) {
  d.OnUi([&] {
    const RECT item = Control(ChannelItem(kChatter))->GetPos();
    POINT point{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    ClientToScreen(Main()->GetHWND(), &point);
    guitest::FakeClick(point.x, point.y, button);
  });
}

// The picker is up and holds the pointer on the screen, as it does by the time a person
// clicks.
bool WaitForPicker(guitest::Driver& d) {
  return d.Click("emoji_btn") && d.WaitForWindow(kPicker) &&
         d.WaitUntil([] { return guitest::PointerGrabbed(); });
}

bool PickerOpen(guitest::Driver& d) {
  bool open = false;
  d.OnUi([&] { open = WindowManager::Instance()->select_emoji_wnd != nullptr; });
  return open;
}

std::string CurrentSession(guitest::Driver& d) {
  std::string id;
  d.OnUi([&] { id = Main()->current_session_id(); });
  return id;
}

TEST_F(EmojiPickerTest, PressesOutsideCloseItAndItsScrollBarAndGapsDoNot) {
  guitest::Driver::Run(ShowMainWindow, [&](guitest::Driver& d) {
    struct Case {
      const char* where;
      POINT client;  // {-1, -1}: over the main window
      unsigned button;
    };
    // The picker is 432 by 236; its left and top border lines count as outside.
    const Case closing[] = {
        {"left press over the main window", {-1, -1}, 1},
        {"right press over the main window", {-1, -1}, 3},
        {"left border line", {0, 100}, 1},
        {"top border line", {200, 0}, 1},
    };
    ASSERT_TRUE(WaitForList(d) && Select(d, ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    for (const Case& c : closing) {
      SCOPED_TRACE(c.where);
      ASSERT_TRUE(WaitForPicker(d));
      if (c.client.x >= 0) {
        PressOnPicker(d, c.client, c.button);
      } else {
        PressOnMainWindow(d, c.button);
      }
      EXPECT_TRUE(d.WaitWindowGone(kPicker));
      // The press went to the picker: the main window did not act on it.
      EXPECT_EQ(CurrentSession(d), kGeneral);
    }

    // Its scroll bar: a press on the track pages the grid down and leaves it open, and so do
    // presses in the margin beside the grid.
    ASSERT_TRUE(WaitForPicker(d));
    RECT track{}, thumb{};
    d.OnUi([&] { Grid()->GetScrollBarRects(&track, &thumb); });
    ASSERT_GT(track.bottom, thumb.bottom + 10);
    const POINT on_track{(track.left + track.right) / 2, track.bottom - 3};
    long scrolled = 0;
    const auto scrolled_on = [&] {
      return d.WaitUntil([&] {
        if (Grid() == nullptr || Grid()->GetScrollPos().cy <= scrolled) return false;
        scrolled = Grid()->GetScrollPos().cy;
        return true;
      });
    };
    PressOnPicker(d, on_track);
    EXPECT_TRUE(scrolled_on());
    EXPECT_TRUE(PickerOpen(d));
    PressOnPicker(d, POINT{3, 120});
    PressOnPicker(d, POINT{3, 120}, 3);
    // Handled in order: once the next page shows, the presses before it have been too.
    PressOnPicker(d, on_track);
    EXPECT_TRUE(scrolled_on());
    EXPECT_TRUE(PickerOpen(d));
    d.SavePng("emoji_picker_scrolled");
    PressOnMainWindow(d);
    EXPECT_TRUE(d.WaitWindowGone(kPicker));
    EXPECT_EQ(CurrentSession(d), kGeneral);
    EXPECT_EQ(Text(d, "chat_input"), "");
  });
}

}  // namespace
