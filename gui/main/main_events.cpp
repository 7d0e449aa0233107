// The main window's side of the core's events (messages, unread counters, presence, the
// connection), the tray icon with its flashing and notices, the connectivity watch, and
// sending from the input box.

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/model/channel.h"
#include "core/model/draft.h"
#include "core/model/im.h"
#include "core/model/message.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/util/log.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/clipboard.h"
#include "gui/platform/connectivity.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

namespace {

constexpr unsigned kConnectTimeoutSeconds = 30;
constexpr UINT kNoticeTimeoutMs = 5000;

constexpr char kTrayTip[] = "Ombrel";

constexpr char kNoticeTitle[] = "与服务器连接中断";
constexpr char kReconnectingNotice[] = "与服务器连接中断，Ombrel正在尝试重新连接";
constexpr char kDisconnectedNotice[] = "连接失败";

std::string TooLongText() {
  return "消息过长，一条最多 " + std::to_string(ombrel::ChatManager::kMaxTextCharacters) +
         " 字，未发送";
}

// The core's events as they travel to the UI thread.
struct NumUnreadEvent {
  std::string id;
  ombrel::_NumUnread counts;
};

struct UserStatusEvent {
  std::string uid;
  ombrel::User::Status status;
};

// A send that failed, or that was delivered after all once it had been reported failed.
struct SendOutcome {
  std::string conversation;
  std::string text;
  bool delivered_late = false;
  // The send's copy as its conversation keeps it once failed.
  std::shared_ptr<const ombrel::Message> failed_copy;
};

// A conversation's draft as the cache's worker found it.
struct DraftFound {
  std::string conversation;
  std::string text;
};

// Whether a failed text became its conversation's draft, as the cache's worker found.
struct DraftKept {
  std::string conversation;
  bool kept = false;
};

// The conversation as its title names it: "#channel" or the partner's name.
std::string ConversationTitle(int kind, const std::string& id) {
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  if (roster == nullptr) return std::string();
  if (kind == kSessionChannel) {
    const auto channel = roster->ChannelById(id);
    return channel != nullptr ? "#" + ShownText(channel->channel_name(), ShownField::kName)
                              : std::string();
  }
  const auto im = kind == kSessionIm ? roster->ImById(id) : nullptr;
  const auto user = im != nullptr ? roster->UserByUid(im->to_uid()) : nullptr;
  return user != nullptr ? ShownText(user->display_name(), ShownField::kName) : std::string();
}

bool IsBlank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

// ---- From the core's threads: each event is copied and handed to the window's handle.

void MainWnd::HandleDirectMessage(const ombrel::Message& message) {
  if (PutInInbox(message)) return;
  PostMessageW(core_target_.load(), kMsgDirectMessage, 0, message.Clone());
}

void MainWnd::HandleChannelMessage(const ombrel::Message& message) {
  if (PutInInbox(message)) return;
  PostMessageW(core_target_.load(), kMsgChannelMessage, 0, message.Clone());
}

void MainWnd::HandleNumUnread(const std::string& channel_id, ombrel::_NumUnread counts) {
  PostMessageW(core_target_.load(), kMsgNumUnread, 0,
               std::make_unique<NumUnreadEvent>(NumUnreadEvent{channel_id, counts}));
}

void MainWnd::HandleUserStatus(const std::string& uid, ombrel::User::Status status) {
  PostMessageW(core_target_.load(), kMsgUserStatus, 0,
               std::make_unique<UserStatusEvent>(UserStatusEvent{uid, status}));
}

void MainWnd::HandleUsersChanged() { PostMessageW(core_target_.load(), kMsgUsersChanged, 0, 0); }

void MainWnd::HandleConnectionState(int state) {
  PostMessageW(core_target_.load(), kMsgConnectionState, static_cast<WPARAM>(state), 0);
}

// ---- On the UI thread

bool MainWnd::OnCoreEvent(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgDirectMessage:
    case kMsgChannelMessage:
      OnIncomingMessage(msg == kMsgDirectMessage, std::unique_ptr<ombrel::Message>(
                                                      reinterpret_cast<ombrel::Message*>(lparam)));
      return true;
    case kMsgLiveMessages: OnLiveInbox(); return true;
    case kMsgNumUnread: {
      std::unique_ptr<NumUnreadEvent> event(reinterpret_cast<NumUnreadEvent*>(lparam));
      if (event != nullptr) OnNumUnread(event->id, event->counts);
      return true;
    }
    case kMsgUserStatus: {
      std::unique_ptr<UserStatusEvent> event(reinterpret_cast<UserStatusEvent*>(lparam));
      if (event != nullptr) OnUserStatus(event->uid, event->status);
      return true;
    }
    case kMsgUsersChanged: OnUsersChanged(); return true;
    case kMsgConnectionState: OnConnectionState(static_cast<int>(wparam)); return true;
    case kMsgSendFailed: OnSendFailed(lparam); return true;
    case kMsgDraftFound: {
      std::unique_ptr<DraftFound> found(reinterpret_cast<DraftFound*>(lparam));
      if (found != nullptr) OnDraftFound(found->conversation, found->text);
      return true;
    }
    case kMsgDraftKept: {
      std::unique_ptr<DraftKept> kept(reinterpret_cast<DraftKept*>(lparam));
      if (kept != nullptr) OnDraftKept(kept->conversation, kept->kept);
      return true;
    }
    default: return false;
  }
}

void MainWnd::OnIncomingMessage(bool direct, std::unique_ptr<ombrel::Message> message) {
  if (message == nullptr) return;
  const std::string id = message->ChannelID();
  if (ombrel::LogContents()) {
    ombrel::log("Recv %s message %s in %s, current conversation %s", direct ? "direct" : "channel",
                message->content().c_str(), id.c_str(), current_session_id_.c_str());
  } else {
    ombrel::log("Recv %s message in %s, current conversation %s", direct ? "direct" : "channel",
                id.c_str(), current_session_id_.c_str());
  }
  if (!id.empty() && id == current_session_id_) OnLiveMessage(*message);
  if (id.empty() || !IsUnlistedSession(id)) return;

  if (direct) {
    // A conversation the list does not have yet. The core lets a message through only once
    // the service has listed its conversation (making an IM the user had closed active again)
    // and it is stored: the list is rebuilt from what the core keeps.
    RefreshLists();
    BuildSessionList();
    return;
  }
  // A channel the cache knows but not as the user's: they were added to it. The service's
  // list says so; the rows are rebuilt once it is in, or as they were when it failed.
  ReloadChannelsForUnlisted();
}

void MainWnd::ReloadChannelsForUnlisted() {
  // One list request at a time: what comes while it is asked for asks once more after it, so
  // a burst costs two requests, not one a message.
  if (channel_reload_in_flight_) {
    channel_reload_queued_ = true;
    return;
  }
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  const ombrel::ChannelManager* channels = director ? director->channel_manager() : nullptr;
  if (channels == nullptr) return;
  channel_reload_in_flight_ = true;
  const HWND hwnd = m_hWnd;
  channels->GetChannels(false, [hwnd](bool, const std::string&, auto) {
    // The rows are rebuilt as for any reload; then the next request may go.
    PostMessageW(hwnd, kMsgSessionsReloaded, 0, 0);
    PostMessageW(hwnd, kMsgUnlistedReloadEnded, 0, 0);
  });
}

void MainWnd::OnUnlistedChannelReloadEnded() {
  channel_reload_in_flight_ = false;
  // Whatever the outcome: a failed answer is asked again for the messages that waited.
  if (!std::exchange(channel_reload_queued_, false)) return;
  ReloadChannelsForUnlisted();
}

void MainWnd::OnNumUnread(const std::string& id, ombrel::_NumUnread counts) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  const int kind = KindOfSession(id);
  // What arrives in the open conversation is read as it is shown, but only while the window is
  // active: hidden, minimised or behind another program's window, it stays unread (badge, tray,
  // urgency hint) until the window is active again.
  if (chat != nullptr && !id.empty() && id == current_session_id_ && InView() &&
      (counts.show > 0 || counts.unread > 0)) {
    // The worker clears the counters and tells of it: the tray and the urgency hint follow
    // then, not the counters as they are before it has.
    chat->MarkReadInBackground(id, NowSeconds(), true);
    reads_unreported_.insert(id);
    if (kind != kSessionNone) UpdateItemUnread(kind, id, ombrel::_NumUnread{});
    return;
  }
  if (id == current_session_id_ && (counts.show > 0 || counts.unread > 0)) read_marked_ = false;
  UpdateTrayFlash();
  if (kind != kSessionNone) UpdateItemUnread(kind, id, counts);
}

bool MainWnd::InView() const {
  return IsWindowVisible(m_hWnd) && (GetWindowLongW(m_hWnd, GWL_STYLE) & WS_MINIMIZE) == 0 &&
         GetForegroundWindow() == m_hWnd;
}

void MainWnd::FollowView() {
  const bool in_view = InView();
  const bool came = in_view && !in_view_;
  in_view_ = in_view;
  if (came) OnCameIntoView();
}

void MainWnd::OnCameIntoView() {
  const int kind = KindOfSession(current_session_id_);
  if (kind == kSessionNone || !InView()) return;
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  const ombrel::_NumUnread counts = chat != nullptr
                                        ? chat->NumUnreadInChannelFromMemCache(current_session_id_)
                                        : ombrel::_NumUnread{};
  // Counters of a conversation marked read just now may not be cleared yet: it is not marked
  // again unless something new came since.
  const bool unread = !read_marked_ && (counts.show > 0 || counts.unread > 0);
  if (read_pending_ || reads_unreported_.count(current_session_id_) > 0 || unread) {
    MarkSessionRead(kind, current_session_id_);
  }
}

// ---- Tray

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
  // Where the desktop shows the icon's menu itself; elsewhere a right click opens tray_menu_.
  if (tray_added_) DuiLib::SetTrayMenu(m_hWnd, tray_icon_.uID, TrayMenuItems());
}

std::vector<DuiLib::PopupMenuItem> MainWnd::TrayMenuItems() {
  return {{kCmdFeedback, "意见反馈"}, {kCmdQuit, "退出Ombrel"}};
}

void MainWnd::OnTrayCommand(UINT_PTR command) {
  if (command == kCmdQuit) Quit();
  if (command == kCmdFeedback) WindowManager::Instance()->ShowFeedbackWnd();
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
  // Each call says only what it changes: the tip and callback stay, and no earlier notice is
  // shown again.
  NOTIFYICONDATAW change = tray_icon_;
  change.uFlags = NIF_ICON;
  Shell_NotifyIconW(NIM_MODIFY, &change);
}

void MainWnd::ShowTrayNotice(const std::string& text) {
  NOTIFYICONDATAW notice = tray_icon_;
  notice.uFlags = NIF_INFO;
  notice.uTimeout = kNoticeTimeoutMs;
  notice.dwInfoFlags = NIIF_INFO;
  notice.szInfo = text;
  notice.szInfoTitle = kNoticeTitle;
  Shell_NotifyIconW(NIM_MODIFY, &notice);
}

void MainWnd::UpdateTrayFlash() {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  tray_flashing_ = chat != nullptr && chat->NumUnreadInCurrentTeam().show > 0;
  FLASHWINFO flash;
  flash.hwnd = m_hWnd;
  if (tray_flashing_) {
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

void MainWnd::OnTrayFlashTick() {
  SetTrayIcon(tray_icon_.hIcon == SteadyIcon() ? icon_blank_ : SteadyIcon());
}

void MainWnd::OnTrayIcon(UINT mouse_message) {
  if (mouse_message == WM_RBUTTONUP) {
    // The menu opens where the icon was clicked, wherever the program last saw the mouse.
    POINT point;
    if (!DuiLib::TrayClickPoint(m_hWnd, tray_icon_.uID, &point)) GetCursorPos(&point);
    SetForegroundWindow(m_hWnd);
    OnTrayCommand(TrackPopupMenu(tray_menu_, TPM_RETURNCMD, point.x, point.y, 0, m_hWnd, nullptr));
  } else if (mouse_message == WM_LBUTTONDOWN) {
    SetForegroundWindow(m_hWnd);
    ShowWindow(true, true);
    const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
    const int index = chat != nullptr ? IndexOfSession(chat->FirstChannelHasUnreadMessage()) : -1;
    if (index >= 0 && session_list_ != nullptr) session_list_->SelectItem(index, false);
  }
}

void MainWnd::CloseToTray() {
  const bool shown = tray_added_ && DuiLib::TrayIconShown(m_hWnd, tray_icon_.uID);
  if (!shown) {
    // Nothing would be left to bring the window back or to quit with.
    Quit();
  } else if (DuiLib::TrayIconReportsClicks(m_hWnd, tray_icon_.uID)) {
    // A click on the icon brings it back.
    ::ShowWindow(m_hWnd, SW_HIDE);
  } else {
    // The icon only opens its menu: the window waits on the taskbar.
    ::ShowWindow(m_hWnd, SW_SHOWMINIMIZED);
  }
}

void MainWnd::Quit() {
  WindowManager::Instance()->CloseAllWindows();
  RemoveTrayIcon();
  PostQuitMessage(0);
}

// ---- Connection

void MainWnd::OnConnectionState(int state) {
  if (state == ConnectionStateHandler::kConnected) {
    notices_shown_ = 0;
    if (!online_) {
      online_ = true;
      SetTrayIcon(SteadyIcon());
    }
    return;
  }
  if (state != ConnectionStateHandler::kReconnecting &&
      state != ConnectionStateHandler::kDisconnected) {
    return;
  }
  // Each notice once per outage, however often the core retries in between.
  const unsigned bit = 1u << state;
  if ((notices_shown_ & bit) == 0) {
    notices_shown_ |= bit;
    ShowTrayNotice(state == ConnectionStateHandler::kReconnecting ? kReconnectingNotice
                                                                  : kDisconnectedNotice);
  }
  // Grey until the link is back; the next tick that finds the network connects again.
  online_ = false;
  SetTrayIcon(SteadyIcon());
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

// ---- Sending

void MainWnd::SendChatInput() {
  DuiLib::CRichEditUI* input = MainChatInput();
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (input == nullptr || chat == nullptr) return;
  const std::string text = WideToUtf8(input->GetText());
  if (IsBlank(text)) return;
  const int kind = KindOfSession(current_session_id_);
  if (kind == kSessionNone) return;
  if (!ombrel::ChatManager::TextFits(text)) {
    // The service would not take it: the text stays for the user to shorten.
    ShowSendStatus(TooLongText());
    return;
  }

  std::unique_ptr<ombrel::Message> message;
  if (kind == kSessionIm) {
    const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
    const auto im = roster != nullptr ? roster->ImById(current_session_id_) : nullptr;
    const bool known =
        im != nullptr && !im->to_uid().empty() && roster->UserByUid(im->to_uid()) != nullptr;
    if (!known) {
      // Nobody to address it to: the text stays where it is.
      ShowSendStatus(kNoRecipientText);
      return;
    }
    message = ombrel::Message::TextMessageForIM(current_session_id_, im->to_uid(), text);
  } else {
    message = ombrel::Message::TextMessageForChannel(current_session_id_, text);
  }
  ShowSendStatus(std::string());
  input->SetText(std::string());
  // A failed text given back goes with what the user sends from it: its draft is done.
  const GivenBack given = std::exchange(given_back_, GivenBack());
  if (given.conversation == current_session_id_) {
    chat->DeleteDraftInBackground(given.conversation, given.text);
  }
  // Sending from further back in the conversation goes to its newest messages, where the
  // echo shows, and follows them from there.
  if (has_newer_) {
    LoadMessages(current_session_id_);
  } else if (chat_display_ != nullptr) {
    follow_newest_ = true;
    chat_display_->EndDown();
  }

  // The message is shown once the service has echoed it. A failure (no echo in time) gives
  // the text back; the core keeps the unsent copy in its conversation and may still deliver
  // it, which the callback then hears a second time.
  const HWND hwnd = m_hWnd;
  std::shared_ptr<ombrel::Message> failed_copy = message->Clone();
  failed_copy->set_state(ombrel::Message::kStateLocal);
  failed_copy->set_message_id(ombrel::Message::LocalMessageId(
      std::strtoll(message->client_tracking_id().c_str(), nullptr, 10)));
  auto outcome =
      std::make_shared<SendOutcome>(SendOutcome{current_session_id_, text, false, failed_copy});
  auto failed = std::make_shared<std::atomic<bool>>(false);
  chat->SendMessageInBackground(
      *message, [hwnd, outcome, failed](bool ok, std::unique_ptr<ombrel::Message> echo) {
        if (ok && echo != nullptr) {
          const bool direct = echo->channel_type() == ombrel::Message::kChannelTypeIM;
          PostMessageW(hwnd, direct ? kMsgDirectMessage : kMsgChannelMessage, 0, std::move(echo));
          if (*failed) {
            PostMessageW(hwnd, kMsgSendFailed, 0,
                         std::make_unique<SendOutcome>(
                             SendOutcome{outcome->conversation, outcome->text, true, nullptr}));
          }
          return;
        }
        *failed = true;
        PostMessageW(hwnd, kMsgSendFailed, 0, std::make_unique<SendOutcome>(*outcome));
      });
}

void MainWnd::OnChatInputEdited() {
  // The warning is about the text as it was sent: once the text fits, it no longer holds.
  DuiLib::CRichEditUI* input = MainChatInput();
  if (send_status_ == nullptr || input == nullptr || send_status_->GetText() != TooLongText()) {
    return;
  }
  if (ombrel::ChatManager::TextFits(WideToUtf8(input->GetText()))) ShowSendStatus(std::string());
}

void MainWnd::OnSendFailed(LPARAM record) {
  std::unique_ptr<SendOutcome> outcome(reinterpret_cast<SendOutcome*>(record));
  DuiLib::CRichEditUI* input = MainChatInput();
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (outcome == nullptr || input == nullptr) return;
  const bool here = outcome->conversation == current_session_id_;
  const std::string now = WideToUtf8(input->GetText());
  if (outcome->delivered_late) {
    // It went after all: the copy given back, or kept as the draft, is no longer needed.
    if (here && now == outcome->text) input->SetText(std::string());
    if (chat != nullptr) chat->DeleteDraftInBackground(outcome->conversation, outcome->text);
    ShowSendStatus(std::string());
    return;
  }
  // The open conversation shows the copy failed, in place of the copy still sending.
  if (here && outcome->failed_copy != nullptr) OnLiveMessage(*outcome->failed_copy);
  // Back into its own conversation's input, only when that is empty: never joined to what the
  // user typed since.
  if (here && IsBlank(now)) {
    input->SetText(Utf8ToWide(outcome->text));
    given_back_ = GivenBack{outcome->conversation, outcome->text};
    ShowSendStatus(kSendFailedText);
    // The input lasts only for the run: its conversation's draft keeps the text for the next.
    if (chat != nullptr) {
      chat->KeepDraftInBackground(
          ombrel::Draft(outcome->conversation, outcome->text, NowSeconds()));
    }
    return;
  }
  // Otherwise the conversation keeps it as its draft, for the input once it opens empty.
  KeepFailedText(outcome->conversation, outcome->text);
}

void MainWnd::KeepFailedText(const std::string& conversation, const std::string& text) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (chat == nullptr) {
    OnDraftKept(conversation, false);
    return;
  }
  const HWND hwnd = m_hWnd;
  chat->KeepDraftInBackground(
      ombrel::Draft(conversation, text, NowSeconds()), [hwnd, conversation](bool kept) {
        PostMessageW(hwnd, kMsgDraftKept, 0,
                     std::make_unique<DraftKept>(DraftKept{conversation, kept}));
      });
}

void MainWnd::OnDraftKept(const std::string& conversation, bool kept) {
  if (conversation == current_session_id_) {
    ShowSendStatus(kept ? kSendFailedKeptHereText : kSendFailedLeftHereText);
    return;
  }
  const std::string title = ConversationTitle(KindOfSession(conversation), conversation);
  ShowSendStatus(kept ? SendFailedKeptText(title) : SendFailedLeftText(title));
}

void MainWnd::AskForDraft(const std::string& id) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (chat == nullptr || id.empty()) return;
  const HWND hwnd = m_hWnd;
  chat->FetchDraftInBackground(id, [hwnd, id](std::unique_ptr<ombrel::Draft> draft) {
    if (draft == nullptr || IsBlank(draft->content())) return;
    PostMessageW(hwnd, kMsgDraftFound, 0,
                 std::make_unique<DraftFound>(DraftFound{id, draft->content()}));
  });
}

void MainWnd::OnDraftFound(const std::string& conversation, const std::string& text) {
  DuiLib::CRichEditUI* input = MainChatInput();
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (input == nullptr || chat == nullptr || conversation != current_session_id_) return;
  const std::string now = WideToUtf8(input->GetText());
  if (!IsBlank(now) && now != text) {
    // The input holds the user's own text: the draft waits, and the user hears where.
    ShowSendStatus(kDraftWaitsText);
    return;
  }
  // The draft stays until the text is sent: the input lasts only for the run.
  input->SetText(Utf8ToWide(text));
  given_back_ = GivenBack{conversation, text};
  ShowSendStatus(kDraftPutBackText);
}

void MainWnd::KeepGivenBackText(const std::string& leaving) {
  DuiLib::CRichEditUI* input = MainChatInput();
  const GivenBack given = std::exchange(given_back_, GivenBack());
  if (input == nullptr || given.conversation.empty() || given.conversation != leaving) return;
  // A failed text given back and left as it was belongs to its conversation, not to the one
  // opened next: it goes back to being that conversation's draft.
  if (WideToUtf8(input->GetText()) != given.text) return;
  input->SetText(std::string());
  KeepFailedText(given.conversation, given.text);
}

void MainWnd::ShowSendStatus(const std::string& text) {
  if (send_status_ != nullptr) {
    send_status_->SetText(text);
    send_status_->SetVisible(!text.empty());
  }
  if (DuiLib::CControlUI* hint = m_PaintManager.FindControl("composer_hint")) {
    hint->SetVisible(text.empty());
  }
}

// ---- The screen to the clipboard

void MainWnd::CopyScreenToClipboard() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HBITMAP bitmap = CaptureScreen(x, y, width, height);
  if (bitmap == nullptr) return;
  if (!OpenClipboard(nullptr)) {
    DeleteObject(bitmap);
    return;
  }
  EmptyClipboard();
  SetClipboardData(CF_BITMAP, bitmap);  // the clipboard's from here on
  CloseClipboard();
}

}  // namespace ombrelwnd
