/*
 * Shows one channel's members in a searchable list with a count title. InitWindow copies the
 * roster's members into the MemberList and titles the window from what it lists. Notify and
 * HandleMessage hand events to the list and chat helpers first, then to SkinnedWindow. The
 * destructor and OnFinalMessage clear the registry slot only while it still points here.
 */
#include "gui/dialogs/view_members_wnd.h"

#include "core/session/channel_manager.h"
#include "core/session/team_roster.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

std::string MembersTitle(int present, int total) {
  return "群成员(" + std::to_string(present) + "/" + std::to_string(total) + ")";
}

ViewMembersWnd::ViewMembersWnd(const std::string& channel_id)
    : channel_id_(channel_id), members_("聊天", kMsgViewMembersAvatarLoaded) {}

// Leaves the slot alone when it already holds another window.
ViewMembersWnd::~ViewMembersWnd() {
  DetachWindow();
  if (WindowManager::Instance()->view_members_wnd == this)
    WindowManager::Instance()->view_members_wnd = nullptr;
}

void ViewMembersWnd::InitWindow() {
  UserList members;
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    // Without a roster the list opens empty and the title reads zero of zero.
    members = CopiesOf(roster->MembersOfChannel(channel_id_));
  }
  // Members the cache knows no user of are neither listed nor counted. The counts are those
  // of the moment the window opened.
  members_.Attach(&m_PaintManager, m_hWnd, std::move(members));
  const UserList& listed = members_.all_users();
  if (DuiLib::CControlUI* title = m_PaintManager.FindControl("title_label")) {
    title->SetText(MembersTitle(PresentMembers(listed), static_cast<int>(listed.size())));
  }
}

void ViewMembersWnd::Notify(DuiLib::TNotifyUI& msg) {
  // Search notifications the list consumes never reach the click handling; SkinnedWindow::Notify
  // still sees every message.
  if (!members_.OnSearchNotify(msg) && msg.sType == "click" && msg.pSender != nullptr) {
    const std::string name = msg.pSender->GetName();
    // Closes only on a click that no row's chat button took.
    if (!StartChatFromRow(&members_, name, m_hWnd) && name == "closeBtn") {
      WindowManager::Instance()->CloseViewMembersWnd();
    }
  }
  SkinnedWindow::Notify(msg);
}

LRESULT ViewMembersWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!OnChatAnswer(msg, &lparam, &members_,
                    [] { WindowManager::Instance()->CloseViewMembersWnd(); }) &&
      msg == kMsgViewMembersAvatarLoaded) {
    ApplyImageLoaded(m_hWnd, msg, lparam);
    // The payload has been applied here, so the base handler receives none.
    lparam = 0;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void ViewMembersWnd::OnFinalMessage(HWND) {
  if (WindowManager::Instance()->view_members_wnd == this)
    WindowManager::Instance()->view_members_wnd = nullptr;
}

}  // namespace ombrelwnd
