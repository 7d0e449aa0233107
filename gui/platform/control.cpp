/*
 * Provides the base control: its geometry, appearance, state and hit testing. Setters store the
 * value, then ask the manager to repaint the control's rectangle or to lay out again. Without a
 * manager, changes are only stored, apart from image names, which are remembered for later.
 * DoPaint runs a fixed order of hooks (background colour, background image, status image, text,
 * border) that subclasses override. GetWeakRef hands out weak references that expire when the
 * control is destroyed.
 */
#include "gui/platform/control.h"

#include <cairo.h>

#include "gui/platform/attributes.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/render.h"

namespace DuiLib {

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
  // Reset first, so weak references expire before the manager is told about the destruction.
  self_ref_.reset();
  if (manager_ != nullptr) manager_->ReapObjects(this);
}

std::weak_ptr<CControlUI> CControlUI::GetWeakRef() {
  // The no-op deleter means the shared_ptr never deletes the control; it exists only to give
  // weak_ptrs.
  if (!self_ref_) self_ref_ = std::shared_ptr<CControlUI>(this, [](CControlUI*) {});
  return self_ref_;
}

void CControlUI::SetText(const std::string& text) {
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  manager_ = manager;
  parent_ = parent;
  if (manager_ == nullptr) return;
  // Names set while detached go to ForgetMissingImage once a manager arrives, then the list is
  // cleared, so each is passed once.
  for (const std::string& image : images_set_detached_) manager_->ForgetMissingImage(image);
  images_set_detached_.clear();
}

void CControlUI::ImageSet(const std::string& image) {
  if (manager_ != nullptr) {
    // When attached, the name goes to RemoveImage at once. When detached, empty names are not
    // recorded.
    manager_->RemoveImage(image);
  } else if (!image.empty()) {
    images_set_detached_.push_back(image);
  }
}

void CControlUI::SetPos(const RECT& pos) {
  if (pos_.left == pos.left && pos_.top == pos.top && pos_.right == pos.right &&
      pos_.bottom == pos.bottom) {
    return;
  }
  // The old and the new rectangle are both repainted; an unchanged rectangle returns early.
  Invalidate();
  pos_ = pos;
  Invalidate();
}

void CControlUI::SetFixedWidth(int width) {
  // Negative values are ignored; 0 means no fixed width to the layouts, which test for a value
  // above 0.
  if (width < 0 || width == fixed_width_) return;
  fixed_width_ = width;
  NeedUpdate();
}

void CControlUI::SetFixedHeight(int height) {
  if (height < 0 || height == fixed_height_) return;
  fixed_height_ = height;
  NeedUpdate();
}

void CControlUI::SetPadding(const RECT& padding) {
  padding_ = padding;
  NeedUpdate();
}

// The base size ignores the space offered and reports only the fixed size.
SIZE CControlUI::EstimateSize(SIZE) { return SIZE{fixed_width_, fixed_height_}; }

void CControlUI::SetBkColor(DWORD argb) {
  bk_colour_ = argb;
  Invalidate();
}

void CControlUI::SetBkImage(const std::string& image) {
  bk_image_ = image;
  ImageSet(image);
  Invalidate();
}

void CControlUI::SetBorderColor(DWORD argb) {
  border_colour_ = argb;
  Invalidate();
}

void CControlUI::SetBorderSize(int size) {
  // Negative sizes become 0, and PaintBorder draws nothing at 0.
  border_size_ = size < 0 ? 0 : size;
  Invalidate();
}

void CControlUI::SetBorderRound(SIZE round) {
  border_round_ = round;
  Invalidate();
}

void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  // When hiding, the manager is told before the flag changes. NeedUpdate then repaints the whole
  // window, since Invalidate does nothing for a hidden control.
  if (!visible && manager_ != nullptr) manager_->ReapObjects(this);
  visible_ = visible;
  NeedUpdate();
}

void CControlUI::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

bool CControlUI::IsFocused() const { return manager_ != nullptr && manager_->GetFocus() == this; }

void CControlUI::SetFocus() {
  if (manager_ != nullptr) manager_->SetFocus(this);
}

// Unknown names, and values that fail to parse, are ignored without a report.
void CControlUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "name") {
    SetName(value);
  } else if (name == "text") {
    SetText(value);
  } else if (name == "tooltip") {
    SetToolTip(value);
  } else if (name == "userdata") {
    SetUserData(value);
  } else if (name == "width") {
    if (auto v = ParseInt(value)) SetFixedWidth(*v);
  } else if (name == "height") {
    if (auto v = ParseInt(value)) SetFixedHeight(*v);
  } else if (name == "padding") {
    if (auto v = ParseRect(value)) SetPadding(*v);
  } else if (name == "bkcolor") {
    if (auto v = ParseColor(value)) SetBkColor(*v);
  } else if (name == "bkimage") {
    SetBkImage(value);
  } else if (name == "bordercolor") {
    if (auto v = ParseColor(value)) SetBorderColor(*v);
  } else if (name == "bordersize") {
    if (auto v = ParseInt(value)) SetBorderSize(*v);
  } else if (name == "borderround") {
    if (auto v = ParseSize(value)) SetBorderRound(*v);
  } else if (name == "visible") {
    if (auto v = ParseBool(value)) SetVisible(*v);
  } else if (name == "enabled") {
    if (auto v = ParseBool(value)) SetEnabled(*v);
  } else if (name == "mouse") {
    if (auto v = ParseBool(value)) SetMouseEnabled(*v);
  }
}

bool CControlUI::SetAttributeList(const std::string& list) {
  const auto pairs = ParseAttributeList(list);
  // Nothing is set when the list fails to parse. Pairs are applied in order, so a later duplicate
  // name wins.
  if (!pairs) return false;
  for (const auto& [name, value] : *pairs) SetAttribute(name, value);
  return true;
}

void CControlUI::Invalidate() {
  // A detached or hidden control asks for no repaint.
  if (manager_ != nullptr && visible_) manager_->Invalidate(pos_);
}

void CControlUI::NeedUpdate() {
  if (manager_ == nullptr) return;
  // A layout change repaints the whole window, since any control may have moved.
  manager_->NeedUpdate();
  manager_->Invalidate();
}

CControlUI* CControlUI::FindControl(const std::string& name) {
  return name_ == name ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(POINT point) {
  // Hidden controls, and controls with the mouse flag off, are never hit.
  if (!visible_ || !mouse_enabled_ || !Contains(pos_, point)) return nullptr;
  return this;
}

bool CControlUI::WantsHover(POINT) const { return false; }

bool CControlUI::DoEvent(const ControlEvent&) { return false; }

bool CControlUI::Activate() { return false; }

void CControlUI::SetHot(bool hot) {
  if (hot_ == hot) return;
  hot_ = hot;
  Invalidate();
}

void CControlUI::DoPaint(cairo_t* cr, const RECT& paint) {
  if (!visible_ || !Intersect(nullptr, paint, pos_)) return;
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  PaintText(cr);
  PaintBorder(cr);
}

void CControlUI::PaintBkColor(cairo_t* cr) {
  // A colour of 0 means no background.
  if (bk_colour_ != 0) FillRect(cr, pos_, bk_colour_, border_round_);
}

void CControlUI::PaintBkImage(cairo_t* cr) {
  if (!bk_image_.empty()) PaintImage(cr, bk_image_, pos_);
}

void CControlUI::PaintStatusImage(cairo_t*) {}

void CControlUI::PaintText(cairo_t*) {}

void CControlUI::PaintBorder(cairo_t* cr) {
  if (border_colour_ != 0 && border_size_ > 0) {
    DrawBorder(cr, pos_, border_colour_, border_size_, border_round_);
  }
}

void CControlUI::PaintImage(cairo_t* cr, const std::string& image, const RECT& rect) {
  if (manager_ == nullptr || image.empty()) return;
  // The image is fetched for the device scale of the cairo target and drawn with the border's
  // rounding.
  DrawImage(cr, manager_->GetImage(image, DeviceScale(cr)), rect, border_round_);
}

}  // namespace DuiLib
