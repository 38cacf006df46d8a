#include "wire/parse.hpp"

#include <nlohmann/json.hpp>

#include "wire/text_reader.hpp"

namespace wire {

namespace {

template <class Json>
std::expected<Json, Error> parse_whole(std::string_view text) {
  TextReader r(text);
  Json out;
  if (!r.parse_value(out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace

std::expected<nlohmann::json, Error> parse_json(std::string_view text) { return parse_whole<nlohmann::json>(text); }

std::expected<nlohmann::ordered_json, Error> parse_buffered(std::string_view text) {
  return parse_whole<nlohmann::ordered_json>(text);
}

}  // namespace wire
