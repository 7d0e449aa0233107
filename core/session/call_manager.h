#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/call.h"
#include "core/model/call_session.h"
#include "core/model/call_session_user.h"
#include "core/model/calling_bill.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;

// Voice calls: placing, redialling, inviting, cancelling, and the cached call history with
// the talk sessions of each call and the call-minutes bill (tables "calls",
// "callingSessions", "bill").
//
// Keeps the managers' common contract (object_manager.h); a write answers nothing, and the
// redial of a call that cannot be redialled answers at once on the caller's thread.
class CallManager : public ObjectManager {
 public:
  using CallList = std::vector<std::unique_ptr<Call>>;
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  // data: the string the service answers when a call is placed; "" on failure.
  using MakeCallCallback = std::function<void(bool ok, const std::string& error, std::string data)>;
  using CountCallback = std::function<void(bool ok, const std::string& error, int count)>;
  using ParticipantsCallback =
      std::function<void(bool ok, const std::string& error, std::vector<SessionUser> participants)>;
  using CallListCallback = std::function<void(bool ok, const std::string& error, CallList calls)>;
  using CallCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Call> call)>;
  using BillCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<CallingBill> bill)>;

  explicit CallManager(Director* director);
  ~CallManager() override;
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // Creates the three tables when missing; false when the cache cannot be written.
  bool InitOrDie();
  // The default session's manager, or null.
  static const CallManager* DefaultManager();

  // Straight to the Web API, no cache work.
  void MakeCallByUid(const std::string& uid, MakeCallCallback callback) const;
  void MakeCallByPhoneNumber(const std::string& phone, MakeCallCallback callback) const;
  void MakeGroupCall(const std::vector<std::string>& uids, const std::vector<std::string>& phones,
                     MakeCallCallback callback) const;
  void InviteToTalk(const std::string& call_id, const std::vector<std::string>& uids,
                    const std::vector<std::string>& phones, ResultCallback callback) const;
  void CancelCallById(const std::string& call_id, ResultCallback callback) const;
  // count is -1 on failure.
  void GetAllMissedCallCount(CountCallback callback) const;
  void ClearAllMissedCallCount(ResultCallback callback) const;
  void NotifyToBindPhoneNumber(const std::vector<std::string>& phones,
                               ResultCallback callback) const;
  void GetSessionStatusBySessionId(const std::string& id, ParticipantsCallback callback) const;

  // Redials a cached call: type 1 calls its first uid, else its first phone number; type 2
  // calls all its members as a group. Answers (false, "NOT_FOUND", "") for an id that is not
  // cached and (false, "INVALID_INPUT", "") for a one-to-one call without members or a call
  // of another type, without a request.
  void MakeCallByCallId(const std::string& call_id, MakeCallCallback callback) const;
  // Replaces the cached calls and sessions with the service's history, all or nothing, and
  // answers with the calls as received.
  void GetRecentCallingHistory(CallListCallback callback) const;
  // The call is cached when the service answered.
  void GetCallDetailById(const std::string& call_id, CallCallback callback) const;
  // The bill is cached when the service answered.
  void GetMyCallingBill(BillCallback callback) const;
  // Deletes the history entry; once the service accepted, the call and its sessions leave
  // the cache.
  void RemoveCallById(const std::string& call_id, ResultCallback callback) const;

  // Calls, keyed by id: inserted or replaced. The list form writes all of them or none.
  void SaveCallsToCache(const CallList& calls) const;
  bool SaveCallToCache(const Call& call) const;
  std::unique_ptr<Call> FetchCallFromCacheByCallId(const std::string& call_id) const;
  // In SQLite's order.
  CallList FetchCallsFromCache() const;
  void DeleteCallFromCacheByCallId(const std::string& call_id) const;
  // The call's sessions and the call, together.
  bool RazeCallFromCacheByCallId(const std::string& call_id) const;
  void DeleteAllCallsFromCache() const;

  // Sessions are plain inserts: one inserted twice is stored twice. The list form writes all
  // of them or none.
  void InsertSessionsToCache(const std::vector<Session>& sessions) const;
  void InsertSessionToCache(const Session& session) const;
  // Newest first; equal start times keep the order SQLite gave.
  std::vector<Session> FetchSessionsFromCacheByCallId(const std::string& call_id) const;
  // The sessions stored under Call::MembersKey(uids, phones).
  std::vector<Session> FetchSessionsFromCacheByMembers(
      const std::vector<std::string>& uids, const std::vector<std::string>& phones) const;
  void DeleteSessionsFromCacheByCallId(const std::string& call_id) const;
  void DeleteAllSessionsFromCache() const;

  // Bills, keyed by uid: inserted or replaced.
  bool SaveBillToCache(const CallingBill& bill) const;
  std::unique_ptr<CallingBill> FetchBillFromCacheByUid(const std::string& uid) const;
  // The bill of the default session's signed-in user; null when nobody is signed in.
  std::unique_ptr<CallingBill> FetchMyBillFromCache() const;
  void DeleteAllBillsFromCache() const;

  // Calls keep no synchronisation time: true, and 0.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  sql::Table& calls() const;
  sql::Table& sessions() const;
  sql::Table& bills() const;

  // Run with the cache lock held.
  bool UnsafeSaveCallToCache(const Call& call) const;
  bool UnsafeInsertSessionToCache(const Session& session) const;
  bool UnsafeRazeCall(const std::string& call_id) const;
  // Both tables in one transaction, so a reader never finds calls without their sessions.
  bool ReplaceHistoryInCache(const CallList& calls, const std::vector<Session>& sessions) const;

  sql::Record RecordByCall(const Call& call) const;
  static std::unique_ptr<Call> CallFromRecord(const sql::Record& record);
  sql::Record RecordBySession(const Session& session) const;
  static Session SessionFromRecord(const sql::Record& record);
  sql::Record RecordByBill(const CallingBill& bill) const;
  static std::unique_ptr<CallingBill> BillFromRecord(const sql::Record& record);

  // Last created, first freed.
  std::unique_ptr<sql::Table> calls_;
  std::unique_ptr<sql::Table> sessions_;
  std::unique_ptr<sql::Table> bills_;
};

}  // namespace ombrel
