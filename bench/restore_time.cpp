// The command line's restore of a large chat store: the backup's
// messaging.db alone, and the same file with a log of some 16 MiB beside it
// (a copy of a stopped server's folder), each restored over a data folder
// holding the store, side by side with another build of the server
// (--baseline-server) in the same run, runs interleaved. Beside them the fold
// of that log alone, which the restore of the second folder adds.
//
// usage: restore_time [--messages N] [--log-mib M] [--runs R] [--baseline-server PATH]
//                     (defaults: N 1000000, M 16, R 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/restore.hpp"
#include "common/sqlite.hpp"
#include "load_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace restore_time {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int messages = 1'000'000;
  int log_mib = 16;
  int runs = 3;
  std::string baseline_server;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

support::RunResult command(const std::string& binary, const fs::path& data, std::vector<std::string> args) {
  support::ProcessOptions o;
  o.binary = binary;
  o.args = std::move(args);
  o.env["QUORVANE_DATA"] = data.string();
  return support::run(std::move(o), std::chrono::minutes(30));
}

// `n` messages from `from` on in one transaction, a word in every one.
bool insert_messages(common::sqlite::Connection& db, std::int64_t from, std::int64_t n) {
  auto st = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT 'msg_' || i, 'chn_bench', 'usr_seed', "
      "'hello the morning patrol, item ' || i || ' of the day', "
      "rtrim(rtrim(strftime('%Y-%m-%dT%H:%M:%f', '2026-01-01', '+' || (i / 1000.0) || ' seconds'), '0'), '.') || 'Z' "
      "FROM n");
  return st && db.exec("BEGIN IMMEDIATE") && st->bind_all(from, from + n - 1) && st->run() && db.exec("COMMIT");
}

struct Folders {
  support::TempDir dir{"qv-restore-time"};
  fs::path current;    // messaging.db as the data folder holds it
  fs::path plain;      // the command line's backup of it
  fs::path with_log;   // the store with more messages in its log, copied as a stopped server leaves it
  std::uint64_t log_bytes = 0;
};

bool make_folders(const Options& o, const std::string& binary, Folders& f) {
  const fs::path data = f.dir / "data";
  const fs::path doc = f.dir / "ws.json";
  std::ofstream(doc) << R"({"version":1,"channels":[{"id":"chn_bench","workspaceId":"wks_server","name":"bench",)"
                        R"("createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[]})";
  if (const auto r = command(binary, data, {"import", doc.string()}); r.code != 0) {
    std::fprintf(stderr, "import failed: %s\n", r.err.c_str());
    return false;
  }
  const auto t0 = Clock::now();
  {
    auto db = common::sqlite::Connection::open(data / "messaging.db", {.busy_timeout_ms = 60'000});
    if (!db || !insert_messages(*db, 0, o.messages) || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) {
      std::fprintf(stderr, "seeding the chat file failed\n");
      return false;
    }
  }
  std::printf("seeded %d messages in %.1f s; messaging.db %.1f MiB\n", o.messages, seconds_since(t0),
              static_cast<double>(fs::file_size(data / "messaging.db")) / (1 << 20));
  const auto b = command(binary, data, {"backup"});
  if (b.code != 0) {
    std::fprintf(stderr, "backup failed: %s\n", b.err.c_str());
    return false;
  }
  f.plain = b.out.substr(std::string("backup written to ").size(), b.out.size() - 19);
  f.current = f.dir / "current";
  fs::create_directories(f.current);
  fs::copy_file(data / "messaging.db", f.current / "messaging.db");

  // More messages into the log of a copy, held open so that no checkpoint
  // folds them, then the pair copied as it lies.
  const fs::path scratch = f.dir / "scratch";
  fs::create_directories(scratch);
  fs::copy_file(f.plain / "messaging.db", scratch / "messaging.db");
  auto db = common::sqlite::Connection::open(scratch / "messaging.db", {.busy_timeout_ms = 60'000});
  if (!db || !db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;")) return false;
  const fs::path log = scratch / "messaging.db-wal";
  for (std::int64_t next = o.messages; !fs::exists(log) || fs::file_size(log) < std::uint64_t(o.log_mib) << 20;
       next += 2000)
    if (!insert_messages(*db, next, 2000)) return false;
  f.with_log = f.dir / "with-log";
  fs::create_directories(f.with_log);
  fs::copy_file(scratch / "messaging.db", f.with_log / "messaging.db");
  fs::copy_file(log, f.with_log / "messaging.db-wal");
  f.log_bytes = fs::file_size(log);
  return true;
}

// One restore of `backup` over a data folder holding the current store.
double restore_once(const std::string& binary, const Folders& f, const fs::path& backup) {
  support::TempDir target("qv-restore-target");
  const fs::path data = target / "data";
  fs::create_directories(data);
  fs::copy_file(f.current / "messaging.db", data / "messaging.db");
  const auto t0 = Clock::now();
  const auto r = command(binary, data, {"restore", backup.string()});
  const double secs = seconds_since(t0);
  if (r.code != 0) std::fprintf(stderr, "restore failed: %s\n", r.err.c_str());
  return r.code == 0 ? secs : -1;
}

double fold_once(const Folders& f) {
  support::TempDir scratch("qv-fold");
  fs::copy_file(f.with_log / "messaging.db", scratch / "messaging.db");
  fs::copy_file(f.with_log / "messaging.db-wal", scratch / "messaging.db-wal");
  const auto t0 = Clock::now();
  const auto folded = admin::fold_log(scratch / "messaging.db");
  const double secs = seconds_since(t0);
  if (!folded) std::fprintf(stderr, "fold failed: %s\n", folded.error().c_str());
  return folded ? secs : -1;
}

double median(std::vector<double> v) { return load::percentile(std::move(v), 0.5); }

int run(const Options& o) {
  const std::string mine = QV_SERVER_BIN;
  Folders f;
  if (!make_folders(o, mine, f)) return 1;
  std::printf("log beside the second backup: %.1f MiB\n", static_cast<double>(f.log_bytes) / (1 << 20));
  std::printf("%s\n", load::machine_load().c_str());

  struct Row {
    const char* label;
    std::string binary;
    std::vector<double> plain, with_log;
  };
  std::vector<Row> rows{{"this build", mine, {}, {}}};
  if (!o.baseline_server.empty()) rows.push_back({"baseline", o.baseline_server, {}, {}});
  std::vector<double> folds;
  for (int run = 0; run < o.runs; ++run) {
    for (auto& row : rows) {
      row.plain.push_back(restore_once(row.binary, f, f.plain));
      row.with_log.push_back(restore_once(row.binary, f, f.with_log));
    }
    folds.push_back(fold_once(f));
  }
  std::printf("\nrestore of messaging.db, %d messages (median of %d runs, s; min in brackets)\n", o.messages, o.runs);
  std::printf("  %-12s %18s %22s\n", "", "without a log", "with the log beside");
  for (const auto& row : rows)
    std::printf("  %-12s %12.2f (%.2f) %16.2f (%.2f)\n", row.label, median(row.plain),
                *std::min_element(row.plain.begin(), row.plain.end()), median(row.with_log),
                *std::min_element(row.with_log.begin(), row.with_log.end()));
  std::printf("  fold of the log alone: %.2f s (median)\n", median(folds));
  if (rows.size() == 2) {
    const double bound = 2 * median(rows[1].with_log) + median(folds);
    std::printf("  aim: this build with the log <= 2 x baseline (%.2f) + fold = %.2f s: %s\n", median(rows[1].with_log),
                bound, median(rows[0].with_log) <= bound ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace restore_time

int main(int argc, char** argv) {
  restore_time::Options o;
  if (!load::read_flags(argc, argv,
                        {{"--messages", &o.messages},
                         {"--log-mib", &o.log_mib, 1024},
                         {"--runs", &o.runs, 100},
                         {.name = "--baseline-server", .text = &o.baseline_server}})) {
    std::fprintf(stderr, "usage: restore_time [--messages N] [--log-mib M] [--runs R] [--baseline-server PATH]\n");
    return 2;
  }
  return restore_time::run(o);
}
