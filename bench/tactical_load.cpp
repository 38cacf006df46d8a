// Tactical board load: N members watch while W writer connections create
// units, first all on one board, then each writer on a board of its own; an
// idle member meanwhile measures ping round trips (a writer waiting for the
// streams lock holds a thread of the blocking pool). With --replay E, a board
// of E events is seeded through the store library before the server starts
// and paged through "castrel.tactical.auditLog" 1,000 events at a time.
//
//   tactical_load [--writes M] [--rate R] [--writers W] [--threads T] [N ...]
//                 (defaults: M 200 per writer, R 50 per second per writer,
//                  W 4, T 4, N 10 100 1000)
//   tactical_load --replay E   (E 100000 by default)
//   tactical_load --tree      (treeLayout of a 500-unit board watched by 100
//                              members: time until every member has every move)
//   tactical_load --gated [--writes M] [--rate R]
//                 (createUnit by an allowed and a denied caller with the board
//                  in each enforcement stage: latency and the gate's cost)
//
// Each writer keeps one request unanswered at most and is paced at R, below
// the 128 requests a second a connection may make. Printed per run: committed
// writes per second, tacticalEvent frames delivered per second across the
// watchers, latency from the send to each delivery, the idle member's ping
// round trip, and the server's memory.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_common.hpp"
#include "tactical/operations.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long run_size goes on waiting for missing frames once the delivered count has stopped
// moving.
constexpr std::chrono::seconds kGrace{10};
// Sizes the per-run arrays of Client and the labels in run_size. Another run needs a label there
// and a choice of boards in both places that test for run 0.
constexpr int kRuns = 2;  // one board; a board per writer

using load::now_ns;
using load::on_strand;

// The writes are counted per writer: the defaults make 4 * 200 = 800 per run. With --gated the
// count applies to each caller in each stage.
struct Options {
  int writes = 200;
  double rate = 50;
  int writers = 4;
  int threads = 4;
  std::vector<int> sizes;
  std::optional<int> replay;
  bool gated = false;
  bool tree = false;
};

// Sends one request and reads up to its answer, answering pings and handing
// every other frame to `on_frame`. Null when the connection failed.
template <class OnFrame>
asio::awaitable<json> request(load::WsStream& ws, std::string id, std::string method, json params, OnFrame on_frame) {
  // Kept in a named variable because asio::buffer only points at the bytes, and they must stay
  // alive until the write has completed.
  const std::string text = load::request_text(id, method, params);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return json();
  for (;;) {
    json e = co_await load::next_envelope(ws);
    if (e.is_null()) co_return json();
    const std::string kind = e.value("kind", std::string());
    // Answers are matched by id. The payload comes back as it is, so callers look for "result" in
    // it to tell success from refusal.
    if (kind == "res" && e.value("id", std::string()) == id) co_return e.value("payload", json());
    if (kind == "event") on_frame(e);
  }
}

// For connections that only want their answer. Event frames can still arrive ahead of it and have
// to be read past.
void ignore(const json&) {}


// A write is named by its callsign "r<run>-<index>"; its send time sits at
// that index.
struct Run {
  // One entry for run 0, and one per writer, in writer order, for run 1.
  std::vector<std::string> boards;
  // 0 means not sent yet. Atomics cannot be moved, so the vector gets its full size in the
  // constructor and never grows. Writers store into it while watchers on other threads read.
  std::vector<std::atomic<std::int64_t>> sent_ns;
  std::atomic<int> acked{0};
  std::atomic<int> failed{0};
  std::atomic<int> writers_done{0};
  std::atomic<bool> pinging{false};
  // Plain because it is set before the run's writers are spawned and not changed afterwards.
  std::int64_t first_send_ns = 0;
  std::atomic<std::int64_t> last_ack_ns{0};
  // Written by one writer only, the one whose increment of the failed count returned 0, and read
  // by report after all writers have finished.
  std::string first_error;
  std::mutex mu;
  std::vector<double> ping_us;
  explicit Run(std::size_t writes) : sent_ns(writes) {}
};

// One connection in any of three parts: watcher, writer or idle member. The fields below are used
// by watchers only and are indexed by run, so late frames of run 0 cannot mix with the figures of
// run 1.
struct Client : load::Session {
  using Session::Session;
  // Watcher side, per run.
  std::atomic<int> delivered[kRuns] = {};
  // Appended to from the client's own strand, and each time before the delivered count goes up.
  std::vector<double> latency_us[kRuns];
  std::atomic<std::int64_t> last_delivery_ns[kRuns] = {};
};

struct Shared {
  std::vector<std::unique_ptr<Run>> runs;
  // -1 until the first run begins; watchers pass over what arrives before that.
  std::atomic<int> current{-1};
  std::atomic<bool> stopping{false};
};

// Index of a callsign "r<run>-<index>" of the run, or -1.
int write_index(const json& event, int run) {
  const json* op = event.contains("op") ? &event["op"] : nullptr;
  if (!op || op->value("type", std::string()) != "upsertUnit") return -1;
  const std::string callsign = (*op)["unit"].value("callsign", std::string());
  // The dash belongs to the prefix, so run 1 does not match "r10-5". For run 1 the callsign
  // "r1-37" gives 37.
  const std::string prefix = "r" + std::to_string(run) + "-";
  if (!callsign.starts_with(prefix)) return -1;
  return std::atoi(callsign.c_str() + prefix.size());
}

// Runs once per watcher and serves both runs. It ends when next_envelope returns null, which is
// how closing the connection at the end of run_size stops it.
asio::awaitable<void> watch(Client& c, Shared& shared) {
  for (;;) {
    const json e = co_await load::next_envelope(*c.ws);
    if (e.is_null()) co_return;
    // Taken before the frame is examined, so the filtering below does not add to the latency.
    const std::int64_t t = now_ns();
    const std::string kind = e.value("kind", std::string());
    // The run is looked up per frame. A late frame of the previous run then fails the callsign
    // test, since its prefix names the old run.
    const int run = shared.current.load(std::memory_order_acquire);
    if (kind != "event" || run < 0 || e["payload"].value("type", std::string()) != "tacticalEvent") continue;
    const int i = write_index(e["payload"]["event"], run);
    Run& r = *shared.runs[static_cast<std::size_t>(run)];
    // An index outside the table is dropped rather than used to read beyond it.
    if (i < 0 || static_cast<std::size_t>(i) >= r.sent_ns.size()) continue;
    const std::int64_t sent = r.sent_ns[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
    if (sent == 0) continue;
    // Nanoseconds to microseconds; report divides by 1,000 once more for milliseconds.
    c.latency_us[run].push_back(static_cast<double>(t - sent) / 1e3);
    c.last_delivery_ns[run].store(t, std::memory_order_release);
    // Raised last, with release order: a thread that sees the new count also sees the latency and
    // the delivery time stored before it.
    c.delivered[run].fetch_add(1, std::memory_order_release);
  }
}

// The board is taken by value because the coroutine is detached and outlives the loop variable it
// was started with. The client and the run are references, so both must live until writers_done
// has counted this writer.
asio::awaitable<void> write(Client& c, Run& r, int run, int writer, std::string board, int writes, double rate) {
  asio::steady_timer timer(c.strand);
  const auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    // Due times count from the start and not from the previous answer: at 50 per second write 10
    // is due after 200 ms. After a slow answer the due time has already passed, the timer fires at
    // once and the writer catches up.
    timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Gives each writer its own stretch of the table: with 200 writes, write 5 of writer 2 is 2 *
    // 200 + 5 = 405.
    const int index = writer * writes + i;
    const json params = {{"boardId", board},
                         {"callsign", "r" + std::to_string(run) + "-" + std::to_string(index)},
                         {"x", i},
                         {"y", writer}};
    // Stored before the request goes out, because a watcher can receive the event before this
    // writer has its own answer.
    r.sent_ns[static_cast<std::size_t>(index)].store(now_ns(), std::memory_order_release);
    const json answer = co_await request(*c.ws, "w" + std::to_string(i), "castrel.tactical.createUnit", params, ignore);
    if (answer.is_object() && answer.contains("result")) {
      r.acked.fetch_add(1);
      // Overwritten by each acknowledged write, so it ends up as the end of the span from which
      // report works out writes per second.
      r.last_ack_ns.store(now_ns());
    } else {
      if (r.failed.fetch_add(1) == 0) r.first_error = answer.dump();
      // Null means that the connection is gone, so the remaining writes are not tried. A write
      // that was merely refused does not stop the loop.
      if (answer.is_null()) break;
    }
  }
  // Reached after a lost connection as well; run_size waits for this count and would otherwise
  // never go on.
  r.writers_done.fetch_add(1);
}

asio::awaitable<void> ping_meanwhile(Client& c, Run& r) {
  asio::steady_timer timer(c.strand);
  // Clearing the flag does not interrupt a ping under way: the loop ends after its answer and the
  // pause that follows.
  for (int i = 0; r.pinging.load(); ++i) {
    const std::int64_t t = now_ns();
    const json answer = co_await request(*c.ws, "p" + std::to_string(i), "ping", json::object(), ignore);
    if (answer.is_null()) co_return;
    {
      std::lock_guard lock(r.mu);
      r.ping_us.push_back(static_cast<double>(now_ns() - t) / 1e3);
    }
    // The pause counts from the answer, so a slow server gets fewer pings and never two at once.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}


// The watchers are the first n clients.
void report(const char* label, int n, const Options& o, Shared& shared, int run,
            const std::vector<std::unique_ptr<Client>>& clients, std::uint64_t rss) {
  // A view of the first n clients; the writers and the idle member behind them have no deliveries
  // to count.
  const std::span<const std::unique_ptr<Client>> watchers(clients.data(), static_cast<std::size_t>(n));
  Run& r = *shared.runs[static_cast<std::size_t>(run)];
  std::vector<double> all;
  long delivered = 0;
  std::int64_t last = 0;
  for (auto& w : watchers) {
    delivered += w->delivered[run].load();
    // Deliveries are timed up to the watcher that finished last.
    last = std::max(last, w->last_delivery_ns[run].load());
    all.insert(all.end(), w->latency_us[run].begin(), w->latency_us[run].end());
  }
  const double write_secs = static_cast<double>(r.last_ack_ns.load() - r.first_send_ns) / 1e9;
  const double deliver_secs = static_cast<double>(last - r.first_send_ns) / 1e9;
  // Every watcher should get each committed write: 800 acknowledged writes and 100 watchers make
  // 80,000 frames. Refused writes are left out.
  const long expected = static_cast<long>(r.acked.load()) * static_cast<long>(watchers.size());
  auto ms = [](const std::vector<double>& v, double p) { return load::percentile(v, p) / 1e3; };
  fmt::print(
      "N={:<5} {:<12} writes {}/{} ok ({} failed) {:.1f}/s | frames {}/{} {:.0f}/s | latency ms p50 {:.2f} "
      "p95 {:.2f} p99 {:.2f} max {:.2f} | idle ping ms p50 {:.2f} p99 {:.2f} ({} pings) | rss {} MiB\n",
      n, label, r.acked.load(), o.writers * o.writes, r.failed.load(), r.acked.load() / write_secs, delivered, expected,
      delivered / deliver_secs, ms(all, 0.5), ms(all, 0.95), ms(all, 0.99), ms(all, 1.0), ms(r.ping_us, 0.5),
      ms(r.ping_us, 0.99), r.ping_us.size(), rss / 1024);
  if (!r.first_error.empty()) fmt::print("  first failure: {}\n", r.first_error);
  std::fflush(stdout);
}

// Each size gets a server and members of its own, so neither the data nor the memory of one size
// carries over to the next.
int run_size(const Options& o, int n) {
  load::Server server;
  if (!server.started()) {
    fmt::print("N={}: the server did not start:\n{}\n", n, server.err());
    return 1;
  }
  // The order of the clients is fixed: n watchers, then the writers, then one idle member. With N
  // = 10 and 4 writers that is 15 accounts, with watchers 0 to 9, writers 10 to 13 and the idle
  // member at 14.
  const int total = n + o.writers + 1;
  const auto accounts = load::register_all(server, total, "tac", "tactical load password");
  if (static_cast<int>(accounts.size()) != total) {
    fmt::print("N={}: registered {} of {} members\n", n, accounts.size(), total);
    return 1;
  }
  load::Runner runner(o.threads);
  // Declared after the runner so that the streams are destroyed before the io_context they belong
  // to.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < total; ++i) clients.push_back(std::make_unique<Client>(runner.ioc));
  if (auto failed = load::connect_all(clients, accounts, server.endpoint(), "tactical-load")) {
    fmt::print("N={}: a member could not sign in: {}\n", n, *failed);
    std::exit(1);
  }
  std::vector<Client*> writers;
  for (int i = 0; i < o.writers; ++i) writers.push_back(clients[static_cast<std::size_t>(n + i)].get());
  Client& idle = *clients.back();

  Shared shared;
  // Both runs are created before any watcher starts, so the vector does not change while watchers
  // index into it.
  for (int run = 0; run < kRuns; ++run)
    shared.runs.push_back(std::make_unique<Run>(static_cast<std::size_t>(o.writers * o.writes)));
  // Boards, made before anyone watches: one, then one per writer.
  for (int run = 0; run < kRuns; ++run) {
    const int boards = run == 0 ? 1 : o.writers;
    // The first writer creates all the boards, one request after another, so the ids are stored in
    // writer order. Board 3 of run 1 has the request id "b103".
    for (int b = 0; b < boards; ++b)
      on_strand(*writers[0], [&, run, b]() -> asio::awaitable<void> {
        // Named values: a literal argument in a coroutine lambda trips the compiler.
        std::string id = "b" + std::to_string(run * 100 + b);
        std::string method = "castrel.tactical.createBoard";
        json params = {{"name", "load"}};
        const json answer = co_await request(*writers[0]->ws, std::move(id), std::move(method), std::move(params), ignore);
        shared.runs[static_cast<std::size_t>(run)]->boards.push_back(answer["result"].value("id", std::string()));
      });
  }
  for (int i = 0; i < n; ++i) {
    Client& c = *clients[static_cast<std::size_t>(i)];
    asio::co_spawn(c.strand, watch(c, shared), asio::detached);
  }

  const char* labels[kRuns] = {"one board", "board each"};
  for (int run = 0; run < kRuns; ++run) {
    Run& r = *shared.runs[static_cast<std::size_t>(run)];
    // Published before the writers start; a frame that arrived earlier would be passed over and
    // missing from the count.
    shared.current.store(run, std::memory_order_release);
    r.pinging.store(true);
    r.first_send_ns = now_ns();
    asio::co_spawn(idle.strand, ping_meanwhile(idle, r), asio::detached);
    for (int w = 0; w < o.writers; ++w) {
      // In run 0 all writers share board 0, in run 1 writer w uses board w.
      const std::string board = r.boards[static_cast<std::size_t>(run == 0 ? 0 : w)];
      asio::co_spawn(writers[static_cast<std::size_t>(w)]->strand,
                     write(*writers[static_cast<std::size_t>(w)], r, run, w, board, o.writes, o.rate), asio::detached);
    }
    while (r.writers_done.load() < o.writers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Pinging stops as soon as the writers are done, so the round trips describe the server under
    // writes and not the wait for late frames.
    r.pinging.store(false);
    // Every watcher gets every committed write, or deliveries stop for the grace period.
    auto delivered = [&] {
      long total = 0;
      for (int i = 0; i < n; ++i) total += clients[static_cast<std::size_t>(i)]->delivered[run].load();
      return total;
    };
    // The target is built from acknowledged writes, which no longer change at this point.
    load::wait_while_progressing([&] { return delivered() >= static_cast<long>(r.acked.load()) * n; }, delivered,
                                 kGrace);
    report(labels[run], n, o, shared, run, clients, load::rss_kib(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the idle member's last ping
  }
  shared.stopping.store(true);
  // A stream may only be touched from its own strand, so the drop is posted there instead of being
  // called from this thread.
  for (auto& c : clients) asio::post(c->strand, [&ws = *c->ws] { load::drop(ws); });
  // The watchers hold references to clients and shared, so the runner has to stop before these
  // locals are destroyed.
  runner.stop();
  return 0;
}

// --- replay -------------------------------------------------------------------

int run_replay(int events) {
  // Filled in by the seeding callback, so it is declared before the server that is handed the
  // callback.
  std::string board;
  load::Server server(false, [&](const std::filesystem::path& data) {
    auto store = tactical::TacticalStore::open(data / "tactical.db");
    // The comma expression prints the message and then yields 1 as the exit code; the same form is
    // used with return below.
    if (!store) std::exit((fmt::print("seed: {}\n", store.error().text()), 1));
    board = tactical::create_board(**store, "replay", "seed", "2026-01-01T00:00:00Z").value().id;
    constexpr int kBatch = 1000;
    for (int done = 0; done < events; done += kBatch) {
      auto r = (*store)->with_board_write(board, "2026-01-01T00:00:01Z", [&](tactical::sql::Connection&) {
        tactical::BoardChange change;
        // The last batch may be smaller: 2,500 events are written as 1,000, 1,000 and 500.
        for (int i = done; i < std::min(events, done + kBatch); ++i) {
          tactical::TacticalUnit u;
          u.id = "unit-" + std::to_string(i);
          u.boardId = board;
          u.callsign = "seed " + std::to_string(i);
          u.x = i;
          u.y = -i * 0.5;
          u.createdAt = u.updatedAt = "2026-01-01T00:00:01Z";
          u.revision = 1;
          change.ops.emplace_back(tactical::op::UpsertUnit{u, std::string("seed")});
        }
        return tactical::Result<tactical::BoardChange>(std::move(change));
      });
      if (!r) std::exit((fmt::print("seed write failed: {}\n", r.error().sqlite.message), 1));
    }
  });
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  auto accounts = load::register_all(server, 1, "tac", "tactical load password");
  if (accounts.empty()) return (fmt::print("no member\n"), 1);
  // Run by this thread alone, so the coroutine can fill the locals it captures without a lock, and
  // they are complete once run() returns.
  asio::io_context ioc;
  load::WsStream ws(ioc);
  std::vector<double> page_us;
  long got = 0;
  double secs = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::string hello = load::hello_frame(accounts[0].token, "replay", {});
        if (!co_await load::open_session(ws, server.endpoint(), std::move(hello))) co_return;
        std::uint64_t after = 0;
        const auto start = Clock::now();
        for (int page = 0;; ++page) {
          const auto t = Clock::now();
          std::string id = "a" + std::to_string(page);
          std::string method = "castrel.tactical.auditLog";
          // 100,000 events need at least 100 of these pages, each asked for only after the one
          // before it has been answered.
          json params = {{"boardId", board}, {"after", after}, {"limit", 1000}};
          const json answer = co_await request(ws, std::move(id), std::move(method), std::move(params), ignore);
          page_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
          if (!answer.contains("result")) {
            fmt::print("page {} failed: {}\n", page, answer.dump());
            break;
          }
          got += static_cast<long>(answer["result"]["events"].size());
          // If the cursor were missing it would stay where it is, and a missing "exhausted" counts
          // as true, so an incomplete answer ends the loop instead of asking for the same page
          // forever.
          after = answer["result"].value("nextAfter", after);
          if (answer["result"].value("exhausted", true)) break;
        }
        // Measured from the first page on, so signing in does not count.
        secs = std::chrono::duration<double>(Clock::now() - start).count();
        load::drop(ws);
      },
      asio::detached);
  ioc.run();
  auto ms = [](const std::vector<double>& v, double p) { return load::percentile(v, p) / 1e3; };
  fmt::print(
      "replay of {} events: {} read in {} pages, {:.0f} events/s | page ms p50 {:.2f} p99 {:.2f} max {:.2f} | "
      "rss {} MiB\n",
      events, got, page_us.size(), got / secs, ms(page_us, 0.5), ms(page_us, 0.99), ms(page_us, 1.0),
      load::rss_kib(server.pid()) / 1024);
  // The log has to return exactly the seeded number. A failed sign-in or page leaves the count
  // short and gives 1 as well.
  return got == events ? 0 : 1;
}

// --- gated ---------------------------------------------------------------------

// createUnit one at a time, paced, by the board's owner (allowed) and by a
// member without a role (denied), with the board in each enforcement stage.
// The gate's cost is the mean latency over the same caller's with the stage
// "off", where it reads only the lock flag and the stage.
int run_gated(const Options& o) {
  load::Server server;
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  auto accounts = load::register_all(server, 2, "tac", "tactical load password");
  if (accounts.size() != 2) return (fmt::print("registered {} of 2 members\n", accounts.size()), 1);
  asio::io_context ioc;
  // Both connections share one single-threaded io_context, and the coroutine has one request open
  // at a time, so the two callers never compete.
  load::WsStream owner(ioc), member(ioc);
  int rc = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::string hello0 = load::hello_frame(accounts[0].token, "gated", {});
        std::string hello1 = load::hello_frame(accounts[1].token, "gated", {});
        if (!co_await load::open_session(owner, server.endpoint(), std::move(hello0)) ||
            !co_await load::open_session(member, server.endpoint(), std::move(hello1))) {
          rc = (fmt::print("a member could not sign in\n"), 1);
          co_return;
        }
        std::string id = "b";
        std::string method = "castrel.tactical.createBoard";
        json params = {{"name", "gated"}};
        const std::string board =
            (co_await request(owner, std::move(id), std::move(method), std::move(params), ignore))["result"].value(
                "id", std::string());
        asio::steady_timer timer(ioc);
        // One baseline per caller, since owner and member may differ in cost even without the
        // gate.
        double off_mean[2] = {0, 0};
        int seq = 0;
        // "off" must stay first: it sets the baselines that the other two stages are compared
        // with.
        for (std::string stage : {"off", "observe", "enforce"}) {
          json stage_params = {{"boardId", board}, {"stage", stage}};
          std::string stage_id = "s" + stage;
          std::string stage_method = "castrel.tactical.setEnforcement";
          // Awaited before the first createUnit of the stage, so no measured request overlaps the
          // change.
          co_await request(owner, std::move(stage_id), std::move(stage_method), std::move(stage_params), ignore);
          for (int who = 0; who < 2; ++who) {
            load::WsStream& ws = who == 0 ? owner : member;
            std::vector<double> us;
            int allowed = 0;
            // The pace starts afresh for each caller in each stage.
            const auto start = Clock::now();
            for (int i = 0; i < o.writes; ++i) {
              timer.expires_at(start +
                               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / o.rate)));
              co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
              json unit = {{"boardId", board}, {"callsign", "g"}, {"x", i}, {"y", who}};
              // Numbered across all stages and callers, so a request id is not used twice on a
              // connection.
              std::string unit_id = "u" + std::to_string(++seq);
              std::string unit_method = "castrel.tactical.createUnit";
              // The clock starts after the pacing wait and after the request has been built, so
              // neither counts as latency.
              const auto t = Clock::now();
              const json answer =
                  co_await request(ws, std::move(unit_id), std::move(unit_method), std::move(unit), ignore);
              us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
              if (answer.contains("result")) ++allowed;
            }
            double mean = 0;
            for (double v : us) mean += v;
            // There is at least one sample, because main rejects a write count below 1.
            mean /= static_cast<double>(us.size());
            // For example, a mean of 400 us with "off" and 520 us with "enforce" prints a cost of
            // +0.120 ms. The "off" lines themselves print +0.000.
            if (stage == "off") off_mean[who] = mean;
            fmt::print(
                "stage {:<8} {:<7} {} requests, {} passed | latency ms p50 {:.3f} p99 {:.3f} mean {:.3f} | gate "
                "cost over off {:+.3f} ms\n",
                stage, who == 0 ? "owner" : "member", us.size(), allowed, load::percentile(us, 0.5) / 1e3,
                load::percentile(us, 0.99) / 1e3, mean / 1e3, (mean - off_mean[who]) / 1e3);
            std::fflush(stdout);
          }
        }
        load::drop(owner);
        load::drop(member);
      },
      asio::detached);
  ioc.run();
  return rc;
}

// --- tree layout ----------------------------------------------------------------

// A board of `units` units linked as a binary tree, seeded before the server
// starts; `watchers` members watch while one more asks for "treeLayout". The
// time is from the request to the last moveNode frame at the last watcher.
int run_tree(int watchers, int units) {
  std::string board;
  load::Server server(false, [&](const std::filesystem::path& data) {
    auto store = tactical::TacticalStore::open(data / "tactical.db");
    if (!store) std::exit((fmt::print("seed: {}\n", store.error().text()), 1));
    board = tactical::create_board(**store, "tree", "seed", "2026-01-01T00:00:00Z").value().id;
    // Units and links are inserted straight over this connection and not through the board
    // operations.
    auto db = (*store)->open_connection().value();
    std::vector<std::string> ids;
    for (int i = 0; i < units; ++i)
      ids.push_back(tactical::TacticalStore::insert_unit(db, board, "u", i, 0, "2026-01-01T00:00:01Z").value().id);
    // Unit i hangs below unit (i - 1) / 2: units 1 and 2 below 0, units 3 and 4 below 1. That
    // makes units - 1 links, each unit except the first having exactly one parent.
    for (int i = 1; i < units; ++i)
      if (!tactical::TacticalStore::insert_connection(db, board, ids[static_cast<std::size_t>((i - 1) / 2)],
                                                      ids[static_cast<std::size_t>(i)], "k", "2026-01-01T00:00:01Z"))
        std::exit((fmt::print("seed link failed\n"), 1));
  });
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  const auto accounts = load::register_all(server, watchers + 1, "tac", "tactical load password");
  if (static_cast<int>(accounts.size()) != watchers + 1)
    return (fmt::print("registered {} of {} members\n", accounts.size(), watchers + 1), 1);
  asio::io_context ioc;
  std::vector<std::unique_ptr<load::WsStream>> ws;
  // One stream more than there are watchers: the last index belongs to the member that sends the
  // request.
  for (int i = 0; i <= watchers; ++i) ws.push_back(std::make_unique<load::WsStream>(ioc));
  // 0 marks a watcher that did not get every move.
  std::vector<std::int64_t> last_ns(static_cast<std::size_t>(watchers), 0);
  std::int64_t sent_ns = 0;
  // Plain integers are enough because all the coroutines run on this one thread. The -1 stands for
  // a request without a result.
  int complete = 0, opened = 0, replied = -1;
  // Set before signing in, so the 60 seconds cover the handshakes too.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Each watcher reads frames until it has seen every move, or the deadline.
  const auto watch = [&](int w) -> asio::awaitable<void> {
    int moves = 0;
    while (moves < units && Clock::now() < deadline) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws[static_cast<std::size_t>(w)]->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      // With exceptions turned off a frame that does not parse gives a discarded value, which is
      // not an object and is skipped.
      const json e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!e.is_object() || e.value("kind", std::string()) != "event") continue;
      const json& payload = e["payload"];
      if (payload.value("type", std::string()) != "tacticalEvent") continue;
      // Frames are counted without looking at which unit they move, so 500 units take 500 moveNode
      // frames.
      if (payload["event"]["op"].value("type", std::string()) == "moveNode") ++moves;
    }
    if (moves == units) {
      last_ns[static_cast<std::size_t>(w)] = now_ns();
      ++complete;
    }
    load::drop(*ws[static_cast<std::size_t>(w)]);
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i <= watchers; ++i) {
          std::string hello = load::hello_frame(accounts[static_cast<std::size_t>(i)].token, "tree", {});
          if (co_await load::open_session(*ws[static_cast<std::size_t>(i)], server.endpoint(), std::move(hello)))
            ++opened;
        }
        // Without every session the request is not sent. No work is then left, run() returns, and
        // the count of opened sessions is reported below.
        if (opened != watchers + 1) co_return;
        // The coroutine goes on using the captures of the lambda after this call returns. That
        // works because watch is a named local of run_tree and outlives ioc.run().
        for (int w = 0; w < watchers; ++w) asio::co_spawn(ioc, watch(w), asio::detached);
        sent_ns = now_ns();
        std::string id = "t";
        std::string method = "castrel.tactical.treeLayout";
        json params = {{"boardId", board}};
        const json answer =
            co_await request(*ws[static_cast<std::size_t>(watchers)], std::move(id), std::move(method),
                             std::move(params), ignore);
        // The result is a plain number, compared with the number of units for the exit code.
        replied = answer.contains("result") ? answer["result"].get<int>() : -1;
        load::drop(*ws[static_cast<std::size_t>(watchers)]);
      },
      asio::detached);
  ioc.run();
  if (opened != watchers + 1) return (fmt::print("opened {} of {} sessions\n", opened, watchers + 1), 1);
  std::int64_t last = 0;
  // Unfinished watchers are still at 0 and do not affect the maximum.
  for (std::int64_t t : last_ns) last = std::max(last, t);
  fmt::print(
      "treeLayout of {} units watched by {}: reply {} | {} of {} watchers got every move | last frame at the last "
      "watcher {:.1f} ms after the request | rss {} MiB\n",
      units, watchers, replied, complete, watchers, static_cast<double>(last - sent_ns) / 1e6,
      load::rss_kib(server.pid()) / 1024);
  return replied == units && complete == watchers ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // An option moves i past its value, so the value is not taken for a size. --replay takes the
  // next argument only if it does not begin with a dash; any other argument is read as an N.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option without a value yields 0, which the range check below rejects for all four numeric
    // options.
    const auto next = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
    if (a == "--writes")
      o.writes = static_cast<int>(next());
    else if (a == "--rate")
      o.rate = next();
    else if (a == "--writers")
      o.writers = static_cast<int>(next());
    else if (a == "--threads")
      o.threads = static_cast<int>(next());
    else if (a == "--gated")
      o.gated = true;
    else if (a == "--tree")
      o.tree = true;
    else if (a == "--replay")
      o.replay = i + 1 < argc && argv[i + 1][0] != '-' ? std::atoi(argv[++i]) : 100000;
    else
      o.sizes.push_back(std::atoi(argv[i]));
  }
  // Comes before every mode because each member holds a socket in this process: N = 1000 with 4
  // writers means 1,005 connections.
  load::raise_open_file_limit();
  // --replay takes precedence over --tree, and both over --gated. Neither of the first two uses
  // the options checked below.
  if (o.replay) return run_replay(*o.replay);
  if (o.tree) return run_tree(100, 500);
  if (o.sizes.empty()) o.sizes = {10, 100, 1000};
  // The rate divides in the pacing, so it must be above 0. The upper bound leaves room below the
  // per-connection limit.
  if (o.writers < 1 || o.writes < 1 || o.rate <= 0 || o.rate > 120 || o.threads < 1) {
    fmt::print("writers, writes and threads must be at least 1 and the rate in (0, 120]\n");
    return 2;
  }
  if (o.gated) return run_gated(o);
  int rc = 0;
  // A failed size does not stop the later ones, and one failure is enough to make the exit code
  // non-zero.
  for (int n : o.sizes) rc |= run_size(o, n);
  return rc;
}
