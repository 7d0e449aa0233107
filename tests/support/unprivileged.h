#pragma once

#include <functional>

namespace ombreltest {

// Root reads and writes whatever the permission bits say, so a test of a refused permission
// proves nothing when the tests run as root (containers, CI). Such a test runs the part that
// must be refused through this: as root, in a child process forked from the test (no program
// is started again, so the test holds wherever the build lies) that drops to the rights of
// user and group nobody (65534) and runs `work` there; the child's failures are printed as
// they happen and fail the test. As any other user, `work` simply runs here.
//
// The child has only the thread that forked it: work that needs the core's HTTP workers has
// them stopped first (HttpClient::PurgeSharedClient), so that they start anew in the child.
// What work touches must be reachable by nobody (a test's own folder is made mode 0700).
void AsNobody(const std::function<void()>& work);

}  // namespace ombreltest
