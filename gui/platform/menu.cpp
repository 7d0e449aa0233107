/*
 * Builds Win32-style popup menus on GTK. Menus are records in a UI-thread map keyed by a serial,
 * cast to HMENU and never reused. TrackPopupMenu copies the items and either hands them to the
 * test chooser or builds a GtkMenu. It then spins the default main context until the deactivate
 * idle sets done or a quit is pending, tears the widget down and returns the activated item's id,
 * or 0. A shared Tracking record links the signal handlers and the idle to that loop.
 */
#include "gui/platform/menu.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "gui/platform/message_loop.h"
#include "gui/platform/native_window.h"
#include "gui/platform/shadow.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

struct Menu {
  std::vector<PopupMenuItem> items;
};

// By serial number, never reused, so a stale handle names no newer menu.
std::map<uintptr_t, Menu>& Menus() {
  static std::map<uintptr_t, Menu> menus;
  return menus;
}
uintptr_t next_menu_serial = 0x1000;

PopupMenuChooser& Chooser() {
  static PopupMenuChooser chooser;
  return chooser;
}

Menu* Find(HMENU handle) {
  // Off the UI thread every lookup fails, so each handle function returns null, FALSE or 0 there.
  if (!IsUiThread()) return nullptr;
  auto it = Menus().find(reinterpret_cast<uintptr_t>(handle));
  return it != Menus().end() ? &it->second : nullptr;
}

struct Tracking {
  UINT_PTR chosen = 0;
  bool done = false;
  std::weak_ptr<Tracking> self;
};

void OnItemActivate(GtkMenuItem* item, gpointer data) {
  static_cast<Tracking*>(data)->chosen =
      static_cast<UINT_PTR>(reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(item), "id")));
}

void OnDeactivate(GtkMenuShell*, gpointer data) {
  // The chosen item's "activate" comes right after "deactivate": end the loop after it. The
  // idle keeps the record alive, also when the loop has ended on the quit message meanwhile.
  auto* keep = new std::shared_ptr<Tracking>(static_cast<Tracking*>(data)->self.lock());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer tracking) -> gboolean {
        (*static_cast<std::shared_ptr<Tracking>*>(tracking))->done = true;
        return G_SOURCE_REMOVE;
      },
      keep, +[](gpointer tracking) { delete static_cast<std::shared_ptr<Tracking>*>(tracking); });
}

UINT_PTR ShowNative(const std::vector<PopupMenuItem>& items, POINT at, HWND hwnd) {
  auto tracking = std::make_shared<Tracking>();
  // Weak, so the record does not keep itself alive; lock() in OnDeactivate works while ShowNative
  // still holds it.
  tracking->self = tracking;
  GtkWidget* menu = gtk_menu_new();
  // Sinking the floating reference keeps the menu object alive past gtk_widget_destroy until the
  // unref at the end.
  g_object_ref_sink(menu);
  for (const PopupMenuItem& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data(G_OBJECT(widget), "id", reinterpret_cast<gpointer>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(OnItemActivate), tracking.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(OnDeactivate), tracking.get());

  // Over the window when it is on the screen (the tray's window may be hidden), else the root.
  GdkWindow* over = gdk_get_default_root_window();
  GdkRectangle rect{static_cast<int>(at.x), static_cast<int>(at.y), 1, 1};
  GtkWidget* toplevel = ShadowInfo() != nullptr ? ShadowInfo()->Toplevel(hwnd) : nullptr;
  if (toplevel != nullptr && gtk_widget_get_mapped(toplevel)) {
    over = gtk_widget_get_window(toplevel);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(over, &ox, &oy);
    // The rectangle must be relative to the window: a point at (500, 300) over a window whose
    // origin is (100, 50) becomes (400, 250).
    rect.x -= ox;
    rect.y -= oy;
    gtk_menu_attach_to_widget(GTK_MENU(menu), toplevel, nullptr);
  }
  gtk_menu_popup_at_rect(GTK_MENU(menu), over, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // If the menu did not become visible, no loop runs and the result stays 0.
  if (gtk_widget_get_visible(menu)) {
    detail::EnterModalLoop();
    while (!tracking->done && !detail::QuitPending()) g_main_context_iteration(nullptr, TRUE);
    detail::LeaveModalLoop();
  }
  // Handlers tied to the record are disconnected first, so popping down and destroying the menu
  // queue no further idle and record no choice.
  g_signal_handlers_disconnect_by_data(menu, tracking.get());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) {
    g_signal_handlers_disconnect_by_data(it->data, tracking.get());
  }
  g_list_free(children);
  gtk_menu_popdown(GTK_MENU(menu));
  if (gtk_menu_get_attach_widget(GTK_MENU(menu)) != nullptr) gtk_menu_detach(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  const UINT_PTR chosen = tracking->chosen;
  return chosen;
}

}  // namespace

void SetPopupMenuChooser(PopupMenuChooser chooser) { Chooser() = std::move(chooser); }

}  // namespace DuiLib

using DuiLib::Menus;

HMENU CreatePopupMenu() {
  if (!DuiLib::IsUiThread()) return nullptr;
  const uintptr_t serial = DuiLib::next_menu_serial++;
  Menus().emplace(serial, DuiLib::Menu{});
  return reinterpret_cast<HMENU>(serial);
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
  DuiLib::Menu* record = DuiLib::Find(menu);
  // Flags must be exactly MF_STRING, and id 0 is refused because 0 is the dismissed result.
  if (record == nullptr || flags != MF_STRING || id == 0 || text == nullptr) return FALSE;
  record->items.push_back(DuiLib::PopupMenuItem{id, text});
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  if (DuiLib::Find(menu) == nullptr) return FALSE;
  Menus().erase(reinterpret_cast<uintptr_t>(menu));
  return TRUE;
}

UINT_PTR TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT*) {
  DuiLib::Menu* record = DuiLib::Find(menu);
  if (record == nullptr || (flags & TPM_RETURNCMD) == 0 || record->items.empty()) return 0;
  // A copy: a handler running inside the menu's loop may destroy or change the menu.
  const std::vector<DuiLib::PopupMenuItem> items = record->items;
  const POINT at{x, y};
  // The chooser is copied before the call, so a chooser that replaces itself keeps running on its
  // own copy.
  if (DuiLib::Chooser()) return DuiLib::PopupMenuChooser(DuiLib::Chooser())(items, at);
  if (!DuiLib::DisplayOpen()) return 0;
  return DuiLib::ShowNative(items, at, hwnd);
}
