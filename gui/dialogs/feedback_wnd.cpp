#include "gui/dialogs/feedback_wnd.h"

#include <memory>

#include "core/model/feedback.h"
#include "core/net/web_api.h"
#include "gui/dialogs/request_errors.h"
#include "gui/platform/button.h"
#include "gui/platform/label.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {
namespace {

constexpr char kSaveText[] = "提交";
constexpr char kSendingText[] = "正在提交...";
constexpr char kTitle[] = "Windows Feedback";
constexpr char kClientVersion[] = "1.0.0";
constexpr char kWebApiVersion[] = "1";

}  // namespace

std::string FeedbackFailedText(const std::string& error) {
  return "提交失败：" + RequestErrorWords(error);
}

FeedbackWnd::~FeedbackWnd() {
  DetachWindow();
  if (WindowManager::Instance()->feedback_wnd == this)
    WindowManager::Instance()->feedback_wnd = nullptr;
}

void FeedbackWnd::InitWindow() {
  feedback_edit_ = dynamic_cast<DuiLib::CRichEditUI*>(m_PaintManager.FindControl("feedback_edit"));
  save_btn_ = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("save_btn"));
  cancel_btn_ = m_PaintManager.FindControl("cancel_btn");
  error_label_ = dynamic_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl("error_label"));
  ShowError(std::string());
}

void FeedbackWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  if (msg.sType == "click" && msg.pSender != nullptr) {
    const std::string name = msg.pSender->GetName();
    if (name == "save_btn") {
      Save();
    } else if ((cancel_btn_ != nullptr && msg.pSender == cancel_btn_) || name == "close_btn") {
      // Closed here, not by the base as well: one close for one click.
      CloseThroughRegistry();
      return;
    }
  }
  SkinnedWindow::Notify(msg);
}

void FeedbackWnd::Save() {
  if (sending_ || feedback_edit_ == nullptr) return;
  const std::string text = WideToUtf8(feedback_edit_->GetText());
  // Only nothing at all is empty: spaces and line breaks go as typed.
  if (text.empty()) {
    feedback_edit_->SetFocus();
    return;
  }
  ombrel::Feedback feedback;
  feedback.set_client_type(ombrel::kClientTypeDesktop);
  feedback.set_client_version(kClientVersion);
  feedback.set_description(text);
  feedback.set_title(kTitle);
  feedback.set_web_api_version(kWebApiVersion);

  ShowError(std::string());
  SetSending(true);
  // The answer may come after the window was cancelled: it goes to the handle, which then
  // drops the message and frees what it carries.
  const HWND hwnd = m_hWnd;
  ombrel::WebApi::Api()->PostFeedback(feedback, [hwnd](bool ok, const std::string& error) {
    if (ok) {
      PostMessageW(hwnd, kMsgFeedbackSent, 0, 0);
    } else {
      PostMessageW(hwnd, kMsgFeedbackFailed, 0, std::make_unique<std::string>(error));
    }
  });
}

void FeedbackWnd::SetSending(bool sending) {
  sending_ = sending;
  ShowButtonBusy(save_btn_, sending, sending ? kSendingText : kSaveText);
  if (save_btn_ != nullptr) save_btn_->SetEnabled(!sending);
  // What is typed while the report travels would go with the window when it closes.
  if (feedback_edit_ != nullptr) feedback_edit_->SetReadOnly(sending);
}

void FeedbackWnd::ShowError(const std::string& text) { ShowErrorLine(error_label_, text); }

LRESULT FeedbackWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgFeedbackSent: CloseThroughRegistry(); return 0;
    case kMsgFeedbackFailed: OnSendFailed(lparam); return 0;
    default: break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void FeedbackWnd::OnSendFailed(LPARAM error_record) {
  std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(error_record));
  // The text stays, so the user can send it again.
  SetSending(false);
  ShowError(FeedbackFailedText(error != nullptr ? *error : std::string()));
}

void FeedbackWnd::CloseThroughRegistry() {
  WindowManager::CloseSlot(WindowManager::Instance()->feedback_wnd);
}

void FeedbackWnd::OnFinalMessage(HWND) {
  WindowManager* windows = WindowManager::Instance();
  if (windows->feedback_wnd == this) windows->feedback_wnd = nullptr;
}

}  // namespace ombrelwnd
