// The channel and IM endpoints against the fake service over real HTTPS: the requests as the
// service receives them, and what each callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/net/scoped_log_contents.h"
#include "tests/support/await.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Channel;
using ombrel::IM;
using ombrel::WebApi;
using ombreltest::Await;
using ombreltest::MakeOutcome;
using ombreltest::ResultOnly;
using ombreltest::WebApiPeer;

// All requests in this file are expected at this host: the service domain with the team's prefix.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

using Outcome = ombreltest::JsonOutcome;
using Done = std::function<void(Outcome)>;
using Call = std::function<void(Done)>;

// Turns a channel into JSON that can be compared. A null channel becomes JSON null, which the
// failure test expects for the single-channel endpoints.
json ChannelJson(const std::unique_ptr<Channel>& c) {
  if (!c) return nullptr;
  return {{"id", c->channel_id()},
          {"name", c->channel_name()},
          {"private", c->channel_type() == Channel::kTypePrivate},
          {"joined", c->is_joined()},
          {"starred", c->is_starred()},
          {"created_at", c->created_at()}};
}

// Turns an IM into comparable JSON in the same way; a null IM gives JSON null.
json IMJson(const std::unique_ptr<IM>& im) {
  if (!im) return nullptr;
  return {{"id", im->im_id()},
          {"from", im->from_uid()},
          {"to", im->to_uid()},
          {"starred", im->is_starred()},
          {"created_at", im->created_at()}};
}

// Keeps only the ids, in list order, so a whole list can be compared as one array of text.
json IdsOf(const WebApi::IMList& ims) {
  json ids = json::array();
  for (const auto& im : ims) ids.push_back(im->im_id());
  return ids;
}

Call PostCreateChannel(std::string name, std::string desc, Channel::Type type,
                       std::vector<std::string> uids) {
  // Each builder captures its arguments by value, and the call is only made when Run supplies a
  // Done.
  return [=](Done done) {
    WebApi::Api()->PostCreateChannel(
        name, desc, type, uids,
        [done](bool ok, const std::string& error, std::unique_ptr<Channel> channel) {
          // MakeOutcome packs ok, the error and the result JSON into one outcome.
          done(MakeOutcome(ok, error, ChannelJson(channel)));
        });
  };
}

Call GetChannels(int64_t time, bool mine) {
  return [=](Done done) {
    WebApi::Api()->GetChannels(
        time, mine, [done](bool ok, const std::string& error, WebApi::ChannelList channels) {
          json list = json::array();
          for (const auto& c : channels) list.push_back(ChannelJson(c));
          done(MakeOutcome(ok, error, list));
        });
  };
}

using ChannelAction = void (WebApi::*)(const std::string&, WebApi::ResultCallback);

// Calls any WebApi member that takes an id and a ResultCallback through a member pointer. One
// builder thus covers join, leave, star, delete and the other actions that take only an id.
Call Action(ChannelAction action, std::string id) {
  return [=](Done done) { (WebApi::Api()->*action)(id, ResultOnly(done)); };
}

Call InviteOne(std::string id, std::string uid) {
  return [=](Done done) { WebApi::Api()->PutInviteToChannel(id, uid, ResultOnly(done)); };
}

// The vector overload. The shape test shows a list of one goes out like the single form, while
// other lengths send "uids".
Call InviteMany(std::string id, std::vector<std::string> uids) {
  return [=](Done done) { WebApi::Api()->PutInviteToChannel(id, uids, ResultOnly(done)); };
}

Call PutEditChannel(std::string id, std::string name, std::string desc) {
  return [=](Done done) { WebApi::Api()->PutEditChannel(id, name, desc, ResultOnly(done)); };
}

Call PostNewIMRequest(std::string uid) {
  return [=](Done done) {
    WebApi::Api()->PostNewIMRequest(
        uid, [done](bool ok, const std::string& error, std::unique_ptr<IM> im) {
          done(MakeOutcome(ok, error, IMJson(im)));
        });
  };
}

Call GetIMs(int64_t time) {
  return [=](Done done) {
    WebApi::Api()->GetIMs(time, [done](bool ok, const std::string& error, WebApi::IMList ims,
                                       WebApi::IMList second, WebApi::IMList third) {
      // The callback's three lists become an array of three id arrays, in the order the callback
      // gives them.
      done(MakeOutcome(ok, error, json::array({IdsOf(ims), IdsOf(second), IdsOf(third)})));
    });
  };
}

class ChannelEndpointsTest : public ombreltest::EndpointTest<Outcome> {
 protected:
  static void ExpectShapes(const std::vector<ombreltest::RequestCase<Call>>& cases) {
    // Fixes the host, so each case needs only a label, the request, the method, the target and the
    // body.
    ExpectRequests(cases, kTeamHost);
  }
};

TEST_F(ChannelEndpointsTest, ChannelRequestsGoOutAsTheServiceExpectsThem) {
  // default_uids is the members joined by commas, with "" for none; visibility is 1 for public and
  // 2 for private. The time given to GetChannels does not appear in the target.
  ExpectShapes({
      {"create without members", PostCreateChannel("dev", "Developers", Channel::kTypePublic, {}),
       "POST", "/api/channel",
       R"({"default_uids":"","desc":"Developers","name":"dev","visibility":1})"},
      {"create with two", PostCreateChannel("ops", "", Channel::kTypePrivate, {"u1", "u2"}), "POST",
       "/api/channel", R"({"default_uids":"u1,u2","desc":"","name":"ops","visibility":2})"},
      {"create with three", PostCreateChannel("x", "d", Channel::kTypePublic, {"a", "b", "c"}),
       "POST", "/api/channel", R"({"default_uids":"a,b,c","desc":"d","name":"x","visibility":1})"},
      {"mine", GetChannels(1700000000, true), "GET", "/api/channels?filter=me", ""},
      {"all", GetChannels(1700000000, false), "GET", "/api/channels?filter=all", ""},
      {"mine, whatever the time", GetChannels(-1, true), "GET", "/api/channels?filter=me", ""},
      {"join", Action(&WebApi::PutJoinChannel, "c1"), "PUT", "/api/channels/c1/join", ""},
      {"invite one", InviteOne("c1", "u2"), "PUT", "/api/channels/c1/invite", R"({"uid":"u2"})"},
      // A list of one is the same request as the single form.
      {"invite a list of one", InviteMany("c1", {"u2"}), "PUT", "/api/channels/c1/invite",
       R"({"uid":"u2"})"},
      {"invite two", InviteMany("c1", {"u3", "u2"}), "PUT", "/api/channels/c1/invite",
       R"({"uids":["u3","u2"]})"},
      {"invite none", InviteMany("c1", {}), "PUT", "/api/channels/c1/invite", R"({"uids":[]})"},
      {"leave", Action(&WebApi::PutLeaveChannel, "c1"), "PUT", "/api/channels/c1/leave", ""},
      {"archive", Action(&WebApi::PutArchiveChannel, "c1"), "PUT", "/api/channels/c1/archive", ""},
      {"enable", Action(&WebApi::PutEnableGroup, "c1"), "PUT", "/api/channels/c1/active", ""},
      {"disable", Action(&WebApi::PutDisableGroup, "c1"), "PUT", "/api/channels/c1/disable", ""},
      {"star", Action(&WebApi::PutStarChannel, "c1"), "PUT", "/api/channels/c1/star", ""},
      {"unstar", Action(&WebApi::PutUnstarChannel, "c1"), "PUT", "/api/channels/c1/unstar", ""},
      {"delete", Action(&WebApi::DeleteChannel, "c1"), "DELETE", "/api/channels/c1", ""},
      {"edit", PutEditChannel("c1", "dev \"2\"", "\xc3\xa9t\xc3\xa9"), "PUT", "/api/channels/c1",
       "{\"desc\":\"\xc3\xa9t\xc3\xa9\",\"name\":\"dev \\\"2\\\"\"}"},
      {"service id", Action(&WebApi::PutJoinChannel, "5a1f0c2e-9b7d_4e.x~"), "PUT",
       "/api/channels/5a1f0c2e-9b7d_4e.x~/join", ""},
      {"odd id", Action(&WebApi::DeleteChannel, "c1/../../x?y#z"), "DELETE",
       "/api/channels/c1%2F..%2F..%2Fx%3Fy%23z", ""},
      {"odd id with a suffix", InviteOne("a b", "u2"), "PUT", "/api/channels/a%20b/invite",
       R"({"uid":"u2"})"},
  });
}

TEST_F(ChannelEndpointsTest, IMRequestsGoOutAsTheServiceExpectsThem) {
  // GetIMs' time is not sent; 1700000000 and 0 give the same target.
  ExpectShapes({
      {"open", PostNewIMRequest("u2"), "POST", "/api/session", R"({"uid":"u2"})"},
      {"open with nobody", PostNewIMRequest(""), "POST", "/api/session", R"({"uid":""})"},
      {"list", GetIMs(1700000000), "GET", "/api/sessions", ""},
      {"list, whatever the time", GetIMs(0), "GET", "/api/sessions", ""},
      {"delete", Action(&WebApi::DeleteIM, "im1"), "DELETE", "/api/sessions/im1", ""},
      {"activate", Action(&WebApi::ActiveExistingIM, "im1"), "PUT", "/api/sessions/im1/active", ""},
      {"star", Action(&WebApi::PutStarIM, "im1"), "PUT", "/api/sessions/im1/star", ""},
      {"unstar", Action(&WebApi::PutUnstarIM, "im1"), "PUT", "/api/sessions/im1/unstar", ""},
      {"odd id", Action(&WebApi::PutStarIM, "a/b?c"), "PUT", "/api/sessions/a%2Fb%3Fc/star", ""},
  });
}

// An id that is no single path segment would send the request to another resource (the
// transport folds "." and ".." away; DELETE /api/channels/ names them all): it never leaves
// the machine.
TEST_F(ChannelEndpointsTest, IdsThatAreNoPathSegmentAreRefused) {
  // The twelve members that take only an id; each is tried with every bad id.
  const ChannelAction actions[] = {
      &WebApi::PutJoinChannel,   &WebApi::PutLeaveChannel, &WebApi::PutArchiveChannel,
      &WebApi::PutEnableGroup,   &WebApi::PutDisableGroup, &WebApi::PutStarChannel,
      &WebApi::PutUnstarChannel, &WebApi::DeleteChannel,   &WebApi::DeleteIM,
      &WebApi::ActiveExistingIM, &WebApi::PutStarIM,       &WebApi::PutUnstarIM};
  // The id is a std::string copied from each literal, so it can be concatenated for the trace.
  for (const std::string id : {"", ".", ".."}) {
    // The invites and the edit also put the id into their path, so they are refused in the same
    // way.
    std::vector<Call> calls = {InviteOne(id, "u2"), InviteMany(id, {"u2", "u3"}),
                               PutEditChannel(id, "n", "d")};
    for (ChannelAction action : actions) calls.push_back(Action(action, id));
    for (const Call& call : calls) {
      SCOPED_TRACE("id \"" + id + "\"");
      RunRefused(call, "invalid id");
    }
  }
}

TEST_F(ChannelEndpointsTest, ChannelAnswersAreReadIntoChannels) {
  // The values a channel has when the answer gives nothing usable to read.
  const json defaults = {{"id", ""},        {"name", ""},       {"private", false},
                         {"joined", false}, {"starred", false}, {"created_at", 0}};
  // 8589934592 is 2^33, so created_at must keep more than 32 bits.
  const std::pair<std::string, json> created[] = {
      {R"({"code":200,"data":{"_id":"c9","name":"ops","visibility":2,"joined":1,)"
       R"("starred":0,"created_at":8589934592}})",
       {{"id", "c9"},
        {"name", "ops"},
        {"private", true},
        {"joined", true},
        {"starred", false},
        {"created_at", 8589934592}}},
      // Success without a usable "data" still hands on a channel with the model's defaults.
      {R"({"code":200})", defaults},
      {R"({"code":200,"data":"c9"})", defaults},
  };
  // ExpectResults gives each answer in turn and compares the callback's result with the JSON
  // paired to it.
  ExpectResults("POST", "/api/channel", PostCreateChannel("ops", "", Channel::kTypePrivate, {}),
                created);

  // Items without an id of text are refused, and a channel listed twice is its last item.
  AnswerNext("GET", "/api/channels",
             R"({"code":200,"data":[{"_id":"a","name":"old"},7,{"_id":"b","starred":1},)"
             R"({"_id":5},{"_id":""},{"name":"no id"},{"_id":"a","name":"general"}]})");
  // Trace: "a" (old) is kept, 7 is refused, and "b" is kept. _id 5, an empty _id and a missing _id
  // are refused. The second "a" replaces the first, so the result is b and then a, named general.
  Outcome list = Run(GetChannels(0, false));
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.result.size(), 2u);
  EXPECT_EQ(list.result[0]["id"], "b");
  EXPECT_EQ(list.result[0]["starred"], true);
  EXPECT_EQ(list.result[1]["id"], "a");
  EXPECT_EQ(list.result[1]["name"], "general");

  // An empty list, a missing data field, and data that is an object all give an empty list.
  for (const char* body :
       {R"({"code":200,"data":[]})", R"({"code":200})", R"({"code":200,"data":{"_id":"a"}})"}) {
    SCOPED_TRACE(body);
    AnswerNext("GET", "/api/channels", body);
    Outcome empty = Run(GetChannels(0, true));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.result, json::array());
  }
}

TEST_F(ChannelEndpointsTest, IMAnswersAreReadIntoIMs) {
  AnswerNext("POST", "/api/session",
             R"({"code":200,"data":{"_id":"im7","to":{"uid":"u2"},"created_by":"u1",)"
             R"("created_at":1700000000,"starred":1}})");
  Outcome opened = Run(PostNewIMRequest("u2"));
  ASSERT_TRUE(opened.ok) << opened.error;
  // from is read from created_by and to from to.uid.
  EXPECT_EQ(opened.result, json({{"id", "im7"},
                                 {"from", "u1"},
                                 {"to", "u2"},
                                 {"starred", true},
                                 {"created_at", 1700000000}}));

  AnswerNext("POST", "/api/session", R"({"code":200})");
  Outcome bare = Run(PostNewIMRequest("u2"));
  EXPECT_TRUE(bare.ok);
  EXPECT_EQ(bare.result,
            json({{"id", ""}, {"from", ""}, {"to", ""}, {"starred", false}, {"created_at", 0}}));

  const json no_lists = json::array({json::array(), json::array(), json::array()});
  // The null item and the one whose id is not text are dropped. The valid ids land in the first
  // list, and the other two stay empty for these answers.
  const std::pair<std::string, json> lists[] = {
      {R"({"code":200,"data":[{"_id":"i1"},null,{"_id":7},{"_id":"i2"}]})",
       json::array({json::array({"i1", "i2"}), json::array(), json::array()})},
      {R"({"code":200,"data":[]})", no_lists},
      {R"({"code":200,"data":{"_id":"i1"}})", no_lists},
      {R"({"code":200})", no_lists},
  };
  ExpectResults("GET", "/api/sessions", GetIMs(0), lists);
}

TEST_F(ChannelEndpointsTest, ChannelCreationLogsTheAnswerAsPlainText) {
  // Conversion characters in the answer must reach the log as they are, not as a format; and
  // the answer reaches it only when contents may be logged.
  const std::string answer = R"({"code":200,"data":{"_id":"c1","name":"%s%n%s"}})";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    ombreltest::ScopedLogContents contents(on);
    AnswerNext("POST", "/api/channel", answer);
    testing::internal::CaptureStdout();
    Outcome o = Run(PostCreateChannel("x", "", Channel::kTypePublic, {}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["name"], "%s%n%s");
    EXPECT_EQ(out.find("new channel: " + answer + "\n") != std::string::npos, on) << out;
    // Searching for "%s%n%s" on its own confirms that the text is absent when the switch is off,
    // not merely logged in another form.
    EXPECT_EQ(out.find("%s%n%s") != std::string::npos, on) << out;
  }
}

// Every endpoint answers a failure once, on a worker thread, with a text and its empty
// results: a connection that breaks, an envelope error, a body that is not JSON, and no
// session at all.
TEST_F(ChannelEndpointsTest, FailuresReachEveryCallbackWithTheirEmptyResults) {
  struct Endpoint {
    const char* method;
    const char* path;
    Call call;
    // empty is the result expected on failure: null for single models and result-only actions, an
    // empty array for the channel list, and three empty arrays for the IMs.
    json empty;
  };
  const json no_ims = json::array({json::array(), json::array(), json::array()});
  const Endpoint endpoints[] = {
      {"POST", "/api/channel", PostCreateChannel("n", "d", Channel::kTypePublic, {"u2"}), nullptr},
      {"GET", "/api/channels", GetChannels(0, true), json::array()},
      {"PUT", "/api/channels/c1/join", Action(&WebApi::PutJoinChannel, "c1"), nullptr},
      {"PUT", "/api/channels/c1/invite", InviteOne("c1", "u2"), nullptr},
      {"PUT", "/api/channels/c1/invite", InviteMany("c1", {"u2", "u3"}), nullptr},
      {"PUT", "/api/channels/c1/leave", Action(&WebApi::PutLeaveChannel, "c1"), nullptr},
      {"PUT", "/api/channels/c1/archive", Action(&WebApi::PutArchiveChannel, "c1"), nullptr},
      {"PUT", "/api/channels/c1/active", Action(&WebApi::PutEnableGroup, "c1"), nullptr},
      {"PUT", "/api/channels/c1/disable", Action(&WebApi::PutDisableGroup, "c1"), nullptr},
      {"PUT", "/api/channels/c1/star", Action(&WebApi::PutStarChannel, "c1"), nullptr},
      {"PUT", "/api/channels/c1/unstar", Action(&WebApi::PutUnstarChannel, "c1"), nullptr},
      {"DELETE", "/api/channels/c1", Action(&WebApi::DeleteChannel, "c1"), nullptr},
      {"PUT", "/api/channels/c1", PutEditChannel("c1", "n", "d"), nullptr},
      {"POST", "/api/session", PostNewIMRequest("u2"), nullptr},
      {"GET", "/api/sessions", GetIMs(0), no_ims},
      {"DELETE", "/api/sessions/im1", Action(&WebApi::DeleteIM, "im1"), nullptr},
      {"PUT", "/api/sessions/im1/active", Action(&WebApi::ActiveExistingIM, "im1"), nullptr},
      {"PUT", "/api/sessions/im1/star", Action(&WebApi::PutStarIM, "im1"), nullptr},
      {"PUT", "/api/sessions/im1/unstar", Action(&WebApi::PutUnstarIM, "im1"), nullptr},
  };
  // Data that would give a channel or IM named "leak" if it were read; no failure may hand it on.
  const std::string data = R"([{"_id":"leak","name":"leak"}])";
  // On top of the transport faults, the code written as the text "200" and an HTML body must both
  // fail with "UNKNOWN ERROR 0".
  const std::pair<json, std::string> faults[] = {
      {{{"drop", "before_response"}}, ""},
      {{{"drop", "mid_body"}, {"body", R"({"code":200,"data":)" + data + "}"}}, ""},
      {{{"status", 502}, {"body", R"({"code":200,"data":)" + data + "}"}}, "HTTP status 502"},
      {{{"body", R"({"code":1005,"data":)" + data + "}"}}, "PERMISSION_DENIED"},
      {{{"body", R"({"code":"200","data":)" + data + "}"}}, "UNKNOWN ERROR 0"},
      {{{"body", "<html>busy</html>"}}, "UNKNOWN ERROR 0"},
  };
  // Each endpoint is run against each fault, and its result must equal the endpoint's empty value.
  ExpectFailuresOfEvery(
      endpoints, faults, [](const Endpoint& e) { return Run(e.call); },
      [](const Outcome& o, const Endpoint& e) { EXPECT_EQ(o.result, e.empty); });
}

}  // namespace
