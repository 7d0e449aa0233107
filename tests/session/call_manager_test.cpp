// The call manager against the fake Web API service over HTTPS and the session's real cache
// file: the tables "calls", "callingSessions" and "bill", the redial of a cached call, the
// replacement of the history, and what failures of the service or of the cache leave behind.

#include "core/session/call_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/model/call.h"
#include "core/model/call_session.h"
#include "core/model/calling_bill.h"
#include "core/net/http_client.h"
#include "core/session/director.h"
#include "tests/support/await.h"
#include "tests/support/manager_test.h"

namespace {

using nlohmann::json;
using ombrel::Call;
using ombrel::CallingBill;
using ombrel::CallManager;
using ombrel::Director;
using ombrel::Session;
using ombreltest::Await;
using ombreltest::ResultOnly;
using ombreltest::Rows;
using Strings = std::vector<std::string>;

// What any of the manager's callbacks reports; each fills the fields of its results.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string text;
  int count = 0;
  std::vector<ombrel::SessionUser> participants;
  CallManager::CallList calls;
  std::unique_ptr<Call> call;
  std::unique_ptr<CallingBill> bill;
  bool on_worker_thread = false;
};

using Done = std::function<void(Outcome)>;
using Operation = std::function<void(const CallManager*, Done)>;

// Adapts a Done into the manager's call callback. The lambda holds its own copy of done, so it
// stays callable after the caller's frame is gone. Only ok, error and text are filled; every other
// Outcome field keeps its default.
CallManager::MakeCallCallback WithText(Done done) {
  return [done](bool ok, const std::string& error, std::string text) {
    Outcome o;
    o.ok = ok;
    o.error = error;
    o.text = std::move(text);
    done(std::move(o));
  };
}

// Every call made here is accepted, with no missed calls. The constructor's last three arguments
// land in isAcceptedTime, numMissed and lastCalledAt, as the round-trip test reads them back.
Call MakeCall(const std::string& id, int type, Strings uids, Strings phones,
              int64_t last_called_at = 1700000000) {
  return Call(id, type, std::move(uids), std::move(phones), 1, 0, last_called_at);
}

// Type and accepted are left at their defaults, so such a session reads back as not accepted; the
// session test relies on this for its third row.
Session MakeSession(const std::string& call_id, int64_t start_at, int64_t duration = 1) {
  Session s;
  s.set_call_id(call_id);
  s.set_start_at(start_at);
  s.set_duration(duration);
  return s;
}

// One history item of the service: a call and its call records.
json HistoryItem(const std::string& id, const std::vector<int64_t>& starts) {
  // Each record gets duration 5, type 1 and accepted 1. Only start_at varies, so a test can tell
  // sessions apart by their starts alone.
  json records = json::array();
  for (int64_t start : starts) {
    records.push_back({{"start_at", start}, {"duration", 5}, {"type", 1}, {"accepted", 1}});
  }
  // The one member has only a uid, and category 2. The history test expects the cached call to
  // come back with uids {"u2"} and type 2.
  return {{"_id", id},          {"category", 2},     {"members", {{{"uid", "u2"}}}},
          {"latest_status", 1}, {"unread_count", 0}, {"latest_time", 1700000000},
          {"calls", records}};
}

// The base fixture supplies manager_, peer_ (the fake service), Query on the cache file,
// ScriptNext and Ok. These helpers only collect what each operation reports.
class CallManagerTest : public ombreltest::ManagerTest<CallManager> {
 protected:
  // Runs an operation of the manager to its callback, which must come exactly once (on any
  // thread: a redial that cannot go out answers at once).
  Outcome Run(const Operation& operation) const {
    // The promise and the counter are shared with the callback, so a callback the manager runs
    // after Run has returned still touches live objects.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    operation(manager_, [promise, calls](Outcome o) {
      // Only the first report sets the value. A second set_value would throw std::future_error;
      // instead the extra call is counted and reported below.
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(o));
    });
    Outcome outcome = Await(future);
    // Waits for the HTTP client to go quiet before checking the count, so a late second callback
    // from an unfinished request is counted too.
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(calls->load(), 1);
    return outcome;
  }

  Outcome LoadHistory() const {
    return Run([](const CallManager* m, Done done) {
      m->GetRecentCallingHistory(
          [done](bool ok, const std::string& error, CallManager::CallList calls) {
            Outcome o;
            o.ok = ok;
            o.error = error;
            o.calls = std::move(calls);
            done(std::move(o));
          });
    });
  }

  // Every cached call id, sorted (SQLite's order is not part of the contract).
  Strings CachedCallIds() const {
    Strings ids;
    // FetchCallsFromCache hands back owned pointers; only the ids are kept, so the sort below
    // cannot disturb anything the manager holds.
    for (const auto& call : manager_->FetchCallsFromCache()) ids.push_back(call->id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<int64_t> SessionStarts(const std::string& call_id) const {
    std::vector<int64_t> starts;
    // Kept in the manager's order, which the session test shows is newest start first, so tests
    // compare against descending lists.
    for (const Session& s : manager_->FetchSessionsFromCacheByCallId(call_id))
      starts.push_back(s.start_at());
    return starts;
  }

  int64_t SessionRows() const {
    // A count query always yields exactly one row of one column; its text is parsed as a 64-bit
    // number.
    return std::stoll(Query("select count(*) from callingSessions")[0][0]);
  }
};

// ---- The cache

TEST_F(CallManagerTest, ACallRoundTripsWithItsListsAnd64BitTime) {
  // An id that is itself SQL syntax. If it were pasted into a statement unquoted, the where clause
  // below would match more than the one row.
  const std::string id = "c'1' OR '1'='1";
  // 4102444800123 needs more than 32 bits, so lastCalledAt must survive as a 64-bit integer. The
  // empty phone list must survive too.
  manager_->SaveCallToCache(Call(id, 2, {"u1", "u2"}, {}, 1, 3, 4102444800123));
  manager_->SaveCallToCache(MakeCall("other", 1, {"u9"}, {}));

  // The literal doubles every quote, so this matches only a row whose callID is the id verbatim.
  // The uids read back as "u1,u2" joined with commas and the empty phones as "".
  EXPECT_EQ(Query("select uids, phones, isAcceptedTime, numMissed, lastCalledAt, type from calls "
                  "where callID='c''1'' OR ''1''=''1'"),
            (Rows{{"u1,u2", "", "1", "3", "4102444800123", "2"}}));
  std::unique_ptr<Call> call = manager_->FetchCallFromCacheByCallId(id);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id(), id);
  EXPECT_EQ(call->type(), 2);
  EXPECT_EQ(call->uids(), (Strings{"u1", "u2"}));
  EXPECT_TRUE(call->phones().empty());
  EXPECT_TRUE(call->accepted());
  EXPECT_EQ(call->num_missed(), 3);
  EXPECT_EQ(call->last_called_at(), 4102444800123);

  // Saving again replaces the row.
  manager_->SaveCallToCache(Call(id, 1, {}, {"555"}, 0, 0, 5));
  call = manager_->FetchCallFromCacheByCallId(id);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->uids().empty());
  EXPECT_EQ(call->phones(), Strings{"555"});
  EXPECT_FALSE(call->accepted());
  EXPECT_EQ(CachedCallIds(), (Strings{id, "other"}));
  // An id with no row gives null, not an empty Call.
  EXPECT_EQ(manager_->FetchCallFromCacheByCallId("absent"), nullptr);
}

TEST_F(CallManagerTest, MemberListsDropEmptyPieces) {
  struct Case {
    Strings uids;
    // Pieces are joined with commas as given, empty ones included; only reading drops the empty
    // pieces.
    std::string stored;  // the uids column as written
    Strings read_back;
  };
  // In the last case the element "," is itself written, so the column becomes ",,u3" and reads
  // back as just {"u3"}; that element is lost.
  const Case cases[] = {
      {{}, "", {}},
      {{"u1"}, "u1", {"u1"}},
      {{"", "u1", ""}, ",u1,", {"u1"}},
      {{"u1", "", "u2"}, "u1,,u2", {"u1", "u2"}},
      {{",", "u3"}, ",,u3", {"u3"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id per case, so no case reads a row another one wrote.
    const std::string id = "c" + std::to_string(n++);
    SCOPED_TRACE(id);
    // The same list goes in as both uids and phones, so one expectation checks both columns.
    manager_->SaveCallToCache(Call(id, 2, c.uids, c.uids, 0, 0, 0));
    EXPECT_EQ(Query("select uids, phones from calls where callID='" + id + "'"),
              (Rows{{c.stored, c.stored}}));
    std::unique_ptr<Call> call = manager_->FetchCallFromCacheByCallId(id);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->uids(), c.read_back);
    EXPECT_EQ(call->phones(), c.read_back);
  }
}

TEST_F(CallManagerTest, SessionsAreInsertedAsNewRowsAndComeBackNewestFirst) {
  // The key built from the members is used as the call id. The lookup below passes the same values
  // in another order and in one list, and still finds these rows.
  const std::string key = Call::MembersKey({"b"}, {"a"});
  Session big = MakeSession(key, 1700000000123, 65);
  big.set_type(3);
  big.set_accepted(true);
  // Five rows end up under the key, in insertion order: (20,1), big, (10,2), (20,3), big again.
  // Identical sessions are not merged.
  manager_->InsertSessionToCache(MakeSession(key, 20, 1));
  manager_->InsertSessionsToCache({big, MakeSession(key, 10, 2), MakeSession(key, 20, 3)});
  manager_->InsertSessionToCache(big);  // stored twice
  manager_->InsertSessionToCache(MakeSession("elsewhere", 99));

  // 4294967295 is the largest 32-bit unsigned value, so only the two copies of big match, and
  // their start comes back unchanged.
  EXPECT_EQ(Query("select startedAt, talkTime, type, accepted from callingSessions where "
                  "startedAt > 4294967295"),
            (Rows{{"1700000000123", "65", "3", "1"}, {"1700000000123", "65", "3", "1"}}));

  // Looked up by members, whatever the order or the list a value is in.
  std::vector<Session> found = manager_->FetchSessionsFromCacheByMembers({"a", "b"}, {});
  ASSERT_EQ(found.size(), 5u);
  // Sorted by start descending. The two rows starting at 20 keep insertion order, so (20,1) comes
  // before (20,3).
  const std::pair<int64_t, int64_t> expected[] = {
      {1700000000123, 65}, {1700000000123, 65}, {20, 1}, {20, 3}, {10, 2}};
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].start_at(), expected[i].first) << i;
    EXPECT_EQ(found[i].duration(), expected[i].second) << i;
    EXPECT_EQ(found[i].call_id(), key) << i;
  }
  EXPECT_EQ(found[0].type(), 3);
  EXPECT_TRUE(found[0].accepted());
  // Sessions made by MakeSession read back as not accepted.
  EXPECT_FALSE(found[2].accepted());
  // A member set with "c" gives another key, so nothing of this key's rows matches.
  EXPECT_TRUE(manager_->FetchSessionsFromCacheByMembers({"a"}, {"c"}).empty());
  EXPECT_EQ(SessionStarts("elsewhere"), std::vector<int64_t>{99});
}

TEST_F(CallManagerTest, ABillRoundTripsAndMineIsTheSignedInUsers) {
  // No bill is cached yet, so there is nothing to return.
  EXPECT_EQ(manager_->FetchMyBillFromCache(), nullptr);
  CallingBill bill;
  bill.set_uid("u1");
  bill.set_basic(100);
  bill.set_addition(20);
  bill.set_current(42);
  bill.set_start_date(4102444800123);
  // The bill of u1, the user the fixture signs in, with a 64-bit start date.
  manager_->SaveBillToCache(bill);
  CallingBill other;
  other.set_uid("u2");
  other.set_basic(7);
  // A bill of another uid: it must not be taken for mine, yet it can still be fetched by its uid.
  manager_->SaveBillToCache(other);

  // The fields map to the columns basic→basicTime, addition→additionalTime, current→remainingTime
  // and start_date→startedAt.
  EXPECT_EQ(Query("select basicTime, additionalTime, remainingTime, startedAt from bill where "
                  "uid='u1'"),
            (Rows{{"100", "20", "42", "4102444800123"}}));
  std::unique_ptr<CallingBill> mine = manager_->FetchMyBillFromCache();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->uid(), "u1");
  EXPECT_EQ(mine->basic(), 100);
  EXPECT_EQ(mine->addition(), 20);
  EXPECT_EQ(mine->current(), 42);
  EXPECT_EQ(mine->start_date(), 4102444800123);
  EXPECT_EQ(manager_->FetchBillFromCacheByUid("u2")->basic(), 7);

  bill.set_current(41);
  manager_->SaveBillToCache(bill);
  // Saving a bill for the same uid again replaces its row: there is still one, and it holds the
  // new current.
  EXPECT_EQ(Query("select count(*) from bill where uid='u1'"), (Rows{{"1"}}));
  EXPECT_EQ(manager_->FetchMyBillFromCache()->current(), 41);

  // Clears every uid's bill, not only mine.
  manager_->DeleteAllBillsFromCache();
  EXPECT_EQ(manager_->FetchMyBillFromCache(), nullptr);
  EXPECT_EQ(manager_->FetchBillFromCacheByUid("u2"), nullptr);
}

TEST_F(CallManagerTest, DeletionsTouchOnlyTheirRows) {
  for (const char* id : {"c1", "c2", "c3"}) {
    manager_->SaveCallToCache(MakeCall(id, 1, {"u2"}, {}));
    // Two sessions per call, so each delete below can be checked against the rows it should leave.
    manager_->InsertSessionsToCache({MakeSession(id, 1), MakeSession(id, 2)});
  }
  manager_->DeleteCallFromCacheByCallId("c1");
  EXPECT_EQ(CachedCallIds(), (Strings{"c2", "c3"}));
  // DeleteCallFromCacheByCallId touches only the calls table, so c1's sessions remain as orphans.
  EXPECT_EQ(SessionStarts("c1").size(), 2u) << "sessions stay with a plain call delete";

  // The reverse: the sessions go, and c2's call row stays.
  manager_->DeleteSessionsFromCacheByCallId("c2");
  EXPECT_TRUE(SessionStarts("c2").empty());
  EXPECT_EQ(CachedCallIds(), (Strings{"c2", "c3"}));

  // Raze removes both the call and its sessions.
  manager_->RazeCallFromCacheByCallId("c3");
  EXPECT_EQ(CachedCallIds(), Strings{"c2"});
  EXPECT_TRUE(SessionStarts("c3").empty());

  // The sessions table is emptied, every call's included, while the calls table is untouched.
  manager_->DeleteAllSessionsFromCache();
  EXPECT_EQ(SessionRows(), 0);
  EXPECT_EQ(CachedCallIds(), Strings{"c2"});
  manager_->DeleteAllCallsFromCache();
  EXPECT_TRUE(CachedCallIds().empty());
}

// SQL text cannot carry a NUL byte, so a value holding one makes its statement fail: the
// operation answers what it can and a list write leaves nothing behind.
TEST_F(CallManagerTest, AFailingStatementIsContained) {
  // The length argument keeps the NUL; built from the literal alone, the string would end at the
  // NUL and hold only "c".
  const std::string bad("c\0x", 3);
  manager_->SaveCallToCache(MakeCall("old", 1, {"u2"}, {}));
  manager_->InsertSessionToCache(MakeSession("old", 5));

  CallManager::CallList list;
  list.push_back(std::make_unique<Call>(MakeCall("new", 1, {"u3"}, {})));
  list.push_back(std::make_unique<Call>(MakeCall(bad, 1, {"u3"}, {})));
  // "new" comes before the bad item, yet it is not kept: the list is written as one unit.
  manager_->SaveCallsToCache(list);
  EXPECT_EQ(CachedCallIds(), Strings{"old"});
  // Likewise for sessions: start 6 of "old" is rolled back with the failing one, and only 5 stays.
  manager_->InsertSessionsToCache({MakeSession("old", 6), MakeSession(bad, 7)});
  EXPECT_EQ(SessionStarts("old"), std::vector<int64_t>{5});

  // Reads with the bad value come back empty instead of failing, and the deletes below leave "old"
  // in place.
  EXPECT_EQ(manager_->FetchCallFromCacheByCallId(bad), nullptr);
  EXPECT_TRUE(manager_->FetchSessionsFromCacheByCallId(bad).empty());
  EXPECT_EQ(manager_->FetchBillFromCacheByUid(bad), nullptr);
  manager_->DeleteCallFromCacheByCallId(bad);
  manager_->RazeCallFromCacheByCallId(bad);
  EXPECT_EQ(CachedCallIds(), Strings{"old"});

  // A manager without a session or tables answers empty too.
  CallManager detached(nullptr);
  detached.SaveCallToCache(MakeCall("x", 1, {}, {}));
  EXPECT_TRUE(detached.FetchCallsFromCache().empty());
  EXPECT_EQ(detached.FetchCallFromCacheByCallId("x"), nullptr);
  EXPECT_EQ(detached.FetchMyBillFromCache(), nullptr);
  EXPECT_FALSE(detached.InitOrDie());

  // The list writes still work after the failures.
  list.pop_back();
  manager_->SaveCallsToCache(list);
  EXPECT_EQ(CachedCallIds(), (Strings{"new", "old"}));
}

// ---- With the service

TEST_F(CallManagerTest, RedialFollowsTheCachedCall) {
  // Type 1 calls are one-to-one and type 2 calls are groups; type 7 is neither.
  manager_->SaveCallToCache(MakeCall("one-uid", 1, {"u2", "u3"}, {"555"}));
  manager_->SaveCallToCache(MakeCall("one-phone", 1, {}, {"555", "556"}));
  manager_->SaveCallToCache(MakeCall("one-nobody", 1, {}, {}));
  manager_->SaveCallToCache(MakeCall("group", 2, {"u2", "u3"}, {"555"}));
  manager_->SaveCallToCache(MakeCall("group-nobody", 2, {}, {}));
  manager_->SaveCallToCache(MakeCall("odd", 7, {"u2"}, {"555"}));

  struct Case {
    const char* id;
    bool ok;
    std::string error;
    std::string text;
    // When empty, no POST may reach the peer at all.
    std::string sent;  // the request body; empty: no request
  };
  // A one-to-one redial sends a single member: the first uid if there is one, otherwise the first
  // phone. One with neither is refused before any request, as is an unknown type, while a group is
  // sent with every list, even empty ones. An id with no cached call is NOT_FOUND.
  const Case cases[] = {
      {"one-uid", true, "", "k7", R"({"is_group":false,"phones":[],"uids":["u2"]})"},
      {"one-phone", true, "", "k7", R"({"is_group":false,"phones":["555"],"uids":[]})"},
      {"one-nobody", false, "INVALID_INPUT", "", ""},
      {"group", true, "", "k7", R"({"is_group":true,"phones":["555"],"uids":["u2","u3"]})"},
      {"group-nobody", true, "", "k7", R"({"is_group":true,"phones":[],"uids":[]})"},
      {"odd", false, "INVALID_INPUT", "", ""},
      {"absent", false, "NOT_FOUND", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The log is per case, so each case sees only its own requests.
    peer_->ClearLog();
    // Scripting only when a request is expected means a refused case that sent anyway would find
    // no scripted answer, and also show up in the log.
    if (!c.sent.empty()) ScriptNext("POST", "/api/mobile/call", {{"body", Ok("k7")}});
    // Captured so the refusal's printed message can be checked; the other cases' output is
    // discarded.
    testing::internal::CaptureStdout();
    Outcome o =
        Run([&](const CallManager* m, Done done) { m->MakeCallByCallId(c.id, WithText(done)); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.text, c.text);
    json log = peer_->Log();
    if (c.sent.empty()) {
      EXPECT_TRUE(log.empty()) << log.dump();
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], "POST");
      EXPECT_EQ(log[0]["target"], "/api/mobile/call");
      EXPECT_EQ(ombreltest::WebApiPeer::LoggedBody(log[0]), c.sent);
      // The peer logs whether it accepted the request's signature; each redial must be signed.
      EXPECT_EQ(log[0]["signature"], "ok");
    }
    if (c.error == "INVALID_INPUT") {
      // The refusal is printed with the name of the method that made it.
      EXPECT_NE(out.find("CallManager::MakeCallByCallId"), std::string::npos) << out;
    }
  }
}

TEST_F(CallManagerTest, ASecondHistoryLoadReplacesTheFirst) {
  // c1's records come in the order 10, 30, 20; the cache hands them back newest first.
  ScriptNext(
      "GET", "/api/mobile/call/records",
      {{"body", Ok(json::array({HistoryItem("c1", {10, 30, 20}), HistoryItem("c2", {40})}))}});
  Outcome first = LoadHistory();
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.calls.size(), 2u);
  // The answer keeps the service's order of calls.
  EXPECT_EQ(first.calls[0]->id(), "c1");
  EXPECT_EQ(first.calls[1]->id(), "c2");
  EXPECT_EQ(CachedCallIds(), (Strings{"c1", "c2"}));
  EXPECT_EQ(SessionStarts("c1"), (std::vector<int64_t>{30, 20, 10}));
  EXPECT_EQ(SessionStarts("c2"), std::vector<int64_t>{40});
  std::unique_ptr<Call> cached = manager_->FetchCallFromCacheByCallId("c1");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->uids(), Strings{"u2"});
  EXPECT_EQ(cached->type(), 2);

  // Sessions inserted by a caller go with the load too.
  manager_->InsertSessionToCache(MakeSession("c9", 1));
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c3", {50}), HistoryItem("c1", {60})}))}});
  Outcome second = LoadHistory();
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_EQ(second.calls.size(), 2u);
  // After the second load c2 is gone, and c1 holds only 60. Two rows remain (c1:60 and c3:50): the
  // old 30, 20 and 10 and c9's row are gone.
  EXPECT_EQ(CachedCallIds(), (Strings{"c1", "c3"}));
  EXPECT_EQ(SessionStarts("c1"), std::vector<int64_t>{60});
  EXPECT_TRUE(SessionStarts("c2").empty());
  EXPECT_EQ(SessionStarts("c3"), std::vector<int64_t>{50});
  EXPECT_EQ(SessionRows(), 2);

  // An empty history is still a success, and it empties both tables.
  ScriptNext("GET", "/api/mobile/call/records", {{"body", Ok(json::array())}});
  EXPECT_TRUE(LoadHistory().ok);
  EXPECT_TRUE(CachedCallIds().empty());
  EXPECT_EQ(SessionRows(), 0);
}

TEST_F(CallManagerTest, AFailedHistoryLoadLeavesTheCachedOne) {
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c1", {10, 20})}))}});
  ASSERT_TRUE(LoadHistory().ok);

  // A valid history that no failing case may let into the cache.
  const std::string leak = Ok(json::array({HistoryItem("leak", {1})}));
  struct Case {
    const char* what;
    json rule;
    std::string error;  // empty: any non-empty text
  };
  // The service's code 1005 maps to PERMISSION_DENIED. A 500 fails even with a valid body, a body
  // that is not JSON gives "UNKNOWN ERROR 0", and a connection cut mid-body gives some error text.
  const Case cases[] = {
      {"envelope error", {{"body", R"({"code":1005,"data":[]})"}}, "PERMISSION_DENIED"},
      {"HTTP error", {{"status", 500}, {"body", leak}}, "HTTP status 500"},
      {"body not JSON", {{"body", "<html>busy</html>"}}, "UNKNOWN ERROR 0"},
      {"connection dropped", {{"drop", "mid_body"}, {"body", leak}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptNext("GET", "/api/mobile/call/records", c.rule);
    Outcome o = LoadHistory();
    EXPECT_FALSE(o.ok);
    if (c.error.empty())
      EXPECT_NE(o.error, "");
    else
      EXPECT_EQ(o.error, c.error);
    EXPECT_TRUE(o.calls.empty());
    // Each failure leaves the first load's c1, with its sessions 20 and 10, as it was.
    EXPECT_EQ(CachedCallIds(), Strings{"c1"});
    EXPECT_EQ(SessionStarts("c1"), (std::vector<int64_t>{20, 10}));
  }
}

// The calls and the sessions of a load are written together: when either cannot be written,
// the previous history stays whole, never calls without their sessions.
TEST_F(CallManagerTest, AHistoryThatCannotBeWrittenLeavesThePreviousOneWhole) {
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c1", {10, 20}), HistoryItem("c2", {30})}))}});
  ASSERT_TRUE(LoadHistory().ok);

  // A call id SQL text cannot carry: the calls fail.
  ScriptNext(
      "GET", "/api/mobile/call/records",
      {{"body",
        Ok(json::array({HistoryItem("c3", {40}), HistoryItem(std::string("c\0x", 3), {50})}))}});
  testing::internal::CaptureStdout();
  Outcome o = LoadHistory();
  testing::internal::GetCapturedStdout();
  // The failure is printed, not reported: the caller still gets both calls as the service gave
  // them.
  EXPECT_TRUE(o.ok) << "the service's answer still reaches the caller";
  EXPECT_EQ(o.calls.size(), 2u);
  // Neither c3 nor its session 40 was kept, and c1 and c2 are whole.
  EXPECT_EQ(CachedCallIds(), (Strings{"c1", "c2"}));
  EXPECT_EQ(SessionStarts("c1"), (std::vector<int64_t>{20, 10}));
  EXPECT_EQ(SessionStarts("c2"), std::vector<int64_t>{30});

  // The calls could be written, the sessions cannot.
  Query(
      "create trigger refuse_sessions before insert on callingSessions "
      "begin select raise(abort, 'refused'); end",
      true);
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c3", {40}), HistoryItem("c4", {50})}))}});
  testing::internal::CaptureStdout();
  o = LoadHistory();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(o.ok);
  // The trigger's abort message is printed.
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(CachedCallIds(), (Strings{"c1", "c2"}));
  EXPECT_EQ(SessionStarts("c1"), (std::vector<int64_t>{20, 10}));
  EXPECT_EQ(SessionStarts("c2"), std::vector<int64_t>{30});

  // Once the sessions can be written again, a load goes through.
  Query("drop trigger refuse_sessions", true);
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c3", {40})}))}});
  // With the trigger gone the same history is written in full, replacing c1 and c2.
  ASSERT_TRUE(LoadHistory().ok);
  EXPECT_EQ(CachedCallIds(), Strings{"c3"});
  EXPECT_EQ(SessionStarts("c3"), std::vector<int64_t>{40});
}

TEST_F(CallManagerTest, DetailAndBillAreCachedOnSuccessOnly) {
  // Runs a detail fetch and keeps what it reports; the Call it hands back is moved into the
  // Outcome.
  auto detail = [&](const std::string& id) {
    return Run([id](const CallManager* m, Done done) {
      m->GetCallDetailById(id,
                           [done](bool ok, const std::string& error, std::unique_ptr<Call> call) {
                             Outcome o;
                             o.ok = ok;
                             o.error = error;
                             o.call = std::move(call);
                             done(std::move(o));
                           });
    });
  };
  auto bill = [&] {
    return Run([](const CallManager* m, Done done) {
      m->GetMyCallingBill(
          [done](bool ok, const std::string& error, std::unique_ptr<CallingBill> bill) {
            Outcome o;
            o.ok = ok;
            o.error = error;
            o.bill = std::move(bill);
            done(std::move(o));
          });
    });
  };
  // Category 1 with one uid member and one mobile member; the cache should get uids {"u2"}, phones
  // {"555"} and the 64-bit latest_time as last_called_at.
  const json call_data = {{"_id", "c1"},
                          {"category", 1},
                          {"members", {{{"uid", "u2"}}, {{"mobile", "555"}}}},
                          {"latest_time", 1700000000123}};
  // start_date is a plain number of seconds here; the check below expects it cached unchanged.
  const json bill_data = {
      {"uid", "u1"}, {"basic", 100}, {"addition", 20}, {"current", 42}, {"start_date", 4102444800}};

  // A refusing envelope that still carries data: the data must not be cached.
  ScriptNext("GET", "/api/mobile/call/records/c1",
             {{"body", json{{"code", 1005}, {"data", call_data}}.dump()}});
  Outcome refused = detail("c1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "PERMISSION_DENIED");
  EXPECT_EQ(refused.call, nullptr);
  EXPECT_EQ(manager_->FetchCallFromCacheByCallId("c1"), nullptr);

  ScriptNext("GET", "/api/mobile/call/duration",
             {{"body", json{{"code", 1005}, {"data", bill_data}}.dump()}});
  refused = bill();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.bill, nullptr);
  EXPECT_EQ(manager_->FetchMyBillFromCache(), nullptr);

  // An answer scripted with Ok is taken as accepted; its call is handed back and also written to
  // the cache.
  ScriptNext("GET", "/api/mobile/call/records/c1", {{"body", Ok(call_data)}});
  Outcome got = detail("c1");
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_NE(got.call, nullptr);
  EXPECT_EQ(got.call->id(), "c1");
  std::unique_ptr<Call> cached = manager_->FetchCallFromCacheByCallId("c1");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->uids(), Strings{"u2"});
  EXPECT_EQ(cached->phones(), Strings{"555"});
  EXPECT_EQ(cached->last_called_at(), 1700000000123);

  ScriptNext("GET", "/api/mobile/call/duration", {{"body", Ok(bill_data)}});
  got = bill();
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_NE(got.bill, nullptr);
  std::unique_ptr<CallingBill> mine = manager_->FetchMyBillFromCache();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->current(), 42);
  EXPECT_EQ(mine->start_date(), 4102444800);

  // A later failure leaves what was cached.
  ScriptNext("GET", "/api/mobile/call/records/c1", {{"status", 502}});
  EXPECT_FALSE(detail("c1").ok);
  ScriptNext("GET", "/api/mobile/call/duration", {{"drop", "before_response"}});
  EXPECT_FALSE(bill().ok);
  EXPECT_NE(manager_->FetchCallFromCacheByCallId("c1"), nullptr);
  ASSERT_NE(manager_->FetchMyBillFromCache(), nullptr);
  EXPECT_EQ(manager_->FetchMyBillFromCache()->current(), 42);
}

TEST_F(CallManagerTest, RemoveCallDropsTheCallAndItsSessionsOnceTheServiceAccepts) {
  for (const char* id : {"c1", "c2"}) {
    manager_->SaveCallToCache(MakeCall(id, 1, {"u2"}, {}));
    manager_->InsertSessionsToCache({MakeSession(id, 1), MakeSession(id, 2)});
  }
  auto remove = [&](const std::string& id) {
    // ResultOnly comes from the support code and turns the ok and error result into an Outcome.
    return Run([id](const CallManager* m, Done done) { m->RemoveCallById(id, ResultOnly(done)); });
  };
  struct Case {
    const char* what;
    json rule;
    bool ok;
    std::string error;
    Strings calls_left;
  };
  // The cases run in order against the same c1. It survives the two failures, and the not-found
  // case then removes it.
  const Case cases[] = {
      {"refused", {{"body", R"({"code":1005})"}}, false, "PERMISSION_DENIED", {"c1", "c2"}},
      {"HTTP error", {{"status", 500}}, false, "HTTP status 500", {"c1", "c2"}},
      // The service no longer has it: gone either way.
      {"not found", {{"body", R"({"code":404})"}}, true, "", {"c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    ScriptNext("DELETE", "/api/mobile/call/records/c1", c.rule);
    testing::internal::CaptureStdout();
    Outcome o = remove("c1");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error, c.error);
    // One DELETE per case whatever the answer, and none for c2.
    ASSERT_EQ(peer_->Log().size(), 1u);
    EXPECT_EQ(peer_->Log()[0]["method"], "DELETE");
    EXPECT_EQ(CachedCallIds(), c.calls_left);
    // The sessions of c1 go only when the call does.
    EXPECT_EQ(SessionStarts("c1").size(), c.ok ? 0u : 2u);
    EXPECT_EQ(SessionStarts("c2").size(), 2u);
  }
}

// The operations that go straight to the service send their request and hand its answer on.
TEST_F(CallManagerTest, ForwardedOperationsSendTheirRequestAndHandTheAnswerOn) {
  // The count the callback gives is kept even on failure, so the last check can see what a refusal
  // reports.
  auto count = [](const CallManager* m, Done done) {
    m->GetAllMissedCallCount([done](bool ok, const std::string& error, int n) {
      Outcome o;
      o.ok = ok;
      o.error = error;
      o.count = n;
      done(std::move(o));
    });
  };
  auto participants = [](const CallManager* m, Done done) {
    m->GetSessionStatusBySessionId(
        "c1", [done](bool ok, const std::string& error, std::vector<ombrel::SessionUser> users) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.participants = std::move(users);
          done(std::move(o));
        });
  };
  struct Case {
    const char* what;
    Operation operation;
    const char* method;
    const char* target;
    std::string body;
    json data;
  };
  // Each case gives the operation, the request it must send and the data of the scripted answer. A
  // data of nullptr is JSON null, and the checks after the request key on that data.
  const Case cases[] = {
      {"by uid", [](auto m, Done d) { m->MakeCallByUid("u2", WithText(d)); }, "POST",
       "/api/mobile/call", R"({"is_group":false,"phones":[],"uids":["u2"]})", "k7"},
      {"by phone", [](auto m, Done d) { m->MakeCallByPhoneNumber("+555", WithText(d)); }, "POST",
       "/api/mobile/call", R"({"is_group":false,"phones":["+555"],"uids":[]})", "k7"},
      {"group",
       [](auto m, Done d) {
         m->MakeGroupCall({"u2", "u3"}, {"555"}, WithText(d));
       },
       "POST", "/api/mobile/call", R"({"is_group":true,"phones":["555"],"uids":["u2","u3"]})",
       "k7"},
      {"invite", [](auto m, Done d) { m->InviteToTalk("c1", {"u3"}, {"556"}, ResultOnly(d)); },
       "PUT", "/api/mobile/call/invite", R"({"id":"c1","phones":["556"],"uids":["u3"]})", nullptr},
      {"cancel", [](auto m, Done d) { m->CancelCallById("c1", ResultOnly(d)); }, "DELETE",
       "/api/mobile/call/c1", "", nullptr},
      {"missed count", count, "GET", "/api/mobile/call/records/unread/count", "", 7},
      {"clear missed", [](auto m, Done d) { m->ClearAllMissedCallCount(ResultOnly(d)); }, "PUT",
       "/api/mobile/call/records/unread/count", "", nullptr},
      {"notify", [](auto m, Done d) { m->NotifyToBindPhoneNumber({"u2"}, ResultOnly(d)); }, "POST",
       "/api/mobile/call/notify", R"({"uids":["u2"]})", nullptr},
      {"participants",
       participants,
       "GET",
       "/api/mobile/call/c1",
       "",
       {{"participants", {{{"uid", "u2"}, {"active", 1}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    ScriptNext(c.method, c.target, {{"body", Ok(c.data)}});
    // RunOnce comes from the support code; like Run, it waits for the callback and hands over the
    // Outcome.
    Outcome o = RunOnce<Outcome>(
        [&](std::function<void(Outcome)> done) { c.operation(manager_, std::move(done)); });
    EXPECT_TRUE(o.ok) << o.error;
    json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["target"], c.target);
    EXPECT_EQ(ombreltest::WebApiPeer::LoggedBody(log[0]), c.body);
    // A JSON value compared with a string or a number: only the case whose data is "k7", or 7,
    // takes these checks.
    if (c.data == "k7") {
      EXPECT_EQ(o.text, "k7");
    }
    if (c.data == 7) {
      EXPECT_EQ(o.count, 7);
    }
    // Only the participants case has an object as its data; an "active" of 1 reads as true.
    if (c.data.is_object()) {
      ASSERT_EQ(o.participants.size(), 1u);
      EXPECT_EQ(o.participants[0].uid(), "u2");
      EXPECT_TRUE(o.participants[0].active());
    }
  }
  // None of the forwarded operations writes a call to the cache, a successful one included.
  EXPECT_TRUE(CachedCallIds().empty());

  // A failure is handed on as the service gave it.
  ScriptNext("GET", "/api/mobile/call/records/unread/count", {{"body", R"({"code":1005})"}});
  Outcome o = RunOnce<Outcome>([&](std::function<void(Outcome)> done) { count(manager_, done); });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "PERMISSION_DENIED");
  // A refused count reports -1, not the default 0.
  EXPECT_EQ(o.count, -1);
}

TEST_F(CallManagerTest, AnAnswerAfterTheSessionEndedStillReachesTheCaller) {
  ScriptNext("GET", "/api/mobile/call/records",
             {{"body", Ok(json::array({HistoryItem("c1", {10})}))}, {"hold", "answer"}});
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  manager_->GetRecentCallingHistory(
      [promise](bool ok, const std::string& error, CallManager::CallList calls) {
        Outcome o;
        o.ok = ok;
        o.error = error;
        o.calls = std::move(calls);
        promise->set_value(std::move(o));
      });
  // The session is ended only once the request has surely reached the peer.
  ASSERT_TRUE(peer_->WaitParked("answer"));
  Director::ResetDefaultDirector(nullptr);
  // Cleared so the fixture does not use a manager whose session has ended.
  manager_ = nullptr;
  peer_->Release("answer");
  // The callback still runs, with the parsed history, though the manager and session that started
  // it are gone.
  Outcome o = Await(future);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.calls.size(), 1u);
}

}  // namespace
