// Single-line and multi-line edits: headless, driven by synthetic messages (the edit keeps its
// own text), and on the test display, where GTK's text widgets take real typing from the X
// server.

#include "gui/platform/edit.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "gui/platform/dialog_builder.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::PumpUntil;
using guitest::TestWindow;
using namespace DuiLib;

// Two single-line edits (one a password), one edit inside a hidden container, two rich edits and a
// button. name_edit's text padding of 4 on each side is what the native placement check measures
// against.
constexpr const char* kEditSkin = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,320">
  <Font id="0" family="DejaVu Sans" size="14" default="true"/>
  <VerticalLayout name="root" bkcolor="#FFFFFFFF" inset="10,10,10,10" childpadding="6">
    <Edit name="name_edit" height="30" textpadding="4,4,4,4" bordercolor="#FFD0D0D0" bordersize="1"/>
    <Edit name="password_edit" height="30" password="true"/>
    <VerticalLayout name="hidden_box" height="30" visible="false">
      <Edit name="hidden_edit" height="30"/>
    </VerticalLayout>
    <RichEdit name="chat_input" height="100" bordercolor="#FFD0D0D0" bordersize="1"/>
    <RichEdit name="other_input" height="40"/>
    <Button name="ok_btn" height="30" text="ok"/>
  </VerticalLayout>
</Window>)";

// The skin as a file of its own (the window takes an absolute path as its skin file).
std::string EditSkinFile() {
  // The process id keeps parallel runs apart; each call rewrites the same file with the same text.
  const std::string path =
      ::testing::TempDir() + "edit_test_skin_" + std::to_string(getpid()) + ".xml";
  std::ofstream(path) << kEditSkin;
  return path;
}

int CountSeen(const TestWindow& window, const std::string& type, const std::string& sender) {
  int n = 0;
  for (const guitest::Seen& seen : window.notifications)
    n += seen.type == type && seen.sender == sender;
  return n;
}

void Type(TestWindow& window, const std::string& utf8) {
  // One WM_CHAR per code point: g_utf8_next_char steps over one to four bytes, so "a好😀" gives
  // three messages and three textchanged notices.
  for (const char* p = utf8.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    SendMessageW(window, WM_CHAR, g_utf8_get_char(p), 0);
  }
}

void Key(TestWindow& window, WPARAM vk) {
  // A keydown and keyup pair, as one press of the key.
  SendMessageW(window, WM_KEYDOWN, vk, 0);
  SendMessageW(window, WM_KEYUP, vk, 0);
}

class HeadlessEditTest : public ::testing::Test {
 protected:
  // The window takes its skin path when built, so the file is written in the initializer.
  HeadlessEditTest() : window(EditSkinFile()) {}
  void SetUp() override {
    // Headless edits keep their own text and have no GTK widget; TearDown turns headless off again
    // for the other tests.
    SetHeadless(true);
    ASSERT_NE(window.CreateDialog("edits"), nullptr);
  }
  void TearDown() override { SetHeadless(false); }

  TestWindow window;
};

TEST_F(HeadlessEditTest, TheSkinMakesEditsAndRichEdits) {
  EXPECT_NE(window.Find<CEditUI>("name_edit"), nullptr);
  ASSERT_NE(window.Find<CEditUI>("password_edit"), nullptr);
  EXPECT_TRUE(window.Find<CEditUI>("password_edit")->IsPasswordMode());
  EXPECT_NE(window.Find<CRichEditUI>("chat_input"), nullptr);
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetNativeWidget(), nullptr);  // headless
}

TEST_F(HeadlessEditTest, TypingEditsTheTextAndReportsEachChange) {
  window.Click("name_edit");
  ASSERT_TRUE(window.Find<CEditUI>("name_edit")->IsFocused());
  EXPECT_TRUE(window.Saw("setfocus", "name_edit"));
  Type(window, "a好😀");
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "a好😀");
  EXPECT_EQ(CountSeen(window, "textchanged", "name_edit"), 3);
  // Backspace takes whole characters, never half of one.
  Key(window, VK_BACK);
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "a好");
  Key(window, VK_BACK);
  Key(window, VK_BACK);
  Key(window, VK_BACK);  // on an empty text: nothing
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "");
  // Three typed characters plus three backspaces that removed one each; the backspace on the empty
  // text raised nothing.
  EXPECT_EQ(CountSeen(window, "textchanged", "name_edit"), 6);
  // Control characters are not text.
  SendMessageW(window, WM_CHAR, 0x07, 0);
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "");
}

TEST_F(HeadlessEditTest, EnterRaisesReturnAndTheTextIsKept) {
  window.Click("name_edit");
  Type(window, "team");
  Key(window, VK_RETURN);
  EXPECT_EQ(CountSeen(window, "return", "name_edit"), 1);
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "team");
}

TEST_F(HeadlessEditTest, SetTextIsNotReportedAsAChangeByTheUser) {
  auto* edit = window.Find<CEditUI>("name_edit");
  // SetText replaces the text without a textchanged notice; only typing reports changes.
  edit->SetText("搜索");
  EXPECT_EQ(edit->GetText(), "搜索");
  EXPECT_EQ(CountSeen(window, "textchanged", "name_edit"), 0);
}

TEST_F(HeadlessEditTest, FocusMovesBetweenEditsWithKillfocusThenSetfocus) {
  window.Click("name_edit");
  window.Click("password_edit");
  ASSERT_GE(window.notifications.size(), 3u);
  std::vector<std::string> order;
  for (const guitest::Seen& seen : window.notifications) {
    // Only the two focus notices are kept, in the order they came, since clicks may raise other
    // notices too.
    if (seen.type == "setfocus" || seen.type == "killfocus")
      order.push_back(seen.type + ":" + seen.sender);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"setfocus:name_edit", "killfocus:name_edit",
                                             "setfocus:password_edit"}));
  Type(window, "secret");
  // Keys go to the focused edit only.
  EXPECT_EQ(window.Find<CEditUI>("password_edit")->GetText(), "secret");
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "");
}

TEST_F(HeadlessEditTest, ReadOnlyAndDisabledEditsTakeNoTyping) {
  auto* edit = window.Find<CEditUI>("name_edit");
  edit->SetText("fixed");
  window.Click("name_edit");
  // A read-only edit keeps its focus but ignores both typing and backspace.
  edit->SetReadOnly(true);
  Type(window, "x");
  Key(window, VK_BACK);
  EXPECT_EQ(edit->GetText(), "fixed");
  edit->SetReadOnly(false);
  // A disabled edit also raises no return notice on Enter.
  edit->SetEnabled(false);
  Type(window, "x");
  Key(window, VK_RETURN);
  EXPECT_EQ(edit->GetText(), "fixed");
  EXPECT_EQ(CountSeen(window, "return", "name_edit"), 0);
}

TEST_F(HeadlessEditTest, ARichEditSendsOnEnterAndBreaksTheLineOnShiftEnter) {
  auto* input = window.Find<CRichEditUI>("chat_input");
  window.Click("chat_input");
  Type(window, "ab");
  // Shift is held by its own keydown and released after, so the Return in between arrives with
  // Shift down and breaks the line.
  SendMessageW(window, WM_KEYDOWN, VK_SHIFT, 0);
  Key(window, VK_RETURN);
  SendMessageW(window, WM_KEYUP, VK_SHIFT, 0);
  Type(window, "c");
  EXPECT_EQ(input->GetText(), "ab\nc");
  EXPECT_EQ(CountSeen(window, "return", "chat_input"), 0);
  // A plain Return raises return and adds no line break.
  Key(window, VK_RETURN);
  EXPECT_EQ(CountSeen(window, "return", "chat_input"), 1);
  EXPECT_EQ(input->GetText(), "ab\nc");
}

TEST_F(HeadlessEditTest, AppendTextAddsAtTheEndWithoutAChangeNotice) {
  auto* input = window.Find<CRichEditUI>("chat_input");
  input->SetText("hi ");
  input->AppendText(":smile:", false);
  EXPECT_EQ(input->GetText(), "hi :smile:");
  EXPECT_EQ(CountSeen(window, "textchanged", "chat_input"), 0);
}

TEST_F(HeadlessEditTest, ARightClickOnARichEditRaisesRicheditClickWithThePoint) {
  const RECT pos = window.Find<CRichEditUI>("chat_input")->GetPos();
  // A point 17 by 9 pixels inside the rich edit; the notice must carry the same client
  // coordinates.
  const POINT at{pos.left + 17, pos.top + 9};
  POINT seen{-1, -1};
  window.on_notify = [&](TNotifyUI& msg) {
    if (msg.sType == "richedit_click") seen = msg.ptMouse;
  };
  window.ClickAt(at, true);
  EXPECT_EQ(seen.x, at.x);
  EXPECT_EQ(seen.y, at.y);
}

// On the test display: GTK's own text widgets over the controls.
class NativeEditTest : public ::testing::Test {
 protected:
  NativeEditTest() : window(EditSkinFile()) {}
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady());
    SetHeadless(false);
    ASSERT_NE(window.CreateDialog("edits"), nullptr);
    // Waiting for the first paint means the controls have positions for the native widgets to
    // follow.
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_PAINT) > 0; }));
  }

  GtkWidget* Native(const std::string& name) {
    return window.Find<CEditUI>(name)->GetNativeWidget();
  }

  // Focuses the edit through the layer and waits until GTK's focus is on its widget.
  void FocusNative(const std::string& name) {
    // Pumps until GTK's focus is on the widget and its window is active, because real key events
    // from the X server go to the active window's focused widget.
    window.Find<CEditUI>(name)->SetFocus();
    GtkWidget* widget = Native(name);
    ASSERT_NE(widget, nullptr);
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    ASSERT_TRUE(PumpUntil([&] {
      return gtk_window_get_focus(GTK_WINDOW(toplevel)) == widget &&
             gtk_window_is_active(GTK_WINDOW(toplevel));
    }));
  }

  void PressKey(unsigned keyval) {
    guitest::FakeKey(keyval, true);
    guitest::FakeKey(keyval, false);
  }

  // Presses and releases Shift as a marker and runs the loop until the window has seen it go
  // up: the X server delivers the keyboard's events in order, so every key sent before it has
  // been handled by then.
  bool KeysHandled() {
    auto marker_up = std::make_shared<bool>(false);
    // Returns false so that every message is still handled as usual. The flag is shared so it
    // stays valid as long as the handler does, and the handler is cleared afterwards.
    window.on_message = [marker_up](UINT msg, WPARAM wparam, LPARAM, LRESULT*) {
      *marker_up = *marker_up || (msg == WM_KEYUP && wparam == VK_SHIFT);
      return false;
    };
    PressKey(GDK_KEY_Shift_L);
    const bool handled = PumpUntil([marker_up] { return *marker_up; });
    window.on_message = nullptr;
    return handled;
  }

  TestWindow window;
};

TEST_F(NativeEditTest, NativeWidgetsLieOverTheEditsAndFollowTheirState) {
  GtkWidget* entry = Native("name_edit");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(GTK_IS_ENTRY(entry));
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(entry); }));
  GtkAllocation where;
  gtk_widget_get_allocation(entry, &where);
  const RECT pos = window.Find<CEditUI>("name_edit")->GetPos();
  // The 4-pixel text padding on each side gives x and y offsets of 4 and a width 8 less than the
  // control's.
  EXPECT_EQ(where.x, pos.left + 4);  // inside the text padding
  EXPECT_EQ(where.y, pos.top + 4);
  EXPECT_EQ(where.width, pos.right - pos.left - 8);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(Native("password_edit"))));
  EXPECT_TRUE(GTK_IS_TEXT_VIEW(Native("chat_input")));
  // An edit in a hidden container is not on the screen.
  GtkWidget* hidden = Native("hidden_edit");
  // An edit in a hidden container may have no widget at all, or one that is not visible.
  EXPECT_TRUE(hidden == nullptr || !gtk_widget_get_visible(hidden));

  window.Find<CEditUI>("name_edit")->SetText("设置");
  // SetText reaches the GTK entry at once, and is still not reported as the user's change.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "设置");
  EXPECT_EQ(CountSeen(window, "textchanged", "name_edit"), 0);
}

TEST_F(NativeEditTest, RealTypingGoesToTheEntryAndEnterRaisesReturnOnce) {
  FocusNative("name_edit");
  EXPECT_TRUE(window.Saw("setfocus", "name_edit"));
  PressKey(GDK_KEY_o);
  PressKey(GDK_KEY_k);
  // Real keys arrive through the X server, so the text is awaited rather than read straight away.
  ASSERT_TRUE(PumpUntil([&] { return window.Find<CEditUI>("name_edit")->GetText() == "ok"; }));
  EXPECT_EQ(CountSeen(window, "textchanged", "name_edit"), 2);
  PressKey(GDK_KEY_BackSpace);
  ASSERT_TRUE(PumpUntil([&] { return window.Find<CEditUI>("name_edit")->GetText() == "o"; }));
  PressKey(GDK_KEY_Return);
  ASSERT_TRUE(PumpUntil([&] { return CountSeen(window, "return", "name_edit") == 1; }));
  // With every sent key handled, a second return would have been counted by now, so the single
  // notice and the kept text are final.
  ASSERT_TRUE(KeysHandled());
  EXPECT_EQ(CountSeen(window, "return", "name_edit"), 1);
  EXPECT_EQ(window.Find<CEditUI>("name_edit")->GetText(), "o");
}

TEST_F(NativeEditTest, ClickingTheEntryGivesTheLayerFocusToItsEdit) {
  // Focus starts on password_edit, so the click has to move it and raise killfocus there.
  window.Find<CEditUI>("password_edit")->SetFocus();
  GtkWidget* entry = Native("name_edit");
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(entry); }));
  const RECT pos = window.Find<CEditUI>("name_edit")->GetPos();
  // The centre of name_edit in client coordinates, turned into screen coordinates for a real left
  // click.
  POINT point{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
  ClientToScreen(window, &point);
  guitest::FakeClick(point.x, point.y, 1);
  ASSERT_TRUE(PumpUntil([&] { return window.Find<CEditUI>("name_edit")->IsFocused(); }));
  EXPECT_TRUE(window.Saw("killfocus", "password_edit"));
}

TEST_F(NativeEditTest, TheChatInputTakesShiftEnterAsALineBreakAndEnterAsReturn) {
  auto* input = window.Find<CRichEditUI>("chat_input");
  FocusNative("chat_input");
  PressKey(GDK_KEY_a);
  // Shift is held from its press to its release around Return, so that Return breaks the line.
  guitest::FakeKey(GDK_KEY_Shift_L, true);
  PressKey(GDK_KEY_Return);
  guitest::FakeKey(GDK_KEY_Shift_L, false);
  PressKey(GDK_KEY_b);
  ASSERT_TRUE(PumpUntil([&] { return input->GetText() == "a\nb"; })) << input->GetText();
  EXPECT_EQ(CountSeen(window, "return", "chat_input"), 0);
  PressKey(GDK_KEY_Return);
  ASSERT_TRUE(PumpUntil([&] { return CountSeen(window, "return", "chat_input") == 1; }));
  ASSERT_TRUE(KeysHandled());
  EXPECT_EQ(CountSeen(window, "return", "chat_input"), 1);
  EXPECT_EQ(input->GetText(), "a\nb");  // no native line break
}

TEST_F(NativeEditTest, CopyCutAndPasteGoThroughTheClipboard) {
  auto* input = window.Find<CRichEditUI>("chat_input");
  auto* other = window.Find<CRichEditUI>("other_input");
  input->SetText("你好 world");
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(input->GetNativeWidget()));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_iter_at_offset(buffer, &start, 0);
  // Offsets count characters, not bytes, so 0 to 2 selects the first two characters.
  gtk_text_buffer_get_iter_at_offset(buffer, &end, 2);
  gtk_text_buffer_select_range(buffer, &start, &end);
  input->Copy();
  other->Paste();
  // Pasting goes through the clipboard and completes later, so the text is awaited.
  ASSERT_TRUE(PumpUntil([&] { return other->GetText() == "你好"; })) << other->GetText();
  EXPECT_TRUE(window.Saw("textchanged", "other_input"));  // pasting is the user's change

  // The rest of the text, " world", is cut this time; the paste then adds it after the earlier
  // paste.
  gtk_text_buffer_get_iter_at_offset(buffer, &start, 2);
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_select_range(buffer, &start, &end);
  input->Cut();
  EXPECT_EQ(input->GetText(), "你好");
  other->Paste();
  ASSERT_TRUE(PumpUntil([&] { return other->GetText() == "你好 world"; })) << other->GetText();
}

TEST_F(NativeEditTest, ARightClickOnTheNativeWidgetRaisesRicheditClickInClientCoordinates) {
  GtkWidget* view = Native("chat_input");
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(view); }));
  const RECT pos = window.Find<CRichEditUI>("chat_input")->GetPos();
  // A point 30 by 20 pixels into the rich edit, clicked with button 3 at its screen position; the
  // notice reports it back in client coordinates.
  const POINT client{pos.left + 30, pos.top + 20};
  POINT seen{-1, -1};
  window.on_notify = [&](TNotifyUI& msg) {
    if (msg.sType == "richedit_click") seen = msg.ptMouse;
  };
  POINT screen = client;
  ClientToScreen(window, &screen);
  guitest::FakeClick(screen.x, screen.y, 3);
  ASSERT_TRUE(PumpUntil([&] { return seen.x != -1; }));
  EXPECT_EQ(seen.x, client.x);
  EXPECT_EQ(seen.y, client.y);
}

TEST_F(NativeEditTest, AWindowThatGoesTakesItsNativeWidgetsAlongSafely) {
  // A second window, so the fixture's own window is not affected.
  auto second = std::make_unique<TestWindow>(EditSkinFile());
  ASSERT_NE(second->CreateDialog("second"), nullptr);
  auto* input = second->Find<CRichEditUI>("chat_input");
  ASSERT_NE(input->GetNativeWidget(), nullptr);
  input->SetText("kept");
  // The native window goes here, but the controls stay readable until the TestWindow object is
  // reset.
  DestroyWindow(*second);
  // The controls outlive the native window until the object goes.
  EXPECT_EQ(input->GetText(), "kept");
  second.reset();
}

}  // namespace
