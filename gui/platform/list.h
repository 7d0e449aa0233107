#pragma once

// A list ("List" in skins): a vertical layout of CListContainerElementUI items, scrolling
// vertically by default, with at most one selected item. A left press on an item sends the
// item's "itemclick" and then selects it; a change of selection sends "itemselect" from the
// list (wParam: the new index, lParam: the old one, -1 for none). Selecting never moves the
// keyboard focus unless asked. The tooltip under the pointer is the item's (or the list's).
// The list's item look (hot and selected backgrounds) is worn by every item that has none of
// its own, so rows built in code look like the skin's.

#include "gui/platform/container.h"

namespace DuiLib {

class CListContainerElementUI;

class CListUI : public CVerticalLayoutUI {
 public:
  CListUI();

  // The index of the selected item, or -1.
  int GetCurSel() const;
  // Selects item `index` (-1 clears the selection); false for an index that is not an item of
  // the list. Selecting the item that is selected already sends nothing.
  bool SelectItem(int index, bool take_focus = false);
  CListContainerElementUI* GetSelectedItem() const;

  void SetItemHotBkColor(DWORD argb);
  DWORD GetItemHotBkColor() const { return item_hot_bk_colour_; }
  void SetItemSelectedBkColor(DWORD argb);
  DWORD GetItemSelectedBkColor() const { return item_selected_bk_colour_; }

  void SetAttribute(const std::string& name, const std::string& value) override;

 private:
  DWORD item_hot_bk_colour_ = 0;
  DWORD item_selected_bk_colour_ = 0;
};

}  // namespace DuiLib
