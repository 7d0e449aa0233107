// The demo, run in-process as ombrel_demo runs it: it prints the account to type, and that
// account signs in to the demo team through the program's own windows.

#include "tests/demo/demo.h"

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gui/shell/app.h"
#include "gui_test_support.h"
#include "tests/support/gui_driver.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using guitest::Driver;
using testing::HasSubstr;

TEST(DemoTest, PrintsItsAccountWhichSignsInToTheDemoTeam) {
  if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
  const nlohmann::json sign_in = ombreltest::DemoTeam()["sign_in"];
  ombreltest::TempDir home;
  std::ostringstream printed;
  const int exit_code = Driver::Run(
      [&] { return ombreltest::RunDemo(home.path().string(), ombrelwnd::RunProgram, printed); },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
        ASSERT_TRUE(d.Type("subdomain_edit", sign_in["subdomain"]));
        ASSERT_TRUE(d.Click("continue_btn"));
        ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
        ASSERT_TRUE(d.Type("username_edit", sign_in["name"]));
        ASSERT_TRUE(d.Type("password_edit", sign_in["password"]));
        ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
        ASSERT_TRUE(d.WaitForWindow("MainWindow"));
        EXPECT_FALSE(d.SavePng("demo_main_wnd").empty());
      });
  EXPECT_EQ(exit_code, 0);
  for (const char* key : {"subdomain", "name", "password"}) {
    EXPECT_THAT(printed.str(), HasSubstr(sign_in[key].get<std::string>()));
  }
}

}  // namespace
