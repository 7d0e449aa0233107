// The main window keeps the size its skin and its user give it, whatever its controls hold: a
// long input scrolls inside its box, and the window's minimum stays the skin's, for the layer
// and for the window manager alike.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "gui/platform/edit.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "main_window_fixture.h"
#include "tests/support/gui_driver.h"

namespace {

using guitest::Driver;
using maintest::Control;
using maintest::ControlAs;
using maintest::kMainWindow;
using maintest::Main;
using maintest::ShowMainWindow;
namespace hooks = DuiLib::testhooks;

constexpr SIZE kSkinSize{960, 640};
constexpr SIZE kSkinMinimum{760, 520};

class MainWindowSizeTest : public maintest::MainWindowTest {};

// What the layer, the X server and the window manager know of the main window's size.
struct Sizes {
  RECT rect;            // the layer's
  SIZE native;          // the GTK window's
  SIZE wm_minimum;      // told to the window manager
  RECT send_button;     // client coordinates
  RECT input_box;       // the input's text rectangle, client coordinates
  int input_frame = 0;  // the height GTK gave the input's native widget and its frame
};

Sizes Measure(Driver& d) {
  Sizes s;
  d.OnUi([&] {
    const HWND hwnd = Main()->GetHWND();
    GetWindowRect(hwnd, &s.rect);
    GtkWidget* native = hooks::NativeWidget(hwnd);
    GdkWindow* window = gtk_widget_get_window(native);
    s.native = SIZE{gdk_window_get_width(window), gdk_window_get_height(window)};
    int w = -1;
    int h = -1;
    if (guitest::MinSizeForWindowManager(native, &w, &h)) s.wm_minimum = SIZE{w, h};
    s.send_button = Control("send_message_btn")->GetPos();
    auto* input = ControlAs<DuiLib::CRichEditUI>("chat_input");
    s.input_box = input->GetPos();
    GtkWidget* frame = gtk_widget_get_parent(input->GetNativeWidget());
    s.input_frame = gtk_widget_get_allocated_height(frame);
  });
  return s;
}

long Width(const RECT& r) { return r.right - r.left; }
long Height(const RECT& r) { return r.bottom - r.top; }

// The window has its skin's size and minimum, its send button lies inside it and on the
// screen, and the input's native text stays inside the input's box.
void ExpectSkinSize(const Sizes& s, SIZE size) {
  EXPECT_EQ(Width(s.rect), size.cx);
  EXPECT_EQ(Height(s.rect), size.cy);
  EXPECT_EQ(s.native.cx, size.cx);
  EXPECT_EQ(s.native.cy, size.cy);
  EXPECT_EQ(s.wm_minimum.cx, kSkinMinimum.cx);
  EXPECT_EQ(s.wm_minimum.cy, kSkinMinimum.cy);
  EXPECT_LE(s.send_button.bottom, size.cy);
  EXPECT_LE(s.send_button.right, size.cx);
  const RECT work = DuiLib::GetWorkArea();
  EXPECT_GE(s.rect.top + s.send_button.top, work.top);
  EXPECT_LE(s.rect.top + s.send_button.bottom, work.bottom);
  EXPECT_LE(s.input_frame, Height(s.input_box));
}

GtkTextView* InputView() {
  auto* input = ControlAs<DuiLib::CRichEditUI>("chat_input");
  return GTK_TEXT_VIEW(input->GetNativeWidget());
}

// UI thread: the input's caret lies wholly in the part of its text that shows.
bool CaretInView() {
  GtkTextView* view = InputView();
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter caret;
  gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
  GdkRectangle at;
  GdkRectangle shown;
  gtk_text_view_get_iter_location(view, &caret, &at);
  gtk_text_view_get_visible_rect(view, &shown);
  return at.y >= shown.y && at.y + at.height <= shown.y + shown.height && shown.y > 0;
}

bool CursorIs(GdkCursorType type) {
  GdkWindow* window = gtk_widget_get_window(hooks::NativeWidget(Main()->GetHWND()));
  GdkCursor* cursor = gdk_window_get_cursor(window);
  return cursor != nullptr && gdk_cursor_get_cursor_type(cursor) == type;
}

bool ProgramHoldsPointer() {
  GdkDisplay* display = gdk_display_get_default();
  return gdk_display_device_is_grabbed(display,
                                       gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
}

// Drags the window's bottom-right corner by (dx, dy) with the real pointer, as a person does;
// true once the window has the size `expected`.
bool DragCorner(Driver& d, long dx, long dy, SIZE expected) {
  RECT rect;
  d.OnUi([&] { GetWindowRect(Main()->GetHWND(), &rect); });
  const POINT corner{rect.right - 2, rect.bottom - 2};
  // The pointer may still rest on the corner since the last drag: the window must first have
  // seen it leave, so that the corner's cursor below comes from this approach.
  d.OnUi([&] { guitest::FakeMotion(corner.x - 40, corner.y - 40); });
  if (!d.WaitUntil([] { return !CursorIs(GDK_BOTTOM_RIGHT_CORNER); })) {
    ADD_FAILURE() << "the corner's cursor stays inside the window";
    return false;
  }
  d.OnUi([&] { guitest::FakeMotion(corner.x, corner.y); });
  if (!d.WaitUntil([] { return CursorIs(GDK_BOTTOM_RIGHT_CORNER); })) {
    ADD_FAILURE() << "no resize cursor at the corner";
    return false;
  }
  d.OnUi([] { guitest::FakeButton(1, true); });
  // GTK holds the pointer while it resizes the window itself (there is no window manager). The
  // program's own view of the grab, not the server's: the server grabs at the press, but the
  // motion below must come after the program has handled the press and begun the drag.
  if (!d.WaitUntil([] { return ProgramHoldsPointer(); })) {
    ADD_FAILURE() << "the press took no grab";
    return false;
  }
  d.OnUi([&] { guitest::FakeMotion(corner.x + dx, corner.y + dy); });
  RECT now{};
  const bool sized = d.WaitUntil([&] {
    GetWindowRect(Main()->GetHWND(), &now);
    return Width(now) == expected.cx && Height(now) == expected.cy;
  });
  if (!sized) ADD_FAILURE() << "size " << Width(now) << " x " << Height(now);
  d.OnUi([] { guitest::FakeButton(1, false); });
  // The window lays itself out anew when it next draws, which a busy machine may delay.
  const bool laid_out = d.WaitUntil([&] {
    DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(Main()->GetHWND());
    if (manager == nullptr || manager->GetRoot() == nullptr) return false;
    const RECT& root = manager->GetRoot()->GetPos();
    return Width(root) == expected.cx && Height(root) == expected.cy;
  });
  if (sized && !laid_out) ADD_FAILURE() << "the window was not laid out at its new size";
  return d.WaitUntil([] { return !guitest::PointerGrabbed(); }) && sized && laid_out;
}

TEST_F(MainWindowSizeTest, ALongInputScrollsInItsBoxAndTheWindowKeepsItsSizeAndMinimum) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(maintest::WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return !Main()->current_session_id().empty(); }));
    ASSERT_TRUE(d.WaitUntil([&] { return Measure(d).wm_minimum.cx > 0; }));
    {
      SCOPED_TRACE("opened");
      ExpectSkinSize(Measure(d), kSkinSize);
    }

    // Twenty lines, each ended by Shift+Enter but the last.
    ASSERT_TRUE(d.Type("chat_input", "第1行"));
    for (int line = 2; line <= 20; ++line) {
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return, true));
      for (char c : std::to_string(line)) ASSERT_TRUE(d.PressKey(GDK_KEY_0 + (c - '0')));
    }
    const std::string typed = d.Text("chat_input");
    EXPECT_EQ(typed.substr(0, 11), "第1行\n2\n3");
    EXPECT_EQ(typed.substr(typed.size() - 6), "\n19\n20");
    // The caret's line, the last, comes into view: the input scrolls inside its box.
    EXPECT_TRUE(d.WaitUntil(CaretInView));
    ASSERT_FALSE(d.SavePng("main_window_20_line_input").empty());
    {
      SCOPED_TRACE("twenty lines");
      ExpectSkinSize(Measure(d), kSkinSize);
    }

    // Sent: the input empties and the message shows.
    const int shown = maintest::DisplayCount(d);
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_TRUE(d.WaitUntil([] { return maintest::DisplayItems() > 0; }));
    EXPECT_TRUE(d.WaitUntil([&] { return maintest::DisplayItems() == shown + 1; }));
    {
      SCOPED_TRACE("sent");
      ExpectSkinSize(Measure(d), kSkinSize);
    }

    // A paste of 5,000 characters.
    std::string pasted;
    for (int i = 0; i < 1000; ++i) pasted += "长文本abc";
    const long pasted_chars = g_utf8_strlen(pasted.c_str(), -1);
    d.OnUi([&] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pasted.c_str(), -1);
      ControlAs<DuiLib::CRichEditUI>("chat_input")->Paste();
    });
    ASSERT_TRUE(d.WaitUntil([&] {
      const std::string text = ControlAs<DuiLib::CRichEditUI>("chat_input")->GetText();
      return g_utf8_strlen(text.c_str(), -1) == pasted_chars;
    }));
    EXPECT_TRUE(d.WaitUntil(CaretInView));
    d.SavePng("main_window_pasted_input");
    {
      SCOPED_TRACE("pasted");
      ExpectSkinSize(Measure(d), kSkinSize);
    }

    // The user enlarges the window by hand and shrinks it again, down to the skin's minimum.
    ASSERT_TRUE(DragCorner(d, 100, 100, SIZE{1060, 740}));
    {
      SCOPED_TRACE("enlarged");
      ExpectSkinSize(Measure(d), SIZE{1060, 740});
    }
    ASSERT_TRUE(DragCorner(d, -500, -400, kSkinMinimum));
    {
      SCOPED_TRACE("shrunk");
      ExpectSkinSize(Measure(d), kSkinMinimum);
    }
  });
}

}  // namespace
