// Board status, phase, briefing, the briefing lock and the board countdown.

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/time.hpp"
#include "op_support.hpp"
#include "rows.hpp"
#include "tactical/json.hpp"
#include "tactical/workflow.hpp"

namespace tactical {

using namespace op_support;
using detail::clamp_i64;
using detail::execute;

namespace {

using common::i128;

// One framed write of the board row whose body writes and names the event;
// the board re-read in the same transaction is the result.
template <class Body>
Result<BoardAndEvent> board_write(TacticalStore& store, std::string_view board_id, std::string_view now, Body body) {
  TacticalBoard written;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // The body must run before the board is read, so that the result holds the new revision and
    // values. The undo list is empty: these writes offer nothing to take back.
    auto op = body(db);
    if (!op) return std::unexpected(op.error());
    QV_TRY(board, TacticalStore::load_board(db, board_id));
    if (!*board) return std::unexpected(TacticalError::not_found());
    written = std::move(**board);
    return BoardChange{{std::move(*op)}, {}};
  });
  if (!events) return std::unexpected(events.error());
  return BoardAndEvent{std::move(written), events->front()};
}

Result<TacticalBoard> loaded_board(sql::Connection& db, std::string_view board_id) {
  QV_TRY(board, TacticalStore::load_board(db, board_id));
  if (!*board) return std::unexpected(TacticalError::not_found());
  return std::move(**board);
}

// Fails as not found when the UPDATE changed no row.
template <class... A>
Result<void> update_board_row(sql::Connection& db, std::string_view text, const A&... args) {
  QV_TRY(changed, execute(db, text, args...));
  if (*changed == 0) return std::unexpected(TacticalError::not_found());
  return {};
}

// The SQL must number its parameters as text, time and board id. The op carries the whole board
// read after the update, and saving a text equal to the old one still raises the revision and
// gives an event.
Result<BoardAndEvent> board_text(TacticalStore& store, std::string_view board_id, std::string_view text,
                                 std::string_view now, std::string_view sql_text) {
  return board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    if (auto ok = update_board_row(db, sql_text, text, now, board_id); !ok) return std::unexpected(ok.error());
    auto board = loaded_board(db, board_id);
    if (!board) return std::unexpected(board.error());
    return op::UpsertBoard{std::move(*board)};
  });
}

template <op::CountdownStep S>
TacticalOp countdown_change(CountdownState state, std::string_view actor, std::string_view countdown_id) {
  return op::CountdownChange<S>{std::move(state), std::string(actor), std::string(countdown_id)};
}

// Uses a connection of its own, outside any write frame, so the board may change between this read
// and a later write. Callers that act on it repeat their conditions in the UPDATE.
Result<TacticalBoard> read_board_alone(const TacticalStore& store, std::string_view board_id) {
  QV_TRY(db, store.open_connection());
  return loaded_board(*db, board_id);
}

// Pause, resume and cancel: a compare-and-set on the generation and status
// read before the frame.
template <op::CountdownStep S, class Next>
Result<BoardAndEvent> change_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                             std::string_view now, std::initializer_list<std::string_view> accepted,
                                             Refusal refusal, Next next) {
  // A missing board gives the same refusal as a countdown in the wrong state; other read errors
  // pass through.
  const auto refused = std::unexpected(TacticalError::refused(refusal));
  auto board = read_board_alone(store, board_id);
  if (!board) {
    if (board.error().kind == TacticalError::Kind::not_found) return refused;
    return std::unexpected(board.error());
  }
  const CountdownState before = board->countdown;
  if (std::ranges::find(accepted, std::string_view(before.status)) == accepted.end()) return refused;
  CountdownState after = next(before);
  // `next` works on a copy, and the new generation is set after it, so it cannot be altered there.
  // The WHERE clause asks for the old number. If two calls both read generation 7, the first
  // writes 8, and the second then matches no row and is refused.
  after.generation = before.generation + 1;
  // `json_valid` keeps a row whose countdown is not JSON from matching. The status list is built
  // to the length of `accepted`: one status gives IN (?5), two give IN (?5, ?6).
  std::string text =
      "UPDATE tactical_boards SET countdown = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND "
      "json_valid(countdown) AND json_extract(countdown, '$.generation') = ?4 AND "
      "json_extract(countdown, '$.status') IN (?5";
  if (accepted.size() > 1) text += ", ?6";
  text += ")";
  const std::string json = write_countdown_state_json(after);
  // With one accepted status both are the same. The list must hold at least one entry and no more
  // than two, as no third placeholder is built.
  const auto first = *accepted.begin();
  const auto last = *(accepted.end() - 1);
  auto done = board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    ReadResult<std::int64_t> changed =
        accepted.size() > 1 ? execute(db, text, json, now, board_id, clamp_i64(before.generation), first, last)
                            : execute(db, text, json, now, board_id, clamp_i64(before.generation), first);
    QV_TRY(rows, std::move(changed));
    if (*rows == 0) return std::unexpected(TacticalError::refused(refusal));
    return countdown_change<S>(after, actor, "");
  });
  if (!done && done.error().kind == TacticalError::Kind::not_found) return refused;
  return done;
}

}  // namespace

Result<BoardAndEvent> set_board_status(TacticalStore& store, std::string_view board_id, std::string_view status,
                                       std::string_view now) {
  return board_text(store, board_id, status, now,
                    "UPDATE tactical_boards SET status = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3");
}

Result<BoardAndEvent> set_briefing(TacticalStore& store, std::string_view board_id, std::string_view briefing,
                                   std::string_view now) {
  return board_text(store, board_id, briefing, now,
                    "UPDATE tactical_boards SET briefing = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3");
}

Result<BoardAndEvent> set_phase(TacticalStore& store, std::string_view board_id, MissionPhase phase,
                                std::string_view actor, std::string_view now) {
  return board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    // Read before the update, because the op names the phase being left. Setting the current phase
    // again is not refused: it gives a fresh entry time and actor.
    auto before = loaded_board(db, board_id);
    if (!before) return std::unexpected(before.error());
    if (auto ok = update_board_row(db,
                                   "UPDATE tactical_boards SET phase = ?1, phase_entered_at = ?2, phase_entered_by = ?3, "
                                   "updated_at = ?2, revision = revision + 1 WHERE id = ?4",
                                   mission_phase_name(phase), now, actor, board_id);
        !ok)
      return std::unexpected(ok.error());
    return op::SetPhase{before->phase, phase, std::string(actor)};
  });
}

Result<BoardAndEvent> set_briefing_lock(TacticalStore& store, std::string_view board_id, bool locked,
                                        std::string_view actor, std::string_view now) {
  return board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    auto before = loaded_board(db, board_id);
    if (!before) return std::unexpected(before.error());
    // Asking for the state already held is refused, so a second lock leaves the first holder and
    // time in place.
    if (before->locked == locked) return std::unexpected(TacticalError::refused(Refusal::same_lock_state));
    // Unlocking empties both columns; the op still names the actor who unlocked.
    const std::string by = locked ? std::string(actor) : std::string();
    const std::string at = locked ? std::string(now) : std::string();
    if (auto ok = update_board_row(db,
                                   "UPDATE tactical_boards SET locked = ?1, locked_by = ?2, locked_at = ?3, "
                                   "updated_at = ?4, revision = revision + 1 WHERE id = ?5",
                                   std::int64_t{locked ? 1 : 0}, by, at, now, board_id);
        !ok)
      return std::unexpected(ok.error());
    return op::BriefingLockSet{locked, by, at, std::string(actor)};
  });
}

// The sum is made in 128 bits, so a large `ms` cannot overflow it. 90,000 ms after 12:00:00 is
// 12:01:30.
std::string countdown_ends_at(std::string_view now, std::uint64_t ms) {
  return common::ms_to_rfc3339(common::parse_time_ms(now) + static_cast<i128>(ms));
}

// The difference is signed, and an end at or before `now` gives 0; cast as it stands, a negative
// one would become a huge count. An end of 12:01:30 seen at 12:00:50 leaves 40,000.
std::uint64_t countdown_remaining_ms(std::string_view ends_at, std::string_view now) {
  const i128 left = common::parse_time_ms(ends_at) - common::parse_time_ms(now);
  return left <= 0 ? 0 : static_cast<std::uint64_t>(left);
}

// Keeps a duration between one second and 24 hours: 0 becomes 1,000 and 100,000,000 becomes
// 86,400,000.
std::uint64_t clamp_countdown_ms(std::uint64_t duration_ms) {
  return std::clamp<std::uint64_t>(duration_ms, 1000, 86'400'000);
}

Result<BoardAndEvent> start_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view label,
                                            std::uint64_t duration_ms, std::string_view actor, std::string_view now) {
  // A start is accepted in whatever state the countdown is, and replaces it. The generation moves
  // on by one, so a pause or completion still holding the old number fails. The read and the
  // update share one frame, so the update carries no generation test.
  return board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    auto before = loaded_board(db, board_id);
    if (!before) return std::unexpected(before.error());
    const std::uint64_t d = clamp_countdown_ms(duration_ms);
    // The clamped duration serves for both the stored length and the end time, so the two agree.
    // The values are given by position and must follow the field order of CountdownState.
    CountdownState state{"running", std::string(label), d, std::string(now), countdown_ends_at(now, d), 0,
                         std::string(actor), before->countdown.generation + 1};
    if (auto ok = update_board_row(
            db, "UPDATE tactical_boards SET countdown = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3",
            write_countdown_state_json(state), now, board_id);
        !ok)
      return std::unexpected(ok.error());
    return countdown_change<op::CountdownStep::started>(std::move(state), actor, "");
  });
}

Result<BoardAndEvent> pause_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now) {
  return change_board_countdown<op::CountdownStep::paused>(
      store, board_id, actor, now, {"running"}, Refusal::countdown_not_running, [&](CountdownState s) {
        s.status = "paused";
        // The remaining time is taken from the end time, so it must be computed before that is
        // cleared. Paused after its end but before a sweep, a countdown keeps 0 ms.
        s.pausedRemainingMs = countdown_remaining_ms(s.endsAt, now);
        s.endsAt.clear();
        return s;
      });
}

Result<BoardAndEvent> resume_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                             std::string_view now) {
  return change_board_countdown<op::CountdownStep::resumed>(
      store, board_id, actor, now, {"paused"}, Refusal::countdown_not_paused, [&](CountdownState s) {
        s.status = "running";
        // The start moves to `now` while the duration stays the original one, so start plus
        // duration need not be the end after a pause. With 40,000 ms left, resuming at 12:10:00
        // ends at 12:10:40; the remainder is zeroed after that use.
        s.startedAt = now;
        s.endsAt = countdown_ends_at(now, s.pausedRemainingMs);
        s.pausedRemainingMs = 0;
        return s;
      });
}

Result<BoardAndEvent> cancel_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                             std::string_view now) {
  return change_board_countdown<op::CountdownStep::cancelled>(
      store, board_id, actor, now, {"running", "paused"}, Refusal::countdown_not_active, [](CountdownState s) {
        s.status = "cancelled";
        s.endsAt.clear();
        s.pausedRemainingMs = 0;
        return s;
      });
}

Result<BoardAndEvent> complete_board_countdown(TacticalStore& store, std::string_view board_id,
                                               std::uint64_t generation, std::string_view now) {
  auto board = read_board_alone(store, board_id);
  if (!board) return std::unexpected(board.error());
  // The caller names the generation it saw expire. A countdown that was paused, restarted or ended
  // since gives not found, which the sweep reads as nothing to do.
  if (board->countdown.status != "running" || board->countdown.generation != generation)
    return std::unexpected(TacticalError::not_found());
  CountdownState done = board->countdown;
  done.status = "completed";
  return board_write(store, board_id, now, [&](sql::Connection& db) -> Result<TacticalOp> {
    // The same test again, now in the UPDATE, since the read above came from another connection.
    // No matching row gives not found.
    if (auto ok = update_board_row(db,
                                   "UPDATE tactical_boards SET countdown = ?1, updated_at = ?2, revision = revision + 1 "
                                   "WHERE id = ?3 AND json_valid(countdown) AND "
                                   "json_extract(countdown, '$.status') = 'running' AND "
                                   "json_extract(countdown, '$.generation') = ?4",
                                   write_countdown_state_json(done), now, board_id, clamp_i64(generation));
        !ok)
      return std::unexpected(ok.error());
    return countdown_change<op::CountdownStep::completed>(done, "", "");
  });
}

SweepOutcome sweep_board_countdowns(TacticalStore& store, std::string_view now) {
  SweepOutcome out;
  const i128 now_ms = common::parse_time_ms(now);
  auto boards = store.list_running_boards(TacticalStore::RunningItem::countdown);
  if (!boards) {
    out.error = storage(boards.error());
    return out;
  }
  for (const TacticalBoard& b : *boards) {
    const CountdownState& c = b.countdown;
    // A countdown whose end equals `now` is due. Times are compared as milliseconds, not as text.
    if (c.status != "running" || c.endsAt.empty() || common::parse_time_ms(c.endsAt) > now_ms) continue;
    // Each board is completed in a frame of its own. One that changed since the listing gives not
    // found and is skipped; another error ends the sweep, and the boards completed so far stay in
    // `out.done`.
    auto done = complete_board_countdown(store, b.id, c.generation, now);
    if (done) {
      out.done.push_back(std::move(*done));
    } else if (done.error().kind != TacticalError::Kind::not_found) {
      out.error = std::move(done.error());
      return out;
    }
  }
  return out;
}

}  // namespace tactical
