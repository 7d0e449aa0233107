// The main window against the real core signed in to the demo team on the project's peers: it
// opens with its tray icon, runs its start-up data chain, and leaves the tray with it whether
// it goes by the tray menu's quit or by being closed.

#include "gui/main/main_wnd.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "core/storage/ui_thread_check.h"
#include "gui/platform/button.h"
#include "gui/platform/list.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/window_manager.h"
#include "gui_test_support.h"
#include "main_window_fixture.h"
#include "tests/support/await.h"
#include "tests/support/gui_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using guitest::Driver;
using ombrelwnd::MainWnd;
using ombrelwnd::WindowManager;

using maintest::kAnnUid;
using maintest::kMainWindow;
using maintest::Main;
using maintest::ShowMainWindow;
using maintest::SquareRed;
constexpr char kFirstChannel[] = "7e4d0000000000000000c001";

DuiLib::CControlUI* MainControl(const std::string& name) {
  DuiLib::CPaintManagerUI* manager =
      DuiLib::testhooks::PaintManagerOf(DuiLib::testhooks::TopmostWindow());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

class MainWndTest : public maintest::MainWindowTest {
 protected:
  // The paths of the requests the service got since the session was set up, in order.
  std::vector<std::string> RequestPaths() {
    std::vector<std::string> paths;
    for (const auto& entry : peers_->web().Log()) {
      const std::string target = entry["target"];
      paths.push_back(target.substr(0, target.find('?')));
    }
    return paths;
  }
};

TEST_F(MainWndTest, OpensWithItsTrayIconLoadsTheTeamAndQuitsFromTheTrayMenu) {
  // Started from a folder without the icon files: they are found beside the skins.
  ombreltest::TempDir elsewhere;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());

  bool slot_cleared = false;
  const int result = Driver::Run(
      [&] {
        const int code = ShowMainWindow();
        slot_cleared = WindowManager::Instance()->main_wnd == nullptr;
        return code + 10;
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow(kMainWindow));
        ASSERT_TRUE(d.WaitForTrayIcon());
        const auto icons = d.TrayIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_TRUE(icons[0].has_image);
        EXPECT_EQ(icons[0].tooltip, "Ombrel");
        EXPECT_EQ(d.Text("team_name_label"), peers_->team_name());

        // Nothing was cached before the window opened: the channels listed come from the end
        // of its start-up chain, which re-reads the cache.
        EXPECT_TRUE(d.WaitUntil(
            [] { return MainControl(std::string("channelItem_") + kFirstChannel) != nullptr; }));
        EXPECT_EQ(d.Text(std::string("channelItem_") + kFirstChannel + "_name_label_id"),
                  "#全体成员");
        const std::vector<std::string> paths = RequestPaths();
        const std::vector<std::string> chain = {"/api/channels", "/api/sessions",
                                                "/api/messages/personal", "/api/messages/unread"};
        auto at = paths.begin();
        for (const std::string& step : chain) {
          at = std::find(at, paths.end(), step);
          EXPECT_NE(at, paths.end()) << step << " was not requested after the steps before it";
        }

        // The user's own avatar replaces the placeholder once it is downloaded.
        EXPECT_TRUE(d.WaitUntil([] {
          auto* avatar = dynamic_cast<DuiLib::CButtonUI*>(MainControl("personal_menu_btn"));
          return avatar != nullptr &&
                 avatar->GetNormalImage().find("ann_40x40") != std::string::npos;
        }));

        // The demo team has unread messages for ann: the tray blinks between the icon and none.
        EXPECT_TRUE(d.WaitUntil([] { return Main() != nullptr && Main()->TrayIcon() == nullptr; }));
        EXPECT_TRUE(d.WaitUntil([] { return Main() != nullptr && Main()->TrayIcon() != nullptr; }));

        // Once the team is known the first channel opens, with its buttons.
        for (const char* button : {"members_btn", "add_members_btn", "leave_btn"}) {
          EXPECT_TRUE(d.WaitUntil([&] { return MainControl(button)->IsVisible(); })) << button;
        }

        // A conversation picked, for the picture.
        d.OnUi([] {
          auto* list = dynamic_cast<DuiLib::CListUI*>(MainControl("sessionList"));
          if (list != nullptr) list->SelectItem(1);
        });
        d.SavePng("main_wnd");

        d.ChooseMenuCommand(ombrelwnd::kCmdQuit);
        ASSERT_TRUE(d.ClickTray(WM_RBUTTONUP));
        EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
        EXPECT_TRUE(d.TrayIcons().empty());
      });
  std::filesystem::current_path(previous);
  EXPECT_EQ(result, 10);
  EXPECT_TRUE(slot_cleared);
}

bool Minimised(HWND hwnd) { return (GetWindowLongW(hwnd, GWL_STYLE) & WS_MINIMIZE) != 0; }

TEST_F(MainWndTest, ClosingTheWindowOtherwiseAlsoTakesItsTrayIconAway) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(d.WaitForTrayIcon());
    const HWND main = d.Window(kMainWindow);
    // Its own close button only hides it in the tray; the tray icon brings it back.
    ASSERT_TRUE(d.Click("customCloseBtn"));
    EXPECT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
    EXPECT_EQ(d.TrayIcons().size(), 1u);
    ASSERT_TRUE(d.ClickTray(WM_LBUTTONDOWN));
    EXPECT_TRUE(d.WaitUntil([main] { return IsWindowVisible(main) && !Minimised(main); }));

    // As the desktop closes a window: no quit, nothing else happens in the tray afterwards.
    d.OnUi([main] { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
    EXPECT_TRUE(d.TrayIcons().empty());
  });
}

TEST_F(MainWndTest, StartUpAnswersArrivingAfterTheWindowHasGoneDoNoHarm) {
  // The last step of the start-up chain answers late, with new counters for a channel.
  peers_->web().Script(
      {{"method", "GET"},
       {"path", "/api/messages/unread"},
       {"hold", "unread"},
       {"body",
        R"({"code":200,"data":[{"ref_id":"7e4d0000000000000000c002","show":2,"unread":2}]})"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    const HWND main = d.Window(kMainWindow);
    ASSERT_TRUE(d.WaitUntil([this] {
      const auto paths = RequestPaths();
      return std::find(paths.begin(), paths.end(), "/api/messages/unread") != paths.end();
    }));
    d.OnUi([main] { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
    // The answer's counters reach no handler of the window, and its end-of-chain message no
    // window.
    peers_->web().Release("unread");
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  });
  EXPECT_EQ(WindowManager::Instance()->main_wnd, nullptr);
}

// A session replaced while the start-up chain waits for an answer (a sign-in tried again): the
// late answer finds its session gone, and the chain goes no further in the new one.
TEST_F(MainWndTest, AStartUpAnswerForAReplacedSessionGoesNoFurther) {
  peers_->web().Script(
      {{"method", "GET"}, {"path", "/api/channels"}, {"hold", "channels"}, {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(peers_->web().WaitParked("channels"));
    const ombreltest::WebApiPeer::Session s =
        peers_->web().OpenSession(maintest::kAnnUid, maintest::kTeamId);
    bool replaced = false;
    d.OnUi([&] {
      // The test stands in for the sign-in worker here.
      ombrel::ScopedCacheOnUiThreadAllowed session_start;
      auto next = std::make_unique<ombrel::Director>();
      replaced = next->Init(
          ombrel::User(maintest::kAnnUid, "ann", "安娜", "ann@demo.example", "ann.png",
                       ombrel::User::kRoleDefault, ombrel::User::kStateDefault, false, "", "", "",
                       ombrel::User::kStatusOffline),
          ombrel::Team(maintest::kTeamId, peers_->subdomain(), peers_->team_name()), 0,
          ombrel::Token(maintest::kAnnUid, s.token, s.im_token, s.secret), temp_.File("data-next"),
          "", "dev-main", ombrelwnd::kClientVersion, ombrelwnd::kStoreName);
      ombrel::Director::ResetDefaultDirector(next.release());
    });
    ASSERT_TRUE(replaced);
    peers_->web().Release("channels");
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    const std::vector<std::string> paths = RequestPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/channels"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/sessions"), 0);
  });
}

TEST_F(MainWndTest, AFailedStartUpStepIsSaidAndTheChainStartsOverOnRequest) {
  // Each step fails once in its own way; the last failure is the connection's.
  const struct {
    const char* path;
    nlohmann::json answer;
    const char* said;
  } cases[] = {
      {"/api/channels", {{"body", R"({"code":1005})"}}, "加载团队数据失败：你没有权限进行这项操作"},
      {"/api/sessions",
       {{"status", 500}, {"body", "{}"}},
       "加载团队数据失败：服务暂时无法处理（HTTP 500）"},
      {"/api/messages/personal",
       {{"body", R"({"code":404})"}},
       "加载团队数据失败：服务找不到要操作的对象"},
      {"/api/messages/unread",
       {{"drop", "before_response"}, {"times", 0}},
       "加载团队数据失败：无法连接到服务器，请检查网络后重试"},
  };
  const auto script = [&](size_t i) {
    nlohmann::json rule = {{"method", "GET"}, {"path", cases[i].path}};
    rule.update(cases[i].answer);
    peers_->web().Script(rule);
  };
  // The first chain starts with the window; each later one from the bar's button.
  script(0);
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.path);
      if (i > 0) {
        script(i);
        ASSERT_TRUE(d.Click("reload_data_btn"));
      }
      ASSERT_TRUE(d.WaitUntil([] {
        DuiLib::CControlUI* bar = MainControl("load_failed_bar");
        return bar != nullptr && bar->IsVisible();
      }));
      EXPECT_EQ(d.Text("load_failed_label"), c.said);
      EXPECT_EQ(d.Text("reload_data_btn"), "重新加载");
      // Nothing after the failed step was asked for, and the list was not rebuilt.
      const auto paths = RequestPaths();
      for (size_t later = i + 1; later < std::size(cases); ++later) {
        EXPECT_EQ(std::count(paths.begin(), paths.end(), cases[later].path), 0)
            << cases[later].path;
      }
      bool listed = true;
      d.OnUi([&] { listed = MainControl(std::string("channelItem_") + kFirstChannel) != nullptr; });
      EXPECT_FALSE(listed);
      if (i == 1) d.SavePng("main_wnd_load_failed");
      peers_->web().ClearScripts();
      peers_->web().ClearLog();
    }
    // The service answers again: the chain runs through, the bar goes and the team is listed.
    ASSERT_TRUE(d.Click("reload_data_btn"));
    EXPECT_TRUE(d.WaitUntil(
        [] { return MainControl(std::string("channelItem_") + kFirstChannel) != nullptr; }));
    bool bar_shown = true;
    d.OnUi([&] { bar_shown = MainControl("load_failed_bar")->IsVisible(); });
    EXPECT_FALSE(bar_shown);
    EXPECT_EQ(d.TopmostClass(), kMainWindow);
  });
}

TEST_F(MainWndTest, TheTrayIconTurnsGreyWhileTheNetworkIsGone) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(d.WaitForTrayIcon());
    const HWND main = d.Window(kMainWindow);
    // One tick of the connectivity timer, as it comes every ten seconds.
    auto tick = [&] {
      d.OnUi([main] { SendMessageW(main, WM_TIMER, ombrelwnd::kConnectivityTimer, 0); });
    };
    // A steady icon, not the blank phase of the unread blinking.
    auto steady_red = [&] {
      int red = -1;
      EXPECT_TRUE(d.WaitUntil([&] {
        red = Main() != nullptr ? SquareRed(Main()->TrayIcon()) : -1;
        return red >= 0;
      }));
      return red;
    };

    d.SetConnected(true);
    EXPECT_LT(steady_red(), 0x60);
    d.SetConnected(false);
    tick();
    bool online = true;
    d.OnUi([&] { online = Main()->IsOnline(); });
    EXPECT_FALSE(online);
    EXPECT_GT(steady_red(), 0x90);

    d.SetConnected(true);
    tick();
    d.OnUi([&] { online = Main()->IsOnline(); });
    EXPECT_TRUE(online);
    EXPECT_LT(steady_red(), 0x60);
    d.SetConnected(std::nullopt);
  });
}

TEST_F(MainWndTest, TheTrayIconFileInTheCurrentFolderComesFirst) {
  // The grey picture under the normal icon's name, in the folder the program starts in.
  ombreltest::TempDir here;
  std::filesystem::copy_file(guitest::ProgramSkinFolder() + "/OmbrelGrey.ico",
                             here.File(MainWnd::kTrayIconFile));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  int red = -1;
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(d.WaitUntil([&] {
      red = Main() != nullptr ? SquareRed(Main()->TrayIcon()) : -1;
      return red >= 0;
    }));
  });
  std::filesystem::current_path(previous);
  EXPECT_GT(red, 0x90);
}

TEST_F(MainWndTest, ShiftEnterAddsALineBreakAtTheEndOfTheInput) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(d.Type("chat_input", "你好"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return, true));
    EXPECT_EQ(d.Text("chat_input"), "你好\n");
    bool registered_input = false;
    d.OnUi([&] { registered_input = ombrelwnd::MainChatInput() == MainControl("chat_input"); });
    EXPECT_TRUE(registered_input);
  });
  EXPECT_EQ(ombrelwnd::MainChatInput(), nullptr);
}

}  // namespace
