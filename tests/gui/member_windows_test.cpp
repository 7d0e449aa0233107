// The member windows: the shared pieces (row names, the filter, the counts) by tables, then the
// three windows against the real core signed in as ann to the demo team on the project's peers.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/model/user.h"
#include "core/util/constants.h"
#include "gui/dialogs/member_list.h"
#include "gui/dialogs/view_members_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrelwnd::UserList;

std::unique_ptr<ombrel::User> Person(const std::string& uid, const std::string& name,
                                     const std::string& display_name,
                                     ombrel::User::Status status = ombrel::User::kStatusOffline) {
  auto user = std::make_unique<ombrel::User>(uid, name, display_name, "", "",
                                             ombrel::User::kStateDefault, false);
  user->set_status(status);
  return user;
}

std::vector<std::string> Uids(const UserList& users) {
  std::vector<std::string> uids;
  for (const auto& user : users) uids.push_back(user != nullptr ? user->uid() : "<null>");
  return uids;
}

TEST(MemberListPieces, RowButtonNamesReadBackTheirUid) {
  const struct {
    const char* name;
    bool is_row;
    const char* uid;
  } cases[] = {
      {"ueid_7e4d0000000000000000a002", true, "7e4d0000000000000000a002"},
      // Anywhere in the name, and the second piece between "_" whatever comes first.
      {"row_ueid_u1", true, "ueid"},
      {"x_ueid_", true, "ueid"},
      // A row name without a uid names nobody.
      {"ueid_", true, ""},
      {"ueid__", true, ""},
      {"closeBtn", false, ""},
      {"ueid", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string uid = "untouched";
    EXPECT_EQ(ombrelwnd::ParseUserItemId(c.name, &uid), c.is_row) << c.name;
    if (c.is_row) {
      EXPECT_EQ(uid, c.uid) << c.name;
    }
    EXPECT_EQ(ombrelwnd::ParseUserItemId(c.name, nullptr), c.is_row) << c.name;
  }
}

TEST(MemberListPieces, TheFilterMatchesNamesFromEveryoneEachTime) {
  UserList all;
  all.push_back(Person("u1", "bob", "鲍勃"));
  all.push_back(nullptr);  // a member the cache has no user for
  all.push_back(Person("u2", "chen", "陈晨"));
  all.push_back(Person("u3", "Bobby", "小陈"));
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V uids;
  } cases[] = {
      {"", {"u1", "u2", "u3"}},
      {ombrelwnd::kMemberSearchPlaceholder, {"u1", "u2", "u3"}},
      {"陈", {"u2", "u3"}},
      {"b", {"u1", "u3"}},  // user names, as written
      {"B", {"u3"}},
      {"bo", {"u1"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Uids(ombrelwnd::FilterMembers(all, c.text)), c.uids) << c.text;
  }
  // Copies: the list shown never shares a user with the full list.
  const UserList shown = ombrelwnd::FilterMembers(all, "");
  EXPECT_NE(shown.front().get(), all.front().get());
}

TEST(MemberListPieces, CountsOnlyListedMembersAndThosePresent) {
  UserList members;
  members.push_back(Person("u1", "a", "A", ombrel::User::kStatusOnline));
  members.push_back(nullptr);
  members.push_back(Person("u2", "b", "B", ombrel::User::kStatusBusy));
  members.push_back(Person("u3", "c", "C", ombrel::User::kStatusAway));
  members.push_back(nullptr);
  members.push_back(Person("u4", "d", "D", ombrel::User::kStatusOffline));
  EXPECT_EQ(ombrelwnd::PresentMembers(members), 3);
  const UserList listed = ombrelwnd::ListedMembers(std::move(members));
  EXPECT_EQ(Uids(listed), (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
  EXPECT_EQ(ombrelwnd::MembersTitle(3, 4), "群成员(3/4)");
  EXPECT_EQ(ombrelwnd::MembersTitle(0, 0), "群成员(0/0)");
}

// ---- The windows

constexpr char kOpenIm[] = "OpenImWnd";
constexpr char kViewMembers[] = "ViewMembersWnd";
constexpr char kAddMembers[] = "AddMembersWnd";
constexpr char kDaiUid[] = "7e4d0000000000000000a004";
constexpr char kEvaUid[] = "7e4d0000000000000000a005";
constexpr char kFangUid[] = "7e4d0000000000000000a006";
constexpr char kUnknownUid[] = "7e4d0000000000000000a0ff";
constexpr char kImDai[] = "7e4d0000000000000000d004";

std::string Row(const std::string& uid) { return "ueid_" + uid; }

// A control of a dialog; UI thread.
DuiLib::CControlUI* DialogControl(HWND window, const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

// The uids of the rows shown, in order, and whether their buttons can be clicked.
struct Rows {
  std::vector<std::string> uids;
  int enabled = 0;
};

Rows RowsOf(Driver& d, HWND window) {
  Rows rows;
  d.OnUi([&] {
    auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(window, "result_list"));
    for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
      auto* item = dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i));
      auto* row =
          item != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0)) : nullptr;
      DuiLib::CControlUI* action = row != nullptr ? row->GetItemAt(row->GetCount() - 1) : nullptr;
      std::string uid;
      if (action == nullptr || !ombrelwnd::ParseUserItemId(action->GetName(), &uid)) continue;
      rows.uids.push_back(uid);
      if (action->IsEnabled()) ++rows.enabled;
    }
  });
  return rows;
}

// The avatar button of the row at `index`, or null; UI thread.
DuiLib::CButtonUI* AvatarOf(HWND window, int index) {
  auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(window, "result_list"));
  auto* item =
      list != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(index)) : nullptr;
  auto* row = item != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0)) : nullptr;
  return row != nullptr ? dynamic_cast<DuiLib::CButtonUI*>(row->GetItemAt(1)) : nullptr;
}

std::string DialogText(Driver& d, HWND window, const std::string& name) {
  std::string text;
  d.OnUi([&] {
    if (DuiLib::CControlUI* control = DialogControl(window, name)) text = control->GetText();
  });
  return text;
}

// The main window's list has this conversation selected; UI thread.
bool Selected(const std::string& item_name) {
  auto* list = ControlAs<DuiLib::CListUI>("sessionList");
  DuiLib::CControlUI* item = Control(item_name);
  DuiLib::CControlUI* selected = list != nullptr ? list->GetSelectedItem() : nullptr;
  return item != nullptr && selected == item;
}

bool Has(const std::vector<std::string>& uids, const std::string& uid) {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

class MemberWindowsTest : public MainWindowTest {
 protected:
  // Requests to the Web API whose path is `path`.
  int Requests(const std::string& method, const std::string& path) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      const std::string target = entry["target"];
      if (entry["method"] == method && target.substr(0, target.find('?')) == path) ++count;
    }
    return count;
  }

  // The service opens a direct conversation with dai.
  void ScriptNewImWithDai(const std::string& hold = std::string()) {
    nlohmann::json rule = {{"method", "POST"},
                           {"path", "/api/session"},
                           {"body", std::string(R"({"code":200,"data":{"_id":")") + kImDai +
                                        R"(","created_at":1700000100,"created_by":")" + kAnnUid +
                                        R"(","to":{"uid":")" + kDaiUid + R"("}}})"}};
    if (!hold.empty()) rule["hold"] = hold;
    peers_->web().Script(rule);
  }

  // The id of the IM the service lists for `uid` with `other`; "" when there is none.
  std::string ImWith(const std::string& uid, const std::string& other) {
    const nlohmann::json ims = peers_->web().ViewAs(uid, kTeamId, "/api/sessions");
    for (const auto& im : ims["data"]) {
      if (im["to"]["uid"] == other) return im["_id"];
    }
    return std::string();
  }

  // The uids of the channel's members at the service.
  std::vector<std::string> MembersAtService(const std::string& channel_id) {
    std::vector<std::string> uids;
    const nlohmann::json channels =
        peers_->web().ViewAs(kAnnUid, kTeamId, "/api/channels?filter=all");
    for (const auto& channel : channels["data"]) {
      if (channel["_id"] != channel_id) continue;
      for (const auto& member : channel["members"]) uids.push_back(member["uid"]);
    }
    return uids;
  }

  void ScriptInvite(const nlohmann::json& answer) {
    nlohmann::json rule = {{"method", "PUT"},
                           {"path", std::string("/api/channels/") + kDesign + "/invite"}};
    rule.update(answer);
    peers_->web().Script(rule);
  }

  // The main window with the design channel open, then one of its head buttons.
  static HWND OpenFromDesign(Driver& d, const std::string& button, const char* window) {
    if (!WaitForList(d) || !Select(d, ChannelItem(kDesign))) return nullptr;
    if (!d.WaitUntil([] { return Shown("members_btn"); }) || !d.Click(button)) return nullptr;
    return d.WaitForWindow(window) ? d.Window(window) : nullptr;
  }
};

TEST_F(MemberWindowsTest, OpenImListsTheTeamButTheUserFiltersAndOpensTheConversation) {
  // ann and dai have no conversation yet: the service opens one for both of them.
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow(kOpenIm));
    const HWND window = d.Window(kOpenIm);

    // Everyone of the team but ann, and the service's own bot, which the cache holds as well.
    const Rows all = RowsOf(d, window);
    EXPECT_EQ(all.uids.size(), 12u);
    EXPECT_EQ(all.uids.back(), ombrel::kQuilloUid);
    EXPECT_FALSE(Has(all.uids, kAnnUid));
    EXPECT_TRUE(Has(all.uids, kBobUid));
    EXPECT_EQ(all.enabled, 12);
    // The placeholder shows while the search edit is empty and has no focus.
    d.OnUi([&] {
      DuiLib::CControlUI* search = DialogControl(window, "search");
      ASSERT_NE(search, nullptr);
      EXPECT_EQ(search->GetText(), search->IsFocused() ? "" : ombrelwnd::kMemberSearchPlaceholder);
    });
    EXPECT_EQ(DialogText(d, window, Row(kBobUid)), "聊天");
    // The avatars come from the object storage.
    ASSERT_TRUE(d.WaitUntil([&] {
      DuiLib::CButtonUI* avatar = AvatarOf(window, 0);  // bob's
      return avatar != nullptr &&
             DuiLib::PicturePathOf(avatar->GetNormalImage()) ==
                 ombrelwnd::ImageCachePath(ombrelwnd::SizedImageName("bob.png", 40, 40, 1));
    }));
    d.SavePng("open_im_wnd");

    // Display names and user names; each text filters everyone again.
    ASSERT_TRUE(d.Type("search", "陈"));
    EXPECT_EQ(RowsOf(d, window).uids, std::vector<std::string>{kChenUid});
    ASSERT_TRUE(d.Type("search", "an"));
    EXPECT_EQ(RowsOf(d, window).uids, std::vector<std::string>{kFangUid});
    ASSERT_TRUE(d.Type("search", "a"));
    EXPECT_EQ(RowsOf(d, window).uids.size(), 5u);  // dai, eva, fang, gao, ma
    ASSERT_TRUE(d.PressKey(GDK_KEY_BackSpace));
    EXPECT_EQ(RowsOf(d, window).uids, all.uids);

    ASSERT_TRUE(d.Click(Row(kDaiUid)));
    EXPECT_TRUE(d.WaitWindowGone(kOpenIm));
    EXPECT_EQ(Requests("POST", "/api/session"), 1);
    // The service lists the new conversation for ann and for dai alike.
    const std::string im_id = ImWith(kAnnUid, kDaiUid);
    ASSERT_FALSE(im_id.empty());
    EXPECT_EQ(ImWith(kDaiUid, kAnnUid), im_id);
    // It is listed and selected in the main window.
    EXPECT_TRUE(d.WaitUntil([&] { return Selected(ImItem(im_id)); }));
  });
  EXPECT_EQ(ombrelwnd::WindowManager::Instance()->open_im_wnd, nullptr);
}

TEST_F(MemberWindowsTest, AnAvatarForARowThatARefilterRemovedIsDropped) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow(kOpenIm));
    const HWND window = d.Window(kOpenIm);
    // A picture on its way to the first row (bob's) while the search makes every row anew.
    const std::string late_bob = temp_.File("late_bob.png");
    ASSERT_TRUE(guitest::WriteGradientPng(late_bob, 40, 40));
    d.OnUi([&] {
      DuiLib::ShowPictureFile(window, AvatarOf(window, 0), late_bob, SIZE{30, 30});
      DuiLib::CControlUI* search = DialogControl(window, "search");
      search->SetText("newbie");
      search->GetManager()->SendNotify(search, "textchanged");
    });
    ASSERT_EQ(RowsOf(d, window).uids.size(), 1u);
    // Once newbie's own avatar has come, nothing else is on its way to that row.
    const std::string newbie_avatar =
        ombrelwnd::ImageCachePath(ombrelwnd::SizedImageName("newbie.png", 40, 40, 1));
    ASSERT_TRUE(d.WaitUntil([&] {
      DuiLib::CButtonUI* avatar = AvatarOf(window, 0);
      return avatar != nullptr && DuiLib::PicturePathOf(avatar->GetNormalImage()) == newbie_avatar;
    }));
    const std::string late_newbie = temp_.File("late_newbie.png");
    ASSERT_TRUE(guitest::WriteGradientPng(late_newbie, 40, 40));
    d.OnUi([&] {
      DuiLib::ShowPictureFile(window, AvatarOf(window, 0), late_newbie, SIZE{30, 30});
    });
    // The picture for the row that is there reaches it, the other one is dropped untouched.
    EXPECT_TRUE(d.WaitUntil([&] {
      DuiLib::CButtonUI* avatar = AvatarOf(window, 0);
      return avatar != nullptr && DuiLib::PicturePathOf(avatar->GetNormalImage()) == late_newbie;
    }));
    d.OnUi([&] {
      const std::string bob_key = DuiLib::PictureKey(late_bob, SIZE{30, 30}, 1);
      DuiLib::CPaintManagerUI* manager = DialogControl(window, "search")->GetManager();
      EXPECT_FALSE(manager->HasPicture(bob_key)) << "a picture nobody waits for was kept";
    });
    EXPECT_EQ(RowsOf(d, window).uids.size(), 1u);
    EXPECT_EQ(d.TopmostClass(), kOpenIm);
  });
}

TEST_F(MemberWindowsTest, AFailedRequestIsSaidInTheDialogWhichStaysUsable) {
  const nlohmann::json refused = {{"body", R"({"code":404})"}};
  const nlohmann::json dropped = {{"drop", "before_response"}};
  const std::string invite = std::string("/api/channels/") + kDesign + "/invite";
  const struct {
    const char* button;  // of the main window, with the design channel open
    const char* window;
    const char* path;
    const char* method;
    const char* uid;  // the row clicked
    nlohmann::json answer;
    const char* said;
  } cases[] = {
      {"open_im_btn", kOpenIm, "/api/session", "POST", kDaiUid, refused,
       "无法发起私聊：服务找不到要操作的对象"},
      {"open_im_btn", kOpenIm, "/api/session", "POST", kDaiUid, dropped,
       "无法发起私聊：无法连接到服务器，请检查网络后重试"},
      {"members_btn", kViewMembers, "/api/session", "POST", kDaiUid, dropped,
       "无法发起私聊：无法连接到服务器，请检查网络后重试"},
      {"add_members_btn",
       kAddMembers,
       invite.c_str(),
       "PUT",
       kEvaUid,
       {{"body", R"({"code":1005})"}},
       "邀请失败：你没有权限进行这项操作"},
      {"add_members_btn", kAddMembers, invite.c_str(), "PUT", kEvaUid, dropped,
       "邀请失败：无法连接到服务器，请检查网络后重试"},
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.window) + " " + c.answer.dump());
      nlohmann::json rule = {{"method", c.method}, {"path", c.path}};
      rule.update(c.answer);
      // Dropped answers stay dropped however often the transport tries again.
      rule["times"] = 0;
      peers_->web().ClearScripts();
      peers_->web().Script(rule);
      const HWND window = OpenFromDesign(d, c.button, c.window);
      ASSERT_NE(window, nullptr);
      const Rows before = RowsOf(d, window);
      ASSERT_TRUE(d.Click(Row(c.uid)));
      ASSERT_TRUE(d.WaitUntil([&] {
        bool shown = false;
        d.OnUi([&] {
          DuiLib::CControlUI* error = DialogControl(window, "error_label");
          shown = error != nullptr && error->IsVisible();
        });
        return shown;
      }));
      EXPECT_EQ(DialogText(d, window, "error_label"), c.said);
      // Still open, with every row there and clickable again.
      EXPECT_EQ(d.TopmostClass(), c.window);
      const Rows after = RowsOf(d, window);
      EXPECT_EQ(after.uids, before.uids);
      EXPECT_EQ(after.enabled, static_cast<int>(after.uids.size()));
      d.SavePng(std::string(c.window) + "_failed");
      ASSERT_TRUE(d.Click("closeBtn"));
      ASSERT_TRUE(d.WaitWindowGone(c.window));
    }
  });
}

class ViewMembersTest : public MemberWindowsTest {
 protected:
  // The design channel also lists someone the team's member list does not have.
  nlohmann::json Patch() override {
    nlohmann::json members = nlohmann::json::array();
    for (const char* uid : {kAnnUid, kBobUid, kChenUid, kDaiUid, kUnknownUid, kLinUid}) {
      members.push_back({{"uid", uid}});
    }
    return {{"channels", {{{"_id", kDesign}, {"team_id", kTeamId}, {"members", members}}}}};
  }
};

TEST_F(ViewMembersTest, CountsThePresentOfTheListedMembersAndStartsAConversation) {
  ScriptNewImWithDai();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    const HWND window = OpenFromDesign(d, "members_btn", kViewMembers);
    ASSERT_NE(window, nullptr);
    // ann, bob, chen (away), dai (offline), lin: four present of five listed; the member the
    // cache has no user for is neither listed nor counted.
    EXPECT_EQ(DialogText(d, window, "title_label"), "群成员(4/5)");
    const std::vector<std::string> listed = {kAnnUid, kBobUid, kChenUid, kDaiUid, kLinUid};
    EXPECT_EQ(RowsOf(d, window).uids, listed);
    d.SavePng("view_members_wnd");

    // The title keeps its counts while the search narrows the list.
    ASSERT_TRUE(d.Type("search", "dai"));
    EXPECT_EQ(RowsOf(d, window).uids, std::vector<std::string>{kDaiUid});
    EXPECT_EQ(DialogText(d, window, "title_label"), "群成员(4/5)");

    ASSERT_TRUE(d.Click(Row(kDaiUid)));
    EXPECT_TRUE(d.WaitWindowGone(kViewMembers));
    EXPECT_TRUE(d.WaitUntil([] { return Selected(ImItem(kImDai)); }));
  });
  EXPECT_EQ(ombrelwnd::WindowManager::Instance()->view_members_wnd, nullptr);
}

TEST_F(MemberWindowsTest, AddMembersInvitesOneAtATimeAndTheInvitedLeaveTheList) {
  // The first invitation waits at a gate before the service takes it; the second one is
  // refused.
  ScriptInvite({{"hold", "invite"}, {"pass", true}});
  ScriptInvite({{"status", 500}, {"body", "{}"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    const HWND window = OpenFromDesign(d, "add_members_btn", kAddMembers);
    ASSERT_NE(window, nullptr);
    // The active members who are not in the design channel.
    const std::vector<std::string> candidates = {kEvaUid,
                                                 kFangUid,
                                                 "7e4d0000000000000000a007",
                                                 "7e4d0000000000000000a008",
                                                 "7e4d0000000000000000a009",
                                                 "7e4d0000000000000000a011",
                                                 "7e4d0000000000000000a012",
                                                 ombrel::kQuilloUid};
    EXPECT_EQ(RowsOf(d, window).uids, candidates);
    EXPECT_EQ(DialogText(d, window, Row(kEvaUid)), "邀请");
    d.SavePng("add_members_wnd");

    ASSERT_TRUE(d.Click(Row(kEvaUid)));
    ASSERT_TRUE(peers_->web().WaitParked("invite"));
    // While it runs no other invitation can start, also from rows a search makes anew.
    EXPECT_EQ(RowsOf(d, window).enabled, 0);
    ASSERT_TRUE(d.Type("search", "a"));
    EXPECT_EQ(RowsOf(d, window).enabled, 0);
    peers_->web().Release("invite");
    std::vector<std::string> left = candidates;
    left.erase(left.begin());
    // Gone whatever the search text, and in the channel at the service; the others can be
    // invited again.
    ASSERT_TRUE(d.WaitUntil([&] { return !Has(RowsOf(d, window).uids, kEvaUid); }));
    EXPECT_TRUE(Has(MembersAtService(kDesign), kEvaUid));
    Rows rows = RowsOf(d, window);
    EXPECT_EQ(rows.enabled, static_cast<int>(rows.uids.size()));
    ASSERT_TRUE(d.PressKey(GDK_KEY_BackSpace));
    EXPECT_EQ(RowsOf(d, window).uids, left);

    // A refused invitation is said; the member stays listed and the buttons usable.
    ASSERT_TRUE(d.Click(Row(kFangUid)));
    ASSERT_TRUE(d.WaitUntil([&] {
      return Requests("PUT", std::string("/api/channels/") + kDesign + "/invite") == 2 &&
             RowsOf(d, window).enabled == static_cast<int>(left.size());
    }));
    EXPECT_EQ(RowsOf(d, window).uids, left);
    EXPECT_EQ(DialogText(d, window, "error_label"), "邀请失败：服务暂时无法处理（HTTP 500）");
    EXPECT_FALSE(Has(MembersAtService(kDesign), kFangUid));
    EXPECT_EQ(d.TopmostClass(), kAddMembers);
  });
  EXPECT_EQ(ombrelwnd::WindowManager::Instance()->add_members_wnd, nullptr);
}

TEST_F(MemberWindowsTest, AnswersReachingAClosedDialogDoNoHarm) {
  ScriptNewImWithDai("answers");
  ScriptInvite({{"hold", "answers"}, {"body", R"({"code":200})"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow(kOpenIm));
    ASSERT_TRUE(d.Click(Row(kDaiUid)));
    ASSERT_TRUE(peers_->web().WaitParked("answers", 1));
    // One conversation is asked for at a time.
    EXPECT_EQ(RowsOf(d, d.Window(kOpenIm)).enabled, 0);
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone(kOpenIm));

    ASSERT_NE(OpenFromDesign(d, "add_members_btn", kAddMembers), nullptr);
    ASSERT_TRUE(d.Click(Row(kEvaUid)));
    ASSERT_TRUE(peers_->web().WaitParked("answers", 2));
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone(kAddMembers));

    // Both answers arrive for windows that have gone: their records are freed, nothing opens.
    peers_->web().Release("answers");
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    d.OnUi([] {});
    EXPECT_EQ(d.TopmostClass(), kMainWindow);
    bool dai_selected = true;
    d.OnUi([&] { dai_selected = Selected(ImItem(kImDai)); });
    EXPECT_FALSE(dai_selected);
    // The dialogs open again.
    ASSERT_TRUE(d.Click("open_im_btn"));
    EXPECT_TRUE(d.WaitForWindow(kOpenIm));
  });
}

}  // namespace
