// Position sharing load: S sharers report 5 times a second to one operation
// while V more members of it watch. The members are registered once; each
// run seeds a live operation with its S + V participants through the store
// library (the server reads them afresh), connects them, lets the sharers
// report for D seconds and then drops them.
//
//   position_load [--seconds D] [--threads T] [--sharers S,...] [--viewers V,...]
//                 [--bystanders B]
//                 (defaults: D 5, T 4, S 10,100,500, V 10,100,1000, B 0)
//
// B more members stay connected without taking part: every publication asks
// whether each of them manages operations.
//
// Printed per run: accepted reports per second, "positionUpdate" frames
// delivered per second across the viewers (each accepted report should reach
// every viewer), latency from a report's send to its frame at a viewer, the
// refused reports, and the server's CPU time and memory. A run that the
// server cannot keep up with shows it as fewer frames and long latencies.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "load_common.hpp"
#include "operations/store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAt = "2026-03-01T10:00:00Z";
constexpr double kReportsPerSecond = 5.0;
constexpr std::chrono::seconds kGrace{10};

using load::now_ns;

struct Options {
  int seconds = 5;
  int threads = 4;
  std::vector<int> sharers{10, 100, 500};
  std::vector<int> viewers{10, 100, 1000};
  int bystanders = 0;
};

// What one run shares between its clients.
struct Run {
  std::string op;
  int reports_each = 0;
  // Send time of sharer i's report with sequence s at [i * (reports_each + 1) + s].
  std::vector<std::atomic<std::int64_t>> sent_ns;
  std::atomic<long> accepted{0};
  std::atomic<long> refused{0};
  std::atomic<long> delivered{0};
  std::atomic<std::int64_t> last_delivery_ns{0};
  std::atomic<int> sharers_done{0};
  std::mutex mu;
  std::vector<double> latency_us;
  std::string first_refusal;
  std::map<std::string, int> sharer_index;
  Run(int sharers, int reports) : reports_each(reports), sent_ns(static_cast<std::size_t>(sharers * (reports + 1))) {}
};

using Client = load::Session;

// A sharer's reader: counts the answers to its reports. It never writes: the
// writer beside it owns the sending side.
asio::awaitable<void> read_answers(Client& c, Run& r) {
  for (;;) {
    const json e = co_await load::next_envelope(*c.ws, false);
    if (e.is_null()) co_return;
    if (e.value("kind", std::string()) != "res") continue;
    const std::string id = e.value("id", std::string());
    if (!id.starts_with("r")) continue;
    if (e["payload"].contains("result")) {
      r.accepted.fetch_add(1);
    } else {
      std::lock_guard lock(r.mu);
      if (r.refused.fetch_add(1) == 0) r.first_refusal = e["payload"].dump();
    }
  }
}

// A sharer's writer: sharing on, then a report every 200 ms without waiting
// for the answers (the reader counts them).
asio::awaitable<void> share(Client& c, Run& r, int index) {
  asio::steady_timer timer(c.strand);
  std::string on = load::request_text("on", "position.share.set", {{"operationId", r.op}, {"enabled", true}});
  co_await c.ws->async_write(asio::buffer(on), asio::as_tuple(asio::use_awaitable));
  const auto start = Clock::now();
  for (int seq = 1; seq <= r.reports_each; ++seq) {
    timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((seq - 1) / kReportsPerSecond)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const json observation = {{"frameId", "space:stanton"}, {"x", seq}, {"y", index}, {"z", 0},
                              {"units", "m"}, {"confidence", 1}, {"sequence", seq}, {"source", "adapter"},
                              {"adapterId", "bench"}, {"observedAt", common::now_rfc3339()}};
    std::string text = load::request_text("r" + std::to_string(seq), "position.report",
                                {{"operationId", r.op}, {"observation", observation}});
    r.sent_ns[static_cast<std::size_t>(index * (r.reports_each + 1) + seq)].store(now_ns(), std::memory_order_release);
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  r.sharers_done.fetch_add(1);
}

// A viewer: answers pings and times every position frame of a sharer (a
// bystander receives none).
asio::awaitable<void> watch(Client& c, Run& r) {
  std::vector<double> mine;
  for (;;) {
    const json e = co_await load::next_envelope(*c.ws);
    if (e.is_null()) break;
    const std::int64_t t = now_ns();
    const std::string kind = e.value("kind", std::string());
    if (kind != "event" || e["payload"].value("type", std::string()) != "positionUpdate") continue;
    const json& update = e["payload"]["update"];
    const auto who = r.sharer_index.find(update.value("accountId", std::string()));
    if (who == r.sharer_index.end() || !update["position"].is_object()) continue;
    const auto seq = update["position"]["observation"].value("sequence", 0);
    if (seq < 1 || seq > r.reports_each) continue;
    const std::int64_t sent =
        r.sent_ns[static_cast<std::size_t>(who->second * (r.reports_each + 1) + seq)].load(std::memory_order_acquire);
    if (sent == 0) continue;
    mine.push_back(static_cast<double>(t - sent) / 1e3);
    r.delivered.fetch_add(1, std::memory_order_relaxed);
    r.last_delivery_ns.store(t, std::memory_order_relaxed);
  }
  std::lock_guard lock(r.mu);
  r.latency_us.insert(r.latency_us.end(), mine.begin(), mine.end());
}

// A live operation with the given participants, written while the server runs.
std::string seed_operation(const std::filesystem::path& data, const std::string& name,
                           const std::vector<load::Account>& members) {
  auto opened = operations::OpsStore::open(data / "operations.db");
  if (!opened) std::exit((fmt::print("seed: the operations store did not open\n"), 1));
  auto& store = **opened;
  operations::OperationCreateParams params;
  params.name = name;
  auto op = store.create_operation(params, "usr_bench", kAt);
  if (!op) std::exit((fmt::print("seed: {}\n", op.error().text()), 1));
  operations::ParticipationPatch yes;
  yes.rsvp = "yes";
  for (const auto& m : members) {
    auto joined = store.set_participation_unkeyed(op->value.id, m.user_id, yes, m.user_id, kAt);
    if (!joined) std::exit((fmt::print("seed: {}\n", joined.error().text()), 1));
  }
  for (const char* s : {"published", "staging", "live"})
    if (auto moved = store.set_operation_status_manual(op->value.id, s, "usr_bench", kAt); !moved)
      std::exit((fmt::print("seed: {}\n", moved.error().text()), 1));
  return op->value.id;
}

int run_one(const Options& o, load::Server& server, const std::vector<load::Account>& sharer_accounts,
            const std::vector<load::Account>& viewer_accounts, const std::vector<load::Account>& bystanders, int s,
            int v) {
  std::vector<load::Account> members(sharer_accounts.begin(), sharer_accounts.begin() + s);
  members.insert(members.end(), viewer_accounts.begin(), viewer_accounts.begin() + v);
  Run r(s, static_cast<int>(o.seconds * kReportsPerSecond));
  r.op = seed_operation(server.data_dir(), fmt::format("load {}x{}", s, v), members);
  // Connected, not taking part; they only answer pings.
  members.insert(members.end(), bystanders.begin(), bystanders.end());
  for (int i = 0; i < s; ++i) r.sharer_index[sharer_accounts[static_cast<std::size_t>(i)].user_id] = i;

  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int t = 0; t < o.threads; ++t) pool.emplace_back([&ioc] { ioc.run(); });
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < members.size(); ++i) clients.push_back(std::make_unique<Client>(ioc));
  if (auto failed = load::connect_all(clients, members, server.endpoint(), "position-load"))
    std::exit((fmt::print("S={} V={}: a member could not sign in: {}\n", s, v, *failed), 1));

  for (std::size_t i = static_cast<std::size_t>(s); i < clients.size(); ++i) {
    Client& c = *clients[i];
    asio::co_spawn(c.strand, watch(c, r), asio::detached);
  }
  const double cpu_before = load::cpu_seconds(server.pid());
  const std::int64_t start_ns = now_ns();
  for (int i = 0; i < s; ++i) {
    Client& c = *clients[static_cast<std::size_t>(i)];
    asio::co_spawn(c.strand, read_answers(c, r), asio::detached);
    asio::co_spawn(c.strand, share(c, r, i), asio::detached);
  }
  while (r.sharers_done.load() < s) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t sent_all_ns = now_ns();
  // Every accepted report reaches every viewer, or deliveries stop for the grace period.
  load::wait_while_progressing(
      [&] {
        return r.accepted.load() + r.refused.load() >= static_cast<long>(s) * r.reports_each &&
               r.delivered.load() >= r.accepted.load() * v;
      },
      [&] { return r.delivered.load(); }, kGrace);
  const std::int64_t end_ns = std::max(r.last_delivery_ns.load(), sent_all_ns);
  const double cpu = load::cpu_seconds(server.pid()) - cpu_before;
  const std::uint64_t rss = load::rss_kib(server.pid());
  const double secs = static_cast<double>(end_ns - start_ns) / 1e9;

  for (auto& c : clients) asio::post(c->strand, [&ws = *c->ws] { load::drop(ws); });
  guard.reset();
  for (auto& t : pool) t.join();

  auto ms = [&](double p) { return load::percentile(r.latency_us, p) / 1e3; };
  fmt::print(
      "S={:<4} V={:<5} B={:<4} reports {}/{} ok ({} refused) {:.0f}/s | frames {}/{} {:.0f}/s | latency ms p50 {:.2f} "
      "p99 {:.2f} max {:.2f} | server cpu {:.2f} s ({:.0f}% of {:.1f} s) | rss {} MiB\n",
      s, v, bystanders.size(), r.accepted.load(), s * r.reports_each, r.refused.load(), r.accepted.load() / secs, r.delivered.load(),
      r.accepted.load() * v, r.delivered.load() / secs, ms(0.5), ms(0.99), ms(1.0), cpu, 100.0 * cpu / secs, secs,
      rss / 1024);
  if (!r.first_refusal.empty()) fmt::print("  first refusal: {}\n", r.first_refusal);
  std::fflush(stdout);
  load::settle(server.pid());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--seconds" && more) {
      o.seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && more) {
      o.threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sharers" && more) {
      o.sharers = load::parse_list(argv[++i]);
    } else if (a == "--viewers" && more) {
      o.viewers = load::parse_list(argv[++i]);
    } else if (a == "--bystanders" && more) {
      o.bystanders = std::max(0, std::atoi(argv[++i]));
    } else {
      fmt::print("usage: position_load [--seconds D] [--threads T] [--sharers S,...] [--viewers V,...] "
                 "[--bystanders B]\n");
      return 2;
    }
  }
  load::raise_open_file_limit();
  load::Server server;
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  const int most_sharers = *std::max_element(o.sharers.begin(), o.sharers.end());
  const int most_viewers = *std::max_element(o.viewers.begin(), o.viewers.end());
  const int total = most_sharers + most_viewers + o.bystanders;
  const auto accounts = load::register_all(server, total, "pos", "position load password");
  if (static_cast<int>(accounts.size()) != total)
    return (fmt::print("registered {} of {} members\n", accounts.size(), total), 1);
  const auto at = [&](int i) { return accounts.begin() + i; };
  const std::vector<load::Account> sharers(at(0), at(most_sharers));
  const std::vector<load::Account> viewers(at(most_sharers), at(most_sharers + most_viewers));
  const std::vector<load::Account> bystanders(at(most_sharers + most_viewers), accounts.end());
  fmt::print("{}\n", load::machine_load());
  for (int s : o.sharers)
    for (int v : o.viewers)
      if (run_one(o, server, sharers, viewers, bystanders, s, v) != 0) return 1;
  return 0;
}
