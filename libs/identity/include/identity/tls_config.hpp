#pragma once
// TLS material of the public listener and the channel binding of a connection.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct ssl_ctx_st;
struct ssl_st;

namespace tls {

// A server context: the certificate chain and its key, TLS 1.2 and 1.3, the
// library's default cipher suites, no client certificates and no ALPN.
// Copies share one context, which is read-only once built.
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  ssl_ctx_st* native_handle() const { return ctx_.get(); }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
};

// Builds the context from a PEM certificate chain (all certificates, the
// server's own first) and the first private key (PKCS#1, PKCS#8 or SEC1) of a
// PEM key file. Encrypted keys are refused rather than prompted for.
std::expected<TlsConfig, std::string> load_tls_files(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key);

// From QUORVANE_TLS_CERT and QUORVANE_TLS_KEY: no TLS (nullopt) unless both are
// set; otherwise the context or the error text.
std::expected<std::optional<TlsConfig>, std::string> load_tls_config();

// 32 bytes of keying material with the label "EXPORTER-quorvane-server-identity"
// and no context; nullopt when the export fails (no finished handshake).
using ChannelBinding = std::array<std::uint8_t, 32>;
std::optional<ChannelBinding> export_channel_binding(ssl_st* ssl);

}  // namespace tls
