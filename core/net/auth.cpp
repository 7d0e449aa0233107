/*
 * Keeps one process-wide Auth behind a mutex and passes its sign-in calls through to the Web API.
 * SharedAuth creates the instance on first use, and ResetSharedAuth swaps in another one and
 * deletes the old. Each request method hands its callback to WebApi::Api() and relays the answer
 * unchanged.
 */
#include "core/net/auth.h"

#include <mutex>

#include "core/net/web_api.h"
#include "core/net/web_api_setting.h"

namespace ombrel {
namespace {
std::mutex g_auth_mutex;
Auth* g_auth = nullptr;
}  // namespace

Auth* Auth::SharedAuth() {
  std::lock_guard<std::mutex> lock(g_auth_mutex);
  // Created under the mutex, so concurrent first calls get the same instance.
  if (!g_auth) g_auth = new Auth;
  return g_auth;
}

void Auth::ResetSharedAuth(Auth* auth) {
  Auth* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    // Handing back the current instance must not delete the object still held.
    if (auth == g_auth) return;
    old = g_auth;
    g_auth = auth;
  }
  // Deleted after the lock is released; pointers taken earlier from SharedAuth dangle from here
  // on.
  delete old;
}

// The next SharedAuth call then builds a fresh instance.
void Auth::PurgeSharedAuth() { ResetSharedAuth(nullptr); }

void Auth::Init(const std::string& client_version, const std::string& device_id,
                const std::string& store_name) {
  WebApiSetting::ResetInstance(new WebApiSetting(client_version, device_id, store_name));
}

void Auth::CheckTeamSubdomain(
    const std::string& subdomain,
    std::function<void(bool, int64_t, const std::string&, const std::string&, const std::string&)>
        callback) {
  WebApi::Api()->GetTeamLiteBySubdomain(
      subdomain, [callback = std::move(callback)](
                     bool ok, int64_t code, const std::string& id, const std::string& name,
                     const std::string& domain) { callback(ok, code, id, name, domain); });
}

void Auth::PostLoginRequest(
    const std::string& name, const std::string& password, const std::string& team_id,
    const std::string& subdomain,
    std::function<void(bool, int64_t, std::unique_ptr<Token>, std::unique_ptr<User>)> callback) {
  WebApi::Api()->PostLoginRequest(
      name, password, team_id, subdomain,
      [callback = std::move(callback)](bool ok, int64_t code, std::unique_ptr<Token> token,
                                       std::unique_ptr<User> user) {
        callback(ok, code, std::move(token), std::move(user));
      });
}

void Auth::Logout(std::function<void(bool, const std::string&)> callback) {
  WebApi::Api()->PostLogoutRequest(std::move(callback));
}

}  // namespace ombrel
