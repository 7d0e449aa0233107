#pragma once

// A second process for the tests that need one (the session and the XMPP client are
// process-wide; a run that is killed): the test program run again as one DISABLED_ test, with
// settings in its environment. The parent writes lines to its standard input and reads the
// lines it reports on descriptor kReportFd; the child's output goes to a file. A child ends at
// once when its input closes, so it never outlives its parent.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombreltest {

constexpr int kReportFd = 3;
// A child's exit status when its parent went away.
constexpr int kExitParentGone = 70;

// The parent's handle on the child.
class ChildProcess {
 public:
  // Runs the test (a full gtest name) in a new process of this program. Its environment is
  // this one's without the settings meant for this process alone (GTEST_*, and every name in
  // env), plus env.
  ChildProcess(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& log_file);
  // Closes the child's input, which ends it; killed when it does not end within the limit.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool Send(const std::string& line);
  // The next line the child reported; false at its end of output or when none came within
  // the limit.
  bool ReadLine(std::string* line);
  // The child's wait status once it has ended; nothing when it does not end within the limit.
  std::optional<int> WaitExit(std::chrono::seconds limit);
  // Ends the child with SIGKILL, as a crash or the system would, and waits for it; its wait
  // status.
  std::optional<int> Kill();
  // The end of the child's output, for a failure message.
  std::string Log() const;

 private:
  void CloseInput();

  std::string log_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string reported_;
};

// True for a child that exited with status 0.
bool EndedWell(const std::optional<int>& status);

// The child's side: lines on standard input, reports on kReportFd. A thread of its own reads
// the input; when the input closes (the parent has finished or died) the process ends at once
// with kExitParentGone.
class ParentLink {
 public:
  ParentLink();
  // Until the parent has sent the line (bounded).
  bool WaitFor(const std::string& line);
  static void Report(const std::string& line);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

// The value of a setting in the environment, "" when it is not set.
std::string ChildSetting(const char* name);

}  // namespace ombreltest
