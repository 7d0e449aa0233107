// Input as the X server makes it for a real mouse and keyboard (the XTEST extension). Kept
// apart from the test files: X11's headers define names that clash with GoogleTest's.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "gui_test_support.h"

namespace guitest {
namespace {

Display* X() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

void FakeClick(long x_root, long y_root, unsigned button) {
  XTestFakeMotionEvent(X(), -1, static_cast<int>(x_root), static_cast<int>(y_root), 0);
  XTestFakeButtonEvent(X(), button, True, 0);
  XTestFakeButtonEvent(X(), button, False, 0);
  XFlush(X());
}

void FakeMotion(long x_root, long y_root) {
  XTestFakeMotionEvent(X(), -1, static_cast<int>(x_root), static_cast<int>(y_root), 0);
  XFlush(X());
}

void FakeButton(unsigned button, bool press) {
  XTestFakeButtonEvent(X(), button, press ? True : False, 0);
  XFlush(X());
}

bool PointerGrabbed() {
  // A grab of its own, on a connection of its own, fails while another client holds the pointer.
  static Display* own = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  if (own == nullptr) return false;
  const int status = XGrabPointer(own, DefaultRootWindow(own), False, 0, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(own, CurrentTime);
  XSync(own, False);
  return status == AlreadyGrabbed;
}

void FakeKey(unsigned keyval, bool press) {
  XTestFakeKeyEvent(X(), XKeysymToKeycode(X(), keyval), press ? True : False, 0);
  XFlush(X());
}

bool MinSizeForWindowManager(GtkWidget* toplevel, int* width, int* height) {
  GdkWindow* window = toplevel != nullptr ? gtk_widget_get_window(toplevel) : nullptr;
  if (window == nullptr) return false;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(X(), gdk_x11_window_get_xid(window), &hints, &supplied)) return false;
  const bool named = (hints.flags & PMinSize) != 0;
  *width = named ? hints.min_width : 0;
  *height = named ? hints.min_height : 0;
  return true;
}

}  // namespace guitest
