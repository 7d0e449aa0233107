#pragma once

// A line of text: left-aligned and centred vertically, cut with "…" when it does not fit. With
// "show html" on, the text is markup (markup.h): colours and links are drawn, but only CTextUI
// reports clicks on links.

#include <memory>
#include <string>

#include "gui/platform/control.h"
#include "gui/platform/render.h"

namespace DuiLib {

class CLabelUI : public CControlUI {
 public:
  CLabelUI();

  void SetText(const std::string& text) override;
  // An index of the paint manager's fonts; -1 is its default font.
  void SetFont(int index);
  int GetFont() const { return font_; }
  void SetTextColor(DWORD argb);
  DWORD GetTextColor() const { return text_colour_; }
  void SetDisabledTextColor(DWORD argb);
  // Space between the control's edges and its text (left, top, right, bottom).
  void SetTextPadding(const RECT& padding);
  const RECT& GetTextPadding() const { return text_padding_; }
  void SetShowHtml(bool show);
  bool IsShowHtml() const { return show_html_; }
  void SetTextStyle(unsigned style);
  unsigned GetTextStyle() const { return text_style_; }

  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetPos(const RECT& pos) override;

 protected:
  void PaintText(cairo_t* cr) override;
  // The rectangle the text is drawn in.
  RECT TextRect() const;
  // The text laid out for the current width (kept until the text or its look changes).
  TextLayout& Layout();
  virtual DWORD CurrentTextColor() const;
  void ResetLayout();

  int font_ = -1;
  DWORD text_colour_ = 0;           // 0: the manager's default
  DWORD disabled_text_colour_ = 0;  // 0: the manager's default
  RECT text_padding_;
  bool show_html_ = false;
  unsigned text_style_ = kTextVCenter | kTextSingleLine | kTextEndEllipsis;
  int hover_link_ = -1;

 private:
  std::unique_ptr<TextLayout> layout_;
  int layout_width_ = -2;
  int layout_hover_ = -1;
  unsigned layout_generation_ = 0;
};

}  // namespace DuiLib
