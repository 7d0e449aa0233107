// Ping replies and presence stanzas from the server on arbitrary bytes: no crash, and what
// parses carries only the values the parsers can give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/session/xmpp_stanzas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  ombrel::Pong pong;
  if (pong.InitWithXml(text) && pong.type() != 1 && pong.type() != 2) std::abort();

  ombrel::PresenceStanza presence;
  if (presence.InitWithXml(text) && (presence.status < 0 || presence.status > 3)) std::abort();
  return 0;
}
