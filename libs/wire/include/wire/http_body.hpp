#pragma once
// The JSON request body reader of the HTTP endpoints, independent of the HTTP
// framework: it takes the Content-Type header value (absent when the request
// has none) and the body bytes, and gives the record or the rejection to send
// (a status and a plain-text body, content type text/plain; charset=utf-8).
//
//   415 no JSON media type      "Expected request with `Content-Type: application/json`"
//   413 body over the limit     "Failed to buffer the request body: length limit exceeded"
//   400 malformed JSON          "Failed to parse the request body as JSON: <error>"
//   422 JSON that does not fit  "Failed to deserialize the JSON body into the target type: <error>"
//
// <error> is "<path>: " (when the path names a key or position), the message
// and " at line L column C". Bytes after the value are not looked at.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wire/schema.hpp"

namespace wire {

inline constexpr std::size_t max_body_bytes = 2'097'152;
inline constexpr std::string_view plain_text_content_type = "text/plain; charset=utf-8";

struct BodyRejection {
  unsigned status = 400;
  std::string body;  // sent as text/plain; charset=utf-8
};

// An application media type whose subtype is json or ends in "+json",
// parameters allowed; header bytes must be visible ASCII or tabs.
bool is_json_content_type(std::optional<std::string_view> header);

// For a framework that stops receiving itself: the 413 answer, and the 400
// answer for a body that could not be received for another reason.
BodyRejection body_too_large();
// The 415 answer to a body without a JSON media type.
BodyRejection wrong_content_type();
BodyRejection body_not_received(std::string_view reason);

namespace detail {
std::optional<BodyRejection> check_body(std::optional<std::string_view> content_type, std::string_view body);
BodyRejection reject_read(const Error& error);
}  // namespace detail

// Reads record R straight from the body text.
template <class R>
std::expected<R, BodyRejection> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (auto rejected = detail::check_body(content_type, body)) return std::unexpected(std::move(*rejected));
  TextReader r(body, /*track_path=*/true);
  R out{};
  if (!read_text(r, out)) return std::unexpected(detail::reject_read(r.error()));
  return out;
}

// Reads the body as any JSON value (a parsed value: members in byte order, a
// repeated key keeps its last value). Only 415, 413 and 400 are possible.
std::expected<nlohmann::json, BodyRejection> read_json_body_value(std::optional<std::string_view> content_type,
                                                                  std::string_view body);

}  // namespace wire
