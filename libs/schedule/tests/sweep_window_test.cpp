// What the sweep reads: the planned starts it materialises at the edges of
// the horizon, whatever the form of their time text, and operations it
// follows wherever their occurrence lies in time; and the statement steps of
// a run stay with the occurrences it can act on, not with the whole table.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "operations/store.hpp"
#include "schedule/rows.hpp"
#include "schedule/sweep.hpp"
#include "support/sort_probe.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// A sweep's time with digits below 100 ns, so that the read's rounding to
// time keys shows at both ends of the horizon.
constexpr const char* kSweepAt = "2026-03-01T10:00:00.25000005Z";
constexpr const char* kSetUpAt = "2026-03-01T09:30:00Z";

// One active series with a horizon of 14 days whose own date lies far
// ahead, and the two stores of one process; occurrences are put in behind
// the store's back once the sweep's hourly regeneration has run, as an
// import or an older version would have left them.
struct SweepWorld {
  support::TempDir dir{"qv-sweep-window"};
  std::shared_ptr<ScheduleStore> store;
  std::shared_ptr<operations::OpsStore> ops;
  SweepState state;
  EventSeries series;
  EventSeries paused;

  SweepWorld() {
    auto s = ScheduleStore::open(dir / "schedule.db");
    if (!s) throw std::runtime_error(s.error().text());
    store = *s;
    ops = open_quiet_ops(dir / "operations.db");
    series = make_series("Window drill", "active");
    paused = make_series("Paused drill", "paused");
    run(kSetUpAt);  // the regeneration of this hour
  }

  EventSeries make_series(const std::string& name, const std::string& status, std::int64_t capacity = 0) {
    SeriesCreateParams p;
    p.name = name;
    p.tz = "UTC";
    p.freq = "once";
    p.start_local = "2027-06-01T12:00";
    p.horizon_days = 14;
    p.capacity = capacity;
    auto made = store->create_series(p, "acct_lead", kSetUpAt);
    if (!made) throw std::runtime_error(made.error().text());
    if (status != "active" && !store->set_series_status(made->value.id, status, "acct_lead", kSetUpAt))
      throw std::runtime_error("series status");
    return made->value;
  }

  SweepOutcome run(const char* now) {
    SweepOptions o;
    o.log = [](const std::string&) {};
    return sweep(state, *store, *ops, now, o);
  }

  std::string operation(const std::string& scheduled_at) {
    operations::OperationCreateParams p;
    p.name = "Linked";
    p.scheduled_at = scheduled_at;
    auto made = ops->create_operation(p, "acct_lead", kSetUpAt);
    if (!made) throw std::runtime_error(made.error().text());
    if (!ops->set_operation_status(made->value.id, "published", "", kSetUpAt, "scheduled"))
      throw std::runtime_error("publish");
    return made->value.id;
  }

  struct Row {
    Row(std::string id_, std::string series_, std::string at_, std::string status_ = "planned",
        std::string operation_ = "")
        : id(std::move(id_)),
          series_id(std::move(series_)),
          scheduled_at(std::move(at_)),
          status(std::move(status_)),
          operation_id(std::move(operation_)) {}
    std::string id;
    std::string series_id;
    std::string scheduled_at;
    std::string status;
    std::string operation_id;
  };
  void put(const std::vector<Row>& rows) {
    auto db = sql::Connection::open(dir / "schedule.db");
    if (!db || !db->exec("BEGIN")) throw std::runtime_error("begin");
    for (const auto& r : rows) {
      Occurrence o;
      o.id = r.id;
      o.series_id = r.series_id;
      o.local_date = "2026-03-08";
      o.scheduled_at = r.scheduled_at;
      o.ends_at = r.scheduled_at;
      o.status = r.status;
      o.operation_id = r.operation_id;
      o.updated_at = kSetUpAt;
      if (!put_occurrence(*db, o)) throw std::runtime_error("occurrence " + r.id);
    }
    if (!db->exec("COMMIT")) throw std::runtime_error("commit");
    // A schedule write: the next run is a full pass, not a quiet second.
    BlackoutParams b;
    b.name = "Nudge";
    b.starts_at = "2027-01-01T00:00:00Z";
    b.ends_at = "2027-01-02T00:00:00Z";
    if (!store->upsert_blackout(b, "acct_lead", kSetUpAt)) throw std::runtime_error("blackout");
  }

  std::string status_of(const std::string& id) {
    const auto found = column(dir / "schedule.db", "SELECT status FROM sched_occurrences WHERE id = '" + id + "'");
    return found.empty() ? "gone" : found.front();
  }
};

// --- pass A at the edges of the horizon ------------------------------------------

struct EdgeCase {
  const char* why;
  const char* scheduled_at;
  bool materialised;
};

class SweepHorizonEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SweepHorizonEdge, MaterialisesExactlyTheParsedStartsFromNowToTheHorizonEnd) {
  const auto& c = GetParam();
  SweepWorld w;
  w.put({{"occ_case", w.series.id, c.scheduled_at}});
  const auto out = w.run(kSweepAt);
  EXPECT_EQ(out.materialized, c.materialised ? 1u : 0u) << c.why;
  EXPECT_EQ(w.status_of("occ_case"), c.materialised ? "materialized" : "planned") << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepHorizonEdge,
    ::testing::Values(
        EdgeCase{"the sweep's own instant", "2026-03-01T10:00:00.25000005Z", true},
        EdgeCase{"40 ns before it, in the same 100 ns", "2026-03-01T10:00:00.25000001Z", false},
        EdgeCase{"40 ns after it, in the same 100 ns", "2026-03-01T10:00:00.25000009Z", true},
        EdgeCase{"a second before it", "2026-03-01T09:59:59.25000005Z", false},
        EdgeCase{"the sweep's instant in another offset", "2026-03-01T11:00:00.25000005+01:00", true},
        EdgeCase{"the horizon end", "2026-03-15T10:00:00.25000005Z", true},
        EdgeCase{"40 ns past the end, in the same 100 ns", "2026-03-15T10:00:00.25000009Z", false},
        EdgeCase{"100 ns past the end", "2026-03-15T10:00:00.2500001Z", false},
        EdgeCase{"the end in a western offset", "2026-03-15T09:00:00.25000005-01:00", true},
        EdgeCase{"a second past the end in an eastern offset", "2026-03-15T12:00:01.25000005+02:00", false},
        EdgeCase{"inside, no fraction", "2026-03-08T12:00:00Z", true},
        EdgeCase{"inside, twelve fraction digits", "2026-03-08T12:00:00.123456789123Z", true},
        EdgeCase{"inside, lower-case separators", "2026-03-08t12:00:00z", true},
        EdgeCase{"inside, a blank for the T: no start", "2026-03-08 12:00:00Z", false},
        EdgeCase{"inside, second 60: no start", "2026-03-08T12:00:60Z", false},
        EdgeCase{"inside, whole milliseconds: no start", "1772971200000", false},
        EdgeCase{"no time at all", "not a time", false},
        EdgeCase{"empty", "", false}));

// --- passes B and D wherever the occurrence lies --------------------------------------

TEST(SweepLinked, FollowsOperationsWhoseOccurrenceLiesFarOutsideTheHorizon) {
  SweepWorld w;
  // Moved a year on: the operation follows it there.
  const std::string moved = w.operation("2026-03-05T20:00:00Z");
  // Cancelled a year back: the operation is cancelled all the same.
  const std::string cancelled = w.operation("2025-03-05T20:00:00Z");
  // The same text as its operation's: nothing to do.
  const std::string kept = w.operation("2028-01-01T00:00:00Z");
  w.put({{"occ_moved", w.series.id, "2027-03-05T20:00:00.5Z", "materialized", moved},
         {"occ_cancelled", w.series.id, "2025-03-05T20:00:00Z", "cancelled", cancelled},
         {"occ_kept", w.series.id, "2028-01-01T00:00:00Z", "materialized", kept}});
  const auto out = w.run(kSweepAt);
  EXPECT_EQ(out.operations_synced, 2u);
  auto picture = w.ops->snapshot();
  ASSERT_TRUE(picture);
  for (const auto& op : picture->operations) {
    if (op.id == moved) EXPECT_EQ(op.scheduled_at, "2027-03-05T20:00:00.5Z");
    if (op.id == cancelled) EXPECT_EQ(op.status, "cancelled");
    if (op.id == kept) EXPECT_EQ(op.status, "published");
  }
}

// The operations store decides whether an operation that is over still takes
// a seat: the sweep asks it as for any other.
class SweepWaiting : public ::testing::TestWithParam<const char*> {};

TEST_P(SweepWaiting, PromotesFromTheWaitingListOfAnOperationStartingBeyondTheHorizon) {
  SweepWorld w;
  const auto seated = w.make_series("Seated", "active", 1);
  w.run("2026-03-01T09:30:01Z");  // its regeneration
  const std::string op = w.operation("2026-09-01T20:00:00Z");
  if (std::string(GetParam()) != "published")
    ASSERT_TRUE(w.ops->set_operation_status(op, GetParam(), "acct_lead", kSetUpAt, "test"));
  ASSERT_TRUE(w.store->join_waitlist(op, "acct_wait", kSetUpAt));
  w.put({{"occ_far", seated.id, "2026-09-01T20:00:00Z", "materialized", op}});
  EXPECT_EQ(w.run(kSweepAt).promoted, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepWaiting, ::testing::Values("published", "cancelled"));

// --- what a run reads ---------------------------------------------------------------

// Steps of the statements on the occurrences in one full pass that
// materialises `inside` planned starts and follows one moved operation,
// beside `outside` occurrences it has nothing to do with.
struct SweepCost : support::Probed, ::testing::Test {
  std::int64_t full_pass(int inside, int outside) {
    SweepWorld w;
    const std::string moved = w.operation("2026-03-05T20:00:00Z");
    std::vector<SweepWorld::Row> rows;
    for (int i = 0; i < inside; ++i)
      rows.push_back({"occ_in_" + std::to_string(i), w.series.id, "2026-03-0" + std::to_string(2 + i % 7) + "T12:00:00Z"});
    rows.push_back({"occ_moved", w.series.id, "2026-03-05T21:00:00Z", "materialized", moved});
    for (int i = 0; i < outside; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0: rows.push_back({"occ_past_" + n, w.series.id, "2025-0" + std::to_string(1 + i % 9) + "-10T12:00:00Z"}); break;
        case 1: rows.push_back({"occ_later_" + n, w.series.id, "2027-0" + std::to_string(1 + i % 9) + "-10T12:00:00.5Z"}); break;
        case 2: rows.push_back({"occ_paused_" + n, w.paused.id, "2026-03-08T12:00:00Z"}); break;
        case 3:
          rows.push_back({"occ_done_" + n, w.series.id, "2025-06-10T12:00:00Z", "materialized", "op_gone_" + n});
          break;
        default: rows.push_back({"occ_off_" + n, w.series.id, "2026-03-08T12:00:00Z", "cancelled"}); break;
      }
    }
    w.put(rows);
    probe.clear();
    const auto out = w.run(kSweepAt);
    EXPECT_EQ(out.materialized, static_cast<std::uint64_t>(inside));
    EXPECT_EQ(out.operations_synced, 1u);
    return probe.steps_of("sched_occurrences");
  }
};

TEST_F(SweepCost, AFullPassReadsItsWindowAndTheOperationsUnderWayNotTheWholeSchedule) {
  const auto few = full_pass(5, 0);
  ASSERT_GT(few, 0);
  const auto beside_many = full_pass(5, 20'000);
  EXPECT_LT(beside_many, 2 * few) << "steps beside 20,000 occurrences out of reach; " << few << " alone";
}

}  // namespace
