/*
 * Reads the signed-in user's preferences and changes notification settings on the service. Reading
 * fetches the mobile preference object and stamps it with the default session's uid. Each change
 * is a PUT of SettingBody's {key, value} object, sent either to the user's preference or, for one
 * channel, to /api/channels/<id>/preference. Every change reports only success or the error text.
 */
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/session/director.h"

namespace ombrel {
namespace {

// Every change of a setting is the same small object: the setting's name and its number.
nlohmann::json SettingBody(const char* key, int value) { return {{"key", key}, {"value", value}}; }

}  // namespace

void WebApi::GetMyPreference(
    std::function<void(bool, const std::string&, std::unique_ptr<Preference>)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/mobile/user/preference", std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              callback(false, a.error, nullptr);
                              return;
                            }
                            // ParseModel never returns null: data that does not parse gives a
                            // Preference with its defaults, which still gets the uid below.
                            auto preference = webapi::ParseModel<Preference>(a.data);
                            // The answer is about the signed-in user, whatever uid it names.
                            std::string uid, device_id;
                            Director::DefaultSessionUser(&uid, &device_id);
                            // The uid in the answer, if any, is overwritten with the session's
                            // uid.
                            preference->set_uid(uid);
                            callback(true, "", std::move(preference));
                          });
}

void WebApi::PutShowNotificationPreviewText(bool show, ResultCallback callback) {
  // true is sent as 1 and false as 0.
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/user/preference",
                          SettingBody("notify_preview", show ? 1 : 0),
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutChangeNotificationType(Preference::PushNotificationType type,
                                       ResultCallback callback) {
  // The notification type goes as its enum's integer, under the same key the channel setting uses.
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/user/preference",
                          SettingBody("notify_mobile", static_cast<int>(type)),
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutChangeChannelNotificationType(Preference::PushNotificationType type,
                                              const std::string& channel_id,
                                              ResultCallback callback) {
  // An empty, "." or ".." channel_id is refused before sending; the body is the same notify_mobile
  // setting as the user-wide change.
  webapi::SendTeamRequestForId(HttpRequest::kTypePut, "/api/channels/", channel_id, "/preference",
                               SettingBody("notify_mobile", static_cast<int>(type)),
                               webapi::ReplyResult(std::move(callback)));
}

}  // namespace ombrel
