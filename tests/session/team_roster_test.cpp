// The session's team roster follows every cache write of the managers, and a session that
// starts over an existing cache finds it filled.
#include "core/session/team_roster.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "tests/support/default_session.h"
#include "tests/support/temp_dir.h"

namespace {

using ombrel::Channel;
using ombrel::User;

std::unique_ptr<User> Person(const std::string& uid, const std::string& name,
                             User::State state = User::kStateDefault) {
  return std::make_unique<User>(uid, uid, name, "", "", User::kRoleDefault, state, false, "", "",
                                "", User::kStatusOffline);
}

std::unique_ptr<Channel> Room(const std::string& id, const std::string& name, Channel::Type type,
                              bool joined, const std::vector<std::string>& uids) {
  auto channel = std::make_unique<Channel>(id, name, 1700000000, "u1", type, joined, false, false);
  std::vector<ombrel::Member> members;
  for (const std::string& uid : uids) members.push_back({uid, true, ""});
  channel->set_members(std::move(members));
  return channel;
}

// "uid:name:status" of each entry, in order; "-" for null.
template <typename List>
std::vector<std::string> UserLines(const List& users) {
  std::vector<std::string> lines;
  for (const auto& user : users) {
    lines.push_back(user == nullptr ? "-"
                                    : user->uid() + ":" + user->display_name() + ":" +
                                          std::to_string(static_cast<int>(user->status())));
  }
  return lines;
}

template <typename List>
std::vector<std::string> ChannelLines(const List& channels) {
  std::vector<std::string> lines;
  for (const auto& channel : channels)
    lines.push_back(channel->channel_id() + ":" + channel->channel_name());
  return lines;
}

class TeamRosterTest : public ::testing::Test {
 protected:
  void SetUp() override { ombreltest::InstallOfflineSession(cache_.path().string()); }
  void TearDown() override { ombrel::Director::ResetDefaultDirector(nullptr); }

  static const ombrel::TeamRoster& Roster() { return *ombrel::TeamRoster::Default(); }
  static const ombrel::UserManager& Users() { return *ombrel::UserManager::DefaultManager(); }
  static const ombrel::ChannelManager& Channels() {
    return *ombrel::ChannelManager::DefaultManager();
  }

  // The roster shows exactly what the cache holds, in the cache's order.
  static void ExpectSameAsCache(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(UserLines(Roster().Users()), UserLines(Users().FetchUsersFromCache()));
    EXPECT_EQ(UserLines(Roster().Users(User::kStateDefault)),
              UserLines(Users().FetchUsersFromCache(User::kStateDefault)));
    for (Channel::Type type : {Channel::kTypePublic, Channel::kTypePrivate}) {
      for (bool joined : {false, true}) {
        EXPECT_EQ(ChannelLines(Roster().Channels(type, joined, false)),
                  ChannelLines(Channels().FetchChannelsFromCache(type, joined, false)));
      }
    }
    for (const auto& channel : Channels().FetchChannelsFromCache()) {
      EXPECT_EQ(UserLines(Roster().MembersOfChannel(channel->channel_id())),
                UserLines(Channels().FetchMembersOfChannelFromCache(channel->channel_id())))
          << channel->channel_id();
    }
    std::vector<std::string> cached_ims, roster_ims;
    for (const auto& im : ombrel::IMManager::DefaultManager()->FetchImsFromCache()) {
      cached_ims.push_back(im->im_id() + ":" + im->to_uid() + (im->is_starred() ? ":*" : ""));
    }
    for (const auto& im : Roster().Ims()) {
      roster_ims.push_back(im->im_id() + ":" + im->to_uid() + (im->is_starred() ? ":*" : ""));
    }
    EXPECT_EQ(roster_ims, cached_ims);
  }

  ombreltest::TempDir cache_;
};

TEST_F(TeamRosterTest, FollowsEveryWriteOfTheManagersInTheCachesOrder) {
  ombrel::UserManager::UserList team;
  for (const char* uid : {"u2", "u3", "u4"}) team.push_back(Person(uid, std::string("n") + uid));
  team.push_back(Person("u5", "away", static_cast<User::State>(2)));
  ASSERT_TRUE(Users().SaveUsersToCache(team, 1));
  ExpectSameAsCache("a team stored");

  // A replaced row goes last; an insert of a cached uid changes nothing; an update stays put.
  ASSERT_TRUE(Users().SaveUserToCache(*Person("u2", "bob"), 2));
  ExpectSameAsCache("a member replaced");
  Users().InsertUserToCache(*Person("u3", "not this"), 3);
  ASSERT_TRUE(Users().InsertUserToCache(*Person("u6", "newcomer"), 3));
  ExpectSameAsCache("members inserted");
  ASSERT_TRUE(Users().UpdateUserInCache(*Person("u4", "dai"), 4));
  ASSERT_TRUE(Users().UpdateUsersStatusInCache(
      {{"u3", User::kStatusAway}, {"u6", User::kStatusOnline}, {"nobody", User::kStatusBusy}}));
  ExpectSameAsCache("a member updated, statuses set");
  ASSERT_TRUE(Users().DeleteUserFromCacheByUid("u4", 5));
  ExpectSameAsCache("a member deleted");
  EXPECT_EQ(Roster().UserByUid("u4"), nullptr);
  ASSERT_NE(Roster().UserByUid("u6"), nullptr);
  EXPECT_EQ(Roster().UserByUid("u6")->display_name(), "newcomer");

  ombrel::ChannelManager::ChannelList channels;
  channels.push_back(Room("c1", "general", Channel::kTypePublic, true, {"u1", "u2", "u3"}));
  channels.push_back(Room("c2", "other", Channel::kTypePublic, false, {"u2"}));
  channels.push_back(Room("g1", "group", Channel::kTypePrivate, true, {"u1", "u4", "u6"}));
  ASSERT_TRUE(Channels().SaveChannelsToCache(channels, 1));
  ExpectSameAsCache("channels stored");
  // Joined: the row changes and a member row is added.
  ASSERT_TRUE(Channels().InsertChannelIntoCache(
      *Room("c3", "joined later", Channel::kTypePublic, true, {"u1", "u6"}), 2));
  auto renamed = Room("c2", "renamed", Channel::kTypePublic, true, {});
  ASSERT_TRUE(Channels().UpdateChannelInCache(*renamed, 3));
  ExpectSameAsCache("a channel added and one joined");
  ASSERT_TRUE(Channels().DeleteChannelInCache("c1", 4));
  ExpectSameAsCache("a channel left");
  EXPECT_EQ(Roster().ChannelById("c1"), nullptr);
  EXPECT_EQ(Roster().ChannelById("c2")->channel_name(), "renamed");

  ombrel::IMManager::IMList ims;
  ims.push_back(std::make_unique<ombrel::IM>("d1", "u1", "u2", "u1", 1700000000, false));
  ims.push_back(std::make_unique<ombrel::IM>("d2", "u1", "u3", "u1", 1700000000, false));
  const ombrel::IMManager& im_manager = *ombrel::IMManager::DefaultManager();
  ASSERT_TRUE(im_manager.SaveImsToCache(ims, 1));
  ASSERT_TRUE(
      im_manager.InsertImIntoCache(ombrel::IM("d3", "u1", "u6", "u6", 1700000001, true), 2));
  ASSERT_TRUE(im_manager.DeleteImInCache("d1", 3));
  ExpectSameAsCache("conversations opened and closed");

  const ombrel::ServiceManager& services = *ombrel::ServiceManager::DefaultManager();
  ASSERT_TRUE(services.SaveServiceToCache(ombrel::Service("s1", "s1.png", "robot"), 1));
  ASSERT_NE(Roster().ServiceById("s1"), nullptr);
  EXPECT_EQ(Roster().ServiceById("s1")->display_name(), "robot");
  ASSERT_TRUE(services.DeleteServiceInCache("s1", 2));
  EXPECT_EQ(Roster().ServiceById("s1"), nullptr);

  // A new session over the same cache has it all in memory from its start.
  ombrel::Director::ResetDefaultDirector(nullptr);
  ombreltest::InstallOfflineSession(cache_.path().string());
  EXPECT_EQ(Roster().Users().size(), Users().FetchUsersFromCache().size());
  EXPECT_FALSE(Roster().Ims().empty());
  ExpectSameAsCache("a new session over the cache");
}

TEST_F(TeamRosterTest, PresenceChangesTheMembersStatusAndHandsOutNewRecords) {
  ombrel::UserManager::UserList team;
  team.push_back(Person("u2", "bob"));
  ASSERT_TRUE(Users().SaveUsersToCache(team, 1));
  const ombrel::TeamRoster::UserPtr before = Roster().UserByUid("u2");
  ASSERT_NE(before, nullptr);

  ombrel::Director::DefaultDirector()->team_roster()->HandleUserStatus("u2", User::kStatusBusy);
  ombrel::Director::DefaultDirector()->team_roster()->HandleUserStatus("nobody", User::kStatusBusy);
  EXPECT_EQ(Roster().UserByUid("u2")->status(), User::kStatusBusy);
  EXPECT_EQ(Roster().UserByUid("nobody"), nullptr);
  // A record handed out before is never changed under its reader.
  EXPECT_EQ(before->status(), User::kStatusOffline);
}

// Presence is not cached: a member's record read again from the cache (a profile edit, the
// member fetched again, the members' load) keeps the presence last told, by the link or by
// the presence answer, over the status its row holds.
TEST_F(TeamRosterTest, PresenceSurvivesEveryReplacementOfTheMembersRecord) {
  ombrel::TeamRoster& roster = *ombrel::Director::DefaultDirector()->team_roster();
  const struct {
    const char* name;
    std::function<bool()> write;
  } writes[] = {
      {"a profile edit", [] { return Users().UpdateUserInCache(*Person("u2", "bob 2"), 2); }},
      {"the member fetched again",
       [] { return Users().SaveUserToCache(*Person("u2", "bob 3"), 3); }},
      {"an insert of a cached member",
       [] { return Users().InsertUserToCache(*Person("u2", "not this"), 4); }},
      {"the members' load",
       [] {
         ombrel::UserManager::UserList team;
         team.push_back(Person("u2", "bob 4"));
         team.push_back(Person("u3", "chen"));
         return Users().SaveUsersToCache(team, 5);
       }},
  };
  ombrel::UserManager::UserList team;
  team.push_back(Person("u2", "bob"));
  ASSERT_TRUE(Users().SaveUsersToCache(team, 1));
  User::Status told = User::kStatusOnline;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    roster.HandleUserStatus("u2", told);
    ASSERT_TRUE(w.write());
    ASSERT_NE(Roster().UserByUid("u2"), nullptr);
    EXPECT_EQ(Roster().UserByUid("u2")->status(), told);
    EXPECT_EQ(Users().FetchUserFromCacheByUid("u2")->status(), User::kStatusOffline);
    told = told == User::kStatusOnline ? User::kStatusAway : User::kStatusOnline;
  }
  EXPECT_EQ(Roster().UserByUid("u2")->display_name(), "bob 4");
  EXPECT_EQ(Roster().UserByUid("u3")->status(), User::kStatusOffline);

  // The presence answer is the newest word until the link says more.
  ASSERT_TRUE(Users().UpdateUsersStatusInCache({{"u2", User::kStatusBusy}}));
  ASSERT_TRUE(Users().SaveUserToCache(*Person("u2", "bob 5"), 6));
  EXPECT_EQ(Roster().UserByUid("u2")->status(), User::kStatusBusy);
  roster.HandleUserStatus("u2", User::kStatusOffline);
  ASSERT_TRUE(Users().UpdateUserInCache(*Person("u2", "bob 6"), 7));
  EXPECT_EQ(Roster().UserByUid("u2")->status(), User::kStatusOffline);

  // Nothing is kept for someone the roster does not know: a newcomer shows as cached.
  roster.HandleUserStatus("u9", User::kStatusOnline);
  ASSERT_TRUE(Users().SaveUserToCache(*Person("u9", "newcomer"), 8));
  EXPECT_EQ(Roster().UserByUid("u9")->status(), User::kStatusOffline);

  // A new session starts with no presence told.
  roster.HandleUserStatus("u3", User::kStatusOnline);
  ombrel::Director::ResetDefaultDirector(nullptr);
  ombreltest::InstallOfflineSession(cache_.path().string());
  ASSERT_TRUE(Users().SaveUsersToCache(Users().FetchUsersFromCache(), 9));
  EXPECT_EQ(Roster().UserByUid("u3")->status(), User::kStatusOffline);
}

}  // namespace
