/*
 * Sets up a signed-in session for the sign-in windows and loads its data. StartSession saves the
 * credential, registers the account and installs a new Director as the default session.
 * LoadSessionData then runs a chain of core requests (members, their presence, services,
 * permission), and each callback starts the next one. Every step holds the session weakly and
 * stops silently if it has gone. A failed step logs and posts kMsgDataLoadFailed, and the last
 * step posts kMsgDataReady to the given window before it starts the avatar prefetch.
 */
#include "gui/signin/session_loading.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/model/service.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "core/storage/account_manager.h"
#include "core/storage/broken_file.h"
#include "core/util/log.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {
namespace {

// The identity of the signed-in session, the same on every road into it.
const char kSessionDeviceId[] = "windows_device_id";
const char kSessionClientVersion[] = "1.2";
const char kSessionStoreName[] = "WebSite";
// The device id of the sign-in request itself.
const char kSignInDeviceId[] = "nfou_jlamgg_po";

// Passed to Connect in StartSession; nothing waits for the connection's outcome.
constexpr unsigned kConnectTimeoutSeconds = 30;

// Every failure reaches the window as the same message with no payload; only the log tells which
// step failed and why.
void Failed(HWND window, const char* step, const std::string& error) {
  ombrel::log_error("Loading %s failed: %s", step, error.c_str());
  PostMessageW(window, kMsgDataLoadFailed, 0, 0);
}

using Session = std::weak_ptr<ombrel::Director>;

// Every member's and service's avatar goes into the image cache, where the windows find it
// later without a request. Nothing waits for these downloads.
void PrefetchAvatars(const ombrel::Director& director) {
  ombrel::log("start to download all avatars");
  // Users whose AvatarSource gives no cache name, and services with no avatar path, add nothing. A
  // service's avatar path is joined under kStaticImageBaseUrl and also used as its cache name.
  std::vector<std::pair<std::string, std::string>> downloads;
  if (const ombrel::UserManager* users = director.user_manager()) {
    for (const std::unique_ptr<ombrel::User>& user : users->FetchUsersFromCache()) {
      const PictureSource avatar = AvatarSource(user->header_url());
      if (!avatar.cache_name.empty()) downloads.emplace_back(avatar.url, avatar.cache_name);
    }
  }
  if (const ombrel::ServiceManager* services = director.service_manager()) {
    for (const std::unique_ptr<ombrel::Service>& service : services->FetchServicesFromCache()) {
      const std::string avatar = service->avatar_url();
      if (avatar.empty()) continue;
      downloads.emplace_back(ombrel::UrlUnder(kStaticImageBaseUrl, avatar), avatar);
    }
  }
  for (const auto& [url, name] : downloads) {
    DownloadImage(
        url, name, [](const std::string&) {}, ombrel::HttpClient::Priority::kPrefetch);
  }
}

void OnPermission(HWND window, const Session& session, bool ok, const std::string& error,
                  int64_t permission) {
  const std::shared_ptr<ombrel::Director> director = session.lock();
  // A session that is gone by now ends the chain without any message to the window.
  if (!director) return;
  if (!ok) return Failed(window, "the permission", error);
  director->set_permission(permission);
  // Posted before the prefetch starts, so the window goes on without waiting for the downloads.
  PostMessageW(window, kMsgDataReady, 0, 0);
  PrefetchAvatars(*director);
}

void OnServices(HWND window, const Session& session, bool ok, const std::string& error) {
  // This step only checks that the session still lives; the permission request goes to the shared
  // WebApi.
  if (session.expired()) return;
  if (!ok) return Failed(window, "the services", error);
  ombrel::WebApi::Api()->GetPermisson(
      [window, session](bool ok, const std::string& error, int64_t permission) {
        OnPermission(window, session, ok, error, permission);
      });
}

void OnPresence(HWND window, const Session& session, bool ok, const std::string& error) {
  const std::shared_ptr<ombrel::Director> director = session.lock();
  if (!director) return;
  if (!ok) return Failed(window, "the presence", error);
  const ombrel::ServiceManager* services = director->service_manager();
  // Each failure names the step about to be started, here the services request, not the step that
  // has just ended.
  if (services == nullptr) return Failed(window, "the services", "no session");
  ombrel::log("updating services");
  services->GetServices(
      [window, session](bool ok, const std::string& error, ombrel::ServiceManager::ServiceList) {
        OnServices(window, session, ok, error);
      });
}

void OnMembers(HWND window, const Session& session, bool ok, const std::string& error) {
  const std::shared_ptr<ombrel::Director> director = session.lock();
  if (!director) return;
  if (!ok) return Failed(window, "the team members", error);
  const ombrel::UserManager* users = director->user_manager();
  if (users == nullptr) return Failed(window, "the presence", "no session");
  users->GetUsersStatus([window, session](bool ok, const std::string& error) {
    OnPresence(window, session, ok, error);
  });
}

}  // namespace

void InstallSignInIdentity() {
  // Swaps in a fresh WebApiSetting carrying kSignInDeviceId; the session started afterwards gets
  // kSessionDeviceId and its companions through Director::Init instead.
  ombrel::WebApiSetting::ResetInstance(new ombrel::WebApiSetting(
      kAppKey, kAppSecret, kClientVersion, kApiVersion, kSignInDeviceId, kStoreName));
}

std::shared_ptr<ombrel::Director> StartSession(const ombrel::Team& team,
                                               const std::string& user_name,
                                               const std::string& password,
                                               const ombrel::User& user, const ombrel::Token& token,
                                               const std::string& data_dir) {
  // The credential is saved before the session is tried, so it stays saved even when Init fails
  // below; the account registry is written only when it opens.
  SaveCredential(team.team_id(), user_name, password);
  ombrel::AccountManager accounts(data_dir);
  if (accounts.InitOrDie()) accounts.Register(team, user_name);
  ombrel::log("Database path is %s", data_dir.c_str());

  auto director = std::make_unique<ombrel::Director>();
  if (!director->Init(user, team, 0, token, data_dir, "", kSessionDeviceId, kSessionClientVersion,
                      kSessionStoreName)) {
    ombrel::log_error("The session's cache could not be set up");
    // No half session stays behind, nor one of an earlier attempt.
    director.reset();
    ombrel::Director::ResetDefaultDirector(nullptr);
    return nullptr;
  }
  // Ownership passes to the default slot through release(). The caller gets the shared handle from
  // DefaultSession, and when that handle is null, Connect is skipped.
  ombrel::Director::ResetDefaultDirector(director.release());
  std::shared_ptr<ombrel::Director> session = ombrel::Director::DefaultSession();
  if (session) session->Connect(kConnectTimeoutSeconds, [](bool) {});
  return session;
}

std::string SetAsideFilesText(const std::vector<sql::SetAsideFile>& files) {
  // An empty list gives an empty text, which the sign-in window takes as nothing to say.
  if (files.empty()) return std::string();
  std::string text = "本地数据文件已损坏，已另存并新建一份：";
  for (const sql::SetAsideFile& file : files) {
    // Only file names are shown; e.g. data/team.db kept as data/team.db.1 adds the line team.db →
    // team.db.1.
    text += "\n" + std::filesystem::path(file.path).filename().string() + " → " +
            std::filesystem::path(file.kept_as).filename().string();
  }
  return text;
}

void LoadSessionData(HWND window, std::weak_ptr<ombrel::Director> session) {
  const std::shared_ptr<ombrel::Director> director = session.lock();
  // When the session is already gone, nothing is posted, so the window gets neither kMsgDataReady
  // nor kMsgDataLoadFailed.
  if (!director) return;
  const ombrel::UserManager* users = director->user_manager();
  if (users == nullptr) return Failed(window, "the team members", "no session");
  // The weak session moves into the callback, which carries it through every later step of the
  // chain.
  users->GetTeamMembers([window, session = std::move(session)](bool ok, const std::string& error,
                                                               ombrel::UserManager::UserList) {
    OnMembers(window, session, ok, error);
  });
}

}  // namespace ombrelwnd
