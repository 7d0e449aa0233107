/*
 * Lists channels of one kind from the roster cache, filters them by a search text, and joins the
 * channel whose row button is clicked. InitWindow copies the roster's channels into all_channels_.
 * FilterChannels rebuilds filtered_channels_ from that copy, and RefreshChannelList rebuilds the
 * rows from the filtered list. Each row's join button is named kItemMarker plus the channel id,
 * which ParseChannelItemId reads back in Notify. Join sends its results back as window messages,
 * and joining_ allows one join at a time.
 */
#include "gui/dialogs/join_channel_wnd.h"

#include <ctime>

#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {
namespace {

// Prefix of each row button's name; ParseChannelItemId strips it to get the channel id.
constexpr char kItemMarker[] = "ceid_";
// The search box shows this text while it is empty and unfocused; Notify does not filter on it.
constexpr char kSearchPlaceholder[] = "搜索";
constexpr DWORD kSearchPlaceholderColour = 0xFF999999;
constexpr DWORD kSearchTextColour = 0xFF333333;

constexpr DWORD kOddRowColour = 0xFFF4F4F4;
constexpr DWORD kEvenRowColour = 0xFFFFFFFF;
constexpr int kItemHeight = 55;
constexpr int kTextColumnWidth = 355;

// Only public channels count as channels; any other kind is titled as groups.
bool IsChannelKind(int kind) { return kind == ombrel::Channel::kTypePublic; }

}  // namespace

// Example: "ceid_ab_c" yields "ab_c". The marker alone, or any name without it, yields false.
// channel_id may be null to only test the name.
bool ParseChannelItemId(const std::string& name, std::string* channel_id) {
  // Everything after the marker is the id, so an id holding "_" reads back whole.
  const std::string marker = kItemMarker;
  if (name.size() <= marker.size() || name.compare(0, marker.size(), marker) != 0) return false;
  if (channel_id != nullptr) *channel_id = name.substr(marker.size());
  return true;
}

// Returns clones, so the result owns its channels apart from the input. An empty text keeps every
// channel. Otherwise the text must appear as a byte substring of the name, so matching is
// case-sensitive. Every input entry must be non-null.
std::vector<std::unique_ptr<ombrel::Channel>> ChannelsNamed(
    const std::vector<std::unique_ptr<ombrel::Channel>>& channels, const std::string& text) {
  std::vector<std::unique_ptr<ombrel::Channel>> named;
  for (const auto& channel : channels) {
    if (text.empty() || channel->channel_name().find(text) != std::string::npos) {
      named.push_back(channel->Clone());
    }
  }
  return named;
}

std::string JoinFailedText(const std::string& error) {
  return "加入失败：" + RequestErrorWords(error);
}

// When the date cannot be made, the line still carries the creator part with an empty date.
std::string ChannelInfoLine(const std::string& creator_name, int64_t created_at) {
  const std::time_t when = static_cast<std::time_t>(created_at);
  std::tm local{};
  char date[32] = "";
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(date, sizeof(date), "%Y-%m-%d", &local) == 0) {
    date[0] = '\0';
  }
  return "由" + creator_name + "创建于" + date;
}

// Channels are filtered before result_list_ is found and shown only at the end by
// RefreshChannelList, which needs it. The create button is hidden when there is no director or no
// create permission for the kind.
void JoinChannelWnd::InitWindow() {
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    for (const auto& channel :
         roster->Channels(static_cast<ombrel::Channel::Type>(kind_), false, false)) {
      all_channels_.push_back(channel->Clone());
    }
  }
  FilterChannels(std::string());

  search_edit_ = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("search"));
  if (search_edit_ != nullptr) search_edit_->SetText(kSearchPlaceholder);

  const bool channels = IsChannelKind(kind_);
  if (DuiLib::CControlUI* title = m_PaintManager.FindControl("title_label")) {
    title->SetText(channels ? "加入频道" : "更多群组");
  }
  if (DuiLib::CControlUI* create = m_PaintManager.FindControl("create_channel_btn")) {
    create->SetText(channels ? "创建频道" : "创建群组");
    const ombrel::Director* director = ombrel::Director::DefaultDirector();
    const ombrel::Permission needed =
        channels ? ombrel::kPermissionCreatePublicChannel : ombrel::kPermissionCreatePrivateChannel;
    if (director == nullptr || !director->HasPermission(needed)) create->SetVisible(false);
  }

  result_list_ = dynamic_cast<DuiLib::CContainerUI*>(m_PaintManager.FindControl("result_list"));
  error_label_ = m_PaintManager.FindControl("error_label");
  ShowError(std::string());
  RefreshChannelList();
}

// Focus changes swap the placeholder: gaining focus clears it and sets the text colour, and losing
// focus with an empty box puts it back in grey. A text change filters and redraws unless the text
// is the placeholder.
void JoinChannelWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  std::string channel_id;
  if (search_edit_ != nullptr && msg.pSender == search_edit_) {
    const std::string text = search_edit_->GetText();
    if (msg.sType == "textchanged" && text != kSearchPlaceholder) {
      FilterChannels(text);
      RefreshChannelList();
    } else if (msg.sType == "setfocus" && text == kSearchPlaceholder) {
      search_edit_->SetText(std::string());
      search_edit_->SetTextColor(kSearchTextColour);
    } else if (msg.sType == "killfocus" && text.empty()) {
      search_edit_->SetText(kSearchPlaceholder);
      search_edit_->SetTextColor(kSearchPlaceholderColour);
    }
  } else if (msg.sType == "click") {
    if (name == "create_channel_btn") {
      SwitchToCreate();
    } else if (ParseChannelItemId(name, &channel_id)) {
      Join(channel_id);
    } else if (name == "closeBtn") {
      WindowManager::Instance()->CloseJoinChannelWnd();
    }
  }
  SkinnedWindow::Notify(msg);
}

// Returns early when there is no channel manager or a join is pending.
void JoinChannelWnd::Join(const std::string& channel_id) {
  const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager();
  if (channels == nullptr || joining_) return;
  SetJoining(true);
  ShowError(std::string());
  // The main window takes the joined channel into its list from the cache once the service
  // has agreed (the core has then cached it as joined), even when this window has gone by
  // then; this window closes on that answer or says why it failed. Both keep only handles.
  HWND main_hwnd = nullptr;
  if (MainWnd* main = WindowManager::Instance()->main_wnd) main_hwnd = main->GetHWND();
  const HWND hwnd = m_hWnd;
  channels->JoinChannel(channel_id, [main_hwnd, hwnd](bool ok, const std::string& error) {
    if (ok) {
      PostMessageW(main_hwnd, kMsgSessionsReloaded, 0, 0);
      PostMessageW(hwnd, kMsgChannelJoined, 0, 0);
    } else {
      PostMessageW(hwnd, kMsgChannelJoinFailed, 0, std::make_unique<std::string>(error));
    }
  });
}

// The failure record is owned here and freed on return. The rows are re-enabled and the reason is
// shown.
LRESULT JoinChannelWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kMsgChannelJoined) {
    WindowManager::Instance()->CloseJoinChannelWnd();
    return 0;
  }
  if (msg == kMsgChannelJoinFailed) {
    std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(lparam));
    SetJoining(false);
    ShowError(JoinFailedText(error != nullptr ? *error : std::string()));
    return 0;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void JoinChannelWnd::SetJoining(bool joining) {
  joining_ = joining;
  // One join at a time: every row's button waits for the answer.
  EnableRowActions(result_list_, !joining);
}

void JoinChannelWnd::ShowError(const std::string& text) { ShowErrorLine(error_label_, text); }

// kind_ is copied because the task closes this window before it opens the create window.
void JoinChannelWnd::SwitchToCreate() {
  // The create window runs its own loop: it starts from this window's turn of the queue, not
  // from inside the click that is still being handled on the controls of a window that closes.
  const int kind = kind_;
  DuiLib::PostTask(m_hWnd, [kind] {
    WindowManager::Instance()->CloseJoinChannelWnd();
    WindowManager::Instance()->ShowCreateChannelWnd(kind);
  });
}

void JoinChannelWnd::FilterChannels(const std::string& text) {
  // Always from every channel of the kind: taking a character back widens the list again.
  filtered_channels_ = ChannelsNamed(all_channels_, text);
}

// Each rebuild removes the old rows first. Rows alternate colours, starting with kOddRowColour.
void JoinChannelWnd::RefreshChannelList() {
  if (result_list_ == nullptr) return;
  result_list_->RemoveAll();
  bool odd_row = true;
  for (const auto& channel : filtered_channels_) {
    result_list_->Add(BuildChannelItem(*channel, odd_row));
    odd_row = !odd_row;
  }
}

DuiLib::CListContainerElementUI* JoinChannelWnd::BuildChannelItem(const ombrel::Channel& channel,
                                                                  bool odd_row) {
  auto* item = new DuiLib::CListContainerElementUI;
  item->SetFixedHeight(kItemHeight);
  item->SetBkColor(odd_row ? kOddRowColour : kEvenRowColour);

  auto* row = new DuiLib::CHorizontalLayoutUI;
  row->SetFixedHeight(kItemHeight);
  item->Add(row);

  auto* column = new DuiLib::CVerticalLayoutUI;
  column->SetFixedHeight(kItemHeight);
  column->SetFixedWidth(kTextColumnWidth);
  row->Add(column);

  auto* name = new DuiLib::CLabelUI;
  name->SetTextColor(0xFF000000);
  name->SetFont(1);
  name->SetTextPadding(RECT{10, 5, 0, 0});
  name->SetText("#" + ShownText(channel.channel_name(), ShownField::kName));
  column->Add(name);

  std::string creator_name;
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    // A creator missing from the cache leaves the name out; the line still shows the day.
    if (auto creator = roster->UserByUid(channel.creator_uid())) {
      creator_name = ShownText(creator->display_name(), ShownField::kName);
    }
  }
  auto* info = new DuiLib::CLabelUI;
  info->SetTextColor(0xFFB2B2B2);
  info->SetFont(0);
  info->SetTextPadding(RECT{10, 2, 0, 0});
  info->SetText(ChannelInfoLine(creator_name, channel.created_at()));
  column->Add(info);

  auto* join = new DuiLib::CButtonUI;
  // The name lets ParseChannelItemId read the channel id back from a click.
  join->SetName(kItemMarker + channel.channel_id());
  join->SetText("加入");
  join->SetFixedWidth(70);
  join->SetFixedHeight(25);
  join->SetBorderRound(SIZE{2, 2});
  join->SetBorderColor(0xFFBAB8B9);
  join->SetBkColor(0xFFF6F6F6);
  join->SetPadding(RECT{0, 13, 0, 0});
  join->SetBorderSize(1);
  join->SetFont(0);
  join->SetAttribute("align", "center");
  // Rows rebuilt by a search during a join start disabled, matching the ones SetJoining disabled.
  join->SetEnabled(!joining_);
  row->Add(join);
  return item;
}

// Clears the manager's slot if it still points here.
void JoinChannelWnd::OnFinalMessage(HWND) {
  WindowManager* windows = WindowManager::Instance();
  if (windows->join_channel_wnd == this) windows->join_channel_wnd = nullptr;
}

}  // namespace ombrelwnd
