#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/await.h"
#include "tests/support/calls.h"
#include "tests/support/peer_test.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace ombreltest {

// Base of the manager suites: a fresh fake service and a session of u1 signed in there over
// this test's own cache folder, the Manager of that session, and its cache file on disk.
template <typename Manager>
class ManagerTest : public PeerTest {
 protected:
  void SetUp() override { Begin(); }
  void TearDown() override { EndSession(); }

  // A session over this test's cache folder (the one a restart reopens) and its manager;
  // team adds to what the service knows of team t1.
  void Begin(const nlohmann::json& team = nlohmann::json::object()) {
    ASSERT_NO_FATAL_FAILURE(StartSession(cache_.path().string(), team));
    manager_ = Manager::DefaultManager();
    ASSERT_NE(manager_, nullptr);
    db_path_ = (cache_.path() / "t1" / "u1" / "Ombrel.db").string();
  }

  // Runs an operation that answers with (ok, error), and waits (bounded) for the answer.
  static Result Run(
      const std::function<void(std::function<void(bool, const std::string&)>)>& operation) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    operation([promise](bool ok, const std::string& error) { promise->set_value({ok, error}); });
    return Await(future);
  }

  // Runs sql on the cache file through a connection of the test's own, read-only unless
  // write is set.
  Rows Query(const std::string& sql, bool write = false) const {
    return QueryRows(db_path_, sql, write);
  }

  TempDir cache_;
  std::string db_path_;
  const Manager* manager_ = nullptr;
};

}  // namespace ombreltest
