#include "gui/shell/app.h"

#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/shadow.h"
#include "gui/shell/skinned_window.h"
#include "gui/signin/subdomain_wnd.h"

namespace ombrelwnd {

int RunProgram() {
  // The display comes first: the shadow asks it whether the screen can show shadows.
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    ombrel::log_error("Cannot open the display");
    return 1;
  }
  // Without a compositing screen this fails and windows simply have no shadow.
  CWndShadow::Initialize();
  ombrel::log("App init");
  // Earlier versions left the cache and the registry readable by every local user.
  ombrel::FileUtils::SharedFileUtils()->MakeProgramFoldersPrivate();
  SubdomainWnd window;
  window.Create(nullptr, "登录团队", kDialogStyle, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                CW_USEDEFAULT, CW_USEDEFAULT);
  window.CenterWindow();
  window.ShowModal();
  return 0;
}

}  // namespace ombrelwnd
