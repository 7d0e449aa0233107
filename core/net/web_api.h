#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/call.h"
#include "core/model/call_session.h"
#include "core/model/call_session_user.h"
#include "core/model/calling_bill.h"
#include "core/model/channel.h"
#include "core/model/entity.h"
#include "core/model/feedback.h"
#include "core/model/im.h"
#include "core/model/json_util.h"
#include "core/model/menu.h"
#include "core/model/message.h"
#include "core/model/preference.h"
#include "core/model/service.h"
#include "core/model/star.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"

namespace ombrel {

enum SendSmsType : int {
  kSendSmsTypeSignUp = 1,  // goes to the service root: there is no team yet
};

// The unread state of one conversation as the service reports it.
struct UnreadMessage {
  int32_t show = 0;
  int32_t unread = 0;
};

// The client side of the service's REST interface: one member per endpoint. Each returns at
// once; its callback runs exactly once, on the request's worker thread.
class WebApi {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;

  static WebApi* Api();
  static void PurgeApi();

  virtual ~WebApi() = default;

  // Miscellaneous.
  void PostSendSmsSecurityCode(const std::string& mobile, SendSmsType type,
                               ResultCallback callback);
  void GetPermisson(
      std::function<void(bool ok, const std::string& error, int64_t permission)> callback);
  void GetClientVersion(std::function<void(bool ok, int64_t code, int64_t version_code,
                                           const std::string& version_name, const std::string& desc,
                                           bool type_is_zero, int64_t type, const std::string& path,
                                           const std::string& error)>
                            callback);

  // Sign-in. The two pre-sign-in calls answer with a code instead of an error text:
  // the envelope code, the HTTP status on a transport failure, -1 when no request was made,
  // kCodeUnreadable when the answer came but cannot be read.
  // An answer that is not JSON, has no envelope code, or lacks a member the caller cannot do
  // without (or has it of another kind): a failure, never a success with empty values.
  static constexpr int64_t kCodeUnreadable = 0;
  void GetTeamLiteBySubdomain(
      const std::string& subdomain,
      std::function<void(bool ok, int64_t code, const std::string& id, const std::string& name,
                         const std::string& domain)>
          callback);
  // ok is true for code 200 (signed in) and 201 (a first password must be set).
  void PostLoginRequest(const std::string& name, const std::string& password,
                        const std::string& team_id, const std::string& subdomain,
                        std::function<void(bool ok, int64_t code, std::unique_ptr<Token> token,
                                           std::unique_ptr<User> user)>
                            callback);
  // Code 8013 when the request got no answer.
  void PutInitPassword(const std::string& password,
                       std::function<void(bool ok, int64_t code)> callback);
  void PostLogoutRequest(ResultCallback callback);

  // Messages. Ids go into the URL percent-encoded (the service's own ids pass unchanged);
  // the search keyword is encoded its own way (see web_api_messages.cpp).
  using MessageList = std::vector<std::unique_ptr<Message>>;
  // One page of a conversation's history; more is true when the service has older ones.
  void GetMessages(const std::string& ref_id, Message::ChannelType ref_type,
                   const std::string& latest_id, int size,
                   std::function<void(bool ok, const std::string& error, MessageList messages,
                                      const std::string& latest_id, bool more)>
                       callback);
  // The user's recent messages of every conversation, as one list, group after group.
  void GetAllMessages(
      int size, int64_t from, int64_t to,
      std::function<void(bool ok, const std::string& error, MessageList messages)> callback);
  // The conversations that have messages from `from` to `to` (seconds, both included), without
  // their messages: where even one second's messages make too large an answer.
  using ConversationList = std::vector<std::pair<std::string, Message::ChannelType>>;
  void GetRecentConversations(
      int64_t from, int64_t to,
      std::function<void(bool ok, const std::string& error, ConversationList)> callback);
  // total is -1 on failure.
  void GetMentionMessages(
      int page, int size,
      std::function<void(bool ok, const std::string& error, MessageList messages, int total)>
          callback);
  // Only the id is sent; the type and time are taken and not used.
  void PutReadCursor(const std::string& ref_id, Message::ChannelType ref_type, int64_t time,
                     ResultCallback callback);
  // Keyed by conversation id; the first entry of an id wins.
  void GetNumUnread(std::function<void(bool ok, const std::string& error,
                                       std::map<std::string, UnreadMessage> unread)>
                        callback);
  void PostTextMessage(const std::string& text, Message::ChannelType ref_type,
                       const std::string& ref_id, ResultCallback callback);
  void GetSearchMessages(const std::string& keyword, const std::string& ref_id, int page, int size,
                         std::function<void(bool ok, const std::string& error, MessageList messages,
                                            std::vector<std::string> tokens)>
                             callback);

  // Users and team members. Values go into the URL percent-encoded (the service's own ids
  // pass unchanged).
  using UserList = std::vector<std::unique_ptr<User>>;
  using UserCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<User> user)>;
  // Both existence checks answer exists = true on any failure: a failed check reads as taken.
  using ExistsCallback = std::function<void(bool ok, const std::string& error, bool exists)>;
  void GetUserInfo(const std::string& uid, UserCallback callback);
  // The menus of a robot user's service, in order.
  void GetRobotMenus(
      const std::string& uid,
      std::function<void(bool ok, const std::string& error, std::vector<Menu> menus)> callback);
  // The members that were added, changed and removed since timestamp, each read into a User
  // as the answer is parsed. Members without a uid of text are left out; an answer listing
  // more than kMaxTeamMembers in all is refused, which bounds what a list costs.
  static constexpr size_t kMaxTeamMembers = 100000;
  void GetTeamMembers(int64_t timestamp,
                      std::function<void(bool ok, const std::string& error, UserList new_users,
                                         UserList updated_users, UserList deleted_users)>
                          callback);
  void GetTeamMemberByUid(const std::string& uid, UserCallback callback);
  void PutUser(const std::string& display_name, const std::string& title, ResultCallback callback);
  // Keyed by uid; a later entry of a uid replaces an earlier one.
  void GetUsersPresence(std::function<void(bool ok, const std::string& error,
                                           std::map<std::string, User::Status> presence)>
                            callback);
  void GetCheckUserIsExist(const std::string& name, ExistsCallback callback);
  void GetCheckEmailOrMobileIsExist(const std::string& value, ExistsCallback callback);
  // The password goes as given: the service stores it for the new member.
  void PostAddUser(const std::string& name, const std::string& password,
                   const std::string& email_or_mobile, ResultCallback callback);
  // code: the envelope code, 0 when the request got no answer.
  void PutInviteMembersByEmails(
      const std::vector<std::string>& emails,
      std::function<void(bool ok, int64_t code, const std::string& error)> callback);
  // Multipart upload to the file-box host; key names the stored image for PutSetUserAvatar.
  // type is the image subtype ("png" when empty); size is sent as both width and height.
  void PostUploadUserAvatar(
      const std::vector<unsigned char>& image, const std::string& type, double size,
      std::function<void(bool ok, const std::string& key, const std::string& error)> callback);
  void PutSetUserAvatar(const std::string& avatar, ResultCallback callback);
  void PostMenuAction(const std::string& service_id, const std::string& menu_id,
                      ResultCallback callback);

  // Notification preferences.
  // The preference carries the signed-in user's uid, whatever the answer held.
  void GetMyPreference(
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Preference> preference)>
          callback);
  void PutShowNotificationPreviewText(bool show, ResultCallback callback);
  void PutChangeNotificationType(Preference::PushNotificationType type, ResultCallback callback);
  void PutChangeChannelNotificationType(Preference::PushNotificationType type,
                                        const std::string& channel_id, ResultCallback callback);

  // Channels. Ids go into the URL percent-encoded (the service's own ids pass unchanged).
  using ChannelList = std::vector<std::unique_ptr<Channel>>;
  // uids become the channel's first members.
  void PostCreateChannel(
      const std::string& name, const std::string& desc, Channel::Type type,
      const std::vector<std::string>& uids,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Channel> channel)>
          callback);
  // mine: only the channels the user belongs to. time is not sent.
  void GetChannels(
      int64_t time, bool mine,
      std::function<void(bool ok, const std::string& error, ChannelList channels)> callback);
  void PutJoinChannel(const std::string& channel_id, ResultCallback callback);
  void PutInviteToChannel(const std::string& channel_id, const std::string& uid,
                          ResultCallback callback);
  // A list of one goes out exactly as the single-uid form.
  void PutInviteToChannel(const std::string& channel_id, const std::vector<std::string>& uids,
                          ResultCallback callback);
  void PutLeaveChannel(const std::string& channel_id, ResultCallback callback);
  void PutArchiveChannel(const std::string& channel_id, ResultCallback callback);
  void PutEnableGroup(const std::string& channel_id, ResultCallback callback);
  void PutDisableGroup(const std::string& channel_id, ResultCallback callback);
  void PutStarChannel(const std::string& channel_id, ResultCallback callback);
  void PutUnstarChannel(const std::string& channel_id, ResultCallback callback);
  void DeleteChannel(const std::string& channel_id, ResultCallback callback);
  void PutEditChannel(const std::string& channel_id, const std::string& name,
                      const std::string& desc, ResultCallback callback);

  // IMs (the service calls them sessions). Ids go into the URL percent-encoded.
  using IMList = std::vector<std::unique_ptr<IM>>;
  // Opens the conversation with uid, or hands back the one that exists.
  void PostNewIMRequest(
      const std::string& uid,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<IM> im)> callback);
  // Only the first list is ever filled; the other two are always empty. time is not sent.
  void GetIMs(int64_t time, std::function<void(bool ok, const std::string& error, IMList ims,
                                               IMList unused_a, IMList unused_b)>
                                callback);
  void DeleteIM(const std::string& im_id, ResultCallback callback);
  void ActiveExistingIM(const std::string& im_id, ResultCallback callback);
  void PutStarIM(const std::string& im_id, ResultCallback callback);
  void PutUnstarIM(const std::string& im_id, ResultCallback callback);

  // Calls and phone numbers. Ids and numbers go into the URL percent-encoded; an id that is
  // empty, "." or ".." would address the whole collection, so such a request is refused.
  // The string the service answers when a call is placed; "" on failure.
  void PostMakeCall(
      const std::vector<std::string>& uids, const std::vector<std::string>& phones, bool is_group,
      std::function<void(bool ok, const std::string& error, std::string data)> callback);
  void PutInviteToTalk(const std::string& id, const std::vector<std::string>& uids,
                       const std::vector<std::string>& phones, ResultCallback callback);
  // Code 404 counts as success: the call is gone either way.
  void DeleteCallById(const std::string& id, ResultCallback callback);
  // The calls of the history, and the call records of all of them in one list, each with
  // the id of its call.
  void GetRecentCallingHistory(
      std::function<void(bool ok, const std::string& error,
                         std::vector<std::unique_ptr<Call>> calls, std::vector<Session> sessions)>
          callback);
  void GetCallDetailById(
      const std::string& id,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Call> call)> callback);
  // count is -1 on failure.
  void GetMissedCallCount(
      std::function<void(bool ok, const std::string& error, int count)> callback);
  void PutClearAllMissedCallCount(ResultCallback callback);
  void GetMyCallingBill(
      std::function<void(bool ok, const std::string& error, std::unique_ptr<CallingBill> bill)>
          callback);
  void PostNotifyToBindPhoneNumber(const std::vector<std::string>& uids, ResultCallback callback);
  // The participants of a running call.
  void GetSessionStatusByID(
      const std::string& id,
      std::function<void(bool ok, const std::string& error, std::vector<SessionUser> participants)>
          callback);
  // Code 404 counts as success: the entry is gone either way.
  void DeleteCallHistoryById(const std::string& id, ResultCallback callback);
  void PutBindPhoneNumber(const std::string& mobile, const std::string& code,
                          ResultCallback callback);
  // The service's flag for the number; true on failure.
  void GetCheckPhoneNumber(
      const std::string& mobile,
      std::function<void(bool ok, const std::string& error, bool flag)> callback);

  // Files and other shared items (entities). Ids in paths are percent-encoded, and an id
  // that is no single path segment ("", "." or "..") is refused with "invalid id" before any
  // request; values in queries are percent-encoded (the service's own ids pass unchanged).
  using EntityList = std::vector<std::unique_ptr<Entity>>;
  // One page of entities and the service's total (-1 on failure, 0 when it sends none).
  // Items that are not entity objects are dropped; the total stays the service's.
  using EntityListCallback =
      std::function<void(bool ok, const std::string& error, EntityList entities, int total)>;
  // The signed-in team's entities.
  void GetEntities(const std::string& created_by, Entity::Type type, int page, int size,
                   EntityListCallback callback);
  // The entities of one channel or IM.
  void GetEntitiesByChannelId(const std::string& channel_id, Channel::Type ref_type,
                              Entity::Type type, const std::string& created_by, int page, int size,
                              EntityListCallback callback);
  void PostCommentForEntity(const std::string& content, const std::string& entity_id,
                            ResultCallback callback);
  void GetEntityById(
      const std::string& entity_id,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Entity> entity)>
          callback);
  // Uploads the file at file_path to the file-box host (HttpClient::Upload: a voice file as
  // audio/amr to the voice address) for the channel (is_channel) or IM ref_id; name is sent
  // with it. The answer is read as every endpoint's: the stored file comes back as an entity
  // made from "data" (its id in entity_id()). A file that cannot be read, or that holds the
  // form boundary, is refused before any request with a text that names the problem.
  void PostUploadFile(
      const std::string& file_path, const std::string& name, const std::string& ref_id,
      bool is_channel, bool is_voice,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Entity> entity)>
          callback);
  // Registers a file already on the file-box host under the place it belongs to.
  void PostUploadedEntityInfo(const std::string& ref_id, Channel::Type ref_type,
                              const std::string& title, const std::string& ext, int64_t size,
                              const std::string& path, ResultCallback callback);
  // Succeeds only when the service answers true; any other answer is "Share Failed".
  void PutSharedEntity(const std::string& entity_id, const std::string& ref_id, int ref_type,
                       ResultCallback callback);
  void DeleteEntity(const std::string& entity_id, ResultCallback callback);

  // Services (integrations and robots). The id goes into the path percent-encoded; an id
  // that is no single path segment ("", "." or "..") is refused with "invalid id".
  using ServiceList = std::vector<std::unique_ptr<Service>>;
  // Every item of the answer gives a service, one that does not parse with its defaults.
  void GetServices(
      std::function<void(bool ok, const std::string& error, ServiceList services)> callback);
  void GetServiceByServiceId(
      const std::string& service_id,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Service> service)>
          callback);

  // Favourites (stars). Ids in paths are percent-encoded; an id that is no single path
  // segment ("", "." or "..") is refused with "invalid id".
  using StarList = std::vector<std::unique_ptr<Star>>;
  // One page; items that do not parse as a star are left out. total is the service's count,
  // -1 on failure.
  void GetStarredItems(
      int page, int size,
      std::function<void(bool ok, const std::string& error, StarList stars, int total)> callback);
  void PostToStarItem(Star::Type type, const std::string& ref_id, ResultCallback callback);
  void DeleteStarredItem(const std::string& star_id, ResultCallback callback);
  void DeleteStarredMessage(const std::string& message_id, ResultCallback callback);

  // Feedback. Neither form sends the report's client type or versions. The form with an
  // image is a multipart upload to the file-box host; its boundary is fixed, so a report whose
  // title, description, path or image holds it is refused before any request.
  void PostFeedback(const Feedback& feedback, ResultCallback callback);
  void PostFeedback(const Feedback& feedback, const std::vector<unsigned char>& image,
                    ResultCallback callback);

  // Start-up data.
  // On failure: code is the HTTP status of the answer (-1 when none came), permission and
  // timestamp are 0 and every list is empty. Messages arrive in groups and are handed on as
  // one list, group after group; in unread the first entry of an id wins.
  using MiscInitDataCallback = std::function<void(
      bool ok, int64_t code, int64_t permission, int64_t timestamp, UserList new_members,
      UserList updated_members, UserList deleted_members,
      std::vector<std::unique_ptr<Service>> services, ChannelList channels, IMList ims,
      MessageList messages, std::map<std::string, UnreadMessage> unread, const std::string& error)>;
  // The two leading values are taken and not sent: the request has no parameters.
  void GetMiscInitData(int64_t, int, MiscInitDataCallback callback);

  // Sign-up and team creation (service root, no session). These read nothing of a session
  // and carry no token, signature or client identity; the two lookups go out with no header
  // at all. Values go into the URL percent-encoded; a token that is "", "." or ".." is no
  // path segment and is refused as "invalid id".
  using SignupTextCallback =
      std::function<void(bool ok, const std::string& error, const std::string& text)>;
  // text: the string the service answers; "" on failure.
  void PostApplySignupByMobile(const std::string& mobile, const std::string& code,
                               SignupTextCallback callback);
  // text: the mobile number the sign-up token belongs to; "" on failure.
  void GetMobileNumberByToken(const std::string& token, SignupTextCallback callback);
  // exists is true on any failure: a failed check reads as taken.
  void GetCheckDomainIsExist(const std::string& domain, ExistsCallback callback);
  // The password goes only as its MD5 digest (lower-case hex). The team is null on failure.
  void PostCreateTeam(
      const std::string& domain, const std::string& name, const std::string& password,
      const std::string& team_name, const std::string& token,
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Team> team)> callback);

 private:
  WebApi() = default;
};

}  // namespace ombrel
