#pragma once

// A clickable label with pictures for its states. A click (button pressed and released over
// it) sends "click". Images are files of the skin folder or absolute paths; setting an image
// again reads its file again (a downloaded picture that replaced the old file shows).

#include <functional>
#include <string>

#include "gui/platform/label.h"

namespace DuiLib {

class CButtonUI : public CLabelUI {
 public:
  CButtonUI();

  void SetNormalImage(const std::string& image);
  const std::string& GetNormalImage() const { return normal_image_; }
  void SetHotImage(const std::string& image);
  void SetPushedImage(const std::string& image);
  void SetDisabledImage(const std::string& image);
  void SetHotBkColor(DWORD argb);
  void SetPushedBkColor(DWORD argb);
  void SetHotTextColor(DWORD argb);
  void SetPushedTextColor(DWORD argb);
  // Runs `request` once, the first time the button is drawn, before it draws: for what only a
  // button the user gets to see needs (the picture of a row deep in a long list). Replaces a
  // request that has not run yet.
  void RequestWhenFirstDrawn(std::function<void()> request);

  void SetAttribute(const std::string& name, const std::string& value) override;
  bool WantsHover(POINT point) const override;
  bool DoEvent(const ControlEvent& event) override;
  bool Activate() override;

 protected:
  void PaintBkColor(cairo_t* cr) override;
  void PaintStatusImage(cairo_t* cr) override;
  DWORD CurrentTextColor() const override;

 private:
  void SetImage(std::string* slot, const std::string& image);

  std::string normal_image_;
  std::string hot_image_;
  std::string pushed_image_;
  std::string disabled_image_;
  DWORD hot_bk_colour_ = 0;
  DWORD pushed_bk_colour_ = 0;
  DWORD hot_text_colour_ = 0;
  DWORD pushed_text_colour_ = 0;
  bool pushed_ = false;
  std::function<void()> first_drawn_;
};

}  // namespace DuiLib
