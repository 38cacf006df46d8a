// The start on launch, the tracked restart and the scheduled restart.

#include <variant>

#include "command_support.hpp"
#include "common/text.hpp"
#include "host/state.hpp"

namespace host {

namespace fs = std::filesystem;

namespace {

// Asks the process itself, as state.running only holds the configuration of the last successful
// start and can outlive a crash.
bool is_running(host_core::ServerProcess& server) {
  return std::holds_alternative<host_core::StatusRunning>(server.status());
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 names stay intact: "Example.LAN"
// becomes "example.lan".
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Gives a note only when the certificate settings are complete, the configuration is valid and the
// server is bound to this PC only. It is advice: the callers record it and go ahead.
std::optional<std::string> certificate_note(const host_core::HostConfig& config, std::string_view action) {
  if (!config.tls || config.bind_lan) return std::nullopt;
  const auto& tls = *config.tls;
  const auto name = common::trim_ws(tls.name);
  if (name.empty() || tls.cert_path.empty() || tls.key_path.empty()) return std::nullopt;
  if (!config.validate().empty()) return std::nullopt;
  return "a certificate is configured (for " + lower_ascii(name) + "), but the server is set to this PC only (127.0.0.1:" +
         std::to_string(config.port) + ") - where it cannot be used. The " + std::string(action) +
         " goes ahead as saved; the message at the top of the Host offers \"Make it visible on my network\" and \"Keep "
         "to this PC only\", or change \"Who can connect?\" under Server Profile (the certificate files stay).";
}

// The caller must already hold the server lock. On success state.running takes the new
// configuration. A refusal that left the server up keeps the old one, since that is what still
// runs. A server that is down clears it, which also ends the keeper's crash recovery.
TrackedRestart restart_tracked(HostState& state, host_core::ServerProcess& server, const host_core::HostConfig& config,
                               const fs::path& program) {
  TrackedRestart out{server.restart(config, program), false};
  out.running = is_running(server);
  auto running = state.running.lock();
  if (out.result)
    *running = config;
  else if (!out.running)
    running->reset();
  return out;
}

void HostState::run_scheduled_restart(const host_core::HostConfig& config, const fs::path& program) {
  std::optional<TrackedRestart> done;
  {
    auto held = server.lock();
    // The schedule restarts a running server but does not start a stopped one; done then stays
    // empty and the skip is recorded below.
    if (is_running(*held)) {
      if (auto note = certificate_note(config, "start"))
        event_log.record("scheduledRestartCertificateUnused", "Scheduled maintenance restart: " + *note);
      done = restart_tracked(*this, *held, config, program);
    }
  }
  // From here on the server lock is released, so reporting does not hold up others who need the
  // server.
  if (!done) {
    event_log.record("scheduledRestartSkipped", "Scheduled maintenance restart skipped: the server is not running.");
    return;
  }
  if (done->result) {
    event_log.record("scheduledRestart", "Scheduled maintenance restart.");
  } else if (done->running) {
    event_log.record("scheduledRestartRefused",
                     "Scheduled maintenance restart refused before stopping; the server kept running: " +
                         done->result.error());
    notify("Scheduled restart refused; the server kept running", done->result.error());
  } else {
    event_log.record("scheduledRestartFailed", "Scheduled maintenance restart failed: " + done->result.error());
    notify("Scheduled restart failed", done->result.error());
  }
}

void start_on_launch(App& app) {
  auto& st = app.state();
  // The exchange lets one caller through even if two arrive together. It counts as done even when
  // the configuration turns out to be missing or start on launch is off.
  if (st.start_on_launch_done.exchange(true)) return;
  const auto loaded = load_config(app);
  if (!loaded || !*loaded) return;
  const host_core::HostConfig& config = **loaded;
  if (!config.start_on_launch) return;

  st.event_log.record("startOnLaunch", "Start-on-launch: starting the server.");
  const std::string refused = "Start-on-launch: the server did not start: ";
  if (const auto program = locate_server_program(app, config); !program) {
    st.event_log.record("startOnLaunchRefused",
                        refused + (config.server_exe
                                       ? "Server program missing: " + *config.server_exe +
                                             " (not found; none bundled with the Host, none next to it either)."
                                       : std::string("Server program missing (none set in the setup, none bundled "
                                                     "with the Host, none next to it).")));
  } else {
    if (auto note = certificate_note(config, "restart"))
      st.event_log.record("startOnLaunchCertificateUnused", "Start-on-launch: " + *note);
    auto server = st.server.lock();
    // The server lock is still held when st.running is set, so the process and its recorded
    // configuration change together, as in restart_tracked.
    if (auto started = server->start(config, *program); !started) {
      st.event_log.record("startOnLaunchRefused", refused + started.error());
    } else {
      *st.running.lock() = config;
    }
  }

  // Voice is tried even if the server did not start above.
  if (!config.voice_start_on_launch || !config.voice) return;
  *st.voice_wanted.lock() = true;
  // voice_wanted is already set at this point, so the keeper runs enforcement even when a latch or
  // missing programs stop the start here. The guard lock lasts only for this line and is free
  // before voice is locked.
  const bool latched = st.guard.lock()->state() != host_voice::GuardState::idle;
  // A persisted fail-closed latch keeps voice off; enforcement brings it back.
  if (latched || config.voice->programs_missing()) return;
  auto voice = st.voice.lock();
  // Stays empty without TLS settings, and voice then starts without a certificate pair.
  std::optional<host_voice::TlsPair> pair;
  if (config.tls) pair = host_voice::TlsPair{config.tls->cert_path, config.tls->key_path};
  const auto started = voice->start(*config.voice, config.data_dir, pair);
  auto server = st.server.lock();
  if (started)
    st.event_log.record("voiceStart", "voice-start-on-launch: " + cmd::joined(*started));
  else
    st.event_log.record("voiceStartFailed", started.error());
}

}  // namespace host
