// Row mapping and the store's reads.

#include <limits>

#include "common/text.hpp"
#include "rows.hpp"
#include "tactical/json.hpp"

namespace tactical {

namespace detail {

namespace {
// Turns database rows into records and answers the store's queries. Shape<T> holds what is
// particular to one record type: usually the table, the column list and the sort order, plus a map
// function that reads columns by position. Row checks the type of what it reads and remembers the
// first failure instead of returning it, so map can run straight through; map_row then returns
// either the finished record or that failure. Reads that belong to a larger operation take the
// caller's connection, others open their own.
constexpr const char* kClassNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
}

// Gate for the strict accessors. On false the failure is already recorded and the accessor returns
// a default value, which map_row later throws away.
bool Row::expect(int i, int type) {
  // Has to come first, because type and name may not be asked for a column that is not in the
  // result.
  if (i >= st_.column_count()) {
    fail(i, "Invalid column index");
    return false;
  }
  const int found = st_.column_type(i);
  if (found == type) return true;
  // SQLite numbers its types 1 integer, 2 real, 3 text, 4 blob, 5 null, which is the index into
  // the names; other codes are reported as Null. An integer in a unit's callsign gives "Invalid
  // column type Integer, name: callsign at index: 2".
  fail(i, std::string("Invalid column type ") + (found >= 1 && found <= 5 ? kClassNames[found] : "Null") +
              ", name: " + st_.column_name(i));
  return false;
}

// Keeps the first failure and ignores later ones. map goes on after a bad column, so without this
// test the last bad column would be reported instead of the first.
void Row::fail(int i, std::string what) {
  if (!error_) error_ = mismatch(what + " at index: " + std::to_string(i));
}

// Strict text: NULL, numbers and blobs are failures, with no conversion.
std::string Row::text(int i) {
  if (!expect(i, sql::column_type::text)) return {};
  std::string v = st_.column_text(i);
  // The bytes are still returned, but the recorded error makes map_row drop the record, so invalid
  // text does not get out.
  if (!common::is_valid_utf8(v)) fail(i, "Invalid UTF-8 text");
  return v;
}

// Allows NULL, which becomes nullopt; other non-text types still fail. A position beyond the
// result skips the NULL test and reaches text(), which reports it as an invalid index.
std::optional<std::string> Row::opt_text(int i) {
  if (i < st_.column_count() && st_.column_type(i) == sql::column_type::null) return std::nullopt;
  return text(i);
}

// Strict as well: a real such as 3.0 is refused, not rounded. The 0 is a placeholder next to a
// recorded error.
std::int64_t Row::integer(int i) { return expect(i, sql::column_type::integer) ? st_.column_int64(i) : 0; }

// Accepts an integer as well as a real, because SQLite can hold a whole number as an integer: a
// stored 5 reads as 5.0. NULL and text remain failures.
double Row::real(int i) {
  if (i < st_.column_count() && st_.column_type(i) == sql::column_type::integer)
    return static_cast<double>(st_.column_int64(i));
  return expect(i, sql::column_type::real) ? st_.column_double(i) : 0.0;
}

// The forgiving variant: a missing column, a NULL, another type or invalid UTF-8 gives empty text
// and records no error, so the row still loads.
std::string Row::lenient_text(int i) {
  if (i >= st_.column_count() || st_.column_type(i) != sql::column_type::text) return {};
  std::string v = st_.column_text(i);
  return common::is_valid_utf8(v) ? v : std::string();
}

namespace {

// Decodes a JSON column and uses the fallback when the reader rejects the text. Damaged JSON
// therefore costs one field, while a wrong column type costs the whole record.
template <class T, class F>
T decoded_or(const std::string& text, F reader, T fallback) {
  auto read = reader(text);
  return read ? std::move(*read) : std::move(fallback);
}

// Shared by the point columns; text that does not decode becomes an empty list.
std::vector<double> number_list(const std::string& text) {
  return decoded_or(text, read_number_list_json, std::vector<double>{});
}

// SQLite integers are signed, the record fields unsigned. Values from 0 upwards stay the same; -1
// would turn into 2^64 - 1.
std::uint64_t u64(std::int64_t v) { return static_cast<std::uint64_t>(v); }

}  // namespace

// A board has no board_id column, so load_board and list_boards build their own statements from
// these columns.
template <>
struct Shape<TacticalBoard> {
  static constexpr const char* table = "tactical_boards";
  // The position in this list is the index used in map: `phase` is the eighth name and is read
  // with 7. A column inserted in the middle shifts the indexes after it, and where neighbours have
  // the same type no error would show it.
  static constexpr const char* columns =
      "id, name, created_at, updated_at, revision, status, briefing, phase, phase_entered_at, phase_entered_by, "
      "countdown, ready_check, locked, locked_by, locked_at, annotations_archived_through, "
      "annotations_archived_by, annotations_archived_at";
  // Oldest first. rowid breaks ties between equal timestamps, so the order does not vary between
  // calls. It is a string object, not a literal, because time_order assembles its part at run
  // time.
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalBoard map(Row& r) {
    TacticalBoard b;
    b.id = r.text(0);
    b.name = r.text(1);
    b.createdAt = r.text(2);
    b.updatedAt = r.text(3);
    b.revision = u64(r.integer(4));
    b.status = r.text(5);
    b.briefing = r.text(6);
    // A phase name that is not recognised falls back to planning, so the board still loads.
    b.phase = mission_phase_from_name(r.text(7)).value_or(MissionPhase::planning);
    b.phaseEnteredAt = r.text(8);
    b.phaseEnteredBy = r.text(9);
    // Countdown and ready check are JSON in text columns. Undecodable content becomes the default
    // state, but a NULL fails the row, as it is read with the strict text().
    b.countdown = decoded_or(r.text(10), read_countdown_state_json, default_countdown());
    b.readyCheck = decoded_or(r.text(11), read_ready_check_state_json, default_ready_check());
    // Stored as an integer; anything but 0 counts as locked.
    b.locked = r.integer(12) != 0;
    b.lockedBy = r.text(13);
    b.lockedAt = r.text(14);
    b.annotationsArchivedThrough = r.text(15);
    b.annotationsArchivedBy = r.text(16);
    b.annotationsArchivedAt = r.text(17);
    return b;
  }
};

// Maps a unit. The position goes through real(), so coordinates stored as whole numbers are
// accepted.
template <>
struct Shape<TacticalUnit> {
  static constexpr const char* table = "tactical_units";
  static constexpr const char* columns =
      "id, board_id, callsign, x, y, created_at, updated_at, revision, role, status, roster_unit_id";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalUnit map(Row& r) {
    TacticalUnit u;
    u.id = r.text(0);
    u.boardId = r.text(1);
    u.callsign = r.text(2);
    u.x = r.real(3);
    u.y = r.real(4);
    u.createdAt = r.text(5);
    u.updatedAt = r.text(6);
    u.revision = u64(r.integer(7));
    u.role = r.text(8);
    u.status = r.text(9);
    u.rosterUnitId = r.text(10);
    return u;
  }
};

// Maps a wing, whose members are kept as a JSON list of ids in a single column, not in a table of
// their own.
template <>
struct Shape<TacticalWing> {
  static constexpr const char* table = "tactical_wings";
  static constexpr const char* columns = "id, board_id, name, color, member_ids, created_at, updated_at, revision";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalWing map(Row& r) {
    TacticalWing w;
    w.id = r.text(0);
    w.boardId = r.text(1);
    w.name = r.text(2);
    w.color = r.text(3);
    // If the list cannot be decoded, the wing loads without members. An edit based on such a
    // record would write that empty list back.
    w.memberIds = decoded_or(r.text(4), read_text_list_json, std::vector<std::string>{});
    w.createdAt = r.text(5);
    w.updatedAt = r.text(6);
    w.revision = u64(r.integer(7));
    return w;
  }
};

// Maps a zone of any shape; fields that a shape does not use are still read and must have the
// right column type.
template <>
struct Shape<TacticalZone> {
  static constexpr const char* table = "tactical_zones";
  static constexpr const char* columns =
      "id, board_id, label, shape, area_type, x, y, width, height, radius, created_at, updated_at, revision, "
      "sides, points";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalZone map(Row& r) {
    TacticalZone z;
    z.id = r.text(0);
    z.boardId = r.text(1);
    z.label = r.text(2);
    z.shape = r.text(3);
    z.areaType = r.text(4);
    z.x = r.real(5);
    z.y = r.real(6);
    z.width = r.real(7);
    z.height = r.real(8);
    z.radius = r.real(9);
    z.createdAt = r.text(10);
    z.updatedAt = r.text(11);
    z.revision = u64(r.integer(12));
    // Checked while still signed, because the target is unsigned: -3 becomes 0 and not a huge
    // count, 6 stays 6.
    const std::int64_t sides = r.integer(13);
    z.sides = sides <= 0 ? 0 : static_cast<std::uint32_t>(sides);
    // Read leniently, so a zone whose points are NULL still loads. A stroke reads its points with
    // the strict text(), where NULL is an error.
    z.points = number_list(r.lenient_text(14));
    return z;
  }
};

// Maps a finished stroke. Undecodable points leave an empty list, and the stroke itself is still
// returned.
template <>
struct Shape<TacticalStroke> {
  static constexpr const char* table = "tactical_strokes";
  static constexpr const char* columns = "id, board_id, color, points, created_at, updated_at, revision";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalStroke map(Row& r) {
    TacticalStroke s;
    s.id = r.text(0);
    s.boardId = r.text(1);
    s.color = r.text(2);
    s.points = number_list(r.text(3));
    s.createdAt = r.text(4);
    s.updatedAt = r.text(5);
    s.revision = u64(r.integer(6));
    return s;
  }
};

// Maps a route; its waypoints are a JSON list in one column.
template <>
struct Shape<OperationRoute> {
  static constexpr const char* table = "tactical_routes";
  static constexpr const char* columns =
      "id, board_id, unit_id, kind, status, waypoints, priority, color, style, visibility, created_by, created_at, "
      "updated_at, revision, wing_id";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static OperationRoute map(Row& r) {
    OperationRoute o;
    o.id = r.text(0);
    o.boardId = r.text(1);
    o.unitId = r.text(2);
    o.kind = r.text(3);
    o.status = r.text(4);
    o.waypoints = decoded_or(r.text(5), read_waypoint_list_json, std::vector<Waypoint>{});
    o.priority = static_cast<std::uint8_t>(r.integer(6));
    o.color = r.text(7);
    o.style = r.text(8);
    o.visibility = r.text(9);
    o.createdBy = r.text(10);
    o.createdAt = r.text(11);
    o.updatedAt = r.text(12);
    o.revision = u64(r.integer(13));
    // wing_id may be NULL and then stays nullopt. unit_id above is read strictly, so NULL there
    // would fail the row.
    o.wingId = r.opt_text(14);
    return o;
  }
};

// Maps an incident. The unit, wing and zone references are strict text, so an unassigned incident
// has to store text in them and not NULL.
template <>
struct Shape<IncidentItem> {
  static constexpr const char* table = "tactical_incidents";
  static constexpr const char* columns =
      "id, board_id, kind, label, severity, count, status, assigned_unit_id, assigned_wing_id, zone_id, notes, "
      "reported_at, resolved_at, updated_at, revision";
  // Incidents have no created_at among their columns, so the report time sorts them, with the id
  // to settle ties.
  static inline const std::string order = sql::time_order("reported_at") + ", id";
  static IncidentItem map(Row& r) {
    IncidentItem i;
    i.id = r.text(0);
    i.boardId = r.text(1);
    i.kind = r.text(2);
    i.label = r.text(3);
    i.severity = r.text(4);
    i.count = static_cast<std::uint32_t>(r.integer(5));
    i.status = r.text(6);
    i.assignedUnitId = r.text(7);
    i.assignedWingId = r.text(8);
    i.zoneId = r.text(9);
    i.notes = r.text(10);
    i.reportedAt = r.text(11);
    i.resolvedAt = r.text(12);
    i.updatedAt = r.text(13);
    i.revision = u64(r.integer(14));
    return i;
  }
};

// Maps an alert.
template <>
struct Shape<TacticalAlert> {
  static constexpr const char* table = "tactical_alerts";
  static constexpr const char* columns = "id, board_id, category, message, status, created_at, updated_at, revision";
  // Newest first, unlike units or zones. The tie-break is reversed too, so of two alerts with the
  // same timestamp the one with the higher rowid comes first.
  static inline const std::string order = sql::time_order("created_at") + " DESC, rowid DESC";
  static TacticalAlert map(Row& r) {
    TacticalAlert a;
    a.id = r.text(0);
    a.boardId = r.text(1);
    a.category = r.text(2);
    a.message = r.text(3);
    a.status = r.text(4);
    a.createdAt = r.text(5);
    a.updatedAt = r.text(6);
    a.revision = u64(r.integer(7));
    return a;
  }
};

// Maps a row of the countdown table, which is separate from the JSON countdown held in the board
// row.
template <>
struct Shape<TacticalCountdown> {
  static constexpr const char* table = "tactical_countdowns";
  static constexpr const char* columns =
      "id, board_id, label, status, duration_ms, started_at, ends_at, paused_remaining_ms, started_by, updated_at, "
      "revision";
  // A plain literal, as it needs no time_order; started_at is compared as stored.
  // list_running_countdowns repeats this order, so a change here belongs there too.
  static constexpr const char* order = "board_id, started_at, id";
  static TacticalCountdown map(Row& r) {
    TacticalCountdown c;
    c.id = r.text(0);
    c.boardId = r.text(1);
    c.label = r.text(2);
    c.status = r.text(3);
    c.durationMs = u64(r.integer(4));
    c.startedAt = r.text(5);
    c.endsAt = r.text(6);
    c.pausedRemainingMs = u64(r.integer(7));
    c.startedBy = r.text(8);
    c.updatedAt = r.text(9);
    c.revision = u64(r.integer(10));
    return c;
  }
};

// Maps an order, listed newest first like the alerts.
template <>
struct Shape<TacticalOrder> {
  static constexpr const char* table = "tactical_orders";
  static constexpr const char* columns = "id, board_id, text, status, created_at, updated_at, revision";
  static inline const std::string order = sql::time_order("created_at") + " DESC, rowid DESC";
  static TacticalOrder map(Row& r) {
    TacticalOrder o;
    o.id = r.text(0);
    o.boardId = r.text(1);
    o.text = r.text(2);
    o.status = r.text(3);
    o.createdAt = r.text(4);
    o.updatedAt = r.text(5);
    o.revision = u64(r.integer(6));
    return o;
  }
};

// Maps a link between two units. from_id and to_id are neighbours of the same type, so swapping
// them in the list or in map would reverse links without an error.
template <>
struct Shape<TacticalConnection> {
  static constexpr const char* table = "tactical_connections";
  static constexpr const char* columns = "id, board_id, from_id, to_id, kind, created_at, updated_at, revision";
  static inline const std::string order = sql::time_order("created_at") + ", rowid";
  static TacticalConnection map(Row& r) {
    TacticalConnection c;
    c.id = r.text(0);
    c.boardId = r.text(1);
    c.fromId = r.text(2);
    c.toId = r.text(3);
    c.kind = r.text(4);
    c.createdAt = r.text(5);
    c.updatedAt = r.text(6);
    c.revision = u64(r.integer(7));
    return c;
  }
};

// Maps a drawing.
template <>
struct Shape<TacticalGraphic> {
  static constexpr const char* table = "tactical_graphics";
  static constexpr const char* columns =
      "id, board_id, kind, points, label, color, ref_id, created_at, updated_at, revision";
  // Equal timestamps are settled by id here, not by rowid as in most of the other tables.
  static inline const std::string order = sql::time_order("created_at") + ", id";
  static TacticalGraphic map(Row& r) {
    TacticalGraphic g;
    g.id = r.text(0);
    g.boardId = r.text(1);
    g.kind = r.text(2);
    g.points = number_list(r.text(3));
    g.label = r.text(4);
    g.color = r.text(5);
    g.refId = r.text(6);
    g.createdAt = r.text(7);
    g.updatedAt = r.text(8);
    g.revision = u64(r.integer(9));
    return g;
  }
};

// Has columns and map but neither table nor order, so a query for this type has to supply both
// itself.
template <>
struct Shape<WorkingStroke> {
  static constexpr const char* columns = "id, board_id, layer, owner_id, wing_id, color, points, created_at";
  static WorkingStroke map(Row& r) {
    WorkingStroke w;
    w.id = r.text(0);
    w.boardId = r.text(1);
    w.layer = r.text(2);
    w.ownerId = r.text(3);
    w.wingId = r.text(4);
    w.color = r.text(5);
    w.points = number_list(r.text(6));
    w.createdAt = r.text(7);
    return w;
  }
};

// Maps an objective with its progress times and its assignment.
template <>
struct Shape<TacticalObjective> {
  static constexpr const char* table = "tactical_objectives";
  static constexpr const char* columns =
      "id, board_id, label, status, priority, created_at, updated_at, revision, started_at, completed_at, "
      "failed_at, assigned_unit_id, assigned_wing_id";
  // Priority leads, lowest number first, then age. Objectives with priorities 2, 1, 1 list both of
  // priority 1 first, the older of them ahead.
  static inline const std::string order = "priority, " + sql::time_order("created_at") + ", rowid";
  static TacticalObjective map(Row& r) {
    TacticalObjective o;
    o.id = r.text(0);
    o.boardId = r.text(1);
    o.label = r.text(2);
    o.status = r.text(3);
    o.priority = static_cast<std::uint8_t>(r.integer(4));
    o.createdAt = r.text(5);
    o.updatedAt = r.text(6);
    o.revision = u64(r.integer(7));
    o.startedAt = r.text(8);
    o.completedAt = r.text(9);
    o.failedAt = r.text(10);
    o.assignedUnitId = r.text(11);
    o.assignedWingId = r.text(12);
    return o;
  }
};

// Only map is given, so the query fixes the columns: get_viewport selects x, y, zoom in just this
// order.
template <>
struct Shape<Viewport> {
  static Viewport map(Row& r) { return Viewport{r.real(0), r.real(1), r.real(2)}; }
};

// Maps the assignment of an account on a board.
template <>
struct Shape<TacticalAssignment> {
  static constexpr const char* table = "tactical_assignments";
  static constexpr const char* columns =
      "id, board_id, account_id, assignment, wing_id, team_ref, created_at, updated_at, revision";
  // Sorted by account, not by time, so the list keeps its order when an assignment is edited.
  static constexpr const char* order = "account_id";
  static TacticalAssignment map(Row& r) {
    TacticalAssignment a;
    a.id = r.text(0);
    a.boardId = r.text(1);
    a.accountId = r.text(2);
    a.assignment = r.text(3);
    // Wing and team are independent of each other and may both be NULL, which reads as nullopt.
    a.wingId = r.opt_text(4);
    a.teamRef = r.opt_text(5);
    a.createdAt = r.text(6);
    a.updatedAt = r.text(7);
    a.revision = u64(r.integer(8));
    return a;
  }
};

// Filled by position, so the query's columns must follow the field order of the struct. The braces
// evaluate from left to right, which keeps the first bad column as the one reported.
template <>
struct Shape<BoardSnapshotSummary> {
  static BoardSnapshotSummary map(Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }
};

// Matches the SELECT in list_ready_responses: check id, user id, response, response time.
template <>
struct Shape<ReadyResponse> {
  static ReadyResponse map(Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }
};

// Here the id is an integer column, unlike the text ids of the board records.
template <>
struct Shape<TacticalAuditEntry> {
  static TacticalAuditEntry map(Row& r) {
    TacticalAuditEntry e;
    e.id = u64(r.integer(0));
    e.boardId = r.text(1);
    e.kind = r.text(2);
    e.action = r.text(3);
    e.actorId = r.text(4);
    e.targetId = r.text(5);
    e.detail = r.text(6);
    e.createdAt = r.text(7);
    return e;
  }
};

// Five text columns by position. As they share one type, a query with two of them swapped would
// still map without an error.
template <>
struct Shape<TacticalGrant> {
  static TacticalGrant map(Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)}; }
};

// Four text columns, one fewer than TacticalGrant, so the two need different queries.
template <>
struct Shape<AccountGrant> {
  static AccountGrant map(Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }
};

// Two text columns, both required to be non-NULL.
template <>
struct Shape<TacticalBoardRole> {
  static TacticalBoardRole map(Row& r) { return {r.text(0), r.text(1)}; }
};

}  // namespace detail

// Maps the row the statement currently stands on, so it must be called after a step that returned
// a row. map always runs to its end; the error is looked at afterwards, and a record with a bad
// column is never returned half filled.
template <class R>
ReadResult<R> map_row(const sql::Statement& row) {
  detail::Row r(row);
  R out = detail::Shape<R>::map(r);
  if (r.error()) return std::unexpected(*r.error());
  return out;
}

// The template body is in this file alone, so other sources link against these instantiations. A
// new record type needs a Shape above and a line here; without the line, a use elsewhere fails at
// link time.
template ReadResult<TacticalBoard> map_row<TacticalBoard>(const sql::Statement&);
template ReadResult<TacticalUnit> map_row<TacticalUnit>(const sql::Statement&);
template ReadResult<TacticalWing> map_row<TacticalWing>(const sql::Statement&);
template ReadResult<TacticalZone> map_row<TacticalZone>(const sql::Statement&);
template ReadResult<TacticalStroke> map_row<TacticalStroke>(const sql::Statement&);
template ReadResult<OperationRoute> map_row<OperationRoute>(const sql::Statement&);
template ReadResult<IncidentItem> map_row<IncidentItem>(const sql::Statement&);
template ReadResult<TacticalAlert> map_row<TacticalAlert>(const sql::Statement&);
template ReadResult<TacticalCountdown> map_row<TacticalCountdown>(const sql::Statement&);
template ReadResult<TacticalObjective> map_row<TacticalObjective>(const sql::Statement&);
template ReadResult<TacticalOrder> map_row<TacticalOrder>(const sql::Statement&);
template ReadResult<TacticalConnection> map_row<TacticalConnection>(const sql::Statement&);
template ReadResult<TacticalGraphic> map_row<TacticalGraphic>(const sql::Statement&);
template ReadResult<WorkingStroke> map_row<WorkingStroke>(const sql::Statement&);
template ReadResult<Viewport> map_row<Viewport>(const sql::Statement&);
template ReadResult<TacticalAssignment> map_row<TacticalAssignment>(const sql::Statement&);
template ReadResult<ReadyResponse> map_row<ReadyResponse>(const sql::Statement&);
template ReadResult<BoardSnapshotSummary> map_row<BoardSnapshotSummary>(const sql::Statement&);
template ReadResult<TacticalAuditEntry> map_row<TacticalAuditEntry>(const sql::Statement&);
template ReadResult<TacticalGrant> map_row<TacticalGrant>(const sql::Statement&);
template ReadResult<AccountGrant> map_row<AccountGrant>(const sql::Statement&);
template ReadResult<TacticalBoardRole> map_row<TacticalBoardRole>(const sql::Statement&);

using detail::list_of_board;
using detail::load_by_id;

// Asks for a constant instead of the columns, so a board counts as existing even if its row could
// not be mapped. require_board relies on this inside write bodies.
ReadResult<bool> TacticalStore::board_exists(sql::Connection& db, std::string_view board_id) {
  auto st = db.prepare("SELECT 1 FROM tactical_boards WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(board_id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  // Reaching the end without a row is the normal answer for an unknown id, not an error.
  return *step == sql::Step::row;
}

// An unknown id gives an empty optional; a row that cannot be mapped gives an error. rename_board
// uses this on the write connection to read back its own update.
ReadResult<std::optional<TacticalBoard>> TacticalStore::load_board(sql::Connection& db, std::string_view board_id) {
  // Built on the first call and reused; the initialisation of a local static is thread-safe.
  static const std::string text =
      std::string("SELECT ") + detail::Shape<TacticalBoard>::columns + " FROM tactical_boards WHERE id = ?1";
  return detail::read_one<TacticalBoard>(db, text, board_id);
}

// The lookups by id take the board as well as the record id. An empty optional means no such
// record, which the operations report as not_found.
ReadResult<std::optional<TacticalUnit>> TacticalStore::load_unit(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view id) {
  return load_by_id<TacticalUnit>(db, board_id, id);
}
ReadResult<std::optional<TacticalWing>> TacticalStore::load_wing(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view id) {
  return load_by_id<TacticalWing>(db, board_id, id);
}
ReadResult<std::optional<TacticalZone>> TacticalStore::load_zone(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view id) {
  return load_by_id<TacticalZone>(db, board_id, id);
}
// Used by remove_stroke to keep the stroke for undo.
ReadResult<std::optional<TacticalStroke>> TacticalStore::load_stroke(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id) {
  return load_by_id<TacticalStroke>(db, board_id, id);
}
ReadResult<std::optional<OperationRoute>> TacticalStore::load_route(sql::Connection& db, std::string_view board_id,
                                                                    std::string_view id) {
  return load_by_id<OperationRoute>(db, board_id, id);
}
ReadResult<std::optional<IncidentItem>> TacticalStore::load_incident(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id) {
  return load_by_id<IncidentItem>(db, board_id, id);
}

// create_graphic uses this to check that a referenced objective exists before it stores the
// reference.
ReadResult<std::optional<TacticalObjective>> TacticalStore::load_objective(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view id) {
  return load_by_id<TacticalObjective>(db, board_id, id);
}
ReadResult<std::optional<TacticalAlert>> TacticalStore::load_alert(sql::Connection& db, std::string_view board_id,
                                                                   std::string_view id) {
  return load_by_id<TacticalAlert>(db, board_id, id);
}
ReadResult<std::optional<TacticalOrder>> TacticalStore::load_order(sql::Connection& db, std::string_view board_id,
                                                                   std::string_view id) {
  return load_by_id<TacticalOrder>(db, board_id, id);
}
ReadResult<std::optional<TacticalConnection>> TacticalStore::load_connection(sql::Connection& db,
                                                                             std::string_view board_id,
                                                                             std::string_view id) {
  return load_by_id<TacticalConnection>(db, board_id, id);
}
ReadResult<std::optional<TacticalGraphic>> TacticalStore::load_graphic(sql::Connection& db, std::string_view board_id,
                                                                       std::string_view id) {
  return load_by_id<TacticalGraphic>(db, board_id, id);
}
// The lists by board take their table, columns and sort order from the record's Shape, so the
// order is changed there and not here.
ReadResult<std::vector<TacticalGraphic>> TacticalStore::list_graphics(sql::Connection& db,
                                                                      std::string_view board_id) {
  return list_of_board<TacticalGraphic>(db, board_id);
}
ReadResult<std::vector<TacticalConnection>> TacticalStore::list_connections(sql::Connection& db,
                                                                            std::string_view board_id) {
  return list_of_board<TacticalConnection>(db, board_id);
}
// Newest first, following the Shape of an order.
ReadResult<std::vector<TacticalOrder>> TacticalStore::list_orders(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalOrder>(db, board_id);
}

ReadResult<std::vector<TacticalUnit>> TacticalStore::list_units(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalUnit>(db, board_id);
}
ReadResult<std::vector<TacticalWing>> TacticalStore::list_wings(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalWing>(db, board_id);
}
ReadResult<std::vector<TacticalZone>> TacticalStore::list_zones(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalZone>(db, board_id);
}
// clear_strokes reads this before its delete, to have the full strokes for undo.
ReadResult<std::vector<TacticalStroke>> TacticalStore::list_strokes(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalStroke>(db, board_id);
}
// Gives the routes of the whole board; remove_entity filters them by unit in memory.
ReadResult<std::vector<OperationRoute>> TacticalStore::list_routes(sql::Connection& db, std::string_view board_id) {
  return list_of_board<OperationRoute>(db, board_id);
}
ReadResult<std::vector<IncidentItem>> TacticalStore::list_incidents(sql::Connection& db, std::string_view board_id) {
  return list_of_board<IncidentItem>(db, board_id);
}
ReadResult<std::vector<TacticalAlert>> TacticalStore::list_alerts(sql::Connection& db, std::string_view board_id) {
  return list_of_board<TacticalAlert>(db, board_id);
}
// Sorted by priority before age, as set in the Shape.
ReadResult<std::vector<TacticalObjective>> TacticalStore::list_objectives(sql::Connection& db,
                                                                          std::string_view board_id) {
  return list_of_board<TacticalObjective>(db, board_id);
}

ReadResult<std::vector<TacticalAssignment>> TacticalStore::list_assignments(sql::Connection& db,
                                                                           std::string_view board_id) {
  return detail::list_of_board<TacticalAssignment>(db, board_id);
}
ReadResult<std::vector<TacticalCountdown>> TacticalStore::list_countdowns(sql::Connection& db,
                                                                         std::string_view board_id) {
  return detail::list_of_board<TacticalCountdown>(db, board_id);
}
// Narrowed by board and by ready check, so answers to an earlier check on the same board are left
// out. time_key is not built into SQLite, so the connection must provide it. Equal times fall back
// to the user id.
ReadResult<std::vector<ReadyResponse>> TacticalStore::list_ready_responses(sql::Connection& db,
                                                                          std::string_view board_id,
                                                                          std::string_view ready_check_id) {
  return detail::read_all<ReadyResponse>(
      db,
      "SELECT ready_check_id, user_id, response, responded_at FROM tactical_ready_responses\n"
      "             WHERE board_id = ?1 AND ready_check_id = ?2 ORDER BY time_key(responded_at), user_id",
      board_id, ready_check_id);
}

// Opens its own connection instead of taking one, so it needs no write frame around it.
ReadResult<std::vector<TacticalBoard>> TacticalStore::list_boards() const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  static const std::string text = std::string("SELECT ") + detail::Shape<TacticalBoard>::columns +
                                  " FROM tactical_boards ORDER BY " + detail::Shape<TacticalBoard>::order;
  return detail::read_all<TacticalBoard>(*db, text);
}

// Finds the boards whose JSON state in the chosen column is running, either the countdown or the
// ready check.
ReadResult<std::vector<TacticalBoard>> TacticalStore::list_running_boards(RunningItem item) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // Malformed JSON reads back as idle, so it is never a candidate.
  static const auto text_for = [](const char* column) {
    // json_valid stands before json_extract because json_extract raises an error on malformed
    // text, and one damaged board would then fail the whole list. The column name is joined into
    // the SQL, as a name cannot be bound; it comes from the two literals below.
    return std::string("SELECT ") + detail::Shape<TacticalBoard>::columns + " FROM tactical_boards WHERE json_valid(" +
           column + ") AND json_extract(" + column + ", '$.status') = 'running' ORDER BY " +
           detail::Shape<TacticalBoard>::order;
  };
  // One statement text per column, both built on the first call whichever item was asked for.
  static const std::string countdown = text_for("countdown");
  static const std::string ready_check = text_for("ready_check");
  return detail::read_all<TacticalBoard>(*db, item == RunningItem::countdown ? countdown : ready_check);
}

ReadResult<std::optional<TacticalCountdown>> TacticalStore::load_countdown(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view id) {
  return load_by_id<TacticalCountdown>(db, board_id, id);
}

// Goes across boards and tests the status column directly, as this table holds the state in
// columns and not in JSON.
ReadResult<std::vector<TacticalCountdown>> TacticalStore::list_running_countdowns() const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  static const std::string text = std::string("SELECT ") + detail::Shape<TacticalCountdown>::columns +
                                  " FROM tactical_countdowns WHERE status = 'running' ORDER BY board_id, started_at, id";
  return detail::read_all<TacticalCountdown>(*db, text);
}

// Loads and maps the full board, so a row that cannot be mapped gives an error here, where
// board_exists would answer true.
ReadResult<bool> TacticalStore::has_board(std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto board = load_board(*db, board_id);
  if (!board) return std::unexpected(board.error());
  return board->has_value();
}

// The key is the pair of user and board, with the user first, unlike the board-first functions
// above. An empty optional means nothing has been saved for the pair.
ReadResult<std::optional<Viewport>> TacticalStore::get_viewport(std::string_view user_id,
                                                                std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return detail::read_one<Viewport>(
      *db, "SELECT x, y, zoom FROM tactical_viewports WHERE user_id = ?1 AND board_id = ?2", user_id, board_id);
}

// Saves one viewport per user and board, on its own connection and without a write frame, so it
// produces no event and leaves the board's revision alone.
ReadResult<std::int64_t> TacticalStore::set_viewport(std::string_view user_id, std::string_view board_id,
                                                     const Viewport& viewport) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // ON CONFLICT needs a unique key over user_id and board_id. Saving zoom 1 and then zoom 2 for
  // the same pair inserts a row first and updates it the second time; ?3 to ?5 are used in both
  // branches and bound once.
  auto st = db->prepare(
      "INSERT INTO tactical_viewports (user_id, board_id, x, y, zoom)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT(user_id, board_id) DO UPDATE SET x = ?3, y = ?4, zoom = ?5");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(user_id, board_id, viewport.x, viewport.y, viewport.zoom); !b)
    return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Read from the connection that ran the statement, as the count belongs to it. An insert and an
  // update both count as one row.
  return db->changes();
}

}  // namespace tactical
