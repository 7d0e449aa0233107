/*
 * Sends the requests about users and team members: profile and member lookups, robot menus, the
 * member sync, presence, name and contact checks, adding and inviting users, and uploading and
 * setting an avatar. Most go through SendTeamRequest or SendTeamRequestForId with a handler from
 * ReplyModel, ReplyResult or ReplyExists, or with an inline lambda. The member sync instead reads
 * its three lists item by item through a ListReading while the answer is parsed. The avatar upload
 * first checks the image type, then builds a multipart form and sends it to the file box URL.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model/action.h"
#include "core/net/multipart_form.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/constants.h"

namespace ombrel {
namespace {

// The boundary that separates the parts of the avatar form. BuildAvatarForm fails when the image
// bytes contain it.
const char kAvatarBoundary[] = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

// The existence checks read "data" as a flag; a failed check reads as taken, so a caller
// never offers a name it could not verify.
webapi::AnswerHandler ReplyExists(WebApi::ExistsCallback callback) {
  return [callback = std::move(callback)](const webapi::Answer& a) {
    if (a.ok())
      callback(true, "", a.data.is_boolean() && a.data.get<bool>());
    else
      callback(false, a.error, true);
  };
}

// The image subtype goes into a header line of the body: a line break or other control
// character would let the caller's text end that line and forge parts of the request.
bool IsSafeImageType(const std::string& type) {
  // For example, "png" passes, while "png\r\nX-A: b" fails at the carriage return (0x0d). Bytes of
  // 0x80 and above pass, because c is unsigned.
  for (unsigned char c : type) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Formats the size in two passes: the first asks for the length with a null buffer, and the second
// writes into a buffer one byte longer for the terminator, which is then cut off. For example,
// 128.0 gives "128.000000", ten characters in an eleven-byte buffer. A negative length gives "".
std::string FormatSize(double size) {
  const int length = std::snprintf(nullptr, 0, "%f", size);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", size);
  text.resize(static_cast<size_t>(length));
  return text;
}

// False when the image holds the form boundary (the other fields are numbers).
bool BuildAvatarForm(const std::vector<unsigned char>& image, const std::string& type, double size,
                     MultipartForm* form) {
  // The same size text fills both width and height.
  const std::string size_text = FormatSize(size);
  form->AddField("x", "0");
  form->AddField("y", "0");
  form->AddField("width", size_text);
  form->AddField("height", size_text);
  // An empty type falls back to png, so "" gives "image/png" and "jpeg" gives "image/jpeg". The
  // file name sent is always "image_name".
  return form->AddFile("avatar", "image_name",
                       "image/" + (type.empty() ? std::string("png") : type), image);
}

}  // namespace

// Reads the same /basic resource as GetRobotMenus, but here the whole answer is parsed as a User.
void WebApi::GetUserInfo(const std::string& uid, UserCallback callback) {
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/users/", uid, "/basic", std::nullopt,
                               webapi::ReplyModel<User>(std::move(callback)));
}

void WebApi::GetRobotMenus(
    const std::string& uid,
    std::function<void(bool, const std::string&, std::vector<Menu>)> callback) {
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/users/", uid, "/basic", std::nullopt,
                               [callback = std::move(callback)](const webapi::Answer& a) {
                                 if (!a.ok()) {
                                   callback(false, a.error, {});
                                   return;
                                 }
                                 // The menus sit under data.service.menus. Each menu is built with
                                 // the user's uid and the service's _id as well as its own item.
                                 const nlohmann::json& service = JsonMember(a.data, "service");
                                 const nlohmann::json& items = JsonMember(service, "menus");
                                 const std::string owner = JsonString(a.data, "uid");
                                 const std::string service_id = JsonString(service, "_id");
                                 std::vector<Menu> menus;
                                 // When menus is missing or not an array, the call still succeeds
                                 // with an empty list.
                                 if (items.is_array()) {
                                   for (const nlohmann::json& item : items) {
                                     Menu menu;
                                     menu.InitWithJsonOrDie(DumpJson(item), owner, service_id);
                                     menus.push_back(std::move(menu));
                                   }
                                 }
                                 callback(true, "", std::move(menus));
                               });
}

// The answer holds three lists, whose items are parsed as they are read, so the results have to
// outlive this function. The state is therefore shared by on_item and the final handler.
void WebApi::GetTeamMembers(
    int64_t timestamp,
    std::function<void(bool, const std::string&, UserList, UserList, UserList)> callback) {
  // The lists are read item by item into members as the answer is parsed.
  auto members = std::make_shared<std::array<UserList, 3>>();
  auto refused = std::make_shared<size_t>(0);
  auto lists = std::make_shared<webapi::ListReading>();
  // The order of the names fixes the list indices: 0 is new, 1 is updated and 2 is deleted,
  // matching the three vectors in members.
  lists->names = {"new", "updated", "deleted"};
  lists->max_items = kMaxTeamMembers;
  // Called with the index of the list the item came from and the item itself.
  lists->on_item = [members, refused](size_t list, const nlohmann::json& item) {
    auto user = std::make_unique<User>();
    // A member without a uid has no row to be.
    if (JsonHasText(item, "uid") && user->InitWithJsonOrDie(DumpJson(item))) {
      (*members)[list].push_back(std::move(user));
    } else {
      // Each rejected item is only counted, and the count is logged once the whole answer has
      // arrived.
      ++*refused;
    }
  };
  webapi::SendTeamRequest(
      HttpRequest::kTypeGet,
      "/api/team/members?timestamp=" + std::to_string(timestamp) + "&has_details=1", std::nullopt,
      [members, refused, callback = std::move(callback)](const webapi::Answer& a) {
        // On failure the callback gets empty lists, even if some items were already parsed.
        if (!a.ok()) {
          callback(false, a.error, {}, {}, {});
          return;
        }
        webapi::LogRefusedItems(*refused);
        callback(true, "", std::move((*members)[0]), std::move((*members)[1]),
                 std::move((*members)[2]));
      },
      std::move(lists));
}

void WebApi::GetTeamMemberByUid(const std::string& uid, UserCallback callback) {
  // The uid goes into the path with no suffix after it.
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/team/members/", uid, "", std::nullopt,
                               webapi::ReplyModel<User>(std::move(callback)));
}

void WebApi::PutUser(const std::string& display_name, const std::string& title,
                     ResultCallback callback) {
  nlohmann::json body = {{"display_name", display_name}, {"title", title}};
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/user/personal", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::GetUsersPresence(
    std::function<void(bool, const std::string&, std::map<std::string, User::Status>)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/team/members/state", std::nullopt,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            if (!a.ok()) {
                              callback(false, a.error, {});
                              return;
                            }
                            std::map<std::string, User::Status> presence;
                            // Each item maps its uid to its state. When a uid repeats, the later
                            // item wins. Data that is not an array yields an empty map and still
                            // counts as success.
                            if (a.data.is_array()) {
                              for (const nlohmann::json& item : a.data) {
                                presence[JsonString(item, "uid")] =
                                    static_cast<User::Status>(JsonInt32(item, "state"));
                              }
                            }
                            callback(true, "", std::move(presence));
                          });
}

void WebApi::GetCheckUserIsExist(const std::string& name, ExistsCallback callback) {
  // The name is URL-encoded into the query, and a failed check reads as taken.
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/user/name/check?name=" + UrlEncode(name),
                          std::nullopt, ReplyExists(std::move(callback)));
}

void WebApi::GetCheckEmailOrMobileIsExist(const std::string& value, ExistsCallback callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet,
                          "/api/user/email/or/mobile/check?emailOrMobile=" + UrlEncode(value),
                          std::nullopt, ReplyExists(std::move(callback)));
}

void WebApi::PostAddUser(const std::string& name, const std::string& password,
                         const std::string& email_or_mobile, ResultCallback callback) {
  nlohmann::json body = {
      {"emailOrMobile", email_or_mobile}, {"name", name}, {"password", password}};
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/team/user", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PutInviteMembersByEmails(
    const std::vector<std::string>& emails,
    std::function<void(bool, int64_t, const std::string&)> callback) {
  // All addresses travel as one comma-separated string.
  nlohmann::json body = {{"members", join_string(emails, ",")}};
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/team/invite", body,
                          [callback = std::move(callback)](const webapi::Answer& a) {
                            // The code is 0 when the request got no answer.
                            callback(a.ok(), a.answered ? a.code : 0, a.error);
                          });
}

void WebApi::PostUploadUserAvatar(
    const std::vector<unsigned char>& image, const std::string& type, double size,
    std::function<void(bool, const std::string&, const std::string&)> callback) {
  // On success the first string is the answer's "key" and the error is empty. On failure the key
  // is empty.
  webapi::AnswerHandler answer = [callback = std::move(callback)](const webapi::Answer& a) {
    if (a.ok())
      callback(true, JsonString(a.data, "key"), "");
    else
      callback(false, "", a.error);
  };
  // Checked before the form is built, because the type ends up in a part header.
  if (!IsSafeImageType(type)) {
    webapi::Refuse("invalid image type", std::move(answer));
    return;
  }
  MultipartForm form(kAvatarBoundary);
  if (!BuildAvatarForm(image, type, size, &form)) {
    webapi::Refuse("image contains the form boundary", std::move(answer));
    return;
  }
  // The upload goes to the file box URL, not to a team API path.
  webapi::SendTeamMultipart(kFileBoxUrl + "/avatar/upload", std::move(form), std::move(answer));
}

void WebApi::PutSetUserAvatar(const std::string& avatar, ResultCallback callback) {
  nlohmann::json body = {{"avatar", avatar}};
  webapi::SendTeamRequest(HttpRequest::kTypePut, "/api/user/avatar", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PostMenuAction(const std::string& service_id, const std::string& menu_id,
                            ResultCallback callback) {
  // The service id goes into the path and the menu id into the body.
  webapi::SendTeamRequestForId(HttpRequest::kTypePost, "/api/services/", service_id,
                               "/menu/trigger", nlohmann::json{{"menu_id", menu_id}},
                               webapi::ReplyResult(std::move(callback)));
}

}  // namespace ombrel
