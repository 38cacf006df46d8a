#pragma once
// Start at sign-in through the XDG autostart folder: one desktop entry named
// after the application in "$XDG_CONFIG_HOME/autostart".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// "$XDG_CONFIG_HOME/autostart/<app_id>.desktop" ("~/.config" when unset or
// not absolute).
std::expected<std::filesystem::path, std::string> autostart_file(std::string_view app_id);

// True when the entry exists and does not say "Hidden=true".
std::expected<bool, std::string> autostart_enabled(std::string_view app_id);

// Writes the entry that starts `program` (enabled) or removes it.
std::expected<void, std::string> set_autostart(std::string_view app_id, std::string_view display_name,
                                               const std::filesystem::path& program, bool enabled);

// One argument of an "Exec=" value: double-quoted with '"', '`', '$' and '\'
// escaped, '%' doubled, then the value escapes of the file ("\\", "\n", "\t",
// "\r"), so no character of the path can end the argument or start another.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace platform
