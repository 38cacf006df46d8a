// Working layers, the annotation archive, layouts and roster links.

#include <algorithm>

#include "op_support.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"

namespace tactical {

using namespace op_support;

// Infinite or NaN coordinates are refused before the store is asked anything, and the board must
// exist before the stroke is handed over for insertion.
Result<WorkingStroke> create_working_stroke(const TacticalStore& store, WorkingStroke stroke) {
  if (!all_finite(stroke.points)) return std::unexpected(TacticalError::invalid());
  auto exists = store.has_board(stroke.boardId);
  if (!exists) return std::unexpected(storage(exists.error()));
  if (!*exists) return std::unexpected(TacticalError::not_found());
  return lifted(store.insert_working_stroke(std::move(stroke)));
}

Result<std::vector<WorkingStroke>> list_working_strokes(const TacticalStore& store, std::string_view board_id,
                                                        std::string_view account_id) {
  // The result has two layers: the read itself, which may fail, and an optional wing. An account
  // without a wing is no error and still gets a query.
  QV_TRY(wing, store.assigned_wing(board_id, account_id));
  return lifted(store.query_working_strokes(board_id, account_id, wing->value_or("")));
}

// Turns a working stroke into a board stroke, with one event and an undo step built by created.
// The actor's wing is looked up first, and the ownership test inside the write uses that answer.
Result<EventPtr> promote_working_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                        std::string_view id, std::string_view now) {
  QV_TRY(wing, store.assigned_wing(board_id, actor));
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    QV_TRY(sketch, TacticalStore::read_working_stroke_row(db, board_id, id));
    // The outer result was checked by QV_TRY, so this test is for the row itself being absent.
    if (!*sketch) return std::unexpected(TacticalError::not_found());
    const WorkingStroke& w = **sketch;
    // A personal stroke belongs to its owner alone, while a wing stroke may be promoted by anyone
    // assigned to that same wing. Having no wing, or an empty wing id, matches nothing, so a
    // stroke with an empty wingId can't slip through on equality.
    const bool owned = (w.layer == "personal" && w.ownerId == actor) ||
                       (w.layer == "wing" && *wing && !(*wing)->empty() && **wing == w.wingId);
    // Someone else's stroke and one with fewer than four entries in points get the same answer as
    // a missing one, so the caller can't tell these cases apart.
    if (!owned || w.points.size() < 4) return std::unexpected(TacticalError::not_found());
    // Just the colour and points are handed on; the layer, owner and wing of the working stroke
    // are not part of the board stroke.
    QV_TRY(stroke, TacticalStore::insert_stroke(db, board_id, w.color, w.points, now));
    return created<TacticalStroke, op::UpsertStroke>(*stroke, actor);
  }));
}

// Sets or clears the mark through which annotations count as archived. Archiving again is accepted
// and moves the mark to now. No undo step is recorded for either direction.
Result<EventPtr> set_annotation_archive(TacticalStore& store, std::string_view board_id, bool archived,
                                        std::string_view actor, std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(board, TacticalStore::load_board(db, board_id));
    if (!*board) return std::unexpected(TacticalError::not_found());
    // Clearing a mark that isn't set is answered as stale with the board's current revision, so no
    // write or event comes of it.
    if (!archived && (*board)->annotationsArchivedThrough.empty())
      return std::unexpected(TacticalError::stale((*board)->revision));
    // The moment of archiving serves both as the limit and as the time of the act, which is why
    // through is passed twice below.
    const std::string_view through = archived ? now : "", by = archived ? actor : "";
    QV_TRY(written, TacticalStore::write_annotation_archive(db, board_id, through, by, through, now));
    if (*written == 0) return std::unexpected(TacticalError::not_found());
    // The caller is named on setting and on clearing alike.
    return BoardChange{{op::AnnotationArchiveSet{std::string(through), std::string(by), std::string(through),
                                                 std::string(actor)}},
                       {}};
  }));
}

namespace {

// Moves each unit to its place in the given order: the undo step holds every
// unit's place as it was, in the same order.
Result<std::vector<EventPtr>> move_all(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                       std::string_view now,
                                       const std::function<std::vector<TreePlace>(const std::vector<TacticalUnit>&,
                                                                                  sql::Connection&, TacticalError&)>&
                                           places_of) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(units, TacticalStore::list_units(db, board_id));
    BoardChange change;
    // A board without units yields an empty change and no error. It has to return before places_of
    // runs, because an empty list of places is taken as a failure further down.
    if (units->empty()) return change;
    TacticalError failure;
    const std::vector<TreePlace> places = places_of(*units, db, failure);
    // The error returned is whatever places_of left in failure, or a default-built TacticalError
    // if it set none, as in apply_formation when no points come back.
    if (places.empty()) return std::unexpected(failure);
    // The undo entries are taken from the rows loaded before any move, so they carry the old
    // coordinates and revisions. Each p.unit is an index into units and must stay below its size.
    for (const TreePlace& p : places) {
      const TacticalUnit& u = (*units)[p.unit];
      change.undo.emplace_back(op::MoveNode{u.id, u.x, u.y, u.revision, std::nullopt});
    }
    for (const TreePlace& p : places) {
      QV_TRY(moved, TacticalStore::move_unit(db, board_id, (*units)[p.unit].id, p.x, p.y, now));
      // A unit that move_unit gives no row for is passed over, and the others still move.
      if (!*moved) continue;
      change.ops.emplace_back(op::MoveNode{(*moved)->id, (*moved)->x, (*moved)->y, (*moved)->revision,
                                           std::string(actor)});
    }
    // When nothing moved there must be no undo step either, or an undo would exist for a change
    // without ops.
    if (change.ops.empty()) change.undo.clear();
    return change;
  });
}

}  // namespace

Result<std::vector<EventPtr>> apply_formation(TacticalStore& store, std::string_view board_id,
                                              std::string_view actor, std::string_view formation,
                                              std::string_view now) {
  return move_all(store, board_id, actor, now,
                  [&](const std::vector<TacticalUnit>& units, sql::Connection&, TacticalError&) {
                    // Point i goes to unit i, so who stands where follows the order of list_units.
                    // With three units, places 0, 1 and 2 go to the first, second and third
                    // listed.
                    const std::vector<Point> points = formation_points(formation, units.size());
                    std::vector<TreePlace> places;
                    places.reserve(points.size());
                    for (std::size_t i = 0; i < points.size(); ++i)
                      places.push_back({i, points[i].first, points[i].second});
                    return places;
                  });
}

Result<std::vector<EventPtr>> tree_layout(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view now) {
  return move_all(store, board_id, actor, now,
                  [&](const std::vector<TacticalUnit>& units, sql::Connection& db, TacticalError& failure) {
                    auto connections = TacticalStore::list_connections(db, board_id);
                    if (!connections) {
                      // The callback returns places and not a result, so the error must be put in
                      // failure before the empty list is returned; move_all reads it from there.
                      failure = storage(connections.error());
                      return std::vector<TreePlace>{};
                    }
                    std::vector<std::string> ids;
                    ids.reserve(units.size());
                    // The ids must keep the order of units, since the places that come back are
                    // used by move_all as indexes into that list.
                    for (const TacticalUnit& u : units) ids.push_back(u.id);
                    std::vector<std::pair<std::string, std::string>> links;
                    links.reserve(connections->size());
                    // Moves the strings out of the connections, which hold no usable ids after
                    // this loop.
                    for (TacticalConnection& c : *connections) links.emplace_back(std::move(c.fromId), std::move(c.toId));
                    return tree_places(ids, links);
                  });
}

Result<EventPtr> set_unit_roster(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view unit_id, std::string_view roster_unit_id, std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Read before the link is written, since the undo step needs the unit with its former roster
    // link.
    QV_TRY(before, TacticalStore::load_unit(db, board_id, unit_id));
    QV_TRY(after, TacticalStore::set_unit_roster_link(db, board_id, unit_id, roster_unit_id, now));
    // The write's own result decides whether the unit exists; a missing unit in the earlier read
    // is not an error by itself.
    if (!*after) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::UpsertUnit{std::move(**after), std::string(actor)}}, {}};
    if (*before) change.undo.emplace_back(op::UpsertUnit{std::move(**before), std::nullopt});
    return change;
  }));
}

// Clears the link on every unit found for the roster unit, with a separate board write and event
// per unit. The units may lie on different boards, so this can't be one board change. An error
// ends the loop, and the caller then gets the error without the events gathered so far.
Result<std::vector<EventPtr>> unlink_roster_unit(TacticalStore& store, std::string_view roster_unit_id,
                                                 std::string_view now) {
  QV_TRY(linked, store.units_linked_to_roster(roster_unit_id));
  std::vector<EventPtr> events;
  for (const auto& [board, unit] : *linked) {
    auto cleared = set_unit_roster(store, board, "", unit, "", now);
    if (cleared) {
      // A not_found means the unit went away after the list was read. Its link is gone with it, so
      // the loop carries on.
      events.push_back(std::move(*cleared));
    } else if (cleared.error().kind != TacticalError::Kind::not_found) {
      return std::unexpected(cleared.error());
    }
  }
  return events;
}

}  // namespace tactical
