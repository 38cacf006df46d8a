#include "records/auth.hpp"
#include "records/session.hpp"

namespace records {

std::expected<Envelope, wire::Error> read_envelope_json(std::string_view frame) {
  return wire::read_text<Envelope>(frame);
}

std::string write_envelope_json(const Envelope& envelope) { return wire::write_text(envelope); }

std::string write_login_response_json(const LoginResponse& response) { return wire::write_text(response); }

}  // namespace records
