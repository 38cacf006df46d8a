// One WebSocket text frame as the session reads it: the envelope, then the
// payload of a "hello" or "req" envelope as its record.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <records/session.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = fuzz::as_text(data, size);
  auto envelope = records::read_envelope_json(frame);
  auto checked = fuzz::check_record<records::Envelope>(frame);
  // Must hold before the comparison below, which dereferences both results once envelope is known
  // to have a value.
  fuzz::expect(envelope.has_value() == checked.has_value(), "the frame reader and the record reader disagree");
  // A frame that both readers refuse is no finding; check_record has already tested where the
  // error was placed.
  if (!envelope) return 0;
  fuzz::expect(*envelope == *checked, "the frame reader and the record reader read different envelopes");

  const std::string written = records::write_envelope_json(*envelope);
  auto again = records::read_envelope_json(written);
  if (!again) fuzz::fail("written envelope does not read back", written + " -> " + again.error().text());
  // Compares the value and the text: the first shows that nothing was lost in writing, the second
  // that writing is stable.
  fuzz::expect(*again == *envelope && records::write_envelope_json(*again) == written,
               "written envelope reads back different", written);

  // Only these two kinds have a payload record checked here. A payload that does not fit its
  // record is not a finding, so a failed read is passed over. The read gets its own copy of the
  // payload.
  if (envelope->kind == records::EnvelopeKind::hello) {
    if (auto hello = wire::read_value<records::Hello>(nlohmann::json(envelope->payload)))
      fuzz::expect_round_trip(*hello);
  } else if (envelope->kind == records::EnvelopeKind::req) {
    if (auto request = wire::read_value<records::RpcRequest>(nlohmann::json(envelope->payload)))
      fuzz::expect_round_trip(*request);
  }
  return 0;
}
