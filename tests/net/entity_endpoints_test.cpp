// The file (entity) endpoints against the fake service over real HTTPS: the requests as the
// service receives them, and what each callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/entity.h"
#include "core/net/web_api.h"
#include "core/util/constants.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Channel;
using ombrel::Entity;
using ombrel::WebApi;
using ombreltest::ResultOnly;
using Strings = std::vector<std::string>;

// Every entity request is expected to be logged at this host; ExpectOneRequest compares the logged
// host with it.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// Lets the cases write kinds as plain numbers, such as 0, 5 or 7, and passes each one on unchanged
// through the enum cast.
Entity::Type EntityType(int value) { return static_cast<Entity::Type>(value); }

// What any of the callbacks reports; each fills the fields of its results.
struct Outcome {
  bool ok = false;
  std::string error;
  // Only the ids are kept, so a case can compare the listing with a plain vector of strings.
  Strings ids;  // the listed entities' ids, in order
  // Stays 0 unless a listing callback sets it. A failed listing reports -1, which the listing test
  // expects.
  int total = 0;
  // Only GetOne fills this. It stays null for every other request, and the refusal test relies on
  // that.
  std::unique_ptr<Entity> entity;
  bool on_worker_thread = false;
};

using Done = std::function<void(Outcome)>;
using Request = std::function<void(Done)>;

// Turns the listing callback into an Outcome. The entities are read for their ids and then dropped
// with the callback's arguments.
WebApi::EntityListCallback Listed(Done done) {
  return [done](bool ok, const std::string& error, WebApi::EntityList entities, int total) {
    Outcome o;
    o.ok = ok;
    o.error = error;
    for (const auto& e : entities) o.ids.push_back(e->entity_id());
    o.total = total;
    done(std::move(o));
  };
}

// The request runs later, inside Run, so [=] copies every argument into the closure rather than
// referring to this call's parameters.
Request List(std::string created_by, int type, int page, int size) {
  return [=](Done done) {
    WebApi::Api()->GetEntities(created_by, EntityType(type), page, size, Listed(done));
  };
}

// The query keeps a fixed order whatever the argument order. For example, ListOf("c9",
// kTypePrivate, 0, "", 1, 30) goes out as type=0&created_by=&page=1&size=30&ref_type=2&ref_id=c9,
// so an empty creator is still sent as an empty parameter.
Request ListOf(std::string channel_id, Channel::Type ref_type, int type, std::string created_by,
               int page, int size) {
  return [=](Done done) {
    WebApi::Api()->GetEntitiesByChannelId(channel_id, ref_type, EntityType(type), created_by, page,
                                          size, Listed(done));
  };
}

// Only ok and error come back, through ResultOnly, so the other Outcome fields keep their
// defaults.
Request Comment(std::string content, std::string entity_id) {
  return
      [=](Done done) { WebApi::Api()->PostCommentForEntity(content, entity_id, ResultOnly(done)); };
}

// The entity is moved into the outcome, so the test owns the model after Run returns.
Request GetOne(std::string entity_id) {
  return [=](Done done) {
    WebApi::Api()->GetEntityById(
        entity_id, [done](bool ok, const std::string& error, std::unique_ptr<Entity> entity) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.entity = std::move(entity);
          done(std::move(o));
        });
  };
}

// The size is int64_t so that values beyond 32 bits reach the body intact: 5000000000 is expected
// there as the string "5000000000".
Request Uploaded(std::string ref_id, Channel::Type ref_type, std::string title, std::string ext,
                 int64_t size, std::string path) {
  return [=](Done done) {
    WebApi::Api()->PostUploadedEntityInfo(ref_id, ref_type, title, ext, size, path,
                                          ResultOnly(done));
  };
}

// The ref_type is a plain int here (1 or 2 in the cases) and appears as that number in the body.
Request Share(std::string entity_id, std::string ref_id, int ref_type) {
  return [=](Done done) {
    WebApi::Api()->PutSharedEntity(entity_id, ref_id, ref_type, ResultOnly(done));
  };
}

Request Delete(std::string entity_id) {
  return [=](Done done) { WebApi::Api()->DeleteEntity(entity_id, ResultOnly(done)); };
}

using EntityEndpointsTest = ombreltest::EndpointTest<Outcome>;

TEST_F(EntityEndpointsTest, RequestsGoOutAsTheServiceExpectsThem) {
  const ombreltest::RequestCase<Request> cases[] = {
      {"team listing", List("u1", 1, 2, 20), "GET",
       "/api/mobile/entities/lite?type=1&created_by=u1&page=2&size=20", ""},
      // A value that would change the query's structure is percent-encoded.
      {"team listing by an odd creator", List("u 1&page=9", 0, 1, 10), "GET",
       "/api/mobile/entities/lite?type=0&created_by=u%201%26page%3D9&page=1&size=10", ""},
      {"conversation listing, any creator", ListOf("c9", Channel::kTypePrivate, 0, "", 1, 30),
       "GET", "/api/entities?type=0&created_by=&page=1&size=30&ref_type=2&ref_id=c9", ""},
      {"conversation listing of an odd id", ListOf("c#9&x", Channel::kTypePublic, 5, "u1", 3, 1),
       "GET", "/api/entities?type=5&created_by=u1&page=3&size=1&ref_type=1&ref_id=c%239%26x", ""},
      {"comment", Comment("hello", "e1"), "POST", "/api/entities/e1/comment",
       R"({"content":"hello","format":1,"type":1})"},
      {"comment with awkward text", Comment("say \"hi\"\n\xc3\xa9", "e1"), "POST",
       "/api/entities/e1/comment",
       "{\"content\":\"say \\\"hi\\\"\\n\xc3\xa9\",\"format\":1,\"type\":1}"},
      // An id that would change the path's structure is percent-encoded.
      {"comment on an odd id", Comment("x", "../e 1?"), "POST",
       "/api/entities/..%2Fe%201%3F/comment", R"({"content":"x","format":1,"type":1})"},
      {"one entity", GetOne("5a1f0c2e-9b7d_4e.x~"), "GET", "/api/entities/5a1f0c2e-9b7d_4e.x~", ""},
      {"one entity of an odd id", GetOne("a/b"), "GET", "/api/entities/a%2Fb", ""},
      {"uploaded file", Uploaded("c1", Channel::kTypePublic, "Plan", "pdf", 512, "/f/1.pdf"),
       "POST", "/api/entities/file",
       R"({"ext":"pdf","path":"/f/1.pdf","ref_id":"c1","ref_type":1,"size":"512",)"
       R"("thumb_height":0,"thumb_width":0,"thumbnail":"no thumb","title":"Plan"})"},
      {"uploaded large file", Uploaded("i1", Channel::kTypePrivate, "", "", 5000000000, ""), "POST",
       "/api/entities/file",
       R"({"ext":"","path":"","ref_id":"i1","ref_type":2,"size":"5000000000",)"
       R"("thumb_height":0,"thumb_width":0,"thumbnail":"no thumb","title":""})"},
      {"share", Share("e1", "c1", 1), "PUT", "/api/entities/e1/share",
       R"({"ref_id":"c1","ref_type":1})"},
      {"share of an odd id", Share("e%1", "i'1", 2), "PUT", "/api/entities/e%251/share",
       R"({"ref_id":"i'1","ref_type":2})"},
      {"delete", Delete("e1"), "DELETE", "/api/entities/e1", ""},
      {"delete of an odd id", Delete("..."), "DELETE", "/api/entities/...", ""},
  };
  // Each case is run on its own and must produce exactly one request with the expected method,
  // host, target and body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the fake service's log so that only this case's request is left for ExpectOneRequest
    // to find.
    peer_->ClearLog();
    // Share succeeds only on true; the others take any success.
    AnswerNext(c.method, c.target.substr(0, c.target.find('?')), R"({"code":200,"data":true})");
    Outcome o = Run(c.call);
    EXPECT_TRUE(o.ok) << o.error;
    // ASSERT_NO_FATAL_FAILURE stops this case at the first mismatch, and SCOPED_TRACE names the
    // case in the report.
    ASSERT_NO_FATAL_FAILURE(ExpectOneRequest(c.method, kTeamHost, c.target, c.body));
  }
}

// An empty id, "." or ".." would address the collection (DELETE /api/entities/) or the one
// above it (the transport removes dot segments): such a request never goes out.
TEST_F(EntityEndpointsTest, IdsThatAreNoPathSegmentAreRefused) {
  // Each bad id sits in the entity-id position of a different endpoint. Share's ref_id "c1" is
  // valid, so only the entity id can cause the refusal.
  const Request requests[] = {
      GetOne(""),         GetOne("."),         GetOne(".."), Comment("x", ""), Comment("x", ".."),
      Share("", "c1", 1), Share(".", "c1", 1), Delete(""),   Delete(".."),     Delete(".")};
  for (const Request& request : requests) {
    // A refused request must not hand back a model either.
    EXPECT_EQ(RunRefused(request, "invalid id").entity, nullptr);
  }
}

TEST_F(EntityEndpointsTest, ShareSucceedsOnlyWhenTheServiceAnswersTrue) {
  struct Case {
    json rule;
    bool ok;
    std::string error;
  };
  // Only the JSON literal true counts as a share: 1, "true" or a missing data all give "Share
  // Failed". Any other code gives its name, and a non-200 HTTP status wins even over a good body.
  const Case cases[] = {
      {{{"body", R"({"code":200,"data":true})"}}, true, ""},
      {{{"body", R"({"code":200,"data":false})"}}, false, "Share Failed"},
      {{{"body", R"({"code":200})"}}, false, "Share Failed"},
      {{{"body", R"({"code":200,"data":1})"}}, false, "Share Failed"},
      {{{"body", R"({"code":200,"data":"true"})"}}, false, "Share Failed"},
      {{{"body", R"({"code":1005,"data":true})"}}, false, "PERMISSION_DENIED"},
      {{{"body", "<html>busy</html>"}}, false, "UNKNOWN ERROR 0"},
      {{{"status", 500}, {"body", R"({"code":200,"data":true})"}}, false, "HTTP status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    ScriptNext("PUT", "/api/entities/e1/share", c.rule);
    Outcome o = Run(Share("e1", "c1", 1));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error, c.error);
  }
  // A dropped connection must give the transport's own error rather than "Share Failed", so the
  // two kinds of failure stay apart.
  ScriptNext("PUT", "/api/entities/e1/share", {{"drop", "before_response"}});
  Outcome o = Run(Share("e1", "c1", 1));
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error, "");
  EXPECT_NE(o.error, "Share Failed");
}

// One answer handler serves both listings: each is checked against every answer.
TEST_F(EntityEndpointsTest, ListingsKeepTheEntitiesAndTheTotalOfTheService) {
  struct Case {
    const char* what;
    const char* body;
    // Success is judged only by whether this string is empty.
    std::string error;  // empty: success
    Strings ids;
    // -1 marks a failure: an error code discards the data, even when the data holds a total and
    // entities.
    int total;
  };
  // clang-format off
  const Case cases[] = {
      {"three and a total",
       R"({"code":200,"data":{"total":57,"entities":[)"
       R"({"_id":"e3","name":"c.txt"},{"_id":"e1"},{"_id":"e2","type":5}]}})",
       "", {"e3", "e1", "e2"}, 57},
      // Items that are no entity object are dropped; the total stays the service's.
      {"items that are no entity",
       R"({"code":200,"data":{"total":9,"entities":[7,{"_id":"e1"},"x",null,[]]}})",
       "", {"e1"}, 9},
      {"no total", R"({"code":200,"data":{"entities":[{"_id":"e1"}]}})", "", {"e1"}, 0},
      {"a total of another kind", R"({"code":200,"data":{"total":"57"}})", "", {}, 0},
      {"entities not a list", R"({"code":200,"data":{"total":2,"entities":{"_id":"e1"}}})",
       "", {}, 2},
      {"no data", R"({"code":200})", "", {}, 0},
      {"an error name", R"({"code":1005,"data":{"total":3,"entities":[{"_id":"e1"}]}})",
       "PERMISSION_DENIED", {}, -1},
      {"not JSON", "<html>busy</html>", "UNKNOWN ERROR 0", {}, -1},
      {"a code that is text", R"({"code":"200","data":{"total":1}})", "UNKNOWN ERROR 0", {}, -1},
  };
  // clang-format on
  const std::pair<const char*, Request> listings[] = {
      {"/api/mobile/entities/lite", List("u1", 1, 1, 20)},
      {"/api/entities", ListOf("c1", Channel::kTypePublic, 1, "", 1, 20)},
  };
  // Both listings run through the same answers, the dropped connection included, because they
  // share one answer handler.
  for (const auto& [path, request] : listings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      AnswerNext("GET", path, c.body);
      // Dropped items are noted on stdout. It is captured here only to keep the test output quiet
      // and is then discarded.
      testing::internal::CaptureStdout();  // a dropped item is noted there
      Outcome o = Run(request);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(o.ok, c.error.empty());
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.ids, c.ids);
      EXPECT_EQ(o.total, c.total);
    }
    SCOPED_TRACE(path);
    // A dropped connection must leave no ids and the failure total of -1.
    ScriptNext("GET", path, {{"drop", "before_response"}});
    Outcome o = Run(request);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error, "");
    EXPECT_TRUE(o.ids.empty());
    EXPECT_EQ(o.total, -1);
  }
}

TEST_F(EntityEndpointsTest, OneEntityIsAModelOfTheData) {
  // Nested fields feed the model: created_by.uid becomes creator_uid, and addition.size becomes
  // file_size.
  AnswerNext("GET", "/api/entities/e1",
             R"({"code":200,"data":{"_id":"e1","name":"plan.pdf","created_by":{"uid":"u2"},)"
             R"("type":5,"addition":{"size":512,"ext":"pdf"},)"
             R"("comments":[{"content":"nice","created_by":{"uid":"u1"}}]}})");
  Outcome o = Run(GetOne("e1"));
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_NE(o.entity, nullptr);
  EXPECT_EQ(o.entity->entity_id(), "e1");
  EXPECT_EQ(o.entity->name(), "plan.pdf");
  EXPECT_EQ(o.entity->creator_uid(), "u2");
  EXPECT_EQ(o.entity->entity_type(), 5);
  EXPECT_EQ(o.entity->file_size(), 512);
  ASSERT_EQ(o.entity->comments().size(), 1u);
  EXPECT_EQ(o.entity->comments()[0]->content(), "nice");

  // Data that is no entity still gives one, with its defaults.
  for (const char* body : {R"({"code":200})", R"({"code":200,"data":[1]})"}) {
    AnswerNext("GET", "/api/entities/e1", body);
    testing::internal::CaptureStdout();
    o = Run(GetOne("e1"));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(o.ok) << body;
    ASSERT_NE(o.entity, nullptr) << body;
    EXPECT_EQ(o.entity->entity_id(), "") << body;
  }

  // A non-200 code gives no model even when its data holds a valid entity, and text that is not
  // JSON gives none either.
  for (const char* body : {R"({"code":404,"data":{"_id":"e1"}})", "not json"}) {
    AnswerNext("GET", "/api/entities/e1", body);
    o = Run(GetOne("e1"));
    EXPECT_FALSE(o.ok) << body;
    EXPECT_NE(o.error, "") << body;
    EXPECT_EQ(o.entity, nullptr) << body;
  }
}

// The endpoints without results read nothing of data: only the code decides.
TEST_F(EntityEndpointsTest, OutcomeOnlyEndpointsFollowTheCode) {
  const std::tuple<const char*, const char*, Request> endpoints[] = {
      {"POST", "/api/entities/e1/comment", Comment("hi", "e1")},
      {"POST", "/api/entities/file", Uploaded("c1", Channel::kTypePublic, "t", "txt", 1, "/p")},
      {"DELETE", "/api/entities/e1", Delete("e1")},
  };
  // A false data still succeeds here, unlike Share, because these endpoints check only the code. A
  // 404 maps to the name NOT_FOUND.
  const std::tuple<std::string, bool, std::string> answers[] = {
      {R"({"code":200,"data":false})", true, ""},
      {R"({"code":200})", true, ""},
      {R"({"code":404})", false, "NOT_FOUND"},
      {R"({"code":1005,"data":true})", false, "PERMISSION_DENIED"},
      {"{not json", false, "UNKNOWN ERROR 0"},
  };
  for (const auto& [method, path, request] : endpoints) {
    for (const auto& [body, ok, error] : answers) {
      SCOPED_TRACE(std::string(method) + " " + path + " answered " + body);
      AnswerNext(method, path, body);
      Outcome o = Run(request);
      EXPECT_EQ(o.ok, ok);
      EXPECT_EQ(o.error, error);
    }
  }
}

// The service's own answers (no script): shared files of a conversation, page by page and by
// kind, newest first; one file with its comments; a comment appended by the signed-in user.
TEST_F(EntityEndpointsTest, TheServiceListsSharedFilesByKindAndKeepsTheirComments) {
  // 25 files, f0 to f24, all in team t1. Every fifth (f0, f5, f10, f15, f20) is of type 5 and the
  // rest of type 1. created_at rises with the index, so newest first means the highest index
  // first.
  json entities = json::array();
  for (int i = 0; i < 25; ++i) {
    entities.push_back({{"_id", "f" + std::to_string(i)},
                        {"type", i % 5 == 0 ? 5 : 1},
                        {"created_by", {{"uid", "u2"}}},
                        {"created_at", 1700000000 + i},
                        {"addition", {{"title", "file " + std::to_string(i)}}},
                        {"team_id", "t1"},
                        {"ref_id", i < 24 ? "c1" : "c2"},
                        {"ref_type", 1}});
  }
  // f3 starts with one comment by u2, so the comment added later must end up second.
  entities[3]["comments"] = {
      {{"_id", "k1"}, {"created_by", {{"uid", "u2"}}}, {"created_at", 1}, {"content", "seen"}}};
  // A file of team t9 that names c1 must stay out of every listing and every lookup.
  entities.push_back(
      json{{"_id", "elsewhere"}, {"team_id", "t9"}, {"ref_id", "c1"}, {"ref_type", 1}});
  peer_->SetState({{"entities", entities}});

  struct Case {
    int type;
    int page;
    int size;
    Strings ids;
    int total;
  };
  // Type 0 takes every kind. Page 8 of size 3 covers places 22 to 24 of the 24, which are f2, f1
  // and f0. Page 9 is empty, yet the total stays 24. Type 5 finds the five files listed above, and
  // type 7 finds none, with a total of 0.
  const Case cases[] = {
      {0, 1, 3, {"f23", "f22", "f21"}, 24},
      {0, 8, 3, {"f2", "f1", "f0"}, 24},
      {0, 9, 3, {}, 24},
      {5, 1, 20, {"f20", "f15", "f10", "f5", "f0"}, 5},
      {7, 1, 20, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " page " + std::to_string(c.page));
    Outcome o = Run(ListOf("c1", Channel::kTypePublic, c.type, "", c.page, c.size));
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.ids, c.ids);
    EXPECT_EQ(o.total, c.total);
  }

  Outcome one = Run(GetOne("f3"));
  ASSERT_TRUE(one.ok) << one.error;
  ASSERT_NE(one.entity, nullptr);
  // The title comes from addition.title in the stored file.
  EXPECT_EQ(one.entity->title(), "file 3");
  ASSERT_EQ(one.entity->comments().size(), 1u);
  EXPECT_FALSE(Run(GetOne("elsewhere")).ok) << "another team's file";

  // The fake service stores the comment under the signed-in user, u1.
  EXPECT_TRUE(Run(Comment("mine", "f3")).ok);
  // A comment on an id that no file has must fail.
  EXPECT_FALSE(Run(Comment("lost", "nowhere")).ok);
  // The stored state is read back to see the appended comment.
  const json stored = peer_->SharedFiles("c1");
  const auto f3 =
      std::find_if(stored.begin(), stored.end(), [](const json& e) { return e["_id"] == "f3"; });
  ASSERT_NE(f3, stored.end());
  // The new comment follows the existing one rather than replacing it.
  ASSERT_EQ((*f3)["comments"].size(), 2u);
  EXPECT_EQ((*f3)["comments"][1]["content"], "mine");
  EXPECT_EQ((*f3)["comments"][1]["created_by"]["uid"], "u1");
}

}  // namespace
