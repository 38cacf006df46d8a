/*
 * Runs crash recovery, scheduled restarts and automatic backups as background jobs, at most one at
 * a time per slot. The spawn functions wrap a job and pass it to spawn_single_flight, which claims
 * the slot, starts the thread and frees the slot when the job ends. Jobs reach the server, event
 * log and notifications through KeeperContext. Its backup counter links them: a scheduled job
 * raises it, and crash recovery does nothing while it is above zero.
 */
#include "host_core/maintenance.hpp"

#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host_core/admin_client.hpp"
#include "host_core/backups.hpp"
#include "host_core/server_process.hpp"

namespace maintenance {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t hour_ms = 3'600'000;
// Less than a full day, so a backup taken at 03:10 does not delay the next one: at 03:00 the
// following day it is 23 h 50 min old, which is enough.
constexpr std::uint64_t daily_age_ms = 72'000'000;    // 20 hours
constexpr std::uint64_t weekly_age_ms = 518'400'000;  // 6 days

void release(JobSlot& slot) {
  {
    std::lock_guard lock(slot.mu);
    // Cleared before running turns false. In the other order a new job could claim the slot, write
    // its own entry and have it erased here.
    slot.current.reset();
  }
  slot.running.store(false);
}

// Lowers the backup-in-progress counter once, when the job still holds it.
class CounterHold {
 public:
  explicit CounterHold(std::atomic<std::uint32_t>& counter) : counter_(&counter) { counter_->fetch_add(1); }
  ~CounterHold() { release(); }
  CounterHold(const CounterHold&) = delete;
  CounterHold& operator=(const CounterHold&) = delete;
  void release() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
    // Null marks the hold as given up, so the destructor subtracts nothing after an early release.
    counter_ = nullptr;
  }

 private:
  std::atomic<std::uint32_t>* counter_;
};

}  // namespace

std::expected<SpawnOutcome, std::string> spawn_single_flight(const std::shared_ptr<JobSlot>& slot, std::string name,
                                                             std::function<void()> job,
                                                             std::function<void(const std::string&)> on_panic,
                                                             const ThreadStarter& start_thread) {
  bool expected = false;
  // Check and claim are one atomic step, so of two callers arriving together just one gets the
  // slot.
  if (!slot->running.compare_exchange_strong(expected, true)) {
    std::lock_guard lock(slot->mu);
    const auto now = std::chrono::steady_clock::now();
    // The slot can be claimed while current is still empty, or already emptied but not yet free; a
    // caller in that gap gets "?" and an age of 0.
    const std::string holder = slot->current ? slot->current->name : "?";
    const auto started = slot->current ? slot->current->started : now;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    return Busy{holder, static_cast<std::uint64_t>(age < 0 ? 0 : age)};
  }
  {
    std::lock_guard lock(slot->mu);
    slot->current = JobSlot::Current{name, std::chrono::steady_clock::now()};
  }
  // The thread is detached and may outlive this call, so the body owns what it uses, including a
  // share of the slot.
  auto body = [slot, job = std::move(job), on_panic = std::move(on_panic)] {
    std::optional<std::string> panic;
    try {
      job();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "non-string panic payload";
    }
    // Freed before the failure is reported, so a slow on_panic does not block the next job. No
    // exception may leave this body, since that would end the whole process.
    release(*slot);
    if (panic && on_panic) {
      try {
        on_panic(*panic);
      } catch (...) {
      }
    }
  };
  try {
    if (start_thread)
      start_thread(std::move(body));
    else
      std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    // The body never ran, so nothing else would free the slot and later calls would keep getting
    // Busy.
    release(*slot);
    return std::unexpected(fmt::format("could not start the {} job: {}", name, e.what()));
  }
  return Started{};
}

LocalTime local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_wday counts from Sunday as 0; the shift makes Monday 0 and Sunday 6, as (0 + 6) % 7 = 6.
  return {static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>((tm.tm_wday + 6) % 7)};
}

// The hour is a lower bound, not an exact match: with hour 3, a host first checked at 14:00 still
// makes that day's backup. Weekly also needs the matching weekday, and an unknown schedule is
// never due.
bool backup_due(const host_core::BackupSettings& settings, std::optional<std::uint64_t> newest_at_ms,
                std::uint64_t now_ms, LocalTime local) {
  // A newest backup dated in the future, as after the clock is set back, counts as age 0 instead
  // of wrapping to a huge unsigned value.
  const std::uint64_t age = newest_at_ms && now_ms > *newest_at_ms ? now_ms - *newest_at_ms : 0;
  const auto old_enough = [&](std::uint64_t limit) { return !newest_at_ms || age >= limit; };
  if (settings.schedule == "hourly") return old_enough(hour_ms);
  if (settings.schedule == "daily") return local.hour >= settings.hour && old_enough(daily_age_ms);
  if (settings.schedule == "weekly")
    return local.weekday == settings.weekday && local.hour >= settings.hour && old_enough(weekly_age_ms);
  return false;
}

void run_crash_recovery(KeeperContext& ctx, const host_core::HostConfig& config, const std::filesystem::path& program) {
  // Never restart a server under an offline copy of its data.
  if (ctx.backups_in_progress().load() != 0) return;
  host_core::SupervisionOutcome outcome = host_core::SupervisionNothing{};
  ctx.with_server([&](host_core::ServerProcess& server) { outcome = server.supervise(config, program, {}); });
  if (std::holds_alternative<host_core::SupervisionRecovered>(outcome)) {
    ctx.notify("Server recovered", "Your server crashed and was restarted automatically.");
  } else if (const auto* loop = std::get_if<host_core::SupervisionCrashLoop>(&outcome)) {
    ctx.notify("Server crash loop",
               fmt::format("The server crashed {} times in a row — automatic restart is paused. Check Logs, then start "
                           "it manually.",
                           loop->restarts));
  } else if (const auto* failed = std::get_if<host_core::SupervisionFailed>(&outcome)) {
    ctx.notify("Automatic restart failed", failed->error);
  }
}

void run_scheduled_job(KeeperContext& ctx, const ScheduledJob& job) {
  if (job.run_restart) ctx.run_scheduled_restart(job.config, job.program);
  if (!job.check_backups) return;

  // Raised before the status is read, so a recovery that starts after this point cannot restart a
  // stopped server during its offline copy.
  CounterHold hold(ctx.backups_in_progress());
  bool running = false;
  ctx.with_server([&](host_core::ServerProcess& server) {
    running = std::holds_alternative<host_core::StatusRunning>(server.status());
  });
  // A running server is backed up through its admin port, so recovery need not wait. For a stopped
  // one the hold lasts until this function returns, by whichever path.
  if (running) hold.release();

  const std::filesystem::path data_dir = job.config.data_dir;
  const auto backups = host_core::list_backups(data_dir);
  const auto newest = backups.empty() ? std::nullopt : std::optional<std::uint64_t>(backups.front().at_ms);
  if (!backup_due(job.config.backups, newest, ctx.now_ms(), ctx.local_time())) return;

  // If the free space cannot be read, the backup goes ahead.
  if (const auto free = host_core::backups_free_space(data_dir);
      free && *free / 1'048'576 < job.config.backups.min_free_mb) {
    // exchange returns the old flag, so a run of low-disk checks notifies once, until a check that
    // passes clears it.
    if (!job.low_disk->exchange(true))
      ctx.notify("Backup skipped — disk space low", "Free some space or lower the backup retention in Backups.");
    return;
  }
  job.low_disk->store(false);

  std::expected<std::string, std::string> taken = std::unexpected(std::string());
  if (running) {
    const auto port = job.config.effective_admin_port();
    if (!port) {
      taken = std::unexpected(std::string("no admin channel"));
    } else if (auto reply = admin_client::backup(*port); !reply) {
      taken = std::unexpected(reply.error());
    } else {
      const auto it = reply->is_object() ? reply->find("id") : reply->end();
      taken = it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
    }
  } else if (auto info = host_core::backup_now(data_dir, false); info) {
    taken = info->id;
  } else {
    taken = std::unexpected(info.error());
  }

  if (taken) {
    ctx.events().record("backupAuto", "Scheduled backup created: " + *taken);
    // Pruning follows only a successful backup, so repeated failures do not use up the older
    // copies.
    const auto removed = host_core::prune_backups(data_dir, job.config.backups.keep_last);
    if (!removed.empty()) ctx.events().record("backupPrune", fmt::format("Pruned {} old backup(s).", removed.size()));
  } else {
    ctx.events().record("backupFailed", "Scheduled backup failed: " + taken.error());
    ctx.notify("Backup failed", taken.error());
  }
}

std::expected<SpawnOutcome, std::string> spawn_crash_recovery(const std::shared_ptr<JobSlot>& slot,
                                                              std::shared_ptr<KeeperContext> ctx,
                                                              host_core::HostConfig config,
                                                              std::filesystem::path program,
                                                              const ThreadStarter& start_thread) {
  return spawn_single_flight(
      slot, "crash recovery",
      [ctx, config = std::move(config), program = std::move(program)] { run_crash_recovery(*ctx, config, program); },
      [ctx](const std::string& message) {
        ctx->events().record("recoveryPanicked", "crash recovery panicked (keeper unaffected): " + message);
      },
      start_thread);
}

std::expected<SpawnOutcome, std::string> spawn_scheduled_job(const std::shared_ptr<JobSlot>& slot,
                                                             std::shared_ptr<KeeperContext> ctx, ScheduledJob job,
                                                             const ThreadStarter& start_thread) {
  std::string name = job.run_restart ? "scheduled restart" : "scheduled maintenance";
  // A caller that wants the low-disk notice held back across jobs must pass the same flag each
  // time; one made here lasts for this job alone.
  if (!job.low_disk) job.low_disk = std::make_shared<std::atomic<bool>>(false);
  return spawn_single_flight(
      slot, std::move(name), [ctx, job = std::move(job)] { run_scheduled_job(*ctx, job); },
      [ctx](const std::string& message) {
        ctx->events().record("maintenancePanicked",
                             "scheduled maintenance job panicked (keeper unaffected): " + message);
      },
      start_thread);
}

void run_keeper_loop(const std::function<void()>& tick) {
  // Never returns, so it needs a thread of its own. Ticks do not overlap: the two seconds start
  // when the previous tick ends.
  for (;;) {
    std::this_thread::sleep_for(2s);
    try {
      tick();
    } catch (...) {
      // A tick fault is the tick's to report; the keeper goes on.
    }
  }
}

}  // namespace maintenance
