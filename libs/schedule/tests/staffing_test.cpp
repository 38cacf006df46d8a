// The staffing report and the conflict list over small hand-built snapshots.

#include "schedule/staffing.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <wire/parse.hpp>

#include "fixture.hpp"
#include "operations/ops_op.hpp"

namespace {

using namespace schedule;
using operations::OpsSnapshot;

// Builds a ScheduleSnapshot and an OpsSnapshot in memory, hands both to staffing_report or
// conflicts_for with the id of one operation, and compares what comes back with values worked out
// by hand. No store and no clock take part: the time of computing is a text argument. The table
// tests make fresh snapshots for each row, so no row sees another's data, and SCOPED_TRACE names
// the row that failed. The order of elements in the snapshot vectors is part of several cases,
// because the first matching occurrence or asset decides and the conflict list follows that order.
constexpr const char* kStart = "2026-03-06T19:00:00Z";  // a Friday

// The expected conflict rows rely on the fixture naming an operation "Name of " plus its id. The
// default status keeps an operation in the running; a case passes another one to take it out.
const auto op = [](std::string id, std::string scheduled_at, std::string status = "published") {
  return schedule_test::picture_operation(std::move(id), std::move(scheduled_at), std::move(status));
};

// The answer is passed on as raw text, so a case can also use words that are no known answer.
operations::Participation part(std::string op_id, std::string account, std::string rsvp) {
  operations::Participation p;
  p.operation_id = std::move(op_id);
  p.account_id = std::move(account);
  p.rsvp = std::move(rsvp);
  return p;
}

// Matching between operations rests on the owned asset id alone: two assets with the same label
// get the same id here, as both "Hauler" rows of the ordering case do.
operations::EventAsset asset(std::string op_id, std::string owned, std::string label) {
  operations::EventAsset a;
  // Must come before label is moved from below, or the id would lose its suffix.
  a.id = "ea_" + label;
  a.operation_id = std::move(op_id);
  a.owned_asset_id = std::move(owned);
  a.label = std::move(label);
  return a;
}

// The date in the id is fixed and does not follow scheduled_at. The two times are independent
// texts, so a case can leave either empty or make the occurrence disagree with its operation.
Occurrence occurrence(std::string series_id, std::string op_id, std::string scheduled_at, std::string ends_at) {
  Occurrence o;
  // Reads series_id before the next line moves it away.
  o.id = series_id + "@2026-03-06";
  o.series_id = std::move(series_id);
  o.operation_id = std::move(op_id);
  o.scheduled_at = std::move(scheduled_at);
  o.ends_at = std::move(ends_at);
  o.status = "materialized";
  return o;
}

// Minutes count from local midnight in tz and weekday 5 is Friday, so 1140 to 1320 means 19:00 to
// 22:00 on the clock of that zone. The id comes from the account, which gives two windows of one
// account the same id.
AvailabilityRule window(std::string account, std::int64_t weekday, std::int64_t from, std::int64_t to,
                        std::string tz = "UTC") {
  AvailabilityRule r;
  r.id = "avl_w_" + account;
  r.account_id = std::move(account);
  r.kind = "window";
  r.weekday = weekday;
  r.start_minute = from;
  r.end_minute = to;
  r.tz = std::move(tz);
  return r;
}

// An empty ends_at means an open end. The note comes back as the other_name of an availability
// conflict.
AvailabilityRule absence(std::string id, std::string account, std::string starts_at, std::string ends_at,
                         std::string note = "") {
  AvailabilityRule r;
  r.id = std::move(id);
  r.account_id = std::move(account);
  r.kind = "absence";
  r.starts_at = std::move(starts_at);
  r.ends_at = std::move(ends_at);
  r.note = std::move(note);
  return r;
}

Blackout blackout(std::string id, std::string starts_at, std::string ends_at) {
  Blackout b;
  // Built while id still holds its text; the move follows on the next line.
  b.name = "Name of " + id;
  b.id = std::move(id);
  b.starts_at = std::move(starts_at);
  b.ends_at = std::move(ends_at);
  return b;
}

// kind|otherId|otherName|accountId|assetLabel|startsAt|endsAt|commitment
std::vector<std::string> brief(const std::vector<ScheduleConflict>& list) {
  // Flattens each conflict to one line, so a failed comparison prints readable rows and their
  // order is checked too. Empty fields still leave their bars. operation_id is left out and has to
  // be checked separately.
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", c.kind, c.other_id, c.other_name, c.account_id,
                              c.asset_label, c.starts_at, c.ends_at, c.commitment));
  }
  return out;
}

// --- fill risk ---------------------------------------------------------------

TEST(StaffingReport, CountsAnswersAndRatesFillRisk) {
  // One row holds the input (answers, limits, free members) followed by the counts and the rating
  // expected from it.
  struct Row {
    const char* name;
    std::vector<std::string> answers;
    std::int64_t min_participants;
    std::int64_t capacity;
    int available;  // members whose weekly window covers the start
    std::uint64_t confirmed, tentative, declined, unanswered;
    const char* risk;
  };
  // Two maybes weigh as one person and a single one as nobody, so these six answers are worth 3 +
  // 1 = 4 people.
  const std::vector<std::string> three_yes_three_maybe{"yes", "yes", "yes", "maybe", "maybe", "maybe"};
  // Takes the base list by value, so the shared constant stays as it is for the next row.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // With 5 needed, a worth of 4 is "low" when nobody is free, "risk" when one unanswered
  // invitation and one free member could make it 5, and "ok" with a fourth yes (4 + 1). With 6
  // needed, three free members still add just 1, since one invitation is unanswered: 5 is short,
  // so "low". Without a minimum, one expected or free person is enough for "ok". Both "none" and
  // an empty answer are unanswered, while "YES" is no yes because case matters.
  const Row rows[] = {
      {"short with nobody free", with(three_yes_three_maybe, {"none"}), 5, 0, 0, 3, 3, 0, 1, "low"},
      {"short, one free member may fill", with(three_yes_three_maybe, {""}), 5, 0, 1, 3, 3, 0, 1, "risk"},
      {"a fourth yes fills it", with(three_yes_three_maybe, {"yes", "none"}), 5, 0, 0, 4, 3, 0, 1, "ok"},
      {"free members beyond the unanswered do not count", with(three_yes_three_maybe, {"none"}), 6, 0, 3, 3, 3, 0,
       1, "low"},
      {"no answers, nobody free", {}, 0, 0, 0, 0, 0, 0, 0, "low"},
      {"one maybe is no one", {"maybe", "no"}, 0, 0, 0, 0, 1, 1, 0, "low"},
      {"two maybe make one", {"maybe", "maybe"}, 0, 0, 0, 0, 2, 0, 0, "ok"},
      {"one free member", {}, 0, 0, 1, 0, 0, 0, 0, "ok"},
      {"full", {"yes", "yes"}, 0, 2, 0, 2, 0, 0, 0, "ok"},
      {"negative limits count as none", {"none", "no"}, -3, -1, 0, 0, 0, 1, 1, "low"},
      {"unknown answers count nowhere", {"later", "YES", "no", "none", ""}, 0, 0, 0, 0, 0, 1, 2, "low"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpsSnapshot ops;
    // op_p stands second, so a report that simply took the first operation would show up.
    ops.operations = {op("op_other", kStart), op("op_p", kStart)};
    // A yes to another operation must not raise the confirmed count of op_p.
    ops.participations.push_back(part("op_other", "acc_x", "yes"));
    for (std::size_t i = 0; i < row.answers.size(); ++i) {
      // Every answer gets an account of its own, and none of them is among the free_ accounts made
      // below.
      ops.participations.push_back(part("op_p", fmt::format("acc_{}", i), row.answers[i]));
    }
    ScheduleSnapshot sched;
    EventSeries series;
    series.id = "ser_1";
    series.min_participants = row.min_participants;
    series.capacity = row.capacity;
    sched.series = {series};
    // Ties op_p to ser_1, through which the report finds the minimum and the capacity; the
    // operation itself is not given them here.
    sched.occurrences = {occurrence("ser_1", "op_p", kStart, "2026-03-06T21:00:00Z")};
    std::vector<std::string> members;
    for (int i = 0; i < row.available; ++i) {
      members.push_back(fmt::format("free_{}", i));
      // Friday 18:00 to 22:00 UTC covers the 19:00 start, so each member made here is available.
      sched.availability.push_back(window(members.back(), 5, 18 * 60, 22 * 60));
    }

    const StaffingReport r = staffing_report(sched, ops, "op_p", members, "2026-03-01T10:00:00Z");
    EXPECT_EQ(r.confirmed, row.confirmed);
    EXPECT_EQ(r.tentative, row.tentative);
    EXPECT_EQ(r.declined, row.declined);
    EXPECT_EQ(r.unanswered, row.unanswered);
    // The count is the full number of free members, even where the rating uses fewer: three free
    // beside one unanswered still reports 3.
    EXPECT_EQ(r.available_members, static_cast<std::uint64_t>(row.available));
    // Clamped before the cast, because -3 turned straight into an unsigned 64-bit number would be
    // a huge minimum instead of 0.
    EXPECT_EQ(r.min_participants, static_cast<std::uint64_t>(std::max<std::int64_t>(row.min_participants, 0)));
    EXPECT_EQ(r.capacity, static_cast<std::uint64_t>(std::max<std::int64_t>(row.capacity, 0)));
    EXPECT_EQ(r.fill_risk, row.risk);
  }
}

// Limits are reached in two steps, from the operation to its occurrence and from there to the
// series by id. Two series with different limits show which occurrence was used.
TEST(StaffingReport, SeatLimitsComeFromTheFirstOccurrencesSeriesAndWaitingEntriesAreCounted) {
  OpsSnapshot ops;
  ops.operations = {op("op_p", kStart), op("op_q", kStart)};
  ScheduleSnapshot sched;
  EventSeries a, b;
  a.id = "ser_a";
  a.capacity = 8;
  a.min_participants = 4;
  b.id = "ser_b";
  b.capacity = 20;
  b.min_participants = 10;
  // ser_b is listed first on purpose: the order of the series must not decide, or op_p would get
  // 20 and 10.
  sched.series = {b, a};
  // The first entry has no operation and is passed over. ser_a is then the first occurrence of
  // op_p and gives 8 and 4, though ser_b names op_p as well.
  sched.occurrences = {occurrence("ser_x", "", kStart, ""), occurrence("ser_a", "op_p", kStart, ""),
                       occurrence("ser_b", "op_p", kStart, ""), occurrence("ser_gone", "op_q", kStart, "")};
  // The status is left at its default, which counts as waiting.
  WaitlistEntry w;
  w.operation_id = "op_p";
  sched.waitlist = {w, w, w, w};
  // Of the four copies just the first is still waiting for op_p: one is withdrawn, one promoted
  // and one belongs to op_q, so each operation reports one.
  sched.waitlist[1].status = "withdrawn";
  sched.waitlist[2].status = "promoted";
  sched.waitlist[3].operation_id = "op_q";

  const auto p = staffing_report(sched, ops, "op_p", {}, "now");
  EXPECT_EQ(p.capacity, 8u);
  EXPECT_EQ(p.min_participants, 4u);
  EXPECT_EQ(p.waitlisted, 1u);
  // Four are needed, while nobody has answered and nobody is free.
  EXPECT_EQ(p.fill_risk, "low");

  // An occurrence whose series is gone leaves no limits.
  const auto q = staffing_report(sched, ops, "op_q", {}, "now");
  EXPECT_EQ(q.capacity, 0u);
  EXPECT_EQ(q.min_participants, 0u);
  EXPECT_EQ(q.waitlisted, 1u);
}

// --- members free or away at the start ----------------------------------------

TEST(StaffingReport, MembersAreAvailableOrAbsentAtTheStart) {
  // Both counts are stated in every row, because a member may be available, absent or neither, but
  // an absence rules out being available.
  struct Row {
    const char* name;
    const char* start;
    std::vector<AvailabilityRule> rules;  // all of member "acc_m"
    std::uint64_t available, absent;
  };
  // Berlin is one hour ahead of UTC in early March, so 19:30Z is 20:30 there, minute 1230 of 1140
  // to 1320, and 21:00Z is minute 1320, which is already outside. Windows and absences alike
  // include their start and exclude their end: an absence from 18:00 to 22:00 covers a start at
  // 18:00 but not one at 22:00.
  const Row rows[] = {
      {"Berlin window covers Friday 20:30 local", "2026-03-06T19:30:00Z",
       {window("acc_m", 5, 1140, 1320, "Europe/Berlin")}, 1, 0},
      {"Berlin window ends at 22:00 local", "2026-03-06T21:00:00Z",
       {window("acc_m", 5, 1140, 1320, "Europe/Berlin")}, 0, 0},
      {"window of another weekday", "2026-03-06T19:30:00Z", {window("acc_m", 4, 0, 1440)}, 0, 0},
      {"window starts at the start minute", "2026-03-06T19:00:00Z", {window("acc_m", 5, 1140, 1141)}, 1, 0},
      {"unknown zone is passed over", "2026-03-06T19:30:00Z",
       {window("acc_m", 5, 0, 1440, "Mars/Olympus")}, 0, 0},
      {"preferred times are not read", "2026-03-06T19:30:00Z",
       {[] {
         // The rule would cover all of Friday as a window, so its kind alone keeps it from
         // counting.
         auto r = window("acc_m", 5, 0, 1440);
         r.kind = "preferred";
         return r;
       }()},
       0, 0},
      {"absence beats a window",
       "2026-03-06T20:00:00Z",
       {window("acc_m", 5, 1140, 1320),
        absence("avl_a", "acc_m", "2026-03-06T18:00:00Z", "2026-03-06T22:00:00Z")},
       0, 1},
      {"absence ends at the start", "2026-03-06T22:00:00Z",
       {absence("avl_a", "acc_m", "2026-03-06T18:00:00Z", "2026-03-06T22:00:00Z")}, 0, 0},
      {"absence starts at the start", "2026-03-06T18:00:00Z",
       {absence("avl_a", "acc_m", "2026-03-06T18:00:00Z", "2026-03-06T22:00:00Z")}, 0, 1},
      {"absence without an end covers no start", "2026-03-06T20:00:00Z",
       {absence("avl_a", "acc_m", "2026-03-06T18:00:00Z", ""), window("acc_m", 5, 1140, 1320)}, 1, 0},
      {"unreadable start counts nobody", "2026-03-06 20:00",
       {absence("avl_a", "acc_m", "2026-03-06T18:00:00Z", "2026-03-06T22:00:00Z")}, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpsSnapshot ops;
    ops.operations = {op("op_p", row.start)};
    ScheduleSnapshot sched;
    sched.availability = row.rules;
    // Rules of someone not examined never count.
    sched.availability.push_back(window("acc_other", 5, 0, 1440));
    // Together with the window above, this would change the counts for the readable starts if
    // rules were not picked by account.
    sched.availability.push_back(absence("avl_o", "acc_other", "2026-03-01T00:00:00Z", "2026-03-09T00:00:00Z"));
    // acc_nobody has no rules and must end up in neither count, since silence does not mean free.
    const auto r = staffing_report(sched, ops, "op_p", {"acc_nobody", "acc_m"}, "now");
    EXPECT_EQ(r.available_members, row.available);
    EXPECT_EQ(r.absent_members, row.absent);
  }
}

// The report must carry the same list as conflicts_for, so the two cannot drift apart, and must
// pass time texts on unchanged.
TEST(StaffingReport, EmbedsTheConflictsAndCopiesTheTimes) {
  OpsSnapshot ops;
  // op_q starts at 20:00, inside the two hours of op_p, and acc_a said yes to both: that is the
  // first conflict. The blackout until 19:30 is the second.
  ops.operations = {op("op_p", kStart), op("op_q", "2026-03-06T20:00:00Z")};
  ops.participations = {part("op_p", "acc_a", "yes"), part("op_q", "acc_a", "yes")};
  ScheduleSnapshot sched;
  sched.blackouts = {blackout("blk_1", "2026-03-06T18:00:00Z", "2026-03-06T19:30:00Z")};

  const auto r = staffing_report(sched, ops, "op_p", {}, "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(r.operation_id, "op_p");
  EXPECT_EQ(r.scheduled_at, kStart);
  // The fraction ".5" has to survive, which shows that the text is copied and not parsed and
  // written anew.
  EXPECT_EQ(r.computed_at, "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(r.conflicts, conflicts_for(sched, ops, "op_p"));
  // Without the size, two empty lists would satisfy the comparison above.
  EXPECT_EQ(r.conflicts.size(), 2u);
}

// The snapshots are full of clashes for the operations that do exist, so an empty result can come
// only from the id not being found.
TEST(StaffingReport, UnknownOperationGivesTheEmptyReportAndNoConflicts) {
  OpsSnapshot ops;
  ops.operations = {op("op_p", kStart), op("op_q", kStart)};
  ops.participations = {part("op_p", "acc_a", "yes"), part("op_q", "acc_a", "yes")};
  ScheduleSnapshot sched;
  sched.blackouts = {blackout("blk_1", kStart, "")};
  sched.availability = {window("acc_a", 5, 0, 1440)};

  // Equality with a default report also means that "now" is not copied into computed_at.
  EXPECT_EQ(staffing_report(sched, ops, "op_missing", {"acc_a"}, "now"), StaffingReport{});
  EXPECT_TRUE(conflicts_for(sched, ops, "op_missing").empty());
  EXPECT_TRUE(conflicts_for(sched, ops, "").empty());
}

// --- conflicts ----------------------------------------------------------------

// P is "op_p" at 19:00 for two hours unless a case gives it an occurrence.
TEST(ScheduleConflicts, ListsWhatOverlapsTheOperation) {
  // setup adds to snapshots that already hold op_p; want is the complete list in its expected
  // order.
  struct Row {
    const char* name;
    std::function<void(ScheduleSnapshot&, OpsSnapshot&)> setup;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"windows that only touch",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         // op_p runs from 19:00 to 21:00. One neighbour starts at 21:00 and the other ends at
         // 17:00 + 2 h = 19:00; the end of a span is excluded, so neither overlaps.
         ops.operations.push_back(op("op_after", "2026-03-06T21:00:00Z"));
         ops.operations.push_back(op("op_before", "2026-03-06T17:00:00Z"));
       },
       {}},
      {"same time, nothing shared",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         // Runs until 22:00, but a conflict shows just the common part, 20:00 to 21:00. With no
         // member or asset in common the clash falls to the organization.
         ops.operations.push_back(op("op_o", "2026-03-06T20:00:00Z"));
         ops.participations.push_back(part("op_o", "acc_z", "yes"));
       },
       {"organization|op_o|Name of op_o|||2026-03-06T20:00:00Z|2026-03-06T21:00:00Z|"}},
      {"shared members with their weaker commitment, no organization",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         // 18:30 to 20:30 meets op_p from 19:00 to 20:30. All three shared members said yes to
         // op_p, so the answer to op_o sets the commitment: none gives reserved, maybe gives
         // tentative, yes gives confirmed. acc_d declined op_p and is left out.
         ops.operations.push_back(op("op_o", "2026-03-06T18:30:00Z"));
         ops.participations.push_back(part("op_p", "acc_a", "yes"));
         ops.participations.push_back(part("op_p", "acc_b", "yes"));
         ops.participations.push_back(part("op_p", "acc_c", "yes"));
         ops.participations.push_back(part("op_p", "acc_d", "no"));
         // These are added in another order than those of op_p, and the expected rows follow this
         // one: acc_c, acc_b, acc_a.
         ops.participations.push_back(part("op_o", "acc_c", "none"));
         ops.participations.push_back(part("op_o", "acc_d", "yes"));
         ops.participations.push_back(part("op_o", "acc_b", "maybe"));
         ops.participations.push_back(part("op_o", "acc_a", "yes"));
       },
       {"personal|op_o|Name of op_o|acc_c||2026-03-06T19:00:00Z|2026-03-06T20:30:00Z|reserved",
        "personal|op_o|Name of op_o|acc_b||2026-03-06T19:00:00Z|2026-03-06T20:30:00Z|tentative",
        "personal|op_o|Name of op_o|acc_a||2026-03-06T19:00:00Z|2026-03-06T20:30:00Z|confirmed"}},
      {"a member who declined the other operation shares nothing",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         ops.operations.push_back(op("op_o", kStart));
         ops.participations.push_back(part("op_p", "acc_a", "maybe"));
         // A no on either side ends the sharing, so the clash is reported for the organization
         // instead of the person.
         ops.participations.push_back(part("op_o", "acc_a", "no"));
       },
       {"organization|op_o|Name of op_o|||2026-03-06T19:00:00Z|2026-03-06T21:00:00Z|"}},
      {"ended operations clash with nothing",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         // Each of these has the same start as op_p and shares acc_a, so nothing but the status
         // can keep it off the list.
         for (const char* status : {"cancelled", "completed", "aborted", "archived"}) {
           ops.operations.push_back(op(std::string("op_") + status, kStart, status));
           ops.participations.push_back(part(std::string("op_") + status, "acc_a", "yes"));
         }
         // Has a live status but no start, hence no span that could overlap.
         ops.operations.push_back(op("op_unscheduled", ""));
         ops.participations.push_back(part("op_p", "acc_a", "yes"));
       },
       {}},
      {"a shared owned asset carries the examined operation's label",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         ops.operations.push_back(op("op_o", "2026-03-06T20:00:00Z"));
         // The first asset of op_p with the shared id gives the label. The second one neither
         // replaces it nor adds another row, and the label on the other side is not shown.
         ops.event_assets.push_back(asset("op_p", "own_1", "Hauler"));
         ops.event_assets.push_back(asset("op_p", "own_1", "Hauler again"));
         ops.event_assets.push_back(asset("op_o", "own_2", "Scout"));
         ops.event_assets.push_back(asset("op_o", "own_1", "Their hauler"));
       },
       {"asset|op_o|Name of op_o||Hauler|2026-03-06T20:00:00Z|2026-03-06T21:00:00Z|"}},
      {"assets without an owned asset share nothing",
       [](ScheduleSnapshot&, OpsSnapshot& ops) {
         ops.operations.push_back(op("op_o", "2026-03-06T20:00:00Z"));
         // Two empty ids are equal as text but stand for no asset; treating them as a match would
         // report a shared asset here.
         ops.event_assets.push_back(asset("op_p", "", "Loaner"));
         ops.event_assets.push_back(asset("op_o", "", "Other loaner"));
       },
       {"organization|op_o|Name of op_o|||2026-03-06T20:00:00Z|2026-03-06T21:00:00Z|"}},
      {"the other operation ends with its occurrence",
       [](ScheduleSnapshot& sched, OpsSnapshot& ops) {
         ops.operations.push_back(op("op_o", "2026-03-06T17:30:00Z"));
         // Without this end op_o would run two hours, to 19:30 exactly. The extra quarter second
         // shows that the occurrence decides, and it is written back as .25 without the trailing
         // zero.
         sched.occurrences.push_back(occurrence("ser_o", "op_o", "2026-03-06T17:30:00Z", "2026-03-06T19:30:00.250Z"));
         ops.operations.push_back(op("op_short", "2026-03-06T17:00:00Z"));
         // An empty end falls back to two hours: 17:00 to 19:00, which merely touches op_p.
         sched.occurrences.push_back(occurrence("ser_s", "op_short", "2026-03-06T17:00:00Z", ""));
       },
       {"organization|op_o|Name of op_o|||2026-03-06T19:00:00Z|2026-03-06T19:30:00.25Z|"}},
      {"an operation moved past its occurrence's end keeps two hours",
       [](ScheduleSnapshot& sched, OpsSnapshot& ops) {
         ops.operations.push_back(op("op_o", "2026-03-06T20:00:00Z"));
         // This end lies before the new start at 20:00, so it cannot close the span. Two hours
         // apply instead, and the row is cut at 21:00 where op_p ends.
         sched.occurrences.push_back(occurrence("ser_o", "op_o", "2026-03-06T17:00:00Z", "2026-03-06T19:00:00Z"));
       },
       {"organization|op_o|Name of op_o|||2026-03-06T20:00:00Z|2026-03-06T21:00:00Z|"}},
      {"the occurrence's length stretches the operation; a blackout without end blocks two hours",
       [](ScheduleSnapshot& sched, OpsSnapshot&) {
         // The first occurrence of op_p counts. Its four hours carry op_p past 21:00, which the
         // 22:00 in the expected row proves; the half hour of the second one could not.
         sched.occurrences.push_back(occurrence("ser_p", "op_p", "2026-03-06T18:00:00Z", "2026-03-06T22:00:00Z"));
         sched.occurrences.push_back(occurrence("ser_q", "op_p", "2026-03-06T18:00:00Z", "2026-03-06T18:30:00Z"));
         // Open end, so it lasts until 20:00 + 2 h = 22:00.
         sched.blackouts.push_back(blackout("blk_open", "2026-03-06T20:00:00Z", ""));
         // Four hours from 19:00 reach 23:00 at the most, so this one can only touch.
         sched.blackouts.push_back(blackout("blk_after", "2026-03-06T23:00:00Z", "2026-03-07T01:00:00Z"));
       },
       {"blackout|blk_open|Name of blk_open|||2026-03-06T20:00:00Z|2026-03-06T22:00:00Z|"}},
      {"an occurrence without a length leaves two hours",
       [](ScheduleSnapshot& sched, OpsSnapshot&) {
         // Start and end are equal. Taken literally, op_p would have an empty span and clash with
         // nothing.
         sched.occurrences.push_back(occurrence("ser_p", "op_p", "2026-03-06T19:00:00Z", "2026-03-06T19:00:00Z"));
         // Surrounds op_p on both sides, so the times in the row are those of op_p itself.
         sched.blackouts.push_back(blackout("blk_1", "2026-03-06T18:00:00Z", "2026-03-06T23:00:00Z"));
       },
       {"blackout|blk_1|Name of blk_1|||2026-03-06T19:00:00Z|2026-03-06T21:00:00Z|"}},
      {"absences of members who have not declined",
       [](ScheduleSnapshot& sched, OpsSnapshot& ops) {
         ops.participations.push_back(part("op_p", "acc_a", "maybe"));
         ops.participations.push_back(part("op_p", "acc_b", "no"));
         ops.participations.push_back(part("op_p", "acc_c", "yes"));
         // acc_b declined, so being away does not matter. Below, acc_x takes no part in op_p, and
         // the absence of acc_c ends just as op_p starts.
         sched.availability.push_back(absence("avl_b", "acc_b", "2026-03-06T00:00:00Z", "2026-03-07T00:00:00Z"));
         // An absence without an end does clash here, up to the end of op_p, whereas the report's
         // absent count ignores it. The maybe of acc_a becomes the tentative commitment.
         sched.availability.push_back(absence("avl_a", "acc_a", "2026-03-06T20:00:00Z", "", "dentist"));
         sched.availability.push_back(absence("avl_x", "acc_x", "2026-03-06T00:00:00Z", "2026-03-07T00:00:00Z"));
         sched.availability.push_back(absence("avl_c", "acc_c", "2026-03-06T10:00:00Z", "2026-03-06T19:00:00Z"));
         // A window says when someone is free and is never listed as a conflict.
         sched.availability.push_back(window("acc_c", 5, 0, 1440));
       },
       {"availability|avl_a|dentist|acc_a||2026-03-06T20:00:00Z|2026-03-06T21:00:00Z|tentative"}},
      {"other operations first, then blackouts, then absences",
       [](ScheduleSnapshot& sched, OpsSnapshot& ops) {
         // Filled in roughly the reverse of the expected order, so the list cannot owe its order
         // to the steps of the setup.
         sched.availability.push_back(absence("avl_a", "acc_a", "2026-03-06T18:00:00Z", "2026-03-06T19:15:00Z"));
         sched.blackouts.push_back(blackout("blk_1", "2026-03-06T20:45:00Z", "2026-03-06T23:00:00Z"));
         // Put in front of op_p to show that operations on both sides of it are searched and come
         // out in snapshot order.
         ops.operations.insert(ops.operations.begin(), op("op_first", "2026-03-06T20:30:00Z"));
         ops.operations.push_back(op("op_last", "2026-03-06T18:00:00Z"));
         // op_last shares both a member and an asset, which gives two rows, the person before the
         // asset, and no organization row.
         ops.participations.push_back(part("op_last", "acc_a", "yes"));
         ops.participations.push_back(part("op_p", "acc_a", "yes"));
         ops.event_assets.push_back(asset("op_p", "own_1", "Hauler"));
         ops.event_assets.push_back(asset("op_last", "own_1", "Hauler"));
       },
       {"organization|op_first|Name of op_first|||2026-03-06T20:30:00Z|2026-03-06T21:00:00Z|",
        "personal|op_last|Name of op_last|acc_a||2026-03-06T19:00:00Z|2026-03-06T20:00:00Z|confirmed",
        "asset|op_last|Name of op_last||Hauler|2026-03-06T19:00:00Z|2026-03-06T20:00:00Z|",
        "blackout|blk_1|Name of blk_1|||2026-03-06T20:45:00Z|2026-03-06T21:00:00Z|",
        "availability|avl_a||acc_a||2026-03-06T19:00:00Z|2026-03-06T19:15:00Z|confirmed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScheduleSnapshot sched;
    OpsSnapshot ops;
    // Comes before setup, so a case can place other operations in front of it or behind it.
    ops.operations.push_back(op("op_p", kStart));
    row.setup(sched, ops);
    const auto list = conflicts_for(sched, ops, "op_p");
    EXPECT_EQ(brief(list), row.want);
    // brief leaves this field out.
    for (const auto& c : list) EXPECT_EQ(c.operation_id, "op_p");
  }
}

// A start must be a full timestamp with a zone; an empty text, a bare date, a blank in place of
// the T or a plain number gives an empty list and no guess.
TEST(ScheduleConflicts, AnUnreadableStartGivesNone) {
  for (const char* start : {"", "2026-03-06", "2026-03-06 19:00:00", "1772823600000"}) {
    SCOPED_TRACE(start);
    OpsSnapshot ops;
    ops.operations = {op("op_p", start), op("op_o", kStart)};
    ScheduleSnapshot sched;
    // Spans 130 years, so a start read as some moment in that time would clash with it.
    sched.blackouts = {blackout("blk_1", "1970-01-01T00:00:00Z", "2100-01-01T00:00:00Z")};
    EXPECT_TRUE(conflicts_for(sched, ops, "op_p").empty());
  }
}

TEST(ScheduleConflicts, ExtremeTimeTextsNeitherOverflowNorClash) {
  OpsSnapshot ops;
  // Adding two hours to the start of op_huge must not wrap round into the past, where its span
  // could seem to cover op_p. The numbers are far beyond the range of 64 bits.
  ops.operations = {op("op_p", kStart), op("op_huge", "170141183460469231731687303715884105727"),
                    op("op_tiny", "-170141183460469231731687303715884105728")};
  ScheduleSnapshot sched;
  // Its open end calls for the same addition of two hours at the upper limit.
  sched.blackouts = {blackout("blk_far", "170141183460469231731687303715884105727", "")};
  // The start is empty and only the end is given. With two hours alone op_tiny would be over long
  // before op_p, so the expected row depends on this end, and its times are those of op_p.
  sched.occurrences = {occurrence("ser_t", "op_tiny", "", "170141183460469231731687303715884105727")};
  // op_tiny runs from the far past to the far future through its occurrence.
  EXPECT_EQ(brief(conflicts_for(sched, ops, "op_p")),
            std::vector<std::string>{"organization|op_tiny|Name of op_tiny|||2026-03-06T19:00:00Z|"
                                     "2026-03-06T21:00:00Z|"});
}

// --- JSON forms ---------------------------------------------------------------

TEST(StaffingRecords, JsonKeysInOrder) {
  // Each count gets a different number, so two swapped fields cannot go unnoticed.
  StaffingReport r;
  r.operation_id = "op_p";
  r.scheduled_at = kStart;
  r.confirmed = 1;
  r.tentative = 2;
  r.declined = 3;
  r.unanswered = 4;
  r.waitlisted = 5;
  r.capacity = 6;
  r.min_participants = 7;
  r.available_members = 8;
  r.absent_members = 9;
  r.fill_risk = "risk";
  // Filled by position, so reordering the members of ScheduleConflict would change this value. "s"
  // and "e" are no timestamps: writing does not check them.
  r.conflicts = {ScheduleConflict{"personal", "op_p", "op_o", "Other", "acc_a", "", "s", "e", "confirmed"}};
  r.computed_at = "now";
  // Compared as one text, which fixes the order of the keys as well. The empty assetLabel must be
  // written out, not dropped.
  EXPECT_EQ(wire::write_text(r),
            R"({"operationId":"op_p","scheduledAt":"2026-03-06T19:00:00Z","confirmed":1,"tentative":2,)"
            R"("declined":3,"unanswered":4,"waitlisted":5,"capacity":6,"minParticipants":7,)"
            R"("availableMembers":8,"absentMembers":9,"fillRisk":"risk","conflicts":[{"kind":"personal",)"
            R"("operationId":"op_p","otherId":"op_o","otherName":"Other","accountId":"acc_a","assetLabel":"",)"
            R"("startsAt":"s","endsAt":"e","commitment":"confirmed"}],"computedAt":"now"})");
}

}  // namespace
