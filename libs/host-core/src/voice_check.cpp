/*
 * Judges whether voice can work by acting as a client: it makes a plain HTTP request to the media
 * server on loopback, then a TURN allocation over UDP, first without credentials and then with
 * ones derived from the shared secret. verify_voice runs these probes and hands the results to
 * voice_verdict, which turns them into one state with a message. Failures travel as text inside
 * std::expected. The TURN exchanges must keep their order, because the second request is built
 * from the realm and nonce in the answer to the first.
 */
#include "host_core/voice_check.hpp"

#include <fmt/core.h>

#include "host_core/probes.hpp"
#include "platform/net.hpp"
#include "voice/voice.hpp"
#include "text.hpp"

namespace host_voice {

namespace {

using namespace std::chrono_literals;

// Value of the REQUESTED-TRANSPORT attribute: the IP protocol number, 17 for UDP, followed by
// three reserved zero bytes.
constexpr std::array<std::uint8_t, 4> udp_transport{17, 0, 0, 0};
constexpr std::size_t reply_buffer = 1500;

}  // namespace

std::pair<std::string, std::string> rest_credential(std::string_view secret, std::string_view name,
                                                    std::chrono::seconds validity) {
  return rest_credential(secret, name, validity, std::chrono::system_clock::now());
}

// The expiry is handed on as an absolute time: with now at 12:00:00 and a validity of 120 s, it is
// 12:02:00. turn_self_test unpacks the pair as user name, then password.
std::pair<std::string, std::string> rest_credential(std::string_view secret, std::string_view name,
                                                    std::chrono::seconds validity,
                                                    std::chrono::system_clock::time_point now) {
  return voice::turn_credential(secret, name, now + validity);
}

// Succeeds only if the anonymous request is refused with a 401 and the authenticated one yields a
// verified allocation with a usable address and lifetime. The timeout goes to each of the two
// receives separately, so 2500 ms allows about 5 s of waiting in all.
std::expected<TurnProbeReport, std::string> turn_self_test(const std::string& server, std::string_view secret,
                                                           std::chrono::milliseconds timeout) {
  const std::string p1 = "TURN phase 1 (unauthenticated): ";
  // Replies from anyone but the relay are dropped by the connected socket.
  auto socket = connect_udp(server);
  // The phase prefix is added only when connecting failed; other errors are returned with their
  // own text alone.
  if (!socket) return std::unexpected((socket.error().connecting ? p1 + "send: " : "") + socket.error().text);

  std::vector<std::uint8_t> buf(reply_buffer);
  const auto first = StunRequest(stun_type::allocate_request).attribute(stun_attr::requested_transport, udp_transport);
  if (auto sent = socket->send(first.encode()); !sent) return std::unexpected(p1 + "send: " + sent.error());
  auto got = socket->receive(buf, timeout);
  if (!got) return std::unexpected(p1 + "no TURN answer from " + server + ": " + got.error());
  // Only the *got bytes that arrived are parsed, not the whole buffer, and the transaction id ties
  // the answer to this request.
  auto challenge = parse_stun_reply(std::span(buf.data(), *got), first.transaction_id);
  if (!challenge) return std::unexpected(p1 + challenge.error());
  const std::string summary1 = describe_stun_reply(*challenge);
  // Tested before the general check below, which would otherwise report a granted anonymous
  // allocation as a mere unexpected reply.
  if (challenge->message_type == stun_type::allocate_success)
    return std::unexpected(
        p1 + "SECURITY FAILURE \xE2\x80\x94 OPEN RELAY: the server GRANTED an allocation to a request with NO "
             "credentials (" +
        summary1 +
        "). Authentication (use-auth-secret) is not in effect on the running coturn \xE2\x80\x94 most likely its "
        "config file was never loaded. A Quorvane TURN relay must never allow this.");
  // Type and code must both match, so an allocate error with code 438, for example, also ends the
  // test here.
  if (challenge->message_type != stun_type::allocate_error || challenge->error_code != 401)
    return std::unexpected(p1 + "expected a 401 challenge, got " + summary1);
  // Realm and nonce are both needed for phase 2: the realm goes into the long-term key, and the
  // server expects its nonce to be sent back.
  if (!challenge->realm) return std::unexpected(p1 + "401 challenge carried no REALM (" + summary1 + ")");
  if (!challenge->nonce) return std::unexpected(p1 + "401 challenge carried no NONCE (" + summary1 + ")");
  std::vector<std::string> steps{
      "phase 1 (unauthenticated): correctly REJECTED with a 401 challenge (realm=\"" + *challenge->realm +
      "\", nonce present) \xE2\x80\x94 no anonymous allocation"};

  const auto [user, password] = rest_credential(secret, probe_identity, 120s);
  const std::string& realm = *challenge->realm;
  const auto& nonce = *challenge->nonce;
  const std::string p2 = "TURN phase 2 (authenticated): ";
  const auto second = StunRequest(stun_type::allocate_request)
                          .attribute(stun_attr::requested_transport, udp_transport)
                          .attribute(stun_attr::username, user)
                          .attribute(stun_attr::realm, realm)
                          .attribute(stun_attr::nonce, nonce);
  // The same socket is used for every message because TURN ties an allocation to the client's
  // address and port; the release further down must come from there too.
  if (auto sent = socket->send(second.encode_with_integrity(user, realm, password)); !sent)
    return std::unexpected(p2 + "send: " + sent.error());
  got = socket->receive(buf, timeout);
  if (!got) return std::unexpected(p2 + "no answer: " + got.error());
  // The buffer now holds the second answer. The raw bytes are kept at hand because the integrity
  // check works on the message as received, not on its parsed form.
  const std::span<const std::uint8_t> raw(buf.data(), *got);
  auto granted = parse_stun_reply(raw, second.transaction_id);
  if (!granted) return std::unexpected(p2 + granted.error());
  const std::string summary2 = describe_stun_reply(*granted);
  if (granted->message_type != stun_type::allocate_success)
    return std::unexpected(p2 + "allocation refused (" + summary2 + ") \xE2\x80\x94 check the TURN secret");
  // A success that does not prove knowledge of our credential did not come
  // from the relay we configured.
  if (!integrity_valid(raw, long_term_key(user, realm, password)))
    return std::unexpected(p2 + "success carried no valid MESSAGE-INTEGRITY (" + summary2 + ") \xE2\x80\x94 not a real allocation");
  if (!granted->relayed)
    return std::unexpected(p2 + "success carried no XOR-RELAYED-ADDRESS (" + summary2 + ") \xE2\x80\x94 not a real allocation");
  // Reached only once the relayed address is known to be present, so the dereference is valid.
  if (granted->relayed->port == 0) return std::unexpected(p2 + "relayed address has port 0 (" + summary2 + ")");
  if (!granted->lifetime)
    return std::unexpected(p2 + "success carried no LIFETIME (" + summary2 + ") \xE2\x80\x94 not a real allocation");
  // In TURN a lifetime of zero means the allocation is gone, so such a success grants nothing
  // usable.
  if (*granted->lifetime == 0) return std::unexpected(p2 + "allocation LIFETIME is 0 (" + summary2 + ")");
  steps.push_back(fmt::format(
      "phase 2 (authenticated, Quorvane REST credential): Allocate Success \xE2\x80\x94 relayed={}, lifetime={}s",
      granted->relayed->text(), *granted->lifetime));

  // Release the allocation; nothing waits for the answer.
  const auto release = StunRequest(stun_type::refresh_request)
                           .attribute(stun_attr::lifetime, std::array<std::uint8_t, 4>{0, 0, 0, 0})
                           .attribute(stun_attr::username, user)
                           .attribute(stun_attr::realm, realm)
                           .attribute(stun_attr::nonce, nonce);
  (void)socket->send(release.encode_with_integrity(user, realm, password));
  // The report is returned even if the release could not be sent; the allocation then ends when
  // its lifetime runs out.
  return TurnProbeReport{std::move(steps), *granted->relayed, *granted->lifetime};
}

std::expected<void, std::string> probe_media_server(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Any answer, or none, counts: the port took the request.
  auto done = host_core::get_plain("127.0.0.1:" + std::to_string(port), "/", timeout);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The first matching case wins, so a media failure hides whatever the relay test found. self_test
// has two layers: an empty optional means the test was not run, while an optional holding an error
// means it ran and failed.
VoiceVerdict voice_verdict(bool set_up, const std::expected<void, std::string>& media, bool turn_enabled,
                           const std::optional<std::expected<TurnProbeReport, std::string>>& self_test) {
  if (!set_up) return {"off", "Voice is not set up (optional \xE2\x80\x94 chat and tactical work without it)."};
  if (!media) return {"mediaDown", "The media server did not answer: " + media.error()};
  // Treating an empty self_test as off here is what makes the dereferences below valid.
  if (!turn_enabled || !self_test)
    return {"turnOff",
            "Media server is up, but the TURN relay (coturn) is off \xE2\x80\x94 voice isn't fully ready. Turn TURN on "
            "in Voice & TURN, then Verify, so members behind strict NATs can connect."};
  if (!*self_test)
    return {"turnDown", "Media server answering, but the TURN relay failed its allocation test: " + self_test->error()};
  const auto& r = **self_test;
  return {"ready", fmt::format("Voice Services \xE2\x80\x94 Ready (real TURN allocation verified at {}, lifetime {}s; {}).",
                               r.relayed.text(), r.lifetime, host_core::detail::join(r.steps, " | "))};
}

VoiceVerdict verify_voice(const std::optional<VoiceSetup>& setup) {
  // The empty braces build a successful expected, which voice_verdict does not look at when set_up
  // is false.
  if (!setup) return voice_verdict(false, {}, false, std::nullopt);
  const auto media = probe_media_server(setup->ws_port, 1500ms);
  std::optional<std::expected<TurnProbeReport, std::string>> test;
  if (setup->turn_enabled)
    test = turn_self_test("127.0.0.1:" + std::to_string(setup->turn_port), setup->turn_secret, 2500ms);
  return voice_verdict(true, media, setup->turn_enabled, test);
}

}  // namespace host_voice
