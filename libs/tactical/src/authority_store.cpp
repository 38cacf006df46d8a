// The stored side of board authority: roles, grants, the enforcement stage,
// the briefing lock as the gate reads it, assignments and the admin audit,
// with the evaluation that loads a decision's inputs.

#include <iostream>

#include "common/text.hpp"
#include "rows.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/ids.hpp"

namespace tactical {

namespace {

// Cap on denial rows per board, passed to the pruning query in record_denial. Rows of kind
// "authority" don't count towards it and are not pruned there.
constexpr std::size_t kDenialsKept = 200;

// One text column of at most one row; none without a row.
ReadResult<std::optional<std::string>> single_text(sql::Connection& db, std::string_view text, std::string_view a,
                                                   std::optional<std::string_view> b = std::nullopt) {
  // The two-argument bind is used only when b is given, so text must hold exactly one placeholder
  // without b and two with it.
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  auto bound = b ? st->bind_all(a, *b) : st->bind_all(a);
  if (!bound) return std::unexpected(bound.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  // A missing row and a NULL column give the same empty result, so callers can't tell "no such
  // board" from "column not set". This has to be tested before the text is read, because after
  // done there is no row to read from.
  if (*step == sql::Step::done || st->is_null(0)) return std::optional<std::string>{};
  detail::Row row(*st);
  std::string v = row.text(0);
  // A failed column read is kept in the row object rather than returned by text(), so it must be
  // checked before the value is handed out.
  if (row.error()) return std::unexpected(*row.error());
  return std::optional<std::string>(std::move(v));
}

constexpr std::string_view kAuditInsert =
    "INSERT INTO tactical_admin_audit (board_id, kind, action, actor_id, target_id, detail, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Writes one audit row on the caller's connection and opens no transaction of its own. The row
// therefore shares the fate of the change it describes: if the caller's transaction is not
// committed, neither the change nor its audit entry remains.
ReadResult<void> audit(sql::Connection& db, std::string_view board_id, std::string_view kind, std::string_view action,
                       std::string_view actor, std::string_view target, std::string_view detail,
                       std::string_view time) {
  auto r = detail::execute(db, kAuditInsert, board_id, kind, action, actor, target, detail, time);
  if (!r) return std::unexpected(r.error());
  return {};
}

// One authority write and its audit row in a transaction of their own; the
// body says whether it changed something.
template <class Body>
ReadResult<bool> authority_write(const TacticalStore& store, Body body) {
  // Every call opens a new connection, so the body must work through the one it is handed. A
  // statement run on another connection would fall outside this transaction and could be kept
  // although the rest was dropped.
  auto db = store.open_connection();
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(tx.error());
  // An error from the body returns before the commit, so a change whose audit insert failed is not
  // kept without its audit row. A result of false is not an error and still reaches the commit;
  // the bodies here return false only when their statement touched no row.
  ReadResult<bool> changed = body(*db);
  if (!changed) return changed;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return changed;
}

}  // namespace

// --- reads -------------------------------------------------------------------

ReadResult<std::string> TacticalStore::board_role(sql::Connection& db, std::string_view board_id,
                                                  std::string_view account_id) {
  // The role set for this account on this board wins over the board's default role. Both are read
  // up front, so a storage error on the default fails the call even when an explicit role exists.
  auto explicit_role = single_text(db, "SELECT role FROM tactical_board_roles WHERE board_id = ?1 AND account_id = ?2",
                                   board_id, account_id);
  if (!explicit_role) return std::unexpected(explicit_role.error());
  auto fallback = single_text(db, "SELECT default_role FROM tactical_boards WHERE id = ?1", board_id);
  if (!fallback) return std::unexpected(fallback.error());
  // Falls through three levels: the explicit role, the board's default, then "observer". With no
  // role row and a default of NULL, or with no such board, the result is "observer".
  std::string role = explicit_role->value_or(fallback->value_or("observer"));
  // The check runs on the role that was picked, whichever level it came from. An unrecognised
  // explicit role ends as "observer" and does not fall back to the board's default role.
  if (is_board_role(role)) return role;
  std::cerr << "[tactical-authority] WARNING: unknown role '" << role << "' for account=" << account_id
            << " board=" << board_id << " \xE2\x80\x94 failing secure to observer\n";
  return std::string("observer");
}

ReadResult<std::vector<TacticalBoardRole>> TacticalStore::list_board_roles(std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return detail::read_all<TacticalBoardRole>(
      *db, "SELECT account_id, role FROM tactical_board_roles WHERE board_id = ?1 ORDER BY account_id", board_id);
}

// Lists the grants of every account on the board, so each row carries its account_id. The
// per-account variant below leaves that column out because the caller already knows it.
ReadResult<std::vector<TacticalGrant>> TacticalStore::list_board_grants(std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return detail::read_all<TacticalGrant>(*db,
                                         "SELECT account_id, capability, scope_kind, scope_ref, mode FROM "
                                         "tactical_capability_grants\n"
                                         "             WHERE board_id = ?1 ORDER BY account_id, capability",
                                         board_id);
}

// Runs on the caller's connection so that the grants can be read alongside the role and assignment
// for one decision. The ordering covers the scope columns too, which keeps the list stable when
// one capability is granted at several scopes.
ReadResult<std::vector<AccountGrant>> TacticalStore::list_account_grants(sql::Connection& db,
                                                                         std::string_view board_id,
                                                                         std::string_view account_id) {
  return detail::read_all<AccountGrant>(db,
                                        "SELECT capability, scope_kind, scope_ref, mode FROM "
                                        "tactical_capability_grants\n"
                                        "             WHERE board_id = ?1 AND account_id = ?2 ORDER BY capability, "
                                        "scope_kind, scope_ref",
                                        board_id, account_id);
}

// Returns the stage as stored, without the environment override; effective_enforcement_stage
// applies that on top. A missing board, a NULL column and an unrecognised value all come back as
// "observe", and only the last of these logs a warning.
ReadResult<std::string> TacticalStore::enforcement_stage(sql::Connection& db, std::string_view board_id) {
  auto stored = single_text(db, "SELECT enforcement FROM tactical_boards WHERE id = ?1", board_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::string("observe");
  if (is_enforcement_stage(**stored)) return **stored;
  std::cerr << "[tactical-authority] WARNING: unknown enforcement stage '" << **stored << "' for board=" << board_id
            << " \xE2\x80\x94 treating as observe\n";
  return std::string("observe");
}

// A board that doesn't exist reads as not locked rather than as an error, so a caller that cares
// about existence has to check it separately.
ReadResult<bool> TacticalStore::board_locked(sql::Connection& db, std::string_view board_id) {
  auto board = load_board(db, board_id);
  if (!board) return std::unexpected(board.error());
  return *board && (*board)->locked;
}

// Loads all wings of the board and filters them in memory by membership. The survivors keep the
// order of list_wings, which matters because evaluate_authority takes the first one when a unit
// belongs to several wings.
ReadResult<std::vector<TacticalWing>> TacticalStore::wings_containing_unit(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view unit_id) {
  auto wings = list_wings(db, board_id);
  if (!wings) return std::unexpected(wings.error());
  std::erase_if(*wings, [&](const TacticalWing& w) {
    return std::find(w.memberIds.begin(), w.memberIds.end(), unit_id) == w.memberIds.end();
  });
  return std::move(*wings);
}

// Opens its own connection and transaction, so the denial is kept whatever becomes of work the
// caller has in progress on another connection.
ReadResult<void> TacticalStore::record_denial(std::string_view board_id, std::string_view action,
                                              std::string_view actor_id, std::string_view target_id,
                                              std::string_view detail, std::string_view time) const {
  auto written = authority_write(*this, [&](sql::Connection& db) -> ReadResult<bool> {
    if (auto r = audit(db, board_id, "denial", action, actor_id, target_id, detail, time); !r)
      return std::unexpected(r.error());
    // Runs after the insert, so the new row counts towards the cap. With 200 denials already
    // stored, the insert makes 201 and this deletes the one with the lowest id. Newest is judged
    // by id, not by created_at, so the time the caller passes has no effect on what is pruned. A
    // failure here also drops the insert.
    auto pruned = detail::execute(db,
                      "DELETE FROM tactical_admin_audit\n"
                      "             WHERE board_id = ?1 AND kind = 'denial' AND id NOT IN (\n"
                      "             SELECT id FROM tactical_admin_audit\n"
                      "             WHERE board_id = ?1 AND kind = 'denial'\n"
                      "             ORDER BY id DESC LIMIT ?2\n"
                      "             )",
                      board_id, static_cast<std::int64_t>(kDenialsKept));
    if (!pruned) return std::unexpected(pruned.error());
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

// --- assignments -----------------------------------------------------------------

namespace {
// Both lookups below append their own WHERE clause to this text, so they return the same columns
// in the same order and can share one row mapping.
constexpr std::string_view kAssignmentSelect =
    "SELECT id, board_id, account_id, assignment, wing_id, team_ref, created_at, updated_at, revision "
    "FROM tactical_assignments ";

// Inserts or updates by id. On a conflict the stored board_id, account_id and created_at stay as
// they were, and only the assignment, wing, team, update time and revision are replaced. The
// revision is written as given, so callers must have raised it already.
ReadResult<void> write_assignment(sql::Connection& db, const TacticalAssignment& a) {
  auto r = detail::execute(db,
               "INSERT INTO tactical_assignments (id, board_id, account_id, assignment, wing_id, team_ref, "
               "created_at, updated_at, revision)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
               "             ON CONFLICT(id) DO UPDATE SET assignment = ?4, wing_id = ?5, team_ref = ?6, "
               "updated_at = ?8, revision = ?9",
               a.id, a.boardId, a.accountId, a.assignment, a.wingId, a.teamRef, a.createdAt, a.updatedAt,
               static_cast<std::int64_t>(a.revision));
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

ReadResult<std::optional<TacticalAssignment>> TacticalStore::load_assignment(sql::Connection& db,
                                                                             std::string_view board_id,
                                                                             std::string_view account_id) {
  // The joined query text is built once, on the first call, and reused afterwards. Being a static
  // constant, it also outlives every statement prepared from it.
  static const std::string text = std::string(kAssignmentSelect) + "WHERE board_id = ?1 AND account_id = ?2";
  return detail::read_one<TacticalAssignment>(db, text, board_id, account_id);
}

// Looks up by id but still requires the board to match, so an id that belongs to another board is
// reported as absent.
ReadResult<std::optional<TacticalAssignment>> TacticalStore::load_assignment_by_id(sql::Connection& db,
                                                                                   std::string_view board_id,
                                                                                   std::string_view id) {
  static const std::string text = std::string(kAssignmentSelect) + "WHERE id = ?1 AND board_id = ?2";
  return detail::read_one<TacticalAssignment>(db, text, id, board_id);
}

// Creates or replaces the account's assignment on the board and returns the row as written. It
// replaces in full: an empty wing_id or team_ref clears the stored value instead of keeping it. No
// audit row is written here; upsert_assignment adds that.
ReadResult<TacticalAssignment> TacticalStore::put_assignment(sql::Connection& db, std::string_view board_id,
                                                             std::string_view account_id, std::string_view assignment,
                                                             const std::optional<std::string>& wing_id,
                                                             const std::optional<std::string>& team_ref,
                                                             std::string_view time) {
  auto current = load_assignment(db, board_id, account_id);
  if (!current) return std::unexpected(current.error());
  TacticalAssignment a;
  // An existing assignment keeps its id and creation time, so references to the id stay valid
  // across changes, and its revision goes up by one: a row at revision 3 is rewritten as 4. A
  // first assignment gets a new id and revision 1.
  if (*current) {
    a.id = (*current)->id;
    a.createdAt = (*current)->createdAt;
    a.revision = (*current)->revision + 1;
  } else {
    a.id = new_tactical_id("asg-");
    a.createdAt = time;
    a.revision = 1;
  }
  a.boardId = board_id;
  a.accountId = account_id;
  a.assignment = assignment;
  a.wingId = wing_id;
  a.teamRef = team_ref;
  a.updatedAt = time;
  if (auto r = write_assignment(db, a); !r) return std::unexpected(r.error());
  return a;
}

// Adds the audit entry to put_assignment. Both statements use the caller's connection and no
// transaction is opened here, so the caller must hold one for the two to succeed or fail together.
ReadResult<TacticalAssignment> TacticalStore::upsert_assignment(
    sql::Connection& db, std::string_view board_id, std::string_view account_id, std::string_view assignment,
    const std::optional<std::string>& wing_id, const std::optional<std::string>& team_ref, std::string_view actor_id,
    std::string_view time) {
  auto written = put_assignment(db, board_id, account_id, assignment, wing_id, team_ref, time);
  if (!written) return written;
  const std::string detail = wing_id ? "assignment \xE2\x86\x92 " + std::string(assignment) + " (wing " + *wing_id + ")"
                                     : "assignment \xE2\x86\x92 " + std::string(assignment);
  if (auto r = audit(db, board_id, "authority", "setAssignment", actor_id, account_id, detail, time); !r)
    return std::unexpected(r.error());
  return written;
}

// Writes back a complete earlier record, keeping its id and creation time, and adds no audit row.
// Unlike put_assignment it looks for the current row by the record's id, not by account, because
// the record already carries its identity.
ReadResult<TacticalAssignment> TacticalStore::restore_assignment(sql::Connection& db, TacticalAssignment record,
                                                                 std::string_view time) {
  auto current = load_assignment_by_id(db, record.boardId, record.id);
  if (!current) return std::unexpected(current.error());
  // The new revision must be above both the record's own and the stored one, so that a restored
  // row never repeats or goes below a number already used by either. Restoring revision 2 over a
  // stored 5 gives 6; restoring it after the row was deleted gives 3.
  record.revision = std::max(record.revision, *current ? (*current)->revision : 0) + 1;
  record.updatedAt = time;
  if (auto r = write_assignment(db, record); !r) return std::unexpected(r.error());
  return record;
}

// The row is matched by id and board alone; target_account goes only into the audit entry, so the
// caller must pass the account that really holds the assignment.
ReadResult<bool> TacticalStore::delete_assignment(sql::Connection& db, std::string_view board_id,
                                                  std::string_view assignment_id, std::string_view target_account,
                                                  std::string_view actor_id, std::string_view time) {
  auto removed = detail::execute(db, "DELETE FROM tactical_assignments WHERE id = ?1 AND board_id = ?2", assignment_id, board_id);
  if (!removed) return std::unexpected(removed.error());
  // Nothing was deleted, so no audit row is written and the caller learns of it through false
  // rather than an error.
  if (*removed == 0) return false;
  if (auto r = audit(db, board_id, "authority", "clearAssignment", actor_id, target_account, "assignment cleared",
                     time);
      !r)
    return std::unexpected(r.error());
  return true;
}

// --- evaluation and the stage ---------------------------------------------------------

ReadResult<AuthorityDecision> evaluate_authority(sql::Connection& db, std::string_view board_id,
                                                 std::string_view account_id, std::string_view capability,
                                                 std::optional<std::string_view> object_id) {
  auto role = TacticalStore::board_role(db, board_id, account_id);
  if (!role) return std::unexpected(role.error());
  auto assignment = TacticalStore::load_assignment(db, board_id, account_id);
  if (!assignment) return std::unexpected(assignment.error());
  auto grants = TacticalStore::list_account_grants(db, board_id, account_id);
  if (!grants) return std::unexpected(grants.error());

  AuthorityObject object;
  if (object_id) {
    object.objectId = std::string(*object_id);
    // Gives the id of the first wing that contains the unit, or an empty value when none does.
    // Belonging to no wing is a normal result, kept apart from a failed read.
    const auto wing_of_unit = [&](std::string_view unit) -> ReadResult<std::optional<std::string>> {
      auto wings = TacticalStore::wings_containing_unit(db, board_id, unit);
      if (!wings) return std::unexpected(wings.error());
      if (wings->empty()) return std::optional<std::string>{};
      return std::optional<std::string>(wings->front().id);
    };
    // The id prefix decides how the wing is found. Ids with any other prefix keep an empty wingId,
    // and the decision is then made with the object id alone.
    if (object_id->size() >= 5 && object_id->starts_with("unit-")) {
      auto wing = wing_of_unit(*object_id);
      if (!wing) return std::unexpected(wing.error());
      object.wingId = std::move(*wing);
    } else if (object_id->size() >= 5 && object_id->starts_with("route-")) {
      auto route = TacticalStore::load_route(db, board_id, *object_id);
      if (!route) return std::unexpected(route.error());
      // A wing set on the route itself takes precedence over the wing of its unit. For example, a
      // route with wing A whose unit sits in wing B is judged as belonging to A. A route that
      // doesn't exist, or has neither wing nor unit, leaves wingId empty.
      if (*route && (*route)->wingId) {
        object.wingId = (*route)->wingId;
      } else if (*route && !(*route)->unitId.empty()) {
        auto wing = wing_of_unit((*route)->unitId);
        if (!wing) return std::unexpected(wing.error());
        object.wingId = std::move(*wing);
      }
    }
  }
  // Stays empty when the account has no assignment, so decide_capability can tell that apart from
  // an assignment without a wing or team.
  std::optional<AuthorityAssignment> view;
  if (*assignment) view = AuthorityAssignment{(*assignment)->assignment, (*assignment)->wingId, (*assignment)->teamRef};
  return decide_capability(*role, view, *grants, capability, object);
}

ReadResult<std::string> effective_enforcement_stage(sql::Connection& db, std::string_view board_id) {
  auto stored = TacticalStore::enforcement_stage(db, board_id);
  if (!stored) return stored;
  // The override works in one direction only: it turns a stored "enforce" into "observe" and can't
  // raise a stage. The variable must hold exactly "observe"; any other value is ignored. The
  // stored stage is not changed, so enforcement resumes once the variable is gone, and each call
  // that applies the override logs a line.
  if (*stored == "enforce" && common::env_var("QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE") == std::optional<std::string>("observe")) {
    std::cerr << "[tactical-authority] EMERGENCY-OVERRIDE board=" << board_id
              << " stored=enforce effective=observe (QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE)\n";
    return std::string("observe");
  }
  return stored;
}

// --- authority writes and the audit page ------------------------------------------------

ReadResult<bool> set_board_role(const TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                std::string_view role, std::string_view actor_id, std::string_view time) {
  // Unknown roles are turned down before a connection is opened, so false here means nothing was
  // stored or audited.
  if (!is_board_role(role)) return false;
  return authority_write(store, [&](sql::Connection& db) -> ReadResult<bool> {
    // One role per account and board: a second call replaces the role and keeps the first
    // created_at. Setting the role an account already has still counts as a change, returning true
    // and adding an audit row.
    auto r = detail::execute(db,
                 "INSERT INTO tactical_board_roles (board_id, account_id, role, created_at)\n"
                 "             VALUES (?1, ?2, ?3, ?4)\n"
                 "             ON CONFLICT(board_id, account_id) DO UPDATE SET role = ?3",
                 board_id, account_id, role, time);
    if (!r) return std::unexpected(r.error());
    if (auto a = audit(db, board_id, "authority", "setRole", actor_id, account_id,
                       "role \xE2\x86\x92 " + std::string(role), time);
        !a)
      return std::unexpected(a.error());
    return true;
  });
}

ReadResult<bool> set_capability_grant(const TacticalStore& store, std::string_view board_id,
                                      std::string_view account_id, const AccountGrant& grant,
                                      std::string_view actor_id, std::string_view time) {
  // All three names must be known before anything is written. One false covers any of them, so the
  // caller isn't told which was rejected.
  if (!is_capability(grant.capability) || !is_grant_scope_kind(grant.scopeKind) || !is_grant_mode(grant.mode))
    return false;
  return authority_write(store, [&](sql::Connection& db) -> ReadResult<bool> {
    // The scope is part of the key but the mode is not. Granting the same capability at the same
    // scope with another mode flips the existing row, while a different scope_ref adds a second
    // grant beside it.
    auto r = detail::execute(db,
                 "INSERT INTO tactical_capability_grants (board_id, account_id, capability, scope_kind, scope_ref, "
                 "mode, created_at)\n"
                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                 "             ON CONFLICT(board_id, account_id, capability, scope_kind, scope_ref) DO UPDATE SET "
                 "mode = ?6",
                 board_id, account_id, grant.capability, grant.scopeKind, grant.scopeRef, grant.mode, time);
    if (!r) return std::unexpected(r.error());
    const std::string detail =
        grant.mode + " " + grant.capability + " @ " + grant.scopeKind + ":" + grant.scopeRef;
    if (auto a = audit(db, board_id, "authority", "setGrant", actor_id, account_id, detail, time); !a)
      return std::unexpected(a.error());
    return true;
  });
}

ReadResult<bool> remove_capability_grant(const TacticalStore& store, std::string_view board_id,
                                         std::string_view account_id, const AccountGrant& grant,
                                         std::string_view actor_id, std::string_view time) {
  // The names aren't validated as they are when granting: an unknown capability or scope simply
  // matches no row and gives false.
  return authority_write(store, [&](sql::Connection& db) -> ReadResult<bool> {
    // The grant's mode is not compared, so the row goes whichever mode it holds, and the audit
    // detail leaves the mode out for the same reason.
    auto removed = detail::execute(db,
                       "DELETE FROM tactical_capability_grants\n"
                       "             WHERE board_id = ?1 AND account_id = ?2 AND capability = ?3 AND scope_kind = ?4 "
                       "AND scope_ref = ?5",
                       board_id, account_id, grant.capability, grant.scopeKind, grant.scopeRef);
    if (!removed) return std::unexpected(removed.error());
    if (*removed == 0) return false;
    const std::string detail = "remove " + grant.capability + " @ " + grant.scopeKind + ":" + grant.scopeRef;
    if (auto a = audit(db, board_id, "authority", "removeGrant", actor_id, account_id, detail, time); !a)
      return std::unexpected(a.error());
    return true;
  });
}

ReadResult<bool> set_enforcement_stage(const TacticalStore& store, std::string_view board_id, std::string_view stage,
                                       std::string_view actor_id, std::string_view time) {
  if (!is_enforcement_stage(stage)) return false;
  return authority_write(store, [&](sql::Connection& db) -> ReadResult<bool> {
    auto changed = detail::execute(db, "UPDATE tactical_boards SET enforcement = ?2 WHERE id = ?1", board_id, stage);
    if (!changed) return std::unexpected(changed.error());
    // No row matched, which means the board doesn't exist. Returning here avoids an audit entry
    // for a board that was never changed.
    if (*changed == 0) return false;
    // The target is empty because the change concerns the whole board and not an account.
    if (auto a = audit(db, board_id, "authority", "setEnforcement", actor_id, "",
                       "stage \xE2\x86\x92 " + std::string(stage), time);
        !a)
      return std::unexpected(a.error());
    return true;
  });
}

// Returns one page of the audit, newest first, with denials and authority changes mixed. The
// before id is exclusive, so the next page is fetched by passing the last id received: with ids 1
// to 10 and a limit of 3, the first page is 10, 9, 8, and before = 8 then gives 7, 6, 5.
ReadResult<std::vector<TacticalAuditEntry>> list_admin_audit(const TacticalStore& store, std::string_view board_id,
                                                             std::optional<std::uint64_t> before,
                                                             std::uint64_t limit) {
  auto db = store.open_connection();
  if (!db) return std::unexpected(db.error());
  // Above the largest stored key lists from the newest entry.
  const std::optional<std::int64_t> bound = before ? std::optional(detail::clamp_i64(*before)) : std::nullopt;
  return detail::read_all<TacticalAuditEntry>(
      *db,
      "SELECT id, board_id, kind, action, actor_id, target_id, detail, created_at\n"
      "             FROM tactical_admin_audit\n"
      "             WHERE board_id = ?1 AND (?2 IS NULL OR id < ?2)\n"
      "             ORDER BY id DESC LIMIT ?3",
      board_id, bound, detail::clamp_i64(limit));
}

// --- introspection and assignment operations --------------------------------------------

ReadResult<std::string> TacticalStore::account_board_role(std::string_view board_id,
                                                          std::string_view account_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return board_role(*db, board_id, account_id);
}

ReadResult<TacticalAuthorityView> my_authority(const TacticalStore& store, std::string_view board_id,
                                               std::string_view account_id) {
  auto db = store.open_connection();
  if (!db) return std::unexpected(db.error());
  auto role = TacticalStore::board_role(*db, board_id, account_id);
  if (!role) return std::unexpected(role.error());
  auto assignment = TacticalStore::load_assignment(*db, board_id, account_id);
  if (!assignment) return std::unexpected(assignment.error());
  auto grants = TacticalStore::list_account_grants(*db, board_id, account_id);
  if (!grants) return std::unexpected(grants.error());
  // Uses the effective stage rather than the stored one, so an account sees "observe" while the
  // environment override is active.
  auto stage = effective_enforcement_stage(*db, board_id);
  if (!stage) return std::unexpected(stage.error());

  TacticalAuthorityView view;
  view.role = *role;
  view.assignment = *assignment;
  std::optional<AuthorityAssignment> decided_on;
  if (*assignment) decided_on = AuthorityAssignment{(*assignment)->assignment, (*assignment)->wingId, (*assignment)->teamRef};
  // Each capability goes through the same decision function as evaluate_authority, but with an
  // empty object. The list therefore shows what is allowed without naming a target; a check
  // against a particular unit or route may come out differently.
  for (std::string_view c : kCapabilities)
    if (decide_capability(*role, decided_on, *grants, c, {}).allowed) view.capabilities.emplace_back(c);
  // The stored grants are listed as they are, whatever their mode, so an entry here doesn't by
  // itself mean the capability is allowed. The account id is added back because the per-account
  // rows don't carry it.
  for (const AccountGrant& g : *grants)
    view.grants.push_back(TacticalGrant{std::string(account_id), g.capability, g.scopeKind, g.scopeRef, g.mode});
  view.enforcement = *stage;
  return view;
}

Result<EventPtr> set_assignment(TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                std::string_view assignment, const std::optional<std::string>& wing_id,
                                const std::optional<std::string>& team_ref, std::string_view actor_id,
                                std::string_view now) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    auto exists = TacticalStore::board_exists(db, board_id);
    if (!exists) return std::unexpected(TacticalError::storage(exists.error()));
    if (!*exists) return std::unexpected(TacticalError::not_found());
    // Must be read before the upsert, which overwrites the same row; afterwards the earlier values
    // needed for the undo would be lost.
    auto previous = TacticalStore::load_assignment(db, board_id, account_id);
    if (!previous) return std::unexpected(TacticalError::storage(previous.error()));
    // Runs on the connection of the board write, so the assignment and its audit row belong to the
    // same unit of work as the change returned below.
    auto written =
        TacticalStore::upsert_assignment(db, board_id, account_id, assignment, wing_id, team_ref, actor_id, now);
    if (!written) return std::unexpected(TacticalError::storage(written.error()));
    BoardChange change;
    change.ops.emplace_back(op::UpsertAssignment{*written});
    // The undo depends on what was there before: an earlier assignment is put back whole, while a
    // first assignment is undone by removing the id just created.
    if (*previous)
      change.undo.emplace_back(op::UpsertAssignment{**previous});
    else
      change.undo.emplace_back(op::RemoveEntity{written->id, std::nullopt});
    return change;
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

Result<EventPtr> clear_assignment(TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                  std::string_view actor_id, std::string_view now) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // The whole row is loaded first, for two reasons: the delete needs its id, and the undo needs
    // all of its fields once the row is gone. Without an assignment the call ends as not_found,
    // with nothing deleted or audited.
    auto current = TacticalStore::load_assignment(db, board_id, account_id);
    if (!current) return std::unexpected(TacticalError::storage(current.error()));
    if (!*current) return std::unexpected(TacticalError::not_found());
    auto removed = TacticalStore::delete_assignment(db, board_id, (*current)->id, account_id, actor_id, now);
    if (!removed) return std::unexpected(TacticalError::storage(removed.error()));
    // A delete that matched no row is reported like a missing assignment, so no removal is
    // announced for a row this call didn't remove.
    if (!*removed) return std::unexpected(TacticalError::not_found());
    BoardChange change;
    change.ops.emplace_back(op::RemoveEntity{(*current)->id, std::nullopt});
    change.undo.emplace_back(op::UpsertAssignment{**current});
    return change;
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

}  // namespace tactical
