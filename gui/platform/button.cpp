/*
 * A clickable label with separate images, background colours and text colours for its hot, pushed
 * and disabled states. Mouse and key events update the pushed flag and invalidate the control. A
 * release over the control, or Enter or Space, sends a "click" notification through the paint
 * manager. At paint time the current state picks the background, the status image and the text
 * colour; a zero colour or empty image falls back to the plain one. A one-shot callback can be
 * registered to run the first time the status image is painted.
 */
#include "gui/platform/button.h"

#include <utility>

#include "gui/platform/attributes.h"
#include "gui/platform/paint_manager.h"

namespace DuiLib {

CButtonUI::CButtonUI() {
  text_style_ = kTextCenter | kTextVCenter | kTextSingleLine | kTextEndEllipsis;
}

void CButtonUI::SetImage(std::string* slot, const std::string& image) {
  *slot = image;
  ImageSet(image);
  Invalidate();
}

void CButtonUI::SetNormalImage(const std::string& image) { SetImage(&normal_image_, image); }
void CButtonUI::SetHotImage(const std::string& image) { SetImage(&hot_image_, image); }
void CButtonUI::SetPushedImage(const std::string& image) { SetImage(&pushed_image_, image); }
void CButtonUI::SetDisabledImage(const std::string& image) { SetImage(&disabled_image_, image); }

void CButtonUI::SetHotBkColor(DWORD argb) {
  hot_bk_colour_ = argb;
  Invalidate();
}

void CButtonUI::SetPushedBkColor(DWORD argb) {
  pushed_bk_colour_ = argb;
  Invalidate();
}

void CButtonUI::SetHotTextColor(DWORD argb) {
  hot_text_colour_ = argb;
  Invalidate();
}

void CButtonUI::SetPushedTextColor(DWORD argb) {
  pushed_text_colour_ = argb;
  Invalidate();
}

void CButtonUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "normalimage") {
    SetNormalImage(value);
  } else if (name == "hotimage") {
    SetHotImage(value);
  } else if (name == "pushedimage") {
    SetPushedImage(value);
  } else if (name == "disabledimage") {
    SetDisabledImage(value);
  } else if (name == "hotbkcolor") {
    // A colour that does not read is ignored, and the current colour stays.
    if (auto v = ParseColor(value)) SetHotBkColor(*v);
  } else if (name == "pushedbkcolor") {
    if (auto v = ParseColor(value)) SetPushedBkColor(*v);
  } else if (name == "hottextcolor") {
    if (auto v = ParseColor(value)) SetHotTextColor(*v);
  } else if (name == "pushedtextcolor") {
    if (auto v = ParseColor(value)) SetPushedTextColor(*v);
  } else {
    // Names this button does not handle go to the label's attribute handling.
    CLabelUI::SetAttribute(name, value);
  }
}

bool CButtonUI::WantsHover(POINT) const { return true; }

bool CButtonUI::DoEvent(const ControlEvent& event) {
  switch (event.type) {
    case UiEvent::kButtonDown:
      // A press on a disabled button still reports the event as handled but never marks it pushed,
      // so the later release cannot click.
      if (enabled_) {
        pushed_ = true;
        Invalidate();
      }
      return true;
    case UiEvent::kButtonUp: {
      const bool was_pushed = pushed_;
      pushed_ = false;
      Invalidate();
      // A click needs both parts: the press began on this button and the release lands inside its
      // rectangle. Pressing, dragging out and releasing only clears the pushed look.
      if (was_pushed && Contains(pos_, event.point)) Activate();
      return true;
    }
    case UiEvent::kMouseMove: return true;
    case UiEvent::kKeyDown:
      // The result of Activate is returned, so a disabled, hidden or unmanaged button leaves the
      // key unhandled.
      if (event.wparam == VK_RETURN || event.wparam == VK_SPACE) return Activate();
      return false;
    default: return false;
  }
}

bool CButtonUI::Activate() {
  if (!enabled_ || !visible_ || manager_ == nullptr) return false;
  manager_->SendNotify(this, "click");
  return true;
}

void CButtonUI::PaintBkColor(cairo_t* cr) {
  DWORD colour = bk_colour_;
  // Pushed wins over hot. A state colour of 0 counts as unset and falls back to bk_colour_, and a
  // final 0 paints no background at all.
  if (enabled_ && pushed_ && pushed_bk_colour_ != 0) {
    colour = pushed_bk_colour_;
  } else if (enabled_ && hot_ && hot_bk_colour_ != 0) {
    colour = hot_bk_colour_;
  }
  if (colour != 0) FillRect(cr, pos_, colour, border_round_);
}

void CButtonUI::RequestWhenFirstDrawn(std::function<void()> request) {
  first_drawn_ = std::move(request);
}

void CButtonUI::PaintStatusImage(cairo_t* cr) {
  if (first_drawn_) {
    // Taken out first: the request may set this button's image (or ask again).
    const std::function<void()> request = std::move(first_drawn_);
    // A moved-from std::function is not guaranteed empty, so it is cleared explicitly. This
    // happens before the call, so a request registered from inside the callback is kept for the
    // next paint.
    first_drawn_ = nullptr;
    request();
  }
  const std::string* image = &normal_image_;
  // Disabled is checked first, then pushed, then hot. Any state whose image slot is empty falls
  // through to normal_image_.
  if (!enabled_ && !disabled_image_.empty()) {
    image = &disabled_image_;
  } else if (enabled_ && pushed_ && !pushed_image_.empty()) {
    image = &pushed_image_;
  } else if (enabled_ && hot_ && !hot_image_.empty()) {
    image = &hot_image_;
  }
  PaintImage(cr, *image, pos_);
}

DWORD CButtonUI::CurrentTextColor() const {
  if (enabled_ && pushed_ && pushed_text_colour_ != 0) return pushed_text_colour_;
  if (enabled_ && hot_ && hot_text_colour_ != 0) return hot_text_colour_;
  return CLabelUI::CurrentTextColor();
}

}  // namespace DuiLib
