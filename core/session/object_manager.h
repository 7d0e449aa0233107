#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/storage/sql.h"
#include "core/util/log.h"

struct sqlite3;

namespace ombrel {

class Director;
class TeamRoster;

// Base of every manager: ties it to its session and gives it the cache database, the
// session's one cache lock, transactions and a last-synchronised time per key.
//
// The managers' common contract: every cache operation takes the session's cache lock around
// its statements only. A failing statement is logged in one line and answered with false, an
// empty list or null: these run on HTTP worker threads too. The network operations return at
// once; each calls its callback exactly once, on an HTTP worker thread, outside every lock,
// after its cache step. A failure of the Web API leaves the cache as it was and reaches the
// callback unchanged. Cache steps are skipped once the manager is gone (its session ended);
// the callback is still called.
//
// A request the service carried out whose answer could not be written to the cache: the
// callback gets the request's outcome, since the service did it. Told "failed", a caller
// would repeat a change already made, or stop a start-up whose data did arrive. The failed
// write is logged once with log_error and leaves the cache as it was (its transaction rolled
// back, the last-synchronised time not moved), so the next fetch repairs it. Every network
// continuation writes through StoreAnswer, which does this.
class ObjectManager {
 public:
  ObjectManager() = default;
  // name prefixes the manager's log lines.
  explicit ObjectManager(Director* director, const char* name = "ObjectManager")
      : director_(director), name_(name) {}
  virtual ~ObjectManager() { director_ = nullptr; }

  // The current time in whole seconds since 1970.
  static int64_t NowSeconds();

  virtual bool UpdateTimestamp(int64_t timestamp) const = 0;
  virtual int64_t LastTimestamp() const = 0;

  void LockMainDatabase() const;
  void UnlockMainDatabase() const;
  // Callers hold the lock across the transaction.
  void BeginTransaction() const;
  void CommitTransaction() const;

 protected:
  sqlite3* MainDatabaseHandler() const;
  // Both take the cache lock themselves: call them without holding it.
  bool UpdateTimestampForKey(int64_t timestamp, const std::string& key) const;
  int64_t LastTimestampForKey(const std::string& key) const;
  // The same for any text; "" when the key is missing or cannot be read.
  bool UpdateTextForKey(const std::string& text, const std::string& key) const;
  std::string LastTextForKey(const std::string& key) const;

  Director* director() const { return director_; }
  // Copies the write-ahead log into the cache and empties it, giving its room back to a full
  // disk; takes the cache lock. False when the checkpoint failed (quietly: it is a try). Once a
  // write was refused for room, it also keeps the log small for the rest of the session.
  bool ShrinkCacheLog() const;

  // After a cache write: read runs with the cache lock held and hands what it reads back to
  // the session's roster. Under the lock, read-backs reach the roster in the order of the
  // writes, so it never runs behind the cache.
  void SyncRoster(const char* operation, const std::function<void(TeamRoster&)>& read) const;

  // Holds the session's cache lock for one scope, so every path out releases it.
  class CacheLock {
   public:
    explicit CacheLock(const ObjectManager& manager) : manager_(manager) {
      manager_.LockMainDatabase();
    }
    ~CacheLock() { manager_.UnlockMainDatabase(); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

   private:
    const ObjectManager& manager_;
  };

  // Runs body under the cache lock. Cache operations run on worker threads and the XMPP
  // receive thread, so a failing statement must not escape: it is logged in one line and
  // answers fallback.
  template <typename T, typename Body>
  T Locked(const char* operation, T fallback, Body body) const {
    if (director_ == nullptr || MainDatabaseHandler() == nullptr) {
      CountFailureLogged();
      log_error("%s::%s: no session", name_, operation);
      return fallback;
    }
    CacheLock lock(*this);
    try {
      return body();
    } catch (const sql::Exception& e) {
      CountFailureLogged();
      log_error("%s::%s: %s", name_, operation, e.message().c_str());
      return fallback;
    }
  }

  // Continuations of network calls run on worker threads after the call has returned, and
  // may outlive the manager: they hold its lifeline and reach the manager only through
  // WhileAlive.
  struct Lifeline {
    std::shared_mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Lifeline> lifeline() const { return lifeline_; }
  // Runs body (which may use the manager) while the manager lives; false once it is gone.
  template <typename Body>
  static bool WhileAlive(const std::shared_ptr<Lifeline>& lifeline, Body body) {
    std::shared_lock<std::shared_mutex> lock(lifeline->mutex);
    if (!lifeline->alive) return false;
    body();
    return true;
  }
  // The cache step of a network answer, by the policy above: runs body (true when the answer
  // is stored or there was nothing to store) while the manager lives, and logs a failed write
  // once, unless the failing statement has already been logged. The caller then hands the
  // request's own outcome to its callback.
  template <typename Body>
  static void StoreAnswer(const std::shared_ptr<Lifeline>& lifeline, const ObjectManager* self,
                          const char* operation, Body body) {
    WhileAlive(lifeline, [&] {
      const uint64_t logged_before = failures_logged_;
      if (!body() && failures_logged_ == logged_before) {
        log_error("%s::%s: the answer was not stored", self->name_, operation);
      }
    });
  }

  // The first thing every derived destructor does: waits for continuations that are using
  // the manager, and keeps later ones away from it.
  void EndLifeline() {
    std::unique_lock<std::shared_mutex> lock(lifeline_->mutex);
    lifeline_->alive = false;
  }

 private:
  static void CountFailureLogged() { ++failures_logged_; }

  // Cache failures this thread has logged, so StoreAnswer logs each failed write once.
  static inline thread_local uint64_t failures_logged_ = 0;

  Director* director_ = nullptr;
  const char* name_ = "ObjectManager";
  std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
};

}  // namespace ombrel
