// Operations: creation, update, comms category, the status lifecycle with
// its lifecycle rows, and the sealing of an ended operation's rooms.

#include <algorithm>

#include "common/id.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

// A bound room not made from a "keep" template, and one still holding members.
constexpr std::string_view kRoomCondition =
    "ops_comms_groups.channel_id != '' AND NOT EXISTS (SELECT 1 FROM ops_room_templates t WHERE t.id = "
    "ops_comms_groups.template_id AND t.retention = 'keep')";
constexpr std::string_view kMembershipCondition =
    "(ops_comms_groups.member_ids != '[]' OR ops_comms_groups.open_to_all != 0)";

CheckResult check_auto_start(std::string_view v) { return check_one_of(v, {"", "staging", "live"}, "autoStart"); }
CheckResult check_auto_join(std::string_view v) { return check_one_of(v, {"off", "prompt", "connect"}, "autoJoin"); }

CheckResult check_description(std::string_view v) { return check_max_chars(v, 4000, "description"); }

template <class T>
std::expected<T, OpsError> missing(std::expected<std::optional<T>, OpsError> v) {
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(OpsError::not_found());
  return std::move(**v);
}

}  // namespace

bool transition_allowed(std::string_view from, std::string_view to) {
  struct Edge {
    std::string_view from;
    std::initializer_list<std::string_view> to;
  };
  static const Edge table[] = {
      {"draft", {"published", "cancelled"}},
      {"published", {"draft", "staging", "cancelled"}},
      {"staging", {"live", "published", "cancelled"}},
      {"live", {"completing", "aborted"}},
      {"completing", {"live", "completed", "aborted"}},
      {"completed", {"archived"}},
      {"cancelled", {"archived"}},
      {"aborted", {"archived"}},
  };
  for (const auto& e : table)
    if (e.from == from) return std::ranges::find(e.to, to) != e.to.end();
  return false;
}

// --- reads ---------------------------------------------------------------------

std::expected<std::optional<Operation>, OpsError> OpsStore::get_operation(std::string_view id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return read_operation(*db, id);
}

// --- writes --------------------------------------------------------------------

namespace {

// A new draft from the create parameters, or the first check that fails.
std::expected<Operation, OpsError> draft_from_params(const OperationCreateParams& in, std::string_view actor,
                                                 std::string_view now) {
  for (auto check : {check_required_text(in.name, "name"), check_description(in.description),
                     check_max_chars(in.kind, 120, "kind"), check_auto_start(in.auto_start)})
    if (!check) return std::unexpected(check.error());
  if (!in.auto_join.empty())
    if (auto check = check_auto_join(in.auto_join); !check) return std::unexpected(check.error());

  Operation op;
  op.id = common::new_id("op");
  op.name = std::string(common::trim_ws(in.name));
  op.kind = std::string(common::trim_ws(in.kind));
  if (op.kind.empty()) op.kind = "operation";
  op.description = in.description;
  op.status = "draft";
  op.scheduled_at = in.scheduled_at;
  op.tactical_board_id = in.tactical_board_id;
  op.commander_id = in.commander_id.empty() ? std::string(actor) : in.commander_id;
  op.auto_start = in.auto_start;
  op.auto_join = in.auto_join.empty() ? default_auto_join() : in.auto_join;
  op.created_by = std::string(actor);
  op.created_at = std::string(now);
  op.updated_at = std::string(now);
  op.revision = 1;
  return op;
}

}  // namespace

std::expected<Written<Operation>, OpsError> OpsStore::create_operation(const OperationCreateParams& in,
                                                                       std::string_view actor, std::string_view now) {
  auto op = draft_from_params(in, actor, now);
  if (!op) return std::unexpected(op.error());
  auto events = write(actor, now, [&](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
    if (auto w = write_operation(db, *op); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertOperation{*op}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Operation>{std::move(*op), std::move(*events)};
}

std::expected<OnceCreated, OpsError> OpsStore::create_operation_once(std::string_view origin,
                                                                     const OperationCreateParams& in,
                                                                     std::string_view actor, std::string_view now) {
  auto op = draft_from_params(in, actor, now);
  if (!op) return std::unexpected(op.error());
  // A keyed write under the empty account, which no member's request carries:
  // the key commits with the operation, and one fingerprint for every call
  // means a later call gets the first operation whatever its params.
  IdempotencyContext ctx;
  ctx.idempotency_key = "once:" + std::string(origin);
  ctx.method = "ops.operation.create";
  auto outcome = write_keyed(
      ctx, actor, now,
      [&](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
        if (auto w = write_operation(db, *op); !w) return std::unexpected(w.error());
        return std::vector<OpsOp>{ops_op::UpsertOperation{*op}};
      },
      [&]() -> std::expected<nlohmann::json, OpsError> { return nlohmann::json{{"id", op->id}}; });
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* replayed = std::get_if<Replayed>(&*outcome)) {
    const auto id = replayed->value.find("id");
    if (id == replayed->value.end() || !id->is_string())
      return std::unexpected(OpsError::conflict("the operation made for " + std::string(origin) + " is unreadable"));
    return OnceCreated{id->get<std::string>(), std::nullopt};
  }
  auto& fresh = std::get<Fresh<std::monostate>>(*outcome);
  std::string id = op->id;
  return OnceCreated{std::move(id), Written<Operation>{std::move(*op), std::move(fresh.events)}};
}

std::expected<Written<Operation>, OpsError> OpsStore::update_operation(std::string_view id,
                                                                       const OperationPatch& patch,
                                                                       std::string_view actor, std::string_view now) {
  if (patch.name)
    if (auto c = check_required_text(*patch.name, "name"); !c) return std::unexpected(c.error());
  if (patch.description)
    if (auto c = check_description(*patch.description); !c) return std::unexpected(c.error());
  if (patch.auto_start)
    if (auto c = check_auto_start(*patch.auto_start); !c) return std::unexpected(c.error());
  if (patch.auto_join)
    if (auto c = check_auto_join(*patch.auto_join); !c) return std::unexpected(c.error());

  return change_operation(id, actor, now, [&](Operation& op) -> std::expected<bool, OpsError> {
    if (op.status == "archived") return std::unexpected(OpsError::lifecycle("operation is archived"));
    if (patch.name) op.name = std::string(common::trim_ws(*patch.name));
    if (patch.kind) op.kind = *patch.kind;
    if (patch.description) op.description = *patch.description;
    if (patch.scheduled_at) op.scheduled_at = *patch.scheduled_at;
    if (patch.tactical_board_id) op.tactical_board_id = *patch.tactical_board_id;
    if (patch.commander_id) op.commander_id = *patch.commander_id;
    if (patch.auto_start) op.auto_start = *patch.auto_start;
    if (patch.auto_join) op.auto_join = *patch.auto_join;
    return true;
  });
}

std::expected<Written<Operation>, OpsError> OpsStore::set_comms_category(std::string_view id,
                                                                         std::string_view category_id,
                                                                         std::string_view actor,
                                                                         std::string_view now) {
  return change_operation(id, actor, now, [&](Operation& op) -> std::expected<bool, OpsError> {
    if (op.comms_category_id == category_id) return false;
    op.comms_category_id = std::string(category_id);
    return true;
  });
}

std::expected<Written<Operation>, OpsError> OpsStore::change_operation(std::string_view id, std::string_view actor,
                                                                       std::string_view now,
                                                                       const OperationEdit& edit) {
  Operation op;
  auto events = write(actor, now, [&](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
    auto read = missing(read_operation(db, id));
    if (!read) return std::unexpected(read.error());
    op = std::move(*read);
    auto changes = edit(op);
    if (!changes) return std::unexpected(changes.error());
    if (!*changes) return std::vector<OpsOp>{};
    op.updated_at = std::string(now);
    op.revision += 1;
    if (auto w = write_operation(db, op); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertOperation{op}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Operation>{std::move(op), std::move(*events)};
}

std::expected<StatusOutcome<Operation>, OpsError> OpsStore::set_operation_status(std::string_view id,
                                                                                 std::string_view status,
                                                                                 std::string_view actor,
                                                                                 std::string_view now,
                                                                                 std::string_view reason) {
  if (auto c = check_one_of(status,
                            {"draft", "published", "staging", "live", "completing", "completed", "archived",
                             "cancelled", "aborted"},
                            "status");
      !c)
    return std::unexpected(c.error());

  auto held = status_lock();
  Operation op;
  bool changed = false;
  auto events = write(actor, now, [&](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
    auto read = missing(read_operation(db, id));
    if (!read) return std::unexpected(read.error());
    op = std::move(*read);
    if (op.status == status) return std::vector<OpsOp>{};
    const std::string from = op.status;
    if (!transition_allowed(from, status))
      return std::unexpected(OpsError::lifecycle("cannot go from " + from + " to " + std::string(status)));
    if (status == "live") {
      auto confirmed = query_integer_value(
          db, "SELECT COUNT(*) FROM ops_participations WHERE operation_id = ?1 AND rsvp = 'yes'", {op.id});
      if (!confirmed) return std::unexpected(confirmed.error());
      if (confirmed->value_or(0) == 0)
        return std::unexpected(
            OpsError::lifecycle("an operation needs at least one confirmed participant to go live"));
      op.started_at = std::string(now);
    }
    if (status == "completed") op.completed_at = std::string(now);
    op.status = std::string(status);
    op.updated_at = std::string(now);
    op.revision += 1;
    if (auto w = write_operation(db, op); !w) return std::unexpected(w.error());

    std::vector<OpsOp> ops{ops_op::UpsertOperation{op}};
    if (status == "completed" || status == "cancelled" || status == "aborted") {
      auto st = prepare_bound(db, "UPDATE ops_operations SET comms_teardown = 'retention' WHERE id = ?1", {op.id});
      if (!st) return std::unexpected(st.error());
      if (auto r = st->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
      if (auto r = db.exec("SAVEPOINT r_c_seal"); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
      auto sealed = seal_operation_rooms(db, op.id, now);
      if (sealed) {
        if (auto r = db.exec("RELEASE r_c_seal"); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
        for (auto& g : *sealed) ops.push_back(ops_op::UpsertCommsGroup{std::move(g)});
      } else {
        log("[ops] end of " + op.id + ": its sealed rooms could not be closed in data now (" +
            sealed.error().text() + "); the teardown closes them");
        if (auto r = db.exec("ROLLBACK TO r_c_seal; RELEASE r_c_seal"); !r)
          return std::unexpected(OpsError::storage(std::move(r.error())));
      }
    }
    auto entry = insert_lifecycle_entry(db, op.id, now, actor, "status", from, status, reason, "");
    if (!entry) return std::unexpected(entry.error());
    ops.push_back(ops_op::Lifecycle{std::move(*entry)});
    changed = true;
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  if (!changed) return StatusOutcome<Operation>(Unchanged<Operation>{std::move(op)});
  return StatusOutcome<Operation>(Changed<Operation>{std::move(op), std::move(*events)});
}

// --- lifecycle rows --------------------------------------------------------------

std::expected<LifecycleEntry, OpsError> insert_lifecycle_entry(sql::Connection& db, std::string_view operation_id,
                                                               std::string_view at, std::string_view actor_id,
                                                               std::string_view kind, std::string_view from_status,
                                                               std::string_view to_status, std::string_view reason,
                                                               std::string_view detail) {
  auto st = prepare_bound(db,
                          "INSERT INTO ops_lifecycle (operation_id, at, actor_id, kind, from_status, to_status, "
                          "reason, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          {std::string(operation_id), std::string(at), std::string(actor_id), std::string(kind),
                           std::string(from_status), std::string(to_status), std::string(reason),
                           std::string(detail)});
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
  const std::int64_t seq = db.last_insert_rowid();
  return LifecycleEntry{seq < 1 ? 0 : static_cast<std::uint64_t>(seq),
                        std::string(operation_id),
                        std::string(at),
                        std::string(actor_id),
                        std::string(kind),
                        std::string(from_status),
                        std::string(to_status),
                        std::string(reason),
                        std::string(detail)};
}

// --- sealed rooms ----------------------------------------------------------------

std::expected<std::vector<CommsGroup>, OpsError> seal_operation_rooms(sql::Connection& db,
                                                                      std::string_view operation_id,
                                                                      std::string_view now) {
  auto groups = query_comms_group_rows(db,
                                       "SELECT * FROM ops_comms_groups WHERE operation_id = ?1 AND " +
                                           std::string(kRoomCondition) + " AND " + std::string(kMembershipCondition),
                                       {std::string(operation_id)});
  if (!groups) return std::unexpected(groups.error());
  for (auto& g : *groups) {
    g.member_ids.clear();
    g.open_to_all = false;
    g.updated_at = std::string(now);
    g.revision += 1;
    if (auto w = write_comms_group(db, g); !w) return std::unexpected(w.error());
  }
  return std::move(*groups);
}

std::expected<bool, OpsError> is_room_sealed(sql::Connection& db, const CommsGroup& group) {
  if (group.source == "kept") return false;
  auto status = query_text_value(db, "SELECT status FROM ops_operations WHERE id = ?1", {group.operation_id});
  if (!status) return std::unexpected(status.error());
  if (!*status || !operation_over(**status)) return false;
  if (group.template_id.empty()) return true;
  auto retention = query_text_value(db, "SELECT retention FROM ops_room_templates WHERE id = ?1", {group.template_id});
  if (!retention) return std::unexpected(retention.error());
  return !*retention || **retention != "keep";
}

std::expected<std::int64_t, OpsError> close_sealed_rooms(sql::Connection& db, std::string_view now) {
  const std::string text =
      "UPDATE ops_comms_groups SET member_ids = '[]', open_to_all = 0, revision = revision + 1, updated_at = ?1\n"
      "             WHERE operation_id IN (SELECT id FROM ops_operations WHERE status IN ('completed', 'cancelled', "
      "'aborted', 'archived'))\n"
      "               AND " +
      std::string(kRoomCondition) + " AND " + std::string(kMembershipCondition);
  auto st = prepare_bound(db, text, {std::string(now)});
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
  return db.changes();
}

void OpsStore::close_sealed_rooms_at_open() const {
  auto db = open_connection();
  std::expected<std::int64_t, OpsError> closed =
      db ? close_sealed_rooms(*db, common::now_rfc3339()) : std::unexpected(db.error());
  if (!closed) {
    log("[ops-store] closing the sealed rooms of ended operations at open failed: " + closed.error().text());
    return;
  }
  if (*closed > 0)
    log("[ops-store] closed " + std::to_string(*closed) +
        " sealed room(s) of ended operations in data (ended by an older release)");
}

std::expected<bool, OpsError> OpsStore::room_seal_state(const CommsGroup& group) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return is_room_sealed(*db, group);
}

}  // namespace operations
