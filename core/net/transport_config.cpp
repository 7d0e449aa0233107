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

}  // namespace

void TransportConfig::Set(const TransportOptions& options) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  Options() = options;
}

TransportOptions TransportConfig::Get() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return Options();
}

void TransportConfig::Reset() { Set(TransportOptions()); }

}  // namespace ombrel
