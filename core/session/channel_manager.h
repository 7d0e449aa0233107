#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/user.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class ChannelMemberTable;
class Director;

// The team's channels in the cache table "Channels" and their members in "ChannelMembers"
// (rows keyed by channel id and uid), with the channel endpoints of the Web API in front of
// them. Member rows are only ever added: a member who left stays, and a channel's member rows
// stay when its channel's row goes.
//
// Keeps the managers' common contract (object_manager.h).
class ChannelManager : public ObjectManager {
 public:
  using ChannelList = std::vector<std::unique_ptr<Channel>>;
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using ChannelCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Channel> channel)>;
  using ChannelListCallback =
      std::function<void(bool ok, const std::string& error, ChannelList channels)>;

  explicit ChannelManager(Director* director);
  ~ChannelManager() override;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const ChannelManager* DefaultManager();

  void CreateChannel(const std::string& name, const std::string& desc, Channel::Type type,
                     const std::vector<std::string>& uids, ChannelCallback callback) const;
  void JoinChannel(const std::string& channel_id, ResultCallback callback) const;
  // Replaces the cached list with the service's (only_mine: the user's channels only) and
  // answers with the channels as received.
  void GetChannels(bool only_mine, ChannelListCallback callback) const;
  // GetChannels of every channel for a caller that must know whether the list is in the cache:
  // stored is false when the service answered and the cache did not take its list.
  void ReloadChannels(std::function<void(bool ok, bool stored)> callback) const;
  // The invited members are added to the cached channel's member rows.
  void InviteToChannel(const std::string& channel_id, const std::string& uid,
                       ResultCallback callback) const;
  void InviteToChannel(const std::string& channel_id, const std::vector<std::string>& uids,
                       ResultCallback callback) const;
  void LeaveChannel(const std::string& channel_id, ResultCallback callback) const;
  // Removes the channel's row whether or not it was cached.
  void ArchiveChannel(const std::string& channel_id, ResultCallback callback) const;
  // The description becomes the topic, with no author and no time.
  void EditChannel(const std::string& channel_id, const std::string& name, const std::string& desc,
                   ResultCallback callback) const;
  void EnableGroup(const std::string& channel_id, ResultCallback callback) const;
  void DisableGroup(const std::string& channel_id, ResultCallback callback) const;
  void StarChannel(const std::string& channel_id, ResultCallback callback) const;
  void UnstarChannel(const std::string& channel_id, ResultCallback callback) const;
  void DeleteChannel(const std::string& channel_id, ResultCallback callback) const;

  bool SaveChannelToCache(const Channel& channel, int64_t timestamp) const;
  // Adds the row (and the channel's members not yet stored) unless the id is cached.
  bool InsertChannelIntoCache(const Channel& channel, int64_t timestamp) const;
  bool UpdateChannelInCache(const Channel& channel, int64_t timestamp) const;
  // update_members: also rewrite the member rows of the channel's members.
  bool UpdateChannelInCache(const Channel& channel, int64_t timestamp, bool update_members) const;
  bool DeleteChannelInCache(const std::string& channel_id, int64_t timestamp) const;
  bool DeleteChannelInCache(const Channel& channel, int64_t timestamp) const;
  bool DeleteAllChannelsFromCache(int64_t timestamp) const;
  // Inserts or replaces every channel (and adds its new members) in one transaction.
  bool SaveChannelsToCache(const ChannelList& channels, int64_t timestamp) const;

  ChannelList FetchChannelsFromCache() const;
  ChannelList FetchChannelsFromCache(Channel::Type type, bool joined, bool disabled) const;
  std::unique_ptr<Channel> FetchChannelFromCacheByChannelId(const std::string& channel_id) const;
  // The same, telling a failed read from no channel: false when the cache could not be read,
  // else *channel is the channel or null.
  bool LookUpChannel(const std::string& channel_id, std::unique_ptr<Channel>* channel) const;
  // The channel's member rows, in the order they were added; empty when it has none.
  std::vector<Member> FetchMembersOfChannelFromCache(const Channel& channel) const;
  // The cached user of each member row, in row order; null where the uid is not cached.
  std::vector<std::unique_ptr<User>> FetchMembersOfChannelFromCache(
      const std::string& channel_id) const;

  // Hands every cached channel, with its member rows, to the session's roster (at session
  // start).
  void SyncRosterWithCache() const;

  // "channel_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  sql::Table& channels() const;
  sql::Table& members() const;

  // Replaces every row by the list in one transaction, so a failure keeps the old list.
  bool ReplaceChannelsInCache(const ChannelList& channels, int64_t timestamp) const;
  // The Web API callback of a single-channel operation: on success the cached channel (when
  // there is one) is changed by change and written back (with the members it then holds
  // added to its member rows when add_members), then callback.
  ResultCallback ChangingCachedChannel(const std::string& channel_id,
                                       std::function<void(Channel*)> change, bool add_members,
                                       ResultCallback callback) const;
  // False when the members could not be written.
  bool AddInvitedMembers(const std::string& channel_id, const std::vector<std::string>& uids) const;

  // The caller holds the lock.
  bool UnsafeSaveChannelToCache(const Channel& channel) const;
  bool SaveMembersToCache(const Channel& channel) const;
  // Rewrites the rows of the channel's members it holds; false for a channel never saved
  // (neither its row nor any member row is stored).
  bool UpdateMembersInCache(const Channel& channel) const;
  std::vector<Member> UnsafeFetchMembers(const std::string& channel_id) const;
  ChannelList UnsafeFetchChannels(const std::string& condition) const;

  // After a write: the roster gets the channel rows again and the member rows of these
  // channels.
  void SyncRoster(const std::vector<std::string>& member_channels) const;
  void SyncRoster(const ChannelList& member_channels) const;

  sql::Record RecordByChannel(const Channel& channel) const;
  static std::unique_ptr<Channel> ChannelFromRecord(const sql::Record& record);
  static sql::Record RecordByMember(const sql::Table& table, const std::string& channel_id,
                                    const Member& member);
  static Member MemberFromRecord(const sql::Record& record);

  std::unique_ptr<sql::Table> channels_;
  std::unique_ptr<ChannelMemberTable> members_;
};

}  // namespace ombrel
