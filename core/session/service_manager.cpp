#include "core/session/service_manager.h"

#include "core/session/director.h"

namespace ombrel {

ServiceManager::ServiceManager(Director* director) : ObjectManager(director, "ServiceManager") {}

ServiceManager::~ServiceManager() { EndLifeline(); }

bool ServiceManager::InitOrDie() { return true; }

const ServiceManager* ServiceManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->service_manager() : nullptr;
}

bool ServiceManager::UpdateTimestamp(int64_t) const { return true; }

int64_t ServiceManager::LastTimestamp() const { return 0; }

}  // namespace ombrel
