#pragma once

#include <functional>

namespace ombreltest {

// Root reads and writes whatever the permission bits say, so a test of a refused permission
// proves nothing when the tests run as root (containers, CI). Such a test runs the part that
// must be refused through this: as root, the calling thread takes the file rights of user and
// group nobody (65534, no other groups) while `work` runs, then root's again. Only that
// thread's: what `work` must be refused has to happen on it (the core's threads keep root's;
// one it starts would keep nobody's, which fails the test: start such threads before).
// No child process: a copy of a process with threads could wait for ever on a lock one of
// them held. As any other user, `work` simply runs.
// What work touches must be reachable by nobody (a test's own folder is made mode 0700).
void AsNobody(const std::function<void()>& work);

}  // namespace ombreltest
