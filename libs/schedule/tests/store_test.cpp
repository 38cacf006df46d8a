// The change log: numbering, the stored op text, failed writes, the ring and
// the history reads, and the snapshots.

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "schedule/rows.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Writes through a ScheduleStore and checks that three views of the log agree: the events a call
// returns, the rows in sched_events, and what events_since answers from its ring in memory. Rows
// are also written directly to the database, to imitate an older log or one that grew behind the
// store. For events_since, an empty list means that the caller is up to date, while nullopt means
// that events are missing and the caller must start again from a snapshot. The last tests check
// what a snapshot shows, to whom and in which order.
BlackoutParams blackout_input(std::string name) {
  BlackoutParams b;
  b.name = std::move(name);
  b.starts_at = "2026-03-10T00:00:00Z";
  b.ends_at = "2026-03-11T00:00:00Z";
  return b;
}

// One event per call.
void write_blackouts(ScheduleStore& store, int n) {
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
  // calling test goes on.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(store.upsert_blackout(blackout_input("b" + std::to_string(i)), "acc", kNow));
}

// Reduces events to their numbers, for tests where just the numbering matters.
std::vector<std::uint64_t> seqs(const std::vector<ScheduleEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// A weekly window from 01:00 to 02:00 UTC on Tuesdays.
AvailabilityParams window_rule(std::string privacy) {
  AvailabilityParams rule;
  rule.kind = "window";
  rule.weekday = 2;
  rule.start_minute = 60;
  rule.end_minute = 120;
  rule.tz = "UTC";
  rule.privacy = std::move(privacy);
  return rule;
}

using ScheduleLog = StoreFixture;

TEST_F(ScheduleLog, StoredOpsAreCompactTextWithTheTypeFirst) {
  auto set = store->upsert_blackout(blackout_input("Maintenance"), "acc_a", kNow);
  ASSERT_TRUE(set);
  // Refers into set, which therefore has to stay unchanged while b.id is used below.
  const Blackout& b = set->value;
  ASSERT_EQ(set->events.size(), 1u);
  EXPECT_EQ(set->events[0].seq, 1u);
  EXPECT_EQ(set->events[0].stream, "schedule");
  // Another actor and a later time than the first write, so a row that took over values from the
  // one before would be noticed.
  ASSERT_TRUE(store->remove_blackout(b.id, "acc_b", "2026-03-01T11:00:00Z"));

  // Joined in SQL so that one text per row holds all three columns.
  EXPECT_EQ(column(path, "SELECT seq || '|' || at || '|' || actor_id FROM sched_events ORDER BY seq"),
            (std::vector<std::string>{"1|2026-03-01T10:00:00Z|acc_a", "2|2026-03-01T11:00:00Z|acc_b"}));
  // Compared as raw text, since reading it as JSON would hide blanks and the order of keys. A
  // removal stores just the id.
  EXPECT_EQ(column(path, "SELECT op FROM sched_events ORDER BY seq"),
            (std::vector<std::string>{
                R"({"type":"upsertBlackout","blackout":{"id":")" + b.id +
                    R"(","name":"Maintenance","startsAt":"2026-03-10T00:00:00Z","endsAt":"2026-03-11T00:00:00Z",)"
                    R"("reason":"","createdBy":"acc_a","createdAt":"2026-03-01T10:00:00Z",)"
                    R"("updatedAt":"2026-03-01T10:00:00Z","revision":1}})",
                R"({"type":"removeBlackout","id":")" + b.id + R"("})"}));
  // The stored text reads back as the op it was written from.
  auto op = wire::read_text<ScheduleOp>(column(path, "SELECT op FROM sched_events WHERE seq = 1")[0]);
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, set->events[0].op);
}

TEST_F(ScheduleLog, AReopenedStoreContinuesAfterTheStoredSeq) {
  // Only the seq matters here; the op is an empty object that no write of the store would produce.
  exec(path, "INSERT INTO sched_events (seq, at, actor_id, op) VALUES (57, 'x', '', '{}')");
  auto reopened = std::make_shared<ScheduleStore>(path, ScheduleStoreOptions{});
  // The new store has an empty ring but knows from the table that the log reaches 57. After 10 the
  // caller lacks 11 to 57, so it is refused; after 57 it lacks nothing.
  EXPECT_EQ(reopened->events_since(10), std::nullopt);
  EXPECT_EQ(reopened->events_since(57), std::vector<ScheduleEvent>{});
  auto w = reopened->upsert_blackout(blackout_input("x"), "acc", kNow);
  ASSERT_TRUE(w);
  EXPECT_EQ(seqs(w->events), std::vector<std::uint64_t>{58});
  EXPECT_EQ(reopened->events_since(10), std::nullopt);  // 11..57 are not in the ring
  EXPECT_EQ(reopened->events_since(57), w->events);
  EXPECT_EQ(reopened->events_since(58), std::vector<ScheduleEvent>{});
  // A cursor beyond the last event is treated as up to date, not as an error.
  EXPECT_EQ(reopened->events_since(1000), std::vector<ScheduleEvent>{});
  EXPECT_EQ(reopened->current_seq().value(), 58u);
}

TEST_F(ScheduleLog, TheRingKeepsTheNewest512) {
  // 600 written and 512 kept means that 1 to 88 have dropped out and 89 is the oldest left.
  write_blackouts(*store, 600);
  auto from88 = store->events_since(88);
  ASSERT_TRUE(from88);
  ASSERT_EQ(from88->size(), 512u);
  EXPECT_EQ(from88->front().seq, 89u);
  EXPECT_EQ(from88->back().seq, 600u);
  // Asking after 87 needs event 88, the newest one dropped. A partial list from 89 on would hide
  // the gap, so the answer is nullopt.
  EXPECT_EQ(store->events_since(87), std::nullopt);
  auto from599 = store->events_since(599);
  ASSERT_TRUE(from599);
  EXPECT_EQ(seqs(*from599), std::vector<std::uint64_t>{600});
}

TEST_F(ScheduleLog, AFailedCommitLeavesNoRowAndTheNextWriteReusesItsSeq) {
  write_blackouts(*store, 1);
  {
    // Another connection's write transaction keeps the writer out (in
    // write-ahead mode a reader no longer does).
    auto holder = open_db(path);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // block nobody. The lock goes when holder is closed at the end of the block, before the next
    // write of the store.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    auto failed = store->upsert_blackout(blackout_input("lost"), "acc", kNow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ScheduleError::Kind::sqlite);
  }
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_events"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_blackouts WHERE name = 'lost'"), std::vector<std::string>{"0"});
  // The seq may advance only once the commit has succeeded, otherwise the lost write would leave a
  // gap at 2.
  EXPECT_EQ(store->current_seq().value(), 1u);
  auto next = store->upsert_blackout(blackout_input("kept"), "acc", kNow);
  ASSERT_TRUE(next);
  EXPECT_EQ(seqs(next->events), std::vector<std::uint64_t>{2});
  // The ring must not have kept the event of the lost write either.
  EXPECT_EQ(seqs(store->events_since(0).value()), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(ScheduleLog, AFailedFirstSeqReadIsRetriedRatherThanTakenAsZero) {
  exec(path, "INSERT INTO sched_events (seq, at, actor_id, op) VALUES (5, 'x', '', '{}')");
  // Declared before the store, because the hook holds a reference to it and the store must be gone
  // first.
  std::atomic<int> failures{1};
  // fetch_sub returns the value before the subtraction: the first call sees 1 and fails, the next
  // sees 0 and lets the read through.
  auto flaky = open_store({.fail_seq_load = [&] { return failures.fetch_sub(1) > 0; }});
  auto failed = flaky->upsert_blackout(blackout_input("x"), "acc", kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ScheduleError::Kind::sqlite);
  auto next = flaky->upsert_blackout(blackout_input("y"), "acc", kNow);
  ASSERT_TRUE(next);
  // 5 + 1. Had the failed read been remembered as zero, this write would have asked for 1.
  EXPECT_EQ(seqs(next->events), std::vector<std::uint64_t>{6});
}

TEST_F(ScheduleLog, HistoryIsRefusedWhileTheSeqCannotBeRead) {
  auto broken = open_store({.fail_seq_load = [] { return true; }});
  // An empty list would tell the caller that nothing happened, which the store cannot know without
  // the seq.
  EXPECT_EQ(broken->events_since(0), std::nullopt);
  EXPECT_FALSE(broken->current_seq());
  EXPECT_FALSE(broken->snapshot("acc", kNow));
}

TEST_F(ScheduleLog, ALogThatGrewBehindTheStoreIsNumberedAfterItsHead) {
  write_blackouts(*store, 2);
  // The store still has 2 as its last seq in memory, so counting on from there would collide with
  // this row.
  exec(path, "INSERT INTO sched_events (seq, at, actor_id, op) VALUES (3, 'x', '', '{}')");
  auto w = store->upsert_blackout(blackout_input("after"), "acc", kNow);
  ASSERT_TRUE(w);
  EXPECT_EQ(seqs(w->events), std::vector<std::uint64_t>{4});
  EXPECT_EQ(store->current_seq().value(), 4u);
  // The ring lacks 3: a cursor before it must start again.
  EXPECT_EQ(store->events_since(2), std::nullopt);
  // After 3 just event 4 is needed, and the ring has it; the gap matters only to older cursors.
  EXPECT_EQ(seqs(store->events_since(3).value()), std::vector<std::uint64_t>{4});
}

TEST_F(ScheduleLog, ConcurrentWritersGetConsecutiveSeqs) {
  std::vector<std::thread> threads;
  // All threads use the same ten names, and each call still makes an event of its own. Which
  // thread gets which number is open, so only the numbers are compared: 4 x 10 gives 1 to 40.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { write_blackouts(*store, 10); });
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(column(path, "SELECT seq FROM sched_events ORDER BY seq"), expected);
  EXPECT_EQ(store->events_since(0).value().size(), 40u);
}

// Availability answers made at once share one commit. One member's answer
// breaks a constraint on its event row (a trigger refuses it), after its rule
// row was written: it answers its own error and its rule is taken back, the
// answers after it take the seq it would have had, so the log, the ring and
// the last seq hold exactly what committed, gap-free.
TEST_F(ScheduleLog, AnswersThatMeetAFailingOneAreAllKeptAndTheLogStaysGapFree) {
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open with its earlier
  // changes. The rule row written just before is therefore not undone by SQLite itself.
  exec(path,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON sched_events WHEN NEW.actor_id = 'acc_bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const AvailabilityParams rule = window_rule("org");
  constexpr int kMembers = 8;
  // The failing member sits in the middle, with answers before it and after it in the batch.
  const auto member = [](int i) { return i == 3 ? std::string("acc_bad") : "acc_" + std::to_string(i); };
  // Sized beforehand so that each call writes to its own slot; appending from several calls at
  // once would need a lock.
  std::vector<std::string> answers(kMembers);
  std::vector<std::vector<std::uint64_t>> answered_seqs(kMembers);
  const bool queued = in_one_batch(*store, kMembers, [&](int i) {
    auto set = store->set_availability(member(i), rule, kNow);
    answers[static_cast<std::size_t>(i)] = set ? "ok" : set.error().text();
    if (set) answered_seqs[static_cast<std::size_t>(i)] = seqs(set->events);
  });
  EXPECT_TRUE(queued);
  // The batch runs them in order: the one after the refused answer takes its seq.
  const std::vector<std::vector<std::uint64_t>> want_seqs{{1}, {2}, {3}, {}, {4}, {5}, {6}, {7}};
  EXPECT_EQ(answered_seqs, want_seqs);
  for (int i = 0; i < kMembers; ++i)
    if (i != 3) EXPECT_EQ(answers[static_cast<std::size_t>(i)], "ok") << i;
  // The message of the trigger has to reach the member it concerns, and not the others in the
  // batch.
  EXPECT_NE(answers[3].find("refused by the test"), std::string::npos) << answers[3];
  const std::vector<std::uint64_t> want{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(column(path, "SELECT seq FROM sched_events ORDER BY seq"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(seqs(store->events_since(0).value()), want);
  EXPECT_EQ(store->current_seq().value(), 7u);
  // Checks the table itself for a rule left behind without an event.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_availability WHERE account_id = 'acc_bad'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(store->full_snapshot(kNow).value().availability.size(), static_cast<std::size_t>(kMembers - 1));
}

using ScheduleSnapshotTest = StoreFixture;

// acc_a sees its own private rule and the shared one, acc_c only the shared one. The full snapshot
// takes no account and leaves nothing out.
TEST_F(ScheduleSnapshotTest, PrivateRulesReachOnlyTheirOwnerAndTheFullSnapshot) {
  AvailabilityParams rule = window_rule("private");
  ASSERT_TRUE(store->set_availability("acc_a", rule, kNow));
  rule.privacy = "org";
  ASSERT_TRUE(store->set_availability("acc_b", rule, kNow));

  auto own = store->snapshot("acc_a", kNow).value();
  auto other = store->snapshot("acc_c", kNow).value();
  auto full = store->full_snapshot(kNow).value();
  EXPECT_EQ(own.availability.size(), 2u);
  ASSERT_EQ(other.availability.size(), 1u);
  EXPECT_EQ(other.availability[0].account_id, "acc_b");
  EXPECT_EQ(full.availability.size(), 2u);
  EXPECT_EQ(own.seq, 2u);
}

TEST_F(ScheduleSnapshotTest, EndedSeriesAndRemindersShowForADay) {
  // Rows go straight into the tables because these cases need to choose updated_at themselves.
  auto db = open_db(path);
  EventSeries s;
  s.start_local = "2026-03-06T19:00";
  s.status = "ended";
  // The limit is exactly 24 hours before the now used below, 10:00:00.25 on 28 February. Fractions
  // count, so ser_3 at 10:00:00 falls out by a quarter of a second.
  const std::pair<const char*, const char*> series[] = {{"ser_1", "2026-02-28T11:00:00Z"},   // 23 h ago
                                                        {"ser_2", "2026-02-28T09:00:00Z"},   // 25 h ago
                                                        {"ser_3", "2026-02-28T10:00:00Z"}};  // a quarter second too old
  for (auto [id, updated] : series) {
    s.id = id;
    s.updated_at = updated;
    ASSERT_TRUE(put_series(db, s));
  }
  // Last changed years ago but still active: the age limit applies to ended series alone.
  s.id = "ser_4";
  s.status = "active";
  s.updated_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(put_series(db, s));
  // The last field decides for reminders; one lies an hour inside the limit and the other an hour
  // outside it.
  ASSERT_TRUE(put_reminder(db, {"r1", "op", "reminder", 5, kNow, "2026-02-28T11:00:00Z"}));
  ASSERT_TRUE(put_reminder(db, {"r2", "op", "reminder", 5, kNow, "2026-02-28T09:00:00Z"}));

  auto snap = store->snapshot("acc", "2026-03-01T10:00:00.25Z").value();
  std::vector<std::string> ids;
  for (const auto& x : snap.series) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ser_1", "ser_4"}));
  ASSERT_EQ(snap.reminders.size(), 1u);
  EXPECT_EQ(snap.reminders[0].id, "r1");

  // A now that does not parse reaches back to 1969: everything shows.
  auto all = store->snapshot("acc", "not a time").value();
  EXPECT_EQ(all.series.size(), 4u);
  EXPECT_EQ(all.reminders.size(), 2u);
}

TEST_F(ScheduleSnapshotTest, BlackoutsComeInTimeOrderWhateverTheirTextForm) {
  // As moments, "first" is 09:00 UTC because of its offset, "late" is 10:00:05 and "early" a tenth
  // of a second after that. Sorted as text, "early" would come before "late", since a dot sorts
  // before Z, and "first" would come last.
  const std::pair<const char*, const char*> starts[] = {
      {"late", "2026-03-10T10:00:05Z"}, {"early", "2026-03-10T10:00:05.1+00:00"}, {"first", "2026-03-10T11:00:00+02:00"}};
  for (auto [name, start] : starts) {
    BlackoutParams b = blackout_input(name);
    b.starts_at = start;
    b.ends_at = "2026-03-12T00:00:00Z";
    ASSERT_TRUE(store->upsert_blackout(b, "acc", kNow));
  }
  auto snap = store->snapshot("acc", kNow).value();
  std::vector<std::string> names;
  for (const auto& b : snap.blackouts) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "late", "early"}));
}

}  // namespace
