#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

// The team's integrations and robots (services) in the cache table "services", loaded from
// the service endpoints of the Web API.
class ServiceManager : public ObjectManager {
 public:
  explicit ServiceManager(Director* director);
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const ServiceManager* DefaultManager();

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
