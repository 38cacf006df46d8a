// Reads of a big channel while members send into another one: three
// members page a channel of M messages (a word in every one), fetch the
// summaries and search that word back to back, then run the broad and the
// costly query forms; then an export of the running server. Then the chat
// file's write-ahead log: the three members search that word back to back
// for L seconds beside the S members sending G messages a second in all; the
// log's size every 10 s and for 30 s after the searches end.
//
//   chat_reads_load [--messages M] [--senders S] [--rate R] [--small K] [--server-cpus LIST] [--costly no]
//                   [--log-secs L] [--log-rate G] [--reads no] [--wal-threshold BYTES]
//                   (defaults: M 1000000, S 16, R 20, K 200, L 600, G 20; LIST pins the server, e.g. 2,3;
//                   "--costly no" leaves out the forms whose work has no bound of its own, for a
//                   server without a search budget; "--reads no" runs the log's part alone;
//                   BYTES is the server's log threshold, a huge one leaving the log as it was
//                   before it had one)
//
// It starts its own server (QV_BENCH_SERVER names another build to compare),
// creates the channels through the server and writes the messages straight
// into its chat file. It prints each read's time (a page and the summaries
// beside the same read of a small channel of K messages; each search beside
// the index's own ranked query, LIMIT 200, run on the same file in the same
// run), the server's peak memory growth over its resting size, and the
// sends' count, p50, p99 and failures during the reads and during the
// export. The log's part prints, by block of B seconds, the searches' share
// stopped by the budget and the server's thread CPU time per search (its
// QUORVANE_TEST_SEARCH_COSTS lines); N members may page meanwhile.
//
// With --paging N it runs the paging mode instead: N members page the big
// channel (pages of 50, P ms apart, 0 by default) beside the senders, first
// beside the three searching back to back, then with the searchers stopped
// (unless --quiet-phase no), T seconds each (default 300), with a password
// sign-in over HTTP and its WebSocket hello every second: the sends',
// sign-ins' and pages' p50, p99 and worst and the log's peak.
// --bench-cpus pins the bench itself; --search-budget-ms sets the server's
// search budget (a budget near the searches' own CPU time makes the stopped
// share a fine comparison of two builds).
//
// With --beside N (no senders): N members search "hello" back to back for T
// seconds (--beside-secs, 120) while the owner reads the whole listings of
// other stores (every long read of the server's table but the search:
// server.members, ops.snapshot, ops.operation.lifecycle, schedule.snapshot,
// automation.executions, automation.state, training.state) once a second,
// then the same reads for Q seconds (--quiet-secs, 60) with the searchers
// stopped: each read's p99 and worst in both phases, and the searches'
// stopped share and CPU.
// With --crowd N (no senders): one member searches "hello" K times one after
// another (--alone, 5), then N members back to back for T seconds
// (--crowd-secs, 90): by phase the share stopped by the budget and the
// server's CPU time per search and per step.
// Every loop is bounded in count and in time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "load_common.hpp"
#include "support/process.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench password 1";
constexpr long kMaxSendsEach = 200'000;
constexpr auto kExportLimit = std::chrono::minutes(10);
constexpr int kReaders = 3;

struct Options {
  int messages = 1'000'000;
  int senders = 16;
  int rate = 20;
  int small = 200;
  bool costly = true;
  std::string server_cpus;
  int log_secs = 600;
  int log_rate = 20;
  bool reads = true;
  std::string wal_threshold;
  int block_secs = 180;
  int log_pagers = 0;
  int page_pause_ms = 0;
  int paging = 0;  // members paging in the paging mode; 0: the log's part instead
  int paging_secs = 300;
  bool quiet_phase = true;
  std::string bench_cpus;
  std::string search_budget_ms;  // the server's search budget; empty: its own
  int beside = 0;  // members searching beside the owner's reads of other stores; 0: not this mode
  int beside_secs = 120;
  int quiet_secs = 60;
  int crowd = 0;  // members searching at once after one alone; 0: not this mode
  int alone = 5;
  int crowd_secs = 90;
};

using load::Timing;

// One call from a session's strand, timed; the answer kept for its size.
struct Timed {
  double ms = 0;
  std::string answer;
  json result;
};

Timed timed_call(load::Session& c, const std::string& method, json params) {
  Timed out;
  static std::atomic<long> next_id{0};
  load::on_strand(c, [&]() -> asio::awaitable<void> {
    std::string id = "r" + std::to_string(next_id.fetch_add(1));
    const std::int64_t t0 = load::now_ns();
    const json payload = co_await load::call(*c.ws, std::move(id), method, std::move(params));
    out.ms = static_cast<double>(load::now_ns() - t0) / 1e6;
    out.answer = load::answer_of(payload);
    if (payload.contains("result")) out.result = payload["result"];
  });
  return out;
}

constexpr auto kBareLimit = std::chrono::seconds(60);

int past(void* deadline) { return Clock::now() >= *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

// The index's own ranked query on the file, beside the server: the
// yardstick of each search (stopped after kBareLimit).
double bare_ranked_ms(const std::filesystem::path& data, const std::string& query, std::string& outcome) {
  auto db = common::sqlite::Connection::open(data / "messaging.db", {.busy_timeout_ms = 60'000});
  if (!db) return -1;
  const auto t0 = Clock::now();
  Clock::time_point deadline = t0 + kBareLimit;
  sqlite3_progress_handler(db->handle(), 1000, &past, &deadline);
  auto st = db->prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT 200");
  if (!st || !st->bind_all(query)) {
    outcome = "refused";
    return -1;
  }
  int rows = 0;
  for (;;) {
    auto step = st->step();
    if (!step) {
      outcome = step.error().code == SQLITE_INTERRUPT ? "stopped at 60 s" : "refused: " + step.error().message;
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    if (*step == common::sqlite::Step::done) break;
    ++rows;
  }
  outcome = std::to_string(rows) + " rows";
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The messages written in one transaction straight into the chat file: a
// word in every one, the time a millisecond apart (fractions of every length).
bool seed(const std::filesystem::path& data, const std::string& channel, int n, const char* prefix, double& secs) {
  const auto t0 = Clock::now();
  auto db = common::sqlite::Connection::open(data / "messaging.db", {.busy_timeout_ms = 60'000});
  if (!db) return false;
  auto st = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT ?3 || i, ?1, 'usr_seed', "
      "'hello the morning patrol, item ' || i || ' of the day', "
      "rtrim(rtrim(strftime('%Y-%m-%dT%H:%M:%f', '2026-01-01', '+' || (i / 1000.0) || ' seconds'), '0'), '.') || 'Z' "
      "FROM n");
  if (!st) return false;
  if (!db->exec("BEGIN IMMEDIATE")) return false;
  const bool ok = st->bind_all(channel, std::int64_t{n - 1}, std::string(prefix)) && st->run() &&
                  db->exec("COMMIT") && db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

// The server's resident size, sampled until stopped; the highest seen.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid), thread_([this] {
    for (int i = 0; i < 100'000 && !stop_.load(); ++i) {
      peak_ = std::max<std::uint64_t>(peak_.load(), load::rss_kib(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~PeakMemory() { end(); }
  std::uint64_t end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// The forms of the probe; each is run by every reader, one after the other.
struct Form {
  std::string label;
  json params;
  bool ranked;  // has a yardstick of the index's own
  bool costly;  // one of the forms whose work has no bound of its own
};

std::vector<Form> forms() {
  std::string common_words;
  for (const char* w : {"the", "of", "and", "to", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are",
                        "as", "with", "his", "they", "at", "be", "this", "have", "from", "or", "one"})
    common_words += std::string(common_words.empty() ? "" : " OR ") + w;
  std::string hello100, hello1000, letters;
  for (int i = 0; i < 100; ++i) hello100 += "hello ";
  for (int i = 0; i < 1000; ++i) hello1000 += "hello ";
  for (char c = 'a'; c <= 'z'; ++c) letters += std::string(letters.empty() ? "" : " OR ") + c + "*";
  return {
      {"hello", {{"query", "hello"}}, true, false},
      {"hello (again)", {{"query", "hello"}}, true, false},
      {"25 words OR", {{"query", common_words}}, true, false},
      {"body:hello", {{"query", "body:hello"}}, true, false},
      {"hello NOT x", {{"query", "hello NOT x"}}, true, false},
      {"^hello", {{"query", "^hello"}}, true, false},
      {"NEAR(hello the, 10)", {{"query", "NEAR(hello the, 10)"}}, true, false},
      {"', item' (substring)", {{"query", ", item"}}, false, false},
      {"'' hasAttachment false", {{"query", ""}, {"hasAttachment", false}}, false, false},
      {"hello x100", {{"query", hello100}}, true, true},
      {"hello x1000", {{"query", hello1000}}, true, true},
      {"26 prefixes OR", {{"query", letters}}, true, true},
  };
}

struct Sample {
  std::vector<double> ms;
  std::map<std::string, int> answers;
};

std::string fmt_beside(const std::string& what, double ms) {
  char text[160];
  std::snprintf(text, sizeof text, "[%s: %.1f ms]", what.c_str(), ms);
  return text;
}

void print_sample(const std::string& what, const Sample& s, const std::string& beside) {
  if (s.ms.empty()) return;
  std::string answers;
  for (const auto& [a, n] : s.answers) answers += (answers.empty() ? "" : ", ") + std::to_string(n) + " x " + a;
  std::printf("  %-26s %3zu   p50 %9.1f ms   max %9.1f ms   %-34s %s\n", what.c_str(), s.ms.size(),
              load::percentile(s.ms, 0.5), *std::max_element(s.ms.begin(), s.ms.end()), beside.c_str(),
              answers.c_str());
}

double file_mib(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1048576.0;
}

// The largest size of a file seen every 100 ms until stopped.
class PeakSize {
 public:
  explicit PeakSize(std::filesystem::path file) : file_(std::move(file)), thread_([this] {
    for (int i = 0; i < 1'000'000 && !stop_.load(); ++i) {
      const double mib = file_mib(file_);
      {
        std::lock_guard lock(mu_);
        peak_ = std::max(peak_, mib);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }) {}
  ~PeakSize() { end(); }
  // The peak so far, from here on again from nothing.
  double take() {
    std::lock_guard lock(mu_);
    return std::exchange(peak_, 0.0);
  }
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::filesystem::path file_;
  std::mutex mu_;
  double peak_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One "[search-cost]" line of the server's (QUORVANE_TEST_SEARCH_COSTS): a
// search's own thread CPU time, the pages its connection read, whether that
// connection was reused, the log's size when it ended, its outcome.
struct SearchCost {
  double cpu_ms = 0;
  double wall_ms = 0;
  long long pages = 0;
  long long steps = 0;
  int reused = 0;
  long long log_kib = 0;
  std::string outcome;
};

// The server's cost lines after `from` in its standard error; `from` moves past them.
std::vector<SearchCost> new_costs(const load::Server& server, std::size_t& from) {
  const std::string err = server.err();
  std::vector<SearchCost> out;
  constexpr std::string_view tag = "[search-cost] ";
  for (std::size_t at = err.find(tag, from); at != std::string::npos; at = err.find(tag, at + 1)) {
    const std::size_t end = err.find('\n', at);
    if (end == std::string::npos) break;
    SearchCost c;
    char outcome[32] = {};
    if (std::sscanf(err.c_str() + at,
                    "[search-cost] cpu_ms=%lf wall_ms=%lf pages=%lld steps=%lld reused=%d log_kib=%lld outcome=%31s",
                    &c.cpu_ms, &c.wall_ms, &c.pages, &c.steps, &c.reused, &c.log_kib, outcome) == 7) {
      c.outcome = outcome;
      out.push_back(std::move(c));
    }
    from = end + 1;
  }
  return out;
}

bool stopped_answer(const std::string& answer) { return answer.find("search stopped") != std::string::npos; }

// Pages of a channel: each member walks back from the newest in pages of 50,
// from the newest again past the oldest, until told to stop, at most `most`.
struct PageLog {
  std::mutex mu;
  std::vector<Timing> pages;
  std::atomic<long> rate_limited{0};  // refused by the member's request rate limit, not counted as pages
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
};

asio::awaitable<void> page_loop(load::Session& c, PageLog& log, std::string channel, std::chrono::milliseconds pause,
                                long most) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::optional<std::string> before;
  for (long i = 0; i < most && !log.stop.load(); ++i) {
    json params = {{"channelId", channel}, {"limit", 50}};
    if (before) params["before"] = *before;
    const std::int64_t sent = load::now_ns();
    const json payload = co_await load::call(*c.ws, "p" + std::to_string(i), "message.list", std::move(params));
    const std::string answer = load::answer_of(payload);
    if (answer.starts_with("429")) {
      // The member's request rate limit: no page; again once its allowance refills.
      log.rate_limited.fetch_add(1);
      pace.expires_after(std::chrono::milliseconds(8));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    {
      std::lock_guard lock(log.mu);
      log.pages.push_back({sent, static_cast<double>(load::now_ns() - sent) / 1e6, answer});
    }
    if (answer == "connection ended") break;
    const json msgs = payload.contains("result") ? payload["result"].value("messages", json::array()) : json::array();
    before.reset();
    if (!msgs.empty()) before = msgs.front().value("id", "");
    if (pause.count() > 0) {
      pace.expires_after(pause);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  log.running.fetch_sub(1);
}

void start_pagers(std::vector<std::unique_ptr<load::Session>>& clients, std::size_t first, int n, PageLog& log,
                  const std::string& channel, std::chrono::milliseconds pause) {
  log.running = n;
  for (int i = 0; i < n; ++i) {
    auto& c = *clients[first + static_cast<std::size_t>(i)];
    asio::co_spawn(c.strand, page_loop(c, log, channel, pause, 1'000'000), asio::detached);
  }
}

template <class Log>
void wait_stopped(Log& log) {
  log.stop = true;
  const auto wait_until = Clock::now() + std::chrono::minutes(2);
  while (log.running.load() > 0 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Per block of the searches: how many ended in it, the share stopped by the
// budget (as the members saw it), and the server's CPU time per search.
struct Block {
  std::size_t searches = 0, stopped = 0;
  std::vector<double> wall_ms;
  std::vector<SearchCost> costs;
  double log_peak = 0;
};

void print_block_head() {
  std::printf("  %-12s %8s %8s %11s %11s %11s %11s %9s %9s %11s %8s %11s\n", "block", "searches", "stopped",
              "cpu p50 ms", "cpu max ms", "cpu ok max", "wall p50 ms", "pages p50", "Msteps", "ns/step p50", "reused",
              "log peak MiB");
}

void print_block(const std::string& label, Block& b) {
  std::vector<double> cpu, pages, ok_cpu, steps, per_step;
  std::size_t reused = 0;
  for (const auto& c : b.costs) {
    cpu.push_back(c.cpu_ms);
    pages.push_back(static_cast<double>(c.pages));
    steps.push_back(static_cast<double>(c.steps) / 1e6);
    if (c.steps > 0) per_step.push_back(c.cpu_ms * 1e6 / static_cast<double>(c.steps));
    if (c.outcome == "ok") ok_cpu.push_back(c.cpu_ms);
    reused += static_cast<std::size_t>(c.reused);
  }
  const auto max_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("  %-12s %8zu %7.0f%% %11.0f %11.0f %11.0f %11.0f %9.0f %9.1f %11.1f %7.0f%% %11.1f\n", label.c_str(),
              b.searches, b.searches ? 100.0 * static_cast<double>(b.stopped) / static_cast<double>(b.searches) : 0.0,
              load::percentile(cpu, 0.5), max_of(cpu), max_of(ok_cpu), load::percentile(b.wall_ms, 0.5),
              load::percentile(pages, 0.5), load::percentile(steps, 0.5), load::percentile(per_step, 0.5),
              b.costs.empty() ? 0.0 : 100.0 * static_cast<double>(reused) / static_cast<double>(b.costs.size()),
              b.log_peak);
  std::fflush(stdout);
}

constexpr int kMaxSearchesEach = 100'000;
constexpr auto kAfterSearches = std::chrono::seconds(30);

// The senders, after the first connection and the readers': `o.log_rate`
// messages a second in all into `talk`.
void start_senders(const Options& o, std::vector<std::unique_ptr<load::Session>>& clients, const std::string& talk,
                   load::SendLog& s) {
  s.running = o.senders;
  const auto every = std::chrono::microseconds(1'000'000LL * o.senders / o.log_rate);
  for (int i = 0; i < o.senders; ++i) {
    auto& c = *clients[static_cast<std::size_t>(i) + 1 + kReaders];
    asio::co_spawn(c.strand, load::send_every(c, s, talk, i, every, kMaxSendsEach), asio::detached);
  }
}

// The searchers (three unless told), each searching "hello" back to back on
// its own connection (after the first) until `until`; `record` takes each
// answer under `mu`.
template <class Record>
std::vector<std::thread> start_searchers(std::vector<std::unique_ptr<load::Session>>& clients, Clock::time_point until,
                                         std::mutex& mu, Record record, int n = kReaders) {
  std::vector<std::thread> searchers;
  for (int r = 0; r < n; ++r) {
    searchers.emplace_back([&clients, &mu, until, record, r] {
      load::Session& c = *clients[static_cast<std::size_t>(r) + 1];
      for (int i = 0; i < kMaxSearchesEach && Clock::now() < until; ++i) {
        const Timed t = timed_call(c, "message.search", {{"query", "hello"}});
        {
          std::lock_guard lock(mu);
          record(t);
        }
        if (t.answer == "connection ended") break;
      }
    });
  }
  return searchers;
}

// The chat file's log while three members search back to back beside the
// senders, and after. The searches and the sends are printed by the caller.
void log_phase(const Options& o, load::Server& server, std::vector<std::unique_ptr<load::Session>>& clients,
               const std::string& talk, const std::string& big, Sample& searches) {
  const std::filesystem::path wal = server.data_dir() / "messaging.db-wal";
  const double bound = static_cast<double>(common::sqlite::kLogBound) / 1048576.0;
  load::SendLog s;
  start_senders(o, clients, talk, s);
  PageLog pages;
  start_pagers(clients, static_cast<std::size_t>(1 + kReaders + o.senders), o.log_pagers, pages, big,
               std::chrono::milliseconds(o.page_pause_ms));
  std::mutex mu;
  const auto from = Clock::now();
  const auto until = from + std::chrono::seconds(o.log_secs);
  const auto block_len = std::chrono::seconds(o.block_secs);
  std::vector<Block> blocks(static_cast<std::size_t>((o.log_secs + o.block_secs - 1) / o.block_secs) + 1);
  const auto block_of = [&](Clock::time_point t) {
    return std::min<std::size_t>(static_cast<std::size_t>((t - from) / block_len), blocks.size() - 1);
  };
  std::size_t cost_from = 0;
  (void)new_costs(server, cost_from);  // the searches of the reads' part
  PeakSize peak(wal);
  auto searchers = start_searchers(clients, until, mu, [&](const Timed& t) {
    searches.ms.push_back(t.ms);
    ++searches.answers[t.answer];
    Block& b = blocks[block_of(Clock::now())];
    ++b.searches;
    b.stopped += stopped_answer(t.answer) ? 1 : 0;
    b.wall_ms.push_back(t.ms);
  });
  const auto sends_so_far = [&] {
    std::lock_guard lock(s.mu);
    std::size_t failed = 0;
    for (const auto& c : s.sends) failed += c.answer == "ok" ? 0 : 1;
    return std::pair(s.sends.size(), failed);
  };
  std::printf("\nthe chat log (messaging.db-wal; bound %.0f MiB) beside %d members searching \"hello\" back to back, "
              "%d members sending %d a second in all and %d paging (%d ms between pages), for %d s:\n",
              bound, kReaders, o.senders, o.log_rate, o.log_pagers, o.page_pause_ms, o.log_secs);
  std::printf("  %-22s %9s %13s %8s %7s %9s\n", "at", "log MiB", "peak in 10 s", "sends", "failed", "searches");
  double peak_during = 0;
  const auto line = [&](const std::string& at) {
    const double p = peak.take();
    const auto [sent, failed] = sends_so_far();
    std::size_t searched = 0;
    {
      std::lock_guard lock(mu);
      searched = searches.ms.size();
    }
    std::printf("  %-22s %9.1f %13.1f %8zu %7zu %9zu\n", at.c_str(), file_mib(wal), p, sent, failed, searched);
    std::fflush(stdout);
    return p;
  };
  const auto take_costs = [&](std::size_t block) {
    auto costs = new_costs(server, cost_from);
    std::lock_guard lock(mu);
    auto& into = blocks[block].costs;
    into.insert(into.end(), costs.begin(), costs.end());
  };
  for (int tick = 1; from + tick * std::chrono::seconds(10) <= until; ++tick) {
    const auto at = from + tick * std::chrono::seconds(10);
    std::this_thread::sleep_until(at);
    const double p = line(std::to_string(tick * 10) + " s");
    peak_during = std::max(peak_during, p);
    const std::size_t block = block_of(at - std::chrono::milliseconds(1));
    blocks[block].log_peak = std::max(blocks[block].log_peak, p);
    take_costs(block);
  }
  for (auto& t : searchers) t.join();
  const auto ended = Clock::now();
  const std::int64_t ended_ns = load::now_ns();
  {
    const double p = line("searches ended");
    peak_during = std::max(peak_during, p);
    blocks.back().log_peak = std::max(blocks.back().log_peak, p);
    take_costs(blocks.size() - 1);
  }
  wait_stopped(pages);
  double after = 0;
  for (int tick = 1; tick * std::chrono::seconds(10) <= kAfterSearches; ++tick) {
    std::this_thread::sleep_until(ended + tick * std::chrono::seconds(10));
    line(std::to_string(tick * 10) + " s after");
    after = file_mib(wal);
  }
  peak.end();
  s.stop = true;
  const auto wait_until = Clock::now() + std::chrono::minutes(2);
  while (s.running.load() > 0 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf(
      "  log: peak %.1f MiB while the searches ran (bound %.0f MiB: %s), %.1f MiB %lld s after they ended (%s)\n",
              peak_during, bound, peak_during <= bound ? "held" : "ABOVE", after,
              static_cast<long long>(kAfterSearches.count()), after <= bound ? "under the bound" : "ABOVE the bound");
  std::vector<Timing> during, later;
  {
    std::lock_guard lock(s.mu);
    for (const auto& c : s.sends) (c.sent_ns <= ended_ns ? during : later).push_back(c);
  }
  load::print_timings("sends while searching", during, "sends", 26);
  load::print_timings("sends after", later, "sends", 26);
  if (o.log_pagers > 0) {
    std::lock_guard lock(pages.mu);
    load::print_timings("pages", pages.pages, "pages", 26);
  }
  // The last block holds what ended after the searches' time ran out.
  std::printf("\nsearches \"hello\" by block of %d s (stopped: the budget's answer; cpu: the server's thread CPU "
              "per search, every outcome; cpu ok max: of those answered; pages: read from the file or its log; Msteps: "
              "millions of steps of its statements' programs, the work done; ns/step: its CPU per step):\n",
              o.block_secs);
  print_block_head();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].searches == 0 && blocks[b].costs.empty()) continue;
    const bool last = b + 1 == blocks.size();
    print_block(last ? std::string("last ends") :
                       std::to_string(b * static_cast<std::size_t>(o.block_secs)) + "-" +
                           std::to_string((b + 1) * static_cast<std::size_t>(o.block_secs)) + " s",
                blocks[b]);
  }
  Block all;
  for (auto& b : blocks) {
    all.searches += b.searches;
    all.stopped += b.stopped;
    all.wall_ms.insert(all.wall_ms.end(), b.wall_ms.begin(), b.wall_ms.end());
    all.costs.insert(all.costs.end(), b.costs.begin(), b.costs.end());
    all.log_peak = std::max(all.log_peak, b.log_peak);
  }
  print_block("all", all);
}

// A real sign-in every second: the password sign-in over HTTP from a fresh
// loopback address, then the WebSocket hello with its token.
struct SignIns {
  std::vector<Timing> http, hello;
};

void sign_in_every_second(load::Server& server, load::Session& c, const std::string& username, Clock::time_point until,
                          SignIns& out) {
  const json body = {{"credentials", {{"username", username}, {"password", kPassword}}},
                     {"device", {{"name", "bench"}, {"platform", "linux"}}}};
  auto next = Clock::now();
  for (int i = 0; i < 24 * 3600 && Clock::now() < until; ++i) {
    next += std::chrono::seconds(1);
    const std::int64_t t0 = load::now_ns();
    std::string answer, token;
    try {
      const support::HttpRequest request{"POST", "/auth/login", body.dump(), {{"Content-Type", "application/json"}},
                                         support::fresh_loopback_address()};
      const auto reply = support::http("127.0.0.1", server.port(), request);
      const json r = json::parse(reply.body, nullptr, false);
      if (reply.status == 200 && r.is_object() && r.contains("token") && r["token"].is_object())
        token = r["token"].value("token", "");
      answer = token.empty() ? std::to_string(reply.status) + " " + reply.body.substr(0, 80) : "ok";
    } catch (const std::exception& e) {
      answer = std::string("failed: ") + e.what();
    }
    out.http.push_back({t0, static_cast<double>(load::now_ns() - t0) / 1e6, answer});
    if (!token.empty()) {
      const std::int64_t t1 = load::now_ns();
      const bool in = load::sign_in(c, server.endpoint(), token, "chat_reads_load");
      out.hello.push_back({t1, static_cast<double>(load::now_ns() - t1) / 1e6, in ? "ok" : "refused: " + c.why});
      if (c.ws) load::drop(*c.ws);
    }
    std::this_thread::sleep_until(next);
  }
}

constexpr auto kPagesSettle = std::chrono::seconds(10);

// The paging mode: P members page the big channel back to back beside the
// senders and, unless told otherwise, the three searchers; a sign-in every
// second. The sends', sign-ins' and pages' p99 and worst, the log's peak.
void paging_phase(const Options& o, load::Server& server, std::vector<std::unique_ptr<load::Session>>& clients,
                  const std::string& talk, const std::string& big, const std::string& signer, bool searching) {
  const std::filesystem::path wal = server.data_dir() / "messaging.db-wal";
  const std::int64_t from_ns = load::now_ns();
  load::SendLog s;
  start_senders(o, clients, talk, s);
  const std::size_t first_pager = static_cast<std::size_t>(1 + kReaders + o.senders);
  PageLog pages;
  start_pagers(clients, first_pager, o.paging, pages, big, std::chrono::milliseconds(o.page_pause_ms));
  PeakSize peak(wal);
  const auto until = Clock::now() + std::chrono::seconds(o.paging_secs);
  std::mutex mu;
  Sample searches;
  std::vector<std::thread> searchers;
  if (searching)
    searchers = start_searchers(clients, until, mu, [&](const Timed& t) {
      searches.ms.push_back(t.ms);
      ++searches.answers[stopped_answer(t.answer) ? "stopped" : t.answer];
    });
  SignIns signins;
  sign_in_every_second(server, *clients[first_pager + static_cast<std::size_t>(o.paging)], signer, until, signins);
  for (auto& t : searchers) t.join();
  wait_stopped(pages);
  wait_stopped(s);
  const double log_peak = peak.take();
  peak.end();
  std::printf("\n%d members paging \"archive\" (pages of 50, %d ms between), %d sending %d a second in all, %s, "
              "a sign-in every second; %d s:\n",
              o.paging, o.page_pause_ms, o.senders, o.log_rate,
              searching ? "3 searching \"hello\" back to back" : "the searchers stopped", o.paging_secs);
  {
    std::lock_guard lock(s.mu);
    load::print_timings("sends", s.sends, "sends", 22);
  }
  load::print_timings("sign-ins (HTTP login)", signins.http, "sign-ins", 22);
  load::print_timings("hello with its token", signins.hello, "hellos", 22);
  {
    std::lock_guard lock(pages.mu);
    load::print_timings("pages", pages.pages, "pages", 22);
    // The first pages find the file's pages cold; the aim is on those after.
    std::vector<Timing> settled;
    for (const auto& p : pages.pages)
      if (p.sent_ns >= from_ns + kPagesSettle.count() * 1'000'000'000LL) settled.push_back(p);
    load::print_timings("pages after 10 s", settled, "pages", 22);
    std::printf("  (%ld more refused by the member's rate limit and asked again 8 ms later)\n", pages.rate_limited.load());
  }
  if (searching) print_sample("searches", searches, "");
  std::printf("  log: peak %.1f MiB, %.1f MiB at the end\n", log_peak, file_mib(wal));
  std::fflush(stdout);
}

// Costs and answers of the searches of one phase, as a block.
Block block_of_searches(const Sample& searches, std::vector<SearchCost> costs) {
  Block b;
  b.searches = searches.ms.size();
  b.wall_ms = searches.ms;
  const auto stopped = searches.answers.find("stopped");
  b.stopped = stopped == searches.answers.end() ? 0 : static_cast<std::size_t>(stopped->second);
  b.costs = std::move(costs);
  return b;
}

// The owner's whole listings of other stores, each read once a second.
struct OtherRead {
  const char* label;
  const char* method;
  json params;
};

// Every long read of the server's table but the search; `operation` is the
// one whose lifecycle is read.
std::vector<OtherRead> other_reads(const std::string& operation) {
  return {{"server.members", "server.members", json::object()},
          {"ops.snapshot", "ops.snapshot", json::object()},
          {"ops.operation.lifecycle", "ops.operation.lifecycle", {{"operationId", operation}}},
          {"schedule.snapshot", "schedule.snapshot", json::object()},
          {"automation.executions", "automation.executions", {{"id", "rule_bench"}}},
          {"automation.state", "automation.state", json::object()},
          {"training.state", "training.state", json::object()}};
}

// One phase of the beside mode: the owner reads each of `reads` once a
// second (one after the other on its session) for `secs`, beside `searchers`
// members searching back to back (none: the searchers stopped).
struct BesidePhase {
  std::map<std::string, std::vector<Timing>> reads;
  Sample searches;
  std::vector<SearchCost> costs;
};

BesidePhase beside_phase(load::Server& server, std::vector<std::unique_ptr<load::Session>>& clients,
                         const std::vector<OtherRead>& reads, int searchers, int secs) {
  BesidePhase out;
  std::size_t cost_from = 0;
  (void)new_costs(server, cost_from);
  const auto until = Clock::now() + std::chrono::seconds(secs);
  std::mutex mu;
  auto threads = start_searchers(
      clients, until, mu,
      [&](const Timed& t) {
        out.searches.ms.push_back(t.ms);
        ++out.searches.answers[stopped_answer(t.answer) ? "stopped" : t.answer];
      },
      searchers);
  if (searchers > 0) std::this_thread::sleep_for(std::chrono::seconds(2));  // the searchers' queue filled
  auto next = Clock::now();
  for (int i = 0; i < 24 * 3600 && Clock::now() < until; ++i) {
    next += std::chrono::seconds(1);
    for (const auto& r : reads) {
      const std::int64_t t0 = load::now_ns();
      const Timed t = timed_call(*clients[0], r.method, r.params);
      out.reads[r.label].push_back({t0, t.ms, t.answer});
    }
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  for (auto& t : threads) t.join();
  out.costs = new_costs(server, cost_from);
  return out;
}

double max_ms(const std::vector<Timing>& v) {
  double m = 0;
  for (const auto& t : v) m = std::max(m, t.ms);
  return m;
}

double p99_ms(const std::vector<Timing>& v) {
  std::vector<double> ms;
  for (const auto& t : v) ms.push_back(t.ms);
  return load::percentile(ms, 0.99);
}

std::string failures(const std::vector<Timing>& v) {
  std::map<std::string, int> by;
  for (const auto& t : v)
    if (t.answer != "ok") ++by[t.answer.substr(0, 60)];
  std::string out;
  for (const auto& [a, n] : by) out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " + a;
  return out.empty() ? "none" : out;
}

// The beside mode: N members search back to back while the owner reads the
// other stores' whole listings every second, then the same reads with the
// searchers stopped; each read's p99 and worst in both phases.
void beside_mode(const Options& o, load::Server& server, std::vector<std::unique_ptr<load::Session>>& clients) {
  const std::string operation =
      timed_call(*clients[0], "ops.operation.create", {{"name", "Bench night"}}).result.value("id", "");
  if (operation.empty()) std::fprintf(stderr, "ops.operation.create failed: its lifecycle reads will fail\n");
  const std::vector<OtherRead> reads = other_reads(operation);
  const BesidePhase busy = beside_phase(server, clients, reads, o.beside, o.beside_secs);
  const BesidePhase quiet = beside_phase(server, clients, reads, 0, o.quiet_secs);
  std::printf("\nthe owner's reads of other stores once a second, beside %d members searching \"hello\" back to back "
              "(%d s) and with the searchers stopped (%d s):\n",
              o.beside, o.beside_secs, o.quiet_secs);
  std::printf("  %-24s %6s %11s %11s   %6s %11s %11s   %-28s %s\n", "read", "beside", "p99 ms", "worst ms", "quiet",
              "p99 ms", "worst ms", "aim: worst <= 10x quiet+200", "failures beside / quiet");
  for (const auto& r : reads) {
    const auto& b = busy.reads.at(r.label);
    const auto& q = quiet.reads.at(r.label);
    const double bound = 10 * max_ms(q) + 200;
    char aim[64];
    std::snprintf(aim, sizeof aim, "%s (bound %.0f ms)", max_ms(b) <= bound ? "met" : "MISSED", bound);
    std::printf("  %-24s %6zu %11.1f %11.1f   %6zu %11.1f %11.1f   %-28s %s / %s\n", r.label, b.size(), p99_ms(b),
                max_ms(b), q.size(), p99_ms(q), max_ms(q), aim, failures(b).c_str(), failures(q).c_str());
  }
  std::printf("\nthe searches beside:\n");
  print_block_head();
  Block b = block_of_searches(busy.searches, busy.costs);
  print_block("searching", b);
  print_sample("searches", busy.searches, "");
  std::fflush(stdout);
}

// The crowd mode: one member searches K times one after another, then N
// members search back to back for T seconds; by phase the share stopped by
// the budget and the server's CPU time per search and per step.
void crowd_mode(const Options& o, load::Server& server, std::vector<std::unique_ptr<load::Session>>& clients) {
  std::size_t cost_from = 0;
  (void)new_costs(server, cost_from);
  Sample alone;
  for (int i = 0; i < o.alone; ++i) {
    const Timed t = timed_call(*clients[1], "message.search", {{"query", "hello"}});
    alone.ms.push_back(t.ms);
    ++alone.answers[stopped_answer(t.answer) ? "stopped" : t.answer];
    if (t.answer == "connection ended") break;
  }
  auto alone_costs = new_costs(server, cost_from);
  Sample crowd;
  std::mutex mu;
  auto threads = start_searchers(
      clients, Clock::now() + std::chrono::seconds(o.crowd_secs), mu,
      [&](const Timed& t) {
        crowd.ms.push_back(t.ms);
        ++crowd.answers[stopped_answer(t.answer) ? "stopped" : t.answer];
      },
      o.crowd);
  for (auto& t : threads) t.join();
  auto crowd_costs = new_costs(server, cost_from);
  std::printf("\nsearches of \"hello\" (in every message): one member %d times one after another, then %d members "
              "back to back for %d s:\n",
              o.alone, o.crowd, o.crowd_secs);
  print_block_head();
  Block a = block_of_searches(alone, std::move(alone_costs));
  print_block("alone", a);
  Block c = block_of_searches(crowd, std::move(crowd_costs));
  print_block(std::to_string(o.crowd) + " at once", c);
  print_sample("alone", alone, "");
  print_sample(std::to_string(o.crowd) + " at once", crowd, "");
  std::printf("  aim (none stopped beside the others when none is stopped alone): %s\n",
              a.stopped > 0 ? "not applicable (stopped alone)" : (c.stopped == 0 ? "met" : "MISSED"));
  std::fflush(stdout);
}

bool run(const Options& o) {
  std::map<std::string, std::string> settings;
  if (!o.wal_threshold.empty()) settings["QUORVANE_TEST_WAL_THRESHOLD_BYTES"] = o.wal_threshold;
  settings["QUORVANE_TEST_SEARCH_COSTS"] = "1";
  if (!o.search_budget_ms.empty()) settings["QUORVANE_TEST_SEARCH_BUDGET_MS"] = o.search_budget_ms;
  load::Server server(/*with_admin=*/true, {}, {}, settings);
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return false;
  }
  load::Runner runner(o.paging > 0 ? 6 : 4);
  std::vector<std::unique_ptr<load::Session>> clients;
  // The owner, the readers, the senders, the pagers, the sign-ins' session.
  const int members =
      1 + std::max({kReaders, o.beside, o.crowd}) + o.senders + std::max(o.log_pagers, o.paging) + 1;
  if (auto why = load::owner_and_members(server, runner, members, "rd_", kPassword, "chat_reads_load", clients)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return false;
  }
  const std::string signer = "rd_signer";
  if (o.paging > 0) {
    if (auto a = server.register_member(signer, kPassword); !a) {
      std::fprintf(stderr, "registering the sign-ins' member failed: %s\n", a.error().c_str());
      return false;
    }
  }
  load::Session& owner = *clients[0];
  const auto create = [&](const char* name) {
    return timed_call(owner, "channel.create", {{"name", name}}).result.value("id", "");
  };
  const std::string big = create("archive");
  const std::string small = create("small");
  const std::string talk = create("talk");
  if (big.empty() || small.empty() || talk.empty()) {
    std::fprintf(stderr, "channel.create failed\n");
    return false;
  }
  std::map<std::string, Sample> samples;
  std::mutex samples_mu;
  const auto record = [&](const std::string& what, const Timed& t) {
    std::lock_guard lock(samples_mu);
    samples[what].ms.push_back(t.ms);
    ++samples[what].answers[t.answer];
  };
  // Each reader walks 10 pages back from the newest, then fetches the summaries 3 times.
  const auto read_pages = [&](const std::string& label, const std::string& channel, const std::string& summaries) {
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        load::Session& c = *clients[static_cast<std::size_t>(r) + 1];
        std::optional<std::string> before;
        for (int p = 0; p < 10; ++p) {
          json params = {{"channelId", channel}};
          if (before) params["before"] = *before;
          const Timed t = timed_call(c, "message.list", params);
          record(label, t);
          const json msgs = t.result.value("messages", json::array());
          if (msgs.empty()) break;
          before = msgs.front().value("id", "");
          std::this_thread::sleep_for(std::chrono::milliseconds(60));  // below the request rate limit
        }
        for (int i = 0; i < 3; ++i) {
          record(summaries, timed_call(c, "channel.summaries", json::object()));
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
      });
    }
    for (auto& t : readers) t.join();
  };

  // The yardstick: a store with the small channel only.
  double seed_secs = 0, small_secs = 0;
  if (!seed(server.data_dir(), small, o.small, "msg_small_", small_secs)) {
    std::fprintf(stderr, "seeding the chat file failed\n");
    return false;
  }
  if (o.reads) read_pages("page, small store", small, "summaries, small store");
  if (!seed(server.data_dir(), big, o.messages, "msg_big_", seed_secs)) {
    std::fprintf(stderr, "seeding the chat file failed\n");
    return false;
  }
  std::printf("seeded %d messages in %.1f s; small channel %d\n", o.messages, seed_secs, o.small);
  load::settle(server.pid());
  const std::uint64_t resting_kib = load::rss_kib(server.pid());

  load::SendLog s;
  std::int64_t reads_from = 0, reads_to = 0, export_from = 0, export_to = 0;
  std::uint64_t peak_kib = 0, export_kib = 0;
  std::optional<int> code;
  std::uintmax_t export_bytes = 0;
  if (o.reads) {
    s.running = o.senders;
    for (int i = 0; i < o.senders; ++i) {
      auto& c = *clients[static_cast<std::size_t>(i) + 1 + kReaders];
      asio::co_spawn(c.strand, load::send_loop(c, s, talk, i, o.rate, kMaxSendsEach), asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    reads_from = load::now_ns();
    PeakMemory peak(server.pid());

    read_pages("page, big", big, "channel.summaries");
    read_pages("page, small", small, "channel.summaries (again)");
    std::vector<std::thread> readers;

    // The searches, each form by the three readers at once.
    for (const auto& form : forms()) {
      if (form.costly && !o.costly) continue;
      for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
          load::Session& c = *clients[static_cast<std::size_t>(r) + 1];
          record("search " + form.label, timed_call(c, "message.search", form.params));
        });
      }
      for (auto& t : readers) t.join();
      readers.clear();
    }
    reads_to = load::now_ns();
    peak_kib = peak.end();

    // The export of the running server, beside the sends.
    const std::filesystem::path file = server.data_dir().parent_path() / "export.json";
    support::ProcessOptions x;
    x.binary = server.binary();
    x.args = {"export", file.string()};
    x.env["QUORVANE_DATA"] = server.data_dir().string();
    export_from = load::now_ns();
    support::Process exporter(std::move(x));
    PeakMemory export_peak(exporter.pid());
    code = exporter.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExportLimit));
    export_kib = export_peak.end();
    export_to = load::now_ns();
    std::error_code ec;
    export_bytes = std::filesystem::file_size(file, ec);
    std::filesystem::remove(file, ec);

    s.stop = true;
    const auto wait_until = Clock::now() + std::chrono::minutes(2);
    while (s.running.load() > 0 && Clock::now() < wait_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (o.beside > 0 || o.crowd > 0) {
    if (o.beside > 0) beside_mode(o, server, clients);
    else crowd_mode(o, server, clients);
    for (auto& c : clients)
      if (c->ws) load::drop(*c->ws);
    runner.stop();
    return true;
  }
  if (o.paging > 0) {
    // The searchers' sessions first: left idle for a phase, the server ends them.
    paging_phase(o, server, clients, talk, big, signer, /*searching=*/true);
    if (o.quiet_phase) paging_phase(o, server, clients, talk, big, signer, /*searching=*/false);
    for (auto& c : clients)
      if (c->ws) load::drop(*c->ws);
    runner.stop();
    return true;
  }
  Sample log_searches;
  log_phase(o, server, clients, talk, big, log_searches);
  for (auto& c : clients) load::drop(*c->ws);
  runner.stop();

  // The yardsticks last, on the same file with nothing else running.
  std::map<std::string, std::pair<double, std::string>> bare;
  for (const auto& form : forms()) {
    if (!form.ranked || (form.costly && !o.costly) || (!o.reads && form.label != "hello")) continue;
    std::string outcome;
    const double ms = bare_ranked_ms(server.data_dir(), form.params.value("query", ""), outcome);
    bare[form.label] = {ms, outcome};
  }

  const auto hello = bare.find("hello");
  std::printf("\nsearches beside the log's senders (%d members back to back):\n", kReaders);
  print_sample("search hello", log_searches,
               hello == bare.end() ? "" : fmt_beside("bare ranked, " + hello->second.second, hello->second.first));
  if (!o.reads) return true;

  std::printf("\nreads (3 members at once; p50 and max of each):\n");
  const auto p50 = [&](const char* what) {
    const auto& ms = samples[what].ms;
    return ms.empty() ? 0.0 : load::percentile(ms, 0.5);
  };
  print_sample("page, small store", samples["page, small store"], "[no load]");
  print_sample("summaries, small store", samples["summaries, small store"], "[no load]");
  print_sample("page, big", samples["page, big"], fmt_beside("small store", p50("page, small store")));
  print_sample("page, small", samples["page, small"], fmt_beside("small store", p50("page, small store")));
  print_sample("channel.summaries", samples["channel.summaries"], fmt_beside("small store", p50("summaries, small store")));
  print_sample("channel.summaries (again)", samples["channel.summaries (again)"],
               fmt_beside("small store", p50("summaries, small store")));
  for (const auto& form : forms()) {
    std::string beside;
    if (auto it = bare.find(form.label); it != bare.end())
      beside = fmt_beside("bare ranked, " + it->second.second, it->second.first);
    print_sample("search " + form.label, samples["search " + form.label], beside);
  }
  std::printf("\nserver memory: resting %.0f MiB, peak during the reads %.0f MiB (growth %.0f MiB)\n",
              resting_kib / 1024.0, peak_kib / 1024.0,
              (static_cast<double>(peak_kib) - static_cast<double>(resting_kib)) / 1024.0);
  std::printf("export of the running server: exit %s in %.1f s, %.0f MiB written, the exporter's peak %.0f MiB\n",
              code ? std::to_string(*code).c_str() : "none (limit reached)",
              static_cast<double>(export_to - export_from) / 1e9, static_cast<double>(export_bytes) / 1048576.0,
              static_cast<double>(export_kib) / 1024.0);

  std::vector<Timing> before, during, exporting;
  {
    std::lock_guard lock(s.mu);
    for (const auto& c : s.sends) {
      if (c.sent_ns < reads_from) before.push_back(c);
      else if (c.sent_ns <= reads_to) during.push_back(c);
      else if (c.sent_ns >= export_from && c.sent_ns <= export_to) exporting.push_back(c);
    }
  }
  std::printf("\nsends into another channel:\n");
  load::print_timings("before the reads", before, "sends", 26);
  load::print_timings("during the reads", during, "sends", 26);
  load::print_timings("during the export", exporting, "sends", 26);
  return true;
}

bool read_options(int argc, char** argv, Options& o) {
  std::string costly = "yes", reads = "yes", quiet = "yes", pause = "0";
  const bool read = load::read_flags(argc, argv,
                                     {{"--messages", &o.messages},
                                      {"--senders", &o.senders},
                                      {"--rate", &o.rate, 100},
                                      {"--small", &o.small},
                                      {.name = "--server-cpus", .text = &o.server_cpus},
                                      {.name = "--costly", .text = &costly},
                                      {"--log-secs", &o.log_secs, 24 * 3600},
                                      {"--log-rate", &o.log_rate, 10'000},
                                      {.name = "--reads", .text = &reads},
                                      {.name = "--wal-threshold", .text = &o.wal_threshold},
                                      {"--block-secs", &o.block_secs, 24 * 3600},
                                      {"--log-pagers", &o.log_pagers, 200},
                                      {.name = "--page-pause-ms", .text = &pause},
                                      {"--paging", &o.paging, 200},
                                      {"--paging-secs", &o.paging_secs, 24 * 3600},
                                      {.name = "--quiet-phase", .text = &quiet},
                                      {.name = "--bench-cpus", .text = &o.bench_cpus},
                                      {.name = "--search-budget-ms", .text = &o.search_budget_ms},
                                      {"--beside", &o.beside, 200},
                                      {"--beside-secs", &o.beside_secs, 24 * 3600},
                                      {"--quiet-secs", &o.quiet_secs, 24 * 3600},
                                      {"--crowd", &o.crowd, 200},
                                      {"--alone", &o.alone, 1000},
                                      {"--crowd-secs", &o.crowd_secs, 24 * 3600}});
  o.page_pause_ms = std::clamp(std::atoi(pause.c_str()), 0, 60'000);
  o.quiet_phase = quiet != "no";
  o.costly = costly != "no";
  o.reads = reads != "no" && o.paging == 0 && o.beside == 0 && o.crowd == 0;
  if (o.beside > 0 || o.crowd > 0) o.senders = 0;  // these modes search and read without senders
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: chat_reads_load [--messages M] [--senders S] [--rate R] [--small K] [--server-cpus LIST] [--costly no]\n"
                 "                       [--log-secs L] [--log-rate G] [--reads no] [--wal-threshold BYTES]\n"
                 "                       [--block-secs B] [--log-pagers N] [--page-pause-ms P] [--bench-cpus LIST]\n"
                 "                       [--paging N] [--paging-secs T] [--quiet-phase no] [--search-budget-ms MS]\n"
                 "                       [--beside N] [--beside-secs T] [--quiet-secs Q]\n"
                 "                       [--crowd N] [--alone K] [--crowd-secs T]\n");
    return 2;
  }
  load::raise_open_file_limit();
  if (!o.bench_cpus.empty() && !load::pin_self(o.bench_cpus)) {
    std::fprintf(stderr, "cannot pin the bench to cpus %s\n", o.bench_cpus.c_str());
    return 2;
  }
  if (!o.server_cpus.empty()) load::set_server_cpus(o.server_cpus);
  std::printf("server: %s%s\n%s\n%d members each sending %d a second into another channel\n",
              load::server_label().c_str(), o.server_cpus.empty() ? "" : (" on cpus " + o.server_cpus).c_str(),
              load::machine_load().c_str(), o.senders, o.rate);
  return run(o) ? 0 : 1;
}
