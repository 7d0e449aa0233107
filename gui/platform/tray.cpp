// GTK's status icon is deprecated in GTK 3 (it goes with the XEmbed tray), yet it is the tray
// protocol that X11 desktops still carry; the layer keeps it behind TrayBackend.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "gui/platform/tray.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <map>
#include <set>
#include <utility>

#include "gui/platform/image_file.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/native_window.h"
#include "gui/platform/window.h"
#include "gui/platform/window_state.h"

struct IconRecord {
  GdkPixbuf* pixbuf = nullptr;
};

namespace DuiLib {
namespace {

constexpr int kBlankIconSize = 32;
constexpr int kNotifyCallLimitMs = 5000;
constexpr int kNameCheckLimitMs = 2000;

const char* NotificationIconName(DWORD icon_flags) {
  switch (icon_flags & 0x0F) {
    case NIIF_INFO: return "dialog-information";
    case NIIF_WARNING: return "dialog-warning";
    case NIIF_ERROR: return "dialog-error";
    default: return "";
  }
}

// The notices of one icon. The id the service gives a notice is kept so that the icon's next
// notice replaces it instead of piling up; a notice asked for while the previous one is still
// on its way waits for that id (only the newest waiting one is sent).
struct Notice {
  std::string title;
  std::string text;
  UINT timeout_ms = 0;
  DWORD icon_flags = 0;
};

struct NoticeState {
  uint32_t shown_id = 0;
  bool in_flight = false;
  bool has_next = false;
  Notice next;
};

void SendNotice(const std::shared_ptr<NoticeState>& state, Notice notice);

struct NotifyCall {
  Notice notice;
  std::weak_ptr<NoticeState> state;
};

// Ends a call: the state takes the id (0 when the service did not answer) and sends what waits.
void FinishNotice(const std::weak_ptr<NoticeState>& weak, uint32_t id) {
  auto state = weak.lock();
  if (!state) return;  // the icon has gone
  if (id != 0) state->shown_id = id;
  state->in_flight = false;
  if (state->has_next) {
    state->has_next = false;
    SendNotice(state, std::move(state->next));
  }
}

void OnNotified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  guint32 id = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  } else {
    g_error_free(error);  // no notification service: the notice is simply not shown
  }
  FinishNotice(call->state, id);
}

void OnSessionBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  auto state = call->state.lock();
  if (bus == nullptr || !state) {
    if (error != nullptr) g_error_free(error);
    if (bus != nullptr) g_object_unref(bus);
    FinishNotice(call->state, 0);
    return;
  }
  const Notice& notice = call->notice;
  // Notification services read the body as a small markup; the text is shown as it is.
  gchar* body = g_markup_escape_text(notice.text.c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const gint32 timeout = notice.timeout_ms == 0 ? -1 : static_cast<gint32>(notice.timeout_ms);
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Ombrel", state->shown_id,
                                       NotificationIconName(notice.icon_flags),
                                       notice.title.c_str(), body, &actions, &hints, timeout);
  g_free(body);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyCallLimitMs, nullptr,
                         OnNotified, call.release());
  g_object_unref(bus);
}

void SendNotice(const std::shared_ptr<NoticeState>& state, Notice notice) {
  if (state->in_flight) {
    state->next = std::move(notice);
    state->has_next = true;
    return;
  }
  state->in_flight = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnSessionBus, new NotifyCall{std::move(notice), state});
}

// The default backend: GTK's status icon in the XEmbed system tray.
class StatusIconBackend : public TrayBackend {
 public:
  explicit StatusIconBackend(TrayClick on_click) : on_click_(std::move(on_click)) {
    // The icon is shown as it is made and stays so: naming it (gtk_status_icon_set_name) or
    // hiding it then would unrealize its tray window and show a new one, which an XEmbed tray
    // maps a second time (GDK warns of it). Its window class is the program's own.
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(icon_, "Ombrel");
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(OnButton), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(OnButton), this);
    SetIcon(nullptr);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIconBackend() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  void SetIcon(GdkPixbuf* pixbuf) override {
    if (pixbuf != nullptr) {
      width_ = gdk_pixbuf_get_width(pixbuf);
      height_ = gdk_pixbuf_get_height(pixbuf);
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      return;
    }
    // No icon: a transparent one of the same size, so the icon keeps its place in the tray.
    GdkPixbuf* blank = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width_, height_);
    gdk_pixbuf_fill(blank, 0);
    gtk_status_icon_set_from_pixbuf(icon_, blank);
    g_object_unref(blank);
  }

  void SetTooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }

  void ShowBalloon(const std::string& title, const std::string& text, UINT timeout_ms,
                   DWORD icon_flags) override {
    SendNotice(notices_, Notice{title, text, timeout_ms, icon_flags});
  }

  bool IsShown() const override { return gtk_status_icon_is_embedded(icon_) != FALSE; }

  bool LastClickPoint(POINT* point) const override {
    if (!clicked_) return false;
    *point = click_point_;
    return true;
  }

  GtkStatusIcon* icon() const { return icon_; }

 private:
  static gboolean OnButton(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconBackend*>(data);
    UINT message = 0;
    // The extra events of a double click are not clicks of their own.
    if (event->type == GDK_BUTTON_PRESS) {
      message = event->button == 1 ? WM_LBUTTONDOWN : event->button == 3 ? WM_RBUTTONDOWN : 0;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      message = event->button == 1 ? WM_LBUTTONUP : event->button == 3 ? WM_RBUTTONUP : 0;
    }
    if (message != 0) {
      // The icon sits in the tray's window: the event's own point is on the screen.
      self->click_point_.x = static_cast<long>(event->x_root);
      self->click_point_.y = static_cast<long>(event->y_root);
      self->clicked_ = true;
      self->on_click_(message);
    }
    return TRUE;
  }

  TrayClick on_click_;
  GtkStatusIcon* icon_ = nullptr;
  POINT click_point_;
  bool clicked_ = false;
  int width_ = kBlankIconSize;
  int height_ = kBlankIconSize;
  std::shared_ptr<NoticeState> notices_ = std::make_shared<NoticeState>();
};

// The desktop's tray as a StatusNotifierItem (the protocol of trays without XEmbed), through
// libayatana-appindicator: the desktop draws the icon from a file and shows its menu itself,
// so a click reaches the program only as the chosen menu item.
//
// The library's registration with the tray's watcher sometimes never happens (a watcher not
// ready yet, or a race inside the library: where the watcher's name is found before the
// library's own bus connection is there, it never asks the watcher at all, and the indicator
// is never freed). An indicator that has not connected within its limit is made again, up to
// kAttempts in all: the first limit is kConnectLimitMs, each next one twice the last, so that
// a slow bus gets its time. The last one is left as it is: a tray that never answers costs no
// more than that, and the icon counts as not shown (IsShown) until it connects, if ever.
class IndicatorBackend : public TrayBackend {
 public:
  IndicatorBackend() {
    // The images go to a folder of this icon's own, which the desktop reads them from.
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "ombrel-tray-XXXXXX", nullptr);
    if (g_mkdtemp_full(folder, 0700) != nullptr) folder_ = folder;
    g_free(folder);
    SetIcon(nullptr);
    Make();
  }

  ~IndicatorBackend() override {
    if (retry_source_ != 0) g_source_remove(retry_source_);
    Drop();
    for (const std::string& name : written_) g_unlink((folder_ + "/" + name + ".png").c_str());
    if (!folder_.empty()) g_rmdir(folder_.c_str());
  }

  void SetIcon(GdkPixbuf* pixbuf) override {
    GdkPixbuf* image = pixbuf;
    if (pixbuf != nullptr) {
      width_ = gdk_pixbuf_get_width(pixbuf);
      height_ = gdk_pixbuf_get_height(pixbuf);
    } else {
      // No icon: a transparent one of the same size, so the icon keeps its place in the tray.
      image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width_, height_);
      gdk_pixbuf_fill(image, 0);
    }
    const std::string name = WriteImage(image);
    if (image != pixbuf) g_object_unref(image);
    if (name.empty()) return;
    icon_name_ = name;
    if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, name.c_str(), "Ombrel");
  }

  void SetTooltip(const std::string& text) override {
    title_ = text;
    app_indicator_set_title(indicator_, text.c_str());
  }

  void ShowBalloon(const std::string& title, const std::string& text, UINT timeout_ms,
                   DWORD icon_flags) override {
    SendNotice(notices_, Notice{title, text, timeout_ms, icon_flags});
  }

  void SetMenu(const std::vector<PopupMenuItem>& items, TrayCommand on_command) override {
    items_ = items;
    on_command_ = std::move(on_command);
    FillMenu();
  }

  bool IsShown() const override { return connected_; }
  bool ReportsClicks() const override { return false; }

 private:
  static constexpr guint kConnectLimitMs = 5000;
  static constexpr int kAttempts = 5;

  // A new indicator with what the icon shows now, given its limit to connect.
  void Make() {
    const std::string id =
        "ombrel-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(++serial_);
    indicator_ = app_indicator_new_with_path(
        id.c_str(), icon_name_.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS, folder_.c_str());
    // Where the tray goes away, the library's own stand-in would be a second icon of ours.
    APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(OnConnection),
                     this);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    FillMenu();
    app_indicator_set_title(indicator_, title_.c_str());
    if (!icon_name_.empty()) app_indicator_set_icon_full(indicator_, icon_name_.c_str(), "Ombrel");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (++attempts_ < kAttempts)
      retry_source_ = g_timeout_add(kConnectLimitMs << (attempts_ - 1), OnConnectLimit, this);
  }

  void Drop() {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    ClearMenu();
    // Taken off the bus, so the tray drops the icon at once.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    connected_ = false;
  }

  static gboolean OnConnectLimit(gpointer data) {
    auto* self = static_cast<IndicatorBackend*>(data);
    self->retry_source_ = 0;
    if (!self->connected_) {
      self->Drop();
      self->Make();
    }
    return G_SOURCE_REMOVE;
  }

  static void OnConnection(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<IndicatorBackend*>(data)->connected_ = connected != FALSE;
  }

  static void OnItem(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorBackend*>(data);
    const auto id =
        static_cast<UINT_PTR>(reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(item), "id")));
    if (self->on_command_) self->on_command_(id);
  }

  void FillMenu() {
    ClearMenu();
    for (const PopupMenuItem& item : items_) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data(G_OBJECT(widget), "id", reinterpret_cast<gpointer>(item.id));
      g_signal_connect(widget, "activate", G_CALLBACK(OnItem), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
  }

  void ClearMenu() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = children; it != nullptr; it = it->next) {
      g_signal_handlers_disconnect_by_data(it->data, this);
      gtk_widget_destroy(GTK_WIDGET(it->data));
    }
    g_list_free(children);
  }

  // The image as a PNG in the folder, named by its pixels, so each picture of a blinking icon
  // is written once; the name without its extension, empty when it cannot be written.
  std::string WriteImage(GdkPixbuf* image) {
    if (folder_.empty()) return std::string();
    GBytes* pixels = gdk_pixbuf_read_pixel_bytes(image);
    gchar* digest = g_compute_checksum_for_bytes(G_CHECKSUM_SHA256, pixels);
    g_bytes_unref(pixels);
    const std::string name =
        "ombrel-" + std::to_string(gdk_pixbuf_get_width(image)) + "-" + std::string(digest, 16);
    g_free(digest);
    if (written_.count(name) != 0) return name;
    const std::string path = folder_ + "/" + name + ".png";
    if (!gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr)) return std::string();
    written_.insert(name);
    return name;
  }

  static inline unsigned serial_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string title_ = "Ombrel";
  std::string icon_name_;
  std::vector<PopupMenuItem> items_;
  TrayCommand on_command_;
  int attempts_ = 0;
  guint retry_source_ = 0;
  std::string folder_;
  std::set<std::string> written_;
  bool connected_ = false;
  int width_ = kBlankIconSize;
  int height_ = kBlankIconSize;
  std::shared_ptr<NoticeState> notices_ = std::make_shared<NoticeState>();
};

// Whether a StatusNotifierItem tray is on the session bus now: its watcher owns its name.
bool StatusNotifierTrayThere() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kNameCheckLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned != FALSE;
}

struct TrayEntry {
  std::unique_ptr<TrayBackend> backend;
  UINT callback_message = 0;
  bool has_callback = false;
  // The balloon of the previous call, if it had one.
  bool last_had_balloon = false;
  std::string last_balloon;
};

using TrayKey = std::pair<HWND, UINT>;

std::map<TrayKey, TrayEntry>& Icons() {
  static std::map<TrayKey, TrayEntry> icons;
  return icons;
}

TrayBackendFactory& Factory() {
  static TrayBackendFactory factory;
  return factory;
}

// Icons of owners that have gone leave the tray.
void RemoveOrphans() {
  auto& icons = Icons();
  for (auto it = icons.begin(); it != icons.end();) {
    it = IsWindow(it->first.first) ? std::next(it) : icons.erase(it);
  }
}

void OnTrayClick(TrayKey key, UINT mouse_message) {
  auto& icons = Icons();
  auto it = icons.find(key);
  if (it == icons.end()) return;
  if (!IsWindow(key.first)) {
    // Taken out after the backend's signal has returned: this runs inside it.
    g_idle_add(
        [](gpointer) -> gboolean {
          RemoveOrphans();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  if (it->second.has_callback) {
    PostMessageW(key.first, it->second.callback_message, static_cast<WPARAM>(key.second),
                 static_cast<LPARAM>(mouse_message));
  }
}

std::string BalloonKey(const NOTIFYICONDATAW& data) {
  return data.szInfoTitle + '\x1f' + data.szInfo + '\x1f' + std::to_string(data.dwInfoFlags) +
         '\x1f' + std::to_string(data.uTimeout);
}

void Apply(TrayEntry& entry, const NOTIFYICONDATAW& data) {
  if ((data.uFlags & NIF_MESSAGE) != 0) {
    entry.callback_message = data.uCallbackMessage;
    entry.has_callback = true;
  }
  if ((data.uFlags & NIF_ICON) != 0) entry.backend->SetIcon(IconPixbuf(data.hIcon));
  if ((data.uFlags & NIF_TIP) != 0) entry.backend->SetTooltip(data.szTip);
  const bool balloon = (data.uFlags & NIF_INFO) != 0;
  if (balloon) {
    const std::string key = BalloonKey(data);
    if (!entry.last_had_balloon || key != entry.last_balloon) {
      entry.backend->ShowBalloon(data.szInfoTitle, data.szInfo, data.uTimeout, data.dwInfoFlags);
    }
    entry.last_balloon = key;
  }
  entry.last_had_balloon = balloon;
}

}  // namespace

void SetTrayBackendFactory(TrayBackendFactory factory) { Factory() = std::move(factory); }

bool TrayIconShown(HWND owner, UINT id) {
  auto it = Icons().find(TrayKey{owner, id});
  return it != Icons().end() && it->second.backend->IsShown();
}

bool TrayClickPoint(HWND owner, UINT id, POINT* point) {
  auto it = Icons().find(TrayKey{owner, id});
  return point != nullptr && it != Icons().end() && it->second.backend->LastClickPoint(point);
}

bool TrayIconReportsClicks(HWND owner, UINT id) {
  auto it = Icons().find(TrayKey{owner, id});
  return it != Icons().end() && it->second.backend->ReportsClicks();
}

BOOL SetTrayMenu(HWND owner, UINT id, const std::vector<PopupMenuItem>& items) {
  if (!IsUiThread()) return FALSE;
  auto it = Icons().find(TrayKey{owner, id});
  if (it == Icons().end()) return FALSE;
  it->second.backend->SetMenu(items, [owner](UINT_PTR command) {
    // Posted: the owner may end the program, which the desktop's menu must not be inside.
    if (IsWindow(owner)) PostMessageW(owner, WM_COMMAND, static_cast<WPARAM>(command), 0);
  });
  return TRUE;
}

GtkStatusIcon* TrayStatusIcon(HWND owner, UINT id) {
  auto it = Icons().find(TrayKey{owner, id});
  if (it == Icons().end()) return nullptr;
  auto* backend = dynamic_cast<StatusIconBackend*>(it->second.backend.get());
  return backend != nullptr ? backend->icon() : nullptr;
}

}  // namespace DuiLib

HICON LoadImageW(std::nullptr_t, const std::string& name, UINT type, int cx, int cy, UINT flags) {
  if (type != IMAGE_ICON || (flags & LR_LOADFROMFILE) == 0 || name.empty() || cx < 0 || cy < 0) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = DuiLib::LoadImageFile(name);
  if (pixbuf == nullptr) return nullptr;
  if ((flags & LR_DEFAULTSIZE) == 0 && cx > 0 && cy > 0 &&
      (gdk_pixbuf_get_width(pixbuf) != cx || gdk_pixbuf_get_height(pixbuf) != cy)) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, cx, cy, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    if (scaled == nullptr) return nullptr;
    pixbuf = scaled;
  }
  return new IconRecord{pixbuf};
}

HICON LoadIconW(std::nullptr_t, std::nullptr_t) { return nullptr; }

BOOL DestroyIcon(HICON icon) {
  if (icon == nullptr) return FALSE;
  if (icon->pixbuf != nullptr) g_object_unref(icon->pixbuf);
  delete icon;
  return TRUE;
}

GdkPixbuf* IconPixbuf(HICON icon) { return icon != nullptr ? icon->pixbuf : nullptr; }

BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data) {
  using namespace DuiLib;
  if (data == nullptr || !IsUiThread()) return FALSE;
  RemoveOrphans();
  auto& icons = Icons();
  const TrayKey key{data->hWnd, data->uID};
  auto it = icons.find(key);
  switch (message) {
    case NIM_ADD: {
      if (it != icons.end() || !IsWindow(data->hWnd)) return FALSE;
      TrayClick on_click = [key](UINT mouse_message) { OnTrayClick(key, mouse_message); };
      TrayEntry entry;
      if (Factory()) {
        entry.backend = Factory()(std::move(on_click));
      } else if (DisplayOpen()) {
        if (StatusNotifierTrayThere()) {
          entry.backend = std::make_unique<IndicatorBackend>();
        } else {
          entry.backend = std::make_unique<StatusIconBackend>(std::move(on_click));
        }
      }
      if (entry.backend == nullptr) return FALSE;
      Apply(entry, *data);
      icons.emplace(key, std::move(entry));
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      Apply(it->second, *data);
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      icons.erase(it);
      return TRUE;
    default: return FALSE;
  }
}

BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (info == nullptr) return FALSE;
  DuiLib::detail::WindowState* state = DuiLib::detail::FindWindowState(info->hwnd);
  if (state == nullptr) return FALSE;
  if (state->native != nullptr) {
    // The X11 desktop's way to flag a window: the urgency hint, until it is cleared.
    const gboolean urgent = (info->dwFlags & FLASHW_ALL) != 0 ? TRUE : FALSE;
    gtk_window_set_urgency_hint(GTK_WINDOW(state->native->widget()), urgent);
  }
  return TRUE;
}
