#pragma once

// Free-text feedback about the desktop client, sent to the service. The window stays while
// the report is on its way, with its button disabled; it closes once the service has it, and
// on a failure keeps the text and says in a red line why it was not sent.

#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CLabelUI;
class CRichEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The line shown when a report could not be sent.
std::string FeedbackFailedText(const std::string& error);

class FeedbackWnd : public SkinnedWindow {
 public:
  FeedbackWnd() = default;
  ~FeedbackWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "FeedbackWnd"; }
  std::string GetSkinFile() override { return "skin_feedback.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void Save();
  void SetSending(bool sending);
  void ShowError(const std::string& text);
  void OnSendFailed(LPARAM error_record);
  void CloseThroughRegistry();

  DuiLib::CRichEditUI* feedback_edit_ = nullptr;
  DuiLib::CButtonUI* save_btn_ = nullptr;
  DuiLib::CControlUI* cancel_btn_ = nullptr;
  DuiLib::CLabelUI* error_label_ = nullptr;
  bool sending_ = false;
};

}  // namespace ombrelwnd
