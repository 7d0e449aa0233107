#pragma once

// An X display for the benchmarks that show windows: the one in DISPLAY, or else an Xvfb of
// the bench's own, started on a free display number and stopped with this object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace benchdisplay {

class Display {
 public:
  Display() {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') return;
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",    "-displayfd", fd_text.c_str(), "-nolisten", "tcp",
                          "-screen", "0",          "1280x1024x24",  nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    close(fds[1]);
    std::string number;
    char c;
    // Xvfb writes its display number once it takes clients.
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~Display() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace benchdisplay
