#include "core/session/user_manager.h"

#include "core/session/director.h"

namespace ombrel {
namespace {
const char kTimestampKey[] = "user_last_time_stamp";
}  // namespace

UserManager::UserManager(Director* director) : ObjectManager(director) {}

UserManager::~UserManager() { EndLifeline(); }

bool UserManager::InitOrDie() { return true; }

const UserManager* UserManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->user_manager() : nullptr;
}

bool UserManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t UserManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

}  // namespace ombrel
