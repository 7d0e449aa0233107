// Connectivity as GIO's network monitor sees it, checked in network namespaces of the test's
// own: one with no network at all and one with a default route, so the answer does not depend
// on the machine the tests run on.

#include "gui/platform/connectivity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kProbeVariable = "OMBREL_CONNECTIVITY_PROBE";
constexpr int kProbeConnected = 40;
constexpr int kProbeOffline = 41;
constexpr int kProbeInconsistent = 42;

// Started as the probe (below): answers through the exit code before any test runs.
[[maybe_unused]] const bool probe_answered = [] {
  if (getenv(kProbeVariable) == nullptr) return false;
  DWORD flags = 0;
  const BOOL connected = InternetGetConnectedState(&flags, 0);
  int code = kProbeInconsistent;
  if (connected && flags == INTERNET_CONNECTION_LAN) code = kProbeConnected;
  if (!connected && flags == INTERNET_CONNECTION_OFFLINE) code = kProbeOffline;
  _exit(code);
  return true;
}();

// Runs this test program as the probe inside a new network namespace prepared by `setup` (a
// shell command run there first); the probe's exit code, or -1 when no namespace could be made.
int ProbeInNamespace(const std::string& setup) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command = "unshare --net --map-root-user sh -c '" + setup + " && " +
                              kProbeVariable + "=1 exec \"$0\"' '" + self + "' 2>/dev/null";
  const int status = system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == kProbeConnected || code == kProbeOffline || code == kProbeInconsistent ? code : -1;
}

TEST(ConnectivityTest, FollowsTheRoutesOfTheMachine) {
  const int offline = ProbeInNamespace("true");
  if (offline == -1) GTEST_SKIP() << "no network namespace can be made here";
  // Only the loopback link, down, and no route: not connected.
  EXPECT_EQ(offline, kProbeOffline);
  // A default route (through loopback: nothing leaves the namespace) counts as a network.
  EXPECT_EQ(ProbeInNamespace("ip link set lo up && ip route add default dev lo"), kProbeConnected);
}

TEST(ConnectivityTest, ReservedMustBeZero) {
  DWORD flags = 0;
  EXPECT_FALSE(InternetGetConnectedState(&flags, 1));
  EXPECT_EQ(flags, INTERNET_CONNECTION_OFFLINE);
  // The flags are optional.
  const BOOL with_flags = InternetGetConnectedState(&flags, 0);
  EXPECT_EQ(InternetGetConnectedState(nullptr, 0), with_flags);
}

}  // namespace
