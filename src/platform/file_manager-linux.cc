// The file manager's ShowItems call on the session bus (GDBus).
#include <gio/gio.h>

#include "platform/opener.h"

namespace orvanto::platform {

bool show_item_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    g_free(uri);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  // A file manager that is there answers at once; an absent one is refused by the bus itself.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  g_free(uri);
  return shown;
}

}  // namespace orvanto::platform
