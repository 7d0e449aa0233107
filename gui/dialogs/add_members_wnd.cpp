/*
 * Builds the invite list from the team roster's active users minus the channel's current members,
 * and sends one invitation at a time through the channel manager. The core's callback posts the
 * uid or the error text as a heap string in lparam. HandleMessage takes that string back, clears
 * the busy state, and either removes the invited member or shows the error. The destructor and
 * OnFinalMessage both clear the window manager's pointer, but only when it still points here.
 */
#include "gui/dialogs/add_members_wnd.h"

#include <set>

#include "core/session/channel_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/util/log.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

AddMembersWnd::AddMembersWnd(const std::string& channel_id)
    : channel_id_(channel_id), candidates_("邀请", kMsgAddMembersAvatarLoaded) {}

AddMembersWnd::~AddMembersWnd() {
  DetachWindow();
  if (WindowManager::Instance()->add_members_wnd == this)
    WindowManager::Instance()->add_members_wnd = nullptr;
}

void AddMembersWnd::InitWindow() {
  UserList users;
  // The channel's members are read once; an entry the cache has no user for has no uid to
  // compare.
  std::set<std::string> members;
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    users = CopiesOf(roster->Users(ombrel::User::kStateDefault));
    for (const auto& member : roster->MembersOfChannel(channel_id_)) {
      if (member != nullptr) members.insert(member->uid());
    }
  }
  // Drops null entries and anyone already in the channel. With no roster, users stays empty and
  // the list is attached empty.
  std::erase_if(users, [&members](const auto& user) {
    return user == nullptr || members.count(user->uid()) > 0;
  });
  candidates_.Attach(&m_PaintManager, m_hWnd, std::move(users));
}

void AddMembersWnd::Invite(const std::string& uid) {
  const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager();
  // While an invitation is pending, further clicks do nothing until its answer clears the busy
  // state.
  if (uid.empty() || channels == nullptr || candidates_.busy()) return;
  candidates_.ShowError(std::string());
  candidates_.SetBusy(true);
  // The answer comes on a core thread, perhaps after this dialog has gone: it keeps the
  // handle, which then drops the message and frees what it carries.
  const HWND hwnd = m_hWnd;
  channels->InviteToChannel(channel_id_, uid, [hwnd, uid](bool ok, const std::string& error) {
    if (ok) {
      PostMessageW(hwnd, kMsgMemberInvited, 0, std::make_unique<std::string>(uid));
    } else {
      PostMessageW(hwnd, kMsgInviteFailed, 0, std::make_unique<std::string>(error));
    }
  });
}

void AddMembersWnd::Notify(DuiLib::TNotifyUI& msg) {
  if (!candidates_.OnSearchNotify(msg) && msg.sType == "click" && msg.pSender != nullptr) {
    const std::string name = msg.pSender->GetName();
    std::string uid;
    if (ParseUserItemId(name, &uid)) {
      Invite(uid);
    } else if (name == "closeBtn") {
      WindowManager::Instance()->CloseAddMembersWnd();
    }
  }
  SkinnedWindow::Notify(msg);
}

LRESULT AddMembersWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgMemberInvited: {
      std::unique_ptr<std::string> uid(reinterpret_cast<std::string*>(lparam));
      // Zeroing lparam keeps the base handler from getting the pointer that this block now owns
      // and frees.
      lparam = 0;
      candidates_.SetBusy(false);
      // If the uid is null or Remove finds nothing, the list is refiltered instead.
      if (uid != nullptr && candidates_.Remove(*uid)) {
        ombrel::log("Find this guy %s", uid->c_str());
      } else {
        candidates_.Refilter();
      }
      break;
    }
    case kMsgInviteFailed: {
      std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(lparam));
      lparam = 0;
      // The member stays listed and can be invited again.
      candidates_.SetBusy(false);
      candidates_.ShowError(InviteFailedText(error != nullptr ? *error : std::string()));
      break;
    }
    case kMsgAddMembersAvatarLoaded:
      // ApplyImageLoaded gets the lparam, and zeroing it afterwards keeps the base handler from
      // getting it too.
      ApplyImageLoaded(m_hWnd, msg, lparam);
      lparam = 0;
      break;
    default: break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void AddMembersWnd::OnFinalMessage(HWND) {
  if (WindowManager::Instance()->add_members_wnd == this)
    WindowManager::Instance()->add_members_wnd = nullptr;
}

}  // namespace ombrelwnd
