// The clipboard and the screen capture on the test display, checked from the other side by
// another program (xclip) that reads and writes the desktop's clipboard.

#include "gui/platform/clipboard.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gui/platform/window.h"
#include "gui_test_support.h"

namespace {

using guitest::PumpUntil;

// Runs xclip with `args`, serving the clipboard (our loop runs meanwhile) until it ends;
// returns what it printed, or nothing when it failed.
bool RunXclip(const std::vector<const char*>& args, std::string* output) {
  // g_subprocess_newv wants the program name first and a nullptr at the end; "xclip" is looked up
  // on PATH.
  std::vector<const char*> argv = {"xclip"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  // Stdout is piped so the communicate call below can collect what xclip prints; stderr is dropped
  // so its messages do not mix into the test log.
  GSubprocess* process =
      g_subprocess_newv(argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        nullptr);
  // If xclip cannot be started, the result is false and `output` is left untouched.
  if (process == nullptr) return false;
  // Result lives on this stack frame and the callback writes into it, so the function must not
  // return before `done` is true.
  struct Result {
    bool done = false;
    GBytes* out = nullptr;
  } result;
  // The asynchronous form keeps the GLib loop running while xclip works. When xclip reads our
  // clipboard, this process has to answer its selection requests, and a blocking wait would stall
  // both sides.
  g_subprocess_communicate_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), res, &r->out, nullptr, nullptr);
        r->done = true;
      },
      &result);
  const bool ended = PumpUntil([&] { return result.done; });
  // On timeout xclip is killed. The second pump then waits for the callback, so it never writes
  // into a Result that is already gone.
  if (!ended) g_subprocess_force_exit(process);
  PumpUntil([&] { return result.done; });
  // Success needs all three: an end in time, a normal exit and status 0. A forced exit counts as
  // failure even if some output arrived.
  const bool ok =
      ended && g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
  if (ok && result.out != nullptr && output != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(result.out, &size));
    output->assign(data, size);
  }
  // `out` is released whether or not it was copied, and it may be null.
  if (result.out != nullptr) g_bytes_unref(result.out);
  g_object_unref(process);
  return ok;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guitest::DisplayReady()); }
  // Closes a clipboard that a failed assertion left open, so the next test can open it. Its result
  // is ignored because it is usually closed already.
  void TearDown() override { CloseClipboard(); }

  // Follows the required order: open, empty, set, close. Close runs even when empty or set failed,
  // and Put is true only if every step succeeded.
  static bool Put(const std::string& text) {
    if (!OpenClipboard(nullptr)) return false;
    const bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, text);
    return CloseClipboard() && ok;
  }
};

TEST_F(ClipboardTest, TextReachesOtherPrograms) {
  // Non-ASCII characters and a newline check that UTF-8 and line breaks cross unchanged.
  const std::string text = "héllo 世界\nsecond line";
  ASSERT_TRUE(Put(text));
  std::string pasted;
  ASSERT_TRUE(RunXclip({"-o", "-selection", "clipboard"}, &pasted));
  EXPECT_EQ(pasted, text);

  // And back: what another program copies is read here. xclip serves it in the foreground
  // until it is stopped.
  const std::string path = guitest::ArtifactPath("clipboard-from-xclip.txt");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "from xclip ✓", -1, nullptr));
  // With -quiet, xclip stays in the foreground and owns the clipboard until it is killed below.
  GSubprocess* xclip = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      nullptr, "xclip", "-i", "-quiet", "-selection", "clipboard", path.c_str(), nullptr);
  ASSERT_NE(xclip, nullptr);
  ASSERT_TRUE(OpenClipboard(nullptr));
  std::string read;
  // Retried, because xclip may not own the selection yet when the first read happens.
  EXPECT_TRUE(
      PumpUntil([&] { return GetClipboardData(CF_UNICODETEXT, &read) && read == "from xclip ✓"; }));
  EXPECT_TRUE(CloseClipboard());
  // Killed, then waited on so the child is reaped before the handle is released.
  g_subprocess_force_exit(xclip);
  g_subprocess_wait(xclip, nullptr, nullptr);
  g_object_unref(xclip);
}

// The order of calls the windows follow is required; anything else is refused and changes
// nothing on the clipboard.
TEST_F(ClipboardTest, CallsOutOfOrderAreRefused) {
  // "kept" is stored first, so the refused calls below can be shown to leave it in place.
  ASSERT_TRUE(Put("kept"));
  // With the clipboard closed, setting, emptying and closing all fail.
  EXPECT_FALSE(SetClipboardData(CF_UNICODETEXT, std::string("not open")));
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_FALSE(CloseClipboard());

  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(OpenClipboard(nullptr));  // open already
  // Setting data before EmptyClipboard is refused.
  EXPECT_FALSE(SetClipboardData(CF_UNICODETEXT, std::string("not emptied")));
  std::string read;
  ASSERT_TRUE(GetClipboardData(CF_UNICODETEXT, &read));
  EXPECT_EQ(read, "kept");
  ASSERT_TRUE(EmptyClipboard());
  // Bytes that are not valid UTF-8 are refused as text.
  EXPECT_FALSE(SetClipboardData(CF_UNICODETEXT, std::string("\xff\xfe not UTF-8")));
  // A format that does not match the data type is refused both ways, and so is a null bitmap.
  EXPECT_FALSE(SetClipboardData(CF_BITMAP, std::string("text as a bitmap")));
  EXPECT_FALSE(GetClipboardData(CF_BITMAP, &read));
  EXPECT_FALSE(SetClipboardData(CF_BITMAP, static_cast<HBITMAP>(nullptr)));
  ASSERT_TRUE(CloseClipboard());

  // An owner that is not a live window is refused.
  DuiLib::SetHeadless(true);
  struct Owner : DuiLib::CWindowWnd {
    ~Owner() override { DetachWindow(); }
    const char* GetWindowClassName() const override { return "ClipOwner"; }
  } owner;
  const HWND hwnd = owner.Create(nullptr, "owner", 0, 0, 0, 0, 10, 10);
  // Headless mode is switched off again before any assertion can leave the test early.
  DuiLib::SetHeadless(false);
  ASSERT_NE(hwnd, nullptr);
  // A live window is accepted as owner. After DestroyWindow, the same handle is refused.
  ASSERT_TRUE(OpenClipboard(hwnd));
  ASSERT_TRUE(CloseClipboard());
  DestroyWindow(hwnd);
  EXPECT_FALSE(OpenClipboard(hwnd));
}

// A window of a known colour, captured with the whole screen, put on the clipboard as an image
// and read back by another program as PNG.
TEST_F(ClipboardTest, ScreenCaptureReachesOtherProgramsAsAnImage) {
  // A popup window is not placed by the window manager, so the requested position 100,120 holds.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 100, 120);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  bool drawn = false;
  // The unary plus turns the captureless lambda into a function pointer for G_CALLBACK. Each
  // channel is a whole step of 1/255, so the captured bytes can match exactly.
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) {
                     cairo_set_source_rgb(cr, 20 / 255.0, 200 / 255.0, 60 / 255.0);
                     cairo_paint(cr);
                     *static_cast<bool*>(data) = true;
                     return TRUE;
                   }),
                   &drawn);
  gtk_widget_show(window);
  ASSERT_TRUE(PumpUntil([&] { return drawn; }));
  // Makes the X server finish the drawing before the screen is read.
  gdk_display_sync(gdk_display_get_default());

  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The window spans x 100–300 and y 120–270, so the screen must be larger than 300 in each
  // direction to hold it.
  ASSERT_GT(width, 300);
  ASSERT_GT(height, 300);
  EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
  EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), 0);
  // An unknown metric index gives 0.
  EXPECT_EQ(GetSystemMetrics(12345), 0);

  // Finds the pixel's bytes from the row stride and channel count, then compares RGB exactly.
  auto green_at = [](GdkPixbuf* pixbuf, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return p[0] == 20 && p[1] == 200 && p[2] == 60;
  };
  HBITMAP bitmap = nullptr;
  // The window may take a moment to reach the screen's pixels.
  ASSERT_TRUE(PumpUntil([&] {
    // Each retry frees the previous capture. The point (200,190) lies inside the window: 100+100
    // across and 120+70 down.
    if (bitmap != nullptr) DeleteObject(bitmap);
    bitmap = CaptureScreen(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                           width, height);
    return bitmap != nullptr && green_at(BitmapPixbuf(bitmap), 200, 190);
  }));
  EXPECT_EQ(BitmapSize(bitmap).cx, width);
  EXPECT_EQ(BitmapSize(bitmap).cy, height);
  // x=50 is left of the window, so this pixel must not be green.
  EXPECT_FALSE(green_at(BitmapPixbuf(bitmap), 50, 50));
  gdk_pixbuf_save(BitmapPixbuf(bitmap), guitest::ArtifactPath("screen-capture.png").c_str(), "png",
                  nullptr, nullptr);

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(SetClipboardData(CF_BITMAP, bitmap));  // the clipboard's from here on
  ASSERT_TRUE(CloseClipboard());
  // The window is gone before the paste, so the PNG comes from the stored bitmap and not from the
  // live screen.
  gtk_widget_destroy(window);

  std::string png;
  // Asks for the image/png target, so the bitmap must be converted to PNG when it is served.
  ASSERT_TRUE(RunXclip({"-o", "-selection", "clipboard", "-t", "image/png"}, &png));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The pixbuf belongs to the loader, so only the loader is unreferenced.
  GdkPixbuf* pasted = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pasted, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pasted), width);
  EXPECT_EQ(gdk_pixbuf_get_height(pasted), height);
  EXPECT_TRUE(green_at(pasted, 200, 190));
  g_object_unref(loader);
}

TEST_F(ClipboardTest, CaptureIsClippedToTheScreen) {
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // A request of 100x100 at (w-10, h-20) keeps only the 10x20 that lies on screen.
  HBITMAP part = CaptureScreen(width - 10, height - 20, 100, 100);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(BitmapSize(part).cx, 10);
  EXPECT_EQ(BitmapSize(part).cy, 20);
  EXPECT_TRUE(DeleteObject(part));
  // These start at the right edge, end at -10 before the screen, or have zero width. Each leaves
  // nothing to capture and gives null.
  EXPECT_EQ(CaptureScreen(width, 0, 10, 10), nullptr);
  EXPECT_EQ(CaptureScreen(-50, -50, 40, 40), nullptr);
  EXPECT_EQ(CaptureScreen(0, 0, 0, 10), nullptr);
  // Deleting a null handle fails.
  EXPECT_FALSE(DeleteObject(nullptr));
}

}  // namespace
