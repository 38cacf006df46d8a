// The methods on operations as a whole: the snapshot, the change journal,
// and creating, changing, deleting and moving operations through statuses.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>
#include <wire/writer.hpp>

#include "operations/json.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"
#include "rpc/seams/position_hooks.hpp"
#include "rpc/seams/voice_access.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

// The journal page size when the caller leaves it to the method.
constexpr std::uint64_t kDefaultHistoryLimit = 200;

// Fills the patch by position, so the order here must be the member order of OperationPatch. All
// eight sources are optional strings, so two swapped ones would still compile and store one field
// under another. The id stays behind: it names the row and is not a change to it.
operations::OperationPatch to_store(ops_params::OperationUpdateParams&& p) {
  return {std::move(p.name),        std::move(p.kind),            std::move(p.description),
          std::move(p.scheduledAt), std::move(p.tacticalBoardId), std::move(p.commanderId),
          std::move(p.autoStart),   std::move(p.autoJoin)};
}

}  // namespace

RpcResult ops_snapshot(const OpsCall& call, json&&) {
  auto snapshot = call.state.ops->snapshot();
  if (!snapshot) return std::unexpected(storage_failed_error());
  // Written straight as the reply's text: a value tree of every row would
  // cost many times the rows themselves.
  std::string text;
  operations::write_value_text(*snapshot, text);
  return wire::written_json(std::move(text));
}

RpcResult ops_history(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::HistoryParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Without a limit the store's recent events are tried first and a hit is answered as exhausted.
  // With after 50 and limit 0, a miss goes on to events_since(50, 200); a caller who names a
  // limit, even 200, goes straight to the page.
  if (p->limit == 0) {
    if (auto ring = call.state.ops->recent_events_since(p->after))
      return json{{"events", to_reply_value(*ring)}, {"exhausted", true}};
  }
  const std::uint64_t limit = p->limit == 0 ? kDefaultHistoryLimit : p->limit;
  auto page = call.state.ops->events_since(p->after, limit);
  if (!page) return std::unexpected(storage_failed_error());
  return to_reply_value(*page);
}

RpcResult operation_create(const OpsCall& call, json&& params) {
  // Tested before the params are read, so a caller without the permission gets this refusal even
  // for malformed params.
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::OperationCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto created = call.state.ops->create_operation(*p, call.account_id, call.now);
  if (!created) return std::unexpected(store_error_to_rpc(created.error()));
  nudge_actions(*call.state.hub, created->events);
  return to_reply_value(created->value);
}

RpcResult operation_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::OperationUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->id);
  if (!op) return std::unexpected(op.error());
  // A commander without manageOperations may hand the command on: the same
  // authority test admits the new commanderId.
  if (auto refused = require_operations_authority(call, *op)) return std::unexpected(*refused);
  // The values from before the write, compared below with the stored record to see which
  // follow-ups are due.
  const std::string former_commander = op->commander_id;
  const std::string former_board = op->tactical_board_id;

  // Copied because *p is handed over on the next line, while the id is still needed after it.
  const std::string id = p->id;
  auto updated = store.update_operation(id, to_store(std::move(*p)), call.account_id, call.now);
  if (!updated) return std::unexpected(store_error_to_rpc(updated.error()));
  nudge_actions(*call.state.hub, updated->events);
  refresh_comms(call.state, id, call.account_id, call.now);

  const operations::Operation& now_op = updated->value;
  // "a1" to "a2" rechecks a1's position shares and the operation's voice access; "" to "a1", or an
  // unchanged commander, rechecks nothing.
  if (!former_commander.empty() && former_commander != now_op.commander_id) {
    catalog_rpc::recheck_position_shares(call.state, std::string_view(former_commander), {});
    voice_access::recheck_operation_voice_access(call.state, id, call.now, "operation commander changed");
  }
  // A different board, including none, unlinks the units of the operation; an update that repeats
  // the same board id leaves the links alone.
  if (former_board != now_op.tactical_board_id) {
    if (auto units = store.list_units(id))
      for (const auto& unit : *units) unlink_roster_unit(call.state, unit.id, call.now);
  }
  return to_reply_value(now_op);
}

RpcResult operation_delete(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  // Lock order: the operation, then the status lock, both to the reply; the
  // teardown below does not lock again.
  const auto op_lock = store.operation_lock(p->id);
  std::lock_guard op_guard(*op_lock);
  const auto status_guard = store.status_lock();

  // Loaded only once both locks are held, so authority and deletability are judged on a record
  // read inside the locked stretch, not on one from before the wait.
  auto op = load_operation(store, p->id);
  if (!op) return std::unexpected(op.error());
  if (auto refused = require_operations_authority(call, *op)) return std::unexpected(*refused);
  if (auto deletable = operations::check_deletable(*op); !deletable)
    return std::unexpected(store_error_to_rpc(deletable.error()));
  // The locked variant, because both locks are already held here. It comes before the delete: if
  // it fails, the error is returned and delete_operation is not reached.
  if (auto torn = teardown_comms_locked(call.state, op->id, call.account_id, call.now, true); !torn)
    return std::unexpected(torn.error());
  auto deleted = store.delete_operation(op->id, call.account_id, call.now);
  if (!deleted) return std::unexpected(store_error_to_rpc(deleted.error()));
  nudge_actions(*call.state.hub, *deleted);
  return json{{"deleted", op->id}};
}

// Stores the status, brings comms in line with it, then reads the operation again for the reply.
// An error from the comms step is returned after the status has been stored.
RpcResult operation_set_status(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->id);
  if (!op) return std::unexpected(op.error());
  if (auto refused = require_operations_authority(call, *op)) return std::unexpected(*refused);

  auto outcome = store.set_operation_status(p->id, p->status, call.account_id, call.now, "manual");
  if (!outcome) return std::unexpected(store_error_to_rpc(outcome.error()));
  const bool changed = std::holds_alternative<operations::Changed<operations::Operation>>(*outcome);
  const operations::Operation& now_op = operations::outcome_record(*outcome);
  if (changed) {
    nudge_actions(*call.state.hub, std::get<operations::Changed<operations::Operation>>(*outcome).events);
    if (auto followed = follow_status_comms(call.state, now_op, call.account_id, call.now); !followed)
      return std::unexpected(followed.error());
  } else if (is_ended_status(now_op.status)) {
    // Repeating an ended status finishes a closing that stopped halfway. If the first call stored
    // the status but follow_status_comms failed, the caller got an error; the second call finds
    // nothing changed, lands here and tears the comms down again.
    seal_operation_voice(call.state, now_op.id, call.now);
    if (auto torn = teardown_comms(call.state, now_op.id, call.account_id, call.now, false); !torn)
      return std::unexpected(torn.error());
  }
  // The follow-up may have stored a comms category meanwhile.
  auto current = store.get_operation(now_op.id);
  // Falls back to the record from the write when the second read fails or finds no row.
  const operations::Operation& shown = current && *current ? **current : now_op;
  return json{{"changed", changed}, {"operation", to_reply_value(shown)}};
}

RpcResult operation_lifecycle(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::OperationIdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Loaded first so that an unknown id is answered with an error and not with an empty log.
  auto op = load_operation(*call.state.ops, p->operationId);
  if (!op) return std::unexpected(op.error());
  // Written as its rows are read: a long log's value tree would cost many
  // times its text.
  try {
    auto text = call.state.ops->lifecycle_text(op->id);
    if (!text) return std::unexpected(storage_failed_error());
    return wire::written_json(std::move(*text));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ops_rpc
