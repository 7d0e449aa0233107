#include "gui/shell/window_manager.h"

#include "gui/main/main_wnd.h"
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

WindowManager* WindowManager::Instance() {
  static WindowManager* const instance = new WindowManager();
  return instance;
}

void WindowManager::ShowMainWnd() {
  if (main_wnd != nullptr) return;
  MainWnd window;
  main_wnd = &window;
  window.Create(nullptr, "Ombrel", kFrameStyle, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                CW_USEDEFAULT, CW_USEDEFAULT);
  window.CenterWindow();
  window.ShowModal();
  // The window clears the slot itself once its native window has gone; a window that never
  // came up (no skin) has no native window to do so.
  if (main_wnd == &window) main_wnd = nullptr;
}

void WindowManager::CloseAllWindows() {
  if (main_wnd != nullptr) {
    main_wnd->Close(IDOK);
    main_wnd = nullptr;
  }
}

}  // namespace ombrelwnd
