#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {

// Process-wide settings of the HTTPS and XMPP transports. Production leaves them at their
// defaults: the system trust store, real DNS and 30-second limits. Tests point the real host names
// at a loopback peer and trust its CA; certificate and host-name checks are never relaxed.
struct TransportOptions {
  // PEM file of extra trusted roots; empty means the system store.
  std::string ca_file;
  // Entries in libcurl's CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
  std::vector<std::string> connect_to;
  long timeout_seconds = 30;
  long connect_timeout_seconds = 30;
  // Where the XMPP connection goes instead of the chosen server host and the default port;
  // the XMPP domain stays the name the certificate is checked against. Empty / 0: the
  // production behaviour.
  std::string xmpp_connect_host;
  int xmpp_connect_port = 0;
};

class TransportConfig {
 public:
  static void Set(const TransportOptions& options);
  static TransportOptions Get();
  // The settings and their generation, which every Set changes: what was made under another
  // generation (a kept connection, a loaded CA store) must not serve the new settings.
  static TransportOptions Get(uint64_t* generation);
  static void Reset();
};

}  // namespace ombrel
