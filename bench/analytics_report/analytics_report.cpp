// "analytics.report" end to end over real operations.db, preflight.db and
// analytics.db files: a synthetic year of 365 operations (one a day) whose
// journal holds exactly 50,000 entries (the most a report reads):
// participations filling the roster over the day and checking in, orders
// with receipts acknowledged, calls for help raised and resolved, and the
// status moves from published to completed (every tenth aborted), each
// operation with one readiness run at its start. The method runs as a
// member calls it (authority, window, journal read, one readiness and one
// logistics read per operation, computation, reply text); milliseconds per
// call, median and 95th percentile, the entries per second, and the count of
// per-operation reads one call makes.
//
//   analytics_report [RUNS]    RUNS of the method, 1 to 200 (default 20)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "app_state.hpp"
#include "auth/db.hpp"
#include "auth/service.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/core/served_families.hpp"
#include "rpc/training/training_rpc.hpp"

namespace analytics_report_bench {

// Builds a temporary world of operations, preflight, analytics and auth databases, then times
// calls to the report method through handle_training_rpc and prints the figures. operation_day
// generates the entries, World::seed tops them up to a fixed total and writes them through the
// store, and run makes its calls one after another on the same state. Seeding finishes before the
// first timed call. Failures travel as exceptions up to main, which prints them and returns 1.
constexpr int kOperations = 365;
// Also the limit that run passes to events_between, so the seeded journal just fits it.
constexpr std::uint64_t kEntries = 50'000;
constexpr int kMembers = 30;   // answering yes to every operation
constexpr int kOrders = 20;    // per operation, 8 receipts each
constexpr int kRequests = 15;  // per operation
constexpr long long kHourMs = 3'600'000;
constexpr long long kDayMs = 24 * kHourMs;

const long long kYearStartMs = static_cast<long long>(common::parse_time_ms("2025-01-01T00:00:00Z"));

std::string member(int m) { return fmt::format("acct_{:03}", m); }
// Takes milliseconds from the start of the year, not from the epoch: 8 * kHourMs gives
// 2025-01-01T08:00:00Z.
std::string at_ms(long long ms) { return common::ms_to_rfc3339(kYearStartMs + ms); }

// Unwraps a result by moving the value out. On failure it throws with what alone, so the text of
// the error itself does not reach the output.
template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}

// Callers pass the offset of the write that the entry belongs to, so the entry's time matches that
// of its journal write.
operations::OpsOp status_move(const std::string& op, const char* to, long long ms) {
  operations::LifecycleEntry entry;
  entry.operation_id = op;
  entry.at = at_ms(ms);
  entry.actor_id = "acct_boss";
  entry.kind = "status";
  entry.to_status = to;
  return operations::ops_op::Lifecycle{entry};
}

// The base state, without a check-in; operation_day sets that on its own copy.
operations::Participation participation(const std::string& op, int m) {
  operations::Participation p;
  p.operation_id = op;
  p.account_id = member(m);
  p.rsvp = "yes";
  p.operational_state = "active";
  p.state_source = "player";
  return p;
}

// The id depends on day and n alone, so the later acknowledged version carries the same id as the
// pending one. When acknowledged, receipts 3 and 7 still stay pending, which leaves six of eight
// answered.
operations::Order order(const std::string& op, int day, int n, bool acknowledged) {
  operations::Order o;
  o.id = fmt::format("ord_{:03}_{:02}", day, n);
  o.operation_id = op;
  o.text = "Hold the line";
  o.status = "issued";
  o.issued_by = "acct_boss";
  for (int r = 0; r < 8; ++r)
    o.receipts.push_back({member((n + r) % kMembers), acknowledged && r % 4 != 3 ? "acknowledged" : "pending", "",
                          ""});
  return o;
}

// Both versions of a request are built with the same created_ms, so the resolved one keeps its
// opening time although it is written two hours later.
operations::TacticalRequest request(const std::string& op, int day, int n, long long created_ms, bool resolved) {
  operations::TacticalRequest r;
  r.id = fmt::format("req_{:03}_{:02}", day, n);
  r.operation_id = op;
  r.kind = "medevac";
  r.requester_id = member(n);
  r.created_at = at_ms(created_ms);
  r.status = resolved ? "resolved" : "open";
  return r;
}

// One operation's day as four writes a couple of hours apart; padding
// participation updates go into the last one until the journal holds
// kEntries.
std::vector<std::pair<long long, std::vector<operations::OpsOp>>> operation_day(int day) {
  const std::string op = fmt::format("op_{:03}", day);
  const long long start = day * kDayMs + 8 * kHourMs;
  // Sized to four at once and not grown afterwards, so the references first to fourth stay valid
  // while entries are added. The four offsets fall at 08:00, 10:00, 12:00 and 14:00 UTC of the
  // day.
  std::vector<std::pair<long long, std::vector<operations::OpsOp>>> writes(4);
  for (int w = 0; w < 4; ++w) writes[static_cast<std::size_t>(w)].first = start + w * 2 * kHourMs;
  auto& first = writes[0].second;
  first.push_back(status_move(op, "published", start));
  for (int m = 0; m < kMembers / 2; ++m) first.push_back(operations::ops_op::UpsertParticipation{participation(op, m)});
  auto& second = writes[1].second;
  for (int m = kMembers / 2; m < kMembers; ++m)
    second.push_back(operations::ops_op::UpsertParticipation{participation(op, m)});
  auto& third = writes[2].second;
  third.push_back(status_move(op, "staging", writes[2].first));
  third.push_back(status_move(op, "live", writes[2].first));
  for (int m = 0; m < kMembers; ++m) {
    operations::Participation p = participation(op, m);
    // Members 5, 11, 17, 23 and 29 do not check in, leaving 25 of 30.
    if (m % 6 != 5) p.checked_in_at = at_ms(writes[2].first);
    third.push_back(operations::ops_op::UpsertParticipation{p});
  }
  for (int n = 0; n < kOrders; ++n) third.push_back(operations::ops_op::UpsertOrder{order(op, day, n, false)});
  for (int n = 0; n < kRequests; ++n)
    third.push_back(operations::ops_op::UpsertRequest{request(op, day, n, writes[2].first, false)});
  auto& fourth = writes[3].second;
  for (int n = 0; n < kOrders; ++n) fourth.push_back(operations::ops_op::UpsertOrder{order(op, day, n, true)});
  for (int n = 0; n < kRequests; ++n)
    fourth.push_back(operations::ops_op::UpsertRequest{request(op, day, n, writes[2].first, true)});
  fourth.push_back(status_move(op, "completing", writes[3].first));
  // Day numbers ending in 9 are aborted, 36 of the 365. The four writes now hold 16 + 15 + 67 + 37
  // = 135 entries.
  fourth.push_back(status_move(op, day % 10 == 9 ? "aborted" : "completed", writes[3].first));
  return writes;
}

struct World {
  std::filesystem::path dir;
  server::AppState state;
  std::uint64_t journal = 0;

  World() {
    dir = std::filesystem::temp_directory_path() / fmt::format("qv-analytics-bench-{}", ::getpid());
    // Process ids can be reused, so anything left under this name is cleared first; the journal
    // must start empty for the entry count to hold.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    operations::OpsStoreOptions o;
    // An empty callback keeps the store's log messages out of the printed figures.
    o.log = [](const std::string&) {};
    state.ops = must(operations::OpsStore::open(dir / "operations.db", std::move(o)), "operations.db");
    state.preflight = must(preflight::PreflightStore::open(dir / "preflight.db"), "preflight.db");
    state.analytics = must(analytics::AnalyticsStore::open(dir / "analytics.db", rpc::served_family_names()),
                           "analytics.db");
    auto auth_store = must(auth::open_auth_db(dir / "auth.db"), "auth.db");
    // run passes this account id straight to the method and never signs in, so the text "not a
    // hash" is not checked against a password here.
    if (!auth_store->insert_account({"acct_admin", "admin", "not a hash", "2025-01-01T00:00:00Z", false}))
      throw std::runtime_error("account");
    auth_store->add_account_role("acct_admin", "role_owner");
    state.auth = std::make_shared<auth::AuthService>(auth_store);
    seed();
  }
  ~World() {
    // Dropping the state releases its hold on the stores before their files are deleted.
    state = {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Generates the whole year first, because the padding depends on the total, and only then writes
  // it. Days and the writes within them go in time order, 1,460 writes in all.
  void seed() {
    std::vector<std::vector<std::pair<long long, std::vector<operations::OpsOp>>>> days;
    std::uint64_t total = 0;
    for (int day = 0; day < kOperations; ++day) {
      days.push_back(operation_day(day));
      for (const auto& w : days.back()) total += w.second.size();
    }
    if (total > kEntries) throw std::runtime_error("the year holds more entries than a report reads");
    // Members changing their minds back to yes, spread over the year.
    for (std::uint64_t pad = 0; total < kEntries; ++pad, ++total) {
      // The days give 365 * 135 = 49,275 entries, so 725 are added: pads 0 to 364 are for member
      // 0, one on each day, and pads 365 to 724 for member 1 on days 0 to 359. They land behind
      // the closing status in the day's last write.
      const int day = static_cast<int>(pad % kOperations);
      days[static_cast<std::size_t>(day)][3].second.push_back(operations::ops_op::UpsertParticipation{
          participation(fmt::format("op_{:03}", day), static_cast<int>(pad / kOperations) % kMembers)});
    }
    // The entries are moved out of days here, so the padding has to be complete before this loop.
    for (auto& day : days)
      for (auto& [ms, ops] : day)
        must(state.ops->write("acct_boss", at_ms(ms),
                              [ops = std::move(ops)](common::sqlite::Connection&)
                                  -> std::expected<std::vector<operations::OpsOp>, operations::OpsError> {
                                // The lambda is not mutable, so this returns a copy and the
                                // captured entries stay whole.
                                return ops;
                              }),
             "journal");
    for (int day = 0; day < kOperations; ++day) {
      preflight::PreflightResult run;
      run.operation_id = fmt::format("op_{:03}", day);
      run.trigger = "start";
      // Noon is also the time of the day's third write, the one that takes the operation live.
      run.computed_at = at_ms(day * kDayMs + 12 * kHourMs);
      // Day numbers divisible by 4 get noGo with two blockers, 92 of the 365.
      run.verdict = day % 4 == 0 ? "noGo" : "go";
      run.blockers = day % 4 == 0 ? 2 : 0;
      must(state.preflight->record_run(run), "readiness run");
    }
    // The number of entries generated, not a count read back from the store.
    journal = total;
  }
};

// Takes a copy because it sorts, and needs at least one value. The position is rounded to the
// nearest index: 20 runs at 0.95 give 0.95 * 19 + 0.5 = 18.55, so index 18, the 19th smallest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int run(int runs) {
  const auto seed_start = std::chrono::steady_clock::now();
  World world;
  const double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();
  const nlohmann::json params = {{"from", "2025-01-01T00:00:00Z"}, {"to", "2026-01-01T00:00:00Z"}};

  // What one call reads per operation: its readiness runs and logistics.
  const auto window = must(world.state.ops->events_between(params["from"].get<std::string>(),
                                                           params["to"].get<std::string>(), kEntries),
                           "window");
  // A set, because an operation has five status moves in the window but must be counted once.
  std::set<std::string> with_lifecycle;
  for (const auto& e : window.events)
    if (const auto* l = std::get_if<operations::ops_op::Lifecycle>(&e.op)) with_lifecycle.insert(l->entry.operation_id);

  std::vector<double> ms;
  std::size_t reply_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = training_rpc::handle_training_rpc("analytics.report", params, world.state, "acct_admin");
    if (!answer) throw std::runtime_error("analytics.report: " + answer.error().message);
    // The reply is turned into text before the clock is read, so serialising it counts towards the
    // call.
    reply_bytes = answer->dump().size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double median = percentile(ms, 0.5);
  std::printf("synthetic year: %d operations, %llu journal entries (window holds %zu, truncated %s), seeded in %.1f s\n",
              kOperations, static_cast<unsigned long long>(world.journal), window.events.size(),
              window.truncated ? "yes" : "no", seed_s);
  std::printf("analytics.report end to end: median %.1f ms, p95 %.1f ms over %d runs; %.0f entries/s; reply %zu bytes\n",
              median, percentile(ms, 0.95), runs, static_cast<double>(window.events.size()) / (median / 1000.0),
              reply_bytes);
  // Both read counts are derived from the window, as the number of operations with a status move;
  // nothing here counts reads inside the call.
  std::printf("per-operation reads per call: %zu operations with status moves -> %zu readiness reads + %zu logistics "
              "reads\n",
              with_lifecycle.size(), with_lifecycle.size(), with_lifecycle.size());
  return 0;
}

}  // namespace analytics_report_bench

int main(int argc, char** argv) {
  int runs = 20;
  if (argc > 1) {
    runs = std::atoi(argv[1]);
    // atoi gives 0 for text that is no number, so such an argument also ends in the usage line and
    // status 2.
    if (runs < 1 || runs > 200) {
      std::fprintf(stderr, "usage: analytics_report [RUNS]  (1 to 200)\n");
      return 2;
    }
  }
  try {
    return analytics_report_bench::run(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "analytics_report: %s\n", e.what());
    return 1;
  }
}
