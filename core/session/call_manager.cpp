#include "core/session/call_manager.h"

#include "core/session/director.h"

namespace ombrel {

CallManager::CallManager(Director* director) : ObjectManager(director, "CallManager") {}

CallManager::~CallManager() { EndLifeline(); }

bool CallManager::InitOrDie() { return true; }

const CallManager* CallManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->call_manager() : nullptr;
}

bool CallManager::UpdateTimestamp(int64_t) const { return true; }

int64_t CallManager::LastTimestamp() const { return 0; }

}  // namespace ombrel
