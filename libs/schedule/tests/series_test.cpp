// The series lifecycle on a real schedule.db: what create stores and records,
// updates in place and split from a date, status changes, removal, and the
// regeneration of occurrences that every write runs and the periodic pass repeats.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "schedule/occurrences.hpp"
#include "schedule/rows.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Wednesdays at 19:30 in Berlin from 2026-03-04, 90 minutes, three dates.
SeriesCreateParams ops_night() {
  // No weekday is given, so the dates take the weekday of the start: 4, 11 and 18 March. Many
  // tests below spell out these three dates and the four events they cause, so a change here
  // changes their expected ids and event numbers.
  SeriesCreateParams p;
  p.name = "Ops Night";
  p.tz = "Europe/Berlin";
  p.freq = "weekly";
  p.start_local = "2026-03-04T19:30";
  p.duration_minutes = 90;
  p.count = 3;
  return p;
}

// Every day at 19:00 UTC from 2026-01-01 ("day 0"), without end.
SeriesCreateParams daily() {
  // Neither count nor until_local is set, so only the store's own window limits how many dates get
  // stored.
  SeriesCreateParams p;
  p.name = "Daily drill";
  p.tz = "UTC";
  p.freq = "daily";
  p.start_local = "2026-01-01T19:00";
  return p;
}

// At 10:00 the 19:00 start of the same day is still ahead, so day 0 is the first date of the
// window and not a passed one.
constexpr const char* kDay0 = "2026-01-01T10:00:00Z";
// January and February 2026 have 59 days, which makes 1 March day 59 and 12 March day 70.
constexpr const char* kDay70 = "2026-03-12T10:00:00Z";

// The name is looked up by the position of the active alternative in the op variant. The table
// must therefore list the alternatives in the variant's own order; a reordered or inserted
// alternative would give wrong names without a compile error.
std::string type_of(const ScheduleEvent& e) {
  static constexpr std::array<const char*, 11> names{
      "upsertAvailability", "removeAvailability", "upsertSeries",   "removeSeries",
      "upsertOccurrence",   "removeOccurrence",   "upsertBlackout", "removeBlackout",
      "upsertWaitlist",     "removeWaitlist",     "reminderDue"};
  return names[e.op.index()];
}

// "upsertOccurrence:<id>", "removeOccurrence:<id>", "upsertSeries:<id>" ...
std::vector<std::string> describe(const std::vector<ScheduleEvent>& events) {
  std::vector<std::string> out;
  // get_if yields null for every alternative but the active one, so at most one id is appended.
  // Operations without a branch here, such as a blackout, keep an empty id after the colon.
  for (const auto& e : events) {
    std::string what = type_of(e) + ":";
    if (const auto* s = std::get_if<schedule_op::UpsertSeries>(&e.op)) what += s->series.id;
    if (const auto* s = std::get_if<schedule_op::RemoveSeries>(&e.op)) what += s->id;
    if (const auto* o = std::get_if<schedule_op::UpsertOccurrence>(&e.op)) what += o->occurrence.id;
    if (const auto* o = std::get_if<schedule_op::RemoveOccurrence>(&e.op)) what += o->id;
    out.push_back(what);
  }
  return out;
}

// The helpers read through a connection of their own, so the tests compare what was committed to
// the file and not what the store returned. They throw on a failed read because the ASSERT macros
// need a function that returns void; the thrown text then shows up as the test's failure.
struct Series : StoreFixture {
  std::vector<Occurrence> occurrences(const std::string& series_id) {
    auto db = open_db(path);
    // Tests index into the result, so the order matters. Dates written as YYYY-MM-DD sort as text
    // in calendar order.
    auto rows = query_occurrences(db, "SELECT * FROM sched_occurrences WHERE series_id = ?1 ORDER BY local_date",
                                  series_id);
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }
  // An empty result means that there is no such row, while a failed read throws, so a test for
  // absence can't pass because of a database error.
  std::optional<Occurrence> occurrence(const std::string& id) {
    auto db = open_db(path);
    auto found = get_occurrence(db, id);
    if (!found) throw std::runtime_error(found.error().message);
    return *found;
  }
  std::optional<EventSeries> series(const std::string& id) {
    auto db = open_db(path);
    auto found = get_series(db, id);
    if (!found) throw std::runtime_error(found.error().message);
    return *found;
  }
  std::vector<std::string> dates(const std::string& series_id) {
    std::vector<std::string> out;
    for (const auto& o : occurrences(series_id)) out.push_back(o.local_date);
    return out;
  }
  // Sets an occurrence's status behind the store's back, as the sweep or a hand change would.
  void mark(const std::string& id, const std::string& status, const std::string& operation_id = "") {
    // Only these two columns are set, so revision and updated_at keep their values and a later
    // comparison can tell whether the store wrote the row. The default empty operation_id also
    // clears an earlier one.
    exec(path, "UPDATE sched_occurrences SET status = '" + status + "', operation_id = '" + operation_id +
                   "' WHERE id = '" + id + "'");
  }
  // For tests where the creation is only the setup: the actor is fixed to acc_lead, the events are
  // dropped and a refusal stops the test.
  EventSeries create(const SeriesCreateParams& p, const char* now = kNow) {
    auto made = store->create_series(p, "acc_lead", now);
    if (!made) throw std::runtime_error(made.error().text());
    return made->value;
  }
  std::uint64_t seq() { return *store->current_seq(); }
};

TEST_F(Series, CreateStoresTheSeriesAndItsOccurrencesAsNumberedEvents) {
  auto p = ops_night();
  // The padding shows that the stored name is trimmed, at the ends only: the inner space stays.
  p.name = "  Ops Night  ";
  auto made = store->create_series(p, "acc_lead", kNow);
  ASSERT_TRUE(made) << made.error().text();
  const EventSeries& s = made->value;
  EXPECT_TRUE(s.id.starts_with("ser_"));
  EXPECT_EQ(s.name, "Ops Night");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.created_by, "acc_lead");
  EXPECT_EQ(s.created_at, kNow);
  // The lookup returns an optional, which equals the value only when the row exists and each
  // compared field matches, so a missing series fails here too.
  EXPECT_EQ(series(s.id), s);

  // The series comes first and its occurrences follow in date order. An occurrence id is the
  // series id, an @ and the local date, so the same date in another series gets another id.
  EXPECT_EQ(describe(made->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "upsertOccurrence:" + s.id + "@2026-03-04",
                                      "upsertOccurrence:" + s.id + "@2026-03-11",
                                      "upsertOccurrence:" + s.id + "@2026-03-18"}));
  // The log was empty, so the numbers run from 1 to 4, and all events of one write share its time
  // and actor.
  for (std::size_t i = 0; i < made->events.size(); ++i) {
    EXPECT_EQ(made->events[i].seq, i + 1);
    EXPECT_EQ(made->events[i].at, kNow);
    EXPECT_EQ(made->events[i].actor_id, "acc_lead");
  }
  const auto stored = occurrences(s.id);
  ASSERT_EQ(stored.size(), 3u);
  // 19:30 in Berlin is 18:30 UTC before the clocks change on 29 March.
  EXPECT_EQ(stored[0].scheduled_at, "2026-03-04T18:30:00Z");
  // 18:30 UTC plus the 90 minutes of ops_night.
  EXPECT_EQ(stored[0].ends_at, "2026-03-04T20:00:00Z");
  EXPECT_EQ(stored[0].status, "planned");
  EXPECT_EQ(stored[0].revision, 1u);
  EXPECT_EQ(stored[0].updated_at, kNow);
  // Index 1 is the first occurrence, after the series at index 0. The event carries the row
  // exactly as stored, so a reader of events needs no second lookup.
  EXPECT_EQ(std::get<schedule_op::UpsertOccurrence>(made->events[1].op).occurrence, stored[0]);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_events"), std::vector<std::string>{"4"});
}

TEST_F(Series, CreateFillsDefaults) {
  SeriesCreateParams p = ops_night();
  // Empty text and zero stand for "not given" on create, and the store fills in its defaults.
  p.kind = p.freq = p.auto_join = "";
  p.duration_minutes = 0;
  p.horizon_days = 0;
  // Zero and negative intervals also become 1 on create. Only a value above the upper bound is
  // refused there, as the case with 53 in the next test shows.
  for (const std::int64_t interval : {0, 1, -3}) {
    p.interval = interval;
    auto s = create(p);
    EXPECT_EQ(s.interval, 1) << interval;
    EXPECT_EQ(s.kind, "operation");
    EXPECT_EQ(s.freq, "weekly");
    EXPECT_EQ(s.auto_join, "prompt");
    EXPECT_EQ(s.duration_minutes, 120);
    EXPECT_EQ(s.horizon_days, 14);
  }
}

TEST_F(Series, InvalidSeriesAreRefusedWithTheFirstMessageAndNothingWritten) {
  struct Case {
    void (*change)(SeriesCreateParams&);
    std::string message;
  };
  // The dash in the messages is written as its UTF-8 bytes. The literal is cut after \x93 because
  // a hex escape takes in all hex digits that follow, so \x9352 would be read as one oversized
  // character. The trailing space in "live " is not trimmed, unlike the spaces around a name.
  const Case cases[] = {
      {[](SeriesCreateParams& p) { p.name = "   "; }, "name is required"},
      {[](SeriesCreateParams& p) { p.interval = 53; }, "interval must be 1\xE2\x80\x93" "52"},
      {[](SeriesCreateParams& p) { p.by_monthday = -1; }, "byMonthday must be 0\xE2\x80\x93" "31"},
      {[](SeriesCreateParams& p) { p.count = -1; }, "counts must not be negative"},
      {[](SeriesCreateParams& p) { p.auto_start = "live "; }, "autoStart must be one of the operation auto-start modes"},
      {[](SeriesCreateParams& p) { p.tz = "Mars/Olympus"; }, "tz must be an IANA zone name (e.g. America/Chicago)"},
  };
  // Each case starts from valid parameters and breaks one field, so the message can only come from
  // that field.
  for (const auto& c : cases) {
    auto p = ops_night();
    c.change(p);
    auto made = store->create_series(p, "acc_lead", kNow);
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().kind, ScheduleError::Kind::invalid);
    EXPECT_EQ(made.error().message, c.message);
  }
  // A refused create also uses up no event number.
  EXPECT_EQ(seq(), 0u);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_series"), std::vector<std::string>{"0"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_occurrences"), std::vector<std::string>{"0"});
}

TEST_F(Series, UpdateRefusesScopesAndUnknownSeries) {
  const auto s = create(ops_night());
  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "weekly";
  EXPECT_EQ(store->update_series(u, "acc", kNow).error().message, "scope must be one of occurrence|future|series");
  // This is a known scope, yet this call does not handle it, so the message names the call to use
  // in place of the general list.
  u.scope = "occurrence";
  EXPECT_EQ(store->update_series(u, "acc", kNow).error().message,
            "use schedule.occurrence.update for a single occurrence");
  u.scope = "series";
  u.id = "ser_missing";
  EXPECT_EQ(store->update_series(u, "acc", kNow).error().kind, ScheduleError::Kind::not_found);
  // A patch that breaks the series is refused after the read; nothing changes.
  u.id = s.id;
  // An update does not turn 0 into a default as create does. The field is optional here, so
  // leaving it unset means "keep", and a given 0 is taken as a real value and refused.
  u.interval = 0;
  auto refused = store->update_series(u, "acc", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "interval must be 1\xE2\x80\x93" "52");
  EXPECT_EQ(series(s.id), s);
  // Still the four events of the create: none of the refused calls added one.
  EXPECT_EQ(seq(), 4u);
}

TEST_F(Series, UpdateOfTheWholeSeriesMovesOnlyPlannedOccurrences) {
  const auto s = create(ops_night());
  // Nothing about the dates changes: only the series is written.
  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "series";
  // Fields left unset keep their stored values. The occurrences worked out anew equal the stored
  // ones, so no event is written for them.
  u.description = "Bring coffee";
  auto described = store->update_series(u, "acc_b", "2026-03-02T08:00:00Z");
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(described->value.revision, 2u);
  EXPECT_EQ(described->value.updated_at, "2026-03-02T08:00:00Z");
  EXPECT_EQ(described->value.created_at, kNow);
  EXPECT_EQ(describe(described->events), std::vector<std::string>{"upsertSeries:" + s.id});
  EXPECT_EQ(described->events[0].seq, 5u);

  // Only 18 March is left as planned. The copy is taken after both marks, so comparing against it
  // later shows that the update kept the status and the operation id.
  mark(s.id + "@2026-03-04", "materialized", "op_1");
  mark(s.id + "@2026-03-11", "cancelled");
  const auto before = occurrences(s.id);
  // Clearing the parameters keeps the description of the first update from being sent again.
  u = {};
  u.id = s.id;
  u.scope = "series";
  u.duration_minutes = 60;
  auto longer = store->update_series(u, "acc_b", "2026-03-02T09:00:00Z");
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->value.revision, 3u);
  EXPECT_EQ(describe(longer->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "upsertOccurrence:" + s.id + "@2026-03-18"}));
  const auto after = occurrences(s.id);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // 18 March starts at 18:30 UTC, so 60 minutes end at 19:30. The row goes to revision 2 because
  // it is changed in place and not replaced.
  EXPECT_EQ(after[2].ends_at, "2026-03-18T19:30:00Z");
  EXPECT_EQ(after[2].revision, 2u);
  EXPECT_EQ(after[2].updated_at, "2026-03-02T09:00:00Z");
}

TEST_F(Series, FutureSplitSetsTheDayBeforeAcrossMonthAndYearEnds) {
  // The old series must end on the day before the split. The pairs cover a leap day, the same step
  // in a common year, and a step back into the previous year.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01", "2024-02-29"}, {"2025-03-01", "2025-02-28"}, {"2025-01-01", "2024-12-31"}};
  for (const auto& [from, until] : cases) {
    auto p = daily();
    // The start lies before every split date, so the old series keeps some dates and stays active.
    // A split on the start date itself would end it.
    p.start_local = "2023-06-01T19:00";
    const auto s = create(p);
    SeriesUpdateParams u;
    u.id = s.id;
    u.scope = "future";
    u.from_local_date = from;
    auto split = store->update_series(u, "acc", kNow);
    ASSERT_TRUE(split) << split.error().text();
    EXPECT_EQ(series(s.id)->until_local, until);
    EXPECT_EQ(series(s.id)->status, "active");
    // The new series begins on the split date and takes over the time of day from the old start,
    // since the update gives no start_local.
    EXPECT_EQ(split->value.start_local, std::string(from) + "T19:00");
  }
}

TEST_F(Series, FutureSplitHandsLaterDatesToANewActiveSeries) {
  auto p = ops_night();
  // The end has to come from until_local alone here, so that the test can follow how a split
  // shares it out between the two series.
  p.count = 0;
  p.until_local = "2026-04-01";  // five Wednesdays: 4, 11, 18, 25 March, 1 April
  const auto s = create(p);
  // Pausing first shows that the new series does not inherit the status: it starts active while
  // the old one stays paused.
  ASSERT_TRUE(store->set_series_status(s.id, "paused", "acc", kNow));
  mark(s.id + "@2026-03-18", "materialized", "op_18");
  mark(s.id + "@2026-03-25", "rescheduled");

  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "future";
  u.from_local_date = "2026-03-18";
  u.start_local = "2026-01-01T20:15";  // only the time of day carries over
  u.name = "Late Ops";
  auto split = store->update_series(u, "acc_b", "2026-03-02T00:00:00Z");
  ASSERT_TRUE(split) << split.error().text();
  const EventSeries& fresh = split->value;
  const auto old = series(s.id);

  EXPECT_NE(fresh.id, s.id);
  EXPECT_EQ(fresh.start_local, "2026-03-18T20:15");
  EXPECT_EQ(fresh.name, "Late Ops");
  EXPECT_EQ(fresh.status, "active");
  EXPECT_EQ(fresh.revision, 1u);
  // The new series takes over the original end, read before the old one was cut back to 17 March.
  EXPECT_EQ(fresh.until_local, "2026-04-01");
  // The creator is carried over even though acc_b made the split, while the creation time is that
  // of the split.
  EXPECT_EQ(fresh.created_by, "acc_lead");
  EXPECT_EQ(fresh.created_at, "2026-03-02T00:00:00Z");
  EXPECT_EQ(series(fresh.id), fresh);
  EXPECT_EQ(old->until_local, "2026-03-17");
  EXPECT_EQ(old->status, "paused");
  EXPECT_EQ(old->name, "Ops Night");
  // One step for the pause and one for the split.
  EXPECT_EQ(old->revision, s.revision + 2);

  // From the split date on, the old series held 18 and 25 March and 1 April. The first two are
  // handled, so only 1 April is removed. The new series still gets all three dates; its ids
  // differ, so its rows can stand beside the two that stay.
  EXPECT_EQ(describe(split->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "removeOccurrence:" + s.id + "@2026-04-01",
                                      "upsertSeries:" + fresh.id, "upsertOccurrence:" + fresh.id + "@2026-03-18",
                                      "upsertOccurrence:" + fresh.id + "@2026-03-25",
                                      "upsertOccurrence:" + fresh.id + "@2026-04-01"}));
  // Dates the old series already handed on stay with it under their old ids.
  EXPECT_EQ(dates(s.id), (std::vector<std::string>{"2026-03-04", "2026-03-11", "2026-03-18", "2026-03-25"}));
  EXPECT_EQ(occurrence(s.id + "@2026-03-18")->operation_id, "op_18");
  // 20:15 in Berlin is 19:15 UTC while winter time still holds.
  EXPECT_EQ(occurrence(fresh.id + "@2026-03-18")->scheduled_at, "2026-03-18T19:15:00Z");
}

TEST_F(Series, FutureSplitOnTheFirstDayEndsTheOldSeries) {
  const auto s = create(ops_night());
  mark(s.id + "@2026-03-11", "materialized", "op_11");
  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "future";
  // The day before the split is 3 March, earlier than the first date. The old series has no dates
  // left to produce, which is why it is ended and not just shortened.
  u.from_local_date = "2026-03-04";
  auto split = store->update_series(u, "acc", kNow);
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(series(s.id)->status, "ended");
  EXPECT_EQ(series(s.id)->until_local, "2026-03-03");
  // The planned rows of 4 and 18 March are gone; 11 March stays because an operation was made from
  // it.
  EXPECT_EQ(dates(s.id), std::vector<std::string>{"2026-03-11"});
  EXPECT_EQ(dates(split->value.id), (std::vector<std::string>{"2026-03-04", "2026-03-11", "2026-03-18"}));
}

TEST_F(Series, FailedSplitsLeaveEverythingAsItWas) {
  const auto s = create(ops_night());
  const auto before = occurrences(s.id);
  struct Case {
    const char* from;
    std::optional<std::int64_t> interval;
    std::string message;
  };
  // The first text lacks the zero before the month and fails on its form. The second gets past
  // that check and is refused for its range.
  const Case cases[] = {
      {"2026-3-18", std::nullopt, "fromLocalDate must be YYYY-MM-DD"},
      {"-9999-01-01", std::nullopt, "fromLocalDate out of range"},
      // The new series fails validation after the old one was already shortened.
      {"2026-03-11", 0, "interval must be 1\xE2\x80\x93" "52"},
  };
  for (const auto& c : cases) {
    SeriesUpdateParams u;
    u.id = s.id;
    u.scope = "future";
    u.from_local_date = c.from;
    u.interval = c.interval;
    auto split = store->update_series(u, "acc", kNow);
    ASSERT_FALSE(split) << c.from;
    EXPECT_EQ(split.error().message, c.message);
  }
  // The third case makes these checks matter: the shortening of the old series has to be undone
  // together with the refused new one, or the later dates would belong to no series.
  EXPECT_EQ(series(s.id), s);
  EXPECT_EQ(occurrences(s.id), before);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_series"), std::vector<std::string>{"1"});
  EXPECT_EQ(seq(), 4u);
}

TEST_F(Series, StatusDecidesWhetherPlannedOccurrencesExist) {
  const auto s = create(ops_night());
  // Status names are matched with their case, so "Paused" is unknown.
  EXPECT_EQ(store->set_series_status(s.id, "Paused", "acc", kNow).error().message,
            "status must be one of active|paused|ended");
  EXPECT_EQ(store->set_series_status("ser_missing", "paused", "acc", kNow).error().kind,
            ScheduleError::Kind::not_found);

  // Setting the status it already has is accepted but writes nothing: no event and no new
  // revision.
  auto same = store->set_series_status(s.id, "active", "acc", kNow);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->events.empty());
  EXPECT_EQ(same->value, s);

  auto paused = store->set_series_status(s.id, "paused", "acc", kNow);
  ASSERT_TRUE(paused);
  EXPECT_EQ(describe(paused->events), std::vector<std::string>{"upsertSeries:" + s.id});
  EXPECT_EQ(paused->value.revision, 2u);
  // Pausing leaves the planned rows in place; ending, further down, is what removes them.
  EXPECT_EQ(occurrences(s.id).size(), 3u);

  mark(s.id + "@2026-03-04", "cancelled");
  mark(s.id + "@2026-03-11", "materialized", "op_11");
  auto ended = store->set_series_status(s.id, "ended", "acc", kNow);
  ASSERT_TRUE(ended);
  EXPECT_EQ(describe(ended->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "removeOccurrence:" + s.id + "@2026-03-18"}));
  EXPECT_EQ(dates(s.id), (std::vector<std::string>{"2026-03-04", "2026-03-11"}));

  // At this time all three dates are still ahead, so 4 and 11 March are left alone because they
  // are handled, not because they have passed.
  auto active = store->set_series_status(s.id, "active", "acc", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(active);
  EXPECT_EQ(describe(active->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "upsertOccurrence:" + s.id + "@2026-03-18"}));
  // Ending had deleted this row, so it comes back under the same id as a new row at revision 1.
  EXPECT_EQ(occurrence(s.id + "@2026-03-18")->revision, 1u);
  EXPECT_EQ(occurrence(s.id + "@2026-03-04")->status, "cancelled");
  EXPECT_EQ(occurrence(s.id + "@2026-03-11")->status, "materialized");
}

// Ending a series, by its status or by a split on its first day, leaves no
// planned date, not even one that has already passed without an operation.
TEST_F(Series, AnEndedSeriesKeepsNoPlannedDateBeforeOrAfterNow) {
  constexpr const char* kDay3 = "2026-01-04T10:00:00Z";  // days 0 to 2 have passed
  const std::vector<std::string> ways = {"status", "split"};
  for (const auto& way : ways) {
    auto p = daily();
    // Six dates, 1 to 6 January. With the 2nd materialized and the 5th cancelled, the 1st, 3rd,
    // 4th and 6th remain planned.
    p.count = 6;
    const auto s = create(p, kDay0);
    ASSERT_TRUE(store->set_series_status(s.id, "paused", "acc", kDay0));
    mark(s.id + "@2026-01-02", "materialized", "op_2");
    mark(s.id + "@2026-01-05", "cancelled");

    std::vector<ScheduleEvent> events;
    if (way == "status") {
      auto ended = store->set_series_status(s.id, "ended", "acc", kDay3);
      ASSERT_TRUE(ended) << ended.error().text();
      events = ended->events;
    } else {
      SeriesUpdateParams u;
      u.id = s.id;
      u.scope = "future";
      // This is the start date of the series, so the split ends it just as the status change does.
      u.from_local_date = "2026-01-01";
      auto split = store->update_series(u, "acc", kDay3);
      ASSERT_TRUE(split) << split.error().text();
      events = split->events;
    }
    EXPECT_EQ(series(s.id)->status, "ended") << way;
    EXPECT_EQ(dates(s.id), (std::vector<std::string>{"2026-01-02", "2026-01-05"})) << way;
    std::vector<std::string> removed;
    // Filtering is needed because a split also reports the new series and its occurrences.
    for (const auto& what : describe(events))
      if (what.starts_with("removeOccurrence:")) removed.push_back(what);
    const std::string r = "removeOccurrence:" + s.id + "@";
    // The 1st and 3rd have passed, while the 4th starts at 19:00 and is still ahead at 10:00. Both
    // sorts go, in date order.
    EXPECT_EQ(removed, (std::vector<std::string>{r + "2026-01-01", r + "2026-01-03", r + "2026-01-04",
                                                 r + "2026-01-06"}))
        << way;
  }
}

TEST_F(Series, RemoveDeletesEverythingUnlessAnOperationWasMade) {
  const auto s = create(ops_night());
  // Neither a cancelled nor a rescheduled date blocks removal; only a materialized one does, as
  // the second series shows.
  mark(s.id + "@2026-03-04", "cancelled");
  mark(s.id + "@2026-03-11", "rescheduled");
  const auto kept = create(ops_night());
  mark(kept.id + "@2026-03-18", "materialized", "op_18");

  auto refused = store->remove_series(kept.id, "acc", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ScheduleError::Kind::conflict);
  EXPECT_EQ(refused.error().message, "series has materialized operations \xE2\x80\x94 end it instead of removing it");
  EXPECT_TRUE(series(kept.id));
  EXPECT_EQ(occurrences(kept.id).size(), 3u);

  auto removed = store->remove_series(s.id, "acc", kNow);
  ASSERT_TRUE(removed) << removed.error().text();
  // One event stands for the whole removal. The occurrences are deleted without events of their
  // own, so a reader that follows the events has to drop them along with the series.
  EXPECT_EQ(describe(*removed), std::vector<std::string>{"removeSeries:" + s.id});
  EXPECT_FALSE(series(s.id));
  EXPECT_TRUE(occurrences(s.id).empty());
  EXPECT_EQ(store->remove_series(s.id, "acc", kNow).error().kind, ScheduleError::Kind::not_found);
}

// The window of 60 dates follows the clock: a daily series written on day 0
// still has dates two months later, and the dates it has passed stay.
TEST_F(Series, RegenerationMovesTheWindowForwardAndKeepsPastDates) {
  const auto s = create(daily(), kDay0);
  auto first = dates(s.id);
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first.front(), "2026-01-01");
  // 31 days of January, 28 of February and 1 March make 60.
  EXPECT_EQ(first.back(), "2026-03-01");

  auto due = store->regenerate_due_series(kDay70);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_TRUE(due->failed.empty());
  ASSERT_EQ(due->events.size(), 60u);  // days 70 to 129
  // The periodic pass acts for no account, so the actor is empty. It also writes no series event,
  // because the series itself does not change.
  EXPECT_EQ(due->events.front().actor_id, "");
  EXPECT_EQ(describe(due->events).front(), "upsertOccurrence:" + s.id + "@2026-03-12");
  const auto day75 = occurrence(s.id + "@2026-03-17");
  ASSERT_TRUE(day75);
  EXPECT_EQ(day75->scheduled_at, "2026-03-17T19:00:00Z");
  EXPECT_EQ(day75->status, "planned");
  // Days 0 to 59 are still there, untouched; 60 to 69 were never in a window.
  const auto all = dates(s.id);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all[59], "2026-03-01");
  EXPECT_EQ(all[60], "2026-03-12");
  EXPECT_EQ(occurrence(s.id + "@2026-01-05")->updated_at, kDay0);

  // A change of time moves only the dates still ahead.
  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "series";
  u.start_local = "2026-01-01T18:00";
  auto moved = store->update_series(u, "acc", kDay70);
  ASSERT_TRUE(moved);
  // One event for the series and 60 for days 70 to 129. Day 70 is among them, since its start is
  // still ahead at 10:00.
  EXPECT_EQ(moved->events.size(), 61u);
  EXPECT_EQ(occurrence(s.id + "@2026-01-05")->scheduled_at, "2026-01-05T19:00:00Z");
  EXPECT_EQ(occurrence(s.id + "@2026-03-17")->scheduled_at, "2026-03-17T18:00:00Z");
}

TEST_F(Series, PeriodicRegenerationRunsHourlyPerSeriesAndSkipsEndedOnes) {
  auto p = daily();
  // A start at 10:30 lets day 70 pass between the calls at 10:00 and 11:00, which moves the window
  // by exactly one date.
  p.start_local = "2026-01-01T10:30";
  const auto s = create(p, kDay0);
  const auto ended = create(daily(), kDay0);
  ASSERT_TRUE(store->set_series_status(ended.id, "ended", "acc", kDay0));
  EXPECT_TRUE(dates(ended.id).empty());

  auto first = store->regenerate_due_series(kDay70);
  ASSERT_TRUE(first);
  // All 60 belong to the first series; the ended one adds none.
  EXPECT_EQ(first->events.size(), 60u);
  EXPECT_TRUE(dates(ended.id).empty());

  // 59 minutes on, day 70's 10:30 has passed and day 130 would enter the window,
  // but the series had its turn less than an hour ago.
  auto early = store->regenerate_due_series("2026-03-12T10:59:00Z");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->events.empty());
  EXPECT_FALSE(occurrence(s.id + "@2026-05-11"));

  auto hour = store->regenerate_due_series("2026-03-12T11:00:00Z");
  ASSERT_TRUE(hour);
  // Exactly one hour is enough to be due. The window now runs from day 71 to day 130; 59 of these
  // dates are stored and unchanged, so only day 130, 11 May, is written.
  EXPECT_EQ(describe(hour->events), std::vector<std::string>{"upsertOccurrence:" + s.id + "@2026-05-11"});
  // Day 70 started before now and stays as it was.
  EXPECT_EQ(occurrence(s.id + "@2026-03-12")->status, "planned");

  // Due again an hour later, but nothing has moved: nothing is written.
  auto unchanged = store->regenerate_due_series("2026-03-12T12:00:00Z");
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->events.empty());
  // A time that can't be parsed fails the whole call and is not reported as a failed series.
  EXPECT_EQ(store->regenerate_due_series("yesterday").error().kind, ScheduleError::Kind::invalid);
}

TEST_F(Series, RegenerationLeavesHandledDatesAloneEvenWhenTheyLeaveTheRule) {
  const auto s = create(ops_night());
  mark(s.id + "@2026-03-04", "materialized", "op_4");
  mark(s.id + "@2026-03-11", "cancelled");
  mark(s.id + "@2026-03-18", "rescheduled");
  const auto before = occurrences(s.id);
  // Every date leaves the rule: Thursdays from now on.
  SeriesUpdateParams u;
  u.id = s.id;
  u.scope = "series";
  // 4 is Thursday, and 5 March is the first one after the start.
  u.by_weekday = std::vector<std::int64_t>{4};
  auto moved = store->update_series(u, "acc", kNow);
  ASSERT_TRUE(moved) << moved.error().text();
  // There is no removeOccurrence event: the three Wednesdays no longer fit the rule, but they are
  // all handled. They don't use up the count either, so three Thursdays are added.
  EXPECT_EQ(describe(moved->events),
            (std::vector<std::string>{"upsertSeries:" + s.id, "upsertOccurrence:" + s.id + "@2026-03-05",
                                      "upsertOccurrence:" + s.id + "@2026-03-12",
                                      "upsertOccurrence:" + s.id + "@2026-03-19"}));
  auto after = occurrences(s.id);
  ASSERT_EQ(after.size(), 6u);
  // Sorted by date the rows are 4, 5, 11, 12, 18 and 19 March, which puts the old Wednesdays at 0,
  // 2 and 4.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[1]);
  EXPECT_EQ(after[4], before[2]);
}

// A regeneration that fails part way takes the whole write with it: no series,
// no occurrence, no event, and the next write numbers from where the log was.
TEST_F(Series, AFailedRegenerationRollsTheWriteBack) {
  // The trigger refuses the last of the three dates. RAISE(ABORT) undoes only the failing
  // statement and leaves an open transaction with its earlier changes, so the empty tables below
  // show that the store itself rolled back.
  exec(path,
       "CREATE TRIGGER refuse_day AFTER INSERT ON sched_occurrences WHEN NEW.local_date = '2026-03-18' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto made = store->create_series(ops_night(), "acc", kNow);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ScheduleError::Kind::sqlite);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_series"), std::vector<std::string>{"0"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_occurrences"), std::vector<std::string>{"0"});
  EXPECT_EQ(seq(), 0u);

  // The periodic pass reports the series it could not regenerate and tries it again next time.
  exec(path, "DROP TRIGGER refuse_day");
  const auto s = create(daily(), kDay0);
  // 17 March is the sixth date of the window that opens on day 70, so five dates come before the
  // failure.
  exec(path,
       "CREATE TRIGGER refuse_day AFTER INSERT ON sched_occurrences WHEN NEW.local_date = '2026-03-17' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store->regenerate_due_series(kDay70);
  // The call as a whole succeeds; the series that failed is listed in its result with its id.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->events.empty());
  ASSERT_EQ(failed->failed.size(), 1u);
  EXPECT_EQ(failed->failed[0].first, s.id);
  // This date comes before the refused one and is missing too, so a series is regenerated
  // completely or not at all.
  EXPECT_FALSE(occurrence(s.id + "@2026-03-12"));
  // The create's one series and 60 occurrences. The count starts from 1 even after the refused
  // create above.
  EXPECT_EQ(seq(), 61u);
  exec(path, "DROP TRIGGER refuse_day");
  // The same time as the failed pass: a failed turn does not count towards the hourly limit, or
  // nothing would be due here.
  auto retried = store->regenerate_due_series(kDay70);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->events.size(), 60u);
  // The rolled-back events left no gap in the numbering.
  EXPECT_EQ(retried->events.front().seq, 62u);
  EXPECT_TRUE(occurrence(s.id + "@2026-03-17"));
}

}  // namespace
