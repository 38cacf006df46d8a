#pragma once
// How the toolkit draws the window's native parts, and where it keeps its
// own files.

#include <expected>
#include <filesystem>
#include <string>

namespace host::gtk {

// With an isolated state root, what the toolkit and the web view keep for
// this program (the colour chooser's custom colours and other settings, the
// web view's cache and storage, recently used files) stays out of the user's
// home: settings live in memory, files under <root>/toolkit. Runs before
// anything of GLib does, as GLib reads these places once.
std::expected<void, std::string> keep_toolkit_files_in(const std::filesystem::path& root);

// Drop-down lists, menus and the colour dialog in the page's dark colours.
// Runs once GTK is up.
void apply_dark_theme();

}  // namespace host::gtk
