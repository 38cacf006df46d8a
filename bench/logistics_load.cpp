// Logistics on a real operations.db in a temporary folder, no server: K writer
// threads (1, 4, 16) run adjust → request → decide → reserve → transfer →
// complete cycles, half of them on their own item and half on one shared
// item, with R snapshot readers (0 and 4) beside them. Prints writes per
// second and p50/p95/p99 latency per kind, the Storage failures (busy
// time-outs), snapshot latency under load, whether the stock invariant held;
// then the time of a ledger page for a rare item in a 100,000-row ledger.
//
//   logistics_load [seconds_per_run=3] [max_cycles_per_thread=400] [ledger_rows=100000]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "operations/logistics.hpp"
#include "store_bench.hpp"

namespace fs = std::filesystem;
using namespace operations;

namespace {

// Unwraps a result the bench cannot go on without: the value when there is one, otherwise `what`
// and the error on stderr and exit status 1. The timed writes do not pass through here, since
// their failures are figures to report and not a reason to end.
template <class T>
T need(std::expected<T, OpsError> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  // `r` is taken by value, so its content can be moved out, which also lets T be a type that
  // cannot be copied.
  return std::move(*r);
}

// The rows of the result table, in the order of a cycle. Each name must match the string given to
// `timed`: a kind missing here is measured but not printed.
constexpr const char* kKinds[] = {"adjust", "request", "decide", "reserve", "transfer", "complete"};

// Figures by kind of write. A writer fills one of its own without locking and adds it to the run's
// total when it ends.
struct Tally {
  // One entry per call in milliseconds, failed calls included, so its size is the number of
  // attempts.
  std::map<std::string, std::vector<double>> latency;
  std::map<std::string, std::uint64_t> storage_failures;
  std::map<std::string, std::uint64_t> other_failures;
};

// Each position's quantity is the sum of its ledger deltas and its reserved
// amount the sum of its open reservations.
bool invariant_holds(OpsStore& store) {
  auto db = need(store.open_connection(), "connection");
  auto breaks = need(stock_invariant_breaks(db), "invariant");
  for (const auto& line : breaks) std::fprintf(stderr, "  %s\n", line.c_str());
  return breaks.empty();
}

// One combination of writers and readers on a database of its own, named after both numbers
// ("load-16-4.db"), so that no run starts with the rows of another.
void run(const fs::path& dir, int writers, int readers, double seconds, int max_cycles) {
  const fs::path path = dir / ("load-" + std::to_string(writers) + "-" + std::to_string(readers) + ".db");
  auto store = open_store(path);
  const std::string now = common::now_rfc3339();
  LocationParams lp;
  lp.name = "Source";
  auto source = need(store->upsert_location(lp, "bench", now), "location").value;
  lp.name = "Destination";
  auto dest = need(store->upsert_location(lp, "bench", now), "location").value;
  ItemParams ip;
  ip.name = "Shared";
  auto shared = need(store->upsert_item(ip, "bench", now), "item").value;
  // One item per writer, indexed by the writer's number, beside the shared item they all write to.
  std::vector<std::string> own;
  for (int i = 0; i < writers; ++i) {
    ip.name = "Own " + std::to_string(i);
    own.push_back(need(store->upsert_item(ip, "bench", now), "item").value.id);
  }

  // Guards `total`, `snapshot_ms` and `snapshot_failures` while threads add to them; after the
  // joins they are read without it.
  std::mutex mutex;
  Tally total;
  std::atomic<bool> stop{false};
  std::vector<double> snapshot_ms;
  std::uint64_t snapshot_failures = 0;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();

  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r)
    pool.emplace_back([&] {
      std::vector<double> mine;
      std::uint64_t failed = 0;
      // Readers normally go on until `stop`, set once the last writer has ended. The deadline plus
      // 5 seconds is the upper bound: with 3 seconds per run, no snapshot starts later than 8
      // seconds in.
      while (!stop.load() && Clock::now() < deadline + std::chrono::seconds(5)) {
        const auto t = Clock::now();
        auto snap = store->snapshot();
        mine.push_back(ms_since(t));
        if (!snap) ++failed;
      }
      // Samples are merged once, after the loop, so that waiting for the lock never falls between
      // two snapshots.
      std::lock_guard lock(mutex);
      snapshot_ms.insert(snapshot_ms.end(), mine.begin(), mine.end());
      snapshot_failures += failed;
    });

  // `w` is captured by value because the loop changes it; the rest may be captured by reference
  // because the threads are joined before these locals go away.
  std::vector<std::thread> writer_threads;
  for (int w = 0; w < writers; ++w)
    writer_threads.emplace_back([&, w] {
      Tally mine;
      const std::string actor = "acct_" + std::to_string(w);
      // Runs one write, records its duration whether or not it worked, and counts a failure as
      // storage or other. False tells the cycle to give up.
      auto timed = [&](const char* kind, auto&& call) {
        const auto t = Clock::now();
        auto r = call();
        mine.latency[kind].push_back(ms_since(t));
        if (!r) {
          (r.error().kind == OpsError::Kind::Storage ? mine.storage_failures : mine.other_failures)[kind] += 1;
          return false;
        }
        return true;
      };
      // The deadline is looked at only between cycles, so one that has begun runs to its end and a
      // run may last longer than `seconds`. A cycle given up still counts towards `max_cycles`.
      for (int cycle = 0; cycle < max_cycles && Clock::now() < deadline; ++cycle) {
        // Cycles 0, 2, 4 use the writer's own item, cycles 1, 3, 5 the shared one, where writers
        // meet on the same stock.
        const std::string& item = cycle % 2 == 0 ? own[static_cast<std::size_t>(w)] : shared.id;
        const std::string at = common::now_rfc3339();
        // The steps hand ids on: the position to the reservation, the request to the decision and
        // the reservation, the reservation to the transfer, the transfer to the completion. Hence
        // a failed step skips the rest of its cycle.
        InventoryPosition pos;
        if (!timed("adjust", [&] {
              auto r = store->adjust_stock(item, source.id, "", 1'000'000, "bench", actor, at);
              if (r) pos = r->value;
              return r;
            }))
          continue;
        LogisticsRequest req;
        if (!timed("request", [&] {
              LogRequestParams p;
              p.item_id = item;
              p.quantity = 2;
              p.destination_location_id = dest.id;
              auto r = store->create_log_request(p, actor, at);
              if (r) req = r->value;
              return r;
            }))
          continue;
        if (!timed("decide", [&] {
              DecideParams d;
              d.id = req.id;
              d.decision = "approved";
              return store->decide_log_request(nullptr, d, "lead", at);
            }))
          continue;
        Reservation res;
        if (!timed("reserve", [&] {
              ReserveParams p;
              p.position_id = pos.id;
              p.quantity = 2;
              p.request_id = req.id;
              auto r = store->reserve_stock(p, actor, at);
              if (r) res = r->value;
              return r;
            }))
          continue;
        Transfer t;
        if (!timed("transfer", [&] {
              TransferCreateParams p;
              p.destination_location_id = dest.id;
              p.reservation_ids = {res.id};
              p.crew_ids = {actor};
              auto r = store->create_transfer(p, actor, at);
              if (r) t = r->value;
              return r;
            }))
          continue;
        // Nothing follows in the cycle, so the outcome is only tallied.
        timed("complete", [&] { return store->set_transfer_status(nullptr, t.id, "completed", {}, actor, at); });
      }
      std::lock_guard lock(mutex);
      for (auto& [k, v] : mine.latency) total.latency[k].insert(total.latency[k].end(), v.begin(), v.end());
      for (auto& [k, v] : mine.storage_failures) total.storage_failures[k] += v;
      for (auto& [k, v] : mine.other_failures) total.other_failures[k] += v;
    });
  // Writers are joined before `stop` is set, so the readers' load lasts as long as the writing,
  // and the elapsed time is taken before waiting for the readers.
  for (auto& t : writer_threads) t.join();
  const double elapsed_s = ms_since(start) / 1000.0;
  stop = true;
  for (auto& t : pool) t.join();

  std::printf("\nwriters %d, snapshot readers %d, %.2f s\n", writers, readers, elapsed_s);
  std::printf("  %-9s %10s %9s %9s %9s %8s %8s\n", "kind", "writes/s", "p50 ms", "p95 ms", "p99 ms", "storage", "other");
  for (const char* kind : kKinds) {
    const auto& v = total.latency[kind];
    // The rate uses the measured time, not the requested one: 1,200 calls in 3.2 s print as 375.0.
    std::printf("  %-9s %10.1f %9.3f %9.3f %9.3f %8llu %8llu\n", kind, static_cast<double>(v.size()) / elapsed_s,
                percentile(v, 0.50), percentile(v, 0.95), percentile(v, 0.99),
                static_cast<unsigned long long>(total.storage_failures[kind]),
                static_cast<unsigned long long>(total.other_failures[kind]));
  }
  if (readers > 0)
    std::printf("  snapshot: %zu reads, p50 %.3f ms, p95 %.3f ms, p99 %.3f ms, %llu failed\n", snapshot_ms.size(),
                percentile(snapshot_ms, 0.50), percentile(snapshot_ms, 0.95), percentile(snapshot_ms, 0.99),
                static_cast<unsigned long long>(snapshot_failures));
  std::printf("  invariant: %s\n", invariant_holds(*store) ? "held" : "BROKEN");
}

// A ledger of `rows` rows for one common item with a rare item's row every
// 1,000th, then pages of 100 for the rare item and for the common one.
void ledger_pages(const fs::path& dir, std::size_t rows) {
  const fs::path path = dir / "ledger.db";
  auto store = open_store(path);
  {
    auto db = need(store->open_connection(), "connection");
    // One transaction around all inserts, so that filling the ledger costs a single commit instead
    // of one per row.
    if (!db.exec("BEGIN IMMEDIATE")) std::exit(1);
    auto insert = [&](const std::string& item, std::size_t i) {
      const auto q = static_cast<double>(i);
      return exec_bound(db,
                        "INSERT INTO log_ledger (at, actor_id, action, item_id, position_id, location_id, "
                        "quantity_before, quantity_after) VALUES ('2026-03-01T10:00:00Z', 'bench', 'adjust', ?1, ?2, "
                        "'loc_1', ?3, ?4)",
                        {item, "pos_" + item, q, q + 1});
    };
    // Indexes 999, 1999 and so on are rare: 100,000 rows hold 100 of them, just one full page,
    // spread through the whole ledger.
    for (std::size_t i = 0; i < rows; ++i)
      if (!insert(i % 1000 == 999 ? "item_rare" : "item_common", i)) std::exit(1);
    if (!db.exec("COMMIT")) std::exit(1);
  }
  std::printf("\nledger of %zu rows (%zu of the rare item)\n", rows, rows / 1000);
  for (const char* item : {"item_rare", "item_common", ""}) {
    std::vector<double> ms;
    std::size_t got = 0;
    // The same page is read 20 times; percentile 1.0 is the slowest of them.
    for (int i = 0; i < 20; ++i) {
      const auto t = Clock::now();
      auto page = need(store->list_ledger(0, 100, item), "page");
      ms.push_back(ms_since(t));
      got = page.entries.size();
    }
    std::printf("  page of 100 for %-12s %3zu rows, p50 %.3f ms, max %.3f ms\n", *item ? item : "(all)", got,
                percentile(ms, 0.5), percentile(ms, 1.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int max_cycles = argc > 2 ? std::atoi(argv[2]) : 400;
  const std::size_t ledger_rows = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 100'000;
  // mkdtemp replaces the X's in place, so it needs a writable string, and `dir` is taken from it
  // only afterwards.
  std::string pattern = (fs::temp_directory_path() / "qv-logistics-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  // Without readers first, as the baseline for the same writer counts with 4 readers.
  for (int readers : {0, 4})
    for (int writers : {1, 4, 16}) run(dir, writers, readers, seconds, max_cycles);
  ledger_pages(dir, ledger_rows);
  // With an error code given, a removal that fails does not throw and leaves the exit status at 0.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
