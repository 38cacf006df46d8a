#pragma once
// The host's own certificate set for secure sharing: a private authority that
// signs one server certificate, kept in one folder as four files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/tls.hpp"
#include "wire/schema.hpp"

namespace certs {

inline constexpr std::string_view fullchain_file = "fullchain.pem";
inline constexpr std::string_view key_file = "key.pem";
inline constexpr std::string_view ca_file = "quorvane-host-ca.cer";
inline constexpr std::string_view sidecar_file = "set.json";

struct SetSidecar {
  std::string name;
  std::vector<std::string> ip_sans;
  std::uint64_t created_unix = 0;
};

struct SetInfo {
  std::string cert_path;
  std::string key_path;
  std::string ca_cer_path;
  std::string ca_fingerprint_sha256;
  std::string ca_fingerprint_sha1;
  std::string name;
  std::vector<std::string> ip_sans;
};

struct CreatedSet {
  tls_probe::TlsSetup tls;
  std::string ca_cer_path;
  std::string ca_fingerprint_sha256;
  std::string ca_fingerprint_sha1;
  std::vector<std::string> ip_sans;
};

// Makes a new set for `name` with the usable `addresses` as IP entries. The
// clock is the system's unless given.
std::expected<CreatedSet, std::string> create_set(
    const std::filesystem::path& folder, std::string_view name, const std::vector<std::string>& addresses,
    bool replace, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// The complete set in the folder, or none.
std::optional<SetInfo> read_set(const std::filesystem::path& folder);
// Which of the four file names exist in the folder, in their fixed order.
std::vector<std::string> present_files(const std::filesystem::path& folder);
// A public name made from the computer's name, when it gives a usable one.
std::optional<std::string> suggest_public_name(const std::optional<std::string>& computer_name);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::span<const std::uint8_t> bytes);

// "set.json" in its exact form: two-space indentation, no final newline.
std::string sidecar_text(const SetSidecar& sidecar);

}  // namespace certs

namespace wire {

template <>
struct Schema<certs::SetSidecar> {
  using R = certs::SetSidecar;
  static constexpr std::string_view name = "SetSidecar";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("ipSans", &R::ip_sans),
                                            field("createdUnix", &R::created_unix)};
};

template <>
struct Schema<certs::SetInfo> {
  using R = certs::SetInfo;
  static constexpr std::string_view name = "SetInfo";
  static constexpr auto fields =
      std::tuple{field("certPath", &R::cert_path),
                 field("keyPath", &R::key_path),
                 field("caCerPath", &R::ca_cer_path),
                 field("caFingerprintSha256", &R::ca_fingerprint_sha256),
                 field("caFingerprintSha1", &R::ca_fingerprint_sha1),
                 field("name", &R::name),
                 field("ipSans", &R::ip_sans)};
};

template <>
struct Schema<certs::CreatedSet> {
  using R = certs::CreatedSet;
  static constexpr std::string_view name = "CreatedSet";
  static constexpr auto fields = std::tuple{field("tls", &R::tls),
                                            field("caCerPath", &R::ca_cer_path),
                                            field("caFingerprintSha256", &R::ca_fingerprint_sha256),
                                            field("caFingerprintSha1", &R::ca_fingerprint_sha1),
                                            field("ipSans", &R::ip_sans)};
};

}  // namespace wire
