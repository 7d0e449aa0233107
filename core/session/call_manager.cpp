/*
 * Caches calls, call sessions and calling bills in three SQLite tables on the main database, and
 * passes call requests straight on to WebApi. InitOrDie must succeed before any cache method runs,
 * because the table accessors throw sql::Exception until it has. Public cache methods take the
 * manager's lock through Locked, while the Unsafe helpers assume the lock is held so they can be
 * combined inside one transaction. Methods that fetch from WebApi write a successful answer to the
 * cache through StoreAnswer, passing the captured lifeline and self, and then hand the answer to
 * the caller.
 */
#include "core/session/call_manager.h"

#include <algorithm>
#include <utility>

#include "core/model/action.h"
#include "core/model/json_util.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

const char kCallsTable[] = "calls";
const char kSessionsTable[] = "callingSessions";
const char kBillTable[] = "bill";

// One row per call, keyed by callID. The uids and phones are stored as comma-joined text.
const sql::Field kCallFields[] = {
    sql::Field("callID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("type", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("uids", sql::kTypeText, 0),
    sql::Field("phones", sql::kTypeText, 0),
    sql::Field("isAcceptedTime", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("numMissed", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("lastCalledAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// Sessions have no key of their own (kUseKey), so one call can have many session rows, linked by
// callID.
const sql::Field kSessionFields[] = {
    sql::Field(sql::kUseKey),
    sql::Field("startedAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("talkTime", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("type", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("accepted", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("callID", sql::kTypeText, 0),
    sql::Field(sql::kUseEnd),
};

// One row per user, keyed by uid.
const sql::Field kBillFields[] = {
    sql::Field("uid", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("basicTime", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("additionalTime", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("remainingTime", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("startedAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// The only two types MakeCallByCallId can replay. Any other stored type is answered with
// INVALID_INPUT.
const int kCallTypeOneToOne = 1;
const int kCallTypeGroup = 2;

// The stored number passes through ClampToInt before it fills an int field.
int IntNamed(const sql::Record& record, const char* name) {
  return ClampToInt(record.numberNamed(name));
}

}  // namespace

CallManager::CallManager(Director* director) : ObjectManager(director, "CallManager") {}

// Ends the lifeline that answer handlers capture alongside self while the manager is being
// destroyed.
CallManager::~CallManager() { EndLifeline(); }

bool CallManager::InitOrDie() {
  return Locked("InitOrDie", false, [&] {
    sqlite3* db = MainDatabaseHandler();
    auto calls = std::make_unique<sql::Table>(db, kCallsTable, kCallFields);
    auto sessions = std::make_unique<sql::Table>(db, kSessionsTable, kSessionFields);
    auto bills = std::make_unique<sql::Table>(db, kBillTable, kBillFields);
    // The members are assigned only after all three tables exist, so a failure leaves the
    // accessors as they were before.
    if (!calls->createIfMissing() || !sessions->createIfMissing() || !bills->createIfMissing()) {
      return false;
    }
    calls_ = std::move(calls);
    sessions_ = std::move(sessions);
    bills_ = std::move(bills);
    return true;
  });
}

// Null when there is no default director.
const CallManager* CallManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->call_manager() : nullptr;
}

bool CallManager::UpdateTimestamp(int64_t) const { return true; }

int64_t CallManager::LastTimestamp() const { return 0; }

sql::Table& CallManager::calls() const {
  // Any cache method that runs before a successful InitOrDie ends up here.
  if (!calls_) throw sql::Exception("CallManager: InitOrDie has not run");
  return *calls_;
}

sql::Table& CallManager::sessions() const {
  if (!sessions_) throw sql::Exception("CallManager: InitOrDie has not run");
  return *sessions_;
}

sql::Table& CallManager::bills() const {
  if (!bills_) throw sql::Exception("CallManager: InitOrDie has not run");
  return *bills_;
}

// ---- Records

sql::Record CallManager::RecordByCall(const Call& call) const {
  sql::Record record(&calls().fieldSet());
  record.setText("callID", call.id());
  record.setInt64("type", call.type());
  // For example, uids {"u1","u2"} are stored as "u1,u2" and split back by CallFromRecord.
  record.setText("uids", join_string(call.uids(), ","));
  record.setText("phones", join_string(call.phones(), ","));
  // The accepted flag is stored in the isAcceptedTime column.
  record.setFlag("isAcceptedTime", call.accepted());
  record.setInt64("numMissed", call.num_missed());
  record.setInt64("lastCalledAt", call.last_called_at());
  return record;
}

// Reverses RecordByCall. The isAcceptedTime flag becomes 1 or 0, and lastCalledAt is read at its
// full width rather than through ClampToInt.
std::unique_ptr<Call> CallManager::CallFromRecord(const sql::Record& record) {
  return std::make_unique<Call>(record.textNamed("callID"), IntNamed(record, "type"),
                                split_string(record.textNamed("uids"), ","),
                                split_string(record.textNamed("phones"), ","),
                                record.flagNamed("isAcceptedTime") ? 1 : 0,
                                IntNamed(record, "numMissed"), record.numberNamed("lastCalledAt"));
}

sql::Record CallManager::RecordBySession(const Session& session) const {
  // _ID stays null: SQLite numbers the row.
  sql::Record record(&sessions().fieldSet());
  record.setInt64("startedAt", session.start_at());
  record.setInt64("talkTime", session.duration());
  record.setInt64("type", session.type());
  record.setFlag("accepted", session.accepted());
  record.setText("callID", session.call_id());
  return record;
}

Session CallManager::SessionFromRecord(const sql::Record& record) {
  Session session;
  session.set_start_at(record.numberNamed("startedAt"));
  session.set_duration(record.numberNamed("talkTime"));
  session.set_type(IntNamed(record, "type"));
  session.set_accepted(record.flagNamed("accepted"));
  session.set_call_id(record.textNamed("callID"));
  return session;
}

// The bill's current value goes to remainingTime, its addition to additionalTime, and its start
// date to startedAt.
sql::Record CallManager::RecordByBill(const CallingBill& bill) const {
  sql::Record record(&bills().fieldSet());
  record.setText("uid", bill.uid());
  record.setInt64("basicTime", bill.basic());
  record.setInt64("additionalTime", bill.addition());
  record.setInt64("remainingTime", bill.current());
  record.setInt64("startedAt", bill.start_date());
  return record;
}

// Reverses RecordByBill. Only startedAt is read at full width, and the three times pass through
// ClampToInt.
std::unique_ptr<CallingBill> CallManager::BillFromRecord(const sql::Record& record) {
  auto bill = std::make_unique<CallingBill>();
  bill->set_uid(record.textNamed("uid"));
  bill->set_basic(IntNamed(record, "basicTime"));
  bill->set_addition(IntNamed(record, "additionalTime"));
  bill->set_current(IntNamed(record, "remainingTime"));
  bill->set_start_date(record.numberNamed("startedAt"));
  return bill;
}

// ---- Calls in the cache

bool CallManager::UnsafeSaveCallToCache(const Call& call) const {
  // Runs without the lock; callers must hold it. A call with an existing callID replaces that row.
  return calls().insertOrReplaceRecord(RecordByCall(call));
}

bool CallManager::SaveCallToCache(const Call& call) const {
  return Locked("SaveCallToCache", false, [&] { return UnsafeSaveCallToCache(call); });
}

void CallManager::SaveCallsToCache(const CallList& list) const {
  Locked("SaveCallsToCache", false, [&] {
    // A failure part-way rolls the whole list back.
    sql::Transaction transaction(MainDatabaseHandler());
    for (const std::unique_ptr<Call>& call : list) {
      // Null entries in the list are skipped.
      if (call) UnsafeSaveCallToCache(*call);
    }
    transaction.commit();
    return true;
  });
}

std::unique_ptr<Call> CallManager::FetchCallFromCacheByCallId(const std::string& call_id) const {
  return Locked("FetchCallFromCacheByCallId", std::unique_ptr<Call>(), [&] {
    sql::Table& table = calls();
    // A failed select and an empty result both give null. Because callID is the primary key, there
    // is at most one row.
    if (!table.selectWhere(sql::Equals("callID", call_id)) || table.recordCount() == 0) {
      return std::unique_ptr<Call>();
    }
    return CallFromRecord(*table.recordAt(0));
  });
}

CallManager::CallList CallManager::FetchCallsFromCache() const {
  return Locked("FetchCallsFromCache", CallList(), [&] {
    CallList list;
    sql::Table& table = calls();
    table.selectAll();
    for (int i = 0; i < table.recordCount(); ++i)
      list.push_back(CallFromRecord(*table.recordAt(i)));
    return list;
  });
}

void CallManager::DeleteCallFromCacheByCallId(const std::string& call_id) const {
  Locked("DeleteCallFromCacheByCallId", false,
         [&] { return calls().deleteWhere(sql::Equals("callID", call_id)); });
}

bool CallManager::UnsafeRazeCall(const std::string& call_id) const {
  const std::string condition = sql::Equals("callID", call_id);
  // Sessions go first. Because of the short-circuit, the call row is left alone when deleting the
  // sessions fails.
  return sessions().deleteWhere(condition) && calls().deleteWhere(condition);
}

bool CallManager::RazeCallFromCacheByCallId(const std::string& call_id) const {
  return Locked("RazeCallFromCacheByCallId", false, [&] {
    // Never a call without its sessions, nor sessions of a call that is gone.
    sql::Transaction transaction(MainDatabaseHandler());
    // Returning here skips the commit, so neither delete is committed.
    if (!UnsafeRazeCall(call_id)) return false;
    transaction.commit();
    return true;
  });
}

void CallManager::DeleteAllCallsFromCache() const {
  // An empty condition deletes every call, but the sessions table is left as it is.
  Locked("DeleteAllCallsFromCache", false, [&] { return calls().deleteWhere(""); });
}

// ---- Sessions in the cache

bool CallManager::UnsafeInsertSessionToCache(const Session& session) const {
  // Inserts and never replaces, so each session saved adds a new row.
  return sessions().insertRecord(RecordBySession(session));
}

void CallManager::InsertSessionToCache(const Session& session) const {
  Locked("InsertSessionToCache", false, [&] { return UnsafeInsertSessionToCache(session); });
}

void CallManager::InsertSessionsToCache(const std::vector<Session>& list) const {
  Locked("InsertSessionsToCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    // Sessions are inserted without a null check, since the list holds values.
    for (const Session& session : list) UnsafeInsertSessionToCache(session);
    transaction.commit();
    return true;
  });
}

std::vector<Session> CallManager::FetchSessionsFromCacheByCallId(const std::string& call_id) const {
  std::vector<Session> list = Locked("FetchSessionsFromCacheByCallId", std::vector<Session>(), [&] {
    std::vector<Session> rows;
    sql::Table& table = sessions();
    table.selectWhere(sql::Equals("callID", call_id));
    for (int i = 0; i < table.recordCount(); ++i)
      rows.push_back(SessionFromRecord(*table.recordAt(i)));
    return rows;
  });
  // Sorted after the lock is released, newest first. A stable sort keeps table order for equal
  // start times. For example, starts 5, 9, 7 come out as 9, 7, 5.
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return a.start_at() > b.start_at(); });
  return list;
}

std::vector<Session> CallManager::FetchSessionsFromCacheByMembers(
    const std::vector<std::string>& uids, const std::vector<std::string>& phones) const {
  // The members are turned into a key with Call::MembersKey, and sessions are read under it as a
  // callID.
  return FetchSessionsFromCacheByCallId(Call::MembersKey(uids, phones));
}

void CallManager::DeleteSessionsFromCacheByCallId(const std::string& call_id) const {
  Locked("DeleteSessionsFromCacheByCallId", false,
         [&] { return sessions().deleteWhere(sql::Equals("callID", call_id)); });
}

void CallManager::DeleteAllSessionsFromCache() const {
  Locked("DeleteAllSessionsFromCache", false, [&] { return sessions().deleteWhere(""); });
}

bool CallManager::ReplaceHistoryInCache(const CallList& list,
                                        const std::vector<Session>& session_list) const {
  // The whole history is replaced inside one transaction. Any failed step returns before commit,
  // so nothing is committed. Null calls are skipped.
  return Locked("ReplaceHistoryInCache", false, [&] {
    sql::Transaction transaction(MainDatabaseHandler());
    if (!calls().deleteWhere("")) return false;
    for (const std::unique_ptr<Call>& call : list) {
      if (call && !UnsafeSaveCallToCache(*call)) return false;
    }
    if (!sessions().deleteWhere("")) return false;
    for (const Session& session : session_list) {
      if (!UnsafeInsertSessionToCache(session)) return false;
    }
    transaction.commit();
    return true;
  });
}

// ---- Bills in the cache

bool CallManager::SaveBillToCache(const CallingBill& bill) const {
  return Locked("SaveBillToCache", false,
                [&] { return bills().insertOrReplaceRecord(RecordByBill(bill)); });
}

std::unique_ptr<CallingBill> CallManager::FetchBillFromCacheByUid(const std::string& uid) const {
  return Locked("FetchBillFromCacheByUid", std::unique_ptr<CallingBill>(), [&] {
    sql::Table& table = bills();
    if (!table.selectWhere(sql::Equals("uid", uid)) || table.recordCount() == 0) {
      return std::unique_ptr<CallingBill>();
    }
    return BillFromRecord(*table.recordAt(0));
  });
}

std::unique_ptr<CallingBill> CallManager::FetchMyBillFromCache() const {
  std::string uid;
  // When there is no session user, uid stays empty and no query is made.
  Director::DefaultSessionUser(&uid, nullptr);
  if (uid.empty()) return nullptr;
  return FetchBillFromCacheByUid(uid);
}

void CallManager::DeleteAllBillsFromCache() const {
  Locked("DeleteAllBillsFromCache", false, [&] { return bills().deleteWhere(""); });
}

// ---- Straight to the Web API

void CallManager::MakeCallByUid(const std::string& uid, MakeCallCallback callback) const {
  // A single uid is sent as a one-to-one call; the group flag is false.
  WebApi::Api()->PostMakeCall({uid}, {}, false, std::move(callback));
}

void CallManager::MakeCallByPhoneNumber(const std::string& phone, MakeCallCallback callback) const {
  WebApi::Api()->PostMakeCall({}, {phone}, false, std::move(callback));
}

void CallManager::MakeGroupCall(const std::vector<std::string>& uids,
                                const std::vector<std::string>& phones,
                                MakeCallCallback callback) const {
  // Group calls set the flag to true and may mix uids and phones.
  WebApi::Api()->PostMakeCall(uids, phones, true, std::move(callback));
}

void CallManager::InviteToTalk(const std::string& call_id, const std::vector<std::string>& uids,
                               const std::vector<std::string>& phones,
                               ResultCallback callback) const {
  WebApi::Api()->PutInviteToTalk(call_id, uids, phones, std::move(callback));
}

void CallManager::CancelCallById(const std::string& call_id, ResultCallback callback) const {
  WebApi::Api()->DeleteCallById(call_id, std::move(callback));
}

void CallManager::GetAllMissedCallCount(CountCallback callback) const {
  WebApi::Api()->GetMissedCallCount(std::move(callback));
}

void CallManager::ClearAllMissedCallCount(ResultCallback callback) const {
  WebApi::Api()->PutClearAllMissedCallCount(std::move(callback));
}

void CallManager::NotifyToBindPhoneNumber(const std::vector<std::string>& phones,
                                          ResultCallback callback) const {
  WebApi::Api()->PostNotifyToBindPhoneNumber(phones, std::move(callback));
}

void CallManager::GetSessionStatusBySessionId(const std::string& id,
                                              ParticipantsCallback callback) const {
  WebApi::Api()->GetSessionStatusByID(id, std::move(callback));
}

// ---- With the cache

void CallManager::MakeCallByCallId(const std::string& call_id, MakeCallCallback callback) const {
  // The call is replayed from its cached copy. When it is not cached, the callback gets NOT_FOUND.
  std::unique_ptr<Call> call = FetchCallFromCacheByCallId(call_id);
  if (!call) {
    if (callback) callback(false, "NOT_FOUND", "");
    return;
  }
  const std::vector<std::string> uids = call->uids();
  const std::vector<std::string> phones = call->phones();
  // For a one-to-one call the first uid is preferred over the first phone.
  if (call->type() == kCallTypeOneToOne) {
    if (!uids.empty()) {
      MakeCallByUid(uids.front(), std::move(callback));
    } else if (!phones.empty()) {
      MakeCallByPhoneNumber(phones.front(), std::move(callback));
    } else {
      log_error("CallManager::MakeCallByCallId failed with invalid input");
      if (callback) callback(false, "INVALID_INPUT", "");
    }
    return;
  }
  if (call->type() == kCallTypeGroup) {
    MakeGroupCall(uids, phones, std::move(callback));
    return;
  }
  // The caller must hear back, or it waits forever.
  log_error("CallManager::MakeCallByCallId unknown call type");
  if (callback) callback(false, "INVALID_INPUT", "");
}

void CallManager::GetRecentCallingHistory(CallListCallback callback) const {
  // The lifeline and self are captured so that the cache write in the answer goes through
  // StoreAnswer.
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const CallManager* self = this;
  WebApi::Api()->GetRecentCallingHistory(
      [lifeline, self, callback = std::move(callback)](
          bool ok, const std::string& error, CallList list, std::vector<Session> session_list) {
        if (ok) {
          // The list is stored before it is moved into the callback. In the other order the cache
          // would receive an emptied list.
          StoreAnswer(lifeline, self, "GetRecentCallingHistory",
                      [&] { return self->ReplaceHistoryInCache(list, session_list); });
        }
        // The caller gets the server's answer whether or not the cache write succeeded.
        if (callback) callback(ok, error, std::move(list));
      });
}

void CallManager::GetCallDetailById(const std::string& call_id, CallCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const CallManager* self = this;
  WebApi::Api()->GetCallDetailById(
      call_id, [lifeline, self, callback = std::move(callback)](bool ok, const std::string& error,
                                                                std::unique_ptr<Call> call) {
        // Only a successful answer that carries a call is cached, and it is cached before the call
        // is moved out.
        if (ok && call) {
          StoreAnswer(lifeline, self, "GetCallDetailById",
                      [&] { return self->SaveCallToCache(*call); });
        }
        if (callback) callback(ok, error, std::move(call));
      });
}

void CallManager::GetMyCallingBill(BillCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const CallManager* self = this;
  WebApi::Api()->GetMyCallingBill([lifeline, self, callback = std::move(callback)](
                                      bool ok, const std::string& error,
                                      std::unique_ptr<CallingBill> bill) {
    // A successful answer with a bill overwrites the cached row for that bill's uid.
    if (ok && bill) {
      StoreAnswer(lifeline, self, "GetMyCallingBill", [&] { return self->SaveBillToCache(*bill); });
    }
    if (callback) callback(ok, error, std::move(bill));
  });
}

void CallManager::RemoveCallById(const std::string& call_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const CallManager* self = this;
  WebApi::Api()->DeleteCallHistoryById(
      call_id,
      [lifeline, self, call_id, callback = std::move(callback)](bool ok, const std::string& error) {
        if (ok) {
          // Only after the server has deleted the call are the call and its sessions removed from
          // the cache, together.
          StoreAnswer(lifeline, self, "RemoveCallById",
                      [&] { return self->RazeCallFromCacheByCallId(call_id); });
        }
        if (callback) callback(ok, error);
      });
}

}  // namespace ombrel
