#pragma once

// The multi-line edit ("RichEdit" in skins; the chat input is one). On a display a GtkTextView
// lies over the control's text rectangle, keeps to it whatever it holds and scrolls inside it
// (the caret stays in view); headless the control keeps its text itself (see
// edit.h). Enter raises "return"; Shift+Enter puts a line break at the caret; a right click
// raises "richedit_click" with the pointer in the notification's ptMouse (client coordinates),
// and the native context menu is not shown: the window shows its own. UI thread only.

#include <string>

#include "gui/platform/edit.h"

namespace DuiLib {

class CRichEditUI : public CEditUI {
 public:
  CRichEditUI();
  ~CRichEditUI() override;

  // Adds `text` at the end (the caret moves there); not reported as "textchanged". The undo
  // flag is accepted for the callers' sake: the native widget keeps no undo history.
  void AppendText(const std::string& text, bool can_undo = false);
  // The clipboard, with the native widget's selection; nothing happens headless.
  void Copy();
  void Cut();
  void Paste();

  bool DoEvent(const ControlEvent& event) override;

 protected:
  GtkWidget* MakeNative() override;
  GtkWidget* FrameNative(GtkWidget* native) override;
  std::string NativeText() const override;
  void SetNativeText(const std::string& text) override;
  void ApplyNativeState() override;
  void InsertTyped(const std::string& text) override;
  void DeleteBack() override;
  void OnReturn() override;

 private:
  static int OnNativeKey(GtkWidget* widget, void* event, void* self);
  static int OnNativeButton(GtkWidget* widget, void* event, void* self);
  void SendClick(POINT point);
  // Brings the caret's line into view, now and once more when GTK has laid the text out.
  void ScrollToCaret();
  void ScrollToCaretSoon();

  unsigned scroll_source_ = 0;
};

}  // namespace DuiLib
