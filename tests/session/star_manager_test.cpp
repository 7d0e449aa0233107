// The star manager against the fake Web API service over HTTPS and the session's real cache
// file: a starred or unstarred message is marked in its conversation at once, and put back
// when the service does not accept the change; everything else leaves the cache alone.

#include "core/session/star_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/model/star.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"
#include "tests/support/raw_db.h"

namespace {

using nlohmann::json;
using ombrel::Director;
using ombrel::Message;
using ombrel::Star;
using ombrel::StarManager;
using ombreltest::Await;
using ombreltest::Result;

Message ChannelMessage(const std::string& channel_id, const std::string& id, bool starred) {
  Message m;
  m.set_channel_type(Message::kChannelTypeChannel);
  m.set_channel_id(channel_id);
  m.set_to_id(channel_id);
  m.set_message_id(id);
  m.set_from_id("u2");
  m.set_uid("u2");
  m.set_timestamp(1700000000);
  m.set_content("hello");
  m.set_content_type(Message::kContentTypeText);
  m.set_star(starred);
  return m;
}

std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

class StarManagerTest : public ombreltest::ManagerTest<StarManager> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerTest::SetUp());
    chat_ = Director::DefaultDirector()->chat_manager();
    ASSERT_NE(chat_, nullptr);
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m1", false), 0));
    ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c1", "m2", true), 0));
  }

  // The message's flag on disk: "1", "0", or "none" when it is not cached.
  std::string StarFlag(const std::string& channel_id, const std::string& message_id) const {
    ombreltest::RawDb db(db_path_);
    const std::string table = "message_" + channel_id;
    if (!db.TableExists(table)) return "none";
    ombreltest::Rows rows = db.Query(
        "select isStarred from " + QuotedName(table) + " where messageId = ?", {message_id});
    return rows.empty() ? "none" : rows[0][0];
  }

  // Every table and every row, as text: what "the cache did not change" means.
  std::string WholeCache() const {
    ombreltest::RawDb db(db_path_);
    std::string dump;
    for (const std::string& name : db.TableNames()) {
      dump += "[" + name + "]\n";
      for (const auto& row : db.Query("select * from " + QuotedName(name) + " order by rowid")) {
        for (const std::string& cell : row) dump += cell + "|";
        dump += "\n";
      }
    }
    return dump;
  }

  static Result Run(const std::function<void(StarManager::ResultCallback)>& operation) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    testing::internal::CaptureStdout();  // starring logs its URL and body
    operation([promise](bool ok, const std::string& error) { promise->set_value({ok, error}); });
    Result result = Await(future);
    testing::internal::GetCapturedStdout();
    return result;
  }

  ombrel::ChatManager* chat_ = nullptr;
};

TEST_F(StarManagerTest, TheMarkIsThereBeforeTheServiceAnswers) {
  // Accepted answers, held until the marks have been looked at.
  ScriptNext("POST", "/api/favorite", {{"body", R"({"code":200})"}, {"hold", "answers"}});
  ScriptNext("DELETE", "/api/messages/m2/unstar",
             {{"body", R"({"code":200})"}, {"hold", "answers"}});
  auto starred = std::make_shared<std::promise<Result>>();
  auto unstarred = std::make_shared<std::promise<Result>>();
  auto starred_future = starred->get_future();
  auto unstarred_future = unstarred->get_future();
  testing::internal::CaptureStdout();
  manager_->StarItem(Star::kTypeMessage, "c1", "m1", [starred](bool ok, const std::string& e) {
    starred->set_value({ok, e});
  });
  manager_->UnstarMessage("c1", "m2", [unstarred](bool ok, const std::string& e) {
    unstarred->set_value({ok, e});
  });
  EXPECT_EQ(StarFlag("c1", "m1"), "1");
  EXPECT_EQ(StarFlag("c1", "m2"), "0");
  peer_->Release("answers");
  EXPECT_TRUE(Await(starred_future).ok);
  EXPECT_TRUE(Await(unstarred_future).ok);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(StarFlag("c1", "m1"), "1");
  EXPECT_EQ(StarFlag("c1", "m2"), "0");

  // The two requests went out together, in either order.
  int posts = 0;
  for (const json& entry : peer_->Log()) {
    if (entry["method"] != "POST") continue;
    ++posts;
    EXPECT_EQ(json::parse(ombreltest::WebApiPeer::LoggedBody(entry)),
              (json{{"ref_id", "m1"}, {"ref_type", 1}}));
  }
  EXPECT_EQ(posts, 1);
}

// What the flag is once the service has answered: the mark when it accepted, the flag from
// before when it did not.
TEST_F(StarManagerTest, ARefusedChangeIsPutBack) {
  ASSERT_TRUE(chat_->SaveMessageToCache(ChannelMessage("c'1", "m'1", false), 0));
  struct Case {
    const char* what;
    bool star;  // StarItem, else UnstarMessage
    std::string channel_id, message_id;
    json rule;
    bool ok;
    std::string error;  // empty with ok false: any non-empty text
    std::string flag;   // after the answer
  };
  const json accepted = {{"body", R"({"code":200})"}};
  const json refused = {{"body", R"({"code":1005})"}};
  const json http_error = {{"status", 502}, {"body", R"({"code":200})"}};
  const Case cases[] = {
      {"star accepted", true, "c1", "m1", accepted, true, "", "1"},
      {"star refused", true, "c1", "m1", refused, false, "PERMISSION_DENIED", "0"},
      {"star unanswered", true, "c1", "m1", http_error, false, "", "0"},
      {"star of a starred message refused", true, "c1", "m2", refused, false, "PERMISSION_DENIED",
       "1"},
      {"star with quotes refused", true, "c'1", "m'1", refused, false, "PERMISSION_DENIED", "0"},
      {"unstar accepted", false, "c1", "m2", accepted, true, "", "0"},
      {"unstar refused", false, "c1", "m2", refused, false, "PERMISSION_DENIED", "1"},
      {"unstar unanswered", false, "c1", "m2", http_error, false, "", "1"},
      {"unstar of an unstarred message refused", false, "c1", "m1", refused, false,
       "PERMISSION_DENIED", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(chat_->StarMessage("c1", "m1", false, 0));
    ASSERT_TRUE(chat_->StarMessage("c1", "m2", true, 0));
    ASSERT_TRUE(chat_->StarMessage("c'1", "m'1", false, 0));
    peer_->ClearLog();
    Result result;
    if (c.star) {
      ScriptNext("POST", "/api/favorite", c.rule);
      result = Run(
          [&](auto cb) { manager_->StarItem(Star::kTypeMessage, c.channel_id, c.message_id, cb); });
    } else {
      ScriptNext("DELETE", "/api/messages/" + c.message_id + "/unstar", c.rule);
      result = Run([&](auto cb) { manager_->UnstarMessage(c.channel_id, c.message_id, cb); });
    }
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok && c.error.empty())
      EXPECT_FALSE(result.error.empty());
    else
      EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(peer_->Log().size(), 1u);
    EXPECT_EQ(StarFlag(c.channel_id, c.message_id), c.flag);
  }
}

TEST_F(StarManagerTest, EverythingButAMessageLeavesTheCacheAlone) {
  const std::string before = WholeCache();
  const json accepted = {{"body", R"({"code":200})"}};
  const json refused = {{"body", R"({"code":404})"}};
  for (const json& rule : {accepted, refused}) {
    SCOPED_TRACE(rule.dump());
    ScriptNext("POST", "/api/favorite", rule);
    Result starred = Run([&](auto cb) { manager_->StarItem(Star::kTypeEntity, "c1", "m1", cb); });
    EXPECT_EQ(starred.ok, rule == accepted);
    ScriptNext("POST", "/api/favorite", rule);
    Run([&](auto cb) { manager_->StarItem(static_cast<Star::Type>(3), "c1", "m1", cb); });

    // Removing a favourite by its id goes only to the service.
    ScriptNext("DELETE", "/api/favorites/f1", rule);
    Result removed = Run([&](auto cb) { manager_->UnstarItem("f1", cb); });
    EXPECT_EQ(removed.ok, rule == accepted);
    EXPECT_EQ(removed.error, rule == accepted ? "" : "NOT_FOUND");
    EXPECT_EQ(WholeCache(), before);
  }

  ScriptNext("GET", "/api/favorites",
             {{"body", R"({"code":200,"data":{"total":4,"favorites":[{"_id":"f1","type":1}]}})"}});
  auto listed = std::make_shared<std::promise<std::pair<size_t, int>>>();
  auto future = listed->get_future();
  manager_->GetStarredItems(
      1, 20, [listed](bool, const std::string&, StarManager::StarList stars, int total) {
        listed->set_value({stars.size(), total});
      });
  EXPECT_EQ(Await(future), (std::pair<size_t, int>(1, 4)));
  EXPECT_EQ(peer_->Log().back()["target"], "/api/favorites?page=1&size=20");
  EXPECT_EQ(WholeCache(), before);
}

TEST_F(StarManagerTest, OddIdsNeitherThrowNorTouchOtherRows) {
  const std::string before = WholeCache();
  peer_->ClearLog();
  // A message id that is no path segment: the mark matches no row, the request is refused.
  Result unstarred = Run([&](auto cb) { manager_->UnstarMessage("c1", "..", cb); });
  EXPECT_FALSE(unstarred.ok);
  EXPECT_EQ(unstarred.error, "invalid id");
  EXPECT_TRUE(peer_->Log().empty());

  // A NUL byte cannot go into SQL text: the cache step is skipped, the request still goes.
  ScriptNext("POST", "/api/favorite", {{"body", R"({"code":1005})"}});
  Result starred = Run(
      [&](auto cb) { manager_->StarItem(Star::kTypeMessage, std::string("c1\0x", 4), "m1", cb); });
  EXPECT_FALSE(starred.ok);
  EXPECT_EQ(starred.error, "PERMISSION_DENIED");
  EXPECT_EQ(WholeCache(), before);
}

// The put-back runs only while the manager lives; the caller still gets its answer. The chat
// manager goes first when a session ends, so the put-back must not reach for it.
TEST_F(StarManagerTest, ARefusalAfterTheSessionEndedStillReachesTheCaller) {
  ScriptNext("POST", "/api/favorite", {{"body", R"({"code":1005})"}, {"hold", "answer"}});
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  testing::internal::CaptureStdout();
  manager_->StarItem(Star::kTypeMessage, "c1", "m1", [promise](bool ok, const std::string& e) {
    promise->set_value({ok, e});
  });
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(peer_->WaitParked("answer"));
  Director::ResetDefaultDirector(nullptr);
  manager_ = nullptr;
  chat_ = nullptr;
  peer_->Release("answer");
  Result result = Await(future);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "PERMISSION_DENIED");
}

}  // namespace
