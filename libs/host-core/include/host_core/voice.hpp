#pragma once
// The voice setup: how the host runs the media server and the TURN relay, the
// fresh credentials it generates, the checks before voice starts, the ports to
// open and the voice variables handed to the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/schema.hpp"

namespace host_voice {

// Which address the voice programs advertise for media.
enum class MediaAddress : std::uint8_t { local, public_ };

struct VoicePort {
  std::string protocol;  // "tcp" or "udp"
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string label;
  friend bool operator==(const VoicePort&, const VoicePort&) = default;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct VoiceSetup {
  std::string api_key;
  std::string api_secret;
  std::string turn_secret;
  std::optional<std::string> livekit_exe;
  std::optional<std::string> coturn_exe;
  std::uint16_t ws_port = 7880;
  std::uint16_t tcp_port = 7881;
  std::uint16_t udp_port = 7882;
  bool turn_enabled = false;
  std::uint16_t turn_port = 3478;
  std::uint16_t relay_min = 49160;
  std::uint16_t relay_max = 49200;
  std::string url_override;
  MediaAddress media_address = MediaAddress::local;

  // Fresh credentials and the default ports; no program paths.
  static VoiceSetup generate();
  // Problems that keep voice from starting, in a fixed order.
  std::vector<std::string> validate() const;
  // True when a program this setup needs is unset or not on disk.
  bool programs_missing() const;
  std::vector<VoicePort> port_plan() const;
  // The part the server's environment depends on: no program paths, local media.
  VoiceSetup server_view() const;

  friend bool operator==(const VoiceSetup&, const VoiceSetup&) = default;
};

// True when `path` names a regular file (after links) that this user may run.
bool program_runnable(const std::string& path);

// n random characters from 0-9a-f, drawn as version-4 UUIDs from the system's
// random source.
std::string random_alphanumeric(std::size_t n);

// The voice variables of the server's environment. `lan_address` is this PC's
// LAN address (none when unknown); the first form looks it up.
EnvList server_voice_env(const VoiceSetup& setup, std::uint16_t server_port, std::optional<std::string_view> tls_name);
EnvList server_voice_env(const VoiceSetup& setup, std::uint16_t server_port, std::optional<std::string_view> tls_name,
                         const std::optional<std::string>& lan_address);

// "manifest", "download", "verify" or "install" for a provisioning error text.
std::string_view provision_stage(std::string_view error);

struct ComponentReady {
  std::string path;
};
struct ComponentAcquired {
  std::string path;
};
struct ComponentFailed {
  std::string stage;
  std::string error;
};
struct ComponentAbsent {};
using ComponentProvision = std::variant<ComponentReady, ComponentAcquired, ComponentFailed, ComponentAbsent>;

struct ProvisionLogEntry {
  std::string kind;  // "voiceComponent" or "voiceComponentFailed"
  std::string message;
};

struct VoiceProvision {
  std::vector<ProvisionLogEntry> log;
  ComponentProvision livekit = ComponentAbsent{};
  ComponentProvision coturn = ComponentAbsent{};

  // Ready and acquired outcomes become the setup's program paths.
  void apply_to(VoiceSetup& setup) const;
  // The first failure as a sentence for the owner, LiveKit before coturn.
  std::optional<std::string> failure_message() const;
  std::vector<std::string> messages() const;
};

}  // namespace host_voice

namespace wire {

namespace detail {
extern const CodecOps media_address_codec;
}  // namespace detail

// Only the exact texts "local" and "public"; no other form.
template <>
struct CodecFor<host_voice::MediaAddress> {
  static constexpr const detail::CodecOps* ops = &detail::media_address_codec;
};

template <>
struct Schema<host_voice::VoiceSetup> {
  using R = host_voice::VoiceSetup;
  static constexpr std::string_view name = "VoiceSetup";
  static constexpr auto fields = std::tuple{
      field("apiKey", &R::api_key, defaulted),
      field("apiSecret", &R::api_secret, defaulted),
      field("turnSecret", &R::turn_secret, defaulted),
      field("livekitExe", &R::livekit_exe, optional),
      field("coturnExe", &R::coturn_exe, optional),
      field("wsPort", &R::ws_port, defaulted_to(std::uint16_t{7880})),
      field("tcpPort", &R::tcp_port, defaulted_to(std::uint16_t{7881})),
      field("udpPort", &R::udp_port, defaulted_to(std::uint16_t{7882})),
      field("turnEnabled", &R::turn_enabled, defaulted),
      field("turnPort", &R::turn_port, defaulted_to(std::uint16_t{3478})),
      field("relayMin", &R::relay_min, defaulted_to(std::uint16_t{49160})),
      field("relayMax", &R::relay_max, defaulted_to(std::uint16_t{49200})),
      field("urlOverride", &R::url_override, defaulted),
      field("mediaAddress", &R::media_address, defaulted_to(host_voice::MediaAddress::local))};
};

}  // namespace wire
