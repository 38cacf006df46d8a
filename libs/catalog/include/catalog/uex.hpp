#pragma once
// The UEX Corp API client's pure pieces: its request headers and the scrubber
// that keeps bearer tokens out of stored and shown texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace uex {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ("authorization", "Bearer <token>") when the trimmed token is not empty, then
// ("x-client-version", <version>) when the trimmed version is not empty.
HeaderList auth_headers(std::optional<std::string_view> token, std::optional<std::string_view> client_version);

// The "data" of a UEX answer (null when absent) when its status is "ok";
// else a one-line error text that starts with the resource name.
std::expected<nlohmann::json, std::string> unwrap_envelope(std::string_view body, std::string_view resource);

// Every "bearer " (any letter case) and the text up to the next ASCII blank
// becomes "Bearer [redacted]".
std::string redact_bearer(std::string_view text);

}  // namespace uex
