#pragma once

// Starts a direct conversation: every active member of the team but the user, narrowed by a
// search text, each with a "聊天" button. Once the service has opened the conversation the
// dialog closes and the main window shows it in its session list; a failure is said under the
// list and the dialog stays.

#include <string>

#include "gui/dialogs/member_list.h"
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

class OpenImWnd : public SkinnedWindow {
 public:
  OpenImWnd();
  ~OpenImWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "OpenImWnd"; }
  std::string GetSkinFile() override { return "skin_open_im.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  MemberList members_;
};

}  // namespace ombrelwnd
