// The entity manager against the fake Web API service over HTTPS and the session's real
// cache file: the local comment queue ("localComments") through posting, failures, resending
// and a restart, and the operations it hands to the service as they are.

#include "core/session/entity_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/comment.h"
#include "core/model/entity.h"
#include "core/net/http_client.h"
#include "core/session/director.h"
#include "core/util/unique_id.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"
#include "tests/support/now.h"

namespace {

using nlohmann::json;
using ombrel::Channel;
using ombrel::EntityManager;
using ombrel::LocalComment;
using ombreltest::Await;
using ombreltest::Now;
using ombreltest::Result;
using ombreltest::Rows;
using Row = std::vector<std::string>;

class EntityManagerTest : public ombreltest::ManagerTest<EntityManager> {
 protected:
  // The queue as stored: id, content, creator, entity, creation time; by content.
  Rows Queued() const {
    return Query(
        "select commentID, content, creatorUID, entityID, createdAt from localComments "
        "order by content");
  }
  Rows QueuedContents() const {
    return Query("select content from localComments order by content");
  }

  static void ScriptComment(const std::string& entity_id, json rule) {
    ScriptNext("POST", "/api/entities/" + entity_id + "/comment", std::move(rule));
  }
  static json Success() { return {{"body", Ok()}}; }

  // The bodies of the comment posts the service received for entity_id.
  static std::vector<std::string> CommentPosts(const std::string& entity_id) {
    std::vector<std::string> bodies;
    for (const json& entry : peer_->Log()) {
      if (entry.at("method") == "POST" &&
          entry.at("path") == "/api/entities/" + entity_id + "/comment") {
        EXPECT_EQ(entry.at("signature"), "ok");
        bodies.push_back(ombreltest::WebApiPeer::LoggedBody(entry));
      }
    }
    return bodies;
  }
  static std::string CommentBody(const std::string& content) {
    return json{{"content", content}, {"format", 1}, {"type", 1}}.dump();
  }

  std::future<Result> PostAsync(const std::string& content, const std::string& entity_id) const {
    auto promise = std::make_shared<std::promise<Result>>();
    manager_->PostCommentForEntity(content, entity_id,
                                   [promise](bool ok, const std::string& error) {
                                     promise->set_value({ok, error});
                                   });
    return promise->get_future();
  }
  Result Post(const std::string& content, const std::string& entity_id) const {
    auto future = PostAsync(content, entity_id);
    return Await(future);
  }

  // Resends the queue and waits until every resend has been answered and handled.
  void Resume() const {
    manager_->ResumeLocalCommentsNetworkQueue();
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  }
};

// ---- Posting

TEST_F(EntityManagerTest, ACommentIsQueuedBeforeItsRequestLeavesAndGoesWhenAccepted) {
  json rule = Success();
  rule["hold"] = "post";  // keeps the request under way while the queue is looked at
  ScriptComment("e1", rule);
  const int64_t before = Now();
  auto answer = PostAsync("hello", "e1");
  const int64_t after = Now();

  Rows rows = Queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].rfind("local_e1", 0), 0u) << rows[0][0];
  EXPECT_EQ(rows[0][1], "hello");
  EXPECT_EQ(rows[0][2], "u1");
  EXPECT_EQ(rows[0][3], "e1");
  EXPECT_GE(std::stoll(rows[0][4]), before);
  EXPECT_LE(std::stoll(rows[0][4]), after);
  auto queued = manager_->FetchLocalCommentsFromCacheByEntityId("e1");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->comment_id(), rows[0][0]);
  EXPECT_EQ(queued[0]->created_at(), std::stoll(rows[0][4]));

  peer_->Release("post");
  Result r = Await(answer);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("hello")});
}

TEST_F(EntityManagerTest, AFailedPostKeepsItsRowAsItWasQueued) {
  struct Case {
    json rule;
    std::string error;  // empty: any transport error text
  };
  const Case cases[] = {
      {{{"body", R"({"code":1005})"}}, "PERMISSION_DENIED"},
      {{{"body", R"({"code":404})"}}, "NOT_FOUND"},
      {{{"body", "<html>busy</html>"}}, "UNKNOWN ERROR 0"},
      {{{"status", 500}, {"body", R"({"code":200})"}}, "HTTP status 500"},
      {{{"drop", "before_response"}}, ""},
  };
  size_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    const Rows before = Queued();
    const std::string content = "c" + std::to_string(queued);
    ScriptComment("e1", c.rule);
    Result r = Post(content, "e1");
    EXPECT_FALSE(r.ok);
    if (c.error.empty())
      EXPECT_NE(r.error, "");
    else
      EXPECT_EQ(r.error, c.error);

    // What was queued before is untouched, and the new comment stays as it was written.
    Rows after = Queued();
    ASSERT_EQ(after.size(), ++queued);
    for (const Row& row : before)
      EXPECT_NE(std::find(after.begin(), after.end(), row), after.end());
    auto mine =
        std::find_if(after.begin(), after.end(), [&](const Row& row) { return row[1] == content; });
    ASSERT_NE(mine, after.end());
    EXPECT_EQ((*mine)[2], "u1");
    EXPECT_EQ((*mine)[3], "e1");
  }
}

// Two comments on one entity in the same second once shared a queue row, so the first
// one's success deleted the second's queued copy.
TEST_F(EntityManagerTest, CommentsPostedBackToBackAreQueuedApart) {
  // Whichever request arrives first is accepted, the other refused.
  ScriptComment("e1", {{"body", R"({"code":200})"}, {"hold", "posts"}});
  ScriptComment("e1", {{"body", R"({"code":1005})"}, {"hold", "posts"}});
  auto first = PostAsync("first", "e1");
  auto second = PostAsync("second", "e1");

  Rows rows = Queued();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0][0], rows[1][0]);

  peer_->Release("posts");
  Result a = Await(first);
  Result b = Await(second);
  ASSERT_NE(a.ok, b.ok);
  EXPECT_EQ(QueuedContents(), Rows{{a.ok ? "second" : "first"}});
  EXPECT_EQ(CommentPosts("e1").size(), 2u);
}

// Ids run ahead of the clock in a burst; one made soon after a restart may meet a row the
// run before left queued, and must not replace it.
TEST_F(EntityManagerTest, ANewCommentNeverReplacesAQueuedOne) {
  const int64_t next = ombrel::UniqueTimestamp() + 1;
  for (int k = 0; k < 20; ++k) {
    manager_->SaveLocalCommentToCache(LocalComment("u1", 1600000000, "old" + std::to_string(k),
                                                   "e1", "local_e1" + std::to_string(next + k)));
  }
  ScriptComment("e1", {{"body", R"({"code":1005})"}});
  EXPECT_FALSE(Post("new", "e1").ok);
  Rows rows = Queued();
  ASSERT_EQ(rows.size(), 21u);
  for (int k = 0; k < 20; ++k) {
    auto old = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
      return row[0] == "local_e1" + std::to_string(next + k);
    });
    ASSERT_NE(old, rows.end()) << k;
    EXPECT_EQ((*old)[1], "old" + std::to_string(k));
  }
}

// ---- Resending

TEST_F(EntityManagerTest, ResendSkipsACommentWhosePostIsUnderWay) {
  json slow = Success();
  slow["hold"] = "post";
  ScriptComment("e1", slow);
  ScriptComment("e2", Success());
  // Queued earlier and not under way: the resend takes it.
  manager_->SaveLocalCommentToCache(LocalComment("u1", 1600000000, "waiting", "e2", ""));
  auto answer = PostAsync("once", "e1");

  manager_->ResumeLocalCommentsNetworkQueue();
  peer_->Release("post");
  EXPECT_TRUE(Await(answer).ok);
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("once")});
  EXPECT_EQ(CommentPosts("e2"), std::vector<std::string>{CommentBody("waiting")});
  EXPECT_TRUE(Queued().empty());

  // Once the first post has ended the comment is no longer held back.
  ScriptComment("e1", {{"body", R"({"code":1005})"}});
  EXPECT_FALSE(Post("again", "e1").ok);
  peer_->ClearLog();
  ScriptComment("e1", Success());
  Resume();
  EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("again")});
  EXPECT_TRUE(Queued().empty());
}

// The service took the comment but its row could not leave the queue: the caller hears of
// the success, and the resends of this run never post it a second time.
TEST_F(EntityManagerTest, AnAcceptedCommentWhoseRowStaysQueuedIsNotPostedAgain) {
  Query(
      "CREATE TRIGGER refuse BEFORE DELETE ON localComments "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
      true);
  ScriptComment("e1", Success());
  testing::internal::CaptureStdout();
  const Result posted = Post("once", "e1");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(posted.ok) << posted.error;
  EXPECT_NE(out.find("refused by the test"), std::string::npos) << out;
  ASSERT_EQ(QueuedContents(), (Rows{{"once"}}));

  Query("DROP TRIGGER refuse", true);
  ScriptComment("e1", Success());
  Resume();
  EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("once")});
}

TEST_F(EntityManagerTest, ResendRemovesWhatTheServiceAcceptedOrNoLongerHas) {
  struct Case {
    json rule;
    bool removed;
  };
  const Case cases[] = {
      {Success(), true},
      {{{"body", R"({"code":404})"}}, true},
      {{{"body", R"({"code":1005})"}}, false},
      {{{"body", "not json"}}, false},
      {{{"status", 404}, {"body", R"({"code":404})"}}, false},
      {{{"drop", "before_response"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    manager_->DeleteAllLocalCommentsFromCache();
    manager_->SaveLocalCommentToCache(LocalComment("u1", 1600000000, "queued", "e1", "local_q"));
    peer_->ClearLog();
    ScriptComment("e1", c.rule);
    Resume();
    EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("queued")});
    EXPECT_EQ(Queued().empty(), c.removed);
  }
  manager_->DeleteAllLocalCommentsFromCache();
  EXPECT_TRUE(Queued().empty());
  manager_->DeleteAllLocalCommentsFromCache();  // on an empty queue too
}

TEST_F(EntityManagerTest, AQueuedCommentSurvivesARestartAndIsSentOnResume) {
  ScriptComment("e1", {{"body", R"({"code":1005})"}});
  EXPECT_FALSE(Post("later", "e1").ok);
  const Rows queued = Queued();
  ASSERT_EQ(queued.size(), 1u);

  EndSession();
  Begin();  // a new session over the same cache folder
  auto read = manager_->FetchLocalCommentsFromCache();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->comment_id(), queued[0][0]);
  EXPECT_EQ(read[0]->content(), "later");
  EXPECT_EQ(read[0]->creator_uid(), "u1");
  EXPECT_EQ(read[0]->entity_id(), "e1");
  EXPECT_EQ(std::to_string(read[0]->created_at()), queued[0][4]);

  ScriptComment("e1", Success());
  Resume();
  EXPECT_EQ(CommentPosts("e1"), std::vector<std::string>{CommentBody("later")});
  EXPECT_TRUE(Queued().empty());
}

// The answer may come after the session has ended: the callback still comes, once.
TEST_F(EntityManagerTest, AnAnswerAfterTheSessionEndedStillReachesTheCaller) {
  json slow = Success();
  slow["hold"] = "answer";
  ScriptComment("e1", slow);
  auto answer = PostAsync("late", "e1");
  ASSERT_TRUE(peer_->WaitParked("answer"));
  ombrel::Director::ResetDefaultDirector(nullptr);
  manager_ = nullptr;
  peer_->Release("answer");
  EXPECT_TRUE(Await(answer).ok);
}

// ---- The cache

TEST_F(EntityManagerTest, CacheValuesAreQuotedAndAFailingStatementNeverThrows) {
  const std::string hostile = "e'1'); DROP TABLE localComments; --";
  manager_->SaveLocalCommentToCache(LocalComment("u'1", 1700000000, "it's", hostile, "local_'x"));
  manager_->SaveLocalCommentToCache(LocalComment("u1", 1700000001, "plain", "e2", "local_y"));
  auto mine = manager_->FetchLocalCommentsFromCacheByEntityId(hostile);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]->comment_id(), "local_'x");
  EXPECT_EQ(mine[0]->content(), "it's");
  EXPECT_EQ(mine[0]->creator_uid(), "u'1");
  EXPECT_EQ(mine[0]->created_at(), 1700000000);
  // Replaced in place under its id.
  manager_->SaveLocalCommentToCache(LocalComment("u'1", 1700000000, "edited", hostile, "local_'x"));
  EXPECT_EQ(QueuedContents(), (Rows{{"edited"}, {"plain"}}));

  testing::internal::CaptureStdout();  // each failure is logged there
  // Values SQLite cannot take (a NUL byte) fail the statement, not the caller.
  const std::string nul("e\0", 2);
  manager_->SaveLocalCommentToCache(LocalComment("u1", 1, std::string("a\0b", 3), "e3", "local_z"));
  EXPECT_TRUE(manager_->FetchLocalCommentsFromCacheByEntityId(nul).empty());
  manager_->DeleteLocalCommentFromCacheById(nul);
  EXPECT_EQ(QueuedContents(), (Rows{{"edited"}, {"plain"}}));

  manager_->DeleteLocalCommentFromCacheById("local_'x");
  EXPECT_EQ(QueuedContents(), (Rows{{"plain"}}));

  // Without its table every operation answers with nothing; a post still goes out.
  Query("drop table localComments", true);
  EXPECT_TRUE(manager_->FetchLocalCommentsFromCache().empty());
  manager_->SaveLocalCommentToCache(LocalComment("u1", 1, "x", "e1", "local_x"));
  manager_->DeleteAllLocalCommentsFromCache();
  manager_->ResumeLocalCommentsNetworkQueue();
  ScriptComment("e1", Success());
  Result r = Post("unqueued", "e1");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_NE(log.find("EntityManager::SaveLocalCommentToCache"), std::string::npos) << log;
  EXPECT_NE(log.find("EntityManager::PostCommentForEntity"), std::string::npos) << log;
}

// ---- Handed to the service as they are

TEST_F(EntityManagerTest, ForwardedOperationsReachTheServiceUnchanged) {
  using Done = std::function<void(bool, const std::string&)>;
  struct Case {
    const char* what;
    std::function<void(const EntityManager*, Done)> call;
    const char* method;
    std::string target;
    std::string body;
  };
  const auto listed = [](Done done) {
    return [done](bool ok, const std::string& error, EntityManager::EntityList, int total) {
      done(ok && total == 3, error);
    };
  };
  const Case cases[] = {
      {"one entity",
       [](const EntityManager* m, Done done) {
         m->GetEntityById("e1", [done](bool ok, const std::string& error,
                                       std::unique_ptr<ombrel::Entity> entity) {
           done(ok && entity && entity->entity_id() == "e1", error);
         });
       },
       "GET", "/api/entities/e1", ""},
      {"team listing",
       [&](const EntityManager* m, Done done) {
         m->GetEntities("u1", static_cast<ombrel::Entity::Type>(1), 2, 20, listed(done));
       },
       "GET", "/api/mobile/entities/lite?type=1&created_by=u1&page=2&size=20", ""},
      {"conversation listing",
       [&](const EntityManager* m, Done done) {
         m->GetEntitiesByChannelId("c9", Channel::kTypePrivate,
                                   static_cast<ombrel::Entity::Type>(0), "", 1, 30, listed(done));
       },
       "GET", "/api/entities?type=0&created_by=&page=1&size=30&ref_type=2&ref_id=c9", ""},
      {"uploaded file",
       [](const EntityManager* m, Done done) {
         m->PostUploadedEntityInfo("c1", Channel::kTypePublic, "Plan", "pdf", 512, "/f", done);
       },
       "POST", "/api/entities/file",
       R"({"ext":"pdf","path":"/f","ref_id":"c1","ref_type":1,"size":"512",)"
       R"("thumb_height":0,"thumb_width":0,"thumbnail":"no thumb","title":"Plan"})"},
      {"share to a channel",
       [](const EntityManager* m, Done done) { m->ShareEntityToChannel("e1", "c1", done); }, "PUT",
       "/api/entities/e1/share", R"({"ref_id":"c1","ref_type":1})"},
      {"share to an IM",
       [](const EntityManager* m, Done done) { m->ShareEntityToIM("e1", "i1", done); }, "PUT",
       "/api/entities/e1/share", R"({"ref_id":"i1","ref_type":2})"},
      {"delete", [](const EntityManager* m, Done done) { m->DeleteEnity("e1", done); }, "DELETE",
       "/api/entities/e1", ""},
  };
  // One answer that every one of them takes as success.
  const std::string answer =
      R"({"code":200,"data":{"_id":"e1","total":3,"entities":[{"_id":"e1"}]}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    const std::string path = c.target.substr(0, c.target.find('?'));
    const bool share = path.find("/share") != std::string::npos;
    peer_->Script({{"method", c.method},
                   {"path", path},
                   {"body", share ? R"({"code":200,"data":true})" : answer}});
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    c.call(manager_, [promise](bool ok, const std::string& error) {
      promise->set_value({ok, error});
    });
    Result r = Await(future);
    EXPECT_TRUE(r.ok) << r.error;
    json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["target"], c.target);
    EXPECT_EQ(ombreltest::WebApiPeer::LoggedBody(log[0]), c.body);
    EXPECT_EQ(log[0]["signature"], "ok");
  }
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
