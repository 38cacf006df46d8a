// The HTTP body reader with the sign-in bodies. An input without a line break
// is a body sent without Content-Type; otherwise the first line is the header
// value and the rest the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <records/auth.hpp>
#include <wire/http_body.hpp>

#include "checks.hpp"

namespace {

constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kMalformed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kMisfit = "Failed to deserialize the JSON body into the target type: ";

// "... at line L column C" closes every reader message.
bool ends_with_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const auto rest = text.substr(at + 9);
  const auto col = rest.find(" column ");
  if (col == std::string_view::npos || col == 0) return false;
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(rest.substr(0, col)) && digits(rest.substr(col + 8));
}

// A refusal is one of the documented answers, and the one the header and the
// text call for.
void check_rejection(const wire::BodyRejection& r, std::size_t body_size, bool json_type, bool data_errors) {
  if (!json_type) {
    fuzz::expect(r.status == 415 && r.body == kNotJson, "a body without a JSON type not answered 415", r.body);
    return;
  }
  if (body_size > wire::max_body_bytes) {
    fuzz::expect(r.status == 413 && r.body == wire::body_too_large().body, "an oversized body not answered 413",
                 r.body);
    return;
  }
  if (r.status == 400) {
    fuzz::expect(r.body.starts_with(kMalformed) && ends_with_position(r.body), "malformed 400 answer", r.body);
  } else if (r.status == 422 && data_errors) {
    fuzz::expect(r.body.starts_with(kMisfit) && ends_with_position(r.body), "malformed 422 answer", r.body);
  } else {
    fuzz::fail("unexpected refusal of a JSON body", r.body);
  }
}

// A record read from the body text is also what the body value reads as.
template <class R>
void check_sign_in_body(std::optional<std::string_view> content_type, std::string_view body,
                        const std::expected<nlohmann::json, wire::BodyRejection>& value, bool json_type) {
  auto read = wire::read_json_body<R>(content_type, body);
  if (!read) {
    check_rejection(read.error(), body.size(), json_type, true);
    return;
  }
  if (!value) {
    // Only the nesting budget, which skipped members do not count, may refuse it.
    fuzz::expect(value.error().body.find("recursion limit exceeded") != std::string::npos,
                 "body read as a record but not as a value", value.error().body);
    return;
  }
  auto from_value = wire::read_value<R>(nlohmann::json(*value));
  fuzz::expect(from_value.has_value() && *from_value == *read, "body reads as another record from its value");
  fuzz::expect_round_trip(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (const auto line = input.find('\n'); line != std::string_view::npos) {
    content_type = input.substr(0, line);
    body = input.substr(line + 1);
  }
  const bool json_type = wire::is_json_content_type(content_type);

  auto value = wire::read_json_body_value(content_type, body);
  if (!value) check_rejection(value.error(), body.size(), json_type, false);

  check_sign_in_body<records::LoginRequest>(content_type, body, value, json_type);
  check_sign_in_body<records::LogoutRequest>(content_type, body, value, json_type);

  // Registration reads its record from the body value (after its own checks).
  if (value) {
    if (auto registration = wire::read_value<records::RegisterRequest>(nlohmann::json(*value)))
      fuzz::expect_round_trip(*registration);
  }
  return 0;
}
