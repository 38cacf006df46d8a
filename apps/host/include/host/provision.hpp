#pragma once
// Acquiring the voice programs from the signed component manifest: each one
// downloaded, checked against its SHA-256 and installed in the data folder,
// its path written into the voice settings and the configuration saved once
// every program the settings need is in place.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "host/state.hpp"
#include "host_core/components.hpp"
#include "host_core/config.hpp"
#include "host_core/voice.hpp"

namespace host {

using Downloader = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// The component job alone: LiveKit, then coturn when TURN is on.
host_voice::VoiceProvision provision_job(const components::Manifest& manifest, const host_voice::VoiceSetup& setup,
                                         const std::filesystem::path& data_dir, const Downloader& download);

struct Provisioned {
  host_voice::VoiceSetup setup;
  std::vector<std::string> texts;
};

// The whole step: manifest, job, events, save, the first failure.
std::expected<Provisioned, std::string> provision_voice_components(App& app, host_core::HostConfig config,
                                                                   host_voice::VoiceSetup setup);

}  // namespace host
