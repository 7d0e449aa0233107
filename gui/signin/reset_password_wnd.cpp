/*
 * Runs the first-password step after a sign-in the service answered as needing one. Submit checks
 * the two fields and sends the new password, and the posted answer comes back through
 * HandleMessage. On success the password is saved under the team and user name on the sign-in
 * worker, which then starts the session's loading chain. busy_ blocks a second submit while a
 * request or a load is out, and password_set_ makes a later submit retry only the loading. When
 * the data is ready, this window closes and the main window runs modally from inside the handler.
 */
#include "gui/signin/reset_password_wnd.h"

#include <memory>
#include <utility>

#include "core/net/web_api.h"
#include "core/util/log.h"
#include "gui/platform/button.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"
#include "gui/signin/session_loading.h"
#include "gui/signin/signin_worker.h"

namespace ombrelwnd {
namespace {

// The code the core gives a first-password request that got no answer.
constexpr int64_t kInitPasswordNoAnswer = 8013;

}  // namespace

// Only stores its arguments; the session is held weakly, so a session torn down meanwhile makes
// the loading chain stop without an answer.
RestPasswordWnd::RestPasswordWnd(std::string team_id, std::string user_name,
                                 std::weak_ptr<ombrel::Director> session)
    : team_id_(std::move(team_id)),
      user_name_(std::move(user_name)),
      session_(std::move(session)) {}

void RestPasswordWnd::InitWindow() {
  new_pwd_edit = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("new_pwd_edit"));
  confirm_pwd_edit = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("confirm_pwd_edit"));
  sure_btn = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("sure_btn"));
}

void RestPasswordWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  const std::string sender = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "windowinit") {
    if (new_pwd_edit != nullptr) new_pwd_edit->SetFocus();
  } else if (msg.sType == "click" && sender == "sure_btn") {
    Submit();
  } else if (msg.sType == "return" && (sender == "new_pwd_edit" || sender == "confirm_pwd_edit")) {
    Submit();
  }
  WindowImplBase::Notify(msg);
}

void RestPasswordWnd::Submit() {
  if (busy_ || new_pwd_edit == nullptr || confirm_pwd_edit == nullptr) return;
  // Once password_set_ is true the service already has the new password, so a further submit runs
  // only the loading chain again, e.g. after kMsgDataLoadFailed has reset busy_ through Fail.
  if (password_set_) {
    busy_ = true;
    ShowTip(true);
    LoadSessionData(m_hWnd, session_);
    return;
  }
  const std::string typed = new_pwd_edit->GetText();
  // The fields are compared as typed, before the length check, so a mismatch is reported first.
  if (typed != confirm_pwd_edit->GetText()) {
    MessageBoxW(nullptr, "两次输入的密码不一致", nullptr, MB_OK);
    return;
  }
  const std::string password = WideToUtf8(typed);
  // Counted in UTF-8 bytes: five ASCII letters (5 bytes) are refused, while two CJK characters (3
  // bytes each, 6 in all) pass.
  if (password.size() < kMinFirstPasswordBytes) {
    MessageBoxW(nullptr, "密码长度至少为6位", nullptr, MB_OK);
    return;
  }
  busy_ = true;
  ShowTip(true);
  const HWND hwnd = m_hWnd;
  // The answer is posted back with the password that was sent, so exactly that password is saved;
  // HandleMessage takes ownership of the heap record and frees it.
  ombrel::WebApi::Api()->PutInitPassword(password, [hwnd, password](bool ok, int64_t code) {
    if (ok) {
      PostMessageW(hwnd, kMsgInitPasswordSet, 0, std::make_unique<std::string>(password));
    } else {
      PostMessageW(hwnd, kMsgInitPasswordFailed, 0, std::make_unique<int64_t>(code));
    }
  });
}

void RestPasswordWnd::ShowTip(bool on) { ShowButtonBusy(sure_btn, on, on ? "登录中..." : "登录"); }

void RestPasswordWnd::Fail(const std::string& text) {
  ShowTip(false);
  busy_ = false;
  MessageBoxW(nullptr, text.c_str(), nullptr, MB_OK);
}

LRESULT RestPasswordWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgInitPasswordSet: {
      std::unique_ptr<std::string> password(reinterpret_cast<std::string*>(lparam));
      ombrel::log("OnInitPasswordSuccess");
      // Set before the save and the load, so that if the loading fails a further submit skips the
      // password request.
      password_set_ = true;
      // The one-time password is spent: the next start prefills the new one. The data loads
      // once the keyring has it, on the sign-in worker.
      SignInWorker::Run([hwnd = m_hWnd, team_id = team_id_, user_name = user_name_,
                         password = std::shared_ptr<const std::string>(std::move(password)),
                         session = session_] {
        SaveCredential(team_id, user_name, *password);
        LoadSessionData(hwnd, session);
      });
      return 0;
    }
    case kMsgInitPasswordFailed: {
      std::unique_ptr<int64_t> code(reinterpret_cast<int64_t*>(lparam));
      ombrel::log("Login failed, code is : %d", static_cast<int>(*code));
      // -1 and kInitPasswordNoAnswer both read as no connection; any other code is shown in the
      // text, e.g. 400 gives a failure text ending in (code:400).
      Fail(*code == -1 || *code == kInitPasswordNoAnswer
               ? std::string("链接到服务器失败")
               : "初始化密码失败 (code:" + std::to_string(*code) + ")");
      return 0;
    }
    case kMsgDataLoadFailed: Fail("加载团队数据失败，请重试"); return 0;
    case kMsgDataReady:
      ombrel::log("MainWnd data prepared");
      ShowTip(false);
      // Handled by the main window's loop: this window goes while that one runs.
      Close(IDOK);
      WindowManager::Instance()->ShowMainWnd();
      return 0;
    default: break;
  }
  return WindowImplBase::HandleMessage(msg, wparam, lparam);
}

}  // namespace ombrelwnd
