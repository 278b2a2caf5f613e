// Desktop notifications through a session bus of the test's own: a private message bus with a stand-in
// notification service that counts what reaches it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/desktop.hpp"

namespace quelt::platform {
namespace {

struct NotificationService {
  std::string address;
  pid_t daemon = 0;
  GDBusConnection* connection = nullptr;
  std::atomic<int> shown = 0;

  // False when no message bus can be started here.
  bool start() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!out) return false;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) daemon = static_cast<pid_t>(std::atoi(line));
    ::pclose(out);
    if (address.empty() || daemon <= 0) return false;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    // Counted as they arrive, on the connection's own thread; no main loop needed.
    g_dbus_connection_add_filter(
        connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) -> GDBusMessage* {
          if (incoming && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
            ++static_cast<NotificationService*>(self)->shown;
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!owned) return false;
    g_variant_unref(owned);
    return true;
  }

  ~NotificationService() {
    // The process's own session-bus connection ends the process when its bus goes away: closed first.
    if (GDBusConnection* bus = daemon > 0 ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (daemon > 0) ::kill(daemon, SIGTERM);
  }
};

TEST(DesktopNotification, EveryNotificationReachesTheServiceInAProcessWithNoOtherBusUser) {
  NotificationService service;
  if (!service.start()) GTEST_SKIP() << "no message bus could be started (dbus-daemon)";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address.c_str(), 1);
  for (int i = 0; i < 5; ++i) show_desktop_notification("第 " + std::to_string(i) + " 条", "body");
  for (int i = 0; i < 250 && service.shown < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(service.shown, 5);
}

}  // namespace
}  // namespace quelt::platform
