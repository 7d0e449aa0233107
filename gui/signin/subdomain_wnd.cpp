#include "gui/signin/subdomain_wnd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/team.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/storage/account_manager.h"
#include "core/util/constants.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "gui/platform/button.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/render.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_messages.h"
#include "gui/signin/login_wnd.h"
#include "gui/signin/signin_worker.h"
#include "gui/signin/update_wnd.h"

namespace ombrelwnd {
namespace {

// White space as it gets typed around a name: ASCII blanks, and the ideographic space of
// Chinese input methods.
constexpr std::string_view kAsciiSpaces = " \t\r\n\v\f";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

std::string Trimmed(std::string_view text) {
  for (;;) {
    if (!text.empty() && kAsciiSpaces.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
    } else if (text.starts_with(kIdeographicSpace)) {
      text.remove_prefix(kIdeographicSpace.size());
    } else if (!text.empty() && kAsciiSpaces.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
    } else if (text.ends_with(kIdeographicSpace)) {
      text.remove_suffix(kIdeographicSpace.size());
    } else {
      return std::string(text);
    }
  }
}

// Only the service's "not found" means the team name is wrong. A request that got no answer
// means the server could not be reached, one whose answer cannot be read is said so; the core
// has logged why.
std::string LookupFailureText(int32_t code) {
  if (code == -1) return "链接到服务器失败";
  if (code == ombrel::WebApi::kCodeUnreadable) return "检查团队名失败 (服务器返回的数据无法识别)";
  const std::string code_text = " (code:" + std::to_string(code) + ")";
  return (code == 404 ? "团队名错误" : "检查团队名失败") + code_text;
}

}  // namespace

std::string SubdomainToLookUp(const std::string& typed) {
  std::string subdomain = Trimmed(typed);
  return ombrel::IsValidSubdomain(subdomain) ? subdomain : std::string();
}

void SubdomainWnd::InitWindow() {
  const std::string data_dir = WideToLocal(GetDataDir());
  ombrel::FileUtils* files = ombrel::FileUtils::SharedFileUtils();
  if (!data_dir.empty() && !files->IsDirectoryExist(data_dir)) files->CreateDirectoryW(data_dir);

  subdomain_edit = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("subdomain_edit"));
  continue_btn = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("continue_btn"));
  ShowDomainSuffix();

  // The answers may come after this window has gone; the handle then drops them. The team
  // used last is read from the registry on the sign-in worker.
  const HWND hwnd = m_hWnd;
  SignInWorker::Run([hwnd, data_dir] {
    ombrel::AccountManager accounts(data_dir);
    if (!accounts.InitOrDie()) return;
    const std::string last_team_id = accounts.LastTeamId();
    if (last_team_id.empty()) return;
    std::unique_ptr<ombrel::Team> team = accounts.TeamForTeamId(last_team_id);
    if (!team || team->team_subdomain().empty()) return;
    PostMessageW(hwnd, kMsgLastTeamRead, 0, std::make_unique<std::string>(team->team_subdomain()));
  });

  // The version check starts once the window has been drawn: nothing but drawing runs before
  // the window first appears.
  DuiLib::PostTaskAfterFirstPaint(hwnd, [hwnd] {
    ombrel::WebApi::Api()->GetClientVersion([hwnd](bool ok, int64_t, int64_t version_code,
                                                   const std::string&,
                                                   const std::string& description, bool, int64_t,
                                                   const std::string& path, const std::string&) {
      if (!ok || version_code <= kThisClientVersionCode) return;
      auto info = std::make_unique<VersionInfo>();
      info->version_code = version_code;
      info->download_path = path;
      info->description = description;
      PostMessageW(hwnd, kMsgNewVersion, 0, std::move(info));
    });
  });
}

void SubdomainWnd::ShowDomainSuffix() {
  auto* suffix = dynamic_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl("domain_suffix_label"));
  if (suffix == nullptr) return;
  const std::string text = "." + ombrel::kServiceDomain;
  suffix->SetText(text);
  // As wide as the service domain needs, so the edit gets the rest.
  const DuiLib::TextLayout layout(text, false, m_PaintManager.GetFont(suffix->GetFont()), -1,
                                  DuiLib::kTextSingleLine, DuiLib::LinkColours());
  const RECT padding = suffix->GetTextPadding();
  suffix->SetFixedWidth(static_cast<int>(layout.Size().cx + padding.left + padding.right + 2));
}

void SubdomainWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  const std::string sender = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "click" && sender == "continue_btn") {
    OnContinue();
  } else if (msg.sType == "return" && sender == "subdomain_edit") {
    OnContinue();
  } else if (msg.sType == "click" && sender == "create_team_btn") {
    OpenInDesktop(m_hWnd, "https://" + ombrel::kServiceDomain + "/signup");
  } else if (msg.sType == "click" && sender == "forgot_team_btn") {
    OpenInDesktop(m_hWnd, "https://" + ombrel::kServiceDomain + "/find");
  }
  WindowImplBase::Notify(msg);
}

void SubdomainWnd::OnContinue() {
  if (checking_ || subdomain_edit == nullptr) return;
  const std::string subdomain = SubdomainToLookUp(WideToUtf8(subdomain_edit->GetText()));
  if (subdomain.empty()) {
    // Only one DNS label can name a team; the core would refuse anything else unsent, with
    // the code of a request that got no answer.
    MessageBoxW(nullptr, "团队名错误 (code:-1)", nullptr, MB_OK);
    return;
  }
  SetChecking(true);
  const HWND hwnd = m_hWnd;
  ombrel::WebApi::Api()->GetTeamLiteBySubdomain(
      subdomain, [hwnd](bool ok, int64_t code, const std::string& id, const std::string& name,
                        const std::string& domain) {
        if (!ok) {
          PostMessageW(hwnd, kMsgTeamLookupFailed, 0,
                       static_cast<LPARAM>(static_cast<int32_t>(code)));
          return;
        }
        ombrel::log("team id is %s", id.c_str());
        ombrel::log("team name is %s", name.c_str());
        ombrel::log("team domain is %s", domain.c_str());
        // Posted, not sent: the sign-in window runs nested in the handler, and a sender would
        // wait for it (an HTTP worker held for the whole session).
        PostMessageW(hwnd, kMsgTeamFound, 0, std::make_unique<ombrel::Team>(id, domain, name));
      });
}

void SubdomainWnd::SetChecking(bool checking) {
  checking_ = checking;
  ShowButtonBusy(continue_btn, checking, checking ? "检查团队名..." : "下一步");
}

LRESULT SubdomainWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgTeamFound: RunSignIn(lparam); return 0;
    case kMsgTeamLookupFailed: {
      SetChecking(false);
      const std::string text = LookupFailureText(static_cast<int32_t>(lparam));
      MessageBoxW(nullptr, text.c_str(), nullptr, MB_OK);
      break;
    }
    case kMsgNewVersion: RunNewVersion(lparam); break;
    case kMsgLastTeamRead: {
      std::unique_ptr<std::string> subdomain(reinterpret_cast<std::string*>(lparam));
      // What the user has begun to type stays.
      if (subdomain_edit != nullptr && subdomain_edit->GetText().empty()) {
        subdomain_edit->SetText(Utf8ToWide(*subdomain));
      }
      return 0;
    }
    default: break;
  }
  return WindowImplBase::HandleMessage(msg, wparam, lparam);
}

void SubdomainWnd::RunSignIn(LPARAM team_record) {
  std::unique_ptr<ombrel::Team> team(reinterpret_cast<ombrel::Team*>(team_record));
  ombrel::log("Team auth success with ID : %s", team->team_id().c_str());
  // Handled by the sign-in window's loop: this window goes while that one runs.
  Close(IDOK);
  LoginWnd login;
  login.SetTeam(*team);
  team.reset();
  login.Create(nullptr, "登录", kDialogStyle, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT,
               CW_USEDEFAULT, CW_USEDEFAULT);
  login.CenterWindow();
  login.ShowModal();
}

void SubdomainWnd::RunNewVersion(LPARAM version_record) {
  std::unique_ptr<VersionInfo> info(reinterpret_cast<VersionInfo*>(version_record));
  UpdateWnd update(info->description, info->download_path);
  update.Create(nullptr, "更新", kFrameStyle, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                CW_USEDEFAULT, CW_USEDEFAULT);
  update.CenterWindow();
  update.ShowModal();
}

}  // namespace ombrelwnd
