#pragma once
// Opens folders and reveals files by URI through the desktop's own handlers;
// never through a command line.

#include <filesystem>
#include <functional>
#include <string>

#include "host/shell.hpp"

namespace host::gtk {

// The file URI of an absolute local path (blanks and non-ASCII escaped).
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path);

struct Opener {
  // Hands a URI to the desktop's default handler.
  std::function<Done(const std::string& uri)> launch;
  // Asks the file manager to show one item; false when none answers.
  std::function<bool(const std::string& uri)> show_item;

  // The desktop's handlers (GIO and the file manager's D-Bus interface).
  static Opener desktop();

  Done open(const std::filesystem::path& path) const;
  // Shows the file in its folder, or opens the folder when no file manager
  // answers.
  Done reveal(const std::filesystem::path& path) const;
};

}  // namespace host::gtk
