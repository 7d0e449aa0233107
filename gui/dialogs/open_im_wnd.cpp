#include "gui/dialogs/open_im_wnd.h"

#include <algorithm>

#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

OpenImWnd::OpenImWnd() : members_("聊天", kMsgOpenImAvatarLoaded) {}

OpenImWnd::~OpenImWnd() {
  DetachWindow();
  if (WindowManager::Instance()->open_im_wnd == this)
    WindowManager::Instance()->open_im_wnd = nullptr;
}

void OpenImWnd::InitWindow() {
  UserList users;
  if (const ombrel::UserManager* manager = ombrel::UserManager::DefaultManager()) {
    users = manager->FetchUsersFromCache(ombrel::User::kStateDefault);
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
    std::string uid;
    if (ParseUserItemId(name, &uid)) {
      const ombrel::IMManager* ims = ombrel::IMManager::DefaultManager();
      if (!uid.empty() && ims != nullptr && !members_.busy()) {
        members_.SetBusy(true);
        ims->NewIM(uid, ImAnswerPoster(m_hWnd));
      }
    } else if (name == "closeBtn") {
      WindowManager::Instance()->CloseOpenImWnd();
    }
  }
  SkinnedWindow::Notify(msg);
}

LRESULT OpenImWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgOpenImAvatarLoaded:
      members_.OnAvatarLoaded(lparam);
      lparam = 0;
      break;
    case kMsgImCreated: {
      std::unique_ptr<ombrel::IM> im(reinterpret_cast<ombrel::IM*>(lparam));
      lparam = 0;
      // The dialog goes first, then the main window shows the conversation.
      WindowManager::Instance()->CloseOpenImWnd();
      if (im != nullptr) ShowImInMainWindow(*im);
      break;
    }
    case kMsgImNotCreated: WindowManager::Instance()->CloseOpenImWnd(); break;
    default: break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void OpenImWnd::OnFinalMessage(HWND) {
  if (WindowManager::Instance()->open_im_wnd == this)
    WindowManager::Instance()->open_im_wnd = nullptr;
}

}  // namespace ombrelwnd
