// The automation store's reads by instant on a long history: one rule with
// 1,000,000 executions (a year of them, times with and without fractions)
// beside a small store of 1,000. For each read, ms per call (median and 95th
// percentile) on both stores, and the bare SQL of the read on the big one in
// its time-text form and in its order-key form. Then eight writers save
// rules while pages of the big rule are read: the saves' p50, p99 and
// failures. Every loop is bounded in count and time.
//
//   automation_history [folder]   (default: a new folder under /tmp)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "common/time.hpp"

namespace {

namespace sql = common::sqlite;
using Clock = std::chrono::steady_clock;

// Both stores are seeded by the same code, so they differ in the number of rows alone. The seed
// picks rows by i % (count / 20) = 7, so a count has to be at least 160 for that remainder to
// occur.
constexpr int kBig = 1'000'000;
constexpr int kSmall = 1'000;
// The newest execution; the reads run "now", a second later.
constexpr const char* kNewest = "2026-03-01T10:00:00Z";
constexpr const char* kNow = "2026-03-01T10:00:01Z";
constexpr int kWriters = 8;

// The steady clock never runs backwards, so a change of the system time during a run can't distort
// a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Timing {
  double median = 0;
  double p95 = 0;
  std::size_t calls = 0;
};

// Up to 200 calls, ending after 4 s once 3 were made.
Timing time_calls(const std::function<void()>& call) {
  std::vector<double> ms;
  const auto start = Clock::now();
  // The time is checked between calls, so a slow call is never cut short: at 5 s a call this makes
  // 3 calls in 15 s, and at 100 ms about 40. With 3 samples the 95th percentile is simply the
  // slowest.
  while (ms.size() < 200 && (ms.size() < 3 || ms_since(start) < 4000)) {
    const auto t = Clock::now();
    call();
    ms.push_back(ms_since(t));
  }
  return {percentile(ms, 0.5), percentile(ms, 0.95), ms.size()};
}

// Pads to 27 characters while the numbers fit their widths, so that cells line up under the
// 28-character headings of print_reads.
std::string cell(const Timing& t) { return fmt::format("{:9.3f} / {:9.3f} ({:3})", t.median, t.p95, t.calls); }

// The reads' statements in the form that parses every row's time, and in
// the form of the order key that an index can serve.
struct Texts {
  std::string time_text;
  std::string order_key;
};

// ?1 is the rule and ?2 the page size. SQLite uses an index on an expression only if the query
// spells that expression the same way, so the order key comes from the shared helper instead of
// being written out here.
Texts page_texts() {
  return {"SELECT * FROM au_executions WHERE rule_id = ?1 ORDER BY time_key(at) DESC, id DESC LIMIT ?2",
          "SELECT * FROM au_executions WHERE rule_id = ?1 ORDER BY " + sql::time_order("at") +
              " DESC, id DESC LIMIT ?2"};
}

// ?1 is the rule and ?2 the start of the hour. The outcome list is shared, so both forms count by
// the same outcomes. time_key(?2) depends on no column, so it can stay in the order-key form as
// the bound of a range.
Texts quota_texts() {
  const std::string outcomes = " AND outcome IN ('performed','scheduled','awaitingApproval','approved','failed')";
  return {"SELECT COUNT(*) FROM au_executions WHERE rule_id = ?1 AND source = 'live' AND time_key(at) >= "
          "time_key(?2)" + outcomes,
          "SELECT COUNT(*) FROM au_executions WHERE rule_id = ?1 AND " + sql::time_order("at") +
              " >= time_key(?2) AND source = 'live'" + outcomes};
}

// ?1 is the instant and ?2 a text bound that measure_reads derives from it. The text comparison is
// a coarse filter that may admit times later in the same second; the comparison by time is what
// decides. Rows without a due time hold an empty string, which sorts below any bound and so needs
// its own test.
Texts due_texts() {
  return {"SELECT * FROM au_executions WHERE outcome = 'scheduled' AND due_at <> '' AND due_at <= ?2 AND "
          "time_key(due_at) <= time_key(?1) ORDER BY time_key(due_at), id",
          "SELECT * FROM au_executions WHERE outcome = 'scheduled' AND " + sql::time_order("due_at") +
              " <= time_key(?1) AND time_key(due_at) IS NOT NULL AND due_at <> '' AND due_at <= ?2 ORDER BY " +
              sql::time_order("due_at") + ", id"};
}

Texts awaiting_texts() {
  return {"SELECT * FROM au_executions WHERE outcome = 'awaitingApproval' ORDER BY time_key(at), id",
          "SELECT * FROM au_executions WHERE outcome = 'awaitingApproval' ORDER BY " + sql::time_order("at") +
              ", id"};
}

// Every row stepped, each column read once.
void bare(const std::filesystem::path& file, const std::string& text, const sql::Params& params) {
  // The connection is opened inside the timed call, so its cost is part of each bare figure.
  auto db = sql::Connection::open(file, {.reuse = true});
  if (!db) throw std::runtime_error(db.error().message);
  auto st = sql::bound_statement(*db, text, params);
  if (!st) throw std::runtime_error(st.error().message);
  // SQLite produces rows as they are stepped, so stopping early would leave part of the read
  // untimed.
  for (;;) {
    auto step = st->step();
    if (!step) throw std::runtime_error(step.error().message);
    if (*step == sql::Step::done) return;
    for (int c = 0; c < st->column_count(); ++c) (void)st->column_text(c);
  }
}

struct Store {
  std::filesystem::path file;
  std::unique_ptr<automation::AutomationStore> store;
  std::string rule_id;
  double seed_s = 0;

  // The order matters: opening the store comes before seed, which inserts into au_executions over
  // a second connection, and the rule is saved first because its id goes into every seeded row.
  Store(const std::filesystem::path& dir, int executions) : file(dir / "automation.db") {
    std::filesystem::create_directories(dir);
    auto s = automation::AutomationStore::open(file);
    if (!s) throw std::runtime_error(s.error().text());
    store = std::make_unique<automation::AutomationStore>(std::move(*s));
    automation::RuleInput in;
    in.name = "Long history";
    in.definition.trigger = "orderIssued";
    automation::RuleAction notify;
    notify.kind = "notifyRole";
    notify.target = "manageOperations";
    notify.text = "Order issued";
    in.definition.actions = {notify};
    // Seeded rows are 31.5 s apart, about 114 an hour, and the timed firings add 60 an hour, so
    // the hourly count stays well below 600 and the quota stops no firing.
    in.definition.quota_per_hour = 600;
    auto saved = store->upsert_rule(in, "acct_owner", "acct_owner", kNewest);
    if (!saved) throw std::runtime_error(saved.error().text());
    rule_id = saved->id;
    if (!store->set_rule_status(rule_id, "enabled", "acct_owner", kNewest)) throw std::runtime_error("enable");
    seed(executions);
  }

  // Execution i is 31.5 s before the newest (i = 0), its fraction of a second
  // written without trailing zeros (none on a quarter of them). The newest 100
  // are scheduled a day ahead; 20 spread over the history await approval.
  void seed(int executions) {
    const auto t = Clock::now();
    auto db = sql::Connection::open(file);
    if (!db) throw std::runtime_error(db.error().message);
    // Integer division makes the steps 31 and 32 s in turn. Row 1 is 31 s back with fraction 007,
    // so 09:59:29.007Z; row 10 is 315 s back with 070, trimmed to 09:54:45.07Z. The awaiting test
    // comes before the scheduled one, so in the small store rows 7 and 57 await approval although
    // they are below 100. The oldest scheduled row, 99, falls due at 09:08:02 the next day, long
    // after kNow. Doubled braces are fmt's escape for literal ones in the JSON.
    const std::string text = fmt::format(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}), "
        "t(i, at, outcome) AS (SELECT i, strftime('%Y-%m-%dT%H:%M:%S', '{1}', printf('-%d seconds', i * 63 / 2)) "
        "|| CASE WHEN i % 4 = 0 OR (i * 7) % 1000 = 0 THEN '' ELSE '.' || rtrim(printf('%03d', (i * 7) % 1000), "
        "'0') END || 'Z', CASE WHEN i % ({3} / 20) = 7 THEN 'awaitingApproval' WHEN i < 100 THEN 'scheduled' "
        "ELSE 'performed' END FROM n) "
        "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, operation_id, at, outcome, "
        "action_index, action_kind, label_json, attempts, source, due_at) "
        "SELECT printf('exec_seed_%07d', i), '{2}', 1, 'seed:' || i, 'orderIssued', 'op_1', at, outcome, "
        "0, 'notifyRole', '{{\"key\":\"aut.action.notifyRole\",\"args\":{{}}}}', 1, 'live', "
        "CASE WHEN outcome = 'scheduled' THEN strftime('%Y-%m-%dT%H:%M:%SZ', at, '+1 day') ELSE '' END FROM t; "
        "COMMIT;",
        executions - 1, kNewest, rule_id, executions);
    if (auto r = db->exec(text); !r) throw std::runtime_error(r.error().message);
    seed_s = ms_since(t) / 1000;
  }
};

// One line of the printed table. The bare timings come from the big store only.
struct ReadRow {
  std::string name;
  Timing small;
  Timing big;
  Timing bare_time_text;
  Timing bare_order_key;
};

void print_reads(const std::vector<ReadRow>& rows) {
  fmt::print("{:<34} | {:<28} | {:<28} | {:<28} | {:<28}\n", "read (ms median / p95 (calls))", "small store (1,000)",
             "big store (1,000,000)", "big: bare SQL, time text", "big: bare SQL, order key");
  for (const auto& r : rows)
    fmt::print("{:<34} | {} | {} | {} | {}\n", r.name, cell(r.small), cell(r.big), cell(r.bare_time_text),
               cell(r.bare_order_key));
}

// Turns a failed read into an exception, which ends the run, so an error is never timed as if it
// were a fast call.
template <class T>
void must(const automation::Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}

std::vector<ReadRow> measure_reads(Store& small, Store& big) {
  // The first 19 characters are the time down to the second, here 2026-03-01T10:00:01. The tilde
  // sorts after digits, the point and Z, so as text the bound lies above every time within that
  // second, with or without a fraction.
  const std::string bound = common::ms_to_rfc3339(common::parse_time_ms(kNow)).substr(0, 19) + "~";
  const std::string since = common::ms_to_rfc3339(common::parse_time_ms(kNow) - 3'600'000);
  std::vector<ReadRow> rows;
  // The pages are measured before the firings below, which add executions to both stores.
  for (std::int64_t limit : {50, 500}) {
    ReadRow r{fmt::format("automation.executions limit {}", limit), {}, {}, {}, {}};
    r.small = time_calls([&] { must(small.store->list_executions(small.rule_id, limit)); });
    r.big = time_calls([&] { must(big.store->list_executions(big.rule_id, limit)); });
    const Texts texts = page_texts();
    r.bare_time_text = time_calls([&] { bare(big.file, texts.time_text, {big.rule_id, limit}); });
    r.bare_order_key = time_calls([&] { bare(big.file, texts.order_key, {big.rule_id, limit}); });
    rows.push_back(std::move(r));
  }
  {
    // The count runs inside every firing; the store's own figure is a firing
    // (one trigger, one execution written), a minute apart each.
    ReadRow r{"quota count (store: a firing)", {}, {}, {}, {}};
    // Both stores start again at n = 1, so they see the same keys and instants. The keys are new
    // on each call and can't meet the seeded ones, which begin with seed:.
    for (Store* s : {&small, &big}) {
      std::int64_t n = 0;
      const auto base = common::parse_time_ms(kNow);
      Timing& into = s == &small ? r.small : r.big;
      into = time_calls([&] {
        ++n;
        const std::string now = common::ms_to_rfc3339(base + n * 60'000);
        automation::AutomationTrigger t;
        t.kind = "orderIssued";
        t.key = "bench:" + std::to_string(n);
        t.at = now;
        t.operation_id = "op_1";
        auto out = s->store->evaluate_trigger(t, now);
        must(out);
        // Exactly one action must come back; otherwise the figure would describe a trigger that
        // was turned away, not a firing with its count and its write.
        if (out->perform.size() != 1) throw std::runtime_error("the rule did not fire");
      });
    }
    const Texts texts = quota_texts();
    // The range has no upper end, so besides the 115 seeded rows from 09:00:01 on it also reaches
    // rows that the firings above wrote at later instants.
    r.bare_time_text = time_calls([&] { bare(big.file, texts.time_text, {big.rule_id, since}); });
    r.bare_order_key = time_calls([&] { bare(big.file, texts.order_key, {big.rule_id, since}); });
    rows.push_back(std::move(r));
  }
  {
    ReadRow r{"due actions (nothing due)", {}, {}, {}, {}};
    r.small = time_calls([&] {
      auto runs = small.store->due_runs(kNow);
      must(runs);
      if (!runs->empty()) throw std::runtime_error("something was due");
    });
    r.big = time_calls([&] { must(big.store->due_runs(kNow)); });
    const Texts texts = due_texts();
    r.bare_time_text = time_calls([&] { bare(big.file, texts.time_text, {std::string(kNow), bound}); });
    r.bare_order_key = time_calls([&] { bare(big.file, texts.order_key, {std::string(kNow), bound}); });
    rows.push_back(std::move(r));
  }
  {
    // Both stores hold 20 such rows, so a difference between them comes from the length of the
    // history and not from the size of the result.
    ReadRow r{"awaiting approval (20 rows)", {}, {}, {}, {}};
    r.small = time_calls([&] { must(small.store->list_awaiting_approval()); });
    r.big = time_calls([&] { must(big.store->list_awaiting_approval()); });
    const Texts texts = awaiting_texts();
    r.bare_time_text = time_calls([&] { bare(big.file, texts.time_text, {}); });
    r.bare_order_key = time_calls([&] { bare(big.file, texts.order_key, {}); });
    rows.push_back(std::move(r));
  }
  return rows;
}

// Eight writers, each saving its own rule again (up to 40 saves, 100 ms
// apart), while two readers page the big rule (limit 50 and 500) until the
// writers end; at most 30 s.
void measure_writes(Store& big) {
  // The rules are created before any thread starts, so each timed save updates an existing rule by
  // its id.
  std::vector<std::string> rules;
  for (int w = 0; w < kWriters; ++w) {
    automation::RuleInput in;
    in.name = fmt::format("Writer {}", w);
    in.definition.trigger = "requestRaised";
    automation::RuleAction notify;
    notify.kind = "notifyRole";
    notify.target = "manageOperations";
    in.definition.actions = {notify};
    auto saved = big.store->upsert_rule(in, "acct_owner", "acct_owner", kNow);
    must(saved);
    rules.push_back(saved->id);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // Sized before the threads start and never resized while they run. Each thread touches only its
  // own element, so no lock is needed; the failure count of the writers is shared and therefore
  // atomic.
  std::vector<std::vector<double>> write_ms(kWriters);
  std::vector<std::vector<double>> read_ms(2);
  std::vector<int> read_failures(2, 0);
  std::vector<std::thread> threads;
  for (int reader = 0; reader < 2; ++reader)
    threads.emplace_back([&, reader] {
      const std::uint64_t limit = reader == 0 ? 50 : 500;
      while (writing && Clock::now() < deadline) {
        const auto t = Clock::now();
        // A failed read is counted and its time is kept as well, so the percentiles cover every
        // attempt.
        if (!big.store->list_executions(big.rule_id, limit)) ++read_failures[static_cast<std::size_t>(reader)];
        read_ms[static_cast<std::size_t>(reader)].push_back(ms_since(t));
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40 && Clock::now() < deadline; ++i) {
        automation::RuleInput in;
        in.id = rules[static_cast<std::size_t>(w)];
        in.name = fmt::format("Writer {} save {}", w, i);
        in.definition.trigger = "requestRaised";
        automation::RuleAction notify;
        notify.kind = "notifyRole";
        notify.target = "manageOperations";
        in.definition.actions = {notify};
        // The clock starts once the input is built and is read before the pause, so only the save
        // itself is timed.
        const auto t = Clock::now();
        auto saved = big.store->upsert_rule(in, "acct_owner", "acct_owner", kNow);
        write_ms[static_cast<std::size_t>(w)].push_back(ms_since(t));
        if (!saved) ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  // The writers are joined first and only then is the flag cleared; the other way round, the
  // readers would run on until the deadline. After both joins the vectors can be read without
  // locks.
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : write_ms) all.insert(all.end(), v.begin(), v.end());
  fmt::print("\n{} writers saving rules while pages of the big rule are read:\n", kWriters);
  // The first number counts attempts, failed ones included. With all 320 made, p99 is index 316 of
  // the sorted times and the maximum is index 319.
  fmt::print("  saves: {} made, {} failed; p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", all.size(),
             failures.load(), percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0));
  for (int reader = 0; reader < 2; ++reader) {
    const auto& v = read_ms[static_cast<std::size_t>(reader)];
    fmt::print("  pages of limit {} meanwhile: {} read, {} failed; p50 {:.3f} ms, p99 {:.3f} ms\n",
               reader == 0 ? 50 : 500, v.size(), read_failures[static_cast<std::size_t>(reader)], percentile(v, 0.5),
               percentile(v, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::filesystem::path dir;
    const bool own = argc < 2;
    if (own) {
      // mkdtemp writes the final name into its argument, so this has to be a writable array and
      // not a pointer to a literal.
      char pattern[] = "/tmp/qv-automation-history-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
      dir = pattern;
    } else {
      dir = argv[1];
    }
    Store small(dir / "small", kSmall);
    Store big(dir / "big", kBig);
    fmt::print("seeded {} executions in {:.1f} s, {} in {:.1f} s\n\n", kSmall, small.seed_s, kBig, big.seed_s);
    print_reads(measure_reads(small, big));
    // Brings the table out before the write phase, which can take 30 s, even when the output goes
    // to a file or a pipe.
    std::fflush(stdout);
    measure_writes(big);
    // Only a folder made here is removed; one named on the command line stays with its databases.
    // A failed removal does not change the exit code.
    if (own) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "automation_history: %s\n", e.what());
    return 1;
  }
}
