/*
 * Runs this test program again as a child that runs one gtest test, and links the two processes by
 * two Unix socket pairs: what the parent sends arrives on the child's standard input, and what the
 * child reports on kReportFd reaches the parent, which reads it line by line with a bounded poll.
 * ChildProcess starts, talks to, waits for and kills the child; its destructor closes the input
 * first, which makes the child's ParentLink reader thread see end of input and exit with
 * kExitParentGone. A reaped child's wait status is kept, so later waits return it at once.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/calls.h"

extern char** environ;

namespace ombreltest {
namespace {

using Clock = std::chrono::steady_clock;

// Moves a descriptor above the standard streams and the report descriptor, close-on-exec.
int AboveFixedDescriptors(int fd) {
  // The lowest free descriptor at or above 10 is taken, so no socket can sit at 0 to 3, where the
  // spawn's dup2 actions would overwrite it; on failure the result is -1 and the original is
  // already closed.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

// Clamped at 0 so that poll never gets a negative timeout, which would mean waiting forever.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& test,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& log_file)
    : log_file_(log_file) {
  int input[2];
  int report[2];
  // When either socket pair fails, pid_ and both descriptors stay -1, so started() is false and
  // Send fails.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
    close(input[0]);
    close(input[1]);
    return;
  }
  for (int* fd : {&input[0], &input[1], &report[0], &report[1]}) *fd = AboveFixedDescriptors(*fd);

  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte is left free for it.
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0) {
    exe[length] = '\0';
    const std::vector<std::string> args = {exe, "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=" + test};
    std::set<std::string> given;
    for (const auto& setting : env) given.insert(setting.first);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string variable = *e;
      // A variable without '=' is compared by its whole text; a name given in env, such as HOME,
      // drops the inherited HOME so that only env's value reaches the child.
      if (variable.rfind("GTEST_", 0) == 0 || given.count(variable.substr(0, variable.find('=')))) {
        continue;
      }
      variables.push_back(variable);
    }
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    std::vector<char*> argv;
    // argv and envp point into args and variables, which live until after posix_spawn.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : variables)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in order: the socket ends become standard input and kReportFd,
    // standard output opens the log truncated, then standard error becomes the same file; the
    // copies made by dup2 carry no close-on-exec flag, while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A failed spawn leaves pid_ at -1; the parent's ends are still kept, but started() is false.
    if (posix_spawn(&pid_, exe, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Closing the child's ends here means the child's exit gives end of output on from_child_, and
  // to_child_ alone keeps the child's input open.
  close(input[1]);
  close(report[1]);
  to_child_ = input[0];
  from_child_ = report[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  // A child still running kWaitLimit after its input closed is killed and reaped, leaving no
  // zombie.
  if (pid_ > 0 && !WaitExit(kWaitLimit)) Kill();
  if (from_child_ >= 0) close(from_child_);
}

bool ChildProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  // With MSG_NOSIGNAL a child that has gone gives an error instead of SIGPIPE; a short send also
  // returns false.
  return to_child_ >= 0 && send(to_child_, text.data(), text.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(text.size());
}

bool ChildProcess::ReadLine(std::string* line) {
  const auto deadline = Clock::now() + kWaitLimit;
  for (;;) {
    // A line already buffered is returned before reading more; the rest stays in reported_ for the
    // next call.
    const size_t end = reported_.find('\n');
    if (end != std::string::npos) {
      *line = reported_.substr(0, end);
      reported_.erase(0, end + 1);
      return true;
    }
    const int left = MillisecondsUntil(deadline);
    // The deadline covers the whole call, across any number of partial reads.
    if (left == 0 || from_child_ < 0) return false;
    pollfd fd{from_child_, POLLIN, 0};
    const int ready = poll(&fd, 1, left);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error ends the call; bytes of an unfinished last line stay buffered.
    if (n <= 0) return false;
    reported_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::WaitExit(std::chrono::seconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  // The pidfd becomes readable when the child exits, so the wait wakes at once; without one the
  // loop checks waitpid every 10 ms.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      status_ = status;
      break;
    }
    const int left = MillisecondsUntil(deadline);
    if ((reaped < 0 && errno != EINTR) || left == 0) break;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      poll(&fd, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  // Once reaped, pid_ is cleared so that Kill and the destructor never signal a process id the
  // system may reuse.
  if (status_) pid_ = -1;
  return status_;
}

std::optional<int> ChildProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
  }
  return status_;
}

std::string ChildProcess::Log() const {
  std::ifstream in(log_file_);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Only the last 6000 bytes are kept so a failure message stays short; a log that cannot be read
  // gives only the heading.
  constexpr size_t kTail = 6000;
  return "---- the child's output ----\n" +
         (all.size() > kTail ? all.substr(all.size() - kTail) : all);
}

void ChildProcess::CloseInput() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

bool EndedWell(const std::optional<int>& status) {
  // A child killed by a signal, or with no status yet, gives false.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

ParentLink::ParentLink() : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, so the state outlives the ParentLink;
  // detached, it runs until the process ends.
  std::thread([state = state_] {
    std::string pending;
    char buffer[256];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // _exit ends the process at once, without destructors or atexit handlers.
      if (n <= 0) _exit(kExitParentGone);
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->lines.push_back(pending.substr(0, end));
        }
        state->changed.notify_all();
        pending.erase(0, end + 1);
      }
    }
  }).detach();
}

bool ParentLink::WaitFor(const std::string& line) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, kWaitLimit, [&] {
    // Lines are never removed, so a line that came before this call is still found.
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
  });
}

void ParentLink::Report(const std::string& line) {
  const std::string text = line + "\n";
  // A failed or short send records a non-fatal test failure.
  EXPECT_EQ(send(kReportFd, text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

std::string ChildSetting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace ombreltest
