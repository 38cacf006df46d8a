// A board's named countdowns and the countdown sweep.

#include <string>

#include "common/time.hpp"
#include "op_support.hpp"
#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/workflow.hpp"

namespace tactical {

using namespace op_support;
using detail::clamp_i64;
using detail::execute;

namespace {

using common::i128;

// The values bound in create_countdown must follow this column order.
constexpr const char* kInsert =
    "INSERT INTO tactical_countdowns (id, board_id, label, status, duration_ms, started_at, ends_at, "
    "paused_remaining_ms, started_by, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The step is a template argument, so each kind of change is its own op type, while the payload is
// the same full state. The countdown's id goes along to tell it from others on the board.
template <op::CountdownStep S>
TacticalOp countdown_op(const TacticalCountdown& c, std::string_view actor) {
  return op::CountdownChange<S>{
      CountdownState{c.status, c.label, c.durationMs, c.startedAt, c.endsAt, c.pausedRemainingMs, c.startedBy,
                     c.revision},
      std::string(actor), c.id};
}

// The timing columns of `c` over the row still at `revision`; the row as
// re-read, absent when it moved on.
ReadResult<std::optional<TacticalCountdown>> update_countdown_timing(sql::Connection& db, const TacticalCountdown& c,
                                                                     std::uint64_t revision, std::string_view now) {
  // The revision in the WHERE clause makes the write conditional: with an expected revision of 4,
  // a row at 4 is updated and becomes 5, while a row already at 5 is left alone. Label, duration
  // and starter are not written, so changes to them in c would be lost.
  auto changed = execute(db,
                         "UPDATE tactical_countdowns SET status = ?1, started_at = ?2, ends_at = ?3, "
                         "paused_remaining_ms = ?4, updated_at = ?5, revision = revision + 1 "
                         "WHERE id = ?6 AND board_id = ?7 AND revision = ?8",
                         c.status, c.startedAt, c.endsAt, clamp_i64(c.pausedRemainingMs), now, c.id, c.boardId,
                         clamp_i64(revision));
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<TacticalCountdown>{};
  // Reading the row back gives callers the raised revision, which c itself does not carry.
  return TacticalStore::load_countdown(db, c.boardId, c.id);
}

// Runs a countdown write in the frame; the record it names is the result.
template <class Body>
Result<CountdownAndEvent> countdown_write(TacticalStore& store, std::string_view board_id, std::string_view now,
                                          Body body) {
  // Filled by the body through a reference and handed out after the frame has succeeded. A body
  // must therefore set it before returning its op, or the result would hold an empty record beside
  // a real event.
  TacticalCountdown written;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    auto op = body(db, written);
    if (!op) return std::unexpected(op.error());
    return BoardChange{{std::move(*op)}, {}};
  });
  if (!events) return std::unexpected(events.error());
  // The body yields exactly one op, and the first event is taken as the one for it. Countdown
  // changes carry no undo steps.
  return CountdownAndEvent{std::move(written), events->front()};
}

}  // namespace

Result<CountdownAndEvent> create_countdown(TacticalStore& store, std::string_view board_id, std::string_view label,
                                           std::uint64_t duration_ms, std::string_view actor, std::string_view now) {
  return countdown_write(store, board_id, now, [&](sql::Connection& db, TacticalCountdown& out) -> Result<TacticalOp> {
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    // There is no filter on status, so completed and cancelled countdowns hold their place in the
    // limit until they are removed. Counting happens on the write's own connection, before the
    // insert.
    QV_TRY(count, detail::count_of(db, "SELECT COUNT(*) FROM tactical_countdowns WHERE board_id = ?1", board_id));
    if (*count >= static_cast<std::int64_t>(kCountdownLimit))
      return std::unexpected(TacticalError::refused(Refusal::countdown_limit));
    // The clamped length is used for the record, the end time and the row alike, so these can't
    // disagree when the caller asks for a length out of range.
    const std::uint64_t d = clamp_countdown_ms(duration_ms);
    // The fields are filled by position, so this list depends on the order of members in
    // TacticalCountdown. The last two are the update time and the first revision.
    out = TacticalCountdown{new_tactical_id("cd-"), std::string(board_id), std::string(label), "running", d,
                            std::string(now), countdown_ends_at(now, d), 0, std::string(actor), std::string(now), 1};
    // The literal zero and one repeat the paused remainder and revision set in out, which is
    // returned without reading the row back.
    QV_TRY(inserted, execute(db, kInsert, out.id, out.boardId, out.label, out.status, clamp_i64(d), out.startedAt,
                             out.endsAt, std::int64_t{0}, out.startedBy, out.updatedAt, std::int64_t{1}));
    return countdown_op<op::CountdownStep::started>(out, actor);
  });
}

Result<CountdownAndEvent> update_countdown(TacticalStore& store, std::string_view board_id,
                                           std::string_view countdown_id, std::string_view action,
                                           std::string_view actor, std::string_view now) {
  // Refused before a write is opened, and the last branch below relies on this: whatever is
  // neither pause nor resume there must be cancel.
  if (action != "pause" && action != "resume" && action != "cancel")
    return std::unexpected(TacticalError::refused(Refusal::invalid_countdown_action));
  return countdown_write(store, board_id, now, [&](sql::Connection& db, TacticalCountdown& out) -> Result<TacticalOp> {
    QV_TRY(read, TacticalStore::load_countdown(db, board_id, countdown_id));
    if (!*read) return std::unexpected(TacticalError::not_found());
    // Works on a copy, because the loaded revision is still needed for the conditional write. The
    // branches change the copy even when the action turns out not to be allowed; nothing is stored
    // until accepted has been tested.
    TacticalCountdown c = **read;
    Refusal refusal = Refusal::countdown_not_active;
    bool accepted = false;
    if (action == "pause") {
      refusal = Refusal::countdown_not_running;
      // The old status must be judged before the next line overwrites it. The same holds in the
      // other two branches.
      accepted = c.status == "running";
      c.status = "paused";
      // The remainder comes from the end time, so it has to be worked out before endsAt is
      // cleared. If 40000 ms are left, that number is stored and the countdown has no end time
      // while paused.
      c.pausedRemainingMs = countdown_remaining_ms(c.endsAt, now);
      c.endsAt.clear();
    } else if (action == "resume") {
      refusal = Refusal::countdown_not_paused;
      accepted = c.status == "paused";
      c.status = "running";
      c.startedAt = now;
      // The new end is now plus the stored remainder, so 40000 ms left at the pause are 40000 ms
      // left at the resume, however long the pause was. The remainder is reset after this use.
      // durationMs keeps the full length, so startedAt plus durationMs need not equal endsAt after
      // a resume.
      c.endsAt = countdown_ends_at(now, c.pausedRemainingMs);
      c.pausedRemainingMs = 0;
    } else {
      accepted = c.status == "running" || c.status == "paused";
      c.status = "cancelled";
      c.endsAt.clear();
      c.pausedRemainingMs = 0;
    }
    if (!accepted) return std::unexpected(TacticalError::refused(refusal));
    QV_TRY(after, update_countdown_timing(db, c, (*read)->revision, now));
    // Another write changed the row after it was read. The caller gets the same refusal as for a
    // wrong status.
    if (!*after) return std::unexpected(TacticalError::refused(refusal));
    out = std::move(**after);
    if (action == "pause") return countdown_op<op::CountdownStep::paused>(out, actor);
    if (action == "resume") return countdown_op<op::CountdownStep::resumed>(out, actor);
    return countdown_op<op::CountdownStep::cancelled>(out, actor);
  });
}

// Deletes a countdown that has ended. A running or paused one must be cancelled or completed
// first, and the removal has no undo step.
Result<EventPtr> remove_countdown(TacticalStore& store, std::string_view board_id, std::string_view countdown_id,
                                  std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(read, TacticalStore::load_countdown(db, board_id, countdown_id));
    if (!*read) return std::unexpected(TacticalError::not_found());
    if ((*read)->status == "running" || (*read)->status == "paused")
      return std::unexpected(TacticalError::refused(Refusal::countdown_still_active));
    QV_TRY(deleted,
           execute(db, "DELETE FROM tactical_countdowns WHERE id = ?1 AND board_id = ?2", countdown_id, board_id));
    if (*deleted == 0) return std::unexpected(TacticalError::not_found());
    return BoardChange{{op::RemoveEntity{std::string(countdown_id), std::nullopt}}, {}};
  }));
}

// Ends a running countdown for the sweep. The revision is the one the sweep saw when it listed the
// countdown, so one paused, resumed or cancelled since then no longer matches and gives not_found.
Result<EventPtr> complete_countdown(TacticalStore& store, std::string_view board_id, std::string_view countdown_id,
                                    std::uint64_t revision, std::string_view now) {
  auto done = countdown_write(store, board_id, now, [&](sql::Connection& db, TacticalCountdown& out) -> Result<TacticalOp> {
    QV_TRY(read, TacticalStore::load_countdown(db, board_id, countdown_id));
    if (!*read || (*read)->status != "running" || (*read)->revision != revision)
      return std::unexpected(TacticalError::not_found());
    TacticalCountdown c = **read;
    // endsAt is kept, unlike on pause and cancel, so a completed countdown still shows when it ran
    // out.
    c.status = "completed";
    c.pausedRemainingMs = 0;
    QV_TRY(after, update_countdown_timing(db, c, revision, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    out = std::move(**after);
    return countdown_op<op::CountdownStep::completed>(out, "");
  });
  if (!done) return std::unexpected(done.error());
  return done->event;
}

// Completes what is due at now, first the boards' own countdowns and then the named ones, into one
// outcome. On a failure the error is set and the sweep stops, but the pairs already in done stay
// there for the caller.
SweepOutcome sweep_countdowns(TacticalStore& store, std::string_view now) {
  SweepOutcome out = sweep_board_countdowns(store, now);
  if (out.error) return out;
  const i128 now_ms = common::parse_time_ms(now);
  auto running = store.list_running_countdowns();
  if (!running) {
    out.error = storage(running.error());
    return out;
  }
  for (const TacticalCountdown& c : *running) {
    // An end equal to now is already due: with now at 5000 ms, an end at 5000 is completed and one
    // at 5001 waits for a later sweep. The times are compared as parsed milliseconds, not as text.
    if (c.endsAt.empty() || common::parse_time_ms(c.endsAt) > now_ms) continue;
    auto event = complete_countdown(store, c.boardId, c.id, c.revision, now);
    if (!event) {
      // The countdown was changed or removed after the list was read, which is no failure of the
      // sweep, so the rest still get their turn.
      if (event.error().kind == TacticalError::Kind::not_found) continue;
      out.error = std::move(event.error());
      return out;
    }
    // The board as it is now; one deleted meanwhile gets no pair.
    auto db = store.open_connection();
    if (!db) {
      out.error = storage(db.error());
      return out;
    }
    auto board = TacticalStore::load_board(*db, c.boardId);
    if (!board) {
      out.error = storage(board.error());
      return out;
    }
    if (*board) out.done.push_back(BoardAndEvent{std::move(**board), *event});
  }
  return out;
}

}  // namespace tactical
