#include "gui_test_support.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "gui/platform/dialogs.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/shell_open.h"

extern char** environ;

// Fontconfig, as pango drives it, keeps its configuration for the life of the process and
// loses some of the font patterns it makes while choosing fonts. The leak checker skips
// allocations made inside those fontconfig functions only (by name, so the stacks are unwound
// in full); nothing the program or the layer allocates is covered.
extern "C" const char* __lsan_default_suppressions() { return guitest::LeakSuppressions(); }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace guitest {

const char* LeakSuppressions() {
  return "leak:FcInit\n"
         "leak:FcConfig\n"
         "leak:FcDefaultSubstitute\n"
         "leak:FcFontRenderPrepare\n"
         "leak:FcPattern\n"
         // The same caches reached through GTK's text widgets, whose fontconfig frames have
         // no names to match: only allocations made inside fontconfig itself.
         "leak:libfontconfig.so\n"
         // gloox's GnuTLS credentials, as tests/support/xmpp_peer.cpp explains: the window
         // tests sign in to the project's XMPP server too.
         "leak:libgnutls.so\n"
         "leak:libtasn1.so\n";
}

namespace {

constexpr auto kXvfbStartLimit = std::chrono::seconds(15);

// Starts Xvfb on a free display of the process's own, and stops it at the end. Never the
// display the process inherited: the window tests move the pointer, type, take the focus and
// start a window manager, and on a display shared with other test programs run at once (or with
// a person's desktop) each would take the pointer and the focus from under the others. A death
// test's child (this program run again) keeps its parent's display, which it names.
constexpr char kOwnDisplayVariable[] = "OMBREL_TEST_OWN_DISPLAY";
class XDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // No accessibility bus in tests: there is no session bus to reach it on.
    setenv("NO_AT_BRIDGE", "1", 1);
    const char* display = std::getenv("DISPLAY");
    const char* own = std::getenv(kOwnDisplayVariable);
    if (display == nullptr || own == nullptr || std::strcmp(display, own) != 0) {
      unsetenv("DISPLAY");
      StartXvfb();
    }
    ready_ = DuiLib::CPaintManagerUI::SetInstance();
  }

  void TearDown() override { StopXvfb(); }

  bool ready() const { return ready_; }

 private:
  void StartXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",    "-displayfd", fd_text.c_str(), "-nolisten", "tcp",
                          "-screen", "0",          "1280x1024x24",  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      pid_ = 0;
      std::cerr << "cannot start Xvfb\n";
      return;
    }
    // Xvfb writes the display number it took once it is ready for clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kXvfbStartLimit;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      std::cerr << "Xvfb did not start\n";
      StopXvfb();
      return;
    }
    number.resize(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv(kOwnDisplayVariable, (":" + number).c_str(), 1);
  }

  void StopXvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
  bool ready_ = false;
};

XDisplayEnvironment* const environment =
    static_cast<XDisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new XDisplayEnvironment));

gboolean Tick(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

bool DisplayReady() { return environment->ready(); }

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A short tick keeps a blocking iteration from waiting past the limit.
  const guint tick = g_timeout_add(5, Tick, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

void PumpFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration * 2);
}

std::string ArtifactPath(const std::string& name) {
  const std::filesystem::path folder(OMBREL_ARTIFACTS_DIR);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / name).string();
  std::cout << "artifact: " << path << std::endl;
  return path;
}

std::string SavePng(cairo_surface_t* surface, const std::string& name) {
  const std::string path = ArtifactPath(name);
  cairo_surface_write_to_png(surface, path.c_str());
  return path;
}

bool WriteGradientPng(const std::string& file, int w, int h) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (pixbuf == nullptr) return false;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(90 + 120 * x / w);
      p[1] = static_cast<guchar>(170 + 60 * y / h);
      p[2] = static_cast<guchar>(200 - 60 * x / w);
    }
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

std::string ProgramSkinFolder() { return OMBREL_SOURCE_DIR "/skin"; }

LinkOpenings::LinkOpenings(int answer_with) : answer(answer_with) {
  DuiLib::SetUriLauncher([this](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  DuiLib::SetMessageBoxHook([this](HWND, const std::string& text, const std::string&, UINT) {
    asked.push_back(text);
    return answer;
  });
}

LinkOpenings::~LinkOpenings() {
  DuiLib::SetMessageBoxHook(nullptr);
  DuiLib::SetUriLauncher(nullptr);
}

void LinkOpenings::Clear() {
  opened.clear();
  asked.clear();
}

}  // namespace guitest
