#pragma once

// A skinned window for the layer's tests: the program's window pattern (skin, the shared
// creation step with its shadow) with hooks, and a record of what reached it. Its skins come
// from the source tree.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/platform/shadow.h"
#include "gui/platform/window_impl_base.h"
#include "gui/shell/image_service.h"
#include "gui/shell/skinned_window.h"
#include "gui_test_support.h"

namespace guitest {

struct Seen {
  std::string type;
  std::string sender;
  WPARAM wparam = 0;
};

class TestWindow : public ombrelwnd::SkinnedWindow {
 public:
  explicit TestWindow(std::string skin_file = "skin_test_wnd.xml",
                      std::string class_name = "LayerTestWnd")
      : skin_file_(std::move(skin_file)), class_name_(std::move(class_name)) {}
  ~TestWindow() override { DetachWindow(); }

  // Creates the window the way the program's dialogs are created.
  HWND CreateDialog(const std::string& title, HWND owner = nullptr) {
    return Create(owner, title, ombrelwnd::kDialogStyle, ombrelwnd::kWindowExStyle);
  }

  template <typename T = DuiLib::CControlUI>
  T* Find(const std::string& name) {
    return dynamic_cast<T*>(m_PaintManager.FindControl(name));
  }

  // Presses and releases the left button over the control's centre (or at a point).
  void Click(const std::string& name, bool right = false) {
    const RECT pos = Find(name)->GetPos();
    ClickAt(POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2}, right);
  }
  void ClickAt(POINT point, bool right = false) {
    const LPARAM where = MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y));
    ::SendMessageW(m_hWnd, WM_MOUSEMOVE, 0, where);
    ::SendMessageW(m_hWnd, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, 0, where);
    ::SendMessageW(m_hWnd, right ? WM_RBUTTONUP : WM_LBUTTONUP, 0, where);
  }

  bool Saw(const std::string& type, const std::string& sender) const {
    for (const Seen& seen : notifications) {
      if (seen.type == type && seen.sender == sender) return true;
    }
    return false;
  }
  int Count(UINT msg) const {
    int n = 0;
    for (UINT m : messages) n += m == msg ? 1 : 0;
    return n;
  }

  std::vector<Seen> notifications;
  std::vector<UINT> messages;
  int final_messages = 0;
  bool init_window_ran = false;
  // Runs before the base for every message; return true to consume it with `*result`.
  std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)> on_message;
  std::function<void(DuiLib::TNotifyUI&)> on_notify;
  // The image messages the window applies, as the program's windows apply theirs.
  std::vector<UINT> image_messages;

 protected:
  const char* GetWindowClassName() const override { return class_name_.c_str(); }
  std::string GetSkinFolder() override { return ProgramSkinFolder(); }
  std::string GetSkinFile() override { return skin_file_; }

  void InitWindow() override { init_window_ran = true; }

  void Notify(DuiLib::TNotifyUI& msg) override {
    notifications.push_back(
        Seen{msg.sType, msg.pSender != nullptr ? msg.pSender->GetName() : "", msg.wParam});
    if (on_notify) on_notify(msg);
    WindowImplBase::Notify(msg);
  }

  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override {
    messages.push_back(msg);
    LRESULT result = 0;
    if (on_message && on_message(msg, wparam, lparam, &result)) return result;
    if (std::find(image_messages.begin(), image_messages.end(), msg) != image_messages.end()) {
      ombrelwnd::ApplyImageLoaded(m_hWnd, msg, lparam);
      return 0;
    }
    return WindowImplBase::HandleMessage(msg, wparam, lparam);
  }

  void OnFinalMessage(HWND hwnd) override {
    ++final_messages;
    WindowImplBase::OnFinalMessage(hwnd);
  }

 private:
  std::string skin_file_;
  std::string class_name_;
};

}  // namespace guitest
