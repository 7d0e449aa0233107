/*
 * Builds a Director for user u1 in team t1 and installs it as the process-wide default session, or
 * saves a public channel into that default session's cache.
 */
#include "tests/support/default_session.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/model/channel.h"
#include "core/model/team.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"

namespace ombreltest {

void InstallDefaultSession(const ombrel::Token& token, const std::string& cache_root,
                           const std::string& device, const std::string& voice_root) {
  auto director = std::make_unique<ombrel::Director>();
  // On failure ASSERT_TRUE returns from this function, and director then deletes the session, so
  // no default is installed.
  ASSERT_TRUE(director->Init(
      ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false),
      ombrel::Team("t1", "acme", "Acme"), 0, token, cache_root, voice_root, device, "3", "store"));
  // release hands the Director over to ResetDefaultDirector.
  ombrel::Director::ResetDefaultDirector(director.release());
}

void InstallOfflineSession(const std::string& cache_root, const std::string& xmpp) {
  InstallDefaultSession(ombrel::Token("u1", "http", xmpp, "secret"), cache_root, "dev1");
}

void KnowChannel(const std::string& channel_id) {
  ombrel::Director* director = ombrel::Director::DefaultDirector();
  // The default session must already be installed; without it the test fails and this returns.
  ASSERT_NE(director, nullptr);
  ASSERT_TRUE(director->channel_manager()->SaveChannelToCache(
      ombrel::Channel(channel_id, "name " + channel_id, 1600000000, "u2",
                      ombrel::Channel::kTypePublic, true, false, false),
      0));
}

}  // namespace ombreltest
