#pragma once

// The sign-in window of one team: prefilled with the user name and saved password used there
// last, it signs the user in, starts the session and loads the team's data, then closes and
// runs the main window. When the service asks for a first password, the first-password window
// takes over instead.

#include <memory>
#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CEditUI;
class CLabelUI;
}  // namespace DuiLib

namespace ombrel {
class Director;
class Team;
class Token;
class User;
}  // namespace ombrel

namespace ombrelwnd {

// The tip's timer: the dots of "登录中..." move once a second.
constexpr UINT_PTR kSignInTipTimer = 0x422;

// The label that follows `label` in the sign-in tip's animation; other labels stay.
std::string NextSignInTip(const std::string& label);

class LoginWnd : public SkinnedWindow {
 public:
  // The record of an accepted sign-in: the session's token and user, and the name and
  // password that were sent.
  struct LoginSuccessResponse {
    virtual ~LoginSuccessResponse();
    std::unique_ptr<ombrel::Token> token;
    std::unique_ptr<ombrel::User> user;
    std::string user_name;
    std::string password;
  };

  // The account remembered for the team: its user name and saved password.
  struct SavedAccount {
    std::string user_name;
    std::string password;
  };

  LoginWnd();
  ~LoginWnd() override;

  // The team to sign in to; before Create.
  void SetTeam(const ombrel::Team& team);

 protected:
  const char* GetWindowClassName() const override { return "LoginWindow"; }
  std::string GetSkinFile() override { return "skin_login_wnd.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void OnSignIn();
  void ShowTip(bool on);
  void OnSavedAccount(std::unique_ptr<SavedAccount> saved);
  void OnSignedIn(std::unique_ptr<LoginSuccessResponse> response);
  void OnFirstPassword(std::unique_ptr<LoginSuccessResponse> response);
  // Starts the session on the sign-in worker, which then posts kMsgSessionStarted with
  // `first_password` as wParam, or kMsgSessionNotStarted.
  void StartSessionOffUi(std::unique_ptr<LoginSuccessResponse> response, bool first_password);
  void OnSessionStarted(std::weak_ptr<ombrel::Director> session, bool first_password);
  void OnSignInFailed(int64_t code);
  void OnDataLoadFailed();
  // Back to idle with a message box.
  void Fail(const std::string& text);

  DuiLib::CEditUI* username_edit = nullptr;
  DuiLib::CEditUI* password_edit = nullptr;
  DuiLib::CButtonUI* login_btn = nullptr;
  DuiLib::CLabelUI* team_name_label = nullptr;
  std::unique_ptr<ombrel::Team> team;
  // The user name of the accepted sign-in, under which the first-password window saves.
  std::string signed_in_name_;
  // From the sign-in request until its outcome is settled (the loading chain included):
  // further attempts are ignored meanwhile.
  bool busy_ = false;
};

}  // namespace ombrelwnd
