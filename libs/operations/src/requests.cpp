// Calls for help raised during an operation.

#include "common/id.hpp"
#include "logistics_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

namespace {

// On conflict only the location, priority, note, status, handler, expiry, updated_at and revision
// are updated. The operation, kind, requester, unit, source and created_at stay as first inserted,
// so changing them on r would alter the op but not the row.
std::expected<void, OpsError> write_request(sql::Connection& db, const TacticalRequest& r) {
  return exec_bound(
      db,
      "INSERT INTO ops_requests (id, operation_id, kind, requester_id, unit_id, location, priority, note, status, "
      "source, handler_id, expires_at, created_at, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(id) DO UPDATE SET location = excluded.location, priority = "
      "excluded.priority, note = excluded.note, status = excluded.status, handler_id = excluded.handler_id, "
      "expires_at = excluded.expires_at, updated_at = excluded.updated_at, revision = excluded.revision",
      {r.id, r.operation_id, r.kind, r.requester_id, r.unit_id, r.location, r.priority, r.note, r.status, r.source,
       r.handler_id, r.expires_at, r.created_at, r.updated_at, static_cast<std::int64_t>(r.revision)});
}

// The remaining statuses, "resolved", "cancelled" and "expired", are final: set_request_status
// refuses to move a request out of them.
bool request_open(std::string_view status) { return detail::word_in(status, {"open", "acknowledged", "in_progress"}); }

}  // namespace

// ctx may be null, as it is for create_request_for_automation. The input is checked before the
// write begins; whatever depends on stored data is checked inside it.
std::expected<WriteOutcome<TacticalRequest>, OpsError> OpsStore::create_request(const IdempotencyContext* ctx,
                                                                                 const RequestCreateParams& in,
                                                                                 std::string_view actor,
                                                                                 std::string_view now) {
  if (auto c = check_one_of(in.kind,
                            {"medical", "repair", "resupply", "rearm", "refuel", "under_attack", "attacking",
                             "transport", "pickup", "recovery", "escort", "intel", "custom"},
                            "kind");
      !c)
    return std::unexpected(c.error());
  // An empty priority or source takes its default before the check, so a caller may leave either
  // out, but an unknown value is still refused.
  const std::string priority = in.priority.empty() ? std::string("normal") : in.priority;
  if (auto c = check_one_of(priority, {"low", "normal", "high", "critical"}, "priority"); !c)
    return std::unexpected(c.error());
  const std::string source = in.source.empty() ? std::string("app") : in.source;
  if (auto c = check_one_of(source, {"app", "overlay", "command", "adapter", "manual"}, "source"); !c)
    return std::unexpected(c.error());
  if (auto c = check_max_chars(in.note, 4000, "note"); !c) return std::unexpected(c.error());
  if (auto c = check_max_chars(in.location, 120, "location"); !c) return std::unexpected(c.error());

  // Filled by the closure and read by run_keyed through the same reference, so it is declared
  // first and outlives both.
  TacticalRequest r;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    if (!detail::word_in(op->status, {"staging", "live", "completing"}))
      return std::unexpected(OpsError::lifecycle("requests need a staging/live operation"));
    // The actor need not take part in the operation: without a participation the request is still
    // created, with an empty unit.
    auto mine = read_participation(db, op->id, actor);
    if (!mine) return std::unexpected(mine.error());
    const std::string unit = *mine ? (*mine)->unit_id : std::string();
    // A location in the input wins, then the one in the actor's participation, then an empty
    // string. With input "" and a participation at "north", the request gets "north".
    const std::string location = !in.location.empty() ? in.location : *mine ? (*mine)->location : std::string();
    // The actor is recorded as the requester. The empty string after source is the handler, as
    // nobody has taken the request yet.
    r = TacticalRequest{common::new_id("req"), op->id, in.kind, std::string(actor), unit, location, priority,
                        in.note, "open", source, "", in.expires_at, std::string(now), std::string(now), 1};
    if (auto w = write_request(db, r); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertRequest{r}};
  };
  // The body either fails or yields one op, so creation has no unchanged result; always_fresh
  // narrows the keyed status to a plain write outcome accordingly.
  return detail::always_fresh<TacticalRequest>(
      detail::run_keyed<TacticalRequest>(*this, ctx, actor, now, std::move(body), r, tactical_request_json),
      tactical_request_json);
}

// Gives automation the record and its events directly, with the same checks and defaults as
// create_request.
std::expected<Written<TacticalRequest>, OpsError> OpsStore::create_request_for_automation(
    const RequestCreateParams& in, std::string_view actor, std::string_view now) {
  auto made = create_request(nullptr, in, actor, now);
  if (!made) return std::unexpected(made.error());
  // std::get throws if the outcome holds another alternative, so this relies on a call without a
  // ctx giving a Fresh result.
  auto& fresh = std::get<Fresh<TacticalRequest>>(*made);
  return Written<TacticalRequest>{std::move(fresh.value), std::move(fresh.events)};
}

// A missing handler_id keeps the current handler, while an empty one clears it. This lets a caller
// change the status without knowing who handles the request.
std::expected<KeyedStatus<TacticalRequest>, OpsError> OpsStore::set_request_status(
    const IdempotencyContext* ctx, std::string_view id, std::string_view status,
    std::optional<std::string_view> handler_id, std::string_view actor, std::string_view now) {
  if (auto c = check_one_of(status, {"open", "acknowledged", "in_progress", "resolved", "cancelled", "expired"},
                            "status");
      !c)
    return std::unexpected(c.error());
  TacticalRequest r;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = detail::found_at_revision(read_request(db, id), ctx);
    if (!read) return std::unexpected(read.error());
    r = std::move(*read);
    const std::string handler = handler_id ? std::string(*handler_id) : r.handler_id;
    // Status and handler must both match to count as a repeat, which then succeeds even on a
    // closed request. "acknowledged" sent again with a new handler is a real change and is
    // written.
    if (r.status == status && r.handler_id == handler) return std::vector<OpsOp>{};
    // The stored status is tested, not the new one. An open request may move to any allowed
    // status, even from "in_progress" back to "open", but a closed one cannot change its status or
    // its handler.
    if (!request_open(r.status)) return std::unexpected(OpsError::lifecycle("request is closed"));
    r.status = std::string(status);
    r.handler_id = handler;
    r.updated_at = std::string(now);
    // The revision rises only for a real change, since repeats have already returned above.
    r.revision += 1;
    if (auto w = write_request(db, r); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertRequest{r}};
  };
  return detail::run_keyed<TacticalRequest>(*this, ctx, actor, now, std::move(body), r, tactical_request_json);
}

// Same write as set_request_status, with a ctx that is always present and a result reshaped with
// request_status_result.
std::expected<WriteOutcome<StatusOutcome<TacticalRequest>>, OpsError> OpsStore::set_request_status_keyed(
    const IdempotencyContext& ctx, std::string_view id, std::string_view status,
    std::optional<std::string_view> handler_id, std::string_view actor, std::string_view now) {
  return detail::status_outcome_result<TacticalRequest>(set_request_status(&ctx, id, status, handler_id, actor, now),
                                                        request_status_result);
}

// A request has no child rows, so unlike read_order this needs only the one row.
std::expected<std::optional<TacticalRequest>, OpsError> read_request(sql::Connection& db, std::string_view id) {
  return query_tactical_request_row(db, id);
}

std::expected<std::optional<TacticalRequest>, OpsError> OpsStore::get_request(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_request(db, id); });
}

}  // namespace operations
