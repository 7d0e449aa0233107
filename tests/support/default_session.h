#pragma once

#include <string>

#include "core/model/token.h"

namespace ombreltest {

// Installs a session of u1 ("ann") in team t1 ("acme") on device, signed in with token, as
// the default session; its cache goes under cache_root, its voice files under voice_root.
// A session that cannot be set up fails the test.
void InstallDefaultSession(const ombrel::Token& token, const std::string& cache_root,
                           const std::string& device, const std::string& voice_root = "");

// The same with a token no service knows, for tests that reach no Web API service; xmpp is
// the XMPP password.
void InstallOfflineSession(const std::string& cache_root, const std::string& xmpp = "xmpp");

// The default session knows the channel, as after its channel list was loaded: messages of
// the channel are stored without asking the service first.
void KnowChannel(const std::string& channel_id);

}  // namespace ombreltest
