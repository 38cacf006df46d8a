// Hand changes of one occurrence: the request's checks, move, cancel, restore
// and note, with and without an operation, and changes that change nothing.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "schedule/rows.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Sends changes for one occurrence through update_occurrence and checks the answer, its events and
// the row left in the file. Each test starts from a new store holding a two-date weekly series,
// and states a request cannot ask for are written straight into the tables with SQL. The tests
// then look at three things in turn: which requests are refused and in what order, how status
// follows from the request and the operation id, and when a change counts as none. Writes go in at
// kLater, not the creation time, so a stale updated_at would show.
constexpr const char* kLater = "2026-03-02T12:00:00Z";

struct OccurrenceUpdate : StoreFixture {
  EventSeries series;
  std::string first;  // the occurrence of 2026-07-14

  // Creating the series also makes its occurrences, so the tests have rows to change without a
  // further call.
  void SetUp() override {
    // Tuesdays at 19:30 in Berlin (17:30 UTC in summer), 90 minutes, two dates.
    SeriesCreateParams p;
    p.name = "Ops Night";
    p.tz = "Europe/Berlin";
    p.freq = "weekly";
    p.start_local = "2026-07-14T19:30";
    p.duration_minutes = 90;
    p.count = 2;
    auto made = store->create_series(p, "acc_lead", kNow);
    ASSERT_TRUE(made) << made.error().text();
    series = made->value;
    // An occurrence's id is the series id, "@" and the local date the rule gave it. Moving the
    // occurrence to another day leaves the id as it is.
    first = series.id + "@2026-07-14";
  }

  // Reads over a connection of its own, so it sees what was committed to the file, not what the
  // store answered. The throw covers both a failed read and a missing row, which would otherwise
  // be dereferenced.
  Occurrence stored(const std::string& id) {
    auto db = open_db(path);
    auto found = get_occurrence(db, id);
    if (!found || !*found) throw std::runtime_error("no occurrence " + id);
    return **found;
  }
  // Sets both columns together, since an update request may not ask for "materialized". It goes
  // round the store, so the revision stays and no event is made.
  void give_operation(const std::string& id) {
    exec(path, "UPDATE sched_occurrences SET status = 'materialized', operation_id = 'op_1' WHERE id = '" + id + "'");
  }
  // An argument left out stays nullopt, which means "not in the request" and differs from an empty
  // string.
  Result<Written<Occurrence>> update(std::optional<std::string> status, std::optional<std::string> at = {},
                                     std::optional<std::string> note = {}) {
    OccurrenceParams p;
    p.id = first;
    p.status = std::move(status);
    p.scheduled_at = std::move(at);
    p.note = std::move(note);
    return store->update_occurrence(p, "acc_b", kLater);
  }
};

// The string constructor that takes a count repeats a single char, and the rocket below is four
// bytes long.
std::string repeated(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(OccurrenceUpdate, RequestsAreCheckedBeforeAnythingIsRead) {
  struct Case {
    std::optional<std::string> status, at, note;
    std::string message;
  };
  // The fourth case shows that a start is checked even beside "cancelled", which would not use it.
  // Status names are matched by exact case, so "Cancelled" is refused.
  const Case cases[] = {
      {"materialized", {}, {}, "materialized is set by the scheduler"},
      {"Cancelled", {}, {}, "status must be one of planned|materialized|cancelled|rescheduled"},
      {{}, "2026-05-01T10:00:00", {}, "scheduledAt must be RFC 3339"},
      {"cancelled", "tomorrow", {}, "scheduledAt must be RFC 3339"},
      {{}, {}, std::string(4001, 'x'), "note too long (max 4000)"},
  };
  // Compared again after the loop: a refused request must not move the sequence on.
  const auto seq = *store->current_seq();
  for (const auto& c : cases) {
    OccurrenceParams p;
    p.id = "no such occurrence";  // the checks come first
    p.status = c.status;
    p.scheduled_at = c.at;
    p.note = c.note;
    auto refused = store->update_occurrence(p, "acc", kLater);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind, ScheduleError::Kind::invalid);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(*store->current_seq(), seq);
  // 4000 characters of four bytes each are within the limit.
  auto wide = update({}, {}, repeated("\xF0\x9F\x9A\x80", 4000));
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->value.note.size(), 16000u);
}

TEST_F(OccurrenceUpdate, UnknownOccurrencesAndOrphansAreNotFound) {
  OccurrenceParams p;
  // The id is still empty here, and that too is answered as not found, not as invalid.
  EXPECT_EQ(store->update_occurrence(p, "acc", kLater).error().kind, ScheduleError::Kind::not_found);
  // The day after the first date: the id is well formed, but the weekly rule gives no occurrence
  // there.
  p.id = series.id + "@2026-07-15";
  p.status = "cancelled";
  EXPECT_EQ(store->update_occurrence(p, "acc", kLater).error().kind, ScheduleError::Kind::not_found);
  // The occurrence rows outlive their series here. The update needs the series as well, so an
  // occurrence without one counts as not found.
  exec(path, "DELETE FROM sched_series");
  p.id = first;
  EXPECT_EQ(store->update_occurrence(p, "acc", kLater).error().kind, ScheduleError::Kind::not_found);
  // The refused cancel left the row as it was.
  EXPECT_EQ(stored(first).status, "planned");
}

TEST_F(OccurrenceUpdate, MoveTakesTheInstantInWholeUtcSecondsAndTheSeriesDuration) {
  const auto before = stored(first);
  // 10:00:30.5 at +02:00 is 08:00:30.5 UTC; the half second is dropped, giving 08:00:30. The end
  // is that start plus the series' 90 minutes, 09:30:30.
  auto moved = update({}, "2026-05-01T10:00:30.5+02:00", "in the hangar");
  ASSERT_TRUE(moved) << moved.error().text();
  const Occurrence& o = moved->value;
  EXPECT_EQ(o.scheduled_at, "2026-05-01T08:00:30Z");
  EXPECT_EQ(o.ends_at, "2026-05-01T09:30:30Z");
  EXPECT_EQ(o.status, "rescheduled");
  EXPECT_EQ(o.note, "in the hangar");
  // The local date names the rule's date, not the day the occurrence now falls on, so a move to
  // May keeps July 14.
  EXPECT_EQ(o.local_date, "2026-07-14");
  EXPECT_EQ(o.revision, before.revision + 1);
  EXPECT_EQ(o.updated_at, kLater);
  EXPECT_EQ(stored(first), o);
  ASSERT_EQ(moved->events.size(), 1u);
  EXPECT_EQ(moved->events[0].actor_id, "acc_b");
  EXPECT_EQ(moved->events[0].at, kLater);
  EXPECT_EQ(std::get<schedule_op::UpsertOccurrence>(moved->events[0].op).occurrence, o);

  // The same move again changes nothing and makes no event.
  auto again = update({}, "2026-05-01T08:00:30Z", "in the hangar");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->events.empty());
  EXPECT_EQ(again->value, o);
  // "rescheduled" alone changes nothing either.
  auto bare = update("rescheduled");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->events.empty());
  EXPECT_EQ(bare->value.revision, o.revision);
}

TEST_F(OccurrenceUpdate, StatusFollowsWhetherThereIsAnOperation) {
  struct Case {
    const char* what;
    bool operation;
    std::optional<std::string> status, at;
    std::string expected;
  };
  const Case cases[] = {
      {"move", false, {}, "2026-07-14T18:00:00Z", "rescheduled"},
      {"move as rescheduled", false, "rescheduled", "2026-07-14T18:00:00Z", "rescheduled"},
      {"move with operation", true, {}, "2026-07-14T18:00:00Z", "materialized"},
      {"cancel", false, "cancelled", {}, "cancelled"},
      {"cancel with operation", true, "cancelled", {}, "cancelled"},
  };
  for (const auto& c : cases) {
    // Puts back the state before each case. Without it the second move to 18:00 would find the
    // occurrence already there. There is no WHERE, so the other date is overwritten too, which
    // does not matter as only the first is looked at.
    exec(path, "UPDATE sched_occurrences SET status = 'planned', operation_id = '', scheduled_at = "
               "'2026-07-14T17:30:00Z', ends_at = '2026-07-14T19:00:00Z'");
    if (c.operation) give_operation(first);
    auto done = update(c.status, c.at);
    ASSERT_TRUE(done) << c.what << ": " << done.error().text();
    // An operation outweighs the move: the status is "materialized" instead of "rescheduled". A
    // cancel wins in both cases, and the operation id stays.
    EXPECT_EQ(done->value.status, c.expected) << c.what;
    EXPECT_EQ(done->value.operation_id, c.operation ? "op_1" : "") << c.what;
  }
}

TEST_F(OccurrenceUpdate, CancelKeepsTimesAndIgnoresANewStart) {
  give_operation(first);
  // The start is valid, so it passes the checks, but a cancel does not use it.
  auto cancelled = update("cancelled", "2026-08-01T10:00:00Z");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->value.status, "cancelled");
  EXPECT_EQ(cancelled->value.scheduled_at, "2026-07-14T17:30:00Z");
  EXPECT_EQ(cancelled->value.ends_at, "2026-07-14T19:00:00Z");
  EXPECT_EQ(cancelled->value.operation_id, "op_1");
  // A cancelled occurrence with an operation that is moved is the operation's again.
  auto moved = update({}, "2026-07-14T18:00:00Z");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->value.status, "materialized");
}

TEST_F(OccurrenceUpdate, RestorePutsTheOccurrenceBackOnTheRule) {
  ASSERT_TRUE(update({}, "2026-07-15T08:00:00Z"));
  // Read after the move, so that the one revision added below is the restore's alone.
  const auto moved = stored(first);
  // The start sent along is ignored. The time is worked out again from the series for the
  // occurrence's local date: 19:30 in Berlin is 17:30 UTC.
  auto restored = update("planned", "2026-09-01T00:00:00Z");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->value.scheduled_at, "2026-07-14T17:30:00Z");
  EXPECT_EQ(restored->value.ends_at, "2026-07-14T19:00:00Z");
  EXPECT_EQ(restored->value.status, "planned");
  EXPECT_EQ(restored->value.revision, moved.revision + 1);

  // Planned again, it is the generation's: a new start time moves it.
  SeriesUpdateParams u;
  u.id = series.id;
  u.scope = "series";
  u.start_local = "2026-07-14T20:00";
  ASSERT_TRUE(store->update_series(u, "acc", kLater));
  EXPECT_EQ(stored(first).scheduled_at, "2026-07-14T18:00:00Z");

  // With an operation, restoring keeps it materialized.
  give_operation(first);
  ASSERT_TRUE(update({}, "2026-07-15T08:00:00Z"));
  auto back = update("planned");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value.status, "materialized");
  // The series now starts at 20:00, so the restore gives 18:00 UTC, not the time the occurrence
  // was created with.
  EXPECT_EQ(back->value.scheduled_at, "2026-07-14T18:00:00Z");
}

TEST_F(OccurrenceUpdate, RestoreNeedsAReadableRule) {
  ASSERT_TRUE(update("cancelled"));
  // A restore needs both the time zone and the start to work out the time. Each is broken in turn,
  // the zone being mended before the start is spoiled, so each failure has one cause.
  exec(path, "UPDATE sched_series SET tz = 'Nowhere/Else'");
  EXPECT_EQ(update("planned").error().kind, ScheduleError::Kind::not_found);
  exec(path, "UPDATE sched_series SET tz = 'Europe/Berlin', start_local = 'soon'");
  EXPECT_EQ(update("planned").error().kind, ScheduleError::Kind::not_found);
  // Neither failed restore changed the status on its way.
  EXPECT_EQ(stored(first).status, "cancelled");
}

}  // namespace
