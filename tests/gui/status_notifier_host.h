#pragma once

// A desktop tray that speaks StatusNotifierItem, played by the test on the test program's own
// session bus: it owns the watcher's name, takes the registrations of items, and, as a tray
// host does, reads an item's menu (com.canonical.dbusmenu) and clicks its items.
//
// Method calls to the watcher, and the answers of the host's calls, are dispatched on the
// global default main context: whoever waits must keep it turning (the UI thread's loop, or
// PumpUntil). `wait` is how the test waits on a condition.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_bus_service.h"

namespace guitest {

class StatusNotifierHost {
 public:
  using Wait = std::function<bool(const std::function<bool()>&)>;

  struct Item {
    std::string bus_name;  // the item's connection
    std::string path;      // its object
  };

  struct MenuEntry {
    int id = 0;
    std::string label;
  };

  // How the watcher answers an item's registration.
  enum class Answer {
    kAtOnce,  // it takes the item
    kNotYet,  // as a watcher whose object is not up yet: the call fails
    kNever,   // the call waits for an answer as long as the host is there
  };

  explicit StatusNotifierHost(Wait wait)
      : wait_(std::move(wait)),
        service_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "<node><interface name='org.kde.StatusNotifierWatcher'>"
                 "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                 "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                 "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                 "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                 "<property name='ProtocolVersion' type='i' access='read'/>"
                 "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
                 "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
                 "<signal name='StatusNotifierHostRegistered'/>"
                 "</interface></node>",
                 &kVTable, this) {}

  ~StatusNotifierHost() {
    std::vector<GDBusMethodInvocation*> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (GDBusMethodInvocation* invocation : held) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the tray has gone");
    }
  }

  // The watcher's name is ours.
  bool ready() const { return service_.ready(); }

  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }

  // The registrations items asked for, whatever the answer.
  int Registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }

  std::vector<Item> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

  // The first item that registered, once one has.
  bool WaitForItem(Item* item) {
    if (!wait_([this] { return !Items().empty(); })) return false;
    *item = Items().front();
    return true;
  }

  // A property of the item (org.kde.StatusNotifierItem); null when it cannot be read.
  GVariant* ItemProperty(const Item& item, const char* name) {
    GVariant* reply = Call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // The top level of the item's menu, as the host lays it out.
  std::vector<MenuEntry> Menu(const Item& item) {
    std::vector<MenuEntry> entries;
    const std::string path = MenuPath(item);
    if (path.empty()) return entries;
    GVariant* reply =
        Call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (reply == nullptr) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
      g_variant_unref(properties);
      entries.push_back(entry);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // What a host sends when the user clicks a menu item; false when the menu is not there. As
  // hosts do, the answer is not looked at: an item that quits the program may not give one.
  bool Click(const Item& item, int id) {
    const std::string path = MenuPath(item);
    if (path.empty()) return false;
    GVariant* reply =
        Call(item.bus_name, path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (reply != nullptr) g_variant_unref(reply);
    return true;
  }

  // The top level of the menu once the item has laid it out (a moment after it registers, as a
  // host hears from LayoutUpdated); empty when it did not in time.
  std::vector<MenuEntry> BuiltMenu(const Item& item) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<MenuEntry> entries = Menu(item);
    while (entries.empty() && std::chrono::steady_clock::now() < deadline) entries = Menu(item);
    return entries;
  }

  // Clicks the item of the top level whose label is `label`.
  bool ClickLabel(const Item& item, const std::string& label) {
    for (const MenuEntry& entry : BuiltMenu(item)) {
      if (entry.label == label) return Click(item, entry.id);
    }
    return false;
  }

 private:
  struct Pending {
    std::mutex mutex;
    bool done = false;
    GVariant* reply = nullptr;
  };

  std::string MenuPath(const Item& item) {
    GVariant* menu = ItemProperty(item, "Menu");
    if (menu == nullptr) return std::string();
    std::string path = g_variant_is_of_type(menu, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(menu, nullptr)
                           : std::string();
    g_variant_unref(menu);
    return path;
  }

  // An asynchronous call, waited for through `wait_`: the item may live on the waiting
  // thread's own loop. The answer finds its record by number in calls_, under a lock both
  // threads take: GLib's own hand-over between them is invisible to ThreadSanitizer.
  GVariant* Call(const std::string& bus_name, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const char* reply_type) {
    auto pending = std::make_shared<Pending>();
    uintptr_t number = 0;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      number = ++last_call_;
      calls_[number] = pending;
    }
    g_dbus_connection_call(
        service_.connection(), bus_name.c_str(), path.c_str(), interface, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          std::shared_ptr<Pending> held;
          {
            std::lock_guard<std::mutex> lock(calls_mutex_);
            // The number itself travels as the pointer: nothing else crosses the threads.
            auto it = calls_.find(reinterpret_cast<uintptr_t>(data));
            if (it != calls_.end()) {
              held = it->second;
              calls_.erase(it);
            }
          }
          if (held == nullptr) {
            if (reply != nullptr) g_variant_unref(reply);
            return;
          }
          std::lock_guard<std::mutex> lock(held->mutex);
          held->reply = reply;
          held->done = true;
        },
        reinterpret_cast<gpointer>(number));
    const bool answered = wait_([pending] {
      std::lock_guard<std::mutex> lock(pending->mutex);
      return pending->done;
    });
    if (!answered) {
      // An answer still to come is dropped.
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.erase(number);
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (!pending->done) return nullptr;
    GVariant* reply = pending->reply;
    pending->reply = nullptr;
    return reply;
  }

  static void OnCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->registrations_;
        if (self->answer_ == Answer::kNever) {
          self->held_.push_back(invocation);
          return;
        }
        if (self->answer_ == Answer::kNotYet) {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.UnknownObject", "no watcher here yet");
          return;
        }
      }
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names its object path, or its bus name with the usual path.
      Item item{sender, service};
      if (service[0] != '/') item = Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.bus_name + item.path).c_str()),
                                    nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const Item& item : self->Items())
      g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&names);
  }

  static constexpr GDBusInterfaceVTable kVTable = {
      &StatusNotifierHost::OnCall, &StatusNotifierHost::OnGetProperty, nullptr, {}};

  inline static std::mutex calls_mutex_;
  inline static std::map<uintptr_t, std::shared_ptr<Pending>> calls_;
  inline static uintptr_t last_call_ = 0;

  Wait wait_;
  std::mutex mutex_;
  std::vector<Item> items_;
  Answer answer_ = Answer::kAtOnce;
  int registrations_ = 0;
  std::vector<GDBusMethodInvocation*> held_;  // registrations not answered yet
  TestBusService service_;  // last: unregistered before the items it answers with go
};

}  // namespace guitest
