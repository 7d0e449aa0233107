#pragma once

#include <cstdint>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

class UserManager : public ObjectManager {
 public:
  explicit UserManager(Director* director);
  ~UserManager() override;
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const UserManager* DefaultManager();

  // "user_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
