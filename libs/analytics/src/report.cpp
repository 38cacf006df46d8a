// The report computation: one pass over the period's journal entries into a
// tally per operation, then the eleven metrics over the operations that ended
// in the period.

#include "analytics/report.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include "common/time.hpp"

namespace analytics {

namespace analytics_report {

using common::i128;

// Turns a journal of operation events into a report of metrics for one period. The events are
// first folded, in the order given, into one tally per operation, where some fields keep their
// first value and others their latest. compute_report then picks the operations whose end falls
// inside the period and derives its metrics from those tallies, the start runs and the logistics
// figures. Figures about people are withheld when too few distinct accounts stand behind them.
// Nothing is stored here, so the result carries snapshot id 0.
struct Attendee {
  std::string rsvp;
  bool checked_in = false;
};

struct OrderTally {
  std::uint64_t receipts = 0;
  std::uint64_t acknowledged = 0;
  // One entry per receipt, so an account can appear repeatedly; compute_report removes duplicates
  // when it sizes the cohort.
  std::vector<std::string> recipients;
};

struct RequestTally {
  std::string created_at;
  std::string resolved_at;
  std::string requester_id;
};

// The number of yes answers right after a participation change. Points are added only when that
// number differs from the last point's.
struct RosterPoint {
  std::string at;
  std::uint64_t yes = 0;
};

struct OperationTally {
  std::string published_at;
  std::string live_at;
  // Stays empty until the operation is completed, aborted or cancelled; compute_report skips a
  // tally whose final status is empty.
  std::string final_status;
  std::string ended_at;
  std::vector<RosterPoint> roster_timeline;
  std::map<std::string, Attendee, std::less<>> participants;
  // Participants whose rsvp is exactly "yes", kept as they change.
  std::uint64_t yes = 0;
  std::map<std::string, OrderTally, std::less<>> orders;
  std::map<std::string, RequestTally, std::less<>> requests;
};

using Tallies = std::map<std::string, OperationTally, std::less<>>;

bool is_yes(std::string_view rsvp) { return rsvp == "yes"; }

// Creates an empty tally on first mention, so events about an operation can arrive before any
// lifecycle entry for it. The reference stays valid while other operations are added, because
// std::map does not move its nodes.
OperationTally& tally_of(Tallies& tallies, const std::string& operation_id) {
  auto it = tallies.find(operation_id);
  if (it == tallies.end()) it = tallies.emplace(operation_id, OperationTally{}).first;
  return it->second;
}

void apply_participation(Tallies& tallies, const operations::Participation& p, const std::string& at) {
  auto& t = tally_of(tallies, p.operation_id);
  auto [it, fresh] = t.participants.try_emplace(p.account_id);
  // The old answer is taken off before it is overwritten, so yes followed by yes again leaves the
  // count unchanged and yes followed by no lowers it by one.
  if (!fresh && is_yes(it->second.rsvp)) --t.yes;
  it->second.rsvp = p.rsvp;
  it->second.checked_in = !p.checked_in_at.empty();
  if (is_yes(p.rsvp)) ++t.yes;
  // If A says yes, B says yes and A then changes to no, the points hold 1, 2 and 1. A change of
  // check-in alone adds no point.
  if (t.roster_timeline.empty() || t.roster_timeline.back().yes != t.yes) t.roster_timeline.push_back({at, t.yes});
}

// Unknown operations and accounts are ignored, and no tally is created for them. The yes count
// must drop before the erase, which destroys the answer it is judged by. No timeline point is
// added here.
void remove_participation(Tallies& tallies, const operations::ops_op::RemoveParticipation& r) {
  auto t = tallies.find(r.operation_id);
  if (t == tallies.end()) return;
  auto it = t->second.participants.find(r.account_id);
  if (it == t->second.participants.end()) return;
  if (is_yes(it->second.rsvp)) --t->second.yes;
  t->second.participants.erase(it);
}

// States after acknowledgement count too, so an order already in progress or completed still
// counts as acknowledged by that recipient.
bool acknowledges(std::string_view state) {
  return state == "acknowledged" || state == "in_progress" || state == "completed";
}

void apply_order(Tallies& tallies, const operations::Order& o) {
  OrderTally order;
  order.receipts = o.receipts.size();
  order.recipients.reserve(o.receipts.size());
  for (const auto& r : o.receipts) {
    if (acknowledges(r.state)) ++order.acknowledged;
    order.recipients.push_back(r.account_id);
  }
  // Replaces the whole tally of this order, so an order that is upserted again is counted by its
  // latest receipts and not added twice.
  tally_of(tallies, o.operation_id).orders.insert_or_assign(o.id, std::move(order));
}

void apply_request(Tallies& tallies, const operations::TacticalRequest& r, const std::string& at) {
  auto& requests = tally_of(tallies, r.operation_id).requests;
  auto it = requests.find(r.id);
  // The creation time and the requester come from the first event seen for this request; later
  // events can only fill in the resolution time.
  if (it == requests.end()) it = requests.emplace(r.id, RequestTally{r.created_at, {}, r.requester_id}).first;
  // The first resolution counts; a request resolved again keeps it.
  if (r.status == "resolved" && it->second.resolved_at.empty()) it->second.resolved_at = at;
}

// The first publication and the first start are kept, while each later ending replaces the status
// and the time of the one before. An operation is therefore placed in a period by its last
// recorded ending.
void apply_lifecycle(Tallies& tallies, const operations::LifecycleEntry& l) {
  if (l.kind != "status") return;
  const auto& to = l.to_status;
  if (to == "published") {
    auto& t = tally_of(tallies, l.operation_id);
    if (t.published_at.empty()) t.published_at = l.at;
  } else if (to == "live") {
    auto& t = tally_of(tallies, l.operation_id);
    if (t.live_at.empty()) t.live_at = l.at;
  } else if (to == "completed" || to == "aborted" || to == "cancelled") {
    auto& t = tally_of(tallies, l.operation_id);
    t.final_status = to;
    t.ended_at = l.at;
  }
}

// The events must be in chronological order, since the helpers let first or last occurrences win
// by position and do not compare times. Kinds of change without a branch here leave the tallies
// untouched.
Tallies tally(std::span<const operations::OpsEvent> events) {
  namespace op = operations::ops_op;
  Tallies tallies;
  for (const auto& e : events) {
    std::visit(
        [&](const auto& change) {
          using C = std::decay_t<decltype(change)>;
          if constexpr (std::is_same_v<C, op::UpsertParticipation>) {
            apply_participation(tallies, change.participation, e.at);
          } else if constexpr (std::is_same_v<C, op::RemoveParticipation>) {
            remove_participation(tallies, change);
          } else if constexpr (std::is_same_v<C, op::UpsertOrder>) {
            apply_order(tallies, change.order);
          } else if constexpr (std::is_same_v<C, op::UpsertRequest>) {
            apply_request(tallies, change.request, e.at);
          } else if constexpr (std::is_same_v<C, op::Lifecycle>) {
            apply_lifecycle(tallies, change.entry);
          }
        },
        e.op);
  }
  return tallies;
}

// Negative when the second time is earlier than the first; the callers clamp that to zero.
double ms_between(const std::string& from, const std::string& to) {
  return static_cast<double>(common::parse_time_ms(to) - common::parse_time_ms(from));
}

// The whole must not be zero, so callers test for that first. The optional return type lets the
// call stand beside std::nullopt in a conditional expression.
std::optional<double> ratio(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace analytics_report

// Leaves the value unset when there is no figure, and the reason then tells the reader why.
// Figures are rounded to three decimals: 2 of 3 is 0.6666…, which becomes 667 after scaling and
// rounding, and then 0.667.
AnalyticsMetric make_metric(std::string_view key, std::optional<double> figure, std::string_view unit,
                            std::uint64_t n, std::uint64_t cohort, std::string_view reason) {
  AnalyticsMetric m;
  m.key = std::string(key);
  // std::round takes halves away from zero.
  if (figure) m.value = std::round(*figure * 1000.0) / 1000.0;
  m.unit = std::string(unit);
  m.n = n;
  m.cohort = cohort;
  m.reason = std::string(reason);
  m.definition = common::TrelmLabel::make("anl.def." + m.key);
  return m;
}

// Takes its samples by value because it sorts them. {4, 1, 3, 2} gives the mean of the middle
// pair, 2.5, and {5, 1, 3} gives 3.
std::optional<double> median(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[mid];
  return (samples[mid - 1] + samples[mid]) / 2.0;
}

AnalyticsReport compute_report(const ReportInput& input) {
  namespace ar = analytics_report;
  const ar::Tallies tallies = ar::tally(input.events);

  const common::i128 from_ms = common::parse_time_ms(input.from);
  const common::i128 to_ms = common::parse_time_ms(input.to);
  // Holds pointers into the tallies map, which is const and lives until the function returns, so
  // they stay valid in all the blocks below.
  std::vector<std::pair<const std::string*, const ar::OperationTally*>> ended;
  std::uint64_t completed = 0;
  for (const auto& [id, t] : tallies) {
    if (t.final_status.empty()) continue;
    const common::i128 end = common::parse_time_ms(t.ended_at);
    // Both ends of the period are inclusive.
    if (end < from_ms || end > to_ms) continue;
    ended.emplace_back(&id, &t);
    if (t.final_status == "completed") ++completed;
  }
  const std::uint64_t ended_count = ended.size();
  // Testing before the cast keeps a negative setting from becoming a huge minimum. With a minimum
  // of 1 the cohort checks below withhold nothing, as a metric with data has at least one account
  // behind it.
  const std::uint64_t min = input.policy.min_cohort >= 2 ? static_cast<std::uint64_t>(input.policy.min_cohort) : 1;

  std::vector<AnalyticsMetric> metrics;
  metrics.reserve(std::size(kMetricKeys));
  // The two counts below always carry a value, so with no ended operation they show 0 together
  // with this reason.
  const std::string_view ended_reason = ended_count == 0 ? "noData" : "";
  metrics.push_back(make_metric("operationsCompleted", static_cast<double>(completed), "count", ended_count, 0,
                                ended_reason));
  metrics.push_back(make_metric("operationsAbortedOrCancelled", static_cast<double>(ended_count - completed),
                                "count", ended_count, 0, ended_reason));

  // Attendance against yes RSVPs, over completed operations that went live
  // within the period.
  std::set<std::string, std::less<>> yes_members;
  std::uint64_t yes = 0;
  std::uint64_t attended = 0;
  for (const auto& [id, t] : ended) {
    if (t->final_status != "completed" || t->live_at.empty()) continue;
    for (const auto& [account, a] : t->participants) {
      if (!ar::is_yes(a.rsvp)) continue;
      ++yes;
      if (a.checked_in) ++attended;
      yes_members.insert(account);
    }
  }
  {
    const std::uint64_t cohort = yes_members.size();
    std::optional<double> shown;
    std::optional<double> missed;
    std::string_view reason;
    if (yes == 0) {
      reason = "noData";
    } else if (cohort < min) {
      reason = "cohortTooSmall";
    } else {
      shown = ar::ratio(attended, yes);
      // Derived from the unrounded ratio: 1 of 3 attending shows as 0.333 and 0.667.
      missed = 1.0 - *shown;
    }
    metrics.push_back(make_metric("rsvpToAttendance", shown, "ratio", yes, cohort, reason));
    metrics.push_back(make_metric("noShowRate", missed, "ratio", yes, cohort, reason));
  }

  // Hours from publication until the roster first reached its final size.
  {
    std::vector<double> hours;
    for (const auto& [id, t] : ended) {
      if (t->final_status != "completed" || t->published_at.empty()) continue;
      if (t->yes == 0) continue;
      // Searches for the first point at or above the final size, not the last change. With points
      // 1, 2, 3, 2 and a final size of 2, the second point is chosen.
      const auto point = std::find_if(t->roster_timeline.begin(), t->roster_timeline.end(),
                                      [&](const ar::RosterPoint& p) { return p.yes >= t->yes; });
      if (point == t->roster_timeline.end()) continue;
      // A roster that was full before publication counts as 0 hours. A gap of 5,400,000 ms gives
      // 1.5.
      hours.push_back(std::max(0.0, ar::ms_between(t->published_at, point->at) / 3'600'000.0));
    }
    // The size must be read before the vector is moved into median.
    const std::uint64_t n = hours.size();
    metrics.push_back(make_metric("fillHours", median(std::move(hours)), "hours", n, 0, n == 0 ? "noData" : ""));
  }

  // Readiness at the start.
  {
    std::uint64_t runs = 0;
    std::uint64_t go = 0;
    double blockers = 0;
    for (const auto& [id, t] : ended) {
      auto run = input.start_runs.find(*id);
      // Operations without a start run are left out of both the rate and the average, rather than
      // counted as not ready.
      if (run == input.start_runs.end()) continue;
      ++runs;
      if (run->second.verdict == "go" || run->second.verdict == "goWithOverrides") ++go;
      blockers += static_cast<double>(run->second.blockers);
    }
    const std::string_view reason = runs == 0 ? "noData" : "";
    metrics.push_back(make_metric("readinessGoRate", runs == 0 ? std::nullopt : ar::ratio(go, runs), "ratio", runs,
                                  0, reason));
    metrics.push_back(make_metric("readinessBlockersAtStart",
                                  runs == 0 ? std::nullopt : std::optional(blockers / static_cast<double>(runs)),
                                  "count", runs, 0, reason));
  }

  // Logistics fill.
  {
    std::uint64_t n = 0;
    double sum = 0;
    for (const auto& [id, t] : ended) {
      auto fill = input.logistics.find(*id);
      if (fill == input.logistics.end()) continue;
      ++n;
      // Each operation weighs the same in the average, whatever the size of its logistics.
      sum += fill->second;
    }
    metrics.push_back(make_metric("logisticsFulfillment", n == 0 ? std::nullopt : std::optional(sum / static_cast<double>(n)),
                                  "ratio", n, 0, n == 0 ? "noData" : ""));
  }

  // Request turnaround.
  std::set<std::string, std::less<>> requesters;
  {
    std::vector<double> minutes;
    for (const auto& [id, t] : ended) {
      for (const auto& [request_id, r] : t->requests) {
        // Requests that are still open are left out, so they affect neither the median nor the
        // cohort.
        if (r.resolved_at.empty() || r.created_at.empty()) continue;
        minutes.push_back(std::max(0.0, ar::ms_between(r.created_at, r.resolved_at) / 60'000.0));
        requesters.insert(r.requester_id);
      }
    }
    const std::uint64_t n = minutes.size();
    const std::uint64_t cohort = requesters.size();
    std::optional<double> figure;
    std::string_view reason;
    if (n == 0) {
      reason = "noData";
    } else if (cohort < min) {
      reason = "cohortTooSmall";
    } else {
      figure = median(std::move(minutes));
    }
    metrics.push_back(make_metric("requestTurnaroundMinutes", figure, "minutes", n, cohort, reason));
  }

  // Order acknowledgement.
  std::set<std::string, std::less<>> recipients;
  {
    std::uint64_t receipts = 0;
    std::uint64_t acknowledged = 0;
    for (const auto& [id, t] : ended) {
      for (const auto& [order_id, o] : t->orders) {
        // Two orders to the same four people give 8 receipts but a cohort of 4, so a minimum of 5
        // withholds the rate.
        receipts += o.receipts;
        acknowledged += o.acknowledged;
        recipients.insert(o.recipients.begin(), o.recipients.end());
      }
    }
    const std::uint64_t cohort = recipients.size();
    std::optional<double> figure;
    std::string_view reason;
    if (receipts == 0) {
      reason = "noData";
    } else if (cohort < min) {
      reason = "cohortTooSmall";
    } else {
      figure = ar::ratio(acknowledged, receipts);
    }
    metrics.push_back(make_metric("orderAckRate", figure, "ratio", receipts, cohort, reason));
  }

  metrics.push_back(make_metric("completionQuality", ended_count == 0 ? std::nullopt : ar::ratio(completed, ended_count),
                                "ratio", ended_count, 0, ended_reason));

  // The views point into the three sets above, which outlive this one. An account found in several
  // sets counts once, and accounts count even where their metric was withheld.
  std::set<std::string_view> involved;
  for (const auto& s : {&yes_members, &requesters, &recipients})
    for (const auto& id : *s) involved.insert(id);

  AnalyticsReport report;
  report.from = input.from;
  report.to = input.to;
  report.operations = ended_count;
  report.members_involved = involved.size();
  report.metrics = std::move(metrics);
  report.policy = input.policy;
  report.source_note = common::TrelmLabel::make("anl.source")
                           .with_arg("events", std::to_string(input.events.size()))
                           .with_arg("operations", std::to_string(ended_count));
  report.computed_at = input.computed_at;
  // Zero marks a report that is not stored; save_snapshot puts the row's id into the copy it
  // returns.
  report.snapshot_id = 0;
  return report;
}

}  // namespace analytics
