// Writers of the training store started together on one training.db: each
// read-then-write is one immediate transaction, so a step gets one verdict,
// an enrolment is completed and awarded once, and nothing is lost. And an
// award whose grant cannot reach a locked operations.db.

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "operations/store.hpp"

namespace {

using namespace training;
using namespace training_test;

// Races threads on one training.db and checks what must hold in whatever order they get through. A
// test prepares its state with marked_track or make_track, then run_together calls one lambda with
// a different index for each thread, and answers go into atomics or a slot of the thread's own.
// Assertions on the outcome wait until run_together has returned. Rounds repeat a race to give a
// bad interleaving more chances to show. The last test uses a burst helper instead, which brings
// its marks together in one batch.
struct TrainingConcurrency : StoreFixture {
  // A fresh two-step track awarding q_award, with acc_p enrolled and both steps marked.
  Track marked_track() {
    // Each call makes a new track, so the same account can start afresh in every round of a test.
    TrackParams p = track_params(2);
    p.awards_qualification_id = "q_award";
    p.validity_days = 30;
    const Track t = make_track(p);
    value_of(enroll(*store, t.id, "acc_p", snapshot, kNow));
    value_of(mark_step(*store, t.id, "acc_p", "s1", "", kNow));
    value_of(mark_step(*store, t.id, "acc_p", "s2", "", kNow));
    return t;
  }
  std::string status_of(const Track& t) {
    // Reads through a connection opened here, so it sees only what has been committed.
    auto db = open_db(path);
    return value_of(get_enrollment(db, t.id, "acc_p"))->status;
  }
};

TEST_F(TrainingConcurrency, TwoEvaluatorsEndorsingTheLastTwoStepsCompleteOnce) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const Track t = marked_track();
    std::atomic<int> grants{0};
    std::atomic<int> completions{0};
    std::atomic<int> failures{0};
    // Counts instead of granting. The counter is atomic because either thread may be the one that
    // completes the track.
    const AwardGrant count = [&](const QualificationAward&, const Track&) -> Result<void> {
      ++grants;
      return {};
    };
    run_together(2, [&](int i) {
      const std::string step_id = "s" + std::to_string(i + 1);
      // Thread 0 endorses s1 and thread 1 endorses s2. Whichever gets through second finds the
      // other step endorsed and completes the enrolment.
      auto e = endorse_step(*store, {t.id, "acc_p", step_id, true, "", "acc_eval" + std::to_string(i), true, kLater},
                            count);
      if (!e) ++failures;
      if (e && e->completed) ++completions;
    });
    ASSERT_EQ(failures, 0) << "round " << round;
    // If both read before either wrote, each would still see the other step open and the count
    // would be 0. A completion reported twice would give 2.
    ASSERT_EQ(completions, 1) << "round " << round;
    ASSERT_EQ(grants, 1) << "round " << round;
    ASSERT_EQ(status_of(t), "completed");
  }
}

TEST_F(TrainingConcurrency, TwoVerdictsOnOneStepGiveTheSecondAConflict) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const Track t = marked_track();
    // The optional gives each slot a state to be in before its thread has answered.
    std::vector<std::optional<Result<StepEndorsement>>> results(2);
    run_together(2, [&](int i) {
      // One thread approves and the other rejects the same step, so either verdict may win and the
      // checks below must suit both.
      auto e = endorse_step(*store, {t.id, "acc_p", "s1", i == 0, "", "acc_eval" + std::to_string(i), true, kLater},
                            {});
      results[static_cast<std::size_t>(i)] =
          e ? Result<StepEndorsement>(std::move(*e)) : std::unexpected(std::move(e.error().error));
    });
    const auto won = std::ranges::count_if(results, [](const auto& r) { return r->has_value(); });
    ASSERT_EQ(won, 1) << "round " << round;
    const auto& winner = results[0]->has_value() ? *results[0] : *results[1];
    const auto& loser = results[0]->has_value() ? *results[1] : *results[0];
    // The loser is told what the winner left: "step is endorsed" if thread 0 won, "step is
    // rejected" if thread 1 did. It can know that only by reading after the winner's commit.
    EXPECT_EQ(loser.error(), TrainingError::conflict("step is " + winner->completion.status));
    auto db = open_db(path);
    // The stored step is exactly what the winner was told, so the loser changed neither the
    // verdict nor its evaluator.
    EXPECT_EQ(value_of(get_enrollment(db, t.id, "acc_p"))->completions[0], winner->completion);
  }
}

TEST_F(TrainingConcurrency, AWithdrawalNeverUndoesACompletion) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const Track t = marked_track();
    // With s1 endorsed beforehand, the endorsement of s2 in the race is the one that completes.
    value_of(endorse(t.id, "acc_p", "s1"));
    run_together(2, [&](int i) {
      // The results are dropped because both orders are legal. A withdrawal that comes first
      // succeeds, and the endorsement still completes the withdrawn enrolment; one that comes
      // second is refused because the enrolment is completed.
      if (i == 0)
        (void)withdraw(*store, t.id, "acc_p", kLater);
      else
        (void)endorse(t.id, "acc_p", "s2");
    });
    // A withdrawal that read "in_progress" and wrote after the completion would leave "withdrawn"
    // here.
    ASSERT_EQ(status_of(t), "completed") << "round " << round;
  }
}

TEST_F(TrainingConcurrency, ConcurrentTrackUpdatesEachRaiseTheRevision) {
  const Track t = make_track();
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint64_t> revisions(3);
    run_together(3, [&](int i) {
      // The status change raises the revision in SQL, while the other two threads write back a
      // number they read. Mixing them shows that the two ways do not overwrite each other. Setting
      // "active" on an active track still counts.
      if (i == 2) {
        auto s = set_track_status(*store, t.id, "active", kLater);
        revisions[2] = s ? s->revision : 0;
        return;
      }
      TrackParams p = track_params(i + 1);
      p.id = t.id;
      auto set = set_track(*store, p, snapshot, "acc_lead", kLater);
      // 0 stands for a failed call. It sorts to the front and matches none of the expected
      // revisions.
      revisions[static_cast<std::size_t>(i)] = set ? set->revision : 0;
    });
    std::ranges::sort(revisions);
    // The track is created at revision 1 and gains 3 in each round: round 0 must give 2, 3 and 4,
    // round 9 starts at 28 and gives 29, 30 and 31.
    const std::uint64_t before = 1 + 3 * static_cast<std::uint64_t>(round);
    ASSERT_EQ(revisions, (std::vector<std::uint64_t>{before + 1, before + 2, before + 3})) << "round " << round;
  }
  EXPECT_EQ(value_of(get_track(*store, t.id))->revision, 1u + 3 * kRounds);
}

TEST_F(TrainingConcurrency, ConcurrentSuccessionUpdatesEachRaiseTheRevision) {
  SuccessionParams p;
  p.role = "Wing lead";
  const SuccessionPlan plan = value_of(set_succession_plan(*store, p, "acc_lead", kNow));
  p.id = plan.id;
  // The create wrote revision 1, so four updates must share out 2 to 5. A lost update would show
  // as a repeated number, a failed one as 0.
  std::vector<std::uint64_t> revisions(4);
  run_together(4, [&](int i) {
    auto set = set_succession_plan(*store, p, "acc_" + std::to_string(i), kLater);
    revisions[static_cast<std::size_t>(i)] = set ? set->revision : 0;
  });
  std::ranges::sort(revisions);
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST_F(TrainingConcurrency, OverlappingReminderPassesReportEachReminderOnce) {
  // Six grants that end on the same day, so every pass finds the same six reminders to consider.
  for (int i = 0; i < 6; ++i)
    snapshot.member_qualifications.push_back(grant("acc_" + std::to_string(i), "q_award", "2026-03-10T00:00:00Z"));
  std::atomic<std::size_t> reported{0};
  std::atomic<int> failures{0};
  run_together(4, [&](int) {
    auto pass = record_expiry_reminders(*store, snapshot, kNow);
    // An empty list is no failure: a pass that arrives after the reminders were recorded has
    // nothing left to report.
    if (!pass) ++failures;
    if (pass) reported += pass->size();
  });
  EXPECT_EQ(failures, 0);
  // However the four passes split the work, their reports add up to 6. If each reported all it
  // found, the sum would be 24.
  EXPECT_EQ(reported, 6u);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM trn_reminders"), std::vector<std::string>{"6"});
}

// The grant runs before the endorsement commits: with operations.db locked
// past its busy time-out, the grant fails and the step stays "done"; once the
// lock is gone the same endorsement completes and grants.
TEST_F(TrainingConcurrency, AGrantBlockedByALockedOperationsStoreLeavesTheStepToRetry) {
  const auto ops_path = dir / "operations.db";
  // A real operations store in its own file, so that the grant meets a real SQLite lock.
  auto ops = operations::OpsStore::open(ops_path);
  ASSERT_TRUE(ops) << ops.error().text();
  const auto q = (*ops)->upsert_qualification("", "Pilot", "flight", "", "acc_lead", kNow);
  ASSERT_TRUE(q) << q.error().text();
  // A track may only award a qualification the snapshot knows, so the new one is added before the
  // track is made.
  snapshot.qualifications.push_back(q->value);
  TrackParams p = track_params(2);
  p.awards_qualification_id = q->value.id;
  p.validity_days = 30;
  const Track t = make_track(p);
  value_of(enroll(*store, t.id, "acc_p", snapshot, kNow));
  value_of(mark_step(*store, t.id, "acc_p", "s1", "", kNow));
  value_of(mark_step(*store, t.id, "acc_p", "s2", "", kNow));
  value_of(endorse(t.id, "acc_p", "s1"));

  // Hands the store's error on unchanged, which lets the test look at its SQLite code further
  // down.
  const AwardGrant grant_in_ops = [&](const QualificationAward& a, const Track& track) -> Result<void> {
    auto g = (*ops)->grant_member_qualification(a.account_id, a.qualification_id, a.expires_at,
                                                "Completed track " + track.name, "acc_eval", kLater);
    if (!g) return std::unexpected(g.error());
    return {};
  };
  // The same request is sent twice, to show that a retry needs nothing changed.
  const EndorseRequest last{t.id, "acc_p", "s2", true, "", "acc_eval", true, kLater};
  {
    auto lock = open_db(ops_path);
    // BEGIN IMMEDIATE takes the write lock without writing anything and holds it until the
    // ROLLBACK, so the grant from the other connection has to wait and give up.
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    auto blocked = endorse_step(*store, last, grant_in_ops);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().grant_failed);
    EXPECT_EQ(blocked.error().error.kind, TrainingError::Kind::Storage);
    // The busy code shows that it was the lock that stopped the grant.
    EXPECT_EQ(blocked.error().error.sqlite.code, sql::rc::busy);
    ASSERT_TRUE(lock.exec("ROLLBACK"));
  }
  auto db = open_db(path);
  const auto kept = value_of(get_enrollment(db, t.id, "acc_p"));
  EXPECT_EQ(kept->status, "in_progress");
  // The endorsement had reached the last step, but none of it was kept: the step waits for a
  // verdict again and the enrolment is open.
  EXPECT_EQ(kept->completions[1].status, "done");
  EXPECT_TRUE((*ops)->snapshot().value().member_qualifications.empty());

  auto retried = endorse_step(*store, last, grant_in_ops);
  ASSERT_TRUE(retried) << retried.error().error.text();
  EXPECT_TRUE(retried->completed);
  const auto grants = (*ops)->snapshot().value().member_qualifications;
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].account_id, "acc_p");
  // The validity runs from the endorsement: 30 days after 1 March is 31 March, at the same 11:30.
  EXPECT_EQ(grants[0].expires_at, "2026-03-31T11:30:00Z");
  EXPECT_EQ(grants[0].notes, "Completed track Pilot basics");
}

}  // namespace

namespace {

using namespace training;
using namespace training_test;

// Members marking their first step at once share one commit. One member's
// mark breaks a constraint on its second row (the enrolment moving to
// in_progress, refused by a trigger): it answers its own error and its
// completion row, written first, is taken back; every other mark is kept.
using TrainingGrouped = StoreFixture;

TEST_F(TrainingGrouped, MarksThatMeetAFailingMarkAreAllKeptAndItLeavesNothing) {
  const Track t = make_track(1);
  constexpr int kMembers = 8;
  const auto member = [](int i) { return i == 0 ? std::string("acc_bad") : "acc_" + std::to_string(i); };
  // All members enrol before the trigger exists, because it refuses any insert of an enrolment for
  // acc_bad, the first one included.
  for (int i = 0; i < kMembers; ++i) value_of(enroll(*store, t.id, member(i), snapshot, kNow));
  // In SQLite RAISE(ABORT) undoes only the statement that fired the trigger and leaves the
  // transaction open. The completion row written before it would stay unless the store takes it
  // back itself.
  exec(path,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON trn_enrollments WHEN NEW.account_id = 'acc_bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  std::vector<std::string> answers(kMembers);
  const bool queued = support::burst_in_one_batch(
      store->path(), kMembers,
      [&](int i) {
        auto marked = mark_step(*store, t.id, member(i), "s1", "", kLater);
        answers[static_cast<std::size_t>(i)] = marked ? "ok" : marked.error().text();
      });
  // The case is only tested if the marks really met in one batch, so the helper's answer is
  // checked as well.
  EXPECT_TRUE(queued);
  EXPECT_EQ(answers[0], "storage: refused by the test");
  for (int i = 1; i < kMembers; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], "ok") << i;

  std::vector<std::string> kept;
  for (int i = 1; i < kMembers; ++i) kept.push_back(member(i) + " done in_progress");
  // Had the completion of acc_bad stayed, the join would give a further line for it. The single
  // digits keep the text order of the accounts the same as the loop's order.
  EXPECT_EQ(column(path,
                   "SELECT c.account_id || ' ' || c.status || ' ' || e.status FROM trn_completions c "
                   "JOIN trn_enrollments e USING (track_id, account_id) ORDER BY c.account_id"),
            kept);
  EXPECT_EQ(column(path, "SELECT status FROM trn_enrollments WHERE account_id = 'acc_bad'"),
            std::vector<std::string>{"enrolled"});
}

}  // namespace
