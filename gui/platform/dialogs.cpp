/*
 * Provides message boxes and open-file dialogs with GTK. MessageBoxW and GetOpenFileNameW first
 * hand the request to a hook set through SetMessageBoxHook or SetOpenFileHook. Without a hook they
 * build a GTK dialog only on the UI thread with an open display; otherwise a message box is
 * written to stderr and answered as dismissed, and no file is chosen. Settle places each dialog
 * over its owner or the program's active window and gives it a header bar. RunDialog shows it
 * modally and spins the GLib main context between EnterModalLoop and LeaveModalLoop until it
 * answers or a quit is pending.
 */
#include "gui/platform/dialogs.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gui/platform/message_loop.h"
#include "gui/platform/native_window.h"
#include "gui/platform/shadow.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

// Function-local statics, so the hooks exist on first use; each one holds until it is replaced.
MessageBoxHook& BoxHook() {
  static MessageBoxHook hook;
  return hook;
}

OpenFileHook& FileHook() {
  static OpenFileHook hook;
  return hook;
}

// A null handle, the absence of ShadowInfo, or no toplevel for the handle all give null, meaning
// the dialog has no owner.
GtkWindow* OwnerWindow(HWND hwnd) {
  GtkWidget* toplevel =
      hwnd != nullptr && ShadowInfo() != nullptr ? ShadowInfo()->Toplevel(hwnd) : nullptr;
  return toplevel != nullptr ? GTK_WINDOW(toplevel) : nullptr;
}

// The window a box without an owner belongs to: the program's window that has the keyboard,
// else the newest one shown (the one on top).
GtkWindow* ActiveWindow() {
  GtkWindow* newest = nullptr;
  // A window with toplevel focus wins at once; otherwise the last visible one in LiveWindows order
  // is returned, or null when none is visible.
  for (HWND hwnd : detail::LiveWindows()) {
    GtkWindow* window = IsWindowVisible(hwnd) ? OwnerWindow(hwnd) : nullptr;
    if (window == nullptr) continue;
    if (gtk_window_has_toplevel_focus(window)) return window;
    newest = window;
  }
  return newest;
}

// Gives a dialog its owner, a place over it and a title bar that shows its title also when no
// window manager decorates it.
void Settle(GtkWidget* dialog, HWND owner, const std::string& title) {
  GtkWindow* window = GTK_WINDOW(dialog);
  GtkWindow* parent = OwnerWindow(owner);
  // This fallback is used when the owner is null or has no toplevel.
  if (parent == nullptr) parent = ActiveWindow();
  gtk_window_set_transient_for(window, parent);
  gtk_window_set_position(window,
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // The header bar's close button raises delete-event, which RunDialog turns into a response
  // instead of destroying the dialog.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_widget_show(bar);
  gtk_window_set_titlebar(window, bar);
  gtk_window_set_title(window, title.c_str());
}

// Runs the dialog until it answers, in a nested loop of the layer's loop; its response, or
// GTK_RESPONSE_NONE when the quit message ended it.
int RunDialog(GtkWidget* dialog) {
  struct Answer {
    int response = GTK_RESPONSE_NONE;
    bool done = false;
  } answer;
  // The caller destroys the dialog, once: a close from the title bar or Escape only answers.
  g_object_ref(dialog);
  // The handler writes into the stack-local Answer; it is disconnected before RunDialog returns,
  // so the pointer never outlives answer.
  const gulong handler =
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* a = static_cast<Answer*>(data);
                         a->response = response;
                         a->done = true;
                       }),
                       &answer);
  // Returning TRUE stops GTK's default destruction. The close becomes GTK_RESPONSE_DELETE_EVENT,
  // which ends the loop and leaves the caller a live dialog to destroy.
  const gulong closed = g_signal_connect(
      dialog, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
        return TRUE;
      }),
      nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // A pending quit also ends the loop, in which case the response stays GTK_RESPONSE_NONE.
  detail::EnterModalLoop();
  while (!answer.done && !detail::QuitPending()) g_main_context_iteration(nullptr, TRUE);
  detail::LeaveModalLoop();
  g_signal_handler_disconnect(dialog, handler);
  g_signal_handler_disconnect(dialog, closed);
  g_object_unref(dialog);
  return answer.response;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) { BoxHook() = std::move(hook); }

void SetOpenFileHook(OpenFileHook hook) { FileHook() = std::move(hook); }

// Parses a list of NUL-separated description and pattern strings ended by an empty string. For
// example, "Images\0*.png;*.jpg\0All\0*.*\0\0" gives Images with *.png and *.jpg, then All with *.
std::vector<FileFilter> ParseFileFilter(const char* filter) {
  std::vector<FileFilter> out;
  if (filter == nullptr) return out;
  const char* p = filter;
  while (*p != '\0') {
    FileFilter entry;
    entry.description = p;
    p += std::strlen(p) + 1;
    if (*p == '\0') break;  // a description without its pattern ends the list
    const std::string patterns = p;
    p += patterns.size() + 1;
    size_t start = 0;
    // The <= reads the segment after the last ';'. Empty segments, as from ";;" or a trailing ';',
    // are dropped below: "*.png;" yields only "*.png".
    while (start <= patterns.size()) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string pattern = patterns.substr(start, end - start);
      // Every file, also those without a dot in their name.
      if (pattern == "*.*") pattern = "*";
      if (!pattern.empty()) entry.patterns.push_back(pattern);
      start = end + 1;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace DuiLib

int MessageBoxW(HWND hwnd, const char* text, const char* caption, UINT type) {
  const std::string body = text != nullptr ? text : "";
  // A fixed default title is used when caption is null.
  const std::string title = caption != nullptr ? caption : "错误";
  // The hook receives every call, off the UI thread too. It runs through a copy, so it may replace
  // itself with SetMessageBoxHook without destroying the function being run.
  if (DuiLib::BoxHook()) return DuiLib::MessageBoxHook(DuiLib::BoxHook())(hwnd, body, title, type);
  if (!DuiLib::IsUiThread() || !DuiLib::DisplayOpen()) {
    // Nobody could answer it; the log keeps what the user would have read.
    gchar* escaped = g_strescape(body.c_str(), nullptr);
    std::fprintf(stderr, "Ombrel: message box (no display): %s\n", escaped);
    g_free(escaped);
    // The answer that commits nothing: IDCANCEL when MB_OKCANCEL is set, IDOK otherwise.
    return (type & MB_OKCANCEL) != 0 ? IDCANCEL : IDOK;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", body.c_str());
  const bool ask = (type & MB_OKCANCEL) != 0;
  if (ask) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  // A question defaults to the answer that does nothing.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), ask ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  DuiLib::Settle(dialog, hwnd, title);
  const int response = DuiLib::RunDialog(dialog);
  gtk_widget_destroy(dialog);
  // For a question, Cancel, the close button, Escape and a pending quit all give IDCANCEL; a plain
  // message gives IDOK however it was closed.
  return !ask || response == GTK_RESPONSE_OK ? IDOK : IDCANCEL;
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) {
  if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return FALSE;
  const std::vector<DuiLib::FileFilter> filters = DuiLib::ParseFileFilter(ofn->lpstrFilter);
  // nFilterIndex counts from 1; 0 or an index past the end selects the first filter. With 2
  // filters, an index of 3 gives 2, which is not below 2, so 0 is used.
  int first = ofn->nFilterIndex > 0 ? static_cast<int>(ofn->nFilterIndex) - 1 : 0;
  if (first >= static_cast<int>(filters.size())) first = 0;

  std::optional<std::string> chosen;
  if (DuiLib::FileHook()) {
    // The hook gets the parsed filters and the 0-based index; nullopt means nothing was chosen.
    chosen = DuiLib::OpenFileHook(DuiLib::FileHook())(filters, first);
  } else if (DuiLib::IsUiThread() && DuiLib::DisplayOpen()) {
    const std::string title = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : "打开";
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                    GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    DuiLib::Settle(dialog, ofn->hwndOwner, title);
    // Local only, so that gtk_file_chooser_get_filename yields a path on disk.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    for (size_t i = 0; i < filters.size(); ++i) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filters[i].description.c_str());
      for (const std::string& pattern : filters[i].patterns) {
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      if (static_cast<int>(i) == first)
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    if (DuiLib::RunDialog(dialog) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
  }
  // These checks apply to hook and dialog results alike: the path must name an existing regular
  // file. The error_code overload turns a failed stat into FALSE rather than an exception.
  if (!chosen || chosen->empty()) return FALSE;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*chosen, error)) return FALSE;
  // Room is needed for the terminator, so an nMaxFile of 260 takes paths up to 259 bytes; a longer
  // one fails and leaves lpstrFile untouched.
  if (chosen->size() + 1 > ofn->nMaxFile) return FALSE;
  std::memcpy(ofn->lpstrFile, chosen->c_str(), chosen->size() + 1);
  // Unless OFN_NOCHANGEDIR is set, the process working directory moves to the chosen file's
  // folder; a failed change is ignored through error and still returns TRUE.
  if ((ofn->Flags & OFN_NOCHANGEDIR) == 0) {
    const std::filesystem::path folder = std::filesystem::path(*chosen).parent_path();
    if (!folder.empty()) std::filesystem::current_path(folder, error);
  }
  return TRUE;
}
