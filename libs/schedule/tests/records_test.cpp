// The records' rows and JSON forms, the upserts' kept columns and the
// parameter records.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>

#include "common/sqlite_row.hpp"
#include "fixture.hpp"
#include "schedule/params.hpp"
#include "schedule/rows.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Checks how the schedule's records pass to and from table rows and JSON text. Most tests start
// from this one filled-in series, change a few fields and compare the result, so a field lost on
// the way shows up. The row tests write through the put functions and then read back, or look at
// the raw columns with SQL, sometimes after damaging them. The JSON and parameter tests need no
// database.
EventSeries sample_series() {
  EventSeries s;
  s.id = "ser_1";
  s.name = "Friday ops";
  s.start_local = "2026-03-06T19:00";
  s.by_weekday = {5};
  s.exdates = {"2026-03-13"};
  s.reminder_minutes = {60, 15};
  s.created_by = "acc_a";
  s.created_at = "2026-03-01T10:00:00Z";
  s.updated_at = s.created_at;
  s.revision = 1;
  return s;
}

// The base is built first, so the store has already opened the file when this second connection is
// made.
struct RowsTest : StoreFixture {
  sql::Connection db = open_db(path);
};

TEST_F(RowsTest, SeriesRoundTripsAndEmptyListsAreStoredAsEmptyArrays) {
  EventSeries s = sample_series();
  ASSERT_EQ(put_series(db, s).value(), 1);
  // Compares the whole record, so a column missing from either the write or the read fails here.
  EXPECT_EQ(get_series(db, "ser_1").value(), s);

  s.id = "ser_2";
  s.by_weekday.clear();
  s.exdates.clear();
  s.reminder_minutes.clear();
  ASSERT_TRUE(put_series(db, s));
  // Joining with || gives NULL if any part is NULL, so "[][][]" shows that each of the three lists
  // is stored as the text "[]".
  EXPECT_EQ(column(path, "SELECT by_weekday || exdates || reminder_minutes FROM sched_series WHERE id = 'ser_2'"),
            std::vector<std::string>{"[][][]"});
  EXPECT_EQ(column(path, "SELECT by_weekday || exdates FROM sched_series WHERE id = 'ser_1'"),
            std::vector<std::string>{"[5][\"2026-03-13\"]"});
  // A missing row is a successful read with an empty optional, not an error.
  EXPECT_FALSE(get_series(db, "ser_missing").value().has_value());
}

TEST_F(RowsTest, DamagedSeriesColumnsReadAsTheirZeroValues) {
  ASSERT_TRUE(put_series(db, sample_series()));
  struct Case {
    const char* set;
    std::vector<std::int64_t> by_weekday;
    std::uint64_t revision;
  };
  // One bad element empties the whole list: '[1,"2"]' reads as no weekdays, not as {1}. The
  // twenty-digit number is beyond 64 bits and is not clamped. Spaces around and inside a list do
  // no harm. A revision of -3 reads as 0 and does not wrap to a huge unsigned number.
  const Case cases[] = {
      {"by_weekday = 'monday'", {}, 1},
      {"by_weekday = '[1,\"2\"]'", {}, 1},
      {"by_weekday = '[1,2] x'", {}, 1},
      {"by_weekday = '[1.5]'", {}, 1},
      {"by_weekday = '[99999999999999999999]'", {}, 1},
      {"by_weekday = ' [1, 2] '", {1, 2}, 1},
      {"revision = -3", {5}, 0},
      {"revision = 'x'", {5}, 0},
  };
  for (const auto& c : cases) {
    // Writing the sample again undoes the damage of the case before, as the upsert replaces both
    // the weekdays and the revision.
    ASSERT_TRUE(put_series(db, sample_series()));
    ASSERT_TRUE(db.exec(std::string("UPDATE sched_series SET ") + c.set));
    auto read = get_series(db, "ser_1").value();
    ASSERT_TRUE(read) << c.set;
    EXPECT_EQ(read->by_weekday, c.by_weekday) << c.set;
    EXPECT_EQ(read->revision, c.revision) << c.set;
    // The damage stays in its own column: the rest of the row still reads normally.
    EXPECT_EQ(read->name, "Friday ops") << c.set;
    EXPECT_EQ(read->reminder_minutes, (std::vector<std::int64_t>{60, 15})) << c.set;
  }
}

TEST_F(RowsTest, ColumnsAreFoundByNameAndMissingOnesReadEmpty) {
  ASSERT_TRUE(put_series(db, sample_series()));
  // The columns come in another order than the record's fields, and one is a computed value known
  // only by its alias. Reading by position would put the revision into the wrong field.
  auto read = sql::first_row<EventSeries>(db, "SELECT revision, name AS name, 7 AS count, NULL AS tz FROM sched_series",
                                          {}, &EventSeries::from_row);
  ASSERT_TRUE(read && *read);
  const EventSeries& s = **read;
  EXPECT_EQ(s.name, "Friday ops");
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.tz, "");          // NULL
  EXPECT_EQ(s.id, "");          // missing
  EXPECT_EQ(s.kind, "");        // missing: not the record's default
  EXPECT_EQ(s.interval, 0);     // missing
  EXPECT_TRUE(s.exdates.empty());
}

TEST_F(RowsTest, UpsertsKeepTheirCreationColumns) {
  EventSeries first = sample_series();
  ASSERT_TRUE(put_series(db, first));
  EventSeries second = sample_series();
  second.name = "Renamed";
  second.created_by = "acc_b";
  second.created_at = "2026-03-02T00:00:00Z";
  second.revision = 2;
  // The same id again turns the insert into an update, which takes the new name and revision but
  // leaves who created the series and when.
  ASSERT_TRUE(put_series(db, second));
  auto s = get_series(db, "ser_1").value().value();
  EXPECT_EQ(s.name, "Renamed");
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.created_by, "acc_a");
  EXPECT_EQ(s.created_at, "2026-03-01T10:00:00Z");

  // The fields are filled by position, in the order of the record's declaration. A field added in
  // the middle would shift the values after it.
  Occurrence o{"ser_1@2026-03-06", "ser_1", "2026-03-06", "2026-03-06T18:00:00Z", "2026-03-06T20:00:00Z",
               "planned", "", "", kNow, 1};
  ASSERT_TRUE(put_occurrence(db, o));
  Occurrence moved = o;
  // Series and local date are fixed at creation, just as they are part of the id. The upsert drops
  // these two changes without an error and still takes the new status.
  moved.series_id = "ser_2";
  moved.local_date = "2026-04-01";
  moved.status = "cancelled";
  ASSERT_TRUE(put_occurrence(db, moved));
  auto stored = get_occurrence(db, o.id).value().value();
  EXPECT_EQ(stored.series_id, "ser_1");
  EXPECT_EQ(stored.local_date, "2026-03-06");
  EXPECT_EQ(stored.status, "cancelled");

  ReminderRecord r{"rem_1", "op_1", "reminder", 15, "2026-03-06T17:45:00Z", kNow};
  EXPECT_EQ(put_reminder(db, r).value(), 1);
  // Putting a reminder again is no upsert: it reports 0 rows, and the first row keeps its kind.
  // The count is how a caller can tell a new reminder from one already there.
  r.kind = "staffingRisk";
  EXPECT_EQ(put_reminder(db, r).value(), 0);
  EXPECT_EQ(column(path, "SELECT kind FROM sched_reminders"), std::vector<std::string>{"reminder"});

  WaitlistEntry a{"wl_1", "op_1", "acc_a", "waiting", 1, kNow, kNow, 1};
  ASSERT_TRUE(put_waitlist(db, a));
  WaitlistEntry twin = a;
  // Only the id differs, so the refusal comes from a uniqueness rule on other columns. Here a
  // duplicate is an error, unlike the reminder's quiet 0.
  twin.id = "wl_2";
  auto dup = put_waitlist(db, twin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, sql::rc::constraint);
}

TEST(Records, OccurrenceJsonHasItsTenKeysInOrder) {
  // "a" and "b" stand where times belong: the writer passes texts on unchecked. Empty strings are
  // written too, not left out.
  const Occurrence o{"ser_1@2026-03-06", "ser_1", "2026-03-06", "a", "b", "planned", "", "", kNow, 3};
  EXPECT_EQ(wire::write_text(o),
            R"({"id":"ser_1@2026-03-06","seriesId":"ser_1","localDate":"2026-03-06","scheduledAt":"a",)"
            R"("endsAt":"b","status":"planned","operationId":"","note":"","updatedAt":"2026-03-01T10:00:00Z",)"
            R"("revision":3})");
}

TEST(Records, ApplyUpdateChangesOnlyTheFieldsGiven) {
  EventSeries s = sample_series();
  // The update gives no status, so this value has to survive it.
  s.status = "paused";
  SeriesUpdateParams u;
  // An update's id selects the series and must not be copied into it.
  u.id = "ser_other";
  u.name = "  Saturday ops \n";
  u.description = "  kept as sent ";
  // An empty list that is given clears the weekdays; one left out would keep {5}. The name is
  // trimmed at both ends, while the description keeps its spaces.
  u.by_weekday = std::vector<std::int64_t>{};
  u.capacity = 12;
  EventSeries expected = s;
  expected.name = "Saturday ops";
  expected.description = "  kept as sent ";
  expected.by_weekday.clear();
  expected.capacity = 12;
  s.apply_update(u);
  EXPECT_EQ(s, expected);
}

TEST(Params, ReadBothFormsWithTheirDefaults) {
  // Parameters may come as an array by position or as an object by key. Positions left off the end
  // take their defaults, so an empty array is valid.
  auto create = wire::read_text<SeriesCreateParams>("[]");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->interval, 0);
  EXPECT_TRUE(create->by_weekday.empty());

  // Null and a missing key both read as not given. An empty list or empty string counts as given,
  // which is how an update can clear a field.
  auto update = wire::read_text<SeriesUpdateParams>(R"({"id":"ser_1","name":null,"exdates":[],"kind":""})");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->name);
  EXPECT_EQ(update->exdates, std::vector<std::string>{});
  EXPECT_EQ(update->kind, std::string());
  EXPECT_FALSE(update->tz);

  // The array form takes null for an optional field too, and the next position is still read as
  // the name.
  auto blackout = wire::read_text<BlackoutParams>(R"([null, "Maintenance"])");
  ASSERT_TRUE(blackout);
  EXPECT_FALSE(blackout->id);
  EXPECT_EQ(blackout->name, "Maintenance");

  auto occurrence = wire::read_text<OccurrenceParams>(R"({"id":"x","status":null})");
  ASSERT_TRUE(occurrence);
  EXPECT_FALSE(occurrence->status);

  // Null is refused at these two positions, though the blackout's id above takes it, and the
  // history parameters refuse a negative number.
  const char* failing[] = {R"([null])", R"(["a",null])", R"([-1])"};
  EXPECT_FALSE(wire::read_text<SeriesCreateParams>(failing[0]));
  EXPECT_FALSE(wire::read_text<SeriesUpdateParams>(failing[1]));
  EXPECT_FALSE(wire::read_text<HistoryParams>(failing[2]));
  EXPECT_FALSE(wire::read_text<HistoryParams>("[5, 6]"));
  EXPECT_FALSE(wire::read_text<AvailabilityParams>(R"([null, "window", 1.0])"));
  EXPECT_FALSE(wire::read_text<SeriesCreateParams>("[\"\",\"\",\"\",\"\",\"\",1.5]"));
  // A key the record does not know is skipped and does not fail the read.
  auto op = wire::read_text<OperationParams>(R"({"operationId":"op_1","extra":1})");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->operation_id, "op_1");
}

}  // namespace
