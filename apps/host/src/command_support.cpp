/*
 * Gives the command bodies their shared lookups and their one way to write events. The status
 * check and the event record both take the server lock for themselves, so a body must let go of
 * that lock before calling either.
 */
#include "command_support.hpp"

#include <variant>

namespace host::cmd {

std::expected<host_core::HostConfig, std::string> saved_config(const App& app) {
  auto loaded = load_config(app);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(save_config_first));
  // Two layers are unwrapped: the outer one says whether loading worked, the inner one whether
  // anything was saved.
  return std::move(**loaded);
}

std::filesystem::path data_dir_of(const App& app, const std::optional<host_core::HostConfig>& config) {
  if (config) return config->data_dir;
  return app.folders().data_root / "server-data";
}

std::filesystem::path secure_sharing_dir(const App& app) { return app.folders().config_dir / "secure-sharing"; }

bool server_running(HostState& state) {
  auto server = state.server.lock();
  return std::holds_alternative<host_core::StatusRunning>(server->status());
}

void record(HostState& state, std::string_view kind, std::string message) {
  auto server = state.server.lock();
  state.event_log.record(kind, std::move(message));
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace host::cmd
