#include "gui/main/main_wnd.h"

#include "core/model/team.h"
#include "core/model/user.h"
#include "core/net/url_utils.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "gui/dialogs/request_errors.h"
#include "gui/dialogs/view_files_wnd.h"
#include "gui/main/emoji_picker_wnd.h"
#include "gui/main/emoji_tables.h"
#include "gui/main/menu_wnds.h"
#include "gui/main/message_markup.h"
#include "gui/platform/button.h"
#include "gui/platform/connectivity.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/text.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/shown_text.h"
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
constexpr int kRecentMessagesToSync = 20;

// Pages of the team's web site, by the popup menu item that opens them.
struct WebPageItem {
  const char* item;
  const char* path;
};
constexpr WebPageItem kWebPages[] = {
    {"menu_config_service", "/services"},        {"menu_config_team", "/admin"},
    {"menu_invite_members", "/admin/invites"},   {"menu_homepage", "/dashboard"},
    {"menu_account_config", "/account/setting"},
};

// Popup menu items that open a window as the main window's own buttons do.
struct WindowItem {
  const char* item;
  void (*open)();
};
constexpr WindowItem kWindowItems[] = {
    {"menu_open_im", [] { WindowManager::Instance()->ShowOpenImWnd(); }},
    {"menu_join_channel",
     [] { WindowManager::Instance()->ShowJoinChannelWnd(ombrel::Channel::kTypePublic); }},
    {"menu_create_group",
     [] { WindowManager::Instance()->ShowJoinChannelWnd(ombrel::Channel::kTypePrivate); }},
};

}  // namespace

const char MainWnd::kTrayIconFile[] = "Ombrel.ico";
const char MainWnd::kOfflineTrayIconFile[] = "OmbrelGrey.ico";

DuiLib::CRichEditUI* MainChatInput() { return g_chat_input; }

std::string TeamWebPageUrl(const std::string& subdomain, const std::string& path) {
  return "https://" + subdomain + "." + ombrel::kServiceDomain + path;
}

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
  send_status_ = dynamic_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl("send_status_label"));
  highlighted_kind_ = kSessionNone;
  highlighted_id_.clear();

  members_btn_ = m_PaintManager.FindControl("members_btn");
  add_members_btn_ = m_PaintManager.FindControl("add_members_btn");
  leave_btn_ = m_PaintManager.FindControl("leave_btn");
  file_btn_ = m_PaintManager.FindControl("file_btn");
  emoji_btn_ = m_PaintManager.FindControl("emoji_btn");
  ShowSessionButtons(kSessionNone);
  ShowSendStatus(std::string());

  RefreshLists();
  BuildSessionList();
  ShowTeamName();
  ShowMyAvatar();

  SetUpTray();
  SetTimer(m_hWnd, kConnectivityTimer, kConnectivityPeriodMs);
  CreateMenus();

  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    tray_flashing_ = chat->NumUnreadInCurrentTeam().show > 0;
    if (tray_flashing_) SetTimer(m_hWnd, kTrayFlashTimer, kTrayFlashPeriodMs);
  }

  if (!channels_.empty()) {
    SelectListedSession(channels_.front()->channel_id(), false);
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

void MainWnd::CreateMenus() {
  tray_menu_ = CreatePopupMenu();
  for (const DuiLib::PopupMenuItem& item : TrayMenuItems())
    AppendMenuW(tray_menu_, MF_STRING, item.id, item.text.c_str());
  edit_menu_ = CreatePopupMenu();
  AppendMenuW(edit_menu_, MF_STRING, kCmdCopy, "复制");
  AppendMenuW(edit_menu_, MF_STRING, kCmdCut, "剪切");
  AppendMenuW(edit_menu_, MF_STRING, kCmdPaste, "粘贴");
  im_item_menu_ = CreatePopupMenu();
  AppendMenuW(im_item_menu_, MF_STRING, kCmdCloseIm, "关闭私聊");
}

namespace {

// A failed step of the start-up chain ends it and tells the window why.
void PostDataChainFailed(HWND hwnd, const std::string& error) {
  PostMessageW(hwnd, kMsgDataChainFailed, 0, std::make_unique<std::string>(error));
}

}  // namespace

std::string DataChainFailedText(const std::string& error) {
  return "加载团队数据失败：" + RequestErrorWords(error);
}

void MainWnd::StartDataChain() {
  std::weak_ptr<ombrel::Director> session = ombrel::Director::DefaultSession();
  const std::shared_ptr<ombrel::Director> director = session.lock();
  const ombrel::ChannelManager* channels = director ? director->channel_manager() : nullptr;
  if (channels == nullptr) return;
  ShowDataChainFailed(std::string());
  // The callbacks run on core threads after this window may have gone: they keep its handle,
  // which then simply drops the message, and a weak reference to the session they were made
  // for: once that has gone (replaced or ended), the chain stops. Each step goes on only when
  // the one before worked; the window re-reads the cache at the end, so the lists they get are
  // not kept.
  const HWND hwnd = m_hWnd;
  ombrel::log("updating channels");
  channels->GetChannels(false, [hwnd, session](bool ok, const std::string& error, auto) {
    const std::shared_ptr<ombrel::Director> director = session.lock();
    const ombrel::IMManager* ims = director ? director->im_manager() : nullptr;
    if (ims == nullptr) return;
    if (!ok) return PostDataChainFailed(hwnd, error);
    ombrel::log("updating IMs");
    ims->GetIMs([hwnd, session](bool ok, const std::string& error, auto) {
      const std::shared_ptr<ombrel::Director> director = session.lock();
      const ombrel::ChatManager* chat = director ? director->chat_manager() : nullptr;
      if (chat == nullptr) return;
      if (!ok) return PostDataChainFailed(hwnd, error);
      ombrel::log("syncing recent messages");
      chat->SyncRecentMessagesWithServer(
          kRecentMessagesToSync, [hwnd, session](bool ok, const std::string& error) {
            const std::shared_ptr<ombrel::Director> director = session.lock();
            const ombrel::ChatManager* chat = director ? director->chat_manager() : nullptr;
            if (chat == nullptr) return;
            if (!ok) return PostDataChainFailed(hwnd, error);
            ombrel::log("get num unread messages");
            chat->GetNumUnreadFromServer([hwnd, session](bool ok, const std::string& error) {
              if (session.expired()) return;
              if (ok) {
                PostMessageW(hwnd, kMsgDataReady, 0, 0);
              } else {
                PostDataChainFailed(hwnd, error);
              }
            });
          });
    });
  });
}

void MainWnd::OnDataChainFailed(LPARAM error_record) {
  std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(error_record));
  ShowDataChainFailed(DataChainFailedText(error != nullptr ? *error : std::string()));
}

void MainWnd::ShowDataChainFailed(const std::string& text) {
  // The bar's button ("reload_data_btn") starts the chain over.
  if (DuiLib::CControlUI* label = m_PaintManager.FindControl("load_failed_label")) {
    label->SetText(text);
  }
  if (DuiLib::CControlUI* bar = m_PaintManager.FindControl("load_failed_bar")) {
    bar->SetVisible(!text.empty());
  }
}

void MainWnd::ShowTeamName() {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  DuiLib::CControlUI* label = m_PaintManager.FindControl("team_name_label");
  if (director == nullptr || director->current_team() == nullptr || label == nullptr) return;
  label->SetText(ShownText(director->current_team()->team_name(), ShownField::kName));
}

void MainWnd::ShowMyAvatar() {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  auto* button = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("personal_menu_btn"));
  if (director == nullptr || director->me() == nullptr || button == nullptr) return;
  // Without a picture of their own the user keeps the skin's.
  ShowAvatar({m_hWnd, kMsgAvatarLoaded}, button, director->me()->header_url(), std::string());
}

bool MainWnd::OnReturnKey() {
  if (g_chat_input == nullptr || !g_chat_input->IsFocused()) return false;
  // Shift+Enter adds a line break at the end of the text; Enter alone goes on to the input
  // box, which reports it as "return" and so sends.
  if (GetKeyState(static_cast<int>(VK_SHIFT)) >= 0) return false;
  g_chat_input->SetText(g_chat_input->GetText() + "\n");
  return true;
}

LRESULT MainWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (OnCoreEvent(msg, wparam, lparam)) return SkinnedWindow::HandleMessage(msg, wparam, 0);
  switch (msg) {
    case kMsgDataReady:
      RefreshLists();
      BuildSessionList();
      // The open conversation shows what the chain synced; on a first start, with nothing
      // cached before, the first channel opens now that it is known.
      if (!current_session_id_.empty()) {
        LoadMessages(current_session_id_);
      } else if (!channels_.empty()) {
        SelectListedSession(channels_.front()->channel_id(), false);
        if (session_list_ != nullptr) session_list_->HomeUp();
      }
      break;
    case kMsgDataChainFailed:
      OnDataChainFailed(lparam);
      lparam = 0;
      break;
    case kMsgMessagePage:
      OnMessagePage(std::unique_ptr<MessagePage>(reinterpret_cast<MessagePage*>(lparam)));
      lparam = 0;
      break;
    case kMsgSessionsReloaded:
      // The rows change; the open conversation stays as it is.
      RefreshLists();
      BuildSessionList();
      break;
    case kMsgUnlistedReloadEnded: OnUnlistedChannelReloadEnded(); break;
    case kMsgAvatarLoaded:
    case kMsgThumbnailLoaded:
    case kMsgMessageImageLoaded:
      ApplyImageLoaded(m_hWnd, msg, lparam);
      lparam = 0;
      break;
    case kMsgTrayIcon: OnTrayIcon(static_cast<UINT>(lparam)); break;
    case WM_COMMAND: OnTrayCommand(static_cast<UINT_PTR>(wparam)); break;
    case WM_TIMER:
      if (wparam == kConnectivityTimer) {
        DWORD flags = 0;
        OnNetworkStateChanged(InternetGetConnectedState(&flags, 0) != 0);
      } else if (wparam == kTrayFlashTimer) {
        OnTrayFlashTick();
      } else if (wparam == kScrollToEndTimer) {
        // Unless the user has scrolled away since.
        if (chat_display_ != nullptr && follow_newest_) chat_display_->EndDown();
        KillTimer(m_hWnd, kScrollToEndTimer);
      }
      break;
    case WM_LBUTTONDOWN: double_click_ = false; break;
    case WM_LBUTTONDBLCLK: double_click_ = true; break;
    case WM_KEYDOWN:
      if (wparam == VK_RETURN && OnReturnKey()) return 0;
      break;
    case WM_SHOWWINDOW:
      // Sent just before the window shows or hides; it is in view once it is active.
      if (wparam == 0) {
        in_view_ = false;
      } else {
        FollowView();
      }
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      // Active again, or left for another program's window or one of this program's own.
      FollowView();
      break;
    case WM_SIZE:
      // Minimised, or restored (or resized) while shown.
      if (wparam == SIZE_MINIMIZED) in_view_ = false;
      FollowView();
      if (wparam != SIZE_MINIMIZED) return ResizeKeepingViewPlace(msg, wparam, lparam);
      break;
    case WM_DESTROY:
      // However the window goes, its tray icon goes with it.
      RemoveTrayIcon();
      break;
    default: break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void MainWnd::Notify(DuiLib::TNotifyUI& msg) {
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "itemselect" && msg.pSender == session_list_ && session_list_ != nullptr) {
    int kind = kSessionNone;
    std::string id;
    DuiLib::CControlUI* item = session_list_->GetItemAt(static_cast<int>(msg.wParam));
    // A rebuilt list selects the open conversation again, which opens nothing anew.
    if (item != nullptr && ParseSessionItemName(item->GetName(), &kind, &id) &&
        id != current_session_id_) {
      SelectSession(kind, id);
    }
  } else if (msg.sType == "scroll" && msg.pSender == chat_display_ && chat_display_ != nullptr) {
    OnMessageViewScrolled();
  } else if (msg.sType == "link") {
    if (auto* text = dynamic_cast<DuiLib::CTextUI*>(msg.pSender)) {
      OpenMessageLink(text->GetLinkContent(static_cast<int>(msg.wParam)));
    }
  } else if (msg.sType == "return" && msg.pSender == g_chat_input && g_chat_input != nullptr) {
    SendChatInput();
  } else if (msg.sType == "textchanged" && msg.pSender == g_chat_input && g_chat_input != nullptr) {
    OnChatInputEdited();
  } else if (msg.sType == "itemrclick") {
    OnImItemMenu(msg.pSender, msg.ptMouse);
  } else if (msg.sType == "click") {
    if (name == "customCloseBtn") {
      CloseToTray();
    } else if (name == "send_message_btn") {
      SendChatInput();
    } else if (name == "leave_btn") {
      // The first click of a double click left the conversation; the second would leave the
      // one shown after it.
      if (!double_click_) LeaveCurrentChannel();
    } else if (name == "screenshot_btn") {
      CopyScreenToClipboard();
    } else if (name == "emoji_btn" && emoji_btn_ != nullptr) {
      // The picker stands right above the button, centred on its left edge.
      POINT corner{emoji_btn_->GetPos().left, emoji_btn_->GetPos().top};
      ClientToScreen(m_hWnd, &corner);
      WindowManager::Instance()->ShowSelectEmojiWnd(
          current_session_id_, static_cast<int>(corner.x) - SelectEmojiWnd::kWidth / 2,
          static_cast<int>(corner.y) - SelectEmojiWnd::kHeight);
    } else if (name == "upload_btn") {
      ChooseFileToUpload();
    } else if (name == "file_btn" && !current_session_id_.empty()) {
      // The panel lies over the window's right edge, as tall as the window.
      RECT frame{};
      GetWindowRect(m_hWnd, &frame);
      WindowManager::Instance()->ShowViewFilesWnd(
          current_session_id_, static_cast<int>(frame.right) - ViewFilesWnd::kWidth,
          static_cast<int>(frame.top), static_cast<int>(frame.bottom - frame.top),
          KindOfSession(current_session_id_) == kSessionChannel ? 1 : 2);
    } else if (name == "reload_data_btn") {
      StartDataChain();
    } else if (name == "add_channel_btn") {
      WindowManager::Instance()->ShowJoinChannelWnd(ombrel::Channel::kTypePublic);
    } else if (name == "add_group_btn") {
      WindowManager::Instance()->ShowJoinChannelWnd(ombrel::Channel::kTypePrivate);
    } else if (name == "open_im_btn") {
      WindowManager::Instance()->ShowOpenImWnd();
    } else if (name == "members_btn") {
      if (KindOfSession(current_session_id_) == kSessionChannel)
        WindowManager::Instance()->ShowViewMembersWnd(current_session_id_);
    } else if (name == "add_members_btn") {
      if (KindOfSession(current_session_id_) == kSessionChannel)
        WindowManager::Instance()->ShowAddMembersWnd(current_session_id_);
    } else if (name == "team_menu_btn") {
      (new TeamMenuWnd())->ShowMenuAt(&m_PaintManager, msg.ptMouse);
    } else if (name == "personal_menu_btn") {
      (new PersonalMenuWnd())->ShowMenuAt(&m_PaintManager, msg.ptMouse);
    } else if (name == "im_or_channel_btn") {
      (new ImOrChannelMenuWnd())->ShowMenuAt(&m_PaintManager, msg.ptMouse);
    }
  } else if (msg.sType == "itemclick") {
    for (const WebPageItem& page : kWebPages) {
      if (name == page.item) OpenWebPage(page.path);
    }
    for (const WindowItem& window : kWindowItems) {
      if (name == window.item) window.open();
    }
  } else if (msg.sType == "richedit_click" && msg.pSender == g_chat_input &&
             g_chat_input != nullptr) {
    OnInputMenu(msg.ptMouse);
  }
  SkinnedWindow::Notify(msg);
}

void MainWnd::ChooseFileToUpload() {
  if (current_session_id_.empty()) return;
  // UTF-8 bytes: room for a long path in any script.
  char path[4096] = "";
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof(chooser);
  chooser.lpstrFilter = "所有文件\0*.*\0";
  chooser.nFilterIndex = 1;
  chooser.lpstrFile = path;
  chooser.nMaxFile = sizeof(path);
  // The upload window reads the file by its full path: the program's folder stays its own.
  chooser.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&chooser)) return;
  const int kind = KindOfSession(current_session_id_) == kSessionChannel ? 1 : 2;
  WindowManager::Instance()->ShowUploadFileWnd(current_session_id_, WideToLocal(path), kind);
}

void MainWnd::OnImItemMenu(DuiLib::CControlUI* item, POINT point) {
  int kind = kSessionNone;
  std::string id;
  // Only direct conversations have a menu.
  if (item == nullptr || !ParseSessionItemName(item->GetName(), &kind, &id) || kind != kSessionIm)
    return;
  ClientToScreen(m_hWnd, &point);
  if (TrackPopupMenu(im_item_menu_, TPM_RETURNCMD, point.x, point.y, 0, m_hWnd, nullptr) ==
      kCmdCloseIm) {
    CloseIm(id);
  }
}

void MainWnd::OnInputMenu(POINT point) {
  ClientToScreen(m_hWnd, &point);
  const UINT_PTR command =
      TrackPopupMenu(edit_menu_, TPM_RETURNCMD, point.x, point.y, 0, m_hWnd, nullptr);
  if (g_chat_input == nullptr) return;
  if (command == kCmdCopy) g_chat_input->Copy();
  if (command == kCmdPaste) g_chat_input->Paste();
  if (command == kCmdCut) g_chat_input->Cut();
}

void MainWnd::ShowNoSession() {
  current_session_id_.clear();
  highlighted_kind_ = kSessionNone;
  highlighted_id_.clear();
  ClearMessageView();
  if (DuiLib::CControlUI* title = m_PaintManager.FindControl("title_label")) {
    title->SetText(kNoSessionText);
  }
  ShowSessionButtons(kSessionNone);
  // With nowhere to send to, the input box takes nothing.
  if (DuiLib::CRichEditUI* input = MainChatInput()) input->SetEnabled(false);
}

void MainWnd::OpenFirstChannel() {
  if (channels_.empty()) {
    // Nothing left to open: the list is rebuilt and the view is emptied.
    BuildSessionList();
    ShowNoSession();
    return;
  }
  ReopenSession(channels_.front()->channel_id());
  if (session_list_ != nullptr) session_list_->HomeUp();
}

std::string RemovalFailedText(const std::string& action, const std::string& error) {
  return action + "失败：" + RequestErrorWords(error);
}

std::function<void(bool, const std::string&)> MainWnd::RemovalAnswer(const std::string& id,
                                                                     const char* action) {
  // The callback keeps the window's handle only: an answer after the window has gone is
  // dropped.
  return [hwnd = m_hWnd, id, action](bool ok, const std::string& error) {
    DuiLib::PostTask(hwnd, [id, action, ok, error] {
      if (MainWnd* main = WindowManager::Instance()->main_wnd) {
        main->OnRemovalAnswered(id, action, ok, error);
      }
    });
  };
}

void MainWnd::LeaveCurrentChannel() {
  const std::string id = current_session_id_;
  if (KindOfSession(id) != kSessionChannel) return;
  const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager();
  if (channels == nullptr || !removals_pending_.insert(id).second) return;
  // The row goes once the service has let the user go; until then it stays, and a refusal
  // keeps it.
  channels->LeaveChannel(
      id, RemovalAnswer(id, IsPublicChannel(id) ? kLeaveChannelAction : kLeaveGroupAction));
  if (leave_btn_ != nullptr) leave_btn_->SetEnabled(false);
}

void MainWnd::CloseIm(const std::string& im_id) {
  if (im_id.empty()) return;
  const ombrel::IMManager* ims = ombrel::IMManager::DefaultManager();
  if (ims == nullptr || !removals_pending_.insert(im_id).second) return;
  // As for leaving: the row goes once the service has closed the conversation.
  ims->CloseIM(im_id, RemovalAnswer(im_id, kCloseImAction));
}

void MainWnd::OnRemovalAnswered(const std::string& id, const char* action, bool ok,
                                const std::string& error) {
  removals_pending_.erase(id);
  if (leave_btn_ != nullptr && id == current_session_id_) leave_btn_->SetEnabled(true);
  const int kind = KindOfSession(id);
  // A request made twice: the row went with the first answer.
  if (kind == kSessionNone) return;
  if (!ok) {
    ombrel::log_error("%s %s failed: %s", action, id.c_str(), error.c_str());
    MessageBoxW(m_hWnd, RemovalFailedText(action, error).c_str(), action, MB_OK);
    return;
  }
  if (kind == kSessionIm) {
    std::erase_if(ims_, [&id](const auto& im) { return im->im_id() == id; });
    kinds_.erase(id);
    RemoveListedIm(id);
    // The open conversation closed: the first channel takes its place. Otherwise the
    // selection stays where it is.
    if (id == current_session_id_) OpenFirstChannel();
    return;
  }
  auto& list = IsPublicChannel(id) ? channels_ : groups_;
  std::erase_if(list, [&id](const auto& channel) { return channel->channel_id() == id; });
  kinds_.erase(id);
  if (id == current_session_id_) {
    OpenFirstChannel();
  } else {
    // The user went on to another conversation meanwhile: it stays open.
    ReopenSession(current_session_id_, false);
  }
}

void MainWnd::OpenWebPage(const std::string& path) {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  if (director == nullptr || director->current_team() == nullptr) return;
  OpenInDesktop(m_hWnd, TeamWebPageUrl(director->current_team()->team_subdomain(), path));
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
