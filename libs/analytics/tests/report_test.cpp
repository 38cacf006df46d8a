// The report computed from a period's journal entries.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/report.hpp"

namespace analytics_report_test {

using analytics::AnalyticsMetric;
using analytics::AnalyticsReport;
using operations::OpsEvent;

// Both bounds belong to the period: an operation that ends exactly at kFrom or kTo counts, one
// that ends a millisecond after kTo does not.
constexpr const char* kFrom = "2026-03-01T00:00:00Z";
constexpr const char* kTo = "2026-03-31T00:00:00Z";

// A journal built in order, and the report over it.
class Journal {
 public:
  // Appends a lifecycle entry, with at stored both in the entry and on the event around it. The
  // kind matters as much as the status: a "comms" entry that says "completed" does not end its
  // operation.
  Journal& status(const std::string& op, const std::string& at, const std::string& to,
                  const std::string& kind = "status") {
    operations::LifecycleEntry l;
    l.operation_id = op;
    l.at = at;
    l.kind = kind;
    l.to_status = to;
    return push(at, operations::ops_op::Lifecycle{l});
  }
  // The check-in, if wanted, gets the same time as the RSVP. A later call for the same operation
  // and account supersedes the earlier one, which is how tests change an answer or add a check-in.
  Journal& rsvp(const std::string& op, const std::string& account, const std::string& rsvp, const std::string& at,
                bool checked_in = false) {
    operations::Participation p;
    p.operation_id = op;
    p.account_id = account;
    p.rsvp = rsvp;
    if (checked_in) p.checked_in_at = at;
    return push(at, operations::ops_op::UpsertParticipation{p});
  }
  Journal& leave(const std::string& op, const std::string& account, const std::string& at) {
    return push(at, operations::ops_op::RemoveParticipation{op, account});
  }
  // Appends a full version of the order, with the entry's time on the receipts. A later version
  // under the same id replaces the list as a whole, so an account missing from it no longer has a
  // receipt.
  Journal& order(const std::string& op, const std::string& id,
                 const std::vector<std::pair<std::string, std::string>>& receipts, const std::string& at) {
    operations::Order o;
    o.id = id;
    o.operation_id = op;
    for (const auto& [account, state] : receipts) o.receipts.push_back({account, state, "", at});
    return push(at, operations::ops_op::UpsertOrder{o});
  }
  // created_at and at are separate because turnaround is measured between them: from the creation
  // time in the request's first version to the time of the entry that first shows it resolved.
  Journal& request(const std::string& op, const std::string& id, const std::string& requester,
                   const std::string& status, const std::string& created_at, const std::string& at) {
    operations::TacticalRequest r;
    r.id = id;
    r.operation_id = op;
    r.requester_id = requester;
    r.status = status;
    r.created_at = created_at;
    return push(at, operations::ops_op::UpsertRequest{r});
  }
  // An operation published, live and completed inside the period.
  Journal& completed(const std::string& op) {
    return status(op, "2026-03-02T10:00:00Z", "published")
        .status(op, "2026-03-03T10:00:00Z", "live")
        .status(op, "2026-03-03T12:00:00Z", "completed");
  }

  // Leaves the journal untouched, so a test can ask for the report again with another minimum
  // cohort, as with report(3) and report(4) on one journal. start_runs and logistics are passed as
  // the test left them.
  AnalyticsReport report(std::int64_t min_cohort = 5, std::string from = kFrom, std::string to = kTo) const {
    analytics::ReportInput input;
    input.from = std::move(from);
    input.to = std::move(to);
    input.computed_at = "2026-03-31T12:00:00Z";
    input.events = events_;
    input.start_runs = start_runs;
    input.logistics = logistics;
    input.policy.min_cohort = min_cohort;
    return analytics::compute_report(input);
  }

  // Keyed by operation id and filled directly by tests, because these figures reach the report
  // beside the journal and not as events.
  std::map<std::string, preflight::PreflightRunSummary, std::less<>> start_runs;
  std::map<std::string, double, std::less<>> logistics;

 private:
  Journal& push(const std::string& at, operations::OpsOp op) {
    OpsEvent e;
    // The number is taken before the event is appended, so it starts at 1 and follows the order of
    // the calls. Times need not rise with it: the turnaround test appends an entry of 14:00 and
    // then one of 10:00.
    e.seq = events_.size() + 1;
    e.at = at;
    e.op = std::move(op);
    events_.push_back(std::move(e));
    return *this;
  }
  std::vector<OpsEvent> events_;
};

// Returns a copy on purpose. Tests call it on a temporary, as in metric(j.report(), "fillHours"),
// and bind the result to a reference; the copy lives as long as that reference, while a reference
// into the temporary report would dangle.
AnalyticsMetric metric(const AnalyticsReport& r, std::string_view key) {
  for (const auto& m : r.metrics)
    if (m.key == key) return m;
  // A misspelled key ends the test with an exception, which GoogleTest reports as a failure.
  throw std::runtime_error("no metric " + std::string(key));
}

TEST(AnalyticsReport, NoEventsGivesNoDataEverywhere) {
  const AnalyticsReport r = Journal{}.report();
  EXPECT_EQ(r.from, kFrom);
  EXPECT_EQ(r.to, kTo);
  EXPECT_EQ(r.computed_at, "2026-03-31T12:00:00Z");
  EXPECT_EQ(r.operations, 0u);
  EXPECT_EQ(r.members_involved, 0u);
  EXPECT_EQ(r.snapshot_id, 0u);
  EXPECT_EQ(r.policy.min_cohort, 5);
  // The order of the with_arg calls does not matter: arguments are kept by key.
  EXPECT_EQ(r.source_note,
            common::TrelmLabel::make("anl.source").with_arg("events", "0").with_arg("operations", "0"));
  // The sizes must match before the loop below indexes both lists with the same i.
  ASSERT_EQ(r.metrics.size(), std::size(analytics::kMetricKeys));
  for (std::size_t i = 0; i < r.metrics.size(); ++i) {
    const auto& m = r.metrics[i];
    EXPECT_EQ(m.key, analytics::kMetricKeys[i]);
    EXPECT_EQ(m.reason, "noData") << m.key;
    EXPECT_EQ(m.n, 0u) << m.key;
    EXPECT_EQ(m.definition, common::TrelmLabel::make("anl.def." + m.key));
    // The first two metrics are plain counts, where zero is a real figure. The others are rates,
    // medians or means with nothing to divide by, so they have no value. The reason is noData in
    // both cases.
    EXPECT_EQ(m.value, i < 2 ? std::optional(0.0) : std::nullopt) << m.key;
  }
  // Matched to the metrics by position, so this list has to follow a change in the order of
  // kMetricKeys.
  const std::vector<std::string> units = {"count", "count", "ratio", "ratio", "hours", "ratio",
                                          "count", "ratio", "minutes", "ratio", "ratio"};
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(r.metrics[i].unit, units[i]) << r.metrics[i].key;
}

TEST(AnalyticsReport, EndedOperationsAreThoseWhoseLastEndLiesInThePeriod) {
  Journal j;
  // The last end decides both whether an operation is in and how it counts. In are op_a
  // (completed), op_b (cancelled), op_c (aborted) and op_d (completed): 4 ended, 2 completed, 2
  // not, and a quality of 2/4 = 0.5. op_h drops out entirely, although its first end lies inside
  // the period.
  j.status("op_a", "2026-03-05T00:00:00Z", "completed")
      .status("op_a", "2026-03-06T00:00:00Z", "aborted")
      .status("op_a", "2026-03-07T00:00:00Z", "completed")  // counts once, completed
      .status("op_b", "2026-03-08T00:00:00Z", "cancelled")
      .status("op_c", kTo, "aborted")                         // exactly at the end: in
      .status("op_d", kFrom, "completed")                     // exactly at the start: in
      .status("op_e", "2026-03-31T00:00:00.001Z", "completed")  // after the end: out
      .status("op_f", "2026-03-09T00:00:00Z", "live")         // not ended
      .status("op_g", "2026-03-09T00:00:00Z", "completed", "comms")
      .status("op_h", "2026-03-10T00:00:00Z", "completed")
      .status("op_h", "2026-03-31T01:00:00Z", "aborted");  // ended again after the period: out
  const AnalyticsReport r = j.report();
  EXPECT_EQ(r.operations, 4u);
  const auto& done = metric(r, "operationsCompleted");
  EXPECT_EQ(done.value, 2.0);
  EXPECT_EQ(done.n, 4u);
  EXPECT_EQ(done.reason, "");
  EXPECT_EQ(metric(r, "operationsAbortedOrCancelled").value, 2.0);
  EXPECT_EQ(metric(r, "completionQuality").value, 0.5);
  // Counts the events handed in, not those of the ended operations: the entries of op_e, op_f,
  // op_g and op_h are among the 11.
  EXPECT_EQ(r.source_note.args.at("events"), "11");
  EXPECT_EQ(r.source_note.args.at("operations"), "4");
}

// Operations completed live in the period with the given (account, checked in)
// yes RSVPs each.
Journal attendance(const std::vector<std::vector<std::pair<std::string, bool>>>& operations) {
  Journal j;
  int n = 0;
  for (const auto& members : operations) {
    // Operation ids are made distinct, while account names are taken as given. The same name in
    // two operations is therefore one member with two RSVPs, which is what keeps cohort and n
    // apart.
    const std::string op = "op_" + std::to_string(n++);
    j.status(op, "2026-03-02T10:00:00Z", "published");
    for (const auto& [account, checked_in] : members) j.rsvp(op, account, "yes", "2026-03-02T11:00:00Z", checked_in);
    j.status(op, "2026-03-03T10:00:00Z", "live").status(op, "2026-03-03T12:00:00Z", "completed");
  }
  return j;
}

TEST(AnalyticsReport, AttendanceIsWithheldBelowTheMinimumCohort) {
  struct Case {
    Journal journal;
    std::int64_t min_cohort;
    std::optional<double> attended;
    std::optional<double> missed;
    const char* reason;
    std::uint64_t n;
    std::uint64_t cohort;
  };
  // The rate divides by RSVPs, but the threshold looks at distinct members. In the first case 6
  // RSVPs come from m1 to m4, and 4 is below 5, so the figure is withheld. In the second 5 members
  // meet the threshold: 4/6 gives 0.667 and 2/6 gives 0.333.
  const Case cases[] = {
      // 4 members, 6 yes RSVPs, 3 checked in.
      {attendance({{{"m1", true}, {"m2", true}, {"m3", false}}, {{"m1", true}, {"m4", false}, {"m2", false}}}), 5,
       std::nullopt, std::nullopt, "cohortTooSmall", 6, 4},
      // 5 members, 6 yes RSVPs, 4 checked in.
      {attendance({{{"m1", true}, {"m2", true}, {"m3", false}}, {{"m1", true}, {"m4", true}, {"m5", false}}}), 5,
       0.667, 0.333, "", 6, 5},
      {attendance({{{"m1", true}}}), 1, 1.0, 0.0, "", 1, 1},
      {attendance({{{"m1", false}}}), 0, 0.0, 1.0, "", 1, 1},  // a stored 0 means 1
      {attendance({{{"m1", false}}}), 2, std::nullopt, std::nullopt, "cohortTooSmall", 1, 1},
  };
  for (const auto& c : cases) {
    const AnalyticsReport r = c.journal.report(c.min_cohort);
    const auto& shown = metric(r, "rsvpToAttendance");
    const auto& missed = metric(r, "noShowRate");
    EXPECT_EQ(shown.value, c.attended) << c.min_cohort;
    EXPECT_EQ(missed.value, c.missed) << c.min_cohort;
    // Both figures come from the same RSVPs, so they share reason, n and cohort. The two counts
    // are reported even where the value is withheld.
    for (const auto* m : {&shown, &missed}) {
      EXPECT_EQ(m->reason, c.reason);
      EXPECT_EQ(m->n, c.n);
      EXPECT_EQ(m->cohort, c.cohort);
    }
    // The number of members is not subject to the threshold; it is given in the withheld cases
    // too.
    EXPECT_EQ(r.members_involved, c.cohort);
  }
}

TEST(AnalyticsReport, AttendanceCountsOnlyExactYesOfOperationsThatWentLiveInThePeriod) {
  Journal j;
  // Live before the period: nothing of its roster counts.
  j.rsvp("op_old", "m1", "yes", "2026-03-02T00:00:00Z", true).status("op_old", "2026-03-04T00:00:00Z", "completed");
  // Aborted: not completed.
  j.status("op_ab", "2026-03-02T00:00:00Z", "live")
      .rsvp("op_ab", "m2", "yes", "2026-03-02T00:00:00Z", true)
      .status("op_ab", "2026-03-04T00:00:00Z", "aborted");
  // yes, maybe, yes again counts once; "Yes" is not yes.
  j.status("op_ok", "2026-03-02T00:00:00Z", "live")
      .rsvp("op_ok", "m3", "yes", "2026-03-02T01:00:00Z")
      .rsvp("op_ok", "m3", "maybe", "2026-03-02T02:00:00Z")
      .rsvp("op_ok", "m3", "yes", "2026-03-02T03:00:00Z", true)
      .rsvp("op_ok", "m4", "Yes", "2026-03-02T03:00:00Z", true)
      .status("op_ok", "2026-03-04T00:00:00Z", "completed");
  // A minimum of 1 lets a single member's figure show. With the default of 5 the value would be
  // withheld, whoever was counted.
  const AnalyticsReport r = j.report(1);
  const auto& shown = metric(r, "rsvpToAttendance");
  // m3 alone is left: three entries of one account make one RSVP, and the last of them brings the
  // check-in that makes the rate 1.0.
  EXPECT_EQ(shown.n, 1u);
  EXPECT_EQ(shown.cohort, 1u);
  EXPECT_EQ(shown.value, 1.0);
}

TEST(AnalyticsReport, RosterFillTakesTheFirstTimeTheFinalSizeWasReached) {
  // The yes count runs 1 at 12:00, 2 at 14:00, 1 at 15:00 and 2 at 20:00. The final size is 2,
  // first reached at 14:00, which is 4 hours after publishing; taking the last time would give 10.
  Journal j;
  j.status("op_a", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_a", "m1", "yes", "2026-03-02T12:00:00Z")
      .rsvp("op_a", "m2", "yes", "2026-03-02T14:00:00Z")
      .rsvp("op_a", "m2", "no", "2026-03-02T15:00:00Z")
      .rsvp("op_a", "m2", "yes", "2026-03-02T20:00:00Z")
      .status("op_a", "2026-03-03T12:00:00Z", "completed");
  const auto& fill = metric(j.report(), "fillHours");
  EXPECT_EQ(fill.value, 4.0);
  EXPECT_EQ(fill.n, 1u);
  // Roster fill has no cohort and is not withheld: two accounts give a figure under the default
  // minimum of 5.
  EXPECT_EQ(fill.cohort, 0u);
  EXPECT_EQ(fill.reason, "");
}

TEST(AnalyticsReport, LeavingMembersLowerTheYesCountTheRosterIsMeasuredBy) {
  // The yes count runs 1 at 11:00, 2 at 12:00 and 1 at 13:00, and a maybe does not change it. The
  // size is compared, not who fills it: m1 was the one yes at 11:00 and has left since, yet that
  // time still counts.
  Journal j;
  j.status("op_a", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_a", "m1", "yes", "2026-03-02T11:00:00Z")
      .rsvp("op_a", "m2", "yes", "2026-03-02T12:00:00Z")
      .leave("op_a", "m1", "2026-03-02T13:00:00Z")
      .rsvp("op_a", "m3", "maybe", "2026-03-02T14:00:00Z")
      .leave("op_none", "m1", "2026-03-02T14:00:00Z")  // no tally: none made
      .status("op_a", "2026-03-02T16:00:00Z", "live")
      .status("op_a", "2026-03-03T12:00:00Z", "completed");
  // Final roster 1 (m2), first reached at 11:00.
  const AnalyticsReport r = j.report(1);
  EXPECT_EQ(metric(r, "fillHours").value, 1.0);
  // Attendance uses the roster as it stands at the end, so m1's earlier yes is gone and m2's
  // remains.
  EXPECT_EQ(metric(r, "rsvpToAttendance").n, 1u);
  // Published after its only yes RSVP left: nothing to measure.
  Journal k;
  k.status("op_b", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_b", "m1", "yes", "2026-03-02T11:00:00Z")
      .leave("op_b", "m1", "2026-03-02T12:00:00Z")
      .status("op_b", "2026-03-03T12:00:00Z", "completed");
  const auto& none = metric(k.report(), "fillHours");
  // A final size of 0 gives no figure. Counting it as filled at once would pull the median towards
  // 0.
  EXPECT_EQ(none.value, std::nullopt);
  EXPECT_EQ(none.reason, "noData");
}

TEST(AnalyticsReport, FillHoursIsTheMedianAndNeverNegative) {
  // op_b took 2 hours and op_c 3, and op_a's 0 comes before both, so the median is 2. The 10 hours
  // of op_d would make it (2 + 3) / 2 = 2.5, but an aborted operation adds no figure.
  Journal j;
  // Published after the roster filled: 0 hours.
  j.rsvp("op_a", "m1", "yes", "2026-03-02T09:00:00Z")
      .status("op_a", "2026-03-02T10:00:00Z", "published")
      .status("op_a", "2026-03-03T12:00:00Z", "completed");
  j.status("op_b", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_b", "m1", "yes", "2026-03-02T12:00:00Z")
      .status("op_b", "2026-03-03T12:00:00Z", "completed");
  j.status("op_c", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_c", "m1", "yes", "2026-03-02T13:00:00Z")
      .status("op_c", "2026-03-03T12:00:00Z", "completed");
  j.status("op_d", "2026-03-02T10:00:00Z", "published")
      .rsvp("op_d", "m1", "yes", "2026-03-02T20:00:00Z")
      .status("op_d", "2026-03-03T12:00:00Z", "aborted");  // not completed
  const auto& fill = metric(j.report(), "fillHours");
  EXPECT_EQ(fill.n, 3u);
  EXPECT_EQ(fill.value, 2.0);
}

TEST(AnalyticsReport, RequestTurnaroundKeepsTheFirstResolution) {
  Journal j;
  // rq1 is resolved after 30 minutes; reopening it and resolving it again at 12:00 does not turn
  // that into 120. rq3 runs from its first creation time, 10:00, to 10:10. op_a was aborted and
  // its requests still count, unlike its attendance or roster fill would.
  j.request("op_a", "rq1", "m1", "open", "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z")
      .request("op_a", "rq1", "m1", "resolved", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z")
      .request("op_a", "rq1", "m1", "open", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z")
      .request("op_a", "rq1", "m1", "resolved", "2026-03-02T10:00:00Z", "2026-03-02T12:00:00Z")
      // Created after the entry that resolved it: 0 minutes.
      .request("op_a", "rq2", "m2", "resolved", "2026-03-02T15:00:00Z", "2026-03-02T14:00:00Z")
      // A later version's createdAt and requester are not taken.
      .request("op_a", "rq3", "m3", "open", "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z")
      .request("op_a", "rq3", "m9", "resolved", "2026-03-02T11:00:00Z", "2026-03-02T10:10:00Z")
      .request("op_a", "rq4", "m4", "open", "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z")  // unresolved
      .request("op_b", "rq5", "m5", "resolved", "2026-03-02T10:00:00Z", "2026-03-02T10:05:00Z")  // not ended
      .status("op_a", "2026-03-03T12:00:00Z", "aborted");
  const AnalyticsReport r = j.report(3);
  const auto& turnaround = metric(r, "requestTurnaroundMinutes");
  EXPECT_EQ(turnaround.n, 3u);
  EXPECT_EQ(turnaround.cohort, 3u);
  EXPECT_EQ(turnaround.value, 10.0);  // median of 30, 0, 10
  // These are m1, m2 and m3. m9 appears only in a later version of rq3, and m4's request was not
  // resolved.
  EXPECT_EQ(r.members_involved, 3u);
  // The same three requesters fall short once the minimum is 4, so the threshold itself is still
  // enough and one below it is not.
  const auto& withheld = metric(j.report(4), "requestTurnaroundMinutes");
  EXPECT_EQ(withheld.value, std::nullopt);
  EXPECT_EQ(withheld.reason, "cohortTooSmall");
}

TEST(AnalyticsReport, OrdersCountTheirLastVersion) {
  Journal j;
  // The last version of or1 has two receipts, and m3's pending one from the earlier versions is
  // gone. With or2 that leaves completed, in_progress, declined and acknowledged. Everything but
  // declined counts as acknowledged here: 3/4 = 0.75.
  j.order("op_a", "or1", {{"m1", "pending"}, {"m2", "pending"}, {"m3", "pending"}}, "2026-03-02T10:00:00Z")
      .order("op_a", "or1", {{"m1", "acknowledged"}, {"m2", "pending"}, {"m3", "pending"}}, "2026-03-02T10:05:00Z")
      .order("op_a", "or1", {{"m1", "completed"}, {"m2", "in_progress"}}, "2026-03-02T10:10:00Z")
      .order("op_a", "or2", {{"m3", "declined"}, {"m4", "acknowledged"}}, "2026-03-02T10:10:00Z")
      .order("op_b", "or3", {{"m5", "acknowledged"}}, "2026-03-02T10:10:00Z")  // not ended
      .status("op_a", "2026-03-03T12:00:00Z", "completed");
  const AnalyticsReport r = j.report(4);
  const auto& ack = metric(r, "orderAckRate");
  EXPECT_EQ(ack.n, 4u);
  EXPECT_EQ(ack.cohort, 4u);
  EXPECT_EQ(ack.value, 0.75);
  EXPECT_EQ(r.members_involved, 4u);
  EXPECT_EQ(metric(j.report(5), "orderAckRate").reason, "cohortTooSmall");
}

TEST(AnalyticsReport, ReadinessAndLogisticsOfTheEndedOperations) {
  Journal j;
  for (const char* op : {"op_a", "op_b", "op_c"}) j.status(op, "2026-03-03T12:00:00Z", "completed");
  j.status("op_live", "2026-03-03T12:00:00Z", "live");
  // The second to last value is the number of blockers. go and goWithOverrides both count as a go,
  // so the rate is 2/3 = 0.667, and the blockers average (0 + 1 + 3) / 3 = 1.333. op_live has not
  // ended; its 9 blockers would raise that average to 3.25.
  j.start_runs["op_a"] = {"op_a", 1, "start", "", "", "go", 0, 0};
  j.start_runs["op_b"] = {"op_b", 1, "start", "", "", "goWithOverrides", 1, 0};
  j.start_runs["op_c"] = {"op_c", 1, "start", "", "", "noGo", 3, 0};
  j.start_runs["op_live"] = {"op_live", 1, "start", "", "", "go", 9, 0};
  // op_b has no logistics entry and is left out instead of counting as 0: (1.0 + 0.25) / 2 = 0.625
  // with n = 2.
  j.logistics["op_a"] = 1.0;
  j.logistics["op_c"] = 0.25;
  j.logistics["op_live"] = 0.0;
  const AnalyticsReport r = j.report();
  const auto& go = metric(r, "readinessGoRate");
  EXPECT_EQ(go.value, 0.667);
  EXPECT_EQ(go.n, 3u);
  const auto& blockers = metric(r, "readinessBlockersAtStart");
  EXPECT_EQ(blockers.value, 1.333);
  EXPECT_EQ(blockers.n, 3u);
  const auto& fill = metric(r, "logisticsFulfillment");
  EXPECT_EQ(fill.value, 0.625);
  EXPECT_EQ(fill.n, 2u);
  EXPECT_EQ(fill.reason, "");
}

TEST(AnalyticsReport, MembersInvolvedIsTheUnionOfTheThreeGroups) {
  Journal j;
  // The groups are m1 and m2 from attendance, m2 and m3 from requests, and m1 and m4 from
  // receipts, which makes 4 different members. m9 answered no and belongs to none of them.
  j.status("op_a", "2026-03-02T00:00:00Z", "live")
      .rsvp("op_a", "m1", "yes", "2026-03-02T01:00:00Z", true)
      .rsvp("op_a", "m2", "yes", "2026-03-02T01:00:00Z", true)
      .rsvp("op_a", "m9", "no", "2026-03-02T01:00:00Z")
      .request("op_a", "rq1", "m2", "resolved", "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z")
      .request("op_a", "rq2", "m3", "resolved", "2026-03-02T01:00:00Z", "2026-03-02T02:00:00Z")
      .order("op_a", "or1", {{"m1", "acknowledged"}, {"m4", "pending"}}, "2026-03-02T01:00:00Z")
      .status("op_a", "2026-03-03T00:00:00Z", "completed");
  EXPECT_EQ(j.report().members_involved, 4u);
}

TEST(AnalyticsReport, MetricsAreRoundedToThreePlacesHalvesAwayFromZero) {
  struct Case {
    std::optional<double> figure;
    std::optional<double> rounded;
  };
  // 1/2000 is 0.0005, exactly half of the third place: it rounds up to 0.001, and its negative
  // goes down to -0.001. A missing figure stays missing and does not become 0.
  const Case cases[] = {
      {1.0 / 8, 0.125},   {2.0 / 3, 0.667},      {1.0 / 2000, 0.001}, {-1.0 / 2000, -0.001},
      {1.0 / 3, 0.333},   {4.0 / 3 * 3, 4.0},    {0.0, 0.0},          {std::nullopt, std::nullopt},
      {1234.5678, 1234.568},
  };
  for (const auto& c : cases) {
    const auto m = analytics::make_metric("orderAckRate", c.figure, "ratio", 3, 2, "x");
    EXPECT_EQ(m.value, c.rounded) << (c.figure ? *c.figure : -1);
    EXPECT_EQ(m.definition, common::TrelmLabel::make("anl.def.orderAckRate"));
    EXPECT_EQ(m.n, 3u);
    EXPECT_EQ(m.cohort, 2u);
    // The reason is passed through as given, even beside a value; choosing it is up to the caller.
    EXPECT_EQ(m.reason, "x");
  }
}

TEST(AnalyticsReport, MedianOfOddAndEvenCounts) {
  // The input need not be sorted: 9, 1, 5 gives the middle value 5. With an even count the two
  // middle values are averaged, so 9, 1, 4, 2 gives (2 + 4) / 2 = 3. An empty list has no median.
  EXPECT_EQ(analytics::median({}), std::nullopt);
  EXPECT_EQ(analytics::median({7}), 7.0);
  EXPECT_EQ(analytics::median({9, 1, 5}), 5.0);
  EXPECT_EQ(analytics::median({9, 1, 4, 2}), 3.0);
}

}  // namespace analytics_report_test
