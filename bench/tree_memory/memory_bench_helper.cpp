// What the memory bench script needs from the desktop:
//   tray-host        a status-notifier watcher on the session bus that reports a
//                    host, as a desktop with a tray does (the application then
//                    hides its closed main window instead of minimising it);
//                    runs until SIGTERM or SIGINT.
//   close <window>   asks the window manager to close an X window, as its close
//                    button does.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdlib>
#include <cstring>

#include "desktop/gtk/x11_probe.hpp"

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

GMainLoop* loop = nullptr;
GDBusNodeInfo* info = nullptr;

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, nullptr, nullptr,
                                    nullptr);
}

// Another watcher holds the name: nothing to stand in for.
void on_lost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(loop); }

gboolean on_signal(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int tray_host() {
  loop = g_main_loop_new(nullptr, FALSE);
  info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus, nullptr, on_lost, nullptr, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(loop);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "tray-host") == 0) return tray_host();
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    vellacor::desktop::test_support::X11Probe probe;
    if (!probe.ok()) return 1;
    probe.request_close(std::strtoul(argv[2], nullptr, 0));
    return 0;
  }
  return 2;
}
