#pragma once
// What the command bodies share: the saved configuration a command needs,
// the folders derived from it, and short ways to answer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dispatcher.hpp"
#include "host/state.hpp"
#include "host_core/config.hpp"

namespace host::cmd {

inline Reply fail(std::string text) { return std::unexpected(std::move(text)); }

// The saved configuration; nothing saved is "Save the server config first.".
std::expected<host_core::HostConfig, std::string> saved_config(const App& app);

// The saved configuration's data folder, else "server-data" in the data root.
std::filesystem::path data_dir_of(const App& app, const std::optional<host_core::HostConfig>& config);

// "secure-sharing" in the configuration folder.
std::filesystem::path secure_sharing_dir(const App& app);

// The server's status under the server lock.
bool server_running(HostState& state);

// Records one event under the server lock.
void record(HostState& state, std::string_view kind, std::string message);

// Texts joined by single spaces.
std::string joined(const std::vector<std::string>& texts);

}  // namespace host::cmd
