#pragma once

// The main window's three popup menus: the team menu, the personal menu and the menu that opens
// a direct conversation or a channel. Each click of their button makes a new menu on the heap
// that shows at the click point, hands an item's click to the main window (which carries out
// the command) and closes on an item or as soon as it loses the focus; the object frees itself
// once its window has gone. UI thread only.

#include <string>

#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

// Made only with new: the menu frees itself.
class PopupMenuWnd : public SkinnedWindow {
 public:
  // Shows the menu with its top-left corner at `point` (client coordinates of owner's window),
  // owned by that window; item clicks go to `owner`. Returns at once. With a null owner nothing
  // shows and the menu is freed at once.
  void ShowMenuAt(DuiLib::CPaintManagerUI* owner, POINT point);

 protected:
  virtual const char* WindowText() const = 0;

  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

  DuiLib::CPaintManagerUI* owner_ = nullptr;
};

class TeamMenuWnd : public PopupMenuWnd {
 protected:
  const char* GetWindowClassName() const override { return "TeamMenuWnd"; }
  std::string GetSkinFile() override { return "skin_team_menu.xml"; }
  const char* WindowText() const override { return "TeamMenuWnd"; }
  // Greys out what the signed-in member may not use.
  void InitWindow() override;
};

class PersonalMenuWnd : public PopupMenuWnd {
 protected:
  const char* GetWindowClassName() const override { return "PersonalMenuWnd"; }
  std::string GetSkinFile() override { return "skin_personal_menu.xml"; }
  const char* WindowText() const override { return "个人设置"; }
};

class ImOrChannelMenuWnd : public PopupMenuWnd {
 protected:
  const char* GetWindowClassName() const override { return "ImOrChannelMenuWnd"; }
  std::string GetSkinFile() override { return "skin_open_im_or_channel.xml"; }
  const char* WindowText() const override { return "TeamMenuWnd"; }
};

// The team menu's rule: the service settings need the team permission to configure services,
// the team's administration and invitations need the administrator role.
constexpr int kRoleTeamAdmin = 4;
constexpr DWORD kMenuDisabledTextColour = 0xFFBABABA;

}  // namespace ombrelwnd
