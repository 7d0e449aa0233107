#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

// The signed-in user's favourites (stars). No table of its own: starring a message also
// marks it in the chat manager's message cache.
class StarManager : public ObjectManager {
 public:
  explicit StarManager(Director* director);
  ~StarManager() override;
  StarManager(const StarManager&) = delete;
  StarManager& operator=(const StarManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const StarManager* DefaultManager();

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
