#include "core/session/channel_manager.h"

#include "core/session/director.h"

namespace ombrel {
namespace {
const char kTimestampKey[] = "channel_last_time_stamp";
}  // namespace

ChannelManager::ChannelManager(Director* director) : ObjectManager(director) {}

ChannelManager::~ChannelManager() { EndLifeline(); }

bool ChannelManager::InitOrDie() { return true; }

const ChannelManager* ChannelManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->channel_manager() : nullptr;
}

bool ChannelManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t ChannelManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

}  // namespace ombrel
