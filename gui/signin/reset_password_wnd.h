#pragma once

// The first-password window: a user whose sign-in must first set a password chooses one here.
// The session was started by the sign-in window; this window sets the password, saves it in
// place of the one-time password, loads the team's data and then runs the main window.

#include <memory>
#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CEditUI;
}  // namespace DuiLib

namespace ombrel {
class Director;
}  // namespace ombrel

namespace ombrelwnd {

// The shortest first password, in UTF-8 bytes.
constexpr size_t kMinFirstPasswordBytes = 6;

class RestPasswordWnd : public SkinnedWindow {
 public:
  // The team and user name under which the new password is saved, and the session started
  // for them, whose data this window loads.
  RestPasswordWnd(std::string team_id, std::string user_name,
                  std::weak_ptr<ombrel::Director> session);
  ~RestPasswordWnd() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "RestPwdWnd"; }
  std::string GetSkinFile() override { return "skin_reset_pwd_wnd.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void Submit();
  void ShowTip(bool on);
  void Fail(const std::string& text);

  DuiLib::CEditUI* new_pwd_edit = nullptr;
  DuiLib::CEditUI* confirm_pwd_edit = nullptr;
  DuiLib::CButtonUI* sure_btn = nullptr;
  std::string team_id_;
  std::string user_name_;
  std::weak_ptr<ombrel::Director> session_;
  // From the request until its outcome is settled: further submits are ignored.
  bool busy_ = false;
  // The service has the new password: a further submit only loads the data again.
  bool password_set_ = false;
};

}  // namespace ombrelwnd
