/*
 * Checks the RoomService calls against a fake media server, and the reading of the timeout and of
 * room entries on their own. For most tests the fixture supplies a fake and settings that match
 * it; a test may queue replies, failures or stalls, makes its calls and then compares the results
 * with the requests the fake recorded. Standard error is part of the tested behaviour, so it is
 * captured around the calls: a failed create or delete prints one line, a failed listing prints
 * none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "env_guard.hpp"
#include "support/certs.hpp"
#include "support/fake_media_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "voice/room_service.hpp"

namespace {

using json = nlohmann::json;
using support::FakeMediaServer;
using voice_roomservice::RoomEntry;
using voice_roomservice::RoomPresence;
using voice_test::EnvGuard;

// The constant of the same name in the tested code is local to its file, so the variable's name is
// repeated here and has to stay equal.
constexpr const char* kTimeoutVar = "QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS";

// Counts line ends, which equals the number of log lines because each one is finished with a
// newline.
std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The environment guard is declared first and so destroyed last, after the fake is gone. Key and
// secret of the fake are the ones SetUp puts into the settings, which is what makes a request
// count as authorized.
struct RoomService : ::testing::Test {
  EnvGuard env;
  FakeMediaServer fake{"devkey", "devsecret"};
  voice::VoiceSettings settings;

  void SetUp() override {
    // A timeout set in the surrounding environment would otherwise change how the tests behave.
    env.set(kTimeoutVar, std::nullopt);
    // The fake gives a WebSocket URL, so the calls in these tests also pass through the mapping to
    // HTTP.
    settings.url = fake.ws_url();
    settings.client_url = settings.url;
    settings.api_key = "devkey";
    settings.api_secret = "devsecret";
  }
};

TEST_F(RoomService, CreateListDeleteRoundTrip) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "chn_1#g1#aa"), RoomPresence::absent);
  EXPECT_TRUE(voice_roomservice::create_room(settings, "chn_1#g1#aa"));
  EXPECT_EQ(fake.rooms(), (std::set<std::string>{"chn_1#g1#aa"}));
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "chn_1#g1#aa"), RoomPresence::present);
  // Same room name with other letter case, which must not match.
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "CHN_1#g1#aa"), RoomPresence::absent);
  EXPECT_TRUE(voice_roomservice::delete_room(settings, "chn_1#g1#aa"));
  EXPECT_TRUE(fake.rooms().empty());
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "chn_1#g1#aa"), RoomPresence::absent);
  // Successful calls and listings print nothing at all.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const auto requests = fake.requests();
  // The order is list, create, list, list, delete, list, so index 1 is the creation and index 4
  // the deletion.
  ASSERT_EQ(requests.size(), 6u);
  const std::string base = "/twirp/livekit.RoomService/";
  EXPECT_EQ(requests[0].path, base + "ListRooms");
  // The bodies are compared as exact text: each method names the room under a different key, and
  // the "#" characters pass through unescaped.
  EXPECT_EQ(requests[0].body, R"({"names":["chn_1#g1#aa"]})");
  EXPECT_EQ(requests[1].path, base + "CreateRoom");
  EXPECT_EQ(requests[1].body, R"({"name":"chn_1#g1#aa"})");
  EXPECT_EQ(requests[4].path, base + "DeleteRoom");
  EXPECT_EQ(requests[4].body, R"({"room":"chn_1#g1#aa"})");
  for (const auto& r : requests) {
    EXPECT_TRUE(r.authorized) << r.path;
    EXPECT_TRUE(r.authorization.starts_with("Bearer ")) << r.authorization;
  }
  EXPECT_EQ(fake.count("ListRooms"), 4u);
  EXPECT_EQ(fake.count("CreateRoom"), 1u);
}

// The media server is asked for one name, but the answer is checked name by name.
TEST_F(RoomService, ListRoomsReadsTheReplyBody) {
  // Absent needs a 200 reply with a "rooms" array that lacks the name. A missing, null or
  // object-valued "rooms", a bare array, broken JSON or an error status gives unknown, even where
  // the error's body lists the room. Odd elements before a match are stepped over.
  const struct {
    int status;
    const char* body;
    RoomPresence expected;
  } cases[] = {
      {200, R"({"rooms":[]})", RoomPresence::absent},
      {200, R"({})", RoomPresence::unknown},
      {200, R"({"rooms":null})", RoomPresence::unknown},
      {200, R"({"rooms":{"name":"r"}})", RoomPresence::unknown},
      {200, R"([{"name":"r"}])", RoomPresence::unknown},
      {200, "not json", RoomPresence::unknown},
      {200, "", RoomPresence::unknown},
      {200, R"({"rooms":[{"name":"R"}]})", RoomPresence::absent},
      {200, R"({"rooms":[{"name":"other"}]})", RoomPresence::absent},
      {200, R"({"rooms":[1,"r",{"name":5},{"sid":"x"},{"name":"r"}]})", RoomPresence::present},
      {200, R"({"rooms":[{"name":"r","num_participants":2}],"extra":true})", RoomPresence::present},
      {204, "", RoomPresence::unknown},
      {401, R"({"rooms":[{"name":"r"}]})", RoomPresence::unknown},
      {503, R"({"rooms":[{"name":"r"}]})", RoomPresence::unknown},
  };
  for (const auto& c : cases) {
    // Queues one canned reply, used up by the call that follows, so cases do not affect each
    // other.
    fake.reply_next("ListRooms", c.status, c.body);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(voice_roomservice::list_rooms(settings, "r"), c.expected) << c.status << " " << c.body;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(RoomService, AWrongSecretIsRefusedAndEachOperationReportsIt) {
  // The API key is still right, so only the signature of the token is wrong.
  settings.api_secret = "not-the-secret";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-a"));
  const std::string create_err = ::testing::internal::GetCapturedStderr();
  // The whole line is compared, with the status as the reason; the deletion's line below carries
  // no reason.
  EXPECT_EQ(create_err,
            "[voice-roomservice] CreateRoom(room-a) failed: HTTP status 401 (RoomService unavailable; caller must "
            "refuse, not auto-create)\n");

  // The room does exist, which shows that a refused listing answers unknown and not absent.
  fake.add_room("room-a");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "room-a"), RoomPresence::unknown);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::delete_room(settings, "room-a"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[voice-roomservice] DeleteRoom(room-a) failed (best-effort; migration still holds)\n");

  // Creation and deletion were both refused, so exactly the room added by hand is left.
  EXPECT_EQ(fake.rooms(), (std::set<std::string>{"room-a"}));
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.authorized) << r.path;
}

TEST_F(RoomService, AWrongKeyIsRefused) {
  // The secret is still right here; the token merely names an issuer the fake does not accept.
  settings.api_key = "someone-else";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-a"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fake.rooms().empty());
  // Stops the test if there is no request, since the next line reads the first one.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(fake.requests()[0].authorized);
}

TEST_F(RoomService, FailureOnCueThenRecovery) {
  // The next two creations get status 500; the third is answered normally.
  fake.fail_next("CreateRoom", 500, 2);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-b"));
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-b"));
  EXPECT_TRUE(voice_roomservice::create_room(settings, "room-b"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two failures and one success leave two lines, so the success added none.
  EXPECT_EQ(lines(err), 2u) << err;
  EXPECT_NE(err.find("CreateRoom(room-b) failed: HTTP status 500"), std::string::npos) << err;
  // Three calls made three requests, so call does not retry by itself.
  EXPECT_EQ(fake.count("CreateRoom"), 3u);
  EXPECT_EQ(fake.rooms(), (std::set<std::string>{"room-b"}));

  // Deleting a room the media server does not know is a failure too.
  ::testing::internal::CaptureStderr();
  // The name was not created before, and the reply to that turns into false with one line.
  EXPECT_FALSE(voice_roomservice::delete_room(settings, "never-made"));
  EXPECT_EQ(lines(::testing::internal::GetCapturedStderr()), 1u);
}

TEST_F(RoomService, CreateSucceedsOnAnyAcceptingReply) {
  // The reply body is ignored for creation, so text that is not JSON, no text and a 204 all pass.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, "not json"}, {200, ""}, {204, ""}}) {
    fake.reply_next("CreateRoom", status, body);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(voice_roomservice::create_room(settings, "room-c")) << status << body;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Exactly one "/" before "twirp", whatever the URL's trailing slashes.
TEST_F(RoomService, TrailingSlashesOfTheUrlAreDropped) {
  // Two extra slashes, to show that more than one is removed.
  settings.url = fake.ws_url() + "//";
  EXPECT_TRUE(voice_roomservice::create_room(settings, "room-d"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/twirp/livekit.RoomService/CreateRoom");
  settings.url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/";
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "room-d"), RoomPresence::present);
}

// Each request carries a fresh admin token scoped to its room; ListRooms to none.
TEST_F(RoomService, AdminTokenNamesTheRoom) {
  EXPECT_TRUE(voice_roomservice::create_room(settings, "room-e"));
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "room-e"), RoomPresence::present);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto room_claim = [](const std::string& authorization) {
    const std::string token = authorization.substr(7);
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    const auto claims = common::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    return json::parse(claims.value_or("{}")).value("/video/room"_json_pointer, std::string("<none>"));
  };
  EXPECT_EQ(room_claim(requests[0].authorization), "room-e");
  EXPECT_EQ(room_claim(requests[1].authorization), "");
}

// The reaper's listing: every room with its participant count.
TEST_F(RoomService, ListingAllRoomsReadsEntries) {
  fake.add_room("room-1");
  // No separate add_room is needed; the listing below is expected to show this room as well.
  fake.set_participants("room-2", 3);
  // Uses call directly, since list_rooms asks for one name and returns no entries. The empty
  // object sets no name filter, and `true` keeps the reply body for parsing.
  const auto r = voice_roomservice::call(settings, "ListRooms", "", "{}", true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  std::vector<RoomEntry> entries;
  const json reply = json::parse(r.body);
  for (const auto& element : reply.at("rooms"))
    if (auto e = voice_roomservice::read_room_entry(element)) entries.push_back(*e);
  // The expected order is fixed, and a room without participants reads as 0.
  EXPECT_EQ(entries, (std::vector<RoomEntry>{{"room-1", 0}, {"room-2", 3}}));
  EXPECT_TRUE(fake.requests().at(0).authorized);
}

TEST_F(RoomService, ConcurrentCallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Atomic because the four threads may add to it at the same time.
  std::atomic<int> created{0};
  // The lambda takes i by value, as the loop changes it while the threads run; the rest is shared
  // by reference.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      const std::string room = "room-t" + std::to_string(i);
      if (voice_roomservice::create_room(settings, room) &&
          voice_roomservice::list_rooms(settings, room) == RoomPresence::present)
        ++created;
    });
  // Everything has to be joined before the counts are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 4);
  // Four rooms from four creations show that no thread's request replaced or repeated another's.
  EXPECT_EQ(fake.rooms().size(), 4u);
  EXPECT_EQ(fake.count("CreateRoom"), 4u);
}

TEST_F(RoomService, AStalledServerTimesOut) {
  // Short enough to keep the test quick; each of the three stalled calls has to wait it out in
  // full.
  env.set(kTimeoutVar, "300");
  fake.stall_next("ListRooms");
  fake.stall_next("CreateRoom");
  fake.stall_next("DeleteRoom");
  // Added so that the last listing, after the stalls are used up, has something to find.
  fake.add_room("room-f");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "room-f"), RoomPresence::unknown);
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-g"));
  EXPECT_FALSE(voice_roomservice::delete_room(settings, "room-f"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Creation and deletion print one line each, while the timed-out listing stays silent.
  EXPECT_EQ(lines(err), 2u) << err;
  EXPECT_NE(err.find("CreateRoom(room-g) failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("DeleteRoom(room-f) failed"), std::string::npos) << err;
  // The stalled requests reached the server; the next ones are answered.
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "room-f"), RoomPresence::present);
}

TEST_F(RoomService, AnUnreachableServerFails) {
  // A port that was just found free, so the connection is expected to fail instead of being
  // answered.
  settings.url = "ws://127.0.0.1:" + std::to_string(support::free_port());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::list_rooms(settings, "r"), RoomPresence::unknown);
  EXPECT_FALSE(voice_roomservice::create_room(settings, "r"));
  EXPECT_FALSE(voice_roomservice::delete_room(settings, "r"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 2u) << err;
  // The listing comes first but prints nothing, so the output starts with the creation's line.
  EXPECT_TRUE(err.starts_with("[voice-roomservice] CreateRoom(r) failed: ")) << err;
}

TEST_F(RoomService, AnInvalidUrlFailsBeforeAnythingIsSent) {
  // Among these are text without a scheme, an upper-case "WSS" that the mapping does not
  // recognise, a scheme other than HTTP and an empty URL. All of them end as ordinary failures,
  // not exceptions.
  for (const char* url : {"not a url", "media.local:7880", "WSS://media.local", "ftp://127.0.0.1/", "", "http://"}) {
    settings.url = url;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(voice_roomservice::create_room(settings, "r")) << url;
    EXPECT_FALSE(voice_roomservice::delete_room(settings, "r")) << url;
    EXPECT_EQ(voice_roomservice::list_rooms(settings, "r"), RoomPresence::unknown) << url;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 2u) << url << ": " << err;
    EXPECT_NE(err.find("CreateRoom(r) failed: "), std::string::npos) << err;
  }
  // None of the addresses led to the fake started by the fixture.
  EXPECT_TRUE(fake.requests().empty());
}

// The admin token never appears in what is logged.
TEST_F(RoomService, FailureLinesNeverCarryTheToken) {
  // Status 500 makes sure a failure line is printed, and the request that carried the token is
  // still recorded.
  fake.fail_next("CreateRoom", 500);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::create_room(settings, "room-h"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string token = fake.requests()[0].authorization.substr(7);
  // Searching for the part before the first dot is enough: a printed token would begin with it,
  // and a shortened one would be caught too.
  EXPECT_EQ(err.find(token.substr(0, token.find('.'))), std::string::npos) << err;
  EXPECT_EQ(err.find("Bearer"), std::string::npos) << err;
}

// An https URL is checked against the system's certificate authorities; a
// self-signed peer is refused before any request is sent.
TEST(RoomServiceTls, SelfSignedCertificateIsRefused) {
  support::TempDir dir("qv-voice-tls");
  const auto files = support::write_self_signed(dir.path(), "media", "127.0.0.1");
  const unsigned short port = support::free_port();
  // Runs openssl's own test server as the TLS peer, with the certificate and key just written to
  // the temporary directory.
  support::Process peer({.binary = "/usr/bin/openssl",
                         .args = {"s_server", "-accept", std::to_string(port), "-cert", files.cert.string(), "-key",
                                  files.key.string(), "-www"}});
  // Waits until the peer accepts connections; otherwise the call could fail for lack of a listener
  // and never reach the certificate.
  ASSERT_TRUE(peer.wait_for_output("ACCEPT")) << peer.err();
  voice::VoiceSettings s;
  s.url = "wss://127.0.0.1:" + std::to_string(port);
  s.api_key = "devkey";
  s.api_secret = "devsecret";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(voice_roomservice::create_room(s, "room-tls"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Tells a refused certificate apart from other failures, such as a refused connection, which
  // would also return false.
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  EXPECT_EQ(voice_roomservice::list_rooms(s, "room-tls"), RoomPresence::unknown);
}

TEST(RoomServiceTimeout, ReadFromTheEnvironment) {
  EnvGuard env;
  // Text that is not a positive whole number falls back to 3000 ms. Spaces are not trimmed, so "
  // 500" falls back too, while a single "+" is allowed. 600000 is the largest value taken as it
  // is, and none of these rows prints a warning.
  const struct {
    std::optional<std::string> text;
    long long ms;
  } cases[] = {
      {std::nullopt, 3000},
      {"0", 3000},
      {"-5", 3000},
      {" 500", 3000},
      {"500 ", 3000},
      {"abc", 3000},
      {"", 3000},
      {"+", 3000},
      {"++500", 3000},
      {"18446744073709551616", 3000},  // one past the unsigned 64-bit range
      {"500", 500},
      {"+500", 500},
      {"1", 1},
      {"600000", 600000},  // exactly ten minutes
  };
  for (const auto& c : cases) {
    // No value clears the variable, which is a different case from the empty text further down the
    // table.
    env.set(kTimeoutVar, c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(voice_roomservice::request_timeout().count(), c.ms) << c.text.value_or("<unset>");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(RoomServiceTimeout, AboveTenMinutesIsCappedWithOneWarning) {
  EnvGuard env;
  // The smallest value above the limit. The last value warned about is kept for the life of the
  // process, so the expected single line relies on 600001 not having been the latest one reported
  // before.
  env.set(kTimeoutVar, "600001");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::request_timeout().count(), 600000);
  // The second read is capped again but adds no line.
  EXPECT_EQ(voice_roomservice::request_timeout().count(), 600000);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[voice-roomservice] WARN: QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS=600001 is above 10 minutes; requests "
            "time out after 600000 ms\n");

  // A new value is reported again; the largest one does not overflow.
  env.set(kTimeoutVar, "18446744073709551615");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(voice_roomservice::request_timeout().count(), 600000);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1u) << err;
  // The value is printed in full and without a sign, so it was not squeezed through a signed type
  // before the comparison.
  EXPECT_NE(err.find("=18446744073709551615 "), std::string::npos) << err;
}

TEST(RoomEntryReading, Table) {
  // A count may be missing, negative, fractional, text, null or a list and still give an entry
  // with 0. A present "num_participants" hides "numParticipants" even when it is null. Only a name
  // that is missing or not text, or an element that is no object, gives no entry; an empty name is
  // accepted.
  const struct {
    const char* element;
    std::optional<RoomEntry> expected;
  } cases[] = {
      {R"({"name":"r","numParticipants":3})", RoomEntry{"r", 3}},
      {R"({"name":"r","num_participants":2,"numParticipants":7})", RoomEntry{"r", 2}},
      {R"({"name":"r","num_participants":"3","numParticipants":3})", RoomEntry{"r", 0}},
      {R"({"name":"r","num_participants":null,"numParticipants":3})", RoomEntry{"r", 0}},
      {R"({"name":"r"})", RoomEntry{"r", 0}},
      {R"({"name":"r","num_participants":-1})", RoomEntry{"r", 0}},
      {R"({"name":"r","num_participants":1.5})", RoomEntry{"r", 0}},
      {R"({"name":"r","num_participants":[4]})", RoomEntry{"r", 0}},
      {R"({"name":"r","num_participants":4.0})", RoomEntry{"r", 4}},
      {R"({"name":"r","num_participants":18446744073709551615})", RoomEntry{"r", 18446744073709551615ULL}},
      {R"({"name":"","num_participants":1})", RoomEntry{"", 1}},
      {R"({"name":5})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"sid":"x"})", std::nullopt},
      {R"("r")", std::nullopt},
      {R"([])", std::nullopt},
  };
  // Each element is parsed from text, so the number kinds are those a real reply would produce:
  // 4.0 arrives as a float, -1 as signed and 3 as unsigned.
  for (const auto& c : cases)
    EXPECT_EQ(voice_roomservice::read_room_entry(json::parse(c.element)), c.expected) << c.element;
}

}  // namespace
