// The JSON text reader on any bytes: a parsed value, or a syntax error placed
// inside the text.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto parsed = wire::parse_json(text);
  if (!parsed) {
    const wire::Error& e = parsed.error();
    fuzz::expect(e.kind == wire::ErrorKind::syntax, "a text error that is not a syntax error", e.text());
    fuzz::expect(fuzz::position_in_text(text, e), "error position outside the text", e.text());
  }
  return 0;
}
