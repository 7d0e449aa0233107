#include "core/session/im_manager.h"

#include "core/session/director.h"

namespace ombrel {
namespace {
const char kTimestampKey[] = "im_last_time_stamp";
}  // namespace

IMManager::IMManager(Director* director) : ObjectManager(director) {}

IMManager::~IMManager() { EndLifeline(); }

bool IMManager::InitOrDie() { return true; }

const IMManager* IMManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->im_manager() : nullptr;
}

bool IMManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t IMManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

}  // namespace ombrel
