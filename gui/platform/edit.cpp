/*
 * Lays a GTK widget over the control's text rectangle while the window has a native toplevel, and
 * otherwise keeps the text in text_ itself. EnsureNative makes the widget lazily: on the first
 * SyncNative (from SetPos or SetVisible) or on focus. It puts the widget into the window's
 * NativeHost container and wires its focus, draw and destroy signals. ReleaseNative copies the
 * widget's text back into text_ before dropping it, so GetText reads the widget while it lives and
 * text_ afterwards. Text set by code runs inside Quietly, so only user edits reach TextEdited, and
 * key events apply typing here only when the widget did not see them.
 */
#include "gui/platform/edit.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "gui/platform/attributes.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/render.h"
#include "gui/platform/shadow.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

constexpr const char* kMask = "\u25CF";  // what a password edit shows for each character

// Counts characters, not bytes, so each UTF-8 character becomes one mask whatever its length; "aé"
// (three bytes) gives two masks.
std::string Masked(const std::string& text) {
  std::string out;
  const glong count = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  for (glong i = 0; i < count; ++i) out += kMask;
  return out;
}

// A colour as CSS, from 0xAARRGGBB.
std::string CssColour(DWORD argb) {
  char text[64];
  // Channels are taken by shifting and alpha is scaled to 0..1 with three decimals; 0x80FF0000
  // gives rgba(255,0,0,0.502).
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", (argb >> 16) & 0xFFu, (argb >> 8) & 0xFFu,
                argb & 0xFFu, static_cast<double>((argb >> 24) & 0xFFu) / 255.0);
  return text;
}

// Drops quotes, backslashes, semicolons and braces, so the family name pasted between quotes in
// ApplyStyle cannot end the string or the rule.
std::string CssFamily(const std::string& family) {
  std::string out;
  for (char c : family) {
    if (c != '"' && c != '\\' && c != ';' && c != '}' && c != '{') out += c;
  }
  return out;
}

// A GtkFixed that wants no size: a GTK window is never smaller than its child asks, so the
// extent of the edits (a text view as tall as its lines, an edit placed far out in an enlarged
// window) would otherwise become the window's size and minimum size.
struct NativeHostWidget {
  GtkFixed parent_instance;
};
struct NativeHostWidgetClass {
  GtkFixedClass parent_class;
};

// Registers the type on the first native_host_widget_get_type call, using the class and instance
// init functions below.
G_DEFINE_TYPE(NativeHostWidget, native_host_widget, GTK_TYPE_FIXED)

void NoSize(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }
void NoSizeFor(GtkWidget*, gint, gint* minimum, gint* natural) { *minimum = *natural = 0; }

// Replaces all four size queries of the GtkFixed, so the host reports 0 as its minimum and natural
// size in each direction, whatever its children ask.
void native_host_widget_class_init(NativeHostWidgetClass* host_class) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(host_class);
  widget_class->get_preferred_width = NoSize;
  widget_class->get_preferred_height = NoSize;
  widget_class->get_preferred_width_for_height = NoSizeFor;
  widget_class->get_preferred_height_for_width = NoSizeFor;
}

void native_host_widget_init(NativeHostWidget*) {}

}  // namespace

// An existing child of the toplevel is used only if it is a GtkFixed; any other child yields null,
// and the edits there stay headless. Without a child, a host is made and added, so later calls
// return that same one.
GtkWidget* detail::NativeHost(HWND hwnd) {
  if (hwnd == nullptr || ShadowInfo() == nullptr) return nullptr;
  GtkWidget* toplevel = ShadowInfo()->Toplevel(hwnd);
  if (toplevel == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(toplevel));
  if (child != nullptr) return GTK_IS_FIXED(child) ? child : nullptr;
  GtkWidget* fixed = GTK_WIDGET(g_object_new(native_host_widget_get_type(), nullptr));
  gtk_container_add(GTK_CONTAINER(toplevel), fixed);
  gtk_widget_show(fixed);
  return fixed;
}

CEditUI::CEditUI() = default;

// DestroyNative runs first, so the widget's handlers that hold this pointer are disconnected and
// its text is kept before the control goes.
CEditUI::~CEditUI() {
  DestroyNative();
  if (css_ != nullptr) g_object_unref(css_);
}

// With a widget its text is the live one; text_ otherwise, which ReleaseNative fills from the
// widget when it goes.
std::string CEditUI::GetText() const { return native_ != nullptr ? NativeText() : text_; }

// The widget is set quietly, so no textchanged goes out; CLabelUI::SetText then updates text_ and
// does nothing when it already matches.
void CEditUI::SetText(const std::string& text) {
  if (native_ != nullptr) Quietly([&] { SetNativeText(text); });
  CLabelUI::SetText(text);
}

// Invalidate repaints the headless masked text, which PaintText draws only when there is no
// widget.
void CEditUI::SetPasswordMode(bool password) {
  password_ = password;
  if (native_ != nullptr) ApplyNativeState();
  Invalidate();
}

void CEditUI::SetReadOnly(bool read_only) {
  read_only_ = read_only;
  if (native_ != nullptr) ApplyNativeState();
}

void CEditUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "password") {
    if (auto v = ParseBool(value)) SetPasswordMode(*v);
  } else if (name == "readonly") {
    if (auto v = ParseBool(value)) SetReadOnly(*v);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// A widget lives in one window's host, so a change of manager (or to none) destroys it; the next
// SyncNative makes it anew.
void CEditUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  if (manager != manager_) DestroyNative();
  CLabelUI::SetManager(manager, parent);
}

void CEditUI::SetPos(const RECT& pos) {
  CLabelUI::SetPos(pos);
  SyncNative();
}

void CEditUI::SetVisible(bool visible) {
  CLabelUI::SetVisible(visible);
  SyncNative();
}

void CEditUI::SetEnabled(bool enabled) {
  CLabelUI::SetEnabled(enabled);
  if (native_ != nullptr) ApplyNativeState();
}

// Walks up through the parents; any hidden one hides the edit.
bool CEditUI::ShownInTree() const {
  for (const CControlUI* c = this; c != nullptr; c = c->GetParent()) {
    if (!c->IsVisible()) return false;
  }
  return true;
}

bool CEditUI::EnsureNative() {
  if (native_ != nullptr) return true;
  // Without a manager or a native toplevel this fails and the control stays headless.
  if (manager_ == nullptr) return false;
  GtkWidget* host = detail::NativeHost(manager_->GetPaintWindow());
  if (host == nullptr) return false;
  // MakeNative and FrameNative are virtual, so derived edits supply other widgets and frames.
  native_ = MakeNative();
  // Sinks the floating reference so the control holds its own, which ReleaseNative drops whether
  // or not GTK already destroyed the widget.
  g_object_ref_sink(native_);
  frame_ = FrameNative(native_);
  // A frame distinct from the widget gets its own reference, matched by the second unref in
  // ReleaseNative.
  if (frame_ != native_) g_object_ref_sink(frame_);
  gtk_widget_set_name(native_, name_.c_str());
  g_signal_connect(native_, "focus-in-event", G_CALLBACK(OnNativeFocusIn), this);
  g_signal_connect(frame_, "draw", G_CALLBACK(OnNativeDraw), this);
  g_signal_connect(native_, "destroy", G_CALLBACK(OnNativeDestroy), this);
  // Text and state go in before the frame is placed; the position 0,0 holds until SyncNative moves
  // it.
  Quietly([&] { SetNativeText(text_); });
  ApplyNativeState();
  gtk_fixed_put(GTK_FIXED(host), frame_, 0, 0);
  return true;
}

void CEditUI::DestroyNative() { ReleaseNative(true); }

void CEditUI::ReleaseNative(bool destroy) {
  if (native_ == nullptr) return;
  // The text is read first, while NativeText can still reach the widget; the members are cleared
  // before any destroy or unref below.
  text_ = NativeText();
  GtkWidget* widget = native_;
  GtkWidget* frame = frame_;
  native_ = nullptr;
  frame_ = nullptr;
  // Cleared so that the next widget gets the style loaded again by ApplyStyle.
  applied_css_.clear();
  g_signal_handlers_disconnect_by_data(widget, this);
  if (frame != widget) g_signal_handlers_disconnect_by_data(frame, this);
  // A paste that is still waiting for the clipboard holds the text view's buffer.
  if (GTK_IS_TEXT_VIEW(widget)) {
    g_signal_handlers_disconnect_by_data(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), this);
  }
  // With destroy false GTK is already destroying the widget, and only this control's references
  // are dropped.
  if (destroy) gtk_widget_destroy(frame);
  g_object_unref(widget);
  if (frame != widget) g_object_unref(frame);
}

void CEditUI::OnNativeDestroy(GtkWidget*, void* self) {
  // The window went first and took its widgets along; the text stays with the control.
  static_cast<CEditUI*>(self)->ReleaseNative(false);
}

// Hides the frame when the edit or a container is hidden or the text rectangle is empty, e.g.
// padding wider than the control; otherwise moves it to the rectangle's top-left and asks for
// exactly its size.
void CEditUI::SyncNative() {
  if (!EnsureNative()) return;
  const RECT r = TextRect();
  const bool shown = ShownInTree() && r.right > r.left && r.bottom > r.top;
  if (!shown) {
    gtk_widget_hide(frame_);
    return;
  }
  GtkWidget* host = gtk_widget_get_parent(frame_);
  if (host != nullptr && GTK_IS_FIXED(host)) {
    gtk_fixed_move(GTK_FIXED(host), frame_, static_cast<int>(r.left), static_cast<int>(r.top));
  }
  gtk_widget_set_size_request(frame_, static_cast<int>(r.right - r.left),
                              static_cast<int>(r.bottom - r.top));
  // Styled before showing, so the widget first appears with the label's font and colour.
  ApplyStyle();
  gtk_widget_show(native_);
  gtk_widget_show(frame_);
}

// The rule strips GTK's own background, border and padding and copies the label's current colour
// and font. The provider is reloaded only when the rule differs from the last one applied, so
// calling it on each paint costs a string compare.
void CEditUI::ApplyStyle() {
  if (native_ == nullptr) return;
  const FontSpec font = manager_ != nullptr ? manager_->GetFont(font_) : FontSpec();
  std::string css = "* { background: none; border: none; box-shadow: none; outline: none; ";
  css += "padding: 0; margin: 0; min-height: 0; color: " + CssColour(CurrentTextColor()) + "; ";
  css += "font-family: \"" + CssFamily(font.family) +
         "\"; font-size: " + std::to_string(font.size) +
         "px; font-weight: " + (font.bold ? "bold" : "normal") +
         "; font-style: " + (font.italic ? "italic" : "normal") + "; }";
  if (css == applied_css_) return;
  applied_css_ = css;
  if (css_ == nullptr) css_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(native_), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* CEditUI::MakeNative() {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_has_frame(GTK_ENTRY(entry), FALSE);
  // "changed" fires for text set by code too; Quiet filters those so only user edits reach
  // TextEdited.
  g_signal_connect_swapped(entry, "changed", G_CALLBACK(+[](CEditUI* self, GtkEditable*) {
                             if (!self->Quiet()) self->TextEdited();
                           }),
                           this);
  return entry;
}

std::string CEditUI::NativeText() const {
  const char* text = gtk_entry_get_text(GTK_ENTRY(native_));
  return text != nullptr ? text : "";
}

void CEditUI::SetNativeText(const std::string& text) {
  gtk_entry_set_text(GTK_ENTRY(native_), text.c_str());
}

void CEditUI::ApplyNativeState() {
  gtk_entry_set_visibility(GTK_ENTRY(native_), password_ ? FALSE : TRUE);
  // 0x25CF is the same character as kMask, so a masked edit looks alike with and without a widget.
  if (password_) gtk_entry_set_invisible_char(GTK_ENTRY(native_), 0x25CF);
  gtk_editable_set_editable(GTK_EDITABLE(native_), read_only_ ? FALSE : TRUE);
  gtk_widget_set_sensitive(native_, enabled_ ? TRUE : FALSE);
}

// Reads back through GetText, so with a widget text_ takes the widget's text; the layout is
// dropped because the text changed.
void CEditUI::TextEdited() {
  text_ = GetText();
  ResetLayout();
  Invalidate();
  if (manager_ != nullptr) manager_->SendNotify(this, "textchanged");
}

// Headless there is no caret, so typing can only be appended to text_.
void CEditUI::InsertTyped(const std::string& text) {
  if (native_ != nullptr) {
    // At the caret, as the native widget would; its "changed" reports it.
    const int at = gtk_editable_get_position(GTK_EDITABLE(native_));
    int position = at;
    gtk_editable_insert_text(GTK_EDITABLE(native_), text.c_str(), static_cast<int>(text.size()),
                             &position);
    // insert_text moved position past the inserted text; placing the caret there lets typing go on
    // after it.
    gtk_editable_set_position(GTK_EDITABLE(native_), position);
    return;
  }
  text_ += text;
  TextEdited();
}

// Widget positions count characters, so deleting at-1..at removes one. Headless,
// g_utf8_find_prev_char finds where the last UTF-8 character starts: for "aé" (three bytes) it
// points at byte 1, and the text is cut to "a".
void CEditUI::DeleteBack() {
  if (native_ != nullptr) {
    const int at = gtk_editable_get_position(GTK_EDITABLE(native_));
    if (at > 0) gtk_editable_delete_text(GTK_EDITABLE(native_), at - 1, at);
    return;
  }
  if (text_.empty()) return;
  const char* end = text_.c_str() + text_.size();
  const char* previous = g_utf8_find_prev_char(text_.c_str(), end);
  text_.resize(previous != nullptr ? static_cast<size_t>(previous - text_.c_str()) : 0);
  TextEdited();
}

void CEditUI::OnReturn() {
  if (manager_ != nullptr) manager_->SendNotify(this, "return");
}

bool CEditUI::DoEvent(const ControlEvent& event) {
  // Real keys on a display went to the native widget already; only what it did not see (key
  // messages made by code) is applied here.
  const bool native_saw_it = native_ != nullptr && detail::DeliveringNativeInput();
  switch (event.type) {
    case UiEvent::kButtonDown:
      if (enabled_) SetFocus();
      return true;
    case UiEvent::kButtonUp:
    case UiEvent::kMouseMove: return true;
    case UiEvent::kSetFocus:
      // Focus from the layer creates the widget if needed and moves GTK focus into it.
      if (EnsureNative()) gtk_widget_grab_focus(native_);
      return true;
    case UiEvent::kKillFocus:
      if (native_ != nullptr) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(native_);
        // GTK focus is cleared only while this widget still holds it, so focus that already moved
        // to another widget is left alone.
        if (GTK_IS_WINDOW(toplevel) && gtk_window_get_focus(GTK_WINDOW(toplevel)) == native_) {
          gtk_window_set_focus(GTK_WINDOW(toplevel), nullptr);
        }
      }
      return true;
    case UiEvent::kKeyDown:
      if (!enabled_) return false;
      // Enter always sends "return", whether or not the widget saw the key.
      if (event.wparam == VK_RETURN) {
        OnReturn();
        return true;
      }
      if (event.wparam == VK_BACK && !read_only_ && !native_saw_it) DeleteBack();
      return false;
    case UiEvent::kChar: {
      if (!enabled_ || read_only_ || native_saw_it) return true;
      const auto ch = static_cast<gunichar>(event.wparam);
      // Control characters, DEL and invalid code points insert nothing; a Tab (0x09) is dropped.
      if (ch < 0x20 || ch == 0x7F || !g_unichar_validate(ch)) return true;
      // g_unichar_to_utf8 writes at most six bytes; length gives how many were used.
      char utf8[8] = {};
      const int length = g_unichar_to_utf8(ch, utf8);
      InsertTyped(std::string(utf8, static_cast<size_t>(length)));
      return true;
    }
    default: return CLabelUI::DoEvent(event);
  }
}

void CEditUI::DoPaint(cairo_t* cr, const RECT& paint) {
  // The look may have changed through the label's setters; the native widget follows it here.
  if (native_ != nullptr) ApplyStyle();
  CLabelUI::DoPaint(cr, paint);
}

void CEditUI::PaintText(cairo_t* cr) {
  // With a widget GTK draws the text, so the label draws nothing here.
  if (native_ != nullptr || text_.empty()) return;
  if (!password_) {
    CLabelUI::PaintText(cr);
    return;
  }
  const FontSpec font = manager_ != nullptr ? manager_->GetFont(font_) : FontSpec();
  const RECT rect = TextRect();
  // Password text is laid out as masks with markup off, so the masked characters are never read as
  // markup.
  TextLayout layout(Masked(text_), false, font, static_cast<int>(rect.right - rect.left),
                    text_style_, LinkColours());
  layout.Draw(cr, rect, CurrentTextColor());
}

// A click that gives GTK focus to the widget brings the layer's focus along; the check avoids
// re-focusing a control that already has it. FALSE lets GTK go on handling the event.
int CEditUI::OnNativeFocusIn(GtkWidget*, void*, void* data) {
  auto* self = static_cast<CEditUI*>(data);
  if (self->manager_ != nullptr && self->manager_->GetFocus() != self) self->SetFocus();
  return FALSE;
}

int CEditUI::OnNativeDraw(GtkWidget* widget, void*, void* data) {
  // A container of the edit was hidden: its native widget goes with it.
  if (!static_cast<CEditUI*>(data)->ShownInTree()) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

}  // namespace DuiLib
