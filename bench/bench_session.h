#pragma once

// The steps a benchmark takes to sign in as the sign-in windows do, against the test peers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/web_api.h"
#include "core/session/user_manager.h"
#include "gui/shell/gui_utils.h"
#include "gui/signin/session_loading.h"

namespace benchsession {

// The team as the lookup finds it; null when it does not.
inline std::unique_ptr<ombrel::Team> LookUpTeam(const std::string& subdomain) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::unique_ptr<ombrel::Team> team;
  ombrel::WebApi::Api()->GetTeamLiteBySubdomain(
      subdomain, [&](bool ok, int64_t, const std::string& id, const std::string& name,
                     const std::string& found) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok) team = std::make_unique<ombrel::Team>(id, found, name);
        done = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  return team;
}

// Signs in and loads the members, as the sign-in window does; false when a step fails.
inline bool SignIn(const ombrel::Team& team, const std::string& user, const std::string& password) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, ok = false;
  auto finish = [&](bool success) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ok = success;
    cv.notify_all();
  };
  ombrelwnd::InstallSignInIdentity();
  ombrel::Auth::SharedAuth()->PostLoginRequest(
      user, password, team.team_id(), team.team_subdomain(),
      [&](bool signed_in, int64_t, std::unique_ptr<ombrel::Token> token,
          std::unique_ptr<ombrel::User> me) {
        if (!signed_in || !token || !me ||
            !ombrelwnd::StartSession(team, user, password, *me, *token,
                                     ombrelwnd::WideToLocal(ombrelwnd::GetDataDir()))) {
          return finish(false);
        }
        ombrel::UserManager::DefaultManager()->GetTeamMembers(
            [&](bool members_ok, const std::string&, ombrel::UserManager::UserList) {
              finish(members_ok);
            });
      });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
  return done && ok;
}

}  // namespace benchsession
