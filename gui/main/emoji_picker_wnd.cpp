#include "gui/main/emoji_picker_wnd.h"

#include <cctype>
#include <string>

#include "gui/main/emoji_tables.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/window_manager.h"

namespace ombrelwnd {
namespace {

constexpr int kPerRow = 20;
constexpr int kButtonSize = 20;
constexpr int kRowHeight = 22;

// A button's name is its code point in decimal; leading digits only, 0 without any.
int CodeOfName(const std::string& name) {
  int code = 0;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || code > 0x10FFFF) break;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

std::string SelectEmojiWnd::ShortNameOf(int code_point) {
  // The table runs in key order: the last match is the greatest name.
  std::string found;
  for (const auto& [name, code] : EmojiCodeByName()) {
    if (code == code_point) found = name;
  }
  return found;
}

bool SelectEmojiWnd::IsInside(POINT screen) const {
  return x_ < screen.x && screen.x < x_ + kWidth && y_ < screen.y && screen.y < y_ + kHeight;
}

LRESULT SelectEmojiWnd::OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  const LRESULT result = SkinnedWindow::OnCreate(msg, wparam, lparam, handled);
  SetWindowPos(m_hWnd, nullptr, x_, y_, kWidth, kHeight, SWP_FRAMECHANGED);
  // A press anywhere, also over another window, must reach the picker to close it.
  SetCapture(m_hWnd);
  return result;
}

void SelectEmojiWnd::InitWindow() {
  emoji_face_ = dynamic_cast<DuiLib::CContainerUI*>(m_PaintManager.FindControl("emoji_face"));
  if (emoji_face_ == nullptr) return;
  DuiLib::CHorizontalLayoutUI* row = nullptr;
  for (const auto& [code, image] : EmojiImageByCode()) {
    if (row == nullptr) {
      row = new DuiLib::CHorizontalLayoutUI;
      row->SetFixedWidth(kWidth);
      row->SetFixedHeight(kRowHeight);
    }
    auto* button = new DuiLib::CButtonUI;
    button->SetNormalImage(EmojiImagePath(image));
    button->SetBorderRound(SIZE{3, 3});
    button->SetPadding(RECT{1, 1, 0, 1});
    button->SetFixedWidth(kButtonSize);
    button->SetFixedHeight(kButtonSize);
    button->SetHotBkColor(0xFFEAF8F6);
    button->SetPushedBkColor(0xFFD5F3EF);
    button->SetName(std::to_string(code));
    row->Add(button);
    if (row->GetCount() == kPerRow) {
      emoji_face_->Add(row);
      row = nullptr;
    }
  }
  if (row != nullptr) emoji_face_->Add(row);
}

bool SelectEmojiWnd::IsEmojiButton(const DuiLib::CControlUI* control) const {
  const DuiLib::CControlUI* row = control != nullptr ? control->GetParent() : nullptr;
  return emoji_face_ != nullptr && row != nullptr && row->GetParent() == emoji_face_;
}

void SelectEmojiWnd::CloseThroughRegistry() {
  WindowManager::CloseSlot(WindowManager::Instance()->select_emoji_wnd);
}

void SelectEmojiWnd::Notify(DuiLib::TNotifyUI& msg) {
  // Only a choice closes the picker: a click elsewhere on it (its scroll bar, the gaps of the
  // grid) is still choosing.
  if (msg.sType == "click" && IsEmojiButton(msg.pSender)) {
    const std::string name = ShortNameOf(CodeOfName(msg.pSender->GetName()));
    CloseThroughRegistry();
    DuiLib::CRichEditUI* input = MainChatInput();
    if (input != nullptr && !name.empty()) input->AppendText(name, false);
  }
  SkinnedWindow::Notify(msg);
}

LRESULT SelectEmojiWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
    // Where the press was, from the press itself: with the capture it may lie outside.
    POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    ClientToScreen(m_hWnd, &point);
    if (!IsInside(point)) CloseThroughRegistry();
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void SelectEmojiWnd::OnFinalMessage(HWND) {
  WindowManager* registry = WindowManager::Instance();
  if (registry->select_emoji_wnd == this) registry->select_emoji_wnd = nullptr;
}

}  // namespace ombrelwnd
