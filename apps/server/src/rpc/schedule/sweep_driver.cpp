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
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "operations/store.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/schedule/schedule_rpc.hpp"
#include "schedule/store.hpp"
#include "schedule/sweep.hpp"

namespace schedule_rpc {

namespace {

// One turn per pair of stores for the whole process, shared by every caller
// (tick and requests). A run keeps the turn until its changes are delivered,
// so a request that waited for the tick's run replies after that run's frames
// are out, not just after its writes.
struct SweepTurnState {
  std::mutex turn;
  schedule::SweepState sweep;
};

std::shared_ptr<SweepTurnState> sweep_turn_for(const server::AppState& state) {
  struct Kept {
    std::weak_ptr<schedule::ScheduleStore> schedule;
    std::weak_ptr<operations::OpsStore> ops;
    std::shared_ptr<SweepTurnState> turn;
  };
  static std::mutex mu;
  static std::vector<Kept> kept;
  std::lock_guard lock(mu);
  std::erase_if(kept, [](const Kept& k) { return k.schedule.expired() || k.ops.expired(); });
  for (const auto& k : kept)
    if (k.schedule.lock() == state.schedule && k.ops.lock() == state.ops) return k.turn;
  kept.push_back({state.schedule, state.ops, std::make_shared<SweepTurnState>()});
  return kept.back().turn;
}

}  // namespace

void run_schedule_sweep(const server::AppState& state, std::string_view now, SweepTurn turn) {
  if (!state.schedule || !state.ops) return;
  try {
    const auto kept = sweep_turn_for(state);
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
    const auto outcome = schedule::sweep(kept->sweep, *state.schedule, *state.ops, now, options);
    if (state.hub) {
      // Not the operations module's publication: that one adds a quick-actions
      // nudge per change, which the sweep's bursts do not need.
      for (const auto& change : outcome.ops_changes) state.hub->broadcast(hub::ops_event_frame(change));
      publish_schedule_events(*state.hub, outcome.events);
    }
    for (const auto& id : ended_operations(outcome.ops_changes)) ops_rpc::seal_operation_voice(state, id, now);
  } catch (const std::exception& e) {
    std::cerr << std::string("[schedule] sweep driver: ") + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cerr << "[schedule] sweep driver failed\n" << std::flush;
  }
}

}  // namespace schedule_rpc
