// The user manager against the fake Web API service over real HTTPS and the session's real
// cache file; presence against a real XMPP server.

#include "core/session/user_manager.h"

#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/message_formatter.h"
#include "core/net/transport_config.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/team_roster.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/default_session.h"
#include "tests/support/manager_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using nlohmann::json;
using ombrel::Director;
using ombrel::Menu;
using ombrel::Preference;
using ombrel::User;
using ombrel::UserManager;
using ombrel::WebApi;
using ombreltest::Await;
using ombreltest::Result;

// Builds a member with only the fields these tests vary: the second field is derived as "name-" +
// uid (uid "a" gives "name-a"), the remaining text fields are empty, the flag is false and the
// status is offline.
std::unique_ptr<User> Member(const std::string& uid, const std::string& display_name,
                             User::Role role = User::kRoleDefault,
                             User::State state = User::kStateDefault,
                             const std::string& phone = "") {
  return std::make_unique<User>(uid, "name-" + uid, display_name, "", "", role, state, false, phone,
                                "", "", User::kStatusOffline);
}

// Collapses a list to its set of uids, so checks that use it ignore order and duplicates; the
// tests that care about order read the list itself instead.
std::set<std::string> Uids(const UserManager::UserList& users) {
  std::set<std::string> uids;
  for (const auto& user : users) uids.insert(user->uid());
  return uids;
}

// Each test starts a session through Begin and ends it in TearDown; the helpers below turn the
// manager's callback calls into blocking calls that return the result.
class UserManagerTest : public ombreltest::ManagerTest<UserManager> {
 protected:
  void SetUp() override { Begin({{"permission", 16386}}); }

  void TearDown() override {
    // The shared XMPP client is released before the session ends, so a client installed by one
    // test does not carry into the next.
    ombrel::XmppClient::ResetShared(nullptr);
    EndSession();
  }

  // Static, so that the capture-less lambdas handed to Run can reach the manager.
  static const UserManager* Users() { return UserManager::DefaultManager(); }

  std::pair<Result, std::set<std::string>> GetTeamMembers() {
    // The promise sits behind a shared_ptr because the callback is copied into the manager and may
    // run on another thread; the copy keeps the promise alive until it is set.
    auto promise = std::make_shared<std::promise<std::pair<Result, std::set<std::string>>>>();
    auto future = promise->get_future();
    Users()->GetTeamMembers(
        [promise](bool ok, const std::string& error, UserManager::UserList users) {
          promise->set_value({{ok, error}, Uids(users)});
        });
    // Await blocks until the callback has set the promise.
    return Await(future);
  }

  // Same pattern as GetTeamMembers, but the menus are kept as a list, in the order the manager
  // passes them.
  std::pair<Result, std::vector<Menu>> GetRobotMenus(const std::string& uid) {
    auto promise = std::make_shared<std::promise<std::pair<Result, std::vector<Menu>>>>();
    auto future = promise->get_future();
    Users()->GetRobotMenus(uid,
                           [promise](bool ok, const std::string& error, std::vector<Menu> menus) {
                             promise->set_value({{ok, error}, std::move(menus)});
                           });
    return Await(future);
  }
};

// The path every scripted team-list answer is bound to; the cases below store nonzero timestamps
// first and still answer this path.
const char kMembersPath[] = "/api/team/members?timestamp=0&has_details=1";

// A member list of `members` entries, each as small as an entry can be.
std::string MinimalMembers(size_t members) {
  // Writes the JSON by hand: for members = 2 the body is
  // {"code":200,"data":{"new":[{"uid":"m0"},{"uid":"m1"}]}}, and for zero it is an empty array.
  std::string body = R"({"code":200,"data":{"new":[)";
  for (size_t i = 0; i < members; ++i) {
    // A comma goes before every entry except the first.
    if (i > 0) body += ',';
    body += R"({"uid":"m)" + std::to_string(i) + R"("})";
  }
  return body + "]}}";
}

// Each case starts from a cache holding only "gone" with timestamp 12345. New and updated members
// are stored, a listed leaver is not removed, the built-in bot is always added, and the stored
// timestamp ends at 0, not 12345.
TEST_F(UserManagerTest, TeamFetchStoresNewAndUpdatedMembersKeepsLeaversAndAlwaysTheBot) {
  // The expected sets take the built-in bot's uid from User::Quillo rather than spelling it out.
  const std::string quillo = User::Quillo()->uid();
  struct Case {
    const char* name;
    json data;
    std::set<std::string> cached;
  };
  const Case cases[] = {
      {"members",
       {{"new", {{{"uid", "a"}, {"name", "al"}}}},
        {"updated", {{{"uid", "b"}, {"name", "bo"}}}},
        {"deleted", {{{"uid", "gone"}, {"name", "gone"}}}}},
       {"a", "b", "gone", quillo}},
      {"empty answer", json::object(), {"gone", quillo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps one case's members out of the next case's expectations.
    ASSERT_TRUE(Users()->DeleteAllUserFromCache(0));
    ASSERT_TRUE(Users()->SaveUserToCache(*Member("gone", "Gone"), 0));
    ASSERT_TRUE(Users()->UpdateTimestamp(12345));
    AnswerNext("GET", kMembersPath, Ok(c.data));

    auto [result, uids] = GetTeamMembers();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(uids, c.cached);
    // The callback's list and what the cache holds afterwards must both match.
    EXPECT_EQ(Uids(Users()->FetchUsersFromCache()), c.cached);
    EXPECT_EQ(Users()->LastTimestamp(), 0);
  }
}

// A team of thousands is stored and read back whole, in the order the service listed it.
TEST_F(UserManagerTest, AListOfThousandsIsStoredAndReadBackInItsOrder) {
  // 2500 service entries plus the built-in bot gives 2501 users, with the bot last.
  constexpr size_t kMembers = 2500;
  AnswerNext("GET", kMembersPath, MinimalMembers(kMembers));
  auto [result, uids] = GetTeamMembers();
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(uids.size(), kMembers + 1);
  std::vector<std::string> order;
  // The order is read from the default director's team roster, not from the cache.
  for (const auto& user : Director::DefaultDirector()->team_roster()->Users()) {
    order.push_back(user->uid());
  }
  ASSERT_EQ(order.size(), kMembers + 1);
  // ASSERT stops at the first entry out of place, so a wrong order is reported once rather than up
  // to 2500 times.
  for (size_t i = 0; i < kMembers; ++i) ASSERT_EQ(order[i], "m" + std::to_string(i));
  EXPECT_EQ(order.back(), User::Quillo()->uid());
}

// A member is keyed by a uid of text: an entry whose uid is empty, null or a number has no
// row to be, and none of them is cached under the uid "".
TEST_F(UserManagerTest, MembersWithoutAUidOfTextAreNotCached) {
  const std::string quillo = User::Quillo()->uid();
  // Six "new" entries (empty uid, null uid, numeric uid, no uid, a bare string, a real one) and
  // one updated entry whose uid is an array; only "real" survives, and the fetch still reports
  // success.
  AnswerNext("GET", kMembersPath,
             Ok({{"new",
                  {{{"uid", ""}, {"name", "empty"}},
                   {{"uid", nullptr}, {"name", "null"}},
                   {{"uid", 5}, {"name", "number"}},
                   {{"name", "none"}},
                   "text",
                   {{"uid", "real"}, {"name", "real"}}}},
                 {"updated", {{{"uid", json::array({"x"})}}}}}));
  auto [result, uids] = GetTeamMembers();
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(uids, (std::set<std::string>{"real", quillo}));
  EXPECT_EQ(Uids(Users()->FetchUsersFromCache()), (std::set<std::string>{"real", quillo}));
  // No row may exist under the empty uid.
  EXPECT_EQ(Users()->FetchUserFromCacheByUid(""), nullptr);

  // One member asked for by uid, answered without one.
  AnswerNext("GET", "/api/team/members/u7", Ok({{"uid", 7}, {"name", "seven"}}));
  auto promise = std::make_shared<std::promise<bool>>();
  auto answered = promise->get_future();
  Users()->GetTeamMemberByUid("u7", [promise](bool ok, const std::string&, std::unique_ptr<User>) {
    promise->set_value(ok);
  });
  EXPECT_TRUE(Await(answered));
  EXPECT_EQ(Users()->FetchUserFromCacheByUid(""), nullptr);
  EXPECT_EQ(Uids(Users()->FetchUsersFromCache()), (std::set<std::string>{"real", quillo}));
}

// Every case sets the timestamp to 777 first; a failure must report a non-empty error, hand back
// the cached list {"x"} and leave both the cache and the timestamp as they were.
TEST_F(UserManagerTest, FailedTeamFetchReportsTheErrorAndLeavesTheCache) {
  struct Case {
    const char* name;
    json rule;
  };
  const Case cases[] = {
      {"error name", {{"body", R"({"code":1004})"}}},
      {"not JSON", {{"body", "<html>busy</html>"}}},
      {"HTTP 500", {{"status", 500}, {"body", "{}"}}},
      {"more members than any team has", {{"body", MinimalMembers(WebApi::kMaxTeamMembers + 1)}}},
  };
  // "x" is saved once, before the loop, so it must survive all four failures in turn.
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("x", "X"), 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Users()->UpdateTimestamp(777));
    // Script takes a whole rule, which lets a case set the HTTP status as well as the body; method
    // and path are added here.
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = kMembersPath;
    peer_->Script(rule);

    auto [result, uids] = GetTeamMembers();
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(uids, std::set<std::string>{"x"}) << "the cached list comes back";
    EXPECT_EQ(Uids(Users()->FetchUsersFromCache()), std::set<std::string>{"x"});
    EXPECT_EQ(Users()->LastTimestamp(), 777);
  }
  // The member's data, not just its uid, is unchanged after every failure.
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("x")->display_name(), "X");
}

// A failing write must roll back the whole list: "fresh" comes before the bad entry, yet it is not
// kept, and the timestamp stays 5, not 99.
TEST_F(UserManagerTest, ListWritesAreAllOrNothing) {
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("old", "Old"), 5));
  // A NUL in a key can never be written: the statement fails half-way through the list.
  UserManager::UserList users;
  users.push_back(Member("fresh", "Fresh"));
  // The length 6 keeps the NUL and "id" in the key; a plain literal would stop at the NUL and give
  // "bad".
  users.push_back(Member(std::string("bad\0id", 6), "Bad"));
  EXPECT_FALSE(Users()->SaveUsersToCache(users, 99));
  EXPECT_EQ(Uids(Users()->FetchUsersFromCache()), std::set<std::string>{"old"});
  EXPECT_EQ(Users()->LastTimestamp(), 5);

  std::vector<Menu> menus = {Menu("m1", "One", 0, 0, "-1", "", "bot", "s"),
                             Menu(std::string("m\0", 2), "Two", 0, 1, "-1", "", "bot", "s")};
  EXPECT_FALSE(Users()->SaveMenusToCache(menus));
  EXPECT_TRUE(Users()->FetchMenusFromCacheByUid("bot").empty());

  EXPECT_TRUE(Users()->UpdateUsersStatusInCache({}));  // an empty transaction commits
}

// Each answer replaces the cached menus of "bot" while the menu of "other" stays. An answer
// containing a menu that cannot be stored is still a success for the caller, but the cache keeps
// the previous list; an empty list clears it.
TEST_F(UserManagerTest, RobotMenusReplaceTheBotsMenusWholeOrNotAtAll) {
  const std::string path = "/api/users/bot/basic";
  // Wraps menu items in the body of the bot's basic info, under the service id "svc".
  auto answer = [](const json& items) {
    return Ok({{"uid", "bot"}, {"service", {{"_id", "svc"}, {"menus", items}}}});
  };
  ASSERT_TRUE(Users()->SaveMenusToCache({Menu("m1", "Old one", 1, 0, "-1", "", "bot", "svc"),
                                         Menu("m2", "Old two", 1, 1, "-1", "", "bot", "svc"),
                                         Menu("o1", "Other", 1, 0, "-1", "", "other", "x")}));
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> cached;  // menu ids of "bot" afterwards
  };
  const Case cases[] = {
      {"new list",
       answer({{{"id", "m3"}, {"name", "New"}, {"pos", 2}, {"action", 1}}}),
       true,
       {"m3"}},
      // The service answered: the caller hears so, and the cache keeps the last list.
      {"a menu that cannot be stored",
       answer({{{"id", "m4"}, {"name", "A"}}, {{"id", std::string("m\0", 2)}}}),
       true,
       {"m3"}},
      {"error name", R"({"code":404})", false, {"m3"}},
      {"no menus", answer(json::array()), true, {}},
  };
  // The cases run in order, so each case's cached ids build on the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerNext("GET", path, c.body);
    auto [result, menus] = GetRobotMenus("bot");
    EXPECT_EQ(result.ok, c.ok) << result.error;
    std::vector<std::string> ids;
    for (const Menu& m : Users()->FetchMenusFromCacheByUid("bot")) ids.push_back(m.id());
    EXPECT_EQ(ids, c.cached);
  }
  // Checked after all four cases, including the one that cleared the bot's menus.
  const std::vector<Menu> other = Users()->FetchMenusFromCacheByUid("other");
  ASSERT_EQ(other.size(), 1u) << "another bot user's menus stay";
  EXPECT_EQ(other[0].name(), "Other");
}

// Every field is set, so a column that is lost or mixed up on write shows up in the ToJson
// comparison.
TEST_F(UserManagerTest, RowsKeepEveryColumnAndSingleWritesMoveTheTimestamp) {
  User full("f1", "fay", "Fay", "fay@example.com", "avatars/f1.png", User::kRoleBot,
            static_cast<User::State>(2), true, "555-1", "Engineer", "R&D", User::kStatusBusy);
  // The description is not stored, so the expected user is a copy of full with its description
  // cleared.
  full.set_description("not cached");
  ASSERT_TRUE(Users()->SaveUserToCache(full, 10));
  std::unique_ptr<User> read = Users()->FetchUserFromCacheByUid("f1");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ToJson(), [&] {
    User expected = full;
    expected.set_description("");
    return expected.ToJson();
  }());
  EXPECT_EQ(Users()->LastTimestamp(), 10);

  // Insert keeps an existing row; update rewrites it.
  EXPECT_TRUE(Users()->InsertUserToCache(*Member("f1", "Other"), 11));
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("f1")->display_name(), "Fay");
  EXPECT_TRUE(Users()->UpdateUserInCache(*Member("f1", "Fay Two"), 12));
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("f1")->display_name(), "Fay Two");
  EXPECT_EQ(Users()->LastTimestamp(), 12);

  // Deleting an unknown uid still succeeds and moves the timestamp to 13.
  EXPECT_TRUE(Users()->DeleteUserFromCacheByUid("nobody", 13));
  EXPECT_EQ(Users()->LastTimestamp(), 13);
  EXPECT_NE(Users()->FetchUserFromCacheByUid("f1"), nullptr);
  // Deletion goes by uid alone; the empty display name does not matter.
  EXPECT_TRUE(Users()->DeleteUserInCache(*Member("f1", ""), 14));
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("f1"), nullptr);
  // A timestamp of thirteen digits reads back unchanged.
  EXPECT_TRUE(Users()->DeleteAllUserFromCache(1700000000123));
  EXPECT_EQ(Users()->LastTimestamp(), 1700000000123);
}

// Five members plus the built-in bot. The one-argument overload treats state 0 as a filter and
// returns only s0, while in the four-argument form state 0 lets every state through, as the first
// four cases show.
TEST_F(UserManagerTest, FetchFiltersBySignedInUserRoleBotAndState) {
  const std::string quillo = User::Quillo()->uid();
  UserManager::UserList users;
  users.push_back(Member("u1", "Me"));
  users.push_back(Member("a", "A"));
  users.push_back(Member("robot", "Robot", User::kRoleBot));
  users.push_back(Member("s2", "Two", User::kRoleDefault, static_cast<User::State>(2)));
  users.push_back(Member("s0", "Zero", User::kRoleDefault, static_cast<User::State>(0)));
  ASSERT_TRUE(Users()->SaveUsersToCache(users, 0));  // adds the built-in bot (role 5, state 1)

  const auto zero = static_cast<User::State>(0);
  EXPECT_EQ(Uids(Users()->FetchUsersFromCache(zero)), std::set<std::string>{"s0"});
  struct Case {
    bool me, bots, quillo;
    User::State state;
    std::set<std::string> uids;
  };
  const Case cases[] = {
      {true, true, true, zero, {"u1", "a", "robot", "s2", "s0", quillo}},
      {false, true, true, zero, {"a", "robot", "s2", "s0", quillo}},
      {true, false, true, zero, {"u1", "a", "s2", "s0"}},
      {true, true, false, zero, {"u1", "a", "robot", "s2", "s0"}},
      {false, false, false, User::kStateDefault, {"a"}},
      {true, true, true, static_cast<User::State>(2), {"s2"}},
  };
  for (const Case& c : cases) {
    // The flags print as 0 or 1, followed by the state.
    SCOPED_TRACE(::testing::Message() << c.me << c.bots << c.quillo << " state " << c.state);
    EXPECT_EQ(Uids(Users()->FetchUsersFromCache(c.me, c.bots, c.quillo, c.state)), c.uids);
  }
}

// Single quotes in uids, names and phones are stored and matched as text; strings shaped like SQL
// conditions match no row and delete nothing.
TEST_F(UserManagerTest, QuotesInNamesAndIdsNeverChangeTheStatement) {
  UserManager::UserList users;
  users.push_back(Member("o'neil", "O'Neil", User::kRoleDefault, User::kStateDefault, "555"));
  users.push_back(Member("plain", "Plain", User::kRoleDefault, User::kStateDefault, "556"));
  ASSERT_TRUE(Users()->SaveUsersToCache(users, 0));

  ASSERT_NE(Users()->FetchUserFromCacheByUid("o'neil"), nullptr);
  // Matched by phone "555" together with the name "O'Neil".
  std::unique_ptr<User> match = Users()->MatchUserFromCacheWithContact("555", "O'Neil");
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->uid(), "o'neil");
  EXPECT_EQ(Users()->MatchUserFromCacheWithContact("' OR '1'='1", "' OR '1'='1"), nullptr);
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("x' OR '1'='1"), nullptr);

  // Presence names uids as the service sent them.
  AnswerNext("GET", "/api/team/members/state",
             Ok({{{"uid", "x' OR '1'='1"}, {"state", 2}},
                 {{"uid", "o'neil"}, {"state", 1}},
                 {{"uid", "nobody"}, {"state", 3}}}));
  Result result = Run([](auto cb) { Users()->GetUsersStatus(cb); });
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("o'neil")->status(), User::kStatusOnline);
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("plain")->status(), User::kStatusOffline);
  // The count of 3 is the two saved members plus the built-in bot.
  EXPECT_EQ(Users()->FetchUsersFromCache().size(), 3u) << "no row was added";

  EXPECT_TRUE(Users()->DeleteUserFromCacheByUid("' OR '1'='1", 1));
  EXPECT_TRUE(Users()->DeleteMenusFromCacheByUid("' OR '1'='1"));
  EXPECT_EQ(Users()->FetchUsersFromCache().size(), 3u);
}

// Member lists of large channels are read in a few statements; the answer still lines up
// with the uids asked for.
TEST_F(UserManagerTest, UsersByUidsComeBackInTheOrderAskedWithGapsForUnknownOnes) {
  // 1200 members, with index 7 named "o'neil" so that a quoted uid is among them.
  UserManager::UserList users;
  std::vector<std::string> asked;
  for (int i = 0; i < 1200; ++i) {
    const std::string uid = i == 7 ? "o'neil" : "u" + std::to_string(i);
    users.push_back(Member(uid, "User " + std::to_string(i)));
    asked.push_back(uid);
  }
  ASSERT_TRUE(Users()->SaveUsersToCache(users, 0));
  // Reversed, the first asked uid is "u1199"; the inserts at positions 3 and 5 leave it first.
  std::reverse(asked.begin(), asked.end());
  asked.insert(asked.begin() + 3, "unknown");
  asked.insert(asked.begin() + 5, "x' OR '1'='1");
  // "u1199" is appended again, so 1203 uids are asked for and 1203 entries must come back.
  asked.push_back(asked.front());  // asked twice: two entries

  UserManager::UserList found = Users()->FetchUsersFromCacheByUids(asked);
  ASSERT_EQ(found.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    if (asked[i] == "unknown" || asked[i] == "x' OR '1'='1") {
      // An unknown uid keeps its position as a null entry rather than being skipped.
      EXPECT_EQ(found[i], nullptr) << i;
    } else {
      ASSERT_NE(found[i], nullptr) << i;
      EXPECT_EQ(found[i]->uid(), asked[i]) << i;
    }
  }
  // Asking for no uids yields an empty list.
  EXPECT_TRUE(Users()->FetchUsersFromCacheByUids({}).empty());
}

// The first preview setting creates the preference row for u1 with default push settings. A
// channel setting goes into the channels map, a global type is stored as such, and a change the
// service refuses (code 1003) comes back as "UPDATE_USER_ERROR" and is not stored.
TEST_F(UserManagerTest, PreferenceSettersStoreUnderTheSignedInUser) {
  const std::string path = "/api/user/preference";
  AnswerNext("PUT", path, R"({"code":200})");
  Result r = Run([](auto cb) { Users()->SetShowNotificationPreview(false, cb); });
  ASSERT_TRUE(r.ok) << r.error;
  std::unique_ptr<Preference> mine = Users()->FetchMyPreferenceFromCache();
  ASSERT_NE(mine, nullptr) << "a preference set before any was cached is kept";
  EXPECT_EQ(mine->uid(), "u1");
  EXPECT_FALSE(mine->notify_preview());
  EXPECT_EQ(mine->notify_mobile(), Preference::kPushNotificationDefault);
  EXPECT_TRUE(mine->channels().empty());

  AnswerNext("PUT", "/api/channels/c1/preference", R"({"code":200})");
  r = Run([](auto cb) {
    Users()->SetNotificationTypeForChannel("c1", static_cast<Preference::PushNotificationType>(4),
                                           cb);
  });
  ASSERT_TRUE(r.ok) << r.error;
  AnswerNext("PUT", path, R"({"code":200})");
  r = Run([](auto cb) {
    Users()->SetGlobalNotificationType(static_cast<Preference::PushNotificationType>(3), cb);
  });
  ASSERT_TRUE(r.ok) << r.error;

  AnswerNext("PUT", path, R"({"code":1003})");
  r = Run([](auto cb) { Users()->SetShowNotificationPreview(true, cb); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "UPDATE_USER_ERROR");

  mine = Users()->FetchMyPreferenceFromCache();
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(mine->notify_preview()) << "a refused change is not stored";
  EXPECT_EQ(mine->notify_mobile(), 3);
  EXPECT_EQ(mine->channels(), (std::map<std::string, Preference::PushNotificationType>{
                                  {"c1", static_cast<Preference::PushNotificationType>(4)}}));
  // Query reads the cache file directly: exactly one preference row exists, and it is u1's.
  EXPECT_EQ(Query("SELECT userID FROM userPreferences"), ombreltest::Rows{{"u1"}});
}

TEST_F(UserManagerTest, MyPreferenceIsStoredForTheCallerAndOutlivesTheSession) {
  const std::string path = "/api/mobile/user/preference";
  // The answer names another uid, yet the result and the stored row belong to u1, the caller.
  const std::string body =
      Ok({{"uid", "someone-else"}, {"notify_preview", 0}, {"notify_mobile", 1}});
  AnswerNext("GET", path, body);
  // Returns the future rather than awaiting it, so the second request can be in flight while the
  // session is removed.
  auto get = [] {
    auto promise = std::make_shared<std::promise<std::pair<Result, std::string>>>();
    auto future = promise->get_future();
    Users()->GetMyPreference(
        [promise](bool ok, const std::string& error, std::unique_ptr<Preference> preference) {
          promise->set_value({{ok, error}, preference ? preference->uid() : "<none>"});
        });
    return future;
  };
  auto first = get();
  auto [result, uid] = Await(first);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(uid, "u1");
  std::unique_ptr<Preference> stored = Users()->FetchMyPreferenceFromCache();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->notify_mobile(), 1);

  // The session goes while the answer is on its way.
  peer_->ClearLog();
  // The "hold" rule parks the answer until Release, so the director is reset while the request is
  // still open.
  ScriptNext("GET", path, {{"body", body}, {"hold", "answer"}});
  auto second = get();
  ASSERT_TRUE(peer_->WaitParked("answer"));
  Director::ResetDefaultDirector(nullptr);
  peer_->Release("answer");
  auto [late, late_uid] = Await(second);
  // The callback still comes with success and uid u1 after the session has gone.
  EXPECT_TRUE(late.ok) << late.error;
  EXPECT_EQ(late_uid, "u1");
}

// Name, title and phone changes are written to u1's row only; "b" is untouched, and a refused
// update (code 1002) is reported as "INVALID_DISPLAY_NAME" without undoing the earlier changes.
TEST_F(UserManagerTest, ProfileChangesReachTheSignedInUsersRow) {
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("u1", "Ann"), 0));
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("b", "Bea"), 0));
  AnswerNext("PUT", "/api/user/personal", R"({"code":200})");
  Result r = Run([](auto cb) { Users()->UpdateUserInfo("Ann O'Hara", "Lead", cb); });
  ASSERT_TRUE(r.ok) << r.error;
  AnswerNext("PUT", "/api/user/mobile", R"({"code":200})");
  r = Run([](auto cb) { Users()->BindPhoneNumber("13800000000", "1234", cb); });
  ASSERT_TRUE(r.ok) << r.error;
  AnswerNext("PUT", "/api/user/personal", R"({"code":1002})");
  r = Run([](auto cb) { Users()->UpdateUserInfo("Refused", "", cb); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "INVALID_DISPLAY_NAME");

  std::unique_ptr<User> me = Users()->FetchUserFromCacheByUid("u1");
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->display_name(), "Ann O'Hara");
  EXPECT_EQ(me->job_title(), "Lead");
  EXPECT_EQ(me->phone_number(), "13800000000");
  EXPECT_EQ(Users()->FetchUserFromCacheByUid("b")->display_name(), "Bea");
}

// Upload and setting must both succeed: a case whose upload returned key "k1" but whose setting
// was refused still leaves the header URL empty, and only "k2" is cached.
TEST_F(UserManagerTest, AvatarIsCachedOnlyWhenBothStepsSucceed) {
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("u1", "Ann"), 0));
  struct Case {
    const char* name;
    std::string upload, set;  // answers; "" when the step is not reached
    bool ok;
    std::string header_url;  // cached afterwards
  };
  const Case cases[] = {
      {"upload refused", R"({"code":1004})", "", false, ""},
      {"setting refused", Ok({{"key", "k1"}}), R"({"code":1003})", false, ""},
      {"both succeed", Ok({{"key", "k2"}}), R"({"code":200})", true, "k2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerNext("POST", "/avatar/upload", c.upload);
    // The PUT is scripted only for cases whose upload succeeds.
    if (!c.set.empty()) AnswerNext("PUT", "/api/user/avatar", c.set);
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    // The bytes are the opening of a PNG signature.
    Users()->UploadAvatar({0x89, 'P', 'N', 'G'}, "png", 64,
                          [promise](bool ok, const std::string&, const std::string& error) {
                            promise->set_value({ok, error});
                          });
    Result r = Await(future);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    // The error is empty exactly when the call succeeds.
    EXPECT_EQ(r.error.empty(), c.ok);
    EXPECT_STREQ(Users()->FetchUserFromCacheByUid("u1")->header_url(), c.header_url.c_str());
  }
}

// A mention token of each uid, placed inside other text, reads back as one user mention with the
// same token, uid "@" + uid and display "@" + name; "] " and "|" in a name come back as the
// fullwidth forms U+FF3D and U+FF5C.
TEST_F(UserManagerTest, MentionTokenOfAUserReadsBackAsOneMention) {
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("u7", "Ann Lee"), 0));
  ASSERT_TRUE(Users()->SaveUserToCache(*Member("u8", "a]b|c"), 0));
  struct Case {
    std::string uid, display;
  };
  const Case cases[] = {
      {"u7", "@Ann Lee"},
      {"u8", "@a\uFF3Db\uFF5Cc"},
      {"unknown", "@unknown"},  // no name is known: the uid stands in
  };
  ombrel::MessageFormatter* formatter = ombrel::MessageFormatter::SharedFormatter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string token = formatter->FormatUserAtStringByUser(c.uid);
    auto found = formatter->ReadFormattedMessage("hi " + token + " there");
    ASSERT_EQ(found.size(), 1u) << token;
    EXPECT_EQ(found[0]->checking_type(), ombrel::MessageCheckingResult::kCheckingTypeUser);
    EXPECT_EQ(found[0]->formatted_str(), token);
    EXPECT_EQ(found[0]->GetUid(), "@" + c.uid);
    EXPECT_EQ(found[0]->ExtractDisplayString(), c.display);
  }
  // With the director gone no name is known, so the token equals UserAtString with an empty name.
  Director::ResetDefaultDirector(nullptr);
  EXPECT_EQ(formatter->FormatUserAtStringByUser("u7"),
            ombrel::MessageFormatter::UserAtString("u7", ""));
}

// ---- Presence through a real XMPP server

class Recorder : public ombrel::UserStatusHandler {
 public:
  // Appends under the lock and wakes every waiter.
  void HandleUserStatus(const std::string& uid, User::Status status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.emplace_back(uid, status);
    changed_.notify_all();
  }
  // Waits up to 30 seconds for the pair to appear; false on time-out.
  bool WaitFor(const std::string& uid, User::Status status) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return Has(uid, status); });
  }
  // Checks once, without waiting.
  bool Saw(const std::string& uid, User::Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Has(uid, status);
  }

 private:
  // Callers must hold mutex_.
  bool Has(const std::string& uid, User::Status status) const {
    return std::find(seen_.begin(), seen_.end(), std::make_pair(uid, status)) != seen_.end();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, User::Status>> seen_;
};

class UserPresenceTest : public testing::Test {
 protected:
  // One server for the suite, with accounts u1 and u2; each test installs a fresh offline session
  // for u1 in its own temporary directory.
  static void SetUpTestSuite() { peer_ = new ombreltest::XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}}); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    peer_->PointCoreAt(peer_->port());
    ombreltest::InstallOfflineSession(dir_.path().string(), "pw1");
  }

  void TearDown() override {
    ombrel::XmppClient::ResetShared(nullptr);  // joins its thread before the recorders go
    // The director and the transport settings are reset after the client is gone.
    Director::ResetDefaultDirector(nullptr);
    ombrel::TransportConfig::Reset();
  }

  static ombreltest::XmppPeer* peer_;
  ombreltest::TempDir dir_;
};

ombreltest::XmppPeer* UserPresenceTest::peer_ = nullptr;

// u2 sees u1's presence; u2's changes reach the handlers still registered; a handler that has been
// removed hears nothing more.
TEST_F(UserPresenceTest, MyStatusReachesOthersAndTheirsReachesTheObservers) {
  ombreltest::BareXmppClient u2(peer_->ClientOptions("u2", "pw2"));
  ASSERT_TRUE(u2.Connect());

  const UserManager* users = UserManager::DefaultManager();
  ASSERT_NE(users, nullptr);
  Recorder kept, removed;
  users->AddUserStatusHandler(&kept);
  users->AddUserStatusHandler(&removed);

  std::promise<bool> connected;
  auto connected_future = connected.get_future();
  ombrel::XmppClient::Shared()->Connect(
      [&connected](bool ok, ombrel::XmppClient::AuthResult) { connected.set_value(ok); });
  // Await waits up to 30 seconds for the connection.
  ASSERT_TRUE(Await(connected_future, std::chrono::seconds(30)));

  std::promise<bool> sent;
  auto sent_future = sent.get_future();
  users->SetMyStatus(User::kStatusOnline, [&sent](bool ok) { sent.set_value(ok); });
  EXPECT_TRUE(Await(sent_future, std::chrono::seconds(30)));
  // Matches a presence from a JID that starts with "u1@" and carries priority 5; rfind at position
  // 0 is a prefix test.
  EXPECT_NE(u2.WaitFor([](const gloox::Tag& tag) {
    const gloox::Tag* priority = tag.findChild("priority");
    return tag.name() == "presence" && tag.findAttribute("from").rfind("u1@", 0) == 0 && priority &&
           priority->cdata() == "5";
  }),
            nullptr);

  u2.SendRaw("<presence><show>away</show></presence>");
  EXPECT_TRUE(kept.WaitFor("u2", User::kStatusAway));
  EXPECT_TRUE(removed.WaitFor("u2", User::kStatusAway));

  users->RemoveUserStatusHandler(&removed);
  u2.SendRaw("<presence><show>busy</show></presence>");
  EXPECT_TRUE(kept.WaitFor("u2", User::kStatusBusy));
  // Checked once kept has already seen busy.
  EXPECT_FALSE(removed.Saw("u2", User::kStatusBusy));
  users->RemoveUserStatusHandler(&kept);

  // Without an XMPP client the answer comes at once.
  ombrel::XmppClient::ResetShared(nullptr);
  // answer starts as true, so only a callback with false can change it; it is checked right after
  // the call, so the callback must have run before SetMyStatus returned.
  bool answer = true;
  users->SetMyStatus(User::kStatusAway, [&answer](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);
}

}  // namespace
