/*
 * Checks the guard that stops the media server when the server's admin plane does not confirm that
 * revocations are enforced, and that later tries to bring it back. Most tests drive it through a
 * fixture that polls a scripted admin peer at invented instants, so waits of seconds or minutes
 * cost no real time. Others feed observations straight into the decision step. The timings build
 * on each other: 8 s without confirmation latches the guard, the first retry comes 30 s later, an
 * attempt has 15 s to succeed, and each failure doubles the wait up to a ceiling.
 */
#include "host_core/voice_guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host_core/voice_servers.hpp"
#include "platform/process.hpp"
#include "support/admin_peer.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/texts.hpp"

// Kept outside the namespace so that it refers to the global function; its result becomes the
// LiveKit program path in the fixture.
const char* qv_fake_sfu();

namespace host_voice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::em;

using support::ScopedEnv;

// Anything but a positive whole number gives the default of 8000. One leading plus sign is
// accepted, while spaces, fractions, a second plus and zero are not. The largest 64-bit value
// passes, and one more overflows and falls back.
TEST(VoiceGuardSettings, EnvMillisOr) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases{{nullptr, 8000},  {"", 8000},     {"0", 8000},      {"-5", 8000},
                                {" 5", 8000},     {"5 ", 8000},   {"abc", 8000},    {"+", 8000},
                                {"++5", 8000},    {"+250", 250},  {"1234", 1234},   {"1.5", 8000},
                                {"18446744073709551615", 18446744073709551615ull},  {"18446744073709551616", 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("QV_TEST_MILLIS", c.value);
    EXPECT_EQ(voice_guard::env_millis_or("QV_TEST_MILLIS", 8000), c.expected);
  }
  // Set before the guard is created, which shows that the setting reaches a newly built guard.
  ScopedEnv env("QUORVANE_VOICE_ESCALATE_AFTER_MS", "+2500");
  EXPECT_EQ(VoiceGuard().escalate_after(), 2500ms);
}

// Below one second the text stays in milliseconds. From there on it is in seconds without trailing
// zeros, and 300000 ms reads as 300s, not as minutes.
TEST(VoiceGuardSettings, DurationTexts) {
  EXPECT_EQ(voice_guard::duration_text(8000ms), "8s");
  EXPECT_EQ(voice_guard::duration_text(1500ms), "1.5s");
  EXPECT_EQ(voice_guard::duration_text(750ms), "750ms");
  EXPECT_EQ(voice_guard::duration_text(300000ms), "300s");
  EXPECT_EQ(voice_guard::duration_text(1001ms), "1.001s");
}

using support::AdminPeer;

const std::string complete = R"({"pendingTeardowns":0,"enforcementComplete":true})";
const std::string incomplete = R"({"pendingTeardowns":1,"enforcementComplete":false})";
// Nothing is pending here, yet a null confirmation must not count as enforcement: the tests expect
// it to read as unreachable.
const std::string unknown = R"({"pendingTeardowns":0,"enforcementComplete":null})";

// Joins a guard, the voice services and a scripted admin peer. The directory is declared first and
// so outlives the services that work in it.
struct GuardFixture {
  support::TempDir dir{"qv-guard"};
  AdminPeer admin;
  VoiceServices voice;
  VoiceSetup setup = VoiceSetup::generate();
  VoiceGuard guard;
  // Origin of the invented clock. Tests pass offsets from it, so a step at 8000 ms runs
  // immediately.
  GuardInstant t0 = std::chrono::steady_clock::now();

  GuardFixture() {
    // A generated setup has no LiveKit program, so without this line a start would be rejected.
    setup.livekit_exe = qv_fake_sfu();
    setup.ws_port = support::free_port();
  }
  GuardOutcome at(std::chrono::milliseconds t) { return guard.step(t0 + t, admin.port(), voice, setup, dir / "data"); }
  bool sfu_running() { return std::holds_alternative<host_core::StatusRunning>(voice.livekit().status()); }
};

// Only a real boolean counts. A missing key, null, the string "true", an error status and a
// dropped connection all read as unreachable.
TEST(VoiceGuard, ObservationsOfTheAdminPlane) {
  AdminPeer admin;
  struct Case {
    std::string body;
    int status;
    EnforcementObservation expected;
  };
  const std::vector<Case> cases{
      {complete, 200, EnforcementObservation::complete},
      {incomplete, 200, EnforcementObservation::incomplete},
      {unknown, 200, EnforcementObservation::unreachable},
      {R"({"pendingTeardowns":0})", 200, EnforcementObservation::unreachable},
      {R"({"enforcementComplete":"true"})", 200, EnforcementObservation::unreachable},
      {R"({"error":"nope"})", 500, EnforcementObservation::unreachable},
      {"", 0, EnforcementObservation::unreachable},  // the connection closes unanswered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    admin.answer(c.body, c.status);
    EXPECT_EQ(VoiceGuard::observe(admin.port()), c.expected);
  }
  EXPECT_EQ(VoiceGuard::observe(0), EnforcementObservation::unreachable);
  EXPECT_EQ(VoiceGuard::observe(support::free_port()), EnforcementObservation::unreachable);
}

TEST(VoiceGuard, TheRealServersReplyReadsAsComplete) {
  support::TestServer server({}, true);
  EXPECT_EQ(VoiceGuard::observe(server.admin_port()), EnforcementObservation::complete);
}

// A single confirmation at 8000 ms ends the first run, so the new one counts from 10000 ms. At
// 17999 ms it is 7999 ms old and nothing happens; at 18000 ms it reaches 8 s and the media server
// is stopped.
TEST(VoiceGuard, EscalationNeedsAnUnbrokenRunOfUnconfirmedPolls) {
  GuardFixture f;
  ASSERT_TRUE(f.voice.start(f.setup, f.dir / "data", std::nullopt));
  f.admin.answer(incomplete);
  for (auto t : {0ms, 2000ms, 4000ms, 6000ms}) EXPECT_EQ(f.at(t), GuardOutcome(GuardNothing{}));
  f.admin.answer(complete);
  EXPECT_EQ(f.at(8000ms), GuardOutcome(GuardNothing{}));
  // An empty value here means that no unconfirmed run is being timed.
  EXPECT_FALSE(f.guard.idle_since());
  f.admin.answer(incomplete);
  for (auto t : {10000ms, 12000ms, 17999ms}) EXPECT_EQ(f.at(t), GuardOutcome(GuardNothing{}));
  EXPECT_TRUE(f.sfu_running());
  const std::string message = "revocation teardown incomplete for >= 8s (media plane not enforcing) " + em +
                              " stopping owned SFU (fail-closed, latched)";
  EXPECT_EQ(f.at(18000ms), GuardOutcome(GuardStop{message}));
  EXPECT_EQ(f.guard.state(), GuardState::latched);
  EXPECT_EQ(f.guard.reason(), message);
  EXPECT_FALSE(f.sfu_running());
}

// Covers a null answer and a closed connection. Both latch the guard after 8 s like an incomplete
// answer, though with a different message.
TEST(VoiceGuard, UnreachableOrUnknownStopsAndNeverReconcilesWhileUnreachable) {
  for (const std::string& body : {unknown, std::string()}) {
    SCOPED_TRACE(body);
    GuardFixture f;
    f.admin.answer(body, body.empty() ? 0 : 200);
    EXPECT_EQ(f.at(0ms), GuardOutcome(GuardNothing{}));
    EXPECT_EQ(f.at(8000ms), GuardOutcome(GuardStop{"server enforcement status unreachable/stalled for >= 8s " + em +
                                                    " cannot confirm revocation; stopping owned SFU (fail-closed, "
                                                    "latched)"}));
    // The first offset is when a retry would be due (8000 + 30000). No restart follows even much
    // later, since nothing has been heard from the server.
    for (auto t : {38000ms, 100000ms, 1000000ms}) EXPECT_EQ(f.at(t), GuardOutcome(GuardNothing{}));
    EXPECT_EQ(f.guard.state(), GuardState::latched);
    EXPECT_FALSE(f.sfu_running());
  }
}

// The stop at 8000 ms plus 30 s makes the first attempt due at 38000 ms. It is given up 15 s later
// at 53000 ms, and the doubled wait of 60 s puts the next one at 113000 ms.
TEST(VoiceGuard, ReconcileAttemptsBackOffAndRecover) {
  GuardFixture f;
  f.admin.answer(incomplete);
  f.at(0ms);
  ASSERT_TRUE(std::holds_alternative<GuardStop>(f.at(8000ms)));
  EXPECT_EQ(f.at(37999ms), GuardOutcome(GuardNothing{}));
  EXPECT_EQ(f.at(38000ms), GuardOutcome(GuardReconcile{}));
  EXPECT_EQ(f.guard.state(), GuardState::reconciling);
  EXPECT_TRUE(f.sfu_running());
  EXPECT_EQ(f.at(52999ms), GuardOutcome(GuardNothing{}));
  EXPECT_EQ(f.at(53000ms), GuardOutcome(GuardReconcileAbandoned{
                               "reconcile attempt 1 did not observe enforcementComplete within 15s " + em +
                               " stopping owned SFU again; next attempt no earlier than 60s"}));
  EXPECT_FALSE(f.sfu_running());
  EXPECT_EQ(f.guard.next_attempt_at(), f.t0 + 113000ms);

  // The next attempt sees confirmation: its media server keeps running.
  EXPECT_EQ(f.at(113000ms), GuardOutcome(GuardReconcile{}));
  f.admin.answer(complete);
  // False because the media server started by this attempt was already running; the next test
  // shows true, where the confirmation itself causes the start.
  EXPECT_EQ(f.at(115000ms), GuardOutcome(GuardRecovered{false}));
  EXPECT_EQ(f.guard.state(), GuardState::idle);
  // Recovery clears the history as well, so a later failure begins again with the shortest wait.
  EXPECT_EQ(f.guard.backoff(), 30000ms);
  EXPECT_EQ(f.guard.attempts(), 0u);
  EXPECT_FALSE(f.guard.reason());
  EXPECT_TRUE(f.sfu_running());
}

TEST(VoiceGuard, CompleteWhileLatchedRestartsAndAFailedRestartBacksOff) {
  GuardFixture f;
  f.admin.answer(incomplete);
  f.at(0ms);
  ASSERT_TRUE(std::holds_alternative<GuardStop>(f.at(8000ms)));
  f.admin.answer(complete);
  // Before the next attempt is due: confirmation restarts voice at once.
  EXPECT_EQ(f.at(10000ms), GuardOutcome(GuardRecovered{true}));
  EXPECT_TRUE(f.sfu_running());
  EXPECT_EQ(f.guard.state(), GuardState::idle);

  // A second latch at 20000 ms, now with a program path that does not exist, so the confirmation
  // leads to a failed start.
  f.admin.answer(incomplete);
  f.at(12000ms);
  ASSERT_TRUE(std::holds_alternative<GuardStop>(f.at(20000ms)));
  f.setup.livekit_exe = (f.dir / "missing").string();
  f.admin.answer(complete);
  EXPECT_EQ(f.at(22000ms), GuardOutcome(GuardStartFailed{"LiveKit program missing: " + (f.dir / "missing").string()}));
  EXPECT_EQ(f.guard.state(), GuardState::latched);
  EXPECT_EQ(f.guard.reason(), "reconcile start failed");
  EXPECT_EQ(f.guard.backoff(), 60000ms);
  // The failed start counts like an abandoned attempt: the wait doubles from 30 s to 60 s, and
  // 22000 + 60000 = 82000.
  EXPECT_EQ(f.guard.next_attempt_at(), f.t0 + 82000ms);
}

// While a stop is unconfirmed, each step is spent on repeating it, and the admin peer is not asked
// until it succeeds.
TEST(VoiceGuard, UnconfirmedStopsAreRetriedBeforeAnythingElse) {
  GuardFixture f;
  ASSERT_TRUE(f.voice.start(f.setup, f.dir / "data", std::nullopt));
  // Makes every kill fail, so the stop cannot be confirmed although the guard has decided on it.
  f.voice.livekit().set_seams({.kill = [](platform::Child&) {
    return std::expected<void, std::string>(std::unexpected(std::string("refused")));
  }});
  f.admin.answer(incomplete);
  f.at(0ms);
  const auto first = f.at(8000ms);
  ASSERT_TRUE(std::holds_alternative<GuardStopUnconfirmed>(first));
  const auto& unconfirmed = std::get<GuardStopUnconfirmed>(first);
  EXPECT_EQ(unconfirmed.retries, 0u);
  EXPECT_TRUE(unconfirmed.error.starts_with("SFU NOT confirmed stopped: LiveKit pid ")) << unconfirmed.error;
  const int polls = f.admin.requests();
  const auto second = f.at(10000ms);
  ASSERT_TRUE(std::holds_alternative<GuardStopUnconfirmed>(second));
  EXPECT_EQ(std::get<GuardStopUnconfirmed>(second).retries, 1u);
  // Empty seams replace the refusing kill, so the next retry can succeed.
  f.voice.set_seams({});
  EXPECT_EQ(f.at(12000ms), GuardOutcome(GuardStop{"stop confirmed on retry"}));
  EXPECT_EQ(f.admin.requests(), polls);  // no poll while a stop was pending
  EXPECT_FALSE(f.guard.pending_stop_retry());
  EXPECT_FALSE(f.sfu_running());
  EXPECT_EQ(f.at(14000ms), GuardOutcome(GuardNothing{}));
  EXPECT_EQ(f.admin.requests(), polls + 1);
}

// Covers the two ways into the latched state that do not come from a poll: a restored latch and a
// stop carried out by the caller.
TEST(VoiceGuard, ResetLatchedAndLatchAfterStop) {
  const auto now = std::chrono::steady_clock::now();
  VoiceGuard fresh;
  fresh.reset_latched(now, "restored latch");
  EXPECT_EQ(fresh.state(), GuardState::latched);
  EXPECT_EQ(fresh.reason(), "restored latch");
  EXPECT_EQ(fresh.next_attempt_at(), now + 30000ms);

  // A backoff grown to 120 s: two abandoned attempts.
  VoiceGuard grown;
  // Feeds observations to the decision directly, so no admin peer or process is needed. These two
  // steps, 8 s apart, produce the first latch.
  grown.decide(EnforcementObservation::incomplete, now);
  grown.decide(EnforcementObservation::incomplete, now + 8s);
  // The attempts fall due at 8 + 30 = 38 s and, after the first is given up at 53 s, at 53 + 60 =
  // 113 s. The second failure raises the wait to 120 s.
  for (auto attempt : {38s, 113s}) {
    ASSERT_TRUE(std::holds_alternative<DecideReconcile>(grown.decide(EnforcementObservation::incomplete, now + attempt)));
    ASSERT_TRUE(std::holds_alternative<DecideAbandon>(grown.decide(EnforcementObservation::incomplete, now + attempt + 15s)));
  }
  EXPECT_EQ(grown.backoff(), 120000ms);
  // Latching again keeps the grown wait instead of starting over: 500 s + 120 s = 620 s.
  grown.reset_latched(now + 500s, "restored latch");
  EXPECT_EQ(grown.next_attempt_at(), now + 620s);
  EXPECT_EQ(grown.backoff(), 120000ms);

  VoiceGuard caller;
  // An empty result means that the caller's stop was confirmed. With an error the guard remembers
  // the text and owes a retry.
  EXPECT_EQ(caller.latch_after_stop(now, "poisoned", {}), GuardOutcome(GuardStop{"poisoned"}));
  EXPECT_EQ(caller.latch_after_stop(now, "poisoned", std::unexpected(std::string("E"))),
            GuardOutcome(GuardStopUnconfirmed{"E", 0}));
  EXPECT_EQ(caller.pending_stop_retry(), "E");
}

// With a ceiling of 100 s the wait goes from 30 s to 60 s, then to 100 s instead of 120 s, and
// stays there. Attempts are still counted after that.
TEST(VoiceGuard, BackoffStopsAtItsCeiling) {
  ScopedEnv max("QUORVANE_VOICE_RECONCILE_MAX_BACKOFF_MS", "100000");
  const auto now = std::chrono::steady_clock::now();
  VoiceGuard g;
  g.decide(EnforcementObservation::incomplete, now);
  g.decide(EnforcementObservation::incomplete, now + 8s);
  auto t = now + 8s;
  std::vector<std::chrono::milliseconds> seen;
  for (int i = 0; i < 3; ++i) {
    // Taking the due time from the guard hits each attempt at its earliest instant, whatever the
    // current wait is.
    t = *g.next_attempt_at();
    ASSERT_TRUE(std::holds_alternative<DecideReconcile>(g.decide(EnforcementObservation::incomplete, t)));
    ASSERT_TRUE(std::holds_alternative<DecideAbandon>(g.decide(EnforcementObservation::incomplete, t + 15s)));
    seen.push_back(g.backoff());
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{60000ms, 100000ms, 100000ms}));
  EXPECT_EQ(g.attempts(), 3u);
}

}  // namespace
}  // namespace host_voice
