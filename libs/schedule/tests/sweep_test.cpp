// The scheduling sweep on real schedule.db and operations.db files, with the
// clock given explicitly: the horizon, the names of materialised operations,
// following moves and cancellations, promotions, reminders, the hourly roll of
// series windows, overlapping runs, half-done materialisations, failing
// creates and the quiet-second shortcut.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixture.hpp"
#include "operations/store.hpp"
#include "schedule/rows.hpp"
#include "schedule/sweep.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// The account that creates the series in these tests. The sweep hands it on: the horizon test
// expects it as commander_id of each operation made.
constexpr const char* kCreator = "acct_lead";

// Every day at 12:00 UTC from 2026-03-01, 14 days ahead.
SeriesCreateParams daily_noon() {
  // A run at 2026-03-01T12:00 has its horizon end at 2026-03-15T12:00. Starts fall at noon, so
  // shifting the clock by one second around noon decides whether a day is in or out.
  SeriesCreateParams p;
  p.name = "Daily drill";
  p.tz = "UTC";
  p.freq = "daily";
  p.start_local = "2026-03-01T12:00";
  p.horizon_days = 14;
  return p;
}

// One evening, 2026-03-06 at 20:00 UTC.
SeriesCreateParams one_evening() {
  // A single start gives a single occurrence, whose id is the series id followed by "@2026-03-06".
  // Many tests below build that id by hand, so changing the start date here breaks them.
  SeriesCreateParams p;
  p.name = "Friday Patrol";
  p.tz = "UTC";
  p.freq = "once";
  p.start_local = "2026-03-06T20:00";
  p.horizon_days = 14;
  return p;
}

// Fixture with both stores on files in one directory: the schedule store and its path come from
// StoreFixture, the operations store is opened here. The sweep memory in state lives for the whole
// test, so successive run() calls behave like ticks of one process. Tests that play a restart pass
// a fresh SweepState instead.
struct Sweep : StoreFixture {
  std::shared_ptr<operations::OpsStore> ops = open_ops();
  SweepState state;
  std::vector<std::string> lines;
  // Counts how often a sweep asks for the operations picture, which is how the quiet-second tests
  // see whether a run read anything. Atomic because the overlap tests sweep from two threads.
  std::atomic<int> picture_loads{0};

  // Opens another store on the same operations.db at each call, which lets a test stand in for a
  // new process. Its own log is dropped, so lines holds what the sweep logs and nothing else.
  // Failure throws, since a gtest ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<operations::OpsStore> open_ops() {
    operations::OpsStoreOptions o;
    o.log = [](const std::string&) {};
    auto s = operations::OpsStore::open(dir / "operations.db", std::move(o));
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  // Builds new options each time, so a hook set on one copy does not reach another run. The
  // lambdas hold a pointer to the fixture and must not be used after it is gone.
  SweepOptions options() {
    SweepOptions o;
    o.log = [this](const std::string& line) { lines.push_back(line); };
    o.ops_picture = [this]() -> std::expected<OpsPicture, operations::OpsError> {
      // Counted before the read, so a load that fails counts too.
      ++picture_loads;
      auto s = ops->snapshot();
      if (!s) return std::unexpected(s.error());
      return std::make_shared<const operations::OpsSnapshot>(std::move(*s));
    };
    return o;
  }

  // One sweep at the given clock with the shared memory. What one call issues or reads therefore
  // affects the next call in the same test.
  SweepOutcome run(const std::string& now) { return sweep(state, *store, *ops, now, options()); }

  // The clock given here is the time of creation, separate from the clock of later runs. The
  // returned series carries the id from which occurrence ids are built.
  EventSeries create(const SeriesCreateParams& p, const char* now = "2026-03-01T10:00:00Z") {
    auto made = store->create_series(p, kCreator, now);
    if (!made) throw std::runtime_error(made.error().text());
    return made->value;
  }

  // Reads the store directly and not through ops_picture, so looking at the result does not
  // disturb picture_loads.
  std::vector<operations::Operation> operations_now() {
    auto s = ops->snapshot();
    if (!s) throw std::runtime_error(s.error().text());
    return s->operations;
  }
  std::vector<Occurrence> occurrences_now() {
    auto s = store->full_snapshot("2026-03-01T00:00:00Z");
    if (!s) throw std::runtime_error(s.error().text());
    return s->occurrences;
  }
  // Throws on an unknown id, so a wrongly built id fails the test at once instead of comparing
  // against an empty occurrence.
  Occurrence occurrence(const std::string& id) {
    for (auto& o : occurrences_now())
      if (o.id == id) return o;
    throw std::runtime_error("no occurrence " + id);
  }
  // The account answers for itself: it is passed both as the participant and as the one acting. A
  // failed ASSERT leaves only this helper; the failure is recorded, but the calling test runs on.
  void rsvp(const std::string& op, const std::string& account, const char* answer, const char* now) {
    operations::ParticipationPatch patch;
    patch.rsvp = answer;
    ASSERT_TRUE(ops->set_participation_unkeyed(op, account, patch, account, now));
  }
};

// Keeps the order of the events, so comparing with a list also pins the order in which reminders
// are issued. Other kinds of event are passed over.
std::vector<std::string> reminder_ids(const SweepOutcome& out) {
  std::vector<std::string> ids;
  for (const auto& e : out.events)
    if (const auto* r = std::get_if<schedule_op::ReminderDue>(&e.op)) ids.push_back(r->record.id);
  return ids;
}

// Takes the status from each operation upsert in order. A create followed by its publication
// within one run reads as "draft", "published".
std::vector<std::string> op_statuses(const SweepOutcome& out) {
  std::vector<std::string> statuses;
  for (const auto& c : out.ops_changes)
    if (const auto* u = std::get_if<operations::ops_op::UpsertOperation>(&c.op))
      statuses.push_back(u->operation.status);
  return statuses;
}

// --- the horizon ---------------------------------------------------------------

struct HorizonCase {
  const char* now;
  const char* first;  // local dates of the operations made, first and last
  const char* last;
};

class Horizon : public Sweep, public ::testing::WithParamInterface<HorizonCase> {};

// The bytes E2 80 94 are the em dash in UTF-8, between the series name and the local date.
// Checking front and back relies on the snapshot listing the operations in date order.
TEST_P(Horizon, MaterialisesPlannedStartsFromNowToTheHorizonEndInclusive) {
  const auto& c = GetParam();
  const auto series = create(daily_noon());
  const auto out = run(c.now);

  std::vector<std::string> names;
  for (const auto& op : operations_now()) {
    EXPECT_EQ(op.status, "published") << op.name;
    names.push_back(op.name);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), std::string("Daily drill \xE2\x80\x94 ") + c.first);
  EXPECT_EQ(names.back(), std::string("Daily drill \xE2\x80\x94 ") + c.last);
  EXPECT_EQ(out.materialized, names.size());

  // Each operation starts with its occurrence, which names it; the others stay planned.
  for (const auto& o : occurrences_now()) {
    // Dates written as YYYY-MM-DD sort as text in calendar order, so plain string comparison is
    // enough. With the clock at 12:00:01 the first date is 2026-03-02, and the occurrence of
    // 2026-03-01 must still be "planned".
    const bool inside = o.local_date >= c.first && o.local_date <= c.last;
    EXPECT_EQ(o.status, inside ? "materialized" : "planned") << o.id;
    if (!inside) continue;
    const auto ops_now = operations_now();
    const auto op = std::find_if(ops_now.begin(), ops_now.end(),
                                 [&](const operations::Operation& x) { return x.id == o.operation_id; });
    // The occurrence and its operation must point at each other consistently: the stored
    // operation_id has to exist, and both have to carry the same start.
    ASSERT_NE(op, ops_now.end()) << o.id;
    EXPECT_EQ(op->scheduled_at, o.scheduled_at);
    EXPECT_EQ(op->commander_id, kCreator);
  }
}

// Both ends count. Noon on the first gives 15 operations, 1 to 15 March. One second later the
// start of 1 March is past, leaving 14. One second before noon the horizon ends at
// 2026-03-15T11:59:59, so 15 March falls out and 14 remain.
INSTANTIATE_TEST_SUITE_P(
    Ends, Horizon,
    ::testing::Values(HorizonCase{"2026-03-01T12:00:00Z", "2026-03-01", "2026-03-15"},  // start == now, == end
                      HorizonCase{"2026-03-01T12:00:01Z", "2026-03-02", "2026-03-15"},  // a second past: planned
                      HorizonCase{"2026-03-01T11:59:59Z", "2026-03-01", "2026-03-14"}));  // a second short

TEST_F(Sweep, TheRunThatMaterialisesReportsTheCreateThePublicationAndTheOccurrence) {
  const auto series = create(one_evening());
  const auto out = run("2026-03-01T10:00:00Z");
  // The operation is created as a draft and published in the same run, so two changes are reported
  // for one operation, while the schedule side reports a single event.
  EXPECT_EQ(op_statuses(out), (std::vector<std::string>{"draft", "published"}));
  ASSERT_EQ(out.events.size(), 1u);
  const auto* up = std::get_if<schedule_op::UpsertOccurrence>(&out.events[0].op);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->occurrence.status, "materialized");
  EXPECT_EQ(up->occurrence.updated_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(out.events[0].actor_id, "");
  // Nothing is left to do: a second run changes nothing.
  const auto again = run("2026-03-01T10:00:01Z");
  EXPECT_TRUE(again.events.empty());
  EXPECT_TRUE(again.ops_changes.empty());
}

// The series is made active again before the unreadable clock is tried. Otherwise an empty result
// could come from the pause and would prove nothing about the clock. Neither case writes a log
// line.
TEST_F(Sweep, PausedSeriesGetNoNewOperationsAndUnreadableNowDoesNothing) {
  const auto series = create(daily_noon());
  ASSERT_TRUE(store->set_series_status(series.id, "paused", kCreator, "2026-03-01T10:00:00Z"));
  EXPECT_EQ(run("2026-03-01T10:00:01Z").materialized, 0u);
  EXPECT_TRUE(operations_now().empty());

  ASSERT_TRUE(store->set_series_status(series.id, "active", kCreator, "2026-03-01T10:00:02Z"));
  const auto bad = run("yesterday");
  EXPECT_TRUE(bad.events.empty());
  EXPECT_TRUE(operations_now().empty());
  EXPECT_TRUE(lines.empty());
}

// --- names -----------------------------------------------------------------------

TEST(MaterializedName, CutsTheSeriesPartTo107CharactersOnACharacterBoundary) {
  // The limit of 107 comes from the 120 characters allowed for an operation name: 107 for the
  // series, 3 for the dash with its two spaces, 10 for the date.
  struct Case {
    std::string series;
    std::string kept;
  };
  // Two bytes for one character here and four for the emoji below, so a cut that counted bytes
  // would keep too little or split a character.
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x9A\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // In the last case "a" and 110 emoji make 111 characters; "a" and 106 emoji are kept, which is
  // 107 characters in 425 bytes. A name of exactly 107 stays whole.
  const Case cases[] = {
      {"Friday Patrol", "Friday Patrol"},
      {times("a", 107), times("a", 107)},
      {times("a", 120), times("a", 107)},
      {times(e_acute, 115), times(e_acute, 107)},
      {"a" + times(emoji, 110), "a" + times(emoji, 106)},
  };
  for (const auto& c : cases) {
    const auto name = materialized_name(c.series, "2026-03-06");
    EXPECT_EQ(name, c.kept + " \xE2\x80\x94 2026-03-06");
    EXPECT_TRUE(common::is_valid_utf8(name));
    EXPECT_LE(operations::char_count(name), 120u);
  }
}

// Uncut, the name would have 120 + 3 + 10 = 133 characters. Cut to 107 it lands on exactly 120.
// The empty log shows that no create was refused on the way.
TEST_F(Sweep, ASeriesNameOf120CharactersStillGetsItsOperation) {
  auto p = one_evening();
  p.name.clear();
  for (int i = 0; i < 120; ++i) p.name += "\xC3\xA9";
  create(p);
  run("2026-03-01T10:00:00Z");
  const auto made = operations_now();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(operations::char_count(made[0].name), 120u);
  EXPECT_TRUE(lines.empty());
}

// --- following the occurrence ---------------------------------------------------

TEST_F(Sweep, AMovedOccurrenceMovesItsOperationAndACancelledOneCancelsIt) {
  const auto series = create(daily_noon());
  run("2026-03-01T10:00:00Z");
  // An occurrence id is the series id, "@" and the planned local date. The move below changes only
  // the hour, and the occurrence is found again under the same id.
  const auto moved_id = series.id + "@2026-03-03";
  const auto cancelled_id = series.id + "@2026-03-04";

  OccurrenceParams move;
  move.id = moved_id;
  move.scheduled_at = "2026-03-03T15:30:00Z";
  ASSERT_TRUE(store->update_occurrence(move, kCreator, "2026-03-01T10:05:00Z"));
  OccurrenceParams cancel;
  cancel.id = cancelled_id;
  cancel.status = "cancelled";
  ASSERT_TRUE(store->update_occurrence(cancel, kCreator, "2026-03-01T10:05:00Z"));

  const auto out = run("2026-03-01T10:06:00Z");
  // One operation moved and one cancelled make two; the other operations of the series are left
  // alone and not counted.
  EXPECT_EQ(out.operations_synced, 2u);
  const auto moved_op = ops->get_operation(occurrence(moved_id).operation_id);
  // Two checks in one: the first is for the read having worked, the second for the operation being
  // there.
  ASSERT_TRUE(moved_op && *moved_op);
  EXPECT_EQ((*moved_op)->scheduled_at, "2026-03-03T15:30:00Z");
  const auto cancelled_op = ops->get_operation(occurrence(cancelled_id).operation_id);
  ASSERT_TRUE(cancelled_op && *cancelled_op);
  EXPECT_EQ((*cancelled_op)->status, "cancelled");
  // Copied out of the snapshot, which is a temporary and ends with this statement. The reason in
  // the lifecycle entry tells a cancellation that followed the occurrence from one made by hand.
  auto lifecycle = ops->snapshot()->lifecycle;
  EXPECT_TRUE(std::any_of(lifecycle.begin(), lifecycle.end(), [&](const auto& entry) {
    return entry.operation_id == (*cancelled_op)->id && entry.reason == "occurrence-cancelled";
  }));
  // Followed once: the next run has nothing to carry over.
  EXPECT_EQ(run("2026-03-01T10:07:00Z").operations_synced, 0u);
}

// Brings the operation from published through staging to live before the occurrence is cancelled.
// From then on the cancellation stays on the schedule side.
TEST_F(Sweep, AnOperationAlreadyUnderWayIsNeitherMovedNorCancelled) {
  const auto series = create(one_evening());
  run("2026-03-01T10:00:00Z");
  const auto occ_id = series.id + "@2026-03-06";
  const auto op_id = occurrence(occ_id).operation_id;
  ASSERT_TRUE(ops->set_operation_status(op_id, "staging", kCreator, "2026-03-06T19:00:00Z", "manual"));
  rsvp(op_id, "acct_a", "yes", "2026-03-06T19:00:00Z");
  ASSERT_TRUE(ops->set_operation_status(op_id, "live", kCreator, "2026-03-06T19:00:00Z", "manual"));

  OccurrenceParams cancel;
  cancel.id = occ_id;
  cancel.status = "cancelled";
  ASSERT_TRUE(store->update_occurrence(cancel, kCreator, "2026-03-06T19:05:00Z"));
  // The second run, a second later, makes sure the cancellation is not carried over late either.
  for (const char* now : {"2026-03-06T19:06:00Z", "2026-03-06T19:06:01Z"}) {
    const auto out = run(now);
    EXPECT_TRUE(out.ops_changes.empty()) << now;
  }
  EXPECT_EQ((*ops->get_operation(op_id))->status, "live");
}

// --- waiting lists --------------------------------------------------------------

struct PromotionCase {
  // Zero means no limit on seats, not that there are none.
  std::int64_t capacity;
  int confirmed;                      // "yes" answers before the run
  std::vector<std::int64_t> positions;  // of the waiting entries, in joining order
  std::vector<std::int64_t> promoted;  // positions of the entries promoted, in order
};

class Promotion : public Sweep, public ::testing::WithParamInterface<PromotionCase> {};

// The first run has to come before anyone answers or waits, because both need the id of the
// operation it makes.
TEST_P(Promotion, FillsFreeSeatsByPositionInSnapshotOrder) {
  const auto& c = GetParam();
  auto p = one_evening();
  p.capacity = c.capacity;
  const auto series = create(p);
  run("2026-03-01T10:00:00Z");
  const auto op_id = occurrence(series.id + "@2026-03-06").operation_id;
  for (int i = 0; i < c.confirmed; ++i) rsvp(op_id, "acct_yes" + std::to_string(i), "yes", "2026-03-01T10:01:00Z");
  std::vector<std::string> accounts;
  for (std::size_t i = 0; i < c.positions.size(); ++i) {
    accounts.push_back("acct_wait" + std::to_string(i));
    auto joined = store->join_waitlist(op_id, accounts.back(), "2026-03-01T10:02:00Z");
    ASSERT_TRUE(joined);
    // join_waitlist takes no position, so the wanted one is written straight into the table. That
    // allows gaps, disorder and duplicates such as 5, 2, 2.
    exec(path, "UPDATE sched_waitlist SET position = " + std::to_string(c.positions[i]) + " WHERE id = '" +
                   joined->value.id + "'");
  }
  // Which entries of equal position come first is the snapshot's order.
  const auto before = store->full_snapshot("2026-03-01T10:03:00Z");
  // Taken before the run, because the events name a promoted entry only by its id. The account
  // behind that id is looked up in this earlier list.
  ASSERT_TRUE(before);

  const auto out = run("2026-03-01T10:03:00Z");
  std::vector<std::string> promoted;
  for (const auto& e : out.events)
    if (const auto* r = std::get_if<schedule_op::RemoveWaitlist>(&e.op)) {
      for (const auto& w : before->waitlist)
        if (w.id == r->id) promoted.push_back(w.account_id);
    }
  // Of equal positions, the entry the snapshot lists first.
  std::vector<std::string> expected;
  // Marks entries already matched, so that a position listed twice among the promoted would pick
  // two different entries. For positions 5, 2, 2 with one seat free, the first entry with position
  // 2 in snapshot order is expected and the other keeps waiting.
  std::vector<bool> taken(before->waitlist.size(), false);
  for (const auto position : c.promoted)
    for (std::size_t i = 0; i < before->waitlist.size(); ++i)
      if (!taken[i] && before->waitlist[i].position == position) {
        taken[i] = true;
        expected.push_back(before->waitlist[i].account_id);
        break;
      }
  // Guards the test data: a promoted position that no waiting entry has would otherwise shorten
  // the expected list unnoticed.
  ASSERT_EQ(expected.size(), c.promoted.size());
  EXPECT_EQ(promoted, expected);
  EXPECT_EQ(out.promoted, expected.size());
  for (const auto& account : expected) {
    auto seat = ops->get_participation(op_id, account);
    ASSERT_TRUE(seat && *seat) << account;
    EXPECT_EQ((*seat)->rsvp, "yes");
    // Read from the database itself. The event is a removal, yet the row stays in the table with
    // the status "promoted".
    auto db = open_db(path);
    auto entry = get_waitlist_entry(db, op_id, account);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->status, "promoted");
  }
  // The seats taken in the first run count as confirmed now, so nobody else moves up.
  EXPECT_EQ(run("2026-03-01T10:04:00Z").promoted, 0u);
}

// Free seats are capacity less confirmed answers: 3 - 2 = 1, then 4 - 1 = 3, which leaves position
// 4 waiting, and 2 - 2 = 0 in the last case.
INSTANTIATE_TEST_SUITE_P(
    Seats, Promotion,
    ::testing::Values(PromotionCase{3, 2, {5, 2, 2}, {2}},     // one seat: the first of position 2
                      PromotionCase{4, 1, {3, 1, 2, 4}, {1, 2, 3}},
                      PromotionCase{0, 0, {1, 2}, {}},          // unlimited seats: nobody waits for one
                      PromotionCase{2, 2, {1}, {}}));

// --- reminders -------------------------------------------------------------------

TEST_F(Sweep, RemindersFallDueAtTheirLeadTimesAndStaffingRiskWhenAnswersDrop) {
  // The start is 20:00, so the reminders fall due at 18:00 and 19:00 and the answer deadline at
  // 18:00. Four "yes" answers meet the minimum of four, which is why no staffing risk appears at
  // the deadline.
  auto p = one_evening();
  p.reminder_minutes = {120, 60};
  p.rsvp_deadline_minutes = 120;
  p.min_participants = 4;
  const auto series = create(p);
  run("2026-03-01T10:00:00Z");
  const auto op = occurrence(series.id + "@2026-03-06").operation_id;
  for (int i = 0; i < 4; ++i) rsvp(op, "acct_" + std::to_string(i), "yes", "2026-03-05T10:00:00Z");

  struct Step {
    const char* now;
    std::vector<std::string> issued;
  };
  const std::vector<Step> steps = {
      {"2026-03-06T17:59:59Z", {}},
      {"2026-03-06T18:00:00Z", {op + ":reminder:120", op + ":rsvpDeadline:120"}},
      {"2026-03-06T18:00:01Z", {}},
      {"2026-03-06T19:00:00Z", {op + ":reminder:60"}},
      {"2026-03-06T19:09:59Z", {}},
  };
  // The steps share one sweep memory and one store, so each also checks that what was issued
  // before does not come again.
  for (const auto& s : steps) EXPECT_EQ(reminder_ids(run(s.now)), s.issued) << s.now;

  rsvp(op, "acct_2", "no", "2026-03-06T19:10:00Z");
  const auto risk = run("2026-03-06T19:10:00Z");
  // With acct_2 out, three answers remain against a minimum of four. The risk uses the lead time
  // of the answer deadline, hence 120 in its id, and keeps 18:00 as its due time although it is
  // sent at 19:10.
  ASSERT_EQ(reminder_ids(risk), (std::vector<std::string>{op + ":staffingRisk:120"}));
  const auto& record = std::get<schedule_op::ReminderDue>(risk.events[0].op).record;
  EXPECT_EQ(record.due_at, "2026-03-06T18:00:00Z");
  EXPECT_EQ(record.sent_at, "2026-03-06T19:10:00Z");
  EXPECT_EQ(record.minutes_before, 120);
  EXPECT_TRUE(reminder_ids(run("2026-03-06T19:10:01Z")).empty());
}

TEST_F(Sweep, RemindersMissedWhileDownComeOnceBeforeTheStartAndNeverAfter) {
  auto p = one_evening();
  p.reminder_minutes = {120, 60};
  p.rsvp_deadline_minutes = 120;
  p.min_participants = 4;
  const auto series = create(p);
  run("2026-03-01T10:00:00Z");
  const auto op = occurrence(series.id + "@2026-03-06").operation_id;

  // The first run since the operation was made, half an hour before the start. Everything due by
  // then comes at once, and since nobody has answered, the staffing risk is among it.
  const auto caught_up = run("2026-03-06T19:30:00Z");
  EXPECT_EQ(reminder_ids(caught_up), (std::vector<std::string>{op + ":reminder:120", op + ":reminder:60",
                                                               op + ":rsvpDeadline:120", op + ":staffingRisk:120"}));
  EXPECT_EQ(caught_up.reminders_issued, 4u);
  // A restarted server (no memory of its own) finds them stored.
  SweepState restarted;
  // With empty sweep memory only the stored records can hold the four back, so they must be
  // written and not merely remembered.
  EXPECT_TRUE(reminder_ids(sweep(restarted, *store, *ops, "2026-03-06T19:31:00Z", options())).empty());
}

TEST_F(Sweep, NoRemindersAfterTheStart) {
  auto p = one_evening();
  p.reminder_minutes = {60};
  const auto series = create(p);
  run("2026-03-01T10:00:00Z");
  // The reminder was due at 19:00 and was never sent, but one second after the start it is dropped
  // instead of caught up.
  EXPECT_TRUE(reminder_ids(run("2026-03-06T20:00:01Z")).empty());
}

struct LeadCase {
  std::int64_t rsvp_minutes;
  const char* due;  // the run at this time issues it, the second before does not
};

class Lead : public Sweep, public ::testing::WithParamInterface<LeadCase> {};

// A lead time that cannot be turned into an instant before the start falls back to the start
// itself. The reminder is still issued in the very second of the start.
TEST_P(Lead, AnUnboundedDeadlineIsDueAtTheStart) {
  auto p = one_evening();
  p.rsvp_deadline_minutes = GetParam().rsvp_minutes;
  const auto series = create(p);
  run("2026-03-01T10:00:00Z");
  const auto op = occurrence(series.id + "@2026-03-06").operation_id;
  // Parsed so that the run one second earlier can be derived from it; that run must stay silent,
  // which pins the due time to the second.
  const auto due = *parse_instant(GetParam().due);
  EXPECT_TRUE(reminder_ids(run(instant_text(Instant{due.seconds - 1, 0}))).empty());
  const auto out = run(GetParam().due);
  ASSERT_EQ(reminder_ids(out), (std::vector<std::string>{op + ":rsvpDeadline:" +
                                                         std::to_string(GetParam().rsvp_minutes)}));
  // The id keeps the minutes as they were configured, while due_at shows the instant really used.
  EXPECT_EQ(std::get<schedule_op::ReminderDue>(out.events[0].op).record.due_at, GetParam().due);
}

// 120 minutes before 20:00 is 18:00. Seven thousand million minutes are about 13,300 years, which
// reaches back before year 1. The largest 64-bit value would already overflow when turned into
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, Lead,
    ::testing::Values(LeadCase{120, "2026-03-06T18:00:00Z"},
                      LeadCase{7'000'000'000, "2026-03-06T20:00:00Z"},  // before the first civil year
                      LeadCase{std::numeric_limits<std::int64_t>::max(), "2026-03-06T20:00:00Z"}));

// --- the hourly roll -----------------------------------------------------------------

TEST_F(Sweep, ADailySeriesMadeOnDayZeroStillGetsItsOperationOnDay75) {
  // From 1 January, 31 + 28 days lead to 1 March as day 59, so 17 March is day 75. No run happens
  // in between, and the first run reaches only 14 days ahead, so the later run alone must make
  // that day's operation.
  auto p = daily_noon();
  p.start_local = "2026-01-01T19:00";
  create(p, "2026-01-01T10:00:00Z");
  run("2026-01-01T10:00:00Z");
  run("2026-03-17T10:00:00Z");  // day 75
  const auto made = operations_now();
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [](const operations::Operation& op) {
    return op.name == "Daily drill \xE2\x80\x94 2026-03-17" && op.scheduled_at == "2026-03-17T19:00:00Z";
  }));
}

// --- overlapping runs and half-done steps -----------------------------------------

TEST_F(Sweep, TwoOverlappingRunsMakeOneOperationPerOccurrence) {
  // Forces the overlap instead of hoping for it: the hook holds the first run after it has read
  // its snapshots until the second run has reached the lock. If the second acted on an outdated
  // picture, there would be two operations.
  create(one_evening());
  std::mutex m;
  std::condition_variable cv;
  bool second_entered = false;
  // Declared out here because it is started inside the hook but joined only after the first run
  // returns.
  std::thread second;

  SweepOptions first_options = options();
  first_options.after_snapshots = [&] {
    // The second run starts while the first holds its snapshots.
    second = std::thread([&] {
      // Fresh options without the after_snapshots hook, so the second run does not start a third.
      SweepOptions o = options();
      o.before_lock = [&] {
        std::lock_guard lock(m);
        second_entered = true;
        cv.notify_all();
      };
      sweep(state, *store, *ops, "2026-03-01T10:00:00Z", o);
    });
    std::unique_lock lock(m);
    // Waits only until the second run is at the lock, not until it is done; it may itself be
    // waiting for the first run, and joining here could then never end. The flag covers a signal
    // sent before the wait begins as well as spurious wakeups.
    cv.wait(lock, [&] { return second_entered; });
  };
  sweep(state, *store, *ops, "2026-03-01T10:00:00Z", first_options);
  // Also brings the thread to an end before the mutex, the condition variable and the flag it
  // refers to go out of scope.
  second.join();
  EXPECT_EQ(operations_now().size(), 1u);
}

TEST_F(Sweep, ATickTurnSkipsWhileARunIsInProgress) {
  create(one_evening());
  SweepOptions first = options();
  SweepOutcome skipped;
  first.after_snapshots = [&] {
    std::thread tick([&] {
      SweepOptions o = options();
      // Makes the run give up when another holds the lock. The thread is joined inside the hook,
      // while the first run is still busy, so a run that waited would hang the test.
      o.wait_if_busy = false;
      skipped = sweep(state, *store, *ops, "2026-03-01T10:00:00Z", o);
    });
    tick.join();
  };
  const auto out = sweep(state, *store, *ops, "2026-03-01T10:00:00Z", first);
  EXPECT_EQ(out.materialized, 1u);
  EXPECT_EQ(skipped.materialized, 0u);
  EXPECT_TRUE(skipped.ops_changes.empty());
}

// The next run comes from the same process, or from a new one (fresh sweep
// memory and a fresh operations store on the same files), as after a crash.
class RecordingFailed : public Sweep, public ::testing::WithParamInterface<bool> {};

// The operation is made in one database and recorded in the other, so a failure between the two
// leaves an operation that its occurrence does not know. The next run must find and record it, not
// make a second.
TEST_P(RecordingFailed, TheOccurrenceGetsTheOperationAlreadyMade) {
  const bool restarted = GetParam();
  const auto series = create(one_evening());
  // Refuses just the update that records the operation; the occurrence therefore stays "planned"
  // while the operation already exists.
  exec(path,
       "CREATE TRIGGER refuse_materialize BEFORE UPDATE ON sched_occurrences WHEN NEW.status = 'materialized' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto first = run("2026-03-01T10:00:00Z");
  EXPECT_EQ(first.materialized, 0u);
  EXPECT_TRUE(first.events.empty());
  ASSERT_EQ(operations_now().size(), 1u);
  const std::string made_first = operations_now()[0].id;
  EXPECT_EQ(occurrence(series.id + "@2026-03-06").status, "planned");

  exec(path, "DROP TRIGGER refuse_materialize");
  SweepState fresh_state;
  auto fresh_ops = restarted ? open_ops() : ops;
  // Both choices are existing objects of the same type, so the expression refers to one of them
  // and makes no copy.
  const auto second = sweep(restarted ? fresh_state : state, *store, *fresh_ops, "2026-03-01T10:00:01Z", options());
  EXPECT_EQ(second.materialized, 1u);
  // The operation was published in the first run, so there is nothing to create or publish, only
  // the occurrence to record.
  EXPECT_TRUE(second.ops_changes.empty());
  const auto made = operations_now();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].id, made_first);
  EXPECT_EQ(made[0].status, "published");
  EXPECT_EQ(occurrence(series.id + "@2026-03-06").operation_id, made_first);
}

INSTANTIATE_TEST_SUITE_P(Sweep, RecordingFailed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InANewProcess" : "InTheSameProcess"; });

// Made but never published (the publication failed): the next run publishes it
// and records it, still one operation.
TEST_F(Sweep, AnOperationLeftADraftIsPublishedByTheRunThatRecordsIt) {
  const auto series = create(one_evening());
  {
    // The connection is confined to this block and gone before the sweep runs. The trigger lets
    // the insert through but stops the change to "published", which leaves a draft.
    auto db = open_db(dir / "operations.db");
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_publish BEFORE UPDATE ON ops_operations WHEN NEW.status = "
                        "'published' BEGIN SELECT RAISE(ABORT, 'not now'); END"));
  }
  // Needed as well: with the occurrence recorded, the next run would not come back to it as a
  // planned start.
  exec(path,
       "CREATE TRIGGER refuse_materialize BEFORE UPDATE ON sched_occurrences WHEN NEW.status = 'materialized' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  run("2026-03-01T10:00:00Z");
  ASSERT_EQ(operations_now().size(), 1u);
  EXPECT_EQ(operations_now()[0].status, "draft");

  {
    auto db = open_db(dir / "operations.db");
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_publish"));
  }
  exec(path, "DROP TRIGGER refuse_materialize");
  SweepState fresh_state;
  const auto second = sweep(fresh_state, *store, *ops, "2026-03-01T10:00:01Z", options());
  EXPECT_EQ(second.materialized, 1u);
  // Only the publication is reported. A "draft" ahead of it would mean that a second operation had
  // been created.
  EXPECT_EQ(op_statuses(second), (std::vector<std::string>{"published"}));
  const auto made = operations_now();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].status, "published");
  EXPECT_EQ(occurrence(series.id + "@2026-03-06").operation_id, made[0].id);
}

TEST_F(Sweep, AFailingCreateIsTriedEveryRunAndLoggedOnce) {
  const auto series = create(one_evening());
  {
    auto db = open_db(dir / "operations.db");
    // Refuses the insert itself, so unlike the tests above no operation is left behind.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_ops BEFORE INSERT ON ops_operations "
                        "BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  }
  for (const char* now : {"2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", "2026-03-01T10:00:02Z"})
    EXPECT_EQ(run(now).materialized, 0u);
  // Three failing runs, one line: the same failure is not repeated every second.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the beginning of the line, so this checks the prefix and
  // leaves the wording of the error open.
  EXPECT_EQ(lines[0].rfind("[schedule] materialize " + series.id + "@2026-03-06 failed: ", 0), 0u) << lines[0];

  {
    auto db = open_db(dir / "operations.db");
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_ops"));
  }
  // The series and its occurrence have not been touched since the first failure, so success here
  // shows that the sweep kept trying.
  EXPECT_EQ(run("2026-03-01T10:00:03Z").materialized, 1u);
  EXPECT_EQ(lines.size(), 1u);
}

// --- quiet seconds ------------------------------------------------------------------

TEST_F(Sweep, AQuietSecondReadsNothingUntilAChangeOrADueTime) {
  // Start at 20:00 with a lead of 60 minutes puts the only reminder at 19:00, half an hour after
  // the series is made.
  auto p = one_evening();
  p.reminder_minutes = {60};
  const auto series = create(p, "2026-03-06T18:30:00Z");
  run("2026-03-06T18:30:00Z");
  run("2026-03-06T18:30:01Z");  // sees its own writes once
  // The baseline is taken after the second run, because the first run's own writes count as a
  // change and cause one more load.
  const int loads = picture_loads;

  EXPECT_TRUE(run("2026-03-06T18:30:02Z").events.empty());
  EXPECT_TRUE(run("2026-03-06T18:59:58Z").events.empty());
  EXPECT_EQ(picture_loads, loads);

  // An operations change is looked at by the next run.
  const auto op = occurrence(series.id + "@2026-03-06").operation_id;
  // Comes one second before the reminder is due, so the run that follows must load the picture and
  // still issue nothing.
  rsvp(op, "acct_a", "yes", "2026-03-06T18:59:59Z");
  EXPECT_TRUE(run("2026-03-06T18:59:59Z").events.empty());
  EXPECT_EQ(picture_loads, loads + 1);

  // The due time of a reminder wakes the sweep by itself.
  EXPECT_EQ(reminder_ids(run("2026-03-06T19:00:00Z")), (std::vector<std::string>{op + ":reminder:60"}));
  // One load for the answer, one for the due time. The reminder is itself a write, so the run at
  // 19:00:01 loads once more and the one at 19:00:02 does not, which gives three.
  EXPECT_EQ(picture_loads, loads + 2);
  run("2026-03-06T19:00:01Z");  // its own write
  run("2026-03-06T19:00:02Z");
  EXPECT_EQ(picture_loads, loads + 3);

  // So is a schedule write.
  ASSERT_TRUE(store->create_series(daily_noon(), kCreator, "2026-03-06T19:00:03Z"));
  run("2026-03-06T19:00:03Z");
  EXPECT_EQ(picture_loads, loads + 4);
}

// Created at 11:30, the series first gets the 14 operations from 1 to 14 March, since the horizon
// ends at 11:30 on the 15th. Passing time alone must bring in the fifteenth.
TEST_F(Sweep, APlannedStartEntersTheHorizonWithoutAnyWrite) {
  create(daily_noon(), "2026-03-01T11:30:00Z");
  run("2026-03-01T11:30:00Z");
  // Lets the sweep see its own writes, so that the loads counted from here on have another cause.
  run("2026-03-01T11:30:01Z");
  const int loads = picture_loads;
  const auto before = operations_now().size();
  EXPECT_EQ(run("2026-03-01T11:59:59Z").materialized, 0u);
  // At 11:59:59 the horizon ends one second short of the next start, so the run takes the shortcut
  // and reads nothing.
  EXPECT_EQ(picture_loads, loads);
  EXPECT_EQ(run("2026-03-01T12:00:00Z").materialized, 1u);  // 2026-03-15 comes within 14 days
  EXPECT_EQ(operations_now().size(), before + 1);
}

}  // namespace
