/*
 * Implements the clipboard calls on GTK's CLIPBOARD selection, guarded by one process-wide
 * open/emptied state, and reads or captures the root window as heap BitmapRecords that hold a
 * GdkPixbuf. Writing needs the order OpenClipboard, EmptyClipboard, SetClipboardData,
 * CloseClipboard, because Writable demands both flags and each open clears the emptied flag.
 * Reading needs only the open flag. Every bitmap handed to SetClipboardData ends in FreeBitmap,
 * whether the call succeeds or fails.
 */
#include "gui/platform/clipboard.h"

#include <gtk/gtk.h>

#include "gui/platform/native_window.h"
#include "gui/platform/window.h"

// Holds one reference to the pixbuf, dropped by FreeBitmap.
struct BitmapRecord {
  GdkPixbuf* pixbuf = nullptr;
};

namespace {

// The clipboard is opened and closed by this program only: the desktop has no such lock, so
// it only keeps the program's own callers from mixing their data.
struct ClipboardState {
  bool open = false;
  bool emptied = false;
};

// A function-local static, made on first use and shared by every call in the process.
ClipboardState& State() {
  static ClipboardState state;
  return state;
}

GtkClipboard* Clipboard() {
  if (!DuiLib::DisplayOpen()) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Both flags are needed, so a set call right after OpenClipboard fails until EmptyClipboard has
// run.
bool Writable() { return State().open && State().emptied && Clipboard() != nullptr; }

void FreeBitmap(HBITMAP bitmap) {
  if (bitmap == nullptr) return;
  if (bitmap->pixbuf != nullptr) g_object_unref(bitmap->pixbuf);
  delete bitmap;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
  // A second open without a close fails, and so does any call off the UI thread.
  if (!DuiLib::IsUiThread() || State().open || Clipboard() == nullptr) return FALSE;
  if (owner != nullptr && !IsWindow(owner)) return FALSE;
  State() = ClipboardState{true, false};
  return TRUE;
}

BOOL CloseClipboard() {
  if (!State().open) return FALSE;
  // Resets both flags only; the data already set stays on the clipboard.
  State() = ClipboardState{};
  return TRUE;
}

BOOL EmptyClipboard() {
  if (!State().open || Clipboard() == nullptr) return FALSE;
  // Setting empty text makes this program the owner with nothing of value on it, which is what
  // emptying means for the programs that paste.
  gtk_clipboard_set_text(Clipboard(), "", 0);
  State().emptied = true;
  return TRUE;
}

BOOL SetClipboardData(UINT format, HBITMAP bitmap) {
  if (format != CF_BITMAP || bitmap == nullptr || bitmap->pixbuf == nullptr || !Writable()) {
    // Freed on the failing paths too, including a wrong format, so the caller loses the bitmap in
    // every case.
    FreeBitmap(bitmap);
    return FALSE;
  }
  gtk_clipboard_set_image(Clipboard(), bitmap->pixbuf);  // keeps its own copy of the pixels
  FreeBitmap(bitmap);
  return TRUE;
}

BOOL SetClipboardData(UINT format, const std::string& text) {
  if (format != CF_UNICODETEXT || !Writable()) return FALSE;
  // Invalid UTF-8 is refused before GTK sees it. The length is passed explicitly, so the string
  // needs no terminator.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return FALSE;
  gtk_clipboard_set_text(Clipboard(), text.data(), static_cast<gint>(text.size()));
  return TRUE;
}

BOOL GetClipboardData(UINT format, std::string* text) {
  if (format != CF_UNICODETEXT || text == nullptr || !State().open || Clipboard() == nullptr) {
    return FALSE;
  }
  // Returns null when no program offers text.
  gchar* found = gtk_clipboard_wait_for_text(Clipboard());
  if (found == nullptr) return FALSE;
  // GTK hands over the string, so it is copied into `text` and then released with g_free.
  text->assign(found);
  g_free(found);
  return TRUE;
}

int GetSystemMetrics(int index) {
  if (!DuiLib::DisplayOpen()) return 0;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return 0;
  switch (index) {
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
      return 0;  // X11 places every monitor inside the root window, which starts at 0, 0
    case SM_CXVIRTUALSCREEN: return gdk_window_get_width(root);
    case SM_CYVIRTUALSCREEN: return gdk_window_get_height(root);
    default: return 0;
  }
}

HBITMAP CaptureScreen(int x, int y, int width, int height) {
  if (!DuiLib::DisplayOpen() || width <= 0 || height <= 0) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return nullptr;
  GdkRectangle wanted{x, y, width, height};
  const GdkRectangle screen{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  GdkRectangle area;
  // The rectangle is clipped to the root window. For example, x -10, y 0, 50 by 50 on a 1920 by
  // 1080 root becomes x 0, width 40, height 50. With no overlap at all, null is returned.
  if (!gdk_rectangle_intersect(&wanted, &screen, &area)) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
  if (pixbuf == nullptr) return nullptr;
  return new BitmapRecord{pixbuf};
}

BOOL DeleteObject(HBITMAP bitmap) {
  if (bitmap == nullptr) return FALSE;
  FreeBitmap(bitmap);
  return TRUE;
}

GdkPixbuf* BitmapPixbuf(HBITMAP bitmap) { return bitmap != nullptr ? bitmap->pixbuf : nullptr; }

SIZE BitmapSize(HBITMAP bitmap) {
  SIZE size;
  if (bitmap != nullptr && bitmap->pixbuf != nullptr) {
    size.cx = gdk_pixbuf_get_width(bitmap->pixbuf);
    size.cy = gdk_pixbuf_get_height(bitmap->pixbuf);
  }
  return size;
}
