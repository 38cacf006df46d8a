/*
 * Finds or installs the programs that voice needs and saves a setup that points to them. For each
 * component a configured file comes first, then the active install, and last a download from the
 * manifest's entry. provision_job collects results and log lines without touching the App;
 * provision_voice_components records those lines, and writes the configuration only if no
 * component failed.
 */
#include "host/provision.hpp"

#include <system_error>

#include "host/support.hpp"

namespace host {

namespace fs = std::filesystem;
using host_voice::ComponentAcquired;
using host_voice::ComponentFailed;
using host_voice::ComponentProvision;
using host_voice::ComponentReady;

namespace {

const std::string em = "\xE2\x80\x94";

// With the error_code form a path that cannot be examined counts as absent instead of throwing; so
// does a directory.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Download, checksum and install of one entry as the active version.
std::expected<fs::path, std::string> acquire(const components::ComponentEntry& entry, const fs::path& data_dir,
                                             const Downloader& download) {
  // Checked before any download: without a checksum there would be nothing to compare the file
  // with.
  if (entry.sha256.empty())
    return std::unexpected(entry.component + " " + entry.version + " is not yet verified in the signed manifest " + em +
                           " not downloading");
  if (entry.url.empty())
    return std::unexpected(entry.component + " " + entry.version + " has no download URL in the manifest yet");
  auto asset = download(entry.url);
  if (!asset) return std::unexpected(std::move(asset.error()));
  return components::install_component(entry, *asset, data_dir, 2);
}

// Each way out is one of three results: ready, newly acquired, or failed with a stage and a text.
// Only the last step uses the network.
ComponentProvision one_component(std::string_view display, std::string_view id,
                                 const std::optional<std::string>& configured, const components::Manifest& manifest,
                                 const fs::path& data_dir, const Downloader& download,
                                 std::vector<host_voice::ProvisionLogEntry>& log) {
  const std::string name(display);
  const auto note = [&](std::string message) { log.push_back({"voiceComponent", std::move(message)}); };
  const auto failed = [&](std::string text) -> ComponentProvision {
    std::string stage(host_voice::provision_stage(text));
    log.push_back({"voiceComponentFailed", name + " component acquisition failed at " + stage + ": " + text});
    // The stage and text are moved only now because the log line above still reads them.
    return ComponentFailed{std::move(stage), std::move(text)};
  };
  if (configured) {
    // A configured file that exists is used whatever version the manifest lists. A missing one is
    // noted, and the search goes on below.
    if (file_exists(*configured)) {
      note(name + " component already ready: " + *configured);
      return ComponentReady{*configured};
    }
    note(name + " component path is missing on disk (" + *configured + "); re-provisioning from the signed manifest");
  }
  const auto platform = components::host_platform();
  const auto* entry = manifest.entry_for(id, platform);
  if (entry == nullptr) return failed("no manifest entry for " + std::string(id) + " on " + std::string(platform));
  const auto active = components::current_version(data_dir, id);
  // An unreadable version record is not a failure: it counts as no active version, so the
  // component is acquired again.
  if (!active) note(name + " component version record unreadable (no version is active): " + active.error());
  // The version must match and its program must still be found on disk. If 1.8 is active and the
  // manifest lists 1.9, or the file is gone, the acquisition below runs.
  if (active && *active == entry->version) {
    if (auto installed = components::installed_program(data_dir, *entry)) {
      note(name + " component already ready: " + installed->string() + " (active install " + entry->version + ")");
      return ComponentReady{installed->string()};
    }
  }
  note(name + " component acquisition started (" + entry->version + " " + entry->platform + ", " + entry->source +
       " source)");
  auto path = acquire(*entry, data_dir, download);
  if (!path) return failed(std::move(path.error()));
  note(name + " component acquired (SHA-256 verified against the signed manifest): " + path->string());
  return ComponentAcquired{path->string()};
}

}  // namespace

// Takes the downloader as an argument, so it can run without a network. A failed LiveKit does not
// stop coturn from being tried, and one log then shows both results.
host_voice::VoiceProvision provision_job(const components::Manifest& manifest, const host_voice::VoiceSetup& setup,
                                         const fs::path& data_dir, const Downloader& download) {
  host_voice::VoiceProvision out;
  out.livekit = one_component("LiveKit", "livekit", setup.livekit_exe, manifest, data_dir, download, out.log);
  if (setup.turn_enabled)
    out.coturn = one_component("coturn", "coturn", setup.coturn_exe, manifest, data_dir, download, out.log);
  else
    out.log.push_back({"voiceComponent", "coturn component skipped: TURN is disabled in Voice & TURN."});
  return out;
}

// Takes config and setup by value, so the caller's copies stay unchanged if it fails.
std::expected<Provisioned, std::string> provision_voice_components(App& app, host_core::HostConfig config,
                                                                   host_voice::VoiceSetup setup) {
  auto manifest = component_manifest(app);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  DownloadOptions options;
  options.ca_file = app.folders().download_ca;
  const auto job = provision_job(*manifest, setup, config.data_dir,
                                 [&options](const std::string& url) { return download(url, options); });
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& e : job.log) events.emplace_back(e.kind, e.message);
  // Recorded before the failure check, so a failed run leaves its events as well.
  app.state().record_events(events);
  // A setup that could not be provisioned is not saved: the server would be
  // started with voice it cannot serve. A program acquired on the way stays
  // installed as the active version, so the next provisioning finds it ready.
  if (auto failure = job.failure_message()) return std::unexpected(std::move(*failure));
  // Puts the found paths into setup first, so the saved configuration and the returned setup
  // agree.
  job.apply_to(setup);
  config.voice = setup;
  // A failed save is returned as an error, but the installed components stay and the next run can
  // find them ready.
  if (auto saved = config.save_to(app.folders().config_file()); !saved) return std::unexpected(std::move(saved.error()));
  return Provisioned{std::move(setup), job.messages()};
}

}  // namespace host
