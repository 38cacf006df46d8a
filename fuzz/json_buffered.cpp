// The buffered JSON reader (members in text order, repeated keys kept) is the
// parsed reader with another member store: both accept the same texts, fail
// with the same error, and agree on the value once repeats are folded.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/schema.hpp>
#include <wire/writer.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto buffered = wire::parse_buffered(text);
  auto parsed = wire::parse_json(text);
  if (!buffered || !parsed) {
    fuzz::expect(!buffered && !parsed, "one reader accepted what the other refused");
    const wire::Error& b = buffered.error();
    const wire::Error& p = parsed.error();
    fuzz::expect(b.message == p.message && b.line == p.line && b.column == p.column, "the readers fail differently",
                 b.text() + " vs " + p.text());
    return 0;
  }
  // Folding the buffered value (a repeated key keeps its last value) gives the
  // parsed value.
  auto folded = wire::read_buffered<nlohmann::json>(nlohmann::ordered_json(*buffered));
  fuzz::expect(folded.has_value(), "a buffered value does not fold");
  if (wire::to_text(*folded) != wire::to_text(*parsed))
    fuzz::fail("folded buffered value differs from the parsed one",
               wire::to_text(*folded) + " vs " + wire::to_text(*parsed));
  // Written in text order with its repeats, it reads back as itself.
  const std::string written = wire::to_text(*buffered);
  auto again = wire::parse_buffered(written);
  fuzz::expect(again.has_value() && wire::to_text(*again) == written, "buffered value does not read back", written);
  return 0;
}
