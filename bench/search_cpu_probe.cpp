// What a broad search costs in processor time on a chat file of M messages,
// in the library without the server: on a connection reused or fresh, right
// after the log was emptied or with a long log behind it, while a writer
// commits (with the log's bound or without), and while the file is being
// checkpointed into.
//
//   search_cpu_probe DIR [--messages M] [--case NAME] [--secs S] [--rate R] [--mmap BYTES] [--memstatus 0|1]
//   (a store is seeded in DIR once and reused; cases: idle, long-log, writer,
//   writer-unbounded, checkpointing (all of these by default), commits,
//   contention, interleaved. Every loop is bounded in count and in time.)

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "messaging/store.hpp"

namespace fs = std::filesystem;
namespace sql = common::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

struct Probe {
  fs::path store;
  int secs = 60;
  int rate = 20;
};

fs::path db_file(const Probe& p) { return messaging::database_path(p.store); }

double log_mib(const Probe& p) {
  std::error_code ec;
  const auto n = fs::file_size(db_file(p).string() + "-wal", ec);
  return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
}

bool seed(const Probe& p, int n) {
  auto db = sql::Connection::open(db_file(p), {.busy_timeout_ms = 60'000});
  if (!db) return false;
  {
    auto count = db->prepare("SELECT COUNT(*) FROM messages");
    if (count && count->step() && count->column_int64(0) >= n) return true;
  }
  auto st = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT 'msg_big_' || i, ?1, 'usr_seed', "
      "'hello the morning patrol, item ' || i || ' of the day', "
      "rtrim(rtrim(strftime('%Y-%m-%dT%H:%M:%f', '2026-01-01', '+' || (i / 1000.0) || ' seconds'), '0'), '.') || 'Z' "
      "FROM n");
  if (!st || !db->exec("BEGIN IMMEDIATE")) return false;
  const auto step = [](const char* what, auto&& r) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    return static_cast<bool>(r);
  };
  return step("bind", st->bind_all(std::string("chn_big"), std::int64_t{n - 1})) && step("insert", st->run()) &&
         step("commit", db->exec("COMMIT")) && step("reset", db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

struct One {
  double cpu_ms = 0, wall_ms = 0;
  long long pages = 0, steps = 0;
  bool reused = false, stopped = false;
};

One search(const Probe& p) {
  messaging::SearchCost cost;
  messaging::SearchBounds bounds{.readable = {}, .limit = 200, .budget = std::chrono::milliseconds(60'000), .cost = &cost};
  const auto t0 = Clock::now();
  auto found = messaging::search_messages(p.store, "hello", std::nullopt, std::nullopt, bounds);
  return {std::chrono::duration<double, std::milli>(cost.cpu).count(),
          std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cost.pages_read, cost.steps,
          cost.reused, !found};
}

void print(const char* what, const One& o, const Probe& p) {
  std::printf("  %-44s cpu %7.0f ms  wall %7.0f ms  pages %7lld  Msteps %6.1f  %s%s  log %6.1f MiB\n", what,
              o.cpu_ms, o.wall_ms, o.pages, static_cast<double>(o.steps) / 1e6, o.reused ? "reused" : "fresh ", o.stopped ? " STOPPED" : "", log_mib(p));
  std::fflush(stdout);
}

// One member's message into "chn_talk", its id "<stem><n>" with n bound as ?1.
auto prepare_send(sql::Connection& db, const std::string& stem) {
  return db.prepare("INSERT INTO messages(id,channel_id,author_id,body,sent_at) VALUES('" + stem +
                    "' || ?1, 'chn_talk', 'usr_w', 'member says ' || ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
}

// One message a commit, as a member's send writes it (the index by its trigger).
class Writer {
 public:
  Writer(const Probe& p, int rate, int from) : thread_([this, &p, rate, from] {
    auto db = sql::Connection::open(db_file(p), {.busy_timeout_ms = 10'000});
    if (!db) return;
    auto st = prepare_send(*db, "msg_w_");
    if (!st) return;
    auto next = Clock::now();
    const auto every = std::chrono::microseconds(1'000'000 / rate);
    for (int i = from; i < from + 10'000'000 && !stop_.load(); ++i) {
      st->reset();
      if (st->bind_all(std::int64_t{i}) && st->run()) ++written_;
      next += every;
      std::this_thread::sleep_until(next);
    }
  }) {}
  ~Writer() { end(); }
  long end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return written_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> written_{0};
  std::thread thread_;
};

void summary(const char* what, std::vector<One>& all) {
  std::vector<double> cpu, pages, per_step;
  int fresh = 0, stopped = 0;
  for (const auto& o : all) {
    cpu.push_back(o.cpu_ms);
    if (o.steps > 0) per_step.push_back(o.cpu_ms * 1e6 / static_cast<double>(o.steps));
    pages.push_back(static_cast<double>(o.pages));
    fresh += o.reused ? 0 : 1;
    stopped += o.stopped ? 1 : 0;
  }
  if (cpu.empty()) return;
  std::sort(cpu.begin(), cpu.end());
  std::sort(pages.begin(), pages.end());
  std::sort(per_step.begin(), per_step.end());
  std::printf("  %-44s n %3zu  cpu p50 %7.0f  min %7.0f  max %7.0f ms  ns/step p50 %5.1f  pages p50 %7.0f  fresh %d  "
              "stopped %d\n",
              what, cpu.size(), cpu[cpu.size() / 2], cpu.front(), cpu.back(),
              per_step.empty() ? 0.0 : per_step[per_step.size() / 2], pages[pages.size() / 2], fresh, stopped);
  std::fflush(stdout);
}

// Searches back to back from `threads` threads for the probe's seconds.
std::vector<One> searches_for(const Probe& p, int threads, int secs) {
  std::vector<One> all;
  std::mutex mu;
  const auto until = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 10'000 && Clock::now() < until; ++i) {
        const One o = search(p);
        std::lock_guard lock(mu);
        all.push_back(o);
      }
    });
  for (auto& t : pool) t.join();
  return all;
}

void case_idle(const Probe& p) {
  std::printf("idle (log emptied):\n");
  {
    auto db = sql::Connection::open(db_file(p));
    if (db) (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  sql::close_idle_connections();
  print("fresh connection", search(p), p);
  print("reused", search(p), p);
  print("reused", search(p), p);
  sql::close_idle_connections();
  print("fresh connection", search(p), p);
}

// A long log: writes while a read holds its snapshot (nothing can be folded
// back), then the searches with that log, after a passive checkpoint, after
// a reset.
void case_long_log(const Probe& p) {
  std::printf("long log:\n");
  const std::uint64_t threshold = sql::log_threshold();
  sql::set_log_threshold(std::uint64_t{1} << 40);  // the searches must not reset it
  sql::close_idle_connections();
  // The last connection to close would fold the log back and remove it.
  auto keeper = sql::Connection::open(db_file(p));
  if (!keeper || !keeper->exec("SELECT COUNT(*) FROM channel_purges")) return;
  {
    auto holder = sql::Connection::open(db_file(p));
    if (!holder || !holder->exec("BEGIN") || !holder->exec("SELECT COUNT(*) FROM channel_purges")) return;
    const sql::LongRead gate(*holder);
    Writer w(p, 2000, 50'000'000);
    for (int i = 0; i < 600 && log_mib(p) < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("  %ld messages written with a read held, log %.1f MiB\n", w.end(), log_mib(p));
    (void)holder->exec("COMMIT");
  }
  sql::close_idle_connections();
  print("fresh, log not folded back", search(p), p);
  print("reused, log not folded back", search(p), p);
  {
    auto db = sql::Connection::open(db_file(p));
    if (db) (void)sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sql::close_idle_connections();
  print("fresh, after a passive checkpoint", search(p), p);
  print("reused, after a passive checkpoint", search(p), p);
  {
    auto db = sql::Connection::open(db_file(p));
    if (db) (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  sql::close_idle_connections();
  print("fresh, after a reset", search(p), p);
  print("reused, after a reset", search(p), p);
  sql::set_log_threshold(threshold);
  sql::close_idle_connections();
}

void case_writer(const Probe& p, const char* what, int threads) {
  std::printf("%s: %d searching back to back beside a writer of %d a second, %d s (threshold %llu):\n", what, threads,
              p.rate, p.secs, static_cast<unsigned long long>(sql::log_threshold()));
  Writer w(p, p.rate, 60'000'000 + static_cast<int>(Clock::now().time_since_epoch().count() % 1'000'000) * 10);
  auto all = searches_for(p, threads, p.secs);
  std::printf("  %ld written; log now %.1f MiB\n", w.end(), log_mib(p));
  summary(what, all);
}

void case_checkpointing(const Probe& p) {
  std::printf("while the file is checkpointed into (a writer of %d a second, passive checkpoints back to back):\n",
              p.rate);
  Writer w(p, p.rate, 70'000'000);
  std::atomic<bool> stop{false};
  std::thread ck([&] {
    auto db = sql::Connection::open(db_file(p));
    for (int i = 0; i < 1'000'000 && db && !stop.load(); ++i) {
      (void)sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto all = searches_for(p, 1, std::min(p.secs, 60));
  stop = true;
  ck.join();
  w.end();
  summary("checkpointing", all);
}

// The index's segments: how many, and the leaf pages of the largest.
std::string segments(const Probe& p) {
  auto db = sql::Connection::open(db_file(p));
  if (!db) return "?";
  auto st = db->prepare("SELECT COUNT(*), MAX(n) FROM (SELECT segid, COUNT(*) AS n FROM messages_fts_idx GROUP BY segid)");
  if (!st || !st->step()) return "?";
  return std::to_string(st->column_int64(0)) + " segments, largest " + std::to_string(st->column_int64(1)) +
         " index rows";
}

// The search's CPU on an idle file after every round of single-message
// commits (as members' sends make them), then after the index is optimised.
void case_commits(const Probe& p, int rounds, int per_round) {
  std::printf("idle searches after rounds of %d single-message commits:\n", per_round);
  sql::close_idle_connections();
  const auto best = [&] {
    One b = search(p);
    for (int i = 0; i < 2; ++i)
      if (One o = search(p); o.cpu_ms < b.cpu_ms) b = o;
    return b;
  };
  print(("0 commits; " + segments(p)).c_str(), best(), p);
  auto db = sql::Connection::open(db_file(p), {.busy_timeout_ms = 10'000});
  if (!db) return;
  auto st = prepare_send(*db, "msg_c_");
  if (!st) return;
  int n = 0;
  for (int r = 1; r <= rounds; ++r) {
    for (int i = 0; i < per_round; ++i, ++n) {
      st->reset();
      (void)st->bind_all(std::int64_t{80'000'000 + n});
      (void)st->run();
    }
    print((std::to_string(n) + " commits; " + segments(p)).c_str(), best(), p);
  }
  const auto t0 = Clock::now();
  (void)db->exec("INSERT INTO messages_fts(messages_fts) VALUES('optimize')");
  std::printf("  optimised in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  print(("optimised; " + segments(p)).c_str(), best(), p);
}

// The same search's CPU with 1, 2 and 3 of them at once on the process's
// CPUs, and one beside threads that only copy memory.
void case_contention(const Probe& p) {
  std::printf("searches at once on this process's CPUs, %d s each:\n", p.secs);
  for (int threads = 1; threads <= 3; ++threads) {
    auto all = searches_for(p, threads, p.secs);
    summary((std::to_string(threads) + " at once").c_str(), all);
  }
  for (int copiers : {1, 2}) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> noise;
    for (int i = 0; i < copiers; ++i)
      noise.emplace_back([&] {
        std::vector<char> a(64 << 20, 1), b(64 << 20, 2);
        for (int k = 0; k < 100'000 && !stop.load(); ++k) std::memcpy(a.data(), b.data(), a.size());
      });
    auto all = searches_for(p, 1, p.secs);
    stop = true;
    for (auto& t : noise) t.join();
    summary(("1 beside " + std::to_string(copiers) + " copying memory").c_str(), all);
  }
}

// The log's bound on and off in turns of S seconds within one process, a
// writer of R a second and three searchers throughout: what the machine's
// other load does to both alike cancels out over the turns.
void case_interleaved(const Probe& p, int turns) {
  std::printf("three searching back to back beside a writer of %d a second, the log's bound on and off by turns of "
              "%d s:\n", p.rate, p.secs);
  const std::uint64_t bounded = sql::log_threshold();
  Writer w(p, p.rate, 90'000'000);
  std::vector<One> on, off;
  for (int t = 0; t < 2 * turns; ++t) {
    const bool bound = t % 2 == 0;
    sql::set_log_threshold(bound ? bounded : std::uint64_t{1} << 40);
    sql::close_idle_connections();  // the log size limit is set when a connection opens
    auto all = searches_for(p, 3, p.secs);
    std::vector<double> per_step;
    for (const auto& o : all)
      if (o.steps > 0) per_step.push_back(o.cpu_ms * 1e6 / static_cast<double>(o.steps));
    std::sort(per_step.begin(), per_step.end());
    std::printf("  turn %2d  %-9s n %3zu  ns/step p50 %5.1f  log %6.1f MiB\n", t, bound ? "bounded" : "unbounded",
                all.size(), per_step.empty() ? 0.0 : per_step[per_step.size() / 2], log_mib(p));
    std::fflush(stdout);
    (bound ? on : off).insert((bound ? on : off).end(), all.begin(), all.end());
  }
  sql::set_log_threshold(bounded);
  std::printf("  %ld written\n", w.end());
  summary("log bounded", on);
  summary("log unbounded", off);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_cpu_probe DIR [--messages M] [--case NAME] [--secs S] [--rate R] [--mmap B]\n");
    return 2;
  }
  Probe p;
  int messages = 1'000'000;
  std::string which = "all";
  long long mmap = -1;
  int memstatus = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--messages") messages = std::atoi(argv[i + 1]);
    else if (a == "--case") which = argv[i + 1];
    else if (a == "--secs") p.secs = std::clamp(std::atoi(argv[i + 1]), 1, 3600);
    else if (a == "--rate") p.rate = std::clamp(std::atoi(argv[i + 1]), 1, 5000);
    else if (a == "--mmap") mmap = std::atoll(argv[i + 1]);
    else if (a == "--memstatus") memstatus = std::atoi(argv[i + 1]);
  }
  if (mmap >= 0) sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, mmap, mmap);
  if (memstatus >= 0) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, memstatus);
  p.store = fs::path(argv[1]) / "chat";
  fs::create_directories(argv[1]);
  (void)messaging::search_messages(p.store, "x", std::nullopt, std::nullopt);  // creates and migrates the file
  const auto t0 = Clock::now();
  if (!seed(p, messages)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  std::printf("store of %d messages ready in %.1f s%s\n", messages,
              std::chrono::duration<double>(Clock::now() - t0).count(),
              mmap >= 0 ? (", mmap " + std::to_string(mmap)).c_str() : "");
  if (which == "all" || which == "idle") case_idle(p);
  if (which == "all" || which == "long-log") case_long_log(p);
  if (which == "all" || which == "writer") case_writer(p, "writer, log bounded", 1);
  if (which == "all" || which == "writer-unbounded") {
    sql::close_idle_connections();
    sql::set_log_threshold(std::uint64_t{1} << 40);
    case_writer(p, "writer, log unbounded", 1);
  }
  if (which == "all" || which == "checkpointing") case_checkpointing(p);
  if (which == "commits") case_commits(p, 8, 1000);
  if (which == "contention") case_contention(p);
  if (which == "interleaved") case_interleaved(p, 6);
  return 0;
}
