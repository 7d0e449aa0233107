/*
 * Opens, lists, removes, activates, stars and unstars IMs, which the service addresses as
 * sessions. Opening posts a uid to /api/session and hands back the parsed IM. Listing reads the
 * data array into IM models. Every by-id action goes through SendForIM, which addresses
 * /api/sessions/<id><suffix> and reports only success or the error text.
 */
#include <optional>
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"

namespace ombrel {
namespace {

// The service calls IMs sessions: one is opened at the singular path and addressed by id
// under the plural one.
void SendForIM(HttpRequest::Type type, const std::string& im_id, const char* suffix,
               WebApi::ResultCallback callback) {
  // An empty, "." or ".." im_id is refused as a transport failure before anything is sent; other
  // ids are percent-encoded as one path segment.
  webapi::SendTeamRequestForId(type, "/api/sessions/", im_id, suffix, std::nullopt,
                               webapi::ReplyResult(std::move(callback)));
}

}  // namespace

void WebApi::PostNewIMRequest(
    const std::string& uid,
    std::function<void(bool, const std::string&, std::unique_ptr<IM>)> callback) {
  // On success the IM is made from data even when data does not parse, and then it keeps its
  // defaults; on failure the callback gets null.
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/session", nlohmann::json{{"uid", uid}},
                          webapi::ReplyModel<IM>(std::move(callback)));
}

void WebApi::GetIMs(
    int64_t /*time*/,
    std::function<void(bool, const std::string&, IMList, IMList, IMList)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/sessions", std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (a.ok()) {
                              // All IMs go to the first list and the other two are passed empty.
                              // ParseModelList drops items without an im_id and keeps the last
                              // item of a repeated id.
                              callback(true, "", webapi::ParseModelList<IM>(a.data), {}, {});
                            } else {
                              callback(false, a.error, {}, {}, {});
                            }
                          });
}

void WebApi::DeleteIM(const std::string& im_id, ResultCallback callback) {
  // An empty suffix addresses the session itself: DELETE /api/sessions/<id>.
  SendForIM(HttpRequest::kTypeDelete, im_id, "", std::move(callback));
}

void WebApi::ActiveExistingIM(const std::string& im_id, ResultCallback callback) {
  // Activating, starring and unstarring are all PUTs with no body; only the path suffix tells them
  // apart.
  SendForIM(HttpRequest::kTypePut, im_id, "/active", std::move(callback));
}

void WebApi::PutStarIM(const std::string& im_id, ResultCallback callback) {
  SendForIM(HttpRequest::kTypePut, im_id, "/star", std::move(callback));
}

void WebApi::PutUnstarIM(const std::string& im_id, ResultCallback callback) {
  SendForIM(HttpRequest::kTypePut, im_id, "/unstar", std::move(callback));
}

}  // namespace ombrel
