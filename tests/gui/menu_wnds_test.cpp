// The main window's popup menus against the real core, signed in as ann to the demo team: each
// opens at the click point as an owned tool window, hands its items to the main window, closes
// on an item and when it loses the focus, and the team menu greys out what ann may not use.

#include "gui/main/menu_wnds.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <ostream>
#include <string>
#include <vector>

#include "gui/platform/label.h"
#include "gui/platform/shell_open.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
namespace hooks = DuiLib::testhooks;

struct Menu {
  const char* button;
  const char* window_class;
  const char* title;
};
constexpr Menu kTeamMenu{"team_menu_btn", "TeamMenuWnd", "TeamMenuWnd"};
constexpr Menu kPersonalMenu{"personal_menu_btn", "PersonalMenuWnd", "个人设置"};
constexpr Menu kOpenMenu{"im_or_channel_btn", "ImOrChannelMenuWnd", "TeamMenuWnd"};

class MenusTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    // The UI thread records the pages; the script reads them on the UI thread too.
    DuiLib::SetUriLauncher([this](const std::string& uri) {
      opened_.push_back(uri);
      return true;
    });
  }
  void TearDown() override {
    DuiLib::SetUriLauncher(nullptr);
    MainWindowTest::TearDown();
  }

  std::vector<std::string> Opened(Driver& d) {
    std::vector<std::string> opened;
    d.OnUi([&] { opened = opened_; });
    return opened;
  }

  std::string PageUri(const std::string& path) {
    return DuiLib::OpenableUri(ombrelwnd::TeamWebPageUrl(peers_->subdomain(), path)).value_or("");
  }

  // Clicks the menu's button and waits for the menu to have the focus; checks that its top-left
  // corner is the click point (the button's centre) and that it is an owned tool window.
  static HWND OpenMenu(Driver& d, const Menu& menu) {
    POINT click{-1, -1};
    d.OnUi([&] {
      if (DuiLib::CControlUI* button = Control(menu.button)) {
        const RECT pos = button->GetPos();
        click = POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
        ClientToScreen(Main()->GetHWND(), &click);
      }
    });
    EXPECT_TRUE(d.Click(menu.button)) << menu.button;
    EXPECT_TRUE(d.WaitForWindow(menu.window_class)) << menu.window_class;
    const HWND hwnd = d.Window(menu.window_class);
    if (hwnd == nullptr) return nullptr;
    d.OnUi([&] {
      RECT rect{};
      GetWindowRect(hwnd, &rect);
      EXPECT_EQ(rect.left, click.x) << menu.window_class;
      EXPECT_EQ(rect.top, click.y) << menu.window_class;
      EXPECT_GT(rect.right - rect.left, 0);
      EXPECT_EQ(GetWindowOwner(hwnd), Main()->GetHWND());
      EXPECT_TRUE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
      EXPECT_EQ(FindWindowW(menu.window_class, menu.title), hwnd);
    });
    EXPECT_TRUE(d.WaitUntil([hwnd] {
      GtkWidget* widget = hooks::NativeWidget(hwnd);
      return widget != nullptr && gtk_window_has_toplevel_focus(GTK_WINDOW(widget));
    })) << menu.window_class
        << " never had the focus";
    return hwnd;
  }

  // As a click elsewhere or another program does: the main window takes the focus.
  static void FocusMain(Driver& d) {
    d.OnUi([] { SetForegroundWindow(Main()->GetHWND()); });
  }

  // UI thread only.
  std::vector<std::string> opened_;
};

// The sanitizer build's leak check sees a menu that never freed itself.
TEST(PopupMenuWithoutOwner, ShowsNothingAndFreesItself) {
  for (ombrelwnd::PopupMenuWnd* menu : std::vector<ombrelwnd::PopupMenuWnd*>{
           new ombrelwnd::TeamMenuWnd(), new ombrelwnd::PersonalMenuWnd(),
           new ombrelwnd::ImOrChannelMenuWnd()}) {
    menu->ShowMenuAt(nullptr, POINT{10, 10});
  }
  for (const char* window_class : {"TeamMenuWnd", "PersonalMenuWnd", "ImOrChannelMenuWnd"}) {
    EXPECT_EQ(FindWindowW(window_class, nullptr), nullptr) << window_class;
  }
}

TEST_F(MenusTest, TheTeamAndPersonalMenusHandTheirItemsToTheMainWindowAndClose) {
  const struct {
    Menu menu;
    const char* item;
    const char* path;
    const char* png;
  } cases[] = {
      {kTeamMenu, "menu_homepage", "/dashboard", nullptr},
      {kPersonalMenu, "menu_account_config", "/account/setting", "personal_menu"},
  };
  std::vector<std::string> expected;
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    for (const auto& c : cases) {
      ASSERT_NE(OpenMenu(d, c.menu), nullptr);
      if (c.png != nullptr) d.SavePng(c.png);
      ASSERT_TRUE(d.Click(c.item)) << c.item;
      expected.push_back(PageUri(c.path));
      EXPECT_TRUE(d.WaitWindowGone(c.menu.window_class)) << c.item;
      EXPECT_EQ(Opened(d), expected);
    }
  });
}

TEST_F(MenusTest, AMenuClosesWhenItLosesTheFocusAndTheNextClickOpensANewOneAtTheNewPoint) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    for (const Menu& menu : {kTeamMenu, kPersonalMenu, kOpenMenu}) {
      const HWND first = OpenMenu(d, menu);
      ASSERT_NE(first, nullptr);
      FocusMain(d);
      EXPECT_TRUE(d.WaitWindowGone(menu.window_class)) << menu.window_class;
    }
    // The main window moved: the next menu follows the new click point.
    d.OnUi([] {
      RECT rect{};
      GetWindowRect(Main()->GetHWND(), &rect);
      SetWindowPos(Main()->GetHWND(), nullptr, rect.left + 40, rect.top + 30, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    });
    ASSERT_NE(OpenMenu(d, kTeamMenu), nullptr);
    FocusMain(d);
    EXPECT_TRUE(d.WaitWindowGone(kTeamMenu.window_class));
    EXPECT_TRUE(Opened(d).empty());
  });
}

// The item's command runs a modal window first; the menu loses the focus to it and closes while
// the item's click is still being handled inside the menu (the sanitizer build checks that).
TEST_F(MenusTest, TheOpenMenuRunsItsItemsModalWindowWhileTheMenuClosesBehindIt) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    const struct {
      const char* item;
      const char* window_class;
    } cases[] = {
        {"menu_open_im", "OpenImWnd"},
        {"menu_join_channel", "JoinChannelWnd"},
        {"menu_create_group", "JoinChannelWnd"},
    };
    for (const auto& c : cases) {
      ASSERT_NE(OpenMenu(d, kOpenMenu), nullptr);
      if (c.item == cases[0].item) d.SavePng("open_menu");
      ASSERT_TRUE(d.Click(c.item)) << c.item;
      ASSERT_TRUE(d.WaitForWindow(c.window_class)) << c.item;
      EXPECT_TRUE(d.WaitWindowGone(kOpenMenu.window_class)) << c.item;
      const HWND dialog = d.Window(c.window_class);
      d.OnUi([dialog] { PostMessageW(dialog, WM_CLOSE, IDCANCEL, 0); });
      ASSERT_TRUE(d.WaitWindowGone(c.window_class)) << c.item;
      EXPECT_TRUE(d.WaitForWindow(kMainWindow));
    }
    EXPECT_TRUE(Opened(d).empty());
  });
}

struct TeamRule {
  const char* name;
  int64_t permission;
  int role;
  bool config_service;
  bool config_team_and_invite;
  const char* png;
};

void PrintTo(const TeamRule& rule, std::ostream* os) { *os << rule.name; }

class TeamMenuRulesTest : public MenusTest, public ::testing::WithParamInterface<TeamRule> {
 protected:
  int64_t Permission() override { return GetParam().permission; }
  int Role() override { return GetParam().role; }
};

TEST_P(TeamMenuRulesTest, GreysOutWhatTheMemberMayNotUse) {
  const TeamRule rule = GetParam();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    const HWND menu = OpenMenu(d, kTeamMenu);
    ASSERT_NE(menu, nullptr);
    const struct {
      const char* item;
      const char* label;
      bool enabled;
      const char* path;
    } items[] = {
        {"menu_config_service", "menu_config_label", rule.config_service, "/services"},
        {"menu_config_team", "menu_config_team_label", rule.config_team_and_invite, "/admin"},
        {"menu_invite_members", "menu_invite_members_label", rule.config_team_and_invite,
         "/admin/invites"},
    };
    d.OnUi([&] {
      DuiLib::CPaintManagerUI* manager = hooks::PaintManagerOf(menu);
      ASSERT_NE(manager, nullptr);
      for (const auto& item : items) {
        DuiLib::CControlUI* control = manager->FindControl(item.item);
        auto* label = dynamic_cast<DuiLib::CLabelUI*>(manager->FindControl(item.label));
        ASSERT_NE(control, nullptr) << item.item;
        ASSERT_NE(label, nullptr) << item.label;
        EXPECT_EQ(control->IsEnabled(), item.enabled) << item.item;
        EXPECT_EQ(label->GetTextColor() == ombrelwnd::kMenuDisabledTextColour, !item.enabled)
            << item.label;
      }
    });
    if (rule.png != nullptr) d.SavePng(rule.png);
    // The first item that may be used opens its page; with none, the menu just closes.
    const char* path = nullptr;
    for (const auto& item : items) {
      if (item.enabled) {
        ASSERT_TRUE(d.Click(item.item)) << item.item;
        path = item.path;
        break;
      }
    }
    if (path == nullptr) FocusMain(d);
    EXPECT_TRUE(d.WaitWindowGone(kTeamMenu.window_class));
    const std::vector<std::string> expected =
        path != nullptr ? std::vector<std::string>{PageUri(path)} : std::vector<std::string>{};
    EXPECT_EQ(Opened(d), expected);
  });
}

constexpr int64_t kConfigureServices = ombrel::kPermissionConfigureServices;
constexpr int kAdmin = ombrelwnd::kRoleTeamAdmin;
constexpr int kMember = ombrel::User::kRoleDefault;

INSTANTIATE_TEST_SUITE_P(
    PermissionAndRole, TeamMenuRulesTest,
    ::testing::Values(
        TeamRule{"AdminWithServices", kConfigureServices | 2, kAdmin, true, true, nullptr},
        TeamRule{"AdminWithoutServices", 2, kAdmin, false, true, "team_menu"},
        TeamRule{"MemberWithServices", kConfigureServices, kMember, true, false, nullptr},
        TeamRule{"MemberWithoutServices", 0, kMember, false, false, nullptr}),
    [](const ::testing::TestParamInfo<TeamRule>& info) { return std::string(info.param.name); });

}  // namespace
