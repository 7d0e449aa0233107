#pragma once

// Showing that nothing more was posted, with a marker rather than a pause.

#include <memory>

#include "gui/platform/message_loop.h"
#include "gui_test_support.h"

namespace guitest {

// Runs the UI thread's loop until everything posted before this call has been delivered or
// dropped: the queue is first in, first out, so a task posted now to a live window runs after
// it. False when the window has gone or the marker never ran.
inline bool DrainPosted(HWND live_window) {
  // Shared: a marker that did not run in time may still run after this returns.
  const auto reached = std::make_shared<bool>(false);
  return DuiLib::PostTask(live_window, [reached] { *reached = true; }) &&
         PumpUntil([reached] { return *reached; });
}

}  // namespace guitest
