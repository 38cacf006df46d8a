// The JSON writer and reader against each other: every parsed value written
// compactly or indented reads back as the same value and the same text; the
// number and string writers on raw bytes read back exactly.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/schema.hpp>
#include <wire/writer.hpp>

#include "checks.hpp"

namespace {

template <class Json, class Parse>
void value_round_trip(const Json& value, Parse parse) {
  const std::string written = wire::to_text(value);
  auto again = parse(written);
  if (!again) fuzz::fail("written value does not read back", written + " -> " + again.error().text());
  if (*again != value) fuzz::fail("written value reads back different", written);
  if (wire::to_text(*again) != written) fuzz::fail("written value writes again different", written);

  const std::string pretty = wire::to_pretty_text(value);
  auto from_pretty = parse(pretty);
  if (!from_pretty) fuzz::fail("indented value does not read back", pretty + " -> " + from_pretty.error().text());
  if (wire::to_text(*from_pretty) != written) fuzz::fail("indented value reads back different", pretty);
}

void number_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  std::uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);

  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  std::string text;
  wire::append_f64(text, d);
  if (!std::isfinite(d)) {
    fuzz::expect(text == "null", "a non-finite number is not written as null", text);
  } else {
    auto back = wire::read_text<double>(text);
    if (!back) fuzz::fail("written float does not read back", text + " -> " + back.error().text());
    std::uint64_t back_bits = 0;
    std::memcpy(&back_bits, &*back, sizeof back_bits);
    fuzz::expect(back_bits == bits, "written float reads back as another float", text);
    fuzz::expect(text.find_first_of(".e") != std::string::npos, "a float written like an integer", text);
  }

  text.clear();
  wire::append_u64(text, bits);
  auto u = wire::read_text<std::uint64_t>(text);
  fuzz::expect(u.has_value() && *u == bits, "written u64 does not read back", text);

  const auto i = static_cast<std::int64_t>(bits);
  text.clear();
  wire::append_i64(text, i);
  auto back_i = wire::read_text<std::int64_t>(text);
  fuzz::expect(back_i.has_value() && *back_i == i, "written i64 does not read back", text);
}

// Any bytes written as a JSON string read back as the same bytes when they are
// UTF-8; otherwise the reader refuses them as such.
void string_round_trip(std::string_view bytes) {
  std::string text;
  wire::append_string(text, bytes);
  auto back = wire::read_text<std::string>(text);
  if (back) {
    fuzz::expect(*back == bytes, "written string reads back different", text);
  } else {
    fuzz::expect(back.error().message == "invalid unicode code point", "written string refused for another reason",
                 back.error().text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto parsed = wire::parse_json(text)) value_round_trip(*parsed, wire::parse_json);
  if (auto buffered = wire::parse_buffered(text)) value_round_trip(*buffered, wire::parse_buffered);
  number_round_trip(data, size);
  string_round_trip(text);
  return 0;
}
