#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "fixture.hpp"
#include "support/admin_peer.hpp"
#include "support/no_file.hpp"
#include "support/texts.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::HostFixture;
using ::testing::ElementsAre;

using support::em;
const std::string complete = R"({"pendingTeardowns":0,"enforcementComplete":true})";
const std::string incomplete = R"({"pendingTeardowns":1,"enforcementComplete":false})";
const HeadlessShell::Notification stopped_note{
    "Voice stopped to enforce revocation",
    "The server could not confirm a voice-access revocation, so the Host stopped voice to protect privacy. Voice "
    "stays off until enforcement is confirmed."};
const HeadlessShell::Notification restored_note{"Voice restored",
                                                "Revocation enforcement was confirmed; voice is back."};

// setup is handed to the guard beside cfg, which carries its own voice setup, so code that changes
// setup and wants both to agree assigns cfg.voice again, as with_turn does. t0 can be taken from
// steady_now because the base class is built first.
struct EnforcementFixture : HostFixture {
  support::AdminPeer admin;
  host_core::HostConfig cfg = config();
  host_voice::VoiceSetup setup = host_voice::VoiceSetup::generate();
  std::chrono::steady_clock::time_point t0 = steady_now;

  EnforcementFixture() {
    setup.livekit_exe = qv_fake_sfu();
    setup.ws_port = support::free_port();
    cfg.voice = setup;
  }
  // The time is an offset from t0, not an increment: step_at(8s) after step_at(6s) moves the clock
  // by 2 s. It calls the guard directly instead of going through keeper_tick, so these tests save
  // no configuration.
  void step_at(std::chrono::milliseconds t) {
    steady_now = t0 + t;
    voice_guard_tick(*app, keeper, cfg, admin.port(), setup);
  }
  // The real relay beside the stand-in media server.
  void with_turn() {
    setup.turn_enabled = true;
    setup.coturn_exe = "/usr/bin/turnserver";
    setup.tcp_port = support::free_port();
    setup.udp_port = support::free_port();
    setup.turn_port = support::free_port();
    // The process id picks one of 600 bases that lie 20 ports apart, and a range spans 11 ports,
    // so processes with different remainders do not overlap. Process 1234 leaves 34 and gets 51680
    // to 51690. The highest possible end is 62990, which still fits 16 bits.
    setup.relay_min = static_cast<std::uint16_t>(51000 + (::getpid() % 600) * 20);
    setup.relay_max = static_cast<std::uint16_t>(setup.relay_min + 10);
    cfg.voice = setup;
  }
  bool sfu_running() {
    return std::holds_alternative<host_core::StatusRunning>(state->voice.lock()->livekit().status());
  }
  bool relay_running() {
    return std::holds_alternative<host_core::StatusRunning>(state->voice.lock()->coturn().status());
  }
  // ASSERT_TRUE returns from this helper alone, so after a failed start the calling test is marked
  // failed but runs on.
  void start_voice() { ASSERT_TRUE(state->voice.lock()->start(setup, data_dir(), std::nullopt).has_value()); }
  // Plants a verdict so that a test can tell whether the guard dropped it: a confirmed stop and a
  // recovery clear it, a failed start leaves it.
  void set_verdict() { *state->last_verdict.lock() = host_voice::VoiceVerdict{"ready", "ok"}; }
  bool has_verdict() { return state->last_verdict.lock()->has_value(); }
};

// The parameter says whether the relay runs beside the media server; both must stop and come back
// together.
class EnforcementWithRelay : public ::testing::TestWithParam<bool> {};

// The spell starts at 0 s, is noted once, reaches its deadline at 8 s and ends with the
// confirmation at 10 s.
TEST_P(EnforcementWithRelay, EscalatesToAStopAndRecoversOnConfirmation) {
  EnforcementFixture f;
  const bool turn = GetParam();
  if (turn) f.with_turn();
  f.start_voice();
  EXPECT_EQ(f.relay_running(), turn);
  f.set_verdict();
  f.admin.answer(incomplete);
  f.step_at(0ms);
  f.step_at(2s);
  f.step_at(6s);
  // Three steps leave one message. It is written at the first step, hence the 0 ms in its text.
  EXPECT_THAT(f.messages("voiceEnforcementIncomplete"),
              ElementsAre("enforcement not confirmed by the server; deadline 8s started 0 ms ago " + em +
                          " the Host stops its owned SFU if it stays unconfirmed"));
  EXPECT_TRUE(f.sfu_running());
  EXPECT_TRUE(f.shell.notifications().empty());

  // The deadline is inclusive: 8 s after the first unconfirmed answer is already enough to stop.
  f.step_at(8s);
  const std::string reason = "revocation teardown incomplete for >= 8s (media plane not enforcing) " + em +
                             " stopping owned SFU (fail-closed, latched)";
  EXPECT_THAT(f.messages("voiceEnforcementStop"), ElementsAre(reason));
  EXPECT_FALSE(f.sfu_running());
  EXPECT_FALSE(f.relay_running());
  EXPECT_FALSE(f.has_verdict());
  EXPECT_THAT(f.shell.notifications(), ElementsAre(stopped_note));
  const auto file = latch_path(f.data_dir());
  // step_at moves the steady clock alone, so the wall clock still stands at 1,700,000,000 s and
  // the milliseconds in the file can be compared exactly.
  EXPECT_EQ(common::read_file(file).value(), R"({"latchedAtMs":1700000000000,"reason":")" + reason + "\"}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_latch(f.data_dir()), reason);

  // Latched: the note is off, and confirmation brings voice back.
  f.set_verdict();
  f.admin.answer(complete);
  f.step_at(10s);
  // restarted=true because the stop at 8 s had left no media server running.
  EXPECT_THAT(f.messages("voiceEnforcementRecovered"),
              ElementsAre("Enforcement confirmed complete; voice recovered (restarted=true)."));
  EXPECT_TRUE(f.sfu_running());
  EXPECT_EQ(f.relay_running(), turn);
  EXPECT_FALSE(f.has_verdict());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(f.shell.notifications(), ElementsAre(stopped_note, restored_note));

  // A new unconfirmed spell gets its own note.
  f.admin.answer(incomplete);
  f.step_at(12s);
  EXPECT_EQ(f.messages("voiceEnforcementIncomplete").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Relay, EnforcementWithRelay, ::testing::Bool());

// The confirmation at 8 s ends the first spell just as its deadline falls due. The answer at 10 s
// therefore opens a new spell with its own note; had the count run on from 0 s, voice would have
// been stopped.
TEST(Enforcement, ShortUnconfirmedSpellOnlyNotes) {
  EnforcementFixture f;
  f.start_voice();
  f.admin.answer(incomplete);
  for (auto t : {0s, 2s, 4s, 6s}) f.step_at(t);
  f.admin.answer(complete);
  f.step_at(8s);
  f.admin.answer(incomplete);
  f.step_at(10s);
  EXPECT_THAT(f.kinds(), ElementsAre("voiceEnforcementIncomplete", "voiceEnforcementIncomplete"));
  EXPECT_TRUE(f.sfu_running());
  EXPECT_FALSE(std::filesystem::exists(latch_path(f.data_dir())));
}

TEST(Enforcement, PoisonedVoiceLockFailsClosedThenReconciles) {
  EnforcementFixture f;
  f.start_voice();
  f.set_verdict();
  // Unwinding past a held guard is what poisons the lock, so the exception has to leave the scope
  // in which held lives.
  try {
    auto held = f.state->voice.lock();
    throw std::runtime_error("fault inside a voice command");
  } catch (const std::runtime_error&) {
  }
  f.admin.answer(incomplete);
  // A poisoned lock gives no grace period: the stop comes at 0 s, without the 8 s wait and without
  // an incomplete note first.
  f.step_at(0ms);
  const std::string poisoned = "Host enforcement state was poisoned by an earlier fault; failing closed";
  EXPECT_THAT(f.messages("voiceEnforcementStop"), ElementsAre(poisoned));
  EXPECT_EQ(read_latch(f.data_dir()), poisoned);
  EXPECT_FALSE(f.sfu_running());
  // The guard clears the poison while handling it; otherwise the later steps could not work on the
  // voice state normally.
  EXPECT_FALSE(f.state->voice.poisoned());

  // The next steps run normally on the latched guard.
  f.step_at(2s);
  EXPECT_EQ(f.kinds().size(), 1u);
  // Reconciling starts a media server while still latched, since the server may need one to finish
  // its teardowns. Here the first attempt comes 30 s after the latch.
  f.step_at(30s);
  EXPECT_THAT(f.messages("voiceEnforcementReconcile"),
              ElementsAre("Bounded reconcile: fresh owned SFU started (no rooms) so pending teardowns can be "
                          "confirmed; not recovered yet."));
  EXPECT_TRUE(f.sfu_running());
  // The attempt began at 30 s and has 15 s to be confirmed, so it is given up at 45 s. The pause
  // of 60 s then puts the next attempt at 105 s.
  f.step_at(45s);
  const std::string abandoned = "reconcile attempt 1 did not observe enforcementComplete within 15s " + em +
                                " stopping owned SFU again; next attempt no earlier than 60s";
  EXPECT_THAT(f.messages("voiceEnforcementReconcileAbandoned"), ElementsAre(abandoned));
  // Giving up replaces the reason in the latch file; the latch itself stays.
  EXPECT_EQ(read_latch(f.data_dir()), abandoned);
  EXPECT_FALSE(f.sfu_running());

  f.step_at(105s);
  EXPECT_EQ(f.messages("voiceEnforcementReconcile").size(), 2u);
  f.admin.answer(complete);
  f.step_at(107s);
  // restarted=false because the attempt at 105 s had already started the media server that
  // recovery keeps.
  EXPECT_THAT(f.messages("voiceEnforcementRecovered"),
              ElementsAre("Enforcement confirmed complete; voice recovered (restarted=false)."));
  EXPECT_FALSE(std::filesystem::exists(latch_path(f.data_dir())));
  EXPECT_TRUE(f.sfu_running());
  EXPECT_FALSE(f.has_verdict());
}

TEST(Enforcement, StartFailureKeepsTheLatch) {
  EnforcementFixture f;
  f.setup.livekit_exe = (f.dir / "no-such-sfu").string();
  // Latches the guard directly, since no earlier step in this test has stopped voice.
  f.state->guard.lock()->reset_latched(f.t0, "persisted fail-closed latch");
  f.set_verdict();
  f.step_at(2s);
  const auto failed = f.messages("voiceEnforcementStartFailed");
  ASSERT_EQ(failed.size(), 1u);
  // The failure message becomes the latch reason, so the file tells why voice is still off.
  EXPECT_EQ(read_latch(f.data_dir()), failed[0]);
  EXPECT_TRUE(f.has_verdict());
  EXPECT_TRUE(f.shell.notifications().empty());
}

TEST(Enforcement, UnconfirmedStopRetriesAndNotifiesOnce) {
  EnforcementFixture f;
  f.start_voice();
  // Replaces the kill step with one that refuses, so a stop can be attempted but not confirmed.
  f.state->voice.lock()->set_seams(
      {.kill = [](platform::Child&) -> std::expected<void, std::string> { return std::unexpected("kill refused"); }});
  f.admin.answer("", 0);  // the admin plane does not answer
  f.step_at(0ms);
  f.step_at(8s);
  f.step_at(10s);
  const auto unconfirmed = f.messages("voiceEnforcementStopUnconfirmed");
  ASSERT_EQ(unconfirmed.size(), 2u);
  EXPECT_TRUE(unconfirmed[0].starts_with("retry=0: ")) << unconfirmed[0];
  EXPECT_TRUE(unconfirmed[1].starts_with("retry=1: ")) << unconfirmed[1];
  // The event carries a retry prefix that the latch file leaves out; "retry=1: " is nine
  // characters long.
  EXPECT_EQ(read_latch(f.data_dir()), unconfirmed[1].substr(9));
  const auto notes = f.shell.notifications();
  // Two failed attempts, at 8 s and 10 s, give two events but a single notification.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Voice stop not confirmed");

  // Empty seams remove the refusing kill, so the retry at 12 s can succeed.
  f.state->voice.lock()->set_seams({});
  f.step_at(12s);
  EXPECT_THAT(f.messages("voiceEnforcementStop"), ElementsAre("stop confirmed on retry"));
  EXPECT_EQ(read_latch(f.data_dir()), "stop confirmed on retry");
  EXPECT_FALSE(f.sfu_running());
}

TEST(Enforcement, UnreachableReasonNamesTheServer) {
  EnforcementFixture f;
  f.admin.answer("", 0);
  f.step_at(0ms);
  f.step_at(8s);
  EXPECT_THAT(f.messages("voiceEnforcementStop"),
              ElementsAre("server enforcement status unreachable/stalled for >= 8s " + em +
                          " cannot confirm revocation; stopping owned SFU (fail-closed, latched)"));
  // Latched and still unreachable: no reconcile, however long.
  for (auto t : {40s, 80s, 400s}) f.step_at(t);
  EXPECT_TRUE(f.messages("voiceEnforcementReconcile").empty());
}

TEST(LatchFile, ReadsBackItsReason) {
  support::TempDir dir("qv-latch");
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // Text that parses as JSON but holds no string reason still latches, under a fixed text. Text
  // that does not parse, such as the object without its closing brace or an empty file, reads as
  // no latch.
  const std::vector<Case> cases{{R"({"latchedAtMs":1,"reason":"kept"})", "kept"},
                                {"null", "persisted fail-closed latch"},
                                {R"({"reason":5})", "persisted fail-closed latch"},
                                {"[1,2]", "persisted fail-closed latch"},
                                {R"({"reason":"x")", std::nullopt},
                                {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::create_directories(dir / "voice");
    ASSERT_TRUE(common::write_atomic(latch_path(dir.path()), c.text).has_value());
    EXPECT_EQ(read_latch(dir.path()), c.reason);
  }
  clear_latch(dir.path());
  EXPECT_EQ(read_latch(dir.path()), std::nullopt);
  clear_latch(dir.path());  // a missing file is fine
  // Nothing has created this folder, so write_latch has to make the missing folders itself.
  write_latch(dir / "fresh", "why", 42);
  EXPECT_EQ(common::read_file(latch_path(dir / "fresh")).value(), R"({"latchedAtMs":42,"reason":"why"})");
}

// A latch file that is there but cannot be read holds voice closed, naming
// it; a named pipe in its place is never waited on.
TEST(LatchFile, OneThatCannotBeReadStillLatchesAndIsNamed) {
  const std::pair<support::NoFile, std::string> cases[] = {{support::NoFile::folder, " is a folder, not a file"},
                                                            {support::NoFile::named_pipe, " is a named pipe, not a file"}};
  for (const auto& [kind, is] : cases) {
    SCOPED_TRACE(is);
    support::TempDir dir("qv-latch");
    std::filesystem::create_directories(dir / "voice");
    const auto at = latch_path(dir.path());
    ASSERT_FALSE(support::make_no_file(kind, at));
    // The reason joins the fixed text, the full path and what stands there, so the user can find
    // what to remove.
    EXPECT_EQ(read_latch(dir.path()), "persisted fail-closed latch, unreadable: " + at.string() + is);
  }
}

}  // namespace
}  // namespace host
