// Voice against the real binary and the stand-in media server: tokens and
// their signatures, the room ledger on disk, refusals, revocation by moving a
// channel to a new room, the room reaper across a restart, the admin plane's
// voice status, and the TURN credential checked by a real TURN server.

#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_media_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "sqlite_rows.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace voice_test {

using Env = support::TestServer::Env;

// The fake media server is built with this key and secret, the server under test gets them through
// voice_env, and decode_jwt checks signatures against the same secret. Changing one therefore
// changes both sides, and a token signed with anything else fails the test.
const std::string kApiKey = "devkey";
const std::string kApiSecret = "a secret of thirty-two bytes or more";
const std::string kTurnSecret = "turn shared secret";
// The text that follows "503 " when a token is refused because the ledger could not be persisted.
// It is compared whole, so a change in the server's wording must be repeated here.
const std::string kRefused = "voice is unavailable: the voice credential ledger cannot be written; retry";

// Builds the settings that turn voice on against the given fake. Entries of `extra` are assigned
// after the three defaults, so a test can add settings or replace a default by naming the same
// variable.
Env voice_env(const support::FakeMediaServer& fake, Env extra = {}) {
  Env env{{"QUORVANE_LIVEKIT_URL", fake.ws_url()},
          {"QUORVANE_LIVEKIT_API_KEY", kApiKey},
          {"QUORVANE_LIVEKIT_API_SECRET", kApiSecret}};
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

// ---- small helpers ----

using support::at;
using support::outcome;
using support::turn_credential;

// A file that cannot be opened reads as an empty string, not as an error. Callers that parse the
// result then get a discarded JSON value, and their comparisons fail.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts matches that do not overlap, because each search resumes behind the previous match: "aa"
// is found once in "aaa". The needle must not be empty, or the search position would never
// advance.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Polls until `done` holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once and gets one more try
    // after the last sleep. The limit does not interrupt a call of `done` that itself takes long.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Either Base64 alphabet, padding optional; none when a character is foreign.
std::optional<std::string> base64_decode(std::string_view in) {
  // Each character adds six bits to `buffer`, and a byte is taken from the top as soon as eight
  // are waiting. "TWE=" gives 19, 22 and 4: after the second value 12 bits hold 1238, and 1238 >>
  // 4 is 77, "M"; after the third, 10 bits yield 97, "a". The two bits left over are dropped.
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Bytes already emitted stay in the upper bits and are shifted out in time. That is well
    // defined because the type is unsigned, and the mask below hides them from the next byte.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Decoding ends at the first "=", so whatever follows the padding is not looked at. Empty input
  // decodes to an empty string, which is different from the nullopt for a foreign character.
  return out;
}

// Returns the raw digest, not hex or Base64. A digest may contain zero bytes, so the string is
// built from pointer and length; for SHA-256 it is 32 bytes long.
std::string hmac(const EVP_MD* md, const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// What decode_jwt learns about a token. The defaults describe failure: a token that does not have
// the right shape leaves `signed_by_secret` false and `claims` null, so later expectations on them
// fail too.
struct Jwt {
  std::string header_text;  // the decoded first segment, byte for byte
  json claims;
  bool signed_by_secret = false;
  bool padded = false;  // some segment carries "="
};

// Splits the token at its dots, decodes the first two segments and recomputes the signature. A
// malformed token is reported as a test failure at once, yet the function still returns a value so
// that the caller can carry on.
Jwt decode_jwt(const std::string& token, const std::string& secret) {
  Jwt out;
  const auto dot1 = token.find('.');
  // When there is no first dot the npos is passed on. Searching from npos + 1 would wrap to 0 and
  // start again at the beginning.
  const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are accepted: a missing second one and an extra third one are both rejected.
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    ADD_FAILURE() << "not three segments: " << token;
    return out;
  }
  out.padded = token.find('=') != std::string::npos;
  out.header_text = base64_decode(token.substr(0, dot1)).value_or("");
  // Parsing is told not to throw, so a segment that is not Base64 or not JSON ends up as a
  // discarded value that equals no expected object.
  out.claims = json::parse(base64_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)).value_or(""), nullptr, false);
  const auto signature = base64_decode(token.substr(dot2 + 1));
  // The HMAC covers the first two segments and the dot between them exactly as they were sent.
  // Decoding and encoding them again could change bytes, and a good signature would then no longer
  // match.
  out.signed_by_secret = signature && *signature == hmac(EVP_sha256(), secret, token.substr(0, dot2));
  return out;
}

// The room a participant token lets its holder into.
std::string room_of(const json& voice_token) {
  // A reply that is not an object, or a token without a room claim, gives an empty string. No room
  // pattern matches that, so the caller sees a failed expectation instead of an exception.
  if (!voice_token.is_object()) return {};
  const json room = at(decode_jwt(voice_token.value("token", ""), kApiSecret).claims, "/video/room");
  return room.is_string() ? room.get<std::string>() : std::string();
}

// Whole Unix seconds of an RFC 3339 UTC text; -1 when it is not one.
std::int64_t unix_seconds(const std::string& text) {
  // The whole text must match and must end in "Z", so offsets such as "+02:00" give -1. A fraction
  // of one to nine digits is allowed and then ignored, which cuts the time down to the whole
  // second.
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{1,9})?Z)"))) return -1;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0. "1970-01-02T00:00:00Z" becomes year 70,
  // month 0, day 2, and the result is 86400.
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  // timegm reads the fields as UTC. mktime would apply the time zone of the machine, and the
  // comparison with a token's `exp` would depend on where the test runs.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Reads the ledger anew on every call, so tests can compare its state before and after a step. A
// missing or broken file gives a discarded value instead of an exception.
json ledger_of(const fs::path& data) {
  return json::parse(bytes_of(data / "voice-rooms.json"), nullptr, false);
}

// ---- the admin plane ----

support::HttpReply admin_at(unsigned short admin_port, const std::string& method, const std::string& path,
                            const std::string& body = {}) {
  // The Host header names the admin port explicitly. A content type is added only when there is a
  // body, so plain GET requests go out without one.
  support::HttpRequest r{method, path, body, {{"Host", "127.0.0.1:" + std::to_string(admin_port)}}, {}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return support::http("127.0.0.1", admin_port, r);
}

// Like admin_at, but the reply must be JSON. The status is not checked here, only printed when
// parsing fails; tests that care about it use the raw reply.
json admin_json(unsigned short admin_port, const std::string& method, const std::string& path,
                const std::string& body = {}) {
  const auto r = admin_at(admin_port, method, path, body);
  auto parsed = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << method << " " << path << ": " << r.status << " " << r.body;
  return parsed;
}

json enforcement(unsigned short admin_port) { return admin_json(admin_port, "GET", "/admin/voice/enforcement"); }

// True when no teardown is waiting and the server itself calls enforcement complete. Both are
// needed: with an unwritable ledger the pending count reaches 0 while enforcement stays
// incomplete. The default of -1 keeps a reply without the count from passing as 0.
bool enforced(unsigned short admin_port) {
  const json e = enforcement(admin_port);
  return e.value("pendingTeardowns", -1) == 0 && e["enforcementComplete"] == true;
}

// The details of the audit entries with this action, newest first.
std::vector<json> audited(unsigned short admin_port, const std::string& action) {
  // Looks at no more than the 500 entries requested, so an action further back than that would not
  // be found. Comparing the size of the result with 1 checks that something was audited exactly
  // once within that window.
  std::vector<json> out;
  const json reply = admin_json(admin_port, "GET", "/admin/audit?limit=500");
  for (const auto& e : reply["entries"])
    if (e.value("action", "") == action) out.push_back(e["detail"]);
  return out;
}

// ---- members ----

// A member's signed-in WebSocket connection, with the voice requests.
class Member : public support::Member {
 public:
  using support::Member::Member;

  // Asks for a token and expects success. Refusals are tested with `fail`, and requests whose
  // outcome is still open with `call`, or with `send` and `reply`.
  json token(const std::string& channel) { return ok("voice.token", {{"channelId", channel}}); }

  // The id of this connection's sign-in session.
  std::string session_id() {
    // The server marks the session of the asking connection with `current`. The id has to be
    // fetched while the connection is open, since it cannot be asked for afterwards.
    for (const auto& s : ok("auth.sessions.list", nullptr))
      if (s.value("current", false)) return s.value("id", "");
    ADD_FAILURE() << "no current session";
    return {};
  }
};

// A connected member; a manager holds the owner role, granted over the admin plane.
std::unique_ptr<Member> join(support::TestServer& server, const std::string& name, bool manager = false) {
  // The role is granted before the WebSocket is opened, so the connection starts with the owner's
  // rights. The checks are EXPECT and not ASSERT because googletest's ASSERT macros need a
  // function that returns void.
  const auto a = server.register_member(name);
  if (manager) {
    const auto granted = server.admin("PUT", "/admin/members/" + a.user_id + "/roles",
                                      R"({"roleIds":["role_owner","role_member"]})");
    EXPECT_EQ(granted.status, 200) << granted.body;
  }
  auto m = std::make_unique<Member>(server.port(), a.token, a.user_id);
  EXPECT_TRUE(m->welcomed) << name;
  return m;
}

// The kind must be given: a channel created without it is later refused as "not a voice channel".
// The member passed in is one that joined as manager in these tests.
std::string voice_channel(Member& manager, const std::string& name) {
  return manager.ok("channel.create", {{"name", name}, {"kind", "voice"}}).value("id", "");
}

// Describes a complete room name: channel, generation and a suffix of 16 hex digits. For "chn_a"
// and 1 it matches "chn_a#g1#0123456789abcdef" but not the bare "chn_a#g1". The channel goes into
// the expression unescaped, so it must hold no characters with a special meaning there.
std::regex room_pattern(const std::string& channel, int generation) {
  return std::regex(channel + "#g" + std::to_string(generation) + "#[0-9a-f]{16}");
}

// The names of the rooms the media server was asked to delete.
std::vector<std::string> deleted_rooms(const support::FakeMediaServer& fake) {
  // Lists requests, not results: a deletion that the fake was told to fail is listed too, and a
  // repeated request appears twice. That lets a test notice a forbidden attempt even if no room
  // vanished.
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    if (r.path.ends_with("DeleteRoom")) out.push_back(json::parse(r.body, nullptr, false).value("room", ""));
  return out;
}

// The counterpart for creation, in the order of arrival. The room is under `name` here, while the
// delete request carries it under `room`.
std::vector<std::string> created_rooms(const support::FakeMediaServer& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    if (r.path.ends_with("CreateRoom")) out.push_back(json::parse(r.body, nullptr, false).value("name", ""));
  return out;
}


// ======================================================================
// Without voice settings
// ======================================================================

TEST(VoiceOff, TokenAnswers501AndTheAdminPlaneSaysNotConfigured) {
  support::TestServer server({}, /*with_admin=*/true);
  auto alice = join(server, "alice", true);
  const std::string channel = voice_channel(*alice, "lounge");

  // The last case shows the order of the checks: bad params win over missing configuration, but an
  // unknown channel does not, because the server answers 501 before it looks the channel up.
  const struct {
    json params;
    std::string expected;
  } cases[] = {
      {{{"channelId", channel}}, "501 voice is not configured on this server"},
      // The channel is not looked at, but the params are read first.
      {{{"channelId", "chn_none"}}, "501 voice is not configured on this server"},
      {json::object(), "400 invalid voice.token params"},
  };
  for (const auto& c : cases) EXPECT_EQ(alice->fail("voice.token", c.params), c.expected) << c.params.dump();

  // The bodies are compared as text, so the order of the keys and the absence of spaces count as
  // well. Without voice there is nothing to enforce, which is reported as complete.
  EXPECT_EQ(server.admin("GET", "/admin/voice").body, R"({"configured":false})");
  EXPECT_EQ(server.admin("GET", "/admin/voice/enforcement").body,
            R"({"authority":{"unverifiable":[],"verifiable":true},"enforcementComplete":true,"pending":[],)"
            R"("pendingTeardowns":0,"persisted":true})");
  // The server must not leave a ledger in the data folder when voice is off; a file there would be
  // picked up by a later start.
  EXPECT_FALSE(fs::exists(server.dir() / "data" / "voice-rooms.json"));
  // No reaper runs without a media server.
  EXPECT_EQ(server.process().err().find("[voice-reaper]"), std::string::npos) << server.process().err();
}

// A ledger that cannot be read stops the server only when voice is configured;
// either way the file is left as it was.
TEST(VoiceLedgerAtStartup, UnreadableLedgerIsFatalWithVoiceAndAWarningWithout) {
  // Three ways to be unreadable: text that does not parse, a field of the wrong type, and an entry
  // that lacks a required field. The last two are valid JSON, so a mere syntax check in the server
  // would let them through.
  const struct {
    const char* name;
    std::string contents;
  } ledgers[] = {
      {"not JSON", "{not json"},
      {"null pending", R"({"pending": null})"},
      {"pending entry without since", R"({"pending": [{"room": "c#g0", "channel_id": "c"}]})"},
  };
  // The UTF-8 bytes of the dash in the server's message, written as escapes so that the encoding
  // of this source file does not matter.
  const std::string dash = "\xE2\x80\x94";
  for (const auto& l : ledgers) {
    // Each broken ledger is tried with and without voice, in a fresh folder each time, so no run
    // sees files of another.
    for (const bool voice : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (voice ? ", voice configured" : ", no voice"));
      support::TempDir dir("qv-vledger");
      const fs::path data = dir / "data";
      fs::create_directories(data);
      const fs::path file = data / "voice-rooms.json";
      std::ofstream(file, std::ios::binary) << l.contents;
      support::make_owner_only(data);
      const unsigned short port = support::free_port();
      support::ProcessOptions o;
      o.binary = QV_SERVER_BIN;
      fs::create_directories(dir / "tmp");  // the scratch ledger goes there, not into the machine's /tmp
      o.env = {{"QUORVANE_DATA", data.string()},
               {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(port)},
               {"TMPDIR", (dir / "tmp").string()}};
      if (voice) {
        // Nothing has to answer at this address: the server is expected to exit over the ledger
        // first.
        o.env["QUORVANE_LIVEKIT_URL"] = "ws://127.0.0.1:9";
        o.env["QUORVANE_LIVEKIT_API_KEY"] = kApiKey;
        o.env["QUORVANE_LIVEKIT_API_SECRET"] = kApiSecret;
      }
      support::Process p(std::move(o));
      const std::string error_head = file.string() + " is not a readable voice room ledger: ";
      if (voice) {
        EXPECT_EQ(p.wait_exit(), 1);
        const std::string err = p.err();
        // The start and the end of the message are fixed and the parser's own detail in between is
        // left open. Together with the single newline below, this shows that the fatal error is
        // one line and the only output on stderr.
        EXPECT_TRUE(err.starts_with("quorvane-server: FATAL: " + error_head)) << err;
        EXPECT_TRUE(err.ends_with(" " + dash + " refusing to start rather than lose voice revocation state (data: " +
                                  data.string() + ")\n"))
            << err;
        EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
        // Nothing after the ledger step ran.
        EXPECT_FALSE(fs::exists(data / "auth.db"));
      } else {
        ASSERT_TRUE(p.wait_for_output("listening on")) << p.err();
        const std::string err = p.err();
        const auto line = err.find("quorvane-server: WARN: " + error_head);
        EXPECT_NE(line, std::string::npos) << err;
        // The search starts at the warning found above, so the two parts must appear in this
        // order. If the warning is missing, `line` is npos and this search finds nothing either.
        EXPECT_NE(err.find("; voice is not configured, so the ledger is left untouched and not used\n", line),
                  std::string::npos)
            << err;
        EXPECT_EQ(support::http_get("127.0.0.1", port, "/health").status, 200);
      }
      // Checked after both outcomes, and without voice while the server is still running. A server
      // that replaced the broken file with an empty ledger would lose the pending teardowns it
      // might hold, and would fail here.
      EXPECT_EQ(bytes_of(file), l.contents);
    }
  }
}

// The folder of the scratch ledger that a server without voice runs on goes
// with the server, what was written in it too: at a stop by SIGTERM or
// SIGINT, and when a later step of the start refuses to go on (TLS files
// that are not there).
TEST(VoiceLedgerAtStartup, TheScratchLedgersFolderGoesWithTheServer) {
  const struct {
    const char* name;
    // The number does double duty: it selects the signal to send and, negated, the exit result to
    // expect. 0 stands for no signal and switches the case to the TLS files that do not exist.
    int sig;  // 0: the start is refused
  } cases[] = {{"a stop by SIGTERM", SIGTERM}, {"a stop by SIGINT", SIGINT}, {"a refused start", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("qv-vscratch");
    const fs::path data = dir / "data";
    const fs::path tmp = dir / "tmp";
    fs::create_directories(data);
    // The server's TMPDIR points to this folder, which starts out empty. Anything found in it
    // later was therefore made by the server, or by the test itself further down.
    fs::create_directories(tmp);
    std::ofstream(data / "voice-rooms.json", std::ios::binary) << "{not json";
    support::make_owner_only(data);
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())},
             {"TMPDIR", tmp.string()}};
    if (c.sig == 0) {
      o.env["QUORVANE_TLS_CERT"] = (dir / "missing-cert.pem").string();
      o.env["QUORVANE_TLS_KEY"] = (dir / "missing-key.pem").string();
    }
    support::Process p(std::move(o));
    if (c.sig == 0) {
      EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1) << p.err();
      // The scratch ledger was made just after this line.
      EXPECT_NE(p.err().find("; voice is not configured, so the ledger is left untouched and not used\n"),
                std::string::npos)
          << p.err();
      EXPECT_NE(p.err().find("quorvane-server: TLS was configured and could not be loaded: "), std::string::npos)
          << p.err();
    } else {
      ASSERT_TRUE(p.wait_for_output("listening on", std::chrono::minutes(2))) << p.err();
      std::vector<fs::path> made;
      for (const auto& e : fs::directory_iterator(tmp)) made.push_back(e.path());
      // This must stop the test when it fails, because the next lines use the first element. One
      // entry also shows that the server puts nothing else into the temporary folder.
      ASSERT_EQ(made.size(), 1u);
      // The name contains the process id, so the folder can be told apart from that of another
      // server sharing the same temporary directory.
      EXPECT_TRUE(made[0].filename().string().starts_with("quorvane-voice-rooms-" + std::to_string(p.pid()) + "-"))
          << made[0];
      // Puts a file into the folder, so that removing only an empty folder would not be enough to
      // pass.
      std::ofstream(made[0] / "voice-rooms.json") << "{}";
      ASSERT_EQ(::kill(p.pid(), c.sig), 0);
      // The expected result is the negated signal number, for example -15 for SIGTERM. An ordinary
      // exit with code 0 would not match.
      EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), -c.sig) << p.err();
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(e.path().string());
    // Comparing with an empty list, instead of asking whether the folder is empty, makes a failure
    // print the paths that were left behind.
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// ======================================================================
// Tokens
// ======================================================================

class VoiceToken : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so request counts start at zero. As a member
  // the fake also outlives the server, which is a local of the test body, and is still there while
  // that server shuts down.
  support::FakeMediaServer fake{kApiKey, kApiSecret};
};

TEST_F(VoiceToken, IsSignedForTheChannelRoomWithIceServersAndRecordedInTheLedger) {
  // The STUN list has spaces and an empty entry on purpose. The server has to trim and skip them,
  // as the two clean URLs expected in `iceServers` show.
  support::TestServer server(voice_env(fake, {{"QUORVANE_LIVEKIT_CLIENT_URL", "wss://media.example"},
                                              {"QUORVANE_STUN_URLS", " stun:a.example:3478 ,, stun:b.example:3478"},
                                              {"QUORVANE_TURN_URLS", "turn:127.0.0.1:3478?transport=udp"},
                                              {"QUORVANE_TURN_SECRET", kTurnSecret},
                                              {"QUORVANE_VOICE_TOKEN_TTL_SECS", "600"}}),
                             true);
  auto alice = join(server, "alice", true);
  const std::string channel = voice_channel(*alice, "lounge");
  const std::string session = alice->session_id();

  const json first = alice->token(channel);
  ASSERT_TRUE(first.is_object()) << first.dump();
  // The keys are compared as a complete set, so a field added to the reply by accident fails the
  // test just as a missing one does.
  std::set<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"expiresAt", "iceServers", "token", "url"}));
  // The configured client URL goes to the member, not the address that the server itself uses for
  // the media server.
  EXPECT_EQ(first["url"], "wss://media.example");

  // The participant token.
  const Jwt jwt = decode_jwt(first.value("token", ""), kApiSecret);
  EXPECT_EQ(jwt.header_text, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_TRUE(jwt.signed_by_secret);
  EXPECT_FALSE(jwt.padded);
  const json& claims = jwt.claims;
  ASSERT_TRUE(claims.is_object());
  const std::string room = at(claims, "/video/room").get<std::string>();
  EXPECT_TRUE(std::regex_match(room, room_pattern(channel, 0))) << room;
  const std::int64_t iat = claims.value("iat", std::int64_t{0});
  const std::int64_t exp = claims.value("exp", std::int64_t{0});
  // The claims are compared as a whole, so a further permission in the `video` grant would be
  // noticed. `iat`, `exp` and the room are taken from the token itself, which is why each of them
  // has a check of its own.
  EXPECT_EQ(claims, json({{"exp", exp},
                          {"iat", iat},
                          {"iss", kApiKey},
                          {"name", "alice"},
                          {"nbf", iat},
                          {"sub", alice->user_id},
                          {"video",
                           {{"canPublish", true},
                            {"canPublishData", true},
                            {"canSubscribe", true},
                            {"room", room},
                            {"roomJoin", true}}}}));
  // The lifetime is the configured 600 seconds, measured within the token and so independent of
  // how long the test took. The next line ties `iat` to the real clock, with a minute of
  // tolerance.
  EXPECT_EQ(exp - iat, 600);
  EXPECT_LE(std::abs(iat - static_cast<std::int64_t>(std::time(nullptr))), 60);
  EXPECT_EQ(unix_seconds(first.value("expiresAt", "")), exp) << first["expiresAt"];

  // STUN first, then TURN with a credential for "<exp>:<account id>".
  const json& ice = first["iceServers"];
  ASSERT_EQ(ice.size(), 2u) << ice.dump();
  EXPECT_EQ(ice[0], json({{"urls", {"stun:a.example:3478", "stun:b.example:3478"}}}));
  // The TURN username starts with the second in which the voice token ends, so both expire
  // together: with exp 1700000600 it is "1700000600:" followed by the account id.
  const std::string username = std::to_string(exp) + ":" + alice->user_id;
  EXPECT_EQ(ice[1], json({{"credential", turn_credential(kTurnSecret, username)},
                          {"urls", {"turn:127.0.0.1:3478?transport=udp"}},
                          {"username", username}}));

  // One room was made at the media server, with a valid admin token.
  EXPECT_EQ(created_rooms(fake), std::vector<std::string>{room});
  for (const auto& r : fake.requests()) EXPECT_TRUE(r.authorized) << r.path << " " << r.authorization;
  EXPECT_EQ(fake.rooms(), std::set<std::string>{room});

  // The second token reuses the room once the media server lists it.
  const json second = alice->token(channel);
  EXPECT_EQ(room_of(second), room);
  EXPECT_EQ(fake.count("CreateRoom"), 1u);
  bool listed = false;
  // Reuse must rest on a question to the media server about exactly this room. A listing without a
  // name filter, or with other names, does not count.
  for (const auto& r : fake.requests())
    if (r.path.ends_with("ListRooms") && json::parse(r.body, nullptr, false) == json({{"names", {room}}}))
      listed = true;
  EXPECT_TRUE(listed);

  // The ledger on disk: its five keys in order and the credential of the session.
  const fs::path data = server.dir() / "data";
  // Parsed as ordered_json because the plain json type sorts its object keys, which would hide the
  // order in the file.
  const auto ordered = nlohmann::ordered_json::parse(bytes_of(data / "voice-rooms.json"), nullptr, false);
  std::vector<std::string> order;
  for (const auto& [k, v] : ordered.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"generations", "issued", "session_issued", "pending", "confirmed"}));
  // The grant is recorded twice, once under the account and once under the session with its
  // account, so that either can be revoked. The numbers are room generations, and 0 is the first.
  // `confirmed` maps the channel to the full room name.
  EXPECT_EQ(ledger_of(data), json({{"generations", {{channel, 0}}},
                                   {"issued", {{alice->user_id, {{channel, 0}}}}},
                                   {"session_issued",
                                    {{session, {{"account", alice->user_id}, {"channels", {{channel, 0}}}}}}},
                                   {"pending", json::array()},
                                   {"confirmed", {{channel, room}}}}));
  EXPECT_TRUE(enforced(server.admin_port()));
  EXPECT_NE(server.process().err().find("[voice-reaper] started (livekit_http_base=http://127.0.0.1:" +
                                        std::to_string(fake.port()) + ", poll=2s)\n"),
            std::string::npos)
      << server.process().err();
}

TEST_F(VoiceToken, SimultaneousFirstRequestsShareOneRoom) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  auto bob = join(server, "bob");
  std::vector<std::string> channels;
  for (const char* name : {"one", "two", "three"}) channels.push_back(voice_channel(*alice, name));

  // Every request is on the wire before any reply is read.
  std::vector<std::pair<std::string, std::string>> sent;
  // Two members on separate connections ask for the same channel, so a server that checked for a
  // room and then created one without coordination could make two. The loop does this for three
  // channels to give such a race more chances.
  for (const auto& c : channels) {
    sent.emplace_back(alice->send("voice.token", {{"channelId", c}}), bob->send("voice.token", {{"channelId", c}}));
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const json a = alice->reply(sent[i].first);
    const json b = bob->reply(sent[i].second);
    ASSERT_EQ(outcome(a), "ok") << a.dump();
    ASSERT_EQ(outcome(b), "ok") << b.dump();
    const std::string room = room_of(a["result"]);
    EXPECT_TRUE(std::regex_match(room, room_pattern(channels[i], 0))) << room;
    EXPECT_EQ(room_of(b["result"]), room);
  }
  const auto created = created_rooms(fake);
  // Six requests must lead to three creations. The count catches a second creation for a channel,
  // and the set below catches one name used twice.
  EXPECT_EQ(created.size(), channels.size());
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), channels.size());
}

TEST_F(VoiceToken, RefusalsGrantNothing) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  const std::string channel = voice_channel(*alice, "lounge");
  const std::string text = alice->ok("channel.create", {{"name", "chatter"}}).value("id", "");

  const struct {
    json params;
    std::string expected;
  } cases[] = {
      {{{"channelId", text}}, "400 not a voice channel"},
      {{{"channelId", "chn_none"}}, "404 no such channel"},
      {json::object(), "400 invalid voice.token params"},
      {{{"channelId", 5}}, "400 invalid voice.token params"},
  };
  for (const auto& c : cases) EXPECT_EQ(alice->fail("voice.token", c.params), c.expected) << c.params.dump();
  // None of these refusals may reach the media server, so the check on the channel has to come
  // before the creation of a room.
  EXPECT_EQ(fake.count("CreateRoom"), 0u);

  // The media server refuses to make the room: no fallback, and a retry makes a new one.
  fake.fail_next("CreateRoom", 503);
  EXPECT_EQ(alice->fail("voice.token", {{"channelId", channel}}),
            "503 voice room is temporarily unavailable (media plane); retry");
  ASSERT_EQ(fake.count("CreateRoom"), 1u);
  const std::string refused_room = created_rooms(fake)[0];
  EXPECT_TRUE(fake.rooms().empty());
  const std::string room = room_of(alice->token(channel));
  EXPECT_TRUE(std::regex_match(room, room_pattern(channel, 0))) << room;
  // The retry stays in generation 0 but gets a new random suffix. The refused name is given up,
  // and only the room that was really made is recorded as confirmed.
  EXPECT_NE(room, refused_room);
  EXPECT_EQ(fake.rooms(), std::set<std::string>{room});
  EXPECT_EQ(ledger_of(server.dir() / "data")["confirmed"], json({{channel, room}}));

  // A disabled account gets nothing, and the ledger does not name it. The
  // flag is set behind the server's back so that the connection stays open:
  // the session's own check runs once when the connection starts and then only
  // every 20 s, so it is let pass first (an idle moment, then a round trip that
  // queues behind it).
  auto bob = join(server, "bob");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(bob->ok("ping", nullptr), json({{"pong", true}}));
  EXPECT_EQ(e2e::sqlite_exec(server.dir() / "data" / "auth.db",
                             "UPDATE accounts SET disabled=1 WHERE id='" + bob->user_id + "'"),
            "");
  EXPECT_EQ(bob->fail("voice.token", {{"channelId", channel}}), "403 account is disabled");
  const json ledger = ledger_of(server.dir() / "data");
  EXPECT_FALSE(ledger["issued"].contains(bob->user_id)) << ledger.dump();
  for (const auto& [session, entry] : ledger["session_issued"].items())
    EXPECT_NE(entry["account"], bob->user_id) << ledger.dump();
  // One creation failed and one succeeded, both for alice. A third would mean that the disabled
  // account had caused a room to be made.
  EXPECT_EQ(fake.count("CreateRoom"), 2u);
}

TEST_F(VoiceToken, UnwritableLedgerRefusesAndIsReportedOncePerMinute) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  const std::string channel = voice_channel(*alice, "lounge");
  // The ledger is written through "voice-rooms.json.tmp"; a folder there makes every write fail.
  const fs::path blocker = server.dir() / "data" / "voice-rooms.json.tmp";
  fs::create_directories(blocker);

  EXPECT_EQ(alice->fail("voice.token", {{"channelId", channel}}), "503 " + kRefused);
  // The same refusal a second time, well within the minute. The client gets the full answer again,
  // while the log and the audit expectations below allow one entry for both.
  EXPECT_EQ(alice->fail("voice.token", {{"channelId", channel}}), "503 " + kRefused);

  const std::string err = server.process().err();
  // This shorter text also matches refusals at other stages. With the full line below it shows
  // that the refusal at the grant was the only one logged.
  EXPECT_EQ(occurrences(err, "[voice] voice.token refused"), 1u) << err;
  EXPECT_EQ(occurrences(err, "[voice] voice.token refused at grant: the voice room ledger cannot be written\n"), 1u)
      << err;
  EXPECT_EQ(occurrences(err, "[voice-rooms] ERROR: failed to persist "), 1u) << err;
  const auto refusals = audited(server.admin_port(), "voice.token.refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], json({{"channelId", channel}, {"reason", "ledgerNotWritable"}, {"stage", "at grant"}}));
  const json e = enforcement(server.admin_port());
  EXPECT_EQ(e["persisted"], false) << e.dump();
  EXPECT_EQ(e["enforcementComplete"], false) << e.dump();
  EXPECT_FALSE(fs::exists(server.dir() / "data" / "voice-rooms.json"));

  // Once the folder is gone the ledger is written again and tokens flow.
  fs::remove(blocker);
  json granted;
  // The first request may still be refused, depending on when the server writes again, so the test
  // keeps asking. `call` is used because it hands back a refusal as a reply instead of making the
  // test fail.
  EXPECT_TRUE(eventually([&] {
    granted = alice->call("voice.token", {{"channelId", channel}});
    return outcome(granted) == "ok";
  })) << granted.dump();
  EXPECT_TRUE(std::regex_match(room_of(granted["result"]), room_pattern(channel, 0)));
  EXPECT_EQ(occurrences(server.process().err(), " written again; the in-memory state is on disk\n"), 1u);
  // The generation is still 0: refused grants and failed writes do not move the channel to another
  // room.
  EXPECT_EQ(ledger_of(server.dir() / "data")["issued"], json({{alice->user_id, {{channel, 0}}}}));
  EXPECT_TRUE(enforced(server.admin_port()));
}

// ======================================================================
// Revocation
// ======================================================================

class VoiceRevocation : public ::testing::Test {
 protected:
  support::FakeMediaServer fake{kApiKey, kApiSecret};
};

TEST_F(VoiceRevocation, BanMovesTheChannelToANewRoomAndTheOldOneIsTornDown) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  auto carol = join(server, "carol");
  auto bob = join(server, "bob");
  const std::string channel = voice_channel(*alice, "lounge");
  // Only bob holds a token here. That is what makes the ban affect this channel, and it is the
  // ledger's record of the grant that tells the server so.
  const std::string old_room = room_of(bob->token(channel));
  ASSERT_EQ(fake.rooms(), std::set<std::string>{old_room});

  const auto banned = server.admin("POST", "/admin/members/" + bob->user_id + "/disabled", R"({"disabled":true})");
  ASSERT_EQ(banned.status, 200) << banned.body;
  const json report = json::parse(banned.body);
  EXPECT_EQ(report["voiceChannelsMigrated"], json::array({channel}));
  EXPECT_EQ(report["mediaPlaneEviction"], "pending");
  EXPECT_EQ(report["revocationComplete"], true);
  // The new room is reported without the random suffix, because at this point only the generation
  // is decided. The full name appears when the next token is issued.
  EXPECT_EQ(report["voiceMigrations"], json::array({{{"channelId", channel},
                                                     {"evictionRequested", true},
                                                     {"newRoom", channel + "#g1"},
                                                     {"oldRoom", old_room},
                                                     {"persisted", true}}}));

  // Everybody still connected is told to move.
  for (Member* m : {alice.get(), carol.get()}) {
    const json moved = m->frame("voiceMigrate");
    EXPECT_EQ(at(moved, "/payload/channelId"), channel) << moved.dump();
  }

  // The old room goes away at the media server and the reaper confirms it.
  EXPECT_TRUE(eventually([&] { return !fake.rooms().contains(old_room); }));
  EXPECT_TRUE(eventually([&] { return enforced(server.admin_port()); })) << enforcement(server.admin_port()).dump();
  const auto confirmed = audited(server.admin_port(), "voice.reap.confirmed");
  // The confirmation is looked up among the entries and not by position, so other confirmations
  // would not disturb the test.
  EXPECT_NE(std::ranges::find(confirmed, json({{"channelId", channel}, {"room", old_room}})), confirmed.end());
  const auto migrations = audited(server.admin_port(), "voice.migrate");
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0]["reason"], "member banned");

  // Whoever keeps the right gets the next generation's room; the ledger forgot bob.
  const std::string next_room = room_of(alice->token(channel));
  EXPECT_TRUE(std::regex_match(next_room, room_pattern(channel, 1))) << next_room;
  // One creation for bob's token and one for alice's. The move itself creates no room, so an
  // abandoned channel costs nothing at the media server.
  EXPECT_EQ(fake.count("CreateRoom"), 2u);
  const json ledger = ledger_of(server.dir() / "data");
  EXPECT_EQ(ledger["generations"], json({{channel, 1}}));
  EXPECT_EQ(ledger["issued"], json({{alice->user_id, {{channel, 1}}}}));
  EXPECT_EQ(ledger["confirmed"], json({{channel, next_room}}));
}

TEST_F(VoiceRevocation, EndingTheSessionThatHoldsVoiceMovesTheChannel) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);

  using Holder = std::unique_ptr<Member>;
  const struct {
    const char* name;
    const char* reason;
    // Ends the session of `holder`; `other_token` is another session of the same account.
    std::function<void(Holder& holder, const std::string& holder_token, const std::string& other_token)> end;
  } ways[] = {
      {"sign-out", "voice session ended (logout)",
       [&](Holder&, const std::string& token, const std::string&) {
         const auto r = server.post("/auth/logout", json({{"token", token}}).dump(), support::fresh_loopback_address());
         EXPECT_EQ(r.status, 204) << r.body;
       }},
      {"revoked from another device", "voice session ended (revoked)",
       [&](Holder& holder, const std::string&, const std::string& other_token) {
         // Read first, because the revocation closes the holder's connection. The second
         // connection is signed in with the other token, so it survives and can receive the reply.
         const std::string id = holder->session_id();
         Member other(server.port(), other_token, holder->user_id);
         ASSERT_TRUE(other.welcomed);
         EXPECT_EQ(other.ok("auth.sessions.revoke", {{"id", id}}), json({{"connectionsClosed", 1}, {"revoked", id}}));
       }},
      // The session disappears from the store while nobody is connected with
      // it: the periodic sweep notices.
      {"gone from the store", "voice session ended (sweep)",
       [&](Holder& holder, const std::string&, const std::string&) {
         const std::string id = holder->session_id();
         // The order matters: the id needs the open connection, and the connection must be gone
         // before the row is deleted, or the session would not end unattended and a different path
         // might notice it.
         holder.reset();
         EXPECT_EQ(e2e::sqlite_exec(server.dir() / "data" / "auth.db", "DELETE FROM sessions WHERE id='" + id + "'"),
                   "");
       }},
  };
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Each way gets its own account and channel. This keeps an earlier round from leaving grants
    // behind, and it is why the last expectation can demand generation 1 in every round.
    const std::string name = "dave" + std::to_string(++n);
    const auto account = server.register_member(name);
    // A second sign-in gives the same account another session. Only the holder's session gets a
    // voice token, so the move must be caused by the end of that one session.
    const auto login = server.post("/auth/login",
                                   json({{"credentials", {{"username", name}, {"password", "long enough pw"}}},
                                         {"device", {{"name", "phone"}, {"platform", "p"}}}})
                                       .dump(),
                                   support::fresh_loopback_address());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string other_token = json::parse(login.body)["token"]["token"];
    const std::string channel = voice_channel(*alice, name + " room");

    auto holder = std::make_unique<Member>(server.port(), account.token, account.user_id);
    ASSERT_TRUE(holder->welcomed);
    const std::string old_room = room_of(holder->token(channel));
    way.end(holder, account.token, other_token);

    const json moved = alice->frame("voiceMigrate");
    EXPECT_EQ(at(moved, "/payload/channelId"), channel) << moved.dump();
    const json expected = {
        {"accountId", account.user_id}, {"migrated", {channel}}, {"persisted", true}, {"reason", way.reason}};
    // The log also holds the entries of earlier rounds, so the newest is compared. It may be
    // written a moment after the notice to alice, hence the polling.
    EXPECT_TRUE(eventually([&] {
      const auto ended = audited(server.admin_port(), "voice.session.ended");
      return !ended.empty() && ended[0] == expected;
    })) << json(audited(server.admin_port(), "voice.session.ended")).dump();
    EXPECT_TRUE(eventually([&] { return !fake.rooms().contains(old_room) && enforced(server.admin_port()); }))
        << enforcement(server.admin_port()).dump();
    EXPECT_TRUE(std::regex_match(room_of(alice->token(channel)), room_pattern(channel, 1)));
  }
}

// A ban whose migration cannot reach the disk says so, and enforcement stays
// incomplete until the ledger is written, even after the room is gone.
TEST_F(VoiceRevocation, BanWithAnUnwritableLedgerIsReportedIncomplete) {
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  auto bob = join(server, "bob");
  const std::string channel = voice_channel(*alice, "lounge");
  const std::string old_room = room_of(bob->token(channel));
  const fs::path data = server.dir() / "data";
  const fs::path blocker = data / "voice-rooms.json.tmp";
  // Blocked only after bob's token was granted, so the file on disk is a complete ledger with
  // generation 0 and the ban is the first change that cannot be saved.
  fs::create_directories(blocker);

  const auto banned = server.admin("POST", "/admin/members/" + bob->user_id + "/disabled", R"({"disabled":true})");
  EXPECT_EQ(banned.status, 500) << banned.body;
  json report = json::parse(banned.body, nullptr, false);
  // The reaper may already have removed the old room when the reply is built, so 0 and 1 are both
  // right. The default of 99 makes a missing field fail. The field is then erased, which allows an
  // exact comparison of the rest.
  EXPECT_LE(report.value("pendingTeardowns", 99), 1) << banned.body;
  report.erase("pendingTeardowns");
  EXPECT_EQ(report, json({{"connections", 1},
                          {"disabled", true},
                          {"flushed", false},
                          {"mediaPlaneEviction", "pending"},
                          {"persistFailed", {channel}},
                          {"revocationComplete", false},
                          {"voiceChannelsMigrated", {channel}},
                          {"voiceMigrations",
                           json::array({{{"channelId", channel},
                                         {"evictionRequested", true},
                                         {"newRoom", channel + "#g1"},
                                         {"oldRoom", old_room},
                                         {"persisted", false}}})}}));
  const auto disabled = audited(server.admin_port(), "member.disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0]["accountId"], bob->user_id);
  EXPECT_EQ(disabled[0]["revocationComplete"], false);
  EXPECT_NE(server.process().err().find("[voice-migrate] channel=" + channel + " " + old_room + " -> " + channel +
                                        "#g1 (member banned) persisted=false\n"),
            std::string::npos);
  // The migration holds in memory: the next token is for the next room.
  EXPECT_EQ(at(alice->frame("voiceMigrate"), "/payload/channelId"), channel);

  json e;
  // Deleting the room does not depend on the disk: the count reaches 0 although nothing could be
  // saved.
  EXPECT_TRUE(eventually([&] {
    e = enforcement(server.admin_port());
    return e["pendingTeardowns"] == 0;
  })) << e.dump();
  EXPECT_FALSE(fake.rooms().contains(old_room));
  EXPECT_EQ(e["persisted"], false);
  EXPECT_EQ(e["enforcementComplete"], false);
  // The file still holds the state from before the ban.
  EXPECT_EQ(ledger_of(data)["generations"], json({{channel, 0}}));

  fs::remove(blocker);
  // Nothing but status queries is sent after the folder is removed, so the server has to save the
  // ledger by itself, without waiting for another change.
  EXPECT_TRUE(eventually([&] { return enforced(server.admin_port()); })) << enforcement(server.admin_port()).dump();
  const json ledger = ledger_of(data);
  EXPECT_EQ(ledger["generations"], json({{channel, 1}}));
  EXPECT_EQ(ledger["issued"], json::object());
  EXPECT_EQ(ledger["pending"], json::array());
  EXPECT_TRUE(std::regex_match(room_of(alice->token(channel)), room_pattern(channel, 1)));
}

// Rooms the ledger says must go are deleted; rooms it does not know never are.
TEST_F(VoiceRevocation, ReaperDeletesStaleRoomsOfKnownChannelsOnly) {
  // Names the reaper must leave alone: one without a generation, one of a channel this server does
  // not have, and two whose generation is not a valid number. They exist before the server starts,
  // so its first listing can already contain them.
  const std::vector<std::string> foreign = {"lobby", "chn_elsewhere#g0#0123456789abcdef", "odd#gx", "odd#g-1"};
  for (const auto& r : foreign) fake.add_room(r);
  support::TestServer server(voice_env(fake), true);
  auto alice = join(server, "alice", true);
  const std::string channel = voice_channel(*alice, "lounge");
  const std::string live = room_of(alice->token(channel));

  // Both are of the current generation 0, yet stale: one has a suffix other than the live room's,
  // the other has none. Comparing generations alone would keep them.
  const std::vector<std::string> stale = {channel + "#g0#ffffffffffffffff", channel + "#g0"};
  // The channel is at generation 0, so a room of generation 5 is ahead of the ledger and not
  // behind it. It must survive.
  const std::string ahead = channel + "#g5#0000000000000000";
  fake.set_participants(stale[0], 3);  // makes the room with people in it
  fake.add_room(stale[1]);
  fake.add_room(ahead);

  EXPECT_TRUE(eventually([&] {
    const auto rooms = fake.rooms();
    return !rooms.contains(stale[0]) && !rooms.contains(stale[1]) && enforced(server.admin_port());
  })) << enforcement(server.admin_port()).dump();

  std::set<std::string> expected(foreign.begin(), foreign.end());
  expected.insert(live);
  expected.insert(ahead);
  EXPECT_EQ(fake.rooms(), expected);
  // Looks at the requests as well as the remaining rooms, so even an attempt to delete a wrong
  // name fails the test.
  for (const auto& r : deleted_rooms(fake))
    EXPECT_TRUE(r == stale[0] || r == stale[1]) << "deleted " << r;
  const auto reaped = audited(server.admin_port(), "voice.reap");
  bool counted = false;
  for (const auto& d : reaped)
    if (d.value("room", "") == stale[0] && d["ok"] == true && d["participants"] == 3) counted = true;
  EXPECT_TRUE(counted) << json(reaped).dump();
  // The live room stays the channel's room.
  EXPECT_EQ(room_of(alice->token(channel)), live);
}

TEST(VoiceReaper, PendingTeardownsResumeAfterARestart) {
  // Held by pointer so that the media server can be destroyed in the middle of the test, after the
  // first server has stopped.
  auto media = std::make_unique<support::FakeMediaServer>(kApiKey, kApiSecret);
  support::TestServer first(voice_env(*media), true);
  auto alice = join(first, "alice", true);
  auto bob = join(first, "bob");
  const std::string channel = voice_channel(*alice, "lounge");
  const std::string old_room = room_of(bob->token(channel));

  // The media plane fails from here on: the eviction and every listing.
  media->fail_next("DeleteRoom", 503, 1000);
  media->fail_next("ListRooms", 503, 1000);
  const auto banned = first.admin("POST", "/admin/members/" + bob->user_id + "/disabled", R"({"disabled":true})");
  // The ban succeeds although the media plane is down, because the revocation is on disk and the
  // teardown can follow. With an unwritable ledger the same request answers 500.
  ASSERT_EQ(banned.status, 200) << banned.body;

  json pending;
  EXPECT_TRUE(eventually([&] {
    pending = enforcement(first.admin_port());
    // The poll number in the message varies, so it is matched by a pattern. Waiting for this error
    // also ensures that a poll has failed before the item is examined.
    const json error = at(pending, "/pending/0/lastError");
    return pending["enforcementComplete"] == false && pending["pendingTeardowns"] == 1 && error.is_string() &&
           std::regex_match(error.get<std::string>(), std::regex(R"(media plane unreachable \(poll #\d+\))"));
  })) << pending.dump();
  const json item = at(pending, "/pending/0");
  EXPECT_EQ(item["room"], old_room);
  EXPECT_EQ(item["channelId"], channel);
  EXPECT_GE(item.value("attempts", 0), 1);
  EXPECT_GT(unix_seconds(item.value("since", "")), 0) << item.dump();
  EXPECT_TRUE(media->rooms().contains(old_room));
  EXPECT_TRUE(eventually([&] { return media->count("DeleteRoom") >= 1; }));  // the eviction was tried
  EXPECT_FALSE(audited(first.admin_port(), "voice.reap.failed").empty());
  const fs::path data = first.dir() / "data";
  // This entry is all that carries the unfinished work across the restart, so it is checked on
  // disk before the server is stopped.
  const json on_disk = ledger_of(data)["pending"];
  ASSERT_EQ(on_disk.size(), 1u) << on_disk.dump();
  EXPECT_EQ(on_disk[0]["room"], old_room);

  alice.reset();
  bob.reset();
  first.process().terminate();
  media.reset();

  // The media server is back, still holding the old room with people in it.
  support::FakeMediaServer back(kApiKey, kApiSecret);
  back.add_room(old_room);
  back.set_participants(old_room, 2);
  back.add_room("lobby");
  // Starts on the same data folder but with the address of the new fake. Nobody connects and no
  // token is requested, so the teardown must start from the ledger alone.
  support::Restarted second(data, voice_env(back));
  EXPECT_TRUE(eventually([&] { return enforced(second.admin_port); })) << enforcement(second.admin_port).dump();
  EXPECT_EQ(back.rooms(), std::set<std::string>{"lobby"});
  // One request is enough once the media server answers, and "lobby" is never named in one.
  EXPECT_EQ(deleted_rooms(back), std::vector<std::string>{old_room});
  const auto reaped = audited(second.admin_port, "voice.reap");
  // The failed tries before the restart are not among these, since they are audited under
  // "voice.reap.failed". Only the deletion that worked counts, with the number of people who were
  // in the room.
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0]["room"], old_room);
  EXPECT_EQ(reaped[0]["ok"], true);
  EXPECT_EQ(reaped[0]["participants"], 2);
  EXPECT_EQ(audited(second.admin_port, "voice.reap.confirmed"),
            std::vector<json>{json({{"channelId", channel}, {"room", old_room}})});
  EXPECT_EQ(ledger_of(data)["pending"], json::array());
  EXPECT_EQ(ledger_of(data)["generations"], json({{channel, 1}}));
}

// ======================================================================
// The admin plane's voice status
// ======================================================================

TEST(VoiceStatus, AdminVoiceShowsTheConfigurationWithoutSecrets) {
  support::FakeMediaServer fake(kApiKey, kApiSecret);
  const struct {
    const char* name;
    Env extra;
    json expected_extra;
  } cases[] = {
      {"TURN with a secret",
       {{"QUORVANE_STUN_URLS", "stun:a.example:3478"},
        {"QUORVANE_TURN_URLS", "turn:t.example:3478, turns:t.example:5349"},
        {"QUORVANE_TURN_SECRET", kTurnSecret}},
       {{"stunUrls", {"stun:a.example:3478"}},
        {"turnConfigured", true},
        {"turnUrls", {"turn:t.example:3478", "turns:t.example:5349"}}}},
      {"TURN URLs without a secret",
       {{"QUORVANE_STUN_URLS", ","}, {"QUORVANE_TURN_URLS", "turn:t.example:3478"}},
       {{"stunUrls", json::array()}, {"turnConfigured", false}, {"turnUrls", {"turn:t.example:3478"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestServer server(voice_env(fake, c.extra), true);
    const auto r = server.admin("GET", "/admin/voice");
    ASSERT_EQ(r.status, 200);
    json expected = c.expected_extra;
    expected["configured"] = true;
    expected["url"] = fake.ws_url();
    EXPECT_EQ(json::parse(r.body), expected);
    // The exact comparison above already rules out extra fields; this searches the raw text, so a
    // secret inside an expected value would be found too. The API key is treated as confidential
    // as well.
    for (const std::string& secret : {kApiKey, kApiSecret, kTurnSecret})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(admin_json(server.admin_port(), "GET", "/admin/overview")["voiceConfigured"], true);
    EXPECT_EQ(server.admin("GET", "/admin/voice/enforcement").body,
              R"({"authority":{"unverifiable":[],"verifiable":true},"enforcementComplete":true,"pending":[],)"
              R"("pendingTeardowns":0,"persisted":true})");
  }
}

// ======================================================================
// TURN
// ======================================================================

std::optional<fs::path> program(const std::string& name) {
  // Searches the PATH for an executable, in its order, so that the test can be skipped where the
  // TURN tools are missing. Two usual folders stand in when the variable is not set.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    // The last entry has no colon behind it, so npos is cut to the length of the text. For
    // "/usr/bin:/bin" the ends are 8 and 13; start then becomes 14, past the length of 13, and the
    // loop stops.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    // An empty PATH entry would mean the current folder. Its candidate has no parent path and is
    // passed over, so a program lying in the working directory is not picked up.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

TEST(VoiceTurn, IssuedCredentialIsAcceptedByARealTurnServer) {
  const auto turnserver = program("turnserver");
  const auto uclient = program("turnutils_uclient");
  if (!turnserver || !uclient) GTEST_SKIP() << "turnserver or turnutils_uclient is not installed";

  support::TempDir dir("qv-turn");
  const unsigned short turn_port = support::free_port();
  support::ProcessOptions t;
  t.binary = *turnserver;
  // The TURN server gets the same shared secret as the server under test and derives the expected
  // password from it. No user is registered anywhere, so a login can succeed only if both derive
  // the same credential. Everything stays on the loopback address, which has to be allowed
  // explicitly for peers.
  t.args = {"-n",
            "--use-auth-secret",
            "--static-auth-secret=" + kTurnSecret,
            "--realm=test",
            "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1",
            "--listening-port=" + std::to_string(turn_port),
            "--no-tls",
            "--no-dtls",
            "--no-cli",
            "--allow-loopback-peers",
            "--log-file=stdout",
            "--pidfile=" + (dir / "turnserver.pid").string(),
            "--db=" + (dir / "turndb").string()};
  support::Process turn(std::move(t));
  ASSERT_TRUE(turn.wait_for_output("Relay ports initialization done")) << turn.out() << turn.err();

  support::FakeMediaServer fake(kApiKey, kApiSecret);
  support::TestServer server(
      voice_env(fake, {{"QUORVANE_TURN_URLS", "turn:127.0.0.1:" + std::to_string(turn_port) + "?transport=udp"},
                       {"QUORVANE_TURN_SECRET", kTurnSecret}}),
      true);
  auto alice = join(server, "alice", true);
  const json token = alice->token(voice_channel(*alice, "lounge"));
  // No STUN setting is given in this test, yet TURN is expected in second place, so the server
  // supplies a STUN entry of its own in front of it.
  const json turn_entry = at(token, "/iceServers/1");
  ASSERT_TRUE(turn_entry.contains("username")) << token.dump();
  const std::string username = turn_entry["username"];
  const std::string credential = turn_entry["credential"];

  // An allocation between two relayed clients, with the given password.
  const auto allocate = [&](const std::string& password) {
    support::ProcessOptions o;
    o.binary = *uclient;
    o.args = {"-p", std::to_string(turn_port), "-u", username, "-w", password, "-y", "-c", "-n", "1", "127.0.0.1"};
    return support::run(std::move(o), std::chrono::seconds(30));
  };
  support::RunResult accepted;
  // Up to three tries, because a single allocation can fail for reasons of timing that have
  // nothing to do with the credential. A wrong credential fails each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    accepted = allocate(credential);
    if (accepted.code == 0) break;
  }
  EXPECT_EQ(accepted.code, 0) << accepted.out << accepted.err << "\nturnserver:\n" << turn.out();

  // The username is the same and still valid, so the secret behind the password is the only
  // difference. Without this check, a TURN server that accepted everybody would pass the test.
  const auto forged = allocate(turn_credential("another secret", username));
  EXPECT_NE(forged.code, 0) << forged.out << forged.err;
  // The server is still there and still takes the real one.
  EXPECT_EQ(allocate(credential).code, 0);
}

}  // namespace voice_test
