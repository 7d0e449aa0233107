// The IM manager against the fake Web API service over HTTPS and the session's real cache
// file: the "sessions" table, the synchronisation of the list, star, close, and what a
// failure of the service or of the cache leaves behind.

#include "core/session/im_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/im.h"
#include "core/model/user.h"
#include "core/session/director.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"
#include "tests/support/now.h"

namespace {

using nlohmann::json;
using ombrel::Director;
using ombrel::IM;
using ombrel::IMManager;
using ombreltest::Await;
using ombreltest::Now;
using ombreltest::Result;
using ombreltest::Rows;

// The service's JSON form of an IM: the creator and the timestamp are fixed, "starred" is an
// integer, and the partner is nested under "to.uid".
json ImJson(const std::string& id, const std::string& to, int starred = 0) {
  return {{"_id", id},
          {"created_by", "u1"},
          {"created_at", 1600000000},
          {"starred", starred},
          {"to", {{"uid", to}}}};
}

// Argument order, as the checks in the first test show: id, from, to, creator, created_at,
// starred; from and creator are both "u1".
IM MakeIM(const std::string& id, const std::string& to, bool starred = false) {
  return IM(id, "u1", to, "u1", 1600000000, starred);
}

class IMManagerTest : public ombreltest::ManagerTest<IMManager> {
 protected:
  // Ids in the order FetchImsFromCache returns them, so comparisons also check the cache's order.
  std::vector<std::string> CachedIds() const {
    std::vector<std::string> ids;
    for (const auto& im : manager_->FetchImsFromCache()) ids.push_back(im->im_id());
    return ids;
  }

  // The requests the peer saw, as "METHOD path".
  static std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // Each log entry is a JSON object; at() throws if "method" or "path" is missing.
    for (const json& entry : peer_->Log()) {
      out.push_back(entry.at("method").get<std::string>() + " " +
                    entry.at("path").get<std::string>());
    }
    return out;
  }

  // Only ids are kept, so the IMs in the callback's list need not outlive the callback.
  struct Listed {
    bool ok;
    std::string error;
    std::vector<std::string> ids;
  };
  Listed GetIMs() const {
    // The callback owns the promise through a shared_ptr, so it stays alive for set_value wherever
    // and whenever the callback runs.
    auto promise = std::make_shared<std::promise<Listed>>();
    auto future = promise->get_future();
    manager_->GetIMs([promise](bool ok, const std::string& error, IMManager::IMList list) {
      std::vector<std::string> ids;
      for (const auto& im : list) ids.push_back(im->im_id());
      promise->set_value({ok, error, ids});
    });
    return Await(future);
  }
};

// ---- The cache

TEST_F(IMManagerTest, IdsWithQuotesSelectOnlyTheirOwnRow) {
  // The id, partner and creator all hold quotes, and the id holds an always-true condition. If
  // these values were pasted into SQL text, the statements would break or match other rows.
  const std::string hostile = "O'Neil' OR '1'='1";
  ASSERT_TRUE(
      manager_->InsertImIntoCache(IM(hostile, "u1", "O'Neil", "u'1", 1700000000, true), 11));
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("plain", "u2"), 12));
  // LastTimestamp reports the stamp passed with the latest successful write: 11, then 12.
  EXPECT_EQ(manager_->LastTimestamp(), 12);

  std::unique_ptr<IM> read = manager_->FetchImFromCacheByImId(hostile);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->im_id(), hostile);
  EXPECT_EQ(read->from_uid(), "u1");
  EXPECT_EQ(read->to_uid(), "O'Neil");
  EXPECT_EQ(read->creator_uid(), "u'1");
  EXPECT_EQ(read->created_at(), 1700000000);
  EXPECT_TRUE(read->is_starred());
  // The partner lookup matches on toUid, which here also holds a quote.
  ASSERT_NE(manager_->FetchImFromCacheByToUid("O'Neil"), nullptr);
  EXPECT_EQ(manager_->FetchImFromCacheByToUid("O'Neil")->im_id(), hostile);

  // Only the starred flag changes. The update is keyed by id, and the "plain" row must come
  // through untouched.
  read->set_starred(false);
  ASSERT_TRUE(manager_->UpdateImInCache(*read, 13));
  EXPECT_FALSE(manager_->FetchImFromCacheByImId(hostile)->is_starred());
  EXPECT_EQ(manager_->FetchImFromCacheByImId("plain")->to_uid(), "u2");

  ASSERT_TRUE(manager_->DeleteImInCache(hostile, 14));
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"plain"});
  EXPECT_EQ(manager_->LastTimestamp(), 14);
}

// Each case writes raw SQL literals, so reading must cope with NULL, text and out-of-range values.
// Worked cases: '12.9' reads as 12, 'soon' as 0, and starred reads true only for 1 or '1'; 2 and
// 'yes' read false.
TEST_F(IMManagerTest, StoredValuesReadBackAsNumbersAndFlags) {
  struct Case {
    const char* created_at;  // SQL literal
    const char* starred;
    int64_t want_created_at;
    bool want_starred;
  };
  const Case cases[] = {
      {"1700000000", "1", 1700000000, true},
      {"NULL", "NULL", 0, false},
      {"'1700000000'", "'1'", 1700000000, true},
      {"'12.9'", "'0'", 12, false},
      {"1700000000123", "'yes'", 1700000000123, false},
      {"'soon'", "2", 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ids im0, im1, … give each case its own row.
    const std::string id = "im" + std::to_string(n++);
    Query("insert into sessions (IMID, fromUid, toUid, createdAt, creatorUid, starred) values ('" +
              id + "', 'u1', 'u2', " + c.created_at + ", 'u1', " + c.starred + ")",
          true);
    std::unique_ptr<IM> im = manager_->FetchImFromCacheByImId(id);
    ASSERT_NE(im, nullptr) << id;
    EXPECT_EQ(im->created_at(), c.want_created_at) << c.created_at;
    EXPECT_EQ(im->is_starred(), c.want_starred) << c.starred;
  }
}

// Two rows share a partner. The expected id is whatever SQLite returns first for the unordered
// select, not the insertion order.
TEST_F(IMManagerTest, PartnerLookUpAnswersTheFirstRow) {
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("first", "u2"), 1));
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("second", "u2"), 1));
  const Rows sqlite_order = Query("select IMID from sessions where toUid='u2'");
  ASSERT_FALSE(sqlite_order.empty());
  EXPECT_EQ(manager_->FetchImFromCacheByToUid("u2")->im_id(), sqlite_order[0][0]);
  EXPECT_EQ(manager_->FetchImFromCacheByToUid("nobody"), nullptr);
}

TEST_F(IMManagerTest, ListSaveIsAllOrNothing) {
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("old", "u9"), 3));
  IMManager::IMList list;
  list.push_back(std::make_unique<IM>(MakeIM("a", "u2")));
  // SQL text cannot carry a NUL byte: this row fails, after the one before it was written.
  list.push_back(std::make_unique<IM>(MakeIM(std::string("b\0c", 3), "u3")));
  // Row "a" was written before the NUL row failed. The whole save is undone, "old" stays, and the
  // stamp stays 3.
  EXPECT_FALSE(manager_->SaveImsToCache(list, 4));
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"old"});
  EXPECT_EQ(manager_->LastTimestamp(), 3);

  list.pop_back();
  // Same id as the cached row. The save replaces that row instead of failing on a duplicate.
  list.push_back(std::make_unique<IM>(MakeIM("old", "u9", true)));
  EXPECT_TRUE(manager_->SaveImsToCache(list, 5));
  EXPECT_TRUE(manager_->FetchImFromCacheByImId("old")->is_starred()) << "replaced";
  EXPECT_EQ(manager_->LastTimestamp(), 5);
  EXPECT_TRUE(manager_->DeleteAllImsFromCache(6));
  EXPECT_TRUE(CachedIds().empty());
}

// ---- With the service

TEST_F(IMManagerTest, NewIMCachesTheAnswerButNeverOverwritesACachedOne) {
  AnswerNext("POST", "/api/session", Ok(ImJson("im1", "u2")));
  // Reduces the callback to ok only when the returned IM is "im1".
  auto open = [&] {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    manager_->NewIM("u2", [promise](bool ok, const std::string& error, std::unique_ptr<IM> im) {
      promise->set_value({ok && im && im->im_id() == "im1", error});
    });
    return Await(future);
  };
  EXPECT_TRUE(open().ok);
  ASSERT_NE(manager_->FetchImFromCacheByToUid("u2"), nullptr);
  EXPECT_FALSE(manager_->FetchImFromCacheByImId("im1")->is_starred());
  // The request body must be exactly {"uid": partner}.
  json sent = json::parse(ombreltest::WebApiPeer::LoggedBody(peer_->Log().back()));
  EXPECT_EQ(sent, (json{{"uid", "u2"}}));

  // The answer now says starred=1, but the cached row keeps starred false: a row already cached
  // for that id is not overwritten.
  AnswerNext("POST", "/api/session", Ok(ImJson("im1", "u2", 1)));
  EXPECT_TRUE(open().ok);
  EXPECT_FALSE(manager_->FetchImFromCacheByImId("im1")->is_starred()) << "left unchanged";

  // Accepted without an IM in the answer: nothing to store.
  AnswerNext("POST", "/api/session", R"({"code":200})");
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  manager_->NewIM("u3", [promise](bool ok, const std::string&, std::unique_ptr<IM>) {
    promise->set_value(ok);
  });
  EXPECT_TRUE(Await(future));
  // The answer without an IM leaves the cache as it was: it holds only "im1".
  EXPECT_EQ(CachedIds(), std::vector<std::string>{"im1"});
}

// A cached row absent from the service's answer is still reported. The callback receives the cache
// after the merge, not just the answer.
TEST_F(IMManagerTest, GetIMsAnswersWithTheWholeCache) {
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("closed-earlier", "u9"), 1));
  AnswerNext("GET", "/api/sessions",
             Ok(json::array({ImJson("im1", "u2"), ImJson("im2", "u3", 1)})));
  // The new stamp is the current time, bracketed by Now() before and after the call.
  const int64_t before = Now();
  Listed listed = GetIMs();
  EXPECT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.ids, (std::vector<std::string>{"closed-earlier", "im1", "im2"}));
  EXPECT_TRUE(manager_->FetchImFromCacheByImId("im2")->is_starred());
  EXPECT_GE(manager_->LastTimestamp(), before);
  EXPECT_LE(manager_->LastTimestamp(), Now());
}

// Each failure form runs list, open and star against one cached row. Afterwards the row, its star
// and the stamp 5 must all be unchanged.
TEST_F(IMManagerTest, FailuresOfTheServiceLeaveTheCacheAsItWas) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"envelope error", 200, R"({"code":1005,"data":[]})", "PERMISSION_DENIED"},
      {"body not JSON", 200, "<html>busy</html>", "UNKNOWN ERROR 0"},
      {"HTTP error", 502, "", ""},
  };
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("im1", "u2"), 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto expect_error = [&](const std::string& error) {
      if (c.error.empty())
        EXPECT_FALSE(error.empty());
      else
        EXPECT_EQ(error, c.error);
    };
    AnswerNext("GET", "/api/sessions", c.body, c.status);
    Listed listed = GetIMs();
    EXPECT_FALSE(listed.ok);
    expect_error(listed.error);
    EXPECT_TRUE(listed.ids.empty());

    AnswerNext("POST", "/api/session", c.body, c.status);
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    manager_->NewIM("u3", [promise](bool ok, const std::string& error, std::unique_ptr<IM> im) {
      // Counts as success if either the ok flag is set or an IM was handed over, so both must be
      // absent.
      promise->set_value({ok || im != nullptr, error});
    });
    Result opened = Await(future);
    EXPECT_FALSE(opened.ok);
    expect_error(opened.error);

    AnswerNext("PUT", "/api/sessions/im1/star", c.body, c.status);
    Result starred = Run([&](auto cb) { manager_->StarIM("im1", cb); });
    EXPECT_FALSE(starred.ok);
    expect_error(starred.error);

    EXPECT_EQ(CachedIds(), std::vector<std::string>{"im1"});
    EXPECT_FALSE(manager_->FetchImFromCacheByImId("im1")->is_starred());
    EXPECT_EQ(manager_->LastTimestamp(), 5);
  }
}

// Star and unstar update the cached row. Starring an uncached id succeeds at the service but
// creates no row.
TEST_F(IMManagerTest, StarringChangesACachedIMAndCreatesNone) {
  ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("im1", "u2"), 1));
  AnswerNext("PUT", "/api/sessions/im1/star", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->StarIM("im1", cb); }).ok);
  EXPECT_TRUE(manager_->FetchImFromCacheByImId("im1")->is_starred());
  AnswerNext("PUT", "/api/sessions/im1/unstar", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->UnstarIM("im1", cb); }).ok);
  EXPECT_FALSE(manager_->FetchImFromCacheByImId("im1")->is_starred());

  AnswerNext("PUT", "/api/sessions/uncached/star", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->StarIM("uncached", cb); }).ok);
  EXPECT_EQ(manager_->FetchImFromCacheByImId("uncached"), nullptr);

  // ActiveIM is only checked to reach the "/active" path and succeed.
  AnswerNext("PUT", "/api/sessions/im1/active", Ok());
  EXPECT_TRUE(Run([&](auto cb) { manager_->ActiveIM("im1", cb); }).ok);
}

TEST_F(IMManagerTest, CloseDeletesTheRowOnlyWhenBothCallsSucceed) {
  struct Case {
    const char* what;
    // An empty answer means the test expects that call never to be made.
    std::string unstar, remove;  // answers; empty: not asked
    bool ok;
    std::string error;
    bool row_left;
  };
  const Case cases[] = {
      {"unstar refused", R"({"code":1005})", "", false, "PERMISSION_DENIED", true},
      {"delete refused", Ok(), R"({"code":404})", false, "NOT_FOUND", true},
      {"both accepted", Ok(), Ok(), true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets up the start state for each case: an empty list saved, then a starred im1.
    ASSERT_TRUE(manager_->SaveImsToCache({}, 1));
    ASSERT_TRUE(manager_->InsertImIntoCache(MakeIM("im1", "u2", true), 1));
    // Clears the log so that Requests() shows only this case's calls.
    peer_->ClearLog();
    AnswerNext("PUT", "/api/sessions/im1/unstar", c.unstar);
    std::vector<std::string> expected = {"PUT /api/sessions/im1/unstar"};
    if (!c.remove.empty()) {
      AnswerNext("DELETE", "/api/sessions/im1", c.remove);
      expected.push_back("DELETE /api/sessions/im1");
    }
    Result closed = Run([&](auto cb) { manager_->CloseIM("im1", cb); });
    EXPECT_EQ(closed.ok, c.ok);
    EXPECT_EQ(closed.error, c.error);
    // Checks the order: unstar first, then DELETE only if unstar was accepted.
    EXPECT_EQ(Requests(), expected);
    EXPECT_EQ(manager_->FetchImFromCacheByImId("im1") != nullptr, c.row_left);
  }
}

TEST_F(IMManagerTest, AnAnswerAfterTheSessionEndedStillReachesTheCaller) {
  // "hold" parks the answer at the peer until it is released under that name.
  peer_->Script({{"method", "GET"},
                 {"path", "/api/sessions"},
                 {"body", Ok(json::array({ImJson("im1", "u2")}))},
                 {"hold", "answer"}});
  auto promise = std::make_shared<std::promise<Listed>>();
  auto future = promise->get_future();
  manager_->GetIMs([promise](bool ok, const std::string& error, IMManager::IMList list) {
    // The list is ignored; only ok and error matter here.
    promise->set_value({ok, error, {}});
    (void)list;
  });
  ASSERT_TRUE(peer_->WaitParked("answer"));
  // The director and the manager are gone before the answer is released, yet the callback must
  // still fire, with ok set.
  Director::ResetDefaultDirector(nullptr);
  manager_ = nullptr;
  peer_->Release("answer");
  Listed listed = Await(future);
  EXPECT_TRUE(listed.ok) << listed.error;
}

}  // namespace
