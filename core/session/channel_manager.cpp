/*
 * Keeps a SQLite cache of channels and their member rows, and wraps the Web API channel requests
 * so that a successful answer also updates that cache. Each cache write runs under the manager's
 * lock through Locked, usually inside one transaction. Only after Locked returns does a successful
 * write push the cached channels and the touched channels' members into the team roster through
 * SyncRoster, and then store the sync time under kTimestampKey. Network methods capture the
 * lifeline and this, and hand their cache write to StoreAnswer before calling the caller's
 * callback. InitOrDie must succeed first, because channels() and members() throw until it has.
 */
#include "core/session/channel_manager.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/storage/channel_member_table.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Key under which the channel sync time is kept; UpdateTimestamp writes it and LastTimestamp reads
// it.
const char kTimestampKey[] = "channel_last_time_stamp";
// Used both to build the table in InitOrDie and raw in the existence query of
// UpdateMembersInCache, so the two always name the same table.
const char kChannelsTable[] = "Channels";

// channelID is the primary key, so a replacing write keyed on it overwrites the row instead of
// adding a second one. Topic and purpose are each split into three columns: text, creator uid and
// last-set time. The kUseEnd entry closes the list.
const sql::Field kChannelFields[] = {
    sql::Field("channelID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("name", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("createdAt", sql::kTypeInteger, 0),
    sql::Field("creatorUID", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("topic", sql::kTypeText, 0),
    sql::Field("topicCreatorUID", sql::kTypeText, 0),
    sql::Field("topicLastSetAt", sql::kTypeInteger, 0),
    sql::Field("purpose", sql::kTypeText, 0),
    sql::Field("purposeCreatorUID", sql::kTypeText, 0),
    sql::Field("purposeLastSetAt", sql::kTypeInteger, 0),
    sql::Field("channelType", sql::kTypeInteger, 0),
    sql::Field("joined", sql::kTypeBool, 0),
    sql::Field("disabled", sql::kTypeBool, 0),
    sql::Field("starred", sql::kTypeBool, 0),
    sql::Field(sql::kUseEnd),
};

// A member row of a channel.
sql::Table::Match ChannelAndMember(const std::string& channel_id, const std::string& uid) {
  // A member row is identified by the pair of channel and uid; this match keys both the
  // insert-if-absent and the update of a member row.
  return {{"channelID", channel_id}, {"uid", uid}};
}

}  // namespace

// Only registers the manager under its name; the tables are created later, by InitOrDie.
ChannelManager::ChannelManager(Director* director) : ObjectManager(director, "ChannelManager") {}

ChannelManager::~ChannelManager() { EndLifeline(); }

bool ChannelManager::InitOrDie() {
  // Both tables are built into locals and moved into the fields only when both exist. After a
  // failure channels_ and members_ stay null, so later access throws instead of touching a
  // half-set-up cache.
  return Locked("InitOrDie", false, [&] {
    auto channels =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kChannelsTable, kChannelFields);
    auto members = std::make_unique<ChannelMemberTable>(MainDatabaseHandler());
    // Short-circuit: when the channel table cannot be created, the member table is not initialised
    // at all.
    if (!channels->createIfMissing() || !members->InitOrDie()) return false;
    channels_ = std::move(channels);
    members_ = std::move(members);
    return true;
  });
}

// Null when there is no default director.
const ChannelManager* ChannelManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->channel_manager() : nullptr;
}

bool ChannelManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t ChannelManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

// Every cache access goes through here or members(), so use before a successful InitOrDie ends in
// an sql::Exception rather than a null dereference.
sql::Table& ChannelManager::channels() const {
  if (!channels_) throw sql::Exception("ChannelManager: InitOrDie has not run");
  return *channels_;
}

// The member table is owned by the ChannelMemberTable wrapper; this hands out its underlying
// table.
sql::Table& ChannelManager::members() const {
  if (!members_) throw sql::Exception("ChannelManager: InitOrDie has not run");
  return members_->table();
}

// ---- Records

sql::Record ChannelManager::RecordByChannel(const Channel& channel) const {
  // topic() and purpose() are each read once into locals, and each value is then spread over three
  // columns.
  sql::Record record(&channels().fieldSet());
  const TString topic = channel.topic();
  const TString purpose = channel.purpose();
  record.setText("channelID", channel.channel_id());
  record.setText("name", channel.channel_name());
  record.setInt64("createdAt", channel.created_at());
  record.setText("creatorUID", channel.creator_uid());
  record.setText("topic", topic.text);
  record.setText("topicCreatorUID", topic.creator_uid);
  record.setInt64("topicLastSetAt", topic.last_set);
  record.setText("purpose", purpose.text);
  record.setText("purposeCreatorUID", purpose.creator_uid);
  record.setInt64("purposeLastSetAt", purpose.last_set);
  record.setInt64("channelType", channel.channel_type());
  record.setFlag("joined", channel.is_joined());
  record.setFlag("disabled", channel.is_disalbed());
  record.setFlag("starred", channel.is_starred());
  return record;
}

// Numbers come back through numberNamed, so channelType is narrowed to int before the cast to
// Channel::Type. Member rows are not read here; they come from UnsafeFetchMembers.
std::unique_ptr<Channel> ChannelManager::ChannelFromRecord(const sql::Record& record) {
  auto text = [&](const char* name) { return record.textNamed(name); };
  auto number = [&](const char* name) { return record.numberNamed(name); };
  auto flag = [&](const char* name) { return record.flagNamed(name); };
  auto channel = std::make_unique<Channel>(
      text("channelID"), text("name"), number("createdAt"), text("creatorUID"),
      static_cast<Channel::Type>(static_cast<int>(number("channelType"))), flag("joined"),
      flag("disabled"), flag("starred"));
  channel->set_topic({text("topic"), text("topicCreatorUID"), number("topicLastSetAt")});
  channel->set_purpose({text("purpose"), text("purposeCreatorUID"), number("purposeLastSetAt")});
  return channel;
}

// Static and given the table, so callers that already hold the member table reuse its field set.
sql::Record ChannelManager::RecordByMember(const sql::Table& table, const std::string& channel_id,
                                           const Member& member) {
  sql::Record record(&table.fieldSet());
  record.setText("channelID", channel_id);
  record.setText("uid", member.uid);
  record.setText("nickname", member.nickname);
  record.setFlag("isActive", member.is_active);
  return record;
}

Member ChannelManager::MemberFromRecord(const sql::Record& record) {
  Member member;
  member.uid = record.textNamed("uid");
  member.nickname = record.textNamed("nickname");
  member.is_active = record.flagNamed("isActive");
  return member;
}

// ---- Member rows (the caller holds the lock)

bool ChannelManager::SaveMembersToCache(const Channel& channel) const {
  // Members are written one at a time, and the first failure stops the loop with false. Rows
  // written before that stay unless the caller's transaction is left uncommitted. A channel with
  // no members returns true.
  sql::Table& table = members();
  const std::string& channel_id = channel.channel_id();
  // Existing rows are kept as they are, and none is ever removed: members who left stay.
  for (const Member& member : channel.members()) {
    if (!table.insertRecordIfAbsent(RecordByMember(table, channel_id, member),
                                    ChannelAndMember(channel_id, member.uid))) {
      return false;
    }
  }
  return true;
}

// Existing rows are only updated, each matched by channel and uid. The first failed update returns
// false, which makes UpdateChannelInCache leave its transaction uncommitted.
bool ChannelManager::UpdateMembersInCache(const Channel& channel) const {
  sql::Table& table = members();
  const std::string& channel_id = channel.channel_id();
  // A channel saved without members has its row; one deleted since keeps its member rows.
  sql::RecordSet saved(MainDatabaseHandler());
  // LIMIT 1 applies to the whole UNION ALL, so at most one row comes back. Example: channel "c1"
  // was deleted but still has member rows; the second SELECT yields a row, the count is 1, and the
  // updates go ahead.
  saved.query(std::string("SELECT 1 FROM ") + kChannelsTable + " WHERE " +
              sql::Equals("channelID", channel_id) + " UNION ALL SELECT 1 FROM " +
              sql::QuoteIdentifier(table.name()) + " WHERE " +
              sql::Equals("channelID", channel_id) + " LIMIT 1");
  // Neither a channel row nor any member row exists for this id, so the member update is refused.
  if (saved.recordCount() == 0) return false;
  for (const Member& member : channel.members()) {
    if (!table.updateRecordWhereEquals(RecordByMember(table, channel_id, member),
                                       ChannelAndMember(channel_id, member.uid))) {
      return false;
    }
  }
  return true;
}

// The table object keeps its last selection as shared state, so recordCount and recordAt must be
// read before any other query on it. This is why callers hold the lock.
std::vector<Member> ChannelManager::UnsafeFetchMembers(const std::string& channel_id) const {
  std::vector<Member> list;
  sql::Table& table = members();
  // Picks out this channel's rows, with "_ID" given to the select as well.
  table.selectWhereEquals({{"channelID", channel_id}}, "_ID");
  list.reserve(static_cast<size_t>(table.recordCount()));
  for (int i = 0; i < table.recordCount(); ++i)
    list.push_back(MemberFromRecord(*table.recordAt(i)));
  return list;
}

bool ChannelManager::UnsafeSaveChannelToCache(const Channel& channel) const {
  // Member rows are written first. Because of the short-circuit, a member failure leaves the
  // channel row unwritten, and the caller's transaction is then not committed.
  return SaveMembersToCache(channel) && channels().insertOrReplaceRecord(RecordByChannel(channel));
}

// ---- Cache writes

bool ChannelManager::SaveChannelToCache(const Channel& channel, int64_t timestamp) const {
  // Goes through the insert-if-absent path, so a channel already cached by id keeps its existing
  // row.
  return InsertChannelIntoCache(channel, timestamp);
}

bool ChannelManager::InsertChannelIntoCache(const Channel& channel, int64_t timestamp) const {
  // The channel row and its member rows are written in one transaction; an early return leaves it
  // uncommitted.
  const bool done = Locked("InsertChannelIntoCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    if (!channels().insertRecordIfAbsent(RecordByChannel(channel), "channelID",
                                         channel.channel_id()) ||
        !SaveMembersToCache(channel)) {
      return false;
    }
    transaction.commit();
    return true;
  });
  // The roster and timestamp steps run outside Locked, after the write. The roster gets the full
  // cached channel list plus the members of this one channel.
  if (done) SyncRoster(std::vector<std::string>{channel.channel_id()});
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ChannelManager::UpdateChannelInCache(const Channel& channel, int64_t timestamp) const {
  return UpdateChannelInCache(channel, timestamp, false);
}

// The member rows change only when update_members is true; the two-argument overload passes false.
bool ChannelManager::UpdateChannelInCache(const Channel& channel, int64_t timestamp,
                                          bool update_members) const {
  const bool done = Locked("UpdateChannelInCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    if (!channels().updateRecord(RecordByChannel(channel),
                                 sql::Equals("channelID", channel.channel_id()))) {
      return false;
    }
    // Returning before commit leaves the channel row update uncommitted as well.
    if (update_members && !UpdateMembersInCache(channel)) return false;
    transaction.commit();
    return true;
  });
  if (done) SyncRoster(std::vector<std::string>{channel.channel_id()});
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ChannelManager::DeleteChannelInCache(const std::string& channel_id, int64_t timestamp) const {
  // The member rows stay.
  const bool done = Locked("DeleteChannelInCache", false, [&] {
    // Only the channel row goes, so the channel's members can still be read afterwards and
    // UpdateMembersInCache can still find them.
    return channels().deleteWhere(sql::Equals("channelID", channel_id));
  });
  // With no ids, the roster's channel list is replaced from the cache, but no channel's member
  // list is set.
  if (done) SyncRoster(std::vector<std::string>());
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ChannelManager::DeleteChannelInCache(const Channel& channel, int64_t timestamp) const {
  return DeleteChannelInCache(channel.channel_id(), timestamp);
}

// Clears only the channel table; the member table is left untouched.
bool ChannelManager::DeleteAllChannelsFromCache(int64_t timestamp) const {
  const bool done =
      Locked("DeleteAllChannelsFromCache", false, [&] { return channels().deleteWhere(""); });
  if (done) SyncRoster(std::vector<std::string>());
  if (done) UpdateTimestamp(timestamp);
  return done;
}

// Null entries are skipped. Every channel row is replaced, while member rows are only added, and
// all of them are written in one transaction.
bool ChannelManager::SaveChannelsToCache(const ChannelList& list, int64_t timestamp) const {
  const bool done = Locked("SaveChannelsToCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    for (const std::unique_ptr<Channel>& channel : list) {
      if (channel && !UnsafeSaveChannelToCache(*channel)) return false;
    }
    transaction.commit();
    return true;
  });
  if (done) SyncRoster(list);
  // The timestamp helper takes the lock itself.
  if (done) UpdateTimestamp(timestamp);
  return done;
}

// The delete and the re-save share one transaction. Member rows of channels missing from the new
// list remain in the member table.
bool ChannelManager::ReplaceChannelsInCache(const ChannelList& list, int64_t timestamp) const {
  const bool done = Locked("ReplaceChannelsInCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    if (!channels().deleteWhere("")) return false;
    for (const std::unique_ptr<Channel>& channel : list) {
      if (channel && !UnsafeSaveChannelToCache(*channel)) return false;
    }
    transaction.commit();
    return true;
  });
  if (done) SyncRoster(list);
  if (done) UpdateTimestamp(timestamp);
  return done;
}

// Collects the ids of the non-null channels, so only channels named in the list get their member
// lists refreshed.
void ChannelManager::SyncRoster(const ChannelList& member_channels) const {
  std::vector<std::string> ids;
  for (const std::unique_ptr<Channel>& channel : member_channels) {
    if (channel) ids.push_back(channel->channel_id());
  }
  SyncRoster(ids);
}

void ChannelManager::SyncRoster(const std::vector<std::string>& member_channels) const {
  // The callers run this after their own Locked block has returned, and the Unsafe reads inside
  // rely on the lock being held while the callback runs. Channels are replaced first, then each
  // given id gets its member uids.
  ObjectManager::SyncRoster("SyncRoster", [&](TeamRoster& roster) {
    roster.ReplaceChannels(UnsafeFetchChannels(""));
    for (const std::string& id : member_channels) {
      std::vector<std::string> uids;
      for (Member& member : UnsafeFetchMembers(id)) uids.push_back(std::move(member.uid));
      roster.SetChannelMembers(id, std::move(uids));
    }
  });
}

void ChannelManager::SyncRosterWithCache() const {
  // Sets the member uids for every cached channel. ReplaceChannels comes last here because it
  // takes the list by move, and the loop still needs it.
  ObjectManager::SyncRoster("SyncRoster", [&](TeamRoster& roster) {
    ChannelList list = UnsafeFetchChannels("");
    for (const std::unique_ptr<Channel>& channel : list) {
      std::vector<std::string> uids;
      for (Member& member : UnsafeFetchMembers(channel->channel_id())) {
        uids.push_back(std::move(member.uid));
      }
      roster.SetChannelMembers(channel->channel_id(), std::move(uids));
    }
    roster.ReplaceChannels(std::move(list));
  });
}

// ---- Cache reads

ChannelManager::ChannelList ChannelManager::UnsafeFetchChannels(
    const std::string& condition) const {
  // condition is passed unchanged to selectWhere as SQL, so callers build it with sql::Equals or
  // trusted fragments. Callers must already hold the lock.
  ChannelList list;
  sql::Table& table = channels();
  table.selectWhere(condition);
  for (int i = 0; i < table.recordCount(); ++i)
    list.push_back(ChannelFromRecord(*table.recordAt(i)));
  return list;
}

ChannelManager::ChannelList ChannelManager::FetchChannelsFromCache() const {
  return Locked("FetchChannelsFromCache", ChannelList(), [&] { return UnsafeFetchChannels(""); });
}

ChannelManager::ChannelList ChannelManager::FetchChannelsFromCache(Channel::Type type, bool joined,
                                                                   bool disabled) const {
  return Locked("FetchChannelsFromCache", ChannelList(), [&] {
    ChannelList list;
    sql::Table& table = channels();
    // Example: type 2, joined true, disabled false gives "channelType=2 AND joined=1 AND
    // disabled=0".
    table.selectWhere("channelType=" + std::to_string(static_cast<int>(type)) + " AND joined=" +
                      (joined ? "1" : "0") + " AND disabled=" + (disabled ? "1" : "0"));
    for (int i = 0; i < table.recordCount(); ++i)
      list.push_back(ChannelFromRecord(*table.recordAt(i)));
    return list;
  });
}

bool ChannelManager::LookUpChannel(const std::string& channel_id,
                                   std::unique_ptr<Channel>* channel) const {
  // Reset before the lock is taken, so an empty result is null in every case.
  channel->reset();
  // Returns false only when the select fails or Locked falls back to its default. It returns true
  // with a null channel when no row exists, which separates "not cached" from "could not read".
  return Locked("LookUpChannel", false, [&] {
    sql::Table& table = channels();
    if (!table.selectWhere(sql::Equals("channelID", channel_id))) return false;
    if (table.recordCount() > 0) *channel = ChannelFromRecord(*table.recordAt(0));
    return true;
  });
}

std::unique_ptr<Channel> ChannelManager::FetchChannelFromCacheByChannelId(
    const std::string& channel_id) const {
  std::unique_ptr<Channel> channel;
  // The boolean is dropped, so a missing row and a failed read both give null.
  LookUpChannel(channel_id, &channel);
  return channel;
}

std::vector<Member> ChannelManager::FetchMembersOfChannelFromCache(const Channel& channel) const {
  return Locked("FetchMembersOfChannelFromCache", std::vector<Member>(),
                [&] { return UnsafeFetchMembers(channel.channel_id()); });
}

std::vector<std::unique_ptr<User>> ChannelManager::FetchMembersOfChannelFromCache(
    const std::string& channel_id) const {
  // The member rows are read and the lock is released before the user cache is consulted.
  const std::vector<Member> members =
      Locked("FetchMembersOfChannelFromCache", std::vector<Member>(),
             [&] { return UnsafeFetchMembers(channel_id); });
  // The look-up takes the lock itself, so it runs after the rows are read.
  const UserManager* users = director() ? director()->user_manager() : nullptr;
  std::vector<std::string> uids;
  uids.reserve(members.size());
  for (const Member& member : members) uids.push_back(member.uid);
  if (users) return users->FetchUsersFromCacheByUids(uids);
  // Without a user manager, the result has one null pointer per member; for example, 3 member rows
  // give 3 nulls.
  return std::vector<std::unique_ptr<User>>(members.size());
}

// ---- Network

void ChannelManager::CreateChannel(const std::string& name, const std::string& desc,
                                   Channel::Type type, const std::vector<std::string>& uids,
                                   ChannelCallback callback) const {
  // The lifeline and the raw this pointer are captured for the answer, which StoreAnswer gets
  // together with the cache write.
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  WebApi::Api()->PostCreateChannel(
      name, desc, type, uids,
      [lifeline, self, callback = std::move(callback)](bool ok, const std::string& error,
                                                       std::unique_ptr<Channel> channel) {
        // An answer without a channel object (no "data") has nothing to key a row by.
        if (ok && channel && !channel->channel_id().empty()) {
          // The channel's own creation time becomes the sync timestamp. The callback runs
          // afterwards whether or not the store succeeded, and it receives the channel by move.
          StoreAnswer(lifeline, self, "CreateChannel",
                      [&] { return self->SaveChannelToCache(*channel, channel->created_at()); });
        }
        if (callback) callback(ok, error, std::move(channel));
      });
}

void ChannelManager::GetChannels(bool only_mine, ChannelListCallback callback) const {
  // The time is taken when the request is sent. It is passed to the service and later stored as
  // the sync time, so the timestamp marks the request and not the answer.
  const int64_t asked_at = NowSeconds();
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  WebApi::Api()->GetChannels(asked_at, only_mine,
                             [lifeline, self, asked_at, callback = std::move(callback)](
                                 bool ok, const std::string& error, ChannelList list) {
                               // Replaced, not merged: after an only_mine call the cache holds only
                               // the user's channels. Delete and save are one transaction, so a
                               // failed save keeps the old list.
                               if (ok) {
                                 StoreAnswer(lifeline, self, "GetChannels", [&] {
                                   return self->ReplaceChannelsInCache(list, asked_at);
                                 });
                               }
                               if (callback) callback(ok, error, std::move(list));
                             });
}

// The service's error text is dropped; the callback gets only the request result and the store
// result.
void ChannelManager::ReloadChannels(std::function<void(bool ok, bool stored)> callback) const {
  const int64_t asked_at = NowSeconds();
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  WebApi::Api()->GetChannels(asked_at, /*only_mine=*/false,
                             [lifeline, self, asked_at, callback = std::move(callback)](
                                 bool ok, const std::string&, ChannelList list) {
                               // The store's own answer: asking it channel by channel afterwards
                               // costs a look-up per listed channel.
                               bool stored = false;
                               // stored stays false when the request failed, when the replace
                               // failed, or when StoreAnswer never runs the write.
                               if (ok) {
                                 StoreAnswer(lifeline, self, "GetChannels", [&] {
                                   stored = self->ReplaceChannelsInCache(list, asked_at);
                                   return stored;
                                 });
                               }
                               if (callback) callback(ok, stored);
                             });
}

// Builds the ResultCallback used by the single-flag requests. On success it re-reads the cached
// channel, applies change, and updates the row with the answer time. Reading, updating and adding
// members each take the lock on their own, so they are not one atomic step.
ChannelManager::ResultCallback ChannelManager::ChangingCachedChannel(
    const std::string& channel_id, std::function<void(Channel*)> change, bool add_members,
    ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  return [lifeline, self, channel_id, change = std::move(change), add_members,
          callback = std::move(callback)](bool ok, const std::string& error) {
    if (ok) {
      const int64_t now = NowSeconds();
      StoreAnswer(lifeline, self, "UpdateChannelInCache", [&] {
        std::unique_ptr<Channel> channel = self->FetchChannelFromCacheByChannelId(channel_id);
        // A channel that is not cached counts as success: nothing is written and the timestamp is
        // unchanged.
        if (!channel) return true;
        change(channel.get());
        if (!self->UpdateChannelInCache(*channel, now)) return false;
        if (!add_members) return true;
        const bool added =
            self->Locked("JoinChannel", false, [&] { return self->SaveMembersToCache(*channel); });
        if (added) self->SyncRoster(std::vector<std::string>{channel_id});
        return added;
      });
    }
    if (callback) callback(ok, error);
  };
}

// my_uid stays empty without a director or a signed-in user. In that case add_members is false and
// only the joined flag changes.
void ChannelManager::JoinChannel(const std::string& channel_id, ResultCallback callback) const {
  std::string my_uid;
  if (director() && director()->me()) my_uid = director()->me()->uid();
  // The user also goes into the member rows, so the channel's members include them at once.
  WebApi::Api()->PutJoinChannel(channel_id, ChangingCachedChannel(
                                                channel_id,
                                                [my_uid](Channel* channel) {
                                                  channel->set_joined(true);
                                                  std::vector<Member> members = channel->members();
                                                  members.push_back({my_uid, true, ""});
                                                  channel->set_members(std::move(members));
                                                },
                                                !my_uid.empty(), std::move(callback)));
}

// Only the flag changes; the user's member row stays, so cached member lists still include them.
void ChannelManager::LeaveChannel(const std::string& channel_id, ResultCallback callback) const {
  WebApi::Api()->PutLeaveChannel(
      channel_id, ChangingCachedChannel(
                      channel_id, [](Channel* channel) { channel->set_joined(false); }, false,
                      std::move(callback)));
}

void ChannelManager::EditChannel(const std::string& channel_id, const std::string& name,
                                 const std::string& desc, ResultCallback callback) const {
  WebApi::Api()->PutEditChannel(channel_id, name, desc,
                                ChangingCachedChannel(
                                    channel_id,
                                    [name, desc](Channel* channel) {
                                      channel->set_channel_name(name);
                                      // The description becomes the topic, with no creator and a
                                      // last-set time of 0; the purpose is left as it was.
                                      channel->set_topic({desc, "", 0});
                                    },
                                    false, std::move(callback)));
}

// This request and the star and unstar requests below each flip one cached flag through
// ChangingCachedChannel, without touching member rows.
void ChannelManager::EnableGroup(const std::string& channel_id, ResultCallback callback) const {
  WebApi::Api()->PutEnableGroup(
      channel_id, ChangingCachedChannel(
                      channel_id, [](Channel* channel) { channel->set_disabled(false); }, false,
                      std::move(callback)));
}

void ChannelManager::DisableGroup(const std::string& channel_id, ResultCallback callback) const {
  WebApi::Api()->PutDisableGroup(
      channel_id, ChangingCachedChannel(
                      channel_id, [](Channel* channel) { channel->set_disabled(true); }, false,
                      std::move(callback)));
}

void ChannelManager::StarChannel(const std::string& channel_id, ResultCallback callback) const {
  WebApi::Api()->PutStarChannel(
      channel_id, ChangingCachedChannel(
                      channel_id, [](Channel* channel) { channel->set_starred(true); }, false,
                      std::move(callback)));
}

void ChannelManager::UnstarChannel(const std::string& channel_id, ResultCallback callback) const {
  WebApi::Api()->PutUnstarChannel(
      channel_id, ChangingCachedChannel(
                      channel_id, [](Channel* channel) { channel->set_starred(false); }, false,
                      std::move(callback)));
}

void ChannelManager::ArchiveChannel(const std::string& channel_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  WebApi::Api()->PutArchiveChannel(
      channel_id, [lifeline, self, channel_id, callback = std::move(callback)](
                      bool ok, const std::string& error) {
        if (ok) {
          const int64_t now = NowSeconds();
          // Unlike DeleteChannel, the delete runs without first checking that the channel is
          // cached, and the answer time becomes the sync time.
          StoreAnswer(lifeline, self, "ArchiveChannel",
                      [&] { return self->DeleteChannelInCache(channel_id, now); });
        }
        if (callback) callback(ok, error);
      });
}

void ChannelManager::DeleteChannel(const std::string& channel_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  WebApi::Api()->DeleteChannel(
      channel_id, [lifeline, self, channel_id, callback = std::move(callback)](
                      bool ok, const std::string& error) {
        if (ok) {
          const int64_t now = NowSeconds();
          StoreAnswer(lifeline, self, "DeleteChannel", [&] {
            // Only a cached channel is deleted, so an unknown one leaves the timestamp alone.
            std::unique_ptr<Channel> channel = self->FetchChannelFromCacheByChannelId(channel_id);
            // No cached channel means success with nothing deleted.
            return !channel || self->DeleteChannelInCache(*channel, now);
          });
        }
        if (callback) callback(ok, error);
      });
}

// Returns true with no write when the channel is not cached.
bool ChannelManager::AddInvitedMembers(const std::string& channel_id,
                                       const std::vector<std::string>& uids) const {
  std::unique_ptr<Channel> channel = FetchChannelFromCacheByChannelId(channel_id);
  if (!channel) return true;
  // Nicknames come from the user cache (its own lock), before the member write takes ours.
  const UserManager* users = director() ? director()->user_manager() : nullptr;
  std::vector<Member> members = channel->members();
  for (const std::string& uid : uids) {
    // The nickname is the cached user's display name, or empty when the user or the user manager
    // is missing.
    std::unique_ptr<User> user = users ? users->FetchUserFromCacheByUid(uid) : nullptr;
    members.push_back({uid, true, user ? user->display_name() : std::string()});
  }
  channel->set_members(std::move(members));
  // Only the invited members not yet in the table are added; no timestamp.
  const bool added = Locked("InviteToChannel", false, [&] { return SaveMembersToCache(*channel); });
  if (added) SyncRoster(std::vector<std::string>{channel_id});
  return added;
}

void ChannelManager::InviteToChannel(const std::string& channel_id, const std::string& uid,
                                     ResultCallback callback) const {
  // One uid becomes a one-element list for the list overload.
  InviteToChannel(channel_id, std::vector<std::string>{uid}, std::move(callback));
}

void ChannelManager::InviteToChannel(const std::string& channel_id,
                                     const std::vector<std::string>& uids,
                                     ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChannelManager* self = this;
  // uids is captured by value, since the caller's vector may be gone by the time the answer
  // arrives.
  WebApi::Api()->PutInviteToChannel(
      channel_id, uids,
      [lifeline, self, channel_id, uids, callback = std::move(callback)](bool ok,
                                                                         const std::string& error) {
        if (ok) {
          StoreAnswer(lifeline, self, "InviteToChannel",
                      [&] { return self->AddInvitedMembers(channel_id, uids); });
        }
        if (callback) callback(ok, error);
      });
}

}  // namespace ombrel
