// The service and favourite endpoints against the fake service over real HTTPS: the requests
// as the service receives them, and what each callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/service.h"
#include "core/model/star.h"
#include "core/net/web_api.h"
#include "core/util/constants.h"
#include "tests/net/scoped_log_contents.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Service;
using ombrel::Star;
using ombrel::WebApi;
using ombreltest::ResultOnly;

// Every request in these tests is expected at the team's host, a subdomain under kServiceDomain,
// and not at the bare service domain that the sign-up calls use.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// What any of the callbacks reports; each fills the fields of its results.
struct Outcome {
  bool ok = false;
  std::string error;
  WebApi::ServiceList services;
  std::unique_ptr<Service> service;
  WebApi::StarList stars;
  // The favourites' count as the service gave it: 0 when an accepted answer has none, -1 on any
  // failure. The other endpoints leave it at 0.
  int total = 0;
  bool on_worker_thread = false;
};

using Done = std::function<void(Outcome)>;
using Request = std::function<void(Done)>;

// Each factory returns a Request that starts its call only when Run hands it a Done. The
// endpoint's callback packs its values into a fresh Outcome, so one Request can run many times, as
// the failure test does.
Request Services() {
  return [](Done done) {
    WebApi::Api()->GetServices(
        [done](bool ok, const std::string& error, WebApi::ServiceList services) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          // The list is moved into the Outcome, which leaves the callback's own parameter empty.
          o.services = std::move(services);
          done(std::move(o));
        });
  };
}

Request ServiceById(std::string id) {
  // [=] copies id into the Request, so the Request stays usable after the factory's argument is
  // gone.
  return [=](Done done) {
    WebApi::Api()->GetServiceByServiceId(
        id, [done](bool ok, const std::string& error, std::unique_ptr<Service> service) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.service = std::move(service);
          done(std::move(o));
        });
  };
}

Request StarredItems(int page, int size) {
  return [=](Done done) {
    WebApi::Api()->GetStarredItems(
        page, size, [done](bool ok, const std::string& error, WebApi::StarList stars, int total) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.stars = std::move(stars);
          o.total = total;
          done(std::move(o));
        });
  };
}

Request StarIt(Star::Type type, std::string ref_id) {
  // ResultOnly adapts done to the ok-and-error callback that the three starring calls share.
  // FailuresGiveEmptyResults checks that the Outcome's other results stay empty for them.
  return [=](Done done) { WebApi::Api()->PostToStarItem(type, ref_id, ResultOnly(done)); };
}

Request DeleteStar(std::string star_id) {
  return [=](Done done) { WebApi::Api()->DeleteStarredItem(star_id, ResultOnly(done)); };
}

Request UnstarMessage(std::string message_id) {
  return [=](Done done) { WebApi::Api()->DeleteStarredMessage(message_id, ResultOnly(done)); };
}

class ServiceAndFavoriteEndpointsTest : public ombreltest::EndpointTest<Outcome> {
 protected:
  // Runs the request with the log's standard output captured (starring writes two lines).
  static Outcome Run(const Request& request, std::string* log = nullptr) {
    // Capture must begin before the call and be read once it has answered. With a null log the
    // captured text is dropped, which still keeps the starring lines out of the test output.
    testing::internal::CaptureStdout();
    Outcome o = RunOnce<Outcome>(request);
    const std::string out = testing::internal::GetCapturedStdout();
    if (log) *log = out;
    return o;
  }
};

TEST_F(ServiceAndFavoriteEndpointsTest, RequestsGoOutAsTheServiceExpectsThem) {
  // The expected targets show the path encoding. Characters such as "-", "_", "." and "~" pass
  // unchanged, while "/", space, "?", "#" and "%" become %2F, %20, %3F, %23 and %25, so "f%1/x"
  // goes out as "f%251%2Fx". Page and size are sent unchecked, even -1 and 0.
  const ombreltest::RequestCase<Request> cases[] = {
      {"services", Services(), "GET", "/api/services/existing/lite", ""},
      {"one service", ServiceById("5a1f0c2e-9b7d_4e.x~"), "GET",
       "/api/services/5a1f0c2e-9b7d_4e.x~", ""},
      // An id that would change the path's structure is percent-encoded.
      {"one service of an odd id", ServiceById("../a b?x#"), "GET",
       "/api/services/..%2Fa%20b%3Fx%23", ""},
      {"favourites", StarredItems(2, 20), "GET", "/api/favorites?page=2&size=20", ""},
      {"favourites as given", StarredItems(-1, 0), "GET", "/api/favorites?page=-1&size=0", ""},
      // Starring posts to the singular path; the id travels in the body.
      {"star a message", StarIt(Star::kTypeMessage, "m1"), "POST", "/api/favorite",
       R"({"ref_id":"m1","ref_type":1})"},
      {"star an entity", StarIt(Star::kTypeEntity, "e\"1/.."), "POST", "/api/favorite",
       R"({"ref_id":"e\"1/..","ref_type":2})"},
      {"star nothing", StarIt(Star::kTypeMessage, ""), "POST", "/api/favorite",
       R"({"ref_id":"","ref_type":1})"},
      {"remove a favourite", DeleteStar("f1"), "DELETE", "/api/favorites/f1", ""},
      {"remove an odd favourite", DeleteStar("f%1/x"), "DELETE", "/api/favorites/f%251%2Fx", ""},
      // Unstarring a message uses the message's path, not the favourites'.
      {"unstar a message", UnstarMessage("m1"), "DELETE", "/api/messages/m1/unstar", ""},
      {"unstar an odd message", UnstarMessage("m?1"), "DELETE", "/api/messages/m%3F1/unstar", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the peer's log so that ExpectOneRequest sees only this case's request.
    peer_->ClearLog();
    // The answer is keyed on the path without its query. For "/api/favorites?page=2&size=20", find
    // returns the index of '?' and the key is "/api/favorites". With no '?', find returns npos and
    // substr keeps the whole target.
    AnswerNext(c.method, c.target.substr(0, c.target.find('?')), R"({"code":200})");
    Outcome o = Run(c.call);
    EXPECT_TRUE(o.ok) << o.error;
    // ASSERT_NO_FATAL_FAILURE ends the test at the first case whose request differs.
    ASSERT_NO_FATAL_FAILURE(ExpectOneRequest(c.method, kTeamHost, c.target, c.body));
  }
}

// An empty id, "." or ".." would address the collection above (the transport removes dot
// segments): such a request never goes out.
TEST_F(ServiceAndFavoriteEndpointsTest, IdsThatAreNoPathSegmentAreRefused) {
  // Each id is tried with all three endpoints that put an id into their path, nine refusals in
  // all.
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("id '" + id + "'");
    for (const Request& request : {ServiceById(id), DeleteStar(id), UnstarMessage(id)}) {
      // RunRefused is given the expected error text. The check here adds that no service object
      // comes back.
      EXPECT_EQ(RunRefused(request, "invalid id").service, nullptr);
    }
  }
}

// The body reaches the log, as text and not as a format, only when contents may be logged.
TEST_F(ServiceAndFavoriteEndpointsTest, StarringLogsItsBodyAsTextWhenContentsAreLogged) {
  // The id holds printf conversions. Had the body been used as a format they would have been
  // replaced or read missing arguments, so finding them verbatim shows the body was written as
  // text.
  const std::string body = R"({"ref_id":"%s%n%x","ref_type":1})";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    // The guard sets the flag for this pass only and turns it off at the end of each iteration, so
    // the next pass and later tests start from the default.
    ombreltest::ScopedLogContents contents(on);
    AnswerNext("POST", "/api/favorite", R"({"code":200})");
    std::string log;
    Outcome o = Run(StarIt(Star::kTypeMessage, "%s%n%x"), &log);
    EXPECT_TRUE(o.ok) << o.error;
    // With the switch on, the whole body must appear as one "star: " line. With it off, neither
    // that line nor the id may appear anywhere in the output.
    EXPECT_EQ(log.find("star: " + body + "\n") != std::string::npos, on) << log;
    EXPECT_EQ(log.find("%s%n%x") != std::string::npos, on) << log;
  }
}

TEST_F(ServiceAndFavoriteEndpointsTest, ServiceListsAndServicesAreModelsOfTheData) {
  AnswerNext("GET", "/api/services/existing/lite",
             R"({"code":200,"data":[{"addition_id":"a1","service_id":"s1","avatar":"ci.png",)"
             R"("display_name":"CI","type":3},"not an object",{"display_name":"no id"},)"
             R"({"service_id":"s2"}]})");
  // The answer holds four items. The string and the item without an id are dropped, which leaves
  // two.
  Outcome o = Run(Services());
  ASSERT_TRUE(o.ok) << o.error;
  // Items without an id are refused: the caller gets what the cache can keep.
  ASSERT_EQ(o.services.size(), 2u);
  // The first item carries both addition_id "a1" and service_id "s1", yet the model's id is "a1":
  // when both are present, addition_id wins.
  EXPECT_EQ(o.services[0]->service_id(), "a1");
  EXPECT_EQ(o.services[0]->avatar_url(), "ci.png");
  EXPECT_EQ(o.services[0]->display_name(), "CI");
  EXPECT_EQ(o.services[0]->service_type(), 3);
  EXPECT_EQ(o.services[1]->service_id(), "s2");

  AnswerNext("GET", "/api/services/s1",
             R"({"code":200,"data":{"service_id":"s1","display_name":"Bot","type":2}})");
  o = Run(ServiceById("s1"));
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_NE(o.service, nullptr);
  EXPECT_EQ(o.service->service_id(), "s1");
  EXPECT_EQ(o.service->display_name(), "Bot");

  // Accepted without usable data: an empty list, a service with its defaults.
  for (const char* body : {R"({"code":200})", R"({"code":200,"data":{"service_id":"s1"}})"}) {
    SCOPED_TRACE(body);
    AnswerNext("GET", "/api/services/existing/lite", body);
    o = Run(Services());
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.services.empty());
  }
  // Unlike a list item, a single service without data is still handed over, as an object with an
  // empty id.
  AnswerNext("GET", "/api/services/s1", R"({"code":200})");
  o = Run(ServiceById("s1"));
  EXPECT_TRUE(o.ok);
  ASSERT_NE(o.service, nullptr);
  EXPECT_EQ(o.service->service_id(), "");
}

TEST_F(ServiceAndFavoriteEndpointsTest, FavouritesLeaveOutItemsThatAreNoStar) {
  // Of the five entries, "not an object", null and the nested array are skipped. Type 1 becomes a
  // message built from the reference's body, and type 2 an entity built from the reference's _id.
  AnswerNext("GET", "/api/favorites",
             R"({"code":200,"data":{"total":7,"favorites":[)"
             R"({"_id":"f1","type":1,"reference":{"_id":"m1","body":{"content":"hi"}}},)"
             R"("not an object",null,[{"_id":"f3"}],)"
             R"({"_id":"f2","type":2,"reference":{"_id":"e1"}}]}})");
  Outcome o = Run(StarredItems(1, 10));
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.stars.size(), 2u);
  EXPECT_EQ(o.stars[0]->star_id(), "f1");
  ASSERT_NE(o.stars[0]->ToMessage(), nullptr);
  EXPECT_EQ(o.stars[0]->ToMessage()->content(), "hi");
  EXPECT_EQ(o.stars[1]->star_id(), "f2");
  ASSERT_NE(o.stars[1]->ToEntity(), nullptr);
  EXPECT_EQ(o.stars[1]->ToEntity()->entity_id(), "e1");
  EXPECT_EQ(o.total, 7) << "the service's number, whatever was left out";

  // Each body is paired with the total it must yield. A missing total reads as 0, and favourites
  // given as an object yield no stars but keep the total.
  const std::tuple<std::string, int> accepted[] = {
      {R"({"code":200,"data":{"total":3,"favorites":[]}})", 3},
      {R"({"code":200,"data":{"favorites":[]}})", 0},
      {R"({"code":200,"data":{"total":3,"favorites":{"_id":"f1"}}})", 3},
      {R"({"code":200})", 0},
  };
  for (const auto& [body, total] : accepted) {
    SCOPED_TRACE(body);
    AnswerNext("GET", "/api/favorites", body);
    o = Run(StarredItems(1, 10));
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.stars.empty());
    EXPECT_EQ(o.total, total);
  }
}

// Every failure: false, the error name or the transport's text, empty results and a total
// of -1.
TEST_F(ServiceAndFavoriteEndpointsTest, FailuresGiveEmptyResults) {
  struct Failure {
    const char* what;
    json rule;
    std::string error;  // empty: any non-empty text
  };
  // A 1005 code fails even with data present. A body that is not JSON and a code sent as text both
  // give "UNKNOWN ERROR 0". A 502 fails despite a valid envelope, and a dropped connection fails
  // with the transport's text.
  const Failure failures[] = {
      {"error name",
       {{"body", R"({"code":1005,"data":[{"service_id":"s1"}]})"}},
       "PERMISSION_DENIED"},
      {"not JSON", {{"body", "<html>busy</html>"}}, "UNKNOWN ERROR 0"},
      {"code as text", {{"body", R"({"code":"200","data":[]})"}}, "UNKNOWN ERROR 0"},
      {"HTTP error", {{"status", 502}, {"body", R"({"code":200,"data":[]})"}}, ""},
      {"dropped", {{"drop", "before_response"}}, ""},
  };
  struct Endpoint {
    const char* method;
    const char* path;
    Request request;
  };
  const Endpoint endpoints[] = {
      {"GET", "/api/services/existing/lite", Services()},
      {"GET", "/api/services/s1", ServiceById("s1")},
      {"GET", "/api/favorites", StarredItems(1, 10)},
      {"POST", "/api/favorite", StarIt(Star::kTypeMessage, "m1")},
      {"DELETE", "/api/favorites/f1", DeleteStar("f1")},
      {"DELETE", "/api/messages/m1/unstar", UnstarMessage("m1")},
  };
  // Five failures against six endpoints make thirty runs, and each run scripts the one answer its
  // request will get.
  for (const Failure& f : failures) {
    for (const Endpoint& e : endpoints) {
      SCOPED_TRACE(std::string(f.what) + ": " + e.method + " " + e.path);
      ScriptNext(e.method, e.path, f.rule);
      Outcome o = Run(e.request);
      EXPECT_FALSE(o.ok);
      ExpectError(o.error, f.error);
      EXPECT_TRUE(o.services.empty());
      EXPECT_EQ(o.service, nullptr);
      EXPECT_TRUE(o.stars.empty());
      // Only the favourites call reports a total. For the other endpoints it stays at the
      // Outcome's default of 0.
      if (std::string(e.path) == "/api/favorites") {
        EXPECT_EQ(o.total, -1);
      }
    }
  }
}

}  // namespace
