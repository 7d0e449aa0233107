#pragma once

// The paint manager of a window: it holds the window's control tree (built from the skin),
// lays it out, paints it, turns the window's input messages into control events and
// notifications, and hands notifications to the window (INotifyUI). UI thread only.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gui/platform/control.h"
#include "gui/platform/picture.h"
#include "gui/platform/render.h"
#include "gui/platform/win_types.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace DuiLib {

// A notification: what happened ("click", "return", "textchanged", "setfocus", "killfocus",
// "itemselect", "itemclick", "itemrclick", "link", "windowinit", "scroll" (a container's scroll
// position changed), ...) to which control.
struct TNotifyUI {
  std::string sType;
  CControlUI* pSender = nullptr;
  DWORD dwTimestamp = 0;  // milliseconds of the monotonic clock
  POINT ptMouse;          // the pointer, client coordinates of the sender's window
  WPARAM wParam = 0;      // "link": the link's index in the sender's text
  LPARAM lParam = 0;
};

class INotifyUI {
 public:
  virtual void Notify(TNotifyUI& msg) = 0;

 protected:
  ~INotifyUI() = default;
};

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // Opens the display (GTK with its X11 backend) and lets the drop shadow see the layer's
  // windows. False when there is no display: windows are then built headless.
  static bool SetInstance();

  void Init(HWND hwnd);
  HWND GetPaintWindow() const { return hwnd_; }

  // The skin folder: relative names of images (and skin files) are taken from here.
  void SetResourcePath(const std::string& folder) { resource_path_ = folder; }
  const std::string& GetResourcePath() const { return resource_path_; }
  std::string ResolvePath(const std::string& name) const;

  // Makes `root` the tree of this manager (it owns it from then on).
  bool AttachDialog(CControlUI* root);
  CControlUI* GetRoot() const { return root_; }
  CControlUI* FindControl(const std::string& name) const;
  CControlUI* FindControl(POINT point) const;

  // The window's size in the skin, and the height of the strip at its top that drags it.
  void SetInitSize(SIZE size) { init_size_ = size; }
  SIZE GetInitSize() const { return init_size_; }
  void SetCaptionHeight(int height) { caption_height_ = height; }
  int GetCaptionHeight() const { return caption_height_; }
  // The margins (left, top, right, bottom) inside the window's edges by which a window with
  // WS_THICKFRAME is resized; without one such a window has 4 pixels on every side. A press
  // there goes to no control. Not while the window is maximised.
  void SetSizeBox(const RECT& box);
  RECT GetSizeBox() const;
  // The smallest size of the window (0 on a side: no bound); SetWindowPos and the user's
  // resizing keep to it.
  void SetMinInfo(SIZE size);
  SIZE GetMinInfo() const { return min_info_; }

  // Fonts are referred to by index; an unknown index (or -1) is the default font.
  void SetDefaultFont(const std::string& family, int size, bool bold, bool underline, bool italic);
  void AddFont(int index, const FontSpec& font);
  const FontSpec& GetFont(int index) const;
  void SetDefaultFontColor(DWORD argb) { default_text_colour_ = argb; }
  DWORD GetDefaultFontColor() const { return default_text_colour_; }
  void SetDefaultDisabledColor(DWORD argb) { default_disabled_colour_ = argb; }
  DWORD GetDefaultDisabledColor() const { return default_disabled_colour_; }
  void SetDefaultLinkFontColor(DWORD argb);
  DWORD GetDefaultLinkFontColor() const { return link_colour_; }
  void SetDefaultLinkHoverFontColor(DWORD argb);
  DWORD GetDefaultLinkHoverFontColor() const { return link_hover_colour_; }

  bool AddNotifier(INotifyUI* notifier);
  bool RemoveNotifier(INotifyUI* notifier);
  // Hands the notification to every notifier at once, in the order they were added.
  void SendNotify(TNotifyUI& msg);
  void SendNotify(CControlUI* sender, const std::string& type, WPARAM wparam = 0,
                  LPARAM lparam = 0);

  CControlUI* GetFocus() const { return focus_; }
  // Moves the keyboard focus to `control` (null: to none), with "killfocus" and "setfocus".
  void SetFocus(CControlUI* control);

  void Invalidate();
  void Invalidate(const RECT& rect);
  void NeedUpdate() { needs_layout_ = true; }
  // Lays the tree out for the window's current client size when something changed.
  void EnsureLayout();
  // Paints the whole tree; for headless windows and pictures in tests.
  void Render(cairo_t* cr);

  // The window's messages; true when the manager consumed one (its result in `result`).
  bool MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result);

  // Images by path (see ResolvePath), loaded once; null when the file does not load, which is
  // remembered until the image is set again (RemoveImage) rather than looked for at every
  // paint. For a
  // `scale` of 2 or more, "<name>@2x.<ext>" beside the file is taken instead when it exists
  // (drawn into the same box, it is sharp on such screens). Without `scale`, the window's own.
  GdkPixbuf* GetImage(const std::string& name);
  GdkPixbuf* GetImage(const std::string& name, int scale);
  // Forgets a loaded or missing image (both sizes), so that the next use reads the file
  // again. Setting a control's image calls it.
  void RemoveImage(const std::string& name);
  // Forgets only that an image was missing (a loaded one stays).
  void ForgetMissingImage(const std::string& name);
  // Decoded pictures (see picture.h), under their PictureKey. They take at most the budget in
  // bytes; the least recently drawn go first. One that went and is drawn again is decoded again
  // off the UI thread; until then its control draws nothing.
  static CPaintManagerUI* FromWindow(HWND hwnd);
  void AddPicture(const std::string& key, GdkPixbuf* picture);
  bool HasPicture(const std::string& key) const { return pictures_.count(key) != 0; }
  void RemovePicture(const std::string& key);
  // Records a control that waits for the picture under `key`, decoded from `path` to fit
  // width x height and handed over by `delivery`; true when it is the first (so the caller
  // starts the decode).
  bool AwaitPicture(const std::string& key, std::weak_ptr<CControlUI> waiter,
                    const std::string& path, int width, int height, PictureDelivery delivery);
  // The decode under `key` ended: those that waited for it. A picture that did not decode is
  // not asked for again.
  std::vector<std::weak_ptr<CControlUI>> TakePictureWaiters(const std::string& key, bool decoded);
  void SetPictureBudget(size_t bytes);
  size_t PictureBudget() const { return picture_budget_; }
  size_t PictureBytes() const { return picture_bytes_; }
  static constexpr size_t kDefaultPictureBudget = 32u << 20;

  // Device pixels per layout pixel of the window (1 for headless managers).
  int GetScaleFactor() const;

  // A control leaves the tree: the manager drops every pointer it has to it (or into it).
  void ReapObjects(CControlUI* control);
  // Deletes a removed control now, or after the input event that is being handled, so that
  // a handler may remove the control that sent its notification.
  void DeleteControl(CControlUI* control);

  LinkColours LinkColoursFor(int hover_link) const;
  // The controls moved under a pointer that stayed where it was (a list scrolled): the hover
  // and the tooltip follow as if the pointer had moved there.
  void RefreshHover();
  // False once the manager is gone: a handler may end the window whose input it is handling.
  std::shared_ptr<const bool> AliveToken() const { return alive_; }
  // Changes whenever a font or a default colour changes, so controls lay their text out again.
  unsigned StyleGeneration() const { return style_generation_; }

 private:
  void HandleMouseMove(POINT point);
  void HandleButtonDown(POINT point, bool right);
  void HandleButtonUp(POINT point);
  void HandleWheel(POINT point, int delta);
  void SetHotControl(CControlUI* control, POINT point);
  // Runs `handle` as an input event is handled: controls removed meanwhile are deleted once no
  // event is being handled.
  void AsInputEvent(const std::function<void()>& handle);
  // The window's tooltip: the one of the control under the pointer.
  void SetTooltip(const std::string& text);
  // The edges (detail::ResizeEdge) whose resize margin holds the point; 0 outside them or when
  // the window cannot be resized now.
  unsigned ResizeEdgesAt(POINT point) const;
  void SendWindowInit();
  GdkPixbuf* GetPicture(const std::string& key);
  void TrimPictures();
  void FlushDeleted();

  HWND hwnd_ = nullptr;
  std::string resource_path_;
  CControlUI* root_ = nullptr;
  SIZE init_size_;
  int caption_height_ = 0;
  RECT size_box_;
  bool size_box_set_ = false;
  SIZE min_info_;
  unsigned cursor_edges_ = 0;  // the resize cursor shown now
  FontSpec default_font_;
  std::map<int, FontSpec> fonts_;
  DWORD default_text_colour_ = 0xFF000000;
  DWORD default_disabled_colour_ = 0xFFA7A6AA;
  DWORD link_colour_ = 0xFF0000FF;
  DWORD link_hover_colour_ = 0xFFD3215F;
  std::vector<INotifyUI*> notifiers_;
  std::map<std::string, GdkPixbuf*> images_;
  std::set<std::string> missing_hidpi_;  // "@2x" paths looked for and not found
  std::set<std::string> missing_;        // paths looked for and not found since last set
  struct Picture {
    GdkPixbuf* image = nullptr;
    size_t bytes = 0;
    std::list<std::string>::iterator use;  // its place in picture_use_
  };
  struct PictureSource {
    std::string path;
    int width = 0;
    int height = 0;
    PictureDelivery delivery;  // how a decode again reaches the window
  };
  std::map<std::string, Picture> pictures_;
  std::list<std::string> picture_use_;  // most recently drawn first
  std::map<std::string, PictureSource> picture_sources_;
  std::map<std::string, std::vector<std::weak_ptr<CControlUI>>> picture_waiters_;
  size_t picture_bytes_ = 0;
  size_t picture_budget_ = kDefaultPictureBudget;
  CControlUI* focus_ = nullptr;
  CControlUI* hot_ = nullptr;
  CControlUI* pushed_ = nullptr;
  POINT last_mouse_;
  unsigned pointer_leaves_ = 0;  // how often the pointer has left the window
  bool pointer_in_ = false;      // a move came since the pointer last left
  std::string tooltip_;
  bool needs_layout_ = true;
  bool window_init_sent_ = false;
  int event_depth_ = 0;
  unsigned style_generation_ = 1;
  std::vector<CControlUI*> deleted_later_;
  std::shared_ptr<bool> alive_;
};

}  // namespace DuiLib
