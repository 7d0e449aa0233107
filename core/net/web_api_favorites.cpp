/*
 * Talks to the service's favorites endpoints: it lists a page of starred items, stars an item by
 * reference, and unstars either a favorite by its id or a message by its id. Each call builds a
 * path (and, for starring, a JSON body), sends it as a signed team request, and hands the answer
 * to the caller's callback. On failure the callback gets the answer's error text and empty
 * results. The list answer is read from data.favorites through StarsOf and data.total.
 */
#include <memory>
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Unlike other lists, an item that is no star is left out rather than handed on empty.
WebApi::StarList StarsOf(const nlohmann::json& array) {
  WebApi::StarList stars;
  // A missing or non-array favorites member gives an empty list, and the callback still reports
  // success.
  if (!array.is_array()) return stars;
  for (const nlohmann::json& item : array) {
    auto star = std::make_unique<Star>();
    // Items keep the array's order, and there is no id check or de-duplication as in
    // ParseModelList, so an item listed twice appears twice.
    if (star->InitWithJsonOrDie(DumpJson(item))) stars.push_back(std::move(star));
  }
  return stars;
}

}  // namespace

void WebApi::GetStarredItems(
    int page, int size, std::function<void(bool, const std::string&, StarList, int)> callback) {
  // page and size go into the query as decimal numbers with no range check: for example, page 2
  // and size 20 give /api/favorites?page=2&size=20.
  const std::string path =
      "/api/favorites?page=" + std::to_string(page) + "&size=" + std::to_string(size);
  webapi::SendTeamRequest(HttpRequest::kTypeGet, path, std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              // A total of -1 is what failure hands on.
                              callback(false, a.error, {}, -1);
                              return;
                            }
                            callback(true, "", StarsOf(JsonMember(a.data, "favorites")),
                                     JsonInt32(a.data, "total"));
                          });
}

void WebApi::PostToStarItem(Star::Type type, const std::string& ref_id, ResultCallback callback) {
  const std::string path = "/api/favorite";
  // The star type is sent as the integer value of its enum.
  nlohmann::json body = {{"ref_id", ref_id}, {"ref_type", static_cast<int>(type)}};
  if (LogContents()) log("star: %s", DumpJson(body).c_str());
  webapi::SendTeamRequest(HttpRequest::kTypePost, path, body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::DeleteStarredItem(const std::string& star_id, ResultCallback callback) {
  // The star id becomes one percent-encoded path segment; an empty, "." or ".." id is refused as a
  // transport failure without being sent.
  webapi::SendTeamRequestForId(HttpRequest::kTypeDelete, "/api/favorites/", star_id, "",
                               std::nullopt, webapi::ReplyResult(std::move(callback)));
}

void WebApi::DeleteStarredMessage(const std::string& message_id, ResultCallback callback) {
  // Unstarring a message goes through the messages resource, /api/messages/<id>/unstar, and not
  // through a favorite's id.
  webapi::SendTeamRequestForId(HttpRequest::kTypeDelete, "/api/messages/", message_id, "/unstar",
                               std::nullopt, webapi::ReplyResult(std::move(callback)));
}

}  // namespace ombrel
