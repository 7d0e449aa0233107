/*
 * Sends the service's REST calls and turns each HTTP response into an Answer for the caller's
 * handler. Requests are built in three ways: team-signed from the default team credentials, plain
 * JSON to a root or given address, and multipart uploads. When a precondition fails, Refuse still
 * routes an error to the handler instead of dropping it. ReadAnswer parses the JSON envelope, and
 * when the caller gives list names it hands their items out one by one through ParseWithLists.
 * WebApi itself is a single object that Api creates on first use.
 */
#include "core/net/web_api.h"

#include <algorithm>
#include <mutex>
#include <vector>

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

// Thrown from the parser's callback once an answer lists more items than it may.
struct TooManyItems {};

// Parses text as ParseJson does, except that every item of the arrays data.<name>, for the
// names `lists` gives, goes to its on_item as soon as it is read and is not kept, and neither
// is any other array or object but the envelope and its data: the answer costs one item at a
// time. Throws TooManyItems past lists.max_items.
bool ParseWithLists(const std::string& text, const ListReading& lists, nlohmann::json* out) {
  using Event = nlohmann::json::parse_event_t;
  // keys[d] holds the name of the member at depth d, which a key event at depth d sets.
  std::vector<std::string> keys;  // by depth: the member name of the value there
  std::vector<bool> in_object;    // by depth: whether the container opened there is an object
  int list = -1;                  // the listed array open at depth 2, if any
  // Counted over every listed array of the answer together, not per array.
  size_t items = 0;
  // A value inside an array has no name: for an array at depth 1, name_at(2) is "" even if keys
  // holds something there.
  auto name_at = [&](size_t depth) {
    return depth >= 1 && depth < keys.size() && in_object[depth - 1] ? keys[depth] : std::string();
  };
  auto callback = [&](int signed_depth, Event event, nlohmann::json& parsed) {
    const size_t depth = static_cast<size_t>(signed_depth);
    switch (event) {
      case Event::key:
        keys.resize(depth + 1);
        keys[depth] = parsed.is_string() ? parsed.get<std::string>() : std::string();
        return true;
      case Event::object_start:
      case Event::array_start: {
        in_object.resize(depth + 1);
        in_object[depth] = event == Event::object_start;
        keys.resize(depth + 1);
        if (depth == 0) return true;
        // Only the object named data is kept at depth 1; any other object or array there is
        // dropped, while scalars such as the code are kept.
        if (depth == 1) return event == Event::object_start && name_at(1) == kDataKey;
        if (depth == 2) {
          const auto named = std::find(lists.names.begin(), lists.names.end(), name_at(2));
          // For {"data":{"members":[...],"x":[1]}} with names {"members"}, the members array sets
          // list to 0 and is kept, while x is unlisted and is dropped.
          if (event != Event::array_start || named == lists.names.end()) return false;
          list = static_cast<int>(named - lists.names.begin());
          return true;
        }
        // Containers nested in an item are kept so the item is built whole; anywhere else they are
        // dropped.
        return list >= 0;  // inside an item
      }
      case Event::object_end:
      case Event::array_end:
      case Event::value:
        // Closing the listed array clears list, so no later depth-3 event is taken for one of its
        // items.
        if (depth == 2 && event == Event::array_end) list = -1;
        if (depth != 3 || list < 0) return true;
        // Thrown, not returned: no nlohmann exception type, so it passes the catch below and
        // reaches ReadAnswer. With max_items 100000, the 100001st item throws.
        if (++items > lists.max_items) throw TooManyItems();
        lists.on_item(static_cast<size_t>(list), parsed);
        // False drops the item from its array once on_item has it, so the parsed array stays
        // empty.
        return false;
    }
    return true;
  };
  try {
    *out = nlohmann::json::parse(text, callback);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// On a transport or HTTP failure, answered stays false, and error is the client's error text or
// else "HTTP status N".
Answer ReadAnswer(const HttpResponse& response, const ListReading* lists) {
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
  try {
    // A body that fails the depth check or the parse is set to null, so no envelope code is found
    // below and the answer counts as failed.
    if (JsonNestedTooDeep(answer.text) ||
        !(lists ? ParseWithLists(answer.text, *lists, &answer.body)
                : ParseJson(answer.text, &answer.body))) {
      answer.body = nullptr;
    }
  } catch (const TooManyItems&) {
    // Returns before the envelope is read: answered is already true, and error is the fixed
    // kTooManyItemsError text.
    log_error("Web API: an answer lists more than %zu items; refused", lists->max_items);
    answer.error = kTooManyItemsError;
    return answer;
  }
  const nlohmann::json& code = JsonMember(answer.body, kCodeKey.c_str());
  // A code that is missing or not a number reads as 0, so only a numeric 200 leaves error empty.
  answer.code = code.is_number() ? JsonInt64(code) : 0;
  answer.data = JsonMember(answer.body, kDataKey.c_str());
  if (answer.code != 200)
    answer.error = HttpUtils::SharedUtils()->ErrorMessageFromStateCode(answer.code);
  return answer;
}

// nullopt sends no body; a present value is always dumped, even when it is JSON null.
void SetBody(HttpRequest* request, const std::optional<nlohmann::json>& body) {
  if (body) request->set_request_data(DumpJson(*body));
}

}  // namespace

AnswerHandler ReplyResult(std::function<void(bool, const std::string&)> callback) {
  return [callback = std::move(callback)](const Answer& a) { callback(a.ok(), a.error); };
}

// "" for a value that would vanish from the path or climb out of it; otherwise it is encoded, so a
// "/" inside an id cannot add a path level.
std::string PathSegment(const std::string& value) {
  if (value.empty() || value == "." || value == "..") return "";
  return UrlEncode(value);
}

// The list reader's shared_ptr lives in the handler until the response comes, so the caller may
// let go of its own copy.
HttpClient::Handler ReadingAnswer(AnswerHandler handler, std::shared_ptr<const ListReading> lists) {
  return [handler = std::move(handler),
          lists = std::move(lists)](std::unique_ptr<HttpResponse> response) {
    handler(ReadAnswer(*response, lists.get()));
  };
}

void LogRefusedItems(size_t refused) {
  if (refused > 0) log_warning("Web API: %zu list items without an id refused", refused);
}

// The whole answer text is logged only when LogContents allows it; otherwise only the envelope
// code, or the failure text when no answer came.
void LogAnswer(const char* what, const Answer& answer) {
  if (LogContents()) {
    log("%s: %s", what, answer.text.c_str());
  } else if (answer.answered) {
    log("%s: code %lld", what, static_cast<long long>(answer.code));
  } else {
    log("%s: no answer (%s)", what, answer.error.c_str());
  }
}

void SendPrepared(std::unique_ptr<HttpRequest> request, AnswerHandler handler,
                  std::shared_ptr<const ListReading> lists) {
  HttpClient::SharedClient()->Send(std::move(request),
                                   ReadingAnswer(std::move(handler), std::move(lists)));
}

// Sends an empty request with the error through HttpClient::Refuse, so the handler still gets an
// Answer read by ReadAnswer.
void Refuse(const std::string& error, AnswerHandler handler) {
  HttpClient::SharedClient()->Refuse(std::make_unique<HttpRequest>(), error,
                                     ReadingAnswer(std::move(handler)));
}

// Checks run in order: session, then subdomain, then client identity. The first that fails refuses
// with its own text, and nothing is sent.
void SendTeamRequest(HttpRequest::Type type, const std::string& path_and_query,
                     const std::optional<nlohmann::json>& body, AnswerHandler handler,
                     std::shared_ptr<const ListReading> lists) {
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
  SendPrepared(std::move(request), std::move(handler), std::move(lists));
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

// The caller's url is used as given: only the team's base request, not TeamRootUrl, comes from the
// session.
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
  // Finish appends the closing delimiter, so Content-Length has to be taken from its result, not
  // from the form before it.
  std::vector<char> body = form.Finish();
  request->SetValueForHttpHeaderField("Content-Length", std::to_string(body.size()));
  request->set_raw_data(std::move(body));
  SendPrepared(std::move(request), std::move(handler));
}

// Carries no token or signature: only the JSON Content-type header is added.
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

// "" for an invalid subdomain, so it never becomes part of the host name; SendTeamRequest then
// refuses the request.
std::string TeamRootUrl(const std::string& subdomain, const std::string& path_and_query) {
  if (!IsValidSubdomain(subdomain)) return "";
  return "https://" + subdomain + "." + kServiceDomain + path_and_query;
}

}  // namespace webapi

namespace {
std::mutex g_api_mutex;
// Created by Api and deleted by PurgeApi, both under g_api_mutex.
WebApi* g_api = nullptr;
}  // namespace

// Returns the same object until PurgeApi deletes it; the next call then creates a new one.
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
  // The sign-up type goes to the service root; any other type needs the default team's subdomain,
  // and a missing session leaves url empty.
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
  // Even with a team host, the request goes out through SendRootRequest: only the host differs,
  // and no token is attached.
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
          // type_is_zero is true only for type 0, and the error slot stays empty on success.
          callback(true, 200, JsonInt64(a.data, "version_code"), JsonString(a.data, "version_name"),
                   JsonString(a.data, "desc"), type == 0, type, JsonString(a.data, "path"), "");
        } else {
          // When an answer came, its envelope code is reported (0 if it had none); otherwise the
          // HTTP status is.
          callback(false, a.answered ? a.code : a.http_code, 0, "", "", false, 0, "", a.error);
        }
      });
}

}  // namespace ombrel
