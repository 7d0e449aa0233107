/*
 * Supplies the skin folder and the shared creation step: the base builds the window, then its
 * style loses the system caption and gains clipping, and a size-4 shadow is attached.
 */
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

// The header's hex style constants are checked against the flags they stand for, so a mismatch
// fails the build.
static_assert(kDialogStyle == (WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN |
                               WS_CAPTION | WS_SYSMENU));
static_assert(kFrameStyle == (WS_OVERLAPPEDWINDOW | WS_VISIBLE));

const char kSkinFolder[] = "../Ombrel/skin";

std::string SkinnedWindow::GetSkinFolder() { return kSkinFolder; }

LRESULT SkinnedWindow::OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  // The base runs first; its result is returned unchanged after the style and shadow steps.
  const LRESULT result = WindowImplBase::OnCreate(msg, wparam, lparam, handled);
  long style = GetWindowLongW(m_hWnd, GWL_STYLE);
  style &= ~static_cast<long>(WS_CAPTION);
  style |= static_cast<long>(WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  SetWindowLongW(m_hWnd, GWL_STYLE, style);
  shadow.Create(m_hWnd);
  shadow.SetSize(4);
  shadow.SetPosition(0, 0);
  return result;
}

}  // namespace ombrelwnd
