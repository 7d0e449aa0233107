// What ShellExecuteW opens: web addresses, and the program's own files only; everything else is
// refused with one log line and never reaches the desktop. The opening itself is replaced by a
// recorder, so no browser starts.

#include "gui/platform/shell_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("shell_open_" + std::to_string(getpid()));
    fs::remove_all(root_);
    cache_ = root_ / "cache" / "Ombrel";
    data_ = root_ / "data" / "Ombrel";
    fs::create_directories(cache_ / "tmp");
    fs::create_directories(data_);
    fs::create_directories(root_ / "cache" / "Ombrel2");
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    Write(cache_ / "tmp" / "avatar.png");
    Write(data_ / "report.pdf");
    Write(root_ / "cache" / "Ombrel2" / "other.pdf");
    Write(cache_ / "run.sh");
    fs::permissions(cache_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("/bin/sh", cache_ / "tmp" / "sh.png");
    DuiLib::SetUriLauncher([this](const std::string& uri) {
      launched_.push_back(uri);
      return true;
    });
  }
  void TearDown() override {
    DuiLib::SetUriLauncher(nullptr);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  static void Write(const fs::path& path) { std::ofstream(path) << "content"; }

  fs::path root_;
  fs::path cache_;
  fs::path data_;
  std::vector<std::string> launched_;
};

TEST_F(ShellOpenTest, WebAddressesAndTheProgramsOwnFilesAreOpened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://team.ombrel.chat/files/F01", "https://team.ombrel.chat/files/F01"},
      {"http://example.com/a?b=c#d", "http://example.com/a?b=c#d"},
      {"HTTPS://Example.com/", "HTTPS://Example.com/"},
      {(cache_ / "tmp" / "avatar.png").string(),
       "file://" + (cache_ / "tmp" / "avatar.png").string()},
      {(data_ / "report.pdf").string(), "file://" + (data_ / "report.pdf").string()},
      {"file://" + (data_ / "report.pdf").string(), "file://" + (data_ / "report.pdf").string()},
      // ".." that stays inside is fine: the resolved path is checked.
      {(cache_ / "tmp" / ".." / "tmp" / "avatar.png").string(),
       "file://" + (cache_ / "tmp" / "avatar.png").string()},
  };
  for (const auto& [target, uri] : cases) {
    launched_.clear();
    EXPECT_GT(ShellExecuteW(nullptr, "Open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32)
        << target;
    EXPECT_EQ(launched_, std::vector<std::string>{uri}) << target;
  }
}

TEST_F(ShellOpenTest, EverythingElseIsRefusedWithOneLogLineAndNeverLaunched) {
  const std::vector<std::string> refused = {
      "/bin/sh",
      "file:///usr/bin/xterm",
      "calc.exe",
      "C:\\Windows\\System32\\calc.exe",
      "javascript:alert(1)",
      "ftp://example.com/file",
      "smb://host/share",
      "https://",
      "http:///no-host",
      "https://example.com/\nSecond line",
      (cache_ / ".." / ".." / "escape").string(),
      (cache_ / "tmp" / ".." / ".." / ".." / "etc" / "passwd").string(),
      (root_ / "cache" / "Ombrel2" / "other.pdf").string(),  // a folder that only begins alike
      (cache_ / "tmp" / "sh.png").string(),                  // a link out of the folder
      (cache_ / "run.sh").string(),                          // executable
      (cache_ / "tmp").string(),                             // a folder
      (cache_ / "tmp" / "missing.png").string(),
      cache_.string(),
      "",
  };
  for (const std::string& target : refused) {
    ::testing::internal::CaptureStderr();
    const intptr_t result =
        ShellExecuteW(nullptr, "Open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(result, 32) << target;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << target << "\n" << log;
  }
  EXPECT_TRUE(launched_.empty());
}

TEST_F(ShellOpenTest, OnlyTheOpenVerbOpens) {
  const std::string page = "https://example.com/";
  EXPECT_LE(ShellExecuteW(nullptr, "print", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
  EXPECT_LE(ShellExecuteW(nullptr, "runas", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
  EXPECT_LE(ShellExecuteW(nullptr, "Open", nullptr, nullptr, nullptr, SW_SHOWNORMAL), 32);
  EXPECT_TRUE(launched_.empty());
  EXPECT_GT(ShellExecuteW(nullptr, "open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
  EXPECT_GT(ShellExecuteW(nullptr, nullptr, page.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
  EXPECT_EQ(launched_.size(), 2u);
}

TEST_F(ShellOpenTest, TheDefaultFoldersAreUnderHomeWhenTheVariablesAreUnsetOrRelative) {
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: not a base folder
  unsetenv("XDG_DATA_HOME");
  fs::create_directories(root_ / ".cache" / "Ombrel");
  fs::create_directories(root_ / ".local" / "share" / "Ombrel");
  Write(root_ / ".cache" / "Ombrel" / "a.png");
  Write(root_ / ".local" / "share" / "Ombrel" / "b.txt");
  EXPECT_TRUE(DuiLib::OpenableUri((root_ / ".cache" / "Ombrel" / "a.png").string()).has_value());
  EXPECT_TRUE(
      DuiLib::OpenableUri((root_ / ".local" / "share" / "Ombrel" / "b.txt").string()).has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DuiLib::OpenableUri((cache_ / "tmp" / "avatar.png").string()).has_value());
  ::testing::internal::GetCapturedStderr();
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
