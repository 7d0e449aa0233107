/*
 * Draws a control's text through a cached TextLayout built from the text, font, padding, style,
 * link colours and width. Setters that change how the text measures drop the cache and call
 * NeedUpdate, while colour setters only Invalidate. Layout() rebuilds the cache lazily when it is
 * gone, or when the width, the hovered link or the manager's style generation differ from those it
 * was built with.
 */
#include "gui/platform/label.h"

#include <algorithm>

#include "gui/platform/attributes.h"
#include "gui/platform/paint_manager.h"

namespace DuiLib {

CLabelUI::CLabelUI() = default;

void CLabelUI::SetText(const std::string& text) {
  // Equal text returns early, so no relayout or update is asked for.
  if (text == text_) return;
  ResetLayout();
  CControlUI::SetText(text);
  NeedUpdate();  // a text that measures itself may change its layout
}

void CLabelUI::SetFont(int index) {
  font_ = index;
  ResetLayout();
  NeedUpdate();
}

void CLabelUI::SetTextColor(DWORD argb) {
  // A colour does not change the layout, so only a repaint is asked for.
  if (text_colour_ == argb) return;
  text_colour_ = argb;
  Invalidate();
}

void CLabelUI::SetDisabledTextColor(DWORD argb) {
  disabled_text_colour_ = argb;
  Invalidate();
}

void CLabelUI::SetTextPadding(const RECT& padding) {
  text_padding_ = padding;
  ResetLayout();
  NeedUpdate();
}

void CLabelUI::SetShowHtml(bool show) {
  if (show_html_ == show) return;
  show_html_ = show;
  // Link indexes change with markup on or off, so no link stays hovered.
  hover_link_ = -1;
  ResetLayout();
  NeedUpdate();
}

void CLabelUI::SetTextStyle(unsigned style) {
  text_style_ = style;
  ResetLayout();
  NeedUpdate();
}

void CLabelUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "font") {
    if (auto v = ParseInt(value)) SetFont(*v);
  } else if (name == "textcolor") {
    if (auto v = ParseColor(value)) SetTextColor(*v);
  } else if (name == "disabledtextcolor") {
    if (auto v = ParseColor(value)) SetDisabledTextColor(*v);
  } else if (name == "textpadding") {
    if (auto v = ParseRect(value)) SetTextPadding(*v);
  } else if (name == "showhtml") {
    if (auto v = ParseBool(value)) SetShowHtml(*v);
  } else if (name == "align") {
    // Both horizontal bits are cleared first; any value other than center or right sets neither
    // bit.
    unsigned style = text_style_ & ~(kTextCenter | kTextRight);
    if (value == "center") style |= kTextCenter;
    if (value == "right") style |= kTextRight;
    SetTextStyle(style);
  } else if (name == "valign") {
    // Likewise, any value other than center or bottom sets neither vertical bit.
    unsigned style = text_style_ & ~(kTextVCenter | kTextBottom);
    if (value == "center") style |= kTextVCenter;
    if (value == "bottom") style |= kTextBottom;
    SetTextStyle(style);
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

void CLabelUI::SetPos(const RECT& pos) {
  CControlUI::SetPos(pos);
  // Only a change of width drops the layout; a move keeps it.
  if (pos.right - pos.left != layout_width_) ResetLayout();
}

// Padding wider than the control gives right < left; Layout clamps that width to 0.
RECT CLabelUI::TextRect() const {
  return RECT{pos_.left + text_padding_.left, pos_.top + text_padding_.top,
              pos_.right - text_padding_.right, pos_.bottom - text_padding_.bottom};
}

TextLayout& CLabelUI::Layout() {
  const int width = pos_.right - pos_.left;
  // The manager's style generation lets its font or link-colour changes rebuild every label's
  // layout on next use; without a manager it is 0.
  const unsigned generation = manager_ != nullptr ? manager_->StyleGeneration() : 0;
  if (!layout_ || layout_width_ != width || layout_hover_ != hover_link_ ||
      layout_generation_ != generation) {
    const FontSpec font = manager_ != nullptr ? manager_->GetFont(font_) : FontSpec();
    const LinkColours links =
        manager_ != nullptr ? manager_->LinkColoursFor(hover_link_) : LinkColours();
    const RECT rect = TextRect();
    // A control 100 wide with padding 60 on each side gives -20, laid out at width 0.
    const int text_width = static_cast<int>(std::max(0L, rect.right - rect.left));
    layout_ = std::make_unique<TextLayout>(text_, show_html_, font, text_width, text_style_, links);
    layout_width_ = width;
    layout_generation_ = generation;
    layout_hover_ = hover_link_;
  }
  return *layout_;
}

void CLabelUI::ResetLayout() { layout_.reset(); }

DWORD CLabelUI::CurrentTextColor() const {
  // A field left at 0 means the manager's default; without a manager, fixed fallbacks are used.
  const DWORD fallback_normal = manager_ != nullptr ? manager_->GetDefaultFontColor() : 0xFF000000;
  const DWORD fallback_disabled =
      manager_ != nullptr ? manager_->GetDefaultDisabledColor() : 0xFFA7A6AA;
  if (!enabled_) return disabled_text_colour_ != 0 ? disabled_text_colour_ : fallback_disabled;
  return text_colour_ != 0 ? text_colour_ : fallback_normal;
}

void CLabelUI::PaintText(cairo_t* cr) {
  if (text_.empty()) return;
  Layout().Draw(cr, TextRect(), CurrentTextColor());
}

}  // namespace DuiLib
