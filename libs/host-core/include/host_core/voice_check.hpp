#pragma once
// Voice verification with real traffic on the loopback address: the media
// server's port answers, and the local TURN relay refuses an anonymous
// allocation but grants one to a holder of a time-limited credential.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_core/stun.hpp"
#include "host_core/voice.hpp"
#include "wire/schema.hpp"

namespace host_voice {

struct VoiceVerdict {
  std::string verdict;  // "off", "mediaDown", "turnOff", "turnDown" or "ready"
  std::string detail;
  friend bool operator==(const VoiceVerdict&, const VoiceVerdict&) = default;
};

struct TurnProbeReport {
  std::vector<std::string> steps;
  SocketAddressV4 relayed;
  std::uint32_t lifetime = 0;
};

inline constexpr std::string_view probe_identity = "quorvane-host-probe";

// (user name, password) of the TURN REST scheme, valid for `validity` from now.
std::pair<std::string, std::string> rest_credential(std::string_view secret, std::string_view name,
                                                    std::chrono::seconds validity);
std::pair<std::string, std::string> rest_credential(std::string_view secret, std::string_view name,
                                                    std::chrono::seconds validity,
                                                    std::chrono::system_clock::time_point now);

std::expected<TurnProbeReport, std::string> turn_self_test(const std::string& server, std::string_view secret,
                                                           std::chrono::milliseconds timeout);
std::expected<void, std::string> probe_media_server(std::uint16_t port, std::chrono::milliseconds timeout);
VoiceVerdict voice_verdict(bool set_up, const std::expected<void, std::string>& media, bool turn_enabled,
                           const std::optional<std::expected<TurnProbeReport, std::string>>& self_test);
VoiceVerdict verify_voice(const std::optional<VoiceSetup>& setup);

}  // namespace host_voice

template <>
struct wire::Schema<host_voice::VoiceVerdict> {
  using R = host_voice::VoiceVerdict;
  static constexpr std::string_view name = "VoiceVerdict";
  static constexpr auto fields = std::tuple{field("verdict", &R::verdict), field("detail", &R::detail)};
};
