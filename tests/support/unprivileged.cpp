#include "tests/support/unprivileged.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombreltest {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

bool RanAsNobody() {
  if (geteuid() != 0) return false;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "RanAsNobody belongs inside a test";
    return true;
  }
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find the test program: " << strerror(errno);
    return true;
  }
  program[length] = '\0';
  // Everything the child needs is made before fork: the parent may have other threads.
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<char*> argv = {program, filter.data(), nullptr};

  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return true;
  }
  if (child == 0) {
    // Groups first: after setuid the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed when run as nobody (uid " << kNobody << "); its output is above"
      << (WIFEXITED(status) ? ", exit status " + std::to_string(WEXITSTATUS(status))
                            : ", ended by a signal");
  return true;
}

}  // namespace ombreltest
