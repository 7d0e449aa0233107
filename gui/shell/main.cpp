// The program Ombrel. Every window runs its own modal loop nested inside the handler of the
// window before it, so the whole session is a stack of loops on this one thread; the program
// ends when the first window's loop does. The command line is not read.

#include "core/util/log.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/shadow.h"

int main() {
  // The display comes first: the shadow asks it whether the screen can show shadows.
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    ombrel::log_error("Cannot open the display");
    return 1;
  }
  // Without a compositing screen this fails and windows simply have no shadow.
  CWndShadow::Initialize();
  ombrel::log("App init");
  // The first window, the team subdomain window, is not written yet: nothing to run.
  return 0;
}
