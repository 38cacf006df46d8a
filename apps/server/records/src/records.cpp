/*
 * Reads and writes envelope text by handing the work to the wire readers and writers, driven by
 * each record's Schema. A caller that must see repeated keys keeps the frame and later cuts the
 * params text out of it.
 */
#include "records/auth.hpp"
#include "records/session.hpp"

#include <algorithm>

#include "wire/parse.hpp"
#include "wire/text_reader.hpp"

namespace records {

std::expected<Envelope, wire::Error> read_envelope_json(std::string_view frame) {
  return wire::read_text<Envelope>(frame);
}

std::expected<Envelope, wire::Error> read_envelope_keeping_frame(std::string frame) {
  wire::TextReader r(frame);
  Envelope envelope;
  if (!wire::read_text(r, envelope) || !r.finish()) return std::unexpected(r.take_error());
  // The reader's last use comes before the frame is moved into the envelope.
  envelope.repeats_a_key = r.saw_repeated_key();
  envelope.frame = std::move(frame);
  return envelope;
}

// Named, so it meets no batch neighbour's helper.
namespace envelope_text {

// Position of a key in a record's array form.
template <class R>
constexpr std::size_t position_of(std::string_view key) {
  const auto keys = wire::keys_of<R>();
  // A key that is not found gives the number of keys. For Envelope "payload" gives 5, for
  // RpcRequest "params" gives 1.
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

}  // namespace envelope_text

std::optional<std::string_view> request_params_text(std::string_view frame) {
  const auto payload = wire::member_text(frame, "payload", envelope_text::position_of<Envelope>("payload"));
  if (!payload) return std::nullopt;
  return wire::member_text(*payload, "params", envelope_text::position_of<RpcRequest>("params"));
}

std::string write_envelope_json(const Envelope& envelope) { return wire::write_text(envelope); }

std::string write_login_response_json(const LoginResponse& response) { return wire::write_text(response); }

}  // namespace records
