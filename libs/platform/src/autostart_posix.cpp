#include "platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/fs.hpp"
#include "platform/desktop.hpp"

namespace platform {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> autostart_file(std::string_view app_id) {
  // The configuration root is the parent of the application's own folder.
  auto app_dir = user_config_dir(app_id);
  if (!app_dir) return std::unexpected(app_dir.error());
  return app_dir->parent_path() / "autostart" / (std::string(app_id) + ".desktop");
}

std::expected<bool, std::string> autostart_enabled(std::string_view app_id) {
  auto file = autostart_file(app_id);
  if (!file) return std::unexpected(file.error());
  // A desktop entry of a few lines.
  auto text = common::read_plain_file(*file, common::SizeBound{.bytes = 1 << 20, .what = "an autostart entry"});
  if (!text) {
    if (text.error().code == ENOENT) return false;
    return std::unexpected(text.error().message);
  }
  std::size_t at = 0;
  while (at <= text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "Hidden=true") return false;
    at = end + 1;
  }
  return true;
}

std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, std::string> set_autostart(std::string_view app_id, std::string_view display_name,
                                               const fs::path& program, bool enabled) {
  auto file = autostart_file(app_id);
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  if (!enabled) {
    fs::remove(*file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  fs::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string name;
  for (const char c : display_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                           "\nExec=" + desktop_exec_argument(program.native()) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return common::write_atomic(*file, text);
}

}  // namespace platform
