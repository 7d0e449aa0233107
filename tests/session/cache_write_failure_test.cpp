// Requests the service carried out whose answer the cache file refuses to take (real SQLite,
// a trigger that aborts the write): the caller hears the request's outcome, the failure is
// logged once, the cache keeps what it had, and the next call stores the answer.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"

namespace {

using nlohmann::json;
using ombrel::Channel;
using ombrel::ChannelManager;
using ombrel::IM;
using ombrel::IMManager;
using ombrel::User;
using ombrel::UserManager;
using ombreltest::Await;
using ombreltest::Result;

// The team-members request target, query included, that the first case scripts its answer against.
const char kMembersPath[] = "/api/team/members?timestamp=0&has_details=1";

// The default managers are reached through const pointers, so every call below goes through const
// methods.
const UserManager* Users() { return UserManager::DefaultManager(); }
const IMManager* Ims() { return IMManager::DefaultManager(); }
const ChannelManager* Channels() { return ChannelManager::DefaultManager(); }

// Builds an offline user with default role and state, named "name-" plus the uid, with the given
// display name.
User Member(const std::string& uid, const std::string& display_name) {
  return User(uid, "name-" + uid, display_name, "", "", User::kRoleDefault, User::kStateDefault,
              false, "", "", "", User::kStatusOffline);
}

// Counts occurrences of the error prefix. Each search resumes one character past the previous hit,
// so "Ombrel Error : a Ombrel Error : b" gives 2.
int ErrorLines(const std::string& out) {
  int lines = 0;
  for (size_t at = out.find("Ombrel Error : "); at != std::string::npos;
       at = out.find("Ombrel Error : ", at + 1)) {
    ++lines;
  }
  return lines;
}

class CacheWriteFailureTest : public ombreltest::ManagerTest<UserManager> {
 protected:
  // Clears the shared XMPP client and ends the session, so the next test starts without either.
  void TearDown() override {
    ombrel::XmppClient::ResetShared(nullptr);
    EndSession();
  }

  // Makes every statement of kind (INSERT, UPDATE or DELETE) on table abort, or lets them
  // through again.
  void Refuse(const std::string& table, const std::string& kind) const {
    // The trigger is always named refuse. SQLite rejects a second trigger of the same name, so
    // Allow must run before the next Refuse.
    Query("CREATE TRIGGER refuse BEFORE " + kind + " ON " + table +
              " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
          true);
  }
  void Allow() const { Query("DROP TRIGGER refuse", true); }

  // The member list is dropped, and only ok and error reach Run's callback.
  static Result GetTeamMembers() {
    return Run([](auto cb) {
      Users()->GetTeamMembers(
          [cb](bool ok, const std::string& error, UserManager::UserList) { cb(ok, error); });
    });
  }
  static Result CreateChannel() {
    return Run([](auto cb) {
      // The creation counts as ok only when a channel arrives with the id "new" that ChannelJson
      // supplies.
      Channels()->CreateChannel(
          "Launch", "", Channel::kTypePublic, {},
          [cb](bool ok, const std::string& error, std::unique_ptr<Channel> channel) {
            // The service's channel is handed on all the same.
            cb(ok && channel && channel->channel_id() == "new", error);
          });
    });
  }
};

// The service's answer to channel creation, with the _id that CreateChannel checks.
json ChannelJson() {
  return {{"_id", "new"},
          {"name", "Launch"},
          {"created_at", 1600000000},
          {"created_by", {{"uid", "u1"}}},
          {"joined", 1},
          {"visibility", 1},
          {"members", json::array()}};
}

TEST_F(CacheWriteFailureTest, TheCallerHearsTheRequestsOutcomeAndTheNextCallRepairsTheCache) {
  struct Case {
    const char* name;
    const char* table;
    const char* kind;
    std::function<void()> seed;    // what the cache holds before
    std::function<void()> answer;  // the service's next answer (success)
    std::function<Result()> call;
    std::function<bool()> stored;     // whether the answer is in the cache
    std::function<int64_t()> synced;  // the manager's last-synchronised time
  };
  // Each case refuses the single write its successful answer needs: new members inserted into
  // contacts, a profile row updated, an IM's star updated in sessions, a channel inserted. Each
  // seed sets the manager's timestamp to 777 as the baseline.
  const Case cases[] = {
      {"team members loaded", "contacts", "INSERT",
       [] {
         ASSERT_TRUE(Users()->DeleteAllUserFromCache(0));
         ASSERT_TRUE(Users()->UpdateTimestamp(777));
       },
       [] {
         AnswerNext("GET", kMembersPath, Ok({{"new", {{{"uid", "a"}, {"name", "al"}}}}}));
       },
       [] { return GetTeamMembers(); },
       [] { return Users()->FetchUserFromCacheByUid("a") != nullptr; },
       [] { return Users()->LastTimestamp(); }},
      {"profile changed", "contacts", "UPDATE",
       [] {
         // Seeding u1 first means the profile change hits an existing row, the UPDATE that the
         // case refuses.
         ASSERT_TRUE(Users()->SaveUserToCache(Member("u1", "Ann"), 0));
         ASSERT_TRUE(Users()->UpdateTimestamp(777));
       },
       [] { AnswerNext("PUT", "/api/user/personal", R"({"code":200})"); },
       [] { return Run([](auto cb) { Users()->UpdateUserInfo("Ann B", "Lead", cb); }); },
       [] { return Users()->FetchUserFromCacheByUid("u1")->display_name() == "Ann B"; },
       [] { return Users()->LastTimestamp(); }},
      {"IM starred", "sessions", "UPDATE",
       [] { ASSERT_TRUE(Ims()->InsertImIntoCache(IM("im1", "u1", "u2", "u1", 1, false), 777)); },
       [] { AnswerNext("PUT", "/api/sessions/im1/star", Ok()); },
       [] { return Run([](auto cb) { Ims()->StarIM("im1", cb); }); },
       [] { return Ims()->FetchImFromCacheByImId("im1")->is_starred(); },
       [] { return Ims()->LastTimestamp(); }},
      {"channel created", "Channels", "INSERT",
       [] { ASSERT_TRUE(Channels()->UpdateTimestamp(777)); },
       [] { AnswerNext("POST", "/api/channel", Ok(ChannelJson())); },
       [] { return CreateChannel(); },
       [] { return Channels()->FetchChannelFromCacheByChannelId("new") != nullptr; },
       [] { return Channels()->LastTimestamp(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the seed lambda only returns from the lambda. This wrapper stops the test
    // when one has failed.
    ASSERT_NO_FATAL_FAILURE(c.seed());
    Refuse(c.table, c.kind);
    // The answer is scripted again before the second call, so each call gets its own successful
    // reply.
    c.answer();
    // Only the refused call's output is captured, so the count covers just its error lines.
    testing::internal::CaptureStdout();
    const Result refused = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused.ok) << "the service did it";
    EXPECT_EQ(refused.error, "");
    EXPECT_EQ(ErrorLines(out), 1) << out;
    EXPECT_NE(out.find("refused by the test"), std::string::npos) << out;
    EXPECT_FALSE(c.stored());
    // The timestamp stays at 777, proving the manager did not advance its sync point past the
    // refused write.
    EXPECT_EQ(c.synced(), 777) << "a write that failed does not count as synchronised";

    // With the trigger dropped, the same request must store the answer. This shows the refused
    // write left nothing that blocks a retry.
    Allow();
    c.answer();
    const Result repaired = c.call();
    EXPECT_TRUE(repaired.ok) << repaired.error;
    EXPECT_TRUE(c.stored());
  }
}

}  // namespace
