#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

// Files, snippets and the other shared items (entities) of the team, and the local queue of
// comments on them that the service has not accepted yet (cache table "localComments").
class EntityManager : public ObjectManager {
 public:
  explicit EntityManager(Director* director);
  ~EntityManager() override;
  EntityManager(const EntityManager&) = delete;
  EntityManager& operator=(const EntityManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const EntityManager* DefaultManager();

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
