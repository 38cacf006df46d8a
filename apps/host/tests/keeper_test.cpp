/*
 * Runs keeper ticks against saved configurations and hand-set clocks to check crash recovery,
 * enforcement, scheduled restarts and fault reporting. A tick compares the current time with the
 * one stored by the tick before, so most schedule tests need a first tick that stores a time and a
 * second that crosses the slot. The server is mostly not running, which makes
 * scheduledRestartSkipped the sign that a restart was found due. The last tests call the restart
 * and the certificate note directly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <variant>

#include "fixture.hpp"
#include "host_core/certs.hpp"
#include "support/admin_peer.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::HostFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

bool server_running(HostState& st) {
  return std::holds_alternative<host_core::StatusRunning>(st.server.lock()->status());
}

TEST(Keeper, DoesNothingWithoutAConfiguration) {
  HostFixture f;
  support::AdminPeer admin;
  *f.state->voice_wanted.lock() = true;
  // Voice is wanted and the clock stands at 04:00, so work would be at hand if a configuration
  // existed. Even the time of the tick is not stored.
  f.at_local(4, 0, 0);
  keeper_tick(*f.app, f.keeper);
  keeper_tick(*f.app, f.keeper);
  EXPECT_TRUE(f.kinds().empty());
  EXPECT_FALSE(f.keeper.previous.has_value());
  EXPECT_EQ(admin.requests(), 0);
}

TEST(Keeper, EnforcementRunsWithoutTheServerProgram) {
  HostFixture f;
  support::AdminPeer admin;
  admin.answer(R"({"enforcementComplete":false})");
  auto c = f.config();
  // The path leads nowhere, as when the program has been moved. Enforcement must not depend on it,
  // since revocations still have to be confirmed.
  c.server_exe = (f.dir / "moved-away" / "quorvane-server").string();
  c.admin_port = admin.port();
  c.voice = host_voice::VoiceSetup::generate();
  f.save(c);
  *f.state->voice_wanted.lock() = true;
  keeper_tick(*f.app, f.keeper);
  EXPECT_EQ(admin.requests(), 1);
  EXPECT_THAT(f.kinds(), ElementsAre("voiceEnforcementIncomplete"));
  // Without a program there is no crash recovery and no maintenance.
  EXPECT_FALSE(f.keeper.previous.has_value());
}

// The same crash is played twice. At first the server was started directly and running is empty,
// so the tick leaves it down; with running set, the tick restarts it and notifies.
TEST(Keeper, CrashRecoveryOnlyWhileARunningConfigurationIsSet) {
  HostFixture f;
  const auto c = f.config();
  f.save(c);
  f.at_local(10, 0, 30);
  ASSERT_TRUE(f.state->server.lock()->start(c, *c.server_exe).has_value());
  const auto kill_child = [&] {
    const auto status = f.state->server.lock()->status();
    ASSERT_TRUE(std::holds_alternative<host_core::StatusRunning>(status));
    ::kill(static_cast<pid_t>(std::get<host_core::StatusRunning>(status).pid), SIGKILL);
    // The signal takes effect a little later. Without this wait the tick could still see a running
    // server and do nothing.
    ASSERT_TRUE(support::eventually([&] { return !server_running(*f.state); }));
  };
  kill_child();
  keeper_tick(*f.app, f.keeper);
  EXPECT_FALSE(server_running(*f.state));

  ASSERT_TRUE(f.state->server.lock()->start(c, *c.server_exe).has_value());
  *f.state->running.lock() = c;
  kill_child();
  keeper_tick(*f.app, f.keeper);
  EXPECT_TRUE(server_running(*f.state));
  EXPECT_THAT(f.shell.notifications(), ElementsAre(HeadlessShell::Notification{
                                           "Server recovered", "Your server crashed and was restarted automatically."}));
}

struct Tick {
  int h, m, s;
};
// kinds is the complete list of events expected after the ticks, so an empty list means that
// nothing was found due.
struct ScheduleCase {
  std::string name;
  std::string schedule;
  std::vector<Tick> ticks;
  std::vector<std::string> kinds;
};

// A slot is due when it lies between the previous tick and this one and the gap is short: 03:59:59
// to 04:00:01 crosses 04:00. From 03:50 to 04:10 it is crossed too, but too late, so it counts as
// missed. Times out of range never become due.
TEST(Keeper, ScheduledRestartDecisions) {
  const std::vector<ScheduleCase> cases{
      {"first tick only stores", "04:00", {{4, 0, 1}}, {}},
      {"crossing the slot is due", "04:00", {{3, 59, 59}, {4, 0, 1}}, {"scheduledRestartSkipped"}},
      {"once per day", "04:00", {{3, 59, 59}, {4, 0, 1}, {4, 0, 3}, {4, 0, 5}}, {"scheduledRestartSkipped"}},
      {"short form 4:5", " 4:5 ", {{4, 4, 59}, {4, 5, 3}}, {"scheduledRestartSkipped"}},
      {"slept through the slot", "04:00", {{3, 50, 0}, {4, 10, 0}, {4, 10, 2}}, {"scheduledRestartMissed"}},
      {"not a time", "24:00", {{23, 59, 58}, {0, 0, 2}}, {}},
      {"minute out of range", "12:60", {{12, 59, 58}, {13, 0, 3}}, {}},
      {"negative", "-1:00", {{0, 59, 58}, {1, 0, 3}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case matters, because the keeper remembers its previous tick and whether
    // today's restart was handled.
    HostFixture f;
    auto config = f.config();
    config.scheduled_restart = c.schedule;
    f.save(config);
    for (const auto& t : c.ticks) {
      f.at_local(t.h, t.m, t.s);
      keeper_tick(*f.app, f.keeper);
    }
    EXPECT_EQ(f.kinds(), c.kinds);
  }
}

TEST(Keeper, MissedRestartNamesTheGap) {
  HostFixture f;
  auto config = f.config();
  config.scheduled_restart = "04:00";
  f.save(config);
  f.at_local(3, 50, 0);
  keeper_tick(*f.app, f.keeper);
  f.at_local(4, 10, 0);
  keeper_tick(*f.app, f.keeper);
  // From 03:50:00 to 04:10:00 is 20 minutes, the 1200 s in the text.
  EXPECT_THAT(f.messages("scheduledRestartMissed"),
              ElementsAre("Scheduled maintenance restart (04:00) missed: 1200 s passed since the Host's last check "
                          "before that time (the computer slept, the Host stalled, or other maintenance was still "
                          "running); not restarting late."));
}

TEST(Keeper, BusySlotDefersTheRestartOnceAndSkipsTheMinute) {
  HostFixture f;
  auto config = f.config();
  config.scheduled_restart = "04:00";
  f.save(config);
  // A reference to the keeper's own slot, so the changes below are what the next tick sees.
  auto& slot = *f.keeper.scheduled_slot;
  slot.running = true;
  slot.current = maintenance::JobSlot::Current{"scheduled maintenance", std::chrono::steady_clock::now() - 5s};

  f.at_local(3, 59, 57);
  keeper_tick(*f.app, f.keeper);
  f.at_local(3, 59, 59);
  keeper_tick(*f.app, f.keeper);
  // The clock jumps from second 59 to second 3, past the first two seconds of the minute, so the
  // busy slot does not also log maintenanceSkipped.
  f.at_local(4, 0, 3);
  keeper_tick(*f.app, f.keeper);
  f.at_local(4, 0, 5);
  keeper_tick(*f.app, f.keeper);
  // The ticks at 04:00:03 and 04:00:05 both find the slot busy, yet the deferral is logged once.
  EXPECT_THAT(f.kinds(), ElementsAre("scheduledRestartDeferred"));
  EXPECT_THAT(f.messages("scheduledRestartDeferred"),
              ElementsAre(MatchesRegex("Scheduled maintenance restart is due but 'scheduled maintenance' is still "
                                       "running after [0-9]+ ms; retrying on every keeper iteration \\(not queued\\)\\.")));

  // The job ends: the restart runs at the next iteration, within the gap.
  slot.current.reset();
  slot.running = false;
  // The restart stayed due through the deferral. It now gets its turn and is logged as skipped
  // because no server is running.
  f.at_local(4, 0, 7);
  keeper_tick(*f.app, f.keeper);
  EXPECT_THAT(f.kinds(), ElementsAre("scheduledRestartDeferred", "scheduledRestartSkipped"));

  // A busy slot in the first two seconds of a minute skips that minute.
  slot.running = true;
  slot.current = maintenance::JobSlot::Current{"scheduled restart", std::chrono::steady_clock::now()};
  f.at_local(4, 1, 1);
  keeper_tick(*f.app, f.keeper);
  EXPECT_THAT(f.messages("maintenanceSkipped"),
              ElementsAre(MatchesRegex("'scheduled restart' still running after [0-9]+ ms; this minute's maintenance "
                                       "skipped \\(not queued\\)")));
}

TEST(Keeper, FaultsAreRecordedAndNotifiedOnce) {
  HostFixture f;
  f.save(f.config());
  // Poisons the running-configuration lock by unwinding past its guard. Nothing clears it, so both
  // ticks below fail.
  try {
    auto held = f.state->running.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  keeper_tick(*f.app, f.keeper);
  keeper_tick(*f.app, f.keeper);
  const std::string tail = " panicked; crash recovery and revocation enforcement did NOT run this tick: "
                           "running-configuration lock";
  // Every failed tick is logged with its number, while the user is told once, so a lasting fault
  // does not flood them with notifications.
  EXPECT_THAT(f.messages("keeperIterationPanicked"),
              ElementsAre("keeper iteration 1" + tail, "keeper iteration 2" + tail));
  EXPECT_THAT(f.shell.notifications(),
              ElementsAre(HeadlessShell::Notification{
                  "Host keeper fault",
                  "A background keeper iteration failed. Crash recovery and voice-revocation enforcement may be "
                  "impaired; check Logs."}));
}

TEST(Faults, NonStandardPayloadHasAFixedText) {
  std::string text;
  try {
    throw 42;
  } catch (...) {
    // The function takes no argument and has to work from the exception being handled, so it is
    // called inside the handler. An int has no message to show, hence the fixed text.
    text = current_fault_text();
  }
  EXPECT_EQ(text, "non-string panic payload");
}

// The four outcomes share one state and build on each other: the refusal needs the server left
// running by the successful restart, and the failure needs it running in order to stop it.
TEST(ScheduledRestart, SkippedDoneRefusedAndFailed) {
  HostFixture f;
  const auto c = f.config();
  f.state->run_scheduled_restart(c, *c.server_exe);
  EXPECT_THAT(f.messages("scheduledRestartSkipped"),
              ElementsAre("Scheduled maintenance restart skipped: the server is not running."));

  ASSERT_TRUE(f.state->server.lock()->start(c, *c.server_exe).has_value());
  f.state->run_scheduled_restart(c, *c.server_exe);
  EXPECT_THAT(f.messages("scheduledRestart"), ElementsAre("Scheduled maintenance restart."));
  // The direct start above did not set running; the restart did.
  EXPECT_EQ(*f.state->running.lock(), c);
  EXPECT_TRUE(f.shell.notifications().empty());

  auto invalid = c;
  // A blank name fails the checks made before the stop, so the old server and its configuration
  // stay in place.
  invalid.server_name = " ";
  f.state->run_scheduled_restart(invalid, *c.server_exe);
  ASSERT_EQ(f.messages("scheduledRestartRefused").size(), 1u);
  EXPECT_THAT(f.messages("scheduledRestartRefused")[0],
              HasSubstr("Scheduled maintenance restart refused before stopping; the server kept running: Restart "
                        "refused; the server keeps running as it is: Give the server a name."));
  EXPECT_TRUE(server_running(*f.state));
  EXPECT_EQ(*f.state->running.lock(), c);

  // The configuration is sound but the program is missing, which shows only after the server has
  // been stopped.
  const auto missing = f.dir / "gone" / "quorvane-server";
  f.state->run_scheduled_restart(c, missing);
  ASSERT_EQ(f.messages("scheduledRestartFailed").size(), 1u);
  EXPECT_THAT(f.messages("scheduledRestartFailed")[0],
              HasSubstr("Scheduled maintenance restart failed: Restart failed: the server was stopped and did not "
                        "start again: "));
  EXPECT_FALSE(server_running(*f.state));
  // With running empty the keeper will not treat the stopped server as a crash and start it again.
  EXPECT_FALSE(f.state->running.lock()->has_value());

  const auto notes = f.shell.notifications();
  // Being skipped or done is logged quietly; the refusal and the failure also notify.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "Scheduled restart refused; the server kept running");
  EXPECT_THAT(notes[0].body, HasSubstr("Give the server a name."));
  EXPECT_EQ(notes[1].title, "Scheduled restart failed");
}

// The note needs a sound configuration with a certificate and a server bound to this PC only. The
// test breaks one condition at a time and expects no note.
TEST(ScheduledRestart, CertificateNote) {
  support::TempDir dir("qv-note");
  host_core::HostConfig c = host_core::HostConfig::fresh("n", (dir / "data").string());
  c.port = 9000;
  EXPECT_FALSE(certificate_note(c, "start").has_value());
  c.tls = tls_probe::TlsSetup{(dir / "none.pem").string(), (dir / "none.key").string(), "my-pc.local"};
  // Files that do not pass the checks: the configuration is not sound, no note.
  EXPECT_FALSE(certificate_note(c, "start").has_value());

  const auto set = certs::create_set(dir / "ss", "my-pc.local", {}, false);
  ASSERT_TRUE(set.has_value()) << set.error();
  c.tls = set->tls;
  EXPECT_EQ(certificate_note(c, "restart"),
            "a certificate is configured (for my-pc.local), but the server is set to this PC only (127.0.0.1:9000) - "
            "where it cannot be used. The restart goes ahead as saved; the message at the top of the Host offers "
            "\"Make it visible on my network\" and \"Keep to this PC only\", or change \"Who can connect?\" under "
            "Server Profile (the certificate files stay).");
  // Once the server is open to the network the certificate can be used, so there is nothing to
  // note.
  c.bind_lan = true;
  EXPECT_FALSE(certificate_note(c, "start").has_value());
  c.bind_lan = false;
  // A blank certificate name makes the configuration unsound, which suppresses the note even
  // though the server is back on this PC only.
  c.tls->name = " ";
  EXPECT_FALSE(certificate_note(c, "start").has_value());
}

}  // namespace
}  // namespace host
