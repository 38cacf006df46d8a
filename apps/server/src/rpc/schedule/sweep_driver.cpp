// The scheduling sweep's driver, run by the maintenance tick and after the
// schedule writes that make or move occurrences.

#include "rpc/schedule/sweep_driver.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>
#include <iostream>
#include <string>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "common/fs.hpp"
#include "operations/store.hpp"
#include "rpc/seams/operation_voice.hpp"
#include "rpc/schedule/schedule_rpc.hpp"
#include "schedule/store.hpp"
#include "schedule/sweep.hpp"

namespace schedule_rpc {

namespace sweep_seam {

// The test seam's wait, once per process, with one line to say where it stands.
void pause_between_stores(SweepTurnState& kept, const std::string& occurrence_id, const std::string& operation_id) {
  if (kept.paused.exchange(true)) return;
  common::hold_while_exists(kept.pause_file, "[schedule] sweep paused: " + operation_id + " made for " + occurrence_id);
}

}  // namespace sweep_seam

void run_schedule_sweep(const server::AppState& state, std::string_view now, SweepTurn turn) {
  if (!state.schedule || !state.ops || !state.schedule_sweep) return;
  try {
    const auto& kept = state.schedule_sweep;
    std::unique_lock held(kept->turn, std::defer_lock);
    if (turn == SweepTurn::wait) {
      held.lock();
    } else if (!held.try_lock()) {
      return;
    }
    schedule::SweepOptions options;
    // The quick actions' picture stands while the journal does: no fresh read a second.
    if (auto pictures = state.action_pictures) {
      options.ops_picture = [pictures, ops = state.ops] { return pictures->current(*ops); };
    }
    if (!kept->pause_file.empty()) {
      options.after_create = [kept](const std::string& occurrence_id, const std::string& operation_id) {
        sweep_seam::pause_between_stores(*kept, occurrence_id, operation_id);
      };
    }
    // Its frames go out from its commits (and without the quick-actions
    // nudge, which the sweep's bursts do not need).
    const auto outcome = schedule::sweep(kept->sweep, *state.schedule, *state.ops, now, options);
    for (const auto& id : ended_operations(outcome.ops_changes)) ops_rpc::seal_operation_voice(state, id, now);
  } catch (const std::exception& e) {
    std::cerr << std::string("[schedule] sweep driver: ") + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cerr << "[schedule] sweep driver failed\n" << std::flush;
  }
}

}  // namespace schedule_rpc
