#pragma once
// The one-shot commands of the program: usage, export, import, backup,
// restore and provider-secret. They need no running server; restore and
// import, which change the data folder, refuse to run beside one, and a
// backup copies beside nothing else that holds the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace admin {
class TreeOps;
}

namespace server {

extern const char* const kUsage;

// The line that refuses the start (no command) or a job because a text
// setting is set to bytes that are not UTF-8, naming the setting, never its
// value; none when all are text, and for help or an unknown command.
std::optional<std::string> settings_refusal(const char* command);

// Runs the command with the arguments that follow it; returns the exit code
// (0 done, 1 failed, 2 usage).
int run_cli(const std::string& command, const std::vector<std::string>& args);

// The backup command on `data`, published as "<secs>" or the next free
// second, its work folder's file calls made through `ops` (the stores'
// copies go through SQLite). Prints its lines; returns the exit code.
int backup_command(const std::filesystem::path& data, std::uint64_t secs, admin::TreeOps& ops);

}  // namespace server
