#include "toolkit.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <system_error>

namespace host::gtk {

namespace fs = std::filesystem;

std::expected<void, std::string> keep_toolkit_files_in(const fs::path& root) {
  const fs::path base = root / "toolkit";
  // The dconf backend would hand every settings write to the session's
  // settings service, which writes the real home's database whatever this
  // process's folders say.
  if (::setenv("GSETTINGS_BACKEND", "memory", 1) != 0) return std::unexpected(std::string("GSETTINGS_BACKEND: cannot set"));
  for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                     std::pair{"XDG_STATE_HOME", "state"}}) {
    const fs::path dir = base / folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (::setenv(name, dir.c_str(), 1) != 0) return std::unexpected(std::string(name) + ": cannot set");
  }
  return {};
}

void apply_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The page's panel, text and accent colours for what the toolkit draws
  // over it: an opened drop-down list is a menu.
  static constexpr const char* css = R"css(
menu, .menu, .context-menu { background-color: #141d25; color: #cdd9de; }
menu menuitem:hover, .menu menuitem:hover, .context-menu menuitem:hover {
  background-color: rgba(53, 224, 224, 0.25); color: #ffffff;
}
)css";
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen != nullptr)
      gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

}  // namespace host::gtk
