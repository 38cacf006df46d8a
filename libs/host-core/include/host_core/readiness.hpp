#pragma once
// What the owner is told before and after starting the server: the readiness
// checklist, the owner readiness summary and the connection addresses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/config.hpp"
#include "wire/schema.hpp"

namespace host_core {

struct ReadinessItem {
  std::string key;
  std::string label;
  bool ok = false;
  std::string message;
  friend bool operator==(const ReadinessItem&, const ReadinessItem&) = default;
};

struct ReadinessReport {
  bool ready = false;
  std::vector<ReadinessItem> items;
};

// Never fails: every problem becomes an item that is not ok. The port check
// binds the configured port for a moment; the data folder is created and
// written to.
ReadinessReport readiness_checklist(const std::optional<HostConfig>& config,
                                    const std::optional<std::filesystem::path>& server_exe);

enum class UpdateState : std::uint8_t { update_available, up_to_date, no_feed };

struct OwnerReadinessInput {
  bool running = false;
  std::optional<std::string> reach_verdict;
  bool voice_configured = false;
  std::optional<std::string> voice_verdict;
  bool invite_protected = false;
  bool backups_on = false;
  bool has_backup = false;
  bool auto_restart = false;
  UpdateState update_state = UpdateState::no_feed;
};

struct OwnerReadiness {
  std::uint8_t score = 0;
  std::string state;  // "healthy", "attention" or "offline"
  std::vector<ReadinessItem> items;
};

OwnerReadiness owner_readiness(const OwnerReadinessInput& input);

struct ConnectionInfo {
  std::uint16_t port = 0;
  std::string local_url;
  std::optional<std::string> lan_url;
  std::optional<std::string> lan_ip;
  std::string health_url;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// The first form looks up this PC's LAN address; the second is given it.
ConnectionInfo connection_info(std::uint16_t port, bool bind_lan, const std::optional<std::string>& tls_name);
ConnectionInfo connection_info(std::uint16_t port, bool bind_lan, const std::optional<std::string>& tls_name,
                               const std::optional<std::string>& lan_ip);

}  // namespace host_core

namespace wire {

template <>
struct Schema<host_core::ReadinessItem> {
  using R = host_core::ReadinessItem;
  static constexpr std::string_view name = "ReadinessItem";
  static constexpr auto fields = std::tuple{field("key", &R::key), field("label", &R::label), field("ok", &R::ok),
                                            field("message", &R::message)};
};

template <>
struct Schema<host_core::ReadinessReport> {
  using R = host_core::ReadinessReport;
  static constexpr std::string_view name = "ReadinessReport";
  static constexpr auto fields = std::tuple{field("ready", &R::ready), field("items", &R::items)};
};

template <>
struct Schema<host_core::OwnerReadiness> {
  using R = host_core::OwnerReadiness;
  static constexpr std::string_view name = "OwnerReadiness";
  static constexpr auto fields = std::tuple{field("score", &R::score), field("state", &R::state),
                                            field("items", &R::items)};
};

template <>
struct Schema<host_core::ConnectionInfo> {
  using R = host_core::ConnectionInfo;
  static constexpr std::string_view name = "ConnectionInfo";
  static constexpr auto fields =
      std::tuple{field("port", &R::port), field("localUrl", &R::local_url), field("lanUrl", &R::lan_url, optional),
                 field("lanIp", &R::lan_ip, optional), field("healthUrl", &R::health_url)};
};

}  // namespace wire
