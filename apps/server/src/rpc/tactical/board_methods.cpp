// The board methods: boards and their status, briefing and phase, the board
// countdown and the named countdowns, deletion, history, the event log and
// viewports.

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

// --- boards ------------------------------------------------------------------

QV_TACTICAL(create_board) {
  // params is moved into the typed record here, so everything after this line has to read p. If
  // the record can't be built, the handler returns that error before the store is touched; the
  // other handlers that take params start the same way.
  auto p = params_of<tactical_rpc::TacCreateBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto board = tactical::create_board(*state.tactical, p->name, caller.user_id, common::now_rfc3339());
  // Creation looks up no existing board, so a failure has no not-found answer of its own and gets
  // the method's general one.
  if (!board) return std::unexpected(failed(method));
  return wire::reply_with(*board);
}

// Takes no arguments: params is dropped unread, so nothing a client sends in it can make the call
// fail.
QV_TACTICAL(list_boards) {
  (void)params;
  (void)caller;
  auto boards = state.tactical->list_boards();
  if (!boards) return std::unexpected(failed(method));
  return wire::reply_with(*boards);
}

QV_TACTICAL(rename_board) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacRenameBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto renamed = tactical::rename_board(*state.tactical, p->boardId, p->name, common::now_rfc3339());
  // Unlike in create_board, the board may be missing, so kNoBoard is handed over as the text for
  // that outcome. On success only the first half of the result goes into the reply.
  if (!renamed) return std::unexpected(outcome_error(method, renamed.error(), kNoBoard));
  return wire::reply_with(renamed->first);
}

// The caller is not passed to the operation, and the same holds for set_briefing; set_phase and
// set_briefing_lock below do pass the user id.
QV_TACTICAL(set_board_status) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::set_board_status(*state.tactical, p->boardId, p->status, common::now_rfc3339()), method);
}

QV_TACTICAL(set_briefing) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBriefingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::set_briefing(*state.tactical, p->boardId, p->briefing, common::now_rfc3339()), method);
}

QV_TACTICAL(set_phase) {
  auto p = params_of<tactical_rpc::TacSetPhaseParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The user id goes in after the new phase and before the time. Several of these arguments are
  // text, so a swapped pair may well compile; check the order against the operation's declaration
  // when editing.
  return published_board(
      state, tactical::set_phase(*state.tactical, p->boardId, p->phase, caller.user_id, common::now_rfc3339()),
      method);
}

QV_TACTICAL(set_briefing_lock) {
  auto p = params_of<tactical_rpc::TacBriefingLockParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state,
      tactical::set_briefing_lock(*state.tactical, p->boardId, p->locked, caller.user_id, common::now_rfc3339()),
      method);
}

// --- the board countdown ----------------------------------------------------------

QV_TACTICAL(start_countdown) {
  auto p = params_of<tactical_rpc::TacStartCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(state,
                         tactical::start_board_countdown(*state.tactical, p->boardId, p->label, p->durationMs,
                                                         caller.user_id, common::now_rfc3339()),
                         method);
}

using BoardCountdownChange = tactical::Result<tactical::BoardAndEvent> (*)(tactical::TacticalStore&, std::string_view,
                                                                             std::string_view, std::string_view);

// Shared body of pause, resume and cancel, which take the same params and differ only in the store
// operation passed as change. A further operation fits here only if it has exactly the
// BoardCountdownChange signature.
RpcResult change_countdown(std::string_view method, Buffered&& params, const server::AppState& state,
                           const Caller& caller, BoardCountdownChange change) {
  auto p = params_of<tactical_rpc::TacCountdownBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // change takes three string_views in a row: board, user, time. The compiler cannot tell them
  // apart, so an operation with another order would be accepted and would receive the wrong
  // values.
  return published_board(state, change(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()), method);
}

QV_TACTICAL(pause_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::pause_board_countdown);
}
QV_TACTICAL(resume_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::resume_board_countdown);
}
QV_TACTICAL(cancel_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::cancel_board_countdown);
}

// --- named countdowns ----------------------------------------------------------------

constexpr std::string_view kNoCountdown = "no such countdown";

// Common ending of the two handlers that return a named countdown. not_found is a parameter
// because the thing that can be missing differs: the board on creation, the countdown on update.
// The reply carries the countdown alone, without the event made beside it.
RpcResult published_countdown(const server::AppState&, tactical::Result<tactical::CountdownAndEvent>&& made,
                              std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  return wire::reply_with(made->countdown);
}

QV_TACTICAL(create_countdown) {
  auto p = params_of<tactical_rpc::TacCreateCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_countdown(state,
                             tactical::create_countdown(*state.tactical, p->boardId, p->label, p->durationMs,
                                                        caller.user_id, common::now_rfc3339()),
                             method, kNoBoard);
}

// One method serves several changes: p->action selects which one, and its meaning is settled
// inside tactical::update_countdown, not here.
QV_TACTICAL(update_countdown) {
  auto p = params_of<tactical_rpc::TacUpdateCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_countdown(state,
                             tactical::update_countdown(*state.tactical, p->boardId, p->id, p->action, caller.user_id,
                                                        common::now_rfc3339()),
                             method, kNoCountdown);
}

// Once removed there is no countdown to send back, so this ends in published_event and not in
// published_countdown.
QV_TACTICAL(clear_countdown) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacClearCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state, tactical::remove_countdown(*state.tactical, p->boardId, p->id, common::now_rfc3339()),
                         method, kNoCountdown);
}

QV_TACTICAL(delete_board) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The result has two layers: an outer error means the deletion could not be carried out, an
  // inner false means there was no such board. Testing only the outer one would report success for
  // an unknown id.
  auto deleted = tactical::delete_board(*state.tactical, p->boardId);
  if (!deleted) return std::unexpected(failed(method));
  if (!*deleted) return std::unexpected(RpcError::make(404, kNoBoard));
  // Sent only after the store has confirmed the deletion, so clients are never told to drop a
  // board that is still there.
  state.hub->broadcast(hub::tactical_board_deleted_frame(p->boardId));
  return true;
}

QV_TACTICAL(history) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacHistoryParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The ring's events are shared: JSON is written after the lock is gone.
  return events_json(tactical::read_history(*state.tactical, p->boardId, p->after));
}

QV_TACTICAL(audit_log) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacAuditParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The page size defaults to 200 and is capped at 1000: no limit gives 200, 50 stays 50, 5000
  // becomes 1000. The cap keeps one request from reading an unbounded part of the log.
  const std::uint64_t limit = std::min<std::uint64_t>(p->limit.value_or(200), 1000);
  // p->after is where the page starts, so a client walks a long log by repeated calls with a later
  // value each time.
  auto page = state.tactical->read_events_since(p->boardId, p->after, limit);
  if (!page) return std::unexpected(failed(method));
  return wire::reply_with(*page);
}

QV_TACTICAL(set_viewport) {
  auto p = params_of<tactical_rpc::TacViewportParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A number that is not finite would not read back.
  if (!tactical::all_finite(p->viewport))
    return std::unexpected(RpcError::make(400, tactical_rpc::invalid_params_message(method)));
  // Viewports are stored per user and board, so one user's view does not replace another's. The
  // user comes first here, while most tactical operations take the board first; get_viewport has
  // to use the same order.
  if (!state.tactical->set_viewport(caller.user_id, p->boardId, p->viewport)) return std::unexpected(failed(method));
  return true;
}

QV_TACTICAL(get_viewport) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewport = state.tactical->get_viewport(caller.user_id, p->boardId);
  // A failed read and a viewport that was never saved both answer null, so the client needs just
  // one fallback. The second test must stay behind the first, since the inner optional exists only
  // when the read succeeded.
  if (!viewport || !*viewport) return json(nullptr);
  return wire::reply_with(**viewport);
}

}  // namespace rpc::tactical_handlers
