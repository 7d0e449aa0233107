#pragma once

// The main window: the team's conversations on the left ("sessionList"), the open
// conversation's messages ("chat_display") and the input box ("chat_input") on the right. It
// owns the tray icon with its menu, the context menus and three timers, and it is the core's
// handler of messages, unread counters, presence and the connection state. The core calls
// those handlers on its own threads; they only hand the event over to the window's handle,
// and everything else runs on the UI thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/session/handlers.h"
#include "gui/platform/menu.h"
#include "gui/platform/tray.h"
#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CListUI;
class CRichEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// Timers of the main window.
constexpr UINT_PTR kConnectivityTimer = 0x40E;  // every 10 s: is the network there?
constexpr UINT_PTR kTrayFlashTimer = 0x410;     // every 400 ms while something is unread
constexpr UINT_PTR kScrollToEndTimer = 0x411;   // once, 40 ms after messages were added

// Commands of the main window's popup menus.
constexpr UINT_PTR kCmdFeedback = 0x408;
constexpr UINT_PTR kCmdQuit = 0x409;
constexpr UINT_PTR kCmdCloseIm = 0x420;
constexpr UINT_PTR kCmdCopy = 0x423;
constexpr UINT_PTR kCmdPaste = 0x424;
constexpr UINT_PTR kCmdCut = 0x425;

// Kinds of conversation in the session list.
constexpr int kSessionNone = 0;
constexpr int kSessionChannel = 1;  // a public channel or a private group
constexpr int kSessionIm = 2;

class MainWnd : public SkinnedWindow,
                public ombrel::MessageHandler,
                public ombrel::NumUnreadHandler,
                public ombrel::UserStatusHandler,
                public ombrel::ConnectionStateHandler {
 public:
  MainWnd();
  ~MainWnd() override;

  // The tray icon's file names; each is looked for in the current folder first, then beside
  // the skins.
  static const char kTrayIconFile[];
  static const char kOfflineTrayIconFile[];

  // The session list. RefreshLists re-reads the channels, IMs and private groups from the
  // cache; BuildSessionList lays the list out again from them.
  void RefreshLists();
  void BuildSessionList();
  // Rebuilds the list from the cache and selects the conversation (without taking the focus),
  // scrolling it into view when asked. A conversation that is not listed selects nothing.
  void OpenSession(const std::string& id, bool scroll);
  // The list row of a conversation, or -1.
  int IndexOfSession(const std::string& id) const;
  // The head: the team's name and the signed-in user's avatar.
  void ShowTeamName();
  void ShowMyAvatar();

  // Closes every window of the program, takes the tray icon away and ends every loop.
  void Quit();

  // What the tray shows now: the icon and whether the network was there at the last look.
  HICON TrayIcon() const { return tray_icon_.hIcon; }
  bool IsOnline() const { return online_; }

  // The core's events; called on core threads.
  void HandleNumUnread(const std::string& channel_id, ombrel::_NumUnread counts) override;
  void HandleUserStatus(const std::string& uid, ombrel::User::Status status) override;
  void HandleConnectionState(int state) override;

 protected:
  const char* GetWindowClassName() const override { return "MainWindow"; }
  std::string GetSkinFile() override { return "skin_main_wnd.xml"; }
  void InitWindow() override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;
  void Notify(DuiLib::TNotifyUI& msg) override;

 private:
  void RegisterHandlers();
  void UnregisterHandlers();
  void SetUpTray();
  void RemoveTrayIcon();
  HICON LoadTrayIcon(const char* file);
  void CreateMenus();
  void StartDataChain();
  // The icon the tray shows when it is not blinking: the normal one, or the grey one offline.
  HICON SteadyIcon() const;
  void SetTrayIcon(HICON icon);
  void UpdateTrayFlash();
  void OnTrayIcon(UINT mouse_message);
  void OnNetworkStateChanged(bool connected);
  void OnImageLoaded(LPARAM record);
  // Enter in the input box; false when the key is not for it.
  bool OnReturnKey();

  std::vector<std::unique_ptr<ombrel::Channel>> channels_;
  std::vector<std::unique_ptr<ombrel::IM>> ims_;
  std::vector<std::unique_ptr<ombrel::Channel>> groups_;
  DuiLib::CListUI* chat_display_ = nullptr;
  DuiLib::CListUI* session_list_ = nullptr;
  HMENU tray_menu_ = nullptr;
  NOTIFYICONDATAW tray_icon_;
  bool tray_added_ = false;
  HMENU im_item_menu_ = nullptr;
  HMENU edit_menu_ = nullptr;
  HICON icon_normal_ = nullptr;
  HICON icon_blank_ = nullptr;
  HICON icon_grey_ = nullptr;
  std::string current_session_id_;
  DuiLib::CControlUI* members_btn_ = nullptr;
  DuiLib::CControlUI* add_members_btn_ = nullptr;
  DuiLib::CControlUI* leave_btn_ = nullptr;
  DuiLib::CControlUI* emoji_btn_ = nullptr;
  DuiLib::CControlUI* file_btn_ = nullptr;
  int highlighted_kind_ = kSessionNone;
  std::string highlighted_id_;
  // The network as the connectivity timer last acted on it; cleared when the core reports a
  // lost connection, so that the next tick that finds the network reconnects.
  bool online_ = true;
  // The window's handle for the core's threads, which must not read the window object's own
  // (it changes on the UI thread while the window goes).
  std::atomic<HWND> core_target_{nullptr};
};

// The main window's input box while the main window is open (the emoji picker writes into
// it), else null. UI thread only.
DuiLib::CRichEditUI* MainChatInput();

}  // namespace ombrelwnd
