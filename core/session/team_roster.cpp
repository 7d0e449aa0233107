/*
 * Holds the session's in-memory lists of users, channels, IMs and services, together with channel
 * member uids and remembered presence, all behind one mutex. Items are shared as pointers to
 * const, so readers get copies of the pointer vectors and can use them without the lock; an update
 * puts a new object in place of the old one. Writers swap in whole lists converted from unique_ptr
 * lists. user_index_ maps each uid to its position in users_ and is rebuilt whenever users_
 * changes. Presence recorded for a known uid is reapplied to user objects that replace it later.
 */
#include "core/session/team_roster.h"

#include <algorithm>

#include "core/session/director.h"

namespace ombrel {
namespace {

// Moves each non-null item into a shared pointer to const; nulls are dropped, so the result can be
// shorter than the input.
template <typename T>
std::vector<std::shared_ptr<const T>> Shared(std::vector<std::unique_ptr<T>> list) {
  std::vector<std::shared_ptr<const T>> shared;
  shared.reserve(list.size());
  for (std::unique_ptr<T>& item : list) {
    if (item) shared.push_back(std::move(item));
  }
  return shared;
}

}  // namespace

const TeamRoster* TeamRoster::Default() {
  const Director* director = Director::DefaultDirector();
  return director != nullptr ? director->team_roster() : nullptr;
}

std::vector<TeamRoster::UserPtr> TeamRoster::Users() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy of the vector, so the caller can iterate without the lock while writers swap in
  // new lists.
  return users_;
}

std::vector<TeamRoster::UserPtr> TeamRoster::Users(User::State state) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UserPtr> found;
  for (const UserPtr& user : users_) {
    if (user->state() == state) found.push_back(user);
  }
  return found;
}

TeamRoster::UserPtr TeamRoster::UserByUid(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = user_index_.find(uid);
  // The index stores a position in users_, which stays valid because every change to users_
  // rebuilds it.
  return it != user_index_.end() ? users_[it->second] : nullptr;
}

std::vector<TeamRoster::ChannelPtr> TeamRoster::Channels(Channel::Type type, bool joined,
                                                         bool disabled) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ChannelPtr> found;
  for (const ChannelPtr& channel : channels_) {
    // All three must match, e.g. joined=true and disabled=false picks the joined, not disabled
    // channels of that type.
    if (channel->channel_type() == type && channel->is_joined() == joined &&
        channel->is_disalbed() == disabled) {
      found.push_back(channel);
    }
  }
  return found;
}

TeamRoster::ChannelPtr TeamRoster::ChannelById(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ChannelPtr& channel : channels_) {
    if (channel->channel_id() == channel_id) return channel;
  }
  return nullptr;
}

std::vector<TeamRoster::UserPtr> TeamRoster::MembersOfChannel(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UserPtr> members;
  const auto rows = channel_members_.find(channel_id);
  if (rows == channel_members_.end()) return members;
  members.reserve(rows->second.size());
  for (const std::string& uid : rows->second) {
    const auto it = user_index_.find(uid);
    // A member uid with no user gives a null entry, so the result lines up with the stored uid
    // list and may contain nulls.
    members.push_back(it != user_index_.end() ? users_[it->second] : nullptr);
  }
  return members;
}

std::vector<TeamRoster::ImPtr> TeamRoster::Ims() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ims_;
}

TeamRoster::ImPtr TeamRoster::ImById(const std::string& im_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ImPtr& im : ims_) {
    if (im->im_id() == im_id) return im;
  }
  return nullptr;
}

std::unordered_set<std::string> TeamRoster::ConversationIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_set<std::string> ids;
  // Channel and IM ids share one set; an id present in both appears once.
  ids.reserve(channels_.size() + ims_.size());
  for (const ChannelPtr& channel : channels_) ids.insert(channel->channel_id());
  for (const ImPtr& im : ims_) ids.insert(im->im_id());
  return ids;
}

TeamRoster::ServicePtr TeamRoster::ServiceById(const std::string& service_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ServicePtr& service : services_) {
    if (service->service_id() == service_id) return service;
  }
  return nullptr;
}

void TeamRoster::Clear() {
  // Each Replace call takes the lock itself, before the lock below is taken, so a reader can see a
  // partly cleared roster in between.
  ReplaceUsers({});
  ReplaceChannels({});
  ReplaceIms({});
  ReplaceServices({});
  // Swapped with these empty locals so the old contents are freed when they go out of scope, after
  // the later-declared lock_guard has released the mutex.
  std::unordered_map<std::string, std::vector<std::string>> members;
  std::unordered_map<std::string, User::Status> presence;
  std::lock_guard<std::mutex> lock(mutex_);
  channel_members_.swap(members);
  presence_.swap(presence);
}

void TeamRoster::ReplaceUsers(std::vector<std::unique_ptr<User>> users) {
  // Declared first: the records replaced are let go after the lock.
  std::vector<UserPtr> shared;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::unique_ptr<User>& user : users) {
    // Presence is written while the object can still be changed, before it is shared as const.
    if (user) KeepPresence(user.get());
  }
  shared = Shared(std::move(users));
  users_.swap(shared);
  IndexUsers();
}

void TeamRoster::PutUser(const std::string& uid, std::unique_ptr<User> user, bool moved_to_end) {
  UserPtr shared;
  std::lock_guard<std::mutex> lock(mutex_);
  if (user) KeepPresence(user.get());
  shared = std::move(user);
  const auto it = user_index_.find(uid);
  // The user keeps its position only when the uid is known, a user is given and moved_to_end is
  // false.
  if (it != user_index_.end() && shared && !moved_to_end) {
    users_[it->second] = std::move(shared);
    return;
  }
  // Otherwise the old entry is removed: a null user deletes the uid, and moved_to_end sends it to
  // the back, e.g. [a,b,c] with PutUser(a, new a, true) gives [b,c,a].
  if (it != user_index_.end()) users_.erase(users_.begin() + static_cast<ptrdiff_t>(it->second));
  if (shared) users_.push_back(std::move(shared));
  // Erasing shifts the later positions, so the whole index is rebuilt.
  IndexUsers();
}

void TeamRoster::SetUserStatuses(const std::map<std::string, User::Status>& statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Statuses of uids not in users_ are neither applied nor remembered.
  for (const auto& [uid, status] : statuses) SetUserStatus(uid, status);
}

void TeamRoster::HandleUserStatus(const std::string& uid, User::Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetUserStatus(uid, status);
}

void TeamRoster::SetUserStatus(const std::string& uid, User::Status status) {
  const auto it = user_index_.find(uid);
  if (it == user_index_.end()) return;
  // Remembered before the equality check, so KeepPresence can reapply it to later replacement
  // objects.
  presence_[uid] = status;
  if (users_[it->second]->status() == status) return;
  // Readers holding the old pointer keep seeing the old status.
  auto changed = std::make_shared<User>(*users_[it->second]);
  changed->set_status(status);
  users_[it->second] = std::move(changed);
}

void TeamRoster::ReplaceChannels(std::vector<std::unique_ptr<Channel>> channels) {
  // Converted before locking; the old list ends up in shared and is freed after the lock is
  // released.
  std::vector<ChannelPtr> shared = Shared(std::move(channels));
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.swap(shared);
}

void TeamRoster::SetChannelMembers(const std::string& channel_id, std::vector<std::string> uids) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty list removes the entry, so MembersOfChannel answers empty either way.
  if (uids.empty()) {
    channel_members_.erase(channel_id);
  } else {
    channel_members_[channel_id] = std::move(uids);
  }
}

void TeamRoster::ReplaceIms(std::vector<std::unique_ptr<IM>> ims) {
  std::vector<ImPtr> shared = Shared(std::move(ims));
  std::lock_guard<std::mutex> lock(mutex_);
  ims_.swap(shared);
}

void TeamRoster::ReplaceServices(std::vector<std::unique_ptr<Service>> services) {
  std::vector<ServicePtr> shared = Shared(std::move(services));
  std::lock_guard<std::mutex> lock(mutex_);
  services_.swap(shared);
}

// Runs with mutex_ already held by the caller.
void TeamRoster::KeepPresence(User* user) const {
  const auto known = presence_.find(user->uid());
  if (known != presence_.end()) user->set_status(known->second);
}

void TeamRoster::IndexUsers() {
  user_index_.clear();
  user_index_.reserve(users_.size());
  // When a uid appears twice, the later position wins.
  for (size_t i = 0; i < users_.size(); ++i) user_index_[users_[i]->uid()] = i;
}

}  // namespace ombrel
