// Operations that start on their own at their time, and the deletion of
// operations with their dependent rows.

#include "common/time.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

using Ops = std::expected<std::vector<OpsOp>, OpsError>;

// The operation's rows in the six dependent tables.
std::expected<void, OpsError> delete_dependants(sql::Connection& db, const std::string& id) {
  // The table names are literals from this list and are joined into the SQL text, because a table
  // name cannot be a bound parameter; the id is always bound. The first failing DELETE ends the
  // loop and its error is returned.
  for (const char* table :
       {"ops_units", "ops_participations", "ops_orders", "ops_requests", "ops_comms_groups", "ops_event_assets"})
    if (auto d = exec_bound(db, "DELETE FROM " + std::string(table) + " WHERE operation_id = ?1", {id}); !d) return d;
  return {};
}

// Missions outlive their operation: their link is emptied and the rows stay. Only the operation's
// own row is deleted here, so dependent rows must be removed separately, as both callers do
// beforehand.
std::expected<void, OpsError> unlink_missions_and_delete(sql::Connection& db, const std::string& id) {
  if (auto u = exec_bound(db, "UPDATE ops_missions SET operation_id = '' WHERE operation_id = ?1", {id}); !u) return u;
  return exec_bound(db, "DELETE FROM ops_operations WHERE id = ?1", {id});
}

}  // namespace

// --- scheduled start ---------------------------------------------------------------

ScheduledSweep OpsStore::start_scheduled_operations(std::string_view now) {
  ScheduledSweep sweep;
  // If this comes out below 1, nothing is due, since a due time must be at least 1 and no later
  // than this value.
  const common::i128 now_ms = common::parse_time_ms(now);
  std::vector<Operation> due;
  {
    // The connection lives only in this block, so it is gone before the hook and the status
    // changes below run. The rows in `due` are therefore copies that may be stale by the time they
    // are handled.
    auto db = open_connection();
    if (!db) {
      sweep.error = db.error();
      return sweep;
    }
    // SQL only narrows by status and non-empty fields; the times are compared after parsing.
    // Staging operations are included so that one whose step to live failed earlier is picked up
    // again.
    auto selected = query_operation_rows(
        *db,
        "SELECT * FROM ops_operations WHERE status IN ('published', 'staging') AND scheduled_at != '' AND "
        "auto_start != ''");
    if (!selected) {
      sweep.error = selected.error();
      return sweep;
    }
    for (auto& op : *selected) {
      const common::i128 t = common::parse_time_ms(op.scheduled_at);
      // With now at 5000 ms, a start at 5000 is due and one at 5001 waits. A parsed value of 0 or
      // less is never due.
      if (t >= 1 && t <= now_ms) due.push_back(std::move(op));
    }
  }
  if (options_.after_scheduled_selection) options_.after_scheduled_selection();

  // These two kinds mean that this one operation may not go live, which is recorded on it. Other
  // kinds end the whole sweep.
  auto refused = [](const OpsError& e) {
    return e.kind == OpsError::Kind::Lifecycle || e.kind == OpsError::Kind::Conflict;
  };
  for (Operation& op : due) {
    std::vector<OpsEvent> events;
    // Keeps `op` in step with the store, since the test for going live reads its status and
    // auto_start after staging. An unchanged outcome refreshes the record but adds no events.
    auto take = [&](StatusOutcome<Operation>&& outcome) {
      if (auto* changed = std::get_if<Changed<Operation>>(&outcome)) {
        op = std::move(changed->record);
        events.insert(events.end(), std::make_move_iterator(changed->events.begin()),
                      std::make_move_iterator(changed->events.end()));
      } else {
        op = std::move(std::get<Unchanged<Operation>>(outcome).record);
      }
    };
    // A published operation passes through staging even when auto_start is "live", so one sweep
    // can make both steps and report their events together.
    if (op.status == "published") {
      auto staged = set_operation_status(op.id, "staging", "", now, "scheduled");
      if (!staged) {
        // Changed or deleted by a member since the selection: not this operation's time any more.
        if (staged.error().kind == OpsError::Kind::NotFound || staged.error().kind == OpsError::Kind::Lifecycle)
          continue;
        sweep.error = staged.error();
        return sweep;
      }
      take(std::move(*staged));
    }
    if (op.auto_start == "live" && op.status == "staging") {
      auto live = set_operation_status(op.id, "live", "", now, "scheduled");
      if (live) {
        take(std::move(*live));
      } else if (refused(live.error())) {
        const std::string detail = live.error().message;
        // The refusal is stored by lowering auto_start from "live" to "staging". Later sweeps may
        // still select the row while it is staging, but neither step applies to it, so the refused
        // start is not attempted again.
        auto recorded = write("", now, [&](sql::Connection& db) -> Ops {
          // Read again inside the write, so that the whole-record write below starts from the
          // current row and not from the copy made at selection.
          auto read = require_operation(db, op.id);
          if (!read) return std::unexpected(read.error());
          Operation stored = std::move(*read);
          stored.auto_start = "staging";
          stored.updated_at = std::string(now);
          stored.revision += 1;
          if (auto w = write_operation(db, stored); !w) return std::unexpected(w.error());
          auto entry =
              insert_lifecycle_entry(db, stored.id, now, "", "status", "staging", "live", "scheduled_blocked", detail);
          if (!entry) return std::unexpected(entry.error());
          // Must come before the return, which moves `stored` away.
          op = stored;
          return std::vector<OpsOp>{ops_op::UpsertOperation{std::move(stored)}, ops_op::Lifecycle{std::move(*entry)}};
        });
        if (!recorded) {
          sweep.error = recorded.error();
          // The operation may already have been staged in this pass, so its events are handed over
          // along with the error.
          if (!events.empty()) sweep.started.push_back({std::move(op), std::move(events)});
          return sweep;
        }
        events.insert(events.end(), std::make_move_iterator(recorded->begin()),
                      std::make_move_iterator(recorded->end()));
      } else {
        sweep.error = live.error();
        if (!events.empty()) sweep.started.push_back({std::move(op), std::move(events)});
        return sweep;
      }
    }
    // Operations for which nothing happened are left out of the result.
    if (!events.empty()) sweep.started.push_back({std::move(op), std::move(events)});
  }
  return sweep;
}

// --- deletion ---------------------------------------------------------------------

CheckResult check_deletable(const Operation& op) {
  // An allow list: a status not named here, even an unknown one, blocks deletion.
  const std::string_view s = op.status;
  if (s == "draft" || s == "cancelled" || s == "aborted" || s == "completed" || s == "archived") return {};
  return std::unexpected(
      OpsError::lifecycle("only draft, cancelled, aborted, completed or archived operations can be deleted"));
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_operation(std::string_view id, std::string_view actor,
                                                                          std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = require_operation(db, id);
    if (!read) return std::unexpected(read.error());
    const std::string op_id = read->id;
    if (auto c = check_deletable(*read); !c) return std::unexpected(c.error());
    // Only rows with a channel count as bound. Of three groups, two with a channel, the message
    // says 2; groups without one do not block and are deleted below. The check has to precede that
    // deletion, which removes the channel ids.
    auto bound = query_integer_value(
        db, "SELECT COUNT(*) FROM ops_comms_groups WHERE operation_id = ?1 AND channel_id != ''", {op_id});
    if (!bound) return std::unexpected(bound.error());
    if (const std::int64_t n = bound->value_or(0); n >= 1)
      return std::unexpected(OpsError::lifecycle("the operation still has " + std::to_string(n) +
                                                 " comms room(s) bound; tear its comms down first "
                                                 "(ops.operation.delete does)"));
    // The children of this operation's orders and assets go before their parents.
    for (const char* children :
         {"DELETE FROM ops_order_receipts WHERE order_id IN (SELECT id FROM ops_orders WHERE operation_id = ?1)",
          "DELETE FROM ops_crew_stations WHERE event_asset_id IN (SELECT id FROM ops_event_assets WHERE "
          "operation_id = ?1)"})
      if (auto d = exec_bound(db, children, {op_id}); !d) return std::unexpected(d.error());
    // Has to follow the two deletes above: their subqueries find the children through ops_orders
    // and ops_event_assets, which this empties.
    if (auto d = delete_dependants(db, op_id); !d) return std::unexpected(d.error());
    if (auto d = unlink_missions_and_delete(db, op_id); !d) return std::unexpected(d.error());
    return std::vector<OpsOp>{ops_op::RemoveOperation{op_id}};
  });
}

// Gives an error when a query fails, a reason at the first difference found, and an empty optional
// when the operation still matches the plan.
std::expected<std::optional<std::string>, OpsError> changed_since_install(sql::Connection& db, const Operation& op,
                                                                          const UninstallPlan& plan) {
  using Reason = std::optional<std::string>;
  if (op.status != "draft") return Reason("it is " + op.status);
  if (static_cast<std::int64_t>(op.revision) != plan.revision) return Reason("it was edited since the install");
  // A single row in one of these tables counts as a change, whatever the plan lists.
  static constexpr std::pair<const char*, const char*> counted[] = {{"ops_participations", "participation"},
                                                                    {"ops_orders", "order"},
                                                                    {"ops_requests", "request"},
                                                                    {"ops_event_assets", "committed asset"},
                                                                    {"ops_comms_groups", "comms room"},
                                                                    {"ops_kept_rooms", "kept room"},
                                                                    {"ops_missions", "mission"},
                                                                    {"log_requests", "logistics request"},
                                                                    {"log_reservations", "logistics reservation"}};
  for (const auto& [table, label] : counted) {
    auto n =
        query_integer_value(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE operation_id = ?1", {op.id});
    if (!n) return std::unexpected(n.error());
    // A count above 0 proves that the optional holds a value, so dereferencing it is valid.
    if (n->value_or(0) > 0) return Reason("it has " + std::to_string(**n) + " " + label + "(s)");
  }
  // Here the plan's own rows are expected, so ids are compared instead of counts. Only additions
  // matter: with a and b planned, finding just b passes, while finding b and c reports c.
  const std::tuple<const char*, const char*, const std::vector<std::string>*> listed[] = {
      {"ops_units", "unit", &plan.unit_ids},
      {"ops_room_templates", "room template", &plan.room_template_ids},
      {"log_requirements", "logistics requirement", &plan.requirement_ids}};
  for (const auto& [table, label, ids] : listed) {
    auto present = query_id_list(db, "SELECT id FROM " + std::string(table) + " WHERE operation_id = ?1", {op.id});
    if (!present) return std::unexpected(present.error());
    for (const auto& id : *present)
      if (std::ranges::find(*ids, id) == ids->end())
        return Reason("a " + std::string(label) + " was added (" + id + ")");
  }
  return Reason{};
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::uninstall_operation(std::string_view id,
                                                                             const UninstallPlan& plan,
                                                                             std::string_view actor,
                                                                             std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    std::vector<OpsOp> ops;
    auto read = read_operation(db, id);
    if (!read) return std::unexpected(read.error());
    // An operation that is already gone is no error here, unlike in delete_operation, so an
    // uninstall can be repeated.
    if (!*read) return ops;
    const Operation& op = **read;
    if (auto c = check_deletable(op); !c) return std::unexpected(c.error());
    // Checked in the same write callback as the deletes. It is stricter than the check before it:
    // a cancelled operation passes that one but is refused here as a conflict, because only drafts
    // count as unchanged.
    auto changed = changed_since_install(db, op, plan);
    if (!changed) return std::unexpected(changed.error());
    if (*changed)
      return std::unexpected(OpsError::conflict("operation '" + op.name +
                                                "' changed since the uninstall was planned (" + **changed +
                                                "); it is kept - retry the uninstall to preserve it"));
    for (const auto& t : plan.room_template_ids) {
      // Matching the operation as well keeps a planned id from removing a row that belongs to
      // another operation.
      if (auto d = exec_bound(db, "DELETE FROM ops_room_templates WHERE id = ?1 AND operation_id = ?2", {t, op.id}); !d)
        return std::unexpected(d.error());
      // Reads the count of the DELETE just run, so a planned row that was already missing yields
      // no removal op.
      if (db.changes() > 0) ops.push_back(ops_op::RemoveRoomTemplate{t});
    }
    for (const auto& r : plan.requirement_ids) {
      if (auto d = exec_bound(db, "DELETE FROM log_requirements WHERE id = ?1 AND operation_id = ?2", {r, op.id}); !d)
        return std::unexpected(d.error());
      if (db.changes() > 0) ops.push_back(ops_op::RemoveRequirement{r});
    }
    // Order receipts and crew stations need no deletes here, because changed_since_install has
    // already refused operations with orders or event assets.
    if (auto d = delete_dependants(db, op.id); !d) return std::unexpected(d.error());
    if (auto d = unlink_missions_and_delete(db, op.id); !d) return std::unexpected(d.error());
    ops.push_back(ops_op::RemoveOperation{op.id});
    return ops;
  });
}

std::expected<std::optional<std::string>, OpsError> OpsStore::check_pack_operation_removable(
    const Operation& op, const UninstallPlan& plan) const {
  // Runs the same check without deleting. Status and revision come from the caller's `op`, the
  // rows from the database, and uninstall_operation checks again on a fresh read.
  return with_connection([&](sql::Connection& db) { return changed_since_install(db, op, plan); });
}

}  // namespace operations
