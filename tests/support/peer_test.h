#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/director.h"
#include "tests/support/await.h"
#include "tests/support/default_session.h"
#include "tests/support/webapi_peer.h"
#include "tests/support/xmpp_peer.h"

namespace ombreltest {

// Base of test suites that share one fake Web API service among their tests.
class PeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new WebApiPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A fresh peer with team t1 ("acme", plus what `team` adds), and the tokens of a session
  // of u1 there.
  static WebApiPeer::Session OpenTeamSession(
      const nlohmann::json& team = nlohmann::json::object()) {
    peer_->Reset();
    nlohmann::json t1 = {{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}};
    t1.update(team);
    peer_->SetState({{"teams", {t1}}});
    return peer_->OpenSession("u1", "t1");
  }

  // A fresh peer with team t1 ("acme", plus what `team` adds) and a session of u1 ("ann")
  // on device "dev" signed in there, with its cache under cache_root, as the default session.
  static void StartSession(const std::string& cache_root,
                           const nlohmann::json& team = nlohmann::json::object()) {
    WebApiPeer::Session s = OpenTeamSession(team);
    InstallDefaultSession(ombrel::Token("u1", s.token, s.im_token, s.secret), cache_root, "dev");
  }

  // Waits for the requests still in flight, then ends the default session.
  static void EndSession() {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  // Answers the next request for method and path (as sent, without its query) with rule:
  // "body", "status", "delay_ms", "drop", ... as the peer reads them.
  static void ScriptNext(const std::string& method, const std::string& path, nlohmann::json rule) {
    rule["method"] = method;
    rule["path"] = path;
    peer_->Script(rule);
  }

  // Answers the next request for method and path with body and status.
  static void AnswerNext(const std::string& method, const std::string& path,
                         const std::string& body, int status = 200) {
    ScriptNext(method, path, {{"body", body}, {"status", status}});
  }

  // The service's envelope of a success carrying data.
  static std::string Ok(const nlohmann::json& data = nlohmann::json::object()) {
    return nlohmann::json{{"code", 200}, {"data", data}}.dump();
  }

  // Checks that the peer logged exactly one request since its log was cleared: method to
  // host and target (path and query as sent), carrying body, with a good signature.
  static void ExpectOneRequest(const std::string& method, const std::string& host,
                               const std::string& target, const std::string& body) {
    nlohmann::json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], method);
    EXPECT_EQ(log[0]["host"], host);
    EXPECT_EQ(log[0]["target"], target);
    EXPECT_EQ(WebApiPeer::LoggedBody(log[0]), body);
    EXPECT_EQ(log[0]["signature"], "ok");
  }

  // An error text against the one a case expects: an empty expectation takes any text but
  // an empty one.
  static void ExpectError(const std::string& error, const std::string& expected) {
    if (expected.empty())
      EXPECT_NE(error, "");
    else
      EXPECT_EQ(error, expected);
  }

  // Every endpoint against every fault, then each once more without a session. An endpoint
  // has a method and a path; run(endpoint) calls it and gives its Outcome. Each fault is a
  // (rule, error) pair: the rule answers the endpoint's next request, and the call must fail
  // with that error (any text when it is empty). Without a session each must fail with "no
  // signed-in session" and send nothing. expect_empty(outcome, endpoint) checks that the
  // results of every failure are their empty values.
  template <typename Endpoints, typename Faults, typename RunEndpoint, typename ExpectEmpty>
  static void ExpectFailuresOfEvery(const Endpoints& endpoints, const Faults& faults,
                                    const RunEndpoint& run, const ExpectEmpty& expect_empty) {
    for (const auto& e : endpoints) {
      for (const auto& [rule, error] : faults) {
        SCOPED_TRACE(std::string(e.method) + " " + e.path + " " + rule.dump().substr(0, 60));
        ScriptNext(e.method, e.path, rule);
        const auto o = run(e);
        EXPECT_FALSE(o.ok);
        ExpectError(o.error, error);
        expect_empty(o, e);
      }
    }

    ombrel::Director::ResetDefaultDirector(nullptr);
    peer_->ClearLog();
    for (const auto& e : endpoints) {
      SCOPED_TRACE(std::string("no session: ") + e.path);
      const auto o = run(e);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, "no signed-in session");
      expect_empty(o, e);
    }
    EXPECT_TRUE(peer_->Log().empty());
  }

  // Runs one call to its end and checks that its callback came exactly once, on a worker
  // thread. The call gets a completion that takes the callback's arguments as an Outcome,
  // which has a bool on_worker_thread member.
  template <typename Outcome>
  static Outcome RunOnce(const std::function<void(std::function<void(Outcome)>)>& call) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::thread::id caller = std::this_thread::get_id();
    call([promise, calls, caller](Outcome o) {
      o.on_worker_thread = std::this_thread::get_id() != caller;
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(o));
    });
    Outcome outcome = Await(future);
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(outcome.on_worker_thread);
    return outcome;
  }

  inline static WebApiPeer* peer_ = nullptr;
};

// PeerTest with Prosody beside it, shared by the suite's tests too: accounts u1 (password
// "pw1") and u2 ("pw2").
class PeerAndXmppTest : public PeerTest {
 protected:
  static void SetUpTestSuite() {
    PeerTest::SetUpTestSuite();
    xmpp_peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}});
  }
  static void TearDownTestSuite() {
    delete xmpp_peer_;
    xmpp_peer_ = nullptr;
    PeerTest::TearDownTestSuite();
  }

  inline static XmppPeer* xmpp_peer_ = nullptr;
};

// A row of a table of requests: what call must send (target: path and query as sent).
template <typename Call>
struct RequestCase {
  const char* what;
  Call call;
  const char* method;
  std::string target;
  std::string body;
};

// A callback of (ok, error) that hands them on to done as an Outcome whose other members
// keep their empty values.
template <typename Outcome>
std::function<void(bool, const std::string&)> ResultOnly(std::function<void(Outcome)> done) {
  return [done](bool ok, const std::string& error) {
    Outcome o;
    o.ok = ok;
    o.error = error;
    done(std::move(o));
  };
}

}  // namespace ombreltest
