/*
 * Fetches the data a client needs at startup for the current team in a single GET: members split
 * into new, updated and deleted lists, plus services, channels, sessions, messages grouped by
 * conversation and unread counts. Each part is parsed into model lists with the webapi helpers and
 * handed to the caller in one callback. On failure every list is empty, permission and timestamp
 * are 0, and the HTTP status and error text come back.
 */
#include <map>
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"

namespace ombrel {

void WebApi::GetMiscInitData(int64_t, int, MiscInitDataCallback callback) {
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet, "/api/mobile/team/misc", std::nullopt,
      [callback = std::move(callback)](const webapi::Answer& a) {
        if (!a.ok()) {
          // The failure case reports the HTTP status rather than an envelope code.
          callback(false, a.http_code, 0, 0, {}, {}, {}, {}, {}, {}, {}, {}, a.error);
          return;
        }
        const nlohmann::json& data = a.data;
        // The three member lists sit inside the "members" object, and the other parts are members
        // of data itself.
        const nlohmann::json& members = JsonMember(data, "members");
        // Read whole: a permission or timestamp beyond 32 bits keeps its value.
        const int64_t permission = JsonInt64(data, "permission");
        const int64_t timestamp = JsonInt64(data, "timestamp");
        UserList new_members = webapi::ParseModelList<User>(JsonMember(members, "new"));
        UserList updated_members = webapi::ParseModelList<User>(JsonMember(members, "updated"));
        UserList deleted_members = webapi::ParseModelList<User>(JsonMember(members, "deleted"));
        auto services = webapi::ParseModelList<Service>(JsonMember(data, "services"));
        ChannelList channels = webapi::ParseModelList<Channel>(JsonMember(data, "channels"));
        IMList ims = webapi::ParseModelList<IM>(JsonMember(data, "sessions"));
        MessageList messages = webapi::ParseMessageGroups(JsonMember(data, "messages"));
        std::map<std::string, UnreadMessage> unread =
            webapi::ParseUnreadList(JsonMember(data, "unread"));
        // The code on success is always 200, whatever the envelope said.
        callback(true, 200, permission, timestamp, std::move(new_members),
                 std::move(updated_members), std::move(deleted_members), std::move(services),
                 std::move(channels), std::move(ims), std::move(messages), std::move(unread), "");
      });
}

}  // namespace ombrel
