#pragma once
// The host configuration "host.config.json": the record, its defaults, loading
// and saving, and the problems that stop a server start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_core/tls.hpp"
#include "host_core/voice.hpp"
#include "wire/schema.hpp"

namespace host_core {

struct RegistrationOpen {
  friend bool operator==(const RegistrationOpen&, const RegistrationOpen&) = default;
};
struct RegistrationClosed {
  friend bool operator==(const RegistrationClosed&, const RegistrationClosed&) = default;
};
struct RegistrationInvite {
  std::string code;
  friend bool operator==(const RegistrationInvite&, const RegistrationInvite&) = default;
};
using Registration = std::variant<RegistrationOpen, RegistrationClosed, RegistrationInvite>;

struct BackupSettings {
  std::string schedule = "daily";
  std::uint8_t hour = 3;
  std::uint8_t weekday = 0;
  std::uint32_t keep_last = 14;
  bool before_update = true;
  std::uint64_t min_free_mb = 500;

  static BackupSettings defaults() { return {}; }
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// One extra environment variable: written as the two-text array [name, value].
struct EnvPair {
  std::string name;
  std::string value;
  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};

struct HostConfig;

// Loading: nothing there is no configuration; otherwise the record, or a
// sentence naming the file (a link to nothing, a folder, one far too big).
using LoadResult = std::expected<std::optional<HostConfig>, std::string>;

struct HostConfig {
  std::string server_name;
  std::uint16_t port = 8787;
  bool bind_lan = false;
  std::string data_dir;
  Registration registration = RegistrationOpen{};
  std::optional<std::uint32_t> max_users;
  std::optional<std::string> server_exe;
  bool open_after_start = true;
  std::vector<EnvPair> voice_env;
  std::optional<std::uint16_t> admin_port;
  bool auto_restart = true;
  BackupSettings backups;
  std::string scheduled_restart;
  bool start_on_launch = false;
  std::optional<host_voice::VoiceSetup> voice;
  bool voice_start_on_launch = false;
  std::optional<tls_probe::TlsSetup> tls;

  static LoadResult load(const std::filesystem::path& path);
  std::expected<void, std::string> save_to(const std::filesystem::path& path) const;
  // Problem sentences in a fixed order; empty when the server may start.
  std::vector<std::string> validate() const;
  // The record of a new installation.
  static HostConfig fresh(std::string_view server_name, std::string data_dir);
  // "adminPort" when given (0: none), else port + 1 (none past 65535).
  std::optional<std::uint16_t> effective_admin_port() const;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// The record as the file holds it: two-space indentation, declared key order,
// no newline after the closing brace. Fails on a path that is not UTF-8.
std::expected<std::string, std::string> to_file_text(const HostConfig& config);
// Reads the file's text; failures are "config unreadable: " and the reader's
// words, after the file and ": " where it is given.
std::expected<HostConfig, std::string> from_file_text(std::string_view text, std::string_view file = {});

// QUORVANE_BIND, QUORVANE_TLS_CERT and QUORVANE_TLS_KEY, trimmed, any ASCII case.
bool is_reserved_server_var(std::string_view name);
// 12 lower-case hex digits of a random version-4 UUID.
std::string new_invite_code();

struct ClockTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool valid = false;
};
// "HH:MM" with an optional "+" before each part; valid below 24:60.
ClockTime parse_hh_mm(std::string_view text);

// The secure-sharing name when the setup is complete.
std::optional<std::string> tls_public_name(const HostConfig& config);

}  // namespace host_core

namespace wire {

namespace detail {
extern const CodecOps env_pair_codec;
}  // namespace detail

template <>
struct CodecFor<host_core::EnvPair> {
  static constexpr const detail::CodecOps* ops = &detail::env_pair_codec;
};

template <>
struct Schema<host_core::RegistrationOpen> {
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<host_core::RegistrationClosed> {
  static constexpr std::string_view name = "Closed";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<host_core::RegistrationInvite> {
  using R = host_core::RegistrationInvite;
  static constexpr std::string_view name = "Invite";
  static constexpr auto fields = std::tuple{field("code", &R::code)};
};
template <>
struct Schema<host_core::Registration> {
  static constexpr std::string_view name = "Registration";
  static constexpr std::string_view tag_key = "mode";
  static constexpr std::array<std::string_view, 3> tags{"open", "closed", "invite"};
};

template <>
struct Schema<host_core::BackupSettings> {
  using R = host_core::BackupSettings;
  static constexpr std::string_view name = "BackupSettings";
  static constexpr auto fields = std::tuple{field("schedule", &R::schedule, defaulted_to(std::string_view("daily"))),
                                            field("hour", &R::hour, defaulted_to(std::uint8_t{3})),
                                            field("weekday", &R::weekday, defaulted),
                                            field("keepLast", &R::keep_last, defaulted_to(std::uint32_t{14})),
                                            field("beforeUpdate", &R::before_update, defaulted_to(true)),
                                            field("minFreeMb", &R::min_free_mb, defaulted_to(std::uint64_t{500}))};
};

template <>
struct Schema<host_core::HostConfig> {
  using R = host_core::HostConfig;
  static constexpr std::string_view name = "HostConfig";
  static constexpr auto fields = std::tuple{field("serverName", &R::server_name),
                                            field("port", &R::port),
                                            field("bindLan", &R::bind_lan),
                                            field("dataDir", &R::data_dir),
                                            field("registration", &R::registration),
                                            field("maxUsers", &R::max_users, optional),
                                            field("serverExe", &R::server_exe, optional),
                                            field("openAfterStart", &R::open_after_start, defaulted_to(true)),
                                            field("voiceEnv", &R::voice_env, defaulted),
                                            field("adminPort", &R::admin_port, optional),
                                            field("autoRestart", &R::auto_restart, defaulted_to(true)),
                                            field("backups", &R::backups, defaulted),
                                            field("scheduledRestart", &R::scheduled_restart, defaulted),
                                            field("startOnLaunch", &R::start_on_launch, defaulted),
                                            field("voice", &R::voice, optional),
                                            field("voiceStartOnLaunch", &R::voice_start_on_launch, defaulted),
                                            field("tls", &R::tls, optional)};
};

}  // namespace wire
