// The operations store at a community's lifetime: 1,000,000 journal changes
// and 100,000 or 1,000,000 participations (2,000 or 20,000 completed
// operations of 50 members), beside a small store (20 operations, 1,000
// changes) of the same density. Each read is timed on both, beside its
// yardstick (the bare SQL of its rows, or the bare read and encoding: every
// row kept, each column copied as text, then all written as JSON text):
//   ops.snapshot            the store's read, and its reply's text built
//                           through a value tree (the reply before) or
//                           written straight from the records (now)
//   window                  each_event_between over the newest operation's
//                           debrief window (about 25 changes)
//   debrief timeline/summary the history as a request loads it, then its page
//                           or its summary figures
//   analytics.report        the last 24 hours, as a member calls it
//   picture after a write   the operations picture the actions, preflight
//                           and training read, after one participation
//                           write (not timed); and the store's part of it
// Then 8 writers (participation writes on their own live operations, 60 each,
// at most 60 s) while members read the snapshot and debriefs: the writes'
// p50, p99 and failures. Milliseconds, median of RUNS.
//
//   ops_history [RUNS] [big]   RUNS 1 to 50 (default 5); "big" only: the
//                              1,000,000-participation store alone
//
// The stores are written with SQL in one transaction each: fast, and the
// same rows the store's own writes make.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "analytics/store.hpp"
#include "app_state.hpp"
#include "auth/db.hpp"
#include "auth/service.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "debrief/history.hpp"
#include "debrief/summary.hpp"
#include "operations/json.hpp"
#include "operations/schemas.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/core/served_families.hpp"
#include "rpc/debrief/history.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "rpc/training/training_rpc.hpp"
#include "wire/writer.hpp"

namespace ops_history_bench {

namespace sql = common::sqlite;
using Clock = std::chrono::steady_clock;

// Times in a seeded store are whole milliseconds counted from kStartMs, so the arithmetic on them
// is exact.
constexpr long long kSecondMs = 1'000;
constexpr long long kHourMs = 3'600 * kSecondMs;
// One change every 72 s fixes the span of a store: 1,000 changes cover 20 hours and 1,000,000
// cover about 833 days.
constexpr long long kChangeEveryMs = 72 * kSecondMs;  // 50 changes an hour
constexpr int kMembers = 50;                           // per operation
constexpr int kWriters = 8;
constexpr int kWritesEach = 60;
constexpr double kWriteSeconds = 60.0;

// The zero of the bench's clock. Seeding works on offsets from here and at_ms turns an offset into
// the text the stores keep, so a run gives the same times whatever the real date is.
const long long kStartMs = static_cast<long long>(common::parse_time_ms("2024-01-01T00:00:00Z"));
std::string at_ms(long long ms) { return common::ms_to_rfc3339(kStartMs + ms); }

// Takes the value out of a result or throws with `what` as the message; the error held in the
// result is not reported. The exception ends the run through the catch in main.
template <class T, class E>
T must(std::expected<T, E> r, const std::string& what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}

struct Shape {
  const char* name;
  // The 8 live operations of the writers come on top of this number.
  int operations;           // completed, 50 members each
  // Also sets the store's "now", since changes sit at a fixed spacing: more changes mean a longer
  // history, not a denser one.
  long long changes;        // journal rows
};

// One seeded set of stores in its own temporary folder, with the server state the timed calls
// need. It lives for one shape in run and takes its folder with it when destroyed.
struct World {
  Shape shape;
  std::filesystem::path dir;
  server::AppState state;
  long long now_ms = 0;
  std::string now;
  std::string newest;  // the operation a debrief reads
  // Carries the picture from one run of the last figure to the next: the untimed step fills it the
  // first time, and the timed step replaces it with the one it makes.
  std::shared_ptr<const operations::KeptSnapshot> kept;  // the store's own figure of the kept picture

  explicit World(Shape s) : shape(s) {
    // The process id and the number of operations keep apart two benches running at once and the
    // stores of one run.
    dir = std::filesystem::temp_directory_path() / fmt::format("qv-ops-history-{}-{}", ::getpid(), s.operations);
    // A folder left under the same name would hold rows that clash with the ones seeded here, so
    // it goes first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    operations::OpsStoreOptions o;
    o.log = [](const std::string&) {};
    // The store is opened before seed() because the folder is empty: opening it is what creates
    // the tables that the bench's SQL then fills.
    state.ops = must(operations::OpsStore::open(dir / "operations.db", std::move(o)), "operations.db");
    state.preflight = must(preflight::PreflightStore::open(dir / "preflight.db"), "preflight.db");
    state.analytics =
        must(analytics::AnalyticsStore::open(dir / "analytics.db", rpc::served_family_names()), "analytics.db");
    auto auth_store = must(auth::open_auth_db(dir / "auth.db"), "auth.db");
    // The only account in auth.db, there to be the caller of analytics.report. Nobody signs in
    // with it, so the hash needs no real value. The acct_000 to acct_049 members exist only as ids
    // in the operations store.
    if (!auth_store->insert_account({"acct_admin", "admin", "not a hash", "2024-01-01T00:00:00Z", false}))
      throw std::runtime_error("account");
    auth_store->add_account_role("acct_admin", "role_owner");
    state.auth = std::make_shared<auth::AuthService>(auth_store);
    state.action_pictures = std::make_shared<actions::SnapshotCache>();
    seed();
  }
  ~World() {
    // Lets go of the stores before their folder is deleted. Members are destroyed only after this
    // body ends, so without this line the files would go while still held by the state.
    state = {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Five digits hold the largest shape (op_00000 to op_19999), so the ids sort as text in the
  // order of their numbers.
  static std::string op_id(int i) { return fmt::format("op_{:05}", i); }
  // The same 50 ids take part in every operation, so a member's rows run through the whole
  // history.
  static std::string member(int m) { return fmt::format("acct_{:03}", m); }

  // Operations one hour (or ten) apart, the newest created half an hour
  // before now; the journal's changes evenly spread up to now, each the
  // participation of the operation of its hour; 8 live operations for the
  // writers.
  void seed() {
    // For the small store 1,000 x 72,000 = 72,000,000 ms, 20 hours after the start.
    now_ms = shape.changes * kChangeEveryMs;
    now = at_ms(now_ms);
    // One hour for 20 operations in 20 hours and for 20,000 in 1,000,000 changes; ten hours for
    // 2,000.
    const long long apart = now_ms / shape.operations;
    // Counts back from the newest operation. In the small store operation 19 starts at 70,200,000
    // ms and operation 0 at 1,800,000 ms. The half hour between the newest start and now holds 25
    // changes at 50 an hour, whatever the shape.
    auto created = [&](int i) { return now_ms - kHourMs / 2 - static_cast<long long>(shape.operations - 1 - i) * apart; };
    newest = op_id(shape.operations - 1);
    // A second connection to the file the store already has open, for the bench's own inserts.
    auto db = must(sql::Connection::open(dir / "operations.db"), "open");
    // One transaction around all rows: a commit for each of a million inserts would make seeding
    // far slower.
    if (!db.exec("BEGIN")) throw std::runtime_error("begin");
    // Runs a bound insert and resets it so that the same prepared statement can take the next row.
    // SQLite keeps old bindings over a reset, so callers bind every parameter again.
    auto run = [&](sql::Statement& st) {
      if (!st.run()) throw std::runtime_error("insert");
      st.reset();
    };
    // ?4 fills both the start and the creation time, ?5 both the completion and the update time.
    auto ops = must(db.prepare("INSERT INTO ops_operations (id, name, status, started_at, completed_at, "
                               "commander_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'acct_boss', ?4, ?5)"),
                    "prepare");
    auto units = must(db.prepare("INSERT INTO ops_units (id, operation_id, name, position, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                      "prepare");
    auto members = must(db.prepare("INSERT INTO ops_participations (operation_id, account_id, unit_id, rsvp, "
                                   "operational_state, location, joined_at, updated_at) VALUES (?1, ?2, ?3, 'yes', "
                                   "'active', ?4, ?5, ?5)"),
                        "prepare");
    auto lifecycle = must(db.prepare("INSERT INTO ops_lifecycle (operation_id, at, actor_id, kind, from_status, "
                                     "to_status) VALUES (?1, ?2, 'acct_boss', 'status', ?3, ?4)"),
                          "prepare");
    auto events = must(db.prepare("INSERT INTO ops_events (seq, at, actor_id, op) VALUES (?1, ?2, 'acct_boss', ?3)"),
                       "prepare");
    // `end` counts only for a completed operation; any other status gets an empty text instead,
    // which is why the live ones can pass 0.
    auto add_operation = [&](const std::string& id, const std::string& status, long long start, long long end) {
      (void)ops.bind(1, id);
      (void)ops.bind(2, "Operation " + id);
      (void)ops.bind(3, status);
      (void)ops.bind(4, at_ms(start));
      (void)ops.bind(5, status == "completed" ? at_ms(end) : std::string());
      run(ops);
      // Members are dealt to the two units by the parity of their number, 25 to each.
      for (int u = 0; u < 2; ++u) {
        (void)units.bind(1, fmt::format("u_{}_{}", id, u));
        (void)units.bind(2, id);
        (void)units.bind(3, fmt::format("Flight {}", u));
        (void)units.bind(4, static_cast<std::int64_t>(u));
        (void)units.bind(5, at_ms(start));
        run(units);
      }
      // Joins are 1.5 s apart, so member 49 joins 73.5 s after the start and every second join
      // time has a half-second fraction.
      for (int m = 0; m < kMembers; ++m) {
        (void)members.bind(1, id);
        (void)members.bind(2, member(m));
        (void)members.bind(3, fmt::format("u_{}_{}", id, m % 2));
        (void)members.bind(4, fmt::format("Sector {}", m));
        (void)members.bind(5, at_ms(start + m * 1'500));  // many members join within one second's fraction
        run(members);
      }
      const char* moves[][2] = {{"draft", "published"}, {"published", "live"}, {"live", "completed"}};
      for (const auto& move : moves) {
        (void)lifecycle.bind(1, id);
        (void)lifecycle.bind(2, at_ms(start));
        (void)lifecycle.bind(3, move[0]);
        (void)lifecycle.bind(4, move[1]);
        run(lifecycle);
      }
    };
    // Each completed operation lasts two hours, so with starts one hour apart neighbours overlap.
    for (int i = 0; i < shape.operations; ++i) add_operation(op_id(i), "completed", created(i), created(i) + 2 * kHourMs);
    for (int w = 0; w < kWriters; ++w) add_operation(fmt::format("op_live_{}", w), "live", now_ms - kHourMs, 0);
    for (long long k = 0; k < shape.changes; ++k) {
      // Changes sit 1 ms before the end of their 72 s step: the first at 71,999 ms, the last 1 ms
      // before now, so none falls on or after now.
      const long long at = (k + 1) * kChangeEveryMs - 1;
      // Picks the operation whose start most recently passed. In the small store change 100 is at
      // 7,271,999 ms; less 1,800,000 and divided by 3,600,000 that gives 1, so op_00001. Changes
      // before the first start clamp to operation 0, and the lower bound of 1 on the divisor
      // prevents a division by zero.
      const int owner = std::clamp(static_cast<int>((at - created(0)) / std::max(apart, 1LL)), 0, shape.operations - 1);
      operations::Participation p;
      p.operation_id = op_id(owner);
      p.account_id = member(static_cast<int>(k % kMembers));
      p.rsvp = "yes";
      // The state, the member and the sector repeat with periods of 7, 50 and 97, which share no
      // factor, so the same combination comes back only after 33,950 changes.
      p.operational_state = k % 7 == 0 ? "down" : "active";
      p.location = fmt::format("Sector {}", k % 97);
      p.location_updated_at = at_ms(at);
      std::string op;
      // The payload goes through the operations code's own JSON writer, so the journal text has
      // the form that code gives it.
      operations::write_ops_op_json(operations::ops_op::UpsertParticipation{std::move(p)}, op);
      (void)events.bind(1, static_cast<std::int64_t>(k + 1));
      (void)events.bind(2, at_ms(at));
      (void)events.bind(3, op);
      run(events);
    }
    if (!db.exec("COMMIT")) throw std::runtime_error("commit");
  }
};

// Calls `before` outside the clock ahead of each timed call to `f`. `runs` must be at least 1,
// which main's clamp ensures.
double median_ms(int runs, const std::function<void()>& f, const std::function<void()>& before) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    before();
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even number of runs this is the upper of the two middle values: for 4 runs, the third
  // smallest.
  return ms[ms.size() / 2];
}

// One figure of each read: its name and the call; the yardstick is its own
// figure.
struct Read {
  // Two leading spaces mark a figure that belongs to the one printed above it.
  std::string name;
  // The returned count is added up and printed, which shows that the read found rows and keeps its
  // result in use.
  std::function<std::size_t(World&)> run;  // returns something seen
  std::function<void(World&)> before = {};  // untimed, before each run
};

// Steps through every row and adds up the column sizes without keeping anything. Opening the
// connection and preparing the statement fall within the timed call.
std::size_t bare_rows(World& w, const std::string& text) {
  auto db = must(sql::Connection::open(w.dir / "operations.db", {.reuse = true}), "open");
  auto st = must(db.prepare(text), "prepare " + text);
  std::size_t bytes = 0;
  while (true) {
    auto step = st.step();
    if (!step) throw std::runtime_error("step");
    if (*step == sql::Step::done) break;
    for (int c = 0; c < st.column_count(); ++c) bytes += st.column_text(c).size();
  }
  return bytes;
}

// The rows read into memory (every row kept, each column copied as text),
// then written as one JSON array of objects: the floor of reading and
// encoding them. Returns the text's size.
std::size_t bare_read_and_encoding(World& w, const std::string& text) {
  auto db = must(sql::Connection::open(w.dir / "operations.db", {.reuse = true}), "open");
  auto st = must(db.prepare(text), "prepare " + text);
  std::vector<std::string> names;
  // Names are fetched once, before the first step, and serve as the keys of every object.
  for (int c = 0; c < st.column_count(); ++c) names.push_back(st.column_name(c));
  // All rows are held before any text is written, as a reply built from records in memory has to
  // do.
  std::vector<std::vector<std::string>> rows;
  while (true) {
    auto step = st.step();
    if (!step) throw std::runtime_error("step");
    if (*step == sql::Step::done) break;
    auto& row = rows.emplace_back();
    row.reserve(names.size());
    for (int c = 0; c < st.column_count(); ++c) row.push_back(st.column_text(c));
  }
  std::string out = "[";
  const auto quoted = [&out](std::string_view v) {
    out += '"';
    for (const char ch : v) {
      if (ch == '"' || ch == '\\') {
        out += '\\';
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped as a control character.
        out += ch;
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
      } else {
        out += ch;
      }
    }
    out += '"';
  };
  for (const auto& row : rows) {
    // `out` starts as the opening bracket, so a size above 1 means an object has already been
    // written. With no rows the result is "[]".
    if (out.size() > 1) out += ',';
    out += '{';
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += ',';
      quoted(names[c]);
      out += ':';
      quoted(row[c]);
    }
    out += '}';
  }
  out += ']';
  return out.size();
}

operations::Operation newest_operation(World& w) {
  auto op = must(w.state.ops->get_operation(w.newest), "operation");
  // A store error and a missing row are separate cases: the line above throws on the first, this
  // one on the second.
  if (!op) throw std::runtime_error("no newest operation");
  return std::move(*op);
}

// One participation write, outside the timed part of a figure.
void write_one(World& w, const std::string& op, int member) {
  // Counts on across runs and stores, so no two calls write the same note and each one really
  // changes the row. It needs no lock, as write_one runs only on the main thread.
  static int n = 0;
  operations::ParticipationPatch patch;
  patch.state_note = fmt::format("note {}", ++n);
  must(w.state.ops->set_participation_unkeyed(op, World::member(member), patch, World::member(member), w.now),
       "write");
}

// The list is built once and used for every store, so position r means the same figure in each.
// The two figures that write come last, so those before them read the store as it was seeded.
std::vector<Read> reads() {
  return {
      {"ops.snapshot read alone",
       [](World& w) { return must(w.state.ops->snapshot(), "snapshot").participations.size(); }},
      {"ops.snapshot reply through a value tree (read, value, text)",
       [](World& w) {
         // Reads the snapshot afresh, like the figure after it, so the two differ only in how the
         // text is made.
         auto snap = must(w.state.ops->snapshot(), "snapshot");
         return wire::to_text(operations::write_value(snap)).size();
       }},
      {"ops.snapshot reply written straight (read, text)",
       [](World& w) {
         auto snap = must(w.state.ops->snapshot(), "snapshot");
         std::string text;
         wire::write_value_text(text, snap);
         return text.size();
       }},
      {"  yardstick: bare SQL of its participations",
       [](World& w) {
         // Seeding writes only completed and live operations, so the filter drops nothing: the
         // small store gives (20 + 8) x 50 = 1,400 rows.
         return bare_rows(w, "SELECT p.* FROM ops_participations p JOIN ops_operations o ON o.id = p.operation_id "
                             "WHERE o.status != 'archived'");
       }},
      {"  yardstick: bare read and encoding of its participations",
       [](World& w) {
         return bare_read_and_encoding(w, "SELECT p.* FROM ops_participations p JOIN ops_operations o ON o.id = "
                                          "p.operation_id WHERE o.status != 'archived' ORDER BY p.joined_at, p.rowid");
       }},
      {"each_event_between (newest operation's window)",
       [](World& w) {
         // Finding the operation and working out its window are part of the time.
         const auto window = debrief::history_window(newest_operation(w), w.now);
         std::size_t n = 0;
         // The callback only counts, so the figure holds the reading and decoding of events but no
         // work on them.
         must(w.state.ops->each_event_between(window.from, window.to, debrief::kHistoryEventLimit,
                                              [&](operations::OpsEvent&&) { ++n; }),
              "window");
         return n;
       }},
      {"debrief timeline (history, first page)",
       [](World& w) {
         auto loaded = must(schedule_rpc::load_debrief_history(*w.state.ops, w.state.preflight.get(), w.newest, w.now,
                                                               nullptr),
                            "history");
         debrief::TimelineParams params;
         params.operation_id = w.newest;
         return debrief::timeline_page(w.newest, loaded.history.entries, params, loaded.tally.events,
                                       loaded.history.truncated)
             .entries.size();
       }},
      {"debrief summary (history, figures)",
       [](World& w) {
         auto loaded = must(schedule_rpc::load_debrief_history(*w.state.ops, w.state.preflight.get(), w.newest, w.now,
                                                               nullptr),
                            "history");
         return static_cast<std::size_t>(
             debrief::compute_summary(loaded.history, loaded.tally, 0, 0, w.now).events);
       }},
      {"analytics.report (last 24 h)",
       [](World& w) {
         // In the small store, 20 hours long, this range starts four hours before the clock's zero
         // and takes in the whole history. In the large ones it spans 1,200 of the changes.
         const nlohmann::json params = {{"from", at_ms(w.now_ms - 24 * kHourMs)}, {"to", w.now}};
         auto answer = training_rpc::handle_training_rpc("analytics.report", params, w.state, "acct_admin");
         if (!answer) throw std::runtime_error("analytics.report: " + answer.error().message);
         return answer->dump().size();
       }},
      {"picture after one write (actions, preflight, training)",
       [](World& w) { return must(ops_rpc::current_ops_picture(w.state), "picture")->participations.size(); },
       [](World& w) { write_one(w, "op_live_0", 1); }},
      {"  the store's part: a picture from the kept one",
       [](World& w) {
         // The old picture is still owned by w.kept while snapshot_after reads it through the raw
         // pointer; the assignment releases it only after the new one is made.
         w.kept = std::make_shared<const operations::KeptSnapshot>(
             must(w.state.ops->snapshot_after(w.kept.get()), "made"));
         return w.kept->snapshot.participations.size();
       },
       [](World& w) {
         // The first picture must be made before the write: made after it, it would already hold
         // the change and the first timed run would have nothing to bring in. Later runs start
         // from the picture of the run before, one write behind.
         if (!w.kept)
           w.kept =
               std::make_shared<const operations::KeptSnapshot>(must(w.state.ops->snapshot_after(nullptr), "kept"));
         write_one(w, "op_live_1", 2);
       }},
  };
}

struct WriteFigures {
  double p50 = 0;
  double p99 = 0;
  // Failed writes are counted in `writes` too, and their times in the percentiles.
  int failures = 0;
  int writes = 0;
  int reads = 0;
};

// 8 writers on their own live operations while two members read the
// snapshot and two open debriefs, until every writer is done.
WriteFigures writers_meanwhile(World& w) {
  // Readers look at this flag only between reads, so a read under way is finished before its
  // thread ends.
  std::atomic<bool> done{false};
  std::atomic<int> read_count{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // Threads 0 and 1 read snapshots, 2 and 3 load the newest operation's history.
        if (r < 2) {
          (void)w.state.ops->snapshot();
        } else {
          (void)schedule_rpc::load_debrief_history(*w.state.ops, w.state.preflight.get(), w.newest, w.now, nullptr);
        }
        ++read_count;
      }
    });
  // One list per writer, all created before the threads start, so the writers can append without a
  // lock.
  std::vector<std::vector<double>> ms(kWriters);
  std::atomic<int> failures{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(kWriteSeconds);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      const std::string op = fmt::format("op_live_{}", i);
      // At most 8 x 60 = 480 writes in all. The deadline is checked before a write, so one already
      // begun may end after it.
      for (int k = 0; k < kWritesEach && Clock::now() < deadline; ++k) {
        operations::ParticipationPatch patch;
        patch.state_note = fmt::format("writer {} note {}", i, k);
        const auto t0 = Clock::now();
        auto r = w.state.ops->set_participation_unkeyed(op, World::member(k % kMembers), patch,
                                                        World::member(k % kMembers), w.now);
        ms[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r) ++failures;
      }
    });
  // The writers are joined first, so the readers keep up their load until the last write is done;
  // only then are they told to stop.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  std::vector<double> all;
  for (const auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  std::sort(all.begin(), all.end());
  WriteFigures f;
  f.writes = static_cast<int>(all.size());
  f.failures = failures.load();
  f.reads = read_count.load();
  if (!all.empty()) {
    f.p50 = all[all.size() / 2];
    // For 480 writes 0.99 x 480 = 475.2, so index 475, the fifth largest time. The bound keeps the
    // index inside the list. With no writes both figures stay 0.
    f.p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(all.size())))];
  }
  return f;
}

int run(int runs, bool big_only) {
  std::vector<Shape> shapes;
  // The small store runs even with "big", because its row, figures[0], is what the others are
  // divided by.
  shapes.push_back({"small", 20, 1'000});
  if (!big_only) shapes.push_back({"100k participations", 2'000, 1'000'000});
  shapes.push_back({"1M participations", 20'000, 1'000'000});
  std::vector<std::vector<double>> figures;
  const auto list = reads();
  for (const auto& shape : shapes) {
    const auto t0 = Clock::now();
    // Lives for one turn of the loop, so its folder is gone before the next shape is seeded and
    // two stores never share the disk.
    World w(shape);
    std::printf("%s: %d completed operations, %d participations, %lld journal changes, seeded in %.1f s\n",
                shape.name, shape.operations, shape.operations * kMembers, shape.changes,
                std::chrono::duration<double>(Clock::now() - t0).count());
    // Shows progress at once even when the output goes to a file or a pipe; a large shape can run
    // for long between lines.
    std::fflush(stdout);
    std::vector<double> row;
    for (const auto& read : list) {
      std::size_t seen = 0;
      // An empty std::function throws when called, so figures without a `before` skip it.
      row.push_back(median_ms(runs, [&] { seen += read.run(w); }, [&] {
        if (read.before) read.before(w);
      }));
      std::printf("  %-58s %10.2f ms  (%zu seen)\n", read.name.c_str(), row.back(), seen / static_cast<std::size_t>(runs));
      std::fflush(stdout);
    }
    // Runs after the single reads, so that neither its load nor its up to 480 writes touch their
    // figures.
    const auto wf = writers_meanwhile(w);
    std::printf("  writers meanwhile (8 x participation writes, %d reads): p50 %.1f ms, p99 %.1f ms, %d of %d failed\n",
                wf.reads, wf.p50, wf.p99, wf.failures, wf.writes);
    std::fflush(stdout);
    figures.push_back(std::move(row));
  }
  std::printf("\nratio to the small store (aim: a page within 10x, plus 0.1 s)\n");
  for (std::size_t r = 0; r < list.size(); ++r) {
    std::printf("  %-58s", list[r].name.c_str());
    // The floor of 0.001 ms keeps a time that measured as zero from being the divisor.
    for (std::size_t s = 1; s < figures.size(); ++s) std::printf("  %10.1fx", figures[s][r] / std::max(figures[0][r], 1e-3));
    std::printf("\n");
  }
  return 0;
}

}  // namespace ops_history_bench

int main(int argc, char** argv) {
  int runs = 5;
  bool big_only = false;
  // atoi gives 0 for text that is not a number, which the clamp turns into 1 run.
  if (argc > 1) runs = std::clamp(std::atoi(argv[1]), 1, 50);
  // Read only as the second argument, so RUNS has to be given with it.
  if (argc > 2) big_only = std::string(argv[2]) == "big";
  try {
    // Failed setup, seeding and reads on this thread arrive here as exceptions, by which time a
    // fully built World has already removed its folder.
    return ops_history_bench::run(runs, big_only);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ops_history: %s\n", e.what());
    return 1;
  }
}
