/*
 * Sends the sign-up requests that run before any team exists: applying with a mobile number and a
 * code, reading the mobile number back from a token, checking whether a domain is taken, and
 * creating a team. Every URL here is built from ServiceRootUrl rather than a team host. The two
 * GETs go through SendBareGet, so they carry no header added by this code. Passwords are hashed
 * with Md5 before they are put in the body.
 */
#include <memory>
#include <string>
#include <utility>

#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/md5.h"

namespace ombrel {
namespace {

// A GET to the service root with no header of ours: no session, no client identity.
void SendBareGet(const std::string& path_and_query, webapi::AnswerHandler handler) {
  // The request is handed to SendPrepared as built, so it carries only the URL and the method.
  auto request = std::make_unique<HttpRequest>();
  request->set_url(webapi::ServiceRootUrl(path_and_query));
  request->set_request_type(HttpRequest::kTypeGet);
  webapi::SendPrepared(std::move(request), std::move(handler));
}

// Any value that is not a string reads as empty. For example, null, 42 or an object all give "".
std::string StringOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

void WebApi::PostApplySignupByMobile(const std::string& mobile, const std::string& code,
                                     SignupTextCallback callback) {
  nlohmann::json body = {{"code", code}, {"mobile", mobile}};
  webapi::SendRootRequest(HttpRequest::kTypePost, webapi::ServiceRootUrl("/api/apply/mobile"), body,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            // The answer's data as a whole is the result text, not a member of it.
                            if (a.ok())
                              callback(true, "", StringOf(a.data));
                            else
                              callback(false, a.error, "");
                          });
}

void WebApi::GetMobileNumberByToken(const std::string& token, SignupTextCallback callback) {
  webapi::AnswerHandler answer = [callback = std::move(callback)](const webapi::Answer& a) {
    if (a.ok())
      callback(true, "", JsonString(a.data, "mobile"));
    else
      callback(false, a.error, "");
  };
  // The token goes into the URL as a path segment. When PathSegment gives an empty string, nothing
  // is sent and the handler goes to Refuse.
  const std::string segment = webapi::PathSegment(token);
  if (segment.empty()) {
    webapi::Refuse("invalid id", std::move(answer));
    return;
  }
  SendBareGet("/api/apply/mobile/" + segment, std::move(answer));
}

void WebApi::GetCheckDomainIsExist(const std::string& domain, ExistsCallback callback) {
  // The domain is URL-encoded into the query. The answer counts as "exists" only when data is the
  // boolean true, so a number or a string reads as false.
  SendBareGet(
      "/api/team/domain/check?domain=" + UrlEncode(domain),
      webapi::ReplyValue(
          std::move(callback),
          [](const nlohmann::json& data) { return data.is_boolean() && data.get<bool>(); }, true));
}

void WebApi::PostCreateTeam(
    const std::string& domain, const std::string& name, const std::string& password,
    const std::string& team_name, const std::string& token,
    std::function<void(bool, const std::string&, std::unique_ptr<Team>)> callback) {
  nlohmann::json body = {{"domain", domain},
                         {"name", name},
                         {"password", Md5::Hex(password)},
                         {"team_name", team_name},
                         {"token", token}};
  // On success the Team is built from the answer's _id, domain and name members.
  webapi::SendRootRequest(
      HttpRequest::kTypePost, webapi::ServiceRootUrl("/api/team"), body,
      [callback = std::move(callback)](const webapi::Answer& a) {
        if (!a.ok()) {
          callback(false, a.error, nullptr);
          return;
        }
        callback(true, "",
                 std::make_unique<Team>(JsonString(a.data, "_id"), JsonString(a.data, "domain"),
                                        JsonString(a.data, "name")));
      });
}

}  // namespace ombrel
