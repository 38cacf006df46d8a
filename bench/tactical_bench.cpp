// The board write frame and the stored event log on a real tactical.db:
// framed writes per second (one unit each, one transaction, one fsync'd
// commit), and pages of 1,000 over a 100,000-event log of which 1% does not
// read (skipped and counted; their log lines are discarded here).

#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"

namespace {

using namespace tactical;

constexpr std::string_view kNow = "2026-01-01T00:00:00Z";

void BM_FramedCreateUnit(benchmark::State& state) {
  support::TempDir dir("qv-tbench");
  auto store = TacticalStore::open(dir / "tactical.db").value();
  const std::string board = create_board(*store, "bench", "me", kNow).value().id;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto event = create_unit(*store, board, "me", "Viper", static_cast<double>(n), 1.5, kNow);
    if (!event) state.SkipWithError("write failed");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_FramedCreateUnit)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Log {
  support::TempDir dir{"qv-tbench-log"};
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "bench", "me", kNow).value().id;
  static constexpr int kEvents = 100000;

  Log() {
    for (int done = 0; done < kEvents; done += 1000) {
      auto r = store->with_board_write(board, kNow, [&](sql::Connection&) {
        BoardChange change;
        for (int i = done; i < done + 1000; ++i) {
          TacticalUnit u{
              "unit-" + std::to_string(i), board, "seed", "member", "ready", 1.0 * i, -0.5 * i, "", std::string(kNow),
              std::string(kNow),           1};
          change.ops.emplace_back(op::UpsertUnit{u, std::string("me")});
        }
        return Result<BoardChange>(std::move(change));
      });
      if (!r) std::abort();
    }
    auto db = store->open_connection().value();
    if (!db.exec("UPDATE tactical_events SET payload = '{\"stream\":' WHERE seq % 100 = 0")) std::abort();
  }
};

void BM_ReadEventsSincePages(benchmark::State& state) {
  static Log log;
  std::ostringstream sink;
  auto* saved = std::cerr.rdbuf(sink.rdbuf());
  std::int64_t rows = 0;
  std::uint64_t skipped = 0;
  for (auto _ : state) {
    std::uint64_t after = 0;
    for (;;) {
      auto page = log.store->read_events_since(log.board, after, 1000);
      if (!page) {
        state.SkipWithError("read failed");
        break;
      }
      rows += static_cast<std::int64_t>(page->events.size() + page->skippedCorrupt);
      skipped += page->skippedCorrupt;
      after = page->nextAfter;
      if (page->exhausted) break;
    }
    sink.str({});
  }
  std::cerr.rdbuf(saved);
  state.SetItemsProcessed(rows);
  state.counters["skipped_per_pass"] = static_cast<double>(skipped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadEventsSincePages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
