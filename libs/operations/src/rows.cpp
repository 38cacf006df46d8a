// Bound queries, writers, typed queries, child lists, aggregates and results
// of the operations tables; the row readers are in row_readers.cpp and
// logistics_row_readers.cpp.

#include "operations/rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "common/text.hpp"
#include "operations/json.hpp"

namespace operations {

namespace {

// Gives a database error the error type of this library. The error is taken by value and moved on,
// so callers hand over theirs with std::move.
OpsError storage(sql::Error e) { return OpsError::storage(std::move(e)); }

// Builds the error for a column whose stored type is not the one asked for, with the type found,
// the index and the column name. An integer in column 2 called note gives "Invalid column type
// Integer at index: 2, name: note".
OpsError wrong_type(const sql::Statement& st, int i) {
  static constexpr const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  // The type codes run from 1 to 5, so entry 0 of the table is only a filler. A code outside that
  // range is reported as "Null" and never indexes the array.
  const int t = st.column_type(i);
  return storage(sql::Error{sql::rc::error,
                            std::string("Invalid column type ") + (t >= 1 && t <= 5 ? names[t] : "Null") +
                                " at index: " + std::to_string(i) + ", name: " + st.column_name(i),
                            sql::rc::error});
}

// Strict positional readers: anything but the class asked for fails.
std::expected<std::string, OpsError> strict_text(const sql::Statement& st, int i) {
  // The type is checked before the value is fetched, because SQLite would otherwise turn a number
  // into text without complaint. NULL fails here as well, so a nullable column needs COALESCE in
  // the query.
  if (st.column_type(i) != sql::column_type::text) return std::unexpected(wrong_type(st, i));
  std::string v = st.column_text(i);
  // Text that is not valid UTF-8 is refused too. The error then names the type as Text, which is
  // the sign that the bytes and not the type were at fault.
  if (!common::is_valid_utf8(v)) return std::unexpected(wrong_type(st, i));
  return v;
}
std::expected<double, OpsError> strict_real(const sql::Statement& st, int i) {
  const int t = st.column_type(i);
  // Whole numbers are accepted as reals. The aggregates below depend on it:
  // COALESCE(SUM(quantity), 0) yields the integer 0 when no row matches. Integers beyond 2^53 may
  // be rounded.
  if (t == sql::column_type::integer) return static_cast<double>(st.column_int64(i));
  if (t != sql::column_type::real) return std::unexpected(wrong_type(st, i));
  return st.column_double(i);
}
std::expected<std::int64_t, OpsError> strict_integer(const sql::Statement& st, int i) {
  // There is no conversion the other way: a stored 3.0 is a real and fails, even though it has a
  // whole value.
  if (st.column_type(i) != sql::column_type::integer) return std::unexpected(wrong_type(st, i));
  return st.column_int64(i);
}

// Steps a statement and maps each row by position; the first failure ends it.
template <class T, class F>
std::expected<std::vector<T>, OpsError> positional(sql::Connection& db, std::string_view text, const Params& params,
                                                   F&& map) {
  // The statement lives in this function, so the rows must be mapped to values that own their data
  // before it returns.
  auto st = prepare_bound(db, text, params);
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto step = st->step();
    // An error after some rows drops the rows already read. The caller gets the whole list or an
    // error, never a part of the list.
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) return out;
    auto item = map(*st);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// Maps only the first row and ignores later ones, so a query that can match several rows needs an
// ORDER BY to give a fixed answer. Three results are possible: an error, an empty optional for no
// row, or a value.
template <class T, class F>
std::expected<std::optional<T>, OpsError> first_value(sql::Connection& db, std::string_view text,
                                                      const Params& params, F&& map) {
  auto st = prepare_bound(db, text, params);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(storage(std::move(step.error())));
  // No row is a normal result and not an error. A row whose column is NULL is different: it
  // reaches the map function, and the strict readers reject it.
  if (*step == sql::Step::done) return std::optional<T>{};
  auto v = map(*st);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// Runs one statement of a writer.
std::expected<void, OpsError> run(sql::Connection& db, std::string_view text, const Params& params) {
  // Writers use this helper for statements whose rows are of no interest. Preparing and running
  // can both fail, and both errors reach the caller as an OpsError.
  auto st = prepare_bound(db, text, params);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(storage(std::move(r.error())));
  return {};
}

// Fills text fields from columns at, at + 1, … strictly.
std::expected<void, OpsError> texts_into(const sql::Statement& st, int i,
                                         std::initializer_list<std::string*> fields) {
  // The fields are filled in list order from consecutive columns, so the list must follow the
  // SELECT. On a failure the earlier fields are already set; the callers here then drop the whole
  // record.
  for (std::string* field : fields) {
    auto v = strict_text(st, i++);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return {};
}


// SQLite integers are signed 64-bit, so revisions are cast before binding. Values up to 2^63 - 1
// keep their value; a larger one would be stored as a negative number.
std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// --- Row -------------------------------------------------------------------

std::vector<std::string> Row::text_list(std::string_view column) const { return parse_text_list(text(column)); }

// Writes the list as a JSON array, the form parse_text_list reads back. The list {"a", "b"}
// becomes ["a","b"], and an empty list becomes [] and not an empty text. Quoting each element is
// left to wire::append_string.
std::string text_list_json(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element except the first, so no trailing comma has to be removed.
    if (i) out += ',';
    wire::append_string(out, list[i]);
  }
  out += ']';
  return out;
}

// Reads a stored list without ever failing: text that does not parse, or that is not an array,
// gives an empty list. The caller cannot tell this from a list stored as empty, and writing the
// record back then stores [].
std::vector<std::string> parse_text_list(std::string_view text) {
  auto v = wire::parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element of another type empties the whole result: ["a",1] gives no elements, not just
    // "a". A partly read member list could otherwise pass for a complete one.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Prepares the text and binds the parameters in one step, turning a failure into a storage error.
// The caller owns the returned statement and steps it itself.
std::expected<sql::Statement, OpsError> prepare_bound(sql::Connection& db, std::string_view text,
                                                      const Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(storage(std::move(st.error())));
  return std::move(*st);
}

// Makes the file-local run available to other code for statements that return no rows.
std::expected<void, OpsError> exec_bound(sql::Connection& db, std::string_view text, const Params& params) {
  return run(db, text, params);
}

// Returns column 0 of the first row. An empty optional means that no row matched, while a NULL or
// a number in that column is an error.
std::expected<std::optional<std::string>, OpsError> query_text_value(sql::Connection& db, std::string_view text,
                                                                     const Params& params) {
  return first_value<std::string>(db, text, params, [](const sql::Statement& st) { return strict_text(st, 0); });
}

std::expected<std::optional<std::pair<std::string, std::string>>, OpsError> query_text_pair(sql::Connection& db,
                                                                                          std::string_view text,
                                                                                          const Params& params) {
  using Pair = std::pair<std::string, std::string>;
  // The return type is spelled out because the lambda returns both std::unexpected and Pair, from
  // which the compiler could not deduce one type.
  return first_value<Pair>(db, text, params, [](const sql::Statement& st) -> std::expected<Pair, OpsError> {
    auto a = strict_text(st, 0);
    if (!a) return std::unexpected(a.error());
    auto b = strict_text(st, 1);
    if (!b) return std::unexpected(b.error());
    return Pair{std::move(*a), std::move(*b)};
  });
}

// Takes integers as well as reals, see strict_real. A bare SUM over no rows is NULL and would
// fail, so such a query needs COALESCE.
std::expected<std::optional<double>, OpsError> query_real_value(sql::Connection& db, std::string_view text,
                                                                const Params& params) {
  return first_value<double>(db, text, params, [](const sql::Statement& st) { return strict_real(st, 0); });
}

// Suits COUNT(*) and integer columns; a sum over real quantities belongs in query_real_value.
std::expected<std::optional<std::int64_t>, OpsError> query_integer_value(sql::Connection& db, std::string_view text,
                                                                         const Params& params) {
  return first_value<std::int64_t>(db, text, params, [](const sql::Statement& st) { return strict_integer(st, 0); });
}

// Returns column 0 of each row, in the order of the query. A single NULL or non-text id fails the
// whole call; participant_account_ids below is more lenient.
std::expected<std::vector<std::string>, OpsError> query_id_list(sql::Connection& db, std::string_view text,
                                                               const Params& params) {
  return positional<std::string>(db, text, params, [](const sql::Statement& st) { return strict_text(st, 0); });
}

// --- writers -----------------------------------------------------------------

std::expected<void, OpsError> write_unit(sql::Connection& db, const Unit& u) {
  // Inserts the unit or updates the one with the same id. On a conflict operation_id and
  // created_at keep their stored values, so a unit cannot be moved to another operation this way.
  // The revision is stored as passed and not compared with the stored one; a caller that needs
  // that check makes it beforehand. The writers below treat revisions the same way.
  return run(db,
             "INSERT INTO ops_units (id, operation_id, name, kind, parent_id, leader_id, support_radius, notes, "
             "position, created_at, updated_at, revision)\n"
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, parent_id = "
             "excluded.parent_id, leader_id = excluded.leader_id, support_radius = excluded.support_radius, notes = "
             "excluded.notes, position = excluded.position, updated_at = excluded.updated_at, revision = "
             "excluded.revision",
             {u.id, u.operation_id, u.name, u.kind, u.parent_id, u.leader_id, u.support_radius, u.notes, u.position,
              u.created_at, u.updated_at, as_int(u.revision)});
}

// Conflicts are resolved on operation and account together, so an account has one row in each
// operation. A second write updates that row and keeps its joined_at. The 23 values are bound by
// position, so a new column must go to the same place in the column list and in the value list,
// and also into the update part.
std::expected<void, OpsError> write_participation(sql::Connection& db, const Participation& p) {
  return run(db,
             "INSERT INTO ops_participations (operation_id, account_id, unit_id, role, callsign, rsvp, "
             "checked_in_at, operational_state, state_changed_at, state_source, state_note, current_asset_id, "
             "current_asset_label, crew_station, fuel_pct, ammo_pct, hull_pct, resources_updated_at, location, "
             "location_updated_at, joined_at, updated_at, revision)\n"
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
             "?21, ?22, ?23)\n"
             "ON CONFLICT(operation_id, account_id) DO UPDATE SET unit_id = excluded.unit_id, role = excluded.role, "
             "callsign = excluded.callsign, rsvp = excluded.rsvp, checked_in_at = excluded.checked_in_at, "
             "operational_state = excluded.operational_state, state_changed_at = excluded.state_changed_at, "
             "state_source = excluded.state_source, state_note = excluded.state_note, current_asset_id = "
             "excluded.current_asset_id, current_asset_label = excluded.current_asset_label, crew_station = "
             "excluded.crew_station, fuel_pct = excluded.fuel_pct, ammo_pct = excluded.ammo_pct, hull_pct = "
             "excluded.hull_pct, resources_updated_at = excluded.resources_updated_at, location = excluded.location, "
             "location_updated_at = excluded.location_updated_at, updated_at = excluded.updated_at, revision = "
             "excluded.revision",
             {p.operation_id, p.account_id, p.unit_id, p.role, p.callsign, p.rsvp, p.checked_in_at,
              p.operational_state, p.state_changed_at, p.state_source, p.state_note, p.current_asset_id,
              p.current_asset_label, p.crew_station, p.fuel_pct, p.ammo_pct, p.hull_pct, p.resources_updated_at,
              p.location, p.location_updated_at, p.joined_at, p.updated_at, as_int(p.revision)});
}

// The values follow the column list of the statement and not the order in the struct: auto_start
// and auto_join come after the revision, as ?16 and ?17. An update leaves created_by and
// created_at as they were first stored.
std::expected<void, OpsError> write_operation(sql::Connection& db, const Operation& o) {
  return run(db,
             "INSERT INTO ops_operations (id, name, kind, description, status, scheduled_at, started_at, "
             "completed_at, tactical_board_id, commander_id, comms_category_id, created_by, created_at, updated_at, "
             "revision, auto_start, auto_join)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)\n"
             "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, description = "
             "excluded.description, status = excluded.status, scheduled_at = excluded.scheduled_at, started_at = "
             "excluded.started_at, completed_at = excluded.completed_at, tactical_board_id = "
             "excluded.tactical_board_id, commander_id = excluded.commander_id, comms_category_id = "
             "excluded.comms_category_id, updated_at = excluded.updated_at, revision = excluded.revision, auto_start "
             "= excluded.auto_start, auto_join = excluded.auto_join",
             {o.id, o.name, o.kind, o.description, o.status, o.scheduled_at, o.started_at, o.completed_at,
              o.tactical_board_id, o.commander_id, o.comms_category_id, o.created_by, o.created_at, o.updated_at,
              as_int(o.revision), o.auto_start, o.auto_join});
}

// Member ids are stored as JSON text in one column and the open_to_all flag as 0 or 1, which is
// the form read_comms_group_row expects. An update changes neither operation_id nor created_at.
std::expected<void, OpsError> write_comms_group(sql::Connection& db, const CommsGroup& g) {
  return run(db,
             "INSERT INTO ops_comms_groups (id, operation_id, name, kind, unit_id, channel_id, member_ids, "
             "open_to_all, created_at, updated_at, revision, channel_kind, source, template_id, auto_join)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
             "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, unit_id = "
             "excluded.unit_id, channel_id = excluded.channel_id, member_ids = excluded.member_ids, open_to_all = "
             "excluded.open_to_all, updated_at = excluded.updated_at, revision = excluded.revision, channel_kind = "
             "excluded.channel_kind, source = excluded.source, template_id = excluded.template_id, auto_join = "
             "excluded.auto_join",
             {g.id, g.operation_id, g.name, g.kind, g.unit_id, g.channel_id, text_list_json(g.member_ids),
              std::int64_t{g.open_to_all ? 1 : 0}, g.created_at, g.updated_at, as_int(g.revision), g.channel_kind,
              g.source, g.template_id, g.auto_join});
}

// Unlike the other writers with an operation_id, this one also updates that column on a conflict,
// so a mission can move to another operation. created_by and created_at stay. Only ops_missions is
// written; the member rows are not touched.
std::expected<void, OpsError> write_mission(sql::Connection& db, const Mission& m) {
  return run(db,
             "INSERT INTO ops_missions (id, operation_id, title, kind, description, system, location, risk, reward, "
             "status, progress, leader_id, team_slots, starts_at, expires_at, activated_at, completed_at, image, "
             "comms_channel_id, created_by, created_at, updated_at, revision)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
             "?20, ?21, ?22, ?23)\n"
             "         ON CONFLICT(id) DO UPDATE SET operation_id = excluded.operation_id, title = excluded.title, "
             "kind = excluded.kind, description = excluded.description, system = excluded.system, location = "
             "excluded.location, risk = excluded.risk, reward = excluded.reward, status = excluded.status, progress = "
             "excluded.progress, leader_id = excluded.leader_id, team_slots = excluded.team_slots, starts_at = "
             "excluded.starts_at, expires_at = excluded.expires_at, activated_at = excluded.activated_at, "
             "completed_at = excluded.completed_at, image = excluded.image, comms_channel_id = "
             "excluded.comms_channel_id, updated_at = excluded.updated_at, revision = excluded.revision",
             {m.id, m.operation_id, m.title, m.kind, m.description, m.system, m.location, m.risk, m.reward, m.status,
              m.progress, m.leader_id, m.team_slots, m.starts_at, m.expires_at, m.activated_at, m.completed_at,
              m.image, m.comms_channel_id, m.created_by, m.created_at, m.updated_at, as_int(m.revision)});
}

// Writes the order first and then its receipts, one statement each. No transaction is opened here,
// so it is the caller's transaction that decides whether a failure among the receipts also undoes
// the order. An update keeps operation_id, issued_by and issued_at.
std::expected<void, OpsError> write_order(sql::Connection& db, const Order& o) {
  auto row = run(db,
                 "INSERT INTO ops_orders (id, operation_id, text, kind, unit_id, priority, target_ref, status, "
                 "issued_by, issued_at, updated_at, revision)\n"
                 "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
                 "         ON CONFLICT(id) DO UPDATE SET text = excluded.text, kind = excluded.kind, unit_id = "
                 "excluded.unit_id, priority = excluded.priority, target_ref = excluded.target_ref, status = "
                 "excluded.status, updated_at = excluded.updated_at, revision = excluded.revision",
                 {o.id, o.operation_id, o.text, o.kind, o.unit_id, o.priority, o.target_ref, o.status, o.issued_by,
                  o.issued_at, o.updated_at, as_int(o.revision)});
  if (!row) return row;
  // Each receipt is added or updated by order and account. Receipts missing from the list are not
  // deleted, so an order that was read without its receipts can be written without losing them.
  for (const auto& r : o.receipts) {
    auto receipt = run(db,
                       "INSERT INTO ops_order_receipts (order_id, account_id, state, note, updated_at) VALUES (?1, "
                       "?2, ?3, ?4, ?5)\n"
                       "             ON CONFLICT(order_id, account_id) DO UPDATE SET state = excluded.state, note = "
                       "excluded.note, updated_at = excluded.updated_at",
                       {o.id, r.account_id, r.state, r.note, r.updated_at});
    if (!receipt) return receipt;
  }
  return {};
}

// An update does not touch owner_id, so this call cannot hand an asset to another owner.
// definition_name is left out because it belongs to the definition and is only read along with the
// asset.
std::expected<void, OpsError> write_owned_asset(sql::Connection& db, const OwnedAsset& a) {
  return run(db,
             "INSERT INTO ops_owned_assets (id, owner_id, definition_id, nickname, serial, visibility, availability, "
             "status, loadout, notes, created_at, updated_at, revision)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)\n"
             "         ON CONFLICT(id) DO UPDATE SET definition_id = excluded.definition_id, nickname = "
             "excluded.nickname, serial = excluded.serial, visibility = excluded.visibility, availability = "
             "excluded.availability, status = excluded.status, loadout = excluded.loadout, notes = excluded.notes, "
             "updated_at = excluded.updated_at, revision = excluded.revision",
             {a.id, a.owner_id, a.definition_id, a.nickname, a.serial, a.visibility, a.availability, a.status,
              a.loadout, a.notes, a.created_at, a.updated_at, as_int(a.revision)});
}

// Writes the asset, clears its crew and inserts the crew anew, in that order. The steps are
// separate statements without a transaction of their own: unless the caller holds one, a failure
// after the delete leaves the asset with some or none of its crew. An update keeps operation_id,
// committed_by and created_at.
std::expected<void, OpsError> write_event_asset(sql::Connection& db, const EventAsset& a) {
  auto row = run(db,
                 "INSERT INTO ops_event_assets (id, operation_id, owned_asset_id, definition_id, label, unit_id, "
                 "status, loadout, committed_by, created_at, updated_at, revision)\n"
                 "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
                 "         ON CONFLICT(id) DO UPDATE SET owned_asset_id = excluded.owned_asset_id, definition_id = "
                 "excluded.definition_id, label = excluded.label, unit_id = excluded.unit_id, status = "
                 "excluded.status, loadout = excluded.loadout, updated_at = excluded.updated_at, revision = "
                 "excluded.revision",
                 {a.id, a.operation_id, a.owned_asset_id, a.definition_id, a.label, a.unit_id, a.status, a.loadout,
                  a.committed_by, a.created_at, a.updated_at, as_int(a.revision)});
  if (!row) return row;
  // Clearing first is what removes stations no longer in the list; the inserts alone would only
  // add or replace. It also means that a.crew must hold the full crew, not just the changes.
  if (auto cleared = run(db, "DELETE FROM ops_crew_stations WHERE event_asset_id = ?1", {a.id}); !cleared)
    return cleared;
  // Rows go in in list order, and kCrew reads them by rowid, so the crew comes back in the order
  // given. If two entries collide on a unique key of the table, OR REPLACE keeps the later one.
  for (const auto& c : a.crew) {
    auto crew = run(db,
                    "INSERT OR REPLACE INTO ops_crew_stations (event_asset_id, station, account_id) VALUES (?1, ?2, "
                    "?3)",
                    {a.id, c.station, c.account_id});
    if (!crew) return crew;
  }
  return {};
}

// Member ids go in as JSON text, as for comms groups. An update keeps operation_id and created_at,
// so a template stays with the operation it was created for.
std::expected<void, OpsError> write_room_template(sql::Connection& db, const RoomTemplate& t) {
  return run(db,
             "INSERT INTO ops_room_templates (id, operation_id, name, kind, channel_kind, membership, unit_id, "
             "member_ids, appears_at, retention, auto_join, position, notes, created_at, updated_at, revision)\n"
             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)\n"
             "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, channel_kind = "
             "excluded.channel_kind, membership = excluded.membership, unit_id = excluded.unit_id, member_ids = "
             "excluded.member_ids, appears_at = excluded.appears_at, retention = excluded.retention, auto_join = "
             "excluded.auto_join, position = excluded.position, notes = excluded.notes, updated_at = "
             "excluded.updated_at, revision = excluded.revision",
             {t.id, t.operation_id, t.name, t.kind, t.channel_kind, t.membership, t.unit_id,
              text_list_json(t.member_ids), t.appears_at, t.retention, t.auto_join, t.position, t.notes,
              t.created_at, t.updated_at, as_int(t.revision)});
}

// --- single records and lists ------------------------------------------------

std::expected<std::optional<Operation>, OpsError> read_operation(sql::Connection& db, std::string_view id) {
  // SELECT * is enough for the row readers, since they look columns up by name. An unknown id
  // gives an empty optional.
  return query_row<Operation>(db, "SELECT * FROM ops_operations WHERE id = ?1", {std::string(id)},
                              read_operation_row);
}

// For callers that cannot go on without the operation: a missing row becomes a not_found error. A
// storage error is passed on as it is, so the two can be told apart.
std::expected<Operation, OpsError> require_operation(sql::Connection& db, std::string_view id) {
  auto op = read_operation(db, id);
  if (!op) return std::unexpected(op.error());
  if (!*op) return std::unexpected(OpsError::not_found());
  // The first star opens the expected and the second the optional; both were checked above.
  return std::move(**op);
}

std::expected<std::optional<CommsGroup>, OpsError> read_comms_group(sql::Connection& db, std::string_view id) {
  return query_row<CommsGroup>(db, "SELECT * FROM ops_comms_groups WHERE id = ?1", {std::string(id)},
                               read_comms_group_row);
}

std::expected<std::optional<Unit>, OpsError> read_unit(sql::Connection& db, std::string_view id) {
  return query_row<Unit>(db, "SELECT * FROM ops_units WHERE id = ?1", {std::string(id)}, read_unit_row);
}

std::expected<std::optional<Participation>, OpsError> read_participation(sql::Connection& db,
                                                                         std::string_view operation_id,
                                                                         std::string_view account_id) {
  // Both halves of the key are needed, because an account can take part in several operations.
  return query_row<Participation>(db, "SELECT * FROM ops_participations WHERE operation_id = ?1 AND account_id = ?2",
                                  {std::string(operation_id), std::string(account_id)}, read_participation_row);
}

// Lists all qualifications grouped by category and by name within it, so callers can start a new
// group whenever the category changes.
std::expected<std::vector<Qualification>, OpsError> query_qualification_rows(sql::Connection& db) {
  return query_rows<Qualification>(db, "SELECT * FROM ops_qualifications ORDER BY category, name", {},
                                   read_qualification_row);
}

// Lists the grants of all accounts. The order puts the grants of one account next to each other.
std::expected<std::vector<MemberQualification>, OpsError> query_member_qualification_rows(sql::Connection& db) {
  return query_rows<MemberQualification>(
      db, "SELECT * FROM ops_member_qualifications ORDER BY account_id, qualification_id", {},
      read_member_qualification_row);
}

// Defines a public list query whose SQL comes from the caller while the record type and reader are
// fixed. The text must return the columns the reader asks for by name. A join should therefore
// select r.* or the like, as a second column called id or status would be ambiguous.
#define QV_LIST_QUERY(fn, R, reader)                                                                  \
  std::expected<std::vector<R>, OpsError> fn(sql::Connection& db, std::string_view text,            \
                                             const Params& params) {                               \
    return query_rows<R>(db, text, params, reader);                                                  \
  }
// These queries return records without their child lists: orders have no receipts and event assets
// no crew. The grouped _of reads below fetch the children of a whole list with one further query.
QV_LIST_QUERY(query_operation_rows, Operation, read_operation_row)
QV_LIST_QUERY(query_comms_group_rows, CommsGroup, read_comms_group_row)
QV_LIST_QUERY(query_mission_rows, Mission, read_mission_row)
QV_LIST_QUERY(query_order_rows, Order, read_order_row)
QV_LIST_QUERY(query_event_asset_rows, EventAsset, read_event_asset_row)
QV_LIST_QUERY(query_room_template_rows, RoomTemplate, read_room_template_row)
QV_LIST_QUERY(query_ledger_rows, LedgerEntry, read_ledger_entry_row)
QV_LIST_QUERY(query_reservation_rows, Reservation, read_reservation_row)
QV_LIST_QUERY(query_log_request_rows, LogisticsRequest, read_logistics_request_row)
QV_LIST_QUERY(query_requirement_rows, LogisticsRequirement, read_logistics_requirement_row)
QV_LIST_QUERY(query_transfer_rows, Transfer, read_transfer_row)
QV_LIST_QUERY(query_lifecycle_rows, LifecycleEntry, read_lifecycle_row)
QV_LIST_QUERY(query_unit_rows, Unit, read_unit_row)
QV_LIST_QUERY(query_participation_rows, Participation, read_participation_row)
#undef QV_LIST_QUERY

std::expected<std::vector<Unit>, OpsError> read_operation_units(sql::Connection& db, std::string_view operation_id) {
  // Units with the same position are ordered by creation time, so equal positions do not make the
  // list jump about.
  return query_unit_rows(db, "SELECT * FROM ops_units WHERE operation_id = ?1 ORDER BY position, created_at",
                         {std::string(operation_id)});
}

// Joins the caller's clause onto the shared select of owned assets. The clause starts with a space
// and uses the alias a, as in " WHERE a.id = ?1", and may also hold an ORDER BY. It becomes part
// of the SQL, so values go into params and not into the text.
std::expected<std::vector<OwnedAsset>, OpsError> query_hangar_rows(sql::Connection& db, std::string_view where,
                                                                   const Params& params) {
  return query_rows<OwnedAsset>(db, std::string(kOwnedAssetSelect) + std::string(where), params,
                                read_owned_asset_row);
}

// Binds no parameters, so the text must have no placeholders. For a query with values,
// query_position_row takes params.
std::expected<std::vector<InventoryPosition>, OpsError> query_position_rows(sql::Connection& db,
                                                                            std::string_view text) {
  return query_rows<InventoryPosition>(db, text, {}, read_inventory_position_row);
}

std::expected<std::vector<AssetDefinition>, OpsError> query_asset_definition_rows(sql::Connection& db) {
  return query_rows<AssetDefinition>(db, "SELECT * FROM ops_asset_definitions ORDER BY manufacturer, name", {},
                                     read_asset_definition_row);
}

// Lists requests still to be dealt with, oldest first. The inner join drops requests whose
// operation is archived or does not exist. The statuses are listed as those to keep, so a request
// with any other word is left out; read_logistics_lists does the opposite and names the ones to
// drop.
std::expected<std::vector<TacticalRequest>, OpsError> query_open_request_rows(sql::Connection& db) {
  return query_rows<TacticalRequest>(
      db,
      "SELECT r.* FROM ops_requests r JOIN ops_operations o ON o.id = r.operation_id WHERE o.status != 'archived' "
      "AND r.status IN ('open', 'acknowledged', 'in_progress') ORDER BY r.created_at",
      {}, read_tactical_request_row);
}

// Defines a lookup by id: an unknown id gives an empty optional. The text parameter may be any
// expression that yields SQL, which the owned asset query uses to add its condition to the shared
// select. The id is always bound as ?1.
#define QV_ROW_BY_ID(fn, R, reader, text)                                                              \
  std::expected<std::optional<R>, OpsError> fn(sql::Connection& db, std::string_view id) {            \
    return query_row<R>(db, text, {std::string(id)}, reader);                                          \
  }
// As with the list queries, the child lists are not filled. A caller that needs an order with its
// receipts, or an event asset with its crew, reads them separately by the same id.
QV_ROW_BY_ID(query_mission_row, Mission, read_mission_row, "SELECT * FROM ops_missions WHERE id = ?1")
QV_ROW_BY_ID(query_order_row, Order, read_order_row, "SELECT * FROM ops_orders WHERE id = ?1")
QV_ROW_BY_ID(query_tactical_request_row, TacticalRequest, read_tactical_request_row,
             "SELECT * FROM ops_requests WHERE id = ?1")
QV_ROW_BY_ID(query_asset_definition_row, AssetDefinition, read_asset_definition_row,
             "SELECT * FROM ops_asset_definitions WHERE id = ?1")
QV_ROW_BY_ID(query_event_asset_row, EventAsset, read_event_asset_row, "SELECT * FROM ops_event_assets WHERE id = ?1")
QV_ROW_BY_ID(query_owned_asset_row, OwnedAsset, read_owned_asset_row,
             std::string(kOwnedAssetSelect) + " WHERE a.id = ?1")
QV_ROW_BY_ID(query_room_template_row, RoomTemplate, read_room_template_row,
             "SELECT * FROM ops_room_templates WHERE id = ?1")
QV_ROW_BY_ID(query_reservation_row, Reservation, read_reservation_row, "SELECT * FROM log_reservations WHERE id = ?1")
QV_ROW_BY_ID(query_logistics_item_row, LogisticsItem, read_logistics_item_row, "SELECT * FROM log_items WHERE id = ?1")
QV_ROW_BY_ID(query_log_request_row, LogisticsRequest, read_logistics_request_row,
             "SELECT * FROM log_requests WHERE id = ?1")
QV_ROW_BY_ID(query_location_row, LogisticsLocation, read_logistics_location_row,
             "SELECT * FROM log_locations WHERE id = ?1")
QV_ROW_BY_ID(query_requirement_row, LogisticsRequirement, read_logistics_requirement_row,
             "SELECT * FROM log_requirements WHERE id = ?1")
QV_ROW_BY_ID(query_transfer_row, Transfer, read_transfer_row, "SELECT * FROM log_transfers WHERE id = ?1")
#undef QV_ROW_BY_ID

std::expected<std::optional<InventoryPosition>, OpsError> query_position_row(sql::Connection& db,
                                                                             std::string_view text,
                                                                             const Params& params) {
  // The caller supplies the condition, since a position is looked up by item, location and
  // custodian rather than by an id. Several matches are not treated as an error here.
  return query_row<InventoryPosition>(db, text, params, read_inventory_position_row);
}

// --- child lists -------------------------------------------------------------

namespace {

// Each child read maps the columns from `at` on; the grouped forms put the
// parent id in column 0 before them.
std::expected<OrderReceipt, OpsError> receipt_at(const sql::Statement& st, int at) {
  // The fields are listed in the order of kReceipts.columns. All four are text, so a mismatch
  // between the two would not fail but put values into the wrong fields.
  OrderReceipt r;
  if (auto read = texts_into(st, at, {&r.account_id, &r.state, &r.note, &r.updated_at}); !read)
    return std::unexpected(read.error());
  return r;
}

// Follows kMembers.columns: account_id, role, joined_at. A change to one must be made in the
// other.
std::expected<MissionMember, OpsError> member_at(const sql::Statement& st, int at) {
  MissionMember m;
  if (auto read = texts_into(st, at, {&m.account_id, &m.role, &m.joined_at}); !read)
    return std::unexpected(read.error());
  return m;
}

// Follows kCrew.columns. Station comes before account_id, the reverse of the other child records,
// which begin with the account.
std::expected<CrewStation, OpsError> crew_at(const sql::Statement& st, int at) {
  CrewStation c;
  if (auto read = texts_into(st, at, {&c.station, &c.account_id}); !read) return std::unexpected(read.error());
  return c;
}

// Reads the columns one at a time because texts_into handles text only, and here two texts are
// followed by two reals. Offsets 0 to 3 from at match kLines.columns.
std::expected<TransferLine, OpsError> line_at(const sql::Statement& st, int at) {
  auto reservation = strict_text(st, at);
  if (!reservation) return std::unexpected(reservation.error());
  auto item = strict_text(st, at + 1);
  if (!item) return std::unexpected(item.error());
  auto quantity = strict_real(st, at + 2);
  if (!quantity) return std::unexpected(quantity.error());
  auto delivered = strict_real(st, at + 3);
  if (!delivered) return std::unexpected(delivered.error());
  // The values are set by position, so this order must follow the field order of TransferLine. The
  // two quantities share a type and could be swapped without a compile error.
  return TransferLine{std::move(*reservation), std::move(*item), *quantity, *delivered};
}

// The parts from which children and children_of build their SQL. They are pasted into the text and
// not bound, so they must be constants like the ones below and never values from outside.
struct ChildQuery {
  std::string_view columns;  // the child's columns, in reading order
  std::string_view table;
  std::string_view parent;   // the parent id column
  std::string_view order;    // the order within one parent
};

// An order has one receipt for each account, so account_id alone gives a fixed order.
constexpr ChildQuery kReceipts{"account_id, state, note, updated_at", "ops_order_receipts", "order_id", "account_id"};
// Members appear in the order they joined; account_id settles ties between equal times.
constexpr ChildQuery kMembers{"account_id, role, joined_at", "ops_mission_members", "mission_id",
                              "joined_at, account_id"};
// The table has no column for the order, so rowid stands in for it. It follows the order in which
// write_event_asset inserted the stations.
constexpr ChildQuery kCrew{"station, account_id", "ops_crew_stations", "event_asset_id", "rowid"};
// Lines come back by rowid, like the crew stations, which normally is the order of insertion.
constexpr ChildQuery kLines{"reservation_id, item_id, quantity, delivered_quantity", "log_transfer_lines",
                            "transfer_id", "rowid"};

// Reads the children of one parent. For kCrew the text is "SELECT station, account_id FROM
// ops_crew_stations WHERE event_asset_id = ?1 ORDER BY rowid". A parent without children, or an
// unknown id, gives an empty list and no error.
template <class T>
std::expected<std::vector<T>, OpsError> children(sql::Connection& db, const ChildQuery& q, std::string_view id,
                                                 std::expected<T, OpsError> (*at)(const sql::Statement&, int)) {
  const std::string text = "SELECT " + std::string(q.columns) + " FROM " + std::string(q.table) + " WHERE " +
                           std::string(q.parent) + " = ?1 ORDER BY " + std::string(q.order);
  // There is no parent column in this form, so the child's columns start at 0.
  return positional<T>(db, text, {std::string(id)}, [at](const sql::Statement& st) { return at(st, 0); });
}

// Reads the children of many parents with one query and groups them by parent id, which avoids a
// query for each parent. parent_ids_sql is a subquery that returns one column of ids. It is pasted
// into IN (...) with no parameters bound, so it must be complete in itself and come from code, not
// from input.
template <class T>
std::expected<ChildLists<T>, OpsError> children_of(sql::Connection& db, const ChildQuery& q,
                                                   std::string_view parent_ids_sql,
                                                   std::expected<T, OpsError> (*at)(const sql::Statement&, int)) {
  const std::string text = "SELECT " + std::string(q.parent) + ", " + std::string(q.columns) + " FROM " +
                           std::string(q.table) + " WHERE " + std::string(q.parent) + " IN (" +
                           std::string(parent_ids_sql) + ") ORDER BY " + std::string(q.parent) + ", " +
                           std::string(q.order);
  auto st = prepare_bound(db, text, {});
  if (!st) return std::unexpected(st.error());
  ChildLists<T> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) return out;
    auto parent = strict_text(*st, 0);
    if (!parent) return std::unexpected(parent.error());
    // Column 0 was the parent id, so the child's columns start at 1.
    auto child = at(*st, 1);
    if (!child) return std::unexpected(child.error());
    // The list is created when its first child arrives. A parent without children therefore has no
    // entry at all, and callers must look it up with find and expect a miss.
    out[*parent].push_back(std::move(*child));
  }
}

}  // namespace

// The four reads by a single id pair a ChildQuery with the function that maps its columns. The two
// belong together: with another function the columns would be read as the wrong fields.
std::expected<std::vector<OrderReceipt>, OpsError> read_order_receipts(sql::Connection& db, std::string_view id) {
  return children<OrderReceipt>(db, kReceipts, id, receipt_at);
}
std::expected<std::vector<MissionMember>, OpsError> read_mission_members(sql::Connection& db, std::string_view id) {
  return children<MissionMember>(db, kMembers, id, member_at);
}
std::expected<std::vector<CrewStation>, OpsError> read_crew_stations(sql::Connection& db, std::string_view id) {
  return children<CrewStation>(db, kCrew, id, crew_at);
}
std::expected<std::vector<TransferLine>, OpsError> read_transfer_lines(sql::Connection& db, std::string_view id) {
  return children<TransferLine>(db, kLines, id, line_at);
}

// Here ids is SQL and not an id: a subquery such as "SELECT id FROM ops_orders WHERE ...". The
// same holds for the other three _of functions.
std::expected<ChildLists<OrderReceipt>, OpsError> read_order_receipts_of(sql::Connection& db, std::string_view ids) {
  return children_of<OrderReceipt>(db, kReceipts, ids, receipt_at);
}
std::expected<ChildLists<MissionMember>, OpsError> read_mission_members_of(sql::Connection& db,
                                                                           std::string_view ids) {
  return children_of<MissionMember>(db, kMembers, ids, member_at);
}
std::expected<ChildLists<CrewStation>, OpsError> read_crew_stations_of(sql::Connection& db, std::string_view ids) {
  return children_of<CrewStation>(db, kCrew, ids, crew_at);
}
std::expected<ChildLists<TransferLine>, OpsError> read_transfer_lines_of(sql::Connection& db, std::string_view ids) {
  return children_of<TransferLine>(db, kLines, ids, line_at);
}

// --- aggregates --------------------------------------------------------------

namespace {
// Turns "no row" into zero. The queries below are aggregates without GROUP BY and return exactly
// one row even when nothing matches, so the fallback is rarely reached; errors still pass through.
template <class T>
std::expected<T, OpsError> single(std::expected<std::optional<T>, OpsError> v) {
  if (!v) return std::unexpected(v.error());
  return v->value_or(T{});
}
}  // namespace

// Sums the item's stock outside one position, which is the pair of location and custodian. Only a
// row that matches both is left out. With 5 at dock held by ann, 3 at dock held by bob and 2 at
// base held by ann, asking for dock and ann gives 3 + 2 = 5.
std::expected<double, OpsError> stock_held_elsewhere(sql::Connection& db, std::string_view item_id,
                                                     std::string_view location_id, std::string_view custodian_id) {
  return single(query_real_value(db,
                                 "SELECT COALESCE(SUM(quantity), 0) FROM log_positions WHERE item_id = ?1 AND NOT "
                                 "(location_id = ?2 AND custodian_id = ?3)",
                                 {std::string(item_id), std::string(location_id), std::string(custodian_id)}));
}

// Adds up what has been set aside for a request, including quantities already delivered or
// consumed, since these still count towards it. With 4 reserved, 6 consumed and 5 released the
// result is 10. A reservation in a status not listed adds nothing.
std::expected<double, OpsError> reserved_for_request(sql::Connection& db, std::string_view request_id) {
  return single(query_real_value(db,
                                 "SELECT COALESCE(SUM(quantity), 0) FROM log_reservations WHERE request_id = ?1 AND "
                                 "status IN ('reserved','ready','picked_up','in_transit','delivered','consumed')",
                                 {std::string(request_id)}));
}

// Counts how often an owned asset is in use within one operation. Event assets in other statuses
// do not count, so an asset with only such rows gives 0.
std::expected<std::int64_t, OpsError> count_active_commitments(sql::Connection& db, std::string_view operation_id,
                                                               std::string_view owned_asset_id) {
  return single(query_integer_value(db,
                                    "SELECT COUNT(*) FROM ops_event_assets WHERE operation_id = ?1 AND owned_asset_id "
                                    "= ?2 AND status IN ('committed', 'active')",
                                    {std::string(operation_id), std::string(owned_asset_id)}));
}

std::expected<std::vector<std::string>, OpsError> participant_account_ids(sql::Connection& db,
                                                                          std::string_view operation_id) {
  // Without an ORDER BY the ids come in no promised order. Database errors still end the call.
  return positional<std::string>(db, "SELECT account_id FROM ops_participations WHERE operation_id = ?1",
                                 {std::string(operation_id)},
                                 [](const sql::Statement& st) -> std::expected<std::string, OpsError> {
                                   auto v = strict_text(st, 0);
                                   // An id that is not valid text becomes an empty string instead
                                   // of an error, so one bad row does not hide the other
                                   // participants. The result can therefore hold empty ids.
                                   return v ? std::move(*v) : std::string();
                                 });
}

// Does the same from participations already in memory, without a query. The ids are appended to
// out, which is not cleared first, and duplicates are kept; the returned reference is out itself.
std::vector<std::string>& participant_account_ids(const std::vector<Participation>& participations,
                                                  std::vector<std::string>& out) {
  for (const auto& p : participations) out.push_back(p.account_id);
  return out;
}

// Gathers the current logistics records with one query after another. The first failure ends it
// and drops what was read before. No transaction is opened here, so the lists are sure to show the
// same state only if the caller holds one.
std::expected<LogisticsLists, OpsError> read_logistics_lists(sql::Connection& db) {
  LogisticsLists out;
  // The closed statuses stay in SQL: a word outside these lists keeps its record.
  auto locations = query_rows<LogisticsLocation>(db, "SELECT * FROM log_locations WHERE archived = 0 ORDER BY name", {},
                                                 read_logistics_location_row);
  if (!locations) return std::unexpected(locations.error());
  out.locations = std::move(*locations);
  auto items = query_rows<LogisticsItem>(db, "SELECT * FROM log_items WHERE archived = 0 ORDER BY category, name", {},
                                         read_logistics_item_row);
  if (!items) return std::unexpected(items.error());
  out.items = std::move(*items);
  // Positions are not filtered, so they can refer to items or locations that are archived and
  // hence missing from the lists above. Code that joins the lists must allow for that.
  auto positions = query_position_rows(db, "SELECT * FROM log_positions ORDER BY item_id, location_id");
  if (!positions) return std::unexpected(positions.error());
  out.positions = std::move(*positions);
  // Only the closed statuses are named, so a request with a new or unknown status stays visible. A
  // NULL status would be left out, since NOT IN is then not true.
  auto requests = query_log_request_rows(db,
                                         "SELECT * FROM log_requests WHERE status NOT IN ('denied', 'failed', "
                                         "'expired', 'completed', 'cancelled') ORDER BY created_at");
  if (!requests) return std::unexpected(requests.error());
  out.log_requests = std::move(*requests);
  // Delivered and consumed count as closed here, although reserved_for_request still adds them up.
  // The quantities in this list therefore need not match that sum.
  auto reservations = query_reservation_rows(db,
                                             "SELECT * FROM log_reservations WHERE status NOT IN ('lost', 'expired', "
                                             "'consumed', 'returned', 'released', 'delivered', 'cancelled') ORDER BY "
                                             "created_at");
  if (!reservations) return std::unexpected(reservations.error());
  out.reservations = std::move(*reservations);
  auto transfers = query_transfer_rows(db,
                                       "SELECT * FROM log_transfers WHERE status NOT IN ('lost', 'failed', "
                                       "'completed', 'cancelled', 'abandoned') ORDER BY created_at");
  if (!transfers) return std::unexpected(transfers.error());
  out.transfers = std::move(*transfers);
  // The subquery repeats the status list of the transfers query above. The two must change
  // together: if this one were narrower, some transfers would come back without their lines.
  auto lines = read_transfer_lines_of(
      db,
      "SELECT id FROM log_transfers WHERE status NOT IN ('lost', 'failed', 'completed', 'cancelled', 'abandoned')");
  if (!lines) return std::unexpected(lines.error());
  // Hands each transfer its lines. They are moved out of the map, which is fine because each id
  // occurs once and the map is not used again. A transfer without lines has no entry and keeps its
  // list as the reader left it.
  for (auto& t : out.transfers)
    if (auto it = lines->find(t.id); it != lines->end()) t.lines = std::move(it->second);
  // Requirements are chosen by the state of their operation and not by a status of their own. The
  // inner join also drops a requirement without an operation, and r.* keeps the operation's
  // columns out of the result.
  auto requirements = query_requirement_rows(
      db,
      "SELECT r.* FROM log_requirements r JOIN ops_operations o ON o.id = r.operation_id WHERE o.status != "
      "'archived' ORDER BY r.created_at");
  if (!requirements) return std::unexpected(requirements.error());
  out.requirements = std::move(*requirements);
  return out;
}

// --- results -----------------------------------------------------------------

nlohmann::json mission_status_result(const StatusOutcome<Mission>& outcome) {
  // Unlike the other status results, the mission is wrapped in an object together with a changed
  // flag, so the receiver can tell a real change from a request that left the mission as it was.
  nlohmann::json out = nlohmann::json::object();
  out["mission"] = write_mission_value(outcome_record(outcome));
  // Only the Changed alternative gives true; any other outcome still returns the record, with
  // false.
  out["changed"] = std::holds_alternative<Changed<Mission>>(outcome);
  return out;
}
// Returns just the order. Whether the status changed is not part of the result, so code that needs
// to know must look at the outcome itself. The three functions below do the same for their
// records.
nlohmann::json order_status_result(const StatusOutcome<Order>& o) { return write_order_value(outcome_record(o)); }
nlohmann::json request_status_result(const StatusOutcome<TacticalRequest>& o) {
  return write_tactical_request_value(outcome_record(o));
}
nlohmann::json log_request_status_result(const StatusOutcome<LogisticsRequest>& o) {
  return write_logistics_request_value(outcome_record(o));
}
nlohmann::json transfer_status_result(const StatusOutcome<Transfer>& o) {
  return write_transfer_value(outcome_record(o));
}
// These four write a plain record in the same JSON form that the status results above use, so a
// receiver can read both alike.
nlohmann::json mission_json(const Mission& m) { return write_mission_value(m); }
nlohmann::json order_json(const Order& o) { return write_order_value(o); }
nlohmann::json tactical_request_json(const TacticalRequest& r) { return write_tactical_request_value(r); }
nlohmann::json log_request_json(const LogisticsRequest& r) { return write_logistics_request_value(r); }

// The message uses itemId, the spelling of the JSON field, and not the column name item_id,
// because it is meant for whoever sent the request.
OpsError item_or_category_required() { return invalid("itemId or category is required"); }
// For calls where a label alone is also enough to say what is meant; otherwise the same as above.
OpsError item_category_or_label_required() { return invalid("itemId, category or label is required"); }

}  // namespace operations
