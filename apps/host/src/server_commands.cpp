// Starting, stopping and watching the server, its probes, its folders, the
// setup checklist, the owner's readiness and the support bundle.

#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "host/commands.hpp"
#include "host/shell.hpp"
#include "host/support.hpp"
#include "host_core/admin_client.hpp"
#include "host_core/backups.hpp"
#include "host_core/bundle.hpp"
#include "host_core/probes.hpp"
#include "host_core/readiness.hpp"

namespace host {

namespace fs = std::filesystem;
using namespace cmd;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view host_version = "0.3.1";
constexpr std::string_view no_program = "Could not locate the Quorvane server program.";

// The saved configuration and the program a start or restart uses.
struct StartInputs {
  host_core::HostConfig config;
  std::filesystem::path program;
};
std::expected<StartInputs, std::string> start_inputs(const App& app) {
  auto config = saved_config(app);
  if (!config) return std::unexpected(std::move(config.error()));
  auto program = locate_server_program(app, *config);
  if (!program) return std::unexpected(std::string(no_program));
  return StartInputs{std::move(*config), std::move(*program)};
}

Reply start_server_cmd(App& app, const Args&) {
  auto in = start_inputs(app);
  if (!in) return fail(std::move(in.error()));
  const auto& [config, program] = *in;
  auto& st = app.state();
  auto server = st.server.lock();
  auto started = server->start(config, program);
  if (!started) return fail(std::move(started.error()));
  *st.running.lock() = config;
  return declared_reply(*started);
}

Reply stop_server_cmd(App& app, const Args&) {
  auto& st = app.state();
  auto server = st.server.lock();
  (void)server->stop();
  st.running.lock()->reset();
  return declared_reply(host_core::ServerStatus(host_core::StatusStopped{}));
}

Reply restart_server_cmd(App& app, const Args&) {
  auto in = start_inputs(app);
  if (!in) return fail(std::move(in.error()));
  auto& st = app.state();
  auto server = st.server.lock();
  auto done = restart_tracked(st, *server, in->config, in->program);
  if (!done.result) return fail(std::move(done.result.error()));
  return declared_reply(*done.result);
}

Reply server_status_cmd(App& app, const Args&) {
  auto server = app.state().server.lock();
  return declared_reply(server->status());
}

Reply crash_status_cmd(App& app, const Args&) {
  auto server = app.state().server.lock();
  return server->restart_paused() ? std::string("true") : std::string("false");
}

Reply server_logs_cmd(App& app, const Args&) {
  auto server = app.state().server.lock();
  return declared_reply(server->logs().snapshot());
}

Reply clear_logs_cmd(App& app, const Args&) {
  auto server = app.state().server.lock();
  server->logs().clear();
  return null_reply();
}

Reply host_events_cmd(App& app, const Args&) {
  auto server = app.state().server.lock();
  return declared_reply(app.state().event_log.snapshot());
}

Reply health_check_cmd(App& app, const Args&) {
  auto target = probe_target(app);
  if (!target) return fail(std::move(target.error()));
  if (auto healthy = host_core::check_health(target->port, target->tls, 800ms); !healthy)
    return fail(std::move(healthy.error()));
  return null_reply();
}

Reply status_read_cmd(App& app, const Args&) {
  auto target = probe_target(app);
  if (!target) return fail(std::move(target.error()));
  auto status = host_core::fetch_status(target->port, target->tls, 800ms);
  if (!status) return fail(std::move(status.error()));
  return value_reply(*status);
}

Reply data_paths_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  const auto data_dir = data_dir_of(app, *config);
  return sorted_reply(data_paths(data_dir / "backups", app.folders().config_file(), data_dir));
}

Reply open_data_folder_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  const auto data_dir = data_dir_of(app, *config);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  if (auto opened = app.shell().open_path(data_dir); !opened)
    return fail("Could not open data folder: " + opened.error());
  return null_reply();
}

Reply readiness_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  const auto program = locate_server_program(app, *config);
  return declared_reply(host_core::readiness_checklist(*config, program));
}

Reply owner_readiness_cmd(App& app, const Args&) {
  auto config = load_config(app);
  if (!config) return fail(std::move(config.error()));
  auto& st = app.state();
  bool voice_up = false;
  {
    auto voice = st.voice.lock();
    const bool livekit = std::holds_alternative<host_core::StatusRunning>(voice->livekit().status());
    const bool coturn = std::holds_alternative<host_core::StatusRunning>(voice->coturn().status());
    voice_up = livekit && coturn;
  }
  {
    // A "ready" verdict no longer holds once a voice program has gone.
    auto verdict = st.last_verdict.lock();
    if (*verdict && (*verdict)->verdict == "ready" && !voice_up) verdict->reset();
  }
  host_core::OwnerReadinessInput in;
  in.running = server_running(st);
  {
    auto reach = st.last_reach.lock();
    if (*reach) in.reach_verdict = std::string(wire::Schema<reach::Verdict>::tags[(*reach)->verdict.index()]);
  }
  {
    auto verdict = st.last_verdict.lock();
    if (*verdict) in.voice_verdict = (*verdict)->verdict;
  }
  if (*config) {
    const auto& c = **config;
    in.voice_configured = c.voice.has_value();
    in.invite_protected = !std::holds_alternative<host_core::RegistrationOpen>(c.registration);
    in.backups_on = c.backups.schedule != "off";
    in.has_backup = !host_core::list_backups_unsized(c.data_dir).empty();
    in.auto_restart = c.auto_restart;
  }
  in.update_state = host_core::UpdateState::no_feed;
  return declared_reply(host_core::owner_readiness(in));
}

Reply create_support_bundle_cmd(App& app, const Args&) {
  auto loaded = load_config(app);
  if (!loaded) return fail(std::move(loaded.error()));
  const auto& config = *loaded;
  const auto program = locate_server_program(app, config);
  auto& st = app.state();
  bundle::SupportBundleInput in;
  in.host_version = host_version;
  in.config = config;
  if (config) {
    if (const auto port = config->effective_admin_port())
      if (auto audit = admin_client::audit(*port, 200)) in.admin_audit = std::move(*audit);
    std::optional<tls_probe::ProbeTarget> probe;
    if (config->tls)
      if (auto target = tls_probe::prepare_probe(*config->tls)) probe = std::move(*target);
    if (auto status = host_core::fetch_status(config->port, probe, 600ms);
        status && status->is_object() && status->contains("version") && (*status)["version"].is_string())
      in.server_version = (*status)["version"].get<std::string>();
  }
  {
    auto server = st.server.lock();
    in.events = st.event_log.snapshot();
    in.server_logs = server->logs().snapshot();
  }
  {
    auto reach = st.last_reach.lock();
    if (*reach) in.reach_report = wire::write_value(**reach);
  }
  {
    auto verdict = st.last_verdict.lock();
    if (*verdict) in.voice_verdict = wire::write_value(**verdict);
  }
  in.readiness = wire::write_value(host_core::readiness_checklist(config, program));
  const auto folder = app.folders().data_root / "support";
  auto written = bundle::write_support_bundle(folder, in);
  if (!written) return fail(std::move(written.error()));
  (void)app.shell().open_path(folder);
  return declared_reply(written->path.string());
}

}  // namespace

void register_server_commands(Dispatcher& d) {
  d.register_body("start_server", start_server_cmd);
  d.register_body("stop_server", stop_server_cmd);
  d.register_body("restart_server", restart_server_cmd);
  d.register_body("server_status", server_status_cmd);
  d.register_body("crash_status", crash_status_cmd);
  d.register_body("server_logs", server_logs_cmd);
  d.register_body("clear_logs", clear_logs_cmd);
  d.register_body("host_events", host_events_cmd);
  d.register_body("health_check", health_check_cmd);
  d.register_body("status_read", status_read_cmd);
  d.register_body("data_paths", data_paths_cmd);
  d.register_body("open_data_folder", open_data_folder_cmd);
  d.register_body("readiness", readiness_cmd);
  d.register_body("owner_readiness", owner_readiness_cmd);
  d.register_body("create_support_bundle", create_support_bundle_cmd);
}

}  // namespace host
