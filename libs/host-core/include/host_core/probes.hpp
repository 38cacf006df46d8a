#pragma once
// The host's probes of its own server on the loopback address: GET "/health"
// and "/status" over plain HTTP or through the TLS probe, and the cut that
// takes the JSON object out of a reply body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host_core/tls.hpp"

namespace host_core {

using PlainReply = tls_probe::ProbeReply;

// The largest reply a probe or an admin call holds in memory.
inline constexpr std::size_t max_plain_reply_bytes = std::size_t{4} << 20;

// One GET with "Connection: close" to "127.0.0.1:<port>"; the time-out bounds
// connecting, writing and the whole read. A read error or time-out ends the
// read without an error.
std::expected<PlainReply, std::string> get_plain(const std::string& address, std::string_view path,
                                                 std::chrono::milliseconds timeout);

using JsonReply = std::pair<std::uint16_t, nlohmann::json>;

// The status with the object from the body's first "{" to its last "}".
std::expected<JsonReply, std::string> json_from_reply(std::uint16_t status, std::string_view body);

std::expected<JsonReply, std::string> local_get_json(
    std::uint16_t port, const std::optional<tls_probe::ProbeTarget>& target, std::string_view path,
    std::chrono::milliseconds timeout);

std::expected<void, std::string> check_health(std::uint16_t port, const std::optional<tls_probe::ProbeTarget>& target,
                                              std::chrono::milliseconds timeout);
std::expected<nlohmann::json, std::string> fetch_status(std::uint16_t port,
                                                        const std::optional<tls_probe::ProbeTarget>& target,
                                                        std::chrono::milliseconds timeout);

namespace detail {

enum class ExchangeFailure : std::uint8_t { bad_address, unresolvable, connect, write };
struct ExchangeError {
  ExchangeFailure failure = ExchangeFailure::connect;
  std::string text;
};
// Sends the request in one write and reads until the peer closes, the
// deadline passes or the reply reaches the size limit.
std::expected<std::string, ExchangeError> exchange_plain(const std::string& address, std::string_view request,
                                                         std::chrono::milliseconds timeout);

}  // namespace detail

}  // namespace host_core
