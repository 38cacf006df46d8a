// The toolkit in the host's own set-up: what it keeps stays in the isolated
// state root, and what it draws is dark. Each case runs in a process of its
// own (GLib reads its folders once): the first in a D-Bus session with a
// home of its own and the settings service that session starts, the second
// on a virtual display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "toolkit.hpp"

namespace host::gtk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory()) out.push_back(it->path().string());
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = fs::path(path).lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

GdkRGBA background(GtkWidget* w, GtkStateFlags state = GTK_STATE_FLAG_NORMAL) {
  GtkStyleContext* style = gtk_widget_get_style_context(w);
  gtk_style_context_save(style);
  gtk_style_context_set_state(style, state);
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(style, state, GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour, nullptr);
  gtk_style_context_restore(style);
  GdkRGBA out = colour != nullptr ? *colour : GdkRGBA{1, 1, 1, 1};
  if (colour != nullptr) gdk_rgba_free(colour);
  return out;
}

TEST(Toolkit, ChosenColoursAndToolkitFilesStayInTheStateRoot) {
  const char* home_var = std::getenv("HOME");
  ASSERT_NE(home_var, nullptr);
  const fs::path home = home_var;
  fs::remove_all(home);
  fs::create_directories(home);
  support::TempDir root;
  ASSERT_TRUE(keep_toolkit_files_in(root.path()));

  // What the colour dialog stores when a colour is chosen: the custom
  // colours and the one selected.
  GSettings* chooser = g_settings_new("org.gtk.Settings.ColorChooser");
  GVariantBuilder colours;
  g_variant_builder_init(&colours, G_VARIANT_TYPE("a(dddd)"));
  g_variant_builder_add(&colours, "(dddd)", 0.67, 0.73, 0.8, 1.0);
  ASSERT_TRUE(g_settings_set_value(chooser, "custom-colors", g_variant_builder_end(&colours)));
  ASSERT_TRUE(g_settings_set_value(chooser, "selected-color", g_variant_new("(bdddd)", TRUE, 0.67, 0.73, 0.8, 1.0)));
  g_settings_sync();
  // Read back in this process: the choice holds while the host runs.
  GVariant* kept = g_settings_get_value(chooser, "custom-colors");
  EXPECT_EQ(g_variant_n_children(kept), 1u);
  g_variant_unref(kept);
  g_object_unref(chooser);

  EXPECT_EQ(files_under(home), std::vector<std::string>{});
  // Where the web view keeps its cache and storage and the toolkit its
  // recently used files.
  for (const char* dir : {g_get_user_data_dir(), g_get_user_cache_dir(), g_get_user_state_dir()})
    EXPECT_TRUE(inside(dir, root.path())) << dir;
}

TEST(Toolkit, DropDownListsAndTheColourDialogAreDark) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  apply_dark_theme();

  GtkWidget* dialog = gtk_color_chooser_dialog_new("Select Color", nullptr);
  gtk_widget_show_all(dialog);
  EXPECT_LT(luminance(background(dialog)), 0.3);

  // An opened drop-down list of the web view is a menu of items.
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label("Uncategorized");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);
  EXPECT_LT(luminance(background(menu)), 0.3);
  // The item under the pointer in the page's accent, not the toolkit's blue.
  const GdkRGBA hover = background(item, GTK_STATE_FLAG_PRELIGHT);
  EXPECT_GT(hover.green, hover.red + 0.1) << gdk_rgba_to_string(&hover);
  EXPECT_GT(hover.green, hover.blue - 0.05) << gdk_rgba_to_string(&hover);

  // A picture of both as the screen shows them, the list opened over the
  // dialog with its first item highlighted, for a person to look at.
  if (const char* shots = std::getenv("QV_TOOLKIT_SHOTS")) {
    gtk_window_move(GTK_WINDOW(dialog), 40, 40);
    GdkRectangle under{40, 60, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(dialog), &under, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), item);
    const auto end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!(gtk_widget_get_mapped(menu) && gtk_widget_get_mapped(dialog)) && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    fs::create_directories(shots);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, 900, 700);
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(picture, (fs::path(shots) / "toolkit-dark-dropdown-and-colour-dialog.png").c_str(), "png",
                                nullptr, nullptr));
    g_object_unref(picture);
  }

  gtk_widget_destroy(menu);
  gtk_widget_destroy(dialog);
}

}  // namespace
}  // namespace host::gtk
