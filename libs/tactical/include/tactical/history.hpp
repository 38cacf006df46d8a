#pragma once
// Undo and redo of board changes: one history per board, shared by all its
// members. A step is a list of inverse changes; applying it writes the
// records back or removes them and yields the step that takes it back.

#include <string_view>
#include <vector>

#include "tactical/store.hpp"

namespace tactical {

struct AppliedStep {
  std::vector<TacticalOp> ops;  // the events to append, in order
  UndoStep inverse;
};

// Inside the caller's transaction. Changes other than the entity upserts,
// moveNode and removeEntity are skipped; so are moves and removals of records
// that are gone.
Result<AppliedStep> apply_history_step(sql::Connection& db, std::string_view board_id, const UndoStep& step,
                                       std::string_view actor, std::string_view now);

// The committed events (none when there is nothing to take back or put back,
// or the board is gone). A failed step goes back on top of its stack.
Result<std::vector<EventPtr>> undo(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view now);
Result<std::vector<EventPtr>> redo(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view now);

}  // namespace tactical
