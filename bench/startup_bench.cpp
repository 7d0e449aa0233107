// Time from starting the program to its first window on the screen, against the least GTK
// program that shows a window (bench/minimal_gtk_window.cpp), started the same way in the same
// run: each run spawns the program and waits until the X server maps its first top-level window
// (override-redirect windows such as drop shadows do not count), then kills it. Runs of the two
// take turns; the medians and their ratio are printed. Without a display the bench starts an
// Xvfb of its own. The program runs with HOME and the XDG folders in a fresh temp folder, so it
// finds no account and touches nothing of the user's.
#include <X11/Xlib.h>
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

// Milliseconds from spawning `args` to the first top-level window it maps; -1 when none came
// within 20 s.
double TimeToFirstWindow(Display* display, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  XSync(display, True);  // drop what is left of earlier runs
  const auto start = Clock::now();
  const pid_t pid = Spawn(args, env);
  if (pid < 0) return -1;
  double result = -1;
  const auto deadline = start + std::chrono::seconds(20);
  const int fd = ConnectionNumber(display);
  while (Clock::now() < deadline && result < 0) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    if (result >= 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 20000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
  }
  Stop(pid);
  return result;
}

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
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  const auto home =
      std::filesystem::temp_directory_path() / ("ombrel-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string()};
  const std::vector<std::string> baseline = {OMBREL_MINIMAL_GTK, "--stay"};
  const std::vector<std::string> program = {OMBREL_PROGRAM};

  // One run of each first, not counted: both start from a warm file cache.
  TimeToFirstWindow(display, baseline, env);
  TimeToFirstWindow(display, program, env);
  std::vector<double> base_ms, program_ms;
  for (int i = 0; i < runs; ++i) {
    base_ms.push_back(TimeToFirstWindow(display, baseline, env));
    program_ms.push_back(TimeToFirstWindow(display, program, env));
  }
  const bool failed = std::count(base_ms.begin(), base_ms.end(), -1.0) > 0 ||
                      std::count(program_ms.begin(), program_ms.end(), -1.0) > 0;
  const double base = Median(base_ms), mine = Median(program_ms);
  std::printf("first window, median of %d runs: minimal GTK program %.1f ms, Ombrel %.1f ms\n",
              runs, base, mine);
  std::printf("ratio Ombrel / minimal GTK program: %.2f (goal: at most 1.5)%s\n",
              base > 0 ? mine / base : 0.0, failed ? "  [some runs showed no window]" : "");
  XCloseDisplay(display);
  std::filesystem::remove_all(home);
  return failed ? 1 : 0;
}
