/*
 * Turns a path into an escaped file URI and hands it to the desktop through two replaceable
 * callbacks. A path that cannot be converted ends the call with its error before either callback
 * runs. Revealing tries the file manager first and opens the parent folder when that reports
 * false.
 */
#include "opener.hpp"

#include <gio/gio.h>

namespace host::gtk {

namespace fs = std::filesystem;

namespace {
// Takes ownership of the error: the message is copied out before the error is freed.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}
}  // namespace

std::expected<std::string, std::string> file_uri(const fs::path& path) {
  std::error_code ec;
  // GLib converts absolute paths only, so a relative one is first resolved against the current
  // directory.
  const auto absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  std::string out = uri;
  g_free(uri);
  return out;
}

Opener Opener::desktop() {
  Opener o;
  o.launch = [](const std::string& uri) -> Done {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
    return {};
  };
  o.show_item = [](const std::string& uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks the calling thread for up to 5000 ms. The call consumes the floating argument tuple,
    // so only the reply needs releasing; an error or a timeout gives a null reply, which counts as
    // no file manager.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  };
  return o;
}

Done Opener::open(const fs::path& path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch(*uri);
}

Done Opener::reveal(const fs::path& path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  if (show_item(*uri)) return {};
  return open(fs::path(path).parent_path());
}

}  // namespace host::gtk
