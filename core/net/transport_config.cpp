/*
 * Keeps one process-wide TransportOptions behind a function-local mutex: Set replaces it and
 * advances a generation counter, and both Get forms copy it out under that same lock, so no reader
 * sees a half-written value.
 */
#include "core/net/transport_config.h"

#include <mutex>

namespace ombrel {
namespace {

std::mutex& ConfigMutex() {
  static std::mutex m;
  return m;
}

TransportOptions& Options() {
  static TransportOptions options;
  return options;
}

// Changed and read only under ConfigMutex; it starts at 0 and each Set, Reset included, adds one.
uint64_t g_generation = 0;

}  // namespace

void TransportConfig::Set(const TransportOptions& options) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  Options() = options;
  ++g_generation;
}

TransportOptions TransportConfig::Get() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return Options();
}

TransportOptions TransportConfig::Get(uint64_t* generation) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  *generation = g_generation;
  return Options();
}

void TransportConfig::Reset() { Set(TransportOptions()); }

}  // namespace ombrel
