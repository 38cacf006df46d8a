#pragma once
// The voice proxy's pure steps: where the media server is, what is asked of
// it and how its answer's head reads. No I/O here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace voice_proxy {

// "host:port" of the media server from its url, ":80" added when the url
// names no port; none when the url is not ws:// or http:// with a host.
std::optional<std::string> upstream_address(std::string_view url);

// The request target without the "/voice" prefix ("/" when nothing is left),
// the query kept as it came.
std::string upstream_path(std::string_view target);

// Whether the client asks for a WebSocket: its first "upgrade" header is
// "websocket" in any case.
bool wants_upgrade(const net::Request& req);

// The request head sent to the media server, blank line included. Client
// headers go along lower-cased and grouped by name, except hop-by-hop and
// proxy ones and values with bytes outside tab and visible ASCII.
std::string request_head(const net::Request& req, std::string_view address, std::string_view path, bool upgrade);

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, arrival order
};

// Reads an answer's head (the bytes before its blank line). The error is the
// status line when it does not give a status.
std::expected<ResponseHead, std::string> parse_response_head(std::string_view head);

// The 101 head handed to the client: every header of the media server's
// answer as received; none when one of them could not go out as it is.
std::optional<std::string> switching_head(const ResponseHead& head);

// UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace voice_proxy
