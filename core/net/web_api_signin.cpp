/*
 * Sends the requests of the sign-in phase: looking up a team by subdomain, logging in with a
 * password, setting the first password and logging out. Lookup and login address a team root URL
 * built from the subdomain, and nothing is sent when that URL comes out empty. Login builds its
 * request by hand, with headers and a signature taken from the installed WebApiSetting, while the
 * last two go through SendTeamRequest. Each method wraps the caller's callback in a handler that
 * turns the webapi::Answer into a success flag plus a code or error text.
 */
#include <memory>

#include "core/net/http_utils.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/net/web_api_setting.h"
#include "core/util/log.h"
#include "core/util/md5.h"

namespace ombrel {
namespace {

// Code of a set-first-password request that got no answer.
constexpr int64_t kInitPasswordNoAnswer = 8013;

// The code a pre-sign-in caller sees: the envelope code, else the HTTP status, else -1.
int64_t CodeOf(const webapi::Answer& a) { return a.answered ? a.code : a.http_code; }

// A team's id names it everywhere and its domain is the host of every later request.
bool IsTeamLite(const nlohmann::json& data) {
  // All three tests must pass. The name only has to be a string, even an empty one, while the
  // domain must pass IsValidSubdomain because later URLs are built from it.
  return JsonHasText(data, "_id") && JsonMember(data, "name").is_string() &&
         IsValidSubdomain(JsonString(data, "domain"));
}

// Without these the session can neither sign its requests nor log in to XMPP.
bool IsSignIn(const nlohmann::json& data) {
  // A single missing or empty key rejects the whole answer.
  for (const char* key : {"uid", "token", "secret", "imToken"}) {
    if (!JsonHasText(data, key)) return false;
  }
  return true;
}

}  // namespace

// The callback gets one of three outcomes: a team with a fixed code of 200, kCodeUnreadable when
// the answer names no team, or CodeOf's value when the request failed.
void WebApi::GetTeamLiteBySubdomain(
    const std::string& subdomain,
    std::function<void(bool, int64_t, const std::string&, const std::string&, const std::string&)>
        callback) {
  auto answer = [callback = std::move(callback)](const webapi::Answer& a) {
    if (a.ok() && IsTeamLite(a.data)) {
      callback(true, 200, JsonString(a.data, "_id"), JsonString(a.data, "name"),
               JsonString(a.data, "domain"));
    } else if (a.ok()) {
      log_error("Team lookup failed: the answer names no team");
      callback(false, WebApi::kCodeUnreadable, "", "", "");
    } else {
      // The caller gets a code alone: the cause is told here.
      log_error("Team lookup failed: %s", a.error.c_str());
      callback(false, CodeOf(a), "", "", "");
    }
  };
  // TeamRootUrl gives an empty string for a subdomain it cannot use. In that case nothing is sent
  // and the handler goes to Refuse with the reason instead.
  std::string url = webapi::TeamRootUrl(subdomain, "/api/team/lite");
  if (url.empty()) {
    webapi::Refuse("invalid team subdomain", std::move(answer));
    return;
  }
  webapi::SendRootRequest(HttpRequest::kTypeGet, url, std::nullopt, std::move(answer));
}

void WebApi::PostLoginRequest(
    const std::string& name, const std::string& password, const std::string& team_id,
    const std::string& subdomain,
    std::function<void(bool, int64_t, std::unique_ptr<Token>, std::unique_ptr<User>)> callback) {
  auto answer = [callback = std::move(callback)](const webapi::Answer& a) {
    // Only envelope codes 200 and 201 count as a sign-in. An unanswered request or any other code
    // hands CodeOf's value back with no objects.
    if (!a.answered || (a.code != 200 && a.code != 201)) {
      callback(false, CodeOf(a), nullptr, nullptr);
      return;
    }
    // The fields are checked before parsing, so a 200 that lacks any session credential is
    // reported as unreadable rather than as a sign-in.
    if (!IsSignIn(a.data)) {
      log_error("WebApi::PostLoginRequest: the answer holds no usable token");
      callback(false, WebApi::kCodeUnreadable, nullptr, nullptr);
      return;
    }
    // The token's and the user's members stand side by side in one object.
    const std::string text = DumpJson(a.data);
    // Both objects are read from the same dumped text.
    auto token = std::make_unique<Token>();
    auto user = std::make_unique<User>();
    if (!token->InitWithJsonOrDie(text)) {
      log_error("WebApi::PostLoginRequest token->InitWithJson failed");
    }
    if (!user->InitWithJsonOrDie(text)) {
      log_error("WebApi::PostLoginRequest me->InitWithJson failed");
    }
    callback(true, a.code, std::move(token), std::move(user));
  };

  std::string url = webapi::TeamRootUrl(subdomain, "/api/user/signin");
  if (url.empty()) {
    webapi::Refuse("invalid team subdomain", std::move(answer));
    return;
  }
  // The shared_ptr keeps the identity alive while the request is built here, even if another
  // thread installs a new one in the meantime. It is null when nothing is installed.
  std::shared_ptr<const WebApiSetting> setting = WebApiSetting::Current();
  if (!setting) {
    webapi::Refuse("no client identity installed", std::move(answer));
    return;
  }
  // Taken once, so the timestamp header and the signature are computed from the same value.
  const int64_t ts = HttpUtils::Now();
  auto request = std::make_unique<HttpRequest>();
  request->set_url(url);
  request->set_request_type(HttpRequest::kTypePost);
  request->AddValueToHttpHeaderField("Content-type", "application/json");
  request->AddValueToHttpHeaderField("app-key", setting->app_key());
  request->AddValueToHttpHeaderField("version", setting->api_version());
  request->AddValueToHttpHeaderField("timestamp", std::to_string(ts));
  request->AddValueToHttpHeaderField("client-version", setting->client_version());
  request->AddValueToHttpHeaderField("device-id", setting->device_id());
  request->AddValueToHttpHeaderField("store-from", setting->store_name());
  // The signature is derived from the same setting and timestamp that fill the headers above.
  request->AddValueToHttpHeaderField("signature",
                                     HttpUtils::SignatureWith(*setting, nullptr, ts, "POST"));
  // Passwords never travel in clear.
  nlohmann::json body = {{"name", name}, {"password", Md5::Hex(password)}, {"team_id", team_id}};
  request->set_request_data(DumpJson(body));
  webapi::SendPrepared(std::move(request), std::move(answer));
}

void WebApi::PutInitPassword(const std::string& password,
                             std::function<void(bool, int64_t)> callback) {
  nlohmann::json body = {{"password", Md5::Hex(password)}};
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/user/password/init", body,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            // A request that got no answer reports the fixed code 8013 rather than
                            // an HTTP status, so the caller can tell it apart from a code the
                            // server sent.
                            if (!a.answered)
                              callback(false, kInitPasswordNoAnswer);
                            else
                              callback(a.ok(), a.code);
                          });
}

// Logout reports only success and the error text; the caller gets no code.
void WebApi::PostLogoutRequest(ResultCallback callback) {
  webapi::SendTeamRequest(
      HttpRequest::kTypePost, "/api/user/signout", std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) { callback(a.ok(), a.error); });
}

}  // namespace ombrel
