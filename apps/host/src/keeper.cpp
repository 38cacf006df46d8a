// One keeper iteration: voice enforcement, the crash-recovery trigger and the
// scheduled maintenance with its daily restart, under a fault barrier.

#include <fmt/core.h>

#include "common/text.hpp"
#include "host/state.hpp"
#include "host_core/schedule.hpp"

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view poisoned_reason = "Host enforcement state was poisoned by an earlier fault; failing closed";

// Joins the lambdas into one visitor for std::visit. There is no catch-all, so a new outcome type
// fails to compile until it is handled in act_on.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The latch file, the event, the verdict and the notification of one outcome.
void act_on(HostState& st, const fs::path& data_dir, const host_voice::GuardOutcome& outcome) {
  const auto clear_verdict = [&] { st.last_verdict.lock()->reset(); };
  const auto latch = [&](std::string_view reason) { write_latch(data_dir, reason, st.wall_ms()); };
  std::visit(
      Overload{
          [](const host_voice::GuardNothing&) {},
          [&](const host_voice::GuardStop& o) {
            // The latch file is written before the event and the notification, so if either of
            // those fails, setup still finds it at the next start and keeps voice off.
            latch(o.message);
            st.event_log.record("voiceEnforcementStop", o.message);
            clear_verdict();
            st.notify("Voice stopped to enforce revocation",
                      "The server could not confirm a voice-access revocation, so the Host stopped voice to protect "
                      "privacy. Voice stays off until enforcement is confirmed.");
          },
          [&](const host_voice::GuardReconcile&) {
            // Leaves the latch file as it is: a restart during the reconcile must still come up
            // fail-closed.
            st.event_log.record("voiceEnforcementReconcile",
                                "Bounded reconcile: fresh owned SFU started (no rooms) so pending teardowns can be "
                                "confirmed; not recovered yet.");
          },
          [&](const host_voice::GuardReconcileAbandoned& o) {
            latch(o.message);
            st.event_log.record("voiceEnforcementReconcileAbandoned", o.message);
          },
          [&](const host_voice::GuardRecovered& o) {
            // Without removing the file, setup would restore a latch that enforcement has already
            // resolved.
            clear_latch(data_dir);
            st.event_log.record("voiceEnforcementRecovered",
                                fmt::format("Enforcement confirmed complete; voice recovered (restarted={}).",
                                            o.restarted ? "true" : "false"));
            clear_verdict();
            st.notify("Voice restored", "Revocation enforcement was confirmed; voice is back.");
          },
          [&](const host_voice::GuardStartFailed& o) {
            latch(o.error);
            st.event_log.record("voiceEnforcementStartFailed", o.error);
          },
          [&](const host_voice::GuardStopUnconfirmed& o) {
            latch(o.error);
            st.event_log.record("voiceEnforcementStopUnconfirmed", fmt::format("retry={}: {}", o.retries, o.error));
            clear_verdict();
            // Retries repeat this outcome, so only retry 0 notifies the user; retries 1, 2 and on
            // reach the event log alone.
            if (o.retries == 0)
              st.notify("Voice stop not confirmed",
                        "The Host tried to stop voice to enforce a revocation but could not confirm the voice server "
                        "ended. It keeps retrying; treat voice as possibly still running until confirmed.");
          },
      },
      outcome);
}

}  // namespace

// Works in two stages: the guard decides under the guard and voice locks, then act_on writes
// files, events and notifications with both released. A second, short look at the guard afterwards
// reports enforcement that is still pending.
void voice_guard_tick(App& app, KeeperState& keeper, const host_core::HostConfig& config, std::uint16_t admin_port,
                      const host_voice::VoiceSetup& setup) {
  auto& st = app.state();
  const fs::path data_dir = config.data_dir;
  host_voice::GuardOutcome outcome;
  {
    bool guard_poisoned = false;
    bool voice_poisoned = false;
    // Guard first, then voice, both held over the whole step so that the decision and what it does
    // to voice belong together. Other code that needs both must take them in this order.
    auto guard = st.guard.lock_clearing(guard_poisoned);
    auto voice = st.voice.lock_clearing(voice_poisoned);
    const auto now = st.clocks().steady();
    // After a fault under either lock the guard's state cannot be relied on, so voice is stopped
    // and latched instead of taking a normal step.
    if (guard_poisoned || voice_poisoned)
      outcome = guard->latch_after_stop(now, std::string(poisoned_reason), voice->stop());
    else
      outcome = guard->step(now, admin_port, *voice, setup, data_dir);
  }
  act_on(st, data_dir, outcome);

  std::optional<std::string> notice;
  {
    auto guard = st.guard.lock();
    // Idle with a start time means that enforcement is waiting for confirmation but has not yet
    // stopped voice.
    if (guard->state() == host_voice::GuardState::idle && guard->idle_since()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(st.clocks().steady() - *guard->idle_since());
      notice = fmt::format(
          "enforcement not confirmed by the server; deadline {} started {} ms ago \xE2\x80\x94 the Host stops its owned "
          "SFU if it stays unconfirmed",
          voice_guard::duration_text(guard->escalate_after()), elapsed.count() < 0 ? 0 : elapsed.count());
    }
  }
  // Gives one event per pending spell: the first tick with a notice records it, later ones stay
  // quiet, and a tick without a notice makes the next spell reportable again.
  if (!notice) {
    keeper.enforcement_note = false;
  } else if (!keeper.enforcement_note) {
    keeper.enforcement_note = true;
    st.event_log.record("voiceEnforcementIncomplete", std::move(*notice));
  }
}

// Looks for the restart time between the previous check and now. keeper.previous moves forward
// only when that window is settled, so a restart that could not start yet is found due again on
// the next tick.
void scheduled_step(App& app, KeeperState& keeper, const host_core::HostConfig& config, const fs::path& program) {
  auto& st = app.state();
  const auto utc = std::chrono::system_clock::to_time_t(st.clocks().wall());
  const KeeperState::Check now{st.clocks().local(utc), static_cast<std::int64_t>(utc)};

  bool due = false;
  std::int64_t due_day = 0;
  // The first tick only sets the starting point, so a host launched after the scheduled time does
  // not restart for it.
  if (!keeper.previous) {
    keeper.previous = now;
  } else {
    // The 0 is a filler that the preceding has_value flag marks as no day at all.
    const auto check = host_core::scheduled_restart_due(
        config.scheduled_restart, {keeper.previous->local, keeper.previous->utc}, {now.local, now.utc},
        keeper.last_restart_day.has_value(), keeper.last_restart_day.value_or(0), host_core::restart_max_gap_secs);
    if (const auto* missed = std::get_if<host_core::RestartMissed>(&check)) {
      // A missed restart uses up the window and its day, so it is reported once and not made up
      // later.
      keeper.previous = now;
      keeper.last_restart_day = missed->day;
      keeper.deferral_noted = false;
      st.event_log.record(
          "scheduledRestartMissed",
          fmt::format("Scheduled maintenance restart ({}) missed: {} s passed since the Host's last check before that "
                      "time (the computer slept, the Host stalled, or other maintenance was still running); not "
                      "restarting late.",
                      common::trim_ws(config.scheduled_restart), missed->gap));
    } else if (const auto* d = std::get_if<host_core::RestartDue>(&check)) {
      // Nothing is marked as done yet; that waits until the job has really started.
      due = true;
      due_day = d->day;
    } else {
      keeper.previous = now;
      keeper.deferral_noted = false;
    }
  }

  // The remainder is brought into 0 to 59 even for negative times: -59 gives 1 and counts, 125
  // gives 5 and does not. Seconds 0 and 1 both count, so a tick need not land exactly on the
  // minute.
  const bool maintenance_minute = ((now.local % 60) + 60) % 60 < 2;
  if (!due && !maintenance_minute) return;
  maintenance::ScheduledJob job{due, maintenance_minute, config, program, keeper.low_disk};
  const auto spawned = maintenance::spawn_scheduled_job(keeper.scheduled_slot, app.state_handle(), std::move(job),
                                                        keeper.start_thread);
  // A job that could not be spawned leaves keeper.previous alone, so a due restart is tried again
  // on the next tick.
  if (!spawned) return;
  if (std::holds_alternative<maintenance::Started>(*spawned)) {
    if (due) {
      keeper.previous = now;
      keeper.last_restart_day = due_day;
      keeper.deferral_noted = false;
    }
    return;
  }
  const auto& busy = std::get<maintenance::Busy>(*spawned);
  // A due restart is retried on each tick while the other job runs; the flag keeps that to one
  // event until the restart starts, is missed or is no longer due.
  if (due && !keeper.deferral_noted) {
    keeper.deferral_noted = true;
    st.event_log.record("scheduledRestartDeferred",
                        fmt::format("Scheduled maintenance restart is due but '{}' is still running after {} ms; "
                                    "retrying on every keeper iteration (not queued).",
                                    busy.name, busy.age_ms));
  }
  if (maintenance_minute)
    st.event_log.record("maintenanceSkipped",
                        fmt::format("'{}' still running after {} ms; this minute's maintenance skipped (not queued)",
                                    busy.name, busy.age_ms));
}

// Loads the configuration anew on each tick, so a saved change takes effect without restarting the
// keeper. Without one, the whole tick is skipped, enforcement included.
void keeper_iteration(App& app, KeeperState& keeper) {
  auto& st = app.state();
  const auto loaded = load_config(app);
  if (!loaded || !*loaded) return;
  const host_core::HostConfig config = **loaded;

  // Enforcement needs no server program: a moved program must not stop it.
  if (config.voice && *st.voice_wanted.lock()) {
    if (const auto port = config.effective_admin_port()) voice_guard_tick(app, keeper, config, *port, *config.voice);
  }

  const auto program = locate_server_program(app, config);
  if (!program) return;
  // st.running holds a configuration only after a successful start, so a server that was never
  // started is not "recovered". Recovery has its own slot and does not make the scheduled job
  // busy.
  if (st.running.lock()->has_value())
    (void)maintenance::spawn_crash_recovery(keeper.recovery_slot, app.state_handle(), config, *program,
                                            keeper.start_thread);
  scheduled_step(app, keeper, config, *program);
}

// The fault barrier around one tick: an exception that escaped would leave the keeper thread and
// end the process through std::terminate.
void keeper_tick(App& app, KeeperState& keeper) {
  try {
    keeper_iteration(app, keeper);
  } catch (...) {
    const auto text = current_fault_text();
    // Counted before reporting, so the count stays right even if the report throws. Only the first
    // fault notifies the user; later ones are recorded as events.
    ++keeper.faults;
    try {
      app.state().event_log.record(
          "keeperIterationPanicked",
          fmt::format("keeper iteration {} panicked; crash recovery and revocation enforcement did NOT run this "
                      "tick: {}",
                      keeper.faults, text));
      if (keeper.faults == 1)
        notify(app, "Host keeper fault",
               "A background keeper iteration failed. Crash recovery and voice-revocation enforcement may be "
               "impaired; check Logs.");
    } catch (...) {
      // The keeper goes on whatever its report did.
    }
  }
}

}  // namespace host
