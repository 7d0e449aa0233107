#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/im.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;

// The signed-in user's direct conversations (IMs) in the cache table "sessions", and the
// IM endpoints of the Web API in front of it.
//
// Keeps the managers' common contract (object_manager.h).
class IMManager : public ObjectManager {
 public:
  using IMList = std::vector<std::unique_ptr<IM>>;
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using IMCallback = std::function<void(bool ok, const std::string& error, std::unique_ptr<IM> im)>;
  using IMListCallback = std::function<void(bool ok, const std::string& error, IMList ims)>;

  explicit IMManager(Director* director);
  ~IMManager() override;
  IMManager(const IMManager&) = delete;
  IMManager& operator=(const IMManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const IMManager* DefaultManager();

  // Opens the conversation with uid; the IM is cached unless its id already is.
  void NewIM(const std::string& uid, IMCallback callback) const;
  // Stores the service's list (IMs it no longer lists stay cached) and answers with every
  // cached IM; an empty list on failure.
  void GetIMs(IMListCallback callback) const;
  // GetIMs for a caller that must know whether the list is in the cache: stored is false when
  // the service answered and the cache did not take its list.
  void ReloadIMs(std::function<void(bool ok, bool stored)> callback) const;
  void ActiveIM(const std::string& im_id, ResultCallback callback) const;
  // Unstars, then deletes on the service; the cached row goes only when the delete succeeded.
  void CloseIM(const std::string& im_id, ResultCallback callback) const;
  void StarIM(const std::string& im_id, ResultCallback callback) const;
  void UnstarIM(const std::string& im_id, ResultCallback callback) const;

  // Adds the IM unless a row with its id exists.
  bool InsertImIntoCache(const IM& im, int64_t timestamp) const;
  bool SaveImToCache(const IM& im, int64_t timestamp) const;
  bool UpdateImInCache(const IM& im, int64_t timestamp) const;
  bool DeleteImInCache(const IM& im, int64_t timestamp) const;
  bool DeleteImInCache(const std::string& im_id, int64_t timestamp) const;
  // Inserts or replaces every IM in one transaction: all of them or none.
  bool SaveImsToCache(const IMList& ims, int64_t timestamp) const;
  bool DeleteAllImsFromCache(int64_t timestamp) const;
  IMList FetchImsFromCache() const;
  std::unique_ptr<IM> FetchImFromCacheByImId(const std::string& im_id) const;
  // The first row SQLite yields for that partner.
  std::unique_ptr<IM> FetchImFromCacheByToUid(const std::string& uid) const;
  // The same, telling a failed read from no IM: false when the cache could not be read, else
  // *im is the IM or null.
  bool LookUpImByImId(const std::string& im_id, std::unique_ptr<IM>* im) const;
  bool LookUpImByToUid(const std::string& uid, std::unique_ptr<IM>* im) const;

  // "im_last_time_stamp" in the key-value table.
  // Hands every cached row to the session's roster (at session start; writes do it too).
  void SyncRosterWithCache() const;

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  // GetIMs, telling also whether the list was stored; the cached IMs are read only
  // with_cache.
  void LoadIMs(bool with_cache,
               std::function<void(bool ok, const std::string& error, bool stored, IMList cached)>
                   callback) const;
  IMList UnsafeFetchIms() const;
  sql::Table& sessions() const;
  // False when the cache could not be read.
  bool LookUpFirstIM(const char* operation, const char* column, const std::string& value,
                     std::unique_ptr<IM>* im) const;
  // Sets the cached IM's star after the service accepted the change; false when the write
  // failed (an IM that is not cached needs none).
  bool SetStarredInCache(const std::string& im_id, bool starred) const;
  // Insert or replace without the lock (the caller holds it) and without a timestamp.
  bool UnsafeSaveImToCache(const IM& im) const;
  sql::Record RecordByIM(const IM& im) const;
  static std::unique_ptr<IM> IMFromRecord(const sql::Record& record);

  std::unique_ptr<sql::Table> sessions_;
};

}  // namespace ombrel
