#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/service.h"
#include "core/model/user.h"
#include "core/session/handlers.h"

namespace ombrel {

// What the windows show of the session's team, in memory: the members, the channels with the
// uids of their member rows, the direct conversations and the services, each list in the
// cache's row order. The session fills it from the cache when it starts; after that every
// manager write reads back what it changed, with the cache lock held, and hands it here, so
// the memory never runs behind the cache. Presence events of the XMPP client change the
// members' status here (they are not cached); the newest status known of a member, by the
// link or the presence answer, is kept apart and stays on every record that replaces theirs,
// whatever status the cached row holds.
//
// Reads are for any thread (the UI thread above all): they take one short lock and hand out
// shared records that are never changed afterwards; a change replaces the record. Nothing is
// called under the lock.
class TeamRoster : public UserStatusHandler {
 public:
  using UserPtr = std::shared_ptr<const User>;
  using ChannelPtr = std::shared_ptr<const Channel>;
  using ImPtr = std::shared_ptr<const IM>;
  using ServicePtr = std::shared_ptr<const Service>;

  TeamRoster() = default;
  TeamRoster(const TeamRoster&) = delete;
  TeamRoster& operator=(const TeamRoster&) = delete;

  // The default session's roster, or null.
  static const TeamRoster* Default();

  // ---- Reads
  std::vector<UserPtr> Users() const;
  // The members whose state equals state.
  std::vector<UserPtr> Users(User::State state) const;
  UserPtr UserByUid(const std::string& uid) const;
  std::vector<ChannelPtr> Channels(Channel::Type type, bool joined, bool disabled) const;
  ChannelPtr ChannelById(const std::string& channel_id) const;
  // The member of each member row of the channel, in row order; null where the uid is not a
  // known member. Empty for a channel with no member rows.
  std::vector<UserPtr> MembersOfChannel(const std::string& channel_id) const;
  std::vector<ImPtr> Ims() const;
  ImPtr ImById(const std::string& im_id) const;
  ServicePtr ServiceById(const std::string& service_id) const;
  // The ids of every channel, group and IM: the conversations the session knows.
  std::unordered_set<std::string> ConversationIds() const;

  // ---- Writes: the managers, with what they just read from the cache
  void Clear();
  void ReplaceUsers(std::vector<std::unique_ptr<User>> users);
  // A user row as it is now; moved_to_end: the row was replaced, which puts it after every
  // other row. A null user: the row is gone.
  void PutUser(const std::string& uid, std::unique_ptr<User> user, bool moved_to_end);
  void SetUserStatuses(const std::map<std::string, User::Status>& statuses);
  void ReplaceChannels(std::vector<std::unique_ptr<Channel>> channels);
  void SetChannelMembers(const std::string& channel_id, std::vector<std::string> uids);
  void ReplaceIms(std::vector<std::unique_ptr<IM>> ims);
  void ReplaceServices(std::vector<std::unique_ptr<Service>> services);

  // Presence from the XMPP client.
  void HandleUserStatus(const std::string& uid, User::Status status) override;

 private:
  // Lock held.
  void IndexUsers();
  void SetUserStatus(const std::string& uid, User::Status status);
  // The newest presence known of the user, over what the record was read with.
  void KeepPresence(User* user) const;

  mutable std::mutex mutex_;
  std::vector<UserPtr> users_;
  std::unordered_map<std::string, size_t> user_index_;
  // Members' presence as last told; only for members the roster had when it was told.
  std::unordered_map<std::string, User::Status> presence_;
  std::vector<ChannelPtr> channels_;
  std::unordered_map<std::string, std::vector<std::string>> channel_members_;
  std::vector<ImPtr> ims_;
  std::vector<ServicePtr> services_;
};

}  // namespace ombrel
