/*
 * Gives every manager its shared cache plumbing: the director's database handle and mutex,
 * transactions, a write-ahead-log checkpoint, a roster read-back under the lock, and a text or
 * timestamp value per key in the director's key-value table. The key-value helpers take
 * director_->lock_ themselves. They turn a storage exception into false, "" or 0, and count it
 * before logging it so that StoreAnswer does not log the same failure again.
 */
#include "core/session/object_manager.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <string>

#include "core/session/director.h"
#include "core/storage/kv_table.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {

int64_t ObjectManager::NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

sqlite3* ObjectManager::MainDatabaseHandler() const {
  // Null when there is no director or no open database; Locked and SyncRoster both treat that as
  // no session.
  return director_ && director_->database_ ? director_->database_->handle() : nullptr;
}

void ObjectManager::SyncRoster(const char* operation,
                               const std::function<void(TeamRoster&)>& read) const {
  TeamRoster* roster = director_ != nullptr ? director_->team_roster() : nullptr;
  // Returns without a log line here, whereas Locked logs "no session" for the same case.
  if (roster == nullptr || MainDatabaseHandler() == nullptr) return;
  // Locked is used for its lock and its catching of storage exceptions; the true and the fallback
  // are both discarded.
  Locked(operation, false, [&] {
    read(*roster);
    return true;
  });
}

void ObjectManager::LockMainDatabase() const { director_->lock_.lock(); }

void ObjectManager::UnlockMainDatabase() const { director_->lock_.unlock(); }

bool ObjectManager::ShrinkCacheLog() const {
  if (director_ == nullptr || MainDatabaseHandler() == nullptr) return false;
  CacheLock lock(*this);
  sql::NoLockWait no_wait;
  try {
    // A disk that ran out of room keeps the log small from then on: the storage layer sets that
    // at the first write refused for room, whichever manager's it was.
    sql::RecordSet answer(MainDatabaseHandler());
    // True when the checkpoint query ran; TRUNCATE also cuts the log file back to zero bytes.
    return answer.query("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const sql::Exception&) {
    return false;
  }
}

void ObjectManager::BeginTransaction() const { director_->database_->beginTransaction(); }

void ObjectManager::CommitTransaction() const { director_->database_->commitTransaction(); }

bool ObjectManager::UpdateTimestampForKey(int64_t timestamp, const std::string& key) const {
  // Stored as decimal text, e.g. 1234 becomes "1234", which LastTimestampForKey parses back.
  return UpdateTextForKey(std::to_string(timestamp), key);
}

int64_t ObjectManager::LastTimestampForKey(const std::string& key) const {
  const std::string text = LastTextForKey(key);
  int64_t value = 0;
  // from_chars reads a leading number: "1234" gives 1234, while a missing key's "", a non-number
  // or a value past int64 range all give an error and so 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

bool ObjectManager::UpdateTextForKey(const std::string& text, const std::string& key) const {
  if (!director_ || !director_->kv_table_) return false;
  std::lock_guard<std::mutex> lock(director_->lock_);
  try {
    return director_->kv_table_->Set(key, text);
  } catch (const sql::Exception& e) {
    // Counted before logging, so StoreAnswer on this thread sees the failure as already logged.
    CountFailureLogged();
    log_error("ObjectManager: storing %s: %s", key.c_str(), e.message().c_str());
    return false;
  }
}

std::string ObjectManager::LastTextForKey(const std::string& key) const {
  if (!director_ || !director_->kv_table_) return std::string();
  std::string text;
  std::lock_guard<std::mutex> lock(director_->lock_);
  try {
    // A missing key answers "" just as a failed read does.
    if (!director_->kv_table_->Get(key, &text)) return std::string();
  } catch (const sql::Exception& e) {
    CountFailureLogged();
    log_error("ObjectManager: reading %s: %s", key.c_str(), e.message().c_str());
    return std::string();
  }
  return text;
}

}  // namespace ombrel
