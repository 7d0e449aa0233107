#include "tests/support/unprivileged.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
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

// Root's file rights and groups again for the calling thread when it goes, however `work` ended.
class RootAgain {
 public:
  RootAgain(long uid, long gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)) {}
  ~RootAgain() {
    // Its capabilities first, which changing the groups needs.
    syscall(SYS_setfsuid, uid_);
    syscall(SYS_setfsgid, gid_);
    syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  RootAgain(const RootAgain&) = delete;
  RootAgain& operator=(const RootAgain&) = delete;

 private:
  long uid_, gid_;
  std::vector<gid_t> groups_;
};

// The threads of this process whose file rights are nobody's.
size_t ThreadsAsNobody() {
  size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // "Uid:" then the real, effective, saved and file-system ids.
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      long real = 0, effective = 0, saved = 0, fs = 0;
      if (ids >> real >> effective >> saved >> fs && fs == static_cast<long>(kNobody)) ++count;
      break;
    }
  }
  return count;
}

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
  {
    const long old_gid = syscall(SYS_setfsgid, kNobody);
    const long old_uid = syscall(SYS_setfsuid, kNobody);
    RootAgain root_again(old_uid, old_gid, groups);
    const bool dropped = syscall(SYS_setgroups, 0, nullptr) == 0 &&
                         syscall(SYS_setfsuid, -1) == static_cast<long>(kNobody) &&
                         syscall(SYS_setfsgid, -1) == static_cast<long>(kNobody);
    if (dropped) {
      work();
    } else {
      ADD_FAILURE() << "cannot take the rights of user and group nobody (" << kNobody << ")";
    }
  }
  // A thread started meanwhile took the rights it was started with, and keeps them.
  EXPECT_EQ(ThreadsAsNobody(), 0u)
      << "a thread started while running as nobody keeps nobody's rights; start it before";
}

}  // namespace ombreltest
