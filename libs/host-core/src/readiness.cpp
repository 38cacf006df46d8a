/*
 * Builds the checks and connection details shown to the server's owner. readiness_checklist tests
 * what a start needs, touching the disk and the port, while owner_readiness only scores facts
 * handed in by its caller. Both collect items with an ok flag and derive their overall result from
 * those flags. connection_info assembles the URLs separately, with one overload that detects the
 * LAN address and one that takes it as an argument.
 */
#include "host_core/readiness.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "host_core/lan.hpp"
#include "text.hpp"

namespace host_core {

namespace {

using host_core::detail::ascii_lower;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Proves that the folder is writable by creating a small file and deleting it. A missing folder is
// created as a side effect and stays; failing to delete the file counts as a failure too.
std::expected<void, std::string> write_probe(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto probe = dir / ".quorvane-write-probe";
  if (auto w = common::write_atomic(probe, "ok"); !w) return std::unexpected(w.error());
  std::filesystem::remove(probe, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}


}  // namespace

ReadinessReport readiness_checklist(const std::optional<HostConfig>& config,
                                    const std::optional<std::filesystem::path>& server_exe) {
  ReadinessReport report;
  auto& items = report.items;
  if (!config) {
    items.push_back({"config", "Server config", false, "Save the setup wizard first."});
  } else {
    // An empty problem list means valid; otherwise the problems are joined with spaces into one
    // message.
    const auto problems = config->validate();
    items.push_back({"config", "Server config", problems.empty(),
                     problems.empty() ? fmt::format("{} on port {}", config->server_name, config->port) : join(problems)});
  }
  if (!server_exe) {
    items.push_back({"serverExe", "Server program", false, "Could not locate the Quorvane server program."});
  } else {
    std::error_code ec;
    const auto st = std::filesystem::status(*server_exe, ec);
    // A lookup that ends in an error, such as denied access to a parent folder, is reported as
    // missing.
    const bool present = !ec && std::filesystem::exists(st);
    items.push_back({"serverExe", "Server program", present,
                     present ? server_exe->string() : "Missing: " + server_exe->string()});
  }
  // Port, folder and schedule come from the configuration. Without one these items are left out,
  // and the failed config item above already keeps the report from being ready.
  if (config) {
    const auto port = port_check(config->port);
    items.push_back({"port", "Port", port.has_value(),
                     port ? fmt::format("Port {} is available.", config->port) : port.error()});
    const auto probe = write_probe(config->data_dir);
    items.push_back({"dataDir", "Data folder", probe.has_value(),
                     probe ? config->data_dir : "Not writable: " + probe.error()});
    const auto schedule = common::trim_ws(config->scheduled_restart);
    const auto t = parse_hh_mm(schedule);
    // Tested before `t.valid`, because an empty or blank schedule means "off" and passes, while
    // other text that isn't a time fails the item.
    if (schedule.empty()) {
      items.push_back({"scheduledRestart", "Scheduled restart", true, "Off."});
    } else if (t.valid) {
      items.push_back({"scheduledRestart", "Scheduled restart", true,
                       fmt::format("Daily at or shortly after {:02}:{:02} (local time).", t.hour, t.minute)});
    } else {
      items.push_back({"scheduledRestart", "Scheduled restart", false,
                       fmt::format("Scheduled maintenance restart is set to \"{}\", which is not a time (use HH:MM on "
                                   "the 24h clock, e.g. \"04:30\"); no scheduled restart will run until it is "
                                   "corrected under Settings.",
                                   schedule)});
    }
  }
  report.ready = true;
  // One failed item is enough to make the whole report not ready, an unreadable restart time
  // included.
  for (const auto& i : items) report.ready = report.ready && i.ok;
  return report;
}

OwnerReadiness owner_readiness(const OwnerReadinessInput& in) {
  OwnerReadiness out;
  auto& items = out.items;
  items.push_back({"running", "Server running", in.running,
                   in.running ? "Your server is up." : "Start the server from Overview."});

  // Comparing an empty optional with a string gives false, so a check that was never run counts as
  // not reachable; the message below tells the two cases apart.
  const bool reachable = in.reach_verdict == "reachable";
  std::string reach_message;
  if (!in.reach_verdict) {
    reach_message = "Not verified yet \xE2\x80\x94 run Make Reachable in Connectivity.";
  } else if (reachable) {
    reach_message = "Proven reachable from the internet.";
  } else {
    reach_message = fmt::format("Last check: {}. Open Connectivity to fix or verify.", *in.reach_verdict);
  }
  items.push_back({"internet", "Internet access verified", reachable, reach_message});

  // Voice is optional: left unconfigured, it passes and doesn't lower the score.
  bool voice_ok = true;
  std::string voice_message = "Voice is off (optional). Set it up in Voice & TURN.";
  if (in.voice_configured) {
    const std::string v = in.voice_verdict.value_or("");
    voice_ok = in.voice_verdict == "ready";
    if (voice_ok) {
      voice_message = "Voice verified ready.";
    } else if (v == "turnOff") {
      voice_message = "Voice needs attention: the TURN relay is off \xE2\x80\x94 voice isn't fully ready.";
    } else if (v == "turnDown") {
      voice_message = "Voice needs attention: the TURN relay failed its allocation test.";
    } else if (v == "mediaDown") {
      voice_message = "Voice needs attention: the media server did not answer.";
    } else if (!in.voice_verdict || v == "unverified") {
      voice_message = "Voice is configured but not yet verified.";
    } else {
      voice_message = "Voice needs attention.";
    }
  }
  items.push_back({"voice", "Voice services", voice_ok, voice_message});

  items.push_back({"invite", "Invite protection", in.invite_protected,
                   in.invite_protected ? "Only people with an invite can join."
                                       : "Registration is open \xE2\x80\x94 anyone who finds the address can join."});
  std::string backups_message = "Automatic backups are off \xE2\x80\x94 turn them on in Backups.";
  // Having the schedule on is what passes the item; a first backup still pending changes only the
  // wording.
  if (in.backups_on)
    backups_message = in.has_backup ? "Automatic backups are on." : "Automatic backups are on (first one pending).";
  items.push_back({"backups", "Backups", in.backups_on, backups_message});
  items.push_back({"recovery", "Crash recovery", in.auto_restart,
                   in.auto_restart ? "The server restarts itself after a crash."
                                   : "Auto-restart is off \xE2\x80\x94 enable it in Settings."});
  std::string current_message;
  switch (in.update_state) {
    case UpdateState::update_available:
      current_message = "An update is available \xE2\x80\x94 see Settings \xE2\x86\x92 Updates.";
      break;
    case UpdateState::up_to_date: current_message = "You are on the newest version."; break;
    case UpdateState::no_feed: current_message = "No update feed configured; check releases manually."; break;
  }
  items.push_back(
      {"current", "Software up to date", in.update_state != UpdateState::update_available, current_message});

  unsigned ok = 0;
  for (const auto& i : items) ok += i.ok ? 1 : 0;
  // Integer division rounds down: with one of the seven items failing, 600 / 7 gives 85. Only a
  // full set of passes reaches 100, which "healthy" requires.
  out.score = static_cast<std::uint8_t>(ok * 100 / items.size());
  // A stopped server is "offline" whatever the score says.
  out.state = !in.running ? "offline" : (out.score == 100 ? "healthy" : "attention");
  return out;
}

ConnectionInfo connection_info(std::uint16_t port, bool bind_lan, const std::optional<std::string>& tls_name) {
  return connection_info(port, bind_lan, tls_name, detect_lan_address());
}

ConnectionInfo connection_info(std::uint16_t port, bool bind_lan, const std::optional<std::string>& tls_name,
                               const std::optional<std::string>& lan_ip) {
  ConnectionInfo info;
  info.port = port;
  info.lan_ip = lan_ip;
  // With TLS the URL must carry the certificate's name, since a client checks the host it dialled
  // against it; "localhost" would not match. The LAN URL is then the same one, given only when the
  // server listens on the LAN.
  if (tls_name) {
    const auto url = fmt::format("https://{}:{}", ascii_lower(*tls_name), port);
    info.local_url = url;
    if (bind_lan) info.lan_url = url;
  } else {
    // Without TLS only the localhost URL is filled in and `lan_url` stays unset, even with
    // `bind_lan` on; `lan_ip` is still passed through.
    info.local_url = fmt::format("http://localhost:{}", port);
  }
  info.health_url = info.local_url + "/health";
  return info;
}

}  // namespace host_core
