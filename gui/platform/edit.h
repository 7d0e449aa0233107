#pragma once

// A single-line edit ("Edit" in skins; password="true" masks it). On a display, a GtkEntry is
// laid over the control's text rectangle, so typing, input methods, selection and the clipboard
// are GTK's own; without one the control keeps its text itself and takes typing from the key
// messages (appending at the end), so that headless windows behave the same to their handlers.
//
// Notifications: "return" on Enter, "textchanged" when the user changed the text (never for
// SetText), "setfocus" and "killfocus" (from the paint manager). UI thread only.

#include <string>

#include "gui/platform/label.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace DuiLib {

class CEditUI : public CLabelUI {
 public:
  CEditUI();
  ~CEditUI() override;

  std::string GetText() const override;
  void SetText(const std::string& text) override;
  void SetPasswordMode(bool password);
  bool IsPasswordMode() const { return password_; }
  void SetReadOnly(bool read_only);
  bool IsReadOnly() const { return read_only_; }

  // The GTK widget that takes the typing while the window is on a display; null headless.
  GtkWidget* GetNativeWidget() const { return native_; }

  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
  void SetPos(const RECT& pos) override;
  void SetVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  bool DoEvent(const ControlEvent& event) override;
  void DoPaint(cairo_t* cr, const RECT& paint) override;

 protected:
  void PaintText(cairo_t* cr) override;

  // The native widget of this kind of edit, and its text.
  virtual GtkWidget* MakeNative();
  // What is laid over the text rectangle: the native widget itself, or a frame holding it
  // (a floating reference, as GTK makes widgets).
  virtual GtkWidget* FrameNative(GtkWidget* native) { return native; }
  virtual std::string NativeText() const;
  virtual void SetNativeText(const std::string& text);
  virtual void ApplyNativeState();
  // Typing that did not go through the native widget (headless, or synthetic key messages).
  virtual void InsertTyped(const std::string& text);
  virtual void DeleteBack();
  virtual void OnReturn();

  // The user changed the text: keep the copy and tell the window.
  void TextEdited();
  // Makes the native widget when the window has a native one; true when it exists.
  bool EnsureNative();
  // Takes the native widget away (the text stays with the control). Derived destructors call
  // it, while the widget's text is still read the derived way.
  void DestroyNative();
  void SyncNative();
  // Visible itself and through all its containers.
  bool ShownInTree() const;
  // The native text change came from the layer (SetText), not from the user.
  bool Quiet() const { return quiet_ > 0; }
  // Runs a native text change that the user did not make.
  template <typename F>
  void Quietly(F&& change) {
    ++quiet_;
    change();
    --quiet_;
  }

  GtkWidget* native_ = nullptr;
  GtkWidget* frame_ = nullptr;  // native_ or the frame around it (FrameNative)

 private:
  static int OnNativeFocusIn(GtkWidget* widget, void* event, void* self);
  static int OnNativeDraw(GtkWidget* widget, void* cr, void* self);
  static void OnNativeDestroy(GtkWidget* widget, void* self);
  void ReleaseNative(bool destroy);
  void ApplyStyle();

  bool password_ = false;
  bool read_only_ = false;
  int quiet_ = 0;
  GtkCssProvider* css_ = nullptr;
  std::string applied_css_;
};

// Inside the layer: the container over a window's client area that carries the native widgets
// of its edits (made on first use); null for a window without a native one. It asks the window
// for no room: what an edit holds never changes its window's size or minimum size.
namespace detail {
GtkWidget* NativeHost(HWND hwnd);
}  // namespace detail

}  // namespace DuiLib
