#include "tests/support/unprivileged.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#ifdef __SANITIZE_THREAD__
// The child runs work that starts threads of its own (HTTP workers) in a copy of a process that
// already had threads; ThreadSanitizer refuses that unless told the test means it.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace ombreltest {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

void AsNobody(const std::function<void()>& work) {
  if (geteuid() != 0) {
    work();
    return;
  }
  const bool failed_before = testing::Test::HasFailure();
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return;
  }
  if (child == 0) {
    // Groups first: after setuid the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    work();
    fflush(nullptr);
    // No destructors, handlers or later tests in the child: they are the parent's.
    _exit(testing::Test::HasFailure() && !failed_before ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run as nobody (uid " << kNobody << ") failed; its output is above"
      << (WIFEXITED(status) ? ", exit status " + std::to_string(WEXITSTATUS(status))
                            : ", ended by a signal");
}

}  // namespace ombreltest
