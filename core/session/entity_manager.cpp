#include "core/session/entity_manager.h"

#include "core/session/director.h"

namespace ombrel {

EntityManager::EntityManager(Director* director) : ObjectManager(director, "EntityManager") {}

EntityManager::~EntityManager() { EndLifeline(); }

bool EntityManager::InitOrDie() { return true; }

const EntityManager* EntityManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->entity_manager() : nullptr;
}

bool EntityManager::UpdateTimestamp(int64_t) const { return true; }

int64_t EntityManager::LastTimestamp() const { return 0; }

}  // namespace ombrel
