#pragma once

// The whole program: every window runs its own modal loop nested inside the handler of the
// window before it, so a session is a stack of loops on the calling thread, which becomes the
// UI thread. The program, the demo and the window tests all start here.

namespace ombrelwnd {

// Opens the display, then runs the team subdomain window until it (and everything nested in
// it) has ended, and ends the session signed in meanwhile: no thread of the core is left when
// it returns. 0 when the program ran, 1 when there is no display.
int RunProgram();

}  // namespace ombrelwnd
