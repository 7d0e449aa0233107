/*
 * Gives a test driver access to the layer's windows and controls, and makes input for them.
 * Controls are found through the window state table and the window's paint manager, which is laid
 * out first so positions are current. A native window gets hand-made GDK events dispatched to its
 * widget, so its own handlers turn them into window messages; a headless window gets those
 * messages sent directly. After each event that may run a handler, the window is checked with
 * IsWindow again, since a handler may destroy it. Calls from other threads go through the layer's
 * UI task queue.
 */
#include "gui/platform/test_hooks.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "gui/platform/edit.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/native_window.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/window.h"
#include "gui/platform/window_impl_base.h"
#include "gui/platform/window_state.h"

namespace DuiLib::testhooks {
namespace {

// Through the layer's queue, so a task runs in any loop that dispatches the layer's messages
// (a system dialog's included), and the hand-over is made with locks a thread checker sees.
void Schedule(std::function<void()> fn) { detail::PostUiTask(std::move(fn)); }

// A control counts as shown only when it and every ancestor up to the root are visible: a visible
// control inside a hidden container cannot be hit.
bool ShownInTree(const CControlUI* control) {
  for (; control != nullptr; control = control->GetParent()) {
    if (!control->IsVisible()) return false;
  }
  return true;
}

// Null unless the control exists, is shown, is enabled and has a non-empty rectangle. The layout
// is ensured first so GetPos reflects the last change rather than an earlier layout.
CControlUI* UsableControl(HWND hwnd, const std::string& name) {
  CPaintManagerUI* manager = PaintManagerOf(hwnd);
  if (manager == nullptr) return nullptr;
  manager->EnsureLayout();
  CControlUI* control = manager->FindControl(name);
  if (control == nullptr || !ShownInTree(control) || !control->IsEnabled()) return nullptr;
  const RECT& pos = control->GetPos();
  // A zero-width or zero-height rectangle has no point to click, e.g. a collapsed control at
  // {10,10,10,30}.
  if (pos.right <= pos.left || pos.bottom <= pos.top) return nullptr;
  return control;
}

LPARAM PointParam(POINT point) {
  // Each coordinate is cut to 16 bits as MAKELPARAM packs it; a negative x such as -1 becomes the
  // low word 0xFFFF.
  return MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y));
}

GdkDevice* Pointer() {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

GdkDevice* Keyboard() {
  return gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
}

// Hands a made-up event to the window's widget as GTK hands it a real one; frees it.
void Dispatch(GtkWidget* widget, GdkEvent* event) {
  // The reference keeps the widget alive through its handlers even if one of them destroys the
  // window during the event.
  g_object_ref(widget);
  gtk_widget_event(widget, event);
  g_object_unref(widget);
  // gdk_event_free also releases the window reference the event holds, which is why each event's
  // window is set with g_object_ref.
  gdk_event_free(event);
}

void NativeMouse(GtkWidget* widget, GdkEventType type, POINT client, unsigned button) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return;
  int origin_x = 0;
  int origin_y = 0;
  // The origin gives the root coordinates: a window at (100,50) and a client point (20,30) give a
  // root point of (120,80).
  gdk_window_get_origin(window, &origin_x, &origin_y);
  GdkEvent* event = gdk_event_new(type);
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = client.x;
    event->motion.y = client.y;
    event->motion.x_root = origin_x + client.x;
    event->motion.y_root = origin_y + client.y;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = client.x;
    event->button.y = client.y;
    event->button.x_root = origin_x + client.x;
    event->button.y_root = origin_y + client.y;
    event->button.button = button;
    if (type == GDK_BUTTON_RELEASE) {
      // The release state holds the released button, as X reports the state from before the event.
      // Any button other than 1 gets the button-3 mask; the callers here pass only 1 or 3.
      event->button.state = button == 1 ? GDK_BUTTON1_MASK : GDK_BUTTON3_MASK;
    }
  }
  gdk_event_set_device(event, Pointer());
  Dispatch(widget, event);
}

void NativeKey(GtkWidget* widget, bool press, unsigned keyval, unsigned state) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  // Key bindings are looked up by the hardware key code, as the X server would give it.
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n_keys) &&
      n_keys > 0) {
    // The first keymap entry is taken; a keyval with no key on the keymap keeps hardware keycode
    // 0.
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  // Only Shift counts as a modifier, since Shift is the only modifier these hooks press.
  event->key.is_modifier = keyval == GDK_KEY_Shift_L || keyval == GDK_KEY_Shift_R;
  gdk_event_set_device(event, Keyboard());
  Dispatch(widget, event);
}

void NativeFocus(GtkWidget* widget, bool in) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in ? TRUE : FALSE;
  gdk_event_set_device(event, Keyboard());
  Dispatch(widget, event);
}

// Keys reach only the window that has the keyboard focus: give it to this one as the X server
// does (the one that had it loses it), so that GTK moves focus between its text widgets and
// tells them.
void TakeKeyboardFocus(HWND hwnd) {
  GtkWidget* widget = NativeWidget(hwnd);
  // Returns early when the window already has toplevel focus, so no focus-out and focus-in pair is
  // sent.
  if (widget == nullptr || gtk_window_has_toplevel_focus(GTK_WINDOW(widget))) return;
  for (const LiveWindow& other : LiveWindows()) {
    GtkWidget* other_widget = NativeWidget(other.hwnd);
    if (other.hwnd != hwnd && other_widget != nullptr &&
        gtk_window_has_toplevel_focus(GTK_WINDOW(other_widget))) {
      NativeFocus(other_widget, false);
    }
  }
  // Checked again: a focus-out handler of another window may have destroyed this one.
  if (IsWindow(hwnd)) NativeFocus(widget, true);
}

// The window messages a native window makes of a key, for a headless one.
void HeadlessKey(HWND hwnd, unsigned keyval, bool shift) {
  // Only Return, keypad Enter, Escape, BackSpace and Tab become key down and key up. Any other
  // keyval becomes WM_CHAR with its Unicode character, except control characters and DEL. A keyval
  // with no character (0) sends nothing but the optional Shift messages.
  WPARAM vk = 0;
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: vk = VK_RETURN; break;
    case GDK_KEY_Escape: vk = VK_ESCAPE; break;
    case GDK_KEY_BackSpace: vk = VK_BACK; break;
    case GDK_KEY_Tab: vk = VK_TAB; break;
    default: break;
  }
  if (shift) SendMessageW(hwnd, WM_KEYDOWN, VK_SHIFT, 0);
  if (vk != 0) SendMessageW(hwnd, WM_KEYDOWN, vk, 0);
  const gunichar ch = gdk_keyval_to_unicode(keyval);
  // For example, 'a' sends WM_CHAR 0x61, while Return sends VK_RETURN down and up and no WM_CHAR.
  if (vk == 0 && ch >= 0x20 && ch != 0x7F) SendMessageW(hwnd, WM_CHAR, ch, 0);
  if (vk != 0) SendMessageW(hwnd, WM_KEYUP, vk, 0);
  if (shift) SendMessageW(hwnd, WM_KEYUP, VK_SHIFT, 0);
}

}  // namespace

void RunOnUi(const std::function<void()>& fn) {
  if (IsUiThread()) {
    fn();
    return;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  // Capturing fn by reference holds because this thread blocks below until the task has run. The
  // Wait is shared so that the task and the waiter use the same flag.
  Schedule([&fn, wait] {
    fn();
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate covers a task that finishes before the wait begins, as well as spurious wakeups.
  wait->cv.wait(lock, [&] { return wait->done; });
}

void PostToUi(std::function<void()> fn) { Schedule(std::move(fn)); }

std::vector<LiveWindow> LiveWindows() {
  std::vector<LiveWindow> out;
  for (HWND hwnd : detail::LiveWindows()) {
    detail::WindowState* state = detail::FindWindowState(hwnd);
    // Windows without a state entry are left out.
    if (state == nullptr) continue;
    out.push_back(LiveWindow{hwnd, state->class_name, IsWindowVisible(hwnd) != FALSE});
  }
  return out;
}

HWND TopmostWindow() {
  HWND top = nullptr;
  for (const LiveWindow& window : LiveWindows()) {
    // The list is in creation order, so the last visible window wins.
    if (window.visible) top = window.hwnd;
  }
  return top;
}

CWindowWnd* WindowObject(HWND hwnd) {
  detail::WindowState* state = detail::FindWindowState(hwnd);
  return state != nullptr ? state->wnd : nullptr;
}

CPaintManagerUI* PaintManagerOf(HWND hwnd) {
  // dynamic_cast yields null for a window object that is not a WindowImplBase, which gives a null
  // paint manager.
  auto* window = dynamic_cast<WindowImplBase*>(WindowObject(hwnd));
  return window != nullptr ? window->GetPaintManager() : nullptr;
}

GtkWidget* NativeWidget(HWND hwnd) {
  detail::WindowState* state = detail::FindWindowState(hwnd);
  return state != nullptr && state->native ? state->native->widget() : nullptr;
}

bool ClickControl(HWND hwnd, const std::string& control_name, bool right, bool second_of_double) {
  CControlUI* control = UsableControl(hwnd, control_name);
  if (control == nullptr) return false;
  const RECT pos = control->GetPos();
  // The centre is found by integer division: {10,20,31,41} gives (20,30).
  const POINT centre{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
  if (GtkWidget* widget = NativeWidget(hwnd)) {
    const unsigned button = right ? 3 : 1;
    // Motion comes first so the hit test and hover state see the pointer there before the press.
    NativeMouse(widget, GDK_MOTION_NOTIFY, centre, 0);
    // True even when the window has gone: input was sent, and a handler closed it.
    if (!IsWindow(hwnd)) return true;
    NativeMouse(widget, GDK_BUTTON_PRESS, centre, button);
    if (!IsWindow(hwnd)) return true;
    if (second_of_double) {
      // GTK reports the second click of a double click as a press followed by a 2BUTTON_PRESS. The
      // first click is a separate call.
      NativeMouse(widget, GDK_2BUTTON_PRESS, centre, button);
      if (!IsWindow(hwnd)) return true;
    }
    NativeMouse(widget, GDK_BUTTON_RELEASE, centre, button);
    return true;
  }
  SendMessageW(hwnd, WM_MOUSEMOVE, 0, PointParam(centre));
  SendMessageW(hwnd, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, 0, PointParam(centre));
  // Headless, only the left button gets a double-click message.
  if (second_of_double && !right) SendMessageW(hwnd, WM_LBUTTONDBLCLK, 0, PointParam(centre));
  SendMessageW(hwnd, right ? WM_RBUTTONUP : WM_LBUTTONUP, 0, PointParam(centre));
  return true;
}

bool PressKey(HWND hwnd, unsigned keyval, bool shift) {
  if (!IsWindow(hwnd)) return false;
  GtkWidget* widget = NativeWidget(hwnd);
  if (widget == nullptr) {
    HeadlessKey(hwnd, keyval, shift);
    return true;
  }
  // The keyboard focus is taken first, because key events reach only the focused toplevel.
  TakeKeyboardFocus(hwnd);
  if (!IsWindow(hwnd)) return true;
  const unsigned state = shift ? GDK_SHIFT_MASK : 0;
  if (shift) NativeKey(widget, true, GDK_KEY_Shift_L, 0);
  if (IsWindow(hwnd)) NativeKey(widget, true, keyval, state);
  if (IsWindow(hwnd)) NativeKey(widget, false, keyval, state);
  // The Shift release carries the Shift state, as the X server reports the state from before a
  // release.
  if (shift && IsWindow(hwnd)) NativeKey(widget, false, GDK_KEY_Shift_L, state);
  // The X server reports a release with the state before it; the key is up now.
  if (shift) detail::SetKeyDown(static_cast<int>(VK_SHIFT), false);
  return true;
}

bool TypeInto(HWND hwnd, const std::string& control_name, const std::string& text) {
  auto* edit = dynamic_cast<CEditUI*>(UsableControl(hwnd, control_name));
  if (edit == nullptr || edit->IsReadOnly()) return false;
  // A click gives the edit the focus when it lacks it. The check after it fails the call when the
  // click did not focus the edit.
  if (!edit->IsFocused() && !ClickControl(hwnd, control_name)) return false;
  if (!IsWindow(hwnd) || !edit->IsFocused()) return false;
  TakeKeyboardFocus(hwnd);
  if (!IsWindow(hwnd) || !edit->IsFocused()) return false;
  // Emptied before typing so the text replaces what was there.
  edit->SetText("");
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    if (!IsWindow(hwnd)) return false;
    const gunichar ch = g_utf8_get_char(p);
    if (ch == '\n') {
      // A newline is sent as Shift+Return. PressKey's result is not needed: the loop's IsWindow
      // check catches a window that went away.
      PressKey(hwnd, GDK_KEY_Return, true);
      continue;
    }
    const unsigned keyval = gdk_unicode_to_keyval(ch);
    if (GtkWidget* widget = NativeWidget(hwnd)) {
      NativeKey(widget, true, keyval, 0);
      if (IsWindow(hwnd)) NativeKey(widget, false, keyval, 0);
    } else {
      // Headless, each code point goes to the window as one WM_CHAR.
      SendMessageW(hwnd, WM_CHAR, ch, 0);
    }
  }
  return IsWindow(hwnd);
}

bool AfterNextPaint(HWND hwnd, std::function<void()> painted) {
  if (!IsWindow(hwnd)) return false;
  GtkWidget* widget = NativeWidget(hwnd);
  GdkFrameClock* clock = widget != nullptr ? gtk_widget_get_frame_clock(widget) : nullptr;
  // Headless, or with no frame clock yet, the callback runs at once.
  if (clock == nullptr) {
    painted();
    return true;
  }
  struct Wait {
    std::function<void()> painted;
    gulong handler = 0;
  };
  auto* wait = new Wait{std::move(painted), 0};
  wait->handler =
      g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                         auto* wait = static_cast<Wait*>(data);
                         // The handler disconnects itself and moves the callback out before
                         // freeing the Wait. The callback then runs with no state left behind,
                         // even if it asks for another paint.
                         g_signal_handler_disconnect(clock, wait->handler);
                         std::function<void()> painted = std::move(wait->painted);
                         delete wait;
                         painted();
                       }),
                       wait);
  gtk_widget_queue_draw(widget);
  // Queuing a draw and requesting the paint phase makes a frame happen even when nothing changed.
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  return true;
}

bool SaveWindowPng(HWND hwnd, const std::string& path) {
  RECT rect;
  if (!GetClientRect(hwnd, &rect)) return false;
  const int width = static_cast<int>(rect.right - rect.left);
  const int height = static_cast<int>(rect.bottom - rect.top);
  // An empty client area writes nothing and gives false.
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  if (GtkWidget* widget = NativeWidget(hwnd);
      widget != nullptr && gtk_widget_get_realized(widget)) {
    // As the window's own draw handler does: the painted controls, then the native text
    // widgets over them.
    detail::WindowState* state = detail::FindWindowState(hwnd);
    // The state exists because NativeWidget found the widget through it. WM_PAINT draws into this
    // context in place of the screen.
    state->paint_context = cr;
    detail::Deliver(hwnd, WM_PAINT, 0, 0);
    // Looked up again because WM_PAINT may have destroyed the window. The context is cleared so no
    // later paint uses the cairo context destroyed below.
    if ((state = detail::FindWindowState(hwnd)) != nullptr) state->paint_context = nullptr;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
      gtk_container_propagate_draw(GTK_CONTAINER(widget), child, cr);
    }
  } else if (CPaintManagerUI* manager = PaintManagerOf(hwnd)) {
    manager->EnsureLayout();
    manager->Render(cr);
  }
  cairo_destroy(cr);
  // False when cairo cannot write the file.
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

void DiscardPendingQuit() { detail::DiscardPendingQuit(); }

}  // namespace DuiLib::testhooks
