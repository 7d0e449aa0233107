#include "core/net/web_api.h"

#include <mutex>

#include "core/net/http_client.h"
#include "core/net/http_utils.h"
#include "core/net/url_utils.h"
#include "core/net/web_api_frame.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "core/util/log.h"

namespace ombrel {

namespace webapi {
namespace {

Answer ReadAnswer(const HttpResponse& response) {
  Answer answer;
  answer.http_code = response.response_code();
  answer.text = response.response_data();
  if (!response.is_succeed()) {
    answer.error = response.error_buffer();
    if (answer.error.empty()) answer.error = "HTTP status " + std::to_string(answer.http_code);
    return answer;
  }
  answer.answered = true;
  // An answer nested deeper than the service ever nests reads as no JSON: its values are
  // printed back for the model parsers, which would recurse once per level.
  if (JsonNestedTooDeep(answer.text) || !ParseJson(answer.text, &answer.body)) {
    answer.body = nullptr;
  }
  const nlohmann::json& code = JsonMember(answer.body, kCodeKey.c_str());
  answer.code = code.is_number() ? JsonInt64(code) : 0;
  answer.data = JsonMember(answer.body, kDataKey.c_str());
  if (answer.code != 200)
    answer.error = HttpUtils::SharedUtils()->ErrorMessageFromStateCode(answer.code);
  return answer;
}

void SetBody(HttpRequest* request, const std::optional<nlohmann::json>& body) {
  if (body) request->set_request_data(DumpJson(*body));
}

}  // namespace

AnswerHandler ReplyResult(std::function<void(bool, const std::string&)> callback) {
  return [callback = std::move(callback)](const Answer& a) { callback(a.ok(), a.error); };
}

std::string PathSegment(const std::string& value) {
  if (value.empty() || value == "." || value == "..") return "";
  return UrlEncode(value);
}

HttpClient::Handler ReadingAnswer(AnswerHandler handler) {
  return [handler = std::move(handler)](std::unique_ptr<HttpResponse> response) {
    handler(ReadAnswer(*response));
  };
}

void LogRefusedItems(size_t refused) {
  if (refused > 0) log_warning("Web API: %zu list items without an id refused", refused);
}

void LogAnswer(const char* what, const Answer& answer) {
  if (LogContents()) {
    log("%s: %s", what, answer.text.c_str());
  } else if (answer.answered) {
    log("%s: code %lld", what, static_cast<long long>(answer.code));
  } else {
    log("%s: no answer (%s)", what, answer.error.c_str());
  }
}

void SendPrepared(std::unique_ptr<HttpRequest> request, AnswerHandler handler) {
  HttpClient::SharedClient()->Send(std::move(request), ReadingAnswer(std::move(handler)));
}

void Refuse(const std::string& error, AnswerHandler handler) {
  HttpClient::SharedClient()->Refuse(std::make_unique<HttpRequest>(), error,
                                     ReadingAnswer(std::move(handler)));
}

void SendTeamRequest(HttpRequest::Type type, const std::string& path_and_query,
                     const std::optional<nlohmann::json>& body, AnswerHandler handler) {
  // Team and token are read together, when the request is built.
  std::string subdomain;
  std::unique_ptr<Token> token;
  if (!Director::DefaultTeamCredentials(&subdomain, &token)) {
    Refuse("no signed-in session", std::move(handler));
    return;
  }
  std::string url = TeamRootUrl(subdomain, path_and_query);
  if (url.empty()) {
    Refuse("invalid team subdomain", std::move(handler));
    return;
  }
  std::unique_ptr<HttpRequest> request = HttpUtils::SharedUtils()->GenBaseRequest(*token, type);
  if (!request) {
    Refuse("no client identity installed", std::move(handler));
    return;
  }
  request->set_url(url);
  request->set_request_type(type);
  SetBody(request.get(), body);
  SendPrepared(std::move(request), std::move(handler));
}

void SendTeamRequestForId(HttpRequest::Type type, const std::string& prefix, const std::string& id,
                          const std::string& suffix, const std::optional<nlohmann::json>& body,
                          AnswerHandler handler) {
  const std::string segment = PathSegment(id);
  if (segment.empty()) {
    Refuse("invalid id", std::move(handler));
    return;
  }
  SendTeamRequest(type, prefix + segment + suffix, body, std::move(handler));
}

void SendTeamMultipart(const std::string& url, MultipartForm form, AnswerHandler handler) {
  std::unique_ptr<HttpRequest> request =
      HttpUtils::SharedUtils()->GenBaseRequestForCurrentTeam(HttpRequest::kTypeMultipart);
  if (!request) {
    Refuse("no signed-in session", std::move(handler));
    return;
  }
  request->set_url(url);
  request->set_request_type(HttpRequest::kTypeMultipart);
  request->SetValueForHttpHeaderField("Content-type", form.ContentType());
  std::vector<char> body = form.Finish();
  request->SetValueForHttpHeaderField("Content-Length", std::to_string(body.size()));
  request->set_raw_data(std::move(body));
  SendPrepared(std::move(request), std::move(handler));
}

void SendRootRequest(HttpRequest::Type type, const std::string& url,
                     const std::optional<nlohmann::json>& body, AnswerHandler handler) {
  auto request = std::make_unique<HttpRequest>();
  request->set_url(url);
  request->set_request_type(type);
  request->AddValueToHttpHeaderField("Content-type", "application/json");
  SetBody(request.get(), body);
  SendPrepared(std::move(request), std::move(handler));
}

std::string ServiceRootUrl(const std::string& path_and_query) {
  return "https://" + kServiceDomain + path_and_query;
}

std::string TeamRootUrl(const std::string& subdomain, const std::string& path_and_query) {
  if (!IsValidSubdomain(subdomain)) return "";
  return "https://" + subdomain + "." + kServiceDomain + path_and_query;
}

}  // namespace webapi

namespace {
std::mutex g_api_mutex;
WebApi* g_api = nullptr;
}  // namespace

WebApi* WebApi::Api() {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  if (!g_api) g_api = new WebApi;
  return g_api;
}

void WebApi::PurgeApi() {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  delete g_api;
  g_api = nullptr;
}

void WebApi::PostSendSmsSecurityCode(const std::string& mobile, SendSmsType type,
                                     ResultCallback callback) {
  const std::string path = "/api/sms/security/code/send";
  std::string url;
  if (type == kSendSmsTypeSignUp) {
    url = webapi::ServiceRootUrl(path);
  } else {
    std::string subdomain;
    std::unique_ptr<Token> token;
    if (Director::DefaultTeamCredentials(&subdomain, &token)) {
      url = webapi::TeamRootUrl(subdomain, path);
    }
  }
  auto answer = [callback = std::move(callback)](const webapi::Answer& a) {
    callback(a.ok(), a.error);
  };
  if (url.empty()) {
    webapi::Refuse("no signed-in session", std::move(answer));
    return;
  }
  nlohmann::json body = {{"mobile", mobile}, {"type", static_cast<int>(type)}};
  webapi::SendRootRequest(HttpRequest::kTypePost, url, body, std::move(answer));
}

void WebApi::GetPermisson(std::function<void(bool, const std::string&, int64_t)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/team/permission", std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (a.ok())
                              callback(true, "", JsonInt64(a.data));
                            else
                              callback(false, a.error, -1);
                          });
}

void WebApi::GetClientVersion(
    std::function<void(bool, int64_t, int64_t, const std::string&, const std::string&, bool,
                       int64_t, const std::string&, const std::string&)>
        callback) {
  webapi::SendRootRequest(
      HttpRequest::kTypeGet, webapi::ServiceRootUrl("/api/mobile/version/check?type=windows"),
      std::nullopt, [callback = std::move(callback)](const webapi::Answer& a) {
        if (a.ok()) {
          int64_t type = JsonInt64(a.data, "type");
          callback(true, 200, JsonInt64(a.data, "version_code"), JsonString(a.data, "version_name"),
                   JsonString(a.data, "desc"), type == 0, type, JsonString(a.data, "path"), "");
        } else {
          callback(false, a.answered ? a.code : a.http_code, 0, "", "", false, 0, "", a.error);
        }
      });
}

}  // namespace ombrel
