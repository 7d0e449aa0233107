/*
 * Draws drop shadows for top-level windows: each CWndShadow owns one ShadowSurface that shows an
 * image from MakeShadow, offset from its parent, and is found by parent handle in a static map.
 * Initialize installs the surface factory once, a GTK popup when the screen is composited or one
 * given by the caller; SetParentInfo supplies the parent's style, rect, region and toplevel.
 * Create needs both, and the parent's message handling must forward to ParentProc, which shows,
 * hides, moves and redraws the shadow. Status bits track enabled, shown and parent-visible apart,
 * and update_pending_ defers a larger redraw until the next WM_PAINT.
 */
#include "gui/platform/shadow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

// State shared by every shadow; map entries are raw pointers that only Detach removes.
CWndShadow::SurfaceFactory CWndShadow::factory_;
ShadowParentInfo* CWndShadow::parent_info_ = nullptr;
std::map<HWND, CWndShadow*> CWndShadow::shadow_map_;

namespace {

// The shadow window: an override-redirect popup with an RGBA visual, never focused, with an
// empty input shape so every click falls through to what lies below. It is transient for its
// parent, which keeps it with the parent and off the taskbar.
class GtkShadowSurface final : public ShadowSurface {
 public:
  explicit GtkShadowSurface(GtkWidget* owner) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    // Our own reference: the widget stays valid for us even if GTK destroys it first.
    g_object_ref(window_);
    GtkWindow* win = GTK_WINDOW(window_);
    // Without an RGBA visual the default visual stays; app-paintable lets OnDraw paint the whole
    // window itself.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (visual != nullptr) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    if (owner != nullptr && GTK_IS_WINDOW(owner))
      gtk_window_set_transient_for(win, GTK_WINDOW(owner));
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, nothing);
    cairo_region_destroy(nothing);
    // Starts at 1x1 until the first Draw sizes it.
    gtk_window_resize(win, 1, 1);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkShadowSurface::OnDraw), this);
  }

  ~GtkShadowSurface() override {
    // Disconnecting first keeps a draw during destruction from reaching this half-destroyed
    // object.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    if (picture_ != nullptr) cairo_surface_destroy(picture_);
  }

  void Show() override { gtk_widget_show(window_); }
  void Hide() override { gtk_widget_hide(window_); }
  void Move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }

  // Each call replaces the picture; a zero-size image or a failed surface leaves none, and OnDraw
  // then paints the window transparent.
  void Draw(int x, int y, const ShadowImage& image) override {
    if (picture_ != nullptr) {
      cairo_surface_destroy(picture_);
      picture_ = nullptr;
    }
    if (image.width > 0 && image.height > 0) {
      picture_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
      if (cairo_surface_status(picture_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(picture_);
        picture_ = nullptr;
      }
    }
    if (picture_ != nullptr) {
      // The data is written directly, so the surface is flushed before and marked dirty after.
      // Rows are copied one at a time because the cairo stride can exceed width * 4, while
      // image.pixels steps by width pixels per row.
      cairo_surface_flush(picture_);
      unsigned char* data = cairo_image_surface_get_data(picture_);
      const int stride = cairo_image_surface_get_stride(picture_);
      const size_t row_bytes = static_cast<size_t>(image.width) * 4;
      for (int row = 0; row < image.height; ++row) {
        std::memcpy(data + static_cast<size_t>(row) * stride,
                    image.pixels.data() + static_cast<size_t>(row) * image.width, row_bytes);
      }
      cairo_surface_mark_dirty(picture_);
    }
    gtk_window_move(GTK_WINDOW(window_), x, y);
    // The window is never sized below 1x1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(image.width, 1), std::max(image.height, 1));
    gtk_widget_queue_draw(window_);
  }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkShadowSurface*>(data);
    // SOURCE replaces the pixels and their alpha rather than blending over what was there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->picture_ != nullptr) {
      cairo_set_source_surface(cr, self->picture_, 0, 0);
    } else {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  cairo_surface_t* picture_ = nullptr;
};

// Sizes and offsets are stored as int8_t, so 300 becomes 127 and -200 becomes -128.
int8_t ClampSigned(int v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); }

}  // namespace

CWndShadow::~CWndShadow() { Detach(); }

bool CWndShadow::Initialize() {
  // A factory can be installed only once; a second call fails.
  if (factory_) return false;
  GdkScreen* screen = gdk_screen_get_default();
  // Without a compositor the alpha of a translucent window is not blended, and the shadow
  // would show as a dark frame: shadows stay off then.
  if (screen == nullptr || !gdk_screen_is_composited(screen) ||
      gdk_screen_get_rgba_visual(screen) == nullptr) {
    return false;
  }
  // parent_info_ is read when a surface is made, not when Initialize runs.
  factory_ = [](HWND parent) -> std::unique_ptr<ShadowSurface> {
    GtkWidget* owner = parent_info_ != nullptr ? parent_info_->Toplevel(parent) : nullptr;
    return std::make_unique<GtkShadowSurface>(owner);
  };
  return true;
}

bool CWndShadow::Initialize(SurfaceFactory factory) {
  // An empty factory is rejected, just as a second one is.
  if (factory_ || !factory) return false;
  factory_ = std::move(factory);
  return true;
}

// Later Create calls do nothing; shadows already made keep their surfaces.
void CWndShadow::Shutdown() { factory_ = nullptr; }

void CWndShadow::SetParentInfo(ShadowParentInfo* info) { parent_info_ = info; }

CWndShadow* CWndShadow::Find(HWND parent) {
  auto it = shadow_map_.find(parent);
  return it == shadow_map_.end() ? nullptr : it->second;
}

void CWndShadow::Detach() {
  if (parent_ != nullptr) {
    auto it = shadow_map_.find(parent_);
    // The entry is removed only while it still points here, since a newer shadow may have taken
    // it.
    if (it != shadow_map_.end() && it->second == this) shadow_map_.erase(it);
  }
  parent_ = nullptr;
  surface_.reset();
}

void CWndShadow::Create(HWND parent) {
  if (!factory_ || parent_info_ == nullptr || parent == nullptr) return;
  // Drops any earlier parent and surface first, so a shadow serves one parent at a time.
  Detach();
  std::unique_ptr<ShadowSurface> surface = factory_(parent);
  if (!surface) return;
  // A second shadow for the same parent takes the entry over; the first one then hears nothing
  // more, and its destructor leaves the new entry alone.
  shadow_map_[parent] = this;
  parent_ = parent;
  surface_ = std::move(surface);
  status_ = 0;
  update_pending_ = false;

  // A hidden parent leaves the shadow enabled only; a maximised or minimised parent marks it
  // parent-visible but keeps it hidden; any other parent shows and draws it at once.
  const DWORD style = parent_info_->Style(parent);
  if ((style & WS_VISIBLE) == 0) {
    status_ = kEnabled;
  } else if ((style & (WS_MAXIMIZE | WS_MINIMIZE)) != 0) {
    status_ = kEnabled | kParentVisible;
  } else {
    status_ = kEnabled | kVisible | kParentVisible;
    surface_->Show();
    Update(parent);
  }
}

void CWndShadow::SetSize(int size) {
  size_ = ClampSigned(size);
  // Redraws at once only while the shadow is shown.
  if ((status_ & kVisible) != 0) Update(parent_);
}

void CWndShadow::SetPosition(int x, int y) {
  x_offset_ = ClampSigned(x);
  y_offset_ = ClampSigned(y);
  if ((status_ & kVisible) != 0) Update(parent_);
}

ShadowParams CWndShadow::Params() const {
  ShadowParams p;
  p.size = size_;
  p.sharpness = sharpness_;
  p.darkness = darkness_;
  p.x_offset = x_offset_;
  p.y_offset = y_offset_;
  p.colour = colour_;
  return p;
}

void CWndShadow::Update(HWND parent) {
  if (!surface_ || parent_info_ == nullptr || parent == nullptr) return;
  RECT rc;
  if (!parent_info_->WindowRect(parent, &rc)) return;
  const ShadowImage image =
      MakeShadow(parent_info_->Region(parent), static_cast<int>(rc.right - rc.left),
                 static_cast<int>(rc.bottom - rc.top), Params());
  // The image's corner sits at the parent's corner plus the offset, minus size; with size 10 and
  // offset (0, 0), it starts 10 pixels above and to the left of the parent.
  surface_->Draw(static_cast<int>(rc.left) + x_offset_ - size_,
                 static_cast<int>(rc.top) + y_offset_ - size_, image);
}

void CWndShadow::ParentProc(HWND parent, UINT msg, WPARAM wparam, LPARAM lparam) {
  CWndShadow* shadow = Find(parent);
  if (shadow != nullptr) shadow->HandleParentMessage(msg, wparam, lparam);
}

void CWndShadow::HandleParentMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  // Between the parent's WM_DESTROY and WM_NCDESTROY the shadow window is gone already.
  switch (msg) {
    case WM_MOVE:
      // A move shifts the surface and keeps the image as it is.
      if ((status_ & kVisible) != 0 && surface_ && parent_info_ != nullptr) {
        RECT rc;
        if (parent_info_->WindowRect(parent_, &rc)) {
          surface_->Move(static_cast<int>(rc.left) + x_offset_ - size_,
                         static_cast<int>(rc.top) + y_offset_ - size_);
        }
      }
      break;
    case WM_SIZE:
      if ((status_ & kEnabled) == 0) break;
      // A maximised or minimised parent hides the shadow but keeps kParentVisible, so a restore
      // shows it again.
      if (wparam == SIZE_MAXIMIZED || wparam == SIZE_MINIMIZED) {
        if (surface_) surface_->Hide();
        status_ &= static_cast<uint8_t>(~kVisible);
      } else if ((status_ & kParentVisible) != 0) {
        // Shrinking is cheap to follow at once; growing waits for the paint that follows, so
        // a drag of the border does not recompute the picture at every step.
        if (LOWORD(static_cast<uintptr_t>(lparam)) <=
                LOWORD(static_cast<uintptr_t>(last_parent_size_)) &&
            HIWORD(static_cast<uintptr_t>(lparam)) <=
                HIWORD(static_cast<uintptr_t>(last_parent_size_))) {
          Update(parent_);
        } else {
          update_pending_ = true;
        }
        if ((status_ & kVisible) == 0) {
          if (surface_) surface_->Show();
          status_ |= kVisible;
        }
      }
      // Kept for the next comparison; LOWORD and HIWORD of lparam hold the width and the height.
      last_parent_size_ = lparam;
      break;
    case WM_PAINT:
      if (update_pending_) {
        update_pending_ = false;
        Update(parent_);
      }
      break;
    case WM_SHOWWINDOW:
      if ((status_ & kEnabled) == 0) break;
      // A wparam of 0 means the parent is being hidden; on showing, the redraw waits for the next
      // paint.
      if (wparam == 0) {
        if (surface_) surface_->Hide();
        status_ &= static_cast<uint8_t>(~(kVisible | kParentVisible));
      } else if ((status_ & kParentVisible) == 0) {
        update_pending_ = true;
        if (surface_) surface_->Show();
        status_ |= kVisible | kParentVisible;
      }
      break;
    case WM_EXITSIZEMOVE:
      // Redraws once at the end of a move or a resize drag.
      if ((status_ & kVisible) != 0) Update(parent_);
      break;
    case WM_DESTROY: surface_.reset(); break;
    // The last message a parent gets: the shadow leaves the map and releases its surface.
    case WM_NCDESTROY: Detach(); break;
    default: break;
  }
}
