/*
 * Holds the rules for voice chat settings: generating credentials, checking them, listing the
 * ports, and turning them into environment variables for the server. A provisioning result feeds
 * back into the settings through apply_to, which fills in the program paths that validate and
 * programs_missing then test. The code starts no program and writes no file; it computes values,
 * looks at paths on disk and, in one overload, asks for the LAN address.
 */
#include "host_core/voice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "host_core/lan.hpp"
#include "text.hpp"

namespace host_voice {

namespace {

using host_core::detail::ascii_lower;

// True for anything at the path, a directory included; program_runnable is the stricter test. A
// path that cannot be looked up, for example for lack of permission, counts as absent.
bool exists_on_disk(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool missing(const std::optional<std::string>& path) { return !path || !exists_on_disk(*path); }

// An empty string passes, so validate reports an empty credential as missing and not also as badly
// formed.
bool letters_and_digits(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}


}  // namespace

// Needs a regular file with execute permission. The file type is tested because access with X_OK
// also succeeds on directories that may be searched.
bool program_runnable(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Appends whole identifiers until there is enough text, then cuts it to exactly n characters; n of
// 0 gives an empty string.
std::string random_alphanumeric(std::size_t n) {
  std::string out;
  while (out.size() < n) out += common::uuid4_hex();
  out.resize(n);
  return out;
}

VoiceSetup VoiceSetup::generate() {
  VoiceSetup s;
  // The fixed prefix and 13 random characters make a key of 16 characters. All generated values
  // have to pass letters_and_digits, or validate would reject them.
  s.api_key = "QVN" + random_alphanumeric(13);
  s.api_secret = random_alphanumeric(48);
  s.turn_secret = random_alphanumeric(48);
  return s;
}

// Lists every problem found; an empty list means the settings can be used. The TURN fields are
// examined only while TURN is on, so leftovers in them do no harm when it is off.
std::vector<std::string> VoiceSetup::validate() const {
  std::vector<std::string> problems;
  if (api_key.empty() || api_secret.empty()) problems.emplace_back("Voice credentials missing \xE2\x80\x94 use Generate.");
  // The credentials are written unquoted into the voice programs' files: a
  // line break or a separator there would change what those files say.
  if (!letters_and_digits(api_key) || !letters_and_digits(api_secret) ||
      (turn_enabled && !letters_and_digits(turn_secret)))
    problems.emplace_back("Voice credentials may contain only letters and digits \xE2\x80\x94 use Generate.");
  if (!livekit_exe) {
    problems.emplace_back(
        "Point Voice Setup at a livekit-server program (the one download Quorvane cannot ship for you).");
  } else if (!exists_on_disk(*livekit_exe)) {
    problems.push_back("LiveKit program missing: " + *livekit_exe);
  }
  if (turn_enabled) {
    if (turn_secret.empty()) problems.emplace_back("TURN secret missing \xE2\x80\x94 use Generate.");
    if (!coturn_exe) {
      problems.emplace_back(
          "TURN needs the coturn turnserver program (or turn TURN off \xE2\x80\x94 LAN and most home NATs work without "
          "it).");
    } else if (!exists_on_disk(*coturn_exe)) {
      problems.push_back("coturn program missing: " + *coturn_exe);
    }
    // Equal ends are refused as well, so the range needs at least two ports: 50000 to 50001
    // passes, 50000 to 50000 does not.
    if (relay_min >= relay_max) problems.emplace_back("TURN relay range is empty.");
  }
  return problems;
}

// An unset path counts as missing, just like one that is not on disk. coturn matters only while
// TURN is on.
bool VoiceSetup::programs_missing() const {
  if (missing(livekit_exe)) return true;
  return turn_enabled && missing(coturn_exe);
}

// Each entry holds a protocol, a first and a last port, and a label; single ports repeat the
// number. The TURN port is listed twice because it is used over both UDP and TCP.
std::vector<VoicePort> VoiceSetup::port_plan() const {
  std::vector<VoicePort> plan{{"tcp", ws_port, ws_port, "LiveKit signaling (WebSocket)"},
                              {"tcp", tcp_port, tcp_port, "LiveKit media over TCP (fallback)"},
                              {"udp", udp_port, udp_port, "LiveKit media (single-port UDP)"}};
  if (turn_enabled) {
    plan.push_back({"udp", turn_port, turn_port, "TURN relay control"});
    plan.push_back({"tcp", turn_port, turn_port, "TURN relay control (TCP)"});
    plan.push_back({"udp", relay_min, relay_max, "TURN relay media range"});
  }
  return plan;
}

// Works on a copy, so this object keeps its program paths and media address while the returned one
// has them reset.
VoiceSetup VoiceSetup::server_view() const {
  VoiceSetup v = *this;
  v.livekit_exe.reset();
  v.coturn_exe.reset();
  v.media_address = MediaAddress::local;
  return v;
}

EnvList server_voice_env(const VoiceSetup& setup, std::uint16_t server_port, std::optional<std::string_view> tls_name) {
  return server_voice_env(setup, server_port, tls_name, host_core::detect_lan_address());
}

// Takes the LAN address as an argument, so the result depends only on the inputs; the shorter
// overload detects the address first.
EnvList server_voice_env(const VoiceSetup& setup, std::uint16_t server_port, std::optional<std::string_view> tls_name,
                         const std::optional<std::string>& lan_address) {
  EnvList env;
  const auto override_url = common::trim_ws(setup.url_override);
  const std::string ws = std::to_string(setup.ws_port);
  // With TLS the server itself talks to LiveKit over loopback, and clients get a separate address:
  // the override if set, otherwise the server's own port under /voice. Without TLS one URL serves
  // both.
  if (tls_name) {
    env.emplace_back("QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:" + ws);
    env.emplace_back("QUORVANE_LIVEKIT_CLIENT_URL",
                     !override_url.empty() ? std::string(override_url)
                                           : "wss://" + ascii_lower(*tls_name) + ":" + std::to_string(server_port) +
                                                 "/voice");
  } else if (!override_url.empty()) {
    env.emplace_back("QUORVANE_LIVEKIT_URL", std::string(override_url));
  } else {
    // With no LAN address known, the loopback address is used, which only programs on this machine
    // can reach.
    env.emplace_back("QUORVANE_LIVEKIT_URL", "ws://" + lan_address.value_or("127.0.0.1") + ":" + ws);
  }
  env.emplace_back("QUORVANE_LIVEKIT_API_KEY", setup.api_key);
  env.emplace_back("QUORVANE_LIVEKIT_API_SECRET", setup.api_secret);
  if (setup.turn_enabled && !setup.turn_secret.empty()) {
    const std::string host = lan_address.value_or("127.0.0.1");
    const std::string port = std::to_string(setup.turn_port);
    std::string urls = "turn:" + host + ":" + port + "?transport=udp,turn:" + host + ":" + port + "?transport=tcp";
    if (tls_name) {
      // The TLS port is the one after the plain port, so 3478 gives 3479. At 65535 it stays put,
      // because adding one would wrap to 0 in 16 bits.
      const std::uint16_t tls_port = setup.turn_port == 65535 ? 65535 : static_cast<std::uint16_t>(setup.turn_port + 1);
      urls += ",turns:" + ascii_lower(*tls_name) + ":" + std::to_string(tls_port) + "?transport=tcp";
    }
    env.emplace_back("QUORVANE_TURN_URLS", std::move(urls));
    env.emplace_back("QUORVANE_TURN_SECRET", setup.turn_secret);
  }
  return env;
}

// Guesses the failed stage from words in the message, ignoring ASCII case. The order decides: "no
// download url" also contains "download", so the manifest phrases must be tried first, and a text
// that matches nothing counts as "install".
std::string_view provision_stage(std::string_view error) {
  const std::string e = ascii_lower(error);
  const auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (e.find(w) != std::string::npos) return true;
    return false;
  };
  if (any({"no manifest entry", "not yet verified in the signed manifest", "no download url"})) return "manifest";
  if (any({"download", "http", "dns", "timed out", "connection"})) return "download";
  if (any({"sha", "checksum", "hash", "mismatch"})) return "verify";
  return "install";
}

// Copies a path only for a component that is ready or was just acquired. In any other state the
// setting is left alone, so a path chosen earlier survives a failed run.
void VoiceProvision::apply_to(VoiceSetup& setup) const {
  // The returned pointer refers into the component held by this object, so nothing is copied until
  // the assignment.
  const auto path_of = [](const ComponentProvision& c) -> const std::string* {
    if (const auto* r = std::get_if<ComponentReady>(&c)) return &r->path;
    if (const auto* a = std::get_if<ComponentAcquired>(&c)) return &a->path;
    return nullptr;
  };
  if (const auto* p = path_of(livekit)) setup.livekit_exe = *p;
  if (const auto* p = path_of(coturn)) setup.coturn_exe = *p;
}

// Reports one failure at most, and LiveKit's comes first; if both failed, the coturn failure is
// not mentioned. No value means that neither component is in the failed state.
std::optional<std::string> VoiceProvision::failure_message() const {
  if (const auto* f = std::get_if<ComponentFailed>(&livekit))
    return "LiveKit media server could not be provisioned at " + f->stage + ": " + f->error;
  if (const auto* f = std::get_if<ComponentFailed>(&coturn))
    return "TURN relay (coturn) could not be provisioned at " + f->stage + ": " + f->error +
           ". TURN is enabled, so voice is NOT ready and will not be reported ready until coturn is installed and "
           "verified. (If you do not need TURN, turn it off in Voice & TURN.)";
  return std::nullopt;
}

std::vector<std::string> VoiceProvision::messages() const {
  std::vector<std::string> out;
  out.reserve(log.size());
  for (const auto& e : log) out.push_back(e.message);
  return out;
}

}  // namespace host_voice
