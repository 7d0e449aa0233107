#pragma once

// Containers own their items. A plain container gives each item its whole inner rectangle
// (less the item's padding, with the item's fixed size from the top-left corner); the
// vertical and horizontal layouts stack their items. A layout with its scroll bar on scrolls
// with the wheel and with the scroll calls when its items need more room than it has; its
// vertical bar then shows along its right edge, over the items, and takes the mouse there: the
// thumb follows a drag, a press on the track above or below it scrolls by a page.

#include <vector>

#include "gui/platform/control.h"

namespace DuiLib {

class CContainerUI : public CControlUI {
 public:
  CContainerUI();
  ~CContainerUI() override;

  // Takes ownership; false (and nothing is taken) for null.
  bool Add(CControlUI* control);
  bool AddAt(CControlUI* control, int index);
  // Remove the item and delete it (after the current input event when one is being handled).
  bool Remove(CControlUI* control);
  bool RemoveAt(int index);
  void RemoveAll();
  // Makes `items` the items, in that order: an item held already stays as it is, one held that
  // is not among them is removed and deleted (as RemoveAt does), a new one is taken over (as
  // Add does). Null items are left out. The scroll position is kept.
  void SetItems(std::vector<CControlUI*> items);
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(CControlUI* control) const;
  int GetCount() const { return static_cast<int>(items_.size()); }

  // Space between the container's edges and its items (left, top, right, bottom).
  void SetInset(const RECT& inset);
  const RECT& GetInset() const { return inset_; }
  // Space between two items of a layout.
  void SetChildPadding(int padding);
  int GetChildPadding() const { return child_padding_; }

  void EnableScrollBar(bool vertical = true, bool horizontal = false);
  SIZE GetScrollPos() const { return scroll_pos_; }
  // How far the content can scroll (0 when it fits).
  SIZE GetScrollRange() const { return scroll_range_; }
  // Sends "scroll" from the container, however it came (wheel, bar, call), also when the
  // position is at its limit already.
  void SetScrollPos(SIZE pos);
  void LineUp();
  void LineDown();
  void PageUp();
  void PageDown();
  void HomeUp();
  void EndDown();

  void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
  void SetPos(const RECT& pos) override;
  void SetAttribute(const std::string& name, const std::string& value) override;
  CControlUI* FindControl(const std::string& name) override;
  CControlUI* FindControlAt(POINT point) override;
  bool WantsHover(POINT point) const override;
  bool DoEvent(const ControlEvent& event) override;
  void DoPaint(cairo_t* cr, const RECT& paint) override;

  // The vertical scroll bar's track and thumb, client coordinates; false when it is not shown.
  bool GetScrollBarRects(RECT* track, RECT* thumb) const;

 protected:
  RECT InnerRect() const;
  // Places the items in the inner rectangle, shifted by the scroll position; returns the size
  // the content needs.
  virtual SIZE LayoutItems(const RECT& inner);
  void PaintScrollBar(cairo_t* cr);

  std::vector<CControlUI*> items_;
  RECT inset_;
  int child_padding_ = 0;
  bool vscroll_ = false;
  bool hscroll_ = false;
  SIZE scroll_pos_;
  SIZE scroll_range_;

 private:
  bool OnScrollBarEvent(const ControlEvent& event);
  // Deletes an item taken out of items_ (after the current input event when one is being
  // handled).
  void DeleteItem(CControlUI* item);

  long drag_from_y_ = -1;  // where a drag of the thumb began; -1 when none runs
  long drag_from_pos_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 protected:
  SIZE LayoutItems(const RECT& inner) override;
};

class CHorizontalLayoutUI : public CContainerUI {
 protected:
  SIZE LayoutItems(const RECT& inner) override;
};

}  // namespace DuiLib
