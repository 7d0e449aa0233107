#include "gui/platform/native_window.h"

#include <cstring>

#include "gui/platform/message_loop.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

bool display_tried = false;
bool display_open = false;
bool delivering_native_input = false;

// How long the window must stay still after a drag before the drag counts as ended.
constexpr guint kMoveSettleMs = 250;
// Twice what GTK waits before it shows a tooltip.
constexpr guint kTipOverdueMs = 1000;

WPARAM VirtualKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_space: return VK_SPACE;
    default: break;
  }
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
  return 0;
}

void SyncModifiers(guint state) {
  detail::SetKeyDown(static_cast<int>(VK_SHIFT), (state & GDK_SHIFT_MASK) != 0);
  detail::SetKeyDown(static_cast<int>(VK_CONTROL), (state & GDK_CONTROL_MASK) != 0);
}

LPARAM PointParam(double x, double y) {
  return MAKELPARAM(static_cast<uint16_t>(static_cast<int>(x)),
                    static_cast<uint16_t>(static_cast<int>(y)));
}

// The window a tooltip of the layer shows in: a popup the theme draws as it draws GTK's own
// tooltips (its CSS name is theirs), holding one label.
struct LayerTip {
  GtkWindow parent;
};
struct LayerTipClass {
  GtkWindowClass parent_class;
};
G_DEFINE_TYPE(LayerTip, layer_tip, GTK_TYPE_WINDOW)
void layer_tip_class_init(LayerTipClass* tip_class) {
  gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(tip_class), "tooltip");
}
void layer_tip_init(LayerTip*) {}

// One for all the windows, made with the first tooltip and kept, as GTK keeps its own: GTK
// remembers the window it last showed a tooltip in, even once that has been hidden.
GtkWidget* tip_window = nullptr;
GtkWidget* tip_label = nullptr;

GtkWidget* TipWindow() {
  if (tip_window != nullptr) return tip_window;
  tip_window = GTK_WIDGET(g_object_new(layer_tip_get_type(), "type", GTK_WINDOW_POPUP, "type-hint",
                                       GDK_WINDOW_TYPE_HINT_TOOLTIP, nullptr));
  tip_label = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(tip_label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(tip_label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(tip_label), 70);
  // Laid out as GTK's own tooltip window lays out its label.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  g_object_set(box, "margin", 6, nullptr);
  gtk_container_add(GTK_CONTAINER(box), tip_label);
  gtk_container_add(GTK_CONTAINER(tip_window), box);
  gtk_widget_show_all(box);
  return tip_window;
}

}  // namespace

bool OpenDisplay() {
  if (!display_tried) {
    display_tried = true;
    gdk_set_allowed_backends("x11");
    display_open = gtk_init_check(nullptr, nullptr) != FALSE;
  }
  return display_open;
}

bool DisplayOpen() { return display_open; }

POINT PointerPosition() {
  POINT point;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return point;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  point.x = x;
  point.y = y;
  return point;
}

RECT MonitorWorkArea() {
  RECT rect{0, 0, 1280, 1024};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return rect;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return rect;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return RECT{area.x, area.y, area.x + area.width, area.y + area.height};
}

bool detail::DeliveringNativeInput() { return delivering_native_input; }

NativeWindow::NativeWindow(HWND hwnd, const std::string& title, bool tool_window) : hwnd_(hwnd) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  SetToolWindow(tool_window);
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                     GDK_STRUCTURE_MASK);
  g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(window_, "button-release-event", G_CALLBACK(OnButton), this);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(window_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  g_signal_connect(window_, "scroll-event", G_CALLBACK(OnScroll), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKey), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocus), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(OnMap), this);
  g_signal_connect(window_, "grab-broken-event", G_CALLBACK(OnGrabBroken), this);
}

NativeWindow::~NativeWindow() {
  if (settle_source_ != 0) g_source_remove(settle_source_);
  Ungrab();
  g_signal_handlers_disconnect_by_data(window_, this);
  HideTooltip();
  gtk_widget_destroy(window_);
}

void NativeWindow::SetOwner(NativeWindow* owner) {
  gtk_window_set_transient_for(GTK_WINDOW(window_),
                               owner != nullptr ? GTK_WINDOW(owner->window_) : nullptr);
}

void NativeWindow::Place(const RECT& rect) {
  gtk_window_move(GTK_WINDOW(window_), rect.left, rect.top);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void NativeWindow::Show(bool activate) {
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), activate ? TRUE : FALSE);
  gtk_widget_show(window_);
  if (activate) gtk_window_present(GTK_WINDOW(window_));
}

void NativeWindow::Hide() { gtk_widget_hide(window_); }

void NativeWindow::Iconify() { gtk_window_iconify(GTK_WINDOW(window_)); }

void NativeWindow::Deiconify() { gtk_window_deiconify(GTK_WINDOW(window_)); }

void NativeWindow::Present() { gtk_window_present(GTK_WINDOW(window_)); }

void NativeWindow::Invalidate(const RECT* rect) {
  if (rect == nullptr) {
    gtk_widget_queue_draw(window_);
  } else if (rect->right > rect->left && rect->bottom > rect->top) {
    gtk_widget_queue_draw_area(window_, rect->left, rect->top, rect->right - rect->left,
                               rect->bottom - rect->top);
  }
}

void NativeWindow::SetTooltip(const std::string& text) {
  gchar* shown = gtk_widget_get_tooltip_text(window_);
  const bool same = text == (shown != nullptr ? shown : "");
  g_free(shown);
  if (same) return;
  // GTK takes the whole window for one widget and moves its tooltip only when it shows anew:
  // another control's tooltip would show where the last one stood.
  HideTooltip();
  if (!text.empty() && !tip_set_) {
    // GTK places a tooltip by the size its window has when it places it, which is still the
    // last text's: the layer's own window is made the size of the new text first (OnQueryTip).
    tip_set_ = true;
    gtk_widget_set_tooltip_window(window_, GTK_WINDOW(TipWindow()));
    g_signal_connect(window_, "query-tooltip", G_CALLBACK(OnQueryTip), this);
  }
  gtk_widget_set_tooltip_text(window_, text.empty() ? nullptr : text.c_str());
}

gboolean NativeWindow::OnQueryTip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*,
                                  gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  gchar* text = gtk_widget_get_tooltip_text(widget);
  if (text == nullptr || self->tip_held_back_) {
    g_free(text);
    // Nor GTK's own answer, which would show the text in GTK's tooltip window.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
  }
  // GTK shows it after a short wait, unless the wait for forgetting the last one, which a
  // hide began, ends first: a window busy across both loses the tooltip until the pointer
  // moves. Looked at again once it should have shown.
  if (self->tip_overdue_source_ == 0) {
    self->tip_overdue_source_ = g_timeout_add(kTipOverdueMs, OnTipOverdue, self);
  }
  // GTK asks again at every move of the pointer; the window has this text's size already.
  const bool same = gtk_widget_get_realized(tip_window) &&
                    std::strcmp(gtk_label_get_text(GTK_LABEL(tip_label)), text) == 0;
  if (!same) gtk_label_set_text(GTK_LABEL(tip_label), text);
  g_free(text);
  if (same) return TRUE;
  // As wide as its text, up to the label's widest, and as tall as the text at that width. A
  // text broken anywhere would be narrowest with a letter a line, and GTK keeps a window at
  // least as large as its content's narrowest.
  gtk_widget_set_size_request(tip_label, -1, -1);
  int narrowest = 0;
  int width = 0;
  gtk_widget_get_preferred_width(tip_label, &narrowest, &width);
  gtk_widget_set_size_request(tip_label, width, -1);
  GtkRequisition size{};
  gtk_widget_get_preferred_size(tip_window, nullptr, &size);
  gtk_window_resize(GTK_WINDOW(tip_window), size.width, size.height);
  gtk_widget_realize(tip_window);
  // A popup's X window takes the size at once; GTK places it right after this.
  gdk_window_resize(gtk_widget_get_window(tip_window), size.width, size.height);
  return TRUE;
}

gboolean NativeWindow::OnTipOverdue(gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  self->tip_overdue_source_ = 0;
  gchar* text = gtk_widget_get_tooltip_text(self->window_);
  const bool wanted = text != nullptr;
  g_free(text);
  const bool shown =
      tip_window != nullptr && gtk_widget_get_visible(tip_window) &&
      gtk_window_get_transient_for(GTK_WINDOW(tip_window)) == GTK_WINDOW(self->window_);
  GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
  if (!wanted || shown || !gtk_widget_get_mapped(self->window_)) return G_SOURCE_REMOVE;
  // Asked again only while the pointer still rests over this window: GTK then shows it (and
  // the question comes back here, to look again).
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(gdk_window, pointer, &x, &y, nullptr);
  if (x >= 0 && y >= 0 && x < gdk_window_get_width(gdk_window) &&
      y < gdk_window_get_height(gdk_window)) {
    gtk_widget_trigger_tooltip_query(self->window_);
  }
  return G_SOURCE_REMOVE;
}

void NativeWindow::CancelTipOverdue() {
  if (tip_overdue_source_ != 0) {
    g_source_remove(tip_overdue_source_);
    tip_overdue_source_ = 0;
  }
}

void NativeWindow::HideTooltip() {
  // Taken down on purpose: nothing is overdue until GTK is asked for a tooltip again.
  CancelTipOverdue();
  if (tip_window == nullptr || !gtk_widget_get_visible(tip_window) ||
      gtk_window_get_transient_for(GTK_WINDOW(tip_window)) != GTK_WINDOW(window_)) {
    return;
  }
  // Through GTK, which forgets the tooltip it shows only when it takes it down itself (and would
  // show another window's next one in this window). Asked again with nothing to show, it does;
  // it shows one again once the pointer moves.
  tip_held_back_ = true;
  gtk_widget_trigger_tooltip_query(window_);
  tip_held_back_ = false;
  // The pointer over none of the program's windows: GTK had nothing to ask.
  if (gtk_widget_get_visible(tip_window)) gtk_widget_hide(tip_window);
}

void NativeWindow::DismissTooltip() {
  HideTooltip();
  // Not again for the same control: the window's next tooltip comes with the pointer on
  // another one.
  gtk_widget_set_tooltip_text(window_, nullptr);
}

void NativeWindow::BeginMoveDrag() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  dragging_ = true;
  resize_edges_ = 0;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

namespace {

// What GDK calls a set of detail::ResizeEdge, and the cursor that shows it.
struct EdgeLook {
  unsigned edges;
  GdkWindowEdge edge;
  GdkCursorType cursor;
};

constexpr EdgeLook kEdgeLooks[] = {
    {detail::kEdgeLeft, GDK_WINDOW_EDGE_WEST, GDK_LEFT_SIDE},
    {detail::kEdgeRight, GDK_WINDOW_EDGE_EAST, GDK_RIGHT_SIDE},
    {detail::kEdgeTop, GDK_WINDOW_EDGE_NORTH, GDK_TOP_SIDE},
    {detail::kEdgeBottom, GDK_WINDOW_EDGE_SOUTH, GDK_BOTTOM_SIDE},
    {detail::kEdgeTop | detail::kEdgeLeft, GDK_WINDOW_EDGE_NORTH_WEST, GDK_TOP_LEFT_CORNER},
    {detail::kEdgeTop | detail::kEdgeRight, GDK_WINDOW_EDGE_NORTH_EAST, GDK_TOP_RIGHT_CORNER},
    {detail::kEdgeBottom | detail::kEdgeLeft, GDK_WINDOW_EDGE_SOUTH_WEST, GDK_BOTTOM_LEFT_CORNER},
    {detail::kEdgeBottom | detail::kEdgeRight, GDK_WINDOW_EDGE_SOUTH_EAST, GDK_BOTTOM_RIGHT_CORNER},
};

const EdgeLook* FindEdgeLook(unsigned edges) {
  for (const EdgeLook& look : kEdgeLooks) {
    if (look.edges == edges) return &look;
  }
  return nullptr;
}

}  // namespace

void NativeWindow::BeginResizeDrag(unsigned edges) {
  const EdgeLook* look = FindEdgeLook(edges);
  if (look == nullptr) return;
  const POINT pointer = PointerPosition();
  // Without a window manager GTK follows the pointer itself, keeping to the geometry hints.
  dragging_ = true;
  resize_edges_ = edges;
  if (detail::WindowState* state = detail::FindWindowState(hwnd_)) resize_from_ = state->rect;
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), look->edge, 1, pointer.x, pointer.y,
                               gtk_get_current_event_time());
}

void NativeWindow::SetResizeCursor(unsigned edges) {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return;
  const EdgeLook* look = FindEdgeLook(edges);
  GdkCursor* cursor =
      look != nullptr ? gdk_cursor_new_for_display(gtk_widget_get_display(window_), look->cursor)
                      : nullptr;
  gdk_window_set_cursor(gdk_window, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
}

void NativeWindow::SetMinSize(SIZE size) {
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(size.cx);
  geometry.min_height = static_cast<int>(size.cy);
  const bool bounded = size.cx > 0 || size.cy > 0;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                bounded ? GDK_HINT_MIN_SIZE : static_cast<GdkWindowHints>(0));
}

void NativeWindow::SetToolWindow(bool tool_window) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), tool_window ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), tool_window ? TRUE : FALSE);
}

void NativeWindow::Grab() {
  grab_wanted_ = true;
  if (gtk_widget_get_mapped(window_)) TakeGrab();
}

void NativeWindow::TakeGrab() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (grabbed_ || gdk_window == nullptr || !gdk_window_is_viewable(gdk_window)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  // Not owner_events: the presses over the program's other windows come here as well, in this
  // window's coordinates. Another client holding the pointer leaves the capture to the layer
  // (the program's own windows still pass their input on).
  grabbed_ = gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr,
                           nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
}

void NativeWindow::Ungrab() {
  grab_wanted_ = false;
  if (!grabbed_) return;
  grabbed_ = false;
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
}

gboolean NativeWindow::OnMap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  if (self->grab_wanted_) self->TakeGrab();
  return FALSE;
}

gboolean NativeWindow::OnGrabBroken(GtkWidget*, GdkEventGrabBroken* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  self->CancelTipOverdue();
  // The button grab the X server holds from a press to its release is not the capture.
  if (event->implicit || !self->grabbed_) return FALSE;
  // Ungrabbing what is no longer held does no harm, and lets the two never disagree.
  if (GetCapture() == self->hwnd_) {
    detail::DropCapture(self->hwnd_);
  } else {
    self->Ungrab();
  }
  return FALSE;
}

HWND NativeWindow::MouseTarget(double x, double y, double x_root, double y_root,
                               LPARAM* point) const {
  const HWND capture = GetCapture();
  RECT rect;
  if (capture == nullptr || capture == hwnd_ || !GetWindowRect(capture, &rect)) {
    *point = PointParam(x, y);
    return hwnd_;
  }
  *point = PointParam(x_root - rect.left, y_root - rect.top);
  return capture;
}

LRESULT NativeWindow::DeliverInput(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  const bool outer = delivering_native_input;
  delivering_native_input = true;
  const LRESULT result = detail::Deliver(hwnd, msg, wparam, lparam);
  delivering_native_input = outer;
  return result;
}

gboolean NativeWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  const HWND hwnd = static_cast<NativeWindow*>(self)->hwnd_;
  detail::WindowState* state = detail::FindWindowState(hwnd);
  if (state == nullptr) return TRUE;
  state->paint_context = cr;
  detail::Deliver(hwnd, WM_PAINT, 0, 0);
  if ((state = detail::FindWindowState(hwnd)) == nullptr) return TRUE;
  state->paint_context = nullptr;
  // The native text widgets of the edits (edit.h) lie over the painted controls.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
    gtk_container_propagate_draw(GTK_CONTAINER(widget), child, cr);
  }
  auto* native = static_cast<NativeWindow*>(self);
  if (!native->painted_) {
    native->painted_ = true;
    // Posted, they run in a later turn of the loop: after this frame has gone to the screen.
    std::vector<std::function<void()>> waiting = std::move(native->after_first_paint_);
    for (std::function<void()>& task : waiting) PostTask(hwnd, std::move(task));
  }
  return TRUE;
}

void NativeWindow::AfterFirstPaint(std::function<void()> task) {
  if (painted_) {
    PostTask(hwnd_, std::move(task));
  } else {
    after_first_paint_.push_back(std::move(task));
  }
}

gboolean NativeWindow::OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  const HWND hwnd = self->hwnd_;
  detail::WindowState* state = detail::FindWindowState(hwnd);
  if (state == nullptr) return FALSE;
  int x = event->x;
  int y = event->y;
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
    gdk_window_get_origin(gdk_window, &x, &y);
  if (self->dragging_ && self->resize_edges_ != 0) {
    // GDK's own resizing (no window manager) moves a dragged left or top edge on past the
    // minimum size; the opposite edge must stay where it was.
    const RECT& from = self->resize_from_;
    const int want_x = (self->resize_edges_ & detail::kEdgeLeft) ? from.right - event->width : x;
    const int want_y = (self->resize_edges_ & detail::kEdgeTop) ? from.bottom - event->height : y;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if ((want_x != x || want_y != y) && gdk_window != nullptr) {
      gdk_window_move(gdk_window, want_x, want_y);
      x = want_x;
      y = want_y;
    }
  }
  const RECT old = state->rect;
  state->rect = RECT{x, y, x + event->width, y + event->height};
  const bool moved = old.left != x || old.top != y;
  const bool sized = old.right - old.left != event->width || old.bottom - old.top != event->height;
  const WPARAM kind = (state->style & WS_MINIMIZE)   ? SIZE_MINIMIZED
                      : (state->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED
                                                     : SIZE_RESTORED;
  if (self->dragging_) {
    if (self->settle_source_ != 0) g_source_remove(self->settle_source_);
    self->settle_source_ = g_timeout_add(kMoveSettleMs, OnMoveSettled, self);
  }
  // A tooltip stays where it showed; the window's controls have moved away from it.
  if (sized) self->HideTooltip();
  if (moved) detail::Deliver(hwnd, WM_MOVE, 0, PointParam(x, y));
  if (sized) detail::Deliver(hwnd, WM_SIZE, kind, PointParam(event->width, event->height));
  return FALSE;
}

gboolean NativeWindow::OnMoveSettled(gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  self->settle_source_ = 0;
  self->dragging_ = false;
  self->resize_edges_ = 0;
  detail::Deliver(self->hwnd_, WM_EXITSIZEMOVE, 0, 0);
  return G_SOURCE_REMOVE;
}

gboolean NativeWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  const HWND hwnd = static_cast<NativeWindow*>(data)->hwnd_;
  detail::WindowState* state = detail::FindWindowState(hwnd);
  if (state == nullptr || (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
  const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Minimising the layer asked for itself has already been reported.
  if (iconified == ((state->style & WS_MINIMIZE) != 0)) return FALSE;
  const RECT rect = state->rect;
  if (iconified) {
    state->style |= WS_MINIMIZE;
    detail::Deliver(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
  } else {
    state->style &= ~WS_MINIMIZE;
    const WPARAM kind = (state->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED;
    detail::Deliver(hwnd, WM_SIZE, kind,
                    PointParam(rect.right - rect.left, rect.bottom - rect.top));
  }
  return FALSE;
}

gboolean NativeWindow::OnButton(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  // A double click also comes as two single presses; its second press is told as well, so that
  // a window can take the two as one.
  const bool twice = event->type == GDK_2BUTTON_PRESS && event->button == 1;
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE && !twice) return TRUE;
  const bool press = event->type == GDK_BUTTON_PRESS;
  // A click acts on the control; its tooltip has said what it had to (and would stay over
  // what the click opens).
  if (press) self->DismissTooltip();
  UINT msg = 0;
  if (event->button == 1) msg = twice ? WM_LBUTTONDBLCLK : press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  if (event->button == 3) msg = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
  if (msg == 0) return TRUE;
  SyncModifiers(event->state);
  LPARAM point = 0;
  const HWND target = self->MouseTarget(event->x, event->y, event->x_root, event->y_root, &point);
  DeliverInput(target, msg, 0, point);
  return TRUE;
}

gboolean NativeWindow::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  SyncModifiers(event->state);
  LPARAM point = 0;
  const HWND target = self->MouseTarget(event->x, event->y, event->x_root, event->y_root, &point);
  DeliverInput(target, WM_MOUSEMOVE, 0, point);
  return TRUE;
}

gboolean NativeWindow::OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  // Moving onto an inner GDK window is not leaving.
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  DeliverInput(static_cast<NativeWindow*>(data)->hwnd_, WM_MOUSELEAVE, 0, 0);
  return FALSE;
}

gboolean NativeWindow::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  // GTK takes the tooltip down for a turn of the wheel, a key or a grab lost: it stays down.
  self->CancelTipOverdue();
  int steps = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP: steps = 1; break;
    case GDK_SCROLL_DOWN: steps = -1; break;
    case GDK_SCROLL_SMOOTH:
      self->scroll_accumulated_ -= event->delta_y;
      steps = static_cast<int>(self->scroll_accumulated_);
      self->scroll_accumulated_ -= steps;
      break;
    default: break;
  }
  if (steps == 0) return TRUE;
  const WPARAM wparam = static_cast<WPARAM>(static_cast<uint16_t>(steps * WHEEL_DELTA)) << 16;
  DeliverInput(self->hwnd_, WM_MOUSEWHEEL, wparam, PointParam(event->x_root, event->y_root));
  return TRUE;
}

gboolean NativeWindow::OnKey(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  const HWND hwnd = static_cast<NativeWindow*>(data)->hwnd_;
  const bool press = event->type == GDK_KEY_PRESS;
  if (press) static_cast<NativeWindow*>(data)->CancelTipOverdue();
  SyncModifiers(event->state);
  const WPARAM vk = VirtualKey(event->keyval);
  if (vk != 0) DeliverInput(hwnd, press ? WM_KEYDOWN : WM_KEYUP, vk, 0);
  // A native text widget of an edit has the focus: the window has seen the key, and GTK now
  // gives it to that widget (input methods, editing keys), which takes the characters.
  if (detail::FindWindowState(hwnd) != nullptr && gtk_window_get_focus(GTK_WINDOW(widget))) {
    return FALSE;
  }
  if (press && detail::FindWindowState(hwnd) != nullptr && (event->state & GDK_CONTROL_MASK) == 0) {
    const gunichar ch = gdk_keyval_to_unicode(event->keyval);
    if (ch >= 0x20 && ch != 0x7F) DeliverInput(hwnd, WM_CHAR, ch, 0);
  }
  return TRUE;
}

gboolean NativeWindow::OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<NativeWindow*>(data);
  // Set before the window hears of it: GTK's own flag changes only after this handler.
  self->focused_ = event->in != 0;
  // Another window came up over this one, or the user went to another program.
  if (!event->in) self->DismissTooltip();
  DeliverInput(self->hwnd_, event->in ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
  return FALSE;
}

gboolean NativeWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing from outside (the window manager) takes the same road as Close.
  PostMessageW(static_cast<NativeWindow*>(data)->hwnd_, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace DuiLib
