/*
 * Ties a window handle to a tree of controls: it lays the root control out on demand, paints it on
 * WM_PAINT and turns the window's mouse, wheel and key messages into control events that bubble
 * from the deepest control to the root. Three pointers, hot_, pushed_ and focus_, follow the
 * hover, the held press and the keyboard focus. Input runs inside an EventScope, so controls
 * deleted meanwhile wait in deleted_later_ until the depth falls back to zero. The shared alive_
 * flag lets every loop stop at once if a handler destroys the manager. The manager also caches
 * image files, with misses remembered, and decoded pictures, kept under a byte budget with
 * least-recently-used eviction and decoded again on demand.
 */
#include "gui/platform/paint_manager.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "gui/platform/image_file.h"
#include "gui/platform/native_window.h"
#include "gui/platform/picture.h"
#include "gui/platform/shadow.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

// Opaque white in ARGB. It is filled under the controls before each paint, so areas no control
// draws are still covered.
constexpr DWORD kWindowBackground = 0xFFFFFFFF;
// The resize margins of a resizable window whose skin gives none.
constexpr RECT kDefaultSizeBox{4, 4, 4, 4};

// True when `control` is `ancestor` itself or lies anywhere beneath it. A null `control` gives
// false, so the null hot, pushed or focus pointers in ReapObjects are left alone.
bool IsInside(CControlUI* control, CControlUI* ancestor) {
  for (CControlUI* c = control; c != nullptr; c = c->GetParent()) {
    if (c == ancestor) return true;
  }
  return false;
}

// "skin/emoji/a.png" -> "skin/emoji/a@2x.png": the same picture with twice the pixels.
std::string HiDpiPath(const std::string& path) {
  // When the only dot comes before the last slash, it belongs to a directory, not an extension. So
  // "res.d/icon" becomes "res.d/icon@2x", and "icon" becomes "icon@2x".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "@2x";
  return path.substr(0, dot) + "@2x" + path.substr(dot);
}

// The signed X/Y macros keep negative coordinates, which a captured pointer left or above the
// window gives, as negative numbers.
POINT ClientPoint(LPARAM lparam) { return POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}; }

// Counts the input events being handled, and deletes removed controls once none is.
class EventScope {
 public:
  // Each live scope adds one to the manager's event_depth_. DeleteControl defers deletion while
  // the depth is above zero.
  EventScope(int* depth, std::shared_ptr<const bool> alive)
      : depth_(depth), alive_(std::move(alive)) {
    ++*depth_;
  }
  // The depth is only touched while the manager lives: once it is destroyed, `depth_` points into
  // freed memory, and only the shared flag is still safe to read.
  ~EventScope() {
    if (*alive_) --*depth_;
  }
  bool alive() const { return *alive_; }

 private:
  int* depth_;
  std::shared_ptr<const bool> alive_;
};

}  // namespace

namespace {

// The manager of each window, for pictures that come back to a window by its handle. UI thread.
std::map<HWND, CPaintManagerUI*>& Managers() {
  // A function-local static, so the map exists before the first manager registers and needs no
  // separate setup.
  static std::map<HWND, CPaintManagerUI*> managers;
  return managers;
}

}  // namespace

// Handlers keep copies of this flag, so they can still read it after the manager is gone.
CPaintManagerUI::CPaintManagerUI() : alive_(std::make_shared<bool>(true)) {}

// The flag is cleared first, so any SendNotify loop or EventScope still on the stack stops
// touching the manager. The map entry is erased only if it still names this manager, because
// another manager may have registered the same handle since. Each cached image and picture holds
// one reference owned here, released now.
CPaintManagerUI::~CPaintManagerUI() {
  *alive_ = false;
  if (auto it = Managers().find(hwnd_); it != Managers().end() && it->second == this) {
    Managers().erase(it);
  }
  delete root_;
  root_ = nullptr;
  for (CControlUI* control : deleted_later_) delete control;
  deleted_later_.clear();
  for (auto& [path, image] : images_) g_object_unref(image);
  for (auto& [key, picture] : pictures_) g_object_unref(picture.image);
}

// The shadow gets its parent information only when the display opened; on failure this returns
// false with nothing else set up.
bool CPaintManagerUI::SetInstance() {
  detail::ClaimUiThread();
  if (!OpenDisplay()) return false;
  CWndShadow::SetParentInfo(ShadowInfo());
  return true;
}

// Moves the registration from the old handle to the new one; a null handle just unregisters. A
// minimum size set before there was a window is applied now.
void CPaintManagerUI::Init(HWND hwnd) {
  if (auto it = Managers().find(hwnd_); it != Managers().end() && it->second == this) {
    Managers().erase(it);
  }
  hwnd_ = hwnd;
  if (hwnd_ != nullptr) Managers()[hwnd_] = this;
  if (min_info_.cx > 0 || min_info_.cy > 0) detail::SetWindowMinSize(hwnd_, min_info_);
}

// Negative margins become 0. Because size_box_set_ is set, an all-zero box turns the margins off
// instead of falling back to kDefaultSizeBox.
void CPaintManagerUI::SetSizeBox(const RECT& box) {
  size_box_ = RECT{std::max(box.left, 0L), std::max(box.top, 0L), std::max(box.right, 0L),
                   std::max(box.bottom, 0L)};
  size_box_set_ = true;
}

RECT CPaintManagerUI::GetSizeBox() const { return size_box_set_ ? size_box_ : kDefaultSizeBox; }

// Without a window the size is only kept; Init applies it once a handle arrives.
void CPaintManagerUI::SetMinInfo(SIZE size) {
  min_info_ = SIZE{std::max(size.cx, 0L), std::max(size.cy, 0L)};
  if (hwnd_ != nullptr) detail::SetWindowMinSize(hwnd_, min_info_);
}

// Gives no edges unless the window has a thick frame, is neither maximized nor minimized, and the
// point lies inside the client area. For a 200-pixel-wide client with 4-pixel margins, x = 197
// gives the right edge (197 >= 196) and x = 3 the left. Left is tested before right, so where both
// margins overlap in a narrow window, left wins.
unsigned CPaintManagerUI::ResizeEdgesAt(POINT point) const {
  if (hwnd_ == nullptr) return 0;
  const auto style = static_cast<DWORD>(::GetWindowLongW(hwnd_, GWL_STYLE));
  if (!(style & WS_THICKFRAME) || (style & (WS_MAXIMIZE | WS_MINIMIZE))) return 0;
  RECT client;
  if (!::GetClientRect(hwnd_, &client)) return 0;
  if (point.x < 0 || point.y < 0 || point.x >= client.right || point.y >= client.bottom) return 0;
  const RECT box = GetSizeBox();
  unsigned edges = 0;
  if (point.x < box.left) {
    edges |= detail::kEdgeLeft;
  } else if (point.x >= client.right - box.right) {
    edges |= detail::kEdgeRight;
  }
  if (point.y < box.top) {
    edges |= detail::kEdgeTop;
  } else if (point.y >= client.bottom - box.bottom) {
    edges |= detail::kEdgeBottom;
  }
  return edges;
}

// Names that are empty or absolute, or any name when no resource path is set, come back unchanged.
// Otherwise "a.png" under "/res" becomes "/res/a.png".
std::string CPaintManagerUI::ResolvePath(const std::string& name) const {
  if (name.empty() || name.front() == '/' || resource_path_.empty()) return name;
  return resource_path_ + "/" + name;
}

// The old root's hot, pushed and focus references are cleared before it goes. Its deletion waits
// until the end of the current event if one is being handled.
bool CPaintManagerUI::AttachDialog(CControlUI* root) {
  if (root == nullptr) return false;
  if (root_ != nullptr) {
    ReapObjects(root_);
    DeleteControl(root_);
  }
  root_ = root;
  root_->SetManager(this, nullptr);
  needs_layout_ = true;
  Invalidate();
  return true;
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const {
  return root_ != nullptr ? root_->FindControl(name) : nullptr;
}

// Pending layout runs first, so the hit test uses current positions; the const_cast is needed
// because laying out changes state.
CControlUI* CPaintManagerUI::FindControl(POINT point) const {
  const_cast<CPaintManagerUI*>(this)->EnsureLayout();
  return root_ != nullptr ? root_->FindControlAt(point) : nullptr;
}

// A font change calls NeedUpdate as well as repainting, while the link colours below only repaint.
// Every style change increments style_generation_.
void CPaintManagerUI::SetDefaultFont(const std::string& family, int size, bool bold, bool underline,
                                     bool italic) {
  default_font_ = FontSpec{family, size, bold, underline, italic};
  ++style_generation_;
  NeedUpdate();
  Invalidate();
}

void CPaintManagerUI::AddFont(int index, const FontSpec& font) {
  fonts_[index] = font;
  ++style_generation_;
  NeedUpdate();
  Invalidate();
}

// An index never given to AddFont falls back to the default font.
const FontSpec& CPaintManagerUI::GetFont(int index) const {
  auto it = fonts_.find(index);
  return it != fonts_.end() ? it->second : default_font_;
}

void CPaintManagerUI::SetDefaultLinkFontColor(DWORD argb) {
  link_colour_ = argb;
  ++style_generation_;
  Invalidate();
}

void CPaintManagerUI::SetDefaultLinkHoverFontColor(DWORD argb) {
  link_hover_colour_ = argb;
  ++style_generation_;
  Invalidate();
}

LinkColours CPaintManagerUI::LinkColoursFor(int hover_link) const {
  return LinkColours{link_colour_, link_hover_colour_, hover_link};
}

// A null notifier and one already registered are both refused with false, so a notifier is never
// called twice for one message.
bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (notifier == nullptr ||
      std::find(notifiers_.begin(), notifiers_.end(), notifier) != notifiers_.end()) {
    return false;
  }
  notifiers_.push_back(notifier);
  return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  auto it = std::find(notifiers_.begin(), notifiers_.end(), notifier);
  if (it == notifiers_.end()) return false;
  notifiers_.erase(it);
  return true;
}

// A zero timestamp becomes milliseconds of the monotonic clock, and a zero mouse position becomes
// last_mouse_. A message really at (0, 0) therefore gets last_mouse_ as well. The loop runs over a
// copy, so a notifier added during the loop is not called this time, and the loop stops as soon as
// the manager is destroyed.
void CPaintManagerUI::SendNotify(TNotifyUI& msg) {
  if (msg.dwTimestamp == 0) msg.dwTimestamp = static_cast<DWORD>(g_get_monotonic_time() / 1000);
  if (msg.ptMouse.x == 0 && msg.ptMouse.y == 0) msg.ptMouse = last_mouse_;
  const std::shared_ptr<const bool> alive = alive_;
  const std::vector<INotifyUI*> notifiers = notifiers_;
  for (INotifyUI* notifier : notifiers) {
    if (!*alive) return;
    // A notifier removed by an earlier one is not called.
    if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) continue;
    notifier->Notify(msg);
  }
}

void CPaintManagerUI::SendNotify(CControlUI* sender, const std::string& type, WPARAM wparam,
                                 LPARAM lparam) {
  TNotifyUI msg;
  msg.sType = type;
  msg.pSender = sender;
  msg.wParam = wparam;
  msg.lParam = lparam;
  SendNotify(msg);
}

// focus_ changes before the old control is told, so a SetFocus from its handler sees the new
// value. The flush happens at depth 1 because this scope is still counted. When called inside
// another event the depth is higher, and that event flushes.
void CPaintManagerUI::SetFocus(CControlUI* control) {
  if (control == focus_) return;
  const std::shared_ptr<const bool> alive = alive_;
  EventScope scope(&event_depth_, alive_);
  CControlUI* old = focus_;
  focus_ = control;
  if (old != nullptr) {
    old->DoEvent(ControlEvent{UiEvent::kKillFocus, last_mouse_, 0});
    if (!*alive) return;
    SendNotify(old, "killfocus");
    if (!*alive) return;
  }
  // The focus may have moved on while the old control was told.
  if (control != nullptr && focus_ == control) {
    control->DoEvent(ControlEvent{UiEvent::kSetFocus, last_mouse_, 0});
    if (!*alive) return;
    SendNotify(control, "setfocus");
  }
  if (*alive && event_depth_ == 1) FlushDeleted();
}

void CPaintManagerUI::Invalidate() { detail::InvalidateWindow(hwnd_, nullptr); }

void CPaintManagerUI::Invalidate(const RECT& rect) { detail::InvalidateWindow(hwnd_, &rect); }

// Without a window the layout uses init_size_. The flag is cleared before SetPos, so a layout
// request raised during SetPos stays pending instead of being wiped.
void CPaintManagerUI::EnsureLayout() {
  if (!needs_layout_ || root_ == nullptr) return;
  RECT client{0, 0, init_size_.cx, init_size_.cy};
  if (hwnd_ != nullptr) ::GetClientRect(hwnd_, &client);
  needs_layout_ = false;
  root_->SetPos(client);
}

// Unlike WM_PAINT, this paints the whole client area into whatever cairo context it is given, not
// only the clip.
void CPaintManagerUI::Render(cairo_t* cr) {
  EnsureLayout();
  RECT client{0, 0, init_size_.cx, init_size_.cy};
  if (hwnd_ != nullptr) ::GetClientRect(hwnd_, &client);
  FillRect(cr, client, kWindowBackground, SIZE{});
  if (root_ != nullptr) root_->DoPaint(cr, client);
}

// No events are sent here; the pointers are just dropped, so nothing later calls a control that is
// about to be deleted.
void CPaintManagerUI::ReapObjects(CControlUI* control) {
  if (control == nullptr) return;
  if (IsInside(hot_, control)) hot_ = nullptr;
  if (IsInside(pushed_, control)) pushed_ = nullptr;
  if (IsInside(focus_, control)) focus_ = nullptr;
}

// Deleting while an event is handled could free a control whose handler is still on the stack, so
// such deletions are queued for FlushDeleted.
void CPaintManagerUI::DeleteControl(CControlUI* control) {
  if (control == nullptr) return;
  if (event_depth_ > 0) {
    deleted_later_.push_back(control);
  } else {
    delete control;
  }
}

// The queue is swapped out first. A destructor that calls DeleteControl then adds to a fresh queue
// instead of the vector being walked.
void CPaintManagerUI::FlushDeleted() {
  std::vector<CControlUI*> deleted;
  deleted.swap(deleted_later_);
  for (CControlUI* control : deleted) delete control;
}

GdkPixbuf* CPaintManagerUI::GetImage(const std::string& name) {
  return GetImage(name, GetScaleFactor());
}

// At scale 2 or more the "@2x" file is tried first, then the plain one. The cache keeps the only
// reference it takes, so callers borrow the pixbuf until RemoveImage or the manager's destruction.
GdkPixbuf* CPaintManagerUI::GetImage(const std::string& name, int scale) {
  // A decoded picture is never read from its file here: that is the decoder thread's work.
  if (IsPictureKey(name)) return GetPicture(name);
  const std::string path = ResolvePath(name);
  if (path.empty()) return nullptr;
  if (scale >= 2) {
    const std::string hidpi = HiDpiPath(path);
    auto it = images_.find(hidpi);
    if (it != images_.end()) return it->second;
    // A miss is remembered: most images have no "@2x" file, and painting asks again and again.
    if (missing_hidpi_.count(hidpi) == 0) {
      if (GdkPixbuf* image = LoadImageFile(hidpi)) {
        images_.emplace(hidpi, image);
        return image;
      }
      missing_hidpi_.insert(hidpi);
    }
  }
  auto it = images_.find(path);
  if (it != images_.end()) return it->second;
  // A miss is remembered until a control sets the image again (RemoveImage): painting asks
  // for it over and over, and a download that brings the file sets it again when it is done.
  if (missing_.count(path) != 0) return nullptr;
  GdkPixbuf* image = LoadImageFile(path);
  if (image == nullptr) {
    missing_.insert(path);
    return nullptr;
  }
  images_.emplace(path, image);
  return image;
}

// Both the loaded variants and both miss records go, so the next GetImage reads the files again.
void CPaintManagerUI::RemoveImage(const std::string& name) {
  if (IsPictureKey(name)) return;  // a decoded picture stays until its cache lets it go
  const std::string path = ResolvePath(name);
  const std::string hidpi = HiDpiPath(path);
  missing_hidpi_.erase(hidpi);
  missing_.erase(path);
  for (const std::string& key : {path, hidpi}) {
    auto it = images_.find(key);
    if (it == images_.end()) continue;
    g_object_unref(it->second);
    images_.erase(it);
  }
}

// Loaded images stay; only the remembered misses for this name are cleared, so a file that has
// since appeared gets loaded. When nothing is missing, it returns before resolving the path.
void CPaintManagerUI::ForgetMissingImage(const std::string& name) {
  if (IsPictureKey(name)) return;
  if (missing_.empty() && missing_hidpi_.empty()) return;
  const std::string path = ResolvePath(name);
  missing_.erase(path);
  missing_hidpi_.erase(HiDpiPath(path));
}

CPaintManagerUI* CPaintManagerUI::FromWindow(HWND hwnd) {
  auto it = Managers().find(hwnd);
  return it != Managers().end() ? it->second : nullptr;
}

// An existing picture under the key is replaced. The manager takes its own reference, and the cost
// is rowstride × height: a 400-byte rowstride and 100 rows count 40000 bytes. The new key goes to
// the front of the use list, the most recent end.
void CPaintManagerUI::AddPicture(const std::string& key, GdkPixbuf* picture) {
  if (picture == nullptr) return;
  RemovePicture(key);
  g_object_ref(picture);
  picture_use_.push_front(key);
  const size_t bytes = static_cast<size_t>(gdk_pixbuf_get_rowstride(picture)) *
                       static_cast<size_t>(gdk_pixbuf_get_height(picture));
  pictures_[key] = Picture{picture, bytes, picture_use_.begin()};
  picture_bytes_ += bytes;
  TrimPictures();
}

// The decode source is kept, so GetPicture can queue the picture again after it is evicted.
void CPaintManagerUI::RemovePicture(const std::string& key) {
  auto it = pictures_.find(key);
  if (it == pictures_.end()) return;
  picture_bytes_ -= it->second.bytes;
  picture_use_.erase(it->second.use);
  g_object_unref(it->second.image);
  pictures_.erase(it);
}

// The source is overwritten by each call, and every waiter is added. The return is true only when
// the key had no waiter list yet, that is, when no decode was being awaited.
bool CPaintManagerUI::AwaitPicture(const std::string& key, std::weak_ptr<CControlUI> waiter,
                                   const std::string& path, int width, int height,
                                   PictureDelivery delivery) {
  picture_sources_[key] = PictureSource{path, width, height, std::move(delivery)};
  auto [it, first] = picture_waiters_.try_emplace(key);
  it->second.push_back(std::move(waiter));
  return first;
}

// Takes the waiter list out of the map. After a failed decode (`decoded` false) the source is
// dropped too, so GetPicture does not queue the same failing decode again.
std::vector<std::weak_ptr<CControlUI>> CPaintManagerUI::TakePictureWaiters(const std::string& key,
                                                                           bool decoded) {
  std::vector<std::weak_ptr<CControlUI>> waiters;
  if (auto node = picture_waiters_.extract(key); !node.empty()) waiters = std::move(node.mapped());
  if (!decoded) picture_sources_.erase(key);
  return waiters;
}

void CPaintManagerUI::SetPictureBudget(size_t bytes) {
  picture_budget_ = bytes;
  TrimPictures();
}

// A hit moves the key to the front of the use list. On a miss with a known source, the empty
// waiter list created by try_emplace marks the decode as in flight, so repeated paints queue it
// only once. Without a window nothing is queued.
GdkPixbuf* CPaintManagerUI::GetPicture(const std::string& key) {
  auto it = pictures_.find(key);
  if (it != pictures_.end()) {
    picture_use_.splice(picture_use_.begin(), picture_use_, it->second.use);
    return it->second.image;
  }
  // Let go for room and drawn again: decoded again, and drawn once it is back.
  auto source = picture_sources_.find(key);
  if (source != picture_sources_.end() && hwnd_ != nullptr &&
      picture_waiters_.try_emplace(key).second) {
    detail::QueuePictureDecode(hwnd_, key, source->second.path, source->second.width,
                               source->second.height, source->second.delivery);
  }
  return nullptr;
}

// Evicts from the back of the list, the least recently used. With a 100000-byte budget and
// pictures of 60000 (older) and 50000 bytes, the total of 110000 evicts the older one.
void CPaintManagerUI::TrimPictures() {
  // The newest picture stays even alone beyond the budget: its control would draw nothing.
  while (picture_bytes_ > picture_budget_ && picture_use_.size() > 1) {
    RemovePicture(picture_use_.back());
  }
}

// Scale 1 is used while no window is attached.
int CPaintManagerUI::GetScaleFactor() const {
  return hwnd_ != nullptr ? detail::WindowScaleFactor(hwnd_) : 1;
}

// The old control gets SetHot(false) and then a leave event. The new one only gets SetHot(true);
// HandleMouseMove sends it the move that follows.
void CPaintManagerUI::SetHotControl(CControlUI* control, POINT point) {
  CControlUI* old = hot_;
  hot_ = control;
  if (old != nullptr) {
    old->SetHot(false);
    old->DoEvent(ControlEvent{UiEvent::kMouseLeave, point, 0});
  }
  if (control != nullptr) control->SetHot(true);
}

// Unchanged text is ignored, so GTK's tooltip is not reset on every mouse move.
void CPaintManagerUI::SetTooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  detail::SetWindowTooltip(hwnd_, text);
}

// Runs work that does not come from a window message as if it were input, so controls deleted
// during it wait until it ends.
void CPaintManagerUI::AsInputEvent(const std::function<void()>& handle) {
  const std::shared_ptr<const bool> alive = alive_;
  {
    EventScope scope(&event_depth_, alive_);
    handle();
  }
  if (*alive && event_depth_ == 0) FlushDeleted();
}

// Replays the last pointer position, so the hover and tooltip follow controls that moved or
// changed under a still pointer.
void CPaintManagerUI::RefreshHover() {
  // Nothing to follow while a press holds its control, or with the pointer elsewhere.
  if (!pointer_in_ || pushed_ != nullptr || root_ == nullptr) return;
  AsInputEvent([this] { HandleMouseMove(last_mouse_); });
}

// While a press is held, every move goes to the pressed control and the hover stays frozen.
// Otherwise the walk from the deepest control up takes the first non-empty tooltip and the first
// control that wants hover; they may be different controls.
void CPaintManagerUI::HandleMouseMove(POINT point) {
  last_mouse_ = point;
  pointer_in_ = true;
  if (pushed_ != nullptr) {
    pushed_->DoEvent(ControlEvent{UiEvent::kMouseMove, point, 0});
    return;
  }
  const unsigned edges = ResizeEdgesAt(point);
  if (edges != cursor_edges_) {
    cursor_edges_ = edges;
    detail::SetWindowResizeCursor(hwnd_, edges);
  }
  if (edges != 0) {
    // Over the resize margins the pointer is on the window's frame, not on a control.
    if (hot_ != nullptr) SetHotControl(nullptr, point);
    SetTooltip(std::string());
    return;
  }
  CControlUI* target = FindControl(point);
  CControlUI* hot = nullptr;
  std::string tooltip;
  for (CControlUI* c = target; c != nullptr; c = c->GetParent()) {
    if (tooltip.empty()) tooltip = c->ToolTipAt(point);
    if (hot == nullptr && c->WantsHover(point)) hot = c;
  }
  if (hot != hot_) SetHotControl(hot, point);
  SetTooltip(tooltip);
  if (hot_ != nullptr) hot_->DoEvent(ControlEvent{UiEvent::kMouseMove, point, 0});
}

// A right press over the margins starts no resize, yet it is not given to the controls either. For
// a left press, pushed_ is set to each candidate before it is told and restored if it did not
// handle the press and still holds it. A press no control handles inside the top caption_height_
// pixels starts a window drag.
void CPaintManagerUI::HandleButtonDown(POINT point, bool right) {
  last_mouse_ = point;
  // The resize margins lie over the controls, as a frame would.
  if (const unsigned edges = ResizeEdgesAt(point); edges != 0) {
    if (!right) detail::BeginWindowResize(hwnd_, edges);
    return;
  }
  const std::shared_ptr<const bool> alive = alive_;
  CControlUI* target = FindControl(point);
  const ControlEvent event{right ? UiEvent::kRButtonDown : UiEvent::kButtonDown, point, 0};
  for (CControlUI* c = target; c != nullptr; c = c->GetParent()) {
    // Disabled controls that would react swallow the press.
    if (!c->IsEnabled() && c->WantsHover(point)) return;
    // Captured before the control is told, so that a handler that removes it also ends the
    // capture.
    CControlUI* previous = pushed_;
    if (!right) pushed_ = c;
    const bool handled = c->DoEvent(event);
    if (!*alive) return;
    if (handled) return;
    if (!right && pushed_ == c) pushed_ = previous;
  }
  if (!right && caption_height_ > 0 && point.y >= 0 && point.y < caption_height_) {
    detail::BeginWindowDrag(hwnd_);
  }
}

// pushed_ is cleared before the release is delivered, so the handler runs with no held press.
void CPaintManagerUI::HandleButtonUp(POINT point) {
  last_mouse_ = point;
  CControlUI* pushed = pushed_;
  pushed_ = nullptr;
  const std::shared_ptr<const bool> alive = alive_;
  const unsigned leaves = pointer_leaves_;
  if (pushed != nullptr) pushed->DoEvent(ControlEvent{UiEvent::kButtonUp, point, 0});
  // A click that showed a dialog or a menu under the pointer took the pointer away: where it is
  // now is learnt from its next move, not from where the press was.
  if (*alive && pointer_leaves_ == leaves) HandleMouseMove(point);
}

// The delta is cut to 16 bits: -120 is carried as 0xFF88. The event bubbles up until a control
// handles it.
void CPaintManagerUI::HandleWheel(POINT point, int delta) {
  CControlUI* target = FindControl(point);
  const ControlEvent event{UiEvent::kScrollWheel, point,
                           static_cast<WPARAM>(static_cast<uint16_t>(delta))};
  const std::shared_ptr<const bool> alive = alive_;
  for (CControlUI* c = target; c != nullptr; c = c->GetParent()) {
    const bool handled = c->DoEvent(event);
    if (!*alive || handled) return;
  }
}

// Returns true when the message is fully handled here; result is always 0.
bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  if (hwnd_ == nullptr) return false;
  result = 0;
  switch (msg) {
    // The clip is rounded outward to whole pixels: extents of 10.5 to 20.2 repaint pixels 10 to
    // 21.
    case WM_PAINT: {
      cairo_t* cr = detail::PaintContext(hwnd_);
      if (cr == nullptr) return true;
      EnsureLayout();
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
      const RECT paint{static_cast<long>(std::floor(x1)), static_cast<long>(std::floor(y1)),
                       static_cast<long>(std::ceil(x2)), static_cast<long>(std::ceil(y2))};
      FillRect(cr, paint, kWindowBackground, SIZE{});
      if (root_ != nullptr) root_->DoPaint(cr, paint);
      return true;
    }
    // Not consumed, so the window's own handler sees the resize too.
    case WM_SIZE:
      NeedUpdate();
      Invalidate();
      return false;
    // The release point lies far outside any control, so no control takes the release as a click.
    case WM_CAPTURECHANGED:
      // Another window holds the pointer now: a press here will get no release, so it ends
      // where it can click nothing, and the hover is free to follow the pointer again.
      if (CControlUI* pushed = std::exchange(pushed_, nullptr)) {
        AsInputEvent([pushed] {
          pushed->DoEvent(ControlEvent{UiEvent::kButtonUp, POINT{-32768, -32768}, 0});
        });
      }
      return false;
    // Sent once, on the first show (non-zero wparam), after layout so that handlers see real
    // positions. root_ may still be null here.
    case WM_SHOWWINDOW:
      if (wparam != 0 && !window_init_sent_) {
        window_init_sent_ = true;
        EnsureLayout();
        SendNotify(root_, "windowinit");
      }
      return false;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_MOUSELEAVE:
    case WM_KEYDOWN:
    case WM_CHAR: {
      // All of these input messages share one scope, and deferred deletions run after it closes.
      const std::shared_ptr<const bool> alive = alive_;
      {
        EventScope scope(&event_depth_, alive_);
        switch (msg) {
          case WM_MOUSEMOVE: HandleMouseMove(ClientPoint(lparam)); break;
          case WM_LBUTTONDOWN:
          case WM_RBUTTONDOWN: HandleButtonDown(ClientPoint(lparam), msg == WM_RBUTTONDOWN); break;
          case WM_LBUTTONUP: HandleButtonUp(ClientPoint(lparam)); break;
          case WM_MOUSEWHEEL: {
            // Wheel coordinates arrive in screen space and are turned into client coordinates
            // before hit testing.
            POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            ::ScreenToClient(hwnd_, &point);
            HandleWheel(point, GET_WHEEL_DELTA_WPARAM(wparam));
            break;
          }
          // pointer_leaves_ is what HandleButtonUp compares to tell that the pointer left during a
          // click.
          case WM_MOUSELEAVE:
            ++pointer_leaves_;
            pointer_in_ = false;
            if (pushed_ == nullptr) SetHotControl(nullptr, last_mouse_);
            // Else GTK shows the last control's tooltip wherever the pointer comes back in
            // (after a menu or a dialog over the window has gone, say).
            SetTooltip(std::string());
            break;
          // Keys go only to the focused control; with no focus they reach no control at all.
          default:
            if (focus_ != nullptr) {
              focus_->DoEvent(ControlEvent{msg == WM_KEYDOWN ? UiEvent::kKeyDown : UiEvent::kChar,
                                           last_mouse_, wparam});
            }
            break;
        }
      }
      if (*alive && event_depth_ == 0) FlushDeleted();
      // Key messages go on to the window: its own handler may want Enter or Escape.
      return *alive ? false : true;
    }
    default: return false;
  }
}

}  // namespace DuiLib
