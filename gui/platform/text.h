#pragma once

// Text over several lines, wrapped at the control's width and starting at its top. With "show
// html" on, its links can be clicked: the control sends "link" with the link's index in
// wParam; GetLinkContent gives the link's value.

#include <functional>
#include <string>

#include "gui/platform/label.h"

namespace DuiLib {

class CTextUI : public CLabelUI {
 public:
  CTextUI();

  // The width is the available width; the height is what the text needs at that width (plus
  // the text padding), unless the control has a fixed height.
  SIZE EstimateSize(SIZE available) override;

  int GetLinkCount();
  // The value of link `index` ({a VALUE}), or empty.
  std::string GetLinkContent(int index);
  // The window's tooltip while the pointer rests on a link, made from the link's value ("":
  // the control's own tooltip).
  void SetLinkToolTip(std::function<std::string(const std::string& value)> tip);

  bool WantsHover(POINT point) const override;
  std::string ToolTipAt(POINT point) const override;
  bool DoEvent(const ControlEvent& event) override;

 private:
  int LinkAt(POINT point) const;
  int pressed_link_ = -1;
  std::function<std::string(const std::string& value)> link_tooltip_;
};

}  // namespace DuiLib
