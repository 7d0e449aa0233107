#include "gui/main/menu_wnds.h"

#include "core/model/user.h"
#include "core/session/director.h"
#include "gui/platform/label.h"

namespace ombrelwnd {

namespace {

void DisableItem(DuiLib::CPaintManagerUI& manager, const char* item, const char* label) {
  if (DuiLib::CControlUI* control = manager.FindControl(item)) control->SetEnabled(false);
  if (auto* text = dynamic_cast<DuiLib::CLabelUI*>(manager.FindControl(label))) {
    text->SetTextColor(kMenuDisabledTextColour);
  }
}

}  // namespace

void PopupMenuWnd::ShowMenuAt(DuiLib::CPaintManagerUI* owner, POINT point) {
  if (owner == nullptr) {
    // No window will ever come to free the menu.
    delete this;
    return;
  }
  owner_ = owner;
  const HWND owner_window = owner->GetPaintWindow();
  // Made hidden and shown once in place, so it never flashes where it was made. A tool window:
  // a menu has no place in the taskbar.
  if (Create(owner_window, WindowText(), kFrameStyle & ~WS_VISIBLE,
             kWindowExStyle | WS_EX_TOOLWINDOW) == nullptr) {
    return;
  }
  ClientToScreen(owner_window, &point);
  SetWindowPos(m_hWnd, nullptr, point.x, point.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(true, true);
}

void PopupMenuWnd::Notify(DuiLib::TNotifyUI& msg) {
  if (msg.sType == "itemclick") {
    // The command runs first (a modal dialog included), then the menu closes.
    if (owner_ != nullptr) owner_->SendNotify(msg);
    Close(IDOK);
  }
  SkinnedWindow::Notify(msg);
}

LRESULT PopupMenuWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_KILLFOCUS) Close(IDOK);
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void PopupMenuWnd::OnFinalMessage(HWND hwnd) {
  SkinnedWindow::OnFinalMessage(hwnd);
  // Nothing else refers to a menu; the layer calls this only once no handler of it runs.
  delete this;
}

void TeamMenuWnd::InitWindow() {
  ombrel::Director* director = ombrel::Director::DefaultDirector();
  if (director == nullptr || !director->HasPermission(ombrel::kPermissionConfigureServices)) {
    DisableItem(m_PaintManager, "menu_config_service", "menu_config_label");
  }
  const std::shared_ptr<const ombrel::User> me = director != nullptr ? director->me() : nullptr;
  if (me == nullptr || me->role() != kRoleTeamAdmin) {
    DisableItem(m_PaintManager, "menu_config_team", "menu_config_team_label");
    DisableItem(m_PaintManager, "menu_invite_members", "menu_invite_members_label");
  }
}

}  // namespace ombrelwnd
