// The fake Web API service checked from the outside: requests signed here, by the rules the
// client follows, must pass its checks, and each broken rule must be refused with the code
// the service gives.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "core/util/md5.h"
#include "tests/support/webapi_peer.h"

namespace ombreltest {
namespace {

using nlohmann::json;

struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  json envelope;  // the body parsed; discarded when it is not JSON
};

// curl write callback: appends each received chunk to the std::string given as CURLOPT_WRITEDATA
// and returns the full byte count, since any other return value makes curl abort the transfer with
// a write error.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request routed and trusted the way the harness set the core up.
Reply Fetch(const std::string& method, const std::string& url,
            const std::vector<std::string>& header_lines = {}, const std::string& body = "",
            long timeout_seconds = 20) {
  // Options are read on every call, so a change made through TransportConfig (PointCoreAt, Set,
  // Reset) takes effect on the very next Fetch.
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  CURL* curl = curl_easy_init();
  curl_slist* connect_to = nullptr;
  for (const std::string& entry : options.connect_to) {
    connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  // Verification stays on; only the configured CA is added, which is what lets the bad-certificate
  // listeners fail with CURLE_PEER_FAILED_VERIFICATION.
  curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // "*" bypasses any proxy set in the environment, so requests reach the rerouted address
  // directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Fetch also runs on worker threads in the hold test; without NOSIGNAL curl may use signals for
  // its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // A GET gets no POSTFIELDS, because setting them would send a body; for other verbs the body is
  // sent and CUSTOMREQUEST below replaces the POST verb, so a PUT still carries the body.
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size sends exactly body.size() bytes instead of a length found by strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A failed transfer is kept in rc rather than returned early; the status is still read and stays
  // 0 when no response line arrived.
  reply.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  // The lists are freed only after curl_easy_cleanup, since the handle refers to them until then.
  curl_slist_free_all(connect_to);
  curl_slist_free_all(headers);
  // With exceptions off, a body that is not JSON, including an empty one, yields a discarded
  // value, so a comparison with an expected envelope fails instead of throwing.
  reply.envelope = json::parse(reply.body, nullptr, false);
  return reply;
}

std::string TeamUrl(const std::string& subdomain, const std::string& path) {
  return "https://" + subdomain + "." + ombrel::kServiceDomain + path;
}

// Hex MD5 of the text, used both as the password digest sent in bodies and as the input to Shorten
// for signatures.
std::string Md5Hex(const std::string& text) {
  ombrel::Md5 md5;
  md5.Update(text.data(), text.size());
  md5.Finalize();
  return md5.HexDigest();
}

// Takes the characters at positions 1, 11, 5, 6, 23, 19, 17 and 9, in that order, to build an
// 8-character signature; the input must be at least 24 characters long, which a 32-character MD5
// hex digest always is.
std::string Shorten(const std::string& hex) {
  std::string out;
  for (int position : {1, 11, 5, 6, 23, 19, 17, 9}) out += hex[position];
  return out;
}

// The client identity that goes out both as headers and inside the signed text; tests spoil one
// field (app_key, app_secret) to break the signature.
struct Identity {
  std::string app_key = ombrel::kAppKey;
  std::string app_secret = ombrel::kAppSecret;
  std::string client_version = "2";
  std::string api_version = "1";
  std::string device_id = "d1";
  std::string store = "s";
};

// Whole seconds since the epoch; the peer refuses stamps about eleven minutes or more away from
// its clock (700 s old and 660 s either way are refused below).
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The header names are the same keys that SignedParameters signs; the caller appends the signature
// header last.
std::vector<std::string> IdentityHeaders(const Identity& id, int64_t timestamp) {
  return {"Content-type:application/json",
          "app-key:" + id.app_key,
          "client-version:" + id.client_version,
          "device-id:" + id.device_id,
          "store-from:" + id.store,
          "timestamp:" + std::to_string(timestamp),
          "version:" + id.api_version};
}

// Keys in alphabetical order as key=value joined by '&', then the app secret as a bare last
// segment; with the defaults and timestamp 100 this is
// "app-key=<key>&client-version=2&device-id=d1&store-from=s&timestamp=100&version=1&<secret>".
std::string SignedParameters(const Identity& id, int64_t timestamp) {
  return "app-key=" + id.app_key + "&client-version=" + id.client_version +
         "&device-id=" + id.device_id + "&store-from=" + id.store +
         "&timestamp=" + std::to_string(timestamp) + "&version=" + id.api_version + "&" +
         id.app_secret;
}

// Sign-in signs "POST&" plus the identity string only, because no access token or session secret
// exists yet; the default timestamp is taken anew on each call.
Reply SignIn(const std::string& name, const std::string& password_hash, const std::string& team_id,
             const Identity& id = Identity(), int64_t timestamp = Now()) {
  std::vector<std::string> headers = IdentityHeaders(id, timestamp);
  headers.push_back("signature:" + Shorten(Md5Hex("POST&" + SignedParameters(id, timestamp))));
  // The password field carries the caller's value as given; the tests pass an MD5 digest, and a
  // clear password is refused with 1001.
  json body = {{"name", name}, {"password", password_hash}, {"team_id", team_id}};
  return Fetch("POST", TeamUrl("acme", "/api/user/signin"), headers, body.dump());
}

// A team request; every part of its signing can be spoiled on purpose.
struct TeamCall {
  // method is the verb sent and signed_method the verb written into the signature, kept apart so a
  // case can sign one verb and send another.
  std::string method = "GET";
  std::string signed_method = "GET";
  std::string subdomain = "acme";
  std::string path = "/api/team/permission";
  std::string token;
  std::string secret;
  // When false, the access-token header is left out, but the token still appears in the signed
  // text.
  bool send_token = true;
  // Stamped when the call is built, so every copy made from one TeamCall keeps the same timestamp.
  int64_t timestamp = Now();
  Identity id;
  std::string body;

  Reply Send() const {
    std::vector<std::string> headers = IdentityHeaders(id, timestamp);
    if (send_token) headers.push_back("access-token:" + token);
    // Layout: "<signed_method>&access-token=<token>&<identity string>&<app secret>&<session
    // secret>"; neither the path nor the body is covered, so changing either keeps the signature
    // valid.
    const std::string text = signed_method + "&access-token=" + token + "&" +
                             SignedParameters(id, timestamp) + "&" + secret;
    headers.push_back("signature:" + Shorten(Md5Hex(text)));
    return Fetch(method, TeamUrl(subdomain, path), headers, body);
  }
};

// Each test gets a fresh peer loaded with team t1 (domain acme, permission 7) and team t2, plus
// user ann and user bob, who must still set a first password.
class WebApiPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetState(json::parse(R"({
      "teams": [{"id": "t1", "name": "Acme", "domain": "acme", "permission": 7},
                {"id": "t2", "name": "Other", "domain": "other"}],
      "users": [{"team_id": "t1", "name": "ann", "password": "ann pw", "uid": "u1",
                 "display_name": "Ann"},
                {"team_id": "t1", "name": "bob", "password": "bob pw", "uid": "u2",
                 "first_password_required": true}]})"));
  }

  // Verdict the peer recorded for the most recent logged request; the log must hold at least one
  // entry.
  std::string LastVerdict() { return peer_.Log().back().at("signature").get<std::string>(); }

  WebApiPeer peer_;
};

TEST_F(WebApiPeerTest, SignedSignInOpensASessionThatSignedTeamRequestsUseUntilSignOut) {
  // An unsigned endpoint answers a request without any identity headers, and its log entry gets
  // the verdict "not required".
  Reply lite = Fetch("GET", TeamUrl("acme", "/api/team/lite"), {"Content-type:application/json"});
  ASSERT_EQ(lite.rc, CURLE_OK);
  EXPECT_EQ(lite.envelope, json::parse(R"({"code":200,"data":{"_id":"t1","name":"Acme",
                                                             "domain":"acme"}})"));

  Reply signin = SignIn("ann", Md5Hex("ann pw"), "t1");
  ASSERT_EQ(signin.envelope.value("code", 0), 200) << signin.body;
  const json& data = signin.envelope.at("data");
  EXPECT_EQ(data.at("uid"), "u1");
  EXPECT_EQ(data.at("display_name"), "Ann");
  EXPECT_EQ(data.at("is_deleted"), 0);

  TeamCall call;
  call.token = data.at("token").get<std::string>();
  call.secret = data.at("secret").get<std::string>();
  EXPECT_EQ(call.Send().envelope, json::parse(R"({"code":200,"data":7})"));

  // The copy keeps the session token, secret and timestamp, so only the verb and path change.
  TeamCall signout = call;
  signout.method = signout.signed_method = "POST";
  signout.path = "/api/user/signout";
  EXPECT_EQ(signout.Send().envelope, json::parse(R"({"code":200,"data":{}})"));
  // After sign-out the same token is unknown, so the request is refused with code 401.
  EXPECT_EQ(call.Send().envelope.value("code", 0), 401);

  json log = peer_.Log();
  // Five entries: lite, sign-in, permission, sign-out and the refused permission request, in that
  // order.
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::string> verdicts;
  for (const json& entry : log) verdicts.push_back(entry.at("signature").get<std::string>());
  EXPECT_EQ(verdicts, (std::vector<std::string>{"not required", "ok", "ok", "ok",
                                                "failed: unknown access-token"}));
  // The sign-in is logged as it went over the wire.
  EXPECT_EQ(log[1].at("host"), "acme." + ombrel::kServiceDomain);
  EXPECT_EQ(log[1].at("body"),
            json({{"name", "ann"}, {"password", Md5Hex("ann pw")}, {"team_id", "t1"}}).dump());
  // Headers are logged as [name, value] pairs with the name's case as sent.
  EXPECT_NE(std::find(log[1].at("headers").begin(), log[1].at("headers").end(),
                      json::array({"Content-type", "application/json"})),
            log[1].at("headers").end());
}

TEST_F(WebApiPeerTest, SignInAnswersByUserTeamAndPasswordDigest) {
  struct Case {
    const char* what;
    std::string name, password_hash, team_id;
    int code;
  } cases[] = {
      {"right password", "ann", Md5Hex("ann pw"), "t1", 200},
      {"first password still to be set", "bob", Md5Hex("bob pw"), "t1", 201},
      {"wrong password", "ann", Md5Hex("other"), "t1", 1001},
      {"password sent in clear", "ann", "ann pw", "t1", 1001},
      {"unknown user", "zed", Md5Hex("ann pw"), "t1", 1000},
      {"user of another team id", "ann", Md5Hex("ann pw"), "t2", 1000},
  };
  // Every case is signed correctly, so each verdict is "ok" even when the sign-in is refused; only
  // the code tells the cases apart (201 first password pending, 1001 bad password, 1000 unknown
  // user for that team).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = SignIn(c.name, c.password_hash, c.team_id);
    EXPECT_EQ(reply.envelope.value("code", 0), c.code) << reply.body;
    EXPECT_EQ(LastVerdict(), "ok");
  }

  Identity forged;
  forged.app_secret = "not the secret";
  EXPECT_EQ(SignIn("ann", Md5Hex("ann pw"), "t1", forged).envelope.value("code", 0), 1004);
  // rfind(prefix, 0) == 0 checks that the verdict starts with the prefix, leaving room for detail
  // after it.
  EXPECT_EQ(LastVerdict().rfind("failed: signature mismatch", 0), 0u) << LastVerdict();
  // A stamp 700 seconds old is refused as stale, with the same code 1004 as a bad signature.
  EXPECT_EQ(
      SignIn("ann", Md5Hex("ann pw"), "t1", Identity(), Now() - 700).envelope.value("code", 0),
      1004);
  EXPECT_EQ(LastVerdict().rfind("failed: stale timestamp", 0), 0u) << LastVerdict();
}

TEST_F(WebApiPeerTest, TeamRequestsThatBreakASigningRuleAreRefused) {
  // The session is opened straight on the peer, so these cases do not depend on sign-in.
  const WebApiPeer::Session session = peer_.OpenSession("u1", "t1");
  TeamCall good;
  good.token = session.token;
  good.secret = session.secret;

  struct Case {
    const char* what;
    TeamCall call;
    int code;
  };
  std::vector<Case> cases = {{"all rules kept", good, 200}};
  // Each case is a copy of good with one change applied, so exactly one rule is broken per case
  // and all of them share good's timestamp.
  auto add = [&](const char* what, int code, auto spoil) {
    TeamCall call = good;
    spoil(call);
    cases.push_back({what, call, code});
  };
  add("signed with another secret", 1004, [](TeamCall& c) { c.secret = "ff" + c.secret; });
  add("signed as another method", 1004, [](TeamCall& c) { c.signed_method = "POST"; });
  add("timestamp eleven minutes old", 1004, [](TeamCall& c) { c.timestamp -= 660; });
  add("timestamp eleven minutes ahead", 1004, [](TeamCall& c) { c.timestamp += 660; });
  add("unknown application key", 1004, [](TeamCall& c) { c.id.app_key = "0123"; });
  add("no access token", 401, [](TeamCall& c) { c.send_token = false; });
  add("unknown access token", 401, [](TeamCall& c) { c.token = "feed"; });
  // The token belongs to a t1 session, so sending it to the other team's host is refused as
  // unauthorized, not as a bad signature.
  add("token of another team's host", 401, [](TeamCall& c) { c.subdomain = "other"; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = c.call.Send();
    ASSERT_EQ(reply.rc, CURLE_OK);
    // Refusals still come with HTTP 200; the outcome is carried only by the envelope's code.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.envelope.value("code", 0), c.code) << reply.body;
    const std::string verdict = LastVerdict();
    if (c.code == 200) {
      EXPECT_EQ(verdict, "ok");
    } else {
      EXPECT_EQ(verdict.rfind("failed: ", 0), 0u) << verdict;
    }
  }
}

TEST_F(WebApiPeerTest, FirstPasswordIsSetThroughASignedPut) {
  // Code 201 still hands out a token and secret, which the PUT below signs with.
  Reply first = SignIn("bob", Md5Hex("bob pw"), "t1");
  ASSERT_EQ(first.envelope.value("code", 0), 201) << first.body;
  TeamCall put;
  put.method = put.signed_method = "PUT";
  put.path = "/api/user/password/init";
  put.token = first.envelope.at("data").at("token").get<std::string>();
  put.secret = first.envelope.at("data").at("secret").get<std::string>();
  // The body is not signed; the peer still wants a digest, not the password itself.
  put.body = json({{"password", "new pw"}}).dump();
  // A clear password in the body is refused with 401 even though the signature is valid.
  EXPECT_EQ(put.Send().envelope.value("code", 0), 401);
  put.body = json({{"password", Md5Hex("new pw")}}).dump();
  EXPECT_EQ(put.Send().envelope.value("code", 0), 200);

  // Once the first password is set, the old one fails and the new digest signs in.
  EXPECT_EQ(SignIn("bob", Md5Hex("bob pw"), "t1").envelope.value("code", 0), 1001);
  EXPECT_EQ(SignIn("bob", Md5Hex("new pw"), "t1").envelope.value("code", 0), 200);
}

TEST_F(WebApiPeerTest, UnsignedEndpointsAnswerPlainRequestsAndRefuseSignedOnes) {
  const std::string root = "https://" + ombrel::kServiceDomain;
  Reply version = Fetch("GET", root + "/api/mobile/version/check?type=windows");
  EXPECT_EQ(version.envelope.value("code", 0), 200);
  EXPECT_EQ(version.envelope.at("data").value("version_name", ""), "1.0.3");
  EXPECT_EQ(LastVerdict(), "not required");

  // Sent with no headers at all; both the bare domain and a team host accept it.
  const std::string sms = json({{"mobile", "5550100"}, {"type", 1}}).dump();
  EXPECT_EQ(Fetch("POST", root + "/api/sms/security/code/send", {}, sms).envelope.value("code", 0),
            200);
  EXPECT_EQ(Fetch("POST", TeamUrl("acme", "/api/sms/security/code/send"), {}, sms)
                .envelope.value("code", 0),
            200);

  EXPECT_EQ(Fetch("GET", TeamUrl("nowhere", "/api/team/lite")).envelope.value("code", 0), 404);
  // An unsigned endpoint refuses a request that carries an access token, with code 1004.
  Reply tokened = Fetch("GET", TeamUrl("acme", "/api/team/lite"), {"access-token:abc"});
  EXPECT_EQ(tokened.envelope.value("code", 0), 1004);
  EXPECT_EQ(LastVerdict(), "failed: unexpected header access-token");
}

TEST_F(WebApiPeerTest, ListenersWithBadCertificatesFailVerification) {
  // Each listener presents a certificate the configured CA cannot verify (signed by another CA,
  // expired, or for the wrong host name); PointCoreAt reroutes the transport, which the next Fetch
  // reads.
  for (int port : {peer_.port_other_ca(), peer_.port_expired(), peer_.port_wrong_host()}) {
    peer_.PointCoreAt(port);
    EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).rc, CURLE_PEER_FAILED_VERIFICATION)
        << "port " << port;
  }
  // Rerouting back to the main listener shows the same request succeeds again.
  peer_.PointCoreAt(peer_.port());
  EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).envelope.value("code", 0), 200);
}

TEST_F(WebApiPeerTest, ScriptedAnswersComeFirstUntilTheirUsesRunOut) {
  // Without "times" the rule answers once, so the second lite request gets the peer's own answer.
  peer_.Script({{"method", "GET"}, {"path", "/api/team/lite"}, {"status", 500}, {"body", "oops"}});
  // "times": 0 lets the rule answer without limit, as the two scripted checks below show.
  peer_.Script({{"path", "/api/mobile/version/check?type=windows"},
                {"host", ombrel::kServiceDomain},
                {"body", "not json"},
                {"times", 0}});

  Reply scripted = Fetch("GET", TeamUrl("acme", "/api/team/lite"));
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.body, "oops");
  EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).envelope.value("code", 0), 200);

  const std::string check = "https://" + ombrel::kServiceDomain + "/api/mobile/version/check";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch("GET", check + "?type=windows").body, "not json");
  // The rule names a query, so the bare path is not its to answer.
  EXPECT_EQ(Fetch("GET", check).envelope.value("code", 0), 401);
  // Scripted answers are logged like real ones: two lite requests, two scripted checks and the
  // bare check.
  EXPECT_EQ(peer_.Log().size(), 5u);

  // Reset drops scripts, state and log; with no teams left, acme's lite request gets code 404.
  peer_.Reset();
  EXPECT_EQ(Fetch("GET", check + "?type=windows").envelope.value("code", 0), 200);
  EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).envelope.value("code", 0), 404);
  EXPECT_EQ(peer_.Log().size(), 2u);
}

TEST_F(WebApiPeerTest, DroppedConnectionsFailTheTransferAndAreStillLogged) {
  peer_.Script({{"path", "/api/team/lite"}, {"drop", "before_response"}});
  // The mid-body drop sends the status line and part of a 100000-byte body before closing.
  peer_.Script({{"path", "/api/team/permission"}, {"drop", "mid_body"}, {"body_size", 100000}});
  EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).rc, CURLE_GOT_NOTHING);
  Reply cut = Fetch("GET", TeamUrl("acme", "/api/team/permission"));
  // Headers arrived, so the status is 200, but the short body makes curl report
  // CURLE_PARTIAL_FILE.
  EXPECT_EQ(cut.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.status, 200);
  EXPECT_LT(cut.body.size(), 100000u);
  EXPECT_EQ(peer_.Log().size(), 2u);
}

TEST_F(WebApiPeerTest, AHeldAnswerWaitsForItsReleaseAndHoldsOnlyItsOwnRequest) {
  const std::string lite = TeamUrl("acme", "/api/team/lite");
  peer_.Script({{"path", "/api/team/lite"}, {"hold", "lite"}, {"body", "held"}, {"times", 0}});
  // Nothing is parked yet, so waiting 1 ms for one parked request times out.
  EXPECT_FALSE(peer_.WaitParked("lite", 1, std::chrono::milliseconds(1)));
  Reply held;
  std::thread waiting([&] { held = Fetch("GET", lite); });
  // Waits for the worker's request to park at the "lite" gate; the result is checked only after
  // join, so a failing ASSERT cannot leave the thread joinable.
  const bool parked = peer_.WaitParked("lite");
  EXPECT_EQ(peer_.Log().size(), 1u) << "a held request is logged before it waits";

  // Were the hold to block the server, this would not be answered.
  const std::string root = "https://" + ombrel::kServiceDomain;
  Reply other = Fetch("GET", root + "/api/mobile/version/check?type=windows");
  EXPECT_EQ(other.envelope.value("code", 0), 200);
  // Safe to read here because the worker writes held only when Fetch returns, which cannot happen
  // before Release.
  EXPECT_TRUE(held.body.empty());
  peer_.Release("lite");
  waiting.join();
  ASSERT_TRUE(parked);
  EXPECT_EQ(held.rc, CURLE_OK);
  EXPECT_EQ(held.body, "held");

  // An open gate lets later answers through at once; Hold closes it again, and a reset
  // opens every gate.
  EXPECT_EQ(Fetch("GET", lite).body, "held");
  // Hold closes the gate again, so the next matching request parks.
  peer_.Hold("lite");
  Reply again;
  std::thread second([&] { again = Fetch("GET", lite); });
  EXPECT_TRUE(peer_.WaitParked("lite"));
  // Reset opens the gate; the parked request still gets the scripted "held" answer it had matched.
  peer_.Reset();
  second.join();
  EXPECT_EQ(again.body, "held");
}

TEST_F(WebApiPeerTest, ControlRefusesMalformedInput) {
  // Each malformed control call throws std::runtime_error, and none of them is added to the
  // request log.
  EXPECT_THROW(peer_.Script({{"path", "/x"}, {"drop", "sometimes"}}), std::runtime_error);
  EXPECT_THROW(peer_.SetState({{"team", json::array()}}), std::runtime_error);
  EXPECT_THROW(peer_.Control("POST", "/_peer/nothing"), std::runtime_error);
  EXPECT_THROW(peer_.Script({{"path", "/x"}, {"hold", 1}}), std::runtime_error);
  EXPECT_THROW(peer_.Control("POST", "/_peer/release", {{"name", 1}}), std::runtime_error);
  // A body that is not JSON is the client's fault, not the server's end.
  Reply garbled = Fetch("POST", TeamUrl("acme", "/api/user/signin"), {}, "{\"name\":");
  // A truncated JSON body still gets a complete HTTP reply, and it is the only logged request.
  EXPECT_EQ(garbled.rc, CURLE_OK);
  EXPECT_EQ(peer_.Log().size(), 1u);
}

TEST(WebApiPeerLifetime, StoppingThePeerClosesItsPortAndResetsTheTransport) {
  int port = 0;
  {
    // Constructing the peer points the transport at its own port and CA file; destroying it clears
    // connect_to.
    WebApiPeer peer;
    port = peer.port();
    EXPECT_EQ(ombrel::TransportConfig::Get().connect_to,
              std::vector<std::string>{"::127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(ombrel::TransportConfig::Get().ca_file, peer.ca_file());
  }
  EXPECT_TRUE(ombrel::TransportConfig::Get().connect_to.empty());
  // Routing by hand to the old port with a 10-second limit shows nothing listens there any more;
  // Reset afterwards leaves the transport at its defaults.
  ombrel::TransportOptions options;
  options.connect_to = {"::127.0.0.1:" + std::to_string(port)};
  options.timeout_seconds = options.connect_timeout_seconds = 10;
  ombrel::TransportConfig::Set(options);
  EXPECT_EQ(Fetch("GET", TeamUrl("acme", "/api/team/lite")).rc, CURLE_COULDNT_CONNECT);
  ombrel::TransportConfig::Reset();
}

}  // namespace
}  // namespace ombreltest
