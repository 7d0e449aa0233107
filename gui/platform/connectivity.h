#pragma once

// Whether the machine has a network that reaches beyond itself, as GIO's network monitor sees
// it (netlink routes, or NetworkManager where it runs). A machine with only loopback, or only
// local links without a default route, is not connected. Any thread.

#include "gui/platform/win_types.h"

constexpr DWORD INTERNET_CONNECTION_LAN = 0x02;
constexpr DWORD INTERNET_CONNECTION_OFFLINE = 0x20;

// TRUE when connected. `flags` (may be null) receives INTERNET_CONNECTION_LAN when connected,
// INTERNET_CONNECTION_OFFLINE when not. `reserved` must be 0.
BOOL InternetGetConnectedState(DWORD* flags, DWORD reserved);
