// The call and phone endpoints against the fake service over real HTTPS: the requests as the
// service receives them, and what each callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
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
using ombrel::WebApi;
using ombreltest::Await;
using ombreltest::ResultOnly;
using Strings = std::vector<std::string>;

// Every request in this file is expected at this host: the service domain with the team's prefix.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// What any of the callbacks reports; each fills the fields of its results.
struct Outcome {
  // ok starts false, so the wrapper must copy the callback's own value for any success to show.
  bool ok = false;
  std::string error;
  std::string text;  // PostMakeCall
  std::vector<std::unique_ptr<ombrel::Call>> calls;
  std::vector<ombrel::Session> sessions;
  std::unique_ptr<ombrel::Call> call;
  // The default 0 differs from GetMissedCallCount's failure value of -1, so the failure test can
  // tell the callback's value apart from one that was never set.
  int count = 0;
  std::unique_ptr<ombrel::CallingBill> bill;
  std::vector<ombrel::SessionUser> participants;
  // flag defaults to false, while GetCheckPhoneNumber reports true on failure; a mismatch shows
  // which side supplied the value.
  bool flag = false;
  bool on_worker_thread = false;
};

using Done = std::function<void(Outcome)>;
using Request = std::function<void(Done)>;

// Each builder captures its arguments by value and returns a Request. The request is only issued
// when the fixture's Run supplies a Done. Its wrapper moves every callback argument into an
// Outcome, so all endpoints are compared through one type.
Request MakeCall(Strings uids, Strings phones, bool is_group) {
  return [=](Done done) {
    WebApi::Api()->PostMakeCall(uids, phones, is_group,
                                [done](bool ok, const std::string& error, std::string text) {
                                  Outcome o;
                                  o.ok = ok;
                                  o.error = error;
                                  // The text arrives by value, so it is moved rather than copied
                                  // into the outcome.
                                  o.text = std::move(text);
                                  done(std::move(o));
                                });
  };
}

Request InviteToTalk(std::string id, Strings uids, Strings phones) {
  // ResultOnly(done) adapts done for endpoints whose callback reports only success and an error
  // text.
  return [=](Done done) { WebApi::Api()->PutInviteToTalk(id, uids, phones, ResultOnly(done)); };
}

Request DeleteCall(std::string id) {
  return [=](Done done) { WebApi::Api()->DeleteCallById(id, ResultOnly(done)); };
}

Request History() {
  return [](Done done) {
    // The calls and their records (sessions) arrive as two separate lists, and both are moved into
    // the outcome unchanged.
    WebApi::Api()->GetRecentCallingHistory([done](bool ok, const std::string& error,
                                                  std::vector<std::unique_ptr<ombrel::Call>> calls,
                                                  std::vector<ombrel::Session> sessions) {
      Outcome o;
      o.ok = ok;
      o.error = error;
      o.calls = std::move(calls);
      o.sessions = std::move(sessions);
      done(std::move(o));
    });
  };
}

Request CallDetail(std::string id) {
  return [=](Done done) {
    WebApi::Api()->GetCallDetailById(
        id, [done](bool ok, const std::string& error, std::unique_ptr<ombrel::Call> call) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.call = std::move(call);
          done(std::move(o));
        });
  };
}

Request MissedCount() {
  return [](Done done) {
    WebApi::Api()->GetMissedCallCount([done](bool ok, const std::string& error, int count) {
      Outcome o;
      o.ok = ok;
      o.error = error;
      o.count = count;
      done(std::move(o));
    });
  };
}

Request ClearMissed() {
  return [](Done done) { WebApi::Api()->PutClearAllMissedCallCount(ResultOnly(done)); };
}

Request Bill() {
  return [](Done done) {
    WebApi::Api()->GetMyCallingBill(
        [done](bool ok, const std::string& error, std::unique_ptr<ombrel::CallingBill> bill) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.bill = std::move(bill);
          done(std::move(o));
        });
  };
}

Request NotifyToBind(Strings uids) {
  return [=](Done done) { WebApi::Api()->PostNotifyToBindPhoneNumber(uids, ResultOnly(done)); };
}

Request Participants(std::string id) {
  return [=](Done done) {
    WebApi::Api()->GetSessionStatusByID(
        id, [done](bool ok, const std::string& error, std::vector<ombrel::SessionUser> users) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.participants = std::move(users);
          done(std::move(o));
        });
  };
}

Request DeleteHistory(std::string id) {
  return [=](Done done) { WebApi::Api()->DeleteCallHistoryById(id, ResultOnly(done)); };
}

Request BindPhone(std::string mobile, std::string code) {
  return [=](Done done) { WebApi::Api()->PutBindPhoneNumber(mobile, code, ResultOnly(done)); };
}

Request CheckPhone(std::string mobile) {
  return [=](Done done) {
    WebApi::Api()->GetCheckPhoneNumber(mobile,
                                       [done](bool ok, const std::string& error, bool flag) {
                                         Outcome o;
                                         o.ok = ok;
                                         o.error = error;
                                         o.flag = flag;
                                         done(std::move(o));
                                       });
  };
}

using CallEndpointsTest = ombreltest::EndpointTest<Outcome>;

// Each case gives a label, the request, the method, the target including any query, and the exact
// body the service must receive. The keys in every expected body are in sorted order.
TEST_F(CallEndpointsTest, RequestsGoOutAsTheServiceExpectsThem) {
  const ombreltest::RequestCase<Request> cases[] = {
      {"call users", MakeCall({"u1", "u2"}, {}, true), "POST", "/api/mobile/call",
       R"({"is_group":true,"phones":[],"uids":["u1","u2"]})"},
      {"call a number", MakeCall({}, {"+8613800000000"}, false), "POST", "/api/mobile/call",
       R"({"is_group":false,"phones":["+8613800000000"],"uids":[]})"},
      {"invite", InviteToTalk("c1", {"u3"}, {"555", "556"}), "PUT", "/api/mobile/call/invite",
       R"({"id":"c1","phones":["555","556"],"uids":["u3"]})"},
      {"invite with awkward text", InviteToTalk("c\"1", {"\xc3\xa9"}, {}), "PUT",
       "/api/mobile/call/invite", "{\"id\":\"c\\\"1\",\"phones\":[],\"uids\":[\"\xc3\xa9\"]}"},
      {"cancel", DeleteCall("5a1f0c2e-9b7d_4e.x~"), "DELETE",
       "/api/mobile/call/5a1f0c2e-9b7d_4e.x~", ""},
      // An id that would change the path's structure is percent-encoded.
      {"cancel an odd id", DeleteCall("../a b?x#"), "DELETE", "/api/mobile/call/..%2Fa%20b%3Fx%23",
       ""},
      {"history", History(), "GET", "/api/mobile/call/records", ""},
      {"detail", CallDetail("c1"), "GET", "/api/mobile/call/records/c1", ""},
      {"detail of an odd id", CallDetail("a/b"), "GET", "/api/mobile/call/records/a%2Fb", ""},
      {"missed count", MissedCount(), "GET", "/api/mobile/call/records/unread/count", ""},
      {"clear missed count", ClearMissed(), "PUT", "/api/mobile/call/records/unread/count", ""},
      {"bill", Bill(), "GET", "/api/mobile/call/duration", ""},
      {"notify", NotifyToBind({"u2", "u1"}), "POST", "/api/mobile/call/notify",
       R"({"uids":["u2","u1"]})"},
      {"notify nobody", NotifyToBind({}), "POST", "/api/mobile/call/notify", R"({"uids":[]})"},
      {"participants", Participants("c1"), "GET", "/api/mobile/call/c1", ""},
      {"participants of an odd id", Participants("..."), "GET", "/api/mobile/call/...", ""},
      {"delete history", DeleteHistory("c1"), "DELETE", "/api/mobile/call/records/c1", ""},
      {"delete history of an odd id", DeleteHistory("c%1"), "DELETE",
       "/api/mobile/call/records/c%251", ""},
      {"bind", BindPhone("+8613800000000", "1234"), "PUT", "/api/user/mobile",
       R"({"code":"1234","mobile":"+8613800000000"})"},
      // A plus sign would arrive as a space if it went into the query unencoded.
      {"check", CheckPhone("+86 138&x=1"), "GET",
       "/api/user/mobile/check?mobile=%2B86%20138%26x%3D1", ""},
      {"check nothing", CheckPhone(""), "GET", "/api/user/mobile/check?mobile=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer's log is cleared so that ExpectOneRequest sees only this case's request.
    peer_->ClearLog();
    // The answer is registered under the path without its query, because targets such as the phone
    // check carry "?mobile=". A bare code of 200 counts as success for every endpoint here.
    AnswerNext(c.method, c.target.substr(0, c.target.find('?')), R"({"code":200})");
    testing::internal::CaptureStdout();  // the bind and delete-history answers are noted there
    Outcome o = Run(c.call);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(o.ok) << o.error;
    // ASSERT_NO_FATAL_FAILURE ends the test at the first request that differs, so later cases are
    // not judged against a log that is already wrong.
    ASSERT_NO_FATAL_FAILURE(ExpectOneRequest(c.method, kTeamHost, c.target, c.body));
  }
}

// An empty id, "." or ".." would address the collection above the call (the transport
// removes dot segments): such a request never goes out.
TEST_F(CallEndpointsTest, IdsThatAreNoPathSegmentAreRefused) {
  // Every endpoint that puts an id into its path is tried with ids that are not a single path
  // segment.
  const Request requests[] = {DeleteCall(""),    DeleteCall("."),   DeleteCall(".."),
                              CallDetail(""),    CallDetail(".."),  Participants(""),
                              Participants("."), DeleteHistory(""), DeleteHistory("..")};
  for (const Request& request : requests) {
    // RunRefused expects the callback to fail with "invalid id". The checks after it confirm that
    // no model came with the refusal.
    Outcome o = RunRefused(request, "invalid id");
    EXPECT_EQ(o.call, nullptr);
    EXPECT_TRUE(o.participants.empty());
  }
}

TEST_F(CallEndpointsTest, MakeCallHandsOnTheStringOfTheService) {
  // Each tuple holds the answer, then the expected ok, error and text. Only string data is passed
  // on as text; the number 7 gives empty text. Envelope code 1005 gives PERMISSION_DENIED, and a
  // body that is not JSON gives "UNKNOWN ERROR 0".
  const std::tuple<std::string, bool, std::string, std::string> cases[] = {
      {R"({"code":200,"data":"k7"})", true, "", "k7"},
      {R"({"code":200,"data":7})", true, "", ""},
      {R"({"code":200})", true, "", ""},
      {R"({"code":1005,"data":"k7"})", false, "PERMISSION_DENIED", ""},
      {"<html>busy</html>", false, "UNKNOWN ERROR 0", ""},
  };
  for (const auto& [body, ok, error, text] : cases) {
    SCOPED_TRACE(body);
    AnswerNext("POST", "/api/mobile/call", body);
    Outcome o = Run(MakeCall({"u2"}, {}, false));
    EXPECT_EQ(o.ok, ok);
    EXPECT_EQ(o.error, error);
    EXPECT_EQ(o.text, text);
  }
}

// What the service no longer has counts as deleted (code 404); an HTTP status of 404 is a
// transport failure and does not.
TEST_F(CallEndpointsTest, DeletingWhatIsGoneSucceeds) {
  struct Case {
    // rule scripts the fake service: "body" sets the answer text and "status" the HTTP status.
    json rule;
    bool ok;
    std::string error;
  };
  // Envelope code 404 succeeds like 200, and 401 gives INVALID_INPUT. The text "404" is not a
  // number, so it falls to "UNKNOWN ERROR 0".
  const Case cases[] = {
      {{{"body", R"({"code":200})"}}, true, ""},
      {{{"body", R"({"code":404})"}}, true, ""},
      {{{"body", R"({"code":401})"}}, false, "INVALID_INPUT"},
      {{{"body", R"({"code":"404"})"}}, false, "UNKNOWN ERROR 0"},
      {{{"status", 404}, {"body", R"({"code":404})"}}, false, "HTTP status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // The same rule is scripted for both delete endpoints, which are expected to treat a missing
    // resource in the same way.
    ScriptNext("DELETE", "/api/mobile/call/c1", c.rule);
    Outcome cancel = Run(DeleteCall("c1"));
    EXPECT_EQ(cancel.ok, c.ok);
    EXPECT_EQ(cancel.error, c.error);

    ScriptNext("DELETE", "/api/mobile/call/records/c1", c.rule);
    Outcome remove = Run(DeleteHistory("c1"));
    EXPECT_EQ(remove.ok, c.ok);
    EXPECT_EQ(remove.error, c.error);
  }
}

TEST_F(CallEndpointsTest, HistoryGivesTheCallsAndTheRecordsOfEach) {
  // Shapes under test: c1 has two records, c2 has one, and c3 has none. c4 has three records that
  // are not objects and one that is. In c5, calls is an object, not a list.
  AnswerNext("GET", "/api/mobile/call/records",
             R"({"code":200,"data":[)"
             R"({"_id":"c1","category":2,"members":[{"uid":"u1"},{"mobile":"555"}],)"
             R"("latest_status":1,"unread_count":2,"latest_time":4102444800,)"
             R"("calls":[{"start_at":10,"duration":5,"type":1,"accepted":1},)"
             R"({"start_at":20,"duration":-1,"type":1,"accepted":0}]},)"
             R"({"_id":"c2","category":1,"calls":[{"start_at":30,"callID":"x"}]},)"
             R"({"_id":"c3"},)"
             R"({"_id":"c4","calls":[5,"x",null,{"start_at":40}]},)"
             R"({"_id":"c5","calls":{"start_at":50}}]})");
  testing::internal::CaptureStdout();
  Outcome o = Run(History());
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(o.ok) << o.error;
  // All five items give a call, including c5, whose calls field cannot be read as records.
  ASSERT_EQ(o.calls.size(), 5u);
  EXPECT_EQ(o.calls[0]->id(), "c1");
  EXPECT_EQ(o.calls[0]->type(), 2);
  EXPECT_EQ(o.calls[0]->uids(), (Strings{"u1"}));
  EXPECT_EQ(o.calls[0]->phones(), (Strings{"555"}));
  EXPECT_TRUE(o.calls[0]->accepted());
  // num_missed comes from unread_count and last_called_at from latest_time. latest_time is above
  // 2^31, so it needs a 64-bit field.
  EXPECT_EQ(o.calls[0]->num_missed(), 2);
  EXPECT_EQ(o.calls[0]->last_called_at(), 4102444800);
  EXPECT_EQ(o.calls[4]->id(), "c5");

  // Records that are no object are skipped (one log line each); each kept one names its call.
  ASSERT_EQ(o.sessions.size(), 4u);
  // Records keep the order of the answer: c1's starts 10 and 20, then c2's 30, then c4's 40. c5's
  // object is never read as a record.
  const std::pair<std::string, int64_t> records[] = {
      {"c1", 10}, {"c1", 20}, {"c2", 30}, {"c4", 40}};
  for (size_t i = 0; i < o.sessions.size(); ++i) {
    EXPECT_EQ(o.sessions[i].call_id(), records[i].first) << i;
    EXPECT_EQ(o.sessions[i].start_at(), records[i].second) << i;
  }
  EXPECT_EQ(o.sessions[0].duration(), 5);
  EXPECT_TRUE(o.sessions[0].accepted());
  // A duration of -1 is expected to read as 0.
  EXPECT_EQ(o.sessions[1].duration(), 0);
  EXPECT_FALSE(o.sessions[1].accepted());
  // Count of failures: c4's 5, "x" and null each fail Session parsing once, giving three log
  // lines. c5's object adds none.
  size_t failures = 0;
  for (size_t at = log.find("Session InitWithJson died"); at != std::string::npos;
       at = log.find("Session InitWithJson died", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3u) << log;

  // Items that are no object still give a call, with its defaults.
  AnswerNext("GET", "/api/mobile/call/records", R"({"code":200,"data":["x",{"_id":"c1"}]})");
  testing::internal::CaptureStdout();
  o = Run(History());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(o.calls.size(), 2u);
  // Unlike records, an item that is not an object is kept as a call with an empty id, in its place
  // in the list.
  EXPECT_EQ(o.calls[0]->id(), "");
  EXPECT_EQ(o.calls[1]->id(), "c1");
  EXPECT_TRUE(o.sessions.empty());

  // Missing data, an empty list, and data that is an object instead of a list each give success
  // with no calls and no records.
  for (const char* body : {R"({"code":200})", R"({"code":200,"data":[]})",
                           R"({"code":200,"data":{"_id":"c1","calls":[{}]}})"}) {
    AnswerNext("GET", "/api/mobile/call/records", body);
    o = Run(History());
    EXPECT_TRUE(o.ok) << body;
    EXPECT_TRUE(o.calls.empty()) << body;
    EXPECT_TRUE(o.sessions.empty()) << body;
  }
}

TEST_F(CallEndpointsTest, DetailAndBillAreModelsOfTheData) {
  AnswerNext("GET", "/api/mobile/call/records/c1",
             R"({"code":200,"data":{"_id":"c1","category":1,"members":[{"uid":"u2"}],)"
             R"("latest_time":1700000000123}})");
  Outcome detail = Run(CallDetail("c1"));
  ASSERT_TRUE(detail.ok) << detail.error;
  ASSERT_NE(detail.call, nullptr);
  EXPECT_EQ(detail.call->id(), "c1");
  EXPECT_EQ(detail.call->uids(), (Strings{"u2"}));
  // 1700000000123 does not fit in 32 bits, so the value is carried at 64 bits.
  EXPECT_EQ(detail.call->last_called_at(), 1700000000123);

  AnswerNext("GET", "/api/mobile/call/duration",
             R"({"code":200,"data":{"uid":"u1","basic":100,"addition":20,"current":42,)"
             R"("start_date":4102444800}})");
  Outcome bill = Run(Bill());
  ASSERT_TRUE(bill.ok) << bill.error;
  ASSERT_NE(bill.bill, nullptr);
  EXPECT_EQ(bill.bill->uid(), "u1");
  EXPECT_EQ(bill.bill->basic(), 100);
  EXPECT_EQ(bill.bill->addition(), 20);
  EXPECT_EQ(bill.bill->current(), 42);
  // start_date is likewise above 2^31.
  EXPECT_EQ(bill.bill->start_date(), 4102444800);

  // Without data: models with their defaults, still handed on.
  AnswerNext("GET", "/api/mobile/call/records/c1", R"({"code":200})");
  // Answers without data are logged, so stdout is captured to keep that output out of the test's
  // own.
  testing::internal::CaptureStdout();
  detail = Run(CallDetail("c1"));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(detail.ok);
  ASSERT_NE(detail.call, nullptr);
  EXPECT_EQ(detail.call->id(), "");
  // An empty list is not an object, yet a bill with default values is still handed on.
  AnswerNext("GET", "/api/mobile/call/duration", R"({"code":200,"data":[]})");
  testing::internal::CaptureStdout();
  bill = Run(Bill());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bill.ok);
  ASSERT_NE(bill.bill, nullptr);
  EXPECT_EQ(bill.bill->basic(), 0);
}

TEST_F(CallEndpointsTest, MissedCountIsReadAsAClampedInteger) {
  // Counts are clamped to int: 4294967296 (2^32) gives INT_MAX and -1e12 gives INT_MIN, while the
  // text "7" gives 0. A refusing envelope and a dropped connection both give -1.
  const std::tuple<json, bool, int> cases[] = {
      {{{"body", R"({"code":200,"data":7})"}}, true, 7},
      {{{"body", R"({"code":200})"}}, true, 0},
      {{{"body", R"({"code":200,"data":"7"})"}}, true, 0},
      {{{"body", R"({"code":200,"data":4294967296})"}}, true, INT_MAX},
      {{{"body", R"({"code":200,"data":-1e12})"}}, true, INT_MIN},
      {{{"body", R"({"code":1005,"data":7})"}}, false, -1},
      {{{"drop", "before_response"}}, false, -1},
  };
  for (const auto& [rule, ok, count] : cases) {
    SCOPED_TRACE(rule.dump());
    // "drop":"before_response" closes the connection before any answer is sent.
    ScriptNext("GET", "/api/mobile/call/records/unread/count", rule);
    Outcome o = Run(MissedCount());
    EXPECT_EQ(o.ok, ok);
    EXPECT_EQ(o.count, count);
  }
}

TEST_F(CallEndpointsTest, ParticipantsThatDoNotParseAreSkipped) {
  AnswerNext("GET", "/api/mobile/call/c1",
             R"({"code":200,"data":{"participants":[{"uid":"u1","phone":"5","active":1},)"
             R"("x",null,{"uid":"u2","active":true}]}})");
  testing::internal::CaptureStdout();
  Outcome o = Run(Participants("c1"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.participants.size(), 2u);
  EXPECT_EQ(o.participants[0].uid(), "u1");
  EXPECT_EQ(o.participants[0].phone(), "5");
  EXPECT_TRUE(o.participants[0].active());
  EXPECT_EQ(o.participants[1].uid(), "u2");
  EXPECT_FALSE(o.participants[1].active());

  for (const char* body : {R"({"code":200,"data":{}})", R"({"code":200})",
                           R"({"code":200,"data":{"participants":{"uid":"u1"}}})"}) {
    AnswerNext("GET", "/api/mobile/call/c1", body);
    o = Run(Participants("c1"));
    EXPECT_TRUE(o.ok) << body;
    EXPECT_TRUE(o.participants.empty()) << body;
  }
}

TEST_F(CallEndpointsTest, PhoneCheckPassesTrueOnFailure) {
  struct Case {
    json rule;
    bool ok;
    std::string error;
    bool flag;
  };
  // Any failure sets the flag to true. On success only a JSON true gives true, so the number 1 and
  // a missing data field both give false.
  const Case cases[] = {
      {{{"body", R"({"code":200,"data":true})"}}, true, "", true},
      {{{"body", R"({"code":200,"data":false})"}}, true, "", false},
      {{{"body", R"({"code":200,"data":1})"}}, true, "", false},
      {{{"body", R"({"code":200})"}}, true, "", false},
      {{{"body", R"({"code":1005,"data":false})"}}, false, "PERMISSION_DENIED", true},
      {{{"body", "not json"}}, false, "UNKNOWN ERROR 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    ScriptNext("GET", "/api/user/mobile/check", c.rule);
    Outcome o = Run(CheckPhone("555"));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.flag, c.flag);
  }
  // A dropped connection gives a transport error; its text is only checked to be non-empty.
  ScriptNext("GET", "/api/user/mobile/check", {{"drop", "before_response"}});
  Outcome o = Run(CheckPhone("555"));
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error, "");
  EXPECT_TRUE(o.flag);
}

// The answer reaches the log only when contents may be logged, and then as text, not as a
// format; otherwise only its code does.
TEST_F(CallEndpointsTest, BindingANumberLogsTheAnswerWhenContentsAreLogged) {
  const struct {
    std::string body;
    bool ok;
    const char* code;
  } answers[] = {
      {R"({"code":200,"data":{"mobile":"555"}})", true, "200"},
      {R"({"code":401,"data":"%s%n"})", false, "401"},
  };
  for (const auto& a : answers) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(a.body + (on ? ", switch on" : ", switch off"));
      // ScopedLogContents sets, for this iteration's scope, whether answer contents may be logged.
      ombreltest::ScopedLogContents contents(on);
      AnswerNext("PUT", "/api/user/mobile", a.body);
      testing::internal::CaptureStdout();
      Outcome o = Run(BindPhone("555", "1234"));
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(o.ok, a.ok) << o.error;
      // With the switch on, the whole body is logged on its own line after the prefix; with it
      // off, only the code line is. The two checks each expect the opposite of the other.
      EXPECT_EQ(out.find("\nbind phone number: " + a.body + "\n") != std::string::npos, on) << out;
      EXPECT_EQ(
          out.find(std::string("\nbind phone number: code ") + a.code + "\n") != std::string::npos,
          !on)
          << out;
    }
  }
}

// Every endpoint answers a failure once, on a worker thread, with a text and its empty
// results: a connection that breaks, an envelope error, and no session at all.
TEST_F(CallEndpointsTest, FailuresReachEveryCallbackWithTheirEmptyResults) {
  // Endpoint pairs a scripted route with its request and the failure values its callback must
  // pass.
  struct Endpoint {
    const char* method;
    const char* path;
    Request request;
    int failed_count;  // GetMissedCallCount's failure value; 0 for the others
    bool failed_flag;  // GetCheckPhoneNumber's failure value; false for the others
  };
  const Endpoint endpoints[] = {
      {"POST", "/api/mobile/call", MakeCall({"u2"}, {}, false), 0, false},
      {"PUT", "/api/mobile/call/invite", InviteToTalk("c1", {"u2"}, {}), 0, false},
      {"DELETE", "/api/mobile/call/c1", DeleteCall("c1"), 0, false},
      {"GET", "/api/mobile/call/records", History(), 0, false},
      {"GET", "/api/mobile/call/records/c1", CallDetail("c1"), 0, false},
      {"GET", "/api/mobile/call/records/unread/count", MissedCount(), -1, false},
      {"PUT", "/api/mobile/call/records/unread/count", ClearMissed(), 0, false},
      {"GET", "/api/mobile/call/duration", Bill(), 0, false},
      {"POST", "/api/mobile/call/notify", NotifyToBind({"u2"}), 0, false},
      {"GET", "/api/mobile/call/c1", Participants("c1"), 0, false},
      {"DELETE", "/api/mobile/call/records/c1", DeleteHistory("c1"), 0, false},
      {"PUT", "/api/user/mobile", BindPhone("555", "1"), 0, false},
      {"GET", "/api/user/mobile/check", CheckPhone("555"), 0, true},
  };
  // Every scripted answer carries data that must not leak through.
  const std::string full =
      R"({"code":%d,"data":[{"_id":"leak","calls":[{"start_at":1}],"participants":[{"uid":"x"}]}]})";
  // with_code replaces the single "%d" in full; for example, 1005 gives
  // {"code":1005,"data":[...]}.
  auto with_code = [&](int code) {
    std::string body = full;
    body.replace(body.find("%d"), 2, std::to_string(code));
    return body;
  };
  // Each fault pairs a rule with the expected error text. mid_body cuts a code-200 body short, and
  // status 500 must fail even though its body says 200.
  const std::pair<json, std::string> faults[] = {
      {{{"drop", "before_response"}}, ""},
      {{{"drop", "mid_body"}, {"body", with_code(200)}}, ""},
      {{{"status", 500}, {"body", with_code(200)}}, "HTTP status 500"},
      {{{"body", with_code(1005)}}, "PERMISSION_DENIED"},
  };
  // Applied to every endpoint: fields its callback does not own must stay at their defaults, and
  // count and flag must equal the endpoint's failure values.
  auto check_empty = [](const Outcome& o, const Endpoint& e) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "");
    EXPECT_TRUE(o.calls.empty());
    EXPECT_TRUE(o.sessions.empty());
    EXPECT_EQ(o.call, nullptr);
    EXPECT_EQ(o.count, e.failed_count);
    EXPECT_EQ(o.bill, nullptr);
    EXPECT_TRUE(o.participants.empty());
    EXPECT_EQ(o.flag, e.failed_flag);
  };
  // Stdout is captured around each run so logged answers do not mix into the test output.
  auto run = [](const Endpoint& e) {
    testing::internal::CaptureStdout();
    Outcome o = Run(e.request);
    testing::internal::GetCapturedStdout();
    return o;
  };
  // Runs each endpoint against each fault and applies check_empty to every outcome.
  ExpectFailuresOfEvery(endpoints, faults, run, check_empty);
}

}  // namespace
