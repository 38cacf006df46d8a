/*
 * Checks the two-phase TURN self-test and the voice verdict that is built from its result. Pure
 * functions are compared with fixed values first, then the self-test runs against a real
 * turnserver process and a fake media server, and finally against a UDP peer whose replies a
 * script chooses. The scripted peer answers on its own thread and records what it receives, so its
 * recorded requests are read after that thread has been joined. The small STUN helpers rebuild the
 * relay's side of the credential, which lets a script sign replies that the self-test accepts.
 */
#include "host_core/voice_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host_core/voice_servers.hpp"
#include "platform/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "relay_helpers.hpp"
#include "support/texts.hpp"

// Declared at global scope because inside host_voice the same line would name a different
// function. The tests use the result as the path of a program to launch.
const char* qv_fake_sfu();

namespace host_voice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::em;

TEST(RestCredential, FixedVectors) {
  // A fixed instant makes the result repeatable: 1,700,000,000 plus the 120 s lifetime gives the
  // 1700000120 at the front of the user name.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(rest_credential("turn-secret-value", "quorvane-host-probe", 120s, at),
            (std::pair<std::string, std::string>{"1700000120:quorvane-host-probe", "fYMCky035zuQpLx7Gx3FKS2Yw/s="}));
  // A key longer than a block is hashed first.
  EXPECT_EQ(rest_credential(std::string(100, 'k'), "quorvane-host-probe", 120s, at).second,
            "xeNGWuniBLBuaR/0ZKcyMAPJXCY=");
}

// The rows pin which condition wins. Voice that is not set up hides everything else, a dead media
// server hides even a passed relay test, TURN being off comes next, and the self-test result
// decides last.
TEST(VoiceVerdict, Table) {
  const std::expected<void, std::string> up{};
  const std::expected<void, std::string> down = std::unexpected(std::string("refused"));
  // The first row of the table and the media-down row carry a self-test result that must not show
  // up in the verdict. In the ready row the two steps are joined with a bar and the address and
  // lifetime are quoted.
  const std::expected<TurnProbeReport, std::string> passed =
      TurnProbeReport{{"one", "two"}, SocketAddressV4{"192.0.2.2", 50001}, 600};
  const std::expected<TurnProbeReport, std::string> failed = std::unexpected(std::string("TURN phase 1 (unauthenticated): x"));
  struct Case {
    bool set_up;
    std::expected<void, std::string> media;
    bool turn;
    // Two layers with different meanings: an empty optional means no self-test was made, while an
    // error inside it means the test ran and failed.
    std::optional<std::expected<TurnProbeReport, std::string>> test;
    VoiceVerdict expected;
  };
  const std::vector<Case> cases{
      {false, down, true, failed, {"off", "Voice is not set up (optional " + em + " chat and tactical work without it)."}},
      {true, down, true, passed, {"mediaDown", "The media server did not answer: refused"}},
      {true, up, false, std::nullopt,
       {"turnOff", "Media server is up, but the TURN relay (coturn) is off " + em +
                       " voice isn't fully ready. Turn TURN on in Voice & TURN, then Verify, so members behind strict "
                       "NATs can connect."}},
      {true, up, true, failed,
       {"turnDown", "Media server answering, but the TURN relay failed its allocation test: TURN phase 1 "
                    "(unauthenticated): x"}},
      {true, up, true, passed,
       {"ready", "Voice Services " + em +
                     " Ready (real TURN allocation verified at 192.0.2.2:50001, lifetime 600s; one | two)."}},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_verdict(c.set_up, c.media, c.turn, c.test), c.expected);
  // Without a setup there is nothing to contact, and the answer is the same verdict as for voice
  // that is switched off.
  EXPECT_EQ(verify_voice(std::nullopt).verdict, "off");
}

// A relay started from the host's own configuration file, with the fake
// media server beside it.
struct Relay {
  // Declared first so that it is destroyed last: the process object below goes before the
  // directory it works in.
  support::TempDir dir{"qv-turn"};
  VoiceSetup setup = VoiceSetup::generate();
  std::unique_ptr<support::Process> turn;

  // The optional edit receives the finished configuration text and returns what is written to
  // disk, so a test can start the relay with a deliberately altered file.
  explicit Relay(const std::function<std::string(std::string)>& edit = {}) {
    setup.turn_enabled = true;
    setup.turn_port = support::free_port();
    setup.ws_port = support::free_port();
    // Gives test processes running at the same time separate relay ranges. Process id 1234 gives
    // 1234 % 600 = 34, so 52000 + 680 = 52680 and a range up to 52690. The highest start is 52000
    // + 599 * 20 = 63980, which keeps the end within 16 bits.
    setup.relay_min = static_cast<std::uint16_t>(52000 + (::getpid() % 600) * 20);
    setup.relay_max = static_cast<std::uint16_t>(setup.relay_min + 10);
    std::string conf = turnserver_conf(setup, std::nullopt, false);
    if (edit) conf = edit(conf);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the process that reads it starts.
    std::ofstream(dir / "turnserver.conf") << conf;
    support::ProcessOptions o;
    o.binary = "/usr/bin/turnserver";
    o.args = {"-c", "turnserver.conf"};
    // The configuration is passed as a bare file name, so the relay finds it only with this
    // working directory.
    o.cwd = dir.path();
    turn = std::make_unique<support::Process>(std::move(o));
  }
  // Tests assert this before they send anything, because the constructor makes no check that the
  // relay has come up.
  bool ready() { return test_relay::answers(*turn, setup.turn_port); }
  std::string address() const { return "127.0.0.1:" + std::to_string(setup.turn_port); }
};

// Follows the path of a real check from the generated configuration files to the verdict, then
// calls the self-test directly to see numbers that the verdict holds only as text.
TEST(TurnSelfTest, RealRelayFromTheHostsConfiguration) {
  Relay relay;
  ASSERT_TRUE(relay.ready()) << relay.turn->out();
  std::ofstream(relay.dir / "livekit.yaml") << livekit_yaml(relay.setup, true);
  support::ProcessOptions o;
  o.binary = qv_fake_sfu();
  o.args = {"--config", (relay.dir / "livekit.yaml").string()};
  support::Process sfu(std::move(o));
  // Waiting for this line keeps the check below from racing the start of the media server, which
  // would give a mediaDown verdict.
  ASSERT_TRUE(sfu.wait_for_output("listening on")) << sfu.out() << sfu.err();

  const auto verdict = verify_voice(relay.setup);
  EXPECT_EQ(verdict.verdict, "ready") << verdict.detail;
  EXPECT_TRUE(verdict.detail.starts_with("Voice Services " + em + " Ready (real TURN allocation verified at "))
      << verdict.detail;
  // Both phases must be visible in the detail text: the request without credentials was refused
  // with a challenge, and the signed one was granted.
  EXPECT_NE(verdict.detail.find("phase 1 (unauthenticated): correctly REJECTED with a 401 challenge "
                                "(realm=\"quorvane\", nonce present) " + em + " no anonymous allocation | phase 2 "
                                "(authenticated, Quorvane REST credential): Allocate Success " + em + " relayed="),
            std::string::npos)
      << verdict.detail;

  const auto report = turn_self_test(relay.address(), relay.setup.turn_secret, 2500ms);
  ASSERT_TRUE(report) << report.error();
  // A port inside the range chosen in Relay shows that the running relay took its settings from
  // the generated file.
  EXPECT_GE(report->relayed.port, relay.setup.relay_min);
  EXPECT_LE(report->relayed.port, relay.setup.relay_max);
  EXPECT_GT(report->lifetime, 0u);

  // A wrong secret still gets through phase 1, which uses no credentials. The relay refuses the
  // signed request, and 0x0113 is the type of an Allocate error response.
  const auto wrong = turn_self_test(relay.address(), "not-the-secret", 2500ms);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("TURN phase 2 (authenticated): allocation refused (type=0x0113")) << wrong.error();
  EXPECT_TRUE(wrong.error().ends_with(") " + em + " check the TURN secret")) << wrong.error();

  // The media server gone: the self-test still runs, the verdict names the media server.
  sfu.terminate();
  const auto media_down = verify_voice(relay.setup);
  EXPECT_EQ(media_down.verdict, "mediaDown");
  EXPECT_TRUE(media_down.detail.starts_with("The media server did not answer: ")) << media_down.detail;
}

// Turns authentication off in an otherwise normal configuration and expects the self-test to fail
// precisely because the relay grants an allocation.
TEST(TurnSelfTest, RelayWithoutAuthenticationIsAnOpenRelay) {
  Relay relay([](std::string conf) {
    // The 16 is the length of the searched text with its line break, so one whole line is swapped
    // for another. If the line were absent, find would give npos and replace would throw, so the
    // test cannot go on with an unedited file.
    conf.replace(conf.find("use-auth-secret\n"), 16, "no-auth\n");
    // Removes the secret's line together with its line break, which the + 1 accounts for. With the
    // line starting at 40 and its break at 90, 51 characters go.
    conf.erase(conf.find("static-auth-secret="), conf.find('\n', conf.find("static-auth-secret=")) -
                                                      conf.find("static-auth-secret=") + 1);
    return conf;
  });
  ASSERT_TRUE(relay.ready()) << relay.turn->out();
  const auto r = turn_self_test(relay.address(), relay.setup.turn_secret, 2500ms);
  ASSERT_FALSE(r);
  // The reply type 0x0103 is an Allocate success. That is the wanted answer in phase 2 but a
  // failure in phase 1, where no credentials were sent.
  EXPECT_TRUE(r.error().starts_with("TURN phase 1 (unauthenticated): SECURITY FAILURE " + em +
                                    " OPEN RELAY: the server GRANTED an allocation to a request with NO credentials "
                                    "(type=0x0103 (success-response)"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("). Authentication (use-auth-secret) is not in effect on the running coturn " + em +
                                  " most likely its config file was never loaded. A Quorvane TURN relay must never "
                                  "allow this."));
}

TEST(TurnSelfTest, RelayDown) {
  // The bound but silent socket keeps the port occupied for the whole test. With a closed port the
  // system could report a refusal at once, and the timeout path would not be reached.
  auto hole = platform::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(hole);
  const std::string address = "127.0.0.1:" + std::to_string(hole->local_port());
  const auto r = turn_self_test(address, "secret", 300ms);  // a socket that never answers
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TURN phase 1 (unauthenticated): no TURN answer from " + address + ": timed out");
}

// A scripted relay: answers each request with what the script builds from it.
class ScriptedRelay {
 public:
  using Script = std::function<std::vector<Bytes>(int index, std::span<const std::uint8_t> request)>;
  // Serves `count` requests, or fewer when none comes for a while.
  explicit ScriptedRelay(Script script, int count = 3) : socket_(*platform::UdpSocket::bind("127.0.0.1", 0)) {
    // Started in the constructor body, when the sockets and the request list already exist. The
    // thread keeps a pointer to this object, so the object has to outlive it; the destructor's
    // join sees to that.
    thread_ = std::thread([this, script = std::move(script), count] {
      for (int i = 0; i < count; ++i) {
        std::array<std::uint8_t, 1500> buf{};
        // The time limit lets the thread end when fewer requests arrive than expected; otherwise
        // joining it would block for good.
        auto got = socket_.receive_from(buf, 3s);
        if (!got) return;
        Bytes req(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->first));
        // Recorded before the script runs, so a request that gets no reply is kept as well. No
        // lock is needed because readers join the thread first.
        requests_.push_back(req);
        for (const auto& reply : script(i, req)) {
          // A STUN message starts with two zero bits, so 0xFF cannot be the first byte of a real
          // reply and can serve as a marker. It is cut off before sending.
          if (!reply.empty() && reply[0] == 0xFF) {  // sent from a stranger's socket
            (void)stranger_->send_to(std::span(reply).subspan(1), got->second.first, got->second.second);
          } else {
            (void)socket_.send_to(reply, got->second.first, got->second.second);
          }
        }
      }
    });
  }
  // Destroying a thread that is still joinable would end the program. The join can take up to 3 s
  // when an expected request does not come.
  ~ScriptedRelay() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_port()); }
  // Joining first makes the list complete and ends the thread's access to it. A later call finds
  // nothing to join and returns the same list.
  std::vector<Bytes> requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  platform::UdpSocket socket_;
  // A second socket has its own port, so its datagrams reach the self-test from an address other
  // than the one it is talking to.
  std::optional<platform::UdpSocket> stranger_ = platform::UdpSocket::bind("127.0.0.1", 0).value();
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// The STUN header holds 2 bytes of type, 2 of length and 4 of magic cookie, so the 12-byte
// transaction id starts at byte 8. A reply has to repeat it to match its request.
TransactionId tid_of(std::span<const std::uint8_t> m) {
  TransactionId t{};
  std::copy_n(m.begin() + 8, 12, t.begin());
  return t;
}

std::string user_of(std::span<const std::uint8_t> m) {
  // USERNAME follows REQUESTED-TRANSPORT (8 bytes) in the authenticated requests.
  const std::size_t at = 28;
  // The offset of 28 is the 20-byte header plus the 8 bytes before this attribute. Its length is
  // big-endian at bytes 30 and 31, and the value starts at 32. For 1700000120:quorvane-host-probe
  // the length bytes are 0x00 and 0x1E, giving 30 characters.
  const std::size_t len = (m[at + 2] << 8) | m[at + 3];
  return std::string(reinterpret_cast<const char*>(m.data()) + at + 4, len);
}

// The password of a REST user name as the relay computes it.
std::string password_of(const std::string& secret, const std::string& user) {
  // The number before the colon is already the expiry time. Passing it as the current time with a
  // lifetime of 0 s rebuilds the same user name, and so the same password.
  const auto colon = user.find(':');
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(user.substr(0, colon))));
  return rest_credential(secret, user.substr(colon + 1), 0s, at).second;
}

// An Allocate error response with code 401, stored as class 4 and number 1 (4 * 100 + 1), plus the
// realm and nonce that the client needs for its signed request.
Bytes challenge(const TransactionId& t) {
  return StunRequest(0x0113, t)
      .attribute(0x0009, Bytes{0, 0, 4, 1})
      .attribute(0x0014, "quorvane")
      .attribute(0x0015, "n0nce")
      .encode();
}

// A signed grant. The port is XORed with the top half of the magic cookie: 0xE113 ^ 0x2112 =
// 0xC001, which is 49153. The lifetime is 0x0258, or 600 s.
Bytes success(const TransactionId& t, const std::string& user, const std::string& password) {
  return StunRequest(0x0103, t)
      .attribute(0x0016, Bytes{0, 1, 0xE1, 0x13, 0xE1, 0x12, 0xA6, 0x40})  // 192.0.2.2:49153
      .attribute(0x000D, Bytes{0, 0, 2, 0x58})
      .encode_with_integrity(user, "quorvane", password);
}

// Plays a whole successful exchange of three requests: the unsigned Allocate, the signed Allocate
// and the Refresh that gives the allocation back.
TEST(TurnSelfTest, ScriptedRelayReleasesTheAllocationAndSignsItsSuccess) {
  const std::string secret = "scripted-secret";
  const auto password_for = [&](const std::string& user) { return password_of(secret, user); };
  ScriptedRelay relay([&](int i, std::span<const std::uint8_t> req) -> std::vector<Bytes> {
    const auto t = tid_of(req);
    if (i == 0) {
      // A stranger's forged grant arrives first and must not count.
      Bytes forged{0xFF};
      const auto open = StunRequest(0x0103, t).attribute(0x000D, Bytes{0, 0, 2, 0x58}).encode();
      forged.insert(forged.end(), open.begin(), open.end());
      // The forged grant is sent ahead of the real challenge. If the sender were not checked,
      // phase 1 would take it for an open relay and the test would fail.
      return {forged, challenge(t)};
    }
    if (i == 1) return {success(t, user_of(req), password_for(user_of(req)))};
    // The release gets no answer, and the self-test must report success all the same.
    return {};
  });
  const auto r = turn_self_test(relay.address(), secret, 2s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->relayed, (SocketAddressV4{"192.0.2.2", 49153}));
  EXPECT_EQ(r->lifetime, 600u);
  EXPECT_EQ(r->steps[1], "phase 2 (authenticated, Quorvane REST credential): Allocate Success " + em +
                             " relayed=192.0.2.2:49153, lifetime=600s");

  // Joins the relay thread, so the release request is in the list even if it arrived just as the
  // self-test returned.
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& refresh = requests[2];
  EXPECT_EQ((refresh[0] << 8) | refresh[1], 0x0004);
  // LIFETIME 0 first, then the credential, signed with it.
  EXPECT_EQ(Bytes(refresh.begin() + 20, refresh.begin() + 28), (Bytes{0x00, 0x0D, 0x00, 0x04, 0, 0, 0, 0}));
  // The key is built from the user name in the second request, which shows that the release is
  // signed with the credential that obtained the allocation.
  EXPECT_TRUE(integrity_valid(refresh, long_term_key(user_of(requests[1]), "quorvane", password_for(user_of(requests[1])))));
}

// Each row breaks one thing in the exchange and expects an error that names the phase and the
// missing or wrong part.
TEST(TurnSelfTest, ScriptedRelayFailures) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(int, std::span<const std::uint8_t>)> script;
    std::string prefix;
    // Rows that fail in phase 1 set this to 1, so the relay thread ends at once instead of waiting
    // 3 s for a second request.
    int requests = 2;
  };
  // The reply to the authenticated request, signed with the right credential
  // unless the builder signs it otherwise.
  using Build = std::function<Bytes(StunRequest, const std::string& user, const std::string& password)>;
  // Wraps a reply builder into a full script: challenge first, then whatever the builder makes.
  // The builder is captured by value because the returned script outlives this call.
  const auto phase2 = [](Build build) {
    return [build](int i, std::span<const std::uint8_t> req) -> std::vector<Bytes> {
      if (i == 0) return {challenge(tid_of(req))};
      // The password comes from the secret "s", the same one the loop below hands to the
      // self-test. A mismatch would turn every row into an integrity failure.
      if (i == 1) return {build(StunRequest(0x0103, tid_of(req)), user_of(req), password_of("s", user_of(req)))};
      return {};
    };
  };
  const Bytes relayed{0, 1, 0xE1, 0x13, 0xE1, 0x12, 0xA6, 0x40};
  const Bytes lifetime{0, 0, 2, 0x58};
  const std::vector<Case> cases{
      {"no nonce",
       [](int i, std::span<const std::uint8_t> req) -> std::vector<Bytes> {
         if (i != 0) return {};
         return {StunRequest(0x0113, tid_of(req)).attribute(0x0009, Bytes{0, 0, 4, 1}).attribute(0x0014, "r").encode()};
       },
       "TURN phase 1 (unauthenticated): 401 challenge carried no NONCE (type=0x0113", 1},
      {"438 instead of 401",
       [](int i, std::span<const std::uint8_t> req) -> std::vector<Bytes> {
         if (i != 0) return {};
         return {StunRequest(0x0113, tid_of(req)).attribute(0x0009, Bytes{0, 0, 4, 38}).encode()};
       },
       "TURN phase 1 (unauthenticated): expected a 401 challenge, got type=0x0113 (error-response), error=Some(438)", 1},
      {"a success not signed with the credential",
       phase2([](StunRequest r, const std::string&, const std::string&) {
         // All attributes are present and the message is signed, but with a foreign user and
         // password, so the signature is the one thing wrong.
         return success(r.transaction_id, "someone", "else");
       }),
       "TURN phase 2 (authenticated): success carried no valid MESSAGE-INTEGRITY (type=0x0103"},
      {"an unsigned success",
       phase2([&](StunRequest r, const std::string&, const std::string&) {
         return std::move(r).attribute(0x0016, relayed).attribute(0x000D, lifetime).encode();
       }),
       "TURN phase 2 (authenticated): success carried no valid MESSAGE-INTEGRITY"},
      {"no relayed address",
       phase2([&](StunRequest r, const std::string& u, const std::string& p) {
         return std::move(r).attribute(0x000D, lifetime).encode_with_integrity(u, "quorvane", p);
       }),
       "TURN phase 2 (authenticated): success carried no XOR-RELAYED-ADDRESS (type=0x0103"},
      {"relayed port 0",
       phase2([&](StunRequest r, const std::string& u, const std::string& p) {
         // The stored port 0x2112 equals the XOR mask, so it decodes to 0 although the attribute
         // itself is well formed.
         return std::move(r)
             .attribute(0x0016, Bytes{0, 1, 0x21, 0x12, 0xE1, 0x12, 0xA6, 0x40})
             .attribute(0x000D, lifetime)
             .encode_with_integrity(u, "quorvane", p);
       }),
       "TURN phase 2 (authenticated): relayed address has port 0 ("},
      {"no lifetime",
       phase2([&](StunRequest r, const std::string& u, const std::string& p) {
         return std::move(r).attribute(0x0016, relayed).encode_with_integrity(u, "quorvane", p);
       }),
       "TURN phase 2 (authenticated): success carried no LIFETIME ("},
      {"lifetime 0",
       phase2([&](StunRequest r, const std::string& u, const std::string& p) {
         // Present but zero, which has to give a different error from the row above, where the
         // attribute is absent.
         return std::move(r).attribute(0x0016, relayed).attribute(0x000D, Bytes{0, 0, 0, 0}).encode_with_integrity(
             u, "quorvane", p);
       }),
       "TURN phase 2 (authenticated): allocation LIFETIME is 0 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script, c.requests);
    const auto r = turn_self_test(relay.address(), "s", 2s);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest of the message carries details of the reply.
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}

// The relay answers phase 1 and then stops, so the self-test cannot pass either. The verdict must
// still name the media server, because that condition ranks higher.
TEST(TurnSelfTest, RunsEvenWhenTheMediaServerIsDown) {
  ScriptedRelay relay([](int, std::span<const std::uint8_t> req) { return std::vector<Bytes>{challenge(tid_of(req))}; },
                      1);
  auto setup = VoiceSetup::generate();
  setup.turn_enabled = true;
  setup.ws_port = support::free_port();  // nothing listens there
  setup.turn_port = static_cast<std::uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
  const auto verdict = verify_voice(setup);
  EXPECT_EQ(verdict.verdict, "mediaDown");
  EXPECT_TRUE(verdict.detail.starts_with("The media server did not answer: ")) << verdict.detail;
  // The recorded request is the proof that the self-test was run although the media server had not
  // answered.
  EXPECT_EQ(relay.requests().size(), 1u);
}

}  // namespace
}  // namespace host_voice
