#pragma once

// The base of every control: identity, place in the tree, size and spacing, background,
// border and state. Controls are created with new and belong to the container they are added
// to (the root belongs to its paint manager). UI thread only.

#include <memory>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

typedef struct _cairo cairo_t;

namespace DuiLib {

class CPaintManagerUI;

// What the paint manager tells a control about input.
enum class UiEvent {
  kMouseMove,
  kMouseLeave,  // the pointer left the control (it stops being the hot control)
  kButtonDown,
  kButtonUp,  // to the control that got the button down, wherever the pointer is now
  kRButtonDown,
  kScrollWheel,  // wparam: the wheel delta, positive away from the user
  kKeyDown,      // wparam: the virtual key
  kChar,         // wparam: the character (a Unicode code point)
  kSetFocus,
  kKillFocus,
};

struct ControlEvent {
  UiEvent type = UiEvent::kMouseMove;
  POINT point;  // client coordinates
  WPARAM wparam = 0;
};

class CControlUI {
 public:
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  virtual std::string GetText() const { return text_; }
  virtual void SetText(const std::string& text);
  const std::string& GetToolTip() const { return tooltip_; }
  // The tooltip while the pointer rests at `point` (in the window) over the control.
  virtual std::string ToolTipAt(POINT /*point*/) const { return tooltip_; }
  void SetToolTip(const std::string& tooltip) { tooltip_ = tooltip; }
  const std::string& GetUserData() const { return user_data_; }
  void SetUserData(const std::string& data) { user_data_ = data; }
  UINT_PTR GetTag() const { return tag_; }
  void SetTag(UINT_PTR tag) { tag_ = tag; }

  CPaintManagerUI* GetManager() const { return manager_; }
  CControlUI* GetParent() const { return parent_; }
  // Joins a manager's tree (containers pass it on to their items).
  virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent);

  // The control's rectangle in client coordinates, as the last layout placed it.
  const RECT& GetPos() const { return pos_; }
  virtual void SetPos(const RECT& pos);
  int GetFixedWidth() const { return fixed_width_; }
  void SetFixedWidth(int width);
  int GetFixedHeight() const { return fixed_height_; }
  void SetFixedHeight(int height);
  // Space kept free around the control inside its layout (left, top, right, bottom).
  const RECT& GetPadding() const { return padding_; }
  void SetPadding(const RECT& padding);
  // The size the control asks of its layout; 0 on a side means "share what is left".
  virtual SIZE EstimateSize(SIZE available);

  DWORD GetBkColor() const { return bk_colour_; }
  void SetBkColor(DWORD argb);
  const std::string& GetBkImage() const { return bk_image_; }
  // A file of the skin folder, or an absolute path.
  void SetBkImage(const std::string& image);
  void SetBorderColor(DWORD argb);
  void SetBorderSize(int size);
  SIZE GetBorderRound() const { return border_round_; }
  void SetBorderRound(SIZE round);

  bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouse_enabled_; }
  void SetMouseEnabled(bool enabled) { mouse_enabled_ = enabled; }
  bool IsFocused() const;
  void SetFocus();

  // Skin attributes (see dialog_builder.h for the names). Unknown names are ignored.
  virtual void SetAttribute(const std::string& name, const std::string& value);
  // name="value" pairs, as SetAttribute each; false when the text is not such a list.
  bool SetAttributeList(const std::string& list);

  void Invalidate();
  // The layout changed: the manager lays the tree out again before the next use.
  void NeedUpdate();

  // The first control of this subtree (itself included) with that name.
  virtual CControlUI* FindControl(const std::string& name);
  // The deepest visible control under the point that takes the mouse.
  virtual CControlUI* FindControlAt(POINT point);
  // Whether the control reacts to the pointer at `point` (it then becomes the hot control).
  virtual bool WantsHover(POINT point) const;
  // True when the control handled the event; otherwise it goes on to the parent.
  virtual bool DoEvent(const ControlEvent& event);
  // The control's action, as a click would start it; false when it has none or is disabled.
  virtual bool Activate();

  virtual void DoPaint(cairo_t* cr, const RECT& paint);
  bool IsHot() const { return hot_; }
  void SetHot(bool hot);

  // A reference that expires when this control is destroyed: records that come back to the UI
  // thread later (an image that finished downloading) check it instead of keeping a pointer
  // that a rebuilt list may have left dangling. Make and read it on the UI thread.
  std::weak_ptr<CControlUI> GetWeakRef();

 protected:
  virtual void PaintBkColor(cairo_t* cr);
  virtual void PaintBkImage(cairo_t* cr);
  virtual void PaintStatusImage(cairo_t* cr);
  virtual void PaintText(cairo_t* cr);
  virtual void PaintBorder(cairo_t* cr);
  void PaintImage(cairo_t* cr, const std::string& image, const RECT& rect);
  // An image of this control was set: the manager reads its file afresh. Set before the
  // control joins a window, the manager forgets only that the file was missing (a download
  // may have brought it meanwhile) once it joins.
  void ImageSet(const std::string& image);

  CPaintManagerUI* manager_ = nullptr;
  CControlUI* parent_ = nullptr;
  std::string name_;
  std::string text_;
  std::string tooltip_;
  std::string user_data_;
  UINT_PTR tag_ = 0;
  RECT pos_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  RECT padding_;
  DWORD bk_colour_ = 0;
  std::string bk_image_;
  DWORD border_colour_ = 0;
  int border_size_ = 0;
  SIZE border_round_;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  bool hot_ = false;

 private:
  std::shared_ptr<CControlUI> self_ref_;          // owns nothing (no-op deleter); see GetWeakRef
  std::vector<std::string> images_set_detached_;  // see ImageSet
};

}  // namespace DuiLib
