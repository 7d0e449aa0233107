// The join-channel and create-channel windows: their pure pieces by tables, then both windows
// opened from the main window against the real core signed in as ann to the demo team.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/storage/ui_thread_check.h"
#include "gui/dialogs/create_channel_wnd.h"
#include "gui/dialogs/join_channel_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;

constexpr char kJoinWindow[] = "JoinChannelWnd";
constexpr char kCreateWindow[] = "CreateChannelWnd";
// ann is in none of these (demo_team.json has 发布计划; the test team adds two more).
constexpr char kRelease[] = "7e4d0000000000000000c004";        // 发布计划
constexpr char kReleaseReview[] = "7e4d0000000000000000c005";  // 发布回顾
constexpr char kStyleGuide[] = "7e4d0000000000000000c006";     // 设计规范

std::unique_ptr<ombrel::Channel> NewChannel(const std::string& id, const std::string& name) {
  return std::make_unique<ombrel::Channel>(id, name, 0, "", ombrel::Channel::kTypePublic, false,
                                           false, false);
}

TEST(ChannelWindowPieces, JoinButtonNamesReadBackTheirChannel) {
  const struct {
    const char* name;
    bool ok;
    const char* id;
  } cases[] = {
      {"ceid_7e4d0000000000000000c004", true, "7e4d0000000000000000c004"},
      // An id holding "_" reads back whole.
      {"ceid_team_x_general", true, "team_x_general"},
      {"ceid_", false, ""},
      {"ceid", false, ""},
      {"", false, ""},
      {"ueid_7e4d0000000000000000a001", false, ""},
      {"xceid_c1", false, ""},
      {"closeBtn", false, ""},
  };
  for (const auto& c : cases) {
    std::string id;
    EXPECT_EQ(ombrelwnd::ParseChannelItemId(c.name, &id), c.ok) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(ChannelWindowPieces, SearchNarrowsAndWidensAgainFromEveryChannel) {
  std::vector<std::unique_ptr<ombrel::Channel>> all;
  all.push_back(NewChannel("c1", "发布计划"));
  all.push_back(NewChannel("c2", "发布回顾"));
  all.push_back(NewChannel("c3", "设计规范"));
  all.push_back(NewChannel("c4", "Release"));
  using Ids = std::vector<std::string>;
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"", {"c1", "c2", "c3", "c4"}},
      {"发布", {"c1", "c2"}},
      {"发布计", {"c1"}},
      // Taking a character back widens the list again.
      {"发布", {"c1", "c2"}},
      {"release", {}},
      {"Rel", {"c4"}},
      {"无", {}},
  };
  for (const auto& c : cases) {
    Ids ids;
    for (const auto& channel : ombrelwnd::ChannelsNamed(all, c.text)) {
      ids.push_back(channel->channel_id());
    }
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(ChannelWindowPieces, InfoLineNamesTheCreatorAndTheLocalDay) {
  std::tm local{};
  local.tm_year = 2016 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_min = 30;
  local.tm_isdst = -1;
  const int64_t half_past_midnight = std::mktime(&local);
  EXPECT_EQ(ombrelwnd::ChannelInfoLine("安娜", half_past_midnight), "由安娜创建于2016-01-01");
  // A creator the cache does not know still gives the day.
  EXPECT_EQ(ombrelwnd::ChannelInfoLine("", half_past_midnight), "由创建于2016-01-01");
}

TEST(ChannelWindowPieces, TitlesAndRefusalsInWords) {
  EXPECT_STREQ(ombrelwnd::CreateChannelTitle(1), "新建频道");
  EXPECT_STREQ(ombrelwnd::CreateChannelTitle(2), "新建群组");
  EXPECT_STREQ(ombrelwnd::CreateChannelTitle(3), "");
  EXPECT_STREQ(ombrelwnd::CreateChannelTitle(0), "");

  const struct {
    const char* error;
    const char* text;
  } cases[] = {
      {"PERMISSION_DENIED", "创建失败：你没有创建的权限，请联系团队管理员"},
      {"INVALID_INPUT", "创建失败：名称或说明不符合要求，请修改后重试"},
      {"UNKNOWN ERROR 3002", "创建失败：服务拒绝了请求（代码 3002）"},
      {"Couldn't connect to server", "创建失败：无法连接到服务器，请检查网络后重试"},
      {"", "创建失败：无法连接到服务器，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombrelwnd::CreateChannelErrorText(c.error), c.text) << c.error;
  }
}

// A control of an open dialog, by name; UI thread.
DuiLib::CControlUI* DialogControl(HWND window, const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

class ChannelWindowsTest : public MainWindowTest {
 protected:
  // Two more public channels that ann is not in.
  nlohmann::json Patch() override {
    auto channel = [](const char* id, const char* name, int64_t created_at) {
      return nlohmann::json{{"_id", id},
                            {"name", name},
                            {"visibility", 1},
                            {"desc", ""},
                            {"team_id", kTeamId},
                            {"created_at", created_at},
                            {"created_by", {{"uid", kBobUid}}},
                            {"members", {{{"uid", kBobUid}, {"display_name", "鲍勃"}}}}};
    };
    return {{"channels",
             {channel(kReleaseReview, "发布回顾", 1700100000),
              channel(kStyleGuide, "设计规范", 1700200000)}}};
  }

  // The main window with its start-up chain ended: the cache holds every channel of the team.
  static bool WaitForTeam(Driver& d) {
    return WaitForList(d) && d.WaitUntil([] {
      auto* badge = Control(ChannelItem(kChatter) + "_num_unread_id");
      return badge != nullptr && badge->IsVisible();
    });
  }

  void AllowCreating() {
    ombrel::Director::DefaultDirector()->set_permission(ombrel::kPermissionCreatePublicChannel |
                                                        ombrel::kPermissionCreatePrivateChannel);
  }

  // The requests to a path since the session was set up.
  int Requests(const std::string& method, const std::string& path) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] == method && entry["path"] == path) ++count;
    }
    return count;
  }

  // Opens the create window of public channels from the join window.
  static bool OpenCreateWindow(Driver& d) {
    return d.Click("add_channel_btn") && d.WaitForWindow(kJoinWindow) &&
           d.Click("create_channel_btn") && d.WaitForWindow(kCreateWindow) &&
           d.WaitWindowGone(kJoinWindow);
  }
};

// The join buttons of the list, in order.
std::vector<std::string> JoinButtons(HWND window) {
  std::vector<std::string> names;
  auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(window, "result_list"));
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    auto* item = dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i));
    auto* row = item != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0)) : nullptr;
    DuiLib::CControlUI* button = row != nullptr ? row->GetItemAt(1) : nullptr;
    names.push_back(button != nullptr ? button->GetName() : "-");
  }
  return names;
}

TEST_F(ChannelWindowsTest, JoiningAChannelFromTheJoinWindowListsItInTheSessionList) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForTeam(d));
    ASSERT_EQ(Control(ChannelItem(kRelease)), nullptr);
    ASSERT_TRUE(d.Click("add_channel_btn"));
    ASSERT_TRUE(d.WaitForWindow(kJoinWindow));
    const HWND join = d.Window(kJoinWindow);
    using Names = std::vector<std::string>;
    const Names all = {std::string("ceid_") + kRelease, std::string("ceid_") + kReleaseReview,
                       std::string("ceid_") + kStyleGuide};

    d.OnUi([&] {
      EXPECT_EQ(JoinButtons(join), all);
      EXPECT_EQ(DialogControl(join, "title_label")->GetText(), "加入频道");
      // The box shows its placeholder while it is empty and has no focus. Whether the window
      // came up with the focus in the box is the desktop's doing, and may come at any time:
      // text and focus are read in one turn, and the placeholder is back once the focus goes.
      DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(join);
      DuiLib::CControlUI* search = DialogControl(join, "search");
      EXPECT_EQ(search->GetText(), manager->GetFocus() == search ? "" : "搜索");
      manager->SetFocus(nullptr);
      EXPECT_EQ(search->GetText(), "搜索");
      // ann may not create channels in the demo team.
      EXPECT_FALSE(DialogControl(join, "create_channel_btn")->IsVisible());
      auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(join, "result_list"));
      ASSERT_EQ(list->GetCount(), 3);
      // Rows alternate from the shaded colour.
      EXPECT_EQ(list->GetItemAt(0)->GetBkColor(), 0xFFF4F4F4u);
      EXPECT_EQ(list->GetItemAt(1)->GetBkColor(), 0xFFFFFFFFu);
      EXPECT_EQ(list->GetItemAt(2)->GetBkColor(), 0xFFF4F4F4u);
      auto* first = dynamic_cast<DuiLib::CContainerUI*>(
          dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(0))->GetItemAt(0));
      auto* column = dynamic_cast<DuiLib::CContainerUI*>(first->GetItemAt(0));
      EXPECT_EQ(column->GetItemAt(0)->GetText(), "#发布计划");
      EXPECT_EQ(column->GetItemAt(1)->GetText().rfind("由安娜创建于", 0), 0u)
          << column->GetItemAt(1)->GetText();
    });
    d.SavePng("join_channel_wnd");

    // Typing narrows the list, and the first shown row is shaded again; taking the typing back
    // widens it; an empty search shows every channel.
    const struct {
      const char* text;
      Names shown;
    } searches[] = {
        {"发布回", {all[1]}},
        {"发布", {all[0], all[1]}},
        {"", all},
    };
    for (const auto& s : searches) {
      if (*s.text != '\0') {
        ASSERT_TRUE(d.Type("search", s.text));
      } else {
        // Emptied by the user, not set: the window hears of it.
        ASSERT_TRUE(d.Type("search", "发"));
        ASSERT_TRUE(d.PressKey(GDK_KEY_BackSpace));
      }
      ASSERT_TRUE(d.WaitUntil([&] { return JoinButtons(join) == s.shown; })) << s.text;
      d.OnUi([&] {
        auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(join, "result_list"));
        EXPECT_EQ(list->GetItemAt(0)->GetBkColor(), 0xFFF4F4F4u) << s.text;
      });
    }

    // Once the service has agreed the window closes and the list takes the channel in.
    ASSERT_TRUE(d.Click(std::string("ceid_") + kRelease));
    ASSERT_TRUE(d.WaitWindowGone(kJoinWindow));
    ASSERT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kRelease)) != nullptr; }));
    EXPECT_EQ(Text(d, ChannelItem(kRelease) + "_name_label_id"), "#发布计划");
    EXPECT_EQ(Requests("PUT", std::string("/api/channels/") + kRelease + "/join"), 1);
    EXPECT_EQ(ombrelwnd::WindowManager::Instance()->join_channel_wnd, nullptr);

    // The joined channel is no longer offered; groups have their own texts.
    ASSERT_TRUE(d.Click("add_channel_btn"));
    ASSERT_TRUE(d.WaitForWindow(kJoinWindow));
    const HWND again = d.Window(kJoinWindow);
    d.OnUi([&] { EXPECT_EQ(JoinButtons(again), Names(all.begin() + 1, all.end())); });
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone(kJoinWindow));
    ASSERT_TRUE(d.Click("add_group_btn"));
    ASSERT_TRUE(d.WaitForWindow(kJoinWindow));
    EXPECT_EQ(d.Text("title_label"), "更多群组");
    EXPECT_EQ(d.Text("create_channel_btn"), "创建群组");
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone(kJoinWindow));
  });
}

TEST_F(ChannelWindowsTest, AFailedJoinIsSaidAndTheWindowStaysForAnotherTry) {
  const std::string join_path = std::string("/api/channels/") + kRelease + "/join";
  const std::string button = std::string("ceid_") + kRelease;
  const struct {
    nlohmann::json answer;
    const char* said;
  } cases[] = {
      {{{"body", R"({"code":404})"}}, "加入失败：服务找不到要操作的对象"},
      // However often the transport tries again.
      {{{"drop", "before_response"}, {"times", 0}}, "加入失败：无法连接到服务器，请检查网络后重试"},
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForTeam(d));
    ASSERT_TRUE(d.Click("add_channel_btn"));
    ASSERT_TRUE(d.WaitForWindow(kJoinWindow));
    const HWND join = d.Window(kJoinWindow);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.said);
      peers_->web().ClearScripts();
      nlohmann::json rule = {{"method", "PUT"}, {"path", join_path}};
      rule.update(c.answer);
      peers_->web().Script(rule);
      ASSERT_TRUE(d.Click(button));
      ASSERT_TRUE(d.WaitUntil([&] {
        DuiLib::CControlUI* error = DialogControl(join, "error_label");
        return error != nullptr && error->IsVisible();
      }));
      EXPECT_EQ(d.Text("error_label"), c.said);
      EXPECT_EQ(d.TopmostClass(), kJoinWindow);
      // Every join button works again; the channel is not listed.
      d.OnUi([&] {
        auto* list = dynamic_cast<DuiLib::CContainerUI*>(DialogControl(join, "result_list"));
        for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
          auto* row = dynamic_cast<DuiLib::CContainerUI*>(
              dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i))->GetItemAt(0));
          EXPECT_TRUE(row->GetItemAt(1)->IsEnabled()) << i;
        }
        EXPECT_EQ(Control(ChannelItem(kRelease)), nullptr);
      });
    }
    d.SavePng("join_channel_failed");

    // The service answers again: the window closes and the list takes the channel in.
    peers_->web().ClearScripts();
    ASSERT_TRUE(d.Click(button));
    ASSERT_TRUE(d.WaitWindowGone(kJoinWindow));
    EXPECT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kRelease)) != nullptr; }));
  });
}

TEST_F(ChannelWindowsTest, CreatingSendsOneRequestForManyClicksAndOpensTheChannel) {
  AllowCreating();
  // The service holds its answer until the test has clicked again.
  peers_->web().Script(
      {{"method", "POST"}, {"path", "/api/channel"}, {"hold", "create"}, {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForTeam(d));
    ASSERT_TRUE(OpenCreateWindow(d));
    EXPECT_EQ(d.Text("window_title"), "新建频道");
    EXPECT_EQ(d.Text("description_text").rfind("创建一个公开的频道", 0), 0u);
    // The name edit has the focus, so its placeholder has gone; the topic shows its own.
    EXPECT_EQ(d.Text("name_edit"), "");
    EXPECT_EQ(d.Text("topic_edit"), ombrelwnd::CreateChannelWnd::kTopicPlaceholder);

    ASSERT_TRUE(d.Type("name_edit", "产品路线"));
    ASSERT_TRUE(d.Type("topic_edit", "季度目标和排期"));
    d.SavePng("create_channel_wnd");
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(peers_->web().WaitParked("create"));
    // Clicks, and the button's own action as the keyboard would start it, while it runs.
    const HWND create = d.Window(kCreateWindow);
    EXPECT_TRUE(d.Click("save_btn"));
    d.OnUi([&] {
      auto* save = DialogControl(create, "save_btn");
      save->Activate();
      save->Activate();
      EXPECT_EQ(save->GetText(), "正在创建...");
    });
    // A marker: a request sent after the clicks has arrived, so theirs would have as well.
    d.OnUi([] {});
    EXPECT_EQ(Requests("POST", "/api/channel"), 1);

    peers_->web().Release("create");
    ASSERT_TRUE(d.WaitWindowGone(kCreateWindow));
    std::string id;
    ASSERT_TRUE(d.WaitUntil([&] {
      ombrelwnd::MainWnd* main = Main();
      if (main == nullptr || main->current_session_id().empty()) return false;
      ombrel::ScopedCacheOnUiThreadAllowed inspection;
      auto channel = ombrel::ChannelManager::DefaultManager()->FetchChannelFromCacheByChannelId(
          main->current_session_id());
      if (channel == nullptr || channel->channel_name() != "产品路线") return false;
      id = channel->channel_id();
      return true;
    }));
    EXPECT_EQ(Text(d, ChannelItem(id) + "_name_label_id"), "#产品路线");
    EXPECT_EQ(Text(d, "title_label"), "#产品路线");
    EXPECT_EQ(Requests("POST", "/api/channel"), 1);
    const auto log = peers_->web().Log();
    for (const auto& entry : log) {
      if (entry["path"] != "/api/channel") continue;
      const auto body = nlohmann::json::parse(ombreltest::WebApiPeer::LoggedBody(entry));
      EXPECT_EQ(body["name"], "产品路线");
      EXPECT_EQ(body["desc"], "季度目标和排期");
      EXPECT_EQ(body["visibility"], 1);
    }
  });
}

TEST_F(ChannelWindowsTest, ARefusedCreateKeepsTheWindowAndTheNameAndSaysWhy) {
  AllowCreating();
  peers_->web().Script({{"method", "POST"},
                        {"path", "/api/channel"},
                        {"body", nlohmann::json{{"code", 1005}}.dump()}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForTeam(d));
    ASSERT_TRUE(OpenCreateWindow(d));
    const HWND create = d.Window(kCreateWindow);
    // The placeholder left in the name is no name: nothing is sent.
    ASSERT_TRUE(d.Click("topic_edit"));
    ASSERT_TRUE(d.WaitUntil([&] {
      return DialogControl(create, "name_edit")->GetText() ==
             ombrelwnd::CreateChannelWnd::kNamePlaceholder;
    }));
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return DialogControl(create, "name_edit")->IsFocused(); }));
    EXPECT_EQ(Requests("POST", "/api/channel"), 0);

    ASSERT_TRUE(d.Type("name_edit", "全体成员"));
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitUntil([&] {
      auto* error = DialogControl(create, "error_label");
      return error != nullptr && error->IsVisible();
    }));
    EXPECT_EQ(d.TopmostClass(), kCreateWindow);
    EXPECT_EQ(d.Text("error_label"), "创建失败：你没有创建的权限，请联系团队管理员");
    EXPECT_EQ(d.Text("name_edit"), "全体成员");
    EXPECT_EQ(d.Text("save_btn"), "创建");
    d.SavePng("create_channel_refused");

    // The button works again: the next try goes out, and its success closes the window.
    ASSERT_TRUE(d.Type("name_edit", "产品路线"));
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kCreateWindow));
    EXPECT_EQ(Requests("POST", "/api/channel"), 2);
  });
}

TEST_F(ChannelWindowsTest, AnAnswerAfterTheWindowClosedDoesNoHarm) {
  AllowCreating();
  peers_->web().Script(
      {{"method", "POST"}, {"path", "/api/channel"}, {"hold", "late"}, {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForTeam(d));
    std::string open_before;
    d.OnUi([&] { open_before = Main()->current_session_id(); });
    ASSERT_TRUE(OpenCreateWindow(d));
    ASSERT_TRUE(d.Type("name_edit", "晚到的频道"));
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(peers_->web().WaitParked("late"));
    ASSERT_TRUE(d.Click("cancel_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kCreateWindow));
    EXPECT_EQ(ombrelwnd::WindowManager::Instance()->create_channel_wnd, nullptr);

    peers_->web().Release("late");
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    // The answer's message found no window: the main window goes on as it was.
    d.OnUi([&] { EXPECT_EQ(Main()->current_session_id(), open_before); });
    EXPECT_EQ(d.TopmostClass(), kMainWindow);
  });
}

}  // namespace
