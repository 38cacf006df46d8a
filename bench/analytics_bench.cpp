// Analytics figures: compute_report over a synthetic year (365 operations,
// 50,000 journal entries of participations, orders with receipts, requests
// and lifecycle changes) in events per second and milliseconds; nanoseconds
// per record_call from 8 threads with telemetry on (and off, for the floor);
// milliseconds to flush 10,000 counters into a fresh analytics.db and again
// into the rows they already have.
//
//   analytics_bench [report_runs=5] [calls_per_thread=200000]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/report.hpp"
#include "analytics/store.hpp"
#include "common/time.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Measures three parts of the analytics code and prints the results: computing a report in memory,
// recording calls from eight threads, and flushing counters to a database. main creates a
// temporary directory, runs the parts one after another and then removes the directory. The report
// part works on generated journal events and opens no store; the other two get theirs from
// open_store, which sets the telemetry policy before a call is recorded. The events and the
// counters to flush are prepared before the clock starts, so building them is not part of those
// times.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr std::size_t kOperations = 365;
constexpr std::size_t kEvents = 50'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kYearStartMs = 1'735'689'600'000;  // 2025-01-01T00:00:00Z

// Minutes count from midnight UTC, so at(0, 480) is 2025-01-01T08:00:00Z.
std::string at(std::int64_t day, std::int64_t minute) {
  return common::ms_to_rfc3339(kYearStartMs + day * kDayMs + minute * 60'000);
}

// Wraps at 240 accounts, so operations share members: the roster of day 40 starts at number 280,
// which is acc_40.
std::string member(std::size_t n) { return "acc_" + std::to_string(n % 240); }

// One operation a day: published, 40 RSVPs, live, 10 orders of 6 receipts in
// three versions, 12 requests opened and resolved, 40 check-ins, ended.
std::vector<operations::OpsEvent> synthetic_year() {
  namespace op = operations::ops_op;
  std::vector<operations::OpsEvent> events;
  events.reserve(kOperations * 140);
  // Sequence numbers run from 1 without gaps, because seq is taken from the size before the
  // append.
  auto push = [&](std::string when, operations::OpsOp change) {
    operations::OpsEvent e;
    e.seq = events.size() + 1;
    e.at = std::move(when);
    e.op = std::move(change);
    events.push_back(std::move(e));
  };
  auto lifecycle = [&](const std::string& id, std::string when, std::string to) {
    operations::LifecycleEntry l;
    l.operation_id = id;
    l.at = when;
    l.kind = "status";
    l.to_status = std::move(to);
    // when was copied into l.at above and is moved only here, so the event and its entry carry the
    // same time.
    push(std::move(when), op::Lifecycle{std::move(l)});
  };
  for (std::size_t d = 0; d < kOperations; ++d) {
    const auto day = static_cast<std::int64_t>(d);
    const std::string id = "op_" + std::to_string(1000 + d);
    lifecycle(id, at(day, 480), "published");
    std::vector<operations::Participation> roster;
    for (std::size_t k = 0; k < 40; ++k) {
      operations::Participation p;
      p.operation_id = id;
      p.account_id = member(d * 7 + k);
      p.rsvp = k % 4 == 0 ? "maybe" : "yes";
      push(at(day, 540 + static_cast<std::int64_t>(k)), op::UpsertParticipation{p});
      // The event took a copy; the roster keeps this one so that the check-in pass can send the
      // participation again with its answer intact.
      roster.push_back(std::move(p));
    }
    lifecycle(id, at(day, 1080), "live");
    for (std::size_t o = 0; o < 10; ++o) {
      operations::Order order;
      order.id = id + "_or" + std::to_string(o);
      order.operation_id = id;
      for (std::size_t v = 0; v < 3; ++v) {
        // Receipts are rebuilt for each version under the same order id. Version 0 has all six
        // pending, version 1 leaves recipients 2 and 5 pending, version 2 leaves 1 and 4. The
        // highest recipient is member d * 7 + 32, still inside the day's roster of 40.
        order.receipts.clear();
        for (std::size_t r = 0; r < 6; ++r)
          order.receipts.push_back({member(d * 7 + o * 3 + r), v == 0 ? "pending" : (r + v) % 3 ? "acknowledged" : "pending",
                                    "", ""});
        push(at(day, 1090 + static_cast<std::int64_t>(o * 3 + v)), op::UpsertOrder{order});
      }
    }
    for (std::size_t q = 0; q < 12; ++q) {
      operations::TacticalRequest r;
      r.id = id + "_rq" + std::to_string(q);
      r.operation_id = id;
      r.requester_id = member(d * 5 + q);
      r.created_at = at(day, 1100 + static_cast<std::int64_t>(q));
      r.status = "open";
      push(r.created_at, op::UpsertRequest{r});
      r.status = "resolved";
      // Request q stays open for 10 + q minutes: number 11 opens at minute 1111 and is resolved at
      // 1132.
      push(at(day, 1110 + static_cast<std::int64_t>(q * 2)), op::UpsertRequest{r});
    }
    for (std::size_t k = 0; k < 40; ++k) {
      auto p = roster[k];
      // Indexes divisible by 3 get no check-in, so 26 of 40 have one. The check-in time is five
      // minutes after the operation went live, while the entries themselves are stamped from
      // minute 1140.
      if (k % 3 != 0) p.checked_in_at = at(day, 1085);
      push(at(day, 1140 + static_cast<std::int64_t>(k)), op::UpsertParticipation{std::move(p)});
    }
    lifecycle(id, at(day, 1320), d % 10 == 9 ? "aborted" : "completed");
  }
  // An operation yields 137 entries, 50,005 over the year, so the cut drops the final five: four
  // check-in updates and the closing status of the last operation, which therefore stays live.
  if (events.size() > kEvents) events.resize(kEvents);
  return events;
}

void report_figures(int runs) {
  const auto events = synthetic_year();
  analytics::ReportInput input;
  input.from = at(0, 0);
  input.to = at(366, 0);
  input.computed_at = input.to;
  input.events = events;
  for (std::size_t d = 0; d < kOperations; ++d) {
    const std::string id = "op_" + std::to_string(1000 + d);
    input.start_runs[id] = {id, 1, "start", "", "", d % 5 == 0 ? "noGo" : "go", static_cast<std::int64_t>(d % 3), 0};
    // Odd days get no logistics value, so the input also holds operations without one; even days
    // range from 0.0 to 0.8.
    if (d % 2 == 0) input.logistics[id] = static_cast<double>(d % 10) / 10.0;
  }
  std::vector<double> ms;
  analytics::AnalyticsReport report;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    report = analytics::compute_report(input);
    ms.push_back(ms_since(t0));
  }
  std::ranges::sort(ms);
  // Needs at least one run, which main ensures. An even count takes the upper of the two middle
  // values: four runs read index 2.
  const double median = ms[ms.size() / 2];
  std::printf("compute_report: %zu events, %llu operations ended, %llu members; median of %d runs %.2f ms "
              "(best %.2f) = %.0f events/s\n",
              events.size(), static_cast<unsigned long long>(report.operations),
              static_cast<unsigned long long>(report.members_involved), runs, median, ms.front(),
              static_cast<double>(events.size()) / (median / 1000.0));
}

constexpr std::string_view kServed[] = {"analytics", "chat", "ops", "ping", "tactical", "training"};
// made.up.method starts with a prefix that is absent from kServed, so the mix includes a name
// outside the served families.
constexpr std::string_view kMethods[] = {"ops.request.create", "chat.send",       "training.state", "ping",
                                         "tactical.board.get", "made.up.method",  "analytics.report",
                                         "ops.mission.setStatus"};

std::shared_ptr<analytics::AnalyticsStore> open_store(const fs::path& path, std::span<const std::string_view> served,
                                                      bool telemetry) {
  auto store = analytics::AnalyticsStore::open(path, served);
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  analytics::AnalyticsPolicy policy;
  policy.telemetry_enabled = telemetry;
  if (auto set = analytics::set_policy(**store, policy, "bench", common::now_rfc3339()); !set) {
    std::fprintf(stderr, "policy failed: %s\n", set.error().text().c_str());
    std::exit(1);
  }
  return *store;
}

void record_figures(const fs::path& dir, bool telemetry, std::size_t per_thread) {
  constexpr int kThreads = 8;
  auto store = open_store(dir / (telemetry ? "calls-on.db" : "calls-off.db"), kServed, telemetry);
  const std::string when = "2026-03-31T12:00:00.1234567Z";
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      // Thread t starts at name t, so threads at the same i use different names. The flag repeats
      // after 7 calls and the names after 8, so within 56 calls each name is sent with both flag
      // values.
      for (std::size_t i = 0; i < per_thread; ++i)
        analytics::record_call(*store, kMethods[(i + static_cast<std::size_t>(t)) % std::size(kMethods)], i % 7 == 0,
                               when);
    });
  for (auto& t : pool) t.join();
  const double ms = ms_since(t0);
  const double calls = static_cast<double>(per_thread) * kThreads;
  // The time per call divides wall time, thread start and join included, by one thread's calls: 20
  // ms for 200,000 calls is 100 ns, while the overall rate counts all 1,600,000.
  std::printf("record_call, %d threads, telemetry %s: %.0f calls in %.1f ms = %.1f ns per call per thread, "
              "%.0f calls/s in all; %zu counters\n",
              kThreads, telemetry ? "on " : "off", calls, ms, ms * 1e6 / static_cast<double>(per_thread),
              calls / (ms / 1000.0), store->pending_counts().size());
}

void flush_figures(const fs::path& dir) {
  // 40 families over 250 days: 10,000 counters.
  std::vector<std::string> families;
  for (int f = 0; f < 40; ++f) families.push_back("fam" + std::to_string(f));
  // These views point into families, which must not change while they are in use; both vectors are
  // declared before the store and so outlive this function's handle to it.
  std::vector<std::string_view> served(families.begin(), families.end());
  auto store = open_store(dir / "flush.db", served, true);
  // Both rounds record the same families and days, so the second flush meets the rows the first
  // one wrote.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t day = 0; day < 250; ++day) {
      const std::string when = at(day, 600);
      for (const auto& family : families) analytics::record_call(*store, family + ".call", false, when);
    }
    const auto t0 = Clock::now();
    auto written = analytics::flush_adoption(*store);
    const double ms = ms_since(t0);
    if (!written) {
      std::fprintf(stderr, "flush failed: %s\n", written.error().text().c_str());
      std::exit(1);
    }
    std::printf("flush_adoption, %s: %llu counters in %.1f ms\n", round == 0 ? "new rows     " : "existing rows",
                static_cast<unsigned long long>(*written), ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is no number into 0, which is raised to 1, so there is a run to take the
  // median of.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t per_thread = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 200'000;
  std::string templ = (fs::temp_directory_path() / "analytics-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so the directory's path is taken from
  // templ only after this call.
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  report_figures(runs);
  record_figures(dir, false, per_thread);
  record_figures(dir, true, per_thread);
  flush_figures(dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
