#pragma once

#include <cstdint>

#include "core/session/object_manager.h"

namespace ombrel {

class Director;

class ChannelManager : public ObjectManager {
 public:
  explicit ChannelManager(Director* director);
  ~ChannelManager() override;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const ChannelManager* DefaultManager();

  // "channel_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;
};

}  // namespace ombrel
