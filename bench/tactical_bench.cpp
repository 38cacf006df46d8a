// The board write frame and the stored event log on a real tactical.db:
// framed writes per second (one unit each, one transaction, one fsync'd
// commit), and pages of 1,000 over a 100,000-event log of which 1% does not
// read (skipped and counted; their log lines are discarded here).

#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "big_board.hpp"
#include "support/temp_dir.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"
#include "tactical/workflow.hpp"

namespace {

using namespace tactical;

// One fixed time for every write and sweep. The sweeps in BM_TickSweeps run at the moment their
// countdowns were started, so no time has passed for any of them.
constexpr std::string_view kNow = "2026-01-01T00:00:00Z";

// The benchmark library may call this function several times while it settles on an iteration
// count. Each call opens a new store with one new board, so rows of an earlier call do not weigh
// on a later one.
void BM_FramedCreateUnit(benchmark::State& state) {
  support::TempDir dir("qv-tbench");
  auto store = TacticalStore::open(dir / "tactical.db").value();
  const std::string board = create_board(*store, "bench", "me", kNow).value().id;
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter is also the x coordinate, so successive units do not share a position.
    auto event = create_unit(*store, board, "me", "Viper", static_cast<double>(n), 1.5, kNow);
    if (!event) state.SkipWithError("write failed");
    ++n;
  }
  state.SetItemsProcessed(n);
}
// Wall time rather than CPU time, because a commit that waits for the disk uses hardly any CPU.
BENCHMARK(BM_FramedCreateUnit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Members are initialised in the order they are declared: the store needs the directory and the
// board needs the store. Destruction runs the other way, so this handle on the store goes before
// its directory.
struct Log {
  support::TempDir dir{"qv-tbench-log"};
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "bench", "me", kNow).value().id;
  static constexpr int kEvents = 100000;

  Log() {
    for (int done = 0; done < kEvents; done += 1000) {
      // One write carries 1,000 ops, so the log is seeded in 100 calls instead of 100,000. The
      // callback leaves the connection alone and only returns the ops.
      auto r = store->with_board_write(board, kNow, [&](sql::Connection&) {
        BoardChange change;
        for (int i = done; i < done + 1000; ++i) {
          // Positions follow the index: unit-10 sits at (10, -5).
          TacticalUnit u{
              "unit-" + std::to_string(i), board, "seed", "member", "ready", 1.0 * i, -0.5 * i, "", std::string(kNow),
              std::string(kNow),           1};
          change.ops.emplace_back(op::UpsertUnit{u, std::string("me")});
        }
        return Result<BoardChange>(std::move(change));
      });
      // A log that came out short would still give plausible figures, so a failed seed ends the
      // program.
      if (!r) std::abort();
    }
    auto db = store->open_connection().value();
    // The payload is cut off in the middle of a JSON object, so it cannot parse. The rows stay in
    // place with their seq, and any 100 consecutive seqs contain exactly one of them.
    if (!db.exec("UPDATE tactical_events SET payload = '{\"stream\":' WHERE seq % 100 = 0")) std::abort();
  }
};

void BM_ReadEventsSincePages(benchmark::State& state) {
  // Static, so the log is seeded on the first call only and shared by later calls of this
  // function. That works because the benchmark only reads it.
  static Log log;
  std::ostringstream sink;
  // The sink is a local object, so the old buffer has to be put back before returning; std::cerr
  // would otherwise point at a destroyed one.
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
      // Rows that did not read count as processed too, since the store had to go through them.
      rows += static_cast<std::int64_t>(page->events.size() + page->skippedCorrupt);
      skipped += page->skippedCorrupt;
      // The cursor comes from the page and not from its last event, because the rows at the end of
      // a page may be among the skipped ones.
      after = page->nextAfter;
      if (page->exhausted) break;
    }
    // Emptied after each pass so that the log lines do not pile up in memory over the iterations.
    sink.str({});
  }
  std::cerr.rdbuf(saved);
  state.SetItemsProcessed(rows);
  // The count runs over all iterations, hence the division to get the figure of a single pass.
  state.counters["skipped_per_pass"] = static_cast<double>(skipped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadEventsSincePages)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- board-wide operations ------------------------------------------------------

// A board of `units` units; `links` connections from unit i / 2 to unit i + 1
// (a binary tree), the last ones to something that is not a unit.
struct Board {
  support::TempDir dir{"qv-tbench-board"};
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "bench", "me", kNow).value().id;
  std::vector<std::string> ids;

  Board(int units, int links) {
    auto db = store->open_connection().value();
    // Rows go in straight over one connection instead of through create_unit, and the ids are kept
    // in index order because the links below pick units by index.
    for (int i = 0; i < units; ++i) ids.push_back(TacticalStore::insert_unit(db, board, "u", i, i, kNow).value().id);
    // Links 0 and 1 run from unit 0 to units 1 and 2, links 2 and 3 from unit 1 to units 3 and 4.
    // With 1,000 units and 1,000 links only the last one, i = 999, points at "obj-outside". The
    // modulo keeps the source index in range when there are more than twice as many links as
    // units.
    for (int i = 0; i < links; ++i)
      if (!TacticalStore::insert_connection(db, board, ids[static_cast<std::size_t>(i / 2) % ids.size()],
                                            i + 1 < units ? ids[static_cast<std::size_t>(i + 1)] : "obj-outside",
                                            "k", kNow))
        std::abort();
  }
};

void report_events(benchmark::State& state, std::size_t events) {
  state.counters["events_per_call"] = static_cast<double>(events);
}

void BM_TreeLayout(benchmark::State& state) {
  Board b(1000, 1000);
  std::size_t events = 0;
  for (auto _ : state) {
    auto moved = tree_layout(*b.store, b.board, "me", kNow);
    if (!moved) state.SkipWithError("layout failed");
    // Overwritten on each iteration, so the counter shows the events of the last call.
    events = moved ? moved->size() : 0;
    // Called inside the timed loop, so its cost is part of the figure.
    b.store->forget_undo(b.board);
  }
  report_events(state, events);
}
BENCHMARK(BM_TreeLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

// The placement alone, over the same links: the child lists are built once.
void BM_TreePlaces(benchmark::State& state) {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> links;
  for (int i = 0; i < 1000; ++i) ids.push_back("unit-" + std::to_string(i));
  // Same shape as Board(1000, 1000), held in memory only: the last link goes from unit 499 to an
  // id that is not in the list.
  for (int i = 0; i < 1000; ++i)
    links.emplace_back(ids[static_cast<std::size_t>(i / 2)], i + 1 < 1000 ? ids[static_cast<std::size_t>(i + 1)] : "obj");
  // DoNotOptimize keeps the result in use, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(tree_places(ids, links));
}
BENCHMARK(BM_TreePlaces)->Unit(benchmark::kMicrosecond);

void BM_ApplyFormation(benchmark::State& state) {
  Board b(1000, 0);
  std::size_t events = 0;
  for (auto _ : state) {
    // The board is not reset between iterations: every call after the first starts from the
    // positions the previous one left.
    auto moved = apply_formation(*b.store, b.board, "me", "grid", kNow);
    if (!moved) state.SkipWithError("formation failed");
    events = moved ? moved->size() : 0;
    b.store->forget_undo(b.board);
  }
  report_events(state, events);
}
BENCHMARK(BM_ApplyFormation)->Unit(benchmark::kMillisecond)->UseRealTime();

// A unit with 50 routes removed; the unit and its routes are put back
// between calls, outside the timing.
void BM_RemoveUnitWithRoutes(benchmark::State& state) {
  Board b(10, 0);
  const std::string& unit = b.ids[0];
  std::size_t events = 0;
  auto db = b.store->open_connection().value();
  // The outer value() unwraps the result, the inner one the unit that was found. The copy is taken
  // before the first removal, so the unit can come back under the same id.
  const TacticalUnit saved = TacticalStore::load_unit(db, b.board, unit).value().value();
  for (auto _ : state) {
    state.PauseTiming();
    // An upsert fits both cases: on the first iteration the unit still exists, on later ones it
    // has been removed.
    if (!TacticalStore::upsert_unit(db, saved, kNow)) std::abort();
    for (int i = 0; i < 50; ++i)
      if (!TacticalStore::insert_route(db, b.board, unit, std::nullopt, "k", {}, "c", "me", kNow)) std::abort();
    state.ResumeTiming();
    auto removed = remove_entity(*b.store, b.board, "me", unit, kNow);
    if (!removed) state.SkipWithError("removal failed");
    events = removed ? removed->size() : 0;
  }
  report_events(state, events);
}
BENCHMARK(BM_RemoveUnitWithRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of both tick sweeps over 1,000 boards with five running board
// countdowns, five running ready checks and 200 running named countdowns,
// none of them due, so every pass reads the same candidates.
void BM_TickSweeps(benchmark::State& state) {
  support::TempDir dir("qv-tbench-sweep");
  auto store = TacticalStore::open(dir / "tactical.db").value();
  std::vector<std::string> boards;
  // The three kinds sit on separate boards: 0 to 4 have a board countdown, 100 to 104 a ready
  // check, and 200 to 239 the named countdowns. The rest stay idle.
  for (int i = 0; i < 1000; ++i) boards.push_back(create_board(*store, "b", "me", kNow).value().id);
  for (int i = 0; i < 5; ++i) {
    if (!start_board_countdown(*store, boards[i], "", 86'400'000, "me", kNow)) std::abort();
    auto db = store->open_connection().value();
    // Each of these boards gets one assigned member before its ready check is started.
    if (!TacticalStore::put_assignment(db, boards[100 + i], "me", "member", std::nullopt, std::nullopt, kNow))
      std::abort();
    if (!start_ready_check(*store, boards[100 + i], "", "", "me", kNow)) std::abort();
  }
  // Five countdowns to a board: i = 7 lands on board 201, and i = 199 on board 239.
  for (int i = 0; i < 200; ++i)
    if (!create_countdown(*store, boards[200 + i / 5], "", 86'400'000, "me", kNow)) std::abort();
  // The rows the listings of one pass return.
  const auto per_pass = store->list_running_boards(TacticalStore::RunningItem::countdown).value().size() +
                        store->list_running_boards(TacticalStore::RunningItem::ready_check).value().size() +
                        store->list_running_countdowns().value().size();
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto countdowns = sweep_countdowns(*store, kNow);
    auto checks = sweep_ready_checks(*store, kNow);
    if (countdowns.error || checks.error) state.SkipWithError("sweep failed");
    // The listings are counted once, ahead of the loop, and that number is added per pass. This
    // holds only while a sweep leaves every candidate running. With the seed above it is 5 + 5 +
    // 200 = 210.
    rows += static_cast<std::int64_t>(per_pass);
  }
  state.counters["rows_read_per_pass"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickSweeps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's side of the whole-board operations on the large board (2,000
// units, 500 zones, 200 routes of 20 waypoints, 1,000 strokes of 100 points),
// without the network: the live read, a save, a restore and a clone.
struct Big {
  // The order of these members matters: the board is seeded into the opened store, and the
  // snapshot is then taken of the seeded board.
  support::TempDir dir{"qv-tbench-big"};
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = bench::seed_big_board(*store, {}).value();
  std::string snapshot = save_snapshot(*store, board, "s", kNow).value().value().id;
};

void BM_BigBoardSnapshot(benchmark::State& state) {
  Big b;
  for (auto _ : state)
    if (!current_snapshot(*b.store, b.board)) state.SkipWithError("read failed");
}
BENCHMARK(BM_BigBoardSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigBoardSave(benchmark::State& state) {
  // Seeding happens here, before the loop, and so stays out of the timing.
  Big b;
  for (auto _ : state)
    if (!save_snapshot(*b.store, b.board, "s", kNow)) state.SkipWithError("save failed");
}
BENCHMARK(BM_BigBoardSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigBoardRestore(benchmark::State& state) {
  Big b;
  std::size_t events = 0;
  for (auto _ : state) {
    // Nothing edits the board between calls and the snapshot was taken right after seeding, so
    // each call restores content that the board already has.
    auto restored = restore_snapshot(*b.store, b.board, b.snapshot, "me", kNow);
    if (!restored) state.SkipWithError("restore failed");
    events = restored ? restored->size() : 0;
  }
  report_events(state, events);
}
BENCHMARK(BM_BigBoardRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigBoardClone(benchmark::State& state) {
  // Nothing removes the copies between iterations.
  Big b;
  for (auto _ : state)
    if (!clone_snapshot(*b.store, b.board, b.snapshot, "copy", "me", kNow)) state.SkipWithError("clone failed");
}
BENCHMARK(BM_BigBoardClone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
