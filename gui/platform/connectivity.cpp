#include "gui/platform/connectivity.h"

#include <gio/gio.h>

#include <atomic>

#include "gui/platform/test_hooks.h"

namespace {

// Tests' answer: -1 none (ask GIO), 0 offline, 1 connected.
std::atomic<int> test_answer{-1};

}  // namespace

void DuiLib::testhooks::SetConnectivityAnswer(std::optional<bool> connected) {
  test_answer.store(connected.has_value() ? (*connected ? 1 : 0) : -1);
}

BOOL InternetGetConnectedState(DWORD* flags, DWORD reserved) {
  if (flags != nullptr) *flags = INTERNET_CONNECTION_OFFLINE;
  if (reserved != 0) return FALSE;
  const int answer = test_answer.load();
  if (answer == 0) return FALSE;
  if (answer < 0) {
    // The default monitor is made once per process and kept up to date by GIO itself.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    if (monitor == nullptr || !g_network_monitor_get_network_available(monitor)) return FALSE;
  }
  if (flags != nullptr) *flags = INTERNET_CONNECTION_LAN;
  return TRUE;
}
