#include <gio/gio.h>

#include <mutex>

#include "platform/desktop.hpp"

namespace quelt::platform {

namespace {

// The session bus, kept for the process: a call queued on a connection whose last reference goes right after
// may never be written (the connection closes with it still queued). Taken again once it has closed.
GDBusConnection* session_bus() {
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
}

}  // namespace

void show_desktop_notification(const std::string& title, const std::string& body) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;  // no session bus: nobody to show it
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Quelt", 0u, "", title.c_str(), body.c_str(), &actions,
                                       &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace quelt::platform
