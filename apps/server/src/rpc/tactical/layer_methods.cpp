// Undo and redo, saved snapshots, the working layers (wing and personal
// strokes) and the annotation archive.

#include "rpc/tactical/handler_steps.hpp"


#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "rpc/tactical/methods.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/history.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/workflow.hpp"
#include "wire/entry.hpp"

namespace rpc::tactical_handlers {

using nlohmann::json;
using tactical::TacticalError;

// --- history and snapshots --------------------------------------------------------

QV_TACTICAL(undo) {
  // params is moved from here, so nothing below may read it; the handler works on the decoded
  // record alone.
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The acting user comes from caller, since the record carries a board id and nothing else. The
  // result is passed on unopened, so this handler does no error mapping of its own.
  return published_count(state, tactical::undo(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()),
                         method, kNoBoard);
}

// Mirrors undo step for step, with the same record and the same kNoBoard text; a change to how one
// reports its result belongs in both.
QV_TACTICAL(redo) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state, tactical::redo(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()),
                         method, kNoBoard);
}

// Also resync: the same record and the same answers.
QV_TACTICAL(snapshot) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // there was a board to read. They must be tested in that order, because looking inside a failed
  // result is undefined.
  auto snapshot = tactical::current_snapshot(*state.tactical, p->boardId);
  // Fixed text instead of failed(method), so the answer does not depend on which of the two method
  // names was called.
  if (!snapshot) return std::unexpected(RpcError::make(500, "tactical snapshot failed"));
  if (!*snapshot) return std::unexpected(RpcError::make(404, kNoBoard));
  return wire::reply_with(**snapshot);
}

QV_TACTICAL(save_snapshot) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacSaveSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Same two layers as in the snapshot handler: an outer failure is answered through
  // failed(method), an empty inner value with 404.
  auto saved = tactical::save_snapshot(*state.tactical, p->boardId, p->name, common::now_rfc3339());
  if (!saved) return std::unexpected(failed(method));
  if (!*saved) return std::unexpected(RpcError::make(404, kNoBoard));
  return wire::reply_with(**saved);
}

QV_TACTICAL(list_snapshots) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // This result has one layer, so there is no 404 branch here: whatever list comes back is the
  // reply.
  auto list = state.tactical->list_snapshots(p->boardId);
  if (!list) return std::unexpected(failed(method));
  return wire::reply_with(*list);
}

// Shared by restore and clone, so both report a missing snapshot in the same words.
constexpr std::string_view kNoSnapshot = "no such tactical snapshot";

QV_TACTICAL(restore_snapshot) {
  auto p = params_of<tactical_rpc::TacRestoreSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Restoring changes the existing board, so the result takes the same publishing route as undo
  // and redo.
  return published_count(state,
                         tactical::restore_snapshot(*state.tactical, p->boardId, p->snapshotId, caller.user_id,
                                                    common::now_rfc3339()),
                         method, kNoSnapshot);
}

QV_TACTICAL(clone_snapshot) {
  auto p = params_of<tactical_rpc::TacCloneSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Unlike restore, the result is a board that goes back in the reply, and this handler publishes
  // nothing to others.
  auto board = tactical::clone_snapshot(*state.tactical, p->boardId, p->snapshotId, p->name, caller.user_id,
                                        common::now_rfc3339());
  if (!board) return std::unexpected(outcome_error(method, board.error(), kNoSnapshot));
  return wire::reply_with(*board);
}

// --- working layers and the archive ---------------------------------------------------

void working_changed(const server::AppState& state, const std::string& board_id, std::string_view layer,
                     const std::string& wing_id, std::string_view owner) {
  // Callers reach this only after the store has reported a change. Layer and wing may be empty:
  // personal strokes have no wing, and a removal by id names neither.
  state.hub->broadcast(
      hub::tactical_working_strokes_changed_frame(board_id, std::string(layer), wing_id, std::string(owner)));
}

// The caller's wing on the board; the 409 `none` when it has none.
std::expected<std::string, RpcError> caller_wing(const server::AppState& state, std::string_view method,
                                                 std::string_view board_id, std::string_view caller,
                                                 std::string_view none) {
  // Outer failure means the lookup itself failed; an empty inner value means the lookup worked and
  // found no wing, which is the caller's state and so a 409 with the text the calling method
  // chose.
  auto wing = state.tactical->assigned_wing(board_id, caller);
  if (!wing) return std::unexpected(failed(method));
  if (!*wing) return std::unexpected(RpcError::make(409, none));
  return std::move(**wing);
}

// Body of both create methods; wing_layer picks the layer. For a caller in wing "w1", true gives
// layer "wing" with wing "w1", and false gives layer "personal" with an empty wing.
RpcResult create_working(std::string_view method, Buffered&& params, const server::AppState& state,
                         const Caller& caller, bool wing_layer) {
  auto p = params_of<tactical_rpc::TacWorkingCreateParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  std::string wing;
  if (wing_layer) {
    // Looked up before the stroke is built, so a caller without a wing gets the 409 and nothing is
    // stored.
    auto found = caller_wing(state, method, p->boardId, caller.user_id,
                             "no wing assignment \u2014 join a wing before sketching on its working layer");
    if (!found) return std::unexpected(found.error());
    wing = std::move(*found);
  }
  // The values are positional and several neighbours are strings, so a swapped pair would still
  // compile; keep them in the order of the fields of WorkingStroke. The owner is caller.user_id,
  // never a request value, so a stroke cannot be created in another user's name.
  tactical::WorkingStroke stroke{"",    p->boardId, wing_layer ? "wing" : "personal", std::string(caller.user_id),
                                 wing,  p->color,   p->points,                        common::now_rfc3339()};
  auto made = tactical::create_working_stroke(*state.tactical, std::move(stroke));
  if (!made) return std::unexpected(outcome_error(method, made.error(), kNoBoard));
  // Reads the returned record, because stroke was moved from above. A failed create has already
  // returned, so it sends no frame.
  working_changed(state, made->boardId, made->layer, made->wingId, caller.user_id);
  return wire::reply_with(*made);
}

QV_TACTICAL(create_wing_stroke) { return create_working(method, std::move(params), state, caller, true); }
QV_TACTICAL(create_personal_stroke) { return create_working(method, std::move(params), state, caller, false); }

QV_TACTICAL(working_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto strokes = tactical::list_working_strokes(*state.tactical, p->boardId, caller.user_id);
  if (!strokes) return std::unexpected(failed(method));
  return wire::reply_with(*strokes);
}

QV_TACTICAL(remove_working_stroke) {
  auto p = params_of<tactical_rpc::TacWorkingRemoveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The caller's id goes along with the stroke id, so the operation knows who is asking.
  auto removed = tactical::remove_working_stroke(*state.tactical, p->boardId, p->id, caller.user_id);
  if (!removed) return std::unexpected(failed(method));
  // The request holds just a board and a stroke id, so layer and wing are sent empty. When nothing
  // was removed no frame goes out, and the reply below still succeeds with that result.
  if (*removed) working_changed(state, p->boardId, "", "", caller.user_id);
  return *removed;
}

QV_TACTICAL(clear_wing_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The wing comes from the caller's assignment, as the request has no field for one; a caller
  // therefore cannot name another wing to clear.
  auto wing = caller_wing(state, method, p->boardId, caller.user_id,
                          "no wing assignment \u2014 nothing to clear on a wing working layer");
  if (!wing) return std::unexpected(wing.error());
  // No user id is passed: the clear is by board and wing, not by who drew the strokes.
  auto count = state.tactical->clear_wing_working_strokes(p->boardId, *wing);
  if (!count) return std::unexpected(failed(method));
  // With 3 strokes cleared, one frame goes out and the reply is 3; with none, no frame goes out
  // and the reply is 0.
  if (*count > 0) working_changed(state, p->boardId, "wing", *wing, caller.user_id);
  return *count;
}

QV_TACTICAL(clear_personal_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Keyed by the caller's own id, so no wing lookup is needed and a caller without a wing can
  // clear too.
  auto count = state.tactical->clear_personal_working_strokes(p->boardId, caller.user_id);
  if (!count) return std::unexpected(failed(method));
  if (*count > 0) working_changed(state, p->boardId, "personal", "", caller.user_id);
  return *count;
}

QV_TACTICAL(promote_working_stroke) {
  auto p = params_of<tactical_rpc::TacEntityParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Here the user id comes before the item id, the reverse of restore_snapshot. Both are strings,
  // so the compiler would not catch a swap.
  return published_event(state,
                         tactical::promote_working_stroke(*state.tactical, p->boardId, caller.user_id, p->id,
                                                          common::now_rfc3339()),
                         method, "no such working stroke (or not promotable)");
}

QV_TACTICAL(set_annotation_archive) {
  auto p = params_of<tactical_rpc::TacAnnotationArchiveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto made = tactical::set_annotation_archive(*state.tactical, p->boardId, p->archived, caller.user_id,
                                               common::now_rfc3339());
  // The stale case is picked out first to give it its own 409 text; other errors, and success, go
  // on to published_event. It has to be tested before made is moved from in the return below.
  if (!made && made.error().kind == TacticalError::Kind::stale)
    return std::unexpected(RpcError::make(409, "annotation archive already clear"));
  return published_event(state, std::move(made), method, kNoBoard);
}

}  // namespace rpc::tactical_handlers
