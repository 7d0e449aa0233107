#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

// Voice calls: placing, redialling, inviting, cancelling, and the cached call history with
// the talk sessions of each call and the call-minutes bill (tables "calls",
// "callingSessions", "bill").
class CallManager : public ObjectManager {
 public:
  explicit CallManager(Director* director);
  ~CallManager() override;
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const CallManager* DefaultManager();

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
