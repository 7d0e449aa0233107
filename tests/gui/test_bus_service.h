#pragma once

// One object of a desktop service, played by a test on the test program's own session bus: a
// connection of its own, the object registered at `path` with the first interface of `xml`, and
// the well-known `name` requested (granted only when no one else holds it).

#include <gio/gio.h>
#include <stdlib.h>

namespace guitest {

class TestBusService {
 public:
  TestBusService(const char* name, const char* path, const char* xml,
                 const GDBusInterfaceVTable* vtable, gpointer user_data) {
    connection_ = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    registration_ = g_dbus_connection_register_object(connection_, path, node->interfaces[0],
                                                      vtable, user_data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }

  ~TestBusService() {
    if (connection_ == nullptr) return;
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  TestBusService(const TestBusService&) = delete;
  TestBusService& operator=(const TestBusService&) = delete;

  // The name is ours and the object answers on it.
  bool ready() const { return owned_; }
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
};

}  // namespace guitest
