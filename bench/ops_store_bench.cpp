// Operations store figures on a real operations.db in a temporary folder:
// journalled writes per second with 1, 4 and 16 writer threads (p50 and p99
// latency of one write), a keyed-write replay, one events_since page of 500
// and one events_between day window over a 100,000-row journal; the whole
// snapshot of 50 live operations (units, participations, issued orders with
// receipts, lifecycle tails, open missions with members), with the child
// lists read grouped beside the same lists read one parent at a time; member
// cards and profiles of 50 members with their media at the limits.
//
//   ops_store_bench [writes_per_run=2000] [journal_rows=100000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "operations/json.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"
#include "store_bench.hpp"

namespace fs = std::filesystem;
using namespace operations;

namespace {

// The number fixes the whole operation, so equal numbers write the same row again and different
// numbers touch different rows: 7 gives id op_7 and name "Operation 7". The timed writes and the
// seeded journal rows both come from here.
OpsOp change(std::size_t i) {
  Operation o;
  o.id = "op_" + std::to_string(i);
  o.name = "Operation " + std::to_string(i);
  o.status = "draft";
  o.created_at = o.updated_at = "2026-03-01T10:00:00Z";
  o.revision = 1;
  return ops_op::UpsertOperation{o};
}

// The body captures the number by copy and builds its operation when the store calls it, so it
// holds no reference into the caller and may run on any of the writer threads. It ignores the
// connection it is given.
WriteBody one_change(std::size_t i) {
  return [i](common::sqlite::Connection&) -> std::expected<std::vector<OpsOp>, OpsError> {
    return std::vector<OpsOp>{change(i)};
  };
}

// `threads` threads each call press(thread, i) `each` times, one call after
// the other; the latency of every call.
template <class Press>
std::vector<double> timed_threads(int threads, std::size_t each, Press press) {
  // Filled in the order the threads finish, so a position says nothing about which thread or which
  // call a figure came from.
  std::vector<double> latencies;
  std::mutex mutex;
  std::vector<std::thread> pool;
  // The thread's number is captured by copy because the loop changes it while earlier threads
  // already run; everything else is shared by reference.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each thread collects its own figures and takes the mutex once, after its last call, so
      // that no timed call is followed by a wait for the lock.
      std::vector<double> mine;
      for (std::size_t i = 0; i < each; ++i) {
        const auto t0 = Clock::now();
        press(t, i);
        mine.push_back(ms_since(t0));
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  // The threads hold references to press, the mutex and the result, which live in this frame or
  // the caller's, so all of them must be joined before the function returns.
  for (auto& t : pool) t.join();
  return latencies;
}

void writers(const fs::path& dir, int threads, std::size_t total) {
  // One file per thread count, so that no run starts with the rows of the one before.
  const fs::path path = dir / ("writers-" + std::to_string(threads) + ".db");
  auto store = open_store(path);
  // Integer division drops the remainder: 2001 writes over 16 threads make 125 each, 2000 in all.
  // The report therefore counts the latencies and not the requested total.
  const std::size_t each = total / static_cast<std::size_t>(threads);
  const auto start = Clock::now();
  const auto latencies = timed_threads(threads, each, [&](int t, std::size_t i) {
    // Gives every write of the run its own operation. With 4 threads and 500 writes each, thread 2
    // writes op_1000 to op_1499, so the threads contend for the store and not for a row.
    auto r = store->write("acct", "2026-03-01T10:00:00Z", one_change(static_cast<std::size_t>(t) * each + i));
    if (!r) std::fprintf(stderr, "write failed: %s\n", r.error().text().c_str());
  });
  // Wall time from before the first thread starts until the last is joined. The rate is the
  // throughput of all threads together and can't be derived from one thread's latencies.
  const double seconds = ms_since(start) / 1000.0;
  std::printf("writes, %2d thread(s): %6zu writes in %6.2f s = %8.0f writes/s; latency p50 %.3f ms, p99 %.3f ms\n",
              threads, latencies.size(), seconds, static_cast<double>(latencies.size()) / seconds,
              percentile(latencies, 0.50), percentile(latencies, 0.99));
}

void replay(const fs::path& dir) {
  auto store = open_store(dir / "keyed.db");
  // The untimed first write and all the timed ones use this one context, so the key is already on
  // record when the timing begins.
  IdempotencyContext ctx{std::nullopt, "acct", "key-1", "fp", "ops.bench"};
  auto result = []() -> std::expected<nlohmann::json, OpsError> { return nlohmann::json{{"ok", true}}; };
  (void)store->write_keyed(ctx, "acct", "2026-03-01T10:00:00Z", one_change(1), result);
  constexpr int kRounds = 500;
  std::vector<double> latencies;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    auto r = store->write_keyed(ctx, "acct", "2026-03-01T10:00:00Z", one_change(1), result);
    latencies.push_back(ms_since(t0));
    // The answer is a variant, and success alone doesn't show which path was taken. Anything but
    // Replayed means the figure isn't that of a replay.
    if (!r || !std::holds_alternative<Replayed>(*r)) std::fprintf(stderr, "expected a replay\n");
  }
  std::printf("keyed-write replay: p50 %.3f ms, p99 %.3f ms over %d presses\n", percentile(latencies, 0.50),
              percentile(latencies, 0.99), kRounds);
}

// The store's key records rebuilt as a rowid table with the same columns and
// a unique (account, key): the rows go in in arrival order, and only the
// small key entries land where the key falls.
void key_records_by_rowid(const fs::path& path) {
  // A connection of its own, beside the store's. The caller runs this after the tables exist and
  // before it opens the store that will be timed.
  auto db = common::sqlite::Connection::open(path);
  // SELECT * copies by position, so the new table must list its columns in the order of the
  // store's table. It then takes the old name, so that the store's statements find it unchanged.
  // Index names are unique in an SQLite database, so the index is created only after the drop has
  // taken the old table's indexes with it.
  const char* rebuild =
      "BEGIN IMMEDIATE;"
      "CREATE TABLE keyed_rowid (account_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, fingerprint TEXT NOT "
      "NULL, method TEXT NOT NULL, result_json TEXT NOT NULL, ops_seq INTEGER NOT NULL, created_at TEXT NOT NULL, "
      "created_unix INTEGER NOT NULL, UNIQUE (account_id, idempotency_key));"
      "INSERT INTO keyed_rowid SELECT * FROM ops_idempotency;"
      "DROP TABLE ops_idempotency;"
      "ALTER TABLE keyed_rowid RENAME TO ops_idempotency;"
      "CREATE INDEX ops_idempotency_created ON ops_idempotency (created_unix);"
      "COMMIT;";
  if (!db || !db->exec(rebuild)) {
    std::fprintf(stderr, "rebuilding the key records failed\n");
    std::exit(1);
  }
}

// Members' earlier presses, so that the records' tree is as deep and as full
// as after a busy evening.
void earlier_presses(const fs::path& path, int members, int each, const std::string& result) {
  // All rows go in under one transaction and one prepared statement; with 16 members and 400 keys
  // each that is one commit for 6,400 rows.
  auto db = common::sqlite::Connection::open(path);
  if (!db || !db->exec("BEGIN IMMEDIATE")) std::exit(1);
  auto st = db->prepare(
      "INSERT INTO ops_idempotency (account_id, idempotency_key, fingerprint, method, result_json, ops_seq, "
      "created_at, created_unix) VALUES (?1, ?2, ?3, ?4, ?5, 0, '2026-03-01T09:00:00Z', ?6)");
  if (!st) std::exit(1);
  for (int m = 0; m < members; ++m)
    for (int i = 0; i < each; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st->reset();
      // The accounts are the ones the timed presses use, so new keys land among existing records.
      // The "earlier-" keys can't meet the "press-" keys of the timed runs, which would turn a
      // write into a replay.
      if (!st->bind_all("acct_" + std::to_string(m), "earlier-" + std::to_string(i), std::string(64, 'f'),
                        "ops.participation.set", result, operations::unix_now_secs()) ||
          !st->run())
        std::exit(1);
    }
  if (!db->exec("COMMIT")) std::exit(1);
}

// `threads` members each press `each` times, one press after the other;
// every press of a run has a key no earlier run used.
std::vector<double> keyed_presses(OpsStore& store, int threads, int each, int round, const std::string& result) {
  // Thread count and round are both part of the key, since one store file serves all runs of its
  // layout. Without them the second round would repeat the keys of the first and time replays.
  const std::string run = "press-" + std::to_string(threads) + "-" + std::to_string(round) + "-";
  return timed_threads(threads, static_cast<std::size_t>(each), [&](int t, std::size_t i) {
    // Members share the key text and differ by account: acct_3 and acct_5 both press
    // "press-16-0-7", and the records stay apart because they are kept by account and key.
    IdempotencyContext ctx{std::nullopt, "acct_" + std::to_string(t), run + std::to_string(i), std::string(64, 'f'),
                           "ops.participation.set"};
    // Each member writes the same operation over and over, op_3 for thread 3, so the operations
    // table stays at a handful of rows while the key records grow with every press.
    auto r = store.write_keyed(ctx, ctx.account_id, "2026-03-01T10:00:00Z", one_change(static_cast<std::size_t>(t)),
                               [&]() -> std::expected<nlohmann::json, OpsError> { return result; });
    if (!r) std::fprintf(stderr, "keyed write failed: %s\n", r.error().text().c_str());
  });
}

// Builds two database files that differ in the table of the key records, fills both with the same
// earlier presses, then times the same keyed writes on each, first with one member and then with
// 16.
void keyed_layouts(const fs::path& dir) {
  // A participation's answer is about this long.
  const std::string result(560, 'r');
  constexpr int kMembers = 16;
  constexpr int kRounds = 3;
  struct Layout {
    const char* name;
    const char* file;
    // Chooses whether the key records are rebuilt before the file is filled.
    bool rowid;
    std::shared_ptr<OpsStore> store;
  };
  std::vector<Layout> layouts{{"store's table", "keyed-store.db", false, nullptr},
                              {"rowid table", "keyed-rowid.db", true, nullptr}};
  for (auto& layout : layouts) {
    const fs::path path = dir / layout.file;
    // The returned store is dropped at the end of this statement, so the rebuild and the filling
    // work on a file this function no longer holds open.
    open_store(path);  // the store's own tables, by its migrations
    if (layout.rowid) key_records_by_rowid(path);
    // Runs after the rebuild, so that both layouts receive these rows through the same inserts.
    earlier_presses(path, kMembers, 400, result);
    layout.store = open_store(path);
  }
  for (int threads : {1, kMembers}) {
    // Over three rounds one member makes 900 presses per layout, and 16 members make 4,800.
    const int each = threads == 1 ? 300 : 100;
    std::vector<std::vector<double>> latencies(layouts.size());
    std::vector<double> seconds(layouts.size(), 0);
    // The layouts take turns, so that a change in the disk's pace reaches both.
    for (int round = 0; round < kRounds; ++round)
      for (std::size_t l = 0; l < layouts.size(); ++l) {
        const auto t0 = Clock::now();
        auto got = keyed_presses(*layouts[l].store, threads, each, round, result);
        // Adds up this layout's own turns, so the time the other layout spends between them stays
        // out of its rate.
        seconds[l] += ms_since(t0) / 1000.0;
        latencies[l].insert(latencies[l].end(), got.begin(), got.end());
      }
    for (std::size_t l = 0; l < layouts.size(); ++l)
      std::printf("keyed writes, %2d member(s), key records in the %-13s: %8.0f writes/s; latency p50 %.3f ms, "
                  "p99 %.3f ms\n",
                  threads, layouts[l].name, static_cast<double>(latencies[l].size()) / seconds[l],
                  percentile(latencies[l], 0.50), percentile(latencies[l], 0.99));
  }
}

void journal_reads(const fs::path& dir, std::size_t rows) {
  const fs::path path = dir / "journal.db";
  // Opened before the rows are inserted, because opening it creates the tables.
  auto store = open_store(path);
  // The journal rows are inserted in one transaction, spread over 100 days.
  {
    // The block closes this connection before the reads below are timed.
    auto db = common::sqlite::Connection::open(path);
    (void)db->exec("BEGIN");
    auto st = db->prepare("INSERT INTO ops_events (seq, at, actor_id, op) VALUES (?1, ?2, 'acct', ?3)");
    const common::i128 base = common::parse_time_ms("2026-01-01T00:00:00Z");
    // The LL suffix makes the product 64-bit; 8,640,000,000 ms doesn't fit a 32-bit int. Divided
    // by 100,000 rows it gives a step of 86,400 ms, which is 1,000 rows a day.
    const std::int64_t step_ms = 100LL * 86'400'000 / static_cast<std::int64_t>(rows);
    for (std::size_t i = 1; i <= rows; ++i) {
      // A new string for each row, so that a row holds the JSON of its own operation and nothing
      // of the row before.
      std::string op;
      write_ops_op_json(change(i), op);
      st->reset();
      (void)st->bind_all(static_cast<std::int64_t>(i),
                         common::ms_to_rfc3339(base + static_cast<common::i128>(i) * step_ms), op);
      (void)st->run();
    }
    (void)db->exec("COMMIT");
  }
  auto t0 = Clock::now();
  // Starts in the middle of the journal, at 50,000 of 100,000 rows, so that the page has to be
  // found and is full.
  auto page = store->events_since(rows / 2, 500);
  const double page_ms = ms_since(t0);
  t0 = Clock::now();
  // At the default size row 31,000 falls exactly on 2026-02-01T00:00:00, and rows up to 31,999
  // fall on that day, so the window covers about 1,000 events.
  auto window = store->events_between("2026-02-01T00:00:00Z", "2026-02-01T23:59:59.999Z", 50'000);
  const double window_ms = ms_since(t0);
  std::printf("events_since: one page of %zu over %zu rows in %.2f ms\n", page ? page->events.size() : 0, rows,
              page_ms);
  std::printf("events_between: one day window of %zu events over %zu rows in %.2f ms\n",
              window ? window->events.size() : 0, rows, window_ms);
}

void snapshot_read(const fs::path& dir) {
  const fs::path path = dir / "snapshot.db";
  auto store = open_store(path);
  // In rows: 250 units, 1,000 participations, 500 orders with 2,500 receipts, 3,000 lifecycle
  // entries, and 100 missions with 400 members. 60 lifecycle entries per operation are more than
  // the 50 a tail takes, so the limit has something to cut.
  constexpr int kOps = 50, kUnits = 5, kPeople = 20, kOrders = 10, kLifecycle = 60, kMissions = 100;
  {
    auto db = common::sqlite::Connection::open(path);
    (void)db->exec("BEGIN");
    // The statements are joined from constants and loop counters, so no value carries a quote of
    // its own.
    auto run = [&](const std::string& text) { (void)db->exec(text); };
    for (int o = 0; o < kOps; ++o) {
      const std::string op = "op_" + std::to_string(o);
      run("INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('" + op +
          "', 'n', 'live', "
          "'2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z')");
      for (int u = 0; u < kUnits; ++u)
        run("INSERT INTO ops_units (id, operation_id, name, created_at, updated_at) VALUES ('u" + std::to_string(u) +
            op + "', '" + op + "', 'u', 't', 't')");
      for (int p = 0; p < kPeople; ++p)
        run("INSERT INTO ops_participations (operation_id, account_id, joined_at, updated_at) VALUES ('" + op +
            "', 'acct_" + std::to_string(p) + "', 't', 't')");
      for (int r = 0; r < kOrders; ++r) {
        // The operation's id at the end keeps ids distinct across operations: order 3 of op_7 is
        // ord_3op_7. Unit ids are built the same way.
        const std::string id = "ord_" + std::to_string(r) + op;
        run("INSERT INTO ops_orders (id, operation_id, text, status, issued_at, updated_at) VALUES ('" + id + "', '" +
            op + "', 't', 'issued', 't', 't')");
        for (int p = 0; p < 5; ++p)
          run("INSERT INTO ops_order_receipts (order_id, account_id, updated_at) VALUES ('" + id + "', 'acct_" +
              std::to_string(p) + "', 't')");
      }
      for (int l = 0; l < kLifecycle; ++l)
        run("INSERT INTO ops_lifecycle (operation_id, at) VALUES ('" + op + "', 't')");
    }
    for (int m = 0; m < kMissions; ++m) {
      const std::string id = "msn_" + std::to_string(m);
      // The status matters: the grouped member read below picks its missions by 'available' or
      // 'active', as the receipts read picks its orders by 'issued'.
      run("INSERT INTO ops_missions (id, title, status, created_at, updated_at) VALUES ('" + id +
          "', 'm', 'active', 't', 't')");
      for (int p = 0; p < 4; ++p)
        run("INSERT INTO ops_mission_members (mission_id, account_id, joined_at) VALUES ('" + id + "', 'acct_" +
            std::to_string(p) + "', 't')");
    }
    (void)db->exec("COMMIT");
  }
  constexpr int kRounds = 20;
  std::vector<double> whole;
  // Each child list read grouped (one statement) and one parent at a time.
  struct Pair {
    // The reads below address the entries by position, so 0 must stay the receipts, 1 the members
    // and 2 the lifecycle tails.
    const char* name;
    std::vector<double> grouped, per_parent;
  } pairs[] = {{"order receipts", {}, {}}, {"mission members", {}, {}}, {"lifecycle tails", {}, {}}};
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    // Timed for its own figure, then used again: its orders, missions and operations are the
    // parents that the one-at-a-time reads walk through.
    auto snap = store->snapshot();
    whole.push_back(ms_since(t0));
    if (!snap) {
      std::fprintf(stderr, "snapshot failed: %s\n", snap.error().text().c_str());
      return;
    }
    // Opened outside the timed parts and shared by both ways of reading, so that neither figure
    // includes the opening.
    auto db = store->open_connection();
    auto time = [&](std::vector<double>& into, auto&& read) {
      const auto start = Clock::now();
      read();
      into.push_back(ms_since(start));
    };
    // The argument is SQL that picks the parents, so one call covers all 500 issued orders, where
    // the loop after it makes one call per order.
    time(pairs[0].grouped,
         [&] { (void)read_order_receipts_of(*db, "SELECT id FROM ops_orders WHERE status = 'issued'"); });
    time(pairs[0].per_parent, [&] {
      for (const auto& o : snap->orders) (void)read_order_receipts(*db, o.id);
    });
    time(pairs[1].grouped, [&] {
      (void)read_mission_members_of(*db, "SELECT id FROM ops_missions WHERE status IN ('available', 'active')");
    });
    time(pairs[1].per_parent, [&] {
      for (const auto& m : snap->missions) (void)read_mission_members(*db, m.id);
    });
    time(pairs[2].grouped, [&] { (void)recent_lifecycle_entries(*db); });
    // 50 queries, one per operation, each taking the 50 newest of its 60 entries by descending
    // seq.
    time(pairs[2].per_parent, [&] {
      for (const auto& op : snap->operations)
        (void)query_lifecycle_rows(
            *db, "SELECT * FROM ops_lifecycle WHERE operation_id = ?1 ORDER BY seq DESC LIMIT 50", {op.id});
    });
  }
  std::printf("snapshot of %d live operations: p50 %.2f ms, p99 %.2f ms over %d calls\n", kOps, percentile(whole, 0.50),
              percentile(whole, 0.99), kRounds);
  for (const auto& p : pairs)
    std::printf("  %s: grouped p50 %.2f ms, one read per parent p50 %.2f ms\n", p.name, percentile(p.grouped, 0.50),
                percentile(p.per_parent, 0.50));
}

// 50 members whose profiles carry every medium at its limit (about 1 MB a
// row): the cards and the profile list of all 50 on one connection and one
// IN query, beside the same list read one get_profile (one connection) per id.
void profile_reads(const fs::path& dir) {
  auto store = open_store(dir / "profiles.db");
  // The prefix counts towards the size: a 22-character prefix and a size of 100 leave 78 letters
  // of filling, so the value ends exactly at the limit and not beyond it.
  auto medium = [](std::string_view prefix, std::size_t bytes) {
    std::string v(prefix);
    v.resize(bytes, 'A');
    return v;
  };
  ProfileInput in;
  in.callsign = "Viper";
  in.avatar_image = medium(kImagePrefixes[0], kAvatarImageLimit);
  in.banner_image = medium(kImagePrefixes[0], kBannerImageLimit);
  in.voice_line = medium(kAudioPrefixes[0], kVoiceLineLimit);
  in.accent_color = "#35e0e0";
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back("acct_" + std::to_string(i));
    // One failed write ends the whole measurement, because the checks below expect a row for each
    // of the 50 ids.
    if (auto r = store->upsert_profile(ids.back(), in, "2026-03-01T10:00:00Z", std::nullopt); !r) {
      std::fprintf(stderr, "profile write failed: %s\n", r.error().text().c_str());
      return;
    }
  }
  constexpr int kRuns = 20;
  // Each figure is the median of 20 runs, so a slow first run that has to fetch pages from disk
  // doesn't decide it.
  auto median = [&](auto&& read) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
      const auto t0 = Clock::now();
      read();
      times.push_back(ms_since(t0));
    }
    return percentile(times, 0.50);
  };
  const double cards = median([&] {
    // The reader acct_x is none of the 50 members, so every profile is read as somebody else's.
    // The size is checked because an answer with members missing would show too short a time.
    if (auto r = store->profile_cards(ids, "acct_x"); !r || r->size() != ids.size()) std::fprintf(stderr, "cards failed\n");
  });
  const double list = median([&] {
    if (auto r = store->get_profiles(ids, "acct_x"); !r || r->size() != ids.size()) std::fprintf(stderr, "list failed\n");
  });
  const double one_by_one = median([&] {
    // One run is all 50 calls, which makes its time comparable with one call for the whole list.
    for (const auto& id : ids)
      if (auto r = store->get_profile(id, "acct_x"); !r) std::fprintf(stderr, "get_profile failed\n");
  });
  // The factors are the time of the single reads divided by the other time: 100 ms against 20 ms
  // prints 5.0x.
  std::printf("profiles, 50 of ~1 MB: cards %.2f ms, list %.2f ms, one get_profile per id %.2f ms "
              "(list %.1fx faster, cards %.1fx)\n",
              cards, list, one_by_one, one_by_one / list, one_by_one / cards);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t writes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  // Under $TMPDIR: a disk folder measures the commits' flushes, /dev/shm the CPU cost.
  std::string pattern = (fs::temp_directory_path() / "qv-ops-bench-XXXXXX").string();
  // mkdtemp writes the folder's real name over the X's in the string itself, so the path may be
  // taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  for (int threads : {1, 4, 16}) writers(dir, threads, writes);
  replay(dir);
  keyed_layouts(dir);
  journal_reads(dir, rows);
  snapshot_read(dir);
  profile_reads(dir);
  std::error_code ec;
  // The overload with an error code doesn't throw, so a failed removal can't end the run with an
  // exception after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
