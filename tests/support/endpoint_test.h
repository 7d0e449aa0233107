#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/support/peer_test.h"
#include "tests/support/temp_dir.h"

namespace ombreltest {

// What a callback reported: the outcome, and its results written as JSON so that tables can
// compare them.
struct JsonOutcome {
  bool ok = false;
  std::string error;
  nlohmann::json result;
  bool on_worker_thread = false;
};

inline JsonOutcome MakeOutcome(bool ok, const std::string& error, nlohmann::json result) {
  JsonOutcome o;
  o.ok = ok;
  o.error = error;
  o.result = std::move(result);
  return o;
}

// Base of the endpoint suites: every test starts with a fresh fake service and u1 signed in
// there, and runs calls whose callbacks report an Outcome (see PeerTest::RunOnce).
template <typename Outcome>
class EndpointTest : public PeerTest {
 protected:
  void SetUp() override { StartSession(cache_.path().string()); }
  void TearDown() override { EndSession(); }

  static Outcome Run(const std::function<void(std::function<void(Outcome)>)>& call) {
    return RunOnce<Outcome>(call);
  }

  // Runs the call of each RequestCase and checks the one request it sent to host.
  template <typename RequestCases>
  static void ExpectRequests(const RequestCases& cases, const std::string& host) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      peer_->ClearLog();
      Run(c.call);
      ASSERT_NO_FATAL_FAILURE(ExpectOneRequest(c.method, host, c.target, c.body));
    }
  }

  // For each (body, result) case: the next request for method and path is answered with body,
  // and call must succeed with result (for an Outcome with a result member).
  template <typename Cases>
  static void ExpectResults(const std::string& method, const std::string& path,
                            const std::function<void(std::function<void(Outcome)>)>& call,
                            const Cases& cases) {
    for (const auto& [body, result] : cases) {
      SCOPED_TRACE(body);
      AnswerNext(method, path, body);
      Outcome o = Run(call);
      EXPECT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.result, result);
    }
  }

  // Runs call, which must fail with error before any request goes out, and gives its Outcome
  // for the checks of its results.
  static Outcome RunRefused(const std::function<void(std::function<void(Outcome)>)>& call,
                            const std::string& error) {
    peer_->ClearLog();
    Outcome o = RunOnce<Outcome>(call);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, error);
    EXPECT_TRUE(peer_->Log().empty());
    return o;
  }

  TempDir cache_;
};

}  // namespace ombreltest
