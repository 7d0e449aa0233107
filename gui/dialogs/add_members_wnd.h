#pragma once

// Invites members of the team into one channel or group: the active members who are not in it
// yet, narrowed by a search text, each with an "邀请" button. A member who was invited leaves
// the list; the dialog stays open for the next one, and says why when an invitation failed.

#include <string>

#include "gui/dialogs/member_list.h"
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

class AddMembersWnd : public SkinnedWindow {
 public:
  explicit AddMembersWnd(const std::string& channel_id);
  ~AddMembersWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "AddMembersWnd"; }
  std::string GetSkinFile() override { return "skin_add_members.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void Invite(const std::string& uid);

  std::string channel_id_;
  MemberList candidates_;
};

}  // namespace ombrelwnd
