// The windows before the main window, driven through their controls by the test driver against
// the real core talking to the project's peers (the fake Web API service and Prosody) seeded with
// the demo team: the team subdomain and new-version windows, sign-in, first password, and the
// road to the main window.

#include <dlfcn.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/account_manager.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/constants.h"
#include "drain_posted.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/edit.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/app.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"
#include "gui/signin/session_loading.h"
#include "gui/signin/subdomain_wnd.h"
#include "gui_test_support.h"
#include "test_window.h"
#include "tests/support/await.h"
#include "tests/support/gui_driver.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

// Which thread waits for the keyring and for SQLite: this program's own definitions of the entry
// points every keyring and cache call goes through come before the libraries' (the program is
// searched first), count the calls made on the UI thread while armed, and pass every call on.
namespace uiprobe {

std::atomic<bool> armed{false};
std::atomic<int> keyring_calls{0};
std::atomic<int> sqlite_calls{0};

void Count(std::atomic<int>& calls) {
  if (armed && DuiLib::IsUiThread()) ++calls;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace uiprobe

// Every keyring operation of the credential store opens the service first.
extern "C" SecretService* secret_service_get_sync(SecretServiceFlags flags,
                                                  GCancellable* cancellable, GError** error) {
  uiprobe::Count(uiprobe::keyring_calls);
  static const auto next = uiprobe::Next<decltype(&secret_service_get_sync)>(__func__);
  return next(flags, cancellable, error);
}

extern "C" int sqlite3_open(const char* file, sqlite3** db) {
  uiprobe::Count(uiprobe::sqlite_calls);
  static const auto next = uiprobe::Next<decltype(&sqlite3_open)>(__func__);
  return next(file, db);
}

extern "C" int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                                  const char** tail) {
  uiprobe::Count(uiprobe::sqlite_calls);
  static const auto next = uiprobe::Next<decltype(&sqlite3_prepare_v2)>(__func__);
  return next(db, sql, bytes, stmt, tail);
}

extern "C" int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags,
                                  sqlite3_stmt** stmt, const char** tail) {
  uiprobe::Count(uiprobe::sqlite_calls);
  static const auto next = uiprobe::Next<decltype(&sqlite3_prepare_v3)>(__func__);
  return next(db, sql, bytes, flags, stmt, tail);
}

extern "C" int sqlite3_step(sqlite3_stmt* stmt) {
  uiprobe::Count(uiprobe::sqlite_calls);
  static const auto next = uiprobe::Next<decltype(&sqlite3_step)>(__func__);
  return next(stmt);
}

namespace {

using guitest::Driver;
using nlohmann::json;
using ombreltest::ScopedEnv;
using ombreltest::TeamPeers;
using ombreltest::TempDir;
namespace hooks = DuiLib::testhooks;
using namespace std::chrono_literals;

// Tray menu command of the main window that quits the program.
constexpr UINT_PTR kQuitCommand = 0x409;

// Requests of the peer's log whose path is `path` (and whose host is `host`, when given).
int Requests(TeamPeers& peers, const std::string& path, const std::string& host = "") {
  int n = 0;
  for (const json& entry : peers.web().Log()) {
    if (entry.value("path", "") == path && (host.empty() || entry.value("host", "") == host)) ++n;
  }
  return n;
}

// How many live windows of that class there are.
int WindowCount(Driver& driver, const std::string& window_class) {
  int n = 0;
  driver.OnUi([&] {
    for (const hooks::LiveWindow& window : hooks::LiveWindows()) {
      n += window.class_name == window_class ? 1 : 0;
    }
  });
  return n;
}

// The name of the focused control of the topmost window.
std::string FocusedControl(Driver& driver) {
  std::string name;
  driver.OnUi([&] {
    DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(hooks::TopmostWindow());
    if (manager != nullptr && manager->GetFocus() != nullptr) name = manager->GetFocus()->GetName();
  });
  return name;
}

// The height of the strip at the top of the topmost window that drags it.
int DragStripHeight(Driver& driver) {
  int height = -1;
  driver.OnUi([&] {
    DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(hooks::TopmostWindow());
    if (manager != nullptr) height = manager->GetCaptionHeight();
  });
  return height;
}

// Waits until the topmost window's control shows `text`.
bool WaitForText(Driver& driver, const std::string& control, const std::string& text) {
  return driver.WaitUntil([&] {
    DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(hooks::TopmostWindow());
    DuiLib::CControlUI* found = manager != nullptr ? manager->FindControl(control) : nullptr;
    return found != nullptr && found->GetText() == text;
  });
}

class SignInWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
    data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", temp_.File("data"));
    cache_env_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", temp_.File("cache"));
    const json team = Team();
    peers_ = std::make_unique<TeamPeers>(team);
    team_id_ = team["teams"][0]["id"].get<std::string>();
  }

  void TearDown() override {
    if (!peers_) return;
    // The session of the test ends with it, before its peers go.
    ombrel::HttpClient::WaitUntilIdle(20s);
    ombrel::Director::ResetDefaultDirector(nullptr);
    ombrel::XmppClient::ResetShared(nullptr);
  }

  virtual json Team() { return ombreltest::DemoTeam(); }

  // From the first window to the sign-in window of the team typed.
  static bool ChooseTeam(Driver& driver, const std::string& typed) {
    return driver.WaitForWindow("SubdomainWnd") && driver.Type("subdomain_edit", typed) &&
           driver.Click("continue_btn") && driver.WaitForWindow("LoginWindow");
  }

  // Types the account into the sign-in window and presses Enter in the password field.
  static bool SignIn(Driver& driver, const std::string& user, const std::string& password) {
    return driver.WaitForWindow("LoginWindow") && driver.Type("username_edit", user) &&
           driver.Type("password_edit", password) && driver.PressKey(GDK_KEY_Return);
  }

  // Quits through the main window's tray menu.
  static void QuitFromTray(Driver& driver) {
    ASSERT_TRUE(driver.WaitForTrayIcon());
    driver.ChooseMenuCommand(kQuitCommand);
    ASSERT_TRUE(driver.ClickTray(WM_RBUTTONUP));
  }

  TempDir temp_;
  std::unique_ptr<ScopedEnv> data_env_;
  std::unique_ptr<ScopedEnv> cache_env_;
  std::unique_ptr<TeamPeers> peers_;
  std::string team_id_;
};

TEST_F(SignInWindowsTest, AWrongOrMalformedSubdomainSaysTheTeamNameIsWrong) {
  struct Case {
    std::string typed;
    std::string box;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"nosuchteam", "团队名错误 (code:404)", true},
      {"", "团队名错误 (code:-1)", false},
      {"   ", "团队名错误 (code:-1)", false},
      {"demo.evil.example", "团队名错误 (code:-1)", false},
      {"de mo", "团队名错误 (code:-1)", false},
      {"-demo", "团队名错误 (code:-1)", false},
      {"demo/../x", "团队名错误 (code:-1)", false},
      {"团队", "团队名错误 (code:-1)", false},
  };
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
    EXPECT_EQ(DragStripHeight(d), 40);
    EXPECT_FALSE(d.SavePng("signin_subdomain_wnd").empty());
    for (const Case& c : cases) {
      SCOPED_TRACE("typed \"" + c.typed + "\"");
      peers_->web().ClearLog();
      ASSERT_TRUE(d.Type("subdomain_edit", c.typed));
      ASSERT_TRUE(d.Click("continue_btn"));
      std::string box;
      ASSERT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, c.box);
      EXPECT_EQ(d.Text("continue_btn"), "下一步");
      EXPECT_EQ(d.TopmostClass(), "SubdomainWnd");
      // Whatever went out has been answered, so the peer has logged it.
      ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
      EXPECT_EQ(Requests(*peers_, "/api/team/lite"), c.sent ? 1 : 0);
    }
  });
  EXPECT_EQ(exit_code, 0);
}

// Only the service's "not found" calls the team name wrong. A service that cannot be reached
// is named as such, with the cause in the log, and so is an answer that cannot be read; any
// other failed answer shows its code. The window stays for another try.
TEST_F(SignInWindowsTest, AnUnreachableServiceIsNotAWrongTeamNameAndTheLogSaysWhy) {
  ombreltest::RefusingPort refusing;
  struct Case {
    const char* what;
    json rule;  // null: the core is pointed at a port that refuses connections
    std::string box;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"connection refused", nullptr, "链接到服务器失败", "Team lookup failed: Failed to connect"},
      {"connection dropped",
       {{"path", "/api/team/lite"}, {"drop", "before_response"}},
       "链接到服务器失败",
       "Team lookup failed: "},
      {"error status",
       {{"path", "/api/team/lite"}, {"status", 502}, {"body", "bad gateway"}},
       "检查团队名失败 (code:502)",
       "Team lookup failed: HTTP status 502"},
      {"unknown team",
       {{"path", "/api/team/lite"}, {"body", R"({"code":404})"}},
       "团队名错误 (code:404)",
       "Team lookup failed: NOT_FOUND"},
      {"an answer that names no team",
       {{"path", "/api/team/lite"}, {"body", R"({"code":200,"data":[]})"}},
       "检查团队名失败 (服务器返回的数据无法识别)",
       "Team lookup failed: the answer names no team"},
  };
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.rule.is_null()) {
        peers_->web().PointCoreAt(refusing.port(), 10);
      } else {
        peers_->web().PointCoreAt(peers_->web().port());
        peers_->web().Script(c.rule);
      }
      testing::internal::CaptureStdout();
      ASSERT_TRUE(d.Type("subdomain_edit", "demo"));
      ASSERT_TRUE(d.Click("continue_btn"));
      std::string box;
      const bool shown = d.WaitForMessageBox(&box);
      const std::string log = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(shown);
      EXPECT_EQ(box, c.box);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_EQ(d.Text("continue_btn"), "下一步");
      EXPECT_EQ(d.TopmostClass(), "SubdomainWnd");
    }
    peers_->web().PointCoreAt(peers_->web().port());
    ASSERT_TRUE(d.Click("continue_btn"));
    ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(SignInWindowsTest, TheLinksOpenTheServicesPagesInTheBrowserOrSaySoWhereNothingCan) {
  for (const bool browser : {true, false}) {
    SCOPED_TRACE(browser ? "a browser" : "no program for web pages");
    std::vector<std::string> opened;
    DuiLib::SetUriLauncher([&](const std::string& uri) {
      opened.push_back(uri);
      return browser;
    });
    const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
      // Without a browser, each link says so in words.
      auto said = [&] {
        std::string box;
        if (browser) return true;
        return d.WaitForMessageBox(&box) && box == ombrelwnd::kNoProgramForWebPage;
      };
      ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
      ASSERT_TRUE(d.Click("create_team_btn"));
      EXPECT_TRUE(said());
      ASSERT_TRUE(d.Click("forgot_team_btn"));
      EXPECT_TRUE(said());
      ASSERT_TRUE(ChooseTeam(d, "demo"));
      ASSERT_TRUE(d.Click("forgot_pwd_btn"));
      EXPECT_TRUE(said());
      d.Quit();
    });
    DuiLib::SetUriLauncher(nullptr);
    EXPECT_EQ(exit_code, 0);
    const std::string web = "https://" + ombrel::kServiceDomain;
    EXPECT_EQ(opened,
              (std::vector<std::string>{web + "/signup", web + "/find",
                                        "https://demo." + ombrel::kServiceDomain + "/forgot"}));
  }
}

TEST(SubdomainToLookUp, TrimsWhiteSpaceAndAcceptsOnlyOneDnsLabel) {
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp("demo"), "demo");
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp("  demo\t"), "demo");
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp("\xE3\x80\x80"
                                         "demo"
                                         "\xE3\x80\x80"),
            "demo");
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp("my-team-2"), "my-team-2");
  for (const char* bad :
       {"", " ", "a.b", "a b", "-a", "a-", "a_b", "a/b", "a@b", "a:443", "\xE3\x80\x80", "团队"}) {
    EXPECT_EQ(ombrelwnd::SubdomainToLookUp(bad), "") << bad;
  }
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(ombrelwnd::SubdomainToLookUp(std::string(64, 'a')), "");
}

TEST_F(SignInWindowsTest, AFoundTeamOpensItsSignInWindowOnceHoweverOftenAsked) {
  // The answer is held back, so that Enter and clicks meanwhile find the lookup in flight.
  peers_->web().Script(
      {{"path", "/api/team/lite"},
       {"hold", "lookup"},
       {"status", 200},
       {"body",
        json({{"code", 200},
              {"data", {{"_id", team_id_}, {"name", peers_->team_name()}, {"domain", "demo"}}}})
            .dump()}});
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
    // White space around the name is not part of it.
    ASSERT_TRUE(d.Type("subdomain_edit", "  demo "));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_EQ(d.Text("continue_btn"), "检查团队名...");
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.PressKey(GDK_KEY_KP_Enter));
    peers_->web().Release("lookup");
    ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
    EXPECT_EQ(d.Text("team_name_label"), "登录到" + peers_->team_name());
    EXPECT_TRUE(d.WaitWindowGone("SubdomainWnd"));
    EXPECT_EQ(WindowCount(d, "LoginWindow"), 1);
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
    EXPECT_EQ(Requests(*peers_, "/api/team/lite"), 1);
    EXPECT_EQ(DragStripHeight(d), 40);
    EXPECT_FALSE(d.SavePng("signin_login_wnd").empty());
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(SignInWindowsTest, FailedSignInsShowTheirTextsAndAllowAnotherTry) {
  struct Case {
    json rule;  // null: the real answer to a wrong password
    std::string box;
  };
  const std::vector<Case> cases = {
      {{{"path", "/api/user/signin"}, {"drop", "before_response"}}, "链接到服务器失败"},
      {{{"path", "/api/user/signin"}, {"body", R"({"code":8000})"}}, "用户名或密码错误"},
      {nullptr, "登录失败 (code:1001)"},
      {{{"path", "/api/user/signin"}, {"body", R"({"code":200,"data":{"uid":5,"token":null}})"}},
       "登录失败 (code:0)"},
  };
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.box);
      if (!c.rule.is_null()) peers_->web().Script(c.rule);
      ASSERT_TRUE(SignIn(d, peers_->user_name(), "not the password"));
      std::string box;
      ASSERT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, c.box);
      EXPECT_EQ(d.Text("login_btn"), "登录");
      EXPECT_EQ(d.TopmostClass(), "LoginWindow");
    }
    EXPECT_EQ(ombrel::Director::DefaultDirector(), nullptr);
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(SignInWindowsTest, SigningInSavesThePasswordConnectsLoadsAndOpensTheMainWindow) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    // Tab moves from the user name to the password; Enter there signs in.
    ASSERT_TRUE(d.Type("username_edit", peers_->user_name()));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Tab));
    EXPECT_EQ(FocusedControl(d), "password_edit");
    ASSERT_TRUE(d.PressKey(GDK_KEY_Tab));
    EXPECT_EQ(FocusedControl(d), "username_edit");
    ASSERT_TRUE(d.Type("password_edit", peers_->password()));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    // While the first attempt runs, more Enters start nothing.
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    EXPECT_TRUE(d.WaitWindowGone("LoginWindow"));
    EXPECT_EQ(WindowCount(d, "MainWindow"), 1);
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
    EXPECT_EQ(Requests(*peers_, "/api/user/signin"), 1);
    // The loading chain ran, each step once.
    for (const char* path : {"/api/team/members", "/api/team/members/state",
                             "/api/services/existing/lite", "/api/team/permission"}) {
      EXPECT_EQ(Requests(*peers_, path), 1) << path;
    }
    EXPECT_EQ(ombrelwnd::LoadCredential(team_id_, peers_->user_name()), peers_->password());
    ombrel::AccountManager accounts(ombrelwnd::GetDataDir());
    ASSERT_TRUE(accounts.InitOrDie());
    EXPECT_EQ(accounts.LastTeamId(), team_id_);
    EXPECT_EQ(accounts.UsernameForTeamId(team_id_), peers_->user_name());
    ASSERT_NE(ombrel::Director::DefaultDirector(), nullptr);
    EXPECT_EQ(ombrel::Director::DefaultDirector()->device_id(), "windows_device_id");
    EXPECT_TRUE(d.WaitUntil([] {
      const std::shared_ptr<ombrel::XmppClient> xmpp = ombrel::XmppClient::Shared();
      return xmpp && xmpp->connection_state() == 0;
    }));
    // The registry points at the open main window.
    const HWND main_window = d.Window("MainWindow");
    d.OnUi([&] {
      EXPECT_EQ(static_cast<DuiLib::CWindowWnd*>(ombrelwnd::WindowManager::Instance()->main_wnd),
                hooks::WindowObject(main_window));
    });
    ASSERT_TRUE(d.WaitForTrayIcon());
    QuitFromTray(d);
    EXPECT_TRUE(d.WaitWindowGone("MainWindow"));
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(ombrelwnd::WindowManager::Instance()->main_wnd, nullptr);

  // The next start finds the team and the account it used.
  const int second_exit = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
    EXPECT_TRUE(WaitForText(d, "subdomain_edit", "demo"));
    ASSERT_TRUE(d.Click("continue_btn"));
    ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
    EXPECT_TRUE(WaitForText(d, "password_edit", peers_->password()));
    EXPECT_EQ(d.Text("username_edit"), peers_->user_name());
    EXPECT_FALSE(d.SavePng("signin_login_wnd_prefilled").empty());
    d.Quit();
  });
  EXPECT_EQ(second_exit, 0);
}

// The registry, the keyring and the session's cache are waited for off the UI thread: the
// remembered team and account fill in, and the sign-in runs up to the last loading step, without
// a keyring or SQLite call on the UI thread.
TEST_F(SignInWindowsTest, TheRememberedAccountFillsInAndSignsInWithoutTheUiThreadWaitingOnStorage) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  // What an earlier sign-in left behind.
  {
    ombrel::ScopedCacheOnUiThreadAllowed seeding;
    ombrel::AccountManager accounts(ombrelwnd::GetDataDir());
    ASSERT_TRUE(accounts.InitOrDie());
    ASSERT_TRUE(accounts.Register(ombrel::Team(team_id_, "demo", peers_->team_name()),
                                  peers_->user_name()));
  }
  ASSERT_TRUE(ombrelwnd::SaveCredential(team_id_, peers_->user_name(), peers_->password()));
  // Held, so that the main window (which reads its own cache) opens only once looked at.
  peers_->web().Script({{"path", "/api/team/permission"}, {"hold", "permission"}, {"pass", true}});
  // The probe sees such calls when they are made on the UI thread (this one).
  ASSERT_TRUE(DuiLib::IsUiThread());
  uiprobe::armed = true;
  {
    ombrel::ScopedCacheOnUiThreadAllowed probe_check;
    ombrel::AccountManager accounts(ombrelwnd::GetDataDir());
    EXPECT_TRUE(accounts.InitOrDie());
    ombrelwnd::LoadCredential(team_id_, peers_->user_name());
  }
  EXPECT_GT(uiprobe::sqlite_calls.exchange(0), 0);
  EXPECT_GT(uiprobe::keyring_calls.exchange(0), 0);
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
    ASSERT_TRUE(WaitForText(d, "subdomain_edit", "demo"));
    ASSERT_TRUE(d.Click("continue_btn"));
    ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
    ASSERT_TRUE(WaitForText(d, "password_edit", peers_->password()));
    EXPECT_EQ(d.Text("username_edit"), peers_->user_name());
    EXPECT_EQ(FocusedControl(d), "password_edit");
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    // Signed in, session started, the data before the permission loaded.
    ASSERT_TRUE(peers_->web().WaitParked("permission"));
    uiprobe::armed = false;
    EXPECT_EQ(uiprobe::sqlite_calls.exchange(0), 0);
    EXPECT_EQ(uiprobe::keyring_calls.exchange(0), 0);
    peers_->web().Release("permission");
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    EXPECT_EQ(Requests(*peers_, "/api/user/signin"), 1);
    d.Quit();
  });
  uiprobe::armed = false;
  EXPECT_EQ(exit_code, 0);
}

// A sign-in tried again replaces the session while the first attempt's answers are still on
// their way. Those then find their session gone and do nothing; the data loads once, into the
// second session, which is the one in use and works.
TEST_F(SignInWindowsTest, AnswersOfAReplacedSessionDoNothingAndTheNewSessionLoads) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  // Both attempts' first loading step waits at one gate.
  peers_->web().Script(
      {{"path", "/api/team/members"}, {"hold", "members"}, {"pass", true}, {"times", 2}});
  guitest::TestWindow window;
  const HWND hwnd = window.CreateDialog("sign-in");
  ASSERT_NE(hwnd, nullptr);
  const ombrel::Team team(team_id_, "demo", peers_->team_name());
  const std::string data_dir = ombrelwnd::GetDataDir();
  ombrelwnd::InstallSignInIdentity();
  auto start_session = [&]() -> std::shared_ptr<ombrel::Director> {
    // This thread stands in for the sign-in worker here.
    ombrel::ScopedCacheOnUiThreadAllowed session_start;
    std::promise<std::pair<std::unique_ptr<ombrel::Token>, std::unique_ptr<ombrel::User>>> reply;
    auto answer = reply.get_future();
    ombrel::Auth::SharedAuth()->PostLoginRequest(
        peers_->user_name(), peers_->password(), team_id_, "demo",
        [&reply](bool, int64_t, std::unique_ptr<ombrel::Token> token,
                 std::unique_ptr<ombrel::User> user) {
          reply.set_value({std::move(token), std::move(user)});
        });
    auto [token, user] = ombreltest::Await(answer);
    if (!token || !user) return nullptr;
    return ombrelwnd::StartSession(team, peers_->user_name(), peers_->password(), *user, *token,
                                   data_dir);
  };

  std::weak_ptr<ombrel::Director> first = start_session();
  ASSERT_FALSE(first.expired());
  ombrelwnd::LoadSessionData(hwnd, first);
  ASSERT_TRUE(peers_->web().WaitParked("members"));
  const std::shared_ptr<ombrel::Director> second = start_session();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first.expired());
  ombrelwnd::LoadSessionData(hwnd, second);
  ASSERT_TRUE(peers_->web().WaitParked("members", 2));
  peers_->web().Release("members");

  ASSERT_TRUE(guitest::PumpUntil([&] { return window.Count(ombrelwnd::kMsgDataReady) > 0; },
                                 std::chrono::seconds(20)));
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
  ASSERT_TRUE(guitest::DrainPosted(hwnd));
  EXPECT_EQ(window.Count(ombrelwnd::kMsgDataReady), 1);
  EXPECT_EQ(window.Count(ombrelwnd::kMsgDataLoadFailed), 0);
  // The first session's chain went no further than its held step.
  for (const char* path :
       {"/api/team/members/state", "/api/services/existing/lite", "/api/team/permission"}) {
    EXPECT_EQ(Requests(*peers_, path), 1) << path;
  }
  EXPECT_EQ(ombrel::Director::DefaultDirector(), second.get());
  {
    ombrel::ScopedCacheOnUiThreadAllowed inspection;
    EXPECT_FALSE(second->user_manager()->FetchUsersFromCache().empty());
  }
  EXPECT_TRUE(guitest::PumpUntil(
      [] {
        const std::shared_ptr<ombrel::XmppClient> xmpp = ombrel::XmppClient::Shared();
        return xmpp && xmpp->connection_state() == 0;
      },
      std::chrono::seconds(20)));
  window.Close();
  guitest::PumpUntil([&] { return window.final_messages > 0; });
}

TEST_F(SignInWindowsTest, TheSavedPasswordIsTheOneSentNotOneTypedAfterwards) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  // The service's answer is held back while another password is typed.
  const json user = ombreltest::DemoTeam()["users"][0];
  const ombreltest::WebApiPeer::Session session =
      peers_->web().OpenSession(user["uid"].get<std::string>(), team_id_);
  const json data = {{"uid", user["uid"]},       {"token", session.token},
                     {"secret", session.secret}, {"imToken", session.im_token},
                     {"name", user["name"]},     {"display_name", user["display_name"]}};
  peers_->web().Script({{"path", "/api/user/signin"},
                        {"hold", "signin"},
                        {"body", json({{"code", 200}, {"data", data}}).dump()}});
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    ASSERT_TRUE(d.WaitUntil([&] { return Requests(*peers_, "/api/user/signin") == 1; }));
    ASSERT_TRUE(d.Type("password_edit", "typed later"));
    EXPECT_EQ(d.Text("login_btn").rfind("登录中", 0), 0u);
    EXPECT_FALSE(d.SavePng("signin_login_wnd_signing_in").empty());
    peers_->web().Release("signin");
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    EXPECT_EQ(ombrelwnd::LoadCredential(team_id_, peers_->user_name()), peers_->password());
    d.Quit();
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(SignInWindowsTest, AFailedLoadingStepSaysSoAndTheNextTryGetsThrough) {
  for (const char* path : {"/api/team/members", "/api/team/members/state",
                           "/api/services/existing/lite", "/api/team/permission"}) {
    SCOPED_TRACE(path);
    peers_->Reseed();
    peers_->web().Script({{"path", path}, {"status", 200}, {"body", R"({"code":500})"}});
    const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
      ASSERT_TRUE(ChooseTeam(d, "demo"));
      ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
      std::string box;
      ASSERT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, "加载团队数据失败，请重试");
      // The tip stopped: the button is back and takes clicks.
      EXPECT_EQ(d.Text("login_btn"), "登录");
      EXPECT_EQ(d.TopmostClass(), "LoginWindow");
      ASSERT_TRUE(d.Click("login_btn"));
      ASSERT_TRUE(d.WaitForWindow("MainWindow"));
      d.Quit();
    });
    EXPECT_EQ(exit_code, 0);
  }
}

TEST_F(SignInWindowsTest, ASessionWhoseCacheCannotBeMadeStaysOnTheSignInWindow) {
  // The session's cache folder cannot be made: a file holds its name.
  const std::filesystem::path data = std::filesystem::path(temp_.File("data")) / "Ombrel";
  std::filesystem::create_directories(data);
  std::ofstream(data / team_id_) << "not a folder";
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    std::string box;
    ASSERT_TRUE(d.WaitForMessageBox(&box));
    EXPECT_EQ(box, "登录失败 (无法打开本地数据)");
    EXPECT_EQ(d.TopmostClass(), "LoginWindow");
    EXPECT_EQ(d.Text("login_btn"), "登录");
    EXPECT_EQ(ombrel::Director::DefaultDirector(), nullptr);
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
    EXPECT_EQ(Requests(*peers_, "/api/team/members"), 0);
    EXPECT_EQ(WindowCount(d, "MainWindow"), 0);
    d.Quit();
  });
  EXPECT_EQ(exit_code, 0);
}

// A cache and a registry that SQLite cannot read any more (left so by a crash or a bad disk)
// are set aside under names that say so, the user is told once, and the sign-in goes on.
TEST_F(SignInWindowsTest, ABrokenCacheAndRegistryAreSetAsideAndTheSignInGoesOn) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  std::string uid;
  const json team = Team();
  for (const json& user : team["users"]) {
    if (user.value("name", "") == peers_->user_name()) uid = user["uid"].get<std::string>();
  }
  const std::filesystem::path data = std::filesystem::path(temp_.File("data")) / "Ombrel";
  const std::filesystem::path cache = data / team_id_ / uid / "Ombrel.db";
  std::filesystem::create_directories(cache.parent_path());
  std::ofstream(cache) << std::string(8192, 'z');
  std::ofstream(data / "Accounts.db") << "not a registry";

  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    std::string box;
    ASSERT_TRUE(d.WaitForMessageBox(&box));
    EXPECT_EQ(
        box.rfind("本地数据文件已损坏，已另存并新建一份：\nAccounts.db → Accounts.db.broken-", 0),
        0u)
        << box;
    EXPECT_NE(box.find("\nOmbrel.db → Ombrel.db.broken-"), std::string::npos) << box;
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    ombrel::AccountManager accounts(ombrelwnd::GetDataDir());
    ASSERT_TRUE(accounts.InitOrDie());
    EXPECT_EQ(accounts.LastTeamId(), team_id_);
    QuitFromTray(d);
    EXPECT_TRUE(d.WaitWindowGone("MainWindow"));
  });
  EXPECT_EQ(exit_code, 0);
  int kept = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (entry.path().filename().string().find(".db.broken-") != std::string::npos) ++kept;
  }
  EXPECT_EQ(kept, 2);

  // Told once: the next sign-in says nothing of it.
  const int second_exit = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    // A notice comes before the loading that leads to the main window.
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    std::string box;
    d.SetWaitLimit(0ms);
    EXPECT_FALSE(d.WaitForMessageBox(&box)) << box;
    d.SetWaitLimit(20s);
    QuitFromTray(d);
  });
  EXPECT_EQ(second_exit, 0);
}

class FirstPasswordTest : public SignInWindowsTest {
 protected:
  json Team() override {
    json team = ombreltest::DemoTeam();
    for (json& user : team["users"]) {
      if (user.value("name", "") == team["sign_in"]["name"]) user["first_password_required"] = true;
    }
    return team;
  }
};

TEST_F(FirstPasswordTest, AFirstPasswordAnswerLeadsThroughTheFirstPasswordWindow) {
  ASSERT_TRUE(guitest::SecretServiceReady());
  const std::string new_password = "新密码ab";  // 8 bytes of UTF-8, 4 characters
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    ASSERT_TRUE(d.WaitForWindow("RestPwdWnd"));
    EXPECT_TRUE(d.WaitWindowGone("LoginWindow"));
    EXPECT_EQ(DragStripHeight(d), 40);
    EXPECT_FALSE(d.SavePng("signin_first_password_wnd").empty());
    // The session is the main road's, and connects.
    ASSERT_NE(ombrel::Director::DefaultDirector(), nullptr);
    EXPECT_EQ(ombrel::Director::DefaultDirector()->device_id(), "windows_device_id");
    EXPECT_TRUE(d.WaitUntil([] {
      const std::shared_ptr<ombrel::XmppClient> xmpp = ombrel::XmppClient::Shared();
      return xmpp && xmpp->connection_state() == 0;
    }));

    struct Try {
      std::string first, second, box;
    };
    for (const Try& t :
         {Try{"abcdef", "abcdeg", "两次输入的密码不一致"},
          Try{"abc", "abd", "两次输入的密码不一致"}, Try{"abcde", "abcde", "密码长度至少为6位"}}) {
      ASSERT_TRUE(d.Type("new_pwd_edit", t.first));
      ASSERT_TRUE(d.Type("confirm_pwd_edit", t.second));
      ASSERT_TRUE(d.Click("sure_btn"));
      std::string box;
      ASSERT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, t.box);
    }
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
    EXPECT_EQ(Requests(*peers_, "/api/user/password/init"), 0);

    ASSERT_TRUE(d.Type("new_pwd_edit", new_password));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Tab));
    EXPECT_EQ(FocusedControl(d), "confirm_pwd_edit");
    ASSERT_TRUE(d.Type("confirm_pwd_edit", new_password));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
    EXPECT_EQ(Requests(*peers_, "/api/user/password/init"), 1);
    EXPECT_EQ(Requests(*peers_, "/api/team/permission"), 1);
    // The one-time password is spent; the new one is what the next start fills in.
    EXPECT_EQ(ombrelwnd::LoadCredential(team_id_, peers_->user_name()), new_password);
    QuitFromTray(d);
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(FirstPasswordTest, ARefusedFirstPasswordShowsItsCode) {
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, "demo"));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    ASSERT_TRUE(d.WaitForWindow("RestPwdWnd"));
    for (const auto& [rule, text] : std::vector<std::pair<json, std::string>>{
             {{{"path", "/api/user/password/init"}, {"drop", "before_response"}},
              "链接到服务器失败"},
             {{{"path", "/api/user/password/init"}, {"body", R"({"code":8000})"}},
              "初始化密码失败 (code:8000)"}}) {
      peers_->web().Script(rule);
      ASSERT_TRUE(d.Type("new_pwd_edit", "abcdef"));
      ASSERT_TRUE(d.Type("confirm_pwd_edit", "abcdef"));
      ASSERT_TRUE(d.Click("sure_btn"));
      std::string box;
      ASSERT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, text);
      EXPECT_EQ(d.Text("sure_btn"), "登录");
    }
    d.Quit();
  });
  EXPECT_EQ(exit_code, 0);
}

TEST_F(SignInWindowsTest, AnswersArrivingAfterTheirWindowHasGoneDoNoHarm) {
  // The lookup's answer comes after the window that asked has been closed.
  peers_->web().Script(
      {{"path", "/api/team/lite"},
       {"hold", "late"},
       {"status", 200},
       {"body",
        json({{"code", 200}, {"data", {{"_id", team_id_}, {"name", "x"}, {"domain", "demo"}}}})
            .dump()}});
  EXPECT_EQ(Driver::Run(ombrelwnd::RunProgram,
                        [&](Driver& d) {
                          ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
                          ASSERT_TRUE(d.Type("subdomain_edit", "demo"));
                          ASSERT_TRUE(d.Click("continue_btn"));
                          ASSERT_TRUE(d.Click("close_btn"));
                          ASSERT_TRUE(d.WaitWindowGone("SubdomainWnd"));
                          peers_->web().Release("late");
                        }),
            0);
  EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));

  // The sign-in reply comes after the sign-in window has been closed.
  peers_->web().Hold("late");
  peers_->web().Script({{"path", "/api/user/signin"},
                        {"hold", "late"},
                        {"status", 200},
                        {"body", R"({"code":8000})"}});
  EXPECT_EQ(Driver::Run(ombrelwnd::RunProgram,
                        [&](Driver& d) {
                          ASSERT_TRUE(ChooseTeam(d, "demo"));
                          ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
                          ASSERT_TRUE(d.Click("close_btn"));
                          ASSERT_TRUE(d.WaitWindowGone("LoginWindow"));
                          peers_->web().Release("late");
                        }),
            0);
  EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
  EXPECT_EQ(ombrel::Director::DefaultDirector(), nullptr);
}

TEST_F(SignInWindowsTest, ANewerVersionOpensTheNewVersionWindowAndTheSameVersionNothing) {
  std::vector<std::string> opened;
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    opened.push_back(uri);
    // The second time no program takes the download.
    return opened.size() < 2;
  });
  for (const int version_code : {3, 4}) {
    SCOPED_TRACE(version_code);
    peers_->web().ClearLog();
    peers_->web().SetState(
        {{"version",
          {{"version_code", version_code},
           {"version_name", "1.0." + std::to_string(version_code)},
           {"desc", "1. 全新的消息列表，滚动更流畅\n2. 支持拖拽上传文件\n3. 修复了若干已知问题"},
           {"type", 0},
           {"path", "https://ombrel.chat/download/ombrel-setup.exe"}}}});
    const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
      if (version_code == 3) {
        ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
        // The answer has been handled once the request is over and the UI thread has run
        // what was posted before this look.
        ASSERT_TRUE(
            d.WaitUntil([&] { return Requests(*peers_, "/api/mobile/version/check") == 1; }));
        ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(20s));
        d.OnUi([] {});
        EXPECT_EQ(WindowCount(d, "UpdateWnd"), 0);
        EXPECT_EQ(d.TopmostClass(), "SubdomainWnd");
        return;
      }
      ASSERT_TRUE(d.WaitForWindow("UpdateWnd"));
      EXPECT_EQ(d.Text("description_edit"),
                "1. 全新的消息列表，滚动更流畅\n2. 支持拖拽上传文件\n3. 修复了若干已知问题");
      EXPECT_EQ(DragStripHeight(d), 40);
      EXPECT_FALSE(d.SavePng("signin_new_version_wnd").empty());
      ASSERT_TRUE(d.Click("update_btn"));
      ASSERT_TRUE(d.Click("update_btn"));
      std::string box;
      EXPECT_TRUE(d.WaitForMessageBox(&box));
      EXPECT_EQ(box, ombrelwnd::kNoProgramForWebPage);
      EXPECT_EQ(d.TopmostClass(), "UpdateWnd");
      ASSERT_TRUE(d.Click("cancel_btn"));
      ASSERT_TRUE(d.WaitWindowGone("UpdateWnd"));
      EXPECT_EQ(d.TopmostClass(), "SubdomainWnd");
    });
    EXPECT_EQ(exit_code, 0);
  }
  DuiLib::SetUriLauncher(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ombrel.chat/download/ombrel-setup.exe",
                                              "https://ombrel.chat/download/ombrel-setup.exe"}));
}

class LargeTeamTest : public SignInWindowsTest {
 protected:
  json Team() override { return ombreltest::LargeTeam(3000, 300); }
};

TEST_F(LargeTeamTest, SignInReachesTheMainWindowWhileEveryAvatarStillArrives) {
  // Where every member's avatar lands in the image cache.
  std::set<std::string> avatars;
  const json team = Team();
  for (const json& user : team["users"]) {
    const std::string avatar = user.value("avatar", "");
    if (!avatar.empty()) {
      avatars.insert(ombrelwnd::ImageCachePath(ombrelwnd::SizedImageName(avatar, 40, 40, 1)));
    }
  }
  ASSERT_GE(avatars.size(), 3000u);
  auto cached = [&] {
    int n = 0;
    for (const std::string& path : avatars) n += std::filesystem::exists(path) ? 1 : 0;
    return n;
  };
  int cached_when_shown = -1;
  const int exit_code = Driver::Run(ombrelwnd::RunProgram, [&](Driver& d) {
    ASSERT_TRUE(ChooseTeam(d, peers_->subdomain()));
    ASSERT_TRUE(SignIn(d, peers_->user_name(), peers_->password()));
    d.SetWaitLimit(60s);
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    cached_when_shown = cached();
    EXPECT_TRUE(d.WaitUntil([&] { return cached() == static_cast<int>(avatars.size()); }, 120s))
        << cached() << " of " << avatars.size() << " avatars arrived";
    d.Quit();
  });
  EXPECT_EQ(exit_code, 0);
  std::cout << "avatars cached when the main window showed: " << cached_when_shown << " of "
            << avatars.size() << std::endl;
  // The main window did not wait for the downloads.
  EXPECT_LT(cached_when_shown, static_cast<int>(avatars.size()));
}

}  // namespace
