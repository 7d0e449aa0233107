// Popup menus: handles that are checked, the chosen command returned, and a real GtkMenu on the
// test display chosen with the keyboard through the X server.

#include "gui/platform/menu.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gui/platform/message_loop.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using namespace DuiLib;

HMENU EditMenu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 0x423, "复制");
  AppendMenuW(menu, MF_STRING, 0x424, "粘贴");
  AppendMenuW(menu, MF_STRING, 0x425, "剪切");
  return menu;
}

TEST(PopupMenuTest, HandlesAreCheckedAndAGoneMenuIsRefused) {
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 0x408, "意见反馈"));
  EXPECT_FALSE(AppendMenuW(menu, MF_STRING, 0, "no command"));
  EXPECT_FALSE(AppendMenuW(menu, MF_STRING, 0x409, nullptr));
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_FALSE(DestroyMenu(menu));
  EXPECT_FALSE(AppendMenuW(menu, MF_STRING, 0x409, "退出"));
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0u);
  EXPECT_FALSE(DestroyMenu(nullptr));
  // A new menu never takes the old one's handle.
  HMENU next = CreatePopupMenu();
  EXPECT_NE(next, menu);
  DestroyMenu(next);
}

TEST(PopupMenuTest, TheChooserSeesTheItemsInOrderAndItsCommandIsReturned) {
  HMENU menu = EditMenu();
  std::vector<PopupMenuItem> shown;
  POINT where;
  SetPopupMenuChooser([&](const std::vector<PopupMenuItem>& items, POINT at) -> UINT_PTR {
    shown = items;
    where = at;
    return 0x424;
  });
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 120, 80, 0, nullptr, nullptr), 0x424u);
  SetPopupMenuChooser(nullptr);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].id, 0x423u);
  EXPECT_EQ(shown[0].text, "复制");
  EXPECT_EQ(shown[2].text, "剪切");
  EXPECT_EQ(where.x, 120);
  EXPECT_EQ(where.y, 80);
  // Only menus that return their command are made.
  EXPECT_EQ(TrackPopupMenu(menu, TPM_LEFTALIGN, 0, 0, 0, nullptr, nullptr), 0u);
  DestroyMenu(menu);
}

class NativeMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady());
    SetHeadless(false);
    ASSERT_NE(window.CreateDialog("menu owner"), nullptr);
    // Long enough for a run under memcheck on a busy machine.
    ASSERT_TRUE(
        guitest::PumpUntil([&] { return window.Count(WM_PAINT) > 0; }, std::chrono::seconds(60)));
  }

  // A case that failed before its menu showed leaves no look-out behind for the next one.
  void TearDown() override {
    if (look_out_ != 0) g_source_remove(look_out_);
  }

  // Once the menu is on the screen, runs `act` (from inside the menu's own loop).
  void WhenShown(std::function<void()> act) {
    act_ = std::move(act);
    look_out_ = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<NativeMenuTest*>(data);
          GList* windows = gtk_window_list_toplevels();
          bool shown = false;
          for (GList* it = windows; it != nullptr; it = it->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
            if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
              shown = true;
          }
          g_list_free(windows);
          if (!shown) return G_SOURCE_CONTINUE;
          self->look_out_ = 0;
          self->act_();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void Press(unsigned keyval) {
    guitest::FakeKey(keyval, true);
    guitest::FakeKey(keyval, false);
  }

  guitest::TestWindow window;
  std::function<void()> act_;
  guint look_out_ = 0;
};

TEST_F(NativeMenuTest, TheChosenItemsCommandIsReturned) {
  HMENU menu = EditMenu();
  WhenShown([&] {
    Press(GDK_KEY_Down);
    Press(GDK_KEY_Down);
    Press(GDK_KEY_Return);
  });
  POINT at{40, 60};
  ClientToScreen(window, &at);
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, window, nullptr), 0x424u);
  DestroyMenu(menu);
}

TEST_F(NativeMenuTest, ADismissedMenuReturnsZeroAndTheWindowsMessagesFlowMeanwhile) {
  HMENU menu = EditMenu();
  PostMessageW(window, WM_USER + 0x31, 0, 0);
  WhenShown([&] { Press(GDK_KEY_Escape); });
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 100, 100, 0, window, nullptr), 0u);
  EXPECT_EQ(window.Count(WM_USER + 0x31), 1);
  DestroyMenu(menu);
}

TEST_F(NativeMenuTest, TheQuitMessageClosesTheMenu) {
  HMENU menu = EditMenu();
  WhenShown([] { PostQuitMessage(0); });
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 100, 100, 0, window, nullptr), 0u);
  EXPECT_EQ(ModalDepth(), 0);
  DestroyMenu(menu);
}

}  // namespace
