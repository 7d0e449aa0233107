/*
 * Puts the description it was built with into the new-version window and handles its buttons. The
 * update button opens the download path on the desktop and leaves the window open; the cancel
 * button, matched by pointer, or the close button, matched by name, closes it with IDOK.
 */
#include "gui/signin/update_wnd.h"

#include "gui/platform/button.h"
#include "gui/shell/gui_utils.h"

namespace ombrelwnd {

void UpdateWnd::InitWindow() {
  description_edit = m_PaintManager.FindControl("description_edit");
  update_btn = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("update_btn"));
  cancel_btn = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("cancel_btn"));
  if (description_edit != nullptr) description_edit->SetText(Utf8ToWide(description));
}

void UpdateWnd::Notify(DuiLib::TNotifyUI& msg) {
  if (msg.sType == "click" && msg.pSender != nullptr) {
    if (msg.pSender->GetName() == "update_btn") {
      OpenInDesktop(m_hWnd, Utf8ToWide(download_path));
    } else if ((cancel_btn != nullptr && msg.pSender == cancel_btn) ||
               msg.pSender->GetName() == "close_btn") {
      Close(IDOK);
    }
  }
  WindowImplBase::Notify(msg);
}

}  // namespace ombrelwnd
