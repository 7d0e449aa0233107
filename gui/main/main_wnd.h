#pragma once

// The main window: the team's conversations on the left ("sessionList"), the open
// conversation's messages ("chat_display") and the input box ("chat_input") on the right. It
// owns the tray icon with its menu, the context menus and three timers, and it is the core's
// handler of messages, unread counters, presence and the connection state. The core calls
// those handlers on its own threads; they only hand the event over to the window's handle,
// and everything else runs on the UI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/session/handlers.h"
#include "gui/main/session_list.h"
#include "gui/platform/menu.h"
#include "gui/platform/tray.h"
#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CLabelUI;
class CListContainerElementUI;
class CListUI;
class CRichEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// Timers of the main window.
constexpr UINT_PTR kConnectivityTimer = 0x40E;  // every 10 s: is the network there?
constexpr UINT_PTR kTrayFlashTimer = 0x410;  // every kTrayFlashPeriodMs while something is unread
constexpr UINT kTrayFlashPeriodMs = 400;
constexpr UINT_PTR kScrollToEndTimer = 0x411;  // once, 40 ms after messages were added
constexpr UINT kScrollToEndDelayMs = 40;

// Commands of the main window's popup menus.
constexpr UINT_PTR kCmdFeedback = 0x408;
constexpr UINT_PTR kCmdQuit = 0x409;
constexpr UINT_PTR kCmdCloseIm = 0x420;
constexpr UINT_PTR kCmdCopy = 0x423;
constexpr UINT_PTR kCmdPaste = 0x424;
constexpr UINT_PTR kCmdCut = 0x425;

// The actions that take a conversation out of the list, as their failures name them.
constexpr char kCloseImAction[] = "关闭私聊";
constexpr char kLeaveChannelAction[] = "离开频道";
constexpr char kLeaveGroupAction[] = "离开群组";

// The line under the input box when a message could not be sent.
constexpr char kSendFailedText[] = "消息发送失败，文字已放回输入框";
// The input held other text, or another conversation was open: the text waits as its
// conversation's draft until that conversation opens with an empty input.
constexpr char kSendFailedKeptHereText[] = "消息发送失败，文字已存为本会话的草稿";
inline std::string SendFailedKeptText(const std::string& conversation) {
  return "发往" + conversation + "的消息发送失败，文字已存为该会话的草稿";
}
// Its conversation's draft already held another text, or could not be stored: the text stays
// where the failed message shows it in its conversation.
constexpr char kSendFailedLeftHereText[] = "消息发送失败，文字留在本会话发送失败的消息里";
inline std::string SendFailedLeftText(const std::string& conversation) {
  return "发往" + conversation + "的消息发送失败，文字留在该会话发送失败的消息里";
}
constexpr char kDraftPutBackText[] = "发送失败的文字已放回输入框";
constexpr char kDraftWaitsText[] = "本会话有发送失败的草稿，输入框为空时打开本会话即放回";
constexpr char kNoRecipientText[] = "找不到对方的资料，消息未发送";
// The title when no conversation is left to open.
constexpr char kNoSessionText[] = "没有可以打开的会话";

// ---- Message view (gui/main/message_view.cpp) ----
}  // namespace ombrelwnd
namespace ombrel {
class Message;
}
namespace ombrelwnd {
// ---- end of the message view's block ----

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
  // As OpenSession with scrolling, from the lists as they are.
  void ReopenSession(const std::string& id, bool scroll = true);
  // As ReopenSession, on the list as it is built.
  void SelectListedSession(const std::string& id, bool scroll);
  // Opens a conversation: its messages, its item highlighted, its title and buttons. It is
  // marked read now when the window is in view, else once it comes into view.
  void SelectSession(int kind, const std::string& id);
  // Refills the message view with the conversation's newest cached messages: emptied now,
  // filled when the cache's worker answers.
  void LoadMessages(const std::string& id);
  // The list row of a conversation, or -1.
  int IndexOfSession(const std::string& id) const;
  // kSessionChannel, kSessionIm, or kSessionNone when the conversation is not listed.
  int KindOfSession(const std::string& id) const;
  bool IsUnlistedSession(const std::string& id) const { return KindOfSession(id) == kSessionNone; }
  bool IsPublicChannel(const std::string& id) const;
  // The head: the team's name and the signed-in user's avatar.
  void ShowTeamName();
  void ShowMyAvatar();
  const std::string& current_session_id() const { return current_session_id_; }
  // The conversation whose item is drawn as selected: its kind (kSessionNone for none) and id.
  int highlighted_kind() const { return highlighted_kind_; }
  const std::string& highlighted_id() const { return highlighted_id_; }

  // Sends the input box's text to the open conversation.
  void SendChatInput();
  // Leaves the open channel or group; closes a direct conversation. The row goes when the
  // service has done it; a refusal keeps the row and is told in a message box.
  void LeaveCurrentChannel();
  void CloseIm(const std::string& im_id);
  // Opens a page of the team's web site, such as "/admin".
  void OpenWebPage(const std::string& path);
  // The whole screen as a picture on the clipboard.
  void CopyScreenToClipboard();

  // Closes every window of the program, takes the tray icon away and ends every loop.
  void Quit();

  // What the tray shows now: the icon and whether the network was there at the last look.
  HICON TrayIcon() const { return tray_icon_.hIcon; }
  bool IsOnline() const { return online_; }
  // The tray (and the taskbar) ask for attention: something in the team is unread.
  bool TrayFlashing() const { return tray_flashing_; }

  // The core's events; called on core threads.
  void HandleDirectMessage(const ombrel::Message& message) override;
  void HandleChannelMessage(const ombrel::Message& message) override;
  void HandleNumUnread(const std::string& channel_id, ombrel::_NumUnread counts) override;
  void HandleUserStatus(const std::string& uid, ombrel::User::Status status) override;
  void HandleUsersChanged() override;
  void HandleConnectionState(int state) override;

 protected:
  const char* GetWindowClassName() const override { return "MainWindow"; }
  std::string GetSkinFile() override { return "skin_main_wnd.xml"; }
  void InitWindow() override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;
  void Notify(DuiLib::TNotifyUI& msg) override;

  // ---- Message view (gui/main/message_view.cpp) ----
 public:
  // Appends one message to "chat_display" as an element of its own, built for its content
  // type, and keeps it in the view's record of shown messages; a message shown already, or
  // whose sender cannot be shown, is left out. The one way a message joins the end of the
  // view. UI thread only. The builders are in gui/main/message_view.h.
  void AppendMessage(const ombrel::Message& message);
  // ---- end of the message view's block ----

  // ---- The open conversation's pages (gui/main/message_pages.cpp) ----
  // The view holds at most kViewMessages messages. The cache's worker brings the
  // kFirstPageMessages newest when a conversation opens, then kPageMessages at a time: older
  // ones as the user nears the top, newer ones again near the bottom once the newest were let
  // go. Items let go are always those on the far side of what the user looks at; every message
  // stays in the cache.
  static constexpr int kViewMessages = 300;
  static constexpr int kFirstPageMessages = 20;
  static constexpr int kPageMessages = 50;
  // Where the view stands; for tests.
  struct ViewState {
    bool loading = false;       // the conversation's first page is on its way
    bool has_older = false;     // the cache holds messages before the first shown
    bool has_newer = false;     // ... and after the last shown: the newest are not in view
    bool page_pending = false;  // an older or newer page is on its way
    std::string last_shown;     // the id of the newest message shown
    size_t waiting = 0;         // live messages of the conversation not taken in yet
  };
  // The time a turn of the UI thread spends on live messages of the open conversation (it
  // takes at least one); at most kViewMessages wait for it.
  static constexpr std::chrono::microseconds kLiveTurnBudget{8000};
  ViewState view_state() const;

 private:
  struct ShownMessage {
    std::string id;
    int64_t timestamp = 0;
  };
  enum class PageKind { kNewest, kOlder, kNewer };
  // A page of the open conversation as the cache's worker answers it.
  struct MessagePage {
    uint64_t generation = 0;  // of the view that asked; any other view drops it
    PageKind kind = PageKind::kNewest;
    std::vector<std::unique_ptr<ombrel::Message>> messages;  // oldest first
    bool more = false;                                       // the cache holds more beyond the page
  };
  // Asks the cache's worker for the conversation's newest page, or the page before the first
  // shown message (older) or after the last (newer).
  void RequestPage(PageKind kind);
  // kMsgMessagePage.
  void OnMessagePage(std::unique_ptr<MessagePage> page);
  // Empties the view; answers still on their way for it are dropped.
  void ClearMessageView();
  // Lets go of items beyond kViewMessages on the side away from what the user looks at,
  // keeping the items in view where they are on the screen.
  void TrimMessageView();
  // Pages asked for when the user is near an edge that has more beyond it.
  void LoadPagesNearEdges();
  // A scroll of the view, by the user or by the window.
  void OnMessageViewScrolled();
  // WM_SIZE (not minimised): handled as the window handles it, the reader's place in the view
  // kept across the new layout.
  LRESULT ResizeKeepingViewPlace(UINT msg, WPARAM wparam, LPARAM lparam);
  // A live message of the open conversation, at the end unless the view is away from the
  // newest (the cache has it; the page after brings it).
  void OnLiveMessage(const ombrel::Message& message);
  // A copy of the user's send that the view shows gives way where it stands to the message, when
  // that is the same copy in a later state (failed) or the service's echo of it; false when the
  // view shows no such copy.
  bool ReplaceSendCopy(const ombrel::Message& message);
  // Live messages of the open conversation on their way from the core's threads: they wait
  // here rather than in the window's queue, so a flood costs neither memory nor UI time
  // beyond what the view keeps. When more than kViewMessages wait, the oldest are let go (the
  // cache has them) and the view hears of the gap.
  struct LiveInbox {
    std::mutex mutex;
    std::string conversation;  // the open one; "" takes nothing
    std::deque<std::unique_ptr<ombrel::Message>> waiting;
    bool gap = false;
    bool posted = false;  // a kMsgLiveMessages is on its way
  };
  // Core threads: true when the message went to the inbox.
  bool PutInInbox(const ombrel::Message& message);
  // kMsgLiveMessages: a turn's worth from the inbox.
  void OnLiveInbox();
  // Messages of the open conversation were let go before the view saw them.
  void OnLiveGap();
  void SetInboxConversation(const std::string& id);
  // Adds a message at `index` and keeps its place; false when it was already shown or left out.
  bool ShowAt(const ombrel::Message& message, int index);
  // The message's element at `index` of the view (gui/main/message_view.cpp), outside the
  // record ShowAt keeps; false when the message is left out.
  bool AddMessageAt(const ombrel::Message& message, int index);

  std::deque<ShownMessage> shown_;  // in the order of chat_display_'s items
  std::unordered_set<std::string> shown_ids_;
  std::string view_session_;  // the conversation the shown messages belong to
  uint64_t view_generation_ = 0;
  // The user stays at the newest message: live messages scroll the view along.
  bool follow_newest_ = true;
  bool view_loading_ = false;
  bool older_pending_ = false;
  bool newer_pending_ = false;
  bool has_older_ = false;
  bool has_newer_ = false;
  // The oldest and newest message the view has been given (shown or left out): where the next
  // pages start.
  ShownMessage older_edge_;
  ShownMessage newer_edge_;
  // Live messages that came while the first page, or the page after the last shown, was on
  // its way: shown after it unless it has them.
  std::vector<std::unique_ptr<ombrel::Message>> arrived_while_loading_;
  // Shared with the core's threads; made with the window, never replaced.
  const std::shared_ptr<LiveInbox> inbox_ = std::make_shared<LiveInbox>();
  // ---- end of the pages' block ----

 private:
  void RegisterHandlers();
  void UnregisterHandlers();
  void SetUpTray();
  void RemoveTrayIcon();
  HICON LoadTrayIcon(const char* file);
  void CreateMenus();
  void StartDataChain();
  // A failed step of the chain: its words and a button to load again, over the list.
  void OnDataChainFailed(LPARAM error_record);
  void ShowDataChainFailed(const std::string& text);  // "" hides it
  // The icon the tray shows when it is not blinking: the normal one, or the grey one offline.
  HICON SteadyIcon() const;
  void SetTrayIcon(HICON icon);
  void UpdateTrayFlash();
  void OnTrayIcon(UINT mouse_message);
  // The tray menu's items, and what choosing one does.
  static std::vector<DuiLib::PopupMenuItem> TrayMenuItems();
  void OnTrayCommand(UINT_PTR command);
  void ShowTrayNotice(const std::string& text);
  void OnTrayFlashTick();
  // The core's event messages; false for any other message.
  bool OnCoreEvent(UINT msg, WPARAM wparam, LPARAM lparam);
  void OnNetworkStateChanged(bool connected);
  void OnConnectionState(int state);
  // Enter in the input box; false when the key is not for it.
  bool OnReturnKey();
  // The core's events on the UI thread; each owns its record.
  void OnIncomingMessage(bool direct, std::unique_ptr<ombrel::Message> message);
  // A message in a channel the list lacks: the service's channel list is asked for again, one
  // request at a time and at most one more waiting; its end comes as kMsgSessionsReloaded, then
  // kMsgUnlistedReloadEnded.
  void ReloadChannelsForUnlisted();
  void OnUnlistedChannelReloadEnded();
  void OnNumUnread(const std::string& id, ombrel::_NumUnread counts);
  void OnUserStatus(const std::string& uid, ombrel::User::Status status);
  // The members' records changed: the rows of direct conversations, and the open one's title,
  // show their partners as the roster has them now.
  void OnUsersChanged();
  void OnSendFailed(LPARAM record);
  // A failed text waits as its conversation's draft: asked for as the conversation opens, it
  // goes into the input when that is empty (kMsgDraftFound), or the user hears it waits.
  void AskForDraft(const std::string& id);
  void OnDraftFound(const std::string& conversation, const std::string& text);
  // Leaving the conversation `leaving`: the failed text given back to the input, still as it
  // was, stays with its conversation as its draft rather than going along to the next one.
  void KeepGivenBackText(const std::string& leaving);
  // A failed text goes to its conversation's draft; the line under the input says where it is
  // once the store has answered (kMsgDraftKept): a draft is never replaced.
  void KeepFailedText(const std::string& conversation, const std::string& text);
  void OnDraftKept(const std::string& conversation, bool kept);
  struct GivenBack {
    std::string conversation, text;
  };
  GivenBack given_back_;
  // The user changed the input box's text: a warning that it was too long goes once it fits.
  void OnChatInputEdited();
  // Shown, not minimised and active (it has the focus): what the open conversation shows
  // reaches the user. A window covered by another program's is not active.
  bool InView() const;
  // Follows the window in and out of view; coming into view runs OnCameIntoView, once.
  void FollowView();
  // The window came into view or became active: the open conversation is marked read, in the cache
  // and on the service, if anything in it waits or the service has not heard of what was read in
  // it.
  void OnCameIntoView();
  // The conversation read up to now, in the cache and on the service.
  void MarkSessionRead(int kind, const std::string& id);
  // Tells the service that the conversation is read.
  void ReportRead(int kind, const std::string& id);
  // The close button: hidden in the tray when a click on the tray icon brings the window back,
  // minimised when the icon only has its menu, and the program quits when no icon is shown.
  void CloseToTray();
  void OnImItemMenu(DuiLib::CControlUI* item, POINT point);
  // "upload_btn": the file chooser, then the upload window for the open conversation.
  void ChooseFileToUpload();
  void OnInputMenu(POINT point);

  // The session list's rows and items.
  struct ListedItem;
  ListedItem NewSessionItem(const SessionRow& row);
  ListedItem NewImItem(const std::string& id, const ombrel::User& user);
  // Brings a listed item up to date with its row (and a direct conversation's partner).
  void FillListedItem(ListedItem* item, const SessionRow& row, const ombrel::User* user);
  void UpdateItemUnread(int kind, const std::string& id, ombrel::_NumUnread counts);
  void HighlightItem(int kind, const std::string& id);
  // Takes a direct conversation's row out of the list as built.
  void RemoveListedIm(const std::string& im_id);
  // Scrolls the list as little as shows the whole row.
  void ScrollSessionIntoView(int index);
  void ShowTitle(int kind, const std::string& id);
  void ShowSessionButtons(int kind);
  // The line under the input box; empty hides it.
  void ShowSendStatus(const std::string& text);
  // A callback for a close or leave of the conversation `id`, which brings the service's
  // answer to OnRemovalAnswered on the UI thread.
  std::function<void(bool, const std::string&)> RemovalAnswer(const std::string& id,
                                                              const char* action);
  void OnRemovalAnswered(const std::string& id, const char* action, bool ok,
                         const std::string& error);
  // The conversations whose close or leave waits for the service's answer: a click meanwhile
  // asks nothing again.
  std::unordered_set<std::string> removals_pending_;
  // The last left press was the second of a double click: its click belongs to the first.
  bool double_click_ = false;
  // After the open conversation left the list: the first public channel, or nothing open.
  void OpenFirstChannel();
  void ShowNoSession();

  // Records shared with the core's team roster, which replaces rather than changes them.
  std::vector<std::shared_ptr<const ombrel::Channel>> channels_;
  std::vector<std::shared_ptr<const ombrel::IM>> ims_;
  std::vector<std::shared_ptr<const ombrel::Channel>> groups_;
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
  // The open conversation was opened while the window was out of view and is not marked read.
  bool read_pending_ = false;
  // The open conversation was marked read and nothing has counted in it since.
  bool read_marked_ = false;
  // InView as FollowView last saw it.
  bool in_view_ = false;
  // Conversations whose messages were read as they arrived, in the cache only: the service
  // hears of each when it is next marked read (the window back in view) or left for another.
  std::unordered_set<std::string> reads_unreported_;
  // ReloadChannelsForUnlisted's request is out; another is to follow it.
  bool channel_reload_in_flight_ = false;
  bool channel_reload_queued_ = false;
  bool tray_flashing_ = false;
  // A listed conversation's row and the controls of it that change.
  struct ListedItem {
    int kind = kSessionNone;
    int index = -1;
    DuiLib::CListContainerElementUI* row = nullptr;
    DuiLib::CLabelUI* name = nullptr;
    DuiLib::CControlUI* badge = nullptr;
    // A direct conversation's partner, their presence icon and avatar.
    DuiLib::CButtonUI* presence = nullptr;
    DuiLib::CButtonUI* avatar = nullptr;
    std::optional<std::string> avatar_url;  // the one asked for
    std::string partner;
  };
  // The items by conversation and the presence icons by member, made with every build of the
  // list and kept in step with it, so that no update looks a control up by name.
  std::unordered_map<std::string, ListedItem> listed_;
  std::unordered_map<std::string, std::vector<DuiLib::CButtonUI*>> presence_icons_;
  // The list's headers and spacers, top to bottom, where the last build put them.
  struct SectionRow {
    DuiLib::CControlUI* row = nullptr;
    int index = -1;
  };
  std::vector<SectionRow> section_rows_;
  // The kind of every conversation of channels_, ims_ and groups_.
  std::unordered_map<std::string, int> kinds_;
  DuiLib::CLabelUI* send_status_ = nullptr;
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
  // The connection notices shown since the link was last up (a bit per state).
  unsigned notices_shown_ = 0;
  // The window's handle for the core's threads, which must not read the window object's own
  // (it changes on the UI thread while the window goes).
  std::atomic<HWND> core_target_{nullptr};
};

// What the main window says when a step of its start-up data chain failed.
std::string DataChainFailedText(const std::string& error);

// What the main window says when the service refused `action` (kCloseImAction, ...).
std::string RemovalFailedText(const std::string& action, const std::string& error);

// The address of a page of the team's web site ("/admin").
std::string TeamWebPageUrl(const std::string& subdomain, const std::string& path);

// The main window's input box while the main window is open (the emoji picker writes into
// it), else null. UI thread only.
DuiLib::CRichEditUI* MainChatInput();

}  // namespace ombrelwnd
