// Units of an operation and members' participation in it.

#include <cmath>

#include "common/id.hpp"
#include "common/text.hpp"
#include "operations/json.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

using Ops = std::expected<std::vector<OpsOp>, OpsError>;

// An empty kind is not in the list and is refused. create_unit puts "squadron" in its place before
// it calls this, while update_unit passes a patched kind on as it came, so a patch cannot blank
// the kind.
CheckResult check_unit_kind(std::string_view kind) {
  return check_one_of(kind,
                      {"command", "squadron", "wing", "fireteam", "logistics", "medical", "repair", "mining", "salvage",
                       "patrol", "transport", "recon", "construction", "custom"},
                      "kind");
}

// The isfinite test has to stand beside the comparison: NaN < 0.0 is false, so NaN would pass the
// range test alone, and so would positive infinity. Zero is accepted.
CheckResult check_support_radius(double r) {
  if (!std::isfinite(r) || r < 0.0) return std::unexpected(invalid("supportRadius must be a non-negative number"));
  return {};
}

// create_unit and update_unit give this same answer for a parent that does not exist and for one
// in another operation.
OpsError parent_elsewhere() { return invalid("parent unit must belong to the same operation"); }

// Values outside 0..100 are stored as -1 (below) or 100 (above).
std::int64_t clamp_pct(std::int64_t v) { return v < 0 ? -1 : (v > 100 ? 100 : v); }

// Looks only at fields the patch carries and returns the first failure, vocabularies before
// lengths. Percentages are not tested here because clamp_pct bends them into range instead of
// refusing them. The unit and asset ids need the database, so set_participation checks them inside
// its write.
CheckResult check_participation_patch(const ParticipationPatch& patch) {
  if (patch.operational_state)
    if (auto c = check_one_of(*patch.operational_state,
                              {"active", "rtb", "servicing", "disabled", "destroyed", "offline"}, "operationalState");
        !c)
      return c;
  if (patch.state_source)
    if (auto c = check_one_of(*patch.state_source, {"player", "commander", "org", "game", "derived"}, "stateSource");
        !c)
      return c;
  if (patch.rsvp)
    if (auto c = check_one_of(*patch.rsvp, {"yes", "maybe", "no", "none"}, "rsvp"); !c) return c;
  // The table points into the patch, so nothing is copied. In the loop, *value is the optional,
  // tested for presence, and **value is the text, held to 120 characters.
  const std::pair<const std::optional<std::string>*, std::string_view> lengths[] = {
      {&patch.role, "role"},
      {&patch.callsign, "callsign"},
      {&patch.crew_station, "crewStation"},
      {&patch.location, "location"},
      {&patch.state_note, "stateNote"},
      {&patch.current_asset_label, "currentAssetLabel"}};
  for (const auto& [value, field] : lengths)
    if (*value)
      if (auto c = check_max_chars(**value, 120, field); !c) return c;
  return {};
}

}  // namespace

// --- units -----------------------------------------------------------------------

std::expected<Written<Unit>, OpsError> OpsStore::create_unit(const UnitCreateParams& in, std::string_view actor,
                                                             std::string_view now) {
  // These checks need no database, so bad input is turned down before write is called.
  if (auto c = check_required_text(in.name, "name"); !c) return std::unexpected(c.error());
  const std::string kind = in.kind.empty() ? std::string("squadron") : in.kind;
  if (auto c = check_unit_kind(kind); !c) return std::unexpected(c.error());
  if (auto c = check_support_radius(in.support_radius); !c) return std::unexpected(c.error());

  // Declared outside the body so that the lambda can fill it and the code after write can return
  // it. It is handed out only once write has succeeded.
  Unit unit;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // The operation and the parent are read on the connection that later writes the unit, so the
    // checks and the write belong to one transaction.
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    if (op->status == "archived") return std::unexpected(OpsError::lifecycle("operation is archived"));
    if (!in.parent_id.empty()) {
      auto parent = read_unit(db, in.parent_id);
      if (!parent) return std::unexpected(parent.error());
      // The first test covers a parent without a row, and it must come first because the second
      // looks into the row.
      if (!*parent || (*parent)->operation_id != op->id) return std::unexpected(parent_elsewhere());
    }
    // Values are matched to the fields of Unit by position, so a change to the order there must be
    // repeated here. Both times start as now, and the first revision is 1.
    unit = Unit{common::new_id("unit"),
                op->id,
                std::string(common::trim_ws(in.name)),
                kind,
                in.parent_id,
                in.leader_id,
                in.support_radius,
                in.notes,
                in.position,
                std::string(now),
                std::string(now),
                1};
    if (auto w = write_unit(db, unit); !w) return std::unexpected(w.error());
    // The op gets a copy, since unit itself is still needed for the return value.
    return std::vector<OpsOp>{ops_op::UpsertUnit{unit}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Unit>{std::move(unit), std::move(*events)};
}

// Absent patch fields keep their stored value. A present but empty one is applied, so an empty
// parent_id moves the unit to the top level.
std::expected<Written<Unit>, OpsError> OpsStore::update_unit(std::string_view id, const UnitPatch& patch,
                                                             std::string_view actor, std::string_view now) {
  if (patch.name)
    if (auto c = check_required_text(*patch.name, "name"); !c) return std::unexpected(c.error());
  if (patch.kind)
    if (auto c = check_unit_kind(*patch.kind); !c) return std::unexpected(c.error());
  if (patch.support_radius)
    if (auto c = check_support_radius(*patch.support_radius); !c) return std::unexpected(c.error());

  Unit unit;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_unit(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    unit = std::move(**read);
    // An empty parent needs no lookup. A named one must not be the unit itself and must lie in the
    // unit's own operation, which a patch cannot change.
    if (patch.parent_id && !patch.parent_id->empty()) {
      if (*patch.parent_id == unit.id) return std::unexpected(invalid("a unit cannot be its own parent"));
      auto parent = read_unit(db, *patch.parent_id);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent || (*parent)->operation_id != unit.operation_id) return std::unexpected(parent_elsewhere());
    }
    if (patch.name) unit.name = std::string(common::trim_ws(*patch.name));
    if (patch.kind) unit.kind = *patch.kind;
    if (patch.parent_id) unit.parent_id = *patch.parent_id;
    if (patch.leader_id) unit.leader_id = *patch.leader_id;
    if (patch.notes) unit.notes = *patch.notes;
    if (patch.support_radius) unit.support_radius = *patch.support_radius;
    if (patch.position) unit.position = *patch.position;
    // Time and revision move on each successful call, even when the patch carries nothing or
    // repeats the stored values.
    unit.updated_at = std::string(now);
    unit.revision += 1;
    if (auto w = write_unit(db, unit); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertUnit{unit}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Unit>{std::move(unit), std::move(*events)};
}

// Removes a unit without leaving rows that point at it. Its members stay in the operation without
// a unit, and its direct children move up to its parent. With top > mid > leaf, deleting mid puts
// leaf under top, and deleting top instead leaves mid at the top level. The events cover the
// changed rows as well as the removal.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_unit(std::string_view id, std::string_view actor,
                                                                     std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_unit(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    const Unit unit = std::move(**read);
    std::vector<OpsOp> ops;

    auto members = query_participation_rows(
        db, "SELECT * FROM ops_participations WHERE operation_id = ?1 AND unit_id = ?2", {unit.operation_id, unit.id});
    if (!members) return std::unexpected(members.error());
    // Each row is written before it is moved into its op, because after the move p no longer holds
    // the data.
    for (auto& p : *members) {
      p.unit_id.clear();
      p.updated_at = std::string(now);
      p.revision += 1;
      if (auto w = write_participation(db, p); !w) return std::unexpected(w.error());
      ops.push_back(ops_op::UpsertParticipation{std::move(p)});
    }

    auto children = query_unit_rows(db, "SELECT * FROM ops_units WHERE parent_id = ?1", {unit.id});
    if (!children) return std::unexpected(children.error());
    // Take A under B, B under A, and C also under B. Deleting B gives A an empty parent, since B's
    // parent is A itself, while C goes under A.
    for (auto& child : *children) {
      // In a cycle (A under B under A) the child would become its own parent: top level instead.
      child.parent_id = unit.parent_id == child.id ? std::string() : unit.parent_id;
      child.updated_at = std::string(now);
      child.revision += 1;
      if (auto w = write_unit(db, child); !w) return std::unexpected(w.error());
      ops.push_back(ops_op::UpsertUnit{std::move(child)});
    }

    // The row goes last, after members and children have let go of it. The ops keep that order
    // too, so applying them in turn never leaves a row naming a removed unit.
    if (auto del = exec_bound(db, "DELETE FROM ops_units WHERE id = ?1", {unit.id}); !del)
      return std::unexpected(del.error());
    ops.push_back(ops_op::RemoveUnit{unit.id});
    return ops;
  });
}

std::expected<std::vector<Unit>, OpsError> OpsStore::list_units(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) { return read_operation_units(db, operation_id); });
}

// An unknown id comes back as an empty optional and not as an error. The update and delete methods
// turn that same result into not_found.
std::expected<std::optional<Unit>, OpsError> OpsStore::get_unit(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_unit(db, id); });
}

// --- participation -----------------------------------------------------------------

Participation new_participation(std::string_view callsign, std::string_view operation_id, std::string_view account_id,
                                std::string_view now) {
  // Fields not set below keep their defaults, so the member starts without a unit, role or
  // check-in.
  Participation p;
  p.operation_id = std::string(operation_id);
  p.account_id = std::string(account_id);
  p.callsign = std::string(callsign);
  p.rsvp = "none";
  p.operational_state = "offline";
  p.state_source = default_state_source();
  // -1 lies outside 0..100, so a member who has reported nothing differs from one who reported 0.
  p.fuel_pct = -1;
  p.ammo_pct = -1;
  p.hull_pct = -1;
  p.joined_at = std::string(now);
  p.updated_at = std::string(now);
  // set_participation adds 1 before it writes, so the first stored revision is 1.
  p.revision = 0;
  return p;
}

// Used for new rows and for a state patch that names no source, so the two cannot drift apart.
std::string default_state_source() { return "player"; }

// Creates the member's row or patches the existing one, with one body for both kinds of write.
// Without ctx the body runs as a plain write. With ctx it goes through write_keyed, which may
// answer with a replay. If check is given, it runs inside the write before anything else is
// decided, and read can carry the rows it loaded to the body so that they are not queried twice.
std::expected<WriteOutcome<Participation>, OpsError> OpsStore::set_participation(
    const IdempotencyContext* ctx, std::string_view operation_id, std::string_view account_id,
    const ParticipationPatch& patch, std::string_view actor, std::string_view now, const WriteCheck& check,
    ParticipationRead* read) {
  // With a check, patch validation waits until the check has passed, so a refused caller gets the
  // refusal and not a message about the patch.
  if (!check)
    if (auto c = check_participation_patch(patch); !c) return std::unexpected(c.error());

  Participation stored;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    // Empties the carrier first, so that rows left from an earlier use are not taken for the ones
    // this check reads.
    if (read != nullptr) *read = {};
    if (check) {
      if (!check(db)) return std::unexpected(refused_by_check());
      if (auto c = check_participation_patch(patch); !c) return std::unexpected(c.error());
    }
    // The check read these rows on this connection in this transaction, and
    // nothing was written since: under the file's writer lock, the rows of
    // every batched write are read and written in turn.
    auto op = read != nullptr && read->operation ? std::expected<Operation, OpsError>(std::move(*read->operation))
                                                 : require_operation(db, operation_id);
    if (!op) return std::unexpected(op.error());
    if (op->status == "archived") return std::unexpected(OpsError::lifecycle("operation is archived"));
    if (patch.unit_id)
      if (auto c = check_unit_of_operation(db, *patch.unit_id, op->id); !c) return std::unexpected(c.error());
    // Filled while the asset is being validated and applied further down. An empty asset id means
    // "no asset" and is not looked up.
    std::string asset_label;
    if (patch.current_asset_id && !patch.current_asset_id->empty()) {
      auto asset = query_event_asset_row(db, *patch.current_asset_id);
      if (!asset) return std::unexpected(asset.error());
      if (!*asset || (*asset)->operation_id != op->id)
        return std::unexpected(invalid("no such event asset in this operation"));
      asset_label = (*asset)->label;
    }
    // A row carried in read is moved out, so the caller must not rely on its contents afterwards.
    auto existing = read != nullptr && read->before
                        ? std::expected<std::optional<Participation>, OpsError>(std::move(*read->before))
                        : read_participation(db, operation_id, account_id);
    if (!existing) return std::unexpected(existing.error());
    // With the stored row at revision 7 and 6 expected, the answer is stale(7, 6) and nothing is
    // written. Without a row there is no revision to compare, and the test is skipped.
    if (*existing && ctx && ctx->expected_revision && *ctx->expected_revision != (*existing)->revision)
      return std::unexpected(OpsError::stale((*existing)->revision, *ctx->expected_revision));

    Participation p;
    if (*existing) {
      p = std::move(**existing);
    } else {
      // A new participation starts with the member's profile callsign.
      auto callsign =
          query_text_value(db, "SELECT callsign FROM ops_profiles WHERE account_id = ?1", {std::string(account_id)});
      // Only a failed query ends here. A member without a profile gets an empty callsign through
      // value_or.
      if (!callsign) return std::unexpected(callsign.error());
      p = new_participation(callsign->value_or(""), op->id, account_id, now);
    }
    if (patch.unit_id) p.unit_id = *patch.unit_id;
    if (patch.role) p.role = *patch.role;
    if (patch.callsign) p.callsign = *patch.callsign;
    if (patch.rsvp) p.rsvp = *patch.rsvp;
    // Checking in again keeps the first time: in at 10:00 and once more at 10:05 leaves 10:00.
    // Checking out clears it, so the next check-in takes a new time.
    if (patch.checked_in) {
      if (!*patch.checked_in)
        p.checked_in_at.clear();
      else if (p.checked_in_at.empty())
        p.checked_in_at = std::string(now);
    }
    if (patch.operational_state) {
      // Compared before the assignment below, otherwise the two would always be equal. The source
      // is taken only together with a state, and a state without one falls back to the default.
      if (*patch.operational_state != p.operational_state) p.state_changed_at = std::string(now);
      p.operational_state = *patch.operational_state;
      p.state_source = patch.state_source ? *patch.state_source : default_state_source();
    }
    if (patch.state_note) p.state_note = *patch.state_note;
    // Switching the asset also takes over its label, and clearing it drops the label unless the
    // patch brings one.
    if (patch.current_asset_id) {
      if (!patch.current_asset_id->empty()) {
        p.current_asset_label = asset_label;
        p.current_asset_id = *patch.current_asset_id;
      } else {
        p.current_asset_id.clear();
        if (!patch.current_asset_label) p.current_asset_label.clear();
      }
    }
    // Comes after the asset block so that a label in the patch wins over the one read from the
    // asset.
    if (patch.current_asset_label) p.current_asset_label = *patch.current_asset_label;
    if (patch.crew_station) p.crew_station = *patch.crew_station;
    // 150 is stored as 100 and -5 as -1, while 0 stays 0.
    if (patch.fuel_pct) p.fuel_pct = clamp_pct(*patch.fuel_pct);
    if (patch.ammo_pct) p.ammo_pct = clamp_pct(*patch.ammo_pct);
    if (patch.hull_pct) p.hull_pct = clamp_pct(*patch.hull_pct);
    // The three values share one time, and it moves when one is reported, even unchanged. The
    // location's time below moves only when the text differs.
    if (patch.fuel_pct || patch.ammo_pct || patch.hull_pct) p.resources_updated_at = std::string(now);
    if (patch.location) {
      if (*patch.location != p.location) p.location_updated_at = std::string(now);
      p.location = *patch.location;
    }
    p.updated_at = std::string(now);
    p.revision += 1;
    if (auto w = write_participation(db, p); !w) return std::unexpected(w.error());
    // Copied out before p is moved into the op, as the code after the write builds its answer from
    // stored.
    stored = p;
    return std::vector<OpsOp>{ops_op::UpsertParticipation{std::move(p)}};
  };

  if (!ctx) {
    auto events = write(actor, now, std::move(body));
    if (!events) return std::unexpected(events.error());
    // Built in its own step, since the next line moves stored away.
    nlohmann::json result = write_participation_value(stored);
    return WriteOutcome<Participation>(Fresh<Participation>{std::move(stored), std::move(*events), std::move(result)});
  }
  // The callback reads stored by reference, so it yields the new row only after the body has run.
  auto outcome = write_keyed(*ctx, actor, now, std::move(body), [&]() -> std::expected<nlohmann::json, OpsError> {
    return write_participation_value(stored);
  });
  if (!outcome) return std::unexpected(outcome.error());
  // A replay is passed on as it is, without using stored, which belongs to a fresh write.
  if (auto* replayed = std::get_if<Replayed>(&*outcome)) return WriteOutcome<Participation>(std::move(*replayed));
  // This result carries the events and the reply but no record, so the record is added from
  // stored.
  auto& fresh = std::get<Fresh<std::monostate>>(*outcome);
  return WriteOutcome<Participation>(
      Fresh<Participation>{std::move(stored), std::move(fresh.events), std::move(fresh.result)});
}

std::expected<Written<Participation>, OpsError> OpsStore::set_participation_unkeyed(std::string_view operation_id,
                                                                                    std::string_view account_id,
                                                                                    const ParticipationPatch& patch,
                                                                                    std::string_view actor,
                                                                                    std::string_view now) {
  auto outcome = set_participation(nullptr, operation_id, account_id, patch, actor, now);
  if (!outcome) return std::unexpected(outcome.error());
  auto* fresh = std::get_if<Fresh<Participation>>(&*outcome);
  // A null context takes the branch of set_participation that returns a Fresh, so this only guards
  // the pointer used below.
  if (!fresh) return std::unexpected(OpsError::conflict("replayed without an idempotency context"));
  return Written<Participation>{std::move(fresh->value), std::move(fresh->events)};
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::remove_participation(std::string_view operation_id,
                                                                              std::string_view account_id,
                                                                              std::string_view actor,
                                                                              std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    // Read first because a DELETE that matches no row succeeds in SQL. Without this, removing an
    // absent member would report a removal that never took place.
    auto existing = read_participation(db, operation_id, account_id);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return std::unexpected(OpsError::not_found());
    if (auto del = exec_bound(db, "DELETE FROM ops_participations WHERE operation_id = ?1 AND account_id = ?2",
                              {std::string(operation_id), std::string(account_id)});
        !del)
      return std::unexpected(del.error());
    return std::vector<OpsOp>{ops_op::RemoveParticipation{std::string(operation_id), std::string(account_id)}};
  });
}

std::expected<std::vector<Participation>, OpsError> OpsStore::list_participations(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) {
    return query_participation_rows(db, "SELECT * FROM ops_participations WHERE operation_id = ?1 ORDER BY joined_at",
                                    {std::string(operation_id)});
  });
}

std::expected<std::optional<Participation>, OpsError> OpsStore::get_participation(std::string_view operation_id,
                                                                                  std::string_view account_id) const {
  return with_connection([&](sql::Connection& db) { return read_participation(db, operation_id, account_id); });
}

}  // namespace operations
