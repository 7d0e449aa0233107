#pragma once

// Creates a public channel (kind 1) or a private group (kind 2) from a name and an optional
// topic. While the service answers, the save button is busy and further clicks send nothing.
// A created channel closes the window and opens in the main window; a refusal keeps the window
// and what was typed, and says why under the fields.

#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CEditUI;
class CLabelUI;
class CRichEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The window's title by kind; empty for a kind that is neither.
const char* CreateChannelTitle(int kind);

// What the user reads when the service refused the creation, from the core's error text (an
// error name of the service, or the transport's failure).
std::string CreateChannelErrorText(const std::string& error);

class CreateChannelWnd : public SkinnedWindow {
 public:
  static const char kNamePlaceholder[];
  static const char kTopicPlaceholder[];

  explicit CreateChannelWnd(int kind) : kind_(kind) {}
  ~CreateChannelWnd() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "CreateChannelWnd"; }
  std::string GetSkinFile() override { return "skin_create_channel.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void Save();
  void SetSaving(bool saving);
  void ShowError(const std::string& text);
  void OnCreated(LPARAM channel_record);
  void OnCreateFailed(LPARAM error_record);

  int kind_ = 0;
  DuiLib::CControlUI* window_title_ = nullptr;
  DuiLib::CControlUI* close_btn_ = nullptr;
  DuiLib::CControlUI* description_ = nullptr;
  DuiLib::CEditUI* name_edit_ = nullptr;
  DuiLib::CRichEditUI* topic_edit_ = nullptr;
  DuiLib::CButtonUI* save_btn_ = nullptr;
  DuiLib::CLabelUI* error_label_ = nullptr;
  // A creation request is under way: the save button sends no other.
  bool saving_ = false;
};

}  // namespace ombrelwnd
