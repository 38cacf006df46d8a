// The reads by instant of the stores that grow with use, on real files in a
// temporary folder: each read on a store of `rows` rows beside the same read
// on a store of `small` rows, beside its bare statement (rows stepped, not
// mapped) and beside its bare read (every row kept, each column copied as
// text); then the same long read repeated while a writer commits rows of its
// own into the file: the writes' p50, p99 and failures.
//
//   store_history [rows=1000000] [small=1000] [write_seconds=8] [store]
//
// With a store's name (schedule, catalog, tactical, training, preflight,
// knowledge) only its reads run.
//
// Every load loop is bounded by count and time.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/store.hpp"
#include "common/sqlite.hpp"
#include "knowledge/store.hpp"
#include "preflight/store.hpp"
#include "schedule/store.hpp"
#include "tactical/store.hpp"
#include "training/store.hpp"

namespace fs = std::filesystem;
namespace sql = common::sqlite;

namespace {

using Clock = std::chrono::steady_clock;

// Measures how reads ordered by time hold up as a store grows. For each case main makes a big and
// a little file, times each read on both beside the same statement run directly, and only then
// repeats the long reads while a writer thread commits rows. Filling, bare statements and the
// writer open connections by path, whereas the timed store reads go through handles that cached
// keeps, so a case's make must run before its reads. A failure while filling or reading ends the
// process through die; a failed write is counted and reported instead.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Picks by index from a sorted copy, so the caller's order is kept: of 200 values, p 0.99 takes
// index 198. The index is held to the last element, which matters for p 1.0, and an empty sample
// gives 0.0, as when no write succeeded.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Never returns, which lets callers use a result straight after checking it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_history: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the run. The value is moved out, so the argument must not be used
// afterwards. It needs an error with a message member; the stores' own errors give their text
// through text() and go through opened instead.
template <class T>
auto must(T&& value, const char* what) {
  if (!value) die(std::string(what) + ": " + value.error().message);
  return std::move(*value);
}

// A time text of row i: seconds apart, every fraction form, some in another
// offset; `base` seconds from 2024-01-01.
std::string time_of(std::int64_t i, std::int64_t base = 0) {
  // The number is 2024-01-01T00:00:00Z in Unix seconds. Row 1 with base 0 becomes
  // 2024-01-01T00:00:01.1Z and row 3 becomes 2024-01-01T00:00:03.123Z.
  const std::int64_t s = 1'704'067'200 + base + i;
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  // The form that fills a caller's own tm is needed: during the writes the writer thread makes its
  // times here while the schedule read on the main thread does the same.
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // The forms take turns by i % 6, so i must not be negative, as a negative remainder would index
  // before the array.
  static const char* fractions[] = {"", ".1", ".12", ".123", ".5", ".05"};
  return std::string(text) + fractions[i % 6] + "Z";
}

// Runs `text` with the values (the row index bound as ?1 and its time as ?2)
// for i in [0, n) in one transaction.
void fill(const fs::path& path, std::int64_t n, const std::string& text,
          const std::function<std::string(std::int64_t)>& time = [](std::int64_t i) { return time_of(i); }) {
  auto db = must(sql::Connection::open(path), "open");
  // One transaction for all the rows; without it each insert would be a commit of its own, which
  // for a million rows would dominate the run.
  if (!db.exec("BEGIN")) die("begin");
  auto st = must(db.prepare(text), ("prepare " + text).c_str());
  for (std::int64_t i = 0; i < n; ++i) {
    // The statement is prepared once and used for each row. SQLite does not take new bindings on a
    // statement that has been stepped until it is reset.
    st.reset();
    // Both parameters are bound for each row, so a text passed to fill must name ?1 and ?2.
    if (!st.bind_int64(1, i) || !st.bind_text(2, time(i)) || !st.run()) die("insert " + text);
  }
  if (!db.exec("COMMIT")) die("commit");
}

// Milliseconds of one call, the best of `runs` (at most a few seconds in all).
double timed(const std::function<void()>& read, int runs = 3) {
  double best = 1e18;
  const auto start = Clock::now();
  // The first run takes place whatever it costs, and another starts only while less than 5 seconds
  // have gone by. A read of 6 seconds runs once; one of 2 seconds runs three times, starting at
  // about 0, 2 and 4 seconds.
  for (int i = 0; i < runs && (i == 0 || ms_since(start) < 5000); ++i) {
    const auto t = Clock::now();
    read();
    best = std::min(best, ms_since(t));
  }
  return best;
}

// The statement's rows stepped on a connection of its own.
double bare(const fs::path& path, const std::string& text, const std::vector<std::string>& args) {
  // Opening the connection and preparing the statement are inside the timed call, so they are part
  // of the figure.
  return timed([&] {
    auto db = must(sql::Connection::open(path), "open");
    auto st = must(db.prepare(text), ("prepare " + text).c_str());
    // SQLite numbers its parameters from 1, hence i + 1. All arguments are bound as text.
    for (std::size_t i = 0; i < args.size(); ++i)
      if (!st.bind_text(static_cast<int>(i + 1), args[i])) die("bind");
    std::size_t rows = 0;
    for (;;) {
      auto step = st.step();
      if (!step) die("step " + step.error().message);
      if (*step == sql::Step::done) break;
      ++rows;
    }
    // Counting rows cannot reach this value; the test only gives the count a use.
    if (rows == static_cast<std::size_t>(-1)) die("rows");
  });
}

// The statements' rows read into memory on a connection of their own, each
// column copied as its text and every row kept, as an answer holds them: the
// floor of a listing that answers them all.
double bare_read(const fs::path& path, const std::vector<std::string>& texts, const std::vector<std::string>& args) {
  return timed([&] {
    auto db = must(sql::Connection::open(path), "open");
    // Lives inside the timed call, so growing it and freeing it again count towards the figure, as
    // they would for a listing that builds its answer in memory.
    std::vector<std::vector<std::string>> kept;
    for (std::size_t s = 0; s < texts.size(); ++s) {
      auto st = must(db.prepare(texts[s]), ("prepare " + texts[s]).c_str());
      // The arguments belong to the first statement alone; the ones after it must take no
      // parameters.
      for (std::size_t i = 0; s == 0 && i < args.size(); ++i)
        if (!st.bind_text(static_cast<int>(i + 1), args[i])) die("bind");
      for (;;) {
        auto step = st.step();
        if (!step) die("step " + step.error().message);
        if (*step == sql::Step::done) break;
        auto& row = kept.emplace_back();
        row.reserve(static_cast<std::size_t>(st.column_count()));
        for (int c = 0; c < st.column_count(); ++c) row.push_back(st.column_text(c));
      }
    }
    if (kept.size() == static_cast<std::size_t>(-1)) die("rows");
  });
}

struct Read {
  std::string name;
  // May be null. The bare statement's time then stands in for the store's read on both files.
  std::function<void(const fs::path&)> run;  // the store's read on that file
  std::string bare_sql;
  std::vector<std::string> bare_args = {};
  // Takes effect only if the case also has a write statement.
  bool long_read = false;  // repeated while a writer commits
  std::vector<std::string> also_sql = {};  // what else the read loads whole, for its bare read
};

struct Case {
  std::string name;
  std::string file;
  // Opening comes first because it creates the tables that fill then inserts into.
  std::function<void(const fs::path&, std::int64_t)> make;  // opens the store and fills it
  std::vector<Read> reads;
  // No writer runs for a case where this is empty. The write may go to the table being read: in
  // the training case it adds enrolments, so the list being read grows with each commit.
  std::string write_sql;  // one committed write of row ?1, time ?2
};

// The first ratio is the big store against the small one, the second the big store's read against
// its bare read. With 120 ms big, 2 ms small and 80 ms bare read the row ends in 60.0x / 1.5x. A
// divisor of zero prints 0.0.
void print_row(const std::string& what, double big, double small, double sql_ms, double read_ms) {
  std::printf("  %-44s %10.1f ms   small %8.2f ms   bare SQL %10.1f ms   bare read %10.1f ms   ratio %6.1fx / %4.1fx\n",
              what.c_str(), big, small, sql_ms, read_ms, small > 0 ? big / small : 0.0,
              read_ms > 0 ? big / read_ms : 0.0);
}

// The long read repeated while one writer commits its rows: writes' figures.
void writes_during(const fs::path& path, const Read& read, const std::string& write_sql, int seconds) {
  std::atomic<bool> stop = false;
  // This and the two variables after it are written by the writer thread alone and read here after
  // the join, so they need no lock.
  std::vector<double> latencies;
  int failures = 0;
  std::string first_failure;
  std::thread writer([&] {
    auto db = must(sql::Connection::open(path), "open");
    for (std::int64_t i = 0; !stop && i < 100'000; ++i) {
      // Started before BEGIN, so time spent waiting for the write lock is part of a write's
      // latency.
      const auto t = Clock::now();
      // IMMEDIATE asks for the write lock at once, so a lock that cannot be had shows up here
      // rather than at the insert.
      bool ok = db.exec("BEGIN IMMEDIATE").has_value();
      if (ok) {
        auto st = db.prepare(write_sql);
        // The row numbers start at 50,000,000, well above the default million filled in, so the
        // ids do not collide. The times start 400,000,000 seconds after the base date, later than
        // those of the filled rows.
        ok = st && st->bind_int64(1, 50'000'000 + i) && st->bind_text(2, time_of(i, 400'000'000)) && st->run();
        // After a failed insert no commit is tried, and c is given a success so that the next test
        // does not take it for a failed commit.
        auto c = ok ? db.exec("COMMIT") : std::expected<void, sql::Error>{};
        if (ok && !c) {
          ok = false;
          if (first_failure.empty()) first_failure = c.error().message;
        }
      } else if (first_failure.empty()) {
        first_failure = "begin refused";
      }
      if (!ok) {
        (void)db.exec("ROLLBACK");
        ++failures;
      } else {
        // Only committed writes enter the percentiles; the others appear in the failure count
        // alone.
        latencies.push_back(ms_since(t));
      }
      // The pause comes after the latency is stored, so it spaces the writes without being
      // measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  int reads = 0;
  // Both limits are checked between reads. A read that has begun is finished, so the last one may
  // run past the given seconds.
  while (ms_since(start) < seconds * 1000.0 && reads < 50) {
    read.run(path);
    ++reads;
  }
  // Must come before the join, which would otherwise wait until the writer had used up its 100,000
  // rounds.
  stop = true;
  writer.join();
  std::printf("  writes during %-30s reads %3d   writes %5zu   p50 %7.1f ms   p99 %7.1f ms   failed %d%s%s\n",
              read.name.c_str(), reads, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
              failures, first_failure.empty() ? "" : "  first: ", first_failure.c_str());
}

// The counterpart of must for stores. What it returns depends on the store: the catalog's is used
// as an object, the others through a pointer.
template <class F>
auto opened(F open, const fs::path& path) {
  auto store = open(path);
  if (!store) die("open " + path.string() + ": " + store.error().text());
  return std::move(*store);
}

// The store of that file, opened once (opening may write: seeds, modes).
template <class F>
auto& cached(F open, const fs::path& path) {
  using Store = std::decay_t<decltype(opened(open, path))>;
  // The map belongs to one instance of the template, and each lambda has its own type, so each
  // place that passes its own lambda has its own map: the three training reads open the same file
  // three times, once each. Entries stay until the process ends. Only the main thread comes here,
  // so there is no lock.
  static std::map<std::string, std::unique_ptr<Store>> stores;
  auto& store = stores[path.string()];
  if (!store) store = std::make_unique<Store>(opened(open, path));
  return *store;
}

// Only describes the work: the files are made and read when main calls the stored functions. The
// bare statements are written by hand beside the store calls, so a change to a store's query has
// to be repeated here to keep the figures comparable.
std::vector<Case> cases() {
  std::vector<Case> out;

  // Schedule: an occurrence a row, a reminder a row; the snapshot lists every
  // occurrence and the reminders of the last day.
  out.push_back(Case{
      "schedule",
      "schedule.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return schedule::ScheduleStore::open(p); }, path);
        // Row 1234 becomes ser_234@1234: 500 series share the rows, and the row number in the id
        // keeps each one distinct.
        fill(path, n,
             "INSERT INTO sched_occurrences (id, series_id, local_date, scheduled_at, ends_at, updated_at) "
             "VALUES ('ser_' || (?1 % 500) || '@' || ?1, 'ser_' || (?1 % 500), ?1, ?2, ?2, ?2)");
        // Reminders spread over the past, the newest 100 within the last day.
        fill(path, n, "INSERT INTO sched_reminders (id, operation_id, kind, minutes_before, due_at, sent_at) "
                      "VALUES ('rem_' || ?1, 'op_' || (?1 % 1000), 'reminder', 15, ?2, ?2)",
             [n](std::int64_t i) { return time_of(i * 60, 400'000'000 - (n + 100) * 60); });
      },
      {Read{"schedule.snapshot (every occurrence)",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return schedule::ScheduleStore::open(p); }, path);
              // The newest reminder filled in lies about 6,060 seconds before this instant,
              // whatever n is: (n - 1) * 60 less (n + 100) * 60.
              auto snap = store->snapshot("acc", time_of(0, 400'000'000));
              if (!snap) die("snapshot " + snap.error().text());
            },
            "SELECT * FROM sched_occurrences ORDER BY " + sql::time_order("scheduled_at") + ", id",
            {},
            true},
       Read{"reminders of the last day (bare)", nullptr,
            "SELECT * FROM sched_reminders WHERE " + sql::time_order("sent_at") + " > time_key(?1) ORDER BY " +
                sql::time_order("sent_at") + ", id",
            {time_of(0, 400'000'000 - 86'400)}}},
      "INSERT INTO sched_blackouts (id, name, starts_at, ends_at, created_by, created_at, updated_at) "
      "VALUES ('blk_' || ?1, 'b', ?2, ?2, 'acc', ?2, ?2)"});

  // Catalog: raw provider records and conflicts, newest-first pages of 50.
  out.push_back(Case{
      "catalog",
      "catalog.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return catalog::CatalogStore::open(p); }, path);
        // A third of the rows are uex and a quarter are commodity. Both hold where the row number
        // divides by 12, so the provider+kind page picks its 50 from one row in twelve.
        fill(path, n,
             "INSERT INTO cat_provider_records (id, provider_id, kind, external_id, patch, hash, payload, "
             "observed_at, bytes) VALUES ('rec_' || ?1, CASE ?1 % 3 WHEN 0 THEN 'uex' ELSE 'scwiki' END, "
             "CASE ?1 % 4 WHEN 0 THEN 'commodity' ELSE 'item' END, ?1, '4.0', ?1, '{}', ?2, 2)");
        // The conflicts point at entity ?1 % 1000, so a thousand entities are enough. With a
        // smaller n the conflicts' row numbers stay below n too, and each still finds its entity
        // in the join.
        fill(path, std::min<std::int64_t>(n, 1000),
             "INSERT INTO cat_entities (id, kind, name, created_at, updated_at) "
             "VALUES ('ent_' || ?1, 'item', ?1, ?2, ?2)");
        // One in five is for patch 4.1 and one in seven is open, so both filters together leave
        // one row in 35.
        fill(path, n,
             "INSERT INTO cat_conflicts (id, entity_id, patch, field, values_json, state, created_at) VALUES "
             "('con_' || ?1, 'ent_' || (?1 % 1000), CASE ?1 % 5 WHEN 0 THEN '4.1' ELSE '4.0' END, 'f' || ?1, '[]', "
             "CASE ?1 % 7 WHEN 0 THEN 'open' ELSE 'dismissed' END, ?2)");
      },
      {},
      ""});
  // Returns the read for one pair of filters. They are captured by value because the returned
  // function is called long after this one has returned.
  const auto catalog_page = [](std::string provider, std::string kind) {
    return [provider, kind](const fs::path& path) {
      auto& store = cached([](const fs::path& p) { return catalog::CatalogStore::open(p); }, path);
      if (!store.list_provider_records(provider, kind, 50)) die("records page");
    };
  };
  const auto conflict_page = [](std::string patch, std::string state) {
    return [patch, state](const fs::path& path) {
      auto& store = cached([](const fs::path& p) { return catalog::CatalogStore::open(p); }, path);
      if (!store.list_conflicts(patch, state, 50)) die("conflicts page");
    };
  };
  // The instant decides first, then the raw text, then the id, so rows with the same instant still
  // have a fixed order and the page of 50 is the same each time. For conflicts the last step runs
  // upwards instead.
  const std::string records_order =
      " ORDER BY " + sql::time_order("observed_at") + " DESC, observed_at DESC, id DESC LIMIT 50";
  const std::string conflicts_order =
      " ORDER BY " + sql::time_order("c.created_at") + " DESC, c.created_at DESC, c.id LIMIT 50";
  const std::string conflicts_from = "SELECT c.id FROM cat_conflicts c JOIN cat_entities e ON e.id = c.entity_id";
  // Set after the case was added, since the reads need the helpers above. It relies on the catalog
  // case still being the last one, so it has to stay before the next push_back.
  out.back().reads = {
      Read{"provider records page, all", catalog_page("", ""), "SELECT id FROM cat_provider_records" + records_order},
      Read{"provider records page, one provider", catalog_page("uex", ""),
           "SELECT id FROM cat_provider_records WHERE provider_id = ?1" + records_order, {"uex"}},
      Read{"provider records page, provider+kind", catalog_page("uex", "commodity"),
           "SELECT id FROM cat_provider_records WHERE provider_id = ?1 AND kind = ?2" + records_order,
           {"uex", "commodity"}},
      Read{"provider records page, one kind", catalog_page("", "commodity"),
           "SELECT id FROM cat_provider_records WHERE kind = ?1" + records_order, {"commodity"}},
      Read{"conflicts page, all", conflict_page("", ""), conflicts_from + conflicts_order},
      Read{"conflicts page, one patch", conflict_page("4.1", ""),
           conflicts_from + " WHERE c.patch = ?1" + conflicts_order, {"4.1"}},
      Read{"conflicts page, open", conflict_page("", "open"), conflicts_from + " WHERE c.state = ?1" + conflicts_order,
           {"open"}},
      Read{"conflicts page, patch+open", conflict_page("4.1", "open"),
           conflicts_from + " WHERE c.patch = ?1 AND c.state = ?2" + conflicts_order, {"4.1", "open"}},
  };

  // Tactical: strokes of 100 boards; one board's list and the board list.
  out.push_back(Case{
      "tactical",
      "tactical.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return tactical::TacticalStore::open(p); }, path);
        // Always 100 boards, whatever n is, because the strokes are dealt out by ?1 % 100. board-7
        // gets 10,000 strokes of a million and 10 of a thousand.
        fill(path, 100, "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision) "
                        "VALUES ('board-' || ?1, 'b', ?2, ?2, 1)");
        fill(path, n, "INSERT INTO tactical_strokes (id, board_id, color, points, created_at, updated_at, revision) "
                      "VALUES ('stroke-' || ?1, 'board-' || (?1 % 100), 'red', '[1,2,3,4]', ?2, ?2, 1)");
      },
      {Read{"one board's strokes (1 in 100)",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return tactical::TacticalStore::open(p); }, path);
              // Taken anew for each run, so getting a connection is part of this read's time.
              auto db = must(store->open_connection(), "connection");
              if (!tactical::TacticalStore::list_strokes(db, "board-7")) die("strokes");
            },
            "SELECT * FROM tactical_strokes WHERE board_id = ?1 ORDER BY " + sql::time_order("created_at") +
                ", rowid",
            {"board-7"},
            true}},
      "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision) "
      "VALUES ('unit-' || ?1, 'board-3', 'c', 1.0, 2.0, ?2, ?2, 1)"});

  // Training: an enrolment a row over 1,000 members; completions likewise.
  out.push_back(Case{
      "training",
      "training.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return training::TrainingStore::open(p); }, path);
        // Dividing and taking the remainder by the same 1,000 keeps each pair of track and member
        // unique: row 4567 is trk_4 with acc_567. One member has a thousandth of the rows.
        fill(path, n, "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) "
                      "VALUES ('trk_' || (?1 / 1000), 'acc_' || (?1 % 1000), 'active', ?2, ?2)");
        // The step is named after the row number, so rows stay distinct even where track and
        // member repeat.
        fill(path, n, "INSERT INTO trn_completions (track_id, account_id, step_id, status, marked_at) VALUES "
                      "('trk_' || (?1 % 1000), 'acc_' || (?1 % 997), 's' || ?1, "
                      "CASE ?1 % 10 WHEN 0 THEN 'done' ELSE 'endorsed' END, ?2)");
      },
      {Read{"enrolments of one member",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return training::TrainingStore::open(p); }, path);
              if (!training::list_enrollments(*store, std::string_view("acc_7"))) die("enrolments");
            },
            "SELECT * FROM trn_enrollments WHERE account_id = ?1 ORDER BY " + sql::time_order("enrolled_at") +
                ", track_id, account_id",
            {"acc_7"}},
       Read{"endorsement queue of 2 tracks",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return training::TrainingStore::open(p); }, path);
              // The bare statement gets the same two tracks as a JSON array; change both together.
              const std::vector<std::string> tracks = {"trk_3", "trk_4"};
              if (!training::list_pending_completions(*store, tracks)) die("pending");
            },
            "SELECT * FROM trn_completions WHERE status = 'done' AND track_id IN (SELECT value FROM json_each(?1)) "
            "ORDER BY " +
                sql::time_order("marked_at") + ", track_id, account_id, step_id",
            {R"(["trk_3","trk_4"])"}},
       Read{"every enrolment",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return training::TrainingStore::open(p); }, path);
              // Without an account the list covers all members. The read also loads the
              // completions, which is why that table stands among the extra statements of its bare
              // read.
              if (!training::list_enrollments(*store)) die("enrolments");
            },
            "SELECT * FROM trn_enrollments ORDER BY " + sql::time_order("enrolled_at") + ", track_id, account_id",
            {},
            true,
            {"SELECT * FROM trn_completions"}}},
      "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) "
      "VALUES ('trk_new', 'acc_' || ?1, 'active', ?2, ?2)"});

  // Preflight: requirements of 250,000 operations; a qualification's are 1 in 1,000.
  out.push_back(Case{
      "preflight",
      "preflight.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return preflight::PreflightStore::open(p); }, path);
        // Four requirements an operation: op_77 holds rows 308 to 311, the same four in a small
        // store of 1,000 as in the big one. q_7 has one row in a thousand, so its answer grows
        // with the store.
        fill(path, n,
             "INSERT INTO pfl_requirements (id, operation_id, unit_id, scope, station, qualification_id, min_count, "
             "created_by, created_at, updated_at, revision) VALUES ('req_' || ?1, 'op_' || (?1 / 4), '', 'member', "
             "'', 'q_' || (?1 % 1000), 1, 'acc', ?2, ?2, 1)");
      },
      {Read{"requirements of one qualification",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return preflight::PreflightStore::open(p); }, path);
              if (!store->requirements_for_qualification("q_7")) die("requirements");
            },
            "SELECT * FROM pfl_requirements WHERE qualification_id = ?1 ORDER BY " + sql::time_order("created_at") +
                ", id",
            {"q_7"}},
       Read{"requirements of one operation",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return preflight::PreflightStore::open(p); }, path);
              if (!store->list_requirements("op_77")) die("requirements");
            },
            "SELECT * FROM pfl_requirements WHERE operation_id = ?1 ORDER BY " + sql::time_order("created_at") +
                ", id",
            {"op_77"}}},
      ""});

  // Knowledge: the document list, newest change first (a tenth of the rows:
  // documents are written by hand, and each listed one is a large record).
  out.push_back(Case{
      "knowledge",
      "knowledge.db",
      [](const fs::path& path, std::int64_t n) {
        (void)opened([](const fs::path& p) { return knowledge::KnowledgeStore::open(p); }, path);
        // The division rounds down, so with n below 10 the lower bound still leaves one document
        // to list.
        fill(path, std::max<std::int64_t>(n / 10, 1),
             "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at) "
             "VALUES ('doc_' || ?1, 'Doc', 'guide', 'published', 'acc', ?2, ?2)");
      },
      {Read{"every document",
            [](const fs::path& path) {
              auto& store = cached([](const fs::path& p) { return knowledge::KnowledgeStore::open(p); }, path);
              if (!store->list_docs(knowledge::KnowledgeViewer{"acc", false, false}, "2026-01-01T00:00:00Z"))
                die("docs");
            },
            "SELECT id FROM kb_docs ORDER BY " + sql::time_order("updated_at") + " DESC, id",
            {}}},
      ""});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::int64_t small = argc > 2 ? std::atoll(argv[2]) : 1000;
  const int write_seconds = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string only = argc > 4 ? argv[4] : "";
  // The process id keeps runs that go on at the same time in separate folders.
  const fs::path dir = fs::temp_directory_path() / ("qv-store-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("store_history: %lld rows beside %lld; writes for up to %d s per long read\n",
              static_cast<long long>(rows), static_cast<long long>(small), write_seconds);
  for (const Case& c : cases()) {
    if (!only.empty() && c.name != only) continue;
    const fs::path big_dir = dir / (c.name + "-big");
    const fs::path small_dir = dir / (c.name + "-small");
    fs::create_directories(big_dir);
    fs::create_directories(small_dir);
    const fs::path big = big_dir / c.file;
    const fs::path little = small_dir / c.file;
    const auto made = Clock::now();
    c.make(big, rows);
    c.make(little, small);
    // The time covers filling both files, the size is that of the big one alone.
    std::printf("%s (made in %.1f s, %.0f MB)\n", c.name.c_str(), ms_since(made) / 1000.0,
                static_cast<double>(fs::file_size(big)) / 1e6);
    for (const Read& r : c.reads) {
      const double sql_ms = bare(big, r.bare_sql, r.bare_args);
      // The main statement has to stay first, because bare_read binds the arguments to the first
      // text.
      std::vector<std::string> texts = {r.bare_sql};
      texts.insert(texts.end(), r.also_sql.begin(), r.also_sql.end());
      const double read_ms = bare_read(big, texts, r.bare_args);
      // There is no store call to time here, so the bare statement's figure serves as the big one
      // and its time on the little file as the small one.
      if (!r.run) {
        print_row(r.name, sql_ms, bare(little, r.bare_sql, r.bare_args), sql_ms, read_ms);
        continue;
      }
      // The first run through a store also opens it. Taking the best run leaves that cost out,
      // unless the first run alone used up the 5 seconds and no other followed.
      const double big_ms = timed([&] { r.run(big); });
      const double small_ms = timed([&] { r.run(little); }, 5);
      print_row(r.name, big_ms, small_ms, sql_ms, read_ms);
    }
    // A loop of its own after all the reads, so the rows that the writer adds to the big file
    // cannot change the figures above.
    for (const Read& r : c.reads)
      if (r.long_read && !c.write_sql.empty()) writes_during(big, r, c.write_sql, write_seconds);
    std::fflush(stdout);
    // Idle connections are let go before the files they were opened on are removed.
    sql::close_idle_connections();
    std::error_code ec;
    // With an error code given, a folder that cannot be removed does not throw, and the next case
    // still runs.
    fs::remove_all(big_dir, ec);
    fs::remove_all(small_dir, ec);
  }
  fs::remove_all(dir);
  return 0;
}
