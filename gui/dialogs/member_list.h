#pragma once

// The list of people that the member windows share (open a direct conversation, view a
// channel's members, add members): the search edit with its placeholder, the filter, the rows
// with presence, avatar, name and one action button per person. Each window owns one MemberList and
// hands it the people to show; the window decides what its action button does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/im.h"
#include "core/model/user.h"
#include "core/session/im_manager.h"
#include "gui/platform/win_types.h"

namespace DuiLib {
class CControlUI;
class CContainerUI;
class CListContainerElementUI;
class CPaintManagerUI;
struct TNotifyUI;
}  // namespace DuiLib

namespace ombrelwnd {

// What the search edit shows while it is empty and has no focus.
extern const char kMemberSearchPlaceholder[];

using UserList = std::vector<std::unique_ptr<ombrel::User>>;

// True when a control's name holds "ueid_" anywhere; `uid` (when given) then gets the second
// non-empty piece of the name between "_", or "" when there is none. Callers act only on a
// non-empty uid.
bool ParseUserItemId(const std::string& name, std::string* uid);

// Copies of the people whose display name or user name holds `text` (case-sensitive), in
// order; everyone for an empty text or the placeholder. Entries without a user are skipped.
UserList FilterMembers(const UserList& all, const std::string& text);

// Copies of the roster's records, in order; null stays null.
UserList CopiesOf(const std::vector<std::shared_ptr<const ombrel::User>>& users);

// The people that are there (not null), in order.
UserList ListedMembers(UserList users);

// How many of the people are present: online, busy or away.
int PresentMembers(const UserList& users);

class MemberList {
 public:
  // `action_text` is the row button's text; avatars arrive at the window as `avatar_message`
  // (the window applies it with ApplyImageLoaded).
  MemberList(const char* action_text, UINT avatar_message);
  ~MemberList();
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  // Finds "search", "result_list" and "error_label" in the window's skin, shows the
  // placeholder and every one of `users` (entries without a user are left out). UI thread.
  void Attach(DuiLib::CPaintManagerUI* manager, HWND window, UserList users);

  // The search edit's "setfocus", "killfocus" and "textchanged"; false for anything else.
  bool OnSearchNotify(const DuiLib::TNotifyUI& msg);

  // The rows again for the search text as it stands.
  void Refilter();
  // Takes the first person with this uid off the list (and the rows); false when not listed.
  bool Remove(const std::string& uid);

  // While a request for one of the rows runs, every action button is disabled, so that one
  // request goes at a time.
  void SetBusy(bool busy);
  bool busy() const { return busy_; }

  // Says why the last request failed under the list; "" hides it.
  void ShowError(const std::string& text);

  const UserList& all_users() const { return all_users_; }
  const UserList& shown_users() const { return filtered_users_; }

 private:
  void FilterUsers(const std::string& text);
  void RefreshList();
  DuiLib::CListContainerElementUI* BuildUserItem(const ombrel::User& user);
  std::string SearchText() const;

  const char* action_text_;
  UINT avatar_message_;
  HWND window_ = nullptr;
  DuiLib::CContainerUI* result_list_ = nullptr;
  DuiLib::CControlUI* search_edit_ = nullptr;
  DuiLib::CControlUI* error_label_ = nullptr;
  UserList all_users_;
  UserList filtered_users_;
  bool busy_ = false;
};

// A click on a row's button of a member window whose rows open a conversation: asks the
// service for the conversation with that member, one request at a time; the answer reaches
// `window` as kMsgImCreated (the IM) or kMsgImNotCreated (the error text), and a window that
// has gone by then drops it. False when the control is no row's button.
bool StartChatFromRow(MemberList* members, const std::string& control_name, HWND window);

// The answer of StartChatFromRow, on the window's thread: once the service has opened the
// conversation `close` closes the dialog and the main window shows it; a failure is said in
// `members`' error label and the rows can be clicked again. Takes the record and zeroes
// *lparam; false (nothing done) for any other message.
bool OnChatAnswer(UINT msg, LPARAM* lparam, MemberList* members,
                  const std::function<void()>& close);

// What the member windows say when a request failed: what was asked for, then why.
std::string ChatFailedText(const std::string& error);
std::string InviteFailedText(const std::string& error);

}  // namespace ombrelwnd
