#pragma once

#include <string>
#include <vector>

namespace ombrel {

// Process-wide settings of the HTTPS transport. Production leaves them at their defaults:
// the system trust store, real DNS and 30-second limits. Tests point the real host names
// at a loopback peer and trust its CA; certificate and host-name checks are never relaxed.
struct TransportOptions {
  // PEM file of extra trusted roots; empty means the system store.
  std::string ca_file;
  // Entries in libcurl's CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
  std::vector<std::string> connect_to;
  long timeout_seconds = 30;
  long connect_timeout_seconds = 30;
};

class TransportConfig {
 public:
  static void Set(const TransportOptions& options);
  static TransportOptions Get();
  static void Reset();
};

}  // namespace ombrel
