#pragma once

// The drop shadow of a window: a separate, click-through, translucent popup beside the window,
// drawn from the picture of shadow_image.h and kept in step with the window by its messages.
//
// How the window layer drives it:
//  1. At start-up, after GTK is initialised: CWndShadow::SetParentInfo(&info) with an object that
//     answers for the layer's windows, then CWndShadow::Initialize() (its result need not be
//     looked at: without a compositing screen every shadow simply stays off).
//  2. Every window calls shadow.Create(hwnd) in its OnCreate, then SetSize(4) and
//     SetPosition(0, 0).
//  3. The layer calls CWndShadow::ParentProc(hwnd, msg, wparam, lparam) with every message of
//     every window, before the window's own handler (a window without a shadow is ignored).
//     The shadow reads: WM_MOVE (after the window moved), WM_SIZE (wparam SIZE_RESTORED /
//     SIZE_MAXIMIZED / SIZE_MINIMIZED, lparam MAKELPARAM(width, height)), WM_PAINT (the window is
//     drawn), WM_SHOWWINDOW (wparam non-zero shown, 0 hidden), WM_EXITSIZEMOVE (a drag or resize
//     by the user ended), WM_DESTROY and WM_NCDESTROY (the handle is going away; WM_NCDESTROY
//     is the last message a handle gets).
// Everything here runs on the UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "gui/platform/shadow_image.h"
#include "gui/platform/win_types.h"

typedef struct _GtkWidget GtkWidget;

// What the shadow needs to know of a parent window; the window layer answers for its windows.
class ShadowParentInfo {
 public:
  virtual ~ShadowParentInfo() = default;
  // The window's outer rectangle in screen coordinates; false when the handle is not a live window.
  virtual bool WindowRect(HWND parent, RECT* rect) = 0;
  // The window's style; WS_VISIBLE, WS_MAXIMIZE and WS_MINIMIZE are read.
  virtual DWORD Style(HWND parent) = 0;
  // The window's region, window-relative; no rectangles when it has none. Only a window with a
  // region casts a shadow (the shadow follows its outline): give the whole rectangle, or the
  // rounded outline, for every window that should have one.
  virtual ShadowRegion Region(HWND parent) = 0;
  // The window's top-level GtkWindow, which the shadow popup stays beside; may be null.
  virtual GtkWidget* Toplevel(HWND parent) = 0;
};

// The native surface of one shadow. The real one is a GTK popup; tests put a recording one in.
class ShadowSurface {
 public:
  virtual ~ShadowSurface() = default;
  virtual void Show() = 0;  // show without activating
  virtual void Hide() = 0;
  virtual void Move(int x, int y) = 0;  // reposition, keep size and picture
  // Place at (x, y) with the image's size and show the image (its pixels are copied).
  virtual void Draw(int x, int y, const ShadowImage& image) = 0;
};

class CWndShadow {
 public:
  using SurfaceFactory = std::function<std::unique_ptr<ShadowSurface>(HWND parent)>;

  // Status bits.
  static constexpr uint8_t kEnabled = 1;
  static constexpr uint8_t kVisible = 2;
  static constexpr uint8_t kParentVisible = 4;

  CWndShadow() = default;
  CWndShadow(const CWndShadow&) = delete;
  CWndShadow& operator=(const CWndShadow&) = delete;
  // Drops its surface and its map entry if its parent has not gone yet, so the map never
  // points at a dead shadow.
  virtual ~CWndShadow();

  // True when shadows can work: GTK has a display whose screen is composited and has an RGBA
  // visual. False otherwise, and when already initialised; then no shadow is ever created.
  static bool Initialize();
  // The same with a given surface maker (tests, or a display-less run); false when already
  // initialised or `factory` is empty.
  static bool Initialize(SurfaceFactory factory);
  // Forgets the surface maker, so Initialize can run again; existing shadows keep their surfaces.
  static void Shutdown();
  static void SetParentInfo(ShadowParentInfo* info);

  // Attaches the shadow to `parent`: nothing when not initialised (the shadow stays off).
  void Create(HWND parent);
  void SetSize(int size);          // clamped to -128..127
  void SetPosition(int x, int y);  // offsets, each clamped to -128..127

  // The parent's messages, before the parent's own handler.
  static void ParentProc(HWND parent, UINT msg, WPARAM wparam, LPARAM lparam);
  // Recomputes the picture and places the shadow for the parent's current rectangle.
  void Update(HWND parent);

  uint8_t status() const { return status_; }
  uint8_t darkness() const { return darkness_; }
  uint8_t sharpness() const { return sharpness_; }
  int8_t size() const { return size_; }
  int8_t x_offset() const { return x_offset_; }
  int8_t y_offset() const { return y_offset_; }
  LPARAM last_parent_size() const { return last_parent_size_; }
  bool update_pending() const { return update_pending_; }
  COLORREF colour() const { return colour_; }
  HWND parent() const { return parent_; }
  ShadowSurface* surface() const { return surface_.get(); }

  // The shadow attached to `parent`, or null.
  static CWndShadow* Find(HWND parent);

 private:
  ShadowParams Params() const;
  void HandleParentMessage(UINT msg, WPARAM wparam, LPARAM lparam);
  void Detach();

  std::unique_ptr<ShadowSurface> surface_;  // the shadow window; null until created
  HWND parent_ = nullptr;
  uint8_t status_ = 0;
  uint8_t darkness_ = 150;
  uint8_t sharpness_ = 5;
  int8_t size_ = 0;
  int8_t x_offset_ = 5;
  int8_t y_offset_ = 5;
  LPARAM last_parent_size_ = 0;
  bool update_pending_ = false;
  COLORREF colour_ = 0;

  static SurfaceFactory factory_;
  static ShadowParentInfo* parent_info_;
  static std::map<HWND, CWndShadow*> shadow_map_;
};
