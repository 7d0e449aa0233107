#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace ombrel {

class Director;

// Base of every manager: ties it to its session and gives it the cache database, the
// session's one cache lock, transactions and a last-synchronised time per key.
class ObjectManager {
 public:
  ObjectManager() = default;
  explicit ObjectManager(Director* director) : director_(director) {}
  virtual ~ObjectManager() { director_ = nullptr; }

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

  Director* director() const { return director_; }

 private:
  Director* director_ = nullptr;
};

}  // namespace ombrel
