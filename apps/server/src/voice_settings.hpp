#pragma once
// Media-server settings. Voice stays unconfigured until the voice service is
// part of the server.

#include <optional>
#include <string>

namespace voice {

struct VoiceSettings {
  std::string url;
  std::string client_url;
};

inline std::optional<VoiceSettings> settings_from_env() { return std::nullopt; }

}  // namespace voice
