/*
 * Checks the background jobs that back up and recover a server: the slot that lets one job run at
 * a time, the rule for when a backup is due, and what the jobs record. The slot tests go through
 * the spawn functions and wait for the job's thread, while the others call the rule or a job
 * directly and look at the result once it returns. TestContext joins them: it holds a real
 * ServerProcess, whose event log the tests read, and replaces notices, restarts and the clock with
 * values a test can inspect or set.
 */
#include "host_core/maintenance.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "host_core/backups.hpp"
#include "host_core/server_process.hpp"
#include "other_volume.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_backup.hpp"

namespace maintenance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host_core::HostConfig;

using support::eventually;

// The shell's side, with a recording notifier and chosen local times.
class TestContext : public KeeperContext {
 public:
  host_core::ServerProcess server;
  std::mutex server_mu;
  std::atomic<std::uint32_t> counter{0};
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> restarts;
  LocalTime local{12, 0};
  // While empty, now_ms() gives the real time; once set, time stands still until a test moves it.
  std::optional<std::uint64_t> fixed_now;
  // Called with server_mu held, just before the job's own function, so a test can read state at
  // that moment or throw from inside the job. It must not call with_server() itself, as server_mu
  // is not recursive.
  std::function<void()> inside_server;

  // The jobs write to the same log as the server, so a test sees both kinds of event in one
  // sequence.
  const host_core::EventLog& events() override { return server.events(); }
  void notify(std::string_view title, std::string_view body) override { notes.emplace_back(title, body); }
  std::atomic<std::uint32_t>& backups_in_progress() override { return counter; }
  void with_server(const std::function<void(host_core::ServerProcess&)>& fn) override {
    std::lock_guard lock(server_mu);
    if (inside_server) inside_server();
    fn(server);
  }
  void run_scheduled_restart(const HostConfig&, const fs::path& program) override { restarts.push_back(program); }
  LocalTime local_time() override { return local; }
  std::uint64_t now_ms() override { return fixed_now ? *fixed_now : host_core::now_ms(); }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : server.events().snapshot()) out.push_back(e.kind);
    return out;
  }
  // Needs at least one event in the log, since back() on an empty list is undefined.
  std::string last_message() const { return server.events().snapshot().back().message; }
};

HostConfig config_in(const support::TempDir& dir) {
  auto c = HostConfig::fresh("Keeper", (dir / "data").string());
  c.registration = host_core::RegistrationOpen{};
  c.port = support::free_port();
  c.admin_port = support::free_port();
  // With no backup yet, "hourly" is due at any local time, so a first run makes one without regard
  // to the clock; the limit of 0 below keeps the low-disk guard out of the way unless a test
  // raises it.
  c.backups.schedule = "hourly";
  c.backups.min_free_mb = 0;
  return c;
}

TEST(SingleFlight, BusyWithNameAndAgeThenFreeAgain) {
  auto slot = std::make_shared<JobSlot>();
  std::promise<void> release;
  // A shared future can be copied along with the job, whereas capturing a plain one would make the
  // lambda move-only. The job stays blocked on it, which keeps the slot taken while the second
  // spawn is tried.
  auto gate = release.get_future().share();
  std::atomic<bool> ran{false};
  auto first = spawn_single_flight(slot, "scheduled maintenance", [gate, &ran] { gate.wait(); ran = true; }, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SpawnOutcome(Started{}));
  // Being refused for a busy slot is a successful result holding Busy, not an error. It names the
  // job that has the slot, not the one asking for it.
  auto second = spawn_single_flight(slot, "crash recovery", [] { FAIL() << "must not run"; }, {});
  ASSERT_TRUE(second);
  const auto* busy = std::get_if<Busy>(&*second);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->name, "scheduled maintenance");
  release.set_value();
  // The job ends on its own thread, so the slot is polled. Waiting here also keeps the local
  // variable ran alive until the job has written to it.
  EXPECT_TRUE(eventually([&] { return !slot->running.load(); }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(slot->current.has_value());
  EXPECT_EQ(spawn_single_flight(slot, "again", [] {}, {}).value(), SpawnOutcome(Started{}));
  EXPECT_TRUE(eventually([&] { return !slot->running.load(); }));

  // A thread that cannot be made frees the slot.
  const ThreadStarter failing = [](std::function<void()>) {
    // The same kind of exception std::thread throws when the system has no thread to give.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto refused = spawn_single_flight(slot, "crash recovery", [] {}, {}, failing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not start the crash recovery job: ")) << refused.error();
  EXPECT_FALSE(slot->running.load());
  EXPECT_FALSE(slot->current.has_value());
}

TEST(SingleFlight, AThrowingJobIsRecordedAndFreesItsSlot) {
  support::TempDir dir;
  auto ctx = std::make_shared<TestContext>();
  auto slot = std::make_shared<JobSlot>();
  // The exception rises out of with_server(), in the middle of the job and on the job's thread,
  // where it would end the whole process if nothing caught it.
  ctx->inside_server = [] { throw std::runtime_error("lock poisoned"); };
  ASSERT_TRUE(spawn_crash_recovery(slot, ctx, config_in(dir), dir / "server"));
  EXPECT_TRUE(eventually([&] { return !ctx->kinds().empty(); }));
  EXPECT_EQ(ctx->kinds(), std::vector<std::string>{"recoveryPanicked"});
  EXPECT_EQ(ctx->last_message(), "crash recovery panicked (keeper unaffected): lock poisoned");
  EXPECT_FALSE(slot->running.load());

  // An int is not a std::exception and has no what() to quote, so the event carries fixed words in
  // place of a message.
  ctx->inside_server = [] { throw 7; };
  ScheduledJob job{.check_backups = true, .config = config_in(dir), .program = dir / "server", .low_disk = {}};
  ASSERT_TRUE(spawn_scheduled_job(slot, ctx, job));
  EXPECT_TRUE(eventually([&] { return ctx->kinds().size() == 2; }));
  EXPECT_EQ(ctx->kinds().back(), "maintenancePanicked");
  EXPECT_EQ(ctx->last_message(), "scheduled maintenance job panicked (keeper unaffected): non-string panic payload");
  EXPECT_TRUE(eventually([&] { return !slot->running.load(); }));
  // A count left raised by the throw would make later crash recoveries stand aside, as they do
  // while it is above zero.
  EXPECT_EQ(ctx->counter.load(), 0u);
}

TEST(Maintenance, BackupDueRule) {
  constexpr std::uint64_t h = 3'600'000;
  // Large enough that the oldest age below, 30 * 24 = 720 hours, can be subtracted from it without
  // going below zero.
  const std::uint64_t now = 1'000 * h;
  struct Case {
    std::string schedule;
    // Empty when there is no backup at all, which makes one due as soon as the schedule's hour and
    // day allow.
    std::optional<std::uint64_t> newest_age;
    LocalTime local;
    bool due;
  };
  // Here the hour is 3 and weekday 0 is Monday. Daily needs the hour reached and an age of 20
  // hours or more: 21 hours passes at 03:00, 19 does not. Weekly needs the right day, the hour
  // reached and an age of six full days, and one millisecond less fails. Hourly looks at the age
  // alone. Any other text, "Daily" with a capital included, is never due.
  const std::vector<Case> cases{
      {"daily", 21 * h, {2, 0}, false},  // 02:59 is before the hour
      {"daily", 21 * h, {3, 0}, true},
      {"daily", 19 * h, {3, 0}, false},  // made at 08:00 the day before: due at 04:00
      {"daily", 20 * h, {4, 0}, true},
      {"daily", std::nullopt, {3, 0}, true},
      {"daily", std::nullopt, {2, 0}, false},
      {"weekly", 6 * 24 * h, {3, 0}, true},
      {"weekly", 6 * 24 * h - 1, {3, 0}, false},
      {"weekly", 30 * 24 * h, {3, 1}, false},  // Tuesday
      {"weekly", std::nullopt, {23, 0}, true},
      {"hourly", h - 1, {0, 4}, false},
      {"hourly", h, {0, 4}, true},
      {"hourly", std::nullopt, {17, 6}, true},
      {"", std::nullopt, {12, 0}, false},
      {"off", std::nullopt, {12, 0}, false},
      {"Daily", std::nullopt, {12, 0}, false},
  };
  for (const auto& c : cases) {
    host_core::BackupSettings s;
    s.schedule = c.schedule;
    s.hour = 3;
    s.weekday = 0;
    const auto newest = c.newest_age ? std::optional<std::uint64_t>(now - *c.newest_age) : std::nullopt;
    EXPECT_EQ(backup_due(s, newest, now, c.local), c.due)
        << c.schedule << " age " << (c.newest_age ? *c.newest_age : 0) << " at " << int(c.local.hour);
  }
  // A newest backup from the future counts as age 0.
  host_core::BackupSettings hourly;
  hourly.schedule = "hourly";
  // A plain unsigned now - newest would wrap round to an enormous age and make the backup due.
  EXPECT_FALSE(backup_due(hourly, now + h, now, {}));
}

TEST(Maintenance, OfflineBackupPruneAndLowDiskEpisodes) {
  support::TempDir dir;
  TestContext ctx;
  auto config = config_in(dir);
  // Two backups are put in place first, so the one the job makes is the third and exactly one has
  // to go.
  config.backups.keep_last = 2;
  for (const char* id : {"host-backup-1", "host-backup-2"}) {
    support::put_server_files(fs::path(config.data_dir) / "backups" / id);
    support::list_as_whole(fs::path(config.data_dir) / "backups" / id);
  }
  support::put_server_files(config.data_dir);
  std::ofstream(fs::path(config.data_dir) / "file.txt") << "data";
  ScheduledJob job{.run_restart = true, .check_backups = true, .config = config, .program = dir / "server",
                   .low_disk = std::make_shared<std::atomic<bool>>(false)};

  // The counter is held while the stopped server's data is copied.
  std::uint32_t seen_counter = 0;
  // Reads the counter from inside the server lock, as it is back at zero by the time the job
  // returns.
  ctx.inside_server = [&] { seen_counter = ctx.counter.load(); };
  run_scheduled_job(ctx, job);
  EXPECT_EQ(seen_counter, 1u);
  EXPECT_EQ(ctx.counter.load(), 0u);
  EXPECT_EQ(ctx.restarts, std::vector<std::string>{dir / "server"});
  EXPECT_EQ(ctx.kinds(), (std::vector<std::string>{"backupAuto", "backupPrune"}));
  const auto listed = host_core::list_backups(config.data_dir);
  ASSERT_EQ(listed.size(), 2u);
  // The new backup comes first in the list, so index 0 is the one the event names.
  EXPECT_EQ(ctx.server.events().snapshot()[0].message, "Scheduled backup created: " + listed[0].id);
  EXPECT_EQ(ctx.last_message(), "Pruned 1 old backup(s).");
  // Not due again within the hour.
  run_scheduled_job(ctx, job);
  // The restart flag is still set, but the backup is only moments old, so neither a backup nor a
  // prune is added.
  EXPECT_EQ(ctx.kinds().size(), 2u);

  // Low disk: one notice per episode.
  ctx.fixed_now = host_core::now_ms() + 2 * 3'600'000;
  job.run_restart = false;
  // In bytes this is 2^70, more than 64 bits can hold. No disk meets it, and a guard that
  // multiplied it out would wrap to 0 and let the backup through.
  job.config.backups.min_free_mb = std::uint64_t{1} << 50;
  run_scheduled_job(ctx, job);
  run_scheduled_job(ctx, job);
  // Both runs were due and short of space. The flag shared through job.low_disk carries over from
  // the first, which silences the second.
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0], (std::pair<std::string, std::string>{"Backup skipped — disk space low",
                                                               "Free some space or lower the backup retention in "
                                                               "Backups."}));
  job.config.backups.min_free_mb = 0;
  run_scheduled_job(ctx, job);
  // A run that finds enough space ends the episode, so the next shortage is announced afresh.
  EXPECT_FALSE(job.low_disk->load());
  EXPECT_EQ(ctx.kinds(), (std::vector<std::string>{"backupAuto", "backupPrune", "backupAuto", "backupPrune"}));
  job.config.backups.min_free_mb = std::uint64_t{1} << 50;
  // Moves past the backup just made; otherwise none would be due and the guard would have nothing
  // to report.
  ctx.fixed_now = *ctx.fixed_now + 2 * 3'600'000;
  run_scheduled_job(ctx, job);
  EXPECT_EQ(ctx.notes.size(), 2u);
}

// The low-disk guard measures the disk the backups are written to: a limit
// between the data folder's free space and that of the disk "backups" links
// to is kept to or passed by that disk's.
TEST(Maintenance, TheLowDiskGuardMeasuresWhereTheBackupsAreWritten) {
  support::TempDir dir;
  auto config = config_in(dir);
  const fs::path data = config.data_dir;
  fs::create_directories(data);
  auto found = host_core::test_volume::other_volume(data);
  if (auto* why = std::get_if<std::string>(&found)) GTEST_SKIP() << *why;
  const auto& vol = std::get<host_core::test_volume::OtherVolume>(found);
  fs::create_symlink(vol.dir->path(), data / "backups");
  support::put_server_files(data);
  std::ofstream(data / "file.txt") << "data";
  // Turns bytes into the setting's MiB. With 100 GiB free beside the data and 4 GiB on the other
  // disk, the limit is 52 GiB, or 53248: the backup must be skipped, though the data folder's own
  // disk would pass. The two figures differ by at least 1 GiB, so small changes in free space do
  // not alter the outcome.
  config.backups.min_free_mb = vol.between() / 1'048'576;
  TestContext ctx;
  ScheduledJob job{.check_backups = true, .config = config, .program = dir / "server",
                   .low_disk = std::make_shared<std::atomic<bool>>(false)};
  run_scheduled_job(ctx, job);
  const auto listed = host_core::list_backups(data);
  // Which disk has more room depends on the machine, so both outcomes are covered.
  if (vol.there < vol.here) {
    ASSERT_EQ(ctx.notes.size(), 1u);
    EXPECT_EQ(ctx.notes[0].first, "Backup skipped — disk space low");
    EXPECT_TRUE(listed.empty());
  } else {
    EXPECT_TRUE(ctx.notes.empty());
    EXPECT_EQ(ctx.kinds(), std::vector<std::string>{"backupAuto"});
    ASSERT_EQ(listed.size(), 1u);
    // Looks on the other disk itself, to show that the backup went through the link.
    EXPECT_TRUE(fs::is_directory(vol.dir->path() / listed[0].id));
  }
}

TEST(Maintenance, OnlineBackupWhileTheServerRunsAndNoAdminChannel) {
  support::TempDir dir;
  TestContext ctx;
  auto config = config_in(dir);
  ASSERT_TRUE(ctx.server.start(config, QV_SERVER_BIN));
  ScheduledJob job{.check_backups = true, .config = config, .program = QV_SERVER_BIN,
                   .low_disk = std::make_shared<std::atomic<bool>>(false)};
  run_scheduled_job(ctx, job);
  // Only the last event is compared, as the running server may have logged its own before it.
  EXPECT_EQ(ctx.kinds().back(), "backupAuto");
  const auto listed = host_core::list_backups(config.data_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(ctx.last_message(), "Scheduled backup created: " + listed[0].id);
  EXPECT_EQ(ctx.counter.load(), 0u);

  // Changes the job's copy of the settings alone. The server keeps running, so the offline copy is
  // no way out and the job has to report a failure.
  job.config.admin_port = 0;
  ctx.fixed_now = host_core::now_ms() + 2 * 3'600'000;
  run_scheduled_job(ctx, job);
  EXPECT_EQ(ctx.kinds().back(), "backupFailed");
  EXPECT_EQ(ctx.last_message(), "Scheduled backup failed: no admin channel");
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0], (std::pair<std::string, std::string>{"Backup failed", "no admin channel"}));
  ASSERT_TRUE(ctx.server.stop());
}

TEST(Maintenance, CrashRecoveryWaitsForAnOfflineCopy) {
  support::TempDir dir;
  TestContext ctx;
  const auto config = config_in(dir);
  ASSERT_TRUE(ctx.server.start(config, QV_SERVER_BIN));
  const auto status = ctx.server.status();
  ::kill(static_cast<pid_t>(std::get<host_core::StatusRunning>(status).pid), SIGKILL);
  // Recovery is tried only after the killed process is no longer reported as running; the signal
  // takes effect some time after kill() returns.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ctx.server_mu);
    return !std::holds_alternative<host_core::StatusRunning>(ctx.server.status());
  }));
  // Stands for an offline copy in progress. Starting the server now would change files while they
  // are being copied, so recovery leaves "exited" as the last event and sends no notice.
  ctx.counter = 1;
  run_crash_recovery(ctx, config, QV_SERVER_BIN);
  EXPECT_EQ(ctx.kinds().back(), "exited");
  EXPECT_TRUE(ctx.notes.empty());
  // The same call goes through once the count is back at zero, so the earlier one gave way without
  // using up the recovery.
  ctx.counter = 0;
  run_crash_recovery(ctx, config, QV_SERVER_BIN);
  EXPECT_EQ(ctx.kinds().back(), "recovered");
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0], (std::pair<std::string, std::string>{"Server recovered",
                                                               "Your server crashed and was restarted automatically."}));
  // Recovery started a new process, which has to be stopped before the data folder is removed.
  ASSERT_TRUE(ctx.server.stop());
}

}  // namespace
}  // namespace maintenance
