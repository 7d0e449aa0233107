// The demo, run in-process as ombrel_demo runs it: it prints the account to type, and that
// account signs in to the demo team through the program's own windows, where the demo's
// messages show and its member answers.

#include "tests/demo/demo.h"

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/control.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/app.h"
#include "gui_test_support.h"
#include "tests/support/gui_driver.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using guitest::Driver;
using testing::HasSubstr;

// Signs in with the demo's account through the team and sign-in windows.
void SignIn(Driver& d, const nlohmann::json& sign_in) {
  ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
  ASSERT_TRUE(d.Type("subdomain_edit", sign_in["subdomain"]));
  ASSERT_TRUE(d.Click("continue_btn"));
  ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
  ASSERT_TRUE(d.Type("username_edit", sign_in["name"]));
  ASSERT_TRUE(d.Type("password_edit", sign_in["password"]));
  ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
  ASSERT_TRUE(d.WaitForWindow("MainWindow"));
}

// UI thread: whether some control of the window's message view shows `text` in its own text,
// or, with `image`, an image whose name holds `text` and whose file is there to draw.
bool MessageViewShows(HWND window, const std::string& text, bool image = false) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  if (manager == nullptr) return false;
  std::vector<DuiLib::CControlUI*> pending = {manager->FindControl("chat_display")};
  while (!pending.empty()) {
    DuiLib::CControlUI* control = pending.back();
    pending.pop_back();
    if (control == nullptr) continue;
    if (!image && control->GetText().find(text) != std::string::npos) return true;
    auto* button = dynamic_cast<DuiLib::CButtonUI*>(control);
    if (image && button != nullptr && button->GetNormalImage().find(text) != std::string::npos &&
        manager->GetImage(button->GetNormalImage()) != nullptr) {
      return true;
    }
    if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
      for (int i = 0; i < container->GetCount(); ++i) pending.push_back(container->GetItemAt(i));
    }
  }
  return false;
}

TEST(DemoTest, EachRunStartsFromEmptyDataAndCacheFoldersOfItsOwn) {
  // The service is seeded afresh each time: what a run leaves must not reach the next one.
  ombreltest::TempDir home;
  std::vector<std::filesystem::path> used;
  for (int run = 0; run < 2; ++run) {
    std::ostringstream printed;
    const int exit_code = ombreltest::RunDemo(
        home.path().string(),
        [&] {
          for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            EXPECT_NE(value, nullptr) << name;
            if (value == nullptr) continue;
            const std::filesystem::path folder(value);
            EXPECT_EQ(folder.string().rfind(home.path().string() + "/", 0), 0u) << folder;
            EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder << " in run " << run;
            std::ofstream(folder / "left_by_a_run") << "cache";
            used.push_back(folder);
          }
          return 0;
        },
        printed);
    EXPECT_EQ(exit_code, 0) << printed.str();
  }
  ASSERT_EQ(used.size(), 4u);
  // Nothing of a run stays behind once it has ended.
  for (const auto& folder : used) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST(DemoTest, PrintsItsAccountWhichSignsInToTheDemoTeam) {
  if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
  const nlohmann::json sign_in = ombreltest::DemoTeam()["sign_in"];
  ombreltest::TempDir home;
  std::ostringstream printed;
  const int exit_code = Driver::Run(
      [&] { return ombreltest::RunDemo(home.path().string(), ombrelwnd::RunProgram, printed); },
      [&](Driver& d) {
        ASSERT_NO_FATAL_FAILURE(SignIn(d, sign_in));
        EXPECT_FALSE(d.SavePng("demo_main_wnd").empty());
      });
  EXPECT_EQ(exit_code, 0);
  for (const char* key : {"subdomain", "name", "password"}) {
    EXPECT_THAT(printed.str(), HasSubstr(sign_in[key].get<std::string>()));
  }
}

TEST(DemoTest, ShowsItsMessagesOfEveryKindAndItsMemberAnswersTheUser) {
  if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
  const nlohmann::json team = ombreltest::DemoTeam();
  const nlohmann::json member = team["demo_member"];
  // The channel with a message of every kind; its newest one.
  const std::string design = "7e4d0000000000000000c003";
  ombreltest::TempDir home;
  std::ostringstream printed;
  Driver::Run(
      [&] { return ombreltest::RunDemo(home.path().string(), ombrelwnd::RunProgram, printed); },
      [&](Driver& d) {
        ASSERT_NO_FATAL_FAILURE(SignIn(d, team["sign_in"]));
        const HWND main = d.Window("MainWindow");
        ASSERT_TRUE(d.Click("channelItem_" + design));
        EXPECT_TRUE(d.WaitUntil([&] { return MessageViewShows(main, "周五上线"); }));
        // The image file's thumbnail, downloaded from the file box.
        EXPECT_TRUE(d.WaitUntil([&] { return MessageViewShows(main, "login-colours", true); }));
        d.SavePng("demo_design_channel");
        // Its older half, with the pictures and cards.
        d.OnUi([&] {
          DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(main);
          if (auto* display = dynamic_cast<DuiLib::CContainerUI*>(
                  manager != nullptr ? manager->FindControl("chat_display") : nullptr)) {
            display->SetScrollPos(SIZE{0, display->GetScrollRange().cy / 3});
          }
        });
        d.SavePng("demo_design_channel_files");

        ASSERT_TRUE(d.Click("imItem_" + member["im"].get<std::string>()));
        ASSERT_TRUE(d.Type("chat_input", "你好，鲍勃"));
        ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
        EXPECT_TRUE(d.WaitUntil([&] { return MessageViewShows(main, "「你好，鲍勃」"); }));
        d.SavePng("demo_member_answers");
      });
  EXPECT_THAT(printed.str(), HasSubstr("answers every direct message"));
}

}  // namespace
