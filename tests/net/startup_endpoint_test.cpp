// The start-up data endpoint against the fake service over real HTTPS: the request, and what
// the callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::WebApi;
using ombreltest::WebApiPeer;

// The host every request must reach: the team's own subdomain of the service domain, which
// ExpectOneRequest compares against the logged host.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;
// The only path the endpoint uses. Answer scripts replies for it, and every request check expects
// it.
const char kPath[] = "/api/mobile/team/misc";

// What the callback reported, its lists written as the ids of their items.
struct Outcome {
  // The defaults (false, zeros, empty text) are also what every failure case expects. lists starts
  // as JSON null, not kNoLists, so a callback that never fills it fails the list comparisons.
  bool ok = false;
  int64_t code = 0;
  int64_t permission = 0;
  int64_t timestamp = 0;
  json lists;  // name -> ids, in order
  // Reference id mapped to its (show, unread) pair, copied from each UnreadMessage. Being a
  // std::map, it compares equal regardless of the order the callback handed entries over.
  std::map<std::string, std::pair<int, int>> unread;
  std::string error;
  bool on_worker_thread = false;
};

// Maps each item of a list of pointer-like elements through id, dereferencing each one. This lets
// the unique_ptr vectors and the WebApi list types share one helper, while only ids outlive the
// callback.
template <class List, class Id>
json IdsOf(const List& list, Id id) {
  // Starting from json::array() rather than a default json makes an empty list come out as [] and
  // not null, so it equals the entries of kNoLists.
  json ids = json::array();
  for (const auto& item : list) ids.push_back(id(*item));
  return ids;
}

// The lists the callback yields when it hands on seven empty lists. Every failure expects them,
// and so does a code-200 answer that carries nothing usable.
const json kNoLists = {{"new", json::array()},      {"updated", json::array()},
                       {"deleted", json::array()},  {"services", json::array()},
                       {"channels", json::array()}, {"ims", json::array()},
                       {"messages", json::array()}};

// EndpointTest<Outcome> supplies ScriptNext, RunOnce, ExpectOneRequest and peer_, the handle on
// the fake service's script and request log.
class StartupEndpointTest : public ombreltest::EndpointTest<Outcome> {
 protected:
  // The rule is a JSON object scripting the next GET to kPath: a "body" to answer with, optionally
  // a "status", or a "drop" that breaks the connection.
  static void Answer(const json& rule) { ScriptNext("GET", kPath, rule); }

  // Starts one GetMiscInitData call and returns the Outcome its callback builds, waiting through
  // RunOnce. Both leading values default to 0, since the first test shows neither reaches the
  // request.
  static Outcome Fetch(int64_t first = 0, int second = 0) {
    // The lambda copies first and second by value, so it holds no reference into this frame
    // whenever the call runs it.
    return RunOnce<Outcome>([=](std::function<void(Outcome)> done) {
      WebApi::Api()->GetMiscInitData(
          first, second,
          [done](bool ok, int64_t code, int64_t permission, int64_t timestamp,
                 WebApi::UserList new_members, WebApi::UserList updated_members,
                 WebApi::UserList deleted_members,
                 std::vector<std::unique_ptr<ombrel::Service>> services,
                 WebApi::ChannelList channels, WebApi::IMList ims, WebApi::MessageList messages,
                 std::map<std::string, ombrel::UnreadMessage> unread, const std::string& error) {
            Outcome o;
            o.ok = ok;
            o.code = code;
            o.permission = permission;
            o.timestamp = timestamp;
            // One uid projection serves all three member lists.
            auto uid = [](const ombrel::User& u) { return u.uid(); };
            o.lists = {
                {"new", IdsOf(new_members, uid)},
                {"updated", IdsOf(updated_members, uid)},
                {"deleted", IdsOf(deleted_members, uid)},
                {"services",
                 IdsOf(services, [](const ombrel::Service& s) { return s.service_id(); })},
                {"channels",
                 IdsOf(channels, [](const ombrel::Channel& c) { return c.channel_id(); })},
                {"ims", IdsOf(ims, [](const ombrel::IM& im) { return im.im_id(); })},
                {"messages",
                 IdsOf(messages, [](const ombrel::Message& m) { return m.message_id(); })},
            };
            // Copies each entry's show and unread counts into the pair kept under its reference
            // id.
            for (const auto& [id, counts] : unread) o.unread[id] = {counts.show, counts.unread};
            o.error = error;
            // Hands on the finished Outcome once per callback, after every field is set.
            done(std::move(o));
          });
    });
  }
};

// The two leading values are not sent, whatever they are.
TEST_F(StartupEndpointTest, RequestIsASignedGetWithoutParameters) {
  // Zero, large positive and negative pairs: the request must come out the same for each.
  const std::pair<int64_t, int> arguments[] = {{0, 0}, {1700000000, 50}, {-1, -1}};
  for (const auto& [first, second] : arguments) {
    // Clearing the log each round makes ExpectOneRequest see only this round's request, not those
    // of earlier rounds.
    peer_->ClearLog();
    // A body holding only code 200 is enough for ok to be true.
    Answer({{"body", R"({"code":200})"}});
    EXPECT_TRUE(Fetch(first, second).ok);
    // An empty expected body means a GET with no query and no body. ASSERT_NO_FATAL_FAILURE stops
    // the loop as soon as the helper's own assertion fails.
    ASSERT_NO_FATAL_FAILURE(ExpectOneRequest("GET", kTeamHost, kPath, ""));
  }
}

TEST_F(StartupEndpointTest, AnswerIsReadIntoItsLists) {
  // Two message groups of 2 and 3 messages; two unread entries of c1, of which the first wins.
  Answer(
      {{"body", R"({"code":200,"data":{"permission":5,"timestamp":1700000000,)"
                R"("members":{"new":[{"uid":"u2"},{"uid":"u3"}],"updated":[{"uid":"u4"}],)"
                R"("deleted":[{"uid":"u5"},{"uid":"u6"},{"uid":"u7"}]},)"
                R"("services":[{"addition_id":"s1"},{"service_id":"s2"}],)"
                R"("channels":[{"_id":"c1"},{"_id":"c2"}],"sessions":[{"_id":"i1"}],)"
                R"("messages":[{"ref_id":"c1","messages":[{"_id":"m1"},{"_id":"m2"}]},)"
                R"({"ref_id":"i1","messages":[{"_id":"m3"},{"_id":"m4"},{"_id":"m5"}]}],)"
                R"("unread":[{"ref_id":"c1","show":1,"unread":4},)"
                R"({"ref_id":"i1","show":2,"unread":2},{"ref_id":"c1","show":9,"unread":9}]}})"}});
  // The answer is scripted above, so Fetch's default arguments serve here.
  Outcome o = Fetch();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.permission, 5);
  EXPECT_EQ(o.timestamp, 1700000000);
  // Both message groups are flattened into one list in group order: 2 + 3 gives m1 to m5. The
  // first service carries only addition_id and still yields s1, and "sessions" fills the ims list.
  EXPECT_EQ(o.lists, json({{"new", {"u2", "u3"}},
                           {"updated", {"u4"}},
                           {"deleted", {"u5", "u6", "u7"}},
                           {"services", {"s1", "s2"}},
                           {"channels", {"c1", "c2"}},
                           {"ims", {"i1"}},
                           {"messages", {"m1", "m2", "m3", "m4", "m5"}}}));
  // c1 appears twice. Its first entry (1, 4) is kept and the later (9, 9) is dropped, while i1
  // gives (2, 2).
  EXPECT_EQ(o.unread, (std::map<std::string, std::pair<int, int>>{{"c1", {1, 4}}, {"i1", {2, 2}}}));
}

// Values beyond 32 bits keep their value instead of wrapping; what is no number reads as 0.
TEST_F(StartupEndpointTest, PermissionAndTimestampAreReadWhole) {
  // The value anything above the int64_t range saturates to.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // 2147483648 is one past the int32 maximum and -2147483649 one below its minimum. The fraction
  // in 15000000000.9 is cut off. 18446744073709551615 (the uint64 maximum) and 1e300 both clamp to
  // kMax. A quoted number, true and null give 0.
  const std::pair<std::string, int64_t> cases[] = {
      {"7", 7},
      {"-1", -1},
      {"4102444800", 4102444800},
      {"2147483648", 2147483648},
      {"-2147483649", -2147483649},
      {"15000000000.9", 15000000000},
      {"18446744073709551615", kMax},
      {"1e300", kMax},
      {"\"12\"", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    // The same text goes into both fields, so each case checks permission and timestamp together.
    Answer({{"body",
             R"({"code":200,"data":{"permission":)" + text + R"(,"timestamp":)" + text + "}}"}});
    Outcome o = Fetch();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.permission, value);
    EXPECT_EQ(o.timestamp, value);
  }
}

// With code 200, what is missing or of the wrong kind reads as empty; ok stays true.
TEST_F(StartupEndpointTest, MissingOrOddMembersGiveEmptyResults) {
  // In order: no data at all; data as an array; each list of the wrong JSON kind (members as an
  // array, services as an object, channels as text, sessions as a number, messages as an object,
  // unread as an object); and a messages list mixing usable and unusable groups.
  const std::pair<std::string, json> cases[] = {
      {R"({"code":200})", kNoLists},
      {R"({"code":200,"data":[1,2]})", kNoLists},
      {R"({"code":200,"data":{"members":[{"uid":"u2"}],"services":{"_id":"s"},)"
       R"("channels":"c1","sessions":7,"messages":{"messages":[{"_id":"m1"}]},"unread":{}}})",
       kNoLists},
      // Groups that are no object or carry no list add nothing; the others still count.
      {R"({"code":200,"data":{"messages":["x",{"messages":{"_id":"m0"}},{},)"
       R"({"messages":[{"_id":"m1"}]}]}})",
       [] {
         // The lambda is invoked on the spot, so the expected value can be kNoLists with only
         // messages set to ["m1"].
         json lists = kNoLists;
         lists["messages"] = {"m1"};
         return lists;
       }()},
  };
  for (const auto& [body, lists] : cases) {
    SCOPED_TRACE(body);
    Answer({{"body", body}});
    Outcome o = Fetch();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.code, 200);
    EXPECT_EQ(o.error, "");
    // No case carries a permission, so it must stay 0.
    EXPECT_EQ(o.permission, 0);
    EXPECT_EQ(o.lists, lists);
    EXPECT_TRUE(o.unread.empty());
  }

  // Counts beyond an int are clamped, never wrapped round.
  Answer(
      {{"body",
        R"({"code":200,"data":{"unread":[{"ref_id":"c1","show":4294967297,"unread":-1e20}]}})"}});
  Outcome o = Fetch();
  ASSERT_TRUE(o.ok);
  // show 4294967297 (2^32 + 1) gives INT_MAX rather than wrapping to 1, and unread -1e20 gives
  // INT_MIN.
  EXPECT_EQ(o.unread,
            (std::map<std::string, std::pair<int, int>>{
                {"c1", {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}}}));
}

// A failure passes the HTTP status as the code (-1 when no transfer completed), 0 for the
// numbers and nothing of what the answer held.
TEST_F(StartupEndpointTest, FailuresPassTheStatusAndNoResults) {
  // A data object with a value in every field. Because every case below embeds it, an empty result
  // proves that failures discard what the answer held.
  const std::string full =
      R"({"permission":5,"timestamp":9,"members":{"new":[{"uid":"leak"}]},)"
      R"("services":[{"service_id":"leak"}],"channels":[{"_id":"leak"}],"sessions":[{"_id":"leak"}],)"
      R"("messages":[{"messages":[{"_id":"leak"}]}],"unread":[{"ref_id":"leak","show":1}]})";
  struct Case {
    json rule;
    int64_t code;
    std::string error;
  };
  // Envelope code 1005 fails with HTTP status 200 as the code, not 1005. A code written as text
  // "200" and a body that is not JSON both give "UNKNOWN ERROR 0". Status 503 fails despite a good
  // body. A dropped connection gives -1.
  const Case cases[] = {
      {{{"body", R"({"code":1005,"data":)" + full + "}"}}, 200, "PERMISSION_DENIED"},
      {{{"body", R"({"code":"200","data":)" + full + "}"}}, 200, "UNKNOWN ERROR 0"},
      {{{"body", "<html>busy</html>"}}, 200, "UNKNOWN ERROR 0"},
      {{{"status", 503}, {"body", R"({"code":200,"data":)" + full + "}"}}, 503, "HTTP status 503"},
      {{{"drop", "before_response"}}, -1, "<any>"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because the rules embed the long data object.
    SCOPED_TRACE(c.rule.dump().substr(0, 60));
    Answer(c.rule);
    Outcome o = Fetch();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, c.code);
    // The dropped connection's text comes from the transport and is not fixed, so only its
    // presence is checked.
    if (c.error == "<any>")
      EXPECT_NE(o.error, "");
    else
      EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.permission, 0);
    EXPECT_EQ(o.timestamp, 0);
    EXPECT_EQ(o.lists, kNoLists);
    EXPECT_TRUE(o.unread.empty());
  }

  // With no default director there is no signed-in session. This comes after the loop because the
  // scripted cases need a session.
  ombrel::Director::ResetDefaultDirector(nullptr);
  // Clearing the log first lets the final check prove that this call sent nothing.
  peer_->ClearLog();
  Outcome o = Fetch();
  EXPECT_FALSE(o.ok);
  // With no session the call fails before any transfer, so the code is -1, as for a dropped
  // connection.
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.error, "no signed-in session");
  EXPECT_EQ(o.lists, kNoLists);
  EXPECT_TRUE(peer_->Log().empty());
}

}  // namespace
