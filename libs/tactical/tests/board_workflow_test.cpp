// The board's workflow fields and its countdown: rows written, events, the
// refusals and the generation guard.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"
#include "tactical/workflow.hpp"

namespace board_workflow_test {

using namespace tactical;

// Runs the board's workflow operations against a real database file and checks three things for
// each: the row that comes back, the event that goes with it and the row as stored. Accepted
// changes return the new state together with its event, while refusals return an error and leave
// the board's event head where it was. Callers pass the time in as text, so countdown ends, pauses
// and sweeps can be checked to the millisecond without waiting. The sweeps take one such time and
// finish whatever is due by it.
constexpr std::string_view kNow = "2026-05-06T07:08:09Z";
// Two seconds after kNow. A 1000 ms countdown started at kNow has ended by then, and a 2000 ms one
// ends exactly then.
constexpr std::string_view kLater = "2026-05-06T07:08:11Z";

// gtest builds a new fixture for each test, so every test starts with its own directory, database
// and board. The members depend on their order: the store opens a file inside dir, and the board
// is created through the store. Destruction runs in reverse, so this handle to the store goes
// before the directory.
struct BoardWorkflow : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "B", "alice", kNow).value().id;

  // Reads the board back over a new connection, so a check on it sees what was written and not
  // just what an operation returned. The two value() calls unwrap the load itself and then the
  // row, so this is only for a board that exists.
  TacticalBoard stored() {
    auto db = store->open_connection().value();
    return TacticalStore::load_board(db, board).value().value();
  }
  // The board's last event number. It is 0 for a new board, since two accepted changes bring it to
  // 2, which makes it a count of the changes that produced an event.
  std::uint64_t head() { return store->head_seq(board).value(); }
};

TEST_F(BoardWorkflow, StatusAndBriefingRewriteTheRowAndSendTheBoard) {
  // An empty status is accepted as a value. The new board is at revision 1, so this first change
  // gives 2 and the briefing below gives 3.
  auto status = set_board_status(*store, board, "", kLater).value();
  EXPECT_EQ(status.first.status, "");
  EXPECT_EQ(status.first.revision, 2u);
  EXPECT_EQ(status.first.updatedAt, kLater);
  // The event carries the whole board as returned, including the new revision and time, not just
  // the changed field.
  EXPECT_EQ(std::get<op::UpsertBoard>(status.second->op).board, status.first);
  auto briefing = set_briefing(*store, board, "Move at dawn", kLater).value();
  EXPECT_EQ(stored().briefing, "Move at dawn");
  EXPECT_EQ(briefing.first.revision, 3u);
  EXPECT_EQ(head(), 2u);
  EXPECT_EQ(set_board_status(*store, "nope", "x", kNow).error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(set_briefing(*store, "nope", "x", kNow).error().kind, TacticalError::Kind::not_found);
}

TEST_F(BoardWorkflow, PhaseRecordsWhoEnteredItAndAllowsTheSamePhaseAgain) {
  auto first = set_phase(*store, board, MissionPhase::briefing, "alice", kLater).value();
  EXPECT_EQ(first.first.phase, MissionPhase::briefing);
  EXPECT_EQ(first.first.phaseEnteredAt, kLater);
  EXPECT_EQ(first.first.phaseEnteredBy, "alice");
  // A new board is in planning, which is why the event names that as the phase left behind.
  EXPECT_EQ(std::get<op::SetPhase>(first.second->op),
            (op::SetPhase{MissionPhase::planning, MissionPhase::briefing, "alice"}));
  // Entering the current phase again is a full change: the event goes from briefing to briefing,
  // bob replaces alice and the revision rises. The time given is earlier than the stored one, and
  // the call still succeeds.
  auto again = set_phase(*store, board, MissionPhase::briefing, "bob", kNow).value();
  EXPECT_EQ(std::get<op::SetPhase>(again.second->op).fromPhase, MissionPhase::briefing);
  EXPECT_EQ(again.first.phaseEnteredBy, "bob");
  EXPECT_EQ(again.first.revision, 3u);
  EXPECT_EQ(set_phase(*store, "nope", MissionPhase::debrief, "a", kNow).error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(head(), 2u);
}

TEST_F(BoardWorkflow, BriefingLockRecordsItsHolderAndRefusesTheSameState) {
  auto locked = set_briefing_lock(*store, board, true, "alice", kLater).value();
  EXPECT_TRUE(locked.first.locked);
  EXPECT_EQ(locked.first.lockedBy, "alice");
  EXPECT_EQ(locked.first.lockedAt, kLater);
  EXPECT_EQ(std::get<op::BriefingLockSet>(locked.second->op), (op::BriefingLockSet{true, "alice", std::string(kLater), "alice"}));
  // Asking for the state the lock already has is refused even for another user, so bob cannot take
  // over alice's lock by locking again.
  auto again = set_briefing_lock(*store, board, true, "bob", kLater);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().refusal, Refusal::same_lock_state);
  // Anyone may unlock; the holder is cleared.
  auto unlocked = set_briefing_lock(*store, board, false, "bob", kNow).value();
  EXPECT_FALSE(unlocked.first.locked);
  EXPECT_EQ(unlocked.first.lockedBy, "");
  EXPECT_EQ(unlocked.first.lockedAt, "");
  // The row no longer names anyone after an unlock, so the event's actor is what tells who did it.
  EXPECT_EQ(std::get<op::BriefingLockSet>(unlocked.second->op).actorId, "bob");
  // One lock and one unlock make two events; bob's refused lock added none.
  EXPECT_EQ(head(), 2u);
  // Lock changes leave nothing on the board's undo list.
  EXPECT_TRUE(store->undo_steps(board).empty());
  EXPECT_EQ(set_briefing_lock(*store, "nope", true, "a", kNow).error().kind, TacticalError::Kind::not_found);
}

// The limits are 1000 ms and 86,400,000 ms (24 x 60 x 60 x 1000), both included. Values one past a
// limit and the largest 64-bit input are clamped, not refused.
TEST(CountdownClamp, KeepsOneSecondToOneDay) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1000}, {500, 1000}, {1000, 1000}, {1001, 1001}, {86'400'000, 86'400'000}, {86'400'001, 86'400'000},
      {UINT64_MAX, 86'400'000}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_countdown_ms(in), out) << in;
}

TEST_F(BoardWorkflow, CountdownRunsPausesResumesAndCancels) {
  // The 500 ms asked for is raised to 1000 before the end is worked out, so the countdown ends at
  // 07:08:10 and not half a second after the start.
  auto started = start_board_countdown(*store, board, "", 500, "alice", kNow).value();
  const CountdownState& c = started.first.countdown;
  EXPECT_EQ(c, (CountdownState{"running", "", 1000, std::string(kNow), "2026-05-06T07:08:10Z", 0, "alice", 1}));
  EXPECT_EQ(std::get<op::CountdownStarted>(started.second->op).countdown, c);

  EXPECT_EQ(resume_board_countdown(*store, board, "a", kNow).error().refusal, Refusal::countdown_not_paused);
  // The end was 07:08:10 and the pause comes at 07:08:09.250, so 750 ms are kept. The end time is
  // cleared, because a paused countdown has none until it resumes.
  auto paused = pause_board_countdown(*store, board, "bob", "2026-05-06T07:08:09.250Z").value();
  EXPECT_EQ(paused.first.countdown.status, "paused");
  EXPECT_EQ(paused.first.countdown.pausedRemainingMs, 750u);
  EXPECT_EQ(paused.first.countdown.endsAt, "");
  EXPECT_EQ(paused.first.countdown.generation, 2u);
  EXPECT_EQ(std::get<op::CountdownPaused>(paused.second->op).actorId, "bob");
  EXPECT_EQ(pause_board_countdown(*store, board, "a", kNow).error().refusal, Refusal::countdown_not_running);

  // The new end is the resume time plus what was kept: 07:08:11 plus 750 ms is 07:08:11.75. The
  // fraction is written without trailing zeros, and the kept time goes back to 0.
  auto resumed = resume_board_countdown(*store, board, "bob", kLater).value();
  EXPECT_EQ(resumed.first.countdown.startedAt, kLater);
  EXPECT_EQ(resumed.first.countdown.endsAt, "2026-05-06T07:08:11.75Z");
  EXPECT_EQ(resumed.first.countdown.pausedRemainingMs, 0u);

  auto cancelled = cancel_board_countdown(*store, board, "bob", kLater).value();
  EXPECT_EQ(cancelled.first.countdown.status, "cancelled");
  // Start, pause, resume and cancel each raise the generation by one, giving 4. The refused calls
  // in between did not count.
  EXPECT_EQ(cancelled.first.countdown.generation, 4u);
  EXPECT_EQ(cancel_board_countdown(*store, board, "a", kNow).error().refusal, Refusal::countdown_not_active);
  // A missing board answers as a wrong status for the three changes.
  EXPECT_EQ(pause_board_countdown(*store, "nope", "a", kNow).error().refusal, Refusal::countdown_not_running);
  EXPECT_EQ(start_board_countdown(*store, "nope", "", 1, "a", kNow).error().kind, TacticalError::Kind::not_found);
  // Four accepted changes, four events.
  EXPECT_EQ(head(), 4u);
  EXPECT_TRUE(store->undo_steps(board).empty());
}

TEST_F(BoardWorkflow, PausingAfterTheEndKeepsNothingAndCompletionNeedsTheGenerationSeen) {
  start_board_countdown(*store, board, "go", 1000, "alice", kNow).value();
  // The 1 is the generation the caller last saw, here the one set by the first start. Completion
  // goes through only while the stored countdown still matches it.
  auto done = complete_board_countdown(*store, board, 1, kLater).value();
  EXPECT_EQ(done.first.countdown.status, "completed");
  EXPECT_EQ(done.first.countdown.generation, 1u);
  const auto& completed = std::get<op::CountdownCompleted>(done.second->op);
  // No user completes a countdown, so the actor is empty. The empty countdown id marks the board's
  // own countdown; a named one puts its id there.
  EXPECT_EQ(completed.actorId, "");
  EXPECT_EQ(completed.countdownId, "");
  EXPECT_EQ(done.second->at, kLater);

  // A pause between the sweep's read and its write wins.
  start_board_countdown(*store, board, "go", 1000, "alice", kNow).value();
  // The pause comes one second after the end at 07:08:10. The remaining time stops at 0 instead of
  // going below it, which an unsigned value could not hold.
  auto paused = pause_board_countdown(*store, board, "bob", kLater).value();
  EXPECT_EQ(paused.first.countdown.pausedRemainingMs, 0u);
  // The board exists, yet a completion that no longer applies also answers not_found. A caller
  // cannot read that kind as proof that the board is gone.
  EXPECT_EQ(complete_board_countdown(*store, board, 2, kLater).error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(stored().countdown.status, "paused");
}

TEST_F(BoardWorkflow, SweepCompletesDueCountdownsInBoardOrderAndSkipsTheRest) {
  const std::string second = create_board(*store, "C", "alice", kNow).value().id;
  const std::string idle = create_board(*store, "D", "alice", kNow).value().id;
  const std::string later = create_board(*store, "E", "alice", kNow).value().id;
  // At kLater this countdown is a second past its end, the next one ends at that very instant and
  // the 60-second one runs until 07:09:09. Only the first two are due.
  start_board_countdown(*store, board, "", 1000, "alice", kNow).value();
  start_board_countdown(*store, second, "", 2000, "alice", kNow).value();
  start_board_countdown(*store, later, "", 60000, "alice", kNow).value();
  (void)idle;
  // Malformed JSON reads as idle and is never picked.
  auto db = store->open_connection().value();
  // Written straight to the table, past the store's operations, because those would not produce
  // malformed JSON.
  ASSERT_TRUE(db.exec("UPDATE tactical_boards SET countdown = '{bad' WHERE id = '" + idle + "'"));

  // Due exactly at now counts.
  auto swept = sweep_countdowns(*store, kLater);
  ASSERT_FALSE(swept.error);
  ASSERT_EQ(swept.done.size(), 2u);
  EXPECT_EQ(swept.done[0].first.id, board);
  EXPECT_EQ(swept.done[1].first.id, second);
  EXPECT_EQ(std::get<op::CountdownCompleted>(swept.done[1].second->op).countdown.status, "completed");
  // Completed countdowns are no longer running, so a second sweep at the same time finds nothing
  // and sends no second event.
  EXPECT_TRUE(sweep_countdowns(*store, kLater).done.empty());
}

// Two boards due and the second's write fails: the first's completion is
// committed and still handed back with the error.
TEST_F(BoardWorkflow, SweepKeepsWhatItCommittedBeforeAFailure) {
  const std::string second = create_board(*store, "C", "alice", kNow).value().id;
  start_board_countdown(*store, board, "", 1000, "alice", kNow).value();
  start_board_countdown(*store, second, "", 1000, "alice", kNow).value();
  auto db = store->open_connection().value();
  // The trigger is part of the database schema, so it also applies to the connections the store
  // uses. It aborts only updates to the second board's row; the first board's update passes.
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse AFTER UPDATE ON tactical_boards WHEN NEW.id = '" + second +
                      "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto swept = sweep_countdowns(*store, kLater);
  // A sweep result can hold an error and finished work at once. A caller that drops done when
  // error is set would lose events for changes already committed.
  ASSERT_TRUE(swept.error);
  EXPECT_EQ(swept.error->kind, TacticalError::Kind::storage);
  ASSERT_EQ(swept.done.size(), 1u);
  EXPECT_EQ(swept.done[0].first.id, board);
  EXPECT_TRUE(std::holds_alternative<op::CountdownCompleted>(swept.done[0].second->op));
  EXPECT_EQ(stored().countdown.status, "completed");
}

TEST_F(BoardWorkflow, NamedCountdownsHoldFiveRowsOfAnyStatus) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // 90,000,000 ms is over a day, so named countdowns get the same clamp as the board's own:
    // 86,400,000.
    auto made = create_countdown(*store, board, "t" + std::to_string(i), 90'000'000, "alice", kNow).value();
    EXPECT_EQ(made.countdown.id.substr(0, 3), "cd-");
    EXPECT_EQ(made.countdown.durationMs, 86'400'000u);
    const auto& started = std::get<op::CountdownStarted>(made.event->op);
    EXPECT_EQ(started.countdownId, made.countdown.id);
    EXPECT_EQ(started.countdown.generation, 1u);
    ids.push_back(made.countdown.id);
  }
  // Cancelling does not free a place. The row still counts towards the five, so the next create is
  // refused until a row is removed.
  update_countdown(*store, board, ids[0], "cancel", "bob", kLater).value();
  auto full = create_countdown(*store, board, "", 0, "alice", kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().refusal, Refusal::countdown_limit);

  // A running countdown cannot be removed; it has to leave that state first, as ids[0] did by
  // being cancelled.
  EXPECT_EQ(remove_countdown(*store, board, ids[1], kNow).error().refusal, Refusal::countdown_still_active);
  auto removed = remove_countdown(*store, board, ids[0], kNow).value();
  EXPECT_EQ(std::get<op::RemoveEntity>(removed->op), (op::RemoveEntity{ids[0], std::nullopt}));
  EXPECT_EQ(remove_countdown(*store, board, ids[0], kNow).error().kind, TacticalError::Kind::not_found);
  // Four rows are left after the removal, so this one fits as the fifth. A duration of 0 is no
  // reason to refuse, as it is clamped too.
  EXPECT_TRUE(create_countdown(*store, board, "", 0, "alice", kNow).has_value());
  EXPECT_EQ(create_countdown(*store, "nope", "", 0, "alice", kNow).error().kind, TacticalError::Kind::not_found);
}

TEST_F(BoardWorkflow, NamedCountdownActionsFollowTheirStatus) {
  const std::string id = create_countdown(*store, board, "", 1000, "alice", kNow).value().countdown.id;
  struct Case {
    std::string_view action;
    std::optional<Refusal> refusal;
    std::string_view status;
  };
  // The rows run in order on one countdown, and each relies on the status the one before left
  // behind, so they cannot be reordered. "Pause" is refused because action names are
  // case-sensitive. For a refused row the status is left empty and not read.
  const Case cases[] = {{"Pause", Refusal::invalid_countdown_action, ""},
                        {"resume", Refusal::countdown_not_paused, ""},
                        {"pause", std::nullopt, "paused"},
                        {"pause", Refusal::countdown_not_running, ""},
                        {"resume", std::nullopt, "running"},
                        {"cancel", std::nullopt, "cancelled"},
                        {"cancel", Refusal::countdown_not_active, ""}};
  // Only accepted actions raise the revision. Pause, resume and cancel take it to 2, 3 and 4, and
  // the exact match would fail if a refusal in between had raised it.
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    // All actions come at kLater, a second after the countdown's end. It still counts as running,
    // since passing the end changes nothing until a sweep completes it.
    auto r = update_countdown(*store, board, id, c.action, "bob", kLater);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.action;
      EXPECT_EQ(r.error().refusal, *c.refusal) << c.action;
      continue;
    }
    ASSERT_TRUE(r) << c.action;
    EXPECT_EQ(r->countdown.status, c.status);
    EXPECT_EQ(r->countdown.revision, ++revision);
  }
  EXPECT_EQ(update_countdown(*store, board, "cd-none", "pause", "b", kNow).error().kind, TacticalError::Kind::not_found);
  // The action is checked before the countdown is looked up, so a bad action on an unknown id
  // reports the action and not the id.
  EXPECT_EQ(update_countdown(*store, board, "cd-none", "start", "b", kNow).error().refusal,
            Refusal::invalid_countdown_action);
  const std::string other = create_board(*store, "C", "alice", kNow).value().id;
  // A countdown is found only through its own board. This one is already cancelled, so a lookup
  // that ignored the board would answer countdown_not_running instead.
  EXPECT_EQ(update_countdown(*store, other, id, "pause", "b", kNow).error().kind, TacticalError::Kind::not_found);
}

TEST_F(BoardWorkflow, SweepCompletesNamedCountdownsAfterTheBoards) {
  const std::string named = create_countdown(*store, board, "n", 1000, "alice", kNow).value().countdown.id;
  const std::string paused = create_countdown(*store, board, "p", 1000, "alice", kNow).value().countdown.id;
  // Paused with its full second left, so it must stay out of the sweep although its original end
  // has passed by kLater.
  update_countdown(*store, board, paused, "pause", "alice", kNow).value();
  start_board_countdown(*store, board, "", 1000, "alice", kNow).value();
  auto swept = sweep_countdowns(*store, kLater);
  ASSERT_FALSE(swept.error);
  ASSERT_EQ(swept.done.size(), 2u);
  // The board's countdown comes first even though it was started after the named ones.
  EXPECT_EQ(std::get<op::CountdownCompleted>(swept.done[0].second->op).countdownId, "");
  const auto& done = std::get<op::CountdownCompleted>(swept.done[1].second->op);
  EXPECT_EQ(done.countdownId, named);
  EXPECT_EQ(done.actorId, "");
  EXPECT_EQ(done.countdown.status, "completed");
  EXPECT_EQ(done.countdown.generation, 2u);
  EXPECT_TRUE(sweep_countdowns(*store, kLater).done.empty());
}

// Adds roster setup to the board fixture. The ASSERT inside assign ends only that helper when it
// fails, and the test goes on, so later roster checks may fail as well.
struct ReadyChecks : BoardWorkflow {
  void assign(const std::string& account) {
    auto db = store->open_connection().value();
    ASSERT_TRUE(TacticalStore::put_assignment(db, board, account, "member", std::nullopt, std::nullopt, kNow));
  }
};

TEST_F(ReadyChecks, TheRosterIsTheAssignedMembersAndTheLastAnswerCompletesIt) {
  // With nobody assigned there is no one to ask, so the check is refused. Alice created the board,
  // but that does not put her on the roster.
  EXPECT_EQ(start_ready_check(*store, board, "", "", "alice", kNow).error().refusal, Refusal::no_participants);
  EXPECT_EQ(start_ready_check(*store, "nope", "", "", "alice", kNow).error().kind, TacticalError::Kind::not_found);
  assign("bob");
  assign("carol");
  auto started = start_ready_check(*store, board, "Ready?", "", "alice", kNow).value();
  // Copied, not referenced, so the later answers are compared with the check as it was at the
  // start.
  const ReadyCheckState check = started.first.readyCheck;
  EXPECT_EQ(check.id.size(), 39u);
  EXPECT_EQ(check.status, "running");
  ASSERT_EQ(check.roster.size(), 2u);
  EXPECT_EQ(check.roster[0].userId, "bob");
  EXPECT_EQ(check.roster[1].userId, "carol");
  EXPECT_EQ(std::get<op::ReadyCheckStarted>(started.second->op).check, check);

  EXPECT_EQ(respond_ready_check(*store, board, check.id, "dave", "ready", kNow).error().refusal,
            Refusal::not_on_roster);
  EXPECT_EQ(respond_ready_check(*store, board, check.id, "bob", "Ready", kNow).error().refusal,
            Refusal::invalid_ready_response);
  // A check is running here, but under another id. A late answer to an old check therefore cannot
  // land in the current one.
  EXPECT_EQ(respond_ready_check(*store, board, "rc-old", "bob", "ready", kNow).error().refusal,
            Refusal::no_running_check);
  // A second answer replaces the first and does not complete the check.
  EXPECT_EQ(respond_ready_check(*store, board, check.id, "bob", "afk", kNow).value().size(), 1u);
  EXPECT_EQ(respond_ready_check(*store, board, check.id, "bob", "ready", kNow).value().size(), 1u);
  // Any valid answer counts, so not_ready completes the check as well. The call then returns two
  // events, the answer first and the closing second, where earlier answers returned one.
  auto last = respond_ready_check(*store, board, check.id, "carol", "not_ready", kLater).value();
  ASSERT_EQ(last.size(), 2u);
  const auto& closed = std::get<op::ReadyCheckClosed>(last[1]->op);
  EXPECT_EQ(closed.check.status, "completed");
  // Empty because the last answer closed the check. A close or cancel by a user records that user
  // instead.
  EXPECT_EQ(closed.check.closedBy, "");
  EXPECT_EQ(closed.check.closedAt, kLater);
  EXPECT_EQ(close_ready_check(*store, board, "alice", kNow).error().refusal, Refusal::no_running_check);
  EXPECT_TRUE(store->undo_steps(board).empty());
}

TEST_F(ReadyChecks, CloseAndCancelRecordTheCallerAndTheSweepExpiresOrCompletes) {
  assign("bob");
  start_ready_check(*store, board, "", "", "alice", kNow).value();
  auto cancelled = cancel_ready_check(*store, board, "alice", kLater).value();
  EXPECT_EQ(cancelled.first.readyCheck.status, "cancelled");
  EXPECT_EQ(cancelled.first.readyCheck.closedBy, "alice");

  // A check past its expiry is expired; one without expiry and unanswered stays.
  const std::string other = create_board(*store, "C", "alice", kNow).value().id;
  const std::string id = start_ready_check(*store, board, "", kLater, "alice", kNow).value().first.readyCheck.id;
  respond_ready_check(*store, board, id, "bob", "ready", kNow).value();  // completes it at once
  // A finished check does not block a new one. This one stays unanswered and expires at kLater,
  // which leaves it for the sweep.
  start_ready_check(*store, board, "", kLater, "alice", kNow).value();
  {
    auto db = store->open_connection().value();
    // Done by hand because assign() writes only to the fixture's own board.
    ASSERT_TRUE(TacticalStore::put_assignment(db, other, "bob", "member", std::nullopt, std::nullopt, kNow));
  }
  start_ready_check(*store, other, "", "", "alice", kNow).value();
  EXPECT_TRUE(sweep_ready_checks(*store, kNow).done.empty());
  // The sweep time equals the expiry, and that already counts as expired. The other board's check
  // has no expiry and no answer, so it is left running and is missing from the result.
  auto swept = sweep_ready_checks(*store, kLater);
  ASSERT_FALSE(swept.error);
  ASSERT_EQ(swept.done.size(), 1u);
  EXPECT_EQ(swept.done[0].first.id, board);
  EXPECT_EQ(swept.done[0].first.readyCheck.status, "expired");
  EXPECT_EQ(std::get<op::ReadyCheckClosed>(swept.done[0].second->op).actorId, "");
  EXPECT_EQ(stored().readyCheck.status, "expired");
}

}  // namespace board_workflow_test
