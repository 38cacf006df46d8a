// Loading, making and saving the configuration, the settings not yet in
// force, pushing the live ones, and start at sign-in.

#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "host/commands.hpp"
#include "host/shell.hpp"
#include "host_core/admin_client.hpp"
#include "host_core/pending.hpp"

namespace host {

namespace fs = std::filesystem;
using namespace cmd;

namespace {

// Unlike saved_config, this treats nothing saved as a normal answer, null, so the page can tell a
// first start from a file that failed to load.
Reply load_config_cmd(App& app, const Args&) {
  auto loaded = load_config(app);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return null_reply();
  return declared_reply(**loaded);
}

// Only answers with the new configuration; nothing is written until save_config is called.
Reply fresh_config_cmd(App& app, const Args& args) {
  const auto data_dir = app.folders().data_root / "server-data";
  return declared_reply(host_core::HostConfig::fresh(args.text("serverName"), data_dir.string()));
}

Reply save_config_cmd(App& app, const Args& args) {
  const auto& config = args.config("config");
  // Checked before the write, so a refused data folder leaves the saved file untouched.
  if (auto refused = check_isolated_data_dir(app.folders().state_root, config)) return fail(std::move(*refused));
  const auto file = app.folders().config_file();
  if (auto saved = config.save_to(file); !saved) return fail(std::move(saved.error()));
  // The journal lives in the data folder, so saving another folder moves it along. It is set again
  // only when the path really differs or none is set yet, and not at all when the save failed.
  const fs::path journal = fs::path(config.data_dir) / journal_file_name;
  const auto current = app.state().event_log.journal_path();
  if (!current || !host_core::same_path(current->string(), journal.string()))
    app.state().event_log.set_journal(journal);
  return declared_reply(file.string());
}

Reply generate_invite_cmd(App&, const Args&) { return declared_reply(host_core::new_invite_code()); }

Reply pending_changes_cmd(App& app, const Args&) {
  auto saved = saved_config(app);
  if (!saved) return fail(std::move(saved.error()));
  // Copies the running configuration, so the lock is released before the comparison. With nothing
  // running there is nothing to differ from, and the answer is an empty JSON array.
  std::optional<host_core::HostConfig> running = *app.state().running.lock();
  if (!running) return std::string("[]");
  return declared_reply(host_core::pending_changes(*saved, *running));
}

Reply apply_live_changes_cmd(App& app, const Args&) {
  auto saved = saved_config(app);
  if (!saved) return fail(std::move(saved.error()));
  const auto port = saved->effective_admin_port();
  if (!port) return fail(std::string(no_admin_channel));
  // Held until the command returns, so the running configuration cannot be replaced between
  // comparing it and recording the new values. Others who need it wait for the admin calls below.
  auto running = app.state().running.lock();
  if (!*running) return fail("The server is not running \xE2\x80\x94 changes apply at the next start.");
  std::vector<std::string> applied;
  // Only settings that differ are sent. Both are recorded as running after the last call has
  // succeeded, so if the name fails after the registration went through, both still count as
  // pending and a retry sends both.
  if (saved->registration != (*running)->registration) {
    if (auto set = admin_client::set_registration(*port, saved->registration); !set) return fail(std::move(set.error()));
    applied.emplace_back("Registration updated live.");
  }
  if (saved->server_name != (*running)->server_name) {
    auto identity = admin_client::identity(*port);
    if (!identity) return fail(std::move(identity.error()));
    // The server's whole identity document is fetched and only its name replaced, so its other
    // fields go back unchanged. A null document starts as an empty object; any other non-object is
    // refused, as it could not take a name.
    nlohmann::json document = identity->is_null() ? nlohmann::json::object() : std::move(*identity);
    if (!document.is_object()) return fail("the server's identity document is not a JSON object");
    document["name"] = saved->server_name;
    if (auto set = admin_client::set_identity(*port, document); !set) return fail(std::move(set.error()));
    applied.emplace_back("Server name updated live.");
  }
  (*running)->registration = saved->registration;
  (*running)->server_name = saved->server_name;
  return declared_reply(applied);
}

Reply autostart_get_cmd(App& app, const Args&) {
  auto enabled = app.shell().autostart_enabled();
  if (!enabled) return fail(std::move(enabled.error()));
  // Replies are JSON text, so these are the JSON literals and not quoted strings.
  return *enabled ? std::string("true") : std::string("false");
}

Reply autostart_set_cmd(App& app, const Args& args) {
  // Refused before the flag is read, so on an isolated state root autostart can be turned neither
  // on nor off.
  if (const auto& root = app.folders().state_root)
    return fail("Autostart is not changed while Quorvane Host runs on an isolated state root (" + root->string() +
                ").");
  if (auto done = app.shell().set_autostart(args.flag("enabled")); !done) return fail(std::move(done.error()));
  return null_reply();
}

}  // namespace

void register_config_commands(Dispatcher& d) {
  d.register_body("load_config", load_config_cmd);
  d.register_body("fresh_config", fresh_config_cmd);
  d.register_body("save_config", save_config_cmd);
  d.register_body("generate_invite", generate_invite_cmd);
  d.register_body("pending_changes", pending_changes_cmd);
  d.register_body("apply_live_changes", apply_live_changes_cmd);
  d.register_body("autostart_get", autostart_get_cmd);
  d.register_body("autostart_set", autostart_set_cmd);
}

}  // namespace host
