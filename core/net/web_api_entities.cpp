/*
 * Wraps the entity endpoints of the team web service: paged listings, single fetch, comments,
 * sharing, deletion and file upload. The two listings share ListingQuery for their query string.
 * They also share ReplyEntityList, which turns the answer's "entities" array and "total" into the
 * caller's callback. File contents go through the shared HttpClient's Upload, while
 * PostUploadedEntityInfo posts file metadata through SendTeamRequest. No state is kept between
 * calls.
 */
#include <string>
#include <utility>

#include "core/net/http_client.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"

namespace ombrel {
namespace {

const char kEntitiesKey[] = "entities";
const char kTotalKey[] = "total";

// Both listings answer alike: the items that are entity objects, in order, and the
// service's total, whatever was kept of the page.
webapi::AnswerHandler ReplyEntityList(WebApi::EntityListCallback callback) {
  // A failure reports an empty list and a total of -1.
  return [callback = std::move(callback)](const webapi::Answer& a) {
    if (!a.ok()) {
      callback(false, a.error, {}, -1);
      return;
    }
    WebApi::EntityList entities;
    // If "entities" is missing or not an array, the call still succeeds with an empty list.
    const nlohmann::json& items = JsonMember(a.data, kEntitiesKey);
    if (items.is_array()) {
      for (const nlohmann::json& item : items) {
        auto entity = std::make_unique<Entity>();
        // Each item is serialised again and parsed as its own Entity; items that fail are dropped,
        // so the list may be shorter than the page.
        if (entity->InitWithJsonOrDie(DumpJson(item))) entities.push_back(std::move(entity));
      }
    }
    // The total is passed on unchanged: with 3 items, one of which fails to parse, and a total of
    // 40, the callback gets 2 entities and 40.
    callback(true, "", std::move(entities), JsonInt32(a.data, kTotalKey));
  };
}

// The query of both listings: every key, in this order, also when a value is empty.
std::string ListingQuery(Entity::Type type, const std::string& created_by, int page, int size) {
  // With type 2, an empty created_by, page 1 and size 20 the result is
  // "?type=2&created_by=&page=1&size=20". Only created_by needs encoding, since the other values
  // are numbers.
  return "?type=" + std::to_string(static_cast<int>(type)) +
         "&created_by=" + UrlEncode(created_by) + "&page=" + std::to_string(page) +
         "&size=" + std::to_string(size);
}

}  // namespace

void WebApi::GetEntities(const std::string& created_by, Entity::Type type, int page, int size,
                         EntityListCallback callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet,
                          "/api/mobile/entities/lite" + ListingQuery(type, created_by, page, size),
                          std::nullopt, ReplyEntityList(std::move(callback)));
}

void WebApi::GetEntitiesByChannelId(const std::string& channel_id, Channel::Type ref_type,
                                    Entity::Type type, const std::string& created_by, int page,
                                    int size, EntityListCallback callback) {
  // The channel filter is appended after the common query, and the channel id is encoded the same
  // way as created_by.
  webapi::SendTeamRequest(HttpRequest::kTypeGet,
                          "/api/entities" + ListingQuery(type, created_by, page, size) +
                              "&ref_type=" + std::to_string(static_cast<int>(ref_type)) +
                              "&ref_id=" + UrlEncode(channel_id),
                          std::nullopt, ReplyEntityList(std::move(callback)));
}

void WebApi::PostCommentForEntity(const std::string& content, const std::string& entity_id,
                                  ResultCallback callback) {
  // format and type are fixed at 1 for every comment; only the text varies.
  nlohmann::json body = {{"content", content}, {"format", 1}, {"type", 1}};
  webapi::SendTeamRequestForId(HttpRequest::kTypePost, "/api/entities/", entity_id, "/comment",
                               body, webapi::ReplyResult(std::move(callback)));
}

void WebApi::GetEntityById(
    const std::string& entity_id,
    std::function<void(bool, const std::string&, std::unique_ptr<Entity>)> callback) {
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/entities/", entity_id, "", std::nullopt,
                               webapi::ReplyModel<Entity>(std::move(callback)));
}

void WebApi::PostUploadFile(
    const std::string& file_path, const std::string& name, const std::string& ref_id,
    bool is_channel, bool is_voice,
    std::function<void(bool, const std::string&, std::unique_ptr<Entity>)> callback) {
  // ReplyModel<Entity> is wrapped in ReadingAnswer before it is given to Upload, so the created
  // Entity reaches the callback through the same model reply that GetEntityById uses. The third
  // argument is an empty string.
  HttpClient::SharedClient()->Upload(
      file_path, name, std::string(), ref_id, is_channel, is_voice,
      webapi::ReadingAnswer(webapi::ReplyModel<Entity>(std::move(callback))));
}

void WebApi::PostUploadedEntityInfo(const std::string& ref_id, Channel::Type ref_type,
                                    const std::string& title, const std::string& ext, int64_t size,
                                    const std::string& path, ResultCallback callback) {
  // The service takes the size as decimal text, not as a number.
  nlohmann::json body = {{"ext", ext},
                         {"path", path},
                         {"ref_id", ref_id},
                         {"ref_type", static_cast<int>(ref_type)},
                         {"size", std::to_string(size)},
                         {"thumb_height", 0},
                         {"thumb_width", 0},
                         {"thumbnail", "no thumb"},
                         {"title", title}};
  // The thumbnail fields are fixed at zero width and height with a placeholder text. A size of
  // 1048576 is carried as "1048576".
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/entities/file", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutSharedEntity(const std::string& entity_id, const std::string& ref_id, int ref_type,
                             ResultCallback callback) {
  nlohmann::json body = {{"ref_id", ref_id}, {"ref_type", ref_type}};
  webapi::SendTeamRequestForId(
      HttpRequest::kTypePut, "/api/entities/", entity_id, "/share", body,
      [callback = std::move(callback)](const webapi::Answer& a) {
        // A good answer alone is not enough: the data must also be boolean true.
        if (!a.ok())
          callback(false, a.error);
        else if (a.data.is_boolean() && a.data.get<bool>())
          callback(true, "");
        else
          callback(false, "Share Failed");  // the service answered, but did not share
      });
}

void WebApi::DeleteEntity(const std::string& entity_id, ResultCallback callback) {
  // A bodiless DELETE on the entity id; the reply carries only the outcome.
  webapi::SendTeamRequestForId(HttpRequest::kTypeDelete, "/api/entities/", entity_id, "",
                               std::nullopt, webapi::ReplyResult(std::move(callback)));
}

}  // namespace ombrel
