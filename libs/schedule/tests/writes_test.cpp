// Availability rules, blackouts and waiting lists: validation messages,
// ownership, revisions and queue positions.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "schedule/rows.hpp"
#include "support/at_once.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// A rule that passes every check: weekday 2, Tuesday, from minute 1140 (19:00) to minute 1380
// (23:00). Cases change a copy of it, so a refusal comes from the change alone.
AvailabilityParams window() {
  AvailabilityParams a;
  a.kind = "window";
  a.weekday = 2;
  a.start_minute = 19 * 60;
  a.end_minute = 23 * 60;
  a.tz = "Europe/Berlin";
  a.privacy = "org";
  return a;
}

// Weekday 9 is outside 1–7 on purpose: an absence that is accepted with it shows that the weekday
// is not checked for this kind. The two times use different offsets, so the start is
// 2026-06-30T22:00:00Z.
AvailabilityParams absence() {
  AvailabilityParams a = window();
  a.kind = "absence";
  a.weekday = 9;
  a.starts_at = "2026-07-01T00:00:00+02:00";
  a.ends_at = "2026-07-14T00:00:00Z";
  return a;
}

BlackoutParams blackout() {
  BlackoutParams b;
  b.name = "Server move";
  b.starts_at = "2026-03-10T00:00:00Z";
  b.ends_at = "2026-03-11T00:00:00Z";
  return b;
}

// Repeats a whole string, so a character of several bytes can be repeated too, which the filling
// constructor of std::string cannot do.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The literal is split after \x93 because a hex escape takes in every hex digit that follows;
// joined up, the digits of 1440 would become part of the escape. In kWeekday the blank before the
// 7 ends the escape.
const std::string kMinutes = "startMinute/endMinute must be 0\xE2\x80\x93" "1440 and end after start";
const std::string kWeekday = "weekday must be 1 (Monday) \xE2\x80\xA6 7 (Sunday)";
const std::string kTz = "tz must be an IANA zone name (e.g. Europe/Berlin)";

struct AvailabilityCase {
  const char* what;
  AvailabilityParams input;
  std::string message;  // empty: accepted
};

std::vector<AvailabilityCase> availability_cases() {
  std::vector<AvailabilityCase> cases;
  // Each case gets its own copy of window(), so changes do not add up from one case to the next.
  // The change is a generic lambda, hence the auto parameter.
  auto add = [&](const char* what, auto change, std::string message) {
    AvailabilityParams a = window();
    change(a);
    cases.push_back({what, a, std::move(message)});
  };
  auto add_absence = [&](const char* what, auto change, std::string message) {
    AvailabilityParams a = absence();
    change(a);
    cases.push_back({what, a, std::move(message)});
  };
  // 1440 is a valid end, midnight at the close of the day, so a whole day fits in one rule.
  add("a whole day", [](auto& a) { a.start_minute = 0, a.end_minute = 1440; }, "");
  add("no length", [](auto& a) { a.end_minute = a.start_minute; }, kMinutes);
  add("past midnight", [](auto& a) { a.end_minute = 1441; }, kMinutes);
  add("negative start", [](auto& a) { a.start_minute = -1; }, kMinutes);
  // The end lies after the start here, so only the range check can refuse this pair.
  add("start past the day", [](auto& a) { a.start_minute = 1441, a.end_minute = 1442; }, kMinutes);
  add("weekday 0", [](auto& a) { a.weekday = 0; }, kWeekday);
  add("weekday 8", [](auto& a) { a.weekday = 8; }, kWeekday);
  // The time texts are not read for a window; only the absence cases below depend on them.
  add("window with a start that is no time", [](auto& a) { a.starts_at = "whenever"; }, "");
  add("preferred checked like a window", [](auto& a) { a.kind = "preferred", a.weekday = 0; }, kWeekday);
  // Two faults at once: privacy is wrong as well, and the message shows that kind is checked
  // before it.
  add("kind first", [](auto& a) { a.kind = "sometimes", a.privacy = "public"; },
      "kind must be one of window|absence|preferred");
  add("privacy by case", [](auto& a) { a.privacy = "Org"; }, "privacy must be one of org|private");
  add("empty privacy", [](auto& a) { a.privacy = ""; }, "privacy must be one of org|private");
  // Each character takes two bytes, so 8000 bytes pass and the limit counts characters.
  add("note of 4000 wide characters", [](auto& a) { a.note = repeat("\xC3\xA9", 4000); }, "");
  add("note of 4001", [](auto& a) { a.note = repeat("x", 4001); }, "note too long (max 4000)");
  add("unknown zone", [](auto& a) { a.tz = "Mars/Olympus"; }, kTz);
  add_absence("absence with weekday 9", [](auto&) {}, "");
  // An absence still needs a valid zone, even though both its times carry their own offsets.
  add_absence("absence with an empty tz", [](auto& a) { a.tz = ""; }, kTz);
  add_absence("absence of no length", [](auto& a) { a.ends_at = a.starts_at; }, "endsAt must be after startsAt");
  add_absence("absence ending before it starts across offsets",
              [](auto& a) { a.starts_at = "2026-07-01T01:00:00+02:00", a.ends_at = "2026-06-30T23:00:00Z"; },
              "endsAt must be after startsAt");
  add_absence("absence without an offset", [](auto& a) { a.ends_at = "2026-07-14T00:00:00"; },
              "absence needs startsAt/endsAt (RFC 3339)");
  add_absence("absence with a date only", [](auto& a) { a.starts_at = "2026-07-01"; },
              "absence needs startsAt/endsAt (RFC 3339)");
  return cases;
}

using AvailabilityTest = StoreFixture;

TEST_F(AvailabilityTest, ValidationMessages) {
  for (const auto& c : availability_cases()) {
    auto set = store->set_availability("acc_a", c.input, kNow);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(set) << c.what << ": " << set.error().text();
    } else {
      // Stops before error() is read from a result that holds a value.
      ASSERT_FALSE(set) << c.what;
      EXPECT_EQ(set.error().kind, ScheduleError::Kind::invalid) << c.what;
      EXPECT_EQ(set.error().message, c.message) << c.what;
    }
  }
  // Refused sets wrote nothing.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_events"), std::vector<std::string>{"4"});
}

TEST_F(AvailabilityTest, AnAbsenceIsStoredWithWeekdayZeroAndItsTextsAsSent) {
  auto set = store->set_availability("acc_a", absence(), kNow);
  ASSERT_TRUE(set);
  // Sent as 9 and stored as 0, so an absence does not keep a weekday that means nothing for it.
  EXPECT_EQ(set->value.weekday, 0);
  EXPECT_EQ(set->value.starts_at, "2026-07-01T00:00:00+02:00");
  // Reading the rule back compares every field with what the write returned, and shows that it is
  // the only rule in the store.
  EXPECT_EQ(store->full_snapshot(kNow).value().availability, std::vector<AvailabilityRule>{set->value});
}

TEST_F(AvailabilityTest, OwnershipRevisionsAndIds) {
  AvailabilityParams a = window();
  // An id the store does not know is not adopted: the call creates a rule under an id of the
  // store's own.
  a.id = "avl_unknown";
  auto created = store->set_availability("acc_a", a, kNow);
  ASSERT_TRUE(created);
  const AvailabilityRule rule = created->value;
  EXPECT_NE(rule.id, "avl_unknown");
  EXPECT_EQ(rule.id.rfind("avl_", 0), 0u);
  EXPECT_EQ(rule.revision, 1u);

  // Unchanged, set again: a new revision and a change record all the same.
  a.id = rule.id;
  auto again = store->set_availability("acc_a", a, "2026-03-01T11:00:00Z");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value.revision, 2u);
  // The second call passes a later time, so this shows that created_at stays with the first write.
  EXPECT_EQ(again->value.created_at, kNow);
  ASSERT_EQ(again->events.size(), 1u);
  // The change record carries the whole rule as it now stands, with revision 2, not just the
  // fields that differ.
  EXPECT_EQ(again->events[0].op, ScheduleOp(schedule_op::UpsertAvailability{again->value}));

  // Another member cannot change it: nothing written.
  a.note = "mine now";
  auto taken = store->set_availability("acc_b", a, kNow);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ScheduleError::Kind::conflict);
  EXPECT_EQ(taken.error().message, "that availability rule belongs to someone else");
  // Two records so far, the creation and the repeated set; the refused change took no seq.
  EXPECT_EQ(store->current_seq().value(), 2u);
  // The note is still the empty string, so joining it to the revision gives just "2". A note
  // written by acc_b would show up in front of the digit.
  EXPECT_EQ(column(path, "SELECT note || revision FROM sched_availability"), std::vector<std::string>{"2"});

  // The third argument says whether the caller acts as a manager; without it only the owner gets
  // through.
  auto refused = store->remove_availability("acc_b", rule.id, false, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not your availability rule");

  // A manager may remove it; the record names the owner.
  auto removed = store->remove_availability("acc_m", rule.id, true, kNow);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].actor_id, "acc_m");
  // The actor of the event and the owner inside the op differ here: acc_m removed what belonged to
  // acc_a.
  EXPECT_EQ((*removed)[0].op, ScheduleOp(schedule_op::RemoveAvailability{rule.id, "acc_a"}));

  // Manager rights do not matter once the row is gone: the answer is not_found, not a conflict.
  auto gone = store->remove_availability("acc_a", rule.id, true, kNow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ScheduleError::Kind::not_found);
  // Creation, second set and removal make three; none of the refused calls used up a seq.
  EXPECT_EQ(store->current_seq().value(), 3u);
}

// Members setting windows at once share batches and are woken together; the
// store tells each committed write's events from its commit, in seq order
// with no gap, and nothing of a refused one.
TEST_F(AvailabilityTest, ConcurrentWritersAreAnnouncedInSeqOrder) {
  support::Announced announced;
  store->announce_events([&](const std::vector<ScheduleEvent>& events) {
    announced.add(events, [](const ScheduleEvent& e) { return e.seq; });
  });
  constexpr int kMembers = 12, kWindows = 30;
  support::write_at_once(kMembers, kWindows, [&](int m, int i) {
    AvailabilityParams a = window();
    // i = 5, 11, 17, 23 and 29, so each member has 5 of its 30 writes refused.
    if (i % 6 == 5) a.weekday = 0;  // refused before anything is written
    (void)store->set_availability("acc_" + std::to_string(m), a, kNow);
  });
  // 12 * 30 * 5 / 6 = 300. Multiplying first keeps the integer division exact.
  const std::size_t kept = kMembers * kWindows * 5 / 6;
  // One call per committed write, even when several writes shared a batch.
  EXPECT_EQ(announced.calls, kept);
  // Two calls of the listener must not run at the same time.
  EXPECT_FALSE(announced.overlapped.load());
  EXPECT_EQ(announced.seqs, support::seqs_from(1, kept));
  EXPECT_EQ(store->current_seq().value(), kept);
}

using ScheduleAnnouncements = StoreFixture;

// A member that reads the file on a frame must find the frame's events there:
// at the moment each seq is told, a connection of its own sees it committed,
// for a write alone and for every write of a shared batch.
TEST_F(ScheduleAnnouncements, EveryToldSeqIsCommittedForAnotherConnection) {
  std::mutex mu;
  std::vector<std::uint64_t> stored, unstored;
  store->announce_events([&](const std::vector<ScheduleEvent>& events) {
    for (const auto& e : events) {
      // A fresh connection each time: it sees what is committed and nothing else.
      const auto found = column(path, "SELECT COUNT(*) FROM sched_events WHERE seq = " + std::to_string(e.seq));
      // Taken after the query, so the lock covers only the push into the shared vectors and not
      // the read of the file.
      std::lock_guard lock(mu);
      (found == std::vector<std::string>{"1"} ? stored : unstored).push_back(e.seq);
    }
  });
  // A write on its own takes seq 1; the batch below takes 2 to 6.
  ASSERT_TRUE(store->set_availability("acc_alone", window(), kNow));
  constexpr int kBatch = 5;
  EXPECT_TRUE(in_one_batch(*store, kBatch, [&](int i) {
    auto set = store->set_availability("acc_" + std::to_string(i), window(), kNow);
    EXPECT_TRUE(set) << set.error().text();
  }));
  // Checked apart from the full list, so a failure prints the seqs that were told before their
  // commit.
  EXPECT_EQ(unstored, std::vector<std::uint64_t>{});
  // Seqs 1 to 6, each told once and in order.
  EXPECT_EQ(stored, support::seqs_from(1, 1 + kBatch));
}

// Writes whose bodies were kept but whose batch never committed are told to
// no one, whether the commit itself is refused or a later write of the batch
// makes the library roll the whole transaction back; the next write takes
// their seq again and is told.
TEST_F(ScheduleAnnouncements, WritesLostWithTheirBatchAreNotTold) {
  // RAISE(ROLLBACK) ends the whole transaction, where ABORT would undo only the failing statement.
  // The writes that came earlier in the batch are therefore lost with it. The condition on
  // actor_id leaves the writes of other members alone.
  exec(path,
       "CREATE TRIGGER roll_back BEFORE INSERT ON sched_events WHEN NEW.actor_id = 'acc_rollback' "
       "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the test'); END");
  // members and errors run in parallel: errors[i] is looked for inside the answer that members[i]
  // gets.
  struct Case {
    const char* what;
    bool file_held;                    // another connection's write transaction keeps the batch out
    std::vector<std::string> members;  // run in this order in one batch
    std::vector<std::string> errors;   // what each answers
  };
  const Case cases[] = {
      {"the file is held", true, {"acc_a", "acc_b"}, {"database is locked", "database is locked"}},
      {"the batch's last write rolls it all back",
       false,
       {"acc_a", "acc_b", "acc_rollback"},
       {sql::kGroupRolledBack, sql::kGroupRolledBack, "rolled back by the test"}},
  };
  std::mutex mu;
  std::vector<std::uint64_t> told;
  store->announce_events([&](const std::vector<ScheduleEvent>& events) {
    std::lock_guard lock(mu);
    for (const auto& e : events) told.push_back(e.seq);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round's acc_next write was told, so its seq has to be cleared first.
    told.clear();
    // Round one starts at 0; its acc_next write makes round two start at 1.
    const std::uint64_t head = store->current_seq().value();
    // Sized in advance, so writers running together each fill a slot of their own and need no
    // lock.
    std::vector<std::string> answers(c.members.size());
    const auto member_write = [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      auto set = store->set_availability(c.members[k], window(), kNow);
      answers[k] = set ? "kept" : set.error().text();
    };
    std::optional<sql::Connection> holder;
    if (c.file_held) {
      // The batch cannot hold the file before them, so they meet it together.
      holder = open_db(path);
      // IMMEDIATE takes the write lock at once, without writing anything. A plain BEGIN would
      // leave the file free for the batch.
      ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
      support::run_together(static_cast<int>(c.members.size()), member_write);
    } else {
      EXPECT_TRUE(in_one_batch(*store, static_cast<int>(c.members.size()), member_write));
    }
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_NE(answers[i].find(c.errors[i]), std::string::npos) << c.members[i] << ": " << answers[i];
    // Each body had been run before the batch was lost, yet the listener must have heard nothing.
    EXPECT_EQ(told, std::vector<std::uint64_t>{});
    // Destroying the connection ends its open transaction and frees the file, which the acc_next
    // write below needs.
    holder.reset();
    // Seqs have no gaps and start at 1, so the number of rows equals the head from before the
    // batch.
    EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_events"), std::vector<std::string>{std::to_string(head)});

    auto next = store->set_availability("acc_next", window(), kNow);
    ASSERT_TRUE(next) << next.error().text();
    // head + 1 is the seq that the first lost write would have had; it is given out again, so
    // listeners see no gap.
    EXPECT_EQ(told, std::vector<std::uint64_t>{head + 1});
  }
}

TEST_F(AvailabilityTest, AFailedOwnerLookupIsAStorageError) {
  // With the table gone the owner cannot be looked up at all. That must come back as a storage
  // error and not as not_found, which would claim that the rule does not exist.
  exec(path, "DROP TABLE sched_availability");
  auto removed = store->remove_availability("acc_a", "avl_1", true, kNow);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ScheduleError::Kind::sqlite);
}

struct BlackoutCase {
  const char* what;
  BlackoutParams input;
  std::string message;
};

using BlackoutTest = StoreFixture;

TEST_F(BlackoutTest, ValidationMessages) {
  std::vector<BlackoutCase> cases;
  auto add = [&](const char* what, auto change, std::string message) {
    BlackoutParams b = blackout();
    change(b);
    cases.push_back({what, b, std::move(message)});
  };
  add("only spaces", [](auto& b) { b.name = "   "; }, "name is required");
  add("120 characters", [](auto& b) { b.name = repeat("\xC3\xA9", 120); }, "");
  // 2 + 118 + 2 = 122 characters, so the length is measured with the surrounding blanks, although
  // they are trimmed before the name is stored.
  add("118 with two spaces each side", [](auto& b) { b.name = "  " + repeat("n", 118) + "  "; },
      "name too long (max 120)");
  add("reason of 4000", [](auto& b) { b.reason = repeat("r", 4000); }, "");
  add("reason of 4001", [](auto& b) { b.reason = repeat("r", 4001); }, "reason too long (max 4000)");
  add("date without a time", [](auto& b) { b.starts_at = "2026-03-10"; }, "startsAt/endsAt must be RFC 3339");
  add("time without an offset", [](auto& b) { b.ends_at = "2026-03-11T00:00:00"; },
      "startsAt/endsAt must be RFC 3339");
  // The form is right but the day is not in the calendar, so the check goes beyond the shape of
  // the text.
  add("no such day", [](auto& b) { b.starts_at = "2026-02-30T00:00:00Z"; }, "startsAt/endsAt must be RFC 3339");
  add("no length", [](auto& b) { b.ends_at = b.starts_at; }, "endsAt must be after startsAt");
  // 01:00 at +02:00 is 23:00Z on 9 March, an hour before the end. Compared as text, the start
  // would come after the end and be refused.
  add("offsets compared as instants",
      [](auto& b) { b.starts_at = "2026-03-10T01:00:00+02:00", b.ends_at = "2026-03-10T00:00:00Z"; }, "");
  // Accepted only if the comparison keeps all nine fraction digits; anything coarser would make
  // the two times equal.
  add("a nanosecond long",
      [](auto& b) { b.starts_at = "2026-03-10T00:00:00.000000001Z", b.ends_at = "2026-03-10T00:00:00.000000002Z"; },
      "");
  for (const auto& c : cases) {
    auto up = store->upsert_blackout(c.input, "acc", kNow);
    if (c.message.empty()) {
      EXPECT_TRUE(up) << c.what << ": " << up.error().text();
    } else {
      ASSERT_FALSE(up) << c.what;
      EXPECT_EQ(up.error().kind, ScheduleError::Kind::invalid) << c.what;
      EXPECT_EQ(up.error().message, c.message) << c.what;
    }
  }
}

TEST_F(BlackoutTest, UpsertKeepsItsCreatorAndRemoveWorksOnce) {
  BlackoutParams b = blackout();
  b.name = "  Server move ";
  b.id = "blk_unknown";
  b.starts_at = "2026-03-10T01:00:00+01:00";
  auto created = store->upsert_blackout(b, "acc_a", kNow);
  ASSERT_TRUE(created);
  EXPECT_NE(created->value.id, "blk_unknown");
  EXPECT_EQ(created->value.name, "Server move");
  // Stored as sent and not converted to UTC, while the name above loses its outer blanks.
  EXPECT_EQ(created->value.starts_at, "2026-03-10T01:00:00+01:00");

  b.id = created->value.id;
  // A blackout has no owner to guard it, unlike an availability rule: acc_b may change what acc_a
  // created, and created_by stays acc_a.
  auto changed = store->upsert_blackout(b, "acc_b", "2026-03-02T00:00:00Z");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value.created_by, "acc_a");
  EXPECT_EQ(changed->value.created_at, kNow);
  EXPECT_EQ(changed->value.revision, 2u);
  EXPECT_EQ(changed->value.updated_at, "2026-03-02T00:00:00Z");

  auto removed = store->remove_blackout(b.id.value(), "acc_b", kNow);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->at(0).op, ScheduleOp(schedule_op::RemoveBlackout{*b.id}));
  auto twice = store->remove_blackout(*b.id, "acc_b", kNow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ScheduleError::Kind::not_found);
  // Creation, change and one removal; the second removal wrote nothing.
  EXPECT_EQ(store->current_seq().value(), 3u);
}

using WaitlistTest = StoreFixture;

// Returns -1 on failure, which matches no expected position. EXPECT is used because gtest's ASSERT
// macros need a function that returns void.
std::int64_t join(ScheduleStore& store, const std::string& account, const char* op = "op_1") {
  auto joined = store.join_waitlist(op, account, kNow);
  EXPECT_TRUE(joined) << joined.error().text();
  return joined ? joined->value.position : -1;
}

TEST_F(WaitlistTest, PositionsGrowWithoutRenumbering) {
  EXPECT_EQ(join(*store, "a"), 1);
  EXPECT_EQ(join(*store, "b"), 2);
  EXPECT_EQ(join(*store, "c"), 3);
  EXPECT_EQ(join(*store, "x", "op_2"), 1);  // queues are per operation
  ASSERT_TRUE(store->leave_waitlist("op_1", "b", kNow));
  // One past the highest waiting position: with a at 1 and c at 3, d gets 4. The gap that b left
  // at 2 is not filled.
  EXPECT_EQ(join(*store, "d"), 4);
  ASSERT_TRUE(store->leave_waitlist("op_1", "d", kNow));
  EXPECT_EQ(join(*store, "e"), 4);  // the number of the withdrawn entry
  EXPECT_EQ(column(path, "SELECT account_id || position FROM sched_waitlist WHERE operation_id = 'op_1' AND "
                         "status = 'waiting' ORDER BY position"),
            (std::vector<std::string>{"a1", "c3", "e4"}));
  for (const char* who : {"a", "c", "e"}) ASSERT_TRUE(store->leave_waitlist("op_1", who, kNow));
  // With nobody waiting the count starts again at 1, so the rows of withdrawn members do not count
  // towards the highest position.
  EXPECT_EQ(join(*store, "f"), 1);
}

TEST_F(WaitlistTest, RejoiningReusesTheEntry) {
  auto first = store->join_waitlist("op_1", "a", kNow).value();
  EXPECT_EQ(first.value.revision, 1u);
  ASSERT_EQ(first.events.size(), 1u);

  // Already waiting: the same entry, no change record, nothing written.
  auto again = store->join_waitlist("op_1", "a", "2026-03-01T11:00:00Z").value();
  EXPECT_EQ(again.value, first.value);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(store->current_seq().value(), 1u);

  ASSERT_EQ(join(*store, "b"), 2);
  auto left = store->leave_waitlist("op_1", "a", kNow).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].op, ScheduleOp(schedule_op::RemoveWaitlist{first.value.id}));
  // The record says removed, but the row stays with a new status, and that is what a later join
  // finds again.
  EXPECT_EQ(column(path, "SELECT status FROM sched_waitlist WHERE account_id = 'a'"),
            std::vector<std::string>{"withdrawn"});

  auto back = store->join_waitlist("op_1", "a", "2026-03-02T00:00:00Z").value();
  EXPECT_EQ(back.value.id, first.value.id);
  EXPECT_EQ(back.value.created_at, kNow);
  // b still waits at 2, so a comes back behind it at 3 and has lost its old place.
  EXPECT_EQ(back.value.position, 3);
  // Joining, leaving and joining again each raised the revision, while created_at keeps the time
  // of the first join.
  EXPECT_EQ(back.value.revision, 3u);
  EXPECT_EQ(back.value.status, "waiting");

  // A promoted member goes back to the end of the queue.
  exec(path, "UPDATE sched_waitlist SET status = 'promoted' WHERE account_id = 'b'");
  auto promoted = store->join_waitlist("op_1", "b", kNow).value();
  EXPECT_EQ(promoted.value.status, "waiting");
  // a waits at 3, so b gets 4; its own former position 2 is not kept.
  EXPECT_EQ(promoted.value.position, 4);
}

TEST_F(WaitlistTest, LeavingWithoutAWaitingEntryIsNotFound) {
  auto never = store->leave_waitlist("op_1", "a", kNow);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ScheduleError::Kind::not_found);
  join(*store, "a");
  ASSERT_TRUE(store->leave_waitlist("op_1", "a", kNow));
  auto twice = store->leave_waitlist("op_1", "a", kNow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ScheduleError::Kind::not_found);
  // One join and one leave; neither of the refused calls left a record.
  EXPECT_EQ(store->current_seq().value(), 2u);
}

TEST(ScheduleChecks, OneOfAndInstants) {
  // The comparison is case-sensitive, and the message lists the allowed values in the order given.
  EXPECT_EQ(check_one_of("Weekly", {"once", "daily", "weekly", "monthly"}, "freq").error().message,
            "freq must be one of once|daily|weekly|monthly");
  EXPECT_TRUE(check_one_of("weekly", {"once", "daily", "weekly", "monthly"}, "freq"));
  auto at = parse_instant("2026-03-01T10:00:05.9+01:00");
  ASSERT_TRUE(at);
  // 10:00:05.9 at +01:00 is 09:00:05.9Z; the fraction is cut off, not rounded up to 06.
  EXPECT_EQ(instant_text(*at), "2026-03-01T09:00:05Z");
  // As text the order would be the reverse, since '.' sorts before 'Z'; parsed instants put the
  // later time last.
  EXPECT_LT(*parse_instant("2026-03-01T10:00:05Z"), *parse_instant("2026-03-01T10:00:05.1Z"));
}

}  // namespace
