// The stored change records, as the stores read their own text back: a
// tactical board's events (tactical.db's event payloads) and bare changes,
// and the operations journal's changes. An input is a kind ("tacticalEvent",
// "tacticalOp" or "opsOp"), a line break and the stored text.
//
// Whatever reads is written and read back unchanged, and written again as the
// same text; a refusal that names a place names one in the text; a buffered
// read of the same text (the dialect the stored readers read a change's body
// in) accepts whatever the text read accepts, as the same change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <operations/json.hpp>
#include <operations/schemas.hpp>
#include <tactical/event.hpp>
#include <tactical/json.hpp>
#include <tactical/op.hpp>
#include <wire/error.hpp>
#include <wire/parse.hpp>
#include <wire/schema.hpp>

#include "checks.hpp"

namespace {

// A change `read` took from `text` writes as a text that reads back as the
// same change and writes again unchanged.
template <class V, class Read, class Write>
void expect_change_round_trip(const V& change, Read read, Write write) {
  const std::string written = write(change);
  auto again = read(written);
  if (!again) fuzz::fail("a written change does not read back", written + " -> " + again.error().text());
  if (!(*again == change)) fuzz::fail("a written change reads back as another", written);
  if (write(*again) != written) fuzz::fail("a change read back writes another text", written);
}

// The text read of a stored change, beside the buffered read of the same text.
template <class V, class Read, class Write>
void check_change(std::string_view text, Read read, Write write) {
  auto stored = read(text);
  if (!stored) {
    if (stored.error().has_position() && !fuzz::position_in_text(text, stored.error()))
      fuzz::fail("a stored change's refusal is not placed in the text", stored.error().text());
    return;
  }
  expect_change_round_trip(*stored, read, write);
  if (auto buffered = wire::parse_buffered(text)) {
    auto from_buffer = wire::read_buffered<V>(std::move(*buffered));
    if (!from_buffer) fuzz::fail("the text read took a change the buffered read refused", text);
    if (!(*from_buffer == *stored)) fuzz::fail("the text and buffered reads differ", text);
  } else if (!fuzz::nesting_refusal(buffered.error())) {
    fuzz::fail("the text read took a change the buffered parser refused", buffered.error().text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  const auto line = input.find('\n');
  if (line == std::string_view::npos) return -1;
  const auto kind = input.substr(0, line);
  const auto text = input.substr(line + 1);
  if (kind == "tacticalEvent") {
    check_change<tactical::TacticalEvent>(
        text, [](std::string_view t) { return tactical::read_tactical_event_json(t); },
        [](const tactical::TacticalEvent& e) { return tactical::write_tactical_event_json(e); });
    // The event is a record: what was read also reads back in its array form.
    if (auto event = tactical::read_tactical_event_json(text)) fuzz::expect_round_trip(*event);
  } else if (kind == "tacticalOp") {
    check_change<tactical::TacticalOp>(
        text, [](std::string_view t) { return wire::read_text<tactical::TacticalOp>(t); },
        [](const tactical::TacticalOp& op) { return wire::write_text(op); });
  } else if (kind == "opsOp") {
    check_change<operations::OpsOp>(
        text, [](std::string_view t) { return operations::read_ops_op_json(t); },
        [](const operations::OpsOp& op) {
          std::string out;
          operations::write_ops_op_json(op, out);
          return out;
        });
  } else {
    return -1;  // not a stored change kind: not worth keeping
  }
  return 0;
}
