#pragma once
// The environment the host hands its server child, and the reading of the
// probes' TLS error texts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/config.hpp"

namespace host_core {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// "0.0.0.0:<port>" when visible on the network, else "127.0.0.1:<port>".
std::string bind_address(const HostConfig& config);
// The variables to set, in order; later pairs replace earlier ones.
EnvList server_env(const HostConfig& config);
// The same with this PC's LAN address given (none: unknown).
EnvList server_env(const HostConfig& config, const std::optional<std::string>& lan_address);
// Names to remove from the inherited environment: the TLS pair without a TLS setup.
std::vector<std::string> tls_vars_to_clear(const HostConfig& config);

// Whether a probe's error text is about the server's certificate, and about
// its validity dates.
bool is_certificate_error(std::string_view error);
bool is_certificate_expired(std::string_view error);

}  // namespace host_core
