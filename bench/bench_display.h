#pragma once

// An X display for the benchmarks that show windows: the one in DISPLAY, or else an Xvfb of
// the bench's own, started on a free display number and stopped with this object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace benchdisplay {

// A program the bench runs beside itself: started (argv[0] looked up in PATH) with the write
// end of a pipe as its descriptor `fd`, waited for until it has written its first line there
// (or ended), and ended (SIGTERM) and waited for when this object goes.
class Companion {
 public:
  Companion(const std::vector<std::string>& args, int fd) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    close(fds[0]);
  }
  ~Companion() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

class Display {
 public:
  Display() {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') return;
    // Xvfb writes its display number once it takes clients.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen",
                                           "0", "1280x1024x24"},
                  3);
    if (!xvfb_->first_line().empty()) setenv("DISPLAY", (":" + xvfb_->first_line()).c_str(), 1);
  }

 private:
  std::optional<Companion> xvfb_;
};

// The least GTK program (bench/minimal_gtk_window.cpp, at `program`) kept on the display while
// the figures are taken. GTK keeps what it learnt of the screen's GL visuals on the root window,
// and an X server forgets it once its last client has gone: the first GTK program on a fresh
// server loads the GL stack to learn it (some 11 MB more anonymous memory), later ones do not.
// With this one on the display first, every program measured, a baseline too, starts as on a
// desktop where others run.
class HeldDisplay {
 public:
  // Its report line comes once its window is drawn: the screen's visuals are known by then.
  explicit HeldDisplay(const char* program) : program_({program, "--stay"}, 1) {}

 private:
  Companion program_;
};

}  // namespace benchdisplay
