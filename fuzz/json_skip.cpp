// Skipping a value (what a record does with a member it does not know) accepts
// exactly the values the reader accepts, apart from the nesting budget it does
// not count, and stops where the reader stops.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/text_reader.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  wire::TextReader skipper(text);
  const bool skipped = skipper.skip_value();
  wire::TextReader reader(text);
  nlohmann::json value;
  const bool read = reader.parse_value(value);

  if (read) {
    if (!skipped) fuzz::fail("skipping refused a value the reader accepted", skipper.error().text());
    fuzz::expect(skipper.offset() == reader.offset(), "skipping stopped elsewhere than the reader");
  } else if (skipped) {
    fuzz::expect(fuzz::nesting_refusal(reader.error()), "skipping accepted a value the reader refused",
                 reader.error().text());
  } else {
    const wire::Error& e = skipper.error();
    fuzz::expect(e.kind == wire::ErrorKind::syntax, "skipping failed with a data error", e.text());
    fuzz::expect(fuzz::position_in_text(text, e), "skip error position outside the text", e.text());
  }

  // The same over a whole text, as a record's unknown member sees it.
  if (skipped) {
    const bool whole = skipper.finish();
    auto parsed = wire::parse_json(text);
    if (parsed) fuzz::expect(whole, "skipping a whole text refused what the reader accepted");
  }
  return 0;
}
