#pragma once

// What every window of the program shares: its content comes from a skin in the skin folder
// beside the program's own folder, it has no system caption (the skin draws the title bar), and
// it carries a drop shadow of size 4 right under it. Windows derive from SkinnedWindow, name
// their class and skin file, and are created with one of the two styles.

#include <string>

#include "gui/platform/shadow.h"
#include "gui/platform/window_impl_base.h"

namespace ombrelwnd {

// WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU
constexpr DWORD kDialogStyle = 0x96C80000;
// WS_OVERLAPPEDWINDOW | WS_VISIBLE
constexpr DWORD kFrameStyle = 0x10CF0000;
constexpr DWORD kWindowExStyle = WS_EX_WINDOWEDGE;

// Relative to the program's own folder.
extern const char kSkinFolder[];

class SkinnedWindow : public DuiLib::WindowImplBase {
 protected:
  std::string GetSkinFolder() override;
  // The shared creation step: the base's (skin, InitWindow), then the caption style off and the
  // clip styles on, then the shadow with size 4 and no offset.
  LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;

  CWndShadow shadow;
};

}  // namespace ombrelwnd
