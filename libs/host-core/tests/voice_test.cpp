/*
 * Checks the voice setup and what is derived from it: generated credentials, the JSON form,
 * validation messages, the port plan and the environment handed to the server. It also covers the
 * acquisition of the LiveKit and coturn programs, from sorting error texts into stages to writing
 * the resulting paths into a setup. Nearly everything is a table in which each row changes one
 * copy of a valid setup or gives one input, so a failure names its row. Files are needed just for
 * the program checks, and those live in temporary directories.
 */
#include "host_core/voice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host_core/config.hpp"
#include "host_core/lan.hpp"
#include "support/temp_dir.hpp"

namespace host_voice {
namespace {

namespace fs = std::filesystem;

// An empty string passes, so callers check the length as well. Capital letters fail.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(VoiceSetupGenerate, Formats) {
  const auto a = VoiceSetup::generate();
  const auto b = VoiceSetup::generate();
  // A stop here on a wrong length protects the substr and back calls below. The 16 characters are
  // the 3-letter prefix and 13 hex digits.
  ASSERT_EQ(a.api_key.size(), 16u);
  EXPECT_TRUE(a.api_key.starts_with("QVN"));
  EXPECT_TRUE(lower_hex(a.api_key.substr(3)));
  EXPECT_EQ(a.api_key.back(), '4');  // the 13th digit of a version-4 UUID
  // The 48 digits are a whole UUID of 32 and the first 16 of a second one. Index 12 and index 32 +
  // 12 = 44 therefore hold the version digit 4, and index 16 holds the variant, which is one of 8,
  // 9, a or b.
  for (const auto& s : {a.api_secret, a.turn_secret, b.api_secret}) {
    ASSERT_EQ(s.size(), 48u);
    EXPECT_TRUE(lower_hex(s)) << s;
    EXPECT_EQ(s[12], '4');
    EXPECT_EQ(s[44], '4');
    EXPECT_NE(std::string_view("89ab").find(s[16]), std::string_view::npos);
  }
  EXPECT_NE(a.api_secret, a.turn_secret);
  EXPECT_NE(a.api_secret, b.api_secret);
  EXPECT_FALSE(a.livekit_exe);
  EXPECT_FALSE(a.coturn_exe);
  EXPECT_FALSE(a.turn_enabled);
  // TURN is off in a generated setup, so the plan has just the three LiveKit entries.
  EXPECT_EQ(a.port_plan().size(), 3u);
  EXPECT_TRUE(VoiceSetup::generate().validate().size() == 1);  // only the missing LiveKit program
  EXPECT_EQ(random_alphanumeric(70).size(), 70u);
  EXPECT_EQ(random_alphanumeric(0), "");
}

// Keys that are absent take their defaults, so a stored setup that lacks some of them can still be
// read.
TEST(VoiceSetupRead, EmptyObjectReadsAsDefaults) {
  const auto v = wire::read_text<VoiceSetup>("{}");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, VoiceSetup{});
  EXPECT_EQ(v->ws_port, 7880);
  EXPECT_EQ(v->tcp_port, 7881);
  EXPECT_EQ(v->udp_port, 7882);
  EXPECT_EQ(v->turn_port, 3478);
  EXPECT_EQ(v->relay_min, 49160);
  EXPECT_EQ(v->relay_max, 49200);
  EXPECT_EQ(v->media_address, MediaAddress::local);
  // Pins the exact text: the order of the keys, null for programs that are not set, and the media
  // address as a word.
  EXPECT_EQ(wire::write_text(*v),
            R"({"apiKey":"","apiSecret":"","turnSecret":"","livekitExe":null,"coturnExe":null,"wsPort":7880,)"
            R"("tcpPort":7881,"udpPort":7882,"turnEnabled":false,"turnPort":3478,"relayMin":49160,"relayMax":49200,)"
            R"("urlOverride":"","mediaAddress":"local"})");
  // A repeated key is an error rather than the last value winning, and a string is not converted
  // to a boolean.
  EXPECT_FALSE(wire::read_text<VoiceSetup>(R"({"apiKey":"a","apiKey":"b"})"));
  EXPECT_FALSE(wire::read_text<VoiceSetup>(R"({"turnEnabled":"yes"})"));
}

// Two files that exist but are not executable. That is enough for validation, which looks for
// presence; whether a program can run is tested separately below.
struct Programs {
  support::TempDir dir;
  // Built from dir, which must therefore stay declared before both paths.
  std::string livekit = (dir / "livekit-server").string();
  std::string coturn = (dir / "turnserver").string();
  Programs() {
    std::ofstream(livekit) << "x";
    std::ofstream(coturn) << "x";
  }
};

// Compares complete lists, so a row fails on a missing message, an extra one or a changed order.
TEST(VoiceSetupValidate, Table) {
  Programs p;
  // Produces the valid starting point: generated credentials plus an existing LiveKit file, with
  // TURN off.
  const auto ok = [&] {
    VoiceSetup v = VoiceSetup::generate();
    v.livekit_exe = p.livekit;
    return v;
  };
  const std::string creds = "Voice credentials missing \xE2\x80\x94 use Generate.";
  const std::string chars = "Voice credentials may contain only letters and digits \xE2\x80\x94 use Generate.";
  const std::string point =
      "Point Voice Setup at a livekit-server program (the one download Quorvane cannot ship for you).";
  const std::string turn_secret = "TURN secret missing \xE2\x80\x94 use Generate.";
  const std::string coturn =
      "TURN needs the coturn turnserver program (or turn TURN off \xE2\x80\x94 LAN and most home NATs work without it).";
  const std::string range = "TURN relay range is empty.";
  struct Row {
    const char* what;
    std::function<void(VoiceSetup&)> change;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"valid", [](VoiceSetup&) {}, {}},
      {"empty secret, TURN off", [](VoiceSetup& v) { v.api_secret.clear(); }, {creds}},
      {"no program", [](VoiceSetup& v) { v.livekit_exe.reset(); }, {point}},
      {"program gone", [](VoiceSetup& v) { v.livekit_exe = "/nonexistent/lk"; },
       {"LiveKit program missing: /nonexistent/lk"}},
      {"line break in TURN secret", [&](VoiceSetup& v) {
         v.turn_enabled = true;
         v.coturn_exe = p.coturn;
         // The secret becomes a line of the relay's configuration file. With a line break in it,
         // the text after the break would stand there as a setting of its own and switch
         // authentication off.
         v.turn_secret = "abc\nno-auth";
       }, {chars}},
      {"TURN secret ignored while TURN is off", [](VoiceSetup& v) { v.turn_secret = "a b"; }, {}},
      {"separator in the key", [](VoiceSetup& v) { v.api_key = "QVN:x"; }, {chars}},
      {"non-ASCII in the secret", [](VoiceSetup& v) { v.api_secret = "\xC3\xA9t\xC3\xA9"; }, {chars}},
      {"everything wrong with TURN on", [](VoiceSetup& v) {
         // The empty key and the malformed secret give separate messages, so both credential texts
         // appear. The TURN messages follow after the LiveKit one.
         v.api_key.clear();
         v.api_secret = "a b";
         v.livekit_exe.reset();
         v.turn_enabled = true;
         v.turn_secret.clear();
         // A range whose ends are equal counts as empty. The last row shows that this is ignored
         // while TURN is off.
         v.relay_min = v.relay_max = 49200;
       }, {creds, chars, point, turn_secret, coturn, range}},
      {"coturn gone", [](VoiceSetup& v) {
         v.turn_enabled = true;
         v.coturn_exe = "/nonexistent/ts";
       }, {"coturn program missing: /nonexistent/ts"}},
      {"equal range, TURN off", [](VoiceSetup& v) { v.relay_min = v.relay_max = 49200; }, {}},
  };
  for (const auto& r : rows) {
    // Each row gets a fresh setup, so changes do not carry over to the next one.
    auto v = ok();
    r.change(v);
    EXPECT_EQ(v.validate(), r.expected) << r.what;
  }
}

// The LiveKit program is needed in every case, coturn only with TURN on. A wrong coturn path is
// therefore ignored in the second row and counts as missing in the fourth.
TEST(VoiceSetupPrograms, MissingTable) {
  Programs p;
  struct Row {
    std::optional<std::string> livekit;
    std::optional<std::string> coturn;
    bool turn;
    bool missing;
  };
  for (const auto& r : std::vector<Row>{{p.livekit, std::nullopt, false, false},
                                        {p.livekit, "/nonexistent", false, false},
                                        {p.livekit, std::nullopt, true, true},
                                        {p.livekit, "/nonexistent", true, true},
                                        {p.livekit, p.coturn, true, false},
                                        {std::nullopt, p.coturn, true, true},
                                        {"/nonexistent", std::nullopt, false, true}}) {
    VoiceSetup v;
    v.livekit_exe = r.livekit;
    v.coturn_exe = r.coturn;
    v.turn_enabled = r.turn;
    EXPECT_EQ(v.programs_missing(), r.missing) << r.livekit.value_or("-") << " " << r.coturn.value_or("-") << r.turn;
  }
}

// Goes further than the presence check: the path must lead to a regular file with execute
// permission. Links are followed, so a link to a runnable file passes and a dangling one fails.
TEST(VoiceProgram, RunnableTable) {
  support::TempDir dir;
  const auto file = [&](const char* name, fs::perms perms) {
    const auto path = dir / name;
    // The stream is closed at the end of this line, before the permissions are changed.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path.string();
  };
  const auto runnable = file("livekit-server", fs::perms::owner_all);
  const auto plain = file("livekit-server.txt", fs::perms::owner_read | fs::perms::owner_write);
  // Directories usually carry execute bits too, so this entry shows that the bit alone does not
  // make something a program.
  fs::create_directory(dir / "folder");
  fs::create_symlink(runnable, dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Row {
    std::string path;
    bool runnable;
  };
  for (const auto& r : std::vector<Row>{{runnable, true},
                                        {(dir / "link").string(), true},
                                        {plain, false},
                                        {(dir / "folder").string(), false},
                                        {(dir / "dangling").string(), false},
                                        {(dir / "no-such" / "livekit-server").string(), false},
                                        {"", false}})
    EXPECT_EQ(program_runnable(r.path), r.runnable) << r.path;
}

TEST(VoiceSetupPorts, PlanAndServerView) {
  VoiceSetup v;
  v.turn_enabled = true;
  v.relay_min = 50000;
  v.relay_max = 50010;
  // With TURN on, its control port appears twice, once for UDP and once for TCP, and the relay
  // range is a single entry from 50000 to 50010.
  EXPECT_EQ(v.port_plan(), (std::vector<VoicePort>{{"tcp", 7880, 7880, "LiveKit signaling (WebSocket)"},
                                                   {"tcp", 7881, 7881, "LiveKit media over TCP (fallback)"},
                                                   {"udp", 7882, 7882, "LiveKit media (single-port UDP)"},
                                                   {"udp", 3478, 3478, "TURN relay control"},
                                                   {"tcp", 3478, 3478, "TURN relay control (TCP)"},
                                                   {"udp", 50000, 50010, "TURN relay media range"}}));
  v.livekit_exe = "/lk";
  v.coturn_exe = "/ts";
  v.media_address = MediaAddress::public_;
  // The server's view drops the host's own program paths and puts the media address back to its
  // default, while ports and the TURN switch are kept.
  const auto view = v.server_view();
  EXPECT_FALSE(view.livekit_exe);
  EXPECT_FALSE(view.coturn_exe);
  EXPECT_EQ(view.media_address, MediaAddress::local);
  EXPECT_EQ(view.relay_max, 50010);
  EXPECT_TRUE(view.turn_enabled);
}

using Env = EnvList;

// Without TLS the one URL uses the LAN address, or loopback if there is none. With TLS the server
// keeps talking to loopback and clients get a separate wss address. The TURN entries depend on
// both the switch and the secret.
TEST(ServerVoiceEnv, Table) {
  VoiceSetup v;
  v.api_key = "QVNk";
  v.api_secret = "sec";
  v.turn_secret = "ts";
  struct Row {
    const char* what;
    std::function<void(VoiceSetup&)> change;
    // The TLS host name, if there is one. It appears in lower case in the result, as My-PC.Local
    // does below.
    std::optional<std::string_view> tls;
    std::optional<std::string> lan;
    Env expected;
  };
  const std::vector<Row> rows = {
      {"no TLS, no LAN", [](VoiceSetup&) {}, std::nullopt, std::nullopt,
       {{"QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:7880"}, {"QUORVANE_LIVEKIT_API_KEY", "QVNk"},
        {"QUORVANE_LIVEKIT_API_SECRET", "sec"}}},
      {"no TLS, LAN, TURN", [](VoiceSetup& s) { s.turn_enabled = true; }, std::nullopt, "192.168.1.5",
       {{"QUORVANE_LIVEKIT_URL", "ws://192.168.1.5:7880"}, {"QUORVANE_LIVEKIT_API_KEY", "QVNk"},
        {"QUORVANE_LIVEKIT_API_SECRET", "sec"},
        {"QUORVANE_TURN_URLS", "turn:192.168.1.5:3478?transport=udp,turn:192.168.1.5:3478?transport=tcp"},
        {"QUORVANE_TURN_SECRET", "ts"}}},
      {"override without TLS", [](VoiceSetup& s) { s.url_override = "  wss://media.example.org  "; }, std::nullopt,
       "10.0.0.2",
       {{"QUORVANE_LIVEKIT_URL", "wss://media.example.org"}, {"QUORVANE_LIVEKIT_API_KEY", "QVNk"},
        {"QUORVANE_LIVEKIT_API_SECRET", "sec"}}},
      {"blank override with TLS, capitals, TURN at 65535", [](VoiceSetup& s) {
         // An override of nothing but spaces counts as no override; the other rows show that
         // spaces around a real one are trimmed.
         s.url_override = "   ";
         s.turn_enabled = true;
         // The TLS relay address normally uses the port after the TURN port, 3479 for 3478 in the
         // last row. After 65535 there is no further port, so the same number is used again.
         s.turn_port = 65535;
         s.ws_port = 7000;
       }, "My-PC.Local", std::nullopt,
       {{"QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:7000"},
        {"QUORVANE_LIVEKIT_CLIENT_URL", "wss://my-pc.local:8787/voice"},
        {"QUORVANE_LIVEKIT_API_KEY", "QVNk"},
        {"QUORVANE_LIVEKIT_API_SECRET", "sec"},
        {"QUORVANE_TURN_URLS",
         "turn:127.0.0.1:65535?transport=udp,turn:127.0.0.1:65535?transport=tcp,turns:my-pc.local:65535?transport=tcp"},
        {"QUORVANE_TURN_SECRET", "ts"}}},
      {"override with TLS", [](VoiceSetup& s) { s.url_override = " wss://m.example.org "; }, "a.b", "10.0.0.2",
       {{"QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:7880"}, {"QUORVANE_LIVEKIT_CLIENT_URL", "wss://m.example.org"},
        {"QUORVANE_LIVEKIT_API_KEY", "QVNk"}, {"QUORVANE_LIVEKIT_API_SECRET", "sec"}}},
      {"TURN on without a secret", [](VoiceSetup& s) {
         // With TURN on but no secret, both TURN variables are left out, because clients could not
         // be given a credential for the relay.
         s.turn_enabled = true;
         s.turn_secret.clear();
       }, std::nullopt, std::nullopt,
       {{"QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:7880"}, {"QUORVANE_LIVEKIT_API_KEY", "QVNk"},
        {"QUORVANE_LIVEKIT_API_SECRET", "sec"}}},
      {"TURN and TLS on 3478", [](VoiceSetup& s) { s.turn_enabled = true; }, "x.local", std::nullopt,
       {{"QUORVANE_LIVEKIT_URL", "ws://127.0.0.1:7880"}, {"QUORVANE_LIVEKIT_CLIENT_URL", "wss://x.local:8787/voice"},
        {"QUORVANE_LIVEKIT_API_KEY", "QVNk"}, {"QUORVANE_LIVEKIT_API_SECRET", "sec"},
        {"QUORVANE_TURN_URLS",
         "turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3478?transport=tcp,turns:x.local:3479?transport=tcp"},
        {"QUORVANE_TURN_SECRET", "ts"}}},
  };
  for (const auto& r : rows) {
    auto s = v;
    r.change(s);
    EXPECT_EQ(server_voice_env(s, 8787, r.tls, r.lan), r.expected) << r.what;
  }
}

// The stage is guessed from words in the error text, without regard to capitals.
TEST(Provision, StageTable) {
  struct Row {
    const char* error;
    const char* stage;
  };
  // The order of the tests matters: "no download URL" contains "download" and must still give
  // manifest. A text with no known word, even an empty one, falls back to install.
  for (const auto& r : std::vector<Row>{{"download failed: 404", "download"},
                                        {"sha256 checksum mismatch", "verify"},
                                        {"no download URL for linux-x86_64", "manifest"},
                                        {"No Manifest Entry for coturn", "manifest"},
                                        {"HTTP status 500", "download"},
                                        {"connection refused", "download"},
                                        {"hash differs", "verify"},
                                        {"could not unpack the archive", "install"},
                                        {"", "install"}})
    EXPECT_EQ(provision_stage(r.error), r.stage) << r.error;
}

// Takes one provision result through several outcomes and checks the paths it writes and the
// failure it reports.
TEST(Provision, ApplyFailureAndMessages) {
  VoiceProvision p;
  p.log = {{"voiceComponent", "LiveKit ready"}, {"voiceComponentFailed", "coturn failed"}};
  p.livekit = ComponentAcquired{"/bin/lk/1.0/livekit-server"};
  p.coturn = ComponentFailed{"download", "timed out"};
  VoiceSetup s;
  s.coturn_exe = "/old/ts";
  // A failed component leaves the path in the setup as it was, so an earlier coturn program is not
  // lost when a new download fails.
  p.apply_to(s);
  EXPECT_EQ(s.livekit_exe, "/bin/lk/1.0/livekit-server");
  EXPECT_EQ(s.coturn_exe, "/old/ts");
  EXPECT_EQ(p.messages(), (std::vector<std::string>{"LiveKit ready", "coturn failed"}));
  EXPECT_EQ(p.failure_message(),
            "TURN relay (coturn) could not be provisioned at download: timed out. TURN is enabled, so voice is NOT "
            "ready and will not be reported ready until coturn is installed and verified. (If you do not need TURN, "
            "turn it off in Voice & TURN.)");

  // Both components have failed now, and the message names LiveKit, which takes precedence over
  // coturn.
  p.livekit = ComponentFailed{"verify", "sha mismatch"};
  EXPECT_EQ(p.failure_message(), "LiveKit media server could not be provisioned at verify: sha mismatch");
  // A program that was already there is applied just like one that was newly acquired.
  p.livekit = ComponentReady{"/lk"};
  p.coturn = ComponentReady{"/ts"};
  EXPECT_FALSE(p.failure_message());
  p.apply_to(s);
  EXPECT_EQ(s.livekit_exe, "/lk");
  EXPECT_EQ(s.coturn_exe, "/ts");
  // An absent component is not a failure and writes nothing, so the cleared path stays empty.
  p.coturn = ComponentAbsent{};
  s.coturn_exe.reset();
  p.apply_to(s);
  EXPECT_FALSE(s.coturn_exe);
}

// Other machines cannot reach a loopback address, so detection has to come back empty rather than
// return one.
TEST(LanAddress, NeverLoopback) {
  // Towards a loopback destination the route's own address is a loopback one.
  EXPECT_FALSE(host_core::detect_lan_address("127.0.0.1"));
  EXPECT_FALSE(host_core::detect_lan_address("::1"));
  // Text that is not an address gives an empty result as well, not an exception.
  EXPECT_FALSE(host_core::detect_lan_address("not an address"));
  // The machine running the test may have no network route, so an empty result is accepted and
  // just a found address is checked.
  const auto found = host_core::detect_lan_address();
  if (found) {
    EXPECT_FALSE(found->starts_with("127."));
    EXPECT_NE(*found, "::1");
  }
}

}  // namespace
}  // namespace host_voice
