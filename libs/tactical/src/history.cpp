// Undo and redo: applying one step of a board's history inside the write
// frame, and moving steps between the two stacks around it.

#include "tactical/history.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "op_support.hpp"
#include "rows.hpp"

namespace tactical {

using namespace op_support;

namespace {

// The row only: taking back an assignment writes no audit row.
ReadResult<std::int64_t> delete_assignment_row(sql::Connection& db, std::string_view board_id, std::string_view id) {
  return detail::execute(db, "DELETE FROM tactical_assignments WHERE id = ?1 AND board_id = ?2", id, board_id);
}

// Per upsert change: its record, the row read, the write-back and the delete.
template <class Op>
struct Kind;
// The entries hold pointers to the load, restore and delete functions, so `write_back` and
// `remove_record` can serve the different kinds with one body each. `load` also supplies the row
// that becomes the inverse.
#define QV_KIND(OP, MEMBER, LOAD, RESTORE, DELETE) \
  template <>                                      \
  struct Kind<OP> {                                \
    static constexpr auto member = &OP::MEMBER;    \
    static constexpr auto load = LOAD;             \
    static constexpr auto restore = RESTORE;       \
    static constexpr auto remove = DELETE;         \
  }
// Units get no plain delete here: their routes, connections and wing places have to be saved as
// well, so `remove_unit` does the work and `remove` stays null.
QV_KIND(op::UpsertUnit, unit, &TacticalStore::load_unit, &TacticalStore::upsert_unit, nullptr);
QV_KIND(op::UpsertObjective, objective, &TacticalStore::load_objective, &TacticalStore::upsert_objective,
        &TacticalStore::delete_objective);
QV_KIND(op::UpsertIncident, incident, &TacticalStore::load_incident, &TacticalStore::upsert_incident,
        &TacticalStore::delete_incident);
QV_KIND(op::UpsertConnection, connection, &TacticalStore::load_connection, &TacticalStore::upsert_connection,
        &TacticalStore::delete_connection);
QV_KIND(op::UpsertWing, wing, &TacticalStore::load_wing, &TacticalStore::upsert_wing, &TacticalStore::delete_wing);
QV_KIND(op::UpsertZone, zone, &TacticalStore::load_zone, &TacticalStore::upsert_zone, &TacticalStore::delete_zone);
QV_KIND(op::UpsertOrder, order, &TacticalStore::load_order, &TacticalStore::upsert_order,
        &TacticalStore::delete_order);
QV_KIND(op::UpsertAlert, alert, &TacticalStore::load_alert, &TacticalStore::upsert_alert,
        &TacticalStore::delete_alert);
QV_KIND(op::UpsertStroke, stroke, &TacticalStore::load_stroke, &TacticalStore::upsert_stroke,
        &TacticalStore::delete_stroke);
QV_KIND(op::UpsertGraphic, graphic, &TacticalStore::load_graphic, &TacticalStore::upsert_graphic,
        &TacticalStore::delete_graphic);
QV_KIND(op::UpsertRoute, route, &TacticalStore::load_route, &TacticalStore::upsert_route,
        &TacticalStore::delete_route);
QV_KIND(op::UpsertAssignment, assignment, &TacticalStore::load_assignment_by_id, &TacticalStore::restore_assignment,
        &delete_assignment_row);
#undef QV_KIND

// Kind is declared but not defined for other ops, so the concept holds just for the ones listed
// above. A new record kind needs its QV_KIND line for write-back and its id prefix in kRemovals
// for removal.
template <class Op>
concept EntityUpsert = requires { Kind<Op>::member; };

// The change carrying `record`; the assignment change has no actor.
template <class Op, class R>
Op change_of(R&& record, std::optional<std::string> actor) {
  if constexpr (requires(Op o) { o.actorId; })
    return Op{std::forward<R>(record), std::move(actor)};
  else
    return Op{std::forward<R>(record)};
}

template <class Op>
Result<void> write_back(sql::Connection& db, std::string_view board_id, Op value, std::string_view actor,
                        std::string_view now, AppliedStep& out) {
  using K = Kind<Op>;
  // `value` is a copy, so moving its record out leaves the step intact; `step_history` puts that
  // step back if the frame fails. The id is copied before the record is moved.
  auto& record = value.*K::member;
  record.boardId = board_id;
  const std::string id = record.id;
  QV_TRY(current, K::load(db, board_id, id));
  QV_TRY(written, K::restore(db, std::move(record), now));
  out.ops.push_back(change_of<Op>(std::move(*written), std::string(actor)));
  // The inverse depends on what was there before the restore. Undoing the delete of zone-4 finds
  // no row, so the inverse removes zone-4 again; undoing an edit finds the edited row, so the
  // inverse writes that content back.
  if (*current)
    out.inverse.push_back(change_of<Op>(std::move(**current), std::nullopt));
  else
    out.inverse.emplace_back(op::RemoveEntity{id, std::nullopt});
  return {};
}

using Removal = Result<void> (*)(sql::Connection&, std::string_view, std::string_view, std::string_view,
                                 AppliedStep&);

template <class Op>
Result<void> remove_record(sql::Connection& db, std::string_view board_id, std::string_view id,
                           std::string_view actor, AppliedStep& out) {
  using K = Kind<Op>;
  QV_TRY(current, K::load(db, board_id, id));
  // A record already gone is a success with no op and no inverse, so the rest of the step still
  // applies.
  if (!*current) return {};
  out.inverse.push_back(change_of<Op>(std::move(**current), std::nullopt));
  QV_TRY(deleted, K::remove(db, board_id, id));
  if (*deleted > 0) out.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
  return {};
}

// The unit with its routes; its connections and wing places go with the
// unit's delete. All of them come back with the inverse.
Result<void> remove_unit(sql::Connection& db, std::string_view board_id, std::string_view id, std::string_view actor,
                         AppliedStep& out) {
  QV_TRY(unit, TacticalStore::load_unit(db, board_id, id));
  if (!*unit) return {};
  // All three lists are read before a delete, because the unit's delete takes its connections and
  // wing places with it and they could not be read afterwards.
  QV_TRY(routes, TacticalStore::list_routes(db, board_id));
  QV_TRY(connections, TacticalStore::list_connections(db, board_id));
  QV_TRY(wings, TacticalStore::list_wings(db, board_id));
  out.inverse.emplace_back(op::UpsertUnit{std::move(**unit), std::nullopt});
  // Cut down to this unit's routes, then used twice: copied into the inverse and walked for the
  // deletes.
  std::erase_if(*routes, [&](const OperationRoute& r) { return r.unitId != id; });
  for (const OperationRoute& r : *routes) out.inverse.emplace_back(op::UpsertRoute{r, std::nullopt});
  for (TacticalConnection& c : *connections)
    if (c.fromId == id || c.toId == id) out.inverse.emplace_back(op::UpsertConnection{std::move(c), std::nullopt});
  for (TacticalWing& w : *wings)
    if (std::ranges::find(w.memberIds, id) != w.memberIds.end())
      out.inverse.emplace_back(op::UpsertWing{std::move(w), std::nullopt});
  for (const OperationRoute& r : *routes) {
    QV_TRY(deleted, TacticalStore::delete_route(db, board_id, r.id));
    if (*deleted > 0) out.ops.emplace_back(op::RemoveEntity{r.id, std::string(actor)});
  }
  QV_TRY(existed, TacticalStore::delete_unit(db, board_id, id));
  if (*existed) out.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
  return {};
}

// The record kind of an id follows from its prefix.
constexpr std::pair<std::string_view, Removal> kRemovals[] = {
    {"unit-", &remove_unit},
    {"obj-", &remove_record<op::UpsertObjective>},
    {"inc-", &remove_record<op::UpsertIncident>},
    {"conn-", &remove_record<op::UpsertConnection>},
    {"wing-", &remove_record<op::UpsertWing>},
    {"zone-", &remove_record<op::UpsertZone>},
    {"ord-", &remove_record<op::UpsertOrder>},
    {"alert-", &remove_record<op::UpsertAlert>},
    {"stroke-", &remove_record<op::UpsertStroke>},
    {"graphic-", &remove_record<op::UpsertGraphic>},
    {"route-", &remove_record<op::UpsertRoute>},
    {"asg-", &remove_record<op::UpsertAssignment>},
};

Result<void> move_back(sql::Connection& db, std::string_view board_id, const op::MoveNode& move,
                       std::string_view actor, std::string_view now, AppliedStep& out) {
  QV_TRY(before, TacticalStore::load_unit(db, board_id, move.id));
  if (!*before) return {};
  // The step's own revision is not passed on; the op announces the position and revision of the
  // moved row. A unit at (5, 5) moved back to (2, 2) gives an op with (2, 2) and an inverse with
  // (5, 5).
  QV_TRY(after, TacticalStore::move_unit(db, board_id, move.id, move.x, move.y, now));
  if (!*after) return {};
  out.ops.emplace_back(op::MoveNode{move.id, (*after)->x, (*after)->y, (*after)->revision, std::string(actor)});
  out.inverse.emplace_back(op::MoveNode{move.id, (*before)->x, (*before)->y, (*before)->revision, std::nullopt});
  return {};
}

}  // namespace

Result<AppliedStep> apply_history_step(sql::Connection& db, std::string_view board_id, const UndoStep& step,
                                       std::string_view actor, std::string_view now) {
  AppliedStep out;
  // Changes apply in the order of the step, and the first failure ends it; what was gathered so
  // far is dropped and the error returned.
  for (const TacticalOp& change : step) {
    auto applied = std::visit(
        [&]<class Op>(const Op& value) -> Result<void> {
          if constexpr (EntityUpsert<Op>) {
            return write_back(db, board_id, value, actor, now, out);
          } else if constexpr (std::is_same_v<Op, op::MoveNode>) {
            return move_back(db, board_id, value, actor, now, out);
          } else if constexpr (std::is_same_v<Op, op::RemoveEntity>) {
            // An id whose prefix is not in the table changes nothing and is not an error.
            for (const auto& [prefix, removal] : kRemovals)
              if (value.id.starts_with(prefix)) return removal(db, board_id, value.id, actor, out);
            return {};
          } else {
            return {};  // board-level changes are not taken back
          }
        },
        change);
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  // The inverses were gathered in order of application and must be taken back last first. If one
  // step writes the same record from A to B and then to C, they are gathered as A, B; reversed to
  // B, A, replaying them ends on A.
  std::ranges::reverse(out.inverse);
  return out;
}

namespace {

Result<std::vector<EventPtr>> step_history(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                           std::string_view now, TacticalStore::History from) {
  using History = TacticalStore::History;
  const History to = from == History::undo ? History::redo : History::undo;
  // The step leaves its stack before the frame begins, so the failure path below has to return it.
  // An empty stack is no error: the result is an empty list and no write is tried.
  std::optional<UndoStep> step = store.take_history_step(board_id, from);
  if (!step) return std::vector<EventPtr>{};
  UndoStep inverse;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // A step taken before its board was deleted must not bring rows back.
    QV_TRY(exists, TacticalStore::board_exists(db, board_id));
    // With the board gone the frame ends without ops and not as an error, so the step is not
    // handed back to its stack.
    if (!*exists) return BoardChange{};
    auto applied = apply_history_step(db, board_id, *step, actor, now);
    if (!applied) return std::unexpected(std::move(applied.error()));
    inverse = std::move(applied->inverse);
    // The undo list is left empty; the inverse travels through the captured `inverse` and reaches
    // the opposite stack after the frame.
    return BoardChange{std::move(applied->ops), {}};
  });
  if (!events) {
    // The step is still whole, since applying it worked on copies, so a failed undo or redo can be
    // tried again.
    store.give_history_step(board_id, from, std::move(*step));
    return std::unexpected(events.error());
  }
  // Done after the frame, so a step whose write failed never reaches the other stack.
  store.give_history_step(board_id, to, std::move(inverse));
  return events;
}

}  // namespace

Result<std::vector<EventPtr>> undo(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view now) {
  return step_history(store, board_id, actor, now, TacticalStore::History::undo);
}

// The same path as undo with the stacks swapped, so the inverse lands on the undo stack and a
// redone step can be undone again.
Result<std::vector<EventPtr>> redo(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view now) {
  return step_history(store, board_id, actor, now, TacticalStore::History::redo);
}

}  // namespace tactical
