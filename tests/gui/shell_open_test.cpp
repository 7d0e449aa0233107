// What ShellExecuteW opens: web addresses, and the program's own files only; everything else is
// refused with one log line and never reaches the desktop. The opening itself is replaced by a
// recorder, so no browser starts.

#include "gui/platform/shell_open.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/net/http_client.h"
#include "core/util/constants.h"
#include "gui/main/message_markup.h"
#include "gui/shell/gui_utils.h"
#include "tests/support/webapi_peer.h"

namespace {

namespace fs = std::filesystem;

class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test processes apart, and remove_all
    // clears anything an earlier run with the same id left behind.
    root_ = fs::path(::testing::TempDir()) / ("shell_open_" + std::to_string(getpid()));
    fs::remove_all(root_);
    // cache_ and data_ are the program's own folders under the two base folders set below. Ombrel2
    // is a sibling whose name begins the same way, so a plain prefix comparison would wrongly
    // accept its file.
    cache_ = root_ / "cache" / "Ombrel";
    data_ = root_ / "data" / "Ombrel";
    fs::create_directories(cache_ / "tmp");
    fs::create_directories(data_);
    fs::create_directories(root_ / "cache" / "Ombrel2");
    // The overwrite flag 1 replaces any value already set. TearDown unsets both variables rather
    // than restoring them.
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    Write(cache_ / "tmp" / "avatar.png");
    Write(cache_ / "download.pdf");
    Write(data_ / "report.pdf");
    Write(root_ / "cache" / "Ombrel2" / "other.pdf");
    Write(cache_ / "run.sh");
    // The owner execute bit is added on top of the default permissions, and the refusal test
    // expects this file to be turned down even though it lies in the cache folder.
    fs::permissions(cache_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    // The name ends in .png and sits inside tmp, but the link resolves to /bin/sh, outside the
    // program's folders.
    fs::create_symlink("/bin/sh", cache_ / "tmp" / "sh.png");
    // The recorder always reports success, so any refusal seen in the tests comes from the checks
    // before launching.
    DuiLib::SetUriLauncher([this](const std::string& uri) {
      launched_.push_back(uri);
      return true;
    });
  }
  void TearDown() override {
    // The recorder captures this, so it must not stay installed once the fixture is gone.
    DuiLib::SetUriLauncher(nullptr);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  // The temporary stream is closed at the end of the full expression, so the file holds its bytes
  // before the next step runs.
  static void Write(const fs::path& path) { std::ofstream(path) << "content"; }

  fs::path root_;
  fs::path cache_;
  fs::path data_;
  // Every URI handed to the launcher, in order; an empty vector means nothing was opened.
  std::vector<std::string> launched_;
};

TEST_F(ShellOpenTest, WebAddressesAndTheProgramsOwnFilesAreOpened) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://team.ombrel.chat/files/F01", "https://team.ombrel.chat/files/F01"},
      {"http://example.com/a?b=c#d", "http://example.com/a?b=c#d"},
      {"HTTPS://Example.com/", "HTTPS://Example.com/"},
      {(cache_ / "download.pdf").string(), "file://" + (cache_ / "download.pdf").string()},
      {(data_ / "report.pdf").string(), "file://" + (data_ / "report.pdf").string()},
      {"file://" + (data_ / "report.pdf").string(), "file://" + (data_ / "report.pdf").string()},
      // ".." that stays inside is fine: the resolved path is checked.
      {(cache_ / "tmp" / ".." / "download.pdf").string(),
       "file://" + (cache_ / "download.pdf").string()},
  };
  for (const auto& [target, uri] : cases) {
    launched_.clear();
    // A result above 32 means success, following the ShellExecute convention. Clearing launched_
    // first makes each case expect exactly one launch.
    EXPECT_GT(ShellExecuteW(nullptr, "Open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32)
        << target;
    EXPECT_EQ(launched_, std::vector<std::string>{uri}) << target;
  }
}

TEST_F(ShellOpenTest, EverythingElseIsRefusedWithOneLogLineAndNeverLaunched) {
  // The list covers system programs, schemes other than http and https, addresses with no host or
  // with a line break, paths that climb out of the folders, the look-alike sibling folder, the
  // link, the executable, a folder, a missing file, three spellings of a picture-cache file, the
  // cache folder itself and the empty string.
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
      // The picture cache: other people name and fill its files.
      (cache_ / "tmp" / "avatar.png").string(),
      "file://" + (cache_ / "tmp" / "avatar.png").string(),
      (cache_ / "tmp" / ".." / "tmp" / "avatar.png").string(),
      cache_.string(),
      "",
  };
  for (const std::string& target : refused) {
    ::testing::internal::CaptureStderr();
    const intptr_t result =
        ShellExecuteW(nullptr, "Open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(result, 32) << target;
    // Counting newlines demands exactly one log line per refusal, so a silent refusal fails this
    // check and so does a repeated message.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << target << "\n" << log;
  }
  EXPECT_TRUE(launched_.empty());
}

// The s literals keep the embedded NUL that a C string would stop at, and each target is tried
// through all six entry points.
TEST_F(ShellOpenTest, ATargetCutByANulOrHoldingAControlNeverOpensWhoeverOpensIt) {
  using namespace std::string_literals;
  // What stands before a NUL is an address of its own: opened, it reaches another host.
  const std::vector<std::string> targets = {
      "http://bank.example\0@evil.example/"s,        "https://bank.example/\0"s,
      (cache_ / "download.pdf").string() + "\0.sh"s, "http://bank.example\t@evil.example/",
      "http://bank.example\x01@evil.example/",       "http://bank.example\x7f@evil.example/",
  };
  for (const std::string& target : targets) {
    const std::string shown = ::testing::PrintToString(target);
    ::testing::internal::CaptureStderr();
    EXPECT_LE(ShellOpenWebAddress(target), 32) << shown;
    // Unlike the other tests, this passes the std::string itself rather than c_str(), so the call
    // receives the bytes after the NUL as well.
    EXPECT_LE(ShellExecuteW(nullptr, "Open", target, nullptr, nullptr, SW_SHOWNORMAL), 32) << shown;
    EXPECT_FALSE(ombrelwnd::OpenWebLink(nullptr, target)) << shown;
    EXPECT_FALSE(ombrelwnd::OpenInDesktop(nullptr, target)) << shown;
    // Both message-link markup forms, link and labelled, wrap the target between bars, and neither
    // may open it.
    EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|link|" + target + "|")) << shown;
    EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|labelled|" + target + "|")) << shown;
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(launched_.empty());
  // The log shows the whole target, not what stands before its NUL.
  ::testing::internal::CaptureStderr();
  // The NUL is logged as an escaped \000 and the text after it is kept, so the log shows the host
  // that follows.
  ShellOpenWebAddress(targets[0]);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ombrel: not opened (control characters): http://bank.example\\000@evil.example/\n");
}

// The verbs "print" and "runas" are refused, and so is a null target. Both "Open" and "open" open,
// as does a null verb, which makes two launches in all.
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

// A relative XDG_CACHE_HOME is treated like an unset one, so both base folders fall back under
// HOME, in .cache and .local/share. The avatar under the earlier cache_ is refused, and its log
// line is captured.
TEST_F(ShellOpenTest, TheDefaultFoldersAreUnderHomeWhenTheVariablesAreUnsetOrRelative) {
  // HOME is copied before setenv changes it. An unset HOME comes back as an empty value, not
  // unset.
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
  // Only HOME is restored here; TearDown unsets the XDG variables.
  setenv("HOME", old_home.c_str(), 1);
}

// The chain of a planted page: a member's avatar named "evil.html" whose bytes begin as a GIF
// and go on as HTML, then a link to it in a message. Nothing of it is ever opened.
class PlantedPictureTest : public ShellOpenTest {
 protected:
  // A single peer serves the whole suite: it is created before the first test and deleted after
  // the last.
  static void SetUpTestSuite() { peer_ = new ombreltest::WebApiPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void TearDown() override {
    // Waiting for the HTTP client to go idle before the base TearDown removes the folders keeps a
    // download from finishing into a deleted tree. The wait is bounded at 30 seconds.
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ShellOpenTest::TearDown();
  }
  static ombreltest::WebApiPeer* peer_;
};

ombreltest::WebApiPeer* PlantedPictureTest::peer_ = nullptr;

TEST_F(PlantedPictureTest, AnAvatarNamedAsAPageIsCachedAsAPictureAndNeverOpened) {
  // A whole 1 x 1 GIF, then a page.
  const std::string gif_then_page =
      std::string(
          "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
          "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
          "D\x01\x00;",
          43) +
      "<html><script>alert('planted')</script></html>";
  // The explicit length 43 keeps the picture's NUL bytes inside the string. Base64 carries every
  // byte through the peer's script, and g_free releases the buffer glib allocated.
  gchar* encoded =
      g_base64_encode(reinterpret_cast<const guchar*>(gif_then_page.data()), gif_then_page.size());
  peer_->Script({{"method", "GET"}, {"path", "/avatar/evil_40x40.html"}, {"body_base64", encoded}});
  g_free(encoded);
  // What an earlier version cached under the member's own name.
  const fs::path planted = cache_ / "tmp" / "evil_40x40.html";
  std::ofstream(planted) << gif_then_page;

  // With the arguments shown, "evil.html" at 40 by 40 becomes "evil_40x40.html", which is the same
  // name as the planted copy.
  const std::string name = ombrelwnd::SizedImageName("evil.html", 40, 40, 1);
  ASSERT_EQ(name, "evil_40x40.html");
  // A file already present under that name must not be reported as the cached image.
  EXPECT_NE(ombrelwnd::ImageCachePath(name), planted.string()) << "the old copy still serves";
  std::promise<std::string> arrived;
  // The callback fulfils the promise with the saved path. Waiting at most 30 seconds on the future
  // keeps the test from hanging if the callback never runs.
  ombrelwnd::DownloadImage(ombrel::kFileBoxUrl + "/avatar/" + name, name,
                           [&arrived](const std::string& path) { arrived.set_value(path); });
  std::future<std::string> future = arrived.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const fs::path cached = future.get();
  // The saved name gains .gif after the member's name, ImageCachePath now points at it, and the
  // planted copy has been removed.
  EXPECT_EQ(cached.filename(), "evil_40x40.html.gif");
  EXPECT_EQ(ombrelwnd::ImageCachePath(name), cached.string());
  EXPECT_FALSE(fs::exists(planted)) << "the copy under the member's extension stays";

  // A link to either file in someone's message, and the files themselves: none opens.
  for (const fs::path& file : {planted, cached}) {
    const std::string uri = "file://" + file.string();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|link|" + uri + "|")) << uri;
    EXPECT_LE(ShellExecuteW(nullptr, "Open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
    EXPECT_LE(ShellExecuteW(nullptr, "Open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL), 32);
    ::testing::internal::GetCapturedStderr();
  }
  // Nor a link in a message to a file the program would open as its own.
  EXPECT_FALSE(
      ombrelwnd::OpenMessageLink("x=|link|file://" + (cache_ / "download.pdf").string() + "|"));
  // Even download.pdf, which the first test opens directly, is refused as a message link, so
  // nothing reaches the launcher.
  EXPECT_TRUE(launched_.empty());
}

}  // namespace
