/*
 * Keeps the signed-in user's direct conversations as rows of the "sessions" cache table and puts
 * the IM endpoints of the Web API in front of them. Every cache write runs its statement inside
 * Locked; only when it succeeds does it then, outside that section, hand the whole table to the
 * session's roster and store the timestamp under "im_last_time_stamp". InitOrDie must run first:
 * until it has created the table, sessions() throws. Network calls capture the lifeline and a raw
 * pointer to this manager and pass both to StoreAnswer with the cache step; the caller's callback
 * runs after that step whatever the step returned.
 */
#include "core/session/im_manager.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

const char kTimestampKey[] = "im_last_time_stamp";
const char kSessionsTable[] = "sessions";

// IMID is the primary key, so the table holds at most one row per IM id; the kUseEnd entry closes
// the list.
const sql::Field kSessionFields[] = {
    sql::Field("IMID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("fromUid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("toUid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("createdAt", sql::kTypeInteger, 0),
    sql::Field("creatorUid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("starred", sql::kTypeBool, 0),
    sql::Field(sql::kUseEnd),
};

}  // namespace

IMManager::IMManager(Director* director) : ObjectManager(director, "IMManager") {}

IMManager::~IMManager() { EndLifeline(); }

bool IMManager::InitOrDie() {
  // sessions_ is set only after createIfMissing succeeded, so a failed init leaves it null and
  // every later cache call reaches the throw in sessions().
  return Locked("InitOrDie", false, [&] {
    auto sessions =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kSessionsTable, kSessionFields);
    if (!sessions->createIfMissing()) return false;
    sessions_ = std::move(sessions);
    return true;
  });
}

const IMManager* IMManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->im_manager() : nullptr;
}

bool IMManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t IMManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

sql::Table& IMManager::sessions() const {
  if (!sessions_) throw sql::Exception("IMManager: InitOrDie has not run");
  return *sessions_;
}

// ---- Records

sql::Record IMManager::RecordByIM(const IM& im) const {
  // The record is bound to the table's field set and fills all six columns, which matches what
  // IMFromRecord reads back.
  sql::Record record(&sessions().fieldSet());
  record.setText("IMID", im.im_id());
  record.setText("fromUid", im.from_uid());
  record.setText("toUid", im.to_uid());
  record.setInt64("createdAt", im.created_at());
  record.setText("creatorUid", im.creator_uid());
  record.setFlag("starred", im.is_starred());
  return record;
}

std::unique_ptr<IM> IMManager::IMFromRecord(const sql::Record& record) {
  return std::make_unique<IM>(record.textNamed("IMID"), record.textNamed("fromUid"),
                              record.textNamed("toUid"), record.textNamed("creatorUid"),
                              record.numberNamed("createdAt"), record.flagNamed("starred"));
}

// ---- Cache writes

bool IMManager::UnsafeSaveImToCache(const IM& im) const {
  // Takes no lock and does no roster sync or timestamp; SaveImsToCache holds the lock and does
  // both once for the whole list.
  return sessions().insertOrReplaceRecord(RecordByIM(im));
}

bool IMManager::InsertImIntoCache(const IM& im, int64_t timestamp) const {
  const bool done = Locked("InsertImIntoCache", false, [&] {
    return sessions().insertRecordIfAbsent(RecordByIM(im), "IMID", im.im_id());
  });
  // A failed write leaves both the roster and the stored timestamp as they were.
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool IMManager::SaveImToCache(const IM& im, int64_t timestamp) const {
  // Goes through the insert-if-absent path, so an IM already cached under the same id is not
  // replaced, unlike in SaveImsToCache.
  return InsertImIntoCache(im, timestamp);
}

bool IMManager::UpdateImInCache(const IM& im, int64_t timestamp) const {
  const bool done = Locked("UpdateImInCache", false, [&] {
    return sessions().updateRecord(RecordByIM(im), sql::Equals("IMID", im.im_id()));
  });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool IMManager::DeleteImInCache(const IM& im, int64_t timestamp) const {
  return DeleteImInCache(im.im_id(), timestamp);
}

bool IMManager::DeleteImInCache(const std::string& im_id, int64_t timestamp) const {
  const bool done = Locked("DeleteImInCache", false,
                           [&] { return sessions().deleteWhere(sql::Equals("IMID", im_id)); });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool IMManager::DeleteAllImsFromCache(int64_t timestamp) const {
  const bool done =
      Locked("DeleteAllImsFromCache", false, [&] { return sessions().deleteWhere(""); });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool IMManager::SaveImsToCache(const IMList& ims, int64_t timestamp) const {
  const bool done = Locked("SaveImsToCache", false, [&] {
    // A failure part-way rolls the whole list back.
    sql::Transaction transaction(MainDatabaseHandler());
    for (const std::unique_ptr<IM>& im : ims) {
      // Null entries are skipped, and the result of each single save is not checked, so done is
      // true once the commit has returned.
      if (im) UnsafeSaveImToCache(*im);
    }
    transaction.commit();
    return true;
  });
  // The timestamp helper takes the lock itself.
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

// ---- Cache reads

IMManager::IMList IMManager::UnsafeFetchIms() const {
  IMList ims;
  sql::Table& table = sessions();
  // Takes no lock: callers run it inside Locked (FetchImsFromCache) or inside SyncRoster's
  // callback.
  table.selectAll();
  for (int i = 0; i < table.recordCount(); ++i) ims.push_back(IMFromRecord(*table.recordAt(i)));
  return ims;
}

IMManager::IMList IMManager::FetchImsFromCache() const {
  return Locked("FetchImsFromCache", IMList(), [&] { return UnsafeFetchIms(); });
}

void IMManager::SyncRosterWithCache() const {
  // The roster gets a full replacement read from the table, so after any write it mirrors every
  // cached row, not only the one that changed.
  SyncRoster("SyncRoster", [&](TeamRoster& roster) { roster.ReplaceIms(UnsafeFetchIms()); });
}

bool IMManager::LookUpFirstIM(const char* operation, const char* column, const std::string& value,
                              std::unique_ptr<IM>* im) const {
  // Reset first, so that a failed read leaves *im null instead of a stale value.
  im->reset();
  return Locked(operation, false, [&] {
    sql::Table& table = sessions();
    if (!table.selectWhere(sql::Equals(column, value))) return false;
    // Only the first row is used; no rows means true with *im left null.
    if (table.recordCount() > 0) *im = IMFromRecord(*table.recordAt(0));
    return true;
  });
}

bool IMManager::LookUpImByImId(const std::string& im_id, std::unique_ptr<IM>* im) const {
  return LookUpFirstIM("LookUpImByImId", "IMID", im_id, im);
}

bool IMManager::LookUpImByToUid(const std::string& uid, std::unique_ptr<IM>* im) const {
  return LookUpFirstIM("LookUpImByToUid", "toUid", uid, im);
}

std::unique_ptr<IM> IMManager::FetchImFromCacheByImId(const std::string& im_id) const {
  std::unique_ptr<IM> im;
  // The result is dropped: a null return means either that no IM is cached or that the read
  // failed.
  LookUpImByImId(im_id, &im);
  return im;
}

std::unique_ptr<IM> IMManager::FetchImFromCacheByToUid(const std::string& uid) const {
  std::unique_ptr<IM> im;
  LookUpImByToUid(uid, &im);
  return im;
}

// ---- Network

void IMManager::NewIM(const std::string& uid, IMCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const IMManager* self = this;
  WebApi::Api()->PostNewIMRequest(
      uid, [lifeline, self, callback = std::move(callback)](bool ok, const std::string& error,
                                                            std::unique_ptr<IM> im) {
        // An answer without an IM object (no "data") has nothing to key a row by.
        if (ok && im && !im->im_id().empty()) {
          // The time of the answer, not of the request, becomes the stored timestamp.
          const int64_t now = NowSeconds();
          StoreAnswer(lifeline, self, "NewIM", [&] { return self->InsertImIntoCache(*im, now); });
        }
        if (callback) callback(ok, error, std::move(im));
      });
}

void IMManager::GetIMs(IMListCallback callback) const {
  LoadIMs(/*with_cache=*/true,
          [callback = std::move(callback)](bool ok, const std::string& error, bool, IMList cached) {
            if (callback) callback(ok, error, std::move(cached));
          });
}

void IMManager::ReloadIMs(std::function<void(bool ok, bool stored)> callback) const {
  LoadIMs(/*with_cache=*/false,
          [callback = std::move(callback)](bool ok, const std::string&, bool stored, IMList) {
            if (callback) callback(ok, stored);
          });
}

void IMManager::LoadIMs(
    bool with_cache,
    std::function<void(bool ok, const std::string& error, bool stored, IMList cached)> callback)
    const {
  // Taken before the request: it is sent with it and is also the timestamp stored with the answer,
  // so the stored time never comes after the point the service's list was asked for.
  const int64_t asked_at = NowSeconds();
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const IMManager* self = this;
  WebApi::Api()->GetIMs(asked_at,
                        [lifeline, self, asked_at, with_cache, callback = std::move(callback)](
                            bool ok, const std::string& error, IMList ims, IMList, IMList) {
                          if (!ok) {
                            if (callback) callback(false, error, false, IMList());
                            return;
                          }
                          // The caller gets the whole cache, so IMs the service stopped listing
                          // stay visible; one that asks only whether the list was stored reads
                          // none of it.
                          IMList cached;
                          bool stored = false;
                          StoreAnswer(lifeline, self, "GetIMs", [&] {
                            stored = self->SaveImsToCache(ims, asked_at);
                            // Read in the same step right after the save: GetIMs passes with_cache
                            // true and gets every row, while ReloadIMs passes false and cached
                            // stays empty.
                            if (with_cache) cached = self->FetchImsFromCache();
                            return stored;
                          });
                          // ok is true even when stored is false: the service answered, only the
                          // cache did not take the list.
                          if (callback) callback(true, "", stored, std::move(cached));
                        });
}

void IMManager::ActiveIM(const std::string& im_id, ResultCallback callback) const {
  // Passed straight to the Web API; the cache is not touched.
  WebApi::Api()->ActiveExistingIM(im_id, std::move(callback));
}

void IMManager::CloseIM(const std::string& im_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const IMManager* self = this;
  WebApi::Api()->PutUnstarIM(im_id, [lifeline, self, im_id, callback = std::move(callback)](
                                        bool ok, const std::string& error) {
    if (!ok) {
      // A failed unstar ends here: no delete is sent and the cached row stays.
      if (callback) callback(false, error);
      return;
    }
    WebApi::Api()->DeleteIM(im_id, [lifeline, self, im_id, callback](
                                       bool deleted, const std::string& delete_error) {
      if (deleted) {
        const int64_t now = NowSeconds();
        StoreAnswer(lifeline, self, "CloseIM", [&] { return self->DeleteImInCache(im_id, now); });
      }
      // The delete's own result and error reach the caller, not the unstar's.
      if (callback) callback(deleted, delete_error);
    });
  });
}

bool IMManager::SetStarredInCache(const std::string& im_id, bool starred) const {
  // A failed read also yields null, so both an IM that is not cached and an unreadable cache
  // return true without writing.
  std::unique_ptr<IM> im = FetchImFromCacheByImId(im_id);
  if (!im) return true;
  im->set_starred(starred);
  // The read and the write take the lock separately; the update replaces the whole row with the
  // copy read just before, with only the star changed.
  return UpdateImInCache(*im, NowSeconds());
}

void IMManager::StarIM(const std::string& im_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const IMManager* self = this;
  WebApi::Api()->PutStarIM(im_id, [lifeline, self, im_id, callback = std::move(callback)](
                                      bool ok, const std::string& error) {
    if (ok) {
      // The cache follows the service only after it accepted the star.
      StoreAnswer(lifeline, self, "StarIM", [&] { return self->SetStarredInCache(im_id, true); });
    }
    if (callback) callback(ok, error);
  });
}

void IMManager::UnstarIM(const std::string& im_id, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const IMManager* self = this;
  WebApi::Api()->PutUnstarIM(im_id, [lifeline, self, im_id, callback = std::move(callback)](
                                        bool ok, const std::string& error) {
    if (ok) {
      StoreAnswer(lifeline, self, "UnstarIM",
                  [&] { return self->SetStarredInCache(im_id, false); });
    }
    if (callback) callback(ok, error);
  });
}

}  // namespace ombrel
