#include "gui/signin/login_wnd.h"

#include <utility>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/storage/account_manager.h"
#include "core/storage/broken_file.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "gui/platform/button.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"
#include "gui/signin/reset_password_wnd.h"
#include "gui/signin/session_loading.h"
#include "gui/signin/signin_worker.h"

namespace ombrelwnd {

std::string NextSignInTip(const std::string& label) {
  if (label == "登录中...") return "登录中.";
  if (label == "登录中.") return "登录中..";
  if (label == "登录中..") return "登录中...";
  return label;
}

LoginWnd::LoginSuccessResponse::~LoginSuccessResponse() = default;

LoginWnd::LoginWnd() = default;

LoginWnd::~LoginWnd() { DetachWindow(); }

void LoginWnd::SetTeam(const ombrel::Team& team_to_join) { team = team_to_join.Clone(); }

void LoginWnd::InitWindow() {
  username_edit = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("username_edit"));
  password_edit = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("password_edit"));
  login_btn = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("login_btn"));
  team_name_label = dynamic_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl("team_name_label"));
  if (!team) return;
  if (team_name_label != nullptr) {
    team_name_label->SetText("登录到" + Utf8ToWide(team->team_name()));
  }

  // The registry and the keyring answer on the sign-in worker; the fields fill when the
  // answer comes, unless the user has begun to type by then.
  const HWND hwnd = m_hWnd;
  SignInWorker::Run([hwnd, data_dir = WideToLocal(GetDataDir()), team_id = team->team_id()] {
    ombrel::AccountManager accounts(data_dir);
    if (!accounts.InitOrDie()) return;
    auto saved = std::make_unique<SavedAccount>();
    saved->user_name = accounts.UsernameForTeamId(team_id);
    if (saved->user_name.empty()) return;
    saved->password = LoadCredential(team_id, saved->user_name);
    if (saved->password.empty()) return;
    PostMessageW(hwnd, kMsgSavedAccountRead, 0, std::move(saved));
  });
}

void LoginWnd::OnSavedAccount(std::unique_ptr<SavedAccount> saved) {
  if (busy_ || username_edit == nullptr || password_edit == nullptr) return;
  if (!username_edit->GetText().empty() || !password_edit->GetText().empty()) return;
  const bool typing_name = m_PaintManager.GetFocus() == username_edit;
  username_edit->SetText(Utf8ToWide(saved->user_name));
  password_edit->SetText(saved->password);
  // As in a window that opens filled, the password field takes the typing.
  if (typing_name) password_edit->SetFocus();
}

void LoginWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  const std::string sender = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "windowinit") {
    // The first empty field takes the typing.
    DuiLib::CEditUI* first = username_edit != nullptr && username_edit->GetText().empty()
                                 ? username_edit
                                 : password_edit;
    if (first != nullptr) first->SetFocus();
  } else if (msg.sType == "click" && sender == "login_btn") {
    OnSignIn();
  } else if (msg.sType == "return" && (sender == "username_edit" || sender == "password_edit")) {
    OnSignIn();
  } else if (msg.sType == "click" && sender == "forgot_pwd_btn" && team) {
    const std::string url =
        "https://" + team->team_subdomain() + "." + ombrel::kServiceDomain + "/forgot";
    OpenInDesktop(m_hWnd, url);
  }
  WindowImplBase::Notify(msg);
}

void LoginWnd::OnSignIn() {
  if (busy_ || !team || username_edit == nullptr || password_edit == nullptr) return;
  busy_ = true;
  ShowTip(true);
  const std::string name = WideToUtf8(username_edit->GetText());
  const std::string password = WideToUtf8(password_edit->GetText());
  ombrel::log("Try to login with username : %s, team id : %s", name.c_str(),
              team->team_id().c_str());
  InstallSignInIdentity();
  // The reply may come after this window has gone; the handle then drops it. What was sent
  // travels with the reply, so that exactly that is saved.
  const HWND hwnd = m_hWnd;
  ombrel::Auth::SharedAuth()->PostLoginRequest(
      name, password, team->team_id(), team->team_subdomain(),
      [hwnd, name, password](bool ok, int64_t code, std::unique_ptr<ombrel::Token> token,
                             std::unique_ptr<ombrel::User> user) {
        // Posted, not sent: the next window runs nested in the handler, and a sender would
        // wait for it (an HTTP worker held for the whole session).
        if (ok && token && user && (code == 200 || code == 201)) {
          auto response = std::make_unique<LoginSuccessResponse>();
          response->token = std::move(token);
          response->user = std::move(user);
          response->user_name = name;
          response->password = password;
          PostMessageW(hwnd, code == 200 ? kMsgSignInSucceeded : kMsgFirstPassword, 0,
                       std::move(response));
          return;
        }
        PostMessageW(hwnd, kMsgSignInFailed, 0, std::make_unique<int64_t>(code));
      });
}

void LoginWnd::ShowTip(bool on) {
  ShowButtonBusy(login_btn, on, on ? "登录中..." : "登录");
  if (on) {
    SetTimer(m_hWnd, kSignInTipTimer, 1000);
  } else {
    KillTimer(m_hWnd, kSignInTipTimer);
  }
}

LRESULT LoginWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgSignInSucceeded:
      OnSignedIn(
          std::unique_ptr<LoginSuccessResponse>(reinterpret_cast<LoginSuccessResponse*>(lparam)));
      return 0;
    case kMsgFirstPassword:
      // Runs the first-password window nested here; this window is gone when it returns.
      OnFirstPassword(
          std::unique_ptr<LoginSuccessResponse>(reinterpret_cast<LoginSuccessResponse*>(lparam)));
      return 0;
    case kMsgSignInFailed: {
      std::unique_ptr<int64_t> code(reinterpret_cast<int64_t*>(lparam));
      OnSignInFailed(*code);
      return 0;
    }
    case kMsgSavedAccountRead:
      OnSavedAccount(std::unique_ptr<SavedAccount>(reinterpret_cast<SavedAccount*>(lparam)));
      return 0;
    case kMsgSessionStarted: {
      std::unique_ptr<std::weak_ptr<ombrel::Director>> session(
          reinterpret_cast<std::weak_ptr<ombrel::Director>*>(lparam));
      // May run the first-password window nested here; this window is gone when it returns.
      OnSessionStarted(std::move(*session), wparam != 0);
      return 0;
    }
    case kMsgSessionNotStarted: Fail("登录失败 (无法打开本地数据)"); return 0;
    case kMsgDataLoadFailed: OnDataLoadFailed(); return 0;
    case kMsgDataReady:
      ombrel::log("MainWnd data prepared");
      // Handled by the main window's loop: this window goes while that one runs.
      Close(IDOK);
      WindowManager::Instance()->ShowMainWnd();
      return 0;
    case WM_TIMER:
      if (wparam == kSignInTipTimer && login_btn != nullptr) {
        login_btn->SetText(NextSignInTip(login_btn->GetText()));
      }
      break;
    default: break;
  }
  return WindowImplBase::HandleMessage(msg, wparam, lparam);
}

void LoginWnd::OnSignedIn(std::unique_ptr<LoginSuccessResponse> response) {
  ombrel::log("Login success, my name is : %s", response->user->display_name().c_str());
  // The tip runs on until the data is there.
  StartSessionOffUi(std::move(response), false);
}

void LoginWnd::OnFirstPassword(std::unique_ptr<LoginSuccessResponse> response) {
  ombrel::log("Need to init password");
  StartSessionOffUi(std::move(response), true);
}

void LoginWnd::StartSessionOffUi(std::unique_ptr<LoginSuccessResponse> response,
                                 bool first_password) {
  signed_in_name_ = response->user_name;
  // The keyring, the registry and the session's cache are waited for on the worker; the
  // replaced session, if any, is also torn down there.
  const HWND hwnd = m_hWnd;
  std::shared_ptr<const LoginSuccessResponse> signed_in(std::move(response));
  std::shared_ptr<const ombrel::Team> for_team(team->Clone());
  SignInWorker::Run(
      [hwnd, first_password, signed_in, for_team, data_dir = WideToLocal(GetDataDir())] {
        const std::shared_ptr<ombrel::Director> session =
            StartSession(*for_team, signed_in->user_name, signed_in->password, *signed_in->user,
                         *signed_in->token, data_dir);
        if (!session) {
          PostMessageW(hwnd, kMsgSessionNotStarted, 0, 0);
          return;
        }
        PostMessageW(hwnd, kMsgSessionStarted, first_password ? 1 : 0,
                     std::make_unique<std::weak_ptr<ombrel::Director>>(session));
      });
}

void LoginWnd::OnSessionStarted(std::weak_ptr<ombrel::Director> session, bool first_password) {
  // Said once, before going on: the files are taken from the list as they are told.
  const std::string set_aside = SetAsideFilesText(sql::TakeSetAsideFiles());
  if (!set_aside.empty()) MessageBoxW(nullptr, set_aside.c_str(), "本地数据", MB_OK);
  if (!first_password) {
    LoadSessionData(m_hWnd, std::move(session));
    return;
  }
  ShowTip(false);
  // Handled by the first-password window's loop: this window goes while that one runs.
  Close(IDOK);
  RestPasswordWnd first_password_wnd(team->team_id(), signed_in_name_, std::move(session));
  first_password_wnd.Create(nullptr, "重置初始密码", kFrameStyle, kWindowExStyle, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT);
  first_password_wnd.CenterWindow();
  first_password_wnd.ShowModal();
}

void LoginWnd::OnSignInFailed(int64_t code) {
  ombrel::log("Login failed, code is : %d", static_cast<int>(code));
  if (code == -1) {
    Fail("链接到服务器失败");
  } else if (code == 8000) {
    Fail("用户名或密码错误");
  } else {
    // An answer that cannot be read comes as kCodeUnreadable (0), told as such a code.
    Fail("登录失败 (code:" + std::to_string(code) + ")");
  }
}

void LoginWnd::OnDataLoadFailed() { Fail("加载团队数据失败，请重试"); }

void LoginWnd::Fail(const std::string& text) {
  ShowTip(false);
  busy_ = false;
  MessageBoxW(nullptr, text.c_str(), nullptr, MB_OK);
}

}  // namespace ombrelwnd
