#pragma once

namespace ombreltest {

// Root reads and writes whatever the permission bits say, so a test of a refused permission
// proves nothing when the tests run as root (containers, CI). Such a test calls this first:
// as root it runs the current test again in a child process of the test program with the
// rights of user and group nobody (65534), and answers true once that run has been checked
// (its output comes before the parent's); the caller then returns. As any other user it
// answers false and the test goes on itself.
//   if (ombreltest::RanAsNobody()) return;
bool RanAsNobody();

}  // namespace ombreltest
