#pragma once

#include <cstdint>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

class IMManager : public ObjectManager {
 public:
  explicit IMManager(Director* director);
  ~IMManager() override;
  IMManager(const IMManager&) = delete;
  IMManager& operator=(const IMManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const IMManager* DefaultManager();

  // "im_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
