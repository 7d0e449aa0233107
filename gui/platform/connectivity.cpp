#include "gui/platform/connectivity.h"

#include <gio/gio.h>

BOOL InternetGetConnectedState(DWORD* flags, DWORD reserved) {
  if (flags != nullptr) *flags = INTERNET_CONNECTION_OFFLINE;
  if (reserved != 0) return FALSE;
  // The default monitor is made once per process and kept up to date by GIO itself.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  if (monitor == nullptr || !g_network_monitor_get_network_available(monitor)) return FALSE;
  if (flags != nullptr) *flags = INTERNET_CONNECTION_LAN;
  return TRUE;
}
