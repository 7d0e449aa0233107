// Time from starting the program to the end of its first window's first drawing, against the
// least GTK program that shows a window with a line of text and an entry, as the program's first
// window has (bench/minimal_gtk_window.cpp), started the same way in the same run. Each run
// spawns the program and follows its top-level windows (override-redirect windows such as drop
// shadows do not count) through the X server: the run's time is that of the last drawing into
// the first window mapped, once nothing more has been drawn into it for kQuiet; then the
// program is killed. Runs of the two take turns; the medians and their ratio are printed.
// Without a display the bench starts an Xvfb of its own. Both programs run with HOME and the XDG
// folders in a fresh temp folder, so they find no account and touch nothing of the user's, and
// in a network namespace of their own (unshare -n), so the version check the program makes at
// start cannot reach the hosted service: it fails at once, as on a machine without a network.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_display.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Drawing that stops for this long has ended.
constexpr auto kQuiet = std::chrono::milliseconds(300);

// The way to start a program without a network: "unshare -n" (root), else "unshare -rn" (an
// unprivileged user namespace); empty when neither works here.
std::vector<std::string> NetworklessPrefix() {
  for (const std::vector<std::string>& prefix :
       {std::vector<std::string>{"unshare", "-n"}, std::vector<std::string>{"unshare", "-rn"}}) {
    std::vector<std::string> probe = prefix;
    probe.push_back("true");
    const pid_t pid = Spawn(probe, {});
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
      return prefix;
    }
  }
  return {};
}

// Milliseconds from spawning `args` to the end of the first drawing into the first top-level
// window it maps; -1 when no window was drawn within 20 s.
double TimeToFirstDrawing(Display* display, int damage_event_base,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  XSync(display, True);  // drop what is left of earlier runs
  const auto start = Clock::now();
  const pid_t pid = Spawn(args, env);
  if (pid < 0) return -1;
  auto since_start = [&start](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };
  // Every top-level window is watched from its creation, so no drawing goes unseen.
  std::map<Window, Damage> watched;
  Window first = None;
  double last_drawn = -1;
  Clock::time_point last_drawn_at;
  const auto deadline = start + std::chrono::seconds(20);
  const int fd = ConnectionNumber(display);
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && !event.xcreatewindow.override_redirect) {
        watched[event.xcreatewindow.window] =
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportRawRectangles);
      } else if (event.type == MapNotify && !event.xmap.override_redirect && first == None) {
        first = event.xmap.window;
      } else if (event.type == damage_event_base + XDamageNotify) {
        const auto* damage = reinterpret_cast<const XDamageNotifyEvent*>(&event);
        if (first != None && damage->drawable == first) {
          last_drawn_at = Clock::now();
          last_drawn = since_start(last_drawn_at);
        }
      }
    }
    if (last_drawn >= 0 && Clock::now() - last_drawn_at >= kQuiet) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 20000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
  }
  Stop(pid);
  // Windows of a killed client are gone, and their damage objects with them.
  XSync(display, True);
  return last_drawn;
}

// A window may be gone by the time its creation is read (a program's passing windows, a killed
// run's): the errors that brings are expected.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const benchdisplay::Display screen;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreXError);
  int damage_event_base = 0, damage_error_base = 0;
  if (!XDamageQueryExtension(display, &damage_event_base, &damage_error_base)) {
    std::fprintf(stderr, "the X server has no DAMAGE extension\n");
    return 1;
  }
  const std::vector<std::string> networkless = NetworklessPrefix();
  if (networkless.empty()) {
    std::fprintf(stderr, "cannot start a program without a network here (unshare -n)\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  const auto home =
      std::filesystem::temp_directory_path() / ("ombrel-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string()};
  std::vector<std::string> baseline = networkless, program = networkless;
  baseline.insert(baseline.end(), {OMBREL_MINIMAL_GTK, "--stay"});
  program.push_back(OMBREL_PROGRAM);

  // One run of each first, not counted: both start from a warm file cache.
  TimeToFirstDrawing(display, damage_event_base, baseline, env);
  TimeToFirstDrawing(display, damage_event_base, program, env);
  std::vector<double> base_ms, program_ms;
  for (int i = 0; i < runs; ++i) {
    base_ms.push_back(TimeToFirstDrawing(display, damage_event_base, baseline, env));
    program_ms.push_back(TimeToFirstDrawing(display, damage_event_base, program, env));
  }
  const bool failed = std::count(base_ms.begin(), base_ms.end(), -1.0) > 0 ||
                      std::count(program_ms.begin(), program_ms.end(), -1.0) > 0;
  const double base = Median(base_ms), mine = Median(program_ms);
  std::printf(
      "first window drawn, median of %d runs: minimal GTK program %.1f ms, Ombrel %.1f ms\n", runs,
      base, mine);
  std::printf("ratio Ombrel / minimal GTK program: %.2f (goal: at most 1.5)%s\n",
              base > 0 ? mine / base : 0.0, failed ? "  [some runs showed no window]" : "");
  XCloseDisplay(display);
  std::filesystem::remove_all(home);
  return failed ? 1 : 0;
}
