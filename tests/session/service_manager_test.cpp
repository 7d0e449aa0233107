// The service manager against the fake Web API service over HTTPS and the session's real
// cache file: the "services" table, replacing the list from the service, and what a failure
// of the service or of the cache leaves behind.

#include "core/session/service_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/model/service.h"
#include "core/session/director.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"
#include "tests/support/now.h"

namespace {

using nlohmann::json;
using ombrel::Director;
using ombrel::Service;
using ombrel::ServiceManager;
using ombreltest::Await;
using ombreltest::Now;
using ombreltest::Rows;
using Strings = std::vector<std::string>;

// Builds one list item as the fake service sends it; the avatar is derived from the id, so
// ServiceJson("s1", "CI") caches avatar "s1.png", which is why later rows show that value rather
// than the avatar cached before.
json ServiceJson(const std::string& id, const std::string& name, int type = 0) {
  return {{"service_id", id}, {"display_name", name}, {"avatar", id + ".png"}, {"type", type}};
}

// What the GetServices callback reported; ids keeps the order of the list the callback received.
struct Listed {
  bool ok = false;
  std::string error;
  Strings ids;  // as handed to the caller
};

// Owns the service the callback received, which may be null.
struct Fetched {
  bool ok = false;
  std::string error;
  std::unique_ptr<Service> service;
};

class ServiceManagerTest : public ombreltest::ManagerTest<ServiceManager> {
 protected:
  // Ordered by id so the comparisons do not depend on insert order; each row is id, display name,
  // then avatar, not the order of Service's constructor arguments.
  Rows ServiceRows() const {
    return Query("select serviceID, displayName, avatarURL from services order by serviceID");
  }
  std::string StoredTimestamp() const {
    Rows rows = Query("select value from kvTable where key='service_ts'");
    return rows.empty() ? "<none>" : rows[0][0];
  }

  // The promise is held by shared_ptr so the callback's copy keeps it alive however the manager
  // stores or copies the callback; Await blocks until set_value runs.
  Listed GetServices() const {
    auto promise = std::make_shared<std::promise<Listed>>();
    auto future = promise->get_future();
    manager_->GetServices(
        [promise](bool ok, const std::string& error, ServiceManager::ServiceList list) {
          Listed listed{ok, error, {}};
          for (const auto& s : list) listed.ids.push_back(s->service_id());
          promise->set_value(std::move(listed));
        });
    return Await(future);
  }

  Fetched GetService(const std::string& id) const {
    auto promise = std::make_shared<std::promise<Fetched>>();
    auto future = promise->get_future();
    manager_->GetServiceByServiceId(
        id, [promise](bool ok, const std::string& error, std::unique_ptr<Service> service) {
          promise->set_value({ok, error, std::move(service)});
        });
    return Await(future);
  }
};

// ---- The cache

TEST_F(ServiceManagerTest, CachedServicesReadBackWithoutTheirType) {
  Service typed("s1", "ci.png", "CI");
  // Type 3 goes in; the read-back below expects 0.
  typed.set_service_type(static_cast<Service::ServiceType>(3));
  // The timestamp passed with a write is what LastTimestamp returns afterwards, here 11.
  ASSERT_TRUE(manager_->SaveServiceToCache(typed, 11));
  std::unique_ptr<Service> read = manager_->FetchServiceFromCacheByServiceId("s1");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->service_id(), "s1");
  EXPECT_EQ(read->avatar_url(), "ci.png");
  EXPECT_EQ(read->display_name(), "CI");
  EXPECT_EQ(read->service_type(), 0) << "the type is not cached";
  EXPECT_EQ(manager_->LastTimestamp(), 11);
  EXPECT_EQ(ServiceRows(), (Rows{{"s1", "CI", "ci.png"}}));
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId("s2"), nullptr);
}

TEST_F(ServiceManagerTest, EachWriteTouchesOnlyItsOwnRow) {
  // Quotes in the id and fields: if values were pasted into SQL text, the update at the end would
  // match every row, and the expected rows would list two "Updated" entries.
  const std::string hostile = "O'Neil' OR '1'='1";
  ASSERT_TRUE(manager_->InsertServiceIntoCache(Service(hostile, "a'.png", "Bot's"), 1));
  ASSERT_TRUE(manager_->InsertServiceIntoCache(Service("plain", "p.png", "Plain"), 2));
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId(hostile)->display_name(), "Bot's");

  // Insert keeps a cached row; save replaces it; update rewrites only its row.
  ASSERT_TRUE(manager_->InsertServiceIntoCache(Service(hostile, "x.png", "Changed"), 3));
  // Still "Bot's": the second insert left the cached row in place.
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId(hostile)->display_name(), "Bot's");
  ASSERT_TRUE(manager_->SaveServiceToCache(Service(hostile, "b.png", "Saved"), 4));
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId(hostile)->avatar_url(), "b.png");
  ASSERT_TRUE(manager_->UpdateServiceInCache(Service(hostile, "c.png", "Updated"), 5));
  EXPECT_EQ(ServiceRows(), (Rows{{hostile, "Updated", "c.png"}, {"plain", "Plain", "p.png"}}));
  // The timestamp follows the last successful write: 5, not 3.
  EXPECT_EQ(manager_->LastTimestamp(), 5);

  ASSERT_TRUE(manager_->DeleteServiceInCache(hostile, 6));
  EXPECT_EQ(ServiceRows(), (Rows{{"plain", "Plain", "p.png"}}));
  ASSERT_TRUE(manager_->DeleteAllServicesFromCache(7));
  EXPECT_TRUE(manager_->FetchServicesFromCache().empty());
  EXPECT_EQ(manager_->LastTimestamp(), 7);

  // SQL text cannot carry a NUL byte: refused with false or null, never thrown, and the
  // timestamp stays.
  const std::string nul("s\0x", 3);
  // Each refused call carries timestamp 8; the last check still reads 7, so a refused write leaves
  // the timestamp as it was.
  EXPECT_FALSE(manager_->SaveServiceToCache(Service(nul, "", ""), 8));
  EXPECT_FALSE(manager_->InsertServiceIntoCache(Service(nul, "", ""), 8));
  EXPECT_FALSE(manager_->UpdateServiceInCache(Service(nul, "", ""), 8));
  EXPECT_FALSE(manager_->DeleteServiceInCache(nul, 8));
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId(nul), nullptr);
  EXPECT_EQ(manager_->LastTimestamp(), 7);
}

// The second item's id holds a NUL, so the whole list is refused: the row "old" and timestamp 3
// remain and "a" is not added.
TEST_F(ServiceManagerTest, ListSaveIsAllOrNothingWithItsTimestamp) {
  ASSERT_TRUE(manager_->SaveServiceToCache(Service("old", "o.png", "Old"), 3));
  ServiceManager::ServiceList list;
  list.push_back(std::make_unique<Service>("a", "a.png", "A"));
  list.push_back(std::make_unique<Service>(std::string("b\0c", 3), "", ""));
  manager_->SaveServicesToCache(list, 4);
  EXPECT_EQ(ServiceRows(), (Rows{{"old", "Old", "o.png"}}));
  EXPECT_EQ(manager_->LastTimestamp(), 3);

  // Without the bad item, the list replaces the cached set: "a" is added and "old" is rewritten
  // with n.png, at timestamp 5.
  list.pop_back();
  list.push_back(std::make_unique<Service>("old", "n.png", "New"));
  manager_->SaveServicesToCache(list, 5);
  EXPECT_EQ(ServiceRows(), (Rows{{"a", "A", "a.png"}, {"old", "New", "n.png"}}));
  EXPECT_EQ(manager_->LastTimestamp(), 5);
}

// ---- With the service

TEST_F(ServiceManagerTest, GetServicesReplacesTheCachedList) {
  // "gone" is not in the answer below, so GetServices must remove it.
  ASSERT_TRUE(manager_->SaveServiceToCache(Service("gone", "g.png", "Gone"), 1));
  ASSERT_TRUE(manager_->SaveServiceToCache(Service("s1", "old.png", "Old"), 1));
  // Besides the two services, the answer holds a bare string; s1 arrives with type 3, which is not
  // cached.
  AnswerNext(
      "GET", "/api/services/existing/lite",
      Ok(json::array({ServiceJson("s1", "CI", 3), "not a service", ServiceJson("s2", "Bot")})));
  // The timestamp written by GetServices must fall between before and the later Now(), so it comes
  // from the clock at the time of the call.
  const int64_t before = Now();
  Listed listed = GetServices();
  ASSERT_TRUE(listed.ok) << listed.error;
  // The service no longer listed is gone; the item without an id has no row to be, and the
  // caller gets what was kept.
  EXPECT_EQ(listed.ids, (Strings{"s1", "s2"}));
  EXPECT_EQ(ServiceRows(), (Rows{{"s1", "CI", "s1.png"}, {"s2", "Bot", "s2.png"}}));
  EXPECT_EQ(manager_->FetchServiceFromCacheByServiceId("s1")->service_type(), 0);
  EXPECT_GE(manager_->LastTimestamp(), before);
  EXPECT_LE(manager_->LastTimestamp(), Now());

  // An empty list empties the table and still writes the timestamp.
  ASSERT_TRUE(manager_->UpdateTimestamp(1));
  // Timestamp set back to 1 first, so the final check proves this call wrote a new one.
  AnswerNext("GET", "/api/services/existing/lite", Ok(json::array()));
  listed = GetServices();
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_TRUE(listed.ids.empty());
  EXPECT_TRUE(ServiceRows().empty());
  EXPECT_GE(manager_->LastTimestamp(), before);
}

// Blank services have no row to be: the caller is told of none, as the cache holds none.
TEST_F(ServiceManagerTest, BlankServicesAreNeitherCachedNorHandedBack) {
  // Four blank items: an empty object, an empty id, a numeric id and a null.
  AnswerNext("GET", "/api/services/existing/lite",
             Ok(json::array({json::object(),
                             ServiceJson("", "no id"),
                             {{"service_id", 7}, {"display_name", "a number"}},
                             nullptr})));
  Listed listed = GetServices();
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_TRUE(listed.ids.empty());
  EXPECT_TRUE(ServiceRows().empty());
}

TEST_F(ServiceManagerTest, AFailedGetServicesLeavesTheListAndItsTimestamp) {
  // One answer from the service (HTTP status and body) and what the caller should get.
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    std::string error;  // empty with ok false: any non-empty text
  };
  // In "save fails" the caller still gets ok true, yet the rows and timestamp must be those from
  // before the call.
  const Case cases[] = {
      {"error name", 200, R"({"code":1005,"data":[]})", false, "PERMISSION_DENIED"},
      {"not JSON", 200, "<html>busy</html>", false, "UNKNOWN ERROR 0"},
      {"HTTP error", 502, Ok(json::array()), false, ""},
      // The service answered; the cache cannot store the list (a NUL byte in an id).
      {"save fails", 200,
       Ok(json::array({ServiceJson("s9", "New"), ServiceJson(std::string("b\0c", 3), "Bad")})),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from one row s1 with timestamp 5, so the checks after the call compare
    // against the same state.
    ASSERT_TRUE(manager_->DeleteAllServicesFromCache(5));
    ASSERT_TRUE(manager_->SaveServiceToCache(Service("s1", "ci.png", "CI"), 5));
    AnswerNext("GET", "/api/services/existing/lite", c.body, c.status);
    // Only hides the log; the captured text is discarded.
    testing::internal::CaptureStdout();  // the failed save is logged
    Listed listed = GetServices();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listed.ok, c.ok);
    if (!c.ok && c.error.empty())
      EXPECT_FALSE(listed.error.empty());
    else
      EXPECT_EQ(listed.error, c.error);
    EXPECT_EQ(ServiceRows(), (Rows{{"s1", "CI", "ci.png"}}));
    EXPECT_EQ(StoredTimestamp(), "5");
  }
}

// The old rows go and the new ones come in one step: another connection to the file sees the
// whole list or the whole other list, never an empty or half-written table.
TEST_F(ServiceManagerTest, ReadersNeverSeeAHalfReplacedList) {
  // 500 rows make each replacement long enough for the reader to hit it mid-way if it were not one
  // step.
  constexpr int kCount = 500;
  json services = json::array();
  ServiceManager::ServiceList first;
  for (int i = 0; i < kCount; ++i) {
    services.push_back(ServiceJson("s" + std::to_string(i), "S"));
    first.push_back(std::make_unique<Service>("s" + std::to_string(i), "", "S"));
  }
  // Seeded with the full list so the reader expects kCount from its first read.
  manager_->SaveServicesToCache(first, 1);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<int> wrong;
  // The reader opens its own read-only connection to the same file, apart from the manager's.
  std::thread reader([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    // With a 5000 ms busy timeout a locked read waits; a read that still fails is retried without
    // being counted.
    sqlite3_busy_timeout(db, 5000);
    auto on_row = [](void* out, int, char** cells, char**) {
      *static_cast<int*>(out) = cells[0] ? std::atoi(cells[0]) : -1;
      return 0;
    };
    while (!done) {
      int n = -1;
      if (sqlite3_exec(db, "select count(*) from services", on_row, &n, nullptr) != SQLITE_OK) {
        continue;
      }
      // wrong is written only by the reader until join, so the main thread reads it without a
      // lock.
      if (n != kCount) wrong.push_back(n);
      ++reads;
    }
    sqlite3_close(db);
  });
  // Five replacements, each with the same 500 services.
  for (int round = 0; round < 5; ++round) {
    AnswerNext("GET", "/api/services/existing/lite", Ok(services));
    EXPECT_TRUE(GetServices().ok);
  }
  done = true;
  reader.join();
  // Guards against a pass where the reader never got a successful read.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads saw " << (wrong.empty() ? 0 : wrong.front())
                             << " rows";
  EXPECT_EQ(manager_->FetchServicesFromCache().size(), static_cast<size_t>(kCount));
}

TEST_F(ServiceManagerTest, GetServiceByServiceIdReplacesTheRow) {
  ASSERT_TRUE(manager_->SaveServiceToCache(Service("s1", "old.png", "Old"), 1));
  ASSERT_TRUE(manager_->SaveServiceToCache(Service("s2", "two.png", "Two"), 1));
  // The answer carries type 4 and, via ServiceJson, avatar "s1.png", which replaces "old.png" in
  // the row.
  AnswerNext("GET", "/api/services/s1", Ok(ServiceJson("s1", "New", 4)));
  const int64_t before = Now();
  Fetched fetched = GetService("s1");
  ASSERT_TRUE(fetched.ok) << fetched.error;
  ASSERT_NE(fetched.service, nullptr);
  EXPECT_EQ(fetched.service->service_type(), 4) << "the caller gets the service's own";
  // Only s1's row changed; s2 kept its values.
  EXPECT_EQ(ServiceRows(), (Rows{{"s1", "New", "s1.png"}, {"s2", "Two", "two.png"}}));
  EXPECT_GE(manager_->LastTimestamp(), before);

  // Failures, and an answer without a service, leave the cache as it was.
  ASSERT_TRUE(manager_->UpdateTimestamp(9));
  // A body code 404, an HTTP 502, and code 200 without a service; only the last gives ok true, yet
  // none changes the rows or timestamp 9.
  const std::pair<std::string, int> answers[] = {
      {R"({"code":404})", 200}, {Ok(ServiceJson("s1", "X")), 502}, {R"({"code":200})", 200}};
  for (const auto& [body, status] : answers) {
    SCOPED_TRACE(body);
    AnswerNext("GET", "/api/services/s1", body, status);
    testing::internal::CaptureStdout();
    fetched = GetService("s1");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fetched.ok, body == R"({"code":200})");
    EXPECT_EQ(ServiceRows(), (Rows{{"s1", "New", "s1.png"}, {"s2", "Two", "two.png"}}));
    EXPECT_EQ(manager_->LastTimestamp(), 9);
  }

  // An id that is no path segment is refused before any request.
  peer_->ClearLog();
  // ".." is refused locally: the empty log shows no request was sent.
  fetched = GetService("..");
  EXPECT_FALSE(fetched.ok);
  EXPECT_EQ(fetched.error, "invalid id");
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(ServiceManagerTest, AnAnswerAfterTheSessionEndedStillReachesTheCaller) {
  // The fake service parks the answer under "answer" until released, so the session can be torn
  // down between request and reply.
  peer_->Script({{"method", "GET"},
                 {"path", "/api/services/existing/lite"},
                 {"body", Ok(json::array({ServiceJson("s1", "CI")}))},
                 {"hold", "answer"}});
  auto promise = std::make_shared<std::promise<Listed>>();
  auto future = promise->get_future();
  manager_->GetServices(
      [promise](bool ok, const std::string& error, ServiceManager::ServiceList list) {
        // Only ok and error matter here; the list is ignored.
        promise->set_value({ok, error, {}});
        (void)list;
      });
  ASSERT_TRUE(peer_->WaitParked("answer"));
  // The director and manager are dropped before the reply is released; the callback must still run
  // and report ok.
  Director::ResetDefaultDirector(nullptr);
  manager_ = nullptr;
  peer_->Release("answer");
  Listed listed = Await(future);
  EXPECT_TRUE(listed.ok) << listed.error;
}

}  // namespace
