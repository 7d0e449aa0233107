// The main window's session list: its rows from the cache, the items' badges, names and
// presence, and opening a conversation from it.

#include "gui/main/session_list.h"

#include <algorithm>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/message.h"
#include "core/model/user.h"
#include "core/net/url_utils.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/im_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "gui/main/main_wnd.h"
#include "gui/main/presence_images.h"
#include "gui/platform/button.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/markup.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

namespace {

// Prefixes of the row control names built by SessionItemName; they hold no "_" of their own, since
// ParseSessionItemName cuts a name at its first "_".
constexpr char kChannelItemPrefix[] = "channelItem";
constexpr char kImItemPrefix[] = "imItem";

// Heights in pixels: items and section titles share kRowHeight, and the two gaps between the three
// sections use kSpacerHeight.
constexpr int kRowHeight = 36;
constexpr int kSpacerHeight = 10;
constexpr DWORD kHeaderColour = 0xFF12161A;
constexpr DWORD kItemHotColour = 0xFFEDF1F3;
constexpr DWORD kItemSelectedColour = 0xFFE2F6F3;
constexpr DWORD kBadgeColour = 0xFFFC7562;
constexpr DWORD kBadgeTextColour = 0xFFFFFFFF;
// Font indexes handed to SetFont for section titles, item names and unread badges.
constexpr int kHeaderFont = 6;
constexpr int kItemFont = 2;
constexpr int kBadgeFont = 0;

// Section titles, placed by SessionRows in this order: public channels, direct conversations,
// private channels.
const char kChannelsHeader[] = "频道";
const char kImsHeader[] = "私聊";
const char kGroupsHeader[] = "群组";

// A bare list row of fixed height; the caller adds its content and hands it to the list.
DuiLib::CListContainerElementUI* NewRow(int height) {
  auto* row = new DuiLib::CListContainerElementUI;
  row->SetFixedHeight(height);
  return row;
}

// A section title row; mouse input is off so it never turns hot or selected, and the label sits 12
// pixels in within a 110-pixel width.
DuiLib::CControlUI* NewHeader(const std::string& text) {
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

// An empty, mouse-disabled gap of kSpacerHeight between two sections.
DuiLib::CControlUI* NewSpacer() {
  auto* spacer = NewRow(kSpacerHeight);
  spacer->SetMouseEnabled(false);
  return spacer;
}

// An item's row and its name label; the caller adds what goes before and after the label.
DuiLib::CListContainerElementUI* NewItemRow(const std::string& name,
                                            DuiLib::CHorizontalLayoutUI** line) {
  auto* item = NewRow(kRowHeight);
  // The row's control name is the SessionItemName form, so ParseSessionItemName can recover the
  // kind and id from it.
  item->SetName(name);
  item->SetHotBkColor(kItemHotColour);
  item->SetSelectedBkColor(kItemSelectedColour);
  *line = new DuiLib::CHorizontalLayoutUI;
  // The horizontal line is handed back through `line` so the callers can add the name label and
  // the rest to it.
  item->Add(*line);
  return item;
}

// Named <item_name>_name_label_id. Width and left padding differ between channel rows (190, 18)
// and IM rows (143, 10), which also hold a presence dot and an avatar. Both callers pass an empty
// text, and FillListedItem sets the real one.
DuiLib::CLabelUI* NewNameLabel(const std::string& item_name, const std::string& text, int width,
                               int left) {
  auto* label = new DuiLib::CLabelUI;
  label->SetName(item_name + "_name_label_id");
  label->SetFont(kItemFont);
  label->SetTextColor(kItemNameColour);
  label->SetFixedWidth(width);
  label->SetPadding(RECT{left, 0, 0, 0});
  label->SetText(text);
  return label;
}

// The hot colour equals the normal one, so hovering leaves the badge as it is. It ignores the
// mouse and is a fixed 28 by 18 box with rounded corners and centred text.
void StyleBadge(DuiLib::CButtonUI* badge) {
  badge->SetFont(kBadgeFont);
  badge->SetBkColor(kBadgeColour);
  badge->SetTextColor(kBadgeTextColour);
  badge->SetHotBkColor(kBadgeColour);
  badge->SetPadding(RECT{0, 8, 0, 0});
  badge->SetFixedWidth(28);
  badge->SetFixedHeight(18);
  badge->SetBorderRound(SIZE{3, 3});
  badge->SetMouseEnabled(false);
  badge->SetAttribute("align", "center");
}

// A null badge is skipped. A count that BadgeText turns into nothing (zero or less) hides the
// badge and leaves its old text. Any other count shows it: 7 shows "7", and 250 shows "99+".
void SetBadge(DuiLib::CControlUI* badge, int count) {
  if (badge == nullptr) return;
  const std::string text = BadgeText(count);
  badge->SetVisible(!text.empty());
  if (!text.empty()) badge->SetText(text);
}

// Named <item_name>_num_unread_id. Both item makers build it with 0, so it starts hidden until
// FillListedItem sets the real count.
DuiLib::CButtonUI* NewBadge(const std::string& item_name, int count) {
  auto* badge = new DuiLib::CButtonUI;
  badge->SetName(item_name + "_num_unread_id");
  StyleBadge(badge);
  SetBadge(badge, count);
  return badge;
}

// The user's presence as its icon; unknown values keep what the icon showed. The icon shown
// already is not set again (which would read its file again).
void SetPresence(DuiLib::CButtonUI* icon, ombrel::User::Status status) {
  const char* image = PresenceImage(status);
  if (icon != nullptr && image != nullptr && icon->GetNormalImage() != image) {
    icon->SetNormalImage(image);
  }
}

}  // namespace

// Builds the row control name: channel "C7" gives "channelItem_C7". Kinds other than channel and
// IM give "", which matches no row.
std::string SessionItemName(int kind, const std::string& id) {
  if (kind == kSessionChannel) return std::string(kChannelItemPrefix) + "_" + id;
  if (kind == kSessionIm) return std::string(kImItemPrefix) + "_" + id;
  return std::string();
}

bool ParseSessionItemName(const std::string& name, int* kind, std::string* id) {
  // Server ids may hold "_" themselves: only the first one ends the prefix.
  const size_t cut = name.find('_');
  // Rejects a name without "_" and one that ends at it, so "imItem_" gives false rather than an
  // empty id. Kind and id are written only on success: "channelItem_a_b" yields a channel with id
  // "a_b".
  if (cut == std::string::npos || cut + 1 >= name.size()) return false;
  const std::string prefix = name.substr(0, cut);
  int parsed = kSessionNone;
  if (prefix == kChannelItemPrefix) {
    parsed = kSessionChannel;
  } else if (prefix == kImItemPrefix) {
    parsed = kSessionIm;
  } else {
    return false;
  }
  *kind = parsed;
  *id = name.substr(cut + 1);
  return true;
}

// Badge text for an unread count: nothing for 0 or less, the number itself up to 99, and "99+"
// from 100 on.
std::string BadgeText(int count) {
  if (count <= 0) return std::string();
  if (count > 99) return "99+";
  return std::to_string(count);
}

// A channel row stands out while it is highlighted or holds unread messages. Callers pass the
// unread count here, not the count the badge shows.
DWORD ItemNameColour(bool highlighted, int unread) {
  return highlighted || unread > 0 ? kItemNameStrongColour : kItemNameQuietColour;
}

// Each section is a header followed by its items, with a spacer between sections. There are always
// three headers and two spacers (the reserved 5), even when a section is empty. With 2 channels,
// no IMs and 1 group, the rows are header, 2 items, spacer, header, spacer, header, item: 8 rows,
// with the group at index 7.
std::vector<SessionRow> SessionRows(const std::vector<SessionRow>& channels,
                                    const std::vector<SessionRow>& ims,
                                    const std::vector<SessionRow>& groups) {
  std::vector<SessionRow> rows;
  rows.reserve(channels.size() + ims.size() + groups.size() + 5);
  auto section = [&rows](const char* header, const std::vector<SessionRow>& items) {
    rows.push_back(SessionRow{SessionRow::kHeader, kSessionNone, std::string(), header});
    rows.insert(rows.end(), items.begin(), items.end());
  };
  section(kChannelsHeader, channels);
  rows.push_back(SessionRow{SessionRow::kSpacer, kSessionNone, std::string(), std::string()});
  section(kImsHeader, ims);
  rows.push_back(SessionRow{SessionRow::kSpacer, kSessionNone, std::string(), std::string()});
  section(kGroupsHeader, groups);
  return rows;
}

// Gives the index of the first item row with this id, or -1. Headers and spacers never match, and
// an empty id is refused before the scan.
int IndexOfSessionRow(const std::vector<SessionRow>& rows, const std::string& id) {
  if (id.empty()) return -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].type == SessionRow::kItem && rows[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// ---- The main window's list

void MainWnd::RefreshLists() {
  // Re-reads the roster's public channels, private channels and IMs into the cached lists that
  // BuildSessionList works from; without a roster, all of them stay empty.
  channels_.clear();
  ims_.clear();
  groups_.clear();
  if (const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default()) {
    channels_ = roster->Channels(ombrel::Channel::kTypePublic, true, false);
    groups_ = roster->Channels(ombrel::Channel::kTypePrivate, true, false);
    ims_ = roster->Ims();
  }
  // kinds_ maps every conversation id to its kind, including IMs whose partner is unknown. emplace
  // keeps the first kind should an id appear in two lists, and groups count as channels.
  kinds_.clear();
  kinds_.reserve(channels_.size() + groups_.size() + ims_.size());
  for (const auto* list : {&channels_, &groups_}) {
    for (const auto& channel : *list) kinds_.emplace(channel->channel_id(), kSessionChannel);
  }
  for (const auto& im : ims_) kinds_.emplace(im->im_id(), kSessionIm);
}

// Rebuilds the list from the lists cached by RefreshLists, which must run first for roster changes
// to show. Public channels show as "#name", groups by their bare name, and IMs by the partner's
// display name.
void MainWnd::BuildSessionList() {
  if (session_list_ == nullptr) return;
  std::vector<SessionRow> channels;
  std::vector<SessionRow> ims;
  std::vector<SessionRow> groups;
  for (const auto& channel : channels_) {
    channels.push_back(
        SessionRow::Item(kSessionChannel, channel->channel_id(), "#" + channel->channel_name()));
  }
  // A conversation whose partner is not known has nothing to show, and no row: rows are
  // counted from what is built, so selecting or closing never hits the row after it.
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  // Holds one partner per IM row, in row order. The item loop below takes the next one for each IM
  // item, so both must skip the same conversations.
  std::vector<ombrel::TeamRoster::UserPtr> partners;
  for (const auto& im : ims_) {
    ombrel::TeamRoster::UserPtr user =
        roster != nullptr ? roster->UserByUid(im->to_uid()) : nullptr;
    if (user == nullptr) continue;
    ims.push_back(SessionRow::Item(kSessionIm, im->im_id(), user->display_name()));
    partners.push_back(std::move(user));
  }
  for (const auto& group : groups_) {
    groups.push_back(SessionRow::Item(kSessionChannel, group->channel_id(), group->channel_name()));
  }
  const std::vector<SessionRow> rows = SessionRows(channels, ims, groups);

  // The rows of conversations listed before are used again, brought up to date, so a build
  // makes and frees only the rows that changed (the members of a large team are thousands).
  std::unordered_map<std::string, ListedItem> before;
  // The previous build's rows move into `before`. Each reused row is taken out of it, and whatever
  // remains there is not carried into listed_.
  before.swap(listed_);
  // The presence icon lists are moved the same way; their vectors are reused, emptied, to hold
  // this build's icons.
  std::unordered_map<std::string, std::vector<DuiLib::CButtonUI*>> icons_before;
  icons_before.swap(presence_icons_);
  listed_.reserve(rows.size());
  presence_icons_.reserve(partners.size());
  std::vector<DuiLib::CControlUI*> items;
  items.reserve(rows.size());
  // The headers and spacers stand in the same order at every build: those of the last build
  // that are still where they stood are used again.
  std::vector<SectionRow> sections;
  sections.swap(section_rows_);
  size_t partner = 0;
  for (const SessionRow& row : rows) {
    if (row.type != SessionRow::kItem) {
      // The k-th header or spacer of the last build is reused only if the list still holds that
      // control at the index recorded for it; the pointer is only compared there. If anything has
      // shifted the list since, a new header or spacer is built.
      const size_t k = section_rows_.size();
      DuiLib::CControlUI* made =
          k < sections.size() && session_list_->GetItemAt(sections[k].index) == sections[k].row
              ? sections[k].row
          : row.type == SessionRow::kHeader ? NewHeader(row.text)
                                            : NewSpacer();
      // Records each section row's control and its position in the new list, for the next build's
      // check.
      section_rows_.push_back(SectionRow{made, static_cast<int>(items.size())});
      items.push_back(made);
      continue;
    }
    // Only IM rows take a partner; group rows are of channel kind and take none.
    const ombrel::User* user = row.kind == kSessionIm ? partners[partner++].get() : nullptr;
    const std::string partner_uid = user != nullptr ? user->uid() : std::string();
    // An id listed twice (the service's lists are not trusted) gets a row each; the later one
    // is the one updated by id.
    const bool twice = listed_.count(row.id) != 0;
    // An id seen earlier in this build has already been taken out of `before`, so its second row
    // is always built new.
    auto node = twice ? decltype(before)::node_type() : before.extract(row.id);
    // A previous row is reused only when its kind and partner are unchanged. An IM whose partner
    // uid changed gets new dot and avatar controls.
    const bool same =
        !node.empty() && node.mapped().kind == row.kind && node.mapped().partner == partner_uid;
    // A row not used again is deleted when the list takes its new rows below.
    auto placed = listed_.end();
    if (same) {
      // Clears selection flags left from the last build; the open conversation is selected again
      // by index after SetItems.
      node.mapped().row->Select(false);
      placed = listed_.insert(std::move(node)).position;
    } else {
      ListedItem made = user != nullptr ? NewImItem(row.id, *user) : NewSessionItem(row);
      // insert_or_assign lets the later of two rows with the same id take its entry in listed_.
      placed = listed_.insert_or_assign(row.id, std::move(made)).first;
    }
    ListedItem& item = placed->second;
    // Its position in items, which becomes its index in the list once SetItems runs.
    item.index = static_cast<int>(items.size());
    // New and reused rows alike get the current name, badge, colours, presence and avatar.
    FillListedItem(&item, row, user);
    if (user != nullptr) {
      // presence_icons_ maps a partner uid to the dots of every row with that partner. The first
      // row for a uid in this build takes over the previous build's vector, emptied, or starts a
      // new one, and each row appends its dot.
      auto icons = presence_icons_.find(partner_uid);
      if (icons == presence_icons_.end()) {
        auto kept = icons_before.extract(partner_uid);
        if (kept.empty()) {
          icons = presence_icons_.try_emplace(partner_uid).first;
        } else {
          kept.mapped().clear();
          icons = presence_icons_.insert(std::move(kept)).position;
        }
      }
      icons->second.push_back(item.presence);
    }
    items.push_back(item.row);
  }
  // The position is taken before SetItems and applied again after the selection.
  const SIZE scroll = session_list_->GetScrollPos();
  session_list_->SetItems(std::move(items));
  // The open conversation stays selected and the list where the user left it.
  if (const int open = IndexOfSession(current_session_id_); open >= 0) {
    session_list_->SelectItem(open, false);
  }
  session_list_->SetScrollPos(scroll);
}

// Builds a channel or group row: name label and badge only. It has no partner, so OnUsersChanged
// passes it by, and it has no dot for presence_icons_.
MainWnd::ListedItem MainWnd::NewSessionItem(const SessionRow& row) {
  const std::string name = SessionItemName(row.kind, row.id);
  DuiLib::CHorizontalLayoutUI* line = nullptr;
  ListedItem item;
  item.kind = row.kind;
  item.row = NewItemRow(name, &line);
  item.name = NewNameLabel(name, std::string(), 190, 18);
  line->Add(item.name);
  DuiLib::CButtonUI* badge = NewBadge(name, 0);
  line->Add(badge);
  item.badge = badge;
  return item;
}

// Builds an IM row with presence dot, default avatar, name label and badge, left to right. It
// stores the partner uid for the reuse check and for OnUsersChanged.
MainWnd::ListedItem MainWnd::NewImItem(const std::string& id, const ombrel::User& user) {
  const std::string name = SessionItemName(kSessionIm, id);
  DuiLib::CHorizontalLayoutUI* line = nullptr;
  ListedItem item;
  item.kind = kSessionIm;
  item.row = NewItemRow(name, &line);
  item.partner = user.uid();

  auto* presence = new DuiLib::CButtonUI;
  presence->SetName("status_btn" + user.uid());
  presence->SetFixedWidth(8);
  presence->SetFixedHeight(8);
  presence->SetPadding(RECT{15, 14, 0, 0});
  presence->SetMouseEnabled(false);
  line->Add(presence);
  item.presence = presence;

  auto* avatar = new DuiLib::CButtonUI;
  avatar->SetFixedWidth(24);
  avatar->SetFixedHeight(24);
  avatar->SetBorderRound(SIZE{3, 3});
  avatar->SetPadding(RECT{8, 6, 0, 0});
  avatar->SetMouseEnabled(false);
  // The default picture stays until FillListedItem asks for the partner's own.
  avatar->SetNormalImage(kDefaultAvatarImage);
  line->Add(avatar);
  item.avatar = avatar;

  // As wide as leaves the badge where the channels' badges are.
  item.name = NewNameLabel(name, std::string(), 143, 10);
  line->Add(item.name);
  DuiLib::CButtonUI* badge = NewBadge(name, 0);
  badge->SetPadding(RECT{0, 9, 0, 0});
  line->Add(badge);
  item.badge = badge;
  return item;
}

// Counts come from the chat manager's memory cache and are all zero without a manager. Channel
// rows colour the name by highlight and unread count; IM rows only by highlight.
void MainWnd::FillListedItem(ListedItem* item, const SessionRow& row, const ombrel::User* user) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  const ombrel::_NumUnread counts =
      chat != nullptr ? chat->NumUnreadInChannelFromMemCache(row.id) : ombrel::_NumUnread{};
  const bool highlighted = row.id == highlighted_id_;
  item->name->SetText(row.text);
  // The open conversation's messages are read as they are shown, but only while the window is
  // in view: out of it, its row keeps its badge like any other.
  SetBadge(item->badge, highlighted && InView() ? 0 : counts.show);
  if (user == nullptr) {
    item->name->SetTextColor(ItemNameColour(highlighted, counts.unread));
    return;
  }
  item->name->SetTextColor(highlighted ? kItemNameStrongColour : kItemNameColour);
  SetPresence(item->presence, user->status());
  // The avatar is asked for only when the partner's picture address differs from the one last
  // asked for, so refilling an unchanged row starts no download.
  if (item->avatar_url != user->header_url()) {
    item->avatar_url = user->header_url();
    // Asked for when the row is first drawn: a team of thousands has rows nobody scrolls to.
    ShowAvatar({m_hWnd, kMsgAvatarLoaded}, item->avatar, *item->avatar_url, kDefaultAvatarImage,
               PictureWhen::kWhenDrawn);
  }
}

// Applies new counts to a listed row and ignores ids without one. Only channel rows recolour by
// unread count, matching FillListedItem. When an id is duplicated, only the later row is reached.
void MainWnd::UpdateItemUnread(int kind, const std::string& id, ombrel::_NumUnread counts) {
  const auto item = listed_.find(id);
  if (item == listed_.end()) return;
  SetBadge(item->second.badge, counts.show);
  if (kind == kSessionChannel && item->second.name != nullptr) {
    item->second.name->SetTextColor(ItemNameColour(id == highlighted_id_, counts.unread));
  }
}

// Returns the row index from the last build, or -1 when the conversation has no row (an IM with an
// unknown partner, or none built yet).
int MainWnd::IndexOfSession(const std::string& id) const {
  const auto item = listed_.find(id);
  return item != listed_.end() ? item->second.index : -1;
}

// Looks the id up in kinds_, so it also knows conversations that have no row; unknown ids give
// kSessionNone.
int MainWnd::KindOfSession(const std::string& id) const {
  const auto kind = kinds_.find(id);
  return kind != kinds_.end() ? kind->second : kSessionNone;
}

// Scans only the public channels, so groups and IMs give false.
bool MainWnd::IsPublicChannel(const std::string& id) const {
  for (const auto& channel : channels_) {
    if (channel->channel_id() == id) return true;
  }
  return false;
}

// Runs the full path: re-read the roster, rebuild, select. ReopenSession skips the re-read and
// works from the lists already cached.
void MainWnd::OpenSession(const std::string& id, bool scroll) {
  RefreshLists();
  ReopenSession(id, scroll);
}

void MainWnd::ReopenSession(const std::string& id, bool scroll) {
  BuildSessionList();
  SelectListedSession(id, scroll);
}

void MainWnd::SelectListedSession(const std::string& id, bool scroll) {
  const int index = IndexOfSession(id);
  // Does nothing for a conversation without a row, or before the list exists.
  if (index < 0 || session_list_ == nullptr) return;
  session_list_->SelectItem(index, false);
  if (scroll) ScrollSessionIntoView(index);
}

void MainWnd::ScrollSessionIntoView(int index) {
  DuiLib::CControlUI* item = session_list_ != nullptr ? session_list_->GetItemAt(index) : nullptr;
  if (item == nullptr) return;
  // Where the rows really are (their heights differ): laid out first, then the least scroll
  // that shows the whole row.
  m_PaintManager.EnsureLayout();
  const RECT& list = session_list_->GetPos();
  const RECT& inset = session_list_->GetInset();
  const RECT& row = item->GetPos();
  const long top = list.top + inset.top;
  const long bottom = list.bottom - inset.bottom;
  // With the visible band at 100..500, a row at 80..116 scrolls by -20 and one at 490..526 by 26.
  // One at 120..700, taller than the band, scrolls by min(200, 20) = 20, so its top stays in view.
  long by = 0;
  if (row.top < top) {
    by = row.top - top;
  } else if (row.bottom > bottom) {
    by = std::min(row.bottom - bottom, row.top - top);
  }
  if (by != 0) {
    const SIZE at = session_list_->GetScrollPos();
    session_list_->SetScrollPos(SIZE{at.cx, at.cy + by});
  }
}

void MainWnd::SelectSession(int kind, const std::string& id) {
  // A kind of none or an empty id is ignored.
  if (kind == kSessionNone || id.empty()) return;
  if (DuiLib::CRichEditUI* input = MainChatInput(); input != nullptr) {
    input->SetEnabled(true);
    if (!input->IsFocused()) input->SetFocus();
  }
  const bool changed = id != current_session_id_;
  // Work on the conversation being left runs before current_session_id_ moves, since these calls
  // read it.
  if (changed) {
    ShowSendStatus(std::string());
    KeepGivenBackText(current_session_id_);
    // What was read in the conversation left, as it arrived, reaches the service now.
    if (reads_unreported_.count(current_session_id_) > 0) {
      ReportRead(KindOfSession(current_session_id_), current_session_id_);
    }
  }
  current_session_id_ = id;
  // Cleared for the new conversation; MarkSessionRead sets it when it marks this one.
  read_marked_ = false;
  LoadMessages(id);
  HighlightItem(kind, id);
  // Out of view, the read is deferred through read_pending_.
  if (InView()) {
    MarkSessionRead(kind, id);
  } else {
    read_pending_ = true;
  }
  // ShowTitle runs after this call, so it can hide the leave button that this call has just shown
  // for the general channel.
  ShowSessionButtons(kind);
  ShowTitle(kind, id);
  // A draft is asked for only when the conversation actually changes.
  if (changed) AskForDraft(id);
}

// Clears the pending flag, marks the conversation read in the local cache and on the service, and
// resets its row as for zero unread.
void MainWnd::MarkSessionRead(int kind, const std::string& id) {
  read_pending_ = false;
  // read_marked_ holds only when the conversation marked is the open one.
  read_marked_ = id == current_session_id_;
  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    chat->MarkReadInBackground(id, NowSeconds(), true);
  }
  ReportRead(kind, id);
  UpdateItemUnread(kind, id, ombrel::_NumUnread{});
}

// The id leaves reads_unreported_ before the request, so it is not reported again when the
// conversation is left. Any kind other than IM is sent as a channel, and the result is ignored.
void MainWnd::ReportRead(int kind, const std::string& id) {
  reads_unreported_.erase(id);
  if (const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager()) {
    chat->MarkAsRead(
        id,
        kind == kSessionIm ? ombrel::Message::kChannelTypeIM : ombrel::Message::kChannelTypeChannel,
        NowSeconds(), [](bool, const std::string&) {});
  }
}

// The new row turns strong with its badge hidden. The row highlighted before turns quiet whatever
// its unread count, unless it has the same id. A conversation without a row is still recorded as
// highlighted.
void MainWnd::HighlightItem(int kind, const std::string& id) {
  if (const auto item = listed_.find(id); item != listed_.end()) {
    if (item->second.name != nullptr) item->second.name->SetTextColor(kItemNameStrongColour);
    SetBadge(item->second.badge, 0);
  }
  if (!highlighted_id_.empty() && highlighted_id_ != id) {
    if (const auto old = listed_.find(highlighted_id_);
        old != listed_.end() && old->second.name != nullptr) {
      old->second.name->SetTextColor(kItemNameQuietColour);
    }
  }
  highlighted_kind_ = kind;
  highlighted_id_ = id;
}

void MainWnd::ShowSessionButtons(int kind) {
  // Members, add and leave show only for channels and groups. The leave check reads
  // current_session_id_, so this must run after SelectSession has set it.
  for (DuiLib::CControlUI* button : {members_btn_, add_members_btn_, leave_btn_}) {
    if (button != nullptr) button->SetVisible(kind == kSessionChannel);
  }
  // A leave on its way is not asked again.
  if (leave_btn_ != nullptr)
    leave_btn_->SetEnabled(removals_pending_.count(current_session_id_) == 0);
}

void MainWnd::ShowTitle(int kind, const std::string& id) {
  DuiLib::CControlUI* title = m_PaintManager.FindControl("title_label");
  // The title is left unchanged when the channel or partner is not in the roster; names pass
  // through ShownText before they are shown.
  if (title == nullptr) return;
  if (kind == kSessionChannel) {
    const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
    const auto channel = roster != nullptr ? roster->ChannelById(id) : nullptr;
    if (channel == nullptr) return;
    title->SetText("#" + ShownText(channel->channel_name(), ShownField::kName));
    // The team's general channel cannot be left.
    if (leave_btn_ != nullptr && channel->IsGeneral()) leave_btn_->SetVisible(false);
  } else if (kind == kSessionIm) {
    const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
    const auto im = roster != nullptr ? roster->ImById(id) : nullptr;
    const auto user = im != nullptr ? roster->UserByUid(im->to_uid()) : nullptr;
    if (user == nullptr) return;
    title->SetText(ShownText(user->display_name(), ShownField::kName));
  }
}

void MainWnd::OnUserStatus(const std::string& uid, ombrel::User::Status status) {
  // Only partners with a dot in the list are updated, and only while the roster still knows them.
  const auto icons = presence_icons_.find(uid);
  if (icons == presence_icons_.end()) return;
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  if (roster == nullptr || roster->UserByUid(uid) == nullptr) return;
  for (DuiLib::CButtonUI* icon : icons->second) SetPresence(icon, status);
}

// Refills every IM row from current user data (name, presence, avatar) without a rebuild, and
// retitles the open conversation when it is an IM. Rows without a partner are skipped.
void MainWnd::OnUsersChanged() {
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  if (roster == nullptr) return;
  for (auto& [id, item] : listed_) {
    if (item.partner.empty()) continue;
    const ombrel::TeamRoster::UserPtr user = roster->UserByUid(item.partner);
    // A partner no longer known keeps their row until the list is built again.
    if (user == nullptr) continue;
    FillListedItem(&item, SessionRow::Item(kSessionIm, id, user->display_name()), user.get());
  }
  if (KindOfSession(current_session_id_) == kSessionIm) ShowTitle(kSessionIm, current_session_id_);
}

// Takes one IM row out without a rebuild: its dot leaves the partner's icon list, which is dropped
// when empty, the row leaves the list, and every later index drops by one. section_rows_ keeps its
// indexes, so the headers and spacers after the row fail the next build's position check and are
// made anew.
void MainWnd::RemoveListedIm(const std::string& im_id) {
  const auto item = listed_.find(im_id);
  if (item == listed_.end() || session_list_ == nullptr) return;
  const int index = item->second.index;
  if (const auto icons = presence_icons_.find(item->second.partner);
      icons != presence_icons_.end()) {
    std::erase(icons->second, item->second.presence);
    if (icons->second.empty()) presence_icons_.erase(icons);
  }
  listed_.erase(item);
  session_list_->RemoveAt(index);
  // The rows after it moved up by one.
  for (auto& [id, listed] : listed_) {
    if (listed.index > index) --listed.index;
  }
}

}  // namespace ombrelwnd
