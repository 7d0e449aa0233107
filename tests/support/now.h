#pragma once

#include <chrono>
#include <cstdint>

namespace ombreltest {

// Seconds since 1970, the unit of the time stamps the core keeps.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ombreltest
