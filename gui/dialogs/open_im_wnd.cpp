/*
 * The direct-conversation dialog, built on one MemberList whose buttons read "聊天". InitWindow
 * copies the roster's default-state users, drops the user's own first entry, and attaches them.
 * Notify hands search events to the list first, then row clicks to StartChatFromRow, and only then
 * checks for closeBtn. HandleMessage lets OnChatAnswer consume the answers and applies the avatar
 * messages.
 */
#include "gui/dialogs/open_im_wnd.h"

#include <algorithm>

#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

OpenImWnd::OpenImWnd() : members_("聊天", kMsgOpenImAvatarLoaded) {}

// The slot is cleared only while it still points here, so it never clears a newer window's
// registration.
OpenImWnd::~OpenImWnd() {
  DetachWindow();
  if (WindowManager::Instance()->open_im_wnd == this)
    WindowManager::Instance()->open_im_wnd = nullptr;
}

void OpenImWnd::InitWindow() {
  UserList users;
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    users = CopiesOf(roster->Users(ombrel::User::kStateDefault));
  }
  // Everyone but the user: the first entry with the user's uid goes.
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  if (const auto me = director != nullptr ? director->me() : nullptr) {
    const std::string my_uid = me->uid();
    const auto mine = std::find_if(users.begin(), users.end(), [&my_uid](const auto& user) {
      return user != nullptr && user->uid() == my_uid;
    });
    if (mine != users.end()) users.erase(mine);
  }
  members_.Attach(&m_PaintManager, m_hWnd, std::move(users));
}

void OpenImWnd::Notify(DuiLib::TNotifyUI& msg) {
  if (!members_.OnSearchNotify(msg) && msg.sType == "click" && msg.pSender != nullptr) {
    const std::string name = msg.pSender->GetName();
    // StartChatFromRow returns false only for controls that are not row buttons, so only those are
    // compared with closeBtn.
    if (!StartChatFromRow(&members_, name, m_hWnd) && name == "closeBtn") {
      WindowManager::Instance()->CloseOpenImWnd();
    }
  }
  // The base still sees every notification, including ones handled above.
  SkinnedWindow::Notify(msg);
}

LRESULT OpenImWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!OnChatAnswer(msg, &lparam, &members_, [] { WindowManager::Instance()->CloseOpenImWnd(); }) &&
      msg == kMsgOpenImAvatarLoaded) {
    ApplyImageLoaded(m_hWnd, msg, lparam);
    // Zeroed once the avatar has been applied, so the base handler receives 0 as lparam.
    lparam = 0;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void OpenImWnd::OnFinalMessage(HWND) {
  if (WindowManager::Instance()->open_im_wnd == this)
    WindowManager::Instance()->open_im_wnd = nullptr;
}

}  // namespace ombrelwnd
