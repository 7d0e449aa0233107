#pragma once

// The shape every endpoint shares: how a request is built and sent, and how the service's
// envelope {"code": ..., "data": ...} is read. Internal to the Web API's endpoint files.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/net/http_client.h"
#include "core/net/http_request.h"
#include "core/net/multipart_form.h"
#include "core/net/web_api.h"

namespace ombrel::webapi {

// What came back for one request, read once for every endpoint.
struct Answer {
  bool answered = false;  // false: transport failure (no answer, or an HTTP status but 200)
  int64_t http_code = -1;
  int64_t code = 0;     // envelope code; 0 when absent, not a number, or the body is not JSON
  nlohmann::json body;  // the whole answer; null when it is not JSON
  nlohmann::json data;  // envelope "data"; null when absent
  std::string error;    // empty on code 200; else the transport error text or the error name
  std::string text;     // the body as it came; empty with a transport failure

  bool ok() const { return answered && code == 200; }
};
using AnswerHandler = std::function<void(const Answer&)>;

// How an answer with long lists is read: the items of the arrays data.<name>, for each of
// `names`, go to on_item(index of the name, item) one at a time as they are parsed, and are
// not kept in the answer. Past max_items items the answer is refused with kTooManyItemsError.
struct ListReading {
  std::vector<std::string> names;
  size_t max_items = 0;
  std::function<void(size_t list, const nlohmann::json& item)> on_item;
};
inline const std::string kTooManyItemsError = "answer lists too many items";

// For endpoints whose callback takes only the outcome: ok and the error text.
AnswerHandler ReplyResult(std::function<void(bool ok, const std::string& error)> callback);

// For endpoints whose result is one value read from "data" by read; on_failure when the
// request failed (a transport failure or an error name).
template <class T, class Read>
AnswerHandler ReplyValue(std::function<void(bool ok, const std::string& error, T value)> callback,
                         Read read, T on_failure) {
  return [callback = std::move(callback), read = std::move(read),
          on_failure = std::move(on_failure)](const Answer& a) {
    if (a.ok())
      callback(true, "", read(a.data));
    else
      callback(false, a.error, on_failure);
  };
}

// A value as one segment of a URL path: percent-encoded. Empty for "", "." and "..", which
// would name the collection above instead (the transport removes dot segments): refuse those.
std::string PathSegment(const std::string& value);

// A request signed for the default session's team: URL = team base URL + path_and_query.
// Without a session it is answered at once as a transport failure with a clear error.
// With lists, the answer is read as ListReading says, on the request's worker thread, before
// handler is called.
void SendTeamRequest(HttpRequest::Type type, const std::string& path_and_query,
                     const std::optional<nlohmann::json>& body, AnswerHandler handler,
                     std::shared_ptr<const ListReading> lists = nullptr);

// A team request to prefix + id as one path segment + suffix. An id that is no single
// segment ("", "." or "..") would address another resource: the request is refused.
void SendTeamRequestForId(HttpRequest::Type type, const std::string& prefix, const std::string& id,
                          const std::string& suffix, const std::optional<nlohmann::json>& body,
                          AnswerHandler handler);

// An unsigned request to a full URL, carrying only "Content-type".
void SendRootRequest(HttpRequest::Type type, const std::string& url,
                     const std::optional<nlohmann::json>& body, AnswerHandler handler);

// A multipart POST of form to a full URL, signed for the default session (the signature
// names it "POST"); without a session it is refused like a team request.
void SendTeamMultipart(const std::string& url, MultipartForm form, AnswerHandler handler);

// Sends a prepared request (URL, type, headers and body already set).
void SendPrepared(std::unique_ptr<HttpRequest> request, AnswerHandler handler,
                  std::shared_ptr<const ListReading> lists = nullptr);

// A handler for the HTTP client that reads each answer as every endpoint does (with lists, as
// ListReading says), then hands it to handler: for requests that the client builds itself
// (file uploads).
HttpClient::Handler ReadingAnswer(AnswerHandler handler,
                                  std::shared_ptr<const ListReading> lists = nullptr);

// Logs what the service answered: the whole answer only when LogContents() is on, otherwise
// its outcome alone.
void LogAnswer(const char* what, const Answer& answer);

// Answers a request that must not go out (invalid input, no session) as a transport failure.
void Refuse(const std::string& error, AnswerHandler handler);

// "https://" + the service domain + path: the service root.
std::string ServiceRootUrl(const std::string& path_and_query);
// "https://" + subdomain + "." + the service domain + path; empty when the subdomain is not
// a single DNS label, so a typed value can never send a request to another host.
std::string TeamRootUrl(const std::string& subdomain, const std::string& path_and_query);

// A model made from one JSON value; handed on with its defaults when the value does not parse.
template <class Model>
std::unique_ptr<Model> ParseModel(const nlohmann::json& value) {
  auto model = std::make_unique<Model>();
  model->InitWithJsonOrDie(DumpJson(value));
  return model;
}

// The id that keys a listed model's row in the cache.
inline std::string IdOf(const User& model) { return model.uid(); }
inline std::string IdOf(const Channel& model) { return model.channel_id(); }
inline std::string IdOf(const IM& model) { return model.im_id(); }
inline std::string IdOf(const Service& model) { return model.service_id(); }
inline std::string IdOf(const Message& model) { return model.message_id(); }

// Logs, once per list, how many items of an answer were refused.
void LogRefusedItems(size_t refused);

// One model per array item, in order; a missing or non-array value gives an empty list.
// Items the cache could not key are refused (logged once): those that are not objects, do
// not parse, or have no id of text. An id listed twice keeps its last item, in the place of
// that last one, as storing the list row by row would.
template <class Model>
std::vector<std::unique_ptr<Model>> ParseModelList(const nlohmann::json& array) {
  std::vector<std::unique_ptr<Model>> list;
  if (!array.is_array()) return list;
  size_t refused = 0;
  // From the end, so that the first item seen of an id is its last one.
  std::unordered_set<std::string> ids;
  for (auto item = array.rbegin(); item != array.rend(); ++item) {
    auto model = std::make_unique<Model>();
    if (!item->is_object() || !model->InitWithJsonOrDie(DumpJson(*item)) || IdOf(*model).empty()) {
      ++refused;
      continue;
    }
    if (!ids.insert(IdOf(*model)).second) continue;
    list.push_back(std::move(model));
  }
  std::reverse(list.begin(), list.end());
  LogRefusedItems(refused);
  return list;
}

// For endpoints whose result is one model made from "data"; null on failure.
template <class Model>
AnswerHandler ReplyModel(
    std::function<void(bool ok, const std::string& error, std::unique_ptr<Model>)> callback) {
  return [callback = std::move(callback)](const Answer& a) {
    if (a.ok())
      callback(true, "", ParseModel<Model>(a.data));
    else
      callback(false, a.error, nullptr);
  };
}

// For endpoints whose result is one list made from the "data" array; empty on failure.
template <class Model>
AnswerHandler ReplyModelList(
    std::function<void(bool ok, const std::string& error, std::vector<std::unique_ptr<Model>>)>
        callback) {
  return [callback = std::move(callback)](const Answer& a) {
    if (a.ok())
      callback(true, "", ParseModelList<Model>(a.data));
    else
      callback(false, a.error, {});
  };
}

// Readers of the message answers that several endpoints share: every message of an array of
// groups (each with its own "messages" array), group after group; and the unread counters of
// an array of {"ref_id", "show", "unread"} items, the first entry of an id winning (items
// without an id are skipped).
std::vector<std::unique_ptr<Message>> ParseMessageGroups(const nlohmann::json& groups);
std::map<std::string, UnreadMessage> ParseUnreadList(const nlohmann::json& items);

}  // namespace ombrel::webapi
