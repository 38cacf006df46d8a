// The staffing report read from the store: byte for byte the report over the
// whole full snapshot for any operation, however many occurrences belong to
// no operation in play, and statement steps on the occurrences that follow
// the operations in play, not the whole table. Every operation not over is
// in play, whatever its status.

#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "schedule/rows.hpp"
#include "schedule/staffing.hpp"
#include "support/awkward_rows.hpp"
#include "support/sort_probe.hpp"
#include "wire/entry.hpp"

namespace staffing_read_test {

using namespace schedule;
using namespace schedule_test;

using support::kAwkwardTexts;
using support::kAwkwardTimes;

operations::Participation joined(const char* op, const char* account, const char* rsvp) {
  return {.operation_id = op, .account_id = account, .rsvp = rsvp};
}

operations::EventAsset committed(const char* id, const char* op, const char* owned, const char* label) {
  return {.id = id, .operation_id = op, .owned_asset_id = owned, .label = label};
}

// "op_main" starts on Sunday 2099-03-01 at 10:00 UTC. "op_clash" (live)
// shares a member and an owned asset with it, "op_near" (draft) only the
// time; "op_done" is over though its occurrence runs across op_main's start,
// "op_off" is cancelled and "op_bare" has no occurrence at all.
operations::OpsSnapshot picture() {
  operations::OpsSnapshot ops;
  ops.operations = {picture_operation("op_done", "2099-03-01T08:00:00Z", "completed"),
                    picture_operation("op_main", "2099-03-01T10:00:00Z"),
                    picture_operation("op_clash", "2099-03-01T10:30:00.5Z", "live"),
                    picture_operation("op_near", "2099-03-01T09:30:05.05-00:30", "draft"),
                    picture_operation("op_off", "2099-03-01T10:00:05.1Z", "cancelled"),
                    picture_operation("op_bare", "2099-03-01T10:30:00Z")};
  ops.participations = {joined("op_main", "acc_a", "yes"),   joined("op_main", "acc_b", "maybe"),
                        joined("op_main", "acc_c", "no"),    joined("op_main", "acc_d", ""),
                        joined("op_main", "acc_e", "yes"),   joined("op_clash", "acc_a", "maybe"),
                        joined("op_clash", "acc_e", "yes"),  joined("op_done", "acc_a", "yes"),
                        joined("op_bare", "acc_b", "yes"),   joined("op_off", "acc_d", "yes")};
  ops.event_assets = {committed("ea_1", "op_main", "own_ship", "Main's ship"),
                      committed("ea_2", "op_clash", "own_ship", "Clash's ship"),
                      committed("ea_3", "op_near", "", "Loose")};
  return ops;
}

const std::vector<std::string> kMembers = {"acc_a", "acc_b", "acc_c", "acc_d", "acc_e", "acc_none"};

std::string text_of(const StaffingReport& r) { return wire::to_text(wire::reply_with(r)); }

struct StaffingRead : support::Probed, StoreFixture {
  // The operations' occurrences (two of op_main on one instant in two texts:
  // the one first in listing order gives its length), their series, the
  // blackouts, the waiting list, and rules of every privacy.
  void seed_world() {
    auto db = open_db(path);
    ASSERT_TRUE(db.exec("BEGIN"));
    EventSeries main;
    main.id = "ser_main";
    main.name = "Main";
    main.capacity = 6;
    main.min_participants = 4;
    ASSERT_TRUE(put_series(db, main));
    EventSeries other = main;
    other.id = "ser_other";
    other.capacity = 2;
    ASSERT_TRUE(put_series(db, other));
    struct Linked {
      const char* id;
      const char* series;
      const char* op;
      const char* at;
      const char* ends;
    };
    const Linked linked[] = {{"occ_main_b", "ser_other", "op_main", "2099-03-01T10:00:00Z", "2099-03-01T13:00:00Z"},
                             {"occ_main_a", "ser_main", "op_main", "2099-03-01T11:00:00+01:00",
                              "2099-03-01T11:00:00.25Z"},
                             {"occ_clash", "ser_other", "op_clash", "2099-03-01T10:30:00.5Z", "2099-03-01T10:45:00Z"},
                             {"occ_near", "ser_other", "op_near", "2099-03-01T09:30:05.05-00:30", ""},
                             {"occ_done", "ser_main", "op_done", "2099-03-01T08:00:00Z", "2099-03-01T12:00:00Z"},
                             {"occ_off", "ser_main", "op_off", "not a time", "2099-03-01T10:30:00Z"}};
    for (const auto& l : linked)
      ASSERT_TRUE(put_occurrence(db, Occurrence{l.id, l.series, "2099-03-01", l.at, l.ends, "materialized", l.op,
                                                "", kNow, 1}));
    for (std::size_t i = 0; i < std::size(kAwkwardTimes); ++i) {
      const std::string n = std::to_string(i);
      const std::string at = kAwkwardTimes[i];
      const std::string text = kAwkwardTexts[i % std::size(kAwkwardTexts)];
      ASSERT_TRUE(put_blackout(db, Blackout{"blk_" + n, text, at, i % 2 ? "" : "2099-03-01T10:30:00Z", text, "acc",
                                            kNow, kNow, 1}));
    }
    const WaitlistEntry waits[] = {{"wl_1", "op_main", "acc_f", "waiting", 1, kNow, kNow, 1},
                                   {"wl_2", "op_main", "acc_g", "waiting", 2, kNow, kNow, 1},
                                   {"wl_3", "op_main", "acc_h", "promoted", 3, kNow, kNow, 1},
                                   {"wl_4", "op_clash", "acc_f", "waiting", 1, kNow, kNow, 1}};
    for (const auto& w : waits) ASSERT_TRUE(put_waitlist(db, w));
    // acc_a's private absence across the start: only every member's rules
    // count it. acc_e's has no end, as an older version could leave it.
    const AvailabilityRule rules[] = {
        {"avl_1", "acc_a", "absence", 0, 0, 0, "UTC", "2099-03-01T09:00:00Z", "2099-03-01T10:00:00.5Z",
         "caf\xC3\xA9 \"away\"", "private", kNow, kNow, 1},
        {"avl_2", "acc_b", "window", 7, 540, 720, "UTC", "", "", "", "org", kNow, kNow, 1},
        {"avl_3", "acc_d", "window", 7, 600, 700, "Europe/Berlin", "", "", "line\nbreak", "private", kNow, kNow, 1},
        {"avl_4", "acc_e", "absence", 0, 0, 0, "UTC", "2099-03-01T11:00:00+01:00", "", "open-ended", "org", kNow,
         kNow, 1},
    };
    for (const auto& rule : rules) ASSERT_TRUE(put_availability(db, rule));
    ASSERT_TRUE(db.exec("COMMIT"));
  }

  // Occurrences `from` .. `from + count - 1` of no operation in play: of none,
  // of operations the picture does not hold, and of the cancelled op_off.
  void add_unrelated(int from, int count) {
    auto db = open_db(path);
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int i = from; i < from + count; ++i) {
      const std::string n = std::to_string(i);
      const std::string at = kAwkwardTimes[i % std::size(kAwkwardTimes)];
      const std::string op = i % 3 == 0 ? "" : i % 3 == 1 ? "op_gone_" + n : "op_off";
      ASSERT_TRUE(put_occurrence(db, Occurrence{"occ_other_" + n, i % 2 ? "ser_main" : "ser_gone", "2099-03-01", at,
                                                kAwkwardTimes[(i + 4) % std::size(kAwkwardTimes)],
                                                op.empty() ? "planned" : "materialized", op,
                                                kAwkwardTexts[i % std::size(kAwkwardTexts)], at, 1}));
    }
    ASSERT_TRUE(db.exec("COMMIT"));
  }

  StaffingReport today(const operations::OpsSnapshot& ops, const std::string& target) {
    return staffing_report(store->full_snapshot(kNow).value(), ops, target, kMembers, kNow);
  }
  StaffingReport read(const operations::OpsSnapshot& ops, const std::string& target) {
    return read_staffing_report(*store, ops, target, kMembers, "acc_b", kNow).value();
  }
};

TEST_F(StaffingRead, IsTheWholeFullSnapshotsReportForEveryOperation) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  ASSERT_NO_FATAL_FAILURE(add_unrelated(0, 120));
  const auto ops = picture();
  for (const char* target : {"op_main", "op_clash", "op_near", "op_done", "op_off", "op_bare", "op_nothing", ""}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(text_of(read(ops, target)), text_of(today(ops, target)));
  }

  // The fixture reaches every part of the report, and the private rules matter.
  const auto main = read(ops, "op_main");
  EXPECT_EQ(main.capacity, 6u) << "the first occurrence in listing order gives the series";
  EXPECT_EQ(main.waitlisted, 2u);
  EXPECT_EQ(main.absent_members, 1u);
  EXPECT_EQ(main.available_members, 2u);
  std::set<std::string> kinds;
  for (const auto& c : main.conflicts) kinds.insert(c.kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"asset", "availability", "blackout", "organization", "personal"}));
  const auto viewers = staffing_report(
      store->snapshot_linked("acc_b", kNow, operations_in_play(ops, {"op_main"})).value(), ops, "op_main", kMembers,
      kNow);
  EXPECT_NE(text_of(viewers), text_of(main)) << "acc_a's private absence counts only in every member's rules";
  EXPECT_EQ(read(ops, "op_bare").operation_id, "op_bare");
  EXPECT_EQ(read(ops, "op_bare").capacity, 0u);
  EXPECT_EQ(read(ops, "op_nothing"), StaffingReport{});
}

TEST_F(StaffingRead, ReadsTheOccurrencesOfTheOperationsInPlayNotTheWholeTable) {
  ASSERT_NO_FATAL_FAILURE(seed_world());
  const auto ops = picture();
  const auto steps = [&] {
    probe.clear();
    const auto report = read(ops, "op_main");
    const auto n = probe.steps_of("sched_occurrences");
    EXPECT_EQ(text_of(report), text_of(today(ops, "op_main")));
    return n;
  };
  const auto few = steps();
  ASSERT_GT(few, 0);
  ASSERT_NO_FATAL_FAILURE(add_unrelated(0, 20'000));
  EXPECT_LT(steps(), 2 * few) << "beside 20,000 occurrences of no operation in play; " << few << " alone";
}

// Whether an operation still holds its time is whether it is over, whatever
// else its status says: "op_earlier" began at 10:00 and its occurrence runs
// to 15:00, "op_next" runs from 13:00 to 16:00. Their overlap is found only
// where op_earlier's occurrence is read with op_next's.
struct InPlayCase {
  const char* status;
  bool holds_its_time;
  friend void PrintTo(const InPlayCase& c, std::ostream* os) { *os << c.status; }
};

class StaffingInPlay : public StoreFixture, public ::testing::WithParamInterface<InPlayCase> {};

TEST_P(StaffingInPlay, AnOperationNotOverClashesForAsLongAsItsOccurrenceRuns) {
  const auto [status, holds] = GetParam();
  operations::OpsSnapshot ops;
  ops.operations = {picture_operation("op_earlier", "2099-03-01T10:00:00Z", status),
                    picture_operation("op_next", "2099-03-01T13:00:00Z")};
  {
    auto db = open_db(path);
    ASSERT_TRUE(put_occurrence(db, Occurrence{"occ_earlier", "ser_x", "2099-03-01", "2099-03-01T10:00:00Z",
                                              "2099-03-01T15:00:00Z", "materialized", "op_earlier", "", kNow, 1}));
    ASSERT_TRUE(put_occurrence(db, Occurrence{"occ_next", "ser_x", "2099-03-01", "2099-03-01T13:00:00Z",
                                              "2099-03-01T16:00:00Z", "materialized", "op_next", "", kNow, 1}));
  }
  const auto report = read_staffing_report(*store, ops, "op_next", {}, "acc_a", kNow).value();
  std::vector<ScheduleConflict> expected;
  if (holds)
    expected.push_back({"organization", "op_next", "op_earlier", "Name of op_earlier", "", "", "2099-03-01T13:00:00Z",
                        "2099-03-01T15:00:00Z", ""});
  EXPECT_EQ(wire::to_text(wire::reply_with(report.conflicts)), wire::to_text(wire::reply_with(expected)));
  EXPECT_EQ(text_of(report), text_of(staffing_report(store->full_snapshot(kNow).value(), ops, "op_next", {}, kNow)));
}

constexpr InPlayCase kInPlay[] = {{"draft", true},      {"published", true},  {"staging", true},
                                  {"live", true},       {"completing", true}, {"completed", false},
                                  {"archived", false},  {"cancelled", false}, {"aborted", false}};

TEST(StaffingInPlayCases, CoverEveryStatus) {
  std::vector<std::string_view> statuses;
  for (const auto& c : kInPlay) statuses.push_back(c.status);
  EXPECT_EQ(statuses, std::vector<std::string_view>(std::begin(operations::kStatuses), std::end(operations::kStatuses)));
}

INSTANTIATE_TEST_SUITE_P(Schedule, StaffingInPlay, ::testing::ValuesIn(kInPlay),
                         [](const auto& info) { return std::string(info.param.status); });

}  // namespace staffing_read_test
