/*
 * Drives the voice room ledger through its public calls and checks both its answers from memory
 * and what it leaves in voice-rooms.json. The ledger ties a channel to a generation: a migration
 * raises it by one, queues the old room for teardown and drops the channel's credentials, after
 * which rooms of lower generations count as stale. The fixture loads an empty ledger from a
 * temporary folder, while tests that need a particular starting point pass a State to the
 * constructor. A change whose write fails stays in memory, and persist() writes it later.
 */
#include "voice_rooms/voice_rooms.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"
#include "voice_rooms/ledger_file.hpp"
#include "voice_rooms/room_name.hpp"

namespace voice_rooms {
namespace voice_rooms_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;
using Confirmed = std::expected<bool, std::uint64_t>;

// Two different times let a test tell which call's timestamp was kept.
constexpr const char* kT1 = "2024-05-01T12:00:00Z";
constexpr const char* kT2 = "2024-05-01T12:05:00Z";

// A failed read becomes an empty string, so a caller can't tell a missing file from an empty one.
std::string read_text(const fs::path& p) {
  auto r = common::read_file(p);
  return r ? *r : std::string();
}

// Reads the ledger back from disk, independently of the object under test. A parse error is
// recorded as a non-fatal failure and an empty State is returned, so the test goes on and its
// later expectations run against empty tables.
State file_state(const fs::path& p) {
  auto s = read_state_json(read_text(p));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s ? std::move(*s) : State{};
}

// A folder where the temporary file should go makes every write fail, even
// for a privileged user.
struct BlockedWrites {
  // The name has to match the temporary file the ledger writes through, here voice-rooms.json.tmp.
  // With another name the writes would succeed, and the tests that expect no write attempt would
  // prove nothing.
  explicit BlockedWrites(const fs::path& target) : tmp(target.string() + ".tmp") { fs::create_directory(tmp); }
  ~BlockedWrites() { lift(); }
  // Can run twice, once by hand and again from the destructor: removing a folder that is already
  // gone is no error. The error_code overload reports failure without a filesystem exception,
  // which must not leave a destructor.
  void lift() {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  fs::path tmp;
};

class VoiceRoomsTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test dereferences an unset rooms
  // pointer.
  void SetUp() override {
    auto loaded = VoiceRooms::load(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    rooms = std::move(*loaded);
  }
  fs::path file() const { return dir / "voice-rooms.json"; }

  // Members are destroyed in reverse order, so dir must stay declared before rooms: the fixture
  // then lets go of the ledger before its folder is removed.
  support::TempDir dir{"vr-ledger"};
  std::shared_ptr<VoiceRooms> rooms;
};

// --- credentials -----------------------------------------------------------------------

TEST_F(VoiceRoomsTest, RecordIssueAtAnUnknownChannelIsGenerationZeroAndTracksNoRoom) {
  EXPECT_EQ(rooms->record_issue("a1", "c", ""), 0u);
  EXPECT_FALSE(rooms->tracks_rooms()) << "no generations entry is made";
  EXPECT_EQ(rooms->issued_pairs(), (Pairs{{"a1", "c"}}));
  EXPECT_TRUE(rooms->session_accounts().empty()) << "an empty session id touches only issued";
  const State s = file_state(file());
  EXPECT_TRUE(s.generations.empty());
  // The credential carries the generation it was issued at, 0 here, although the generations table
  // has no entry for the channel.
  EXPECT_EQ(s.issued.at("a1").at("c"), 0u);
}

TEST_F(VoiceRoomsTest, ASessionBelongsToTheAccountThatLastRecordedIt) {
  rooms->record_issue("a1", "c1", "s");
  // The session passes from a1 to a2 but keeps c1 from the first call, so its channel list is
  // added to and not started afresh.
  rooms->record_issue("a2", "c2", "s");
  EXPECT_EQ(rooms->session_accounts(), (Pairs{{"s", "a2"}}));
  const State s = file_state(file());
  EXPECT_EQ(s.session_issued.at("s"), (SessionIssued{"a2", {{"c1", 0}, {"c2", 0}}}));
}

TEST_F(VoiceRoomsTest, RecordIssueAtOnlyAtTheExpectedGeneration) {
  // Channel c is now at generation 1, so the record that expects 0 is refused and the later one
  // that expects 1 goes through.
  rooms->migrate_channel("c", kT1);
  // With writes blocked, any attempt to write would leave the ledger ahead of the disk. A false
  // ahead_of_disk() therefore shows that no write was tried, which looking at the file alone could
  // not.
  BlockedWrites block(file());
  EXPECT_FALSE(rooms->record_issue_at("a", "c", 0, "s"));
  EXPECT_TRUE(rooms->issued_pairs().empty());
  EXPECT_FALSE(rooms->ahead_of_disk()) << "a refused record writes nothing";
  block.lift();
  EXPECT_TRUE(rooms->record_issue_at("a", "c", 1, "s"));
  EXPECT_EQ(rooms->issued_pairs(), (Pairs{{"a", "c"}}));
  EXPECT_EQ(file_state(file()).session_issued.at("s"), (SessionIssued{"a", {{"c", 1}}}));
}

// --- rooms --------------------------------------------------------------------------------

TEST_F(VoiceRoomsTest, ProvisioningARoom) {
  EXPECT_FALSE(rooms->channel_in_use("c"));
  const std::string room = room_name("c", 0, room_nonce());
  rooms->begin_room("c", room);
  EXPECT_TRUE(rooms->tracks_rooms());
  EXPECT_TRUE(rooms->channel_in_use("c"));
  // A provisional room makes the channel count as in use, but it is not handed out as the
  // confirmed room until confirm_room() accepts it.
  EXPECT_FALSE(rooms->confirmed_room("c", 0).has_value());
  // The value tells whether the write reached the disk. The error side, used when the generation
  // has moved on, carries the channel's current generation.
  EXPECT_EQ(rooms->confirm_room("c", room, 0), Confirmed(true));
  EXPECT_EQ(rooms->confirmed_room("c", 0), room);
  EXPECT_FALSE(rooms->confirmed_room("c", 1).has_value());
  EXPECT_EQ(file_state(file()).confirmed.at("c"), room);

  rooms->begin_room("d", room_name("d", 0, "0000000000000000"));
  rooms->abandon_room("d");
  EXPECT_TRUE(rooms->channel_in_use("c"));
  EXPECT_FALSE(rooms->channel_in_use("d"));
  EXPECT_TRUE(rooms->tracks_rooms()) << "begin_room left generation 0 for d";
}

TEST_F(VoiceRoomsTest, ConfirmAfterAMigrationFailsWithTheNewGenerationAndWritesNothing) {
  rooms->begin_room("c", "c#g0#aaaaaaaaaaaaaaaa");
  rooms->migrate_channel("c", kT1);
  rooms->begin_room("c", "c#g0#aaaaaaaaaaaaaaaa");  // a request that still holds generation 0
  BlockedWrites block(file());
  // begin_room() took the outdated name without complaint, so the check falls to confirm_room():
  // it compares the caller's generation 0 with the current 1, refuses, and returns 1 so that the
  // caller learns where the channel stands now.
  EXPECT_EQ(rooms->confirm_room("c", "c#g0#aaaaaaaaaaaaaaaa", 0), std::unexpected(1u));
  EXPECT_FALSE(rooms->ahead_of_disk());
  EXPECT_FALSE(rooms->channel_in_use("c")) << "the provisional room is dropped";
  EXPECT_FALSE(rooms->confirmed_room("c", 1).has_value());
}

TEST(VoiceRoomsConfirmedRoom, OnlyARoomOfTheAskedCurrentGeneration) {
  struct Case {
    std::optional<std::uint64_t> generation;  // none: no generations entry
    const char* confirmed;
    std::uint64_t asked;
    std::optional<std::string> want;
  };
  // A room is returned only when the generation in its name, the one asked for and the channel's
  // current one agree, with a missing entry counting as 0. At current generation 3, "c#g3" asked
  // at 3 is returned even without a nonce, while the same generation asked at 2 gives nothing.
  const Case cases[] = {
      {std::nullopt, "c#g0#0123abcd4567ef89", 0, "c#g0#0123abcd4567ef89"},
      {std::nullopt, "c#g1#0123abcd4567ef89", 0, std::nullopt},
      {std::nullopt, "c#g0#0123abcd4567ef89", 1, std::nullopt},
      {3, "c#g3#0123abcd4567ef89", 3, "c#g3#0123abcd4567ef89"},
      {3, "c#g3", 3, "c#g3"},
      {3, "c#g3#0123abcd4567ef89", 2, std::nullopt},
      {0, "c-room", 0, std::nullopt},  // unparseable
  };
  support::TempDir dir("vr-confirmed");
  for (const auto& c : cases) {
    State s;
    if (c.generation) s.generations["c"] = *c.generation;
    s.confirmed["c"] = c.confirmed;
    VoiceRooms rooms(dir / "voice-rooms.json", std::move(s));
    EXPECT_EQ(rooms.confirmed_room("c", c.asked), c.want) << c.confirmed << " asked " << c.asked;
  }
}

TEST_F(VoiceRoomsTest, MigrationQueuesTheOldRoomAndDropsItsCredentials) {
  rooms->record_issue("a1", "c", "s1");
  rooms->record_issue("a1", "other", "s1");
  rooms->record_issue("a2", "c", "");
  rooms->record_issue("a3", "c", "s3");

  auto m = rooms->migrate_channel("c", kT1);
  // The fields are the old room, the new room in short form and whether the write succeeded. No
  // room was confirmed for c, so the old one is named by its short form.
  EXPECT_EQ(m, (ChannelMigration{"c#g0", "c#g1", true}));
  EXPECT_EQ(rooms->migrations(), 1u);
  EXPECT_EQ(rooms->issued_pairs(), (Pairs{{"a1", "other"}}));
  // Session s3 held nothing but c and disappears with it. Session s1 stays because it still holds
  // "other".
  EXPECT_EQ(rooms->session_accounts(), (Pairs{{"s1", "a1"}}));
  ASSERT_EQ(rooms->pending_revocations().size(), 1u);
  EXPECT_EQ(rooms->pending_revocations()[0], (PendingRevocation{"c#g0", "c", kT1, 0, std::nullopt}));

  // Without a confirmed room the short form of the current generation is queued.
  m = rooms->migrate_channel("c", kT2);
  EXPECT_EQ(m, (ChannelMigration{"c#g1", "c#g2", true}));

  // A confirmed room is what gets queued, and it is forgotten.
  const std::uint64_t g = rooms->record_issue("a1", "c", "s1");
  // Two migrations have brought c to generation 2. The value returned by record_issue() is passed
  // on to confirm_room() below, which is how a migration between the two calls would be noticed.
  EXPECT_EQ(g, 2u);
  rooms->begin_room("c", "c#g2#bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(rooms->confirm_room("c", "c#g2#bbbbbbbbbbbbbbbb", g).has_value());
  m = rooms->migrate_channel("c", kT2);
  EXPECT_EQ(m.old_room, "c#g2#bbbbbbbbbbbbbbbb");
  EXPECT_EQ(m.new_room, "c#g3");
  EXPECT_FALSE(rooms->confirmed_room("c", 3).has_value());
  EXPECT_EQ(rooms->issued_pairs(), (Pairs{{"a1", "other"}}));

  const State s = file_state(file());
  EXPECT_EQ(s.generations.at("c"), 3u);
  EXPECT_TRUE(s.confirmed.empty());
  // The queue keeps the order of the migrations, and the rooms have different names, so none of
  // the three was merged with another.
  ASSERT_EQ(s.pending.size(), 3u);
  EXPECT_EQ(s.pending[0].room, "c#g0");
  EXPECT_EQ(s.pending[1].room, "c#g1");
  EXPECT_EQ(s.pending[2].room, "c#g2#bbbbbbbbbbbbbbbb");
  EXPECT_EQ(rooms->migrations(), 3u);
}

TEST_F(VoiceRoomsTest, MigrationOfAnAlreadyQueuedRoomStillRaisesTheGeneration) {
  ASSERT_TRUE(rooms->queue_teardown("c#g0", kT1));
  rooms->record_issue("a", "c", "s");
  rooms->begin_room("c", "c#g0#cccccccccccccccc");
  const auto m = rooms->migrate_channel("c", kT2);
  // The old room is the short form, as a provisional room is not confirmed. "c#g0" is already
  // queued, so no second entry is added and the first one keeps its time kT1, but the generation
  // still goes from 0 to 1.
  EXPECT_EQ(m, (ChannelMigration{"c#g0", "c#g1", true}));
  ASSERT_EQ(rooms->pending_revocations().size(), 1u);
  EXPECT_EQ(rooms->pending_revocations()[0].since, kT1);
  EXPECT_TRUE(rooms->issued_pairs().empty());
  EXPECT_FALSE(rooms->channel_in_use("c")) << "the provisional room went with the migration";
  // The provisional name was not queued itself. It is caught as stale because its generation 0 is
  // now below the channel's 1.
  EXPECT_TRUE(rooms->is_stale_room("c#g0#cccccccccccccccc"));
}

TEST(VoiceRoomsStale, RoomsOfOlderGenerationsAndSupersededNoncesAreStale) {
  support::TempDir dir("vr-stale");
  State s;
  s.generations["c"] = 2;
  s.confirmed["c"] = "c#g2#aaaa";
  s.generations["p"] = 0;
  VoiceRooms rooms(dir / "voice-rooms.json", std::move(s));
  rooms.begin_room("p", "p#g0#pppp");
  rooms.begin_room("q", "q#g0#qqqq");  // known only by its provisional room and generation 0

  // Channel c is at generation 2 with nonce aaaa confirmed. A lower generation is stale, and so is
  // the same generation with another nonce or none, such as "c#g2#cccc" or "c#g2". A higher
  // generation, an unparseable name and a channel the ledger has no record of, like d, are not
  // called stale.
  const std::pair<const char*, bool> cases[] = {
      {"c#g1#bbbb", true},  {"c#g0", true},       {"c#g2#aaaa", false}, {"c#g2#cccc", true},
      {"c#g2", true},       {"c#g3#dddd", false}, {"c#gx", false},      {"c-room", false},
      {"d#g0#eeee", false}, {"p#g0#pppp", false}, {"p#g0#zzzz", true},  {"q#g0#qqqq", false},
      {"q#g0#rrrr", true},
  };
  for (const auto& [room, stale] : cases) EXPECT_EQ(rooms.is_stale_room(room), stale) << room;

  // The provisional room of the current generation is kept alive too.
  rooms.begin_room("c", "c#g2#cccc");
  EXPECT_FALSE(rooms.is_stale_room("c#g2#cccc"));
  // Beginning a room does not displace the confirmed one, so for a while two nonces of the same
  // generation are both live.
  EXPECT_FALSE(rooms.is_stale_room("c#g2#aaaa"));
}

TEST(VoiceRoomsInUse, ConfirmedProvisionalOrIssued) {
  support::TempDir dir("vr-inuse");
  State s;
  s.generations["old"] = 2;
  s.confirmed["old"] = "old#g1#aaaa";  // a room of an earlier generation
  s.confirmed["cur"] = "cur#g0#aaaa";
  s.confirmed["bad"] = "bad-room";
  s.issued["a"]["held"] = 0;
  s.session_issued["s"] = SessionIssued{"a", {{"session-only", 0}}};
  VoiceRooms rooms(dir / "voice-rooms.json", std::move(s));
  rooms.begin_room("prov", "prov#g0#aaaa");
  // A confirmed room counts only if its name parses and has the current generation: "old" is at 2
  // but its room says g1. A credential in the issued table is enough by itself, as "held" shows,
  // while a channel listed only under a session is not.
  const std::pair<const char*, bool> cases[] = {
      {"old", false}, {"cur", true}, {"bad", false}, {"held", true}, {"session-only", false},
      {"prov", true}, {"none", false},
  };
  for (const auto& [channel, in_use] : cases) EXPECT_EQ(rooms.channel_in_use(channel), in_use) << channel;
}

// --- orphans and sessions ----------------------------------------------------------------

TEST_F(VoiceRoomsTest, OrphanedChannelsAreCredentialsNoSessionAccountsFor) {
  // A credential is orphaned when no session now belonging to its account lists the channel. c1
  // and c3 are recorded for "a" without a session, and c2 loses its cover when s1 passes to
  // "other" in the last call. The credentials of b, y and "other" stay covered by sb, sy and s1.
  rooms->record_issue("a", "c2", "s1");
  rooms->record_issue("a", "c1", "");
  rooms->record_issue("a", "c3", "");
  rooms->record_issue("b", "c1", "sb");
  rooms->record_issue("z", "c9", "");
  rooms->record_issue("y", "c1", "sy");
  rooms->record_issue("other", "c3", "s1");  // s1 now belongs to "other"

  EXPECT_EQ(rooms->orphaned_channels("a"), (Texts{"c1", "c2", "c3"}));
  EXPECT_EQ(rooms->orphaned_channels("b"), Texts{});
  EXPECT_EQ(rooms->orphaned_channels("nobody"), Texts{});
  EXPECT_EQ(rooms->accounts_with_orphans(), (Texts{"a", "z"}));
  EXPECT_EQ(rooms->channels_issued_to("a"), (Texts{"c1", "c2", "c3"}));
  EXPECT_EQ(rooms->channels_issued_to("nobody"), Texts{});
  // The session's channels joined with the account's orphans, once each.
  EXPECT_EQ(rooms->channels_for_ended_session("a", "s1"), (Texts{"c1", "c2", "c3"}));
  // b has no orphans, so c1 comes from the session itself. With the unknown session below, nothing
  // is left to return.
  EXPECT_EQ(rooms->channels_for_ended_session("b", "sb"), (Texts{"c1"}));
  EXPECT_EQ(rooms->channels_for_ended_session("b", "gone"), Texts{});
  // The pairs come back ordered by account and then channel, not in the order they were recorded:
  // z was recorded before y.
  EXPECT_EQ(rooms->issued_pairs(), (Pairs{{"a", "c1"}, {"a", "c2"}, {"a", "c3"}, {"b", "c1"}, {"other", "c3"},
                                          {"y", "c1"}, {"z", "c9"}}));
  EXPECT_EQ(rooms->session_accounts(), (Pairs{{"s1", "other"}, {"sb", "b"}, {"sy", "y"}}));
}

// --- teardown queue ---------------------------------------------------------------------------

TEST_F(VoiceRoomsTest, TeardownQueue) {
  EXPECT_FALSE(rooms->queue_teardown("c-room", kT1)) << "unparseable names are never queued";
  ASSERT_TRUE(rooms->queue_teardown("a#gb#g4#ff", kT1));
  ASSERT_TRUE(rooms->queue_teardown("c#g0", kT2));
  EXPECT_FALSE(rooms->tracks_rooms()) << "pending entries alone track no room";
  // The channel id is taken from the room name, split at the last "#g": "a#gb#g4#ff" gives "a#gb".
  EXPECT_EQ(rooms->pending_revocations()[0].channel_id, "a#gb");

  {
    BlockedWrites block(file());
    // The room is already queued, so the second request returns false and leaves the entry alone.
    EXPECT_FALSE(rooms->queue_teardown("c#g0", kT2));
    EXPECT_FALSE(rooms->confirm_teardown("never#g0"));
    rooms->record_teardown_attempt("never#g0", "x");
    EXPECT_FALSE(rooms->ahead_of_disk()) << "operations that change nothing write nothing";
  }

  rooms->record_teardown_attempt("c#g0", "room service: 503");
  // An attempt without an error still counts but clears the earlier message, so the entry ends
  // with two attempts and no error.
  rooms->record_teardown_attempt("c#g0", std::nullopt);
  auto pending = rooms->pending_revocations();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1], (PendingRevocation{"c#g0", "c", kT2, 2, std::nullopt}));
  EXPECT_EQ(file_state(file()).pending, pending);

  EXPECT_TRUE(rooms->confirm_teardown("c#g0"));
  EXPECT_EQ(rooms->pending_revocations().size(), 1u);
  EXPECT_EQ(file_state(file()).pending.size(), 1u);
}

TEST_F(VoiceRoomsTest, ConfirmTeardownRemovesEveryEntryOfTheRoom) {
  State s;
  // queue_teardown() refuses a room that is already queued, so the double entry for "c#g0" has to
  // be handed to the constructor. The two differ in time and attempts, which shows that removal
  // goes by room name alone.
  s.pending = {{"c#g0", "c", kT1, 0, {}}, {"d#g0", "d", kT1, 0, {}}, {"c#g0", "c", kT2, 1, "x"}};
  VoiceRooms ledger(file(), std::move(s));
  EXPECT_TRUE(ledger.confirm_teardown("c#g0"));
  ASSERT_EQ(ledger.pending_revocations().size(), 1u);
  EXPECT_EQ(ledger.pending_revocations()[0].room, "d#g0");
}

// --- the other tables -------------------------------------------------------------------------

TEST_F(VoiceRoomsTest, UnverifiedAuthorityKeepsItsFirstSince) {
  // A count of zero removes a source and does not add one that was absent, so nothing is listed
  // after this call.
  rooms->set_unverified("sessions", 0, kT1);
  EXPECT_TRUE(rooms->unverified_sources().empty());
  rooms->set_unverified("sessions", 3, kT1);
  rooms->set_unverified("membership", 1, kT2);
  // A repeated report replaces the count, 3 by 5, but keeps kT1 as the start of the unverified
  // period. Only a zero in between would let a new start time in.
  rooms->set_unverified("sessions", 5, kT2);
  EXPECT_EQ(rooms->unverified_sources(),
            (std::vector<UnverifiedAuthority>{{"membership", 1, kT2}, {"sessions", 5, kT1}}));
  rooms->set_unverified("sessions", 0, kT2);
  EXPECT_EQ(rooms->unverified_sources(), (std::vector<UnverifiedAuthority>{{"membership", 1, kT2}}));
  EXPECT_FALSE(fs::exists(file())) << "the table is never written";
}

TEST_F(VoiceRoomsTest, RefusalReportsAtMostOnceAMinute) {
  // The caller passes the time in, so a minute can be tested without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rooms->refusal_report_due(t0));
  EXPECT_FALSE(rooms->refusal_report_due(t0 + 1s));
  EXPECT_FALSE(rooms->refusal_report_due(t0 + 59s + 999ms));
  // The refused calls did not move the window. Had the one at 59.999 s restarted it, this call
  // would come a millisecond later and be refused as well.
  EXPECT_TRUE(rooms->refusal_report_due(t0 + 60s));
  EXPECT_FALSE(rooms->refusal_report_due(t0 + 61s)) << "the clock restarts at the last report";
}

TEST_F(VoiceRoomsTest, ChannelLocksAreSharedPerChannel) {
  // Comparing the returned handles shows that callers for one channel get the same lock and that c
  // and d do not share one.
  const auto a = rooms->channel_lock("c");
  EXPECT_EQ(rooms->channel_lock("c"), a);
  EXPECT_NE(rooms->channel_lock("d"), a);
  std::lock_guard held(*a);
  EXPECT_FALSE(rooms->channel_lock("c")->try_lock());
}

// --- disk state --------------------------------------------------------------------------------

TEST_F(VoiceRoomsTest, FailedWritesKeepChangesAndPersistCatchesUp) {
  EXPECT_TRUE(rooms->persist());
  EXPECT_FALSE(fs::exists(file())) << "persist writes only when behind";

  // This write goes through and gives the file the old state that is compared further down, while
  // writes are blocked.
  rooms->record_issue("a", "c", "s");
  {
    BlockedWrites block(file());
    testing::internal::CaptureStderr();
    const auto m = rooms->migrate_channel("c", kT1);
    EXPECT_FALSE(m.written);
    EXPECT_EQ(rooms->migrations(), 1u) << "counted whatever the write did";
    rooms->begin_room("c", "c#g1#dddddddddddddddd");
    // The generation matches, so the room is confirmed in memory and the call is no error. The
    // false says only that the write failed.
    EXPECT_EQ(rooms->confirm_room("c", "c#g1#dddddddddddddddd", 1), Confirmed(false));
    EXPECT_TRUE(rooms->ahead_of_disk());
    // persist() tries again because the ledger is behind, and fails for as long as the folder is
    // in the way.
    EXPECT_FALSE(rooms->persist());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[voice-rooms] ERROR: failed to persist"), std::string::npos) << err;
    EXPECT_TRUE(rooms->issued_pairs().empty()) << "the migration stands in memory";
    // Only the temporary file's place is blocked, so the ledger file can still be read and holds
    // what the last successful write left.
    EXPECT_EQ(file_state(file()).issued.at("a").at("c"), 0u) << "the file still holds the old state";
  }
  testing::internal::CaptureStderr();
  // The block ended with the scope above, so this one call writes out the migration and the
  // confirmed room together.
  EXPECT_TRUE(rooms->persist());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("written again"), std::string::npos);
  EXPECT_FALSE(rooms->ahead_of_disk());

  // A second ledger read from the same folder shows that the caught-up file holds the whole state,
  // including the queue and the raised generation.
  auto again = VoiceRooms::load(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE((*again)->issued_pairs().empty());
  EXPECT_EQ((*again)->confirmed_room("c", 1), "c#g1#dddddddddddddddd");
  EXPECT_EQ((*again)->pending_revocations(), rooms->pending_revocations());
  EXPECT_TRUE((*again)->is_stale_room("c#g0"));
  EXPECT_EQ((*again)->migrations(), 0u) << "the count is not persisted";
}

// --- loading ------------------------------------------------------------------------------------

TEST(VoiceRoomsLoad, MissingFileIsAnEmptyLedgerSilently) {
  support::TempDir dir("vr-load");
  testing::internal::CaptureStderr();
  auto loaded = VoiceRooms::load(dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->file_path(), dir / "voice-rooms.json");
  EXPECT_FALSE((*loaded)->tracks_rooms());
  // Loading creates no file; the first change to be written does.
  EXPECT_FALSE(fs::exists(dir / "voice-rooms.json"));
}

TEST(VoiceRoomsLoad, UnreadableContentIsReportedAtOnce) {
  support::TempDir dir("vr-load");
  const auto path = dir / "voice-rooms.json";
  // This is valid JSON with the wrong type for "pending", so the read succeeds and the failure
  // comes from interpreting the content. Hence one read and no sleep.
  ASSERT_TRUE(common::write_atomic(path, R"({"pending": null})"));
  int reads = 0;
  // The first hook stands in for reading the file and the second for sleeping between attempts, so
  // a test can count both and need not wait.
  LoadHooks hooks{[&](const fs::path& p) {
                    ++reads;
                    return common::read_file(p);
                  },
                  [](std::chrono::seconds) { ADD_FAILURE() << "no retry for a parse error"; }};
  auto loaded = VoiceRooms::load(dir.path(), hooks);
  ASSERT_FALSE(loaded.has_value());
  const std::string prefix = path.string() + " is not a readable voice room ledger: ";
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
  EXPECT_NE(loaded.error().find("expected a sequence"), std::string::npos) << loaded.error();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(read_text(path), R"({"pending": null})") << "the file is left as it was";
}

TEST(VoiceRoomsLoad, ReadErrorsAreRetriedFiveTimesOneSecondApart) {
  support::TempDir dir("vr-load");
  fs::create_directory(dir / "voice-rooms.json");  // reading a folder fails with EISDIR
  int reads = 0;
  std::vector<std::chrono::seconds> sleeps;
  LoadHooks hooks{[&](const fs::path& p) {
                    ++reads;
                    return common::read_file(p);
                  },
                  [&](std::chrono::seconds s) { sleeps.push_back(s); }};
  auto loaded = VoiceRooms::load(dir.path(), hooks);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), (dir / "voice-rooms.json").string() + " could not be read (5 attempts): Is a directory");
  EXPECT_EQ(reads, 5);
  // The sleeps fall between the attempts: five reads have four gaps, and there is no wait after
  // the last failure.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>(4, 1s)));
}

TEST(VoiceRoomsLoad, AReadThatSucceedsOnTheFifthAttemptLoads) {
  support::TempDir dir("vr-load");
  int reads = 0;
  int sleeps = 0;
  // The return type is spelled out because the two branches return different types, an unexpected
  // error and a string, from which none could be deduced.
  LoadHooks hooks{[&](const fs::path&) -> std::expected<std::string, common::ReadError> {
                    // Reads 1 to 4 fail and the fifth returns the content, which is the last
                    // attempt load() makes.
                    if (++reads < 5) return std::unexpected(common::ReadError{EIO, "Input/output error"});
                    return std::string(R"({"generations": {"c": 4}})");
                  },
                  [&](std::chrono::seconds) { ++sleeps; }};
  auto loaded = VoiceRooms::load(dir.path(), hooks);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(sleeps, 4);
  // Generation 3 is stale only if the loaded content, with c at 4, was really taken over.
  EXPECT_TRUE((*loaded)->is_stale_room("c#g3"));
}

TEST(VoiceRoomsLoad, UnknownKeysAreDroppedByTheNextWrite) {
  support::TempDir dir("vr-load");
  const auto path = dir / "voice-rooms.json";
  ASSERT_TRUE(common::write_atomic(path, R"({"future": {"x": 1}, "generations": {"c": 1}})"));
  auto loaded = VoiceRooms::load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Loading alone leaves the file as it is, so a change is needed to cause a write. That write is
  // made from the ledger's own tables, where "future" has no place, while the generation of c is
  // carried over.
  ASSERT_TRUE((*loaded)->queue_teardown("c#g0", kT1));
  const std::string text = read_text(path);
  EXPECT_EQ(text.find("future"), std::string::npos) << text;
  EXPECT_EQ(file_state(path).generations.at("c"), 1u);
}

TEST(VoiceRoomsScratch, APrivateFolderOfItsOwnUnderTheTemporaryDirectory) {
  auto a = VoiceRooms::scratch();
  auto b = VoiceRooms::scratch();
  const fs::path folder = a->file_path().parent_path();

  EXPECT_NE(folder, b->file_path().parent_path());
  EXPECT_EQ(a->file_path().filename(), "voice-rooms.json");
  // Compares the folders themselves and not their spelling, as the temporary directory may be
  // reached through a symbolic link or be written with a trailing slash.
  EXPECT_TRUE(fs::equivalent(folder.parent_path(), fs::temp_directory_path())) << folder;
  const std::string prefix = "quorvane-voice-rooms-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(folder.filename().string().rfind(prefix, 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask leaves the permission bits and drops the file type. 0700 lets the owner alone list or
  // enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(a->tracks_rooms());
  EXPECT_TRUE(a->queue_teardown("c#g0", kT1));
  EXPECT_FALSE(a->ahead_of_disk());
  EXPECT_TRUE(fs::exists(a->file_path()));
}

// Each scratch ledger's folder goes with the ledger, what was written in it
// too; another's stays until its own ledger goes.
TEST(VoiceRoomsScratch, TheFolderGoesWithTheLedger) {
  auto a = VoiceRooms::scratch();
  auto b = VoiceRooms::scratch();
  const fs::path first = a->file_path().parent_path();
  const fs::path second = b->file_path().parent_path();
  ASSERT_TRUE(a->queue_teardown("c#g0", kT1));
  ASSERT_TRUE(fs::exists(a->file_path()));
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the ledger goes.
  std::ofstream(first / "beside") << "beside";
  // A nested folder with a file in it makes sure that removal goes all the way down; removing just
  // the ledger file and an empty folder would not be enough.
  fs::create_directories(first / "inner");
  std::ofstream(first / "inner" / "deeper") << "deeper";
  ASSERT_TRUE(b->queue_teardown("c#g0", kT1));

  // a is released while b is still in use, which shows that the cleanup touches only the ledger's
  // own folder.
  a.reset();
  EXPECT_FALSE(fs::exists(first)) << first;
  EXPECT_TRUE(fs::exists(b->file_path()));
  b.reset();
  EXPECT_FALSE(fs::exists(second)) << second;
}

TEST(VoiceRoomsStartup, LoadFailureLines) {
  EXPECT_EQ(load_failure_fatal_line("/d/voice-rooms.json is not a readable voice room ledger: x", "/d"),
            "quorvane-server: FATAL: /d/voice-rooms.json is not a readable voice room ledger: x \u2014 refusing to "
            "start rather than lose voice revocation state (data: /d)");
  // Unlike the fatal line above, this one takes only the error text and names no data folder.
  EXPECT_EQ(load_failure_warning_line("e"),
            "quorvane-server: WARN: e; voice is not configured, so the ledger is left untouched and not used");
}

// --- concurrency --------------------------------------------------------------------------------

// Every credential on record carries a generation no higher than its channel's.
void expect_invariant(const State& s) {
  // Equality is the normal case, a credential recorded at the current generation. A higher number
  // would mean one issued for a generation the channel has not reached.
  for (const auto& [account, channels] : s.issued)
    for (const auto& [channel, g] : channels) EXPECT_LE(g, s.generation_of(channel)) << account << " " << channel;
  for (const auto& [session, entry] : s.session_issued)
    for (const auto& [channel, g] : entry.channels) EXPECT_LE(g, s.generation_of(channel)) << session << " " << channel;
}

TEST_F(VoiceRoomsTest, ConcurrentIssuesAndMigrationsKeepTheInvariant) {
  constexpr int kChannels = 3;
  constexpr int kIssuers = 4;
  constexpr int kIssues = 25;
  constexpr int kMigrators = 2;
  constexpr int kMigrations = 15;
  // The modulo keeps the threads on three channels, so issuers and migrators keep meeting on the
  // same ones. Adding the thread number lets them start at different channels.
  const auto channel = [](int i) { return "chn_" + std::to_string(i % kChannels); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kIssuers; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other locals
    // are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIssues; ++i) {
        const std::string c = channel(i + t);
        const std::string account = "acc_" + std::to_string(t);
        // Issues with i = 0, 3, 6 and so on carry no session, so both the path that updates the
        // session table and the one that leaves it alone are run.
        const std::string session = i % 3 == 0 ? std::string() : "ses_" + std::to_string(t);
        // The order "voice.token" uses: the channel's lock, then record, then commit.
        const auto lock = rooms->channel_lock(c);
        std::lock_guard held(*lock);
        const std::uint64_t g = rooms->record_issue(account, c, session);
        // A grant may lose to a migration in between; that is a refusal, not a fault.
        rooms->record_issue_at(account, c, g, session);
      }
    });
  }
  for (int t = 0; t < kMigrators; ++t) {
    threads.emplace_back([&, t] {
      // Migrators don't take the channel's lock, so a migration can fall between an issuer's two
      // calls. The ledger has to keep its tables consistent by itself.
      for (int i = 0; i < kMigrations; ++i) rooms->migrate_channel(channel(i + t), kT1);
    });
  }
  // The checks below need the final state, so they wait for all threads to end.
  for (auto& th : threads) th.join();

  EXPECT_EQ(rooms->migrations(), static_cast<std::uint64_t>(kMigrators * kMigrations));
  EXPECT_FALSE(rooms->ahead_of_disk());
  const State disk = file_state(file());
  expect_invariant(disk);
  std::uint64_t total = 0;
  for (int i = 0; i < kChannels; ++i) total += disk.generation_of(channel(i));
  // Generations start at 0 and a migration adds one, so the three channels together must reach 2 *
  // 15 = 30. A lost update would leave the sum lower.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kMigrators * kMigrations)) << "every migration raised by exactly one";
  // Each migration queued one distinct short-form room.
  EXPECT_EQ(disk.pending.size(), static_cast<std::size_t>(kMigrators * kMigrations));
  // The last write is the whole memory state.
  Pairs from_disk;
  for (const auto& [account, channels] : disk.issued)
    for (const auto& [c, g] : channels) from_disk.emplace_back(account, c);
  // issued_pairs() is ordered by account and channel, so the pairs from disk are sorted the same
  // way before the comparison.
  std::sort(from_disk.begin(), from_disk.end());
  EXPECT_EQ(from_disk, rooms->issued_pairs());
}

}  // namespace voice_rooms_test
}  // namespace voice_rooms
