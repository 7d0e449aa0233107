#pragma once

// Tells of a newer client version: its description, and a button that opens its download
// link (as often as it is clicked); the window closes with its cancel or close button.

#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
}  // namespace DuiLib

namespace ombrelwnd {

class UpdateWnd : public SkinnedWindow {
 public:
  UpdateWnd(const std::string& description, std::string download_path)
      : description(description), download_path(std::move(download_path)) {}
  ~UpdateWnd() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "UpdateWnd"; }
  std::string GetSkinFile() override { return "skin_new_version.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;

 private:
  DuiLib::CButtonUI* update_btn = nullptr;
  DuiLib::CButtonUI* cancel_btn = nullptr;
  DuiLib::CControlUI* description_edit = nullptr;
  std::string description;
  std::string download_path;
};

}  // namespace ombrelwnd
