#pragma once

#include <chrono>
#include <thread>

#include "tests/support/calls.h"

namespace ombreltest {

// Waits until check() holds, asking again while it does not. For what the XMPP client's
// thread settles in the cache right after a send callback, which tells no one when done.
template <class Check>
bool Settles(Check check, std::chrono::seconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ombreltest
