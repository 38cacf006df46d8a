// Ready checks: the poll of a board's assigned members and its closing.

#include <algorithm>
#include <array>
#include <string>

#include "common/time.hpp"
#include "op_support.hpp"
#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/workflow.hpp"

namespace tactical {

using namespace op_support;
using detail::execute;

namespace {

// Folds the two ways a load can come up short, a storage error and an absent board, into one error
// result, so callers test once and tell them apart by the error's kind.
Result<TacticalBoard> board_in(sql::Connection& db, std::string_view board_id) {
  QV_TRY(board, TacticalStore::load_board(db, board_id));
  if (!*board) return std::unexpected(TacticalError::not_found());
  return std::move(**board);
}

// Counts rows whatever the answer was, so "afk" counts as much as "ready". The upsert in
// respond_ready_check replaces a person's earlier row, which makes this a count of people, not of
// answers sent.
ReadResult<std::int64_t> count_responses(sql::Connection& db, std::string_view board_id, std::string_view check_id) {
  return detail::count_of(
      db, "SELECT COUNT(*) FROM tactical_ready_responses WHERE board_id = ?1 AND ready_check_id = ?2", board_id,
      check_id);
}

// Closes the board's check `check_id` if it still runs; the re-read board and
// its readyCheckClosed, none when it no longer runs.
Result<std::optional<std::pair<TacticalBoard, TacticalOp>>> finish_ready_check(
    sql::Connection& db, std::string_view board_id, std::string_view check_id, std::string_view status,
    std::string_view closed_by, std::string_view closed_at) {
  using Closed = std::optional<std::pair<TacticalBoard, TacticalOp>>;
  // The WHERE clause decides who closes the check: status and id are tested in the same statement
  // that changes them. If two callers try to close one check, the second finds the status no
  // longer 'running' and changes no row, so closedBy and closedAt keep the first closer's values.
  QV_TRY(changed, execute(db,
                          "UPDATE tactical_boards SET ready_check = json_set(ready_check, '$.status', ?1, "
                          "'$.closedBy', ?2, '$.closedAt', ?3), updated_at = ?3, revision = revision + 1 "
                          "WHERE id = ?4 AND json_valid(ready_check) AND "
                          "json_extract(ready_check, '$.status') = 'running' AND "
                          "json_extract(ready_check, '$.id') = ?5",
                          status, closed_by, closed_at, board_id, check_id));
  if (*changed == 0) return Closed{};
  QV_TRY(board, TacticalStore::load_board(db, board_id));
  if (!*board) return Closed{};
  // The op copies readyCheck here, before the next line moves the board away; swapping the two
  // would read a moved-from state.
  TacticalOp closed = op::ReadyCheckClosed{(*board)->readyCheck, std::string(closed_by)};
  return Closed{std::pair{std::move(**board), std::move(closed)}};
}

// Shared by the manual closes and the sweep. With an empty expected_id it closes whichever check
// the board holds; with an id it closes that check only, so a check started in the meantime is
// left alone.
Result<BoardAndEvent> close_with(TacticalStore& store, std::string_view board_id, std::string_view status,
                                 std::string_view closed_by, std::string_view now,
                                 std::string_view expected_id = {}) {
  // Lives outside the lambda because BoardChange carries only the ops, while the caller also needs
  // the board as it stands after the close.
  TacticalBoard written;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    const auto none = std::unexpected(TacticalError::refused(Refusal::no_running_check));
    auto board = board_in(db, board_id);
    // A missing board is reported as "no running check", a refusal, which sweep_ready_checks skips
    // over. Other errors pass through unchanged.
    if (!board) return board.error().kind == TacticalError::Kind::not_found ? none : std::unexpected(board.error());
    const std::string id = expected_id.empty() ? board->readyCheck.id : std::string(expected_id);
    if (id.empty()) return none;
    auto closed = finish_ready_check(db, board_id, id, status, closed_by, now);
    if (!closed) return std::unexpected(closed.error());
    if (!*closed) return none;
    written = std::move((*closed)->first);
    return BoardChange{{std::move((*closed)->second)}, {}};
  });
  if (!events) return std::unexpected(events.error());
  return BoardAndEvent{std::move(written), events->front()};
}

}  // namespace

// The match is exact and case-sensitive, so "Ready" and an empty string are both rejected.
bool is_ready_response(std::string_view response) {
  static constexpr std::array<std::string_view, 6> answers{"ready",          "not_ready",       "afk",
                                                           "need_supplies", "need_assignment", "technical_issue"};
  return std::ranges::find(answers, response) != answers.end();
}

// Replaces the whole ready_check value under a new id. Responses are stored and counted per id, so
// answers to an earlier check do not count towards this one.
Result<BoardAndEvent> start_ready_check(TacticalStore& store, std::string_view board_id, std::string_view prompt,
                                        std::string_view expires_at, std::string_view actor, std::string_view now) {
  TacticalBoard written;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    auto board = board_in(db, board_id);
    if (!board) return std::unexpected(board.error());
    auto st = db.prepare("SELECT account_id FROM tactical_assignments WHERE board_id = ?1 ORDER BY account_id");
    if (!st) return std::unexpected(storage(st.error()));
    if (auto b = st->bind_all(board_id); !b) return std::unexpected(storage(b.error()));
    std::vector<std::string> accounts;
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(storage(step.error()));
      if (*step != sql::Step::row) break;
      std::string account = st->column_text(0);
      // An account may hold several assignments on the board but gets one roster entry: rows a, a,
      // b give a, b. A duplicate would raise the roster size above the number of people who can
      // answer, and the check could not complete by count.
      if (std::ranges::find(accounts, account) == accounts.end()) accounts.push_back(std::move(account));
    }
    if (accounts.empty()) return std::unexpected(TacticalError::refused(Refusal::no_participants));
    ReadyCheckState check{new_tactical_id("rc-"), "running", std::string(prompt), std::string(actor),
                          std::string(now), std::string(expires_at), "", "", {}};
    // The roster is fixed at this point, with each account's role as it is now. Later assignment
    // changes do not alter who may answer or how many answers are needed.
    for (const std::string& account : accounts) {
      QV_TRY(role, TacticalStore::board_role(db, board_id, account));
      check.roster.push_back(ReadyRosterEntry{account, std::move(*role)});
    }
    QV_TRY(changed, execute(db,
                            "UPDATE tactical_boards SET ready_check = ?1, updated_at = ?2, revision = revision + 1 "
                            "WHERE id = ?3",
                            write_ready_check_state_json(check), now, board_id));
    if (*changed == 0) return std::unexpected(TacticalError::not_found());
    // Read again after the update so that the returned board carries the new check, timestamp and
    // revision.
    auto after = board_in(db, board_id);
    if (!after) return std::unexpected(after.error());
    written = std::move(*after);
    return BoardChange{{op::ReadyCheckStarted{std::move(check), std::string(actor)}}, {}};
  });
  if (!events) return std::unexpected(events.error());
  return BoardAndEvent{std::move(written), events->front()};
}

// Yields the response op and, when this answer is the last one awaited, a close op after it in the
// same board write.
Result<std::vector<EventPtr>> respond_ready_check(TacticalStore& store, std::string_view board_id,
                                                  std::string_view check_id, std::string_view actor,
                                                  std::string_view response, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    const auto refuse = [](Refusal why) { return std::unexpected(TacticalError::refused(why)); };
    auto board = board_in(db, board_id);
    if (!board) {
      if (board.error().kind == TacticalError::Kind::not_found) return refuse(Refusal::no_running_check);
      return std::unexpected(board.error());
    }
    const ReadyCheckState& check = board->readyCheck;
    if (check.status != "running" || check.id != check_id) return refuse(Refusal::no_running_check);
    // Membership is judged by the roster stored in the check, not by current assignments.
    if (std::ranges::none_of(check.roster, [&](const ReadyRosterEntry& e) { return e.userId == actor; }))
      return refuse(Refusal::not_on_roster);
    if (!is_ready_response(response)) return refuse(Refusal::invalid_ready_response);
    // Answering again overwrites the earlier answer and its time, so people can change their mind
    // while the check runs without raising the count.
    QV_TRY(upserted, execute(db,
                             "INSERT INTO tactical_ready_responses (board_id, ready_check_id, user_id, response, "
                             "responded_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (board_id, ready_check_id, "
                             "user_id) DO UPDATE SET response = excluded.response, "
                             "responded_at = excluded.responded_at",
                             board_id, check_id, actor, response, now));
    BoardChange change;
    change.ops.emplace_back(op::ReadyCheckResponded{
        ReadyResponse{std::string(check_id), std::string(actor), std::string(response), std::string(now)},
        std::string(actor)});
    // Must follow the upsert, so that the count includes this answer. With a roster of three and
    // two earlier responders, a third person brings it to 3 >= 3 and closes the check; a repeat
    // from one of the first two leaves it at 2.
    QV_TRY(count, count_responses(db, board_id, check_id));
    if (*count >= static_cast<std::int64_t>(check.roster.size())) {
      // The empty closed_by marks a close that no person asked for; the sweep passes the same.
      auto closed = finish_ready_check(db, board_id, check_id, "completed", "", now);
      if (!closed) return std::unexpected(closed.error());
      if (*closed) change.ops.push_back(std::move((*closed)->second));
    }
    return change;
  });
}

Result<BoardAndEvent> close_ready_check(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                        std::string_view now) {
  return close_with(store, board_id, "completed", actor, now);
}

Result<BoardAndEvent> cancel_ready_check(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                         std::string_view now) {
  return close_with(store, board_id, "cancelled", actor, now);
}

// Closes running checks that have expired or have all their answers. An error ends the pass, but
// the closes made before it stay in out.done beside out.error.
SweepOutcome sweep_ready_checks(TacticalStore& store, std::string_view now) {
  SweepOutcome out;
  const auto now_ms = common::parse_time_ms(now);
  auto boards = store.list_running_boards(TacticalStore::RunningItem::ready_check);
  if (!boards) {
    out.error = storage(boards.error());
    return out;
  }
  for (const TacticalBoard& b : *boards) {
    const ReadyCheckState& check = b.readyCheck;
    if (check.status != "running") continue;
    // An empty expiresAt means no deadline. The deadline itself counts as expired, and expiry wins
    // over completion: a fully answered check found past its time is closed as "expired".
    const bool expired = !check.expiresAt.empty() && now_ms >= common::parse_time_ms(check.expiresAt);
    std::string_view status = "expired";
    if (!expired) {
      // Without this, an empty roster would pass the count test at 0 >= 0 and be closed as
      // completed.
      if (check.roster.empty()) continue;
      auto db = store.open_connection();
      if (!db) {
        out.error = storage(db.error());
        return out;
      }
      auto count = count_responses(*db, b.id, check.id);
      if (!count) {
        out.error = storage(count.error());
        return out;
      }
      if (*count < static_cast<std::int64_t>(check.roster.size())) continue;
      status = "completed";
    }
    // The board list was read before this write, so the check may have been closed or replaced
    // since. Passing its id turns that case into a refusal, which is ignored below.
    auto closed = close_with(store, b.id, status, "", now, check.id);
    if (closed) {
      out.done.push_back(std::move(*closed));
    } else if (closed.error().kind != TacticalError::Kind::refused) {
      out.error = std::move(closed.error());
      return out;
    }
  }
  return out;
}

}  // namespace tactical
