// The working layers: sketches beside the board, outside its event log, each
// write one statement on a connection of its own.

#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

using detail::execute;

// Stores and reads sketch strokes that live on a personal or a wing layer, and answers two lookups
// about wing assignments and roster links. Apart from the row reader that is handed a connection,
// each call opens its own through on_own_connection and runs its work there. The layer decides who
// a stroke is for: personal strokes are matched by owner, wing strokes by wing id. Both stroke
// readers start from this column list, so they hand the row-reading helpers the same columns in
// the same order.
constexpr std::string_view kColumns = "SELECT id, board_id, layer, owner_id, wing_id, color, points, created_at\n";

// Runs `body` on a connection of its own.
template <class F>
auto on_own_connection(const TacticalStore& store, F body) -> decltype(body(std::declval<sql::Connection&>())) {
  // An open failure comes back as the body's own result type, so callers see one kind of error.
  // The connection lasts only for the body, which must return values and not anything tied to the
  // connection.
  auto db = store.open_connection();
  if (!db) return std::unexpected(db.error());
  return body(*db);
}

}  // namespace

ReadResult<std::optional<std::string>> TacticalStore::assigned_wing(std::string_view board_id,
                                                                    std::string_view account_id) const {
  return on_own_connection(*this, [&](sql::Connection& db) -> ReadResult<std::optional<std::string>> {
    auto assignment = load_assignment(db, board_id, account_id);
    if (!assignment) return std::unexpected(assignment.error());
    // No assignment is an empty optional; an assignment gives its wing id just as stored.
    if (!*assignment) return std::optional<std::string>{};
    return (*assignment)->wingId;
  });
}

ReadResult<WorkingStroke> TacticalStore::insert_working_stroke(WorkingStroke stroke) const {
  // Replaces whatever id the caller set. The stroke is returned with the new id, while its
  // creation time is taken as given.
  stroke.id = new_tactical_id("wstk-");
  return on_own_connection(*this, [&](sql::Connection& db) -> ReadResult<WorkingStroke> {
    auto r = execute(db,
                     "INSERT INTO tactical_working_strokes (id, board_id, layer, owner_id, wing_id, color, points, "
                     "created_at)\n"
                     "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     stroke.id, stroke.boardId, stroke.layer, stroke.ownerId, stroke.wingId, stroke.color,
                     write_number_list_json(stroke.points), stroke.createdAt);
    if (!r) return std::unexpected(r.error());
    return stroke;
  });
}

ReadResult<std::vector<WorkingStroke>> TacticalStore::query_working_strokes(std::string_view board_id,
                                                                            std::string_view owner_id,
                                                                            std::string_view wing_id) const {
  // The ?3 != '' test keeps a viewer without a wing from matching wing strokes whose wing id is
  // blank. Such a viewer gets only personal strokes. The id breaks ties between equal times, so
  // the order is stable. Built once, since time_order supplies its text at run time.
  static const std::string text = std::string(kColumns) +
                                  "             FROM tactical_working_strokes\n"
                                  "             WHERE board_id = ?1 AND (\n"
                                  "               (layer = 'personal' AND owner_id = ?2) OR\n"
                                  "               (layer = 'wing' AND ?3 != '' AND wing_id = ?3)\n"
                                  "             ) ORDER BY " + sql::time_order("created_at") + ", id";
  return on_own_connection(*this, [&](sql::Connection& db) {
    return detail::read_all<WorkingStroke>(db, text, board_id, owner_id, wing_id);
  });
}

// Uses the caller's connection, so it can take part in a transaction already open there. An id
// that belongs to another board matches no row.
ReadResult<std::optional<WorkingStroke>> TacticalStore::read_working_stroke_row(sql::Connection& db,
                                                                                std::string_view board_id,
                                                                                std::string_view id) {
  static const std::string text =
      std::string(kColumns) + "             FROM tactical_working_strokes WHERE id = ?1 AND board_id = ?2";
  return detail::read_one<WorkingStroke>(db, text, id, board_id);
}

// Clears the strokes of one wing whoever drew them; personal strokes stay even if they carry the
// same wing id.
ReadResult<std::int64_t> TacticalStore::clear_wing_working_strokes(std::string_view board_id,
                                                                   std::string_view wing_id) const {
  return on_own_connection(*this, [&](sql::Connection& db) {
    return execute(db, "DELETE FROM tactical_working_strokes WHERE board_id = ?1 AND layer = 'wing' AND wing_id = ?2",
                   board_id, wing_id);
  });
}

// Wing strokes drawn by the same owner are kept, because the layer is part of the condition.
ReadResult<std::int64_t> TacticalStore::clear_personal_working_strokes(std::string_view board_id,
                                                                       std::string_view owner_id) const {
  return on_own_connection(*this, [&](sql::Connection& db) {
    return execute(db,
                   "DELETE FROM tactical_working_strokes WHERE board_id = ?1 AND layer = 'personal' AND owner_id = ?2",
                   board_id, owner_id);
  });
}

// The owner is part of the condition, so checking and deleting are one step. False covers an
// unknown id, another board and another owner alike. The layer is not tested: a wing stroke too
// can be removed here only by its owner.
ReadResult<bool> remove_working_stroke(const TacticalStore& store, std::string_view board_id, std::string_view id,
                                       std::string_view owner_id) {
  return on_own_connection(store, [&](sql::Connection& db) -> ReadResult<bool> {
    auto r = execute(db, "DELETE FROM tactical_working_strokes WHERE id = ?1 AND board_id = ?2 AND owner_id = ?3", id,
                     board_id, owner_id);
    if (!r) return std::unexpected(r.error());
    return *r > 0;
  });
}

ReadResult<std::vector<std::pair<std::string, std::string>>> TacticalStore::units_linked_to_roster(
    std::string_view roster_unit_id) const {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  return on_own_connection(*this, [&](sql::Connection& db) -> ReadResult<Pairs> {
    // Searches across boards, which is why each result pairs the board id with the unit id. There
    // is no ORDER BY, so callers must not rely on the order.
    auto st = db.prepare("SELECT board_id, id FROM tactical_units WHERE roster_unit_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(roster_unit_id); !b) return std::unexpected(b.error());
    Pairs out;
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sql::Step::done) return out;
      detail::Row row(*st);
      std::string board = row.text(0), unit = row.text(1);
      // Checked before the pair is stored, so a column that could not be read fails the whole call
      // instead of adding a damaged pair.
      if (row.error()) return std::unexpected(*row.error());
      out.emplace_back(std::move(board), std::move(unit));
    }
  });
}

}  // namespace tactical
