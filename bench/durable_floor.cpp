// What a durable write costs on this machine's disk without the server: W
// writer threads each commit one small row per immediate transaction at R per
// second for S seconds, into one SQLite file in its default journal mode (the
// mode the chat and tactical stores keep), every connection opened as the
// stores open theirs. It prints the writes per second and the latency of a
// write (its wait for the writer's turn included) at p50, p99 and max: the
// floor under the round trips of the server's writes that request_load reports.
//
//   durable_floor [--writers W] [--rate R] [--seconds S] [--cpus LIST]
//                 (defaults: W 3, R 80, S 10; the file goes in $TMPDIR or /tmp)

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <expected>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "load_common.hpp"

namespace {

namespace sql = common::sqlite;
using Clock = std::chrono::steady_clock;

struct Options {
  int writers = 3;
  double rate = 80;
  int seconds = 10;
  std::string cpus;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--writers")
      o.writers = std::atoi(argv[++i]);
    else if (a == "--rate")
      o.rate = std::atof(argv[++i]);
    else if (a == "--seconds")
      o.seconds = std::atoi(argv[++i]);
    else if (a == "--cpus")
      o.cpus = argv[++i];
    else
      return false;
  }
  return o.writers > 0 && o.rate > 0 && o.seconds > 0;
}

std::expected<sql::Connection, sql::Error> connect(const std::filesystem::path& file) {
  return sql::Connection::open(file, {.busy_timeout_ms = 3000, .reuse = true});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: durable_floor [--writers W] [--rate R] [--seconds S] [--cpus LIST]\n");
    return 2;
  }
  if (!o.cpus.empty() && !load::pin_self(o.cpus)) {
    std::fprintf(stderr, "durable_floor: cannot pin to CPUs %s\n", o.cpus.c_str());
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-floor-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("durable_floor: mkdtemp");
    return 1;
  }
  const std::filesystem::path file = std::filesystem::path(dir) / "floor.db";
  {
    auto db = connect(file);
    if (!db || !db->exec("CREATE TABLE events(id INTEGER PRIMARY KEY, board TEXT NOT NULL, body TEXT NOT NULL)")) {
      std::fprintf(stderr, "durable_floor: cannot create %s\n", file.c_str());
      return 1;
    }
  }

  const std::string body(200, 'x');
  std::mutex mu;
  std::mutex writer;
  std::vector<double> latencies_us;
  std::atomic<int> failed{0};
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> writers;
  for (int w = 0; w < o.writers; ++w) {
    writers.emplace_back([&, w] {
      std::vector<double> mine;
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
      for (auto next = start + period * w / o.writers; next < end; next += period) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        bool ok = false;
        // Writers take turns in the process, as the stores' writer locks
        // make them: SQLite's own busy wait would sleep in steps of milliseconds.
        std::lock_guard turn(writer);
        if (auto db = connect(file)) {
          ok = db->exec("BEGIN IMMEDIATE").has_value();
          if (ok) {
            auto st = db->prepare("INSERT INTO events(board, body) VALUES(?1, ?2)");
            ok = st && st->bind_all(std::string_view("board-1"), body).has_value() && st->run().has_value();
          }
          ok = ok && db->exec("COMMIT").has_value();
          if (!ok) (void)db->exec("ROLLBACK");
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++failed;
        // A writer behind its schedule goes on at once rather than bursting.
        next = std::max(next, Clock::now() - period);
      }
      std::lock_guard lock(mu);
      latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : writers) t.join();
  std::filesystem::remove_all(dir);

  std::printf("%s\n", load::machine_load().c_str());
  std::printf("%d writers at %.0f/s each for %d s: %zu writes (%.0f/s), %d failed\n", o.writers, o.rate, o.seconds,
              latencies_us.size(), latencies_us.size() / static_cast<double>(o.seconds), failed.load());
  std::printf("write latency p50 %.0f us, p99 %.0f us, max %.0f us\n", load::percentile(latencies_us, 0.50),
              load::percentile(latencies_us, 0.99), load::percentile(latencies_us, 1.0));
  return failed.load() == 0 ? 0 : 1;
}
