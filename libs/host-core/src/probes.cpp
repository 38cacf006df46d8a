/*
 * Asks a server over HTTP for its health or status, on a plain TCP socket or through the TLS
 * probe. check_health and fetch_status both go through local_get_json, which picks the transport
 * and hands the reply to json_from_reply. Errors travel upward as display text.
 */
#include "host_core/probes.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/net.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace host_core {

namespace detail {

std::expected<std::string, ExchangeError> exchange_plain(const std::string& address, std::string_view request,
                                                         std::chrono::milliseconds timeout) {
  // Taken before connecting, so time spent on the connection is deducted from what remains for
  // writing and reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto stream = platform::TcpStream::connect(address, timeout);
  if (!stream) {
    using K = platform::ConnectError::Kind;
    const auto& e = stream.error();
    const auto failure = e.kind == K::bad_address    ? ExchangeFailure::bad_address
                         : e.kind == K::unresolvable ? ExchangeFailure::unresolvable
                                                     : ExchangeFailure::connect;
    return std::unexpected(ExchangeError{failure, e.text});
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!stream->wait_writable(deadline))
      return std::unexpected(ExchangeError{ExchangeFailure::write, std::strerror(ETIMEDOUT)});
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would
    // end the process. A short send is normal; the loop carries on from `sent`.
    const ssize_t n = ::send(stream->fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(ExchangeError{ExchangeFailure::write, std::strerror(errno)});
    }
    sent += static_cast<std::size_t>(n);
  }
  // Until the peer closes; a trickling peer is cut off at the deadline and an
  // endless one at the size limit.
  std::string raw;
  char buf[8192];
  while (raw.size() < max_plain_reply_bytes) {
    // Running out of time here, or a receive error below, isn't a failure: whatever has arrived is
    // returned, possibly nothing, and the caller's parser judges it.
    if (!stream->wait_readable(deadline)) break;
    const ssize_t n = ::recv(stream->fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (n == 0) break;
    // The append is trimmed to the room left, so `raw` never exceeds the limit even when the last
    // chunk is larger.
    raw.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, max_plain_reply_bytes - raw.size())));
  }
  return raw;
}

}  // namespace detail

std::expected<PlainReply, std::string> get_plain(const std::string& address, std::string_view path,
                                                 std::chrono::milliseconds timeout) {
  // "Connection: close" matters because exchange_plain reads until the peer closes; a connection
  // kept open would hold the read until the deadline.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, address);
  auto raw = detail::exchange_plain(address, request, timeout);
  if (!raw) {
    using F = detail::ExchangeFailure;
    switch (raw.error().failure) {
      case F::bad_address: return std::unexpected(fmt::format("bad address {}: {}", address, raw.error().text));
      case F::unresolvable: return std::unexpected(fmt::format("unresolvable address {}", address));
      case F::write: return std::unexpected("write: " + raw.error().text);
      case F::connect: break;
    }
    return std::unexpected("connect: " + raw.error().text);
  }
  return tls_probe::parse_reply(*raw);
}

// Parses from the first "{" to the last "}", so text around the object is tolerated, for example
// chunk sizes in "1a\r\n{...}\r\n0". The HTTP status is passed along unjudged.
std::expected<JsonReply, std::string> json_from_reply(std::uint16_t status, std::string_view body) {
  const auto open = body.find('{');
  if (open == std::string_view::npos) return std::unexpected(std::string("no JSON in body"));
  const auto close = body.rfind('}');
  // A body such as "} {" has its last closing brace before the first opening one and would give a
  // negative length.
  if (close == std::string_view::npos || close < open) return std::unexpected(std::string("no JSON end in body"));
  auto value = wire::parse_json(body.substr(open, close - open + 1));
  if (!value) return std::unexpected("bad JSON: " + value.error().message);
  return JsonReply{status, std::move(*value)};
}

// The connection goes to the loopback address either way; a present `target` selects TLS.
std::expected<JsonReply, std::string> local_get_json(std::uint16_t port,
                                                     const std::optional<tls_probe::ProbeTarget>& target,
                                                     std::string_view path, std::chrono::milliseconds timeout) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  if (target) {
    auto reply = tls_probe::get(address, path, *target, timeout);
    if (!reply) return std::unexpected(reply.error());
    return json_from_reply(reply->status, reply->body);
  }
  auto reply = get_plain(address, path, timeout);
  if (!reply) return std::unexpected(reply.error());
  return json_from_reply(reply->status, reply->body);
}

std::expected<void, std::string> check_health(std::uint16_t port, const std::optional<tls_probe::ProbeTarget>& target,
                                              std::chrono::milliseconds timeout) {
  auto reply = local_get_json(port, target, "/health", timeout);
  if (!reply) return std::unexpected(reply.error());
  const auto& [status, value] = *reply;
  // Healthy means HTTP 200 and an object whose "status" is the string "ok". The type checks come
  // first because find and get_ref need an object and a string.
  if (status == 200 && value.is_object()) {
    const auto it = value.find("status");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "ok") return {};
  }
  return std::unexpected(fmt::format("unhealthy answer (HTTP {}): {}", status, wire::to_text(value)));
}

// The body is parsed before the status is checked, so an error page without JSON reports "no JSON
// in body" and not its HTTP code.
std::expected<nlohmann::json, std::string> fetch_status(std::uint16_t port,
                                                        const std::optional<tls_probe::ProbeTarget>& target,
                                                        std::chrono::milliseconds timeout) {
  auto reply = local_get_json(port, target, "/status", timeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->first != 200) return std::unexpected(fmt::format("HTTP {}", reply->first));
  return std::move(reply->second);
}

}  // namespace host_core
