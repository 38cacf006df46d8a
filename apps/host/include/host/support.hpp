#pragma once
// Operations several commands share: the admin port of the saved
// configuration, the target of the server's probes, one HTTPS download, and
// the signed manifest of the voice components.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/state.hpp"
#include "host_core/components.hpp"
#include "host_core/tls.hpp"

namespace host {

// adminPort (0: none), else port + 1 (none past 65535).
std::expected<std::uint16_t, std::string> admin_port(const App& app);

struct ProbeTarget {
  std::uint16_t port = 8787;
  std::optional<tls_probe::ProbeTarget> tls;
};
// The running configuration, else the saved one, else 8787 without TLS.
std::expected<ProbeTarget, std::string> probe_target(App& app);

struct DownloadOptions {
  std::chrono::seconds timeout{120};
  std::size_t max_bytes = 268'435'456;  // a longer body is cut here
  long max_redirects = 5;
  // Trusted instead of the system's authorities (tests).
  std::optional<std::filesystem::path> ca_file;
};
// One GET over https (redirects too); a status of 400 or above fails before
// any of the body is read.
std::expected<std::string, std::string> download(const std::string& url, const DownloadOptions& options = {});

inline constexpr std::string_view manifest_file_name = "components.signed.json";
std::expected<components::Manifest, std::string> component_manifest(const App& app);

}  // namespace host
