/*
 * Wraps the calling and phone-binding endpoints of the team web service as WebApi methods. Each
 * method builds an optional JSON body and a path, then hands both to webapi::SendTeamRequest or
 * SendTeamRequestForId with a handler that turns the webapi::Answer into the caller's callback.
 * Most handlers come from the shared ReplyResult, ReplyValue and ReplyModel builders. The handlers
 * written here add logging, treat an answered 404 on delete as success, or split call records into
 * calls and sessions. The methods keep no state of their own, so they may be called in any order,
 * and each reports only through its own callback.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Returns the JSON value's text when it is a string and an empty string for anything else, so a
// reply of 42 or null becomes "" instead of throwing from get.
std::string StringOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The items of array that parse as Model, in order; the others are skipped.
template <class Model>
std::vector<Model> ParsedItems(const nlohmann::json& array) {
  std::vector<Model> items;
  // Anything that is not an array, null included, yields an empty list rather than an error.
  if (!array.is_array()) return items;
  for (const nlohmann::json& item : array) {
    // Model must be default-constructible and copyable, since each item is built empty, filled
    // from the item's dumped JSON text and then copied into the result.
    Model model;
    if (model.InitWithJsonOrDie(DumpJson(item))) items.push_back(model);
  }
  return items;
}

// Deleting what the service no longer has (code 404) counts as done.
void ReplyDeleted(const webapi::Answer& a, const WebApi::ResultCallback& callback) {
  // The 404 allowance also needs a.answered to be set; any other failure passes a.error to the
  // callback with false.
  if (a.ok() || (a.answered && a.code == 404))
    callback(true, "");
  else
    callback(false, a.error);
}

}  // namespace

void WebApi::PostMakeCall(const std::vector<std::string>& uids,
                          const std::vector<std::string>& phones, bool is_group,
                          std::function<void(bool, const std::string&, std::string)> callback) {
  nlohmann::json body = nlohmann::json::object();
  body["is_group"] = is_group;
  body["phones"] = phones;
  body["uids"] = uids;
  // ReplyValue is given StringOf to read the reply, so the string handed on is empty for any
  // non-string data.
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/mobile/call", body,
                          webapi::ReplyValue(std::move(callback), StringOf, std::string()));
}

void WebApi::PutInviteToTalk(const std::string& id, const std::vector<std::string>& uids,
                             const std::vector<std::string>& phones, ResultCallback callback) {
  nlohmann::json body = nlohmann::json::object();
  body["id"] = id;
  body["phones"] = phones;
  body["uids"] = uids;
  // Adds uids and phones to the existing call named by id; only the outcome is reported.
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/mobile/call/invite", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::DeleteCallById(const std::string& id, ResultCallback callback) {
  // The id is sent with an empty suffix and no body, and the reply goes through ReplyDeleted, so
  // deleting a call the service no longer has still reports success.
  webapi::SendTeamRequestForId(
      HttpRequest::kTypeDelete, "/api/mobile/call/", id, "", std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) { ReplyDeleted(a, callback); });
}

void WebApi::GetRecentCallingHistory(
    std::function<void(bool, const std::string&, std::vector<std::unique_ptr<Call>>,
                       std::vector<Session>)>
        callback) {
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet, "/api/mobile/call/records", std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) {
        // Any failure delivers empty calls and sessions together with the answer's error.
        if (!a.ok()) {
          callback(false, a.error, {}, {});
          return;
        }
        std::vector<std::unique_ptr<Call>> calls;
        std::vector<Session> sessions;
        // A good reply whose data is not an array still counts as success, with both lists empty.
        if (a.data.is_array()) {
          for (const nlohmann::json& item : a.data) {
            // Each record yields one Call, and its nested "calls" array supplies Session entries,
            // which are flattened into one list for all records.
            std::unique_ptr<Call> call = webapi::ParseModel<Call>(item);
            for (Session& session : ParsedItems<Session>(JsonMember(item, "calls"))) {
              // Sessions are tagged with their record's call id because the flat list otherwise
              // loses which call they belong to; records A with two sessions and B with one give
              // calls [A, B] and sessions tagged [A, A, B].
              session.set_call_id(call->id());
              sessions.push_back(std::move(session));
            }
            // The call is moved only after its id has been copied into its sessions, since call is
            // empty afterwards.
            calls.push_back(std::move(call));
          }
        }
        callback(true, "", std::move(calls), std::move(sessions));
      });
}

void WebApi::GetCallDetailById(
    const std::string& id,
    std::function<void(bool, const std::string&, std::unique_ptr<Call>)> callback) {
  // The record id goes under the records path with no suffix or body, and the reply is parsed as
  // one Call model.
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/mobile/call/records/", id, "",
                               std::nullopt, webapi::ReplyModel<Call>(std::move(callback)));
}

void WebApi::GetMissedCallCount(std::function<void(bool, const std::string&, int)> callback) {
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet, "/api/mobile/call/records/unread/count", std::nullopt,
      webapi::ReplyValue(
          std::move(callback),
          [](const nlohmann::json& data) { return ClampToInt(JsonInt64(data)); }, -1));
}

void WebApi::PutClearAllMissedCallCount(ResultCallback callback) {
  // Same path as GetMissedCallCount, but sent as a bodiless PUT that reports only the outcome.
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/mobile/call/records/unread/count",
                          std::nullopt, webapi::ReplyResult(std::move(callback)));
}

void WebApi::GetMyCallingBill(
    std::function<void(bool, const std::string&, std::unique_ptr<CallingBill>)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/mobile/call/duration", std::nullopt,
                          webapi::ReplyModel<CallingBill>(std::move(callback)));
}

void WebApi::PostNotifyToBindPhoneNumber(const std::vector<std::string>& uids,
                                         ResultCallback callback) {
  nlohmann::json body = nlohmann::json::object();
  // The body carries only the list of uids to notify.
  body["uids"] = uids;
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/mobile/call/notify", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::GetSessionStatusByID(
    const std::string& id,
    std::function<void(bool, const std::string&, std::vector<SessionUser>)> callback) {
  webapi::SendTeamRequestForId(
      HttpRequest::kTypeGet, "/api/mobile/call/", id, "", std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) {
        if (!a.ok()) {
          callback(false, a.error, {});
          return;
        }
        // Only the data's "participants" member is read. If it is not an array the call still
        // succeeds with an empty list, and participants that fail to parse are dropped.
        callback(true, "", ParsedItems<SessionUser>(JsonMember(a.data, "participants")));
      });
}

void WebApi::DeleteCallHistoryById(const std::string& id, ResultCallback callback) {
  webapi::SendTeamRequestForId(HttpRequest::kTypeDelete, "/api/mobile/call/records/", id, "",
                               std::nullopt,
                               [callback = std::move(callback)](const webapi::Answer& a) {
                                 // Every answer is logged before ReplyDeleted runs, so failures
                                 // and the 404 case are both recorded.
                                 webapi::LogAnswer("delete history", a);
                                 ReplyDeleted(a, callback);
                               });
}

void WebApi::PutBindPhoneNumber(const std::string& mobile, const std::string& code,
                                ResultCallback callback) {
  nlohmann::json body = {{"code", code}, {"mobile", mobile}};
  webapi::SendTeamRequest(
      HttpRequest::kTypePut, "/api/user/mobile", body,
      [reply = webapi::ReplyResult(std::move(callback))](const webapi::Answer& a) {
        webapi::LogAnswer("bind phone number", a);
        reply(a);
      });
}

void WebApi::GetCheckPhoneNumber(const std::string& mobile,
                                 std::function<void(bool, const std::string&, bool)> callback) {
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet, "/api/user/mobile/check?mobile=" + UrlEncode(mobile), std::nullopt,
      webapi::ReplyValue(
          std::move(callback),
          [](const nlohmann::json& data) { return data.is_boolean() && data.get<bool>(); }, true));
}

}  // namespace ombrel
