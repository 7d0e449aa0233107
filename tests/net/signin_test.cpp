// Team lookup, sign-in, first password and sign-out against the fake service over real HTTPS.
// The peer checks every request's headers and signature on its own.
#include <future>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/auth.h"
#include "core/net/web_api.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "core/util/md5.h"
#include "tests/support/await.h"
#include "tests/support/peer_test.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using ombrel::Auth;
using ombrel::WebApi;
using ombreltest::Await;

// Holds the values CheckTeamSubdomain reports, in the callback's order: success, code, and the
// team's id, name and domain.
struct Lookup {
  bool ok;
  int64_t code;
  std::string id, name, domain;
};

// Owns the token and user that a sign-in produced. Both stay null when the sign-in fails.
struct Login {
  bool ok;
  int64_t code;
  std::unique_ptr<ombrel::Token> token;
  std::unique_ptr<ombrel::User> user;
};

class SignInTest : public ombreltest::PeerTest {
 protected:
  void SetUp() override {
    // Reset clears whatever earlier tests left on the peer. The state then holds one team, t1, and
    // two users; the second must set a first password, and its sign-in answers with code 201.
    peer_->Reset();
    peer_->SetState({{"teams", {{{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}}}},
                     {"users",
                      {{{"team_id", "t1"},
                        {"name", "ann"},
                        {"password", "pa55"},
                        {"uid", "u1"},
                        {"display_name", "Ann"},
                        {"email", "ann@acme.test"}},
                       {{"team_id", "t1"},
                        {"name", "bob"},
                        {"password", "first"},
                        {"uid", "u2"},
                        {"first_password_required", true}}}}});
    // The arguments are the client version, the device id and the store. They are sent as the
    // client-version, device-id and store-from headers, as the hashed-password test checks.
    Auth::SharedAuth()->Init("3", "device-1", "store-1");
  }

  // Drops any session a test started, so that the next test begins without one.
  void TearDown() override { ombrel::Director::ResetDefaultDirector(nullptr); }

  Lookup CheckTeam(const std::string& subdomain) {
    // A shared_ptr holds the promise because std::function needs a copyable callable and
    // std::promise can only be moved. Await then yields the value the callback set.
    auto promise = std::make_shared<std::promise<Lookup>>();
    auto future = promise->get_future();
    Auth::SharedAuth()->CheckTeamSubdomain(
        subdomain, [promise](bool ok, int64_t code, const std::string& id, const std::string& name,
                             const std::string& domain) {
          promise->set_value({ok, code, id, name, domain});
        });
    return Await(future);
  }

  Login SignIn(const std::string& name, const std::string& password,
               const std::string& subdomain = "acme") {
    auto promise = std::make_shared<std::promise<Login>>();
    auto future = promise->get_future();
    // The team id is always "t1" and only the subdomain varies, which is what the refusal test
    // needs.
    Auth::SharedAuth()->PostLoginRequest(
        name, password, "t1", subdomain,
        [promise](bool ok, int64_t code, std::unique_ptr<ombrel::Token> token,
                  std::unique_ptr<ombrel::User> user) {
          promise->set_value({ok, code, std::move(token), std::move(user)});
        });
    return Await(future);
  }

  // Makes the signed-in user the default session, as the program does after sign-in.
  void StartSession(const Login& login) {
    // The session is built from the sign-in's own user and token, with the same device, version
    // and store as the Auth setup. Later team calls therefore carry that token and pass the peer's
    // signature check.
    auto* director = new ombrel::Director;
    ASSERT_TRUE(director->Init(*login.user, ombrel::Team("t1", "acme", "Acme"), 0, *login.token,
                               cache_.path().string(), "", "device-1", "3", "store-1"));
    ombrel::Director::ResetDefaultDirector(director);
  }

  std::pair<bool, int64_t> SetFirstPassword(const std::string& password) {
    auto promise = std::make_shared<std::promise<std::pair<bool, int64_t>>>();
    auto future = promise->get_future();
    WebApi::Api()->PutInitPassword(password, [promise](bool ok, int64_t code) {
      promise->set_value({ok, code});
    });
    return Await(future);
  }

  std::pair<bool, std::string> Logout() {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    Auth::SharedAuth()->Logout([promise](bool ok, const std::string& error) {
      promise->set_value({ok, error});
    });
    return Await(future);
  }

  // Each logged header is a [name, value] pair, and the first pair whose name matches exactly
  // wins. "<absent>" marks a header that was never sent, so it cannot be mistaken for an empty
  // value.
  static std::string Header(const json& entry, const std::string& name) {
    for (const auto& h : entry["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

  ombreltest::TempDir cache_;
};

TEST_F(SignInTest, TeamIsLookedUpBySubdomainWithoutCredentials) {
  Lookup found = CheckTeam("acme");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.code, 200);
  EXPECT_EQ(found.id, "t1");
  EXPECT_EQ(found.name, "Acme");
  EXPECT_EQ(found.domain, "acme");

  Lookup unknown = CheckTeam("nosuchteam");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.id, "");

  // There is one entry per lookup. The unknown team's request was still sent, to its own
  // subdomain, and the peer answered 404.
  json log = peer_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["host"], "acme." + ombrel::kServiceDomain);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["target"], "/api/team/lite");
  // A lookup comes before any credentials exist, so it carries neither a signature nor an access
  // token.
  EXPECT_EQ(log[0]["signature"], "not required");
  EXPECT_EQ(Header(log[0], "access-token"), "<absent>");
  EXPECT_EQ(log[1]["host"], "nosuchteam." + ombrel::kServiceDomain);
}

TEST_F(SignInTest, SubdomainThatIsNotOneLabelFailsWithoutARequest) {
  // None of these is a single host label: one has a path and query, one has a second label, one is
  // empty, one has a space and one has a port.
  for (const char* typed : {"evil.example/x?", "acme.other", "", "a b", "acme:8443"}) {
    Lookup lookup = CheckTeam(typed);
    EXPECT_FALSE(lookup.ok) << typed;
    // A code of -1 marks a call that never reached the service. After ten refused calls the peer's
    // log must still be empty.
    EXPECT_EQ(lookup.code, -1) << typed;
    Login login = SignIn("ann", "pa55", typed);
    EXPECT_FALSE(login.ok) << typed;
    EXPECT_EQ(login.token, nullptr);
  }
  EXPECT_TRUE(peer_->Log().empty());
}

// What the rest of the program needs of a found team is there, of its kind: otherwise the
// lookup failed, whatever the envelope said.
TEST_F(SignInTest, ATeamAnswerThatNamesNoTeamIsAFailure) {
  const json good = {{"_id", "t1"}, {"name", "Acme"}, {"domain", "acme"}};
  // with and without each copy the good team data with one field changed or removed, so every case
  // breaks exactly one thing.
  auto with = [&](const char* key, json value) {
    json data = good;
    data[key] = std::move(value);
    return data;
  };
  auto without = [&](const char* key) {
    json data = good;
    data.erase(key);
    return data;
  };
  const std::pair<const char*, json> cases[] = {
      {"no data", nullptr},
      {"data an array", json::array({good})},
      {"data a number", 7},
      {"id missing", without("_id")},
      {"id a number", with("_id", 42)},
      {"id empty", with("_id", "")},
      {"name a number", with("name", 3)},
      {"name null", with("name", nullptr)},
      {"domain missing", without("domain")},
      {"domain a number", with("domain", 8)},
      {"domain another host", with("domain", "evil.example/x")},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    json body = {{"code", 200}};
    // A null case leaves data out of the envelope entirely.
    if (!data.is_null()) body["data"] = data;
    peer_->Script({{"path", "/api/team/lite"}, {"body", body.dump()}});
    Lookup found = CheckTeam("acme");
    EXPECT_FALSE(found.ok);
    // Whatever is wrong with the data, the code is kCodeUnreadable instead of the envelope's 200,
    // and every text is empty.
    EXPECT_EQ(found.code, WebApi::kCodeUnreadable);
    EXPECT_EQ(found.id, "");
    EXPECT_EQ(found.name, "");
    EXPECT_EQ(found.domain, "");
  }
  // A final unscripted lookup succeeds, so no scripted answer was left over and the team itself is
  // sound.
  EXPECT_TRUE(CheckTeam("acme").ok);
}

// A sign-in is only a success with what the session cannot do without: the user's id, the
// token, the signing secret and the XMPP password, each a text.
TEST_F(SignInTest, ASignInAnswerWithoutAUsableTokenIsAFailure) {
  // This is the valid data that each case alters in a single field.
  const json good = {
      {"uid", "u1"}, {"token", "tk"}, {"secret", "s"}, {"imToken", "im"}, {"display_name", "Ann"}};
  auto with = [&](const char* key, json value) {
    json data = good;
    data[key] = std::move(value);
    return data;
  };
  const std::pair<const char*, json> cases[] = {
      {"no data", nullptr},
      {"data an array", json::array({good})},
      {"data a text", "u1"},
      {"token null", with("token", nullptr)},
      {"token a number", with("token", 12345)},
      {"token an array", with("token", json::array({"tk"}))},
      {"token empty", with("token", "")},
      {"uid null", with("uid", nullptr)},
      {"uid a number", with("uid", 1)},
      {"uid an array", with("uid", json::array({"u1"}))},
      {"secret an object", with("secret", json::object())},
      {"XMPP password false", with("imToken", false)},
  };
  // 201 is the code of a sign-in that still needs a first password. Both success codes must refuse
  // the same bad data, 24 runs in all.
  for (int code : {200, 201}) {
    for (const auto& [what, data] : cases) {
      SCOPED_TRACE(std::string(what) + ", code " + std::to_string(code));
      json body = {{"code", code}};
      if (!data.is_null()) body["data"] = data;
      peer_->Script({{"path", "/api/user/signin"}, {"body", body.dump()}});
      Login login = SignIn("ann", "pa55");
      EXPECT_FALSE(login.ok);
      EXPECT_EQ(login.code, WebApi::kCodeUnreadable);
      EXPECT_EQ(login.token, nullptr);
      EXPECT_EQ(login.user, nullptr);
    }
  }
  peer_->Script(
      {{"path", "/api/user/signin"}, {"body", json({{"code", 200}, {"data", good}}).dump()}});
  Login login = SignIn("ann", "pa55");
  ASSERT_TRUE(login.ok);
  EXPECT_STREQ(login.token->http_token(), "tk");
  EXPECT_EQ(login.user->display_name(), "Ann");
}

TEST_F(SignInTest, SignInReturnsTokenAndUserAndSendsOnlyTheHashedPassword) {
  Login login = SignIn("ann", "pa55");
  ASSERT_TRUE(login.ok);
  EXPECT_EQ(login.code, 200);
  ASSERT_NE(login.token, nullptr);
  ASSERT_NE(login.user, nullptr);
  EXPECT_STREQ(login.token->uid(), "u1");
  EXPECT_STRNE(login.token->http_token(), "");
  EXPECT_STRNE(login.token->secret(), "");
  EXPECT_EQ(login.user->display_name(), "Ann");
  EXPECT_STREQ(login.user->email(), "ann@acme.test");

  json log = peer_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signature"], "ok");
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/api/user/signin");
  // The peer receives the MD5 hex of the password and never the password itself. The expected text
  // fixes the key order as name, password, team_id.
  EXPECT_EQ(log[0]["body"],
            R"({"name":"ann","password":")" + ombrel::Md5::Hex("pa55") + R"(","team_id":"t1"})");
  // There is no access token before sign-in. The client identity headers come from the Auth setup.
  EXPECT_EQ(Header(log[0], "access-token"), "<absent>");
  EXPECT_EQ(Header(log[0], "device-id"), "device-1");
  EXPECT_EQ(Header(log[0], "client-version"), "3");
  EXPECT_EQ(Header(log[0], "store-from"), "store-1");
}

TEST_F(SignInTest, FailedSignInsCarryTheServiceCode) {
  // The service's own code comes back unchanged: 1001 for a wrong password, 1000 for an unknown
  // user.
  const std::tuple<const char*, const char*, int64_t> cases[] = {
      {"ann", "wrong", 1001},
      {"nobody", "pa55", 1000},
  };
  for (const auto& [name, password, code] : cases) {
    Login login = SignIn(name, password);
    EXPECT_FALSE(login.ok) << name;
    EXPECT_EQ(login.code, code) << name;
    EXPECT_EQ(login.token, nullptr);
    EXPECT_EQ(login.user, nullptr);
  }
}

TEST_F(SignInTest, FirstPasswordIsSetWithTheSessionToken) {
  Login first = SignIn("bob", "first");
  ASSERT_TRUE(first.ok);
  // The second user's sign-in succeeds with 201, the code that asks for a first password.
  EXPECT_EQ(first.code, 201);
  ASSERT_NE(first.token, nullptr);
  ASSERT_NE(first.user, nullptr);

  StartSession(first);
  auto [ok, code] = SetFirstPassword("n3w pass");
  EXPECT_TRUE(ok);
  EXPECT_EQ(code, 200);
  json log = peer_->Log();
  EXPECT_EQ(log.back()["method"], "PUT");
  EXPECT_EQ(log.back()["target"], "/api/user/password/init");
  EXPECT_EQ(log.back()["signature"], "ok");
  // The PUT carries the token from that sign-in, which StartSession installed.
  EXPECT_EQ(Header(log.back(), "access-token"), first.token->http_token());

  // Signing in with the new password gives 200, so the peer kept the password and no longer asks
  // for a first one.
  Login again = SignIn("bob", "n3w pass");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.code, 200);
}

TEST_F(SignInTest, SignOutEndsTheSession) {
  Login login = SignIn("ann", "pa55");
  ASSERT_TRUE(login.ok);
  StartSession(login);
  auto [ok, error] = Logout();
  EXPECT_TRUE(ok);
  EXPECT_EQ(error, "");
  EXPECT_EQ(peer_->Log().back()["signature"], "ok");

  // The service no longer knows the token.
  auto [ok_after, error_after] = Logout();
  EXPECT_FALSE(ok_after);
  // The peer revoked the token at the first sign-out, so the second sign-out with the same session
  // is refused with INVALID_INPUT.
  EXPECT_EQ(error_after, "INVALID_INPUT");
}

TEST_F(SignInTest, TeamRequestsWithoutASessionFailClearly) {
  // Makes sure no session is installed before the two team calls.
  ombrel::Director::ResetDefaultDirector(nullptr);
  auto [ok, error] = Logout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "no signed-in session");
  auto [set_ok, code] = SetFirstPassword("x");
  EXPECT_FALSE(set_ok);
  // Without a session neither call reaches the service. Logout reports a text, SetFirstPassword
  // reports the code 8013, and the log stays empty.
  EXPECT_EQ(code, 8013);
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(SignInTest, AuthKeepsOneInstanceAndTheLatestIdentity) {
  Auth* auth = Auth::SharedAuth();
  EXPECT_EQ(Auth::SharedAuth(), auth);
  // Resetting to the instance already held must neither free nor replace it.
  Auth::ResetSharedAuth(auth);  // the same instance again stays valid
  EXPECT_EQ(Auth::SharedAuth(), auth);
  Auth::ResetSharedAuth(nullptr);
  // After a reset to nullptr, SharedAuth hands out a new instance instead of null.
  EXPECT_NE(Auth::SharedAuth(), nullptr);

  Auth::SharedAuth()->Init("1", "first-device", "s");
  // The second Init replaces the first. The sign-in's headers show only the later identity, and
  // its signature still verifies.
  Auth::SharedAuth()->Init("4", "second-device", "s2");
  ASSERT_TRUE(SignIn("ann", "pa55").ok);
  json entry = peer_->Log().back();
  EXPECT_EQ(Header(entry, "device-id"), "second-device");
  EXPECT_EQ(Header(entry, "client-version"), "4");
  EXPECT_EQ(entry["signature"], "ok");
}

}  // namespace
