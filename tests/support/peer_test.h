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
#include "tests/support/webapi_peer.h"

namespace ombreltest {

// Base of test suites that share one fake Web API service among their tests.
class PeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new WebApiPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A fresh peer with team t1 ("acme", plus what `team` adds) and a session of u1 ("ann")
  // on device "dev" signed in there, with its cache under cache_root, as the default session.
  static void StartSession(const std::string& cache_root,
                           const nlohmann::json& team = nlohmann::json::object()) {
    peer_->Reset();
    nlohmann::json t1 = {{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}};
    t1.update(team);
    peer_->SetState({{"teams", {t1}}});
    WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
    auto* director = new ombrel::Director;
    ASSERT_TRUE(director->Init(
        ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false),
        ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", s.token, s.im_token, s.secret),
        cache_root, "", "dev", "3", "store"));
    ombrel::Director::ResetDefaultDirector(director);
  }

  // Waits for the requests still in flight, then ends the default session.
  static void EndSession() {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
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

}  // namespace ombreltest
