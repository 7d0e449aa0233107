/*
 * Lays out, scrolls and paints the owned items of a container. SetPos computes the scroll range
 * from the size that the virtual LayoutItems reports, then clamps the scroll position to it. Every
 * scroll change lays the items out again, shifted by the new position. GetScrollBarRects derives
 * the bar from scroll_range_ and scroll_pos_, and hit testing, mouse events and painting all share
 * that one geometry. Items leave through DeleteItem, which hands them to the manager when
 * attached.
 */
#include "gui/platform/container.h"

#include <cairo.h>

#include <algorithm>
#include <utility>

#include "gui/platform/attributes.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/render.h"

namespace DuiLib {
namespace {

// Used by the wheel handler and by LineUp and LineDown.
constexpr int kLineStep = 40;       // pixels per wheel notch or line
// Also sets the thumb's corner radius (one less than this) in PaintScrollBar.
constexpr int kScrollBarWidth = 6;  // drawn over the content's right edge

long Width(const RECT& r) { return r.right - r.left; }
long Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

CContainerUI::CContainerUI() = default;

CContainerUI::~CContainerUI() {
  // The destructor deletes items directly, not through the manager as DeleteItem does.
  for (CControlUI* item : items_) delete item;
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CContainerUI::AddAt(CControlUI* control, int index) {
  // `index` may equal GetCount, which appends. A refused control is neither taken nor deleted.
  if (control == nullptr || index < 0 || index > GetCount()) return false;
  control->SetManager(manager_, this);
  items_.insert(items_.begin() + index, control);
  NeedUpdate();
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  const int index = GetItemIndex(control);
  // An item not held gives -1 and false, and nothing is deleted.
  return index >= 0 && RemoveAt(index);
}

bool CContainerUI::RemoveAt(int index) {
  if (index < 0 || index >= GetCount()) return false;
  CControlUI* control = items_[index];
  // Erased before DeleteItem, so items_ never keeps a pointer that is about to be deleted.
  items_.erase(items_.begin() + index);
  DeleteItem(control);
  NeedUpdate();
  return true;
}

void CContainerUI::DeleteItem(CControlUI* item) {
  if (manager_ != nullptr) {
    // Attached items go through the manager, which the header says may put off the deletion until
    // the current input event ends. Detached items are deleted at once.
    manager_->ReapObjects(item);
    manager_->DeleteControl(item);
  } else {
    delete item;
  }
}

void CContainerUI::RemoveAll() {
  while (!items_.empty()) RemoveAt(GetCount() - 1);
  // Only RemoveAll resets the scroll position; SetItems keeps it.
  scroll_pos_ = SIZE{};
}

void CContainerUI::SetItems(std::vector<CControlUI*> items) {
  // Nulls are dropped first so neither the comparison nor the sort sees them.
  std::erase(items, nullptr);
  // An unchanged list costs nothing, not even a NeedUpdate.
  if (items == items_) return;
  // What stays, what goes and what is new, found on sorted copies of the two lists: a list of
  // thousands is compared without reading its items.
  std::vector<CControlUI*> held(items_);
  std::vector<CControlUI*> wanted(items);
  std::sort(held.begin(), held.end());
  std::sort(wanted.begin(), wanted.end());
  for (CControlUI* item : held) {
    // For example, held {A, B, C} and wanted {C, D}: A and B are deleted, D is attached, and C is
    // left untouched.
    if (!std::binary_search(wanted.begin(), wanted.end(), item)) DeleteItem(item);
  }
  for (CControlUI* item : items) {
    // A binary search on the sorted copy of the old list makes the whole diff O(n log n).
    if (!std::binary_search(held.begin(), held.end(), item)) item->SetManager(manager_, this);
  }
  items_ = std::move(items);
  NeedUpdate();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  return index >= 0 && index < GetCount() ? items_[index] : nullptr;
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
  auto it = std::find(items_.begin(), items_.end(), control);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void CContainerUI::SetInset(const RECT& inset) {
  inset_ = inset;
  NeedUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
  child_padding_ = padding;
  NeedUpdate();
}

void CContainerUI::EnableScrollBar(bool vertical, bool horizontal) {
  vscroll_ = vertical;
  hscroll_ = horizontal;
  NeedUpdate();
}

void CContainerUI::SetScrollPos(SIZE pos) {
  // Layout is brought up to date first, so the clamp uses a current scroll_range_.
  if (manager_ != nullptr) manager_->EnsureLayout();
  // For example, with range cy 300, a request of 350 becomes 300 and a request of -40 becomes 0.
  pos.cx = std::clamp(pos.cx, 0L, scroll_range_.cx);
  pos.cy = std::clamp(pos.cy, 0L, scroll_range_.cy);
  if (pos.cx != scroll_pos_.cx || pos.cy != scroll_pos_.cy) {
    scroll_pos_ = pos;
    // Only the items move; the range is not recomputed, since the container's rectangle is
    // unchanged.
    LayoutItems(InnerRect());
    Invalidate();
    // Other items lie under the pointer now.
    if (manager_ != nullptr) manager_->RefreshHover();
  }
  // Also at a limit: a wheel turned at the top asks for what lies beyond it.
  if (manager_ != nullptr) manager_->SendNotify(this, "scroll");
}

void CContainerUI::LineUp() { SetScrollPos(SIZE{scroll_pos_.cx, scroll_pos_.cy - kLineStep}); }
void CContainerUI::LineDown() { SetScrollPos(SIZE{scroll_pos_.cx, scroll_pos_.cy + kLineStep}); }
void CContainerUI::PageUp() {
  // A page is the inner height, at least 1, so PageUp and PageDown still move when the container
  // has no height.
  SetScrollPos(SIZE{scroll_pos_.cx, scroll_pos_.cy - std::max(Height(InnerRect()), 1L)});
}
void CContainerUI::PageDown() {
  SetScrollPos(SIZE{scroll_pos_.cx, scroll_pos_.cy + std::max(Height(InnerRect()), 1L)});
}
void CContainerUI::HomeUp() { SetScrollPos(SIZE{scroll_pos_.cx, 0}); }
void CContainerUI::EndDown() {
  // The range must be current before it is read as the target; SetScrollPos clamps it again
  // anyway.
  if (manager_ != nullptr) manager_->EnsureLayout();
  SetScrollPos(SIZE{scroll_pos_.cx, scroll_range_.cy});
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  CControlUI::SetManager(manager, parent);
  // Children are re-parented to this container with the same manager.
  for (CControlUI* item : items_) item->SetManager(manager, this);
}

RECT CContainerUI::InnerRect() const {
  return RECT{pos_.left + inset_.left, pos_.top + inset_.top, pos_.right - inset_.right,
              pos_.bottom - inset_.bottom};
}

void CContainerUI::SetPos(const RECT& pos) {
  CControlUI::SetPos(pos);
  const RECT inner = InnerRect();
  const SIZE content = LayoutItems(inner);
  // For example, content 1000 tall in an inner height of 400 gives a range of 600. With the bar
  // off, the range stays 0 and that axis never scrolls.
  scroll_range_.cx = hscroll_ ? std::max(0L, content.cx - Width(inner)) : 0;
  scroll_range_.cy = vscroll_ ? std::max(0L, content.cy - Height(inner)) : 0;
  const SIZE clamped{std::min(scroll_pos_.cx, scroll_range_.cx),
                     std::min(scroll_pos_.cy, scroll_range_.cy)};
  // The first layout used the old position, so when the content has shrunk below it, the items are
  // placed again at the clamped one.
  if (clamped.cx != scroll_pos_.cx || clamped.cy != scroll_pos_.cy) {
    scroll_pos_ = clamped;
    LayoutItems(inner);
  }
}

// Each visible item gets the inner rectangle less its padding. A positive size from EstimateSize
// pins the width or height from the top-left corner. The content size is the largest item plus its
// padding.
SIZE CContainerUI::LayoutItems(const RECT& inner) {
  SIZE content;
  for (CControlUI* item : items_) {
    if (!item->IsVisible()) continue;
    const RECT& pad = item->GetPadding();
    const SIZE fixed = item->EstimateSize(SIZE{Width(inner), Height(inner)});
    RECT rect{inner.left + pad.left - scroll_pos_.cx, inner.top + pad.top - scroll_pos_.cy,
              inner.right - pad.right - scroll_pos_.cx, inner.bottom - pad.bottom - scroll_pos_.cy};
    if (fixed.cx > 0) rect.right = rect.left + fixed.cx;
    if (fixed.cy > 0) rect.bottom = rect.top + fixed.cy;
    // Padding larger than the inner rectangle gives an empty rectangle, never a negative one.
    rect.right = std::max(rect.right, rect.left);
    rect.bottom = std::max(rect.bottom, rect.top);
    item->SetPos(rect);
    content.cx = std::max(content.cx, Width(rect) + pad.left + pad.right);
    content.cy = std::max(content.cy, Height(rect) + pad.top + pad.bottom);
  }
  return content;
}

void CContainerUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "inset") {
    if (auto v = ParseRect(value)) SetInset(*v);
  } else if (name == "childpadding") {
    if (auto v = ParseInt(value)) SetChildPadding(*v);
  } else if (name == "vscrollbar") {
    if (auto v = ParseBool(value)) EnableScrollBar(*v, hscroll_);
  } else if (name == "hscrollbar") {
    if (auto v = ParseBool(value)) EnableScrollBar(vscroll_, *v);
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

CControlUI* CContainerUI::FindControl(const std::string& name) {
  if (name_ == name) return this;
  for (CControlUI* item : items_) {
    if (CControlUI* found = item->FindControl(name)) return found;
  }
  return nullptr;
}

CControlUI* CContainerUI::FindControlAt(POINT point) {
  if (!visible_ || !Contains(pos_, point)) return nullptr;
  // The bar lies over the items.
  if (RECT track, thumb; GetScrollBarRects(&track, &thumb) && Contains(track, point)) return this;
  if (Contains(InnerRect(), point)) {
    // Later items paint on top, so they are searched first.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (CControlUI* found = (*it)->FindControlAt(point)) return found;
    }
  }
  // Otherwise the container itself is hit only when its mouse flag is on.
  return mouse_enabled_ ? this : nullptr;
}

bool CContainerUI::WantsHover(POINT point) const {
  RECT track, thumb;
  // True at any point while a thumb drag runs; otherwise only over the track.
  return drag_from_y_ >= 0 || (GetScrollBarRects(&track, &thumb) && Contains(track, point));
}

bool CContainerUI::GetScrollBarRects(RECT* track, RECT* thumb) const {
  if (!vscroll_ || scroll_range_.cy <= 0 || !visible_) return false;
  const RECT inner = InnerRect();
  const long height = Height(inner);
  if (height <= 0) return false;
  // The whole content height is the visible height plus what can scroll; the range is above 0
  // here, so the division below is defined.
  const long content = height + scroll_range_.cy;
  // For example, height 400 and range 600 give content 1000 and a thumb of 400*400/1000 = 160,
  // kept between 20 and the full height.
  const long thumb_height = std::min(height, std::max(20L, height * height / content));
  // Continuing the example, at position 300 the thumb's top is (400-160)*300/600 = 120 below
  // inner.top.
  const long top = inner.top + (height - thumb_height) * scroll_pos_.cy / scroll_range_.cy;
  *track = RECT{inner.right - kScrollBarWidth, inner.top, inner.right, inner.bottom};
  *thumb = RECT{track->left, top, track->right, top + thumb_height};
  return true;
}

bool CContainerUI::OnScrollBarEvent(const ControlEvent& event) {
  RECT track, thumb;
  const bool shown = GetScrollBarRects(&track, &thumb);
  switch (event.type) {
    case UiEvent::kButtonDown:
      if (!shown || !Contains(track, event.point)) return false;
      if (Contains(thumb, event.point)) {
        // A drag remembers the pointer's y and the position at the press; moves are measured from
        // both.
        drag_from_y_ = event.point.y;
        drag_from_pos_ = scroll_pos_.cy;
      } else if (event.point.y < thumb.top) {
        PageUp();
      } else {
        PageDown();
      }
      Invalidate();
      return true;
    case UiEvent::kMouseMove: {
      if (drag_from_y_ < 0) return false;
      const long travel = Height(track) - Height(thumb);
      // While a drag runs, moves are still consumed even if the bar has vanished, but they do not
      // scroll.
      if (!shown || travel <= 0) return true;
      // The thumb moves with the pointer: its travel spans the whole scroll range.
      const long moved = event.point.y - drag_from_y_;
      // For example, with travel 240 and range 600, moving the pointer 24 pixels scrolls 60 from
      // the drag's start; SetScrollPos clamps the result.
      SetScrollPos(SIZE{scroll_pos_.cx, drag_from_pos_ + moved * scroll_range_.cy / travel});
      return true;
    }
    case UiEvent::kButtonUp:
      if (drag_from_y_ < 0) return false;
      // Ends the drag and repaints, because the thumb's colour depends on it.
      drag_from_y_ = -1;
      Invalidate();
      return true;
    default: return false;
  }
}

bool CContainerUI::DoEvent(const ControlEvent& event) {
  // The bar is served first, so its presses and drags never fall through to wheel handling.
  if (OnScrollBarEvent(event)) return true;
  if (event.type != UiEvent::kScrollWheel) return false;
  // The wheel delta is the signed low 16 bits of wparam.
  const int delta = static_cast<int16_t>(event.wparam);
  // The wheel is left unhandled when there is nothing to scroll vertically.
  if (!vscroll_ || scroll_range_.cy <= 0 || delta == 0) return false;
  // One notch of WHEEL_DELTA moves kLineStep pixels; a positive delta scrolls up.
  const long step = -static_cast<long>(delta) * kLineStep / WHEEL_DELTA;
  // A delta too small to give a whole pixel still moves one pixel in its direction.
  SetScrollPos(SIZE{scroll_pos_.cx, scroll_pos_.cy + (step == 0 ? (delta > 0 ? -1 : 1) : step)});
  return true;
}

void CContainerUI::DoPaint(cairo_t* cr, const RECT& paint) {
  if (!visible_ || !Intersect(nullptr, paint, pos_)) return;
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  PaintText(cr);
  RECT clip;
  // Items are clipped to the part of the inner rectangle being painted, so scrolled-out parts stay
  // hidden.
  if (Intersect(&clip, paint, InnerRect())) {
    cairo_save(cr);
    cairo_rectangle(cr, clip.left, clip.top, Width(clip), Height(clip));
    cairo_clip(cr);
    for (CControlUI* item : items_) {
      if (item->IsVisible() && Intersect(nullptr, clip, item->GetPos())) item->DoPaint(cr, clip);
    }
    cairo_restore(cr);
  }
  // The bar and border are drawn after the items, so they lie on top of them.
  PaintScrollBar(cr);
  PaintBorder(cr);
}

void CContainerUI::PaintScrollBar(cairo_t* cr) {
  RECT track, thumb;
  if (!GetScrollBarRects(&track, &thumb)) return;
  // Darker while the pointer is on the bar or drags it.
  const DWORD colour = hot_ || drag_from_y_ >= 0 ? 0xB0808080 : 0x80808080;
  // The thumb is drawn one pixel narrower than the track.
  FillRect(cr, RECT{thumb.left, thumb.top, thumb.right - 1, thumb.bottom}, colour,
           SIZE{kScrollBarWidth - 1, kScrollBarWidth - 1});
}

// Stacks the visible items top to bottom. A first pass asks each item its height through
// EstimateSize, at the width less its padding. Items answering 0 or less share the spare height,
// and a second pass places them all.
SIZE CVerticalLayoutUI::LayoutItems(const RECT& inner) {
  const long width = Width(inner);
  long taken = 0;
  int sharing = 0;
  int visible = 0;
  // Indexed like items_; entries of hidden items stay 0 and are skipped in both passes.
  std::vector<long> heights(items_.size(), 0);
  for (size_t i = 0; i < items_.size(); ++i) {
    CControlUI* item = items_[i];
    if (!item->IsVisible()) continue;
    ++visible;
    const RECT& pad = item->GetPadding();
    const SIZE size = item->EstimateSize(SIZE{width - pad.left - pad.right, Height(inner)});
    heights[i] = size.cy;
    if (size.cy > 0) {
      taken += size.cy;
    } else {
      ++sharing;
    }
    taken += pad.top + pad.bottom;
  }
  // Child padding goes only between visible items, so n items add n-1 gaps.
  if (visible > 1) taken += static_cast<long>(child_padding_) * (visible - 1);
  // For example, an inner height of 301 with one fixed 100 and two sharing items leaves 201 spare.
  // The first sharer gets 201/2 = 100 and the second the remaining 101: the last sharer takes the
  // rounding remainder.
  const long spare = std::max(0L, Height(inner) - taken);
  long shared_left = spare;
  int shares_left = sharing;
  long y = inner.top - scroll_pos_.cy;
  for (size_t i = 0; i < items_.size(); ++i) {
    CControlUI* item = items_[i];
    if (!item->IsVisible()) continue;
    const RECT& pad = item->GetPadding();
    long height = heights[i];
    if (height <= 0) {
      // shares_left is above 0 here, since every item with height 0 or less was counted in
      // `sharing`.
      height = shared_left / shares_left;
      shared_left -= height;
      --shares_left;
    }
    const long fixed_width = item->GetFixedWidth();
    // The width is the item's fixed width or the full width less padding; the width EstimateSize
    // returns is not used.
    const long item_width =
        fixed_width > 0 ? fixed_width : std::max(0L, width - pad.left - pad.right);
    const long x = inner.left + pad.left - scroll_pos_.cx;
    item->SetPos(RECT{x, y + pad.top, x + item_width, y + pad.top + height});
    y += pad.top + height + pad.bottom + child_padding_;
  }
  // Without sharers, `taken` may exceed the inner height, which is what gives the container a
  // scroll range.
  return SIZE{width, taken + (sharing > 0 ? spare : 0)};
}

// Lays items out left to right with the same sharing as the vertical layout. Widths come only from
// GetFixedWidth, not from EstimateSize.
SIZE CHorizontalLayoutUI::LayoutItems(const RECT& inner) {
  const long height = Height(inner);
  long taken = 0;
  int sharing = 0;
  int visible = 0;
  for (CControlUI* item : items_) {
    if (!item->IsVisible()) continue;
    ++visible;
    const RECT& pad = item->GetPadding();
    if (item->GetFixedWidth() > 0) {
      taken += item->GetFixedWidth();
    } else {
      ++sharing;
    }
    taken += pad.left + pad.right;
  }
  if (visible > 1) taken += static_cast<long>(child_padding_) * (visible - 1);
  const long spare = std::max(0L, Width(inner) - taken);
  long shared_left = spare;
  int shares_left = sharing;
  long x = inner.left - scroll_pos_.cx;
  for (CControlUI* item : items_) {
    if (!item->IsVisible()) continue;
    const RECT& pad = item->GetPadding();
    long width = item->GetFixedWidth();
    if (width <= 0) {
      width = shared_left / shares_left;
      shared_left -= width;
      --shares_left;
    }
    const long fixed_height = item->GetFixedHeight();
    const long item_height =
        fixed_height > 0 ? fixed_height : std::max(0L, height - pad.top - pad.bottom);
    const long y = inner.top + pad.top - scroll_pos_.cy;
    item->SetPos(RECT{x + pad.left, y, x + pad.left + width, y + item_height});
    x += pad.left + width + pad.right + child_padding_;
  }
  // Without sharers, the width is what the items take, which may exceed the inner width.
  return SIZE{taken + (sharing > 0 ? spare : 0), height};
}

}  // namespace DuiLib
