#pragma once

// The emoji picker: a small popup above the main window's emoji button with every known emoji
// as a button, twenty to a row. A chosen emoji's short name (":smile:") is appended to the
// main window's chat input and the picker closes; a press outside it closes it too. It holds
// the mouse capture from its creation on, so that such a press reaches it wherever it is.

#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CContainerUI;
}

namespace ombrelwnd {

class SelectEmojiWnd : public SkinnedWindow {
 public:
  static constexpr int kWidth = 432;
  static constexpr int kHeight = 236;

  // `x`, `y`: where the popup's top-left corner goes, screen coordinates.
  SelectEmojiWnd(const std::string& session_id, int x, int y)
      : session_id_(session_id), x_(x), y_(y) {}
  ~SelectEmojiWnd() override { DetachWindow(); }

  // The short name a button of that code point inserts: the byte-wise greatest of its names,
  // empty for a code point without one.
  static std::string ShortNameOf(int code_point);
  // Whether a press at that screen point is on the popup: strictly inside the requested
  // rectangle, so its border line counts as outside.
  bool IsInside(POINT screen) const;

 protected:
  const char* GetWindowClassName() const override { return "SelectEmojiWnd"; }
  std::string GetSkinFile() override { return "skin_select_emoji.xml"; }
  LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  bool IsEmojiButton(const DuiLib::CControlUI* control) const;
  // Closes the picker through the registry, as every way out of it does.
  static void CloseThroughRegistry();

  std::string session_id_;
  int x_ = 0;
  int y_ = 0;
  DuiLib::CContainerUI* emoji_face_ = nullptr;
};

}  // namespace ombrelwnd
