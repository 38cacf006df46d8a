// The voice room reaper, one pass at a time, against a fake media server and a
// real ledger file and audit log in a temporary data folder. The fast window
// is measured on a clock the tests move by hand.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/audit_log.hpp"
#include "support/fake_media_server.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice.hpp"
#include "voice/voice_reaper.hpp"
#include "voice_rooms/ledger_file.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace voice_reaper_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using voice_rooms::PendingRevocation;
using voice_rooms::State;
using voice_rooms::VoiceRooms;
using Texts = std::vector<std::string>;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "devsecret";
constexpr const char* kSince = "2024-05-01T12:00:00Z";

// Full-form names: channel, generation, 16-digit nonce.
const std::string kOld0 = "chn_a#g0#0000000000000000";
// Meant for a ledger that has channel chn_a at generation 2: generation 1 is below that, so the
// number alone makes this room stale whatever its nonce.
const std::string kOld1 = "chn_a#g1#bbbbbbbbbbbbbbbb";
const std::string kCurrent = "chn_a#g2#aaaaaaaaaaaaaaaa";
// Same generation as kCurrent but another nonce, so the number cannot tell it is stale; it takes
// the confirmed name in the ledger to do that.
const std::string kSuperseded = "chn_a#g2#cccccccccccccccc";
const std::string kAhead = "chn_a#g3#dddddddddddddddd";
const std::string kUnknownChannel = "chn_z#g0#eeeeeeeeeeeeeeee";

voice::VoiceSettings settings_for(const std::string& url) {
  voice::VoiceSettings s;
  s.url = url;
  s.client_url = url;
  s.api_key = kKey;
  s.api_secret = kSecret;
  return s;
}

// Keeps the lines that begin with the tag, in their order, and drops whatever else was written to
// the same stream. A last line without a newline counts too.
std::vector<std::string> lines_tagged(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) out.push_back(line);
  return out;
}

// A queue entry as it stands before any pass has touched it: no attempts and no last error, so a
// test can read the reaper's own stamps from those two fields.
PendingRevocation pending(const std::string& room, const std::string& channel) {
  return PendingRevocation{room, channel, kSince, 0, std::nullopt};
}

// One reaper with its own data folder: ledger file, audit log, state and a
// hand-moved monotonic clock.
struct Bench {
  explicit Bench(const std::string& url, State initial = {})
      : settings(settings_for(url)),
        ledger(std::make_shared<VoiceRooms>(dir / voice_rooms::ledger_file_name, std::move(initial))) {
    // Starts level with the ledger, so whatever it was built from does not look like a fresh
    // migration. Without this the first pass could open the fast window and the delay checks would
    // no longer depend on the pending queue alone.
    state.seen_migrations = ledger->migrations();
  }

  // One pass; the "[voice-reaper]" lines it wrote.
  Texts pass() {
    // GoogleTest allows one stderr capture at a time, so this must be paired with the read below
    // and pass() must not run inside another capture. The lambda reads `now` at the moment of the
    // call, so a test moves time by assigning it between passes.
    testing::internal::CaptureStderr();
    voice_reaper::run_reaper(state, *ledger, settings, &audit, [this] { return now; });
    return lines_tagged(testing::internal::GetCapturedStderr(), "[voice-reaper]");
  }

  // The details of the audit entries with this action, oldest first, as the
  // log file holds them.
  std::vector<json> audited(std::string_view action) const {
    // Goes through a second reader on the folder instead of the `audit` member, so an entry counts
    // once it has reached the file. The entries come newest first, hence the reverse walk.
    const auto reader = admin::AuditLog::in_data_dir(dir.path());
    auto entries = reader.read_recent(1000);
    std::vector<json> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((*it)["action"] == action) out.push_back((*it)["detail"]);
    return out;
  }
  std::size_t audit_count() const { return admin::AuditLog::in_data_dir(dir.path()).read_recent(1000).size(); }

  // The pending queue as the ledger file holds it.
  std::vector<PendingRevocation> pending_on_disk() const {
    // Loads a second ledger from the folder, so a change that was made in memory but not saved
    // shows up. A failed load is recorded as a test failure and gives an empty queue instead of
    // dereferencing nothing.
    auto reread = VoiceRooms::load(dir.path());
    EXPECT_TRUE(reread.has_value());
    return reread ? (*reread)->pending_revocations() : std::vector<PendingRevocation>{};
  }

  // Declared first because members are built in this order and destroyed in reverse: the ledger
  // and audit paths need the folder at construction, and it outlives both of them.
  support::TempDir dir{"qv-reaper"};
  voice::VoiceSettings settings;
  std::shared_ptr<VoiceRooms> ledger;
  admin::AuditLog audit{dir / admin::AuditLog::file_name};
  voice_reaper::ReaperState state;
  // Stands still unless a test assigns it, which lets the window's end be compared for equality,
  // down to the millisecond before it closes.
  Clock::time_point now = Clock::time_point{} + 1h;
};

class VoiceReaper : public ::testing::Test {
 protected:
  // Made anew for each test, with the key and secret that settings_for() hands to the reaper.
  // Several benches in one test share it, so its request counts add up over all of them.
  support::FakeMediaServer fake_{kKey, kSecret};

  std::size_t requests_ending(std::string_view method) const { return fake_.count(method); }
  Texts delete_bodies() const {
    Texts out;
    for (const auto& r : fake_.requests())
      if (r.path.ends_with("/DeleteRoom")) out.push_back(r.body);
    return out;
  }
};

TEST_F(VoiceReaper, LedgerTrackingNoRoomsMakesNoRequest) {
  State only_pending;
  // A queued teardown by itself does not count as tracking a room: there is no generation and no
  // confirmed room in this state, so the pass must stop before the listing.
  only_pending.pending.push_back(pending(kOld0, "chn_a"));
  for (State initial : {State{}, only_pending}) {
    Bench bench(fake_.ws_url(), initial);
    // Set to the opposite of the expected value, so the check below proves that even a pass with
    // nothing to ask for writes the delay.
    bench.state.delay = voice_reaper::kFastPoll;
    EXPECT_TRUE(bench.pass().empty());
    EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);
    EXPECT_EQ(bench.state.consecutive_failures, 0u);
    // Without a listing there is no evidence that the room is gone, so the queue stays exactly as
    // it was.
    EXPECT_EQ(bench.ledger->pending_revocations(), initial.pending);
    EXPECT_EQ(bench.audit_count(), 0u);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// A listing without the rooms, whatever form "no rooms" takes, confirms every
// pending teardown in queue order.
TEST_F(VoiceReaper, PendingTeardownsAbsentFromTheListingAreConfirmed) {
  const char* replies[] = {nullptr, R"({})", R"({"rooms":null})"};  // nullptr: the fake's own empty list
  for (const char* reply : replies) {
    SCOPED_TRACE(reply ? reply : "fake listing");
    State initial;
    // The generations make the ledger track rooms, without which the pass would not ask for a
    // listing and could confirm nothing.
    initial.generations = {{"chn_a", 2}, {"chn_b", 1}};
    // The second name has no nonce; it has to be matched against the listing and confirmed just
    // like a full-form name.
    initial.pending = {pending(kOld1, "chn_a"), pending("chn_b#g0", "chn_b")};
    Bench bench(fake_.ws_url(), initial);
    if (reply) fake_.reply_next("ListRooms", 200, reply);

    EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] confirmed torn down: " + kOld1,
                                   "[voice-reaper] confirmed torn down: chn_b#g0"}));
    EXPECT_EQ(bench.audited("voice.reap.confirmed"),
              (std::vector<json>{{{"room", kOld1}, {"channelId", "chn_a"}},
                                 {{"room", "chn_b#g0"}, {"channelId", "chn_b"}}}));
    EXPECT_TRUE(bench.ledger->pending_revocations().empty());
    EXPECT_TRUE(bench.pending_on_disk().empty());
    EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);
  }
  // Counted over all three replies: a room that is already absent is confirmed without a deletion
  // being sent for it.
  EXPECT_EQ(requests_ending("DeleteRoom"), 0u);
}

TEST_F(VoiceReaper, StaleLiveRoomsAreDeletedAndConfirmedOnALaterPass) {
  State initial;
  initial.generations = {{"chn_a", 2}};
  // The confirmed name settles which nonce of generation 2 is the live one. With it, kCurrent
  // stays and kSuperseded goes, though both carry the number the ledger holds.
  initial.confirmed = {{"chn_a", kCurrent}};
  Bench bench(fake_.ws_url(), initial);
  // Only the older generation and the superseded nonce must go; rooms ahead of
  // the ledger, of channels it does not know, or with foreign names stay.
  const std::set<std::string> kept{kCurrent, kAhead, kUnknownChannel, "lobby", "chn_a#gx", "chn_a#g-1#aaaa"};
  for (const auto& room : kept) fake_.add_room(room);
  fake_.add_room(kOld1);
  fake_.add_room(kSuperseded);
  fake_.set_participants(kOld1, 3);

  const Texts first = bench.pass();
  // Fatal on purpose, since the lines are indexed below.
  ASSERT_EQ(first.size(), 2u);
  const std::regex line1(R"(\[voice-reaper\] stale room chn_a#g1#b{16} live \(participants=3\); DeleteRoom ok=true in \d+ms)");
  const std::regex line2(R"(\[voice-reaper\] stale room chn_a#g2#c{16} live \(participants=0\); DeleteRoom ok=true in \d+ms)");
  EXPECT_TRUE(std::regex_match(first[0], line1)) << first[0];
  EXPECT_TRUE(std::regex_match(first[1], line2)) << first[1];
  // Compared as exact text, so each body must hold the room name and nothing else, with the older
  // generation deleted first.
  EXPECT_EQ(delete_bodies(), (Texts{json{{"room", kOld1}}.dump(), json{{"room", kSuperseded}}.dump()}));
  EXPECT_EQ(fake_.rooms(), kept);

  const auto reaped = bench.audited("voice.reap");
  ASSERT_EQ(reaped.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reaped[i]["room"], i == 0 ? kOld1 : kSuperseded);
    EXPECT_EQ(reaped[i]["participants"], i == 0 ? 3 : 0);
    EXPECT_EQ(reaped[i]["ok"], true);
    EXPECT_TRUE(reaped[i]["deleteMs"].is_number_integer());
  }
  // Queued, attempted once, not yet confirmed: the listing still showed them.
  EXPECT_TRUE(bench.audited("voice.reap.confirmed").empty());
  const auto queued = bench.pending_on_disk();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& p : queued) {
    EXPECT_EQ(p.channel_id, "chn_a");
    // The same pass that finds a stale room puts it in the queue and records the deletion attempt
    // on it, so the count is already 1 here.
    EXPECT_EQ(p.attempts, 1u);
    EXPECT_EQ(p.last_error, std::nullopt);
    EXPECT_TRUE(p.since.ends_with("Z")) << p.since;
  }
  EXPECT_EQ(queued[0].room, kOld1);
  EXPECT_EQ(queued[1].room, kSuperseded);
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);

  // The second listing no longer has the two rooms, and that absence is what confirms them. A
  // successful DeleteRoom on its own just leaves them queued.
  EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] confirmed torn down: " + kOld1,
                                 "[voice-reaper] confirmed torn down: " + kSuperseded}));
  EXPECT_EQ(bench.audited("voice.reap.confirmed").size(), 2u);
  EXPECT_TRUE(bench.ledger->pending_revocations().empty());
  EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);

  // A confirmed room leaves the queue for good: a third pass says nothing, and the deletion count
  // stays at the two from the first pass.
  EXPECT_TRUE(bench.pass().empty());
  EXPECT_EQ(requests_ending("DeleteRoom"), 2u);
  EXPECT_EQ(fake_.rooms(), kept);
}

TEST_F(VoiceReaper, FailedDeletionIsRetriedUntilTheRoomIsGone) {
  State initial;
  // Generation 0 is below the ledger's 1, so kOld0 is stale without any confirmed room being
  // known.
  initial.generations = {{"chn_a", 1}};
  Bench bench(fake_.ws_url(), initial);
  fake_.add_room(kOld0);
  // Fails a single deletion and leaves the room at the fake, so the next listing shows it again
  // and leads to the second attempt.
  fake_.fail_next("DeleteRoom", 500);

  const Texts first = bench.pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("DeleteRoom ok=false"), std::string::npos) << first[0];
  auto queue = bench.ledger->pending_revocations();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].attempts, 1u);
  EXPECT_EQ(queue[0].last_error, "DeleteRoom failed");
  EXPECT_EQ(bench.audited("voice.reap").at(0)["ok"], false);
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);

  // Still listed: deleted again, and the success clears the error.
  const Texts second = bench.pass();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("DeleteRoom ok=true"), std::string::npos) << second[0];
  // Still one entry: finding the room again raises the attempts of the queued one from 1 to 2
  // instead of adding a duplicate.
  queue = bench.pending_on_disk();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].attempts, 2u);
  EXPECT_EQ(queue[0].last_error, std::nullopt);
  EXPECT_EQ(bench.audited("voice.reap").at(1)["ok"], true);

  EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] confirmed torn down: " + kOld0}));
  EXPECT_TRUE(bench.ledger->pending_revocations().empty());
  EXPECT_EQ(requests_ending("DeleteRoom"), 2u);
}

// Whatever makes the listing fail, nothing is confirmed or deleted, every
// pending teardown is stamped with the poll number, and the poll warns.
TEST_F(VoiceReaper, ListingFailuresNeverConfirm) {
  std::string closed_url;
  {
    // Started just to get an address and destroyed at the end of the block, so that nothing
    // listens there when the benches connect.
    support::FakeMediaServer gone{kKey, kSecret};
    closed_url = gone.ws_url();
  }
  struct Case {
    const char* name;
    int status;  // 0: no cue
    const char* body;
    bool closed;
  };
  // The 400 case carries a well-formed empty listing. If the status were ignored, that body would
  // confirm kOld0, so it shows that the status decides before the body does.
  const Case cases[] = {
      {"status 500", 500, R"({"code":"internal"})", false},
      {"status 401", 401, R"({"code":"unauthenticated"})", false},
      {"status 400", 400, R"({"rooms":[]})", false},
      {"body not JSON", 200, "<html>", false},
      {"nobody listening", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State initial;
    initial.generations = {{"chn_a", 1}};
    initial.pending = {pending(kOld0, "chn_a")};
    Bench bench(c.closed ? closed_url : fake_.ws_url(), initial);
    if (c.status != 0) fake_.reply_next("ListRooms", c.status, c.body);

    EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] WARN ListRooms failed (1 consecutive): 1 pending teardown(s) NOT "
                                   "confirmed; enforcement INCOMPLETE until the media plane is reachable"}));
    const auto queue = bench.pending_on_disk();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].attempts, 1u);
    EXPECT_EQ(queue[0].last_error, "media plane unreachable (poll #1)");
    EXPECT_EQ(bench.audited("voice.reap.failed"), (std::vector<json>{{{"consecutiveFailures", 1}, {"pending", 1}}}));
    EXPECT_EQ(bench.state.consecutive_failures, 1u);
    EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);
  }
  EXPECT_EQ(requests_ending("DeleteRoom"), 0u);

  // The warning is written even with nothing pending.
  State tracked;
  // A confirmed room is enough for the ledger to count as tracking one, even with no generation
  // set, so the listing is still tried.
  tracked.confirmed = {{"chn_a", kOld0}};
  Bench idle(closed_url, tracked);
  EXPECT_EQ(idle.pass(), (Texts{"[voice-reaper] WARN ListRooms failed (1 consecutive): 0 pending teardown(s) NOT "
                                "confirmed; enforcement INCOMPLETE until the media plane is reachable"}));
  EXPECT_EQ(idle.audited("voice.reap.failed"), (std::vector<json>{{{"consecutiveFailures", 1}, {"pending", 0}}}));
  // A failed listing does not speed up polling by itself. The cases above went fast because a
  // teardown was pending; here nothing is, and no migration was seen.
  EXPECT_EQ(idle.state.delay, voice_reaper::kNormalPoll);
}

TEST_F(VoiceReaper, FailureRunsAreAuditedAtTheFirstAndEveryThirtiethThenRecover) {
  struct Case {
    int failures;
    std::vector<int> audited_at;
  };
  // Three failures reach just the first audit point. Sixty-one pass 1, 30 and 60 and stop one
  // later, so an entry at 61 would be caught as well.
  for (const auto& c : {Case{3, {1}}, Case{61, {1, 30, 60}}}) {
    SCOPED_TRACE(c.failures);
    State initial;
    initial.generations = {{"chn_a", 1}};
    initial.pending = {pending(kOld0, "chn_a")};
    Bench bench(fake_.ws_url(), initial);
    fake_.fail_next("ListRooms", 503, c.failures);

    for (int n = 1; n <= c.failures; ++n) {
      // Each failed poll writes its warning line, including those that leave no audit entry.
      const Texts lines = bench.pass();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("[voice-reaper] WARN ListRooms failed (" + std::to_string(n) + " consecutive)"))
          << lines[0];
    }
    std::vector<json> expected;
    for (int n : c.audited_at) expected.push_back({{"consecutiveFailures", n}, {"pending", 1}});
    EXPECT_EQ(bench.audited("voice.reap.failed"), expected);
    const auto queue = bench.ledger->pending_revocations();
    ASSERT_EQ(queue.size(), 1u);
    // The attempts count the failed polls while the entry waits, and the error text keeps the
    // number of the latest one, so after 61 failures they read 61 and "poll #61".
    EXPECT_EQ(queue[0].attempts, static_cast<std::uint64_t>(c.failures));
    EXPECT_EQ(queue[0].last_error, "media plane unreachable (poll #" + std::to_string(c.failures) + ")");
    EXPECT_TRUE(bench.audited("voice.reap.recovered").empty());

    const std::string count = std::to_string(c.failures);
    // The poll that succeeds reports the recovery first and then goes on to confirm from the same
    // listing, without waiting for another pass.
    EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] media plane reachable again after " + count + " failed poll(s)",
                                   "[voice-reaper] confirmed torn down: " + kOld0}));
    EXPECT_EQ(bench.audited("voice.reap.recovered"), (std::vector<json>{{{"failedPolls", c.failures}}}));
    EXPECT_EQ(bench.state.consecutive_failures, 0u);
    EXPECT_TRUE(bench.ledger->pending_revocations().empty());

    // A later failure starts counting again from one.
    fake_.fail_next("ListRooms", 503);
    const Texts again = bench.pass();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].starts_with("[voice-reaper] WARN ListRooms failed (1 consecutive): 0 pending")) << again[0];
    // The new run's first failure is audited again. Had the count gone on after three failures,
    // this would have been the fourth and left no entry.
    EXPECT_EQ(bench.audited("voice.reap.failed").size(), expected.size() + 1);
  }
}

TEST_F(VoiceReaper, PollsFastWhilePendingOrWithinTwentySecondsOfAMigration) {
  State initial;
  // The channel's current room is missing from the listing, yet it is not a pending teardown, so
  // its absence is neither logged nor queued.
  initial.confirmed = {{"chn_a", kOld0}};  // never created at the fake
  Bench bench(fake_.ws_url(), initial);
  const auto t0 = bench.now;

  bench.pass();
  EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);
  EXPECT_EQ(bench.state.fast_until, std::nullopt);

  // The old room is already gone (as after the eviction thread): confirmed at
  // once, and the fast window alone keeps the pace up.
  bench.ledger->migrate_channel("chn_a", kSince);
  bench.now = t0 + 1s;
  EXPECT_EQ(bench.pass(), (Texts{"[voice-reaper] confirmed torn down: " + kOld0}));
  EXPECT_EQ(bench.state.seen_migrations, 1u);
  // The window runs twenty seconds from the pass that notices the migration, not from the
  // migration itself: noticed at 1 s, it ends at 21 s.
  EXPECT_EQ(bench.state.fast_until, t0 + 21s);
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);

  // The end is exclusive: one millisecond before 21 s the pace is still fast, and at exactly 21 s
  // it is back to normal.
  bench.now = t0 + 21s - 1ms;
  bench.pass();
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);
  bench.now = t0 + 21s;
  bench.pass();
  EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);
  EXPECT_EQ(bench.state.fast_until, t0 + 21s);  // no new migration: the window is not moved

  // A teardown that cannot be confirmed keeps the pace up after the window.
  bench.ledger->migrate_channel("chn_a", kSince);
  bench.now = t0 + 100s;
  // Two failures cover the passes at 100 s and 150 s. The second lies beyond the window's end at
  // 120 s, so there the pending teardown is the sole reason for the fast pace.
  fake_.fail_next("ListRooms", 500, 2);
  bench.pass();
  EXPECT_EQ(bench.state.fast_until, t0 + 120s);
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);
  bench.now = t0 + 150s;
  bench.pass();
  EXPECT_EQ(bench.state.delay, voice_reaper::kFastPoll);
  bench.pass();  // the listing works again: confirmed, nothing pending, window over
  EXPECT_TRUE(bench.ledger->pending_revocations().empty());
  EXPECT_EQ(bench.state.delay, voice_reaper::kNormalPoll);
}

// Standard error sent to a file for the lifetime of the object, readable while
// other threads keep writing to it.
class StderrFile {
 public:
  explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
    // Pushes out what is still buffered before the switch, so earlier output goes to the old
    // target and not into the file.
    std::fflush(stderr);
    // Keeps the original target open under another number, since putting the file on descriptor 2
    // closes the one that was there.
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    // The buffered rest belongs in the file, so it is flushed before descriptor 2 is pointed back
    // at the saved target.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    // Opens the file afresh on each call, so a caller that polls sees what has been written up to
    // that moment.
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Linux lists each thread of the process as a folder here, with its name in `comm`. Names are cut
// at 15 characters there, so a longer one would never match. If the folder cannot be opened the
// loop does not run and the answer is false.
bool has_thread_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// The thread lives until the process ends; its ledger tracks no rooms, so it
// never calls the media server.
TEST_F(VoiceReaper, SpawnStartsADetachedNamedThreadThatAnnouncesItself) {
  support::TempDir dir{"qv-reaper-spawn"};
  const auto settings = std::make_shared<const voice::VoiceSettings>(settings_for(fake_.ws_url()));
  const std::string expected =
      "[voice-reaper] started (livekit_http_base=" + voice::livekit_http_base(*settings) + ", poll=2s)";

  std::string err;
  {
    // In place before the spawn, because the new thread may write its line at once. The inner
    // block puts stderr back before the checks run.
    StderrFile capture(dir / "stderr.txt");
    voice_reaper::spawn_reaper(std::make_shared<VoiceRooms>(dir / voice_rooms::ledger_file_name, State{}), settings,
                               std::make_shared<admin::AuditLog>(std::filesystem::path{}));
    const auto deadline = Clock::now() + 20s;
    // Waits for the complete text, not just the tag, so a partly written line does not end the
    // wait. When the deadline passes the loop simply ends, and the comparison below fails showing
    // what did arrive.
    while (Clock::now() < deadline && capture.text().find(expected) == std::string::npos)
      std::this_thread::sleep_for(10ms);
    err = capture.text();
  }
  // Exact equality also rules out a second announcement or a warning in what was captured.
  EXPECT_EQ(lines_tagged(err, "[voice-reaper]"), (Texts{expected}));
  EXPECT_TRUE(has_thread_named("voice-reaper"));
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace voice_reaper_test
