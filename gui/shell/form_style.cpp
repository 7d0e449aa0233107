/*
 * Shows the state of sign-in form controls: focus notifications from an edit recolour the border
 * of the edit, or of its "_frame" parent, and a form button is switched between its busy and ready
 * look.
 */
#include "gui/shell/form_style.h"

#include <string>

#include "gui/platform/button.h"
#include "gui/platform/edit.h"
#include "gui/platform/paint_manager.h"

namespace ombrelwnd {

void ShowEditFocus(const DuiLib::TNotifyUI& msg) {
  const bool focused = msg.sType == "setfocus";
  if (!focused && msg.sType != "killfocus") return;
  auto* edit = dynamic_cast<DuiLib::CEditUI*>(msg.pSender);
  if (edit == nullptr) return;
  DuiLib::CControlUI* frame = edit;
  DuiLib::CControlUI* parent = edit->GetParent();
  const std::string suffix = "_frame";
  // The name must be longer than "_frame", so a parent named just "_frame" is not a frame;
  // "code_frame" (10 bytes) matches by comparing its last 6.
  if (parent != nullptr && parent->GetName().size() > suffix.size() &&
      parent->GetName().compare(parent->GetName().size() - suffix.size(), suffix.size(), suffix) ==
          0) {
    frame = parent;
  }
  frame->SetBorderColor(focused ? kEditFocusColour : kEditFrameColour);
}

void ShowButtonBusy(DuiLib::CButtonUI* button, bool busy, const std::string& text) {
  if (button == nullptr) return;
  button->SetText(text);
  button->SetBkColor(busy ? 0xFFFFFFFF : kEditFocusColour);
  button->SetTextColor(busy ? 0xFFBABABA : 0xFFFFFFFF);
  // While busy, the button takes no mouse input.
  button->SetMouseEnabled(!busy);
}

}  // namespace ombrelwnd
