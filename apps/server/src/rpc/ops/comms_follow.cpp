// What drives provisioning and teardown: a committed status change, a change
// that may alter the plan, the periodic reconcile and the scheduled starts.

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/ops_rpc.hpp"
#include "rpc/seams/voice_access.hpp"

namespace ops_rpc {

namespace {

// The operations a reconcile pass looks at: every compiled one, and every
// ended one (archived included) that still holds a category or a group.
constexpr std::string_view kReconcileCandidates =
    "SELECT * FROM ops_operations WHERE status IN ('published', 'staging', 'live', 'completing') "
    "OR (status IN ('completed', 'cancelled', 'aborted', 'archived') AND (comms_category_id != '' "
    "OR EXISTS (SELECT 1 FROM ops_comms_groups g WHERE g.operation_id = ops_operations.id))) "
    "ORDER BY time_key(created_at), id";

}  // namespace

// Chooses by the status the operation has now: "live" provisions, "cancelled" seals and tears
// down, and a status in neither group does nothing and succeeds. The teardown is asked for without
// a purge.
std::expected<void, RpcError> follow_status_comms(const server::AppState& state, const operations::Operation& op,
                                                  std::string_view actor, std::string_view at) {
  if (is_compiled_status(op.status)) {
    auto provisioned = provision_comms(state, op.id, actor, at);
    if (!provisioned) return std::unexpected(provisioned.error());
    return {};
  }
  if (is_ended_status(op.status)) {
    // Comes before the teardown, so the voice side is dealt with even when the teardown then
    // fails.
    seal_operation_voice(state, op.id, at);
    return teardown_comms(state, op.id, actor, at, false);
  }
  return {};
}

// The change that led here is already committed, so a failure is logged and not returned. Each
// failure also re-checks voice access, because the change may have taken away a right that
// somebody in a room still uses.
void refresh_comms(const server::AppState& state, std::string_view operation_id, std::string_view actor,
                   std::string_view at) {
  auto op = state.ops->get_operation(operation_id);
  if (!op) {
    std::cerr << fmt::format("[ops] comms refresh could not read operation {}: {}\n", operation_id,
                             op.error().text());
    voice_access::recheck_operation_voice_access(state, operation_id, at,
                                                 "comms refresh could not read the operation");
    return;
  }
  // The first star opens the expected, the second the optional: an operation that no longer exists
  // ends the refresh quietly, as does one that is not in a compiled status.
  if (!*op || !is_compiled_status((*op)->status)) return;
  if (auto provisioned = provision_comms(state, operation_id, actor, at); !provisioned) {
    std::cerr << fmt::format("[ops] comms refresh failed for {}: {}\n", operation_id, provisioned.error().message);
    voice_access::recheck_operation_voice_access(state, operation_id, at,
                                                 "comms refresh failed after a committed change");
  }
}

std::size_t reconcile_comms(const server::AppState& state, std::string_view at) {
  auto& store = *state.ops;
  // All rows are read before the loop begins, so the callback is over by the time rooms are worked
  // on.
  auto ops = store.with_connection([](common::sqlite::Connection& db) {
    return operations::query_operation_rows(db, kReconcileCandidates);
  });
  if (!ops) {
    std::cerr << "[ops] comms reconcile: operations storage failed: " << ops.error().text() << '\n';
    return 0;
  }
  std::size_t handled = 0;
  for (const auto& op : *ops) {
    {
      // Only a probe: an operation whose lock is held is being worked on, so it is skipped and not
      // waited for. The block ends the probe at once, since teardown_comms takes this lock itself.
      // A skipped operation is neither counted nor logged.
      const auto lock = store.operation_lock(op.id);
      std::unique_lock probe(*lock, std::try_to_lock);
      if (!probe.owns_lock()) continue;
    }
    if (is_compiled_status(op.status)) {
      if (auto done = provision_comms(state, op.id, "", at); done)
        ++handled;
      else
        std::cerr << fmt::format("[ops] comms reconcile failed for {}: {}\n", op.id, done.error().message);
    } else {
      // This branch takes whatever is not compiled, and relies on the query to select only
      // compiled and ended statuses. A status added to the query but not to is_compiled_status
      // would have its rooms torn down here.
      seal_operation_voice(state, op.id, at);
      if (auto done = teardown_comms(state, op.id, "", at, false); done)
        ++handled;
      else
        std::cerr << fmt::format("[ops] comms teardown retry failed for {}: {}\n", op.id, done.error().message);
    }
  }
  // With five candidates, one locked and one failing, the result is 3.
  return handled;
}

std::size_t run_scheduled_start_sweep(const server::AppState& state, std::string_view now) {
  auto sweep = state.ops->start_scheduled_operations(now);
  // What committed before a failure is published and followed all the same.
  for (const auto& started : sweep.started) {
    nudge_actions(*state.hub, started.events);
    // A failure here is logged and the loop goes on, so one operation's rooms do not hold back the
    // next.
    if (auto followed = follow_status_comms(state, started.operation, "", now); !followed)
      std::cerr << fmt::format("[ops] scheduled comms provisioning failed for {}: {}\n", started.operation.id,
                               followed.error().message);
  }
  // A sweep that broke off counts as 0, whatever it had started before the error.
  if (sweep.error) {
    std::cerr << "[ops] scheduled-start sweep failed: " << sweep.error->text() << '\n';
    return 0;
  }
  return sweep.started.size();
}

}  // namespace ops_rpc
