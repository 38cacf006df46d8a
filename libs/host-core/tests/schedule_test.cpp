/*
 * Table tests for two functions: one decides from two clock ticks whether a daily restart is due,
 * missed or not due, and the other lists which settings differ between a saved and a running
 * configuration. The restart cases pair local wall-clock seconds with a separate UTC gap, so the
 * moment crossed and the time elapsed can be varied independently. The configuration cases start
 * from one shared baseline, alter a copy and compare the full result, including its order. Most
 * are also checked with the arguments swapped, because the list must not depend on which side
 * changed.
 */
#include "host_core/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host_core/pending.hpp"

namespace host_core {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type, outside the anonymous one below. A failed comparison then prints entries such as
// Port/restart instead of raw bytes.
void PrintTo(const PendingChange& c, std::ostream* os) { *os << c.label << "/" << c.apply; }

namespace {

constexpr std::int64_t day0 = 20'000;  // a local day number
// Negative days work too: at(-1, 23, 0, 0) is -86400 + 82800 = -3600, one hour before local day 0.
constexpr std::int64_t at(std::int64_t day, int h, int m, int s) { return day * 86'400 + h * 3600 + m * 60 + s; }

// The window excludes the previous tick and includes the current one: 04:30:00 counts when it is
// the current tick, but not when it is the previous one, so consecutive ticks cannot both claim
// it.
TEST(ScheduledRestart, Table) {
  struct Row {
    const char* what;
    const char* schedule;
    std::int64_t prev_local;
    std::int64_t now_local;
    // Lateness is judged by this value, not by the local difference: 300 is still due, while 420
    // is missed and is reported back in the result.
    std::int64_t gap;  // utc seconds between the ticks
    bool done;
    // Compared with the day of the scheduled moment: day0 suppresses the restart, day0 - 1 does
    // not.
    std::int64_t done_day;
    RestartCheck expected;
  };
  // The day in a result belongs to the scheduled moment, so 23:59 noticed at 00:00:01 still yields
  // day0. The 25:00 row spans two whole local days with a gap of 2, so a valid time would have
  // been crossed and only rejecting the text gives not due. The row at -3600 needs the day rounded
  // down to -1; truncating division would give 0.
  const std::vector<Row> rows = {
      {"due", "04:30", at(day0, 4, 29, 59), at(day0, 4, 30, 1), 2, false, 0, RestartDue{day0}},
      {"exactly on the moment", "04:30", at(day0, 4, 29, 59), at(day0, 4, 30, 0), 1, false, 0, RestartDue{day0}},
      {"tick after the moment", "04:30", at(day0, 4, 30, 0), at(day0, 4, 30, 2), 2, false, 0, RestartNotDue{}},
      {"missed", "04:30", at(day0, 4, 29, 0), at(day0, 4, 36, 0), 420, false, 0, RestartMissed{day0, 420}},
      {"gap at the limit is due", "04:30", at(day0, 4, 29, 0), at(day0, 4, 34, 0), 300, false, 0, RestartDue{day0}},
      {"midnight crossing", "23:59", at(day0, 23, 58, 59), at(day0 + 1, 0, 0, 1), 2, false, 0, RestartDue{day0}},
      {"done that day", "04:30", at(day0, 4, 29, 59), at(day0, 4, 30, 1), 2, true, day0, RestartNotDue{}},
      {"done the day before", "04:30", at(day0, 4, 29, 59), at(day0, 4, 30, 1), 2, true, day0 - 1, RestartDue{day0}},
      {"empty", "", at(day0, 4, 29, 59), at(day0, 4, 30, 1), 2, false, 0, RestartNotDue{}},
      {"25:00", "25:00", at(day0, 0, 0, 0), at(day0 + 2, 0, 0, 0), 2, false, 0, RestartNotDue{}},
      {"seconds given", "4:30:00", at(day0, 4, 29, 59), at(day0, 4, 30, 1), 2, false, 0, RestartNotDue{}},
      {"clock set back", "04:30", at(day0, 4, 30, 1), at(day0, 4, 29, 59), -2, false, 0, RestartNotDue{}},
      {"same second", "04:30", at(day0, 4, 30, 0), at(day0, 4, 30, 0), 0, false, 0, RestartNotDue{}},
      {"before 1970 local", "23:00", at(-1, 22, 59, 0), at(-1, 23, 0, 0), 60, false, 0, RestartDue{-1}},
  };
  for (const auto& r : rows) {
    const RestartTick prev{r.prev_local, 1'000'000};
    // Only the difference between the two UTC values matters here; the base of 1'000'000 is
    // arbitrary.
    const RestartTick now{r.now_local, 1'000'000 + r.gap};
    EXPECT_EQ(scheduled_restart_due(r.schedule, prev, now, r.done, r.done_day, restart_max_gap_secs), r.expected)
        << r.what;
  }
  // A gap that overflows saturates instead of wrapping round to a small one.
  const auto huge = scheduled_restart_due("04:30", {at(day0, 4, 29, 0), INT64_MIN}, {at(day0, 4, 31, 0), INT64_MAX},
                                          false, 0, restart_max_gap_secs);
  // The local times are two minutes apart, so only the UTC gap can make this missed. Wrapped
  // 64-bit subtraction would give -1 rather than a huge gap.
  EXPECT_EQ(huge, RestartCheck(RestartMissed{day0, INT64_MAX}));
}

// The admin port stays unset, so it is derived as 8787 + 1 = 8788, which several cases below rely
// on. Voice must be assigned before its key is set through the arrow.
HostConfig running_config() {
  HostConfig c;
  c.server_name = "A";
  c.port = 8787;
  c.data_dir = "C:\\Data\\Q";
  c.registration = RegistrationInvite{"abc"};
  c.voice = host_voice::VoiceSetup{};
  c.voice->api_key = "k";
  return c;
}

TEST(PendingChanges, SingleChangesTable) {
  struct Row {
    const char* what;
    std::function<void(HostConfig&)> change;
    std::vector<PendingChange> expected;
  };
  const PendingChange voice{"Voice configuration", "restart"};
  // Paths are compared after evening out slash style, repeated and trailing slashes and inner
  // dots, but letter case still counts. Names are compared exactly, including trailing spaces.
  const std::vector<Row> rows = {
      {"nothing", [](HostConfig&) {}, {}},
      {"host-only fields", [](HostConfig& c) {
         c.backups.keep_last = 1;
         c.scheduled_restart = "04:30";
         c.auto_restart = false;
         c.start_on_launch = true;
         c.voice_start_on_launch = true;
         c.open_after_start = false;
       }, {}},
      {"name and port, admin port kept", [](HostConfig& c) {
         c.server_name = "B";
         c.port = 9000;
         // Pins the admin channel to the 8788 that the running side derives from its own port, so
         // moving the port to 9000 adds no admin entry.
         c.admin_port = 8788;
       }, {{"Server name", "live"}, {"Port", "restart"}}},
      // Without an "adminPort" the admin channel follows the port.
      {"port alone", [](HostConfig& c) { c.port = 9000; }, {{"Port", "restart"}, {"Admin channel", "restart"}}},
      {"trailing space in the name", [](HostConfig& c) { c.server_name = "A "; }, {{"Server name", "live"}}},
      {"name case", [](HostConfig& c) { c.server_name = "a"; }, {{"Server name", "live"}}},
      {"closed", [](HostConfig& c) { c.registration = RegistrationClosed{}; }, {{"Registration / invite code", "live"}}},
      {"invite code", [](HostConfig& c) { c.registration = RegistrationInvite{"abd"}; },
       {{"Registration / invite code", "live"}}},
      {"same path other slashes", [](HostConfig& c) { c.data_dir = "C:/Data//Q/"; }, {}},
      {"inner dot", [](HostConfig& c) { c.data_dir = "C:\\Data\\.\\Q"; }, {}},
      {"path case", [](HostConfig& c) { c.data_dir = "C:\\data\\Q"; }, {{"Data folder", "restart"}}},
      {"tls added", [](HostConfig& c) { c.tls = tls_probe::TlsSetup{"c", "k", "a.b"}; },
       {{"Secure sharing (certificate)", "restart"}}},
      {"program path only", [](HostConfig& c) { c.voice->livekit_exe = "/lk"; }, {}},
      {"media address only", [](HostConfig& c) { c.voice->media_address = host_voice::MediaAddress::public_; }, {}},
      {"voice port", [](HostConfig& c) { c.voice->ws_port = 1; }, {voice}},
      {"TURN switch and voiceEnv", [](HostConfig& c) {
         // Two voice-related differences still collapse into a single entry.
         c.voice->turn_enabled = true;
         c.voice_env = {{"A", "1"}};
       }, {voice}},
      {"voice removed", [](HostConfig& c) { c.voice.reset(); }, {voice}},
      {"voiceEnv added", [](HostConfig& c) { c.voice_env = {{"A", "1"}}; }, {voice}},
      {"admin port equal to port+1", [](HostConfig& c) { c.admin_port = 8788; }, {}},
      {"admin port 9000", [](HostConfig& c) { c.admin_port = 9000; }, {{"Admin channel", "restart"}}},
      {"member limit", [](HostConfig& c) { c.max_users = 5; }, {{"Member limit", "restart"}}},
      {"server program", [](HostConfig& c) { c.server_exe = "/q"; }, {{"Server program", "restart"}}},
      {"visibility", [](HostConfig& c) { c.bind_lan = true; }, {{"Network visibility", "restart"}}},
  };
  for (const auto& r : rows) {
    const auto running = running_config();
    auto saved = running;
    r.change(saved);
    EXPECT_EQ(pending_changes(saved, running), r.expected) << r.what;
    // Swapping also covers the opposite direction, such as voice being added rather than removed.
    EXPECT_EQ(pending_changes(running, saved), r.expected) << r.what << " (swapped)";
  }
}

TEST(PendingChanges, ReorderedPairsAndTheNoAdminEquivalence) {
  auto a = running_config();
  auto b = a;
  a.voice_env = {{"A", "1"}, {"B", "2"}};
  // Same pairs in another order count as a change, so the comparison is by sequence and not by
  // key.
  b.voice_env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(pending_changes(a, b), (std::vector<PendingChange>{{"Voice configuration", "restart"}}));

  a = running_config();
  b = a;
  a.admin_port = 0;
  // The derived admin port would be 65536, beyond the valid range, so this side has no admin
  // channel. That equals the explicit 0 on the other side, leaving only the port entry.
  b.port = 65535;
  EXPECT_EQ(pending_changes(a, b), (std::vector<PendingChange>{{"Port", "restart"}}));
}

// Changes everything reportable at once to fix the order of the entries, which the single-change
// cases can hardly show.
TEST(PendingChanges, EveryRowInOrder) {
  const auto running = running_config();
  HostConfig saved = running;
  saved.server_name = "B";
  saved.port = 9000;
  saved.bind_lan = true;
  saved.tls = tls_probe::TlsSetup{"c", "k", "a.b"};
  saved.data_dir = "/elsewhere";
  saved.max_users = 3;
  saved.registration = RegistrationOpen{};
  saved.voice.reset();
  saved.server_exe = "/q";
  // Zero switches the admin channel off, which differs from the running side's derived 8788.
  saved.admin_port = 0;
  const auto changes = pending_changes(saved, running);
  std::vector<std::string> labels;
  for (const auto& c : changes) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Server name", "Port", "Network visibility", "Secure sharing (certificate)",
                                              "Data folder", "Member limit", "Registration / invite code",
                                              "Voice configuration", "Server program", "Admin channel"}));
  EXPECT_EQ(pending_changes(running, saved), changes);
  // Index 1 is the port entry by the order checked above; the text also fixes the key order, label
  // before apply.
  EXPECT_EQ(wire::write_text(changes[1]), R"({"label":"Port","apply":"restart"})");
}

}  // namespace
}  // namespace host_core
