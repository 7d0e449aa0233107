// The program Ombrel as a whole, and its constants.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/constants.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/skinned_window.h"
#include "gui_test_support.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string output;
};

// Where the close button of the program's first window is on the screen: the window is centred
// on the work area with the size of its skin, the button in its top right corner.
POINT FirstWindowCloseButton() {
  std::ifstream in(guitest::ProgramSkinFolder() + "/skin_domain_wnd.xml");
  const std::string skin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t size = skin.find("size=\"");
  long width = 0;
  long height = 0;
  if (size != std::string::npos) {
    std::sscanf(skin.c_str() + size, "size=\"%ld,%ld\"", &width, &height);
  }
  const RECT area = DuiLib::GetWorkArea();
  const long left = area.left + (area.right - area.left - width) / 2;
  const long top = area.top + (area.bottom - area.top - height) / 2;
  return POINT{left + width - 20, top + 20};
}

// What the program itself wrote, without the leak checker's summary of suppressed leaks (the
// libraries' counts differ from run to run).
std::string ProgramOutput(const std::string& output) {
  const size_t summary = output.find("Suppressions used:");
  if (summary == std::string::npos) return output;
  const size_t rule = output.rfind("\n---", summary);
  return output.substr(0, rule == std::string::npos ? summary : rule + 1);
}

// Runs the program with its standard output captured, for at most 20 seconds. With a display,
// its first window is closed by a click on its close button once the program runs.
Outcome RunProgram(const std::vector<std::string>& args, bool with_display) {
  std::filesystem::create_directories(OMBREL_ARTIFACTS_DIR);
  const std::string suppressions = std::string(OMBREL_ARTIFACTS_DIR) + "/ombrel_lsan.supp";
  std::ofstream(suppressions) << guitest::LeakSuppressions();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LSAN_OPTIONS=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0) continue;
    if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_CACHE_HOME=", 0) == 0) continue;
    if (!with_display && entry.rfind("DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "fast_unwind_on_malloc=0");
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  env.push_back("NO_AT_BRIDGE=1");
  // The program's account registry and image cache stay in the test's own folder.
  const ombreltest::TempDir folder;
  env.push_back("XDG_DATA_HOME=" + folder.File("data"));
  env.push_back("XDG_CACHE_HOME=" + folder.File("cache"));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {OMBREL_PROGRAM};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, OMBREL_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << OMBREL_PROGRAM;
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const POINT close_button = FirstWindowCloseButton();
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) {
      // Clicked again until the window is there to take the click and the program ends; only
      // once the version check that follows the first window's first paint has gone out, so
      // that every run has written the same when it ends.
      if (with_display && outcome.output.find("App init\n") != std::string::npos &&
          outcome.output.find("/api/mobile/version/check") != std::string::npos) {
        guitest::FakeClick(close_button.x, close_button.y, 1);
      }
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end";
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(StartUp, TheProgramInitialisesLogsAndEndsWithZero) {
  ASSERT_TRUE(guitest::DisplayReady());
  const Outcome plain = RunProgram({}, true);
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_NE(plain.output.find("App init\n"), std::string::npos) << plain.output;
  // The command line is not read.
  const Outcome with_arguments = RunProgram({"--display=:4711", "--gtk-module=none", "x"}, true);
  EXPECT_EQ(with_arguments.exit_code, 0) << with_arguments.output;
  EXPECT_EQ(ProgramOutput(with_arguments.output), ProgramOutput(plain.output));
}

TEST(StartUp, WithoutADisplayTheProgramSaysSoAndFails) {
  const Outcome outcome = RunProgram({}, false);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
  EXPECT_NE(outcome.output.find("Ombrel Error : Cannot open the display"), std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("App init"), std::string::npos);
}

TEST(StartUp, TheSkinsLieWhereTheProgramLooksForThem) {
  const std::filesystem::path program(OMBREL_PROGRAM);
  const std::filesystem::path skins = program.parent_path() / ombrelwnd::kSkinFolder;
  EXPECT_TRUE(std::filesystem::exists(skins / "skin_test_wnd.xml")) << skins;
  EXPECT_TRUE(std::filesystem::exists(skins / "common" / "close.png")) << skins;
}

TEST(GuiConstants, SignInValuesAndImageBaseUrls) {
  EXPECT_EQ(ombrelwnd::kAppKey, "3c9e1a7f5b2d4e8096a1c3f7b5d2e4a8");
  EXPECT_EQ(ombrelwnd::kAppSecret, "a58b7e2a9c6f4035b8e1a27c9f3d6b50");
  EXPECT_EQ(ombrelwnd::kAppKey, ombrel::kAppKey);  // the core's built-in pair
  EXPECT_EQ(ombrelwnd::kAppSecret, ombrel::kAppSecret);
  EXPECT_EQ(ombrelwnd::kClientVersion, "2");
  EXPECT_EQ(ombrelwnd::kApiVersion, "1");
  EXPECT_EQ(ombrelwnd::kStoreName, "Windows store");
  for (const std::string& url : {ombrelwnd::kAvatarBaseUrl, ombrelwnd::kStaticImageBaseUrl}) {
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(url.back(), '/') << url;
    EXPECT_GT(url.size(), std::strlen("https://x/y/"));
  }
  EXPECT_NE(ombrelwnd::kAvatarBaseUrl, ombrelwnd::kStaticImageBaseUrl);
}

}  // namespace
