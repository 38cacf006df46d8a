#pragma once
// The driver of the scheduling sweep: one run for a given time, then its
// operations changes to everyone, its schedule events to whoever may see them,
// and the voice rooms of the operations its changes ended sealed.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "operations/ops_op.hpp"
#include "schedule/sweep.hpp"

namespace server {
struct AppState;
}  // namespace server

namespace schedule_rpc {

// The one turn of the process's sweep runs, shared by the tick and requests.
// A run keeps the turn until its changes are delivered, so a request that
// waited for the tick's run replies after that run's frames are out, not just
// after its writes.
struct SweepTurnState {
  std::mutex turn;
  schedule::SweepState sweep;
  // Test seam: while this file exists, the first operation the process's
  // sweep makes waits there before its occurrence is recorded (empty: never).
  std::filesystem::path pause_file;
  std::atomic<bool> paused{false};
};

enum class SweepTurn {
  wait,          // a request's run: waits for a run in progress, then sees its own write through
  skip_if_busy,  // the tick's turn: skipped while another run is in progress
};

// Never fails: the sweep logs its own failures.
void run_schedule_sweep(const server::AppState& state, std::string_view now, SweepTurn turn = SweepTurn::wait);

// The operations the changes leave aborted, archived, completed or cancelled,
// each once, in the order they first appear.
std::vector<std::string> ended_operations(const std::vector<operations::OpsEvent>& changes);

}  // namespace schedule_rpc
