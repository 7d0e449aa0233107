/*
 * Keeps no selected index of its own: selection lives in each item's flag, and GetCurSel scans the
 * items for the first one that is selected. SelectItem checks the target, may take focus, rewrites
 * every item's flag so at most the target stays selected, then sends "itemselect" with the new and
 * old index. The item colours are only stored here; items read them back when they paint.
 */
#include "gui/platform/list.h"

#include "gui/platform/attributes.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/paint_manager.h"

namespace DuiLib {

CListUI::CListUI() { EnableScrollBar(true, false); }

int CListUI::GetCurSel() const {
  // Read from the items, so that removing or inserting items never leaves a stale index.
  for (int i = 0; i < GetCount(); ++i) {
    // Children that are not list elements are skipped, but the index still counts every child.
    const auto* item = dynamic_cast<const CListContainerElementUI*>(items_[i]);
    if (item != nullptr && item->IsSelected()) return i;
  }
  return -1;
}

CListContainerElementUI* CListUI::GetSelectedItem() const {
  const int index = GetCurSel();
  return index >= 0 ? dynamic_cast<CListContainerElementUI*>(items_[index]) : nullptr;
}

bool CListUI::SelectItem(int index, bool take_focus) {
  CListContainerElementUI* item = nullptr;
  if (index != -1) {
    // A child at `index` that is not a list element fails here, before focus or selection changes.
    item = dynamic_cast<CListContainerElementUI*>(GetItemAt(index));
    if (item == nullptr) return false;
  }
  const int old = GetCurSel();
  if (take_focus) SetFocus();
  // Focus is taken even when nothing changes; selecting -1 with nothing selected returns true and
  // sends nothing.
  if (old == index) return true;
  for (CControlUI* other : items_) {
    if (auto* element = dynamic_cast<CListContainerElementUI*>(other); element != nullptr) {
      element->Select(element == item);
    }
  }
  if (manager_ != nullptr) {
    manager_->SendNotify(this, "itemselect", static_cast<WPARAM>(index), static_cast<LPARAM>(old));
  }
  return true;
}

}  // namespace DuiLib

namespace DuiLib {

void CListUI::SetItemHotBkColor(DWORD argb) {
  item_hot_bk_colour_ = argb;
  Invalidate();
}

void CListUI::SetItemSelectedBkColor(DWORD argb) {
  item_selected_bk_colour_ = argb;
  Invalidate();
}

void CListUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "itemhotbkcolor") {
    if (auto v = ParseColor(value)) SetItemHotBkColor(*v);
  } else if (name == "itemselectedbkcolor") {
    if (auto v = ParseColor(value)) SetItemSelectedBkColor(*v);
  } else {
    CVerticalLayoutUI::SetAttribute(name, value);
  }
}

}  // namespace DuiLib
