/*
 * A multi-line edit control: when a native widget exists, a GtkTextView inside a scrolled window
 * that scrolls only vertically holds the text; otherwise the editing calls fall back to CEditUI.
 * Buffer "changed" signals reach TextEdited unless Quiet() is true, and AppendText edits through
 * Quietly. The caret is kept in view in two steps: ScrollToCaret moves the vertical adjustment at
 * once, and ScrollToCaretSoon repeats that from a single low-priority idle source once GTK has
 * laid the text out. Native Enter presses are swallowed, and right-button presses become
 * "richedit_click" notifications through SendClick.
 */
#include "gui/platform/rich_edit.h"

#include <gtk/gtk.h>

#include "gui/platform/paint_manager.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

GtkTextBuffer* Buffer(GtkWidget* view) { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)); }

GtkClipboard* Clipboard(GtkWidget* view) {
  return gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD);
}

}  // namespace

CRichEditUI::CRichEditUI() {
  text_style_ = kTextWordBreak;  // headless drawing: lines from the top, wrapped
}

CRichEditUI::~CRichEditUI() {
  // The idle callback holds a raw `this`, so it is removed before the object goes away.
  if (scroll_source_ != 0) g_source_remove(scroll_source_);
  DestroyNative();
}

// When native, the buffer is changed quietly, the caret moves to the end and the view scrolls now
// and after layout; text_ is extended in both the native and the headless case.
void CRichEditUI::AppendText(const std::string& text, bool) {
  if (native_ != nullptr) {
    Quietly([&] {
      GtkTextBuffer* buffer = Buffer(native_);
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_insert(buffer, &end, text.c_str(), static_cast<int>(text.size()));
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_place_cursor(buffer, &end);
    });
    ScrollToCaret();
    ScrollToCaretSoon();
  }
  CLabelUI::SetText(text_ + text);
}

void CRichEditUI::Copy() {
  if (native_ != nullptr) gtk_text_buffer_copy_clipboard(Buffer(native_), Clipboard(native_));
}

void CRichEditUI::Cut() {
  if (native_ != nullptr && !IsReadOnly()) {
    // Read-only controls refuse the cut; TRUE makes the buffer's default editable for the
    // deletion.
    gtk_text_buffer_cut_clipboard(Buffer(native_), Clipboard(native_), TRUE);
  }
}

void CRichEditUI::Paste() {
  // The text arrives when the clipboard's owner answers; it is reported as "textchanged".
  if (native_ != nullptr && !IsReadOnly()) {
    // A null location pastes at the cursor.
    gtk_text_buffer_paste_clipboard(Buffer(native_), Clipboard(native_), nullptr, TRUE);
  }
}

// With no manager there is no one to notify; point is in client coordinates.
void CRichEditUI::SendClick(POINT point) {
  if (manager_ == nullptr) return;
  TNotifyUI msg;
  msg.sType = "richedit_click";
  msg.pSender = this;
  msg.ptMouse = point;
  manager_->SendNotify(msg);
}

bool CRichEditUI::DoEvent(const ControlEvent& event) {
  // A right press is consumed even when disabled, so CEditUI never handles it; only an enabled
  // control notifies.
  if (event.type == UiEvent::kRButtonDown) {
    if (enabled_) SendClick(event.point);
    return true;
  }
  return CEditUI::DoEvent(event);
}

void CRichEditUI::OnReturn() {
  // GetKeyState is negative while Shift is held down; a read-only control then does nothing and
  // does not raise "return".
  if (GetKeyState(static_cast<int>(VK_SHIFT)) < 0) {
    if (!IsReadOnly()) InsertTyped("\n");
    return;
  }
  CEditUI::OnReturn();
}

GtkWidget* CRichEditUI::MakeNative() {
  GtkWidget* view = gtk_text_view_new();
  // Wrapping keeps lines within the width, which FrameNative never scrolls horizontally; refusing
  // Tab leaves that key to the window.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnNativeKey), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnNativeButton), this);
  // The swapped connection passes the control as the first argument.
  g_signal_connect_swapped(Buffer(view), "changed",
                           G_CALLBACK(+[](CRichEditUI* self, GtkTextBuffer*) {
                             if (self->Quiet()) return;
                             self->TextEdited();
                             self->ScrollToCaretSoon();
                           }),
                           this);
  // A paste lands asynchronously, and paste-done fires once the text is in the buffer, so the
  // scroll happens then.
  g_signal_connect_swapped(Buffer(view), "paste-done",
                           G_CALLBACK(+[](CRichEditUI* self, GtkClipboard*, GtkTextBuffer*) {
                             self->ScrollToCaret();
                             self->ScrollToCaretSoon();
                           }),
                           this);
  return view;
}

GtkWidget* CRichEditUI::FrameNative(GtkWidget* native) {
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(scrolled), native);
  return scrolled;
}

// Picks the smallest vertical scroll that shows the caret's line whole: a caret above the view
// aligns to its top, a caret below aligns to its bottom. With the view at y 100 and 200 high and
// the caret at y 320 and 16 high, top becomes 336 - 200 = 136.
void CRichEditUI::ScrollToCaret() {
  if (native_ == nullptr) return;
  GtkTextView* view = GTK_TEXT_VIEW(native_);
  GtkTextBuffer* buffer = Buffer(native_);
  GtkTextIter caret;
  gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
  GdkRectangle at;
  GdkRectangle shown;
  gtk_text_view_get_iter_location(view, &caret, &at);
  gtk_text_view_get_visible_rect(view, &shown);
  // Before the view has a height there is nothing to scroll.
  if (shown.height <= 0) return;
  double top = shown.y;
  if (at.y < shown.y) {
    top = at.y;
  } else if (at.y + at.height > shown.y + shown.height) {
    top = at.y + at.height - shown.height;
  } else {
    return;
  }
  // GTK's own scrolling stops at the height of the lines it has laid out so far, short of a
  // caret on lines just added: the caret's line is room enough.
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  // Raising upper first keeps set_value from clamping top to the height laid out so far.
  if (gtk_adjustment_get_upper(adjustment) < top + shown.height) {
    gtk_adjustment_set_upper(adjustment, top + shown.height);
  }
  gtk_adjustment_set_value(adjustment, top);
}

void CRichEditUI::ScrollToCaretSoon() {
  // Once GTK has laid out what changed (its idle work comes first), the caret's place is sure.
  if (scroll_source_ != 0 || native_ == nullptr) return;
  // At most one source is pending, thanks to the check above; the callback zeroes the id before
  // scrolling, so a later change can queue another.
  scroll_source_ = g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<CRichEditUI*>(data);
        self->scroll_source_ = 0;
        self->ScrollToCaret();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::string CRichEditUI::NativeText() const {
  GtkTextBuffer* buffer = Buffer(native_);
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // FALSE leaves out text that is hidden by tags.
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void CRichEditUI::SetNativeText(const std::string& text) {
  // set_text emits "changed", which reaches TextEdited unless the change is made quietly.
  gtk_text_buffer_set_text(Buffer(native_), text.c_str(), static_cast<int>(text.size()));
}

void CRichEditUI::ApplyNativeState() {
  // Editability follows read-only and sensitivity follows enabled, so the native widget matches
  // the control's state.
  gtk_text_view_set_editable(GTK_TEXT_VIEW(native_), IsReadOnly() ? FALSE : TRUE);
  gtk_widget_set_sensitive(native_, enabled_ ? TRUE : FALSE);
}

void CRichEditUI::InsertTyped(const std::string& text) {
  if (native_ != nullptr) {
    // Scrolls only at once; changes made through the buffer also queue the idle scroll from the
    // changed handler.
    gtk_text_buffer_insert_at_cursor(Buffer(native_), text.c_str(), static_cast<int>(text.size()));
    ScrollToCaret();
    return;
  }
  CEditUI::InsertTyped(text);
}

void CRichEditUI::DeleteBack() {
  if (native_ != nullptr) {
    GtkTextBuffer* buffer = Buffer(native_);
    GtkTextIter caret;
    gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
    // Removes what lies before the caret as the Backspace key would, honouring non-editable text.
    gtk_text_buffer_backspace(buffer, &caret, TRUE, TRUE);
    return;
  }
  CEditUI::DeleteBack();
}

int CRichEditUI::OnNativeKey(GtkWidget*, void* data, void*) {
  // Enter is the layer's (the window saw it as WM_KEYDOWN already): never a native newline.
  const auto* event = static_cast<GdkEventKey*>(data);
  // TRUE stops GTK's handling of every Enter key; all other keys go on to the view.
  return event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                 event->keyval == GDK_KEY_ISO_Enter
             ? TRUE
             : FALSE;
}

int CRichEditUI::OnNativeButton(GtkWidget*, void* data, void* self_data) {
  const auto* event = static_cast<GdkEventButton*>(data);
  auto* self = static_cast<CRichEditUI*>(self_data);
  // Only a single press of button 3 is taken; TRUE is returned for it even when nothing is sent,
  // which keeps the native context menu from opening.
  if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
  if (self->manager_ == nullptr || !self->enabled_) return TRUE;
  // Root coordinates are converted to client coordinates of the paint window, the same space
  // DoEvent passes on.
  POINT point{static_cast<long>(event->x_root), static_cast<long>(event->y_root)};
  ScreenToClient(self->manager_->GetPaintWindow(), &point);
  self->SendClick(point);
  return TRUE;
}

}  // namespace DuiLib
