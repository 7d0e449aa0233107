// Input as the X server makes it for a real mouse and keyboard (the XTEST extension). Kept
// apart from the test files: X11's headers define names that clash with GoogleTest's.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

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

bool WindowManagerRunning() {
  // The window manager names a window of its own on the root window once it manages the screen.
  Display* display = X();
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &after, &data);
  const bool named = status == Success && type == XA_WINDOW && count == 1 && data != nullptr;
  if (data != nullptr) XFree(data);
  return named;
}

bool XEmbedTrayRunning() {
  Display* display = X();
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

namespace {

void AskWindowManager(GtkWidget* toplevel, const char* message, long first, long second) {
  GdkWindow* window = toplevel != nullptr ? gtk_widget_get_window(toplevel) : nullptr;
  if (window == nullptr) return;
  Display* display = X();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gdk_x11_window_get_xid(window);
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace

void AskWindowManagerToMinimise(GtkWidget* toplevel) {
  AskWindowManager(toplevel, "WM_CHANGE_STATE", IconicState, 0);
}

void AskWindowManagerToActivate(GtkWidget* toplevel) {
  // Source 2: a pager or taskbar, which the window manager obeys without second thoughts.
  AskWindowManager(toplevel, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

}  // namespace guitest
