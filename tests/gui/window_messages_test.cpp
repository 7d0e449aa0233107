// The program's window message numbers: each named once, each number with one meaning.

// libstdc++'s regex compiler trips a known false -Wmaybe-uninitialized at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "gui/shell/window_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "gui/signin/login_wnd.h"

namespace {

// The header's source text is scanned instead of the compiled constants, so any constant written
// as constexpr UINT name = WM_USER + 0xN; is checked, even one nothing else uses. Group 1 of the
// regex is the name and group 2 the hex digits; a constant written in another form is not matched.
TEST(WindowMessages, EveryNumberHasOneName) {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/gui/shell/window_messages.h");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex constant(
      R"(constexpr\s+UINT\s+(\w+)\s*=\s*WM_USER\s*\+\s*0x([0-9A-Fa-f]+)\s*;)");
  std::map<unsigned long, std::string> names;
  int count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
    ++count;
    const unsigned long number = std::stoul((*it)[2].str(), nullptr, 16);
    // When the number is already taken, fresh is false and at points at the earlier entry. Two
    // constants at 0x04 would then fail with "Later and Earlier share WM_USER + 0x4".
    const auto [at, fresh] = names.emplace(number, (*it)[1].str());
    EXPECT_TRUE(fresh) << (*it)[1].str() << " and " << at->second << " share WM_USER + 0x"
                       << std::hex << number;
  }
  // Without this floor, a header the regex no longer matches would pass with no number checked.
  EXPECT_GE(count, 11);
  EXPECT_EQ(ombrelwnd::kMsgTeamFound, WM_USER + 0x01u);
  EXPECT_EQ(ombrelwnd::kMsgDataReady, WM_USER + 0x04u);
}

TEST(WindowMessages, OnlyTheFilePanelsImageMessagesCarryALoadedImagePath) {
  const struct {
    UINT message;
    bool loaded_image_path;
  } cases[] = {
      {ombrelwnd::kMsgFileImageLoaded, true},
      {ombrelwnd::kMsgFileAvatarLoaded, true},
      {ombrelwnd::kMsgAvatarLoaded, false},
      {ombrelwnd::kMsgThumbnailLoaded, false},
      {ombrelwnd::kMsgMessageImageLoaded, false},
      {ombrelwnd::kMsgOpenImAvatarLoaded, false},
      {ombrelwnd::kMsgViewMembersAvatarLoaded, false},
      {ombrelwnd::kMsgAddMembersAvatarLoaded, false},
  };
  for (const auto& c : cases) {
    // On failure the message is shown as its hex offset from WM_USER.
    EXPECT_EQ(ombrelwnd::CarriesLoadedImagePath(c.message), c.loaded_image_path)
        << "WM_USER + 0x" << std::hex << c.message - WM_USER;
  }
}

TEST(SignInTip, ThreeTicksBringTheDotsRoundAgain) {
  std::string label = "登录中...";
  // Starting from three dots, each call gives one, then two, then three dots again.
  for (const char* expected : {"登录中.", "登录中..", "登录中..."}) {
    label = ombrelwnd::NextSignInTip(label);
    EXPECT_EQ(label, expected);
  }
  // A label with no dots comes back unchanged.
  EXPECT_EQ(ombrelwnd::NextSignInTip("登录"), "登录");
}

}  // namespace
