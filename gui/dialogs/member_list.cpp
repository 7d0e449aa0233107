/*
 * The people list shared by the member dialogs, with the helpers for a row click that opens a
 * conversation and for the service's answer. Attach keeps the window and the non-null people, then
 * finds the skin's controls and builds the rows. Each search keystroke goes through Refilter,
 * which filters from the whole list again and rebuilds every row. SetBusy and BuildUserItem share
 * busy_, so rows rebuilt while a request waits stay disabled. StartChatFromRow sends the request
 * and posts the answer to the window, where OnChatAnswer takes ownership of the record carried in
 * lparam.
 */
#include "gui/dialogs/member_list.h"

#include <algorithm>

#include "core/net/url_utils.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/main_wnd.h"
#include "gui/main/presence_images.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

// FilterMembers treats this text like an empty search, and OnSearchNotify does not refilter while
// the edit shows it, so showing the placeholder lists everyone.
const char kMemberSearchPlaceholder[] = "搜索用户名";

namespace {

constexpr char kUserItemPrefix[] = "ueid_";
constexpr char kDefaultAvatar[] = "main/avatar_default.png";
constexpr int kRowHeight = 50;
constexpr DWORD kNameColour = 0xFF000000;
constexpr DWORD kActionBorderColour = 0xFFBAB8B9;
constexpr DWORD kActionColour = 0xFFF6F6F6;
constexpr DWORD kActionHotColour = 0xFFEAF8F6;
constexpr DWORD kActionTextColour = 0xFF333333;
constexpr DWORD kActionDisabledTextColour = 0xFFBABABA;
constexpr DWORD kRowHotColour = 0xFFF6F8F9;

// Substring match on either name, case-sensitive; an empty text matches every user because
// find("") returns 0.
bool Matches(const ombrel::User& user, const std::string& text) {
  return user.display_name().find(text) != std::string::npos ||
         user.username().find(text) != std::string::npos;
}

}  // namespace

// The marker may appear anywhere in the name, not only at its start; with Split cutting at "_",
// "ueid_42" yields "42".
bool ParseUserItemId(const std::string& name, std::string* uid) {
  if (name.find(kUserItemPrefix) == std::string::npos) return false;
  if (uid != nullptr) {
    const std::vector<std::string> pieces = Split(name, "_");
    *uid = pieces.size() >= 2 ? pieces[1] : std::string();
  }
  return true;
}

UserList FilterMembers(const UserList& all, const std::string& text) {
  // Each kept entry is cloned, so the shown list owns records of its own and removing one from
  // all_users_ leaves the copies already shown untouched.
  const bool everyone = text.empty() || text == kMemberSearchPlaceholder;
  UserList shown;
  for (const auto& user : all) {
    if (user != nullptr && (everyone || Matches(*user, text))) shown.push_back(user->Clone());
  }
  return shown;
}

UserList CopiesOf(const std::vector<std::shared_ptr<const ombrel::User>>& users) {
  UserList copies;
  copies.reserve(users.size());
  // Nulls are kept in place so that positions match the roster; ListedMembers drops them
  // afterwards.
  for (const auto& user : users) copies.push_back(user != nullptr ? user->Clone() : nullptr);
  return copies;
}

// Takes the vector by value, so a moved-in list is pruned in place without being copied.
UserList ListedMembers(UserList users) {
  // The cache answers a member it has no user for with a null entry: nothing to show or count.
  std::erase(users, nullptr);
  return users;
}

// Null entries and offline users are not counted; for statuses online, offline and away the result
// is 2.
int PresentMembers(const UserList& users) {
  return static_cast<int>(std::count_if(users.begin(), users.end(), [](const auto& user) {
    return user != nullptr && user->status() != ombrel::User::kStatusOffline;
  }));
}

// Only the pointer is kept, so the button text must outlive the list (a string literal does).
MemberList::MemberList(const char* action_text, UINT avatar_message)
    : action_text_(action_text), avatar_message_(avatar_message) {}

MemberList::~MemberList() = default;

// The people are filtered before the controls are looked up because filtering needs none of them;
// RefreshList comes last, once result_list_ is known. Without a manager the lists are still filled
// but no rows are drawn.
void MemberList::Attach(DuiLib::CPaintManagerUI* manager, HWND window, UserList users) {
  window_ = window;
  all_users_ = ListedMembers(std::move(users));
  FilterUsers(std::string());
  if (manager != nullptr) {
    search_edit_ = manager->FindControl("search");
    result_list_ = dynamic_cast<DuiLib::CContainerUI*>(manager->FindControl("result_list"));
    error_label_ = manager->FindControl("error_label");
  }
  if (search_edit_ != nullptr) search_edit_->SetText(kMemberSearchPlaceholder);
  ShowError(std::string());
  RefreshList();
}

// True for every focus or text event from the search edit, even when nothing changes, so the
// caller skips its own handling of that event.
bool MemberList::OnSearchNotify(const DuiLib::TNotifyUI& msg) {
  if (search_edit_ == nullptr || msg.pSender != search_edit_) return false;
  if (msg.sType == "setfocus") {
    if (search_edit_->GetText() == kMemberSearchPlaceholder) search_edit_->SetText("");
  } else if (msg.sType == "killfocus") {
    if (search_edit_->GetText().empty()) search_edit_->SetText(kMemberSearchPlaceholder);
  } else if (msg.sType == "textchanged") {
    if (search_edit_->GetText() != kMemberSearchPlaceholder) Refilter();
  } else {
    return false;
  }
  return true;
}

// The edit's wide text converted to UTF-8; "" when the skin had no search control.
std::string MemberList::SearchText() const {
  return search_edit_ != nullptr ? WideToUtf8(search_edit_->GetText()) : std::string();
}

void MemberList::Refilter() {
  FilterUsers(SearchText());
  RefreshList();
}

void MemberList::FilterUsers(const std::string& text) {
  // Always from everyone, so that the rows are those of the text shown: deleting characters
  // widens the list again.
  filtered_users_ = FilterMembers(all_users_, text);
}

void MemberList::RefreshList() {
  if (result_list_ == nullptr) return;
  // Avatars still on their way to the rows removed here find their controls gone and are
  // dropped (the image service holds the control weakly).
  result_list_->RemoveAll();
  // Rows follow filtered_users_ in order, and each is built with the current busy_ state.
  for (const auto& user : filtered_users_) result_list_->Add(BuildUserItem(*user));
}

bool MemberList::Remove(const std::string& uid) {
  // No null check is needed, because Attach stored only non-null people through ListedMembers.
  const auto found = std::find_if(all_users_.begin(), all_users_.end(),
                                  [&uid](const auto& user) { return user->uid() == uid; });
  if (found == all_users_.end()) return false;
  all_users_.erase(found);
  // Rebuilt with the search text as it stands, so a filtered view stays filtered.
  Refilter();
  return true;
}

// busy_ is also read by BuildUserItem, so the disabled state survives a later RefreshList.
void MemberList::SetBusy(bool busy) {
  busy_ = busy;
  EnableRowActions(result_list_, !busy);
}

void MemberList::ShowError(const std::string& text) { ShowErrorLine(error_label_, text); }

// Controls are added as status dot, avatar, name and action button; the button must stay last in
// the row, because EnableRowActions disables the last control of each item's first child.
DuiLib::CListContainerElementUI* MemberList::BuildUserItem(const ombrel::User& user) {
  auto* item = new DuiLib::CListContainerElementUI;
  item->SetFixedHeight(kRowHeight);
  item->SetHotBkColor(kRowHotColour);
  auto* row = new DuiLib::CHorizontalLayoutUI;
  row->SetFixedHeight(kRowHeight);

  auto* status = new DuiLib::CButtonUI;
  status->SetFixedWidth(8);
  status->SetFixedHeight(8);
  status->SetPadding(RECT{8, 21, 0, 0});
  status->SetMouseEnabled(false);
  // When PresenceImage returns null the dot keeps no image.
  if (const char* image = PresenceImage(user.status())) status->SetNormalImage(image);
  row->Add(status);

  auto* avatar = new DuiLib::CButtonUI;
  avatar->SetFixedWidth(30);
  avatar->SetFixedHeight(30);
  avatar->SetBorderRound(SIZE{4, 4});
  avatar->SetPadding(RECT{8, 10, 0, 0});
  avatar->SetMouseEnabled(false);
  row->Add(avatar);
  // Without a picture of their own a person keeps the default one; nothing to download.
  ShowAvatar({window_, avatar_message_}, avatar, user.header_url());

  auto* name = new DuiLib::CLabelUI;
  name->SetTextColor(kNameColour);
  name->SetFont(0);
  name->SetTextPadding(RECT{10, 2, 0, 0});
  name->SetMouseEnabled(false);
  // Shown as "display name (@username)", each part passed through ShownText first.
  name->SetText(Utf8ToWide(ShownText(user.display_name(), ShownField::kName)) + " (@" +
                Utf8ToWide(ShownText(user.username(), ShownField::kName)) + ")");
  row->Add(name);

  auto* action = new DuiLib::CButtonUI;
  // Named "ueid_" plus the uid so that ParseUserItemId can recover the person from a click.
  action->SetName(kUserItemPrefix + Utf8ToWide(user.uid()));
  action->SetText(action_text_);
  action->SetFixedWidth(70);
  action->SetFixedHeight(25);
  action->SetBorderRound(SIZE{4, 4});
  action->SetBorderColor(kActionBorderColour);
  action->SetBorderSize(1);
  action->SetBkColor(kActionColour);
  action->SetHotBkColor(kActionHotColour);
  action->SetTextColor(kActionTextColour);
  action->SetDisabledTextColor(kActionDisabledTextColour);
  action->SetPadding(RECT{0, 13, 16, 0});
  action->SetFont(0);
  action->SetAttribute("align", "center");
  action->SetEnabled(!busy_);
  row->Add(action);

  item->Add(row);
  return item;
}

// True for any row button, even when no request is sent (busy, empty uid or no manager), so the
// caller does not go on to treat it as another control. Busy is set before the request and is
// cleared only by the failure branch of OnChatAnswer; on success the dialog closes.
bool StartChatFromRow(MemberList* members, const std::string& control_name, HWND window) {
  std::string uid;
  if (!ParseUserItemId(control_name, &uid)) return false;
  const ombrel::IMManager* ims = ombrel::IMManager::DefaultManager();
  if (!uid.empty() && ims != nullptr && !members->busy()) {
    members->ShowError(std::string());
    members->SetBusy(true);
    // The callback captures only the window handle, not members.
    ims->NewIM(uid, [window](bool ok, const std::string& error, std::unique_ptr<ombrel::IM> im) {
      if (ok && im != nullptr) {
        PostMessageW(window, kMsgImCreated, 0, std::move(im));
      } else {
        PostMessageW(window, kMsgImNotCreated, 0, std::make_unique<std::string>(error));
      }
    });
  }
  return true;
}

// Owns the posted record once it recognises the message; zeroing *lparam means the call passed on
// to the base window carries 0.
bool OnChatAnswer(UINT msg, LPARAM* lparam, MemberList* members,
                  const std::function<void()>& close) {
  if (msg == kMsgImNotCreated) {
    std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(*lparam));
    *lparam = 0;
    // The dialog stays, so the user sees why and can try again.
    members->SetBusy(false);
    members->ShowError(ChatFailedText(error != nullptr ? *error : std::string()));
    return true;
  }
  if (msg != kMsgImCreated) return false;
  std::unique_ptr<ombrel::IM> im(reinterpret_cast<ombrel::IM*>(*lparam));
  *lparam = 0;
  // The dialog goes first, then the main window shows the conversation.
  close();
  // main may be null, and then only the dialog closes.
  MainWnd* main = WindowManager::Instance()->main_wnd;
  if (im != nullptr && main != nullptr) main->OpenSession(im->im_id(), true);
  return true;
}

std::string ChatFailedText(const std::string& error) {
  // Prefix naming what was asked for, then RequestErrorWords' reason.
  return "无法发起私聊：" + RequestErrorWords(error);
}

std::string InviteFailedText(const std::string& error) {
  return "邀请失败：" + RequestErrorWords(error);
}

}  // namespace ombrelwnd
