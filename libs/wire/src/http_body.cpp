/*
 * Decides whether an HTTP request body may be read as JSON and turns a refusal into a status with
 * a message. The content type is checked first, then the size, and then a TextReader parses the
 * bytes; the first step that fails fixes the answer.
 */
#include "wire/http_body.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace wire {

namespace {

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
struct MediaType {
  std::string_view type, subtype;
};

// The cursor `i` is shared by both lambdas and only moves forward. Matching is strict: leading
// blanks, blanks around "=" and a trailing ";" give nullopt. Parameters are checked for form and
// then dropped; the returned views point into `s`.
std::optional<MediaType> parse_media_type(std::string_view s) {
  std::size_t i = 0;
  const auto token = [&]() {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  };
  const auto ows = [&]() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  MediaType mt;
  mt.type = token();
  if (mt.type.empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  mt.subtype = token();
  if (mt.subtype.empty()) return std::nullopt;
  for (;;) {
    ows();
    if (i == s.size()) return mt;
    if (s[i] != ';') return std::nullopt;
    ++i;
    ows();
    if (token().empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. As the last character it pushes `i` past the size, which is why the check after
        // the loop uses >=.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (token().empty()) {
      return std::nullopt;
    }
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  // The quoted-string loop in parse_media_type accepts any byte, so control and non-ASCII bytes
  // have to be refused here.
  for (const char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return false;
  }
  const auto mt = parse_media_type(*header);
  if (!mt || !iequals(mt->type, "application")) return false;
  if (iequals(mt->subtype, "json")) return true;
  // The text after the last "+" counts, so `application/problem+json` is accepted and
  // `application/json+xml` is not.
  const auto plus = mt->subtype.rfind('+');
  return plus != std::string_view::npos && iequals(mt->subtype.substr(plus + 1), "json");
}

BodyRejection wrong_content_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

BodyRejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRejection body_not_received(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

namespace detail {

std::optional<BodyRejection> check_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!is_json_content_type(content_type)) return wrong_content_type();
  // A body of exactly max_body_bytes still passes.
  if (body.size() > max_body_bytes) return body_too_large();
  return std::nullopt;
}

BodyRejection reject_read(const Error& error) {
  std::string text = error.path_text();
  if (!text.empty()) text += ": ";
  text += error.text();
  // A data error means the text was readable but did not fit the target, hence 422; other kinds
  // answer 400.
  if (error.kind == ErrorKind::data) {
    return {422, "Failed to deserialize the JSON body into the target type: " + text};
  }
  return {400, "Failed to parse the request body as JSON: " + text};
}

}  // namespace detail

std::expected<nlohmann::json, BodyRejection> read_json_body_value(std::optional<std::string_view> content_type,
                                                                  std::string_view body) {
  if (auto rejected = detail::check_body(content_type, body)) return std::unexpected(std::move(*rejected));
  // Without path tracking the error's path stays empty and the rejection could not name the member
  // at fault.
  TextReader r(body, /*track_path=*/true);
  nlohmann::json out;
  if (!r.parse_value(out)) return std::unexpected(detail::reject_read(r.error()));
  return out;
}

}  // namespace wire
