/*
 * A list item that keeps its own selected flag and optional hot and selected backgrounds. A left
 * press sends "itemclick" and then asks the parent list to select the item, which comes back
 * through Select. Painting prefers the selected colour, then the hot one, then the plain
 * background, and takes the list's colours where the item's own are zero. With the mouse disabled,
 * every event goes to the container.
 */
#include "gui/platform/list_container_element.h"

#include "gui/platform/attributes.h"
#include "gui/platform/list.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/render.h"

namespace DuiLib {

CListContainerElementUI::CListContainerElementUI() = default;

void CListContainerElementUI::Select(bool selected) {
  // An unchanged flag returns early, so no repaint is asked for.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
}

void CListContainerElementUI::SetHotBkColor(DWORD argb) {
  hot_bk_colour_ = argb;
  Invalidate();
}

void CListContainerElementUI::SetSelectedBkColor(DWORD argb) {
  selected_bk_colour_ = argb;
  Invalidate();
}

void CListContainerElementUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "hotbkcolor") {
    if (auto v = ParseColor(value)) SetHotBkColor(*v);
  } else if (name == "selectedbkcolor") {
    if (auto v = ParseColor(value)) SetSelectedBkColor(*v);
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

bool CListContainerElementUI::WantsHover(POINT point) const {
  return mouse_enabled_ || CContainerUI::WantsHover(point);
}

bool CListContainerElementUI::DoEvent(const ControlEvent& event) {
  // A press on one of its controls still comes here through the parent chain.
  if (!mouse_enabled_) return CContainerUI::DoEvent(event);
  switch (event.type) {
    case UiEvent::kButtonDown:
      if (enabled_ && manager_ != nullptr) {
        // A notification handler may tear the manager down; the token is taken before sending and
        // read after, so nothing is touched once it reads false.
        const std::shared_ptr<const bool> alive = manager_->AliveToken();
        manager_->SendNotify(this, "itemclick");
        // Then the list selects it, unless the click's handler took it out of the list.
        if (auto* list = dynamic_cast<CListUI*>(parent_); *alive && list != nullptr) {
          // The index is looked up only after the notification, because the handler may have moved
          // items; a negative index leaves the selection alone.
          const int index = list->GetItemIndex(this);
          if (index >= 0) list->SelectItem(index);
        }
      }
      return true;
    case UiEvent::kRButtonDown:
      if (enabled_ && manager_ != nullptr) manager_->SendNotify(this, "itemrclick");
      return true;
    case UiEvent::kButtonUp:
    case UiEvent::kMouseMove: return true;
    default: return CContainerUI::DoEvent(event);
  }
}

void CListContainerElementUI::PaintBkColor(cairo_t* cr) {
  const auto* list = dynamic_cast<const CListUI*>(parent_);
  // Zero means unset, so an item cannot override its list with 0: own 0 and list 0xFF3366CC paints
  // 0xFF3366CC when selected.
  const DWORD selected_colour = selected_bk_colour_ != 0 ? selected_bk_colour_
                                : list != nullptr        ? list->GetItemSelectedBkColor()
                                                         : 0;
  const DWORD hot_colour = hot_bk_colour_ != 0 ? hot_bk_colour_
                           : list != nullptr   ? list->GetItemHotBkColor()
                                               : 0;
  DWORD colour = bk_colour_;
  // Selection wins over hot, and hot counts only while the item is enabled and takes the mouse.
  if (selected_ && selected_colour != 0) {
    colour = selected_colour;
  } else if (hot_ && enabled_ && mouse_enabled_ && hot_colour != 0) {
    colour = hot_colour;
  }
  if (colour != 0) FillRect(cr, pos_, colour, border_round_);
}

}  // namespace DuiLib
