/*
 * A multi-line label whose links can be hovered and clicked. The size comes from a fresh
 * TextLayout at the given width, while link lookups use the control's Layout() hit-tested inside
 * TextRect. Mouse events track the hovered link for redraw and the pressed link. "link" is sent
 * only when the release lands on the same link as the press.
 */
#include "gui/platform/text.h"

#include <algorithm>

#include "gui/platform/paint_manager.h"

namespace DuiLib {

CTextUI::CTextUI() { text_style_ = kTextWordBreak; }

SIZE CTextUI::EstimateSize(SIZE available) {
  // A fixed height wins; the width is then the fixed width, or the available width.
  if (fixed_height_ > 0) return SIZE{fixed_width_ > 0 ? fixed_width_ : available.cx, fixed_height_};
  const long width = fixed_width_ > 0 ? fixed_width_ : available.cx;
  // Clamped at zero so wide padding gives no negative width: a width of 100 with padding 8 and 8
  // leaves 84.
  const long text_width = std::max(0L, width - text_padding_.left - text_padding_.right);
  // Without a manager, a default FontSpec is used.
  const FontSpec font = manager_ != nullptr ? manager_->GetFont(font_) : FontSpec();
  TextLayout layout(text_, show_html_, font, static_cast<int>(text_width), text_style_,
                    LinkColours());
  return SIZE{width, layout.Size().cy + text_padding_.top + text_padding_.bottom};
}

int CTextUI::GetLinkCount() { return static_cast<int>(Layout().parsed().links.size()); }

std::string CTextUI::GetLinkContent(int index) {
  const auto& links = Layout().parsed().links;
  // Out of range gives an empty string.
  if (index < 0 || index >= static_cast<int>(links.size())) return std::string();
  return links[index].value;
}

void CTextUI::SetLinkToolTip(std::function<std::string(const std::string& value)> tip) {
  link_tooltip_ = std::move(tip);
}

int CTextUI::LinkAt(POINT point) const {
  // Without "show html" no links are hit: -1.
  if (!show_html_) return -1;
  return const_cast<CTextUI*>(this)->Layout().LinkAt(TextRect(), point);
}

bool CTextUI::WantsHover(POINT point) const { return enabled_ && LinkAt(point) >= 0; }

std::string CTextUI::ToolTipAt(POINT point) const {
  const int link = link_tooltip_ ? LinkAt(point) : -1;
  if (link < 0) return GetToolTip();
  const std::string tip = link_tooltip_(const_cast<CTextUI*>(this)->GetLinkContent(link));
  // An empty tip from the callback falls back to the control's own tooltip.
  return tip.empty() ? GetToolTip() : tip;
}

bool CTextUI::DoEvent(const ControlEvent& event) {
  switch (event.type) {
    case UiEvent::kMouseMove: {
      const int link = LinkAt(event.point);
      if (link != hover_link_) {
        hover_link_ = link;
        Invalidate();
      }
      // Claims the move only over a link.
      return link >= 0;
    }
    case UiEvent::kMouseLeave:
      if (hover_link_ != -1) {
        hover_link_ = -1;
        Invalidate();
      }
      return false;
    case UiEvent::kButtonDown:
      // A disabled control records no press.
      pressed_link_ = enabled_ ? LinkAt(event.point) : -1;
      return pressed_link_ >= 0;
    case UiEvent::kButtonUp: {
      const int link = pressed_link_;
      pressed_link_ = -1;
      if (link < 0) return false;
      // The release is still consumed after a press on a link, but "link" is sent only when the
      // pointer is on that same link.
      if (LinkAt(event.point) == link && manager_ != nullptr) {
        manager_->SendNotify(this, "link", static_cast<WPARAM>(link));
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace DuiLib
