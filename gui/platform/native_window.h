#pragma once

// Inside the window layer only: the GTK window behind a layer window. It turns GTK's events into
// the window's messages (input, focus, paint, moves and sizes made by the user or the window
// manager) and carries out what the layer asks of it.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

namespace DuiLib {

// Opens the X11 display once (GDK_BACKEND pinned to x11: windows are placed absolutely and the
// pointer position is read). Command-line arguments are not given to GTK.
bool OpenDisplay();
bool DisplayOpen();
// The pointer's position on the screen.
POINT PointerPosition();
// The first monitor's work area.
RECT MonitorWorkArea();

class NativeWindow {
 public:
  NativeWindow(HWND hwnd, const std::string& title, bool tool_window);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  GtkWidget* widget() const { return window_; }

  void SetOwner(NativeWindow* owner);
  void Place(const RECT& rect);
  void Show(bool activate);
  void Hide();
  void Iconify();
  void Deiconify();
  void Present();
  // The desktop's keyboard focus is in this window, as its last focus event said.
  bool HasFocus() const { return focused_; }
  void Invalidate(const RECT* rect);
  // The tooltip shown when the pointer rests over the window ("" for none): at the pointer,
  // as large as its own text, inside the screen's work area.
  void SetTooltip(const std::string& text);
  // Takes down the tooltip shown over the window, if any.
  void HideTooltip();
  // Takes it down and forgets it until SetTooltip gives one again.
  void DismissTooltip();
  void BeginMoveDrag();
  // `edges`: a set of detail::ResizeEdge.
  void BeginResizeDrag(unsigned edges);
  void SetResizeCursor(unsigned edges);
  void SetMinSize(SIZE size);
  void SetToolWindow(bool tool_window);
  // Grabs the pointer on the screen for this window (at once when it is mapped, else when it
  // is), so that the user's mouse input outside it comes to it; Ungrab ends it.
  void Grab();
  void Ungrab();
  // Posts `task` to the window (PostTask) once the window has been drawn for the first time;
  // at once when it has been. A window that is never drawn never runs it.
  void AfterFirstPaint(std::function<void()> task);

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean OnLeave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean OnScroll(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnFocus(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnMoveSettled(gpointer self);
  static gboolean OnMap(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnGrabBroken(GtkWidget* widget, GdkEventGrabBroken* event, gpointer self);
  static gboolean OnQueryTip(GtkWidget* widget, gint x, gint y, gboolean keyboard,
                             GtkTooltip* tooltip, gpointer self);
  static gboolean OnTipOverdue(gpointer self);
  void CancelTipOverdue();
  void TakeGrab();
  // Where a mouse event goes: this window, or the one holding the capture (its client
  // coordinates then).
  HWND MouseTarget(double x, double y, double x_root, double y_root, LPARAM* point) const;

  static LRESULT DeliverInput(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  HWND hwnd_;
  GtkWidget* window_ = nullptr;
  bool tip_set_ = false;        // GTK shows the window's tooltips in the layer's tooltip window
  bool tip_held_back_ = false;  // while HideTooltip has GTK take it down
  unsigned tip_overdue_source_ = 0;  // looks whether the tooltip GTK was asked for has shown
  double scroll_accumulated_ = 0;
  bool dragging_ = false;
  bool focused_ = false;
  unsigned resize_edges_ = 0;  // while a resize drag from those edges runs
  RECT resize_from_;           // the window when that drag began
  unsigned settle_source_ = 0;
  bool grab_wanted_ = false;
  bool grabbed_ = false;
  bool painted_ = false;
  std::vector<std::function<void()>> after_first_paint_;
};

}  // namespace DuiLib
