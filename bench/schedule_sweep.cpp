// The scheduling sweep over a year of schedule on real files: 200 series,
// 20,000 occurrences (1,000 of them with an operation), 1,000 operations and
// 10,000 participations. Milliseconds per run of a quiet second (nothing
// moved), of a full pass that finds nothing to do (a schedule write elsewhere),
// and of a busy run (one occurrence moved, its operation moved after it).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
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

}  // namespace

BENCHMARK_MAIN();
