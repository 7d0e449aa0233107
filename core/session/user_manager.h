#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/json_util.h"
#include "core/model/menu.h"
#include "core/model/preference.h"
#include "core/model/user.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;
class UserStatusHandler;

// The team's members, the signed-in user's notification preference and the robot menus of
// bot users, kept in the session's cache and in step with the service; also the user's own
// presence and the presence observers, through the XMPP client.
//
// Asynchronous operations call back exactly once, on the request's worker thread, after the
// cache step and outside every lock. On a failure of the service the cache is left as it
// was and the callback receives the service's error text; an answer that could not be
// stored is handled as ObjectManager says.
class UserManager : public ObjectManager {
 public:
  using UserList = std::vector<std::unique_ptr<User>>;
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using UserCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<User> user)>;
  using ExistsCallback = std::function<void(bool ok, const std::string& error, bool exists)>;

  explicit UserManager(Director* director);
  ~UserManager() override;
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const UserManager* DefaultManager();

  // "user_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

  // ---- Service calls
  // Every member (new and updated ones are stored, deleted ones stay cached); the callback
  // gets the cached list, also on failure.
  void GetTeamMembers(
      std::function<void(bool ok, const std::string& error, UserList users)> callback) const;
  void GetTeamMemberByUid(const std::string& uid, UserCallback callback) const;
  // Not cached.
  void GetUserInfo(const std::string& uid, UserCallback callback) const;
  void UpdateUserInfo(const std::string& display_name, const std::string& job_title,
                      ResultCallback callback) const;
  void GetUsersStatus(ResultCallback callback) const;
  void CheckPhoneNumberIsBound(const std::string& mobile, ExistsCallback callback) const;
  void BindPhoneNumber(const std::string& mobile, const std::string& code,
                       ResultCallback callback) const;
  void UploadAvatar(const std::vector<unsigned char>& image, const std::string& type, double size,
                    std::function<void(bool ok, const std::string& key, const std::string& error)>
                        callback) const;
  void CheckUserIsExist(const std::string& name, ExistsCallback callback) const;
  void CheckEmailOrMobileIsExist(const std::string& value, ExistsCallback callback) const;
  void AddTeamMember(const std::string& name, const std::string& password,
                     const std::string& email_or_mobile, ResultCallback callback) const;
  void InviteMembersByEmails(
      const std::vector<std::string>& emails,
      std::function<void(bool ok, int64_t code, const std::string& error)> callback) const;
  void GetMyPreference(
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Preference> preference)>
          callback) const;
  void SetShowNotificationPreview(bool value, ResultCallback callback) const;
  void SetGlobalNotificationType(Preference::PushNotificationType type,
                                 ResultCallback callback) const;
  void SetNotificationTypeForChannel(const std::string& channel_id,
                                     Preference::PushNotificationType type,
                                     ResultCallback callback) const;
  // Replaces every cached menu of the bot user.
  void GetRobotMenus(const std::string& uid,
                     std::function<void(bool ok, const std::string& error, std::vector<Menu> menus)>
                         callback) const;
  void PerformMenuAction(const std::string& service_id, const std::string& menu_id,
                         ResultCallback callback) const;
  // The signed-in user's presence; the callback gets true when the server echoes it, false
  // at once when there is no XMPP client.
  void SetMyStatus(User::Status status, std::function<void(bool ok)> callback) const;

  // ---- Presence observers (the XMPP client's list)
  void AddUserStatusHandler(UserStatusHandler* handler) const;
  void RemoveUserStatusHandler(UserStatusHandler* handler) const;

  // ---- Cache. Writes answer false, with one log line, when the statement failed; a list
  // write is then undone whole.
  bool SaveUserToCache(const User& user, int64_t timestamp) const;
  // Adds the row unless one with the uid exists.
  bool InsertUserToCache(const User& user, int64_t timestamp) const;
  bool UpdateUserInCache(const User& user, int64_t timestamp) const;
  bool DeleteUserFromCacheByUid(const std::string& uid, int64_t timestamp) const;
  bool DeleteUserInCache(const User& user, int64_t timestamp) const;
  bool DeleteAllUserFromCache(int64_t timestamp) const;
  // One transaction; the built-in bot user is always stored with the list.
  bool SaveUsersToCache(const UserList& users, int64_t timestamp) const;
  // One transaction; uids that are not cached change nothing.
  bool UpdateUsersStatusInCache(const std::map<std::string, User::Status>& statuses) const;

  // The cached users of state 1 who are not members of the channel, without the built-in bot
  // user, in the user cache's order. A channel with no member table offers every such user.
  UserList FetchInviteesFromCacheByChannel(const std::string& channel_id) const;
  UserList FetchUsersFromCache() const;
  // Rows whose state equals state (also for 0).
  UserList FetchUsersFromCache(User::State state) const;
  // Without the signed-in user, bot-role users or the built-in bot unless included; state 0
  // means any state.
  UserList FetchUsersFromCache(bool include_me, bool include_bots, bool include_quillo,
                               User::State state) const;
  std::unique_ptr<User> FetchUserFromCacheByUid(const std::string& uid) const;
  // One entry per uid, in the given order: the cached user, or null for a uid not cached.
  // Read in a few statements under one lock, however long the list.
  UserList FetchUsersFromCacheByUids(const std::vector<std::string>& uids) const;
  std::unique_ptr<User> MatchUserFromCacheWithContact(const std::string& phone,
                                                      const std::string& name) const;

  // Hands every cached member to the session's roster (at session start).
  void SyncRosterWithCache() const;

  bool SavePreferenceToCache(const Preference& preference) const;
  std::unique_ptr<Preference> FetchPreferenceFromCacheByUid(const std::string& uid) const;
  std::unique_ptr<Preference> FetchMyPreferenceFromCache() const;
  bool DeleteAllPreferencesFromCache() const;

  // One transaction.
  bool SaveMenusToCache(const std::vector<Menu>& list) const;
  std::vector<Menu> FetchMenusFromCacheByUid(const std::string& uid) const;
  bool DeleteMenusFromCacheByUid(const std::string& uid) const;
  bool DeleteAllMenus() const;

 private:
  sql::Table& contacts() const;
  sql::Table& preferences() const;
  sql::Table& menus() const;

  // The signed-in user's uid ("" without one), read once when a call is made.
  std::string MyUid() const;
  // With the cache lock held.
  bool UnsafeSaveUserToCache(const User& user) const;
  bool UnsafeUpdateUserStatusInCache(const std::string& uid, User::Status status) const;
  bool UnsafeSaveMenuToCache(const Menu& menu) const;
  UserList UnsafeUsersWhere(const std::string& condition) const;
  // The roster's copy of one member row after a write; moved_to_end: the row was replaced.
  void SyncRosterUser(const std::string& uid, bool moved_to_end) const;
  // StoreAnswer for an answer that writes members' names or pictures; once it is stored the
  // user-status handlers hear that the members changed.
  template <typename Body>
  static void StoreMembersAnswer(const std::shared_ptr<Lifeline>& lifeline, const UserManager* self,
                                 const char* operation, Body body);
  // Both lists and the built-in bot user in one transaction, then the timestamp.
  bool SaveTeamToCache(const UserList& added, const UserList& updated, int64_t timestamp) const;
  // What it does: hands every member to the store it is given, inside the transaction.
  bool StoreTeam(const std::function<void(const std::function<void(const User&)>&)>& each,
                 int64_t timestamp) const;
  // The bot user's menus replaced in one transaction.
  bool ReplaceMenusInCache(const std::string& uid, const std::vector<Menu>& menus) const;
  // Reads the cached record of uid, changes it and writes it back with the time; false when
  // it is not cached or could not be written.
  bool ChangeCachedUser(const std::string& uid, const std::function<void(User*)>& change) const;
  // Reads the cached preference of uid (a default one under uid when none), changes it and
  // stores it.
  bool ChangeCachedPreference(const std::string& uid,
                              const std::function<void(Preference*)>& change) const;
  // The Web API callback of a preference setter: on success, change stored, then callback.
  ResultCallback PreferenceChange(std::function<void(Preference*)> change,
                                  ResultCallback callback) const;

  std::unique_ptr<sql::Table> contacts_;
  std::unique_ptr<sql::Table> preferences_;
  std::unique_ptr<sql::Table> menus_;
};

}  // namespace ombrel
