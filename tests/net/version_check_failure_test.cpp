// The version check, which the first window runs before any session, when the service cannot
// be reached or its certificate is refused: one callback with the failure and empty results.

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/web_api.h"
#include "tests/support/await.h"
#include "tests/support/peer_test.h"
#include "tests/support/refusing_port.h"

namespace {

using ombrel::WebApi;
using ombreltest::RefusingPort;

struct Version {
  bool ok = true;
  int64_t code = -2, version_code = -2;
  std::string version_name = "?", desc = "?";
  bool type_is_zero = true;
  int64_t type = -2;
  std::string path = "?", error;
  int calls = 0;
};

class VersionCheckFailureTest : public ombreltest::PeerTest {
 protected:
  // Resets the peer before each test, so scripts and request logs from an earlier test cannot leak
  // in; the empty-log check at the end of the first test relies on this.
  void SetUp() override { peer_->Reset(); }
  // Points the core back at the peer's normal port, because each case below redirects it to a
  // failing port.
  void TearDown() override { peer_->PointCoreAt(peer_->port()); }

  // Starts the version check, blocks until the first callback, then waits up to 30 seconds for the
  // HTTP client to go idle. Only after that wait does it return, so a late second callback is
  // already counted in calls.
  static Version Check() {
    auto result = std::make_shared<Version>();
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    WebApi::Api()->GetClientVersion([result, promise](bool ok, int64_t code, int64_t version_code,
                                                      const std::string& name,
                                                      const std::string& desc, bool zero,
                                                      int64_t type, const std::string& path,
                                                      const std::string& error) {
      *result = {ok, code, version_code, name, desc, zero, type, path, error, result->calls + 1};
      // The promise is fulfilled only on the first call, since a second set_value on a
      // std::promise throws. Any further calls still overwrite the fields and raise calls.
      if (result->calls == 1) promise->set_value();
    });
    ombreltest::Await(future);
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    // Returns a copy. The lambda's own shared_ptr keeps the Version alive for any callback that
    // comes after this returns.
    return *result;
  }
};

TEST_F(VersionCheckFailureTest, AnUnreachableOrUntrustedServiceEndsInOneFailureWithEmptyResults) {
  RefusingPort refusing;
  // Each port fails before any HTTP status exists: either the TCP connection is refused, or the
  // TLS handshake is rejected for one of three certificate reasons.
  const struct {
    const char* what;
    int port;
  } cases[] = {
      {"connection refused", refusing.port()},
      {"certificate from another CA", peer_->port_other_ca()},
      {"expired certificate", peer_->port_expired()},
      {"certificate for another host", peer_->port_wrong_host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->PointCoreAt(c.port, 10);
    const Version v = Check();
    EXPECT_EQ(v.calls, 1);
    EXPECT_FALSE(v.ok);
    // The test file's Version struct starts code at -2, so -1 here proves the callback set it.
    EXPECT_EQ(v.code, -1) << "the transport's code for no HTTP status";
    EXPECT_NE(v.error, "");
    EXPECT_EQ(v.version_code, 0);
    EXPECT_EQ(v.version_name, "");
    EXPECT_EQ(v.desc, "");
    // type_is_zero is false even though type is 0, so on failure the flag does not follow from
    // type.
    EXPECT_FALSE(v.type_is_zero);
    EXPECT_EQ(v.type, 0);
    EXPECT_EQ(v.path, "");
  }
  // None of them reached the service's application.
  EXPECT_TRUE(peer_->Log().empty());
}

// Here the request does reach the service. It either gets a 503, or the connection is dropped
// before any response.
TEST_F(VersionCheckFailureTest, AnErrorStatusOrACutConnectionIsAFailureWithItsCode) {
  for (const nlohmann::json& rule : {nlohmann::json{{"status", 503}, {"body", "busy"}},
                                     nlohmann::json{{"drop", "before_response"}}}) {
    SCOPED_TRACE(rule.dump());
    ScriptNext("GET", "/api/mobile/version/check", rule);
    const Version v = Check();
    EXPECT_EQ(v.calls, 1);
    EXPECT_FALSE(v.ok);
    // For the 503 rule the code carries that HTTP status, and for the dropped connection it is -1,
    // the same value as the transport failures above.
    EXPECT_EQ(v.code, rule.contains("status") ? 503 : -1);
    EXPECT_NE(v.error, "");
    EXPECT_EQ(v.version_code, 0);
    EXPECT_FALSE(v.type_is_zero);
  }
}

}  // namespace
