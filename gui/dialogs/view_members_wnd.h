#pragma once

// The members of one channel or group: how many of them are present out of how many in the
// title, the people narrowed by a search text, and a "聊天" button that starts a direct
// conversation with one of them (the dialog then closes and the main window shows it, or the
// dialog says why the service did not open it).

#include <string>

#include "gui/dialogs/member_list.h"
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

// "群成员(present/total)".
std::string MembersTitle(int present, int total);

class ViewMembersWnd : public SkinnedWindow {
 public:
  explicit ViewMembersWnd(const std::string& channel_id);
  ~ViewMembersWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "ViewMembersWnd"; }
  std::string GetSkinFile() override { return "skin_view_members.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  std::string channel_id_;
  MemberList members_;
};

}  // namespace ombrelwnd
