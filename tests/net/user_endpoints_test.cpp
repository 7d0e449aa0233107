// The user, team-member and notification-preference endpoints against the fake service over
// real HTTPS: the requests as the service receives them, and what each callback makes of the
// answers that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Menu;
using ombrel::Preference;
using ombrel::User;
using ombrel::WebApi;
using ombreltest::Await;
using ombreltest::MakeOutcome;
using ombreltest::ResultOnly;
using ombreltest::WebApiPeer;

// The team host every request except the avatar upload must reach.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;
// The fixed multipart boundary the avatar upload must use. Both AvatarBody and the content-type
// check repeat it.
const std::string kBoundary = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

using Outcome = ombreltest::JsonOutcome;
using Done = std::function<void(Outcome)>;
using Call = std::function<void(Done)>;

// Flattens a User for comparison; is_deleted is kept under "deleted" and the status as its
// integer. A null pointer gives JSON null, which failing lookups must hand on.
json UserJson(const std::unique_ptr<User>& user) {
  if (!user) return nullptr;
  return {{"uid", user->uid()},
          {"name", user->username()},
          {"display_name", user->display_name()},
          {"email", user->email()},
          {"title", user->job_title()},
          {"status", static_cast<int>(user->status())},
          {"deleted", user->is_deleted()}};
}

// The uid of each member.
json UidsOf(const std::vector<std::unique_ptr<User>>& members) {
  // Starting from an array makes an empty member list equal [].
  json uids = json::array();
  for (const std::unique_ptr<User>& user : members) uids.push_back(user->uid());
  return uids;
}

// Adapts a user lookup's callback to Done. GetUserInfo and GetTeamMemberByUid share it, so both
// endpoints are judged by the same JSON.
WebApi::UserCallback OneUser(Done done) {
  return [done](bool ok, const std::string& error, std::unique_ptr<User> user) {
    done(MakeOutcome(ok, error, UserJson(user)));
  };
}

// Adapts both existence checks, so their results compare alike.
WebApi::ExistsCallback Exists(Done done) {
  return [done](bool ok, const std::string& error, bool exists) {
    done(MakeOutcome(ok, error, exists));
  };
}

// Each Call builder returns a closure that, given Done, starts one WebApi call. Its arguments are
// captured by value, so a case can be built once and run later or more than once.
Call GetUserInfo(std::string uid) {
  return [=](Done done) { WebApi::Api()->GetUserInfo(uid, OneUser(done)); };
}

// Each Menu is flattened with all seven fields. uid and service_id come from the robot and its
// service, as a later test shows, not from the menu item.
Call GetRobotMenus(std::string uid) {
  return [=](Done done) {
    WebApi::Api()->GetRobotMenus(
        uid, [done](bool ok, const std::string& error, std::vector<Menu> menus) {
          json list = json::array();
          for (const Menu& m : menus) {
            list.push_back({{"id", m.id()},
                            {"name", m.name()},
                            {"pos", m.pos()},
                            {"parent_id", m.parent_id()},
                            {"action", m.action()},
                            {"uid", m.uid()},
                            {"service_id", m.service_id()}});
          }
          done(MakeOutcome(ok, error, list));
        });
  };
}

// The three member lists are reduced to their uids under "new", "updated" and "deleted".
Call GetTeamMembers(int64_t timestamp) {
  return [=](Done done) {
    WebApi::Api()->GetTeamMembers(timestamp, [done](bool ok, const std::string& error,
                                                    std::vector<std::unique_ptr<User>> added,
                                                    std::vector<std::unique_ptr<User>> updated,
                                                    std::vector<std::unique_ptr<User>> deleted) {
      done(MakeOutcome(
          ok, error,
          {{"new", UidsOf(added)}, {"updated", UidsOf(updated)}, {"deleted", UidsOf(deleted)}}));
    });
  };
}

Call GetTeamMemberByUid(std::string uid) {
  return [=](Done done) { WebApi::Api()->GetTeamMemberByUid(uid, OneUser(done)); };
}

Call PutUser(std::string display_name, std::string title) {
  return [=](Done done) { WebApi::Api()->PutUser(display_name, title, ResultOnly(done)); };
}

// Presence is turned into a JSON object from uid to the status's integer.
Call GetUsersPresence() {
  return [](Done done) {
    WebApi::Api()->GetUsersPresence(
        [done](bool ok, const std::string& error, std::map<std::string, User::Status> presence) {
          json map = json::object();
          for (const auto& [uid, status] : presence) map[uid] = static_cast<int>(status);
          done(MakeOutcome(ok, error, map));
        });
  };
}

Call GetCheckUserIsExist(std::string name) {
  return [=](Done done) { WebApi::Api()->GetCheckUserIsExist(name, Exists(done)); };
}

Call GetCheckEmailOrMobileIsExist(std::string value) {
  return [=](Done done) { WebApi::Api()->GetCheckEmailOrMobileIsExist(value, Exists(done)); };
}

Call PostAddUser(std::string name, std::string password, std::string email_or_mobile) {
  return [=](Done done) {
    WebApi::Api()->PostAddUser(name, password, email_or_mobile, ResultOnly(done));
  };
}

// The invitation callback passes a numeric code, which becomes the whole result instead of a JSON
// value.
Call PutInviteMembersByEmails(std::vector<std::string> emails) {
  return [=](Done done) {
    WebApi::Api()->PutInviteMembersByEmails(
        emails, [done](bool ok, int64_t code, const std::string& error) {
          done(MakeOutcome(ok, error, code));
        });
  };
}

// The result is the upload's key text.
Call PostUploadUserAvatar(std::vector<unsigned char> image, std::string type, double size) {
  return [=](Done done) {
    WebApi::Api()->PostUploadUserAvatar(
        image, type, size, [done](bool ok, const std::string& key, const std::string& error) {
          done(MakeOutcome(ok, error, key));
        });
  };
}

Call PutSetUserAvatar(std::string avatar) {
  return [=](Done done) { WebApi::Api()->PutSetUserAvatar(avatar, ResultOnly(done)); };
}

Call PostMenuAction(std::string service_id, std::string menu_id) {
  return [=](Done done) { WebApi::Api()->PostMenuAction(service_id, menu_id, ResultOnly(done)); };
}

// No Preference gives null. Otherwise the channels map becomes an object from channel id to level
// as an integer.
Call GetMyPreference() {
  return [](Done done) {
    WebApi::Api()->GetMyPreference(
        [done](bool ok, const std::string& error, std::unique_ptr<Preference> p) {
          json result = nullptr;
          if (p) {
            json channels = json::object();
            for (const auto& [id, level] : p->channels()) channels[id] = static_cast<int>(level);
            result = {{"uid", p->uid()},
                      {"notify_preview", p->notify_preview()},
                      {"notify_mobile", static_cast<int>(p->notify_mobile())},
                      {"channels", channels}};
          }
          done(MakeOutcome(ok, error, result));
        });
  };
}

Call PutShowNotificationPreviewText(bool show) {
  return [=](Done done) { WebApi::Api()->PutShowNotificationPreviewText(show, ResultOnly(done)); };
}

// Levels are written as plain numbers in the cases and converted to PushNotificationType here.
Call PutChangeNotificationType(int type) {
  return [=](Done done) {
    WebApi::Api()->PutChangeNotificationType(static_cast<Preference::PushNotificationType>(type),
                                             ResultOnly(done));
  };
}

Call PutChangeChannelNotificationType(int type, std::string channel_id) {
  return [=](Done done) {
    WebApi::Api()->PutChangeChannelNotificationType(
        static_cast<Preference::PushNotificationType>(type), channel_id, ResultOnly(done));
  };
}

// Copies every byte, NULs included, since std::string keeps its own length.
std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The avatar body exactly as the service expects it.
std::string AvatarBody(const std::string& size, const std::string& content_type,
                       const std::string& image) {
  // Builds the expected body byte for byte: four text parts x, y, width and height (both sizes the
  // same text), then the avatar part with its file name and content type. Each part is separated
  // by CRLF and the body closes with the boundary followed by "--". The order matters because the
  // logged body must match exactly.
  std::string body;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"x", "0"}, {"y", "0"}, {"width", size}, {"height", size}}) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  body += "--" + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"image_name\"\r\n"
          "Content-Type: " +
          content_type + "\r\n\r\n" + image + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

// Looks up a header in a logged request by lower-case name, ignoring the logged case. Headers are
// [key, value] pairs. A missing header gives "", and a repeated one fails the expectation below.
std::string Header(const json& entry, const std::string& name) {
  std::string value;
  int seen = 0;
  for (const json& h : entry["headers"]) {
    std::string key = h[0];
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      value = h[1];
      ++seen;
    }
  }
  EXPECT_LE(seen, 1) << name;
  return value;
}

using UserEndpointsTest = ombreltest::EndpointTest<Outcome>;

TEST_F(UserEndpointsTest, RequestsGoOutAsTheServiceExpectsThem) {
  // Each case gives a name, a call, a method, a target and a body. In path segments "/", " ", "?"
  // and "#" are percent-encoded, while "-", "_", "." and "~" pass unchanged. In queries "&", "=",
  // space and "+" are encoded, as is each byte of a UTF-8 character. Invitations join emails with
  // commas, and no emails give "". The preview flag goes as 1 or 0. Robot menus use the same
  // target as user info.
  const ombreltest::RequestCase<Call> cases[] = {
      {"user info", GetUserInfo("u2"), "GET", "/api/users/u2/basic", ""},
      {"user info of an odd uid", GetUserInfo("a/b c?d"), "GET", "/api/users/a%2Fb%20c%3Fd/basic",
       ""},
      {"user info of a service id", GetUserInfo("5a1f0c2e-9b7d_4e.x~"), "GET",
       "/api/users/5a1f0c2e-9b7d_4e.x~/basic", ""},
      {"robot menus", GetRobotMenus("bot1"), "GET", "/api/users/bot1/basic", ""},
      {"members since 0", GetTeamMembers(0), "GET", "/api/team/members?timestamp=0&has_details=1",
       ""},
      {"members since a 64-bit time", GetTeamMembers(8589934592), "GET",
       "/api/team/members?timestamp=8589934592&has_details=1", ""},
      {"members since a negative time", GetTeamMembers(-1), "GET",
       "/api/team/members?timestamp=-1&has_details=1", ""},
      {"member by uid", GetTeamMemberByUid("u3"), "GET", "/api/team/members/u3", ""},
      {"member by an odd uid", GetTeamMemberByUid("x#y"), "GET", "/api/team/members/x%23y", ""},
      {"own profile", PutUser("Ann B", "Boss \"1\""), "PUT", "/api/user/personal",
       R"({"display_name":"Ann B","title":"Boss \"1\""})"},
      {"presence", GetUsersPresence(), "GET", "/api/team/members/state", ""},
      {"name check", GetCheckUserIsExist("ann"), "GET", "/api/user/name/check?name=ann", ""},
      {"name check of query characters", GetCheckUserIsExist("a&b=c +\xc3\xa9"), "GET",
       "/api/user/name/check?name=a%26b%3Dc%20%2B%C3%A9", ""},
      {"empty name check", GetCheckUserIsExist(""), "GET", "/api/user/name/check?name=", ""},
      {"e-mail check", GetCheckEmailOrMobileIsExist("ann+x@acme.example"), "GET",
       "/api/user/email/or/mobile/check?emailOrMobile=ann%2Bx%40acme.example", ""},
      {"mobile check", GetCheckEmailOrMobileIsExist("13800000000"), "GET",
       "/api/user/email/or/mobile/check?emailOrMobile=13800000000", ""},
      // The password goes as given, not digested.
      {"add member", PostAddUser("bob", "s3cret", "bob@acme.example"), "POST", "/api/team/user",
       R"({"emailOrMobile":"bob@acme.example","name":"bob","password":"s3cret"})"},
      {"invite three", PutInviteMembersByEmails({"a@x.example", "b@x.example", "c@x.example"}),
       "PUT", "/api/team/invite", R"({"members":"a@x.example,b@x.example,c@x.example"})"},
      {"invite one", PutInviteMembersByEmails({"a@x.example"}), "PUT", "/api/team/invite",
       R"({"members":"a@x.example"})"},
      {"invite none", PutInviteMembersByEmails({}), "PUT", "/api/team/invite", R"({"members":""})"},
      {"set avatar", PutSetUserAvatar("k/1.png"), "PUT", "/api/user/avatar",
       R"({"avatar":"k/1.png"})"},
      {"menu action", PostMenuAction("s1", "m1"), "POST", "/api/services/s1/menu/trigger",
       R"({"menu_id":"m1"})"},
      {"menu action of an odd service id", PostMenuAction("s 1/..", "m&1"), "POST",
       "/api/services/s%201%2F../menu/trigger", R"({"menu_id":"m&1"})"},
      {"preference", GetMyPreference(), "GET", "/api/mobile/user/preference", ""},
      {"preview on", PutShowNotificationPreviewText(true), "PUT", "/api/user/preference",
       R"({"key":"notify_preview","value":1})"},
      {"preview off", PutShowNotificationPreviewText(false), "PUT", "/api/user/preference",
       R"({"key":"notify_preview","value":0})"},
      {"team level", PutChangeNotificationType(3), "PUT", "/api/user/preference",
       R"({"key":"notify_mobile","value":3})"},
      {"channel level", PutChangeChannelNotificationType(2, "c1"), "PUT",
       "/api/channels/c1/preference", R"({"key":"notify_mobile","value":2})"},
      {"channel level of an odd id", PutChangeChannelNotificationType(0, "c/1"), "PUT",
       "/api/channels/c%2F1/preference", R"({"key":"notify_mobile","value":0})"},
  };
  // Runs each case and checks the single logged request's host, method, target and body.
  ExpectRequests(cases, kTeamHost);
}

// An id that is no single path segment would send the request to another resource (the
// transport folds "." and ".." away): it never leaves the machine.
TEST_F(UserEndpointsTest, IdsThatAreNoPathSegmentAreRefused) {
  // An empty id would leave an empty segment, and "." and ".." would be folded by the transport.
  // Each literal is copied into id.
  for (const std::string id : {"", ".", ".."}) {
    const Call calls[] = {GetUserInfo(id), GetRobotMenus(id), GetTeamMemberByUid(id),
                          PostMenuAction(id, "m1"), PutChangeChannelNotificationType(2, id)};
    for (const Call& call : calls) {
      SCOPED_TRACE("id \"" + id + "\"");
      // Every call taking an id in its path must fail with this text.
      RunRefused(call, "invalid id");
    }
  }
}

TEST_F(UserEndpointsTest, ProfilesAreReadIntoUsers) {
  // is_deleted is the number 1, and it must read as deleted true.
  const std::string member =
      R"({"uid":"u2","name":"bob","display_name":"Bob","email":"bob@x.example",)"
      R"("title":"Dev","status":2,"is_deleted":1})";
  const json bob = {
      {"uid", "u2"},    {"name", "bob"}, {"display_name", "Bob"}, {"email", "bob@x.example"},
      {"title", "Dev"}, {"status", 2},   {"deleted", true}};
  // The User model's defaults: empty texts, status 0, not deleted.
  const json defaults = {{"uid", ""},   {"name", ""},  {"display_name", ""}, {"email", ""},
                         {"title", ""}, {"status", 0}, {"deleted", false}};
  struct Case {
    std::string body;
    bool ok;
    std::string error;
    json user;
  };
  // Code 1000 fails with USER_NOT_EXISTS and no user. A code written as text, or a body that is
  // not JSON, fails with "UNKNOWN ERROR 0".
  const Case cases[] = {
      {R"({"code":200,"data":)" + member + "}", true, "", bob},
      // Success without a usable "data" still hands on a user, with the model's defaults.
      {R"({"code":200})", true, "", defaults},
      {R"({"code":200,"data":[1,2]})", true, "", defaults},
      {R"({"code":1000,"data":)" + member + "}", false, "USER_NOT_EXISTS", nullptr},
      {R"({"code":"200","data":)" + member + "}", false, "UNKNOWN ERROR 0", nullptr},
      {"<html>busy</html>", false, "UNKNOWN ERROR 0", nullptr},
  };
  // Both endpoints get the same body and must read it the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AnswerNext("GET", "/api/users/u2/basic", c.body);
    Outcome info = Run(GetUserInfo("u2"));
    EXPECT_EQ(info.ok, c.ok);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.result, c.user);

    AnswerNext("GET", "/api/team/members/u2", c.body);
    Outcome by_uid = Run(GetTeamMemberByUid("u2"));
    EXPECT_EQ(by_uid.ok, c.ok);
    EXPECT_EQ(by_uid.error, c.error);
    EXPECT_EQ(by_uid.result, c.user);
  }
}

TEST_F(UserEndpointsTest, TeamMembersComeInThreeLists) {
  // Items with an empty, null or numeric uid, and items that are no object, are dropped while the
  // others keep their order. A list given as an object reads as empty, and so does data that is an
  // array. Keys outside the three lists, and lists nested elsewhere, are ignored.
  const std::pair<std::string, json> cases[] = {
      // Members without a uid of text are refused.
      {R"({"code":200,"data":{"new":[{"uid":"a"},{"uid":""},{"uid":null},{"uid":5},)"
       R"({"uid":"b"}],"updated":[{"uid":"c"}],"deleted":[{"uid":"d"},"not a user",)"
       R"({"uid":"e"}]}})",
       {{"new", {"a", "b"}}, {"updated", {"c"}}, {"deleted", {"d", "e"}}}},
      {R"({"code":200,"data":{"new":[],"updated":{"uid":"c"}}})",
       {{"new", json::array()}, {"updated", json::array()}, {"deleted", json::array()}}},
      {R"({"code":200,"data":[]})",
       {{"new", json::array()}, {"updated", json::array()}, {"deleted", json::array()}}},
      // Lists the endpoint does not read, and anything around the envelope, count for nothing.
      {R"({"junk":[{"uid":"j"}],"code":200,"data":{"other":[{"uid":"o"}],"new":[{"uid":"a",)"
       R"("x":[[1],{"y":2}]}],"more":{"new":[{"uid":"m"}]},"deleted":7}})",
       {{"new", {"a"}}, {"updated", json::array()}, {"deleted", json::array()}}},
  };
  // Scripts each body for GET /api/team/members, runs the call and compares its result with the
  // expected lists.
  ExpectResults("GET", "/api/team/members", GetTeamMembers(0), cases);
}

// The lists are bounded far above any real team: an answer that lists more members in all
// (however small each) is refused whole, and one at the bound is read.
TEST_F(UserEndpointsTest, AMemberAnswerBeyondTheBoundIsRefusedWhole) {
  // Builds an answer with uids "0" to "n-1" under "new" plus one member under "updated", so it
  // lists n + 1 members in all.
  auto answer = [](size_t members) {
    std::string body = R"({"code":200,"data":{"new":[)";
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) body += ',';
      body += R"({"uid":")" + std::to_string(i) + R"("})";
    }
    return body + R"(],"updated":[{"uid":"u"}]}})";
  };
  // kMaxTeamMembers new members plus the one updated member is one over the bound, so the whole
  // answer is refused.
  AnswerNext("GET", "/api/team/members", answer(WebApi::kMaxTeamMembers));
  Outcome beyond = Run(GetTeamMembers(0));
  EXPECT_FALSE(beyond.ok);
  EXPECT_EQ(beyond.error, "answer lists too many items");
  // Refusal empties all three lists, including the updated list that on its own was well formed.
  EXPECT_EQ(beyond.result,
            json({{"new", json::array()}, {"updated", json::array()}, {"deleted", json::array()}}));

  // kMaxTeamMembers - 1 new members plus the updated one lands exactly on the bound, so the answer
  // is read.
  AnswerNext("GET", "/api/team/members", answer(WebApi::kMaxTeamMembers - 1));
  Outcome at_bound = Run(GetTeamMembers(0));
  ASSERT_TRUE(at_bound.ok) << at_bound.error;
  EXPECT_EQ(at_bound.result["new"].size(), WebApi::kMaxTeamMembers - 1);
  // Uids count from 0, so the last of N - 1 members is "N - 2".
  EXPECT_EQ(at_bound.result["new"].back(), std::to_string(WebApi::kMaxTeamMembers - 2));
  EXPECT_EQ(at_bound.result["updated"], json::array({"u"}));
}

TEST_F(UserEndpointsTest, RobotMenusCarryTheRobotAndItsService) {
  // Menus sit under data.service.menus. The robot's uid and the service's _id are outside the menu
  // items, and the third item is plain text.
  AnswerNext("GET", "/api/users/bot1/basic",
             R"({"code":200,"data":{"uid":"bot1","service":{"_id":"s9","menus":[)"
             R"({"id":"m1","name":"Help","pos":0,"parent_id":"-1","action":1},)"
             R"({"id":"m2","name":"About","pos":1,"parent_id":"m1","action":2},"junk"]}}})");
  Outcome o = Run(GetRobotMenus("bot1"));
  ASSERT_TRUE(o.ok) << o.error;
  // Three results: both menus and the text item.
  ASSERT_EQ(o.result.size(), 3u);
  // uid and service_id are filled from the robot and its service, not from the item.
  EXPECT_EQ(o.result[0], json({{"id", "m1"},
                               {"name", "Help"},
                               {"pos", 0},
                               {"parent_id", "-1"},
                               {"action", 1},
                               {"uid", "bot1"},
                               {"service_id", "s9"}}));
  EXPECT_EQ(o.result[1]["id"], "m2");
  EXPECT_EQ(o.result[1]["parent_id"], "m1");
  EXPECT_EQ(o.result[1]["service_id"], "s9");
  // An item that does not parse still takes its place, with the model's defaults.
  EXPECT_EQ(o.result[2]["id"], "");
  // A menu item that does not parse defaults pos to -1, unlike its empty id.
  EXPECT_EQ(o.result[2]["pos"], -1);

  // No service, a service without menus, and menus given as an object: each reads as no menus
  // while ok stays true.
  for (const char* body : {R"({"code":200,"data":{"uid":"u2"}})",
                           R"({"code":200,"data":{"uid":"u2","service":{"_id":"s9"}}})",
                           R"({"code":200,"data":{"service":{"menus":{"id":"m1"}}}})"}) {
    SCOPED_TRACE(body);
    AnswerNext("GET", "/api/users/u2/basic", body);
    Outcome none = Run(GetRobotMenus("u2"));
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.result, json::array());
  }
}

TEST_F(UserEndpointsTest, PresenceIsKeyedByUid) {
  // A later entry for the same uid replaces the earlier one, so "a" ends at 2. A missing state
  // reads as 0, state 7 is kept as it came, and data that is not an array gives nothing.
  const std::pair<std::string, json> cases[] = {
      {R"({"code":200,"data":[{"uid":"a","state":1},{"uid":"b","state":3},{"uid":"c"},)"
       R"({"uid":"d","state":7},{"uid":"a","state":2}]})",
       {{"a", 2}, {"b", 3}, {"c", 0}, {"d", 7}}},
      {R"({"code":200,"data":[]})", json::object()},
      {R"({"code":200,"data":{"a":1}})", json::object()},
      {R"({"code":200})", json::object()},
  };
  ExpectResults("GET", "/api/team/members/state", GetUsersPresence(), cases);
}

// Only a JSON true means free-or-taken true; a check that fails reads as taken.
TEST_F(UserEndpointsTest, ExistenceChecksReadOnlyAJsonFlag) {
  struct Case {
    json rule;
    bool ok;
    std::string error;
    bool exists;
  };
  // Only the JSON literal true gives true; 1, "true" and a missing data all give false. Every
  // failure (envelope code 401, text that is not JSON, HTTP 503) reports true, read as taken.
  const Case cases[] = {
      {{{"body", R"({"code":200,"data":true})"}}, true, "", true},
      {{{"body", R"({"code":200,"data":false})"}}, true, "", false},
      {{{"body", R"({"code":200,"data":1})"}}, true, "", false},
      {{{"body", R"({"code":200,"data":"true"})"}}, true, "", false},
      {{{"body", R"({"code":200})"}}, true, "", false},
      {{{"body", R"({"code":401,"data":false})"}}, false, "INVALID_INPUT", true},
      {{{"body", "not json"}}, false, "UNKNOWN ERROR 0", true},
      {{{"status", 503}, {"body", R"({"code":200,"data":false})"}}, false, "HTTP status 503", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // The whole rule is scripted, so the status case reaches the call as well.
    ScriptNext("GET", "/api/user/name/check", c.rule);
    Outcome name = Run(GetCheckUserIsExist("ann"));
    EXPECT_EQ(name.ok, c.ok);
    EXPECT_EQ(name.error, c.error);
    EXPECT_EQ(name.result, c.exists);

    // The e-mail or mobile check must read the same rule identically.
    ScriptNext("GET", "/api/user/email/or/mobile/check", c.rule);
    Outcome mail = Run(GetCheckEmailOrMobileIsExist("a@x.example"));
    EXPECT_EQ(mail.ok, c.ok);
    EXPECT_EQ(mail.error, c.error);
    EXPECT_EQ(mail.result, c.exists);
  }
  // The dropped connection is scripted outside the table because its error text is not fixed.
  peer_->Script({{"method", "GET"}, {"path", "/api/user/name/check"}, {"drop", "before_response"}});
  Outcome dropped = Run(GetCheckUserIsExist("ann"));
  EXPECT_FALSE(dropped.ok);
  EXPECT_NE(dropped.error, "");
  EXPECT_EQ(dropped.result, true);
}

TEST_F(UserEndpointsTest, InvitationPassesTheCodeBesideTheText) {
  struct Case {
    json rule;
    bool ok;
    int64_t code;
    std::string error;  // "-" for any non-empty text
  };
  // A code beyond 32 bits is kept whole, both in the result and in the error text. A body that is
  // not JSON and an HTTP 500 both give code 0; unlike the start-up endpoint, this one does not
  // pass the HTTP status as the code.
  const Case cases[] = {
      {{{"body", R"({"code":200})"}}, true, 200, ""},
      {{{"body", R"({"code":1005})"}}, false, 1005, "PERMISSION_DENIED"},
      {{{"body", R"({"code":4294967297})"}}, false, 4294967297, "UNKNOWN ERROR 4294967297"},
      {{{"body", "<html></html>"}}, false, 0, "UNKNOWN ERROR 0"},
      {{{"status", 500}, {"body", R"({"code":200})"}}, false, 0, "HTTP status 500"},
      {{{"drop", "before_response"}}, false, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    ScriptNext("PUT", "/api/team/invite", c.rule);
    Outcome o = Run(PutInviteMembersByEmails({"a@x.example"}));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.result, c.code);
    if (c.error == "-")
      EXPECT_NE(o.error, "");
    else
      EXPECT_EQ(o.error, c.error);
  }
}

TEST_F(UserEndpointsTest, AvatarGoesToTheFileBoxAsOneMultipartForm) {
  // Bytes that a text routine would cut or change: NUL, CR LF, a lone dash pair, 0xFF.
  const std::string image("\x89PNG\r\n\x1a\n\0\0--\xff\r\n", 15);
  struct Case {
    const char* what;
    std::string type;
    double size;
    std::string size_text;
    std::string content_type;
  };
  // An empty type defaults to image/png. The size is written with six decimals (96 gives
  // "96.000000", -1.25 gives "-1.250000"), and negative values go as given.
  const Case cases[] = {
      {"png by default", "", 96, "96.000000", "image/png"},
      {"jpeg", "jpeg", 96, "96.000000", "image/jpeg"},
      {"fractional size", "gif", 120.5, "120.500000", "image/gif"},
      {"negative size", "png", -1.25, "-1.250000", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    peer_->Script({{"method", "POST"},
                   {"path", "/avatar/upload"},
                   {"body", R"({"code":200,"data":{"key":"avatars/u1.png"}})"}});
    // The key inside the answer's data becomes the result.
    Outcome o = Run(PostUploadUserAvatar(Bytes(image), c.type, c.size));
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.result, "avatars/u1.png");

    json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u);
    const std::string expected = AvatarBody(c.size_text, c.content_type, image);
    EXPECT_EQ(log[0]["method"], "POST");
    // The upload goes to the file box host, not to the team host.
    EXPECT_EQ(log[0]["host"], ombrel::kFileBoxHost);
    EXPECT_EQ(log[0]["target"], "/avatar/upload");
    // The fake service logs its check of the request signature, which must be "ok".
    EXPECT_EQ(log[0]["signature"], "ok");
    EXPECT_EQ(Header(log[0], "content-type"), "multipart/form-data; boundary=" + kBoundary);
    // A content length equal to the expected body's size shows that none of the binary bytes was
    // cut or changed.
    EXPECT_EQ(Header(log[0], "content-length"), std::to_string(expected.size()));
    EXPECT_EQ(WebApiPeer::LoggedBody(log[0]), expected);
  }

  // An empty image is sent as an empty part.
  peer_->ClearLog();
  peer_->Script({{"method", "POST"}, {"path", "/avatar/upload"}, {"body", R"({"code":200})"}});
  // An empty image, an empty type and size 0 go out as "0.000000" with image/png. An answer with
  // no data gives an empty key.
  Outcome empty = Run(PostUploadUserAvatar({}, "", 0));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.result, "");
  ASSERT_EQ(peer_->Log().size(), 1u);
  EXPECT_EQ(WebApiPeer::LoggedBody(peer_->Log()[0]), AvatarBody("0.000000", "image/png", ""));
}

TEST_F(UserEndpointsTest, AvatarFailuresPassNoKey) {
  // Envelope code 1005, a body that is not JSON, and HTTP 413: all three fail, and no key comes
  // through, even where the answer carries one.
  const std::pair<json, std::string> cases[] = {
      {{{"body", R"({"code":1005,"data":{"key":"leak"}})"}}, "PERMISSION_DENIED"},
      {{{"body", "oops"}}, "UNKNOWN ERROR 0"},
      {{{"status", 413}, {"body", R"({"code":200,"data":{"key":"leak"}})"}}, "HTTP status 413"},
  };
  for (const auto& [rule, error] : cases) {
    SCOPED_TRACE(rule.dump());
    ScriptNext("POST", "/avatar/upload", rule);
    Outcome o = Run(PostUploadUserAvatar(Bytes("img"), "png", 64));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, error);
    EXPECT_EQ(o.result, "");
  }
}

// The type goes into a header line and the boundary is fixed: a type that breaks the line,
// or an image that holds the boundary, would let the caller's bytes forge form fields.
TEST_F(UserEndpointsTest, AvatarThatWouldForgeFormFieldsIsRefused) {
  // A CRLF, the boundary and a complete extra part. Inside the image bytes, this would end the
  // avatar part and add a field of its own.
  const std::string forged =
      "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n99";
  // A type holding CRLF, a NUL (kept by the explicit length of 5) or a lone LF is refused, as is
  // an image containing the boundary.
  const std::pair<Call, std::string> cases[] = {
      {PostUploadUserAvatar(Bytes("img"), "png\r\nX-Injected: 1", 64), "invalid image type"},
      {PostUploadUserAvatar(Bytes("img"), std::string("png\0x", 5), 64), "invalid image type"},
      {PostUploadUserAvatar(Bytes("img"), "png\n", 64), "invalid image type"},
      {PostUploadUserAvatar(Bytes("img" + forged), "png", 64), "image contains the form boundary"},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(error);
    peer_->ClearLog();
    Outcome o = Run(call);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, error);
    EXPECT_EQ(o.result, "");
    // Each refusal happens before sending, so the fake service logs nothing.
    EXPECT_TRUE(peer_->Log().empty());
  }
  // Subtypes with their own punctuation still go out.
  peer_->ClearLog();
  peer_->Script({{"method", "POST"}, {"path", "/avatar/upload"}, {"body", R"({"code":200})"}});
  // The "+" in "svg+xml" is accepted, and the subtype lands whole in the part's content type.
  EXPECT_TRUE(Run(PostUploadUserAvatar(Bytes("<svg/>"), "svg+xml", 32)).ok);
  ASSERT_EQ(peer_->Log().size(), 1u);
  EXPECT_EQ(WebApiPeer::LoggedBody(peer_->Log()[0]),
            AvatarBody("32.000000", "image/svg+xml", "<svg/>"));
}

TEST_F(UserEndpointsTest, PreferenceAlwaysCarriesTheSignedInUser) {
  // The uid in the answer is ignored in favor of the signed-in user's "u1". notify_preview 0 reads
  // as false. Without usable data the model's defaults apply: preview true, mobile level 2, no
  // channels.
  const std::pair<std::string, json> cases[] = {
      {R"({"code":200,"data":{"uid":"someone-else","notify_preview":0,"notify_mobile":3,)"
       R"("channels":[{"_id":"c1","notify_mobile":1},{"_id":"c2","notify_mobile":0}]}})",
       {{"uid", "u1"},
        {"notify_preview", false},
        {"notify_mobile", 3},
        {"channels", {{"c1", 1}, {"c2", 0}}}}},
      {R"({"code":200,"data":{"notify_preview":1}})",
       {{"uid", "u1"},
        {"notify_preview", true},
        {"notify_mobile", 0},
        {"channels", json::object()}}},
      // A data that does not parse leaves the model's defaults, and still the user's uid.
      {R"({"code":200})",
       {{"uid", "u1"},
        {"notify_preview", true},
        {"notify_mobile", 2},
        {"channels", json::object()}}},
      {R"({"code":200,"data":"x"})",
       {{"uid", "u1"},
        {"notify_preview", true},
        {"notify_mobile", 2},
        {"channels", json::object()}}},
  };
  ExpectResults("GET", "/api/mobile/user/preference", GetMyPreference(), cases);
}

// Every endpoint answers a failure once, on a worker thread, with a text and its empty
// results: a connection that breaks, an envelope error, a body that is not JSON, and no
// session at all.
TEST_F(UserEndpointsTest, FailuresReachEveryCallbackWithTheirEmptyResults) {
  struct Endpoint {
    const char* method;
    const char* path;
    Call call;
    json empty;  // the results on failure
  };
  const json no_lists = {
      {"new", json::array()}, {"updated", json::array()}, {"deleted", json::array()}};
  // The empty result each endpoint must hand on when it fails: null for a user or plain result, []
  // for menus, three empty lists, {} for presence, and true for the existence checks.
  const Endpoint endpoints[] = {
      {"GET", "/api/users/u2/basic", GetUserInfo("u2"), nullptr},
      {"GET", "/api/users/u2/basic", GetRobotMenus("u2"), json::array()},
      {"GET", "/api/team/members", GetTeamMembers(5), no_lists},
      {"GET", "/api/team/members/u2", GetTeamMemberByUid("u2"), nullptr},
      {"PUT", "/api/user/personal", PutUser("A", "B"), nullptr},
      {"GET", "/api/team/members/state", GetUsersPresence(), json::object()},
      {"GET", "/api/user/name/check", GetCheckUserIsExist("a"), true},
      {"GET", "/api/user/email/or/mobile/check", GetCheckEmailOrMobileIsExist("a"), true},
      {"POST", "/api/team/user", PostAddUser("a", "b", "c"), nullptr},
      {"PUT", "/api/user/avatar", PutSetUserAvatar("k"), nullptr},
      {"POST", "/api/services/s1/menu/trigger", PostMenuAction("s1", "m1"), nullptr},
      {"GET", "/api/mobile/user/preference", GetMyPreference(), nullptr},
      {"PUT", "/api/user/preference", PutShowNotificationPreviewText(true), nullptr},
      {"PUT", "/api/user/preference", PutChangeNotificationType(1), nullptr},
      {"PUT", "/api/channels/c1/preference", PutChangeChannelNotificationType(1, "c1"), nullptr},
  };
  // Every scripted answer carries results that must not leak through.
  const std::string data =
      R"({"uid":"leak","new":[{"uid":"leak"}],"service":{"_id":"s","menus":[{"id":"leak"}]}})";
  // A presence-shaped list, which the 404 fault uses as its data.
  const std::string list = R"([{"uid":"leak","state":1}])";
  // A dropped connection (paired with an empty text, since its message is not fixed), HTTP 502,
  // envelope codes 1004 and 404, an envelope with no code, and a body that is not JSON.
  const std::pair<json, std::string> faults[] = {
      {{{"drop", "before_response"}}, ""},
      {{{"status", 502}, {"body", R"({"code":200,"data":)" + data + "}"}}, "HTTP status 502"},
      {{{"body", R"({"code":1004,"data":)" + data + "}"}}, "SIGNATURE_ERROR"},
      {{{"body", R"({"code":404,"data":)" + list + "}"}}, "NOT_FOUND"},
      {{{"body", R"({"data":true})"}}, "UNKNOWN ERROR 0"},
      {{{"body", "]"}}, "UNKNOWN ERROR 0"},
  };
  // Runs every endpoint against every fault, and the last lambda checks that each failure hands on
  // that endpoint's empty result.
  ExpectFailuresOfEvery(
      endpoints, faults, [](const Endpoint& e) { return Run(e.call); },
      [](const Outcome& o, const Endpoint& e) { EXPECT_EQ(o.result, e.empty); });
  // The avatar upload has its own host and result type and is run here on its own. It must fail
  // for want of a session, with no key.
  Outcome avatar = Run(PostUploadUserAvatar(Bytes("img"), "png", 64));
  EXPECT_FALSE(avatar.ok);
  EXPECT_EQ(avatar.error, "no signed-in session");
  EXPECT_EQ(avatar.result, "");
  // Failing for want of a session, the upload sends nothing to the fake service.
  EXPECT_TRUE(peer_->Log().empty());
}

}  // namespace
