#pragma once

// The first window: the user types the subdomain of a team; when the service knows the team,
// this window closes and the sign-in window runs for it. The field starts with the subdomain of
// the team used last. On opening, the window also asks for the newest client version and shows
// the new-version window when there is a newer one.

#include <cstdint>
#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// A newer client version, as the version check found it.
struct VersionInfo {
  int64_t version_code = 0;
  std::string download_path;
  std::string description;
};

// The version this client counts as: a version code above it is newer.
constexpr int64_t kThisClientVersionCode = 3;

// The subdomain to look up: `typed` without surrounding white space, or "" when what is left is
// not one DNS label.
std::string SubdomainToLookUp(const std::string& typed);

class SubdomainWnd : public SkinnedWindow {
 public:
  SubdomainWnd() = default;
  ~SubdomainWnd() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "SubdomainWnd"; }
  std::string GetSkinFile() override { return "skin_domain_wnd.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void ShowDomainSuffix();
  void OnContinue();
  void SetChecking(bool checking);
  void RunSignIn(LPARAM team_record);
  void RunNewVersion(LPARAM version_record);

  DuiLib::CEditUI* subdomain_edit = nullptr;
  DuiLib::CButtonUI* continue_btn = nullptr;
  // A lookup is under way: Enter or a click does not start another.
  bool checking_ = false;
};

}  // namespace ombrelwnd
