#include "tests/support/unprivileged.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#ifdef __SANITIZE_THREAD__
// Some tests fork a child that starts threads of its own (a chat server's) in a copy of a
// process that already had threads; ThreadSanitizer refuses that unless told the test means it.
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
  // The calling thread's own identity, through the system calls themselves: the C library's
  // calls would change every thread's.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) {
    ADD_FAILURE() << "cannot read the groups: " << strerror(errno);
    return;
  }
  const long old_gid = syscall(SYS_setfsgid, kNobody);
  const long old_uid = syscall(SYS_setfsuid, kNobody);
  const bool dropped = syscall(SYS_setgroups, 0, nullptr) == 0 &&
                       syscall(SYS_setfsuid, -1) == static_cast<long>(kNobody) &&
                       syscall(SYS_setfsgid, -1) == static_cast<long>(kNobody);
  if (dropped) {
    work();
  } else {
    ADD_FAILURE() << "cannot take the rights of user and group nobody (" << kNobody << ")";
  }
  // Back to root's: its capabilities first, which changing the groups needs.
  syscall(SYS_setfsuid, old_uid);
  syscall(SYS_setfsgid, old_gid);
  syscall(SYS_setgroups, groups.size(), groups.data());
}

}  // namespace ombreltest
