#pragma once

// An item of a list: a container of its own controls that reacts to the mouse as one piece.
// A left button press on it (or on any of its controls that does not take the press itself)
// sends "itemclick", a right button press "itemrclick". Selection is kept here; choosing
// which item is selected is the list's business. An item that does not take the mouse
// (SetMouseEnabled(false), mouse="false") is neither hot nor clicked nor selected, whichever of
// its controls is under the pointer. Without hot or selected backgrounds of its own it wears
// its list's (CListUI::SetItemHotBkColor).

#include "gui/platform/container.h"

namespace DuiLib {

class CListContainerElementUI : public CContainerUI {
 public:
  CListContainerElementUI();

  bool IsSelected() const { return selected_; }
  void Select(bool selected);
  void SetHotBkColor(DWORD argb);
  void SetSelectedBkColor(DWORD argb);

  void SetAttribute(const std::string& name, const std::string& value) override;
  bool WantsHover(POINT point) const override;
  bool DoEvent(const ControlEvent& event) override;

 protected:
  void PaintBkColor(cairo_t* cr) override;

 private:
  bool selected_ = false;
  DWORD hot_bk_colour_ = 0;
  DWORD selected_bk_colour_ = 0;
};

}  // namespace DuiLib
