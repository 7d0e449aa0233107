// The shape every endpoint shares, seen through the miscellaneous endpoints: the envelope,
// error names, transport failures and the unsigned root requests.
#include <future>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/http_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/peer_test.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using ombrel::WebApi;
using ombreltest::Await;

// Collects the three values GetPermisson hands to its callback, so a test can compare them after
// the wait.
struct Permission {
  bool ok;
  std::string error;
  int64_t mask;
};

// Holds every argument of the GetClientVersion callback in the order they arrive.
struct Version {
  bool ok;
  int64_t code, version_code;
  std::string version_name, desc;
  bool type_is_zero;
  int64_t type;
  std::string path, error;
};

class WebApiTest : public ombreltest::PeerTest {
 protected:
  // Starts a session whose cache lives in the temporary directory. The peer state makes
  // /api/team/permission answer with mask 16386, which the first test reads back.
  void SetUp() override { StartSession(cache_.path().string(), {{"permission", 16386}}); }

  // Clearing the default Director ends the session, so each test starts from none.
  void TearDown() override { ombrel::Director::ResetDefaultDirector(nullptr); }

  // Each helper below fulfils its promise inside the callback and blocks on the future. A second
  // callback for the same request would make set_value throw.
  Permission GetPermission() {
    auto promise = std::make_shared<std::promise<Permission>>();
    auto future = promise->get_future();
    WebApi::Api()->GetPermisson([promise](bool ok, const std::string& error, int64_t mask) {
      promise->set_value({ok, error, mask});
    });
    return Await(future);
  }

  Version GetVersion() {
    auto promise = std::make_shared<std::promise<Version>>();
    auto future = promise->get_future();
    WebApi::Api()->GetClientVersion([promise](bool ok, int64_t code, int64_t version_code,
                                              const std::string& name, const std::string& desc,
                                              bool zero, int64_t type, const std::string& path,
                                              const std::string& error) {
      promise->set_value({ok, code, version_code, name, desc, zero, type, path, error});
    });
    return Await(future);
  }

  // The mobile number is fixed, and only the SMS type varies between calls.
  std::pair<bool, std::string> SendSms(ombrel::SendSmsType type) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    WebApi::Api()->PostSendSmsSecurityCode("13800000000", type,
                                           [promise](bool ok, const std::string& error) {
                                             promise->set_value({ok, error});
                                           });
    return Await(future);
  }

  ombreltest::TempDir cache_;
};

// Team requests go to the team's subdomain ("acme." before the service domain) and are signed. The
// peer logs the signature as "ok" when it verifies.
TEST_F(WebApiTest, SignedTeamRequestReadsTheEnvelope) {
  EXPECT_EQ(ombrel::HttpUtils::SharedUtils()->BaseUrlForCurrentTeam(),
            "https://acme." + ombrel::kServiceDomain);
  Permission p = GetPermission();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.mask, 16386);
  json log = peer_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], "acme." + ombrel::kServiceDomain);
  EXPECT_EQ(log[0]["target"], "/api/team/permission");
  EXPECT_EQ(log[0]["signature"], "ok");
}

TEST_F(WebApiTest, UnusualAnswersEndInTheCallback) {
  // Every failure leaves mask at -1. A code sent as the string "200" is not success. A success
  // with missing or string data gives mask 0, not 7. 8589934592 is 2^33, so it shows the mask is
  // kept as 64 bits. Known code 1005 maps to a name, while unknown 4242 becomes "UNKNOWN ERROR
  // 4242". A 500 status fails even with a success envelope.
  const std::tuple<json, bool, std::string, int64_t> cases[] = {
      // rule, ok, error, mask
      {{{"body", "<html>not json</html>"}}, false, "UNKNOWN ERROR 0", -1},
      {{{"body", R"({"data":5})"}}, false, "UNKNOWN ERROR 0", -1},
      {{{"body", R"({"code":"200","data":5})"}}, false, "UNKNOWN ERROR 0", -1},
      {{{"body", R"({"code":200})"}}, true, "", 0},
      {{{"body", R"({"code":200,"data":"7"})"}}, true, "", 0},
      {{{"body", R"({"code":200,"data":8589934592})"}}, true, "", 8589934592},
      {{{"body", R"({"code":1005})"}}, false, "PERMISSION_DENIED", -1},
      {{{"body", R"({"code":4242})"}}, false, "UNKNOWN ERROR 4242", -1},
      {{{"body_size", 6 * 1024 * 1024}}, false, "UNKNOWN ERROR 0", -1},
      // Nested far deeper than any answer: printing it back would exhaust the stack.
      {{{"body",
         R"({"code":200,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}},
       false,
       "UNKNOWN ERROR 0",
       -1},
      {{{"status", 500}, {"body", R"({"code":200,"data":1})"}}, false, "HTTP status 500", -1},
  };
  for (const auto& [rule, ok, error, mask] : cases) {
    ScriptNext("GET", "/api/team/permission", rule);
    Permission p = GetPermission();
    // The dump is cut to 80 characters because the nested case's JSON is over 200000 characters
    // long.
    EXPECT_EQ(p.ok, ok) << rule.dump().substr(0, 80);
    EXPECT_EQ(p.error, error) << rule.dump().substr(0, 80);
    EXPECT_EQ(p.mask, mask) << rule.dump().substr(0, 80);
  }
}

TEST_F(WebApiTest, BrokenTransfersEndInTheCallbackWithAnErrorText) {
  // These three transfers break off or overflow: a drop before any response, a drop partway
  // through a 100000-byte body, and a 17 MiB body. The 6 MiB body above gives "UNKNOWN ERROR 0",
  // but here only a non-empty error text is required.
  const json cases[] = {
      {{"drop", "before_response"}},
      {{"drop", "mid_body"}, {"body", std::string(100000, 'x')}},
      {{"body_size", 17 * 1024 * 1024}},
  };
  for (const json& rule : cases) {
    ScriptNext("GET", "/api/team/permission", rule);
    Permission p = GetPermission();
    EXPECT_FALSE(p.ok) << rule.dump().substr(0, 80);
    EXPECT_NE(p.error, "") << rule.dump().substr(0, 80);
    EXPECT_EQ(p.mask, -1);
  }
}

// The version check goes to the bare service domain with ?type=windows, unsigned. On success, code
// is 200.
TEST_F(WebApiTest, ClientVersionComesFromTheServiceRoot) {
  peer_->SetState({{"version",
                    {{"version_code", 4},
                     {"version_name", "1.0.4"},
                     {"desc", "new"},
                     {"type", 0},
                     {"path", "https://dl/x"}}}});
  Version v = GetVersion();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.code, 200);
  EXPECT_EQ(v.version_code, 4);
  EXPECT_EQ(v.version_name, "1.0.4");
  EXPECT_EQ(v.desc, "new");
  EXPECT_TRUE(v.type_is_zero);
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.path, "https://dl/x");

  // A type of 2 turns type_is_zero false, so on success the flag tracks whether type is 0.
  peer_->SetState({{"version", {{"version_code", 5}, {"type", 2}}}});
  v = GetVersion();
  EXPECT_FALSE(v.type_is_zero);
  EXPECT_EQ(v.type, 2);

  json log = peer_->Log();
  // The log accumulates over the test, so log[0] is the first version request.
  EXPECT_EQ(log[0]["host"], ombrel::kServiceDomain);
  EXPECT_EQ(log[0]["target"], "/api/mobile/version/check?type=windows");
  EXPECT_EQ(log[0]["signature"], "not required");

  // The envelope code 1004 comes back as code itself and is named SIGNATURE_ERROR. version_code
  // stays 0.
  peer_->Script(
      {{"method", "GET"}, {"path", "/api/mobile/version/check"}, {"body", R"({"code":1004})"}});
  v = GetVersion();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.code, 1004);
  EXPECT_EQ(v.error, "SIGNATURE_ERROR");
  EXPECT_EQ(v.version_code, 0);
}

TEST_F(WebApiTest, SmsCodeGoesUnsignedToTheRootOrTheTeam) {
  // The sign-up type goes to the root domain, and type 2 goes to the team subdomain. The body
  // further down shows sign-up serialised as 1.
  EXPECT_EQ(SendSms(ombrel::kSendSmsTypeSignUp), std::make_pair(true, std::string()));
  EXPECT_EQ(SendSms(static_cast<ombrel::SendSmsType>(2)), std::make_pair(true, std::string()));
  json log = peer_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["host"], ombrel::kServiceDomain);
  EXPECT_EQ(log[1]["host"], "acme." + ombrel::kServiceDomain);
  for (const json& entry : log) {
    EXPECT_EQ(entry["target"], "/api/sms/security/code/send");
    // The entry's address tells which of the two logged requests this is, and so which type number
    // its body must carry.
    EXPECT_EQ(entry["body"], R"({"mobile":"13800000000","type":)" +
                                 std::string(&entry == &log[0] ? "1" : "2") + "}");
    std::vector<std::string> names;
    for (const auto& h : entry["headers"]) names.push_back(h[0]);
    // Only these four headers, in this order, are sent, so the SMS request carries no signature
    // headers.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "Accept", "Content-type", "Content-Length"}));
  }
}

}  // namespace
