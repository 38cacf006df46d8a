/*
 * Turns a host configuration into the environment of the server process, and sorts error texts by
 * the certificate trouble they report. The one-argument server_env looks up the LAN address when
 * voice needs it and passes it to the two-argument one, which builds the list. The configured
 * voice_env entries go in last, without the reserved names.
 */
#include "host_core/server_env.hpp"

#include "host_core/lan.hpp"
#include "text.hpp"

namespace host_core {

namespace {


bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace

std::string bind_address(const HostConfig& config) {
  return (config.bind_lan ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(config.port);
}

EnvList server_env(const HostConfig& config) {
  // The LAN address is only needed for the voice variables of a server
  // that other devices can reach.
  return server_env(config, config.voice && config.bind_lan ? detect_lan_address() : std::nullopt);
}

EnvList server_env(const HostConfig& config, const std::optional<std::string>& lan_address) {
  EnvList env;
  env.emplace_back("QUORVANE_BIND", bind_address(config));
  env.emplace_back("QUORVANE_DATA", config.data_dir);
  std::string registration;
  if (std::holds_alternative<RegistrationOpen>(config.registration)) {
    registration = "open";
  } else if (std::holds_alternative<RegistrationClosed>(config.registration)) {
    registration = "closed";
  } else {
    registration = "invite:" + std::get<RegistrationInvite>(config.registration).code;
  }
  env.emplace_back("QUORVANE_REGISTRATION", std::move(registration));
  if (config.max_users) env.emplace_back("QUORVANE_MAX_USERS", std::to_string(*config.max_users));
  if (const auto admin = config.effective_admin_port()) env.emplace_back("QUORVANE_ADMIN_PORT", std::to_string(*admin));
  if (config.tls) {
    env.emplace_back("QUORVANE_TLS_CERT", config.tls->cert_path);
    env.emplace_back("QUORVANE_TLS_KEY", config.tls->key_path);
  }
  if (config.voice) {
    std::optional<std::string_view> name;
    if (config.tls) name = config.tls->name;
    // A server kept to this PC hands out media addresses on this PC too: a
    // LAN address would point members at a reach the server does not have.
    const auto media_host = config.bind_lan ? lan_address : std::nullopt;
    for (auto& pair : host_voice::server_voice_env(*config.voice, config.port, name, media_host))
      env.push_back(std::move(pair));
  }
  for (const auto& pair : config.voice_env)
    if (!is_reserved_server_var(pair.name)) env.emplace_back(pair.name, pair.value);
  return env;
}

// start() hands these names to the spawn for removal. With TLS off, a value inherited from the
// Host's own environment would otherwise reach the server; with TLS on, server_env sets both.
std::vector<std::string> tls_vars_to_clear(const HostConfig& config) {
  if (config.tls) return {};
  return {"QUORVANE_TLS_CERT", "QUORVANE_TLS_KEY"};
}

// The word "certificate" alone is not enough: "certificate file not found" gives false,
// "Certificate expired" gives true. Case does not matter.
bool is_certificate_error(std::string_view error) {
  const auto e = detail::ascii_lower(error);
  if (contains(e, "invalid peer certificate")) return true;
  if (!contains(e, "certificate")) return false;
  return contains(e, "expired") || contains(e, "not valid") || contains(e, "unknown issuer") ||
         contains(e, "bad signature");
}

// Narrower than is_certificate_error, because the words must stand together: "certificate has
// expired" is a certificate error there but gives false here.
bool is_certificate_expired(std::string_view error) {
  const auto e = detail::ascii_lower(error);
  return contains(e, "certificate expired") || contains(e, "certificate not valid yet");
}

}  // namespace host_core
