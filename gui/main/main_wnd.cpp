#include "gui/main/main_wnd.h"

#include <filesystem>
#include <system_error>

#include "core/model/team.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/util/log.h"
#include "gui/main/emoji_tables.h"
#include "gui/platform/button.h"
#include "gui/platform/connectivity.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

namespace {

// The input box of the open main window, for the emoji picker.
DuiLib::CRichEditUI* g_chat_input = nullptr;

// The font the code's own texts fall back to: the CJK face the setup installs.
constexpr char kDefaultFontFamily[] = "WenQuanYi Micro Hei";
constexpr int kDefaultFontSize = 15;
constexpr DWORD kLinkColour = 0xFF51BCB6;
constexpr DWORD kLinkHoverColour = 0xFF59C796;

constexpr UINT kConnectivityPeriodMs = 10000;
constexpr UINT kTrayFlashPeriodMs = 400;
constexpr unsigned kConnectTimeoutSeconds = 30;
constexpr int kRecentMessagesToSync = 20;

constexpr char kTrayTip[] = "Ombrel";

// Session list rows.
constexpr int kRowHeight = 36;
constexpr int kSpacerHeight = 10;
constexpr DWORD kHeaderColour = 0xFF12161A;
constexpr DWORD kItemColour = 0xFF627180;
constexpr DWORD kItemHotColour = 0xFFEDF1F3;
constexpr DWORD kItemSelectedColour = 0xFFE2F6F3;
constexpr int kHeaderFont = 6;
constexpr int kItemFont = 2;

// The core's events as they travel to the UI thread.
struct NumUnreadEvent {
  std::string id;
  ombrel::_NumUnread counts;
};

struct UserStatusEvent {
  std::string uid;
  ombrel::User::Status status;
};

std::string ItemName(int kind, const std::string& id) {
  if (kind == kSessionChannel) return "channelItem_" + id;
  if (kind == kSessionIm) return "imItem_" + id;
  return std::string();
}

DuiLib::CListContainerElementUI* NewRow(int height) {
  auto* row = new DuiLib::CListContainerElementUI;
  row->SetFixedHeight(height);
  return row;
}

DuiLib::CListContainerElementUI* NewHeader(const std::string& text) {
  auto* header = NewRow(kRowHeight);
  header->SetMouseEnabled(false);
  auto* line = new DuiLib::CHorizontalLayoutUI;
  auto* label = new DuiLib::CLabelUI;
  label->SetFont(kHeaderFont);
  label->SetTextColor(kHeaderColour);
  label->SetFixedWidth(110);
  label->SetPadding(RECT{12, 0, 0, 0});
  label->SetText(text);
  line->Add(label);
  header->Add(line);
  return header;
}

DuiLib::CListContainerElementUI* NewSpacer() {
  auto* spacer = NewRow(kSpacerHeight);
  spacer->SetMouseEnabled(false);
  return spacer;
}

DuiLib::CListContainerElementUI* NewItem(const std::string& name, const std::string& text) {
  auto* item = NewRow(kRowHeight);
  item->SetName(name);
  item->SetHotBkColor(kItemHotColour);
  item->SetSelectedBkColor(kItemSelectedColour);
  auto* line = new DuiLib::CHorizontalLayoutUI;
  auto* label = new DuiLib::CLabelUI;
  label->SetName(name + "_name_label_id");
  label->SetFont(kItemFont);
  label->SetTextColor(kItemColour);
  label->SetFixedWidth(190);
  label->SetPadding(RECT{18, 0, 0, 0});
  label->SetText(text);
  line->Add(label);
  item->Add(line);
  return item;
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

const char MainWnd::kTrayIconFile[] = "Ombrel.ico";
const char MainWnd::kOfflineTrayIconFile[] = "OmbrelGrey.ico";

DuiLib::CRichEditUI* MainChatInput() { return g_chat_input; }

MainWnd::MainWnd() = default;

MainWnd::~MainWnd() {
  // A window whose object goes while its native window is still there gets no final message:
  // the core must not keep pointers to it, nor the registry, nor the tray.
  DetachWindow();
  UnregisterHandlers();
  RemoveTrayIcon();
  if (g_chat_input != nullptr && g_chat_input->GetManager() == &m_PaintManager)
    g_chat_input = nullptr;
  if (WindowManager::Instance()->main_wnd == this) WindowManager::Instance()->main_wnd = nullptr;
  if (tray_menu_ != nullptr) DestroyMenu(tray_menu_);
  if (edit_menu_ != nullptr) DestroyMenu(edit_menu_);
  if (im_item_menu_ != nullptr) DestroyMenu(im_item_menu_);
  if (icon_normal_ != nullptr) DestroyIcon(icon_normal_);
  if (icon_grey_ != nullptr) DestroyIcon(icon_grey_);
}

void MainWnd::InitWindow() {
  BuildEmojiTables();

  m_PaintManager.SetDefaultFont(kDefaultFontFamily, kDefaultFontSize, false, false, false);
  m_PaintManager.SetDefaultLinkFontColor(kLinkColour);
  m_PaintManager.SetDefaultLinkHoverFontColor(kLinkHoverColour);

  core_target_.store(m_hWnd);
  RegisterHandlers();

  chat_display_ = dynamic_cast<DuiLib::CListUI*>(m_PaintManager.FindControl("chat_display"));
  g_chat_input = dynamic_cast<DuiLib::CRichEditUI*>(m_PaintManager.FindControl("chat_input"));
  session_list_ = dynamic_cast<DuiLib::CListUI*>(m_PaintManager.FindControl("sessionList"));
  highlighted_kind_ = kSessionNone;
  highlighted_id_.clear();

  members_btn_ = m_PaintManager.FindControl("members_btn");
  add_members_btn_ = m_PaintManager.FindControl("add_members_btn");
  leave_btn_ = m_PaintManager.FindControl("leave_btn");
  file_btn_ = m_PaintManager.FindControl("file_btn");
  emoji_btn_ = m_PaintManager.FindControl("emoji_btn");
  for (DuiLib::CControlUI* button : {members_btn_, add_members_btn_, leave_btn_}) {
    if (button != nullptr) button->SetVisible(false);
  }

  RefreshLists();
  BuildSessionList();
  ShowTeamName();
  ShowMyAvatar();

  SetUpTray();
  SetTimer(m_hWnd, kConnectivityTimer, kConnectivityPeriodMs);
  CreateMenus();

  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    if (chat->NumUnreadInCurrentTeam().show > 0)
      SetTimer(m_hWnd, kTrayFlashTimer, kTrayFlashPeriodMs);
  }

  if (!channels_.empty()) {
    OpenSession(channels_.front()->channel_id(), true);
    if (session_list_ != nullptr) session_list_->HomeUp();
  }

  StartDataChain();
}

void MainWnd::RegisterHandlers() {
  if (const ombrel::Director* director = ombrel::Director::DefaultDirector()) {
    // Adding does not look for an earlier registration.
    director->RemoveConnectionStateHandler(this);
    director->AddConnectionStateHandler(this);
  }
  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    chat->AddMessageHandler(this);
    chat->AddNumUnreadHandler(this);
  }
  if (const ombrel::UserManager* users = ombrel::UserManager::DefaultManager()) {
    users->AddUserStatusHandler(this);
  }
}

void MainWnd::UnregisterHandlers() {
  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    chat->RemoveMessageHandler(this);
    chat->RemoveNumUnreadHandler(this);
  }
  if (const ombrel::UserManager* users = ombrel::UserManager::DefaultManager()) {
    users->RemoveUserStatusHandler(this);
  }
  if (const ombrel::Director* director = ombrel::Director::DefaultDirector()) {
    director->RemoveConnectionStateHandler(this);
  }
}

HICON MainWnd::LoadTrayIcon(const char* file) {
  constexpr UINT kFlags = LR_LOADFROMFILE | LR_DEFAULTSIZE;
  if (HICON icon = LoadImageW(nullptr, file, IMAGE_ICON, 0, 0, kFlags)) return icon;
  // Started from another folder: the icons also ship beside the skins.
  return LoadImageW(nullptr, m_PaintManager.GetResourcePath() + "/" + file, IMAGE_ICON, 0, 0,
                    kFlags);
}

void MainWnd::SetUpTray() {
  icon_normal_ = LoadTrayIcon(kTrayIconFile);
  icon_grey_ = LoadTrayIcon(kOfflineTrayIconFile);
  icon_blank_ = LoadIconW(nullptr, nullptr);
  if (icon_normal_ == nullptr) ombrel::log_error("Cannot load the tray icon %s", kTrayIconFile);

  tray_icon_ = NOTIFYICONDATAW();
  tray_icon_.hWnd = m_hWnd;
  tray_icon_.uID = 0;
  tray_icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_icon_.uCallbackMessage = kMsgTrayIcon;
  tray_icon_.hIcon = icon_normal_;
  tray_icon_.szTip = kTrayTip;
  tray_added_ = Shell_NotifyIconW(NIM_ADD, &tray_icon_) != 0;
}

void MainWnd::RemoveTrayIcon() {
  if (!tray_added_) return;
  Shell_NotifyIconW(NIM_DELETE, &tray_icon_);
  tray_added_ = false;
}

HICON MainWnd::SteadyIcon() const {
  return online_ || icon_grey_ == nullptr ? icon_normal_ : icon_grey_;
}

void MainWnd::SetTrayIcon(HICON icon) {
  tray_icon_.hIcon = icon;
  // Only the icon changes: the tip and callback stay, and no earlier balloon is repeated.
  NOTIFYICONDATAW change = tray_icon_;
  change.uFlags = NIF_ICON;
  Shell_NotifyIconW(NIM_MODIFY, &change);
}

void MainWnd::UpdateTrayFlash() {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  const bool unread = chat != nullptr && chat->NumUnreadInCurrentTeam().show > 0;
  FLASHWINFO flash;
  flash.hwnd = m_hWnd;
  if (unread) {
    SetTimer(m_hWnd, kTrayFlashTimer, kTrayFlashPeriodMs);
    flash.dwFlags = FLASHW_TRAY;
    flash.uCount = 3;
    flash.dwTimeout = kTrayFlashPeriodMs;
  } else {
    KillTimer(m_hWnd, kTrayFlashTimer);
    SetTrayIcon(SteadyIcon());
    flash.dwFlags = FLASHW_STOP;
  }
  FlashWindowEx(&flash);
}

void MainWnd::CreateMenus() {
  tray_menu_ = CreatePopupMenu();
  AppendMenuW(tray_menu_, MF_STRING, kCmdFeedback, "意见反馈");
  AppendMenuW(tray_menu_, MF_STRING, kCmdQuit, "退出Ombrel");
  edit_menu_ = CreatePopupMenu();
  AppendMenuW(edit_menu_, MF_STRING, kCmdCopy, "复制");
  AppendMenuW(edit_menu_, MF_STRING, kCmdCut, "剪切");
  AppendMenuW(edit_menu_, MF_STRING, kCmdPaste, "粘贴");
  im_item_menu_ = CreatePopupMenu();
  AppendMenuW(im_item_menu_, MF_STRING, kCmdCloseIm, "关闭私聊");
}

void MainWnd::StartDataChain() {
  const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager();
  if (channels == nullptr) return;
  // The callbacks run on core threads after this window may have gone: they keep its handle,
  // which then simply drops the message. Each step goes on only when the one before worked;
  // the window re-reads the cache at the end, so the lists they get are not kept.
  const HWND hwnd = m_hWnd;
  ombrel::log("updating channels");
  channels->GetChannels(false, [hwnd](bool ok, const std::string&, auto) {
    const ombrel::IMManager* ims = ombrel::IMManager::DefaultManager();
    if (!ok || ims == nullptr) return;
    ombrel::log("updating IMs");
    ims->GetIMs([hwnd](bool ok, const std::string&, auto) {
      const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
      if (!ok || chat == nullptr) return;
      ombrel::log("syncing recent messages");
      chat->SyncRecentMessagesWithServer(
          kRecentMessagesToSync, [hwnd](bool ok, const std::string&) {
            const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
            if (!ok || chat == nullptr) return;
            ombrel::log("get num unread messages");
            chat->GetNumUnreadFromServer([hwnd](bool ok, const std::string&) {
              if (ok) PostMessageW(hwnd, kMsgDataReady, 0, 0);
            });
          });
    });
  });
}

void MainWnd::RefreshLists() {
  channels_.clear();
  ims_.clear();
  groups_.clear();
  if (const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager()) {
    channels_ = channels->FetchChannelsFromCache(ombrel::Channel::kTypePublic, true, false);
    groups_ = channels->FetchChannelsFromCache(ombrel::Channel::kTypePrivate, true, false);
  }
  if (const ombrel::IMManager* ims = ombrel::IMManager::DefaultManager()) {
    ims_ = ims->FetchImsFromCache();
  }
}

void MainWnd::BuildSessionList() {
  if (session_list_ == nullptr) return;
  session_list_->RemoveAll();
  session_list_->Add(NewHeader("频道"));
  for (const auto& channel : channels_) {
    session_list_->Add(
        NewItem(ItemName(kSessionChannel, channel->channel_id()), "#" + channel->channel_name()));
  }
  session_list_->Add(NewSpacer());
  session_list_->Add(NewHeader("私聊"));
  const ombrel::UserManager* users = ombrel::UserManager::DefaultManager();
  for (const auto& im : ims_) {
    // A conversation whose partner is not known yet has nothing to show.
    std::unique_ptr<ombrel::User> user =
        users != nullptr ? users->FetchUserFromCacheByUid(im->to_uid()) : nullptr;
    if (user == nullptr) continue;
    session_list_->Add(NewItem(ItemName(kSessionIm, im->im_id()), user->display_name()));
  }
  session_list_->Add(NewSpacer());
  session_list_->Add(NewHeader("群组"));
  for (const auto& group : groups_) {
    session_list_->Add(
        NewItem(ItemName(kSessionChannel, group->channel_id()), group->channel_name()));
  }
}

int MainWnd::IndexOfSession(const std::string& id) const {
  if (session_list_ == nullptr || id.empty()) return -1;
  // Looked up among the rows actually built, so a conversation without a row is never
  // mistaken for the one after it.
  for (int kind : {kSessionChannel, kSessionIm}) {
    const std::string name = ItemName(kind, id);
    for (int i = 0; i < session_list_->GetCount(); ++i) {
      if (session_list_->GetItemAt(i)->GetName() == name) return i;
    }
  }
  return -1;
}

void MainWnd::OpenSession(const std::string& id, bool scroll) {
  RefreshLists();
  BuildSessionList();
  const int index = IndexOfSession(id);
  if (index < 0) return;
  session_list_->SelectItem(index, false);
  if (scroll) session_list_->SetScrollPos(SIZE{0, index * 30 + 50});
}

void MainWnd::ShowTeamName() {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  DuiLib::CControlUI* label = m_PaintManager.FindControl("team_name_label");
  if (director == nullptr || director->current_team() == nullptr || label == nullptr) return;
  label->SetText(director->current_team()->team_name());
}

void MainWnd::ShowMyAvatar() {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  auto* button = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("personal_menu_btn"));
  if (director == nullptr || director->me() == nullptr || button == nullptr) return;
  const std::string header = director->me()->header_url();
  // Without a picture of their own the user keeps the skin's.
  if (header.empty()) return;
  const std::string name = SizedImageName(header, 40, 40, 1);
  const std::string path = ImageCachePath(name);
  if (FileExists(path)) button->SetNormalImage(path);
  DownloadImage(kAvatarBaseUrl + name, name, ImageLoadedPoster(m_hWnd, kMsgAvatarLoaded, button));
}

void MainWnd::OnImageLoaded(LPARAM record) {
  std::unique_ptr<ImageLoadedInfo> info(reinterpret_cast<ImageLoadedInfo*>(record));
  if (info == nullptr) return;
  // The control may have gone with a rebuilt list; then there is nothing to show it on.
  if (auto* button = dynamic_cast<DuiLib::CButtonUI*>(info->Control())) {
    button->SetNormalImage(LocalToWide(info->file_path));
  }
}

void MainWnd::OnTrayIcon(UINT mouse_message) {
  if (mouse_message == WM_RBUTTONUP) {
    POINT point;
    GetCursorPos(&point);
    SetForegroundWindow(m_hWnd);
    const UINT_PTR command =
        TrackPopupMenu(tray_menu_, TPM_RETURNCMD, point.x, point.y, 0, m_hWnd, nullptr);
    if (command == kCmdQuit) Quit();
  } else if (mouse_message == WM_LBUTTONDOWN) {
    SetForegroundWindow(m_hWnd);
    ShowWindow(true, true);
    const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
    const int index = chat != nullptr ? IndexOfSession(chat->FirstChannelHasUnreadMessage()) : -1;
    if (index >= 0) session_list_->SelectItem(index, false);
  }
}

void MainWnd::Quit() {
  WindowManager::Instance()->CloseAllWindows();
  RemoveTrayIcon();
  PostQuitMessage(0);
}

void MainWnd::OnNetworkStateChanged(bool connected) {
  if (connected == online_) return;
  online_ = connected;
  SetTrayIcon(SteadyIcon());
  if (!connected) return;
  if (const ombrel::Director* director = ombrel::Director::DefaultDirector()) {
    director->Connect(kConnectTimeoutSeconds, [](bool) {});
  }
}

bool MainWnd::OnReturnKey() {
  if (g_chat_input == nullptr || !g_chat_input->IsFocused()) return false;
  // Shift+Enter adds a line break at the end of the text; Enter alone goes on to the input
  // box, which reports it as "return".
  if (GetKeyState(static_cast<int>(VK_SHIFT)) >= 0) return false;
  g_chat_input->SetText(g_chat_input->GetText() + "\n");
  return true;
}

void MainWnd::HandleNumUnread(const std::string& channel_id, ombrel::_NumUnread counts) {
  PostMessageW(core_target_.load(), kMsgNumUnread, 0,
               std::make_unique<NumUnreadEvent>(NumUnreadEvent{channel_id, counts}));
}

void MainWnd::HandleUserStatus(const std::string& uid, ombrel::User::Status status) {
  PostMessageW(core_target_.load(), kMsgUserStatus, 0,
               std::make_unique<UserStatusEvent>(UserStatusEvent{uid, status}));
}

void MainWnd::HandleConnectionState(int state) {
  PostMessageW(core_target_.load(), kMsgConnectionState, static_cast<WPARAM>(state), 0);
}

LRESULT MainWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgDataReady:
      RefreshLists();
      BuildSessionList();
      // The rebuilt list selects the open conversation again.
      if (!current_session_id_.empty()) OpenSession(current_session_id_, false);
      break;
    case kMsgSessionsReloaded:
      RefreshLists();
      BuildSessionList();
      break;
    case kMsgAvatarLoaded:
    case kMsgThumbnailLoaded:
    case kMsgMessageImageLoaded:
      OnImageLoaded(lparam);
      break;
    case kMsgTrayIcon:
      OnTrayIcon(static_cast<UINT>(lparam));
      break;
    case kMsgNumUnread:
      delete reinterpret_cast<NumUnreadEvent*>(lparam);
      UpdateTrayFlash();
      break;
    case kMsgUserStatus:
      delete reinterpret_cast<UserStatusEvent*>(lparam);
      break;
    case kMsgConnectionState:
      // Lost or retrying: the next tick that finds the network connects again.
      if (static_cast<int>(wparam) == ConnectionStateHandler::kReconnecting ||
          static_cast<int>(wparam) == ConnectionStateHandler::kDisconnected) {
        online_ = false;
      }
      break;
    case WM_TIMER:
      if (wparam == kConnectivityTimer) {
        DWORD flags = 0;
        OnNetworkStateChanged(InternetGetConnectedState(&flags, 0) != 0);
      } else if (wparam == kTrayFlashTimer) {
        SetTrayIcon(tray_icon_.hIcon == SteadyIcon() ? icon_blank_ : SteadyIcon());
      } else if (wparam == kScrollToEndTimer) {
        if (chat_display_ != nullptr) chat_display_->EndDown();
        KillTimer(m_hWnd, kScrollToEndTimer);
      }
      break;
    case WM_KEYDOWN:
      if (wparam == VK_RETURN && OnReturnKey()) return 0;
      break;
    case WM_DESTROY:
      // However the window goes, its tray icon goes with it.
      RemoveTrayIcon();
      break;
    default:
      break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void MainWnd::Notify(DuiLib::TNotifyUI& msg) {
  if (msg.sType == "click" && msg.pSender != nullptr &&
      msg.pSender->GetName() == "customCloseBtn") {
    // Out of the way but still on the taskbar, so the user can always get it back.
    ::ShowWindow(m_hWnd, SW_SHOWMINIMIZED);
  }
  SkinnedWindow::Notify(msg);
}

void MainWnd::OnFinalMessage(HWND hwnd) {
  UnregisterHandlers();
  RemoveTrayIcon();
  if (g_chat_input != nullptr && g_chat_input->GetManager() == &m_PaintManager)
    g_chat_input = nullptr;
  if (WindowManager::Instance()->main_wnd == this) WindowManager::Instance()->main_wnd = nullptr;
  SkinnedWindow::OnFinalMessage(hwnd);
}

}  // namespace ombrelwnd
