#pragma once

// The sign-in windows' slow steps (the keyring, the account registry, opening and replacing
// the signed-in session) run here, one after another in the order given, on one thread of
// their own, so that the UI thread never waits for them. A step hands its result to a window
// by posting to the window's handle.

#include <functional>

namespace ombrelwnd {

class SignInWorker {
 public:
  // Queues task behind those queued before; the thread starts on first use. Any thread.
  static void Run(std::function<void()> task);
  // Runs what is queued, then stops and joins the thread; a later Run starts it again. Not on
  // the worker itself.
  static void Finish();
};

}  // namespace ombrelwnd
