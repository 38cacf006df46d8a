// The scheduling sweep over a year of schedule on real files: 200 series,
// 20,000 occurrences (1,000 of them with an operation), 1,000 operations and
// 10,000 participations. Milliseconds per run of a quiet second (nothing
// moved), of a full pass that finds nothing to do (a schedule write elsewhere),
// and of a busy run (one occurrence moved, its operation moved after it).
//
//   schedule_sweep [benchmark flags]
//   schedule_sweep server [--rows N] [--small M] [--idle S] [--updates U] [--server-cpus LIST]
//                  (defaults: N 1000000, M 1000, S 30, U 10)
//
// The second form runs the release server (QV_BENCH_SERVER names another
// build) on a schedule of 500 weekly series and M, then N, occurrences of
// history (past starts with every fraction form, some in other offsets;
// planned, materialised with operations long gone, cancelled, and a few
// texts that are no time), and prints, for each size, the server's CPU
// seconds (utime + stime from /proc) over S idle seconds once it has
// settled, and the time of `schedule.series.update` (which sweeps before it
// answers): min, p50 and max of U calls.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "load_common.hpp"
#include "operations/store.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"
#include "schedule/sweep.hpp"

namespace {

constexpr const char* kNow = "2026-01-01T10:00:00Z";

struct World {
  std::filesystem::path dir;
  std::shared_ptr<schedule::ScheduleStore> store;
  std::shared_ptr<operations::OpsStore> ops;
  schedule::SweepState state;
  std::vector<std::string> materialized;  // occurrence ids with an operation
  std::int64_t second = 0;                // the clock, one second a run

  World() {
    char pattern[] = "/tmp/qv-sweep-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    auto s = schedule::ScheduleStore::open(dir / "schedule.db");
    if (!s) throw std::runtime_error(s.error().text());
    store = *s;
    operations::OpsStoreOptions quiet;
    quiet.log = [](const std::string&) {};
    auto o = operations::OpsStore::open(dir / "operations.db", std::move(quiet));
    if (!o) throw std::runtime_error(o.error().text());
    ops = *o;
    seed();
    // The first runs materialise what lies within the horizon and see their own writes.
    run();
    run();
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string now() const {
    return schedule::instant_text(schedule::Instant{schedule::parse_instant(kNow)->seconds + second, 0});
  }
  schedule::SweepOutcome run() {
    ++second;
    return schedule::sweep(state, *store, *ops, now());
  }

  void seed() {
    std::vector<std::string> series_ids;
    for (int i = 0; i < 200; ++i) {
      schedule::SeriesCreateParams p;
      p.name = "Series " + std::to_string(i);
      p.tz = "UTC";
      p.freq = "weekly";
      p.start_local = "2026-01-01T19:00";
      p.count = 1;  // its own dates are written below
      p.horizon_days = 14;
      p.capacity = 12;
      p.min_participants = 4;
      p.rsvp_deadline_minutes = 120;
      p.reminder_minutes = {1440, 60};
      auto made = store->create_series(p, "acct_lead", kNow);
      if (!made) throw std::runtime_error(made.error().text());
      series_ids.push_back(made->value.id);
    }
    // 1,000 operations with ten answers each.
    std::vector<std::string> op_ids;
    for (int i = 0; i < 1000; ++i) {
      operations::OperationCreateParams p;
      p.name = "Operation " + std::to_string(i);
      p.scheduled_at = "2026-01-01T19:00:00Z";
      auto made = ops->create_operation(p, "acct_lead", kNow);
      if (!made) throw std::runtime_error(made.error().text());
      op_ids.push_back(made->value.id);
      for (int k = 0; k < 10; ++k) {
        operations::ParticipationPatch patch;
        patch.rsvp = k % 3 == 0 ? "maybe" : "yes";
        if (!ops->set_participation_unkeyed(op_ids.back(), "acct_" + std::to_string(k), patch, "", kNow))
          throw std::runtime_error("participation");
      }
    }
    // 100 dates a series over the year; the first five of each have an operation.
    auto db = common::sqlite::Connection::open(dir / "schedule.db");
    if (!db) throw std::runtime_error(db.error().message);
    if (!db->exec("DELETE FROM sched_occurrences; BEGIN")) throw std::runtime_error("begin");
    const auto base = *schedule::parse_instant("2026-01-02T19:00:00Z");
    std::size_t next_op = 0;
    for (std::size_t s = 0; s < series_ids.size(); ++s) {
      for (int d = 0; d < 100; ++d) {
        const schedule::Instant start{base.seconds + (static_cast<std::int64_t>(d) * 3 + static_cast<std::int64_t>(s % 3)) * 86'400, 0};
        schedule::Occurrence o;
        o.series_id = series_ids[s];
        o.scheduled_at = schedule::instant_text(start);
        o.local_date = o.scheduled_at.substr(0, 10);
        o.id = o.series_id + "@" + o.local_date;
        o.ends_at = schedule::instant_text(schedule::Instant{start.seconds + 7200, 0});
        o.updated_at = kNow;
        o.revision = 1;
        if (d < 5 && next_op < op_ids.size()) {
          o.status = "materialized";
          o.operation_id = op_ids[next_op++];
          materialized.push_back(o.id);
        }
        if (!schedule::put_occurrence(*db, o)) throw std::runtime_error("occurrence");
      }
    }
    if (!db->exec("COMMIT")) throw std::runtime_error("commit");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_QuietSecond(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.run());
  st.SetLabel("ms per run");
}

void BM_FullPassNothingToDo(benchmark::State& st) {
  auto& w = world();
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    schedule::BlackoutParams b;
    b.name = "Maintenance " + std::to_string(n++);
    b.starts_at = "2027-06-01T00:00:00Z";
    b.ends_at = "2027-06-02T00:00:00Z";
    if (!w.store->upsert_blackout(b, "acct_lead", w.now())) st.SkipWithError("blackout");
    st.ResumeTiming();
    const auto out = w.run();
    if (!out.ops_changes.empty()) st.SkipWithError("the pass changed something");
  }
}

void BM_BusyRun(benchmark::State& st) {
  auto& w = world();
  std::size_t n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    schedule::OccurrenceParams move;
    move.id = w.materialized[n % w.materialized.size()];
    move.scheduled_at = schedule::instant_text(schedule::Instant{
        schedule::parse_instant("2026-03-01T18:00:00Z")->seconds + static_cast<std::int64_t>(n) * 60, 0});
    ++n;
    if (!w.store->update_occurrence(move, "acct_lead", w.now())) st.SkipWithError("move");
    st.ResumeTiming();
    const auto out = w.run();
    if (out.operations_synced != 1) st.SkipWithError("the operation did not follow");
  }
}

BENCHMARK(BM_QuietSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPassNothingToDo)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_BusyRun)->Unit(benchmark::kMillisecond)->Iterations(50);

// --- the server at rest and its series update ------------------------------------

using Clock = std::chrono::steady_clock;
constexpr int kSeries = 500;
constexpr const char* kPassword = "sweep-bench-password";

struct ServerOptions {
  int rows = 1'000'000;
  int small = 1000;
  int idle_secs = 30;
  int updates = 10;
  std::string server_cpus;
};

// Row i's start: spread over the ten years before now, every fraction form,
// some in another offset, one in 997 no time at all.
std::string history_time(std::int64_t i, std::int64_t n, std::int64_t now) {
  if (i % 997 == 0) return i % 2 == 0 ? "not a time" : "";
  const std::int64_t span = 10LL * 365 * 86'400;
  const std::time_t t = static_cast<std::time_t>(now - 3600 - span + span * i / std::max<std::int64_t>(n, 1));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  static const char* fractions[] = {"", ".1", ".12", ".123", ".5", ".0500001"};
  std::string out = std::string(text) + fractions[i % 6];
  if (i % 7 == 0) {
    // The same instant two hours east.
    const std::time_t east = t + 7200;
    gmtime_r(&east, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text) + fractions[i % 6] + "+02:00";
  }
  return out + "Z";
}

// 500 weekly series made through the store, then `n` occurrences of history
// written straight into the file. The first series' id.
std::string seed_schedule(const std::filesystem::path& data, int n) {
  std::filesystem::create_directories(data);
  auto opened = schedule::ScheduleStore::open(data / "schedule.db");
  if (!opened) throw std::runtime_error(opened.error().text());
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string made_at = schedule::instant_text(schedule::Instant{now - 86'400, 0});
  std::vector<std::string> ids;
  for (int i = 0; i < kSeries; ++i) {
    schedule::SeriesCreateParams p;
    p.name = "Series " + std::to_string(i);
    p.tz = "UTC";
    p.freq = "weekly";
    p.start_local = "2020-01-0" + std::to_string(1 + i % 7) + "T19:00";
    p.horizon_days = 14;
    p.capacity = 12;
    p.reminder_minutes = {60};
    auto made = (*opened)->create_series(p, "acct_lead", made_at);
    if (!made) throw std::runtime_error(made.error().text());
    ids.push_back(made->value.id);
  }
  auto db = common::sqlite::Connection::open(data / "schedule.db");
  if (!db || !db->exec("BEGIN")) throw std::runtime_error("begin");
  for (std::int64_t i = 0; i < n; ++i) {
    schedule::Occurrence o;
    o.id = "hist_" + std::to_string(i);
    o.series_id = ids[static_cast<std::size_t>(i % kSeries)];
    o.scheduled_at = history_time(i, n, now);
    o.local_date = o.scheduled_at.size() >= 10 ? o.scheduled_at.substr(0, 10) : "2020-01-01";
    o.ends_at = o.scheduled_at;
    o.updated_at = made_at;
    o.revision = 1;
    switch (i % 4) {
      case 0:
      case 1:
        o.status = "materialized";
        o.operation_id = "op_gone_" + std::to_string(i);
        break;
      case 2: o.status = "planned"; break;
      default: o.status = "cancelled"; break;
    }
    if (!schedule::put_occurrence(*db, o)) throw std::runtime_error("occurrence");
  }
  if (!db->exec("COMMIT") || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) throw std::runtime_error("commit");
  return ids.front();
}

nlohmann::json call_from(load::Session& c, const std::string& method, nlohmann::json params) {
  nlohmann::json out;
  load::on_strand(c, [&]() -> boost::asio::awaitable<void> {
    out = co_await load::call(*c.ws, "u", method, std::move(params));
  });
  return out;
}

bool measure(const ServerOptions& o, int n) {
  std::string series;
  load::Server server(/*with_admin=*/true, [&](const std::filesystem::path& data) { series = seed_schedule(data, n); });
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return false;
  }
  // The first passes regenerate every series and materialise what lies
  // within the horizon: the idle window starts once that work is done.
  const auto started = Clock::now();
  load::settle(server.pid(), std::chrono::seconds(300));
  const double settled = std::chrono::duration<double>(Clock::now() - started).count();

  const double before = load::cpu_seconds(server.pid());
  const auto idle_until = Clock::now() + std::chrono::seconds(o.idle_secs);
  while (Clock::now() < idle_until) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = load::cpu_seconds(server.pid()) - before;

  // Signed in only now: an idle client would miss the server's pings.
  load::Runner runner(1);
  std::vector<std::unique_ptr<load::Session>> clients;
  if (auto why = load::owner_and_members(server, runner, 1, "sweep" + std::to_string(n) + "_", kPassword,
                                         "schedule_sweep", clients)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return false;
  }

  std::vector<double> ms;
  std::string failed;
  const auto limit = Clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < o.updates && Clock::now() < limit; ++i) {
    const auto t = Clock::now();
    const auto answer = call_from(*clients[0], "schedule.series.update",
                                  {{"id", series}, {"scope", "series"}, {"name", "Renamed " + std::to_string(i)}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (load::answer_of(answer) != "ok") failed = load::answer_of(answer);
  }
  // Once a second a member changes an answer: the operations journal moves,
  // so every tick is a full pass of the sweep.
  const std::string op = call_from(*clients[0], "ops.operation.create", {{"name", "Answered"}})["result"].value("id", "");
  const double answers_before = load::cpu_seconds(server.pid());
  int answered = 0;
  std::string answer_failed = op.empty() ? "ops.operation.create failed" : "";
  const auto answers_until = Clock::now() + std::chrono::seconds(o.idle_secs);
  for (auto next = Clock::now(); !op.empty() && next < answers_until; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    const auto answer = call_from(*clients[0], "ops.participation.set",
                                  {{"operationId", op},
                                   {"rsvp", answered % 2 == 0 ? "yes" : "no"},
                                   {"idempotencyKey", "answer-" + std::to_string(answered)},
                                   {"expectedRevision", answered}});
    if (load::answer_of(answer) == "ok") {
      ++answered;
    } else if (answer_failed.empty()) {
      answer_failed = load::answer_of(answer);
    }
  }
  std::this_thread::sleep_until(answers_until);
  const double answers_cpu = load::cpu_seconds(server.pid()) - answers_before;

  std::ranges::sort(ms);
  std::printf("%9d occurrences: with an answer a second, CPU %.3f s over %d s (%d answers%s%s)\n", n, answers_cpu,
              o.idle_secs, answered, answer_failed.empty() ? "" : "; failed: ", answer_failed.c_str());
  std::printf("%9d occurrences: settled in %.0f s; idle CPU %.3f s over %d s; schedule.series.update ms min %.1f "
              "p50 %.1f max %.1f (%zu calls)%s%s\n",
              n, settled, idle, o.idle_secs, ms.empty() ? 0.0 : ms.front(), load::percentile(ms, 0.5),
              ms.empty() ? 0.0 : ms.back(), ms.size(), failed.empty() ? "" : "; failed: ", failed.c_str());
  std::fflush(stdout);
  return failed.empty();
}

int server_main(int argc, char** argv) {
  ServerOptions o;
  if (!load::read_flags(argc - 1, argv + 1,
                        {{"--rows", &o.rows, 5'000'000},
                         {"--small", &o.small, 5'000'000},
                         {"--idle", &o.idle_secs, 600},
                         {"--updates", &o.updates, 1000},
                         {"--server-cpus", nullptr, 0, &o.server_cpus}})) {
    std::fprintf(stderr,
                 "usage: schedule_sweep server [--rows N] [--small M] [--idle S] [--updates U] [--server-cpus LIST]\n");
    return 2;
  }
  if (!o.server_cpus.empty()) load::set_server_cpus(o.server_cpus);
  std::printf("server: %s; cpus %s\n%s\n", load::server_label().c_str(),
              o.server_cpus.empty() ? "any" : o.server_cpus.c_str(), load::machine_load().c_str());
  bool ok = measure(o, o.small);
  ok = measure(o, o.rows) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "server") return server_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
