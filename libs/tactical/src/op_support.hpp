#pragma once
// What the board operations share: the storage outcome, the board check, the
// one-event creation frame and the lift of a store read into an outcome.

#include <string_view>
#include <utility>

#include "tactical/store.hpp"

namespace tactical::op_support {

inline TacticalError storage(sql::Error e) { return TacticalError::storage(std::move(e)); }

// A body that needs the board: not found when it has no row.
inline Result<void> require_board(sql::Connection& db, std::string_view board_id) {
  auto exists = TacticalStore::board_exists(db, board_id);
  if (!exists) return std::unexpected(storage(exists.error()));
  if (!*exists) return std::unexpected(TacticalError::not_found());
  return {};
}

// The one event of a creation, recorded with its record's removal as undo.
template <class Insert>
Result<EventPtr> create_one(TacticalStore& store, std::string_view board_id, std::string_view now, Insert insert) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    auto made = insert(db);
    if (!made) return std::unexpected(storage(made.error()));
    return std::move(*made);
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

template <class R, class Op>
BoardChange created(const R& record, std::string_view actor) {
  return BoardChange{{Op{record, std::string(actor)}}, {op::RemoveEntity{record.id, std::nullopt}}};
}


// Lifts a store read into the operation's outcome.
template <class T>
Result<T> lifted(ReadResult<T>&& r) {
  if (!r) return std::unexpected(storage(r.error()));
  return std::move(*r);
}

// The single event of a frame that commits one.
inline Result<EventPtr> single(Result<std::vector<EventPtr>>&& events) {
  if (!events) return std::unexpected(events.error());
  return events->front();
}

}  // namespace tactical::op_support

#define QV_TRY(var, expr)  \
  auto var = op_support::lifted(expr); \
  if (!var) return std::unexpected(std::move(var.error()))
