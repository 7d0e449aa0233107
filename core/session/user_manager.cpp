/*
 * Keeps the team's members, each user's preferences and the bots' menus in three tables of the
 * main cache database, and sends the service calls that read or change them. The answer callbacks
 * capture the lifeline and write the cache through StoreAnswer; the member writes then also tell
 * the XMPP client that users changed. Each cache method runs its statements inside Locked. A write
 * that changed members then reads the changed rows back through SyncRoster into the TeamRoster and
 * records its timestamp, in that order. InitOrDie has to succeed before any table is used, because
 * the table accessors throw until then. Presence handlers and the own status are passed on to the
 * shared XmppClient when one exists.
 */
#include "core/session/user_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/net/web_api.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/session/xmpp_client.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// The key under which UpdateTimestampForKey and LastTimestampForKey keep the members' last sync
// time.
const char kTimestampKey[] = "user_last_time_stamp";
const char kContactsTable[] = "contacts";
const char kPreferencesTable[] = "userPreferences";
const char kMenusTable[] = "menus";

// These column names have to match those used by RecordByUser and UserFromRecord. userID is the
// primary key, so insertOrReplaceRecord replaces a member's row by uid.
const sql::Field kContactFields[] = {
    sql::Field("userID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("username", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("displayName", sql::kTypeText, 0),
    sql::Field("email", sql::kTypeText, 0),
    sql::Field("headerURL", sql::kTypeText, 0),
    sql::Field("status", sql::kTypeInteger, 0),
    sql::Field("state", sql::kTypeInteger, 0),
    sql::Field("role", sql::kTypeInteger, 0),
    sql::Field("deleted", sql::kTypeBool, 0),
    sql::Field("phoneNumber", sql::kTypeText, 0),
    sql::Field("department", sql::kTypeText, 0),
    sql::Field("jobTitle", sql::kTypeText, 0),
    sql::Field(sql::kUseEnd),
};

// One row per user, the whole preference kept as JSON text.
const sql::Field kPreferenceFields[] = {
    sql::Field("userID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("preferenceJson", sql::kTypeText, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// The uid column ties each menu to its bot user; the replace, fetch and delete by uid all select
// on it.
const sql::Field kMenuFields[] = {
    sql::Field("menuId", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("menuName", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("menuResponseType", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("menuPosition", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("menuParentId", sql::kTypeText, 0),
    sql::Field("menuUrl", sql::kTypeText, 0),
    sql::Field("uid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("serviceId", sql::kTypeText, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

sql::Record RecordByUser(const sql::Table& table, const User& user) {
  sql::Record record(&table.fieldSet());
  record.setText("userID", user.uid());
  record.setText("username", user.username());
  record.setText("displayName", user.display_name());
  record.setText("email", user.email());
  record.setText("headerURL", user.header_url());
  record.setInt64("status", user.status());
  record.setInt64("state", user.state());
  record.setInt64("role", user.role());
  record.setFlag("deleted", user.is_deleted());
  record.setText("phoneNumber", user.phone_number());
  record.setText("department", user.department());
  record.setText("jobTitle", user.job_title());
  return record;
}

// The enums are cast back from the integers that RecordByUser wrote. deleted is true only when the
// column reads back as the text "1".
std::unique_ptr<User> UserFromRecord(const sql::Record& record) {
  auto user = std::make_unique<User>();
  user->set_uid(record.textNamed("userID"));
  user->set_username(record.textNamed("username"));
  user->set_display_name(record.textNamed("displayName"));
  user->set_email(record.textNamed("email").c_str());
  user->set_header_url(record.textNamed("headerURL").c_str());
  user->set_status(static_cast<User::Status>(record.numberNamed("status")));
  user->set_state(static_cast<User::State>(record.numberNamed("state")));
  user->set_role(static_cast<User::Role>(record.numberNamed("role")));
  user->set_deleted(record.textNamed("deleted") == "1");
  user->set_phone_number(record.textNamed("phoneNumber"));
  user->set_department(record.textNamed("department"));
  user->set_job_title(record.textNamed("jobTitle"));
  return user;
}

sql::Record RecordByPreference(const sql::Table& table, const Preference& preference) {
  sql::Record record(&table.fieldSet());
  record.setText("userID", preference.uid());
  record.setText("preferenceJson", preference.ToJson());
  return record;
}

std::unique_ptr<Preference> PreferenceFromRecord(const sql::Record& record) {
  auto preference = std::make_unique<Preference>();
  preference->InitWithJsonOrDie(record.textNamed("preferenceJson"));
  // The row's key names whose preference it is, whatever the stored text says.
  preference->set_uid(record.textNamed("userID"));
  return preference;
}

sql::Record RecordByMenu(const sql::Table& table, const Menu& menu) {
  sql::Record record(&table.fieldSet());
  record.setText("menuId", menu.id());
  record.setText("menuName", menu.name());
  record.setInt64("menuResponseType", menu.action());
  record.setInt64("menuPosition", menu.pos());
  record.setText("menuParentId", menu.parent_id());
  record.setText("menuUrl", menu.link());
  record.setText("uid", menu.uid());
  record.setText("serviceId", menu.service_id());
  return record;
}

Menu MenuFromRecord(const sql::Record& record) {
  return Menu(record.textNamed("menuId"), record.textNamed("menuName"),
              static_cast<int>(record.numberNamed("menuResponseType")),
              static_cast<int>(record.numberNamed("menuPosition")),
              record.textNamed("menuParentId"), record.textNamed("menuUrl"),
              record.textNamed("uid"), record.textNamed("serviceId"));
}

// Builds a condition "column<>'value'" with the value quoted by sql::QuoteText; it is used to
// leave one uid out of a select.
std::string Differs(const std::string& column, const std::string& value) {
  return column + "<>" + sql::QuoteText(value);
}

}  // namespace

UserManager::UserManager(Director* director) : ObjectManager(director, "UserManager") {}

// Ends the lifeline that the pending answer callbacks captured alongside this pointer.
UserManager::~UserManager() { EndLifeline(); }

// The tables are built as locals and kept only when all three exist. If any creation fails, every
// member stays null and the accessors keep throwing.
bool UserManager::InitOrDie() {
  return Locked("InitOrDie", false, [&] {
    auto contacts =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kContactsTable, kContactFields);
    auto preferences =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kPreferencesTable, kPreferenceFields);
    auto menus = std::make_unique<sql::Table>(MainDatabaseHandler(), kMenusTable, kMenuFields);
    if (!contacts->createIfMissing() || !preferences->createIfMissing() ||
        !menus->createIfMissing()) {
      return false;
    }
    contacts_ = std::move(contacts);
    preferences_ = std::move(preferences);
    menus_ = std::move(menus);
    return true;
  });
}

const UserManager* UserManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->user_manager() : nullptr;
}

bool UserManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t UserManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

// Throws instead of returning a table that does not exist, so a call made before InitOrDie fails
// loudly inside Locked.
sql::Table& UserManager::contacts() const {
  if (!contacts_) throw sql::Exception("UserManager: InitOrDie has not run");
  return *contacts_;
}

sql::Table& UserManager::preferences() const {
  if (!preferences_) throw sql::Exception("UserManager: InitOrDie has not run");
  return *preferences_;
}

sql::Table& UserManager::menus() const {
  if (!menus_) throw sql::Exception("UserManager: InitOrDie has not run");
  return *menus_;
}

// "" when there is no director or nobody is signed in; the callers capture this value when the
// call is made.
std::string UserManager::MyUid() const {
  const Director* session = director();
  const std::shared_ptr<const User> me = session ? session->me() : nullptr;
  return me ? me->uid() : std::string();
}

// ---- Service calls

template <typename Body>
void UserManager::StoreMembersAnswer(const std::shared_ptr<Lifeline>& lifeline,
                                     const UserManager* self, const char* operation, Body body) {
  // stored is set only inside the body. If StoreAnswer does not run the body, stored stays false
  // and no users-changed notice is sent.
  bool stored = false;
  StoreAnswer(lifeline, self, operation, [&] { return stored = body(); });
  // Outside every lock: windows show names and pictures from the roster, and look again.
  if (!stored) return;
  if (std::shared_ptr<XmppClient> client = XmppClient::Shared()) client->NotifyUsersChanged();
}

void UserManager::GetTeamMembers(
    std::function<void(bool, const std::string&, UserList)> callback) const {
  // The deleted list is dropped, so members who left keep their cached rows.
  WebApi::Api()->GetTeamMembers(
      0, [this, life = lifeline(), callback = std::move(callback)](
             bool ok, const std::string& error, UserList added, UserList updated,
             UserList /*deleted: members who left stay cached*/) {
        UserList cached;
        StoreMembersAnswer(life, this, "GetTeamMembers", [&] {
          // A failed call stores nothing but still counts as stored. The callback then gets the
          // cached members, and the windows are told to look again.
          const bool stored = !ok || SaveTeamToCache(added, updated, 0);
          cached = FetchUsersFromCache();
          return stored;
        });
        if (callback) callback(ok, error, std::move(cached));
      });
}

void UserManager::GetTeamMemberByUid(const std::string& uid, UserCallback callback) const {
  WebApi::Api()->GetTeamMemberByUid(
      uid, [this, life = lifeline(), callback = std::move(callback)](
               bool ok, const std::string& error, std::unique_ptr<User> user) {
        // A member without a uid has no row to be.
        if (ok && user && !user->uid().empty()) {
          // SaveUserToCache replaces the row, which syncs the roster with moved_to_end set and
          // stamps the time with NowSeconds.
          StoreMembersAnswer(life, this, "GetTeamMemberByUid",
                             [&] { return SaveUserToCache(*user, NowSeconds()); });
        }
        if (callback) callback(ok, error, std::move(user));
      });
}

void UserManager::GetUserInfo(const std::string& uid, UserCallback callback) const {
  WebApi::Api()->GetUserInfo(uid, std::move(callback));
}

// A user with no cached row counts as success: there is nothing to change. Otherwise the row is
// changed in memory and written back through UpdateUserInCache, which also syncs the roster.
bool UserManager::ChangeCachedUser(const std::string& uid,
                                   const std::function<void(User*)>& change) const {
  std::unique_ptr<User> user = FetchUserFromCacheByUid(uid);
  if (!user) return true;  // nothing cached to keep in step
  change(user.get());
  return UpdateUserInCache(*user, NowSeconds());
}

void UserManager::UpdateUserInfo(const std::string& display_name, const std::string& job_title,
                                 ResultCallback callback) const {
  // me is captured now, so the answer changes the row of the user who made the call, even if
  // someone else is signed in by then.
  WebApi::Api()->PutUser(display_name, job_title,
                         [this, life = lifeline(), me = MyUid(), display_name, job_title,
                          callback = std::move(callback)](bool ok, const std::string& error) {
                           if (ok) {
                             StoreMembersAnswer(life, this, "UpdateUserInfo", [&] {
                               return ChangeCachedUser(me, [&](User* user) {
                                 user->set_display_name(display_name);
                                 user->set_job_title(job_title);
                               });
                             });
                           }
                           if (callback) callback(ok, error);
                         });
}

// The statuses go through UpdateUsersStatusInCache, which updates the roster. Plain StoreAnswer is
// used, so no users-changed notice is sent.
void UserManager::GetUsersStatus(ResultCallback callback) const {
  WebApi::Api()->GetUsersPresence([this, life = lifeline(), callback = std::move(callback)](
                                      bool ok, const std::string& error,
                                      std::map<std::string, User::Status> statuses) {
    if (ok) {
      StoreAnswer(life, this, "GetUsersStatus", [&] { return UpdateUsersStatusInCache(statuses); });
    }
    if (callback) callback(ok, error);
  });
}

void UserManager::CheckPhoneNumberIsBound(const std::string& mobile,
                                          ExistsCallback callback) const {
  WebApi::Api()->GetCheckPhoneNumber(mobile, std::move(callback));
}

void UserManager::BindPhoneNumber(const std::string& mobile, const std::string& code,
                                  ResultCallback callback) const {
  WebApi::Api()->PutBindPhoneNumber(
      mobile, code,
      [this, life = lifeline(), me = MyUid(), mobile, callback = std::move(callback)](
          bool ok, const std::string& error) {
        if (ok) {
          // The phone number is changed through ChangeCachedUser with plain StoreAnswer, so the
          // roster syncs but no users-changed notice is sent.
          StoreAnswer(life, this, "BindPhoneNumber", [&] {
            return ChangeCachedUser(me, [&](User* user) { user->set_phone_number(mobile); });
          });
        }
        if (callback) callback(ok, error);
      });
}

void UserManager::UploadAvatar(
    const std::vector<unsigned char>& image, const std::string& type, double size,
    std::function<void(bool, const std::string&, const std::string&)> callback) const {
  // Two calls in sequence: the upload returns a key, and PutSetUserAvatar then sets it. The
  // callback runs once, with the upload's failure or with the set's result. The outer lambda is
  // mutable so that the callback can be moved into the inner one.
  WebApi::Api()->PostUploadUserAvatar(
      image, type, size,
      [this, life = lifeline(), me = MyUid(), callback = std::move(callback)](
          bool ok, const std::string& key, const std::string& error) mutable {
        if (!ok) {
          if (callback) callback(ok, key, error);
          return;
        }
        WebApi::Api()->PutSetUserAvatar(key, [this, life, me, key, callback = std::move(callback)](
                                                 bool set, const std::string& set_error) {
          if (set) {
            StoreMembersAnswer(life, this, "UploadAvatar", [&] {
              // The avatar key becomes the member's header URL in the cache.
              return ChangeCachedUser(me, [&](User* user) { user->set_header_url(key.c_str()); });
            });
          }
          if (callback) callback(set, key, set_error);
        });
      });
}

void UserManager::CheckUserIsExist(const std::string& name, ExistsCallback callback) const {
  WebApi::Api()->GetCheckUserIsExist(name, std::move(callback));
}

void UserManager::CheckEmailOrMobileIsExist(const std::string& value,
                                            ExistsCallback callback) const {
  WebApi::Api()->GetCheckEmailOrMobileIsExist(value, std::move(callback));
}

void UserManager::AddTeamMember(const std::string& name, const std::string& password,
                                const std::string& email_or_mobile, ResultCallback callback) const {
  WebApi::Api()->PostAddUser(name, password, email_or_mobile, std::move(callback));
}

void UserManager::InviteMembersByEmails(
    const std::vector<std::string>& emails,
    std::function<void(bool, int64_t, const std::string&)> callback) const {
  WebApi::Api()->PutInviteMembersByEmails(emails, std::move(callback));
}

void UserManager::GetMyPreference(
    std::function<void(bool, const std::string&, std::unique_ptr<Preference>)> callback) const {
  // Whose preference this is is settled now: the session may be gone when the answer comes.
  WebApi::Api()->GetMyPreference(
      [this, life = lifeline(), me = MyUid(), callback = std::move(callback)](
          bool ok, const std::string& error, std::unique_ptr<Preference> preference) {
        if (ok && preference) {
          preference->set_uid(me);
          StoreAnswer(life, this, "GetMyPreference",
                      [&] { return SavePreferenceToCache(*preference); });
        }
        if (callback) callback(ok, error, std::move(preference));
      });
}

// A user with no cached preference starts from a default Preference that carries the uid, so the
// first change still produces a row under the right user.
bool UserManager::ChangeCachedPreference(const std::string& uid,
                                         const std::function<void(Preference*)>& change) const {
  std::unique_ptr<Preference> preference = FetchPreferenceFromCacheByUid(uid);
  if (!preference) {
    // None cached yet: the defaults, kept under the user they belong to.
    preference = std::make_unique<Preference>();
    preference->set_uid(uid);
  }
  change(preference.get());
  return SavePreferenceToCache(*preference);
}

// Builds the service callback: the change reaches the cache only when the call succeeded, and the
// caller's callback runs in every case.
UserManager::ResultCallback UserManager::PreferenceChange(std::function<void(Preference*)> change,
                                                          ResultCallback callback) const {
  // Stored under the user who was signed in when the call was made.
  return [this, life = lifeline(), me = MyUid(), change = std::move(change),
          callback = std::move(callback)](bool ok, const std::string& error) {
    if (ok) {
      StoreAnswer(life, this, "PreferenceChange",
                  [&] { return ChangeCachedPreference(me, change); });
    }
    if (callback) callback(ok, error);
  };
}

void UserManager::SetShowNotificationPreview(bool value, ResultCallback callback) const {
  WebApi::Api()->PutShowNotificationPreviewText(
      value, PreferenceChange([value](Preference* p) { p->set_notify_preview(value); },
                              std::move(callback)));
}

void UserManager::SetGlobalNotificationType(Preference::PushNotificationType type,
                                            ResultCallback callback) const {
  WebApi::Api()->PutChangeNotificationType(
      type,
      PreferenceChange([type](Preference* p) { p->set_notify_mobile(type); }, std::move(callback)));
}

void UserManager::SetNotificationTypeForChannel(const std::string& channel_id,
                                                Preference::PushNotificationType type,
                                                ResultCallback callback) const {
  WebApi::Api()->PutChangeChannelNotificationType(
      type, channel_id,
      PreferenceChange(
          [channel_id, type](Preference* p) { p->SetNotificationTypeForChannel(channel_id, type); },
          std::move(callback)));
}

void UserManager::GetRobotMenus(
    const std::string& uid,
    std::function<void(bool, const std::string&, std::vector<Menu>)> callback) const {
  WebApi::Api()->GetRobotMenus(
      uid, [this, life = lifeline(), uid, callback = std::move(callback)](
               bool ok, const std::string& error, std::vector<Menu> menus) {
        if (ok) {
          StoreAnswer(life, this, "GetRobotMenus", [&] { return ReplaceMenusInCache(uid, menus); });
        }
        if (callback) callback(ok, error, std::move(menus));
      });
}

void UserManager::PerformMenuAction(const std::string& service_id, const std::string& menu_id,
                                    ResultCallback callback) const {
  WebApi::Api()->PostMenuAction(service_id, menu_id, std::move(callback));
}

// Without an XMPP client nothing is sent and the callback gets false at once.
void UserManager::SetMyStatus(User::Status status, std::function<void(bool)> callback) const {
  std::shared_ptr<XmppClient> client = XmppClient::Shared();
  if (!client) {
    if (callback) callback(false);
    return;
  }
  client->SendPresence(status, std::move(callback));
}

// ---- Presence observers

void UserManager::AddUserStatusHandler(UserStatusHandler* handler) const {
  if (std::shared_ptr<XmppClient> client = XmppClient::Shared()) {
    client->AddUserStatusHandler(handler);
  }
}

void UserManager::RemoveUserStatusHandler(UserStatusHandler* handler) const {
  if (std::shared_ptr<XmppClient> client = XmppClient::Shared()) {
    client->RemoveUserStatusHandler(handler);
  }
}

// ---- Cache: members

bool UserManager::UnsafeSaveUserToCache(const User& user) const {
  return contacts().insertOrReplaceRecord(RecordByUser(contacts(), user));
}

// Changes only the status column. A uid with no row changes nothing.
bool UserManager::UnsafeUpdateUserStatusInCache(const std::string& uid, User::Status status) const {
  return contacts().run("UPDATE " + sql::QuoteIdentifier(kContactsTable) +
                        " SET status=" + std::to_string(static_cast<int>(status)) + " WHERE " +
                        sql::Equals("userID", uid));
}

// A non-empty condition is read in one select. An empty one reads every row by pages ordered by
// rowid. Each page starts after the rowid of the last user read, looked up by that user's uid; "1"
// is the always-true start. Example: 2500 rows take pages of 1000, 1000 and 500, and the short
// page ends the loop. Exactly 2000 rows need a third, empty select.
UserManager::UserList UserManager::UnsafeUsersWhere(const std::string& condition) const {
  sql::Table& table = contacts();
  UserList users;
  if (!condition.empty()) {
    table.selectWhere(condition);
    users.reserve(static_cast<size_t>(table.recordCount()));
    for (int i = 0; i < table.recordCount(); ++i) {
      users.push_back(UserFromRecord(*table.recordAt(i)));
    }
    return users;
  }
  // Every row, in row order, a page at a time: the rows of a large team never all stand as
  // records at once beside the users made of them (and the table keeps only the last page).
  constexpr int kPage = 1000;
  for (;;) {
    const std::string after = users.empty() ? std::string("1")
                                            : "rowid>(SELECT rowid FROM " +
                                                  sql::QuoteIdentifier(kContactsTable) + " WHERE " +
                                                  sql::Equals("userID", users.back()->uid()) + ")";
    table.selectWhere(after + " ORDER BY rowid LIMIT " + std::to_string(kPage));
    for (int i = 0; i < table.recordCount(); ++i) {
      users.push_back(UserFromRecord(*table.recordAt(i)));
    }
    if (table.recordCount() < kPage) return users;
  }
}

// insertOrReplaceRecord puts the row after every other, hence moved_to_end is true. The roster
// syncs before the timestamp is recorded, and neither happens when the save fails.
bool UserManager::SaveUserToCache(const User& user, int64_t timestamp) const {
  const bool saved = Locked("SaveUserToCache", false, [&] { return UnsafeSaveUserToCache(user); });
  if (saved) SyncRosterUser(user.uid(), true);
  if (saved) UpdateTimestamp(timestamp);
  return saved;
}

// Nothing changes when the uid is already cached. Otherwise the row is added at the end, in place,
// so moved_to_end is false.
bool UserManager::InsertUserToCache(const User& user, int64_t timestamp) const {
  const bool saved = Locked("InsertUserToCache", false, [&] {
    return contacts().insertRecordIfAbsent(RecordByUser(contacts(), user), "userID", user.uid());
  });
  if (saved) SyncRosterUser(user.uid(), false);
  if (saved) UpdateTimestamp(timestamp);
  return saved;
}

bool UserManager::UpdateUserInCache(const User& user, int64_t timestamp) const {
  const bool saved = Locked("UpdateUserInCache", false, [&] {
    return contacts().updateRecord(RecordByUser(contacts(), user),
                                   sql::Equals("userID", user.uid()));
  });
  if (saved) SyncRosterUser(user.uid(), false);
  if (saved) UpdateTimestamp(timestamp);
  return saved;
}

// The read-back in SyncRosterUser then finds no row and hands the roster null, which drops the
// member.
bool UserManager::DeleteUserFromCacheByUid(const std::string& uid, int64_t timestamp) const {
  const bool deleted = Locked("DeleteUserFromCacheByUid", false,
                              [&] { return contacts().deleteWhere(sql::Equals("userID", uid)); });
  if (deleted) SyncRosterUser(uid, false);
  if (deleted) UpdateTimestamp(timestamp);
  return deleted;
}

bool UserManager::DeleteUserInCache(const User& user, int64_t timestamp) const {
  return DeleteUserFromCacheByUid(user.uid(), timestamp);
}

// An empty condition deletes every row; the roster is then replaced by the now empty read-back.
bool UserManager::DeleteAllUserFromCache(int64_t timestamp) const {
  const bool deleted =
      Locked("DeleteAllUserFromCache", false, [&] { return contacts().deleteWhere(""); });
  if (deleted) SyncRosterWithCache();
  if (deleted) UpdateTimestamp(timestamp);
  return deleted;
}

// each hands every user to the store function. The results of single saves are not checked, and
// Quillo's row is saved after the team every time. Afterwards the roster is replaced whole from
// the cache.
bool UserManager::StoreTeam(
    const std::function<void(const std::function<void(const User&)>&)>& each,
    int64_t timestamp) const {
  const bool saved = Locked("SaveUsersToCache", false, [&] {
    // Stored whole or not at all: a failure leaves the members cached before.
    sql::Transaction transaction(MainDatabaseHandler());
    each([&](const User& user) { UnsafeSaveUserToCache(user); });
    UnsafeSaveUserToCache(*User::Quillo());
    transaction.commit();
    return true;
  });
  if (saved) SyncRosterWithCache();
  if (saved) UpdateTimestamp(timestamp);
  return saved;
}

bool UserManager::SaveTeamToCache(const UserList& added, const UserList& updated,
                                  int64_t timestamp) const {
  return StoreTeam(
      [&](const std::function<void(const User&)>& store) {
        // added is stored before updated, so a uid present in both ends up with its updated
        // version. Null entries are skipped.
        for (const UserList* list : {&added, &updated}) {
          for (const std::unique_ptr<User>& user : *list) {
            if (user) store(*user);
          }
        }
      },
      timestamp);
}

bool UserManager::SaveUsersToCache(const UserList& users, int64_t timestamp) const {
  return SaveTeamToCache(users, UserList(), timestamp);
}

// All statuses go in one transaction. A uid without a row changes nothing, and the results of
// single updates are not checked.
bool UserManager::UpdateUsersStatusInCache(
    const std::map<std::string, User::Status>& statuses) const {
  const bool saved = Locked("UpdateUsersStatusInCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    for (const auto& [uid, status] : statuses) UnsafeUpdateUserStatusInCache(uid, status);
    transaction.commit();
    return true;
  });
  // Only the status column changed, of rows that exist: the roster does the same.
  if (saved)
    SyncRoster("SyncRoster", [&](TeamRoster& roster) { roster.SetUserStatuses(statuses); });
  return saved;
}

// Reads the row back inside SyncRoster. An empty result means the row is gone and hands PutUser
// null.
void UserManager::SyncRosterUser(const std::string& uid, bool moved_to_end) const {
  SyncRoster("SyncRoster", [&](TeamRoster& roster) {
    UserList rows = UnsafeUsersWhere(sql::Equals("userID", uid));
    roster.PutUser(uid, rows.empty() ? nullptr : std::move(rows.front()), moved_to_end);
  });
}

void UserManager::SyncRosterWithCache() const {
  SyncRoster("SyncRoster", [&](TeamRoster& roster) { roster.ReplaceUsers(UnsafeUsersWhere("")); });
}

UserManager::UserList UserManager::FetchUsersFromCache() const {
  return Locked("FetchUsersFromCache", UserList(), [&] { return UnsafeUsersWhere(""); });
}

UserManager::UserList UserManager::FetchUsersFromCache(User::State state) const {
  return Locked("FetchUsersFromCache", UserList(), [&] {
    return UnsafeUsersWhere(sql::Equals("state", std::to_string(static_cast<int>(state))));
  });
}

// Each excluded group adds one condition, joined with AND. Example: include_me and include_bots
// false give "userID<>'<me>' AND role<><bot>". With everything included and state 0, where stays
// empty and every row is read in pages.
UserManager::UserList UserManager::FetchUsersFromCache(bool include_me, bool include_bots,
                                                       bool include_quillo,
                                                       User::State state) const {
  std::vector<std::string> conditions;
  if (!include_me) conditions.push_back(Differs("userID", MyUid()));
  if (!include_bots) {
    conditions.push_back("role<>" + std::to_string(static_cast<int>(User::kRoleBot)));
  }
  if (!include_quillo) conditions.push_back(Differs("userID", User::Quillo()->uid()));
  // A state of 0 adds no state condition.
  if (state != 0) {
    conditions.push_back(sql::Equals("state", std::to_string(static_cast<int>(state))));
  }
  std::string where;
  for (const std::string& condition : conditions) {
    if (!where.empty()) where += " AND ";
    where += condition;
  }
  return Locked("FetchUsersFromCache", UserList(), [&] { return UnsafeUsersWhere(where); });
}

// The IN lists are capped at 500 uids: 1200 uids take statements of 500, 500 and 200. The result
// then follows the order of uids, with null where no row matched. A uid given twice gets a copy
// each time, which is why the found users are copied rather than moved.
UserManager::UserList UserManager::FetchUsersFromCacheByUids(
    const std::vector<std::string>& uids) const {
  UserList found_users = Locked("FetchUsersFromCacheByUids", UserList(), [&] {
    UserList users;
    // Bounded statements: a channel of thousands is read a few hundred uids at a time.
    constexpr size_t kChunk = 500;
    for (size_t begin = 0; begin < uids.size(); begin += kChunk) {
      std::string condition = "userID IN (";
      for (size_t i = begin; i < std::min(uids.size(), begin + kChunk); ++i) {
        if (i > begin) condition += ',';
        condition += sql::QuoteText(uids[i]);
      }
      condition += ')';
      for (auto& user : UnsafeUsersWhere(condition)) users.push_back(std::move(user));
    }
    return users;
  });
  std::unordered_map<std::string, std::unique_ptr<User>> by_uid;
  for (auto& user : found_users) {
    const std::string uid = user->uid();
    by_uid.emplace(uid, std::move(user));
  }
  UserList list;
  list.reserve(uids.size());
  for (const std::string& uid : uids) {
    auto it = by_uid.find(uid);
    list.push_back(it == by_uid.end() ? nullptr : std::make_unique<User>(*it->second));
  }
  return list;
}

std::unique_ptr<User> UserManager::FetchUserFromCacheByUid(const std::string& uid) const {
  return Locked("FetchUserFromCacheByUid", std::unique_ptr<User>(), [&] {
    UserList users = UnsafeUsersWhere(sql::Equals("userID", uid));
    return users.empty() ? nullptr : std::move(users.front());
  });
}

// The first row whose phone number and display name both match exactly, or null.
std::unique_ptr<User> UserManager::MatchUserFromCacheWithContact(const std::string& phone,
                                                                 const std::string& name) const {
  return Locked("MatchUserFromCacheWithContact", std::unique_ptr<User>(), [&] {
    UserList users = UnsafeUsersWhere(sql::Equals("phoneNumber", phone) + " AND " +
                                      sql::Equals("displayName", name));
    return users.empty() ? nullptr : std::move(users.front());
  });
}

// ---- Cache: preferences

bool UserManager::SavePreferenceToCache(const Preference& preference) const {
  return Locked("SavePreferenceToCache", false, [&] {
    return preferences().insertOrReplaceRecord(RecordByPreference(preferences(), preference));
  });
}

// Only the first record is read; userID is the key, so there is at most one.
std::unique_ptr<Preference> UserManager::FetchPreferenceFromCacheByUid(
    const std::string& uid) const {
  return Locked("FetchPreferenceFromCacheByUid", std::unique_ptr<Preference>(), [&] {
    sql::Table& table = preferences();
    table.selectWhere(sql::Equals("userID", uid));
    return table.recordCount() > 0 ? PreferenceFromRecord(*table.recordAt(0)) : nullptr;
  });
}

std::unique_ptr<Preference> UserManager::FetchMyPreferenceFromCache() const {
  return FetchPreferenceFromCacheByUid(MyUid());
}

bool UserManager::DeleteAllPreferencesFromCache() const {
  return Locked("DeleteAllPreferencesFromCache", false,
                [&] { return preferences().deleteWhere(""); });
}

// ---- Cache: robot menus

bool UserManager::UnsafeSaveMenuToCache(const Menu& menu) const {
  return menus().insertOrReplaceRecord(RecordByMenu(menus(), menu));
}

// Adds or replaces the listed menus by menuId and leaves every other menu in place.
bool UserManager::SaveMenusToCache(const std::vector<Menu>& list) const {
  return Locked("SaveMenusToCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    for (const Menu& menu : list) UnsafeSaveMenuToCache(menu);
    transaction.commit();
    return true;
  });
}

// Deletes every menu of uid, then saves the list. Each menu is stored under its own uid column,
// and the list is not checked against uid.
bool UserManager::ReplaceMenusInCache(const std::string& uid, const std::vector<Menu>& list) const {
  return Locked("ReplaceMenusInCache", false, [&] {
    // A menu that cannot be stored leaves the bot user's menus as they were.
    sql::Transaction transaction(MainDatabaseHandler());
    menus().deleteWhere(sql::Equals("uid", uid));
    for (const Menu& menu : list) UnsafeSaveMenuToCache(menu);
    transaction.commit();
    return true;
  });
}

std::vector<Menu> UserManager::FetchMenusFromCacheByUid(const std::string& uid) const {
  return Locked("FetchMenusFromCacheByUid", std::vector<Menu>(), [&] {
    sql::Table& table = menus();
    table.selectWhere(sql::Equals("uid", uid));
    std::vector<Menu> list;
    for (int i = 0; i < table.recordCount(); ++i)
      list.push_back(MenuFromRecord(*table.recordAt(i)));
    return list;
  });
}

bool UserManager::DeleteMenusFromCacheByUid(const std::string& uid) const {
  return Locked("DeleteMenusFromCacheByUid", false,
                [&] { return menus().deleteWhere(sql::Equals("uid", uid)); });
}

bool UserManager::DeleteAllMenus() const {
  return Locked("DeleteAllMenus", false, [&] { return menus().deleteWhere(""); });
}

// The candidates are default-state members in row order, without Quillo and without the channel's
// members. No channel manager means an empty list.
UserManager::UserList UserManager::FetchInviteesFromCacheByChannel(
    const std::string& channel_id) const {
  UserList invitees;
  const ChannelManager* channels = director() ? director()->channel_manager() : nullptr;
  if (channels == nullptr) return invitees;
  // Both reads take the lock themselves; the list is worked out without it.
  UserList candidates = FetchUsersFromCache(User::kStateDefault);
  std::set<std::string> member_uids;
  for (const std::unique_ptr<User>& member : channels->FetchMembersOfChannelFromCache(channel_id)) {
    if (member) member_uids.insert(member->uid());
  }
  for (std::unique_ptr<User>& user : candidates) {
    if (!user || User::IsQuillo(user->uid()) || member_uids.count(user->uid()) > 0) continue;
    invitees.push_back(std::move(user));
  }
  return invitees;
}

}  // namespace ombrel
