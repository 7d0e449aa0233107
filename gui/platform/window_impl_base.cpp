/*
 * Builds skin-driven windows on CWindowWnd. WM_CREATE resolves the skin folder, builds the skin
 * file into the paint manager, sizes a window created without a size and calls InitWindow; a
 * failed build makes creation fail. Later messages go to the paint manager first and reach
 * CWindowWnd's default only when it does not consume them and its alive token is still set. Clicks
 * on close_btn and min_btn close or minimise the window, and the final message removes the window
 * as a notifier.
 */
#include "gui/platform/window_impl_base.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "gui/platform/dialog_builder.h"

namespace DuiLib {

std::string ProgramFolder() {
  std::error_code error;
  // Reads the /proc/self/exe link; any failure gives an empty string.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  return program.parent_path().string();
}

WindowImplBase::WindowImplBase() = default;

WindowImplBase::~WindowImplBase() {
  // The window goes before the paint manager and its controls do.
  DetachWindow();
}

void WindowImplBase::InitWindow() {}

void WindowImplBase::Notify(TNotifyUI& msg) {
  if (msg.sType == "click") OnClick(msg);
}

void WindowImplBase::OnClick(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "close_btn") {
    Close(IDCANCEL);
  } else if (name == "min_btn") {
    ::ShowWindow(m_hWnd, SW_SHOWMINIMIZED);
  }
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = 1;
  m_PaintManager.Init(m_hWnd);
  std::string folder = GetSkinFolder();
  // Relative folders are resolved against the program's folder: "skin/" with the program in
  // /opt/app/bin gives "/opt/app/bin/skin/", and the loop below strips the slash.
  if (!folder.empty() && folder.front() != '/') {
    folder = (std::filesystem::path(ProgramFolder()) / folder).lexically_normal().string();
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  m_PaintManager.SetResourcePath(folder);
  CDialogBuilder builder;
  CControlUI* root = builder.Create(GetSkinFile(), &m_PaintManager);
  if (root == nullptr) {
    std::fprintf(stderr, "Ombrel: window %s: %s\n", GetWindowClassName(),
                 builder.GetError().c_str());
    // Returning -1 makes Create tear the window down.
    return -1;
  }
  m_PaintManager.AttachDialog(root);
  m_PaintManager.AddNotifier(this);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  const SIZE size = m_PaintManager.GetInitSize();
  // Resized only when created without a size and when the skin gives a positive one.
  if ((client.right <= 0 || client.bottom <= 0) && size.cx > 0 && size.cy > 0) {
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, size.cx, size.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  InitWindow();
  return 0;
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CREATE) {
    BOOL handled = 0;
    const LRESULT result = OnCreate(msg, wparam, lparam, handled);
    if (handled) return result;
  }
  // Taken before dispatch so that, if the token reads false afterwards, the default handling is
  // skipped.
  const std::shared_ptr<const bool> alive = m_PaintManager.AliveToken();
  LRESULT result = 0;
  if (m_PaintManager.MessageHandler(msg, wparam, lparam, result)) return result;
  if (!*alive) return 0;
  return CWindowWnd::HandleMessage(msg, wparam, lparam);
}

void WindowImplBase::OnFinalMessage(HWND) { m_PaintManager.RemoveNotifier(this); }

}  // namespace DuiLib
