// The sign-up and team-creation endpoints against the fake service over real HTTPS: requests
// to the service root that carry nothing of a session, and what each callback makes of the
// answers that matter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/team.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "core/util/md5.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::WebApi;
using ombreltest::MakeOutcome;
using ombreltest::WebApiPeer;
using Strings = std::vector<std::string>;

// What a callback reported; result is its value written as JSON (a team as an object).
using Outcome = ombreltest::JsonOutcome;
using Done = std::function<void(Outcome)>;
using Call = std::function<void(Done)>;

// Adapts done to the text callback shared by the two sign-up calls that report a string.
// MakeOutcome writes the text as the Outcome's JSON result.
WebApi::SignupTextCallback Text(Done done) {
  return [done](bool ok, const std::string& error, const std::string& text) {
    done(MakeOutcome(ok, error, text));
  };
}

// mobile and code are copied into the Call and go out as the JSON body, under "code" and then
// "mobile".
Call ApplySignup(std::string mobile, std::string code) {
  return [=](Done done) { WebApi::Api()->PostApplySignupByMobile(mobile, code, Text(done)); };
}

Call MobileByToken(std::string token) {
  return [=](Done done) { WebApi::Api()->GetMobileNumberByToken(token, Text(done)); };
}

// The flag tells whether the domain is taken. MakeOutcome stores it as a JSON boolean.
Call CheckDomain(std::string domain) {
  return [=](Done done) {
    WebApi::Api()->GetCheckDomainIsExist(domain,
                                         [done](bool ok, const std::string& error, bool exists) {
                                           done(MakeOutcome(ok, error, exists));
                                         });
  };
}

// The arguments go out as the body's domain, name, password, team_name and token, with the
// password replaced by its MD5 hex.
Call CreateTeam(std::string domain, std::string name, std::string password, std::string team_name,
                std::string token) {
  return [=](Done done) {
    WebApi::Api()->PostCreateTeam(
        domain, name, password, team_name, token,
        [done](bool ok, const std::string& error, std::unique_ptr<ombrel::Team> team) {
          // A missing team becomes JSON null, so a failure's result equals nullptr in
          // AnswersGiveTheirResults. A team with empty fields still becomes an object.
          json result = nullptr;
          if (team) {
            result = {{"id", team->team_id()},
                      {"subdomain", team->team_subdomain()},
                      {"name", team->team_name()}};
          }
          done(MakeOutcome(ok, error, result));
        });
  };
}

// Keeps only the header names, in the order they were sent, so the comparison checks both the
// exact set and the order.
Strings HeaderNames(const json& entry) {
  Strings names;
  for (const auto& h : entry["headers"]) names.push_back(h[0]);
  return names;
}

class SignupEndpointsTest : public ombreltest::EndpointTest<Outcome> {
 protected:
  // No session: these calls are made before any team exists.
  void SetUp() override {
    peer_->Reset();
    // These calls come before any team exists, so each test starts with the peer reset and no
    // default session.
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  // Answers the next request for method and path to the service's root host with rule.
  static void ScriptRootNext(const std::string& method, const std::string& path, json rule) {
    // The rule names the root host, so it is matched against requests to kServiceDomain, where
    // these calls go, and not against a team's subdomain.
    rule["host"] = ombrel::kServiceDomain;
    ScriptNext(method, path, std::move(rule));
  }
};

// The same requests with and without a signed-in session: none carries a token, a signature
// or the client identity, and the two lookups carry no header of the client's at all.
TEST_F(SignupEndpointsTest, RequestsGoBareToTheServiceRoot) {
  using Case = ombreltest::RequestCase<Call>;
  // POSTs send a JSON body and so add Content-type and Content-Length, while GETs send only Host
  // and Accept. Any further header, such as a token or a device id, fails the comparison.
  const Strings json_headers = {"Host", "Accept", "Content-type", "Content-Length"};
  const Strings no_headers = {"Host", "Accept"};
  // A token is encoded like a path segment: "/", space, "?" and "#" become %2F, %20, %3F and %23.
  // In the domain query, "&", "=", space and "+" become %26, %3D, %20 and %2B, and each UTF-8 byte
  // is encoded separately. An empty domain still sends "domain=".
  const Case cases[] = {
      {"apply", ApplySignup("13800000000", "1234"), "POST", "/api/apply/mobile",
       R"({"code":"1234","mobile":"13800000000"})"},
      {"apply with awkward text", ApplySignup("+86 \"1\"", ""), "POST", "/api/apply/mobile",
       R"({"code":"","mobile":"+86 \"1\""})"},
      {"mobile", MobileByToken("5a1f0c2e-9b7d_4e.x~"), "GET",
       "/api/apply/mobile/5a1f0c2e-9b7d_4e.x~", ""},
      // A token that would change the path's structure is percent-encoded.
      {"mobile of an odd token", MobileByToken("../a b?x#"), "GET",
       "/api/apply/mobile/..%2Fa%20b%3Fx%23", ""},
      {"domain", CheckDomain("acme"), "GET", "/api/team/domain/check?domain=acme", ""},
      {"odd domain", CheckDomain("a&b=c d+\xc3\xa9"), "GET",
       "/api/team/domain/check?domain=a%26b%3Dc%20d%2B%C3%A9", ""},
      {"empty domain", CheckDomain(""), "GET", "/api/team/domain/check?domain=", ""},
      // The password goes as the MD5 of its bytes, never itself.
      {"create", CreateTeam("acme", "ann", "secret", "Acme Inc", "tok1"), "POST", "/api/team",
       R"({"domain":"acme","name":"ann","password":")" + ombrel::Md5::Hex("secret") +
           R"(","team_name":"Acme Inc","token":"tok1"})"},
      {"create with an empty password", CreateTeam("", "", "", "", ""), "POST", "/api/team",
       R"({"domain":"","name":"","password":"d41d8cd98f00b204e9800998ecf8427e",)"
       R"("team_name":"","token":""})"},
      {"create with a non-ASCII password", CreateTeam("b", "n", "p\xc3\xa4ss", "B", "t"), "POST",
       "/api/team",
       R"({"domain":"b","name":"n","password":")" + ombrel::Md5::Hex("p\xc3\xa4ss") +
           R"(","team_name":"B","token":"t"})"},
  };
  // The second pass runs after StartSession and keeps that session, so the same expectations show
  // that a signed-in client adds nothing of its session to these requests.
  for (bool with_session : {false, true}) {
    if (with_session) StartSession(cache_.path().string());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_session ? " (signed in)" : " (no session)"));
      peer_->ClearLog();
      // The rule is keyed on the path without its query. With no '?', find returns npos and the
      // whole target is kept.
      ScriptRootNext(c.method, c.target.substr(0, c.target.find('?')),
                     {{"body", R"({"code":200})"}});
      Outcome o = Run(c.call);
      EXPECT_TRUE(o.ok) << o.error;
      json log = peer_->Log();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], c.method);
      EXPECT_EQ(log[0]["host"], ombrel::kServiceDomain);
      EXPECT_EQ(log[0]["target"], c.target);
      EXPECT_EQ(WebApiPeer::LoggedBody(log[0]), c.body);
      EXPECT_EQ(HeaderNames(log[0]), std::string(c.method) == "GET" ? no_headers : json_headers);
      if (std::string(c.method) == "POST") {
        // In the expected POST order, index 2 is Content-type, so its value must be
        // application/json.
        EXPECT_EQ(log[0]["headers"][2][1], "application/json");
      }
    }
  }
}

// A token that is no single path segment would address another resource: refused before
// any request.
TEST_F(SignupEndpointsTest, TokensThatAreNoPathSegmentAreRefused) {
  for (const char* token : {"", ".", ".."}) {
    SCOPED_TRACE(token);
    // RunRefused is given the expected error text. The check here adds that the result stays an
    // empty text.
    EXPECT_EQ(RunRefused(MobileByToken(token), "invalid id").result, "");
  }
}

// The password is in no log line of the client and in no byte that the service receives,
// whatever the answer.
TEST_F(SignupEndpointsTest, PasswordNeverAppearsInClear) {
  const std::string password = "Pa55-w0rd!";
  // The four answers are a success, a refusal, a body that is not JSON and a dropped connection.
  // The password must stay hidden in each case.
  const json rules[] = {
      {{"body", R"({"code":200,"data":{"_id":"t9"}})"}},
      {{"body", R"({"code":1001})"}},
      {{"body", "not json"}},
      {{"drop", "before_response"}},
  };
  for (const json& rule : rules) {
    SCOPED_TRACE(rule.dump());
    peer_->ClearLog();
    ScriptRootNext("POST", "/api/team", rule);
    // Both streams are captured around the single call, so anything the client prints during it is
    // searched.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run(CreateTeam("acme", "ann", password, "Acme", "tok"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    EXPECT_EQ(err.find(password), std::string::npos) << err;
    json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u);
    // The dump covers everything the peer logged, headers and body alike. The body's password
    // field must equal the MD5 hex of the password.
    EXPECT_EQ(log.dump().find(password), std::string::npos);
    EXPECT_EQ(json::parse(WebApiPeer::LoggedBody(log[0]))["password"], ombrel::Md5::Hex(password));
  }
}

TEST_F(SignupEndpointsTest, AnswersGiveTheirResults) {
  // result is compared as JSON: a text, a flag, a team object or null.
  struct Case {
    const char* what;
    Call call;
    const char* method;
    const char* path;
    json rule;
    bool ok;
    std::string error;  // "<any>": some text
    json result;
  };
  // drop ends the exchange before any response, and body wraps a text as the answer the rule
  // gives.
  const json drop = {{"drop", "before_response"}};
  auto body = [](const char* text) { return json{{"body", text}}; };
  // A success whose data has the wrong kind still succeeds, with an empty text, false, or a team
  // with empty fields. A failure never passes on data, even a "leak" value. A failed domain check
  // reports true, and an HTTP 500 fails despite a valid envelope.
  const Case cases[] = {
      {"apply", ApplySignup("1", "2"), "POST", "/api/apply/mobile",
       body(R"({"code":200,"data":"tok-7"})"), true, "", "tok-7"},
      {"apply, data no string", ApplySignup("1", "2"), "POST", "/api/apply/mobile",
       body(R"({"code":200,"data":{"token":"t"}})"), true, "", ""},
      {"apply refused", ApplySignup("1", "2"), "POST", "/api/apply/mobile",
       body(R"({"code":1005,"data":"leak"})"), false, "PERMISSION_DENIED", ""},
      {"apply cut", ApplySignup("1", "2"), "POST", "/api/apply/mobile", drop, false, "<any>", ""},

      {"mobile", MobileByToken("tk"), "GET", "/api/apply/mobile/tk",
       body(R"({"code":200,"data":{"mobile":"13800000000"}})"), true, "", "13800000000"},
      {"mobile missing", MobileByToken("tk"), "GET", "/api/apply/mobile/tk",
       body(R"({"code":200,"data":{}})"), true, "", ""},
      {"mobile, data no object", MobileByToken("tk"), "GET", "/api/apply/mobile/tk",
       body(R"({"code":200,"data":"13800000000"})"), true, "", ""},
      {"mobile not json", MobileByToken("tk"), "GET", "/api/apply/mobile/tk", body("<html>"), false,
       "UNKNOWN ERROR 0", ""},
      {"mobile status",
       MobileByToken("tk"),
       "GET",
       "/api/apply/mobile/tk",
       {{"status", 500}, {"body", R"({"code":200,"data":{"mobile":"leak"}})"}},
       false,
       "HTTP status 500",
       ""},

      {"domain free", CheckDomain("acme"), "GET", "/api/team/domain/check",
       body(R"({"code":200,"data":false})"), true, "", false},
      {"domain taken", CheckDomain("acme"), "GET", "/api/team/domain/check",
       body(R"({"code":200,"data":true})"), true, "", true},
      {"domain, data no flag", CheckDomain("acme"), "GET", "/api/team/domain/check",
       body(R"({"code":200,"data":1})"), true, "", false},
      {"domain, no data", CheckDomain("acme"), "GET", "/api/team/domain/check",
       body(R"({"code":200})"), true, "", false},
      // A failed check reads as taken.
      {"domain refused", CheckDomain("acme"), "GET", "/api/team/domain/check",
       body(R"({"code":1005,"data":false})"), false, "PERMISSION_DENIED", true},
      {"domain not json", CheckDomain("acme"), "GET", "/api/team/domain/check", body("]"), false,
       "UNKNOWN ERROR 0", true},
      {"domain cut", CheckDomain("acme"), "GET", "/api/team/domain/check", drop, false, "<any>",
       true},

      {"create",
       CreateTeam("acme", "ann", "pw", "Acme", "tok"),
       "POST",
       "/api/team",
       body(R"({"code":200,"data":{"_id":"t9","domain":"acme","name":"Acme"}})"),
       true,
       "",
       {{"id", "t9"}, {"subdomain", "acme"}, {"name", "Acme"}}},
      {"create, part of the team",
       CreateTeam("acme", "ann", "pw", "Acme", "tok"),
       "POST",
       "/api/team",
       body(R"({"code":200,"data":{"_id":"t9","domain":7}})"),
       true,
       "",
       {{"id", "t9"}, {"subdomain", ""}, {"name", ""}}},
      {"create, data no object",
       CreateTeam("acme", "ann", "pw", "Acme", "tok"),
       "POST",
       "/api/team",
       body(R"({"code":200,"data":[1]})"),
       true,
       "",
       {{"id", ""}, {"subdomain", ""}, {"name", ""}}},
      {"create refused", CreateTeam("acme", "ann", "pw", "Acme", "tok"), "POST", "/api/team",
       body(R"({"code":401,"data":{"_id":"leak"}})"), false, "INVALID_INPUT", nullptr},
      {"create code as text", CreateTeam("acme", "ann", "pw", "Acme", "tok"), "POST", "/api/team",
       body(R"({"code":"200","data":{"_id":"leak"}})"), false, "UNKNOWN ERROR 0", nullptr},
      {"create cut", CreateTeam("acme", "ann", "pw", "Acme", "tok"), "POST", "/api/team", drop,
       false, "<any>", nullptr},
  };
  // Each case scripts one answer and runs its call once. The peer's log is not checked here, so it
  // is not cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRootNext(c.method, c.path, c.rule);
    Outcome o = Run(c.call);
    EXPECT_EQ(o.ok, c.ok);
    // "<any>" only requires some error text, because a dropped connection's text comes from the
    // transport.
    if (c.error == "<any>")
      EXPECT_NE(o.error, "");
    else
      EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.result, c.result);
  }
}

}  // namespace
