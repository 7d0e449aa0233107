/*
 * Builds the header set the REST requests carry, and signs it. Each signing path takes one
 * WebApiSetting snapshot and one timestamp, so headers and signature agree. The signature is an
 * MD5 over the method, the parameters in name order and the secrets, cut to eight hex characters.
 * Team requests take their token and subdomain from the default session's credentials. One shared
 * instance lives behind a mutex until purged.
 */
#include "core/net/http_utils.h"

#include <chrono>
#include <mutex>

#include "core/net/url_utils.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "core/util/md5.h"

namespace ombrel {
namespace {

// Held by both SharedUtils and PurgeSharedUtils.
std::mutex g_shared_mutex;
HttpUtils* g_shared_utils = nullptr;

}  // namespace

HttpUtils* HttpUtils::SharedUtils() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (!g_shared_utils) g_shared_utils = new HttpUtils;
  return g_shared_utils;
}

void HttpUtils::PurgeSharedUtils() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // Deletes any pointer SharedUtils handed out, so callers must not keep one across a purge.
  delete g_shared_utils;
  g_shared_utils = nullptr;
}

int64_t HttpUtils::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<HttpRequest> HttpUtils::GenBaseRequest(const Token& token,
                                                       HttpRequest::Type type) const {
  // One snapshot of the identity for every header and the signature.
  std::shared_ptr<const WebApiSetting> setting = WebApiSetting::Current();
  if (!setting) return nullptr;
  // Read once so the timestamp header and the signature carry the same second, which two clock
  // reads could split.
  const int64_t timestamp = Now();
  auto request = std::make_unique<HttpRequest>();
  // The request is new, so each add takes effect; in the byte-wise send order the capitalised
  // Content-type precedes these lowercase names.
  request->AddValueToHttpHeaderField("app-key", setting->app_key());
  request->AddValueToHttpHeaderField("version", setting->api_version());
  request->AddValueToHttpHeaderField("timestamp", std::to_string(timestamp));
  request->AddValueToHttpHeaderField("client-version", setting->client_version());
  request->AddValueToHttpHeaderField("device-id", setting->device_id());
  request->AddValueToHttpHeaderField("store-from", setting->store_name());
  request->AddValueToHttpHeaderField("access-token", token.http_token());
  request->AddValueToHttpHeaderField("signature",
                                     SignatureWith(*setting, &token, timestamp, ToString(type)));
  request->AddValueToHttpHeaderField("Content-type", "application/json");
  return request;
}

std::unique_ptr<HttpRequest> HttpUtils::GenBaseRequestForCurrentTeam(HttpRequest::Type type) const {
  std::string subdomain;
  std::unique_ptr<Token> token;
  // Without a default session this returns null before any header is built.
  if (!Director::DefaultTeamCredentials(&subdomain, &token)) return nullptr;
  return GenBaseRequest(*token, type);
}

std::string HttpUtils::BaseUrlForCurrentTeam() const {
  std::string subdomain;
  std::unique_ptr<Token> token;
  // An invalid subdomain yields an empty base rather than being spliced into the host name.
  if (!Director::DefaultTeamCredentials(&subdomain, &token) || !IsValidSubdomain(subdomain)) {
    return "";
  }
  return "https://" + subdomain + "." + kServiceDomain;
}

std::string HttpUtils::ErrorMessageFromStateCode(int64_t code) const {
  switch (code) {
    case 200: return "OK";
    case 401: return "INVALID_INPUT";
    case 404: return "NOT_FOUND";
    case 1000: return "USER_NOT_EXISTS";
    case 1001: return "USERNAME_PWD_ERROR";
    case 1002: return "INVALID_DISPLAY_NAME";
    case 1003: return "UPDATE_USER_ERROR";
    case 1004: return "SIGNATURE_ERROR";
    case 1005: return "PERMISSION_DENIED";
    case 2000: return "SECURITY_GET_ERROR";
    // Unlisted codes keep their number: 500 gives "UNKNOWN ERROR 500".
    default: return "UNKNOWN ERROR " + std::to_string(code);
  }
}

std::string HttpUtils::SignatureForLogin(int64_t timestamp) const {
  std::shared_ptr<const WebApiSetting> setting = WebApiSetting::Current();
  if (!setting) return "";
  // A sign-in is always signed as POST and without a token.
  return SignatureWith(*setting, nullptr, timestamp, "POST");
}

std::string HttpUtils::Signature(const Token& token, int64_t timestamp,
                                 HttpRequest::Type type) const {
  std::shared_ptr<const WebApiSetting> setting = WebApiSetting::Current();
  if (!setting) return "";
  return SignatureWith(*setting, &token, timestamp, ToString(type));
}

std::string HttpUtils::SignatureWith(const WebApiSetting& setting, const Token* token,
                                     int64_t timestamp, const std::string& method) {
  // The parameters in alphabetical order of their names, then the secrets as bare values.
  // A sign-in has no token yet: no access token and no token secret.
  std::string text = method;
  // access-token sorts ahead of app-key, so it follows the method: with token T and timestamp
  // 1000, a GET text begins "GET&access-token=T&app-key=" and carries "&timestamp=1000".
  if (token) text += std::string("&access-token=") + token->http_token();
  text += "&app-key=" + setting.app_key() + "&client-version=" + setting.client_version() +
          "&device-id=" + setting.device_id() + "&store-from=" + setting.store_name() +
          "&timestamp=" + std::to_string(timestamp) + "&version=" + setting.api_version() + "&" +
          setting.app_secret();
  // The token secret closes the text, after the app secret.
  if (token) text += std::string("&") + token->secret();

  // The signature is the eight digest characters at these positions, taken in this listed order
  // rather than ascending.
  static constexpr int kPositions[] = {1, 11, 5, 6, 23, 19, 17, 9};
  const std::string hex = Md5::Hex(text);
  std::string signature;
  for (int position : kPositions) signature += hex[position];
  return signature;
}

std::string HttpUtils::ToString(HttpRequest::Type type) const {
  switch (type) {
    case HttpRequest::kTypeGet: return "GET";
    case HttpRequest::kTypePost:
    case HttpRequest::kTypeMultipart: return "POST";
    case HttpRequest::kTypePut: return "PUT";
    case HttpRequest::kTypeDelete: return "DELETE";
    // Download and unset types sign with an empty method, so a signed text then starts with
    // "&access-token=".
    default: return "";
  }
}

}  // namespace ombrel
