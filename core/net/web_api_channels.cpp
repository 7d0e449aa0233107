/*
 * Wraps the channel endpoints of the team web service as WebApi methods. Requests on one channel
 * all go through SendForChannel, which places the channel id under the "/api/channels/" prefix
 * with an optional suffix and body. PutChannelAction narrows that to bodiless PUTs whose reply is
 * only success or failure. Creation and listing call SendTeamRequest directly, and creation uses
 * the singular "/api/channel" path. No state is kept between calls.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/action.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Every per-channel request passes through here, so the prefix is set in one place; suffix is
// empty for requests on the channel itself, as in DeleteChannel and PutEditChannel.
void SendForChannel(HttpRequest::Type type, const std::string& channel_id, const char* suffix,
                    const std::optional<nlohmann::json>& body, webapi::AnswerHandler handler) {
  webapi::SendTeamRequestForId(type, "/api/channels/", channel_id, suffix, body,
                               std::move(handler));
}

// The channel actions that send no body and read nothing but the outcome.
void PutChannelAction(const std::string& channel_id, const char* suffix,
                      WebApi::ResultCallback callback) {
  SendForChannel(HttpRequest::kTypePut, channel_id, suffix, std::nullopt,
                 webapi::ReplyResult(std::move(callback)));
}

}  // namespace

void WebApi::PostCreateChannel(
    const std::string& name, const std::string& desc, Channel::Type type,
    const std::vector<std::string>& uids,
    std::function<void(bool, const std::string&, std::unique_ptr<Channel>)> callback) {
  // The member uids are sent as one comma-joined string, so {"u1", "u2"} becomes "u1,u2", and the
  // type is sent as the enum's integer value.
  nlohmann::json body = {{"default_uids", join_string(uids, ",")},
                         {"desc", desc},
                         {"name", name},
                         {"visibility", static_cast<int>(type)}};
  // The answer is logged before it is parsed into the created Channel.
  webapi::SendTeamRequest(
      HttpRequest::kTypePost, "/api/channel", body,
      [reply = webapi::ReplyModel<Channel>(std::move(callback))](const webapi::Answer& a) {
        webapi::LogAnswer("new channel", a);
        reply(a);
      });
}

// The time argument is ignored; mine only picks the filter=me or the filter=all listing.
void WebApi::GetChannels(int64_t /*time*/, bool mine,
                         std::function<void(bool, const std::string&, ChannelList)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet,
                          mine ? "/api/channels?filter=me" : "/api/channels?filter=all",
                          std::nullopt, webapi::ReplyModelList<Channel>(std::move(callback)));
}

void WebApi::PutJoinChannel(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/join", std::move(callback));
}

void WebApi::PutInviteToChannel(const std::string& channel_id, const std::string& uid,
                                ResultCallback callback) {
  // A single invitee is sent under "uid" as a plain string.
  SendForChannel(HttpRequest::kTypePut, channel_id, "/invite", nlohmann::json{{"uid", uid}},
                 webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutInviteToChannel(const std::string& channel_id, const std::vector<std::string>& uids,
                                ResultCallback callback) {
  // One invitee goes out exactly as from the single-uid form.
  if (uids.size() == 1) {
    PutInviteToChannel(channel_id, uids.front(), std::move(callback));
    return;
  }
  // Two or more uids, and also an empty list, are sent under "uids" as an array.
  SendForChannel(HttpRequest::kTypePut, channel_id, "/invite", nlohmann::json{{"uids", uids}},
                 webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutLeaveChannel(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/leave", std::move(callback));
}

void WebApi::PutArchiveChannel(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/archive", std::move(callback));
}

void WebApi::PutEnableGroup(const std::string& channel_id, ResultCallback callback) {
  // Enabling and disabling are the same bodiless PUT and differ only in the suffix.
  PutChannelAction(channel_id, "/active", std::move(callback));
}

void WebApi::PutDisableGroup(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/disable", std::move(callback));
}

void WebApi::PutStarChannel(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/star", std::move(callback));
}

void WebApi::PutUnstarChannel(const std::string& channel_id, ResultCallback callback) {
  PutChannelAction(channel_id, "/unstar", std::move(callback));
}

void WebApi::DeleteChannel(const std::string& channel_id, ResultCallback callback) {
  // A DELETE on the channel itself, with an empty suffix and no body.
  SendForChannel(HttpRequest::kTypeDelete, channel_id, "", std::nullopt,
                 webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutEditChannel(const std::string& channel_id, const std::string& name,
                            const std::string& desc, ResultCallback callback) {
  // Both name and desc are always sent, even when one of them is empty.
  SendForChannel(HttpRequest::kTypePut, channel_id, "",
                 nlohmann::json{{"desc", desc}, {"name", name}},
                 webapi::ReplyResult(std::move(callback)));
}

}  // namespace ombrel
