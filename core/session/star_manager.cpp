#include "core/session/star_manager.h"

#include "core/session/director.h"

namespace ombrel {

StarManager::StarManager(Director* director) : ObjectManager(director, "StarManager") {}

StarManager::~StarManager() { EndLifeline(); }

bool StarManager::InitOrDie() { return true; }

const StarManager* StarManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->star_manager() : nullptr;
}

bool StarManager::UpdateTimestamp(int64_t) const { return true; }

int64_t StarManager::LastTimestamp() const { return 0; }

}  // namespace ombrel
