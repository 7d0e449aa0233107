// The message box and the open-file chooser: what they read from their callers, what they
// write back (never past the caller's buffer), and the real GTK dialogs on the test display.

#include "gui/platform/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui/platform/message_loop.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

namespace fs = std::filesystem;
using namespace DuiLib;

// The filter list is a run of '\0'-ended strings that alternate description and pattern, ended by
// an empty string; a pattern field splits on ';' into its patterns.
TEST(FileFilterTest, TheFilterListIsReadAsDescriptionAndPatternPairs) {
  struct Case {
    std::string list;  // with its '\0's
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded '\0's in each std::string. "*.*" becomes "*", a description
  // with no pattern gives no filter, a lone terminator gives none, and empty pieces between ';'s
  // are dropped.
  const std::vector<Case> cases = {
      {"所有文件\0*.*\0\0"s, {{"所有文件", {"*"}}}},
      {"图片\0*.png;*.jpg\0所有文件\0*.*\0\0"s,
       {{"图片", {"*.png", "*.jpg"}}, {"所有文件", {"*"}}}},
      {"a\0\0"s, {}},  // a description without its pattern
      {"\0"s, {}},
      {"x\0*.txt;;\0\0"s, {{"x", {"*.txt"}}}},
  };
  for (const Case& c : cases) {
    // c_str() hands the whole run over, embedded '\0's included, since the parser reads it pair by
    // pair until the empty string.
    const std::vector<FileFilter> filters = ParseFileFilter(c.list.c_str());
    ASSERT_EQ(filters.size(), c.expected.size()) << c.list;
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i].description, c.expected[i].first);
      EXPECT_EQ(filters[i].patterns, c.expected[i].second);
    }
  }
  // A null list gives no filters rather than failing.
  EXPECT_TRUE(ParseFileFilter(nullptr).empty());
}

// Each test gets a per-process folder holding one file with a non-ASCII name. The working
// directory is saved because a successful open can move it.
class OpenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("open_file_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    file_ = folder_ / "报告.pdf";
    std::ofstream(file_) << "pdf";
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The hook is cleared so later tests reach the real chooser. The working directory is restored
    // before the folder is removed, so no later test runs inside a deleted folder.
    SetOpenFileHook(nullptr);
    fs::current_path(cwd_);
    fs::remove_all(folder_);
  }

  // The open-file dialog as the upload button fills it.
  BOOL Open(char* buffer, DWORD size, DWORD flags) {
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    // The literal's own trailing '\0' follows the written one, giving the empty string that ends
    // the list.
    ofn.lpstrFilter = "所有文件\0*.*\0";
    // nFilterIndex counts from 1; the hook receives it from 0, as checked below.
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = size;
    ofn.Flags = flags;
    return GetOpenFileNameW(&ofn);
  }

  fs::path folder_;
  fs::path file_;
  fs::path cwd_;
};

TEST_F(OpenFileTest, TheChosenPathIsWrittenAndItsFolderBecomesTheCurrentOne) {
  int first = -1;
  // The hook stands in for the chooser: it gets the parsed filters and the zero-based index, and
  // returns the chosen path or nothing for a cancel.
  SetOpenFileHook([&](const std::vector<FileFilter>& filters, int index) {
    first = index;
    EXPECT_EQ(filters.size(), 1u);
    return std::optional<std::string>(file_.string());
  });
  char buffer[520] = {};
  ASSERT_TRUE(Open(buffer, sizeof buffer, OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST));
  EXPECT_EQ(std::string(buffer), file_.string());
  EXPECT_EQ(first, 0);
  // Callers open the file by its bare name afterwards.
  EXPECT_EQ(fs::current_path(), fs::canonical(folder_));
  EXPECT_TRUE(fs::exists("报告.pdf"));

  fs::current_path(cwd_);
  // OFN_NOCHANGEDIR keeps the working directory where it was.
  ASSERT_TRUE(Open(buffer, sizeof buffer, OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR));
  EXPECT_EQ(fs::current_path(), cwd_);
}

TEST_F(OpenFileTest, APathThatDoesNotFitLeavesTheBufferAloneAndFails) {
  SetOpenFileHook([&](const std::vector<FileFilter>&, int) {
    return std::optional<std::string>(file_.string());
  });
  // need counts the path's bytes plus its terminating '\0'.
  const size_t need = file_.string().size() + 1;
  // The buffer is filled with 'x', and a 'y' sits where a fitting path would put its '\0'; the
  // size passed first is one byte short.
  std::vector<char> buffer(need + 8, 'x');
  buffer[need - 1] = 'y';
  EXPECT_FALSE(Open(buffer.data(), static_cast<DWORD>(need - 1), OFN_NOCHANGEDIR));
  // On failure nothing is written, neither the start of the path nor its terminator.
  EXPECT_EQ(std::string(buffer.data(), 3), "xxx");
  EXPECT_EQ(buffer[need - 1], 'y');
  EXPECT_TRUE(Open(buffer.data(), static_cast<DWORD>(need), OFN_NOCHANGEDIR));  // exactly enough
  EXPECT_EQ(std::string(buffer.data()), file_.string());
  // With exactly need bytes the path and its '\0' fit, and the byte after them is untouched.
  EXPECT_EQ(buffer[need], 'x');
}

TEST_F(OpenFileTest, ACancelOrAFileThatIsNotThereIsNoChoice) {
  char buffer[520] = {};
  SetOpenFileHook([](const std::vector<FileFilter>&, int) { return std::optional<std::string>(); });
  EXPECT_FALSE(Open(buffer, sizeof buffer, OFN_NOCHANGEDIR));
  SetOpenFileHook([&](const std::vector<FileFilter>&, int) {
    // The flags ask for no existence check, yet a path to a missing file is still refused.
    return std::optional<std::string>((folder_ / "gone.pdf").string());
  });
  EXPECT_FALSE(Open(buffer, sizeof buffer, OFN_NOCHANGEDIR));
  SetOpenFileHook([&](const std::vector<FileFilter>&, int) {
    // A folder is not a file and is refused as well.
    return std::optional<std::string>(folder_.string());
  });
  EXPECT_FALSE(Open(buffer, sizeof buffer, OFN_NOCHANGEDIR));
  EXPECT_EQ(buffer[0], '\0');
  // A null request fails without a chooser.
  EXPECT_FALSE(GetOpenFileNameW(nullptr));
}

TEST(MessageBoxTest, TheHookSeesTheTextAndTheDefaultCaption) {
  std::string text;
  std::string caption;
  // The hook sees the owner, text, caption and type, and its return value becomes MessageBoxW's
  // answer.
  SetMessageBoxHook([&](HWND, const std::string& t, const std::string& c, UINT) {
    text = t;
    caption = c;
    return IDOK;
  });
  EXPECT_EQ(MessageBoxW(nullptr, "两次输入的密码不一致", nullptr, MB_OK), IDOK);
  // Cleared before the checks so that later tests reach the real box whatever happens here.
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(text, "两次输入的密码不一致");
  EXPECT_EQ(caption, "错误");
}

// The first visible toplevel of that kind, or null.
template <typename Check>
GtkWidget* FindShown(Check is_kind) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    // Only mapped windows count, so a dialog that has been built but not shown, or already hidden,
    // is passed over.
    if (is_kind(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  }
  // Only the list is freed; the toplevels it points at are not owned by the caller.
  g_list_free(windows);
  return found;
}

// Needs the test display: headless mode is turned off and an owner window is created before each
// test.
class NativeDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady());
    SetHeadless(false);
    ASSERT_NE(window.CreateDialog("dialog owner"), nullptr);
  }

  // Calls `step` every 20 ms from inside the dialog's loop until it returns true.
  void Every20ms(std::function<bool()> step) {
    // The step lives in a member because the C callback receives only this. Returning true removes
    // the timeout, and false keeps it firing every 20 ms.
    step_ = std::move(step);
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          return static_cast<NativeDialogTest*>(data)->step_() ? G_SOURCE_REMOVE
                                                               : G_SOURCE_CONTINUE;
        },
        this);
  }

  guitest::TestWindow window;
  std::function<bool()> step_;
};

TEST_F(NativeDialogTest, TheMessageBoxIsModalOnTheLayersLoopAndAnswersOk) {
  // Posted before the box opens. The step reads the count while the box is still up, which shows
  // the layer's messages are delivered from the dialog's own loop.
  PostMessageW(window, WM_USER + 0x32, 0, 0);
  std::string shown;
  int seen_during = -1;
  Every20ms([&] {
    GtkWidget* box = FindShown([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
    if (box == nullptr) return false;
    gchar* text = nullptr;
    // g_object_get hands back a copy of the text property, which the caller frees with g_free.
    g_object_get(box, "text", &text, nullptr);
    shown = text != nullptr ? text : "";
    g_free(text);
    seen_during = window.Count(WM_USER + 0x32);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    return true;
  });
  EXPECT_EQ(MessageBoxW(nullptr, "密码长度至少为6位", nullptr, MB_OK), IDOK);
  EXPECT_EQ(shown, "密码长度至少为6位");
  EXPECT_EQ(seen_during, 1);  // the window's messages were delivered while the box was up
  EXPECT_EQ(FindShown([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }), nullptr);
}

TEST_F(NativeDialogTest, TheMessageBoxLiesOverItsOwnerWithItsCaptionAsTitle) {
  // Away from the screen's corner, where a box placed by no one would show.
  SetWindowPos(window, nullptr, 700, 560, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT owner;
  GetWindowRect(window, &owner);
  // The owner's GTK toplevel, which the box must be transient for.
  GtkWidget* owner_native = DuiLib::ShadowInfo()->Toplevel(window);
  struct Case {
    const char* name;
    HWND hwnd;  // null: the box finds the program's window itself
  };
  // Whether the owner is named or found, the box's frame centre must sit within 2 pixels of the
  // owner's centre.
  for (const Case& c : {Case{"its owner named", window}, Case{"no owner named", nullptr}}) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    Every20ms([&] {
      GtkWidget* box = FindShown([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
      if (box == nullptr) return false;
      GdkWindow* gdk_box = gtk_widget_get_window(box);
      GdkRectangle frame;
      // The frame extents include any decoration around the box, so its whole frame is centred
      // over the owner's rectangle.
      gdk_window_get_frame_extents(gdk_box, &frame);
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(owner_native));
      EXPECT_NEAR(frame.x + frame.width / 2, (owner.left + owner.right) / 2, 2);
      EXPECT_NEAR(frame.y + frame.height / 2, (owner.top + owner.bottom) / 2, 2);
      GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(box));
      EXPECT_TRUE(bar != nullptr && GTK_IS_HEADER_BAR(bar) && gtk_widget_get_mapped(bar));
      if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
        // The caption passed to MessageBoxW becomes the header bar's title.
        EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(bar)), "提示");
      }
      if (c.hwnd != nullptr) {
        // The screen around the owner, for a person to look at.
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), owner.left - 60,
                                                     owner.top - 60, owner.right - owner.left + 120,
                                                     owner.bottom - owner.top + 120);
        // A failed capture only skips the saved picture; the checks above still count.
        if (shot != nullptr) {
          gdk_pixbuf_save(shot, guitest::ArtifactPath("message_box_over_owner.png").c_str(), "png",
                          nullptr, nullptr);
          g_object_unref(shot);
        }
      }
      seen = true;
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      return true;
    });
    EXPECT_EQ(MessageBoxW(c.hwnd, "两次输入的密码不一致", "提示", MB_OK), IDOK);
    EXPECT_TRUE(seen);
  }
}

// Escape, and the title bar's close as the window manager or the dialog's own bar asks it,
// each end the box once, as its cancel: GLib's criticals are fatal here, so a box destroyed
// twice ends the test.
TEST_F(NativeDialogTest, EveryWayOutOfTheBoxEndsItOnce) {
  // The first call sets the mask only to learn the old one, which the second call extends with
  // criticals and the end of the test restores.
  const GLogLevelFlags fatal =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal | G_LOG_LEVEL_CRITICAL));
  const struct {
    const char* way;
    void (*out)(GtkWidget* box);
  } ways[] = {
      {"Escape",
       [](GtkWidget* box) {
         GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
         // The window is referenced because freeing the event releases its window.
         key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
         key->key.send_event = TRUE;
         key->key.time = GDK_CURRENT_TIME;
         key->key.keyval = GDK_KEY_Escape;
         // Key bindings are looked up by the hardware key code.
         GdkKeymapKey* keys = nullptr;
         gint n_keys = 0;
         if (gdk_keymap_get_entries_for_keyval(
                 gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape, &keys,
                 &n_keys) &&
             n_keys > 0) {
           // With no keymap entry the key code stays zero and no binding matches, so the box stays
           // and the 500-tick limit fails the test.
           key->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
           key->key.group = static_cast<guint8>(keys[0].group);
         }
         g_free(keys);
         gdk_event_set_device(
             key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
         gtk_main_do_event(key);
         gdk_event_free(key);
       }},
      {"the window manager's close",
       [](GtkWidget* box) {
         GdkEvent* close = gdk_event_new(GDK_DELETE);
         // Referenced for the same reason as the key event's window.
         close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
         close->any.send_event = TRUE;
         gtk_main_do_event(close);
         gdk_event_free(close);
       }},
      {"the title bar's own close", [](GtkWidget* box) { gtk_window_close(GTK_WINDOW(box)); }},
  };
  for (const auto& w : ways) {
    // Each way out is tried on a notice and on a question: a cancelled notice answers IDOK, a
    // cancelled question IDCANCEL.
    for (const UINT type : {MB_OK, MB_OKCANCEL}) {
      SCOPED_TRACE(std::string(w.way) + (type == MB_OK ? ", a notice" : ", a question"));
      // The way out is taken once; a box still there long after is answered, so that the test
      // fails rather than waits for ever.
      int ticks_after = -1;
      bool finished = false;
      Every20ms([&] {
        GtkWidget* box = FindShown([](gpointer x) { return GTK_IS_MESSAGE_DIALOG(x); });
        // A missing box ends the step only after the way out was taken, so ticks before the box
        // appears keep waiting.
        if (box == nullptr) return finished = ticks_after >= 0;
        if (ticks_after < 0) {
          ticks_after = 0;
          w.out(box);
        } else if (++ticks_after == 500) {
          ADD_FAILURE() << "the box stayed";
          gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        }
        return false;
      });
      const int answer = MessageBoxW(window, "无法打开这个链接", "打开失败", type);
      // At least zero means the way out was taken before the box closed.
      EXPECT_GE(ticks_after, 0);
      EXPECT_EQ(answer, type == MB_OK ? IDOK : IDCANCEL);
      EXPECT_EQ(FindShown([](gpointer x) { return GTK_IS_MESSAGE_DIALOG(x); }), nullptr);
      // The step ends once it has seen the box gone; whatever the box left behind runs too.
      EXPECT_TRUE(guitest::PumpUntil([&] { return finished; }));
    }
  }
  g_log_set_always_fatal(fatal);
}

TEST_F(NativeDialogTest, TheFileChooserReturnsTheFileTheUserAccepted) {
  // The chooser keeps its settings through GSettings: never in the user's own.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const fs::path folder = fs::path(::testing::TempDir()) / ("chooser_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "notes.txt";
  std::ofstream(file) << "notes";
  bool asked = false;
  Every20ms([&] {
    GtkWidget* chooser = FindShown([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    if (chooser == nullptr) return false;
    if (!asked) {
      // Selecting can fail while the chooser is still loading its folder, so it is retried on each
      // tick until it succeeds.
      asked = gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
      return false;
    }
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    // Accepting waits until the chooser reports a selected filename.
    if (name == nullptr) return false;
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return true;
  });
  char buffer[520] = {};
  OPENFILENAMEW ofn{};
  ofn.lpstrFilter = "所有文件\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = sizeof buffer;
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  ASSERT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(std::string(buffer), file.string());
  fs::remove_all(folder);
}

}  // namespace
