// Quick-action load: C connected members each ask for their quick actions
// ("actions.available") at the start and again after every "actionsChanged",
// while a manager makes W operations writes a second. The picture is seeded
// once through the store library while the server runs: P live operations of
// N participants each (the connected members among them, the rest accounts
// that never sign in), with an issued order to every connected member.
//
//   actions_load [--seconds D] [--threads T] [--members C,...] [--writes W,...]
//                [--operations P] [--participants N]
//                (defaults: D 10, T 4, C 10,100,1000, W 1,10, P 20, N 100)
//
// A member with a call in flight when another "actionsChanged" arrives asks
// once more after the answer, so the calls follow the writes without piling
// up. The server reads the operations picture once per journal change and
// serves every call from it until the next, so the pictures read per second
// are counted as the distinct journal sequences the answers carry.
//
// Printed per run: writes made, calls answered per second, latency from a
// call's send to its answer (p50, p99, max), how many members saw the last
// write's sequence in their last answer, failed calls, and the server's CPU
// time and memory.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "load_common.hpp"
#include "operations/store.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAt = "2026-03-01T10:00:00Z";
constexpr const char* kSeeder = "usr_bench";
constexpr std::chrono::seconds kGrace{10};

using load::now_ns;

struct Options {
  int seconds = 10;
  int threads = 4;
  std::vector<int> members{10, 100, 1000};
  std::vector<int> writes{1, 10};
  int operations = 20;
  int participants = 100;
};

// What one run shares between its clients.
struct Run {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::atomic<long> up_to_date{0};  // members whose last answer carried the last write's seq
  std::atomic<std::uint64_t> last_write_seq{0};
  std::atomic<bool> writing_done{false};
  std::atomic<std::int64_t> last_answer_ns{0};
  std::atomic<int> members_done{0};
  std::mutex mu;
  std::vector<double> latency_us;
  std::set<std::uint64_t> seqs;  // the journal sequences the answers were computed at
  std::string first_failure;
};

using Client = load::Session;

std::atomic<long> g_request_id{0};

// One member: asks at once, then after every "actionsChanged"; at most one
// call in flight, a change seen meanwhile asks again after the answer.
asio::awaitable<void> member(Client& c, Run& r) {
  std::vector<double> mine;
  bool in_flight = false;
  bool again = false;
  std::string pending;
  std::int64_t sent_at = 0;
  std::uint64_t seen_seq = 0;
  const auto ask = [&]() -> asio::awaitable<bool> {
    pending = "a" + std::to_string(g_request_id.fetch_add(1));
    const std::string text = load::request_text(pending, "actions.available", json::object());
    sent_at = now_ns();
    in_flight = true;
    again = false;
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  };
  if (co_await ask()) {
    for (;;) {
      const json e = co_await load::next_envelope(*c.ws);
      if (e.is_null()) break;
      const std::string kind = e.value("kind", std::string());
      if (kind == "event" && e["payload"].value("type", std::string()) == "actionsChanged") {
        if (in_flight) {
          again = true;
        } else if (!co_await ask()) {
          break;
        }
        continue;
      }
      if (kind != "res" || e.value("id", std::string()) != pending) continue;
      const std::int64_t t = now_ns();
      in_flight = false;
      const json& payload = e["payload"];
      if (payload.contains("result") && payload["result"].is_object()) {
        mine.push_back(static_cast<double>(t - sent_at) / 1e3);
        seen_seq = payload["result"].value("opsSeq", std::uint64_t{0});
        {
          std::lock_guard lock(r.mu);
          r.seqs.insert(seen_seq);
        }
        r.answered.fetch_add(1, std::memory_order_relaxed);
        r.last_answer_ns.store(t, std::memory_order_relaxed);
      } else {
        std::lock_guard lock(r.mu);
        if (r.failed.fetch_add(1) == 0) r.first_failure = payload.dump();
      }
      if (again && !co_await ask()) break;
    }
  }
  if (r.writing_done.load() && seen_seq >= r.last_write_seq.load()) r.up_to_date.fetch_add(1);
  std::lock_guard lock(r.mu);
  r.latency_us.insert(r.latency_us.end(), mine.begin(), mine.end());
  r.members_done.fetch_add(1);
}

// The manager: W writes a second for D seconds, each changing the
// description of one operation in turn, each awaited before the next.
asio::awaitable<void> write_loop(Client& c, const std::vector<std::string>& ops, int per_second, int seconds,
                                 std::atomic<long>& made, std::string& refusal) {
  asio::steady_timer timer(c.strand);
  const int total = per_second * seconds;
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(i) / per_second)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::string id = "w" + std::to_string(i);
    const std::string text = load::request_text(
        id, "ops.operation.update",
        {{"id", ops[static_cast<std::size_t>(i) % ops.size()]}, {"description", "write " + std::to_string(i)}});
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    for (;;) {
      const json e = co_await load::next_envelope(*c.ws);
      if (e.is_null()) co_return;
      if (e.value("kind", std::string()) != "res" || e.value("id", std::string()) != id) continue;
      if (e["payload"].contains("result")) {
        made.fetch_add(1);
      } else if (refusal.empty()) {
        refusal = e["payload"].dump();
      }
      break;
    }
  }
}

struct Seeded {
  std::vector<std::string> operations;
};

// P live operations of N participants; connected member i takes part in
// operation i mod P and has an issued order there.
Seeded seed(const std::filesystem::path& data, const Options& o, const std::vector<load::Account>& members) {
  auto opened = operations::OpsStore::open(data / "operations.db");
  if (!opened) std::exit((fmt::print("seed: the operations store did not open\n"), 1));
  auto& store = **opened;
  const auto fail = [](const operations::OpsError& e) { std::exit((fmt::print("seed: {}\n", e.text()), 1)); };
  Seeded s;
  std::vector<std::vector<std::string>> people(static_cast<std::size_t>(o.operations));
  for (std::size_t i = 0; i < members.size(); ++i) people[i % people.size()].push_back(members[i].user_id);
  for (int k = 0; k < o.operations; ++k) {
    operations::OperationCreateParams params;
    params.name = fmt::format("Operation {}", k);
    auto op = store.create_operation(params, kSeeder, kAt);
    if (!op) fail(op.error());
    const std::string id = op->value.id;
    s.operations.push_back(id);
    auto& who = people[static_cast<std::size_t>(k)];
    for (int n = static_cast<int>(who.size()); n < o.participants; ++n)
      who.push_back(fmt::format("usr_extra_{}_{}", k, n));
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    yes.operational_state = "active";
    for (const auto& account : who)
      if (auto joined = store.set_participation_unkeyed(id, account, yes, account, kAt); !joined) fail(joined.error());
    for (const char* status : {"published", "staging", "live"})
      if (auto moved = store.set_operation_status_manual(id, status, kSeeder, kAt); !moved) fail(moved.error());
    operations::OrderIssueParams order;
    order.operation_id = id;
    order.text = "Hold";
    order.recipient_ids.assign(who.begin(), who.end());
    if (auto issued = store.issue_order(order, kSeeder, kAt); !issued) fail(issued.error());
  }
  return s;
}

void run_one(const Options& o, load::Server& server, const Seeded& seeded, const load::Account& manager,
             const std::vector<load::Account>& accounts, int members, int per_second) {
  Run r;
  const std::vector<load::Account> signed_in(accounts.begin(), accounts.begin() + members);
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int t = 0; t < o.threads; ++t) pool.emplace_back([&ioc] { ioc.run(); });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i <= members; ++i) clients.push_back(std::make_unique<Client>(ioc));
  std::vector<load::Account> all{manager};
  all.insert(all.end(), signed_in.begin(), signed_in.end());
  if (auto failed = load::connect_all(clients, all, server.endpoint(), "actions-load"))
    std::exit((fmt::print("C={} W={}: a member could not sign in: {}\n", members, per_second, *failed), 1));
  // The sign-ins' presence frames are worked off before the clock starts.
  load::settle(server.pid());

  const double cpu_before = load::cpu_seconds(server.pid());
  const std::int64_t start_ns = now_ns();
  for (int i = 1; i <= members; ++i) {
    Client& c = *clients[static_cast<std::size_t>(i)];
    asio::co_spawn(c.strand, member(c, r), asio::detached);
  }
  std::atomic<long> made{0};
  std::atomic<bool> writer_done{false};
  std::string refusal;
  Client& writer = *clients[0];
  asio::co_spawn(
      writer.strand,
      [&]() -> asio::awaitable<void> {
        co_await write_loop(writer, seeded.operations, per_second, o.seconds, made, refusal);
        writer_done.store(true);
      },
      asio::detached);
  while (!writer_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t writes_end_ns = now_ns();
  // The seq every member should see last: the journal head after the writes.
  if (auto opened = operations::OpsStore::open(server.data_dir() / "operations.db"))
    if (auto head = (*opened)->journal_head()) r.last_write_seq.store(*head);
  // Answers stop coming once every member has caught up.
  load::wait_while_progressing([] { return false; }, [&] { return r.answered.load(); }, std::chrono::seconds(2));
  r.writing_done.store(true);
  const std::int64_t end_ns = std::max(r.last_answer_ns.load(), writes_end_ns);
  const double cpu = load::cpu_seconds(server.pid()) - cpu_before;
  const std::uint64_t rss = load::rss_kib(server.pid());
  const double secs = static_cast<double>(end_ns - start_ns) / 1e9;

  for (auto& c : clients) asio::post(c->strand, [&ws = *c->ws] { load::drop(ws); });
  const auto until = Clock::now() + kGrace;
  while (r.members_done.load() < members && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  guard.reset();
  ioc.stop();
  for (auto& t : pool) t.join();

  auto ms = [&](double p) { return load::percentile(r.latency_us, p) / 1e3; };
  fmt::print(
      "C={:<5} W={:<3} writes {} | calls {} {:.0f}/s, pictures read {:.1f}/s | failed {} | latency ms p50 {:.2f} p99 "
      "{:.2f} max {:.2f} | up to date {}/{} | server cpu {:.2f} s ({:.0f}% of {:.1f} s) | rss {} MiB\n",
      members, per_second, made.load(), r.answered.load(), r.answered.load() / secs,
      static_cast<double>(r.seqs.size()) / secs, r.failed.load(), ms(0.5), ms(0.99), ms(1.0), r.up_to_date.load(),
      members, cpu, 100.0 * cpu / secs, secs, rss / 1024);
  if (!r.first_failure.empty()) fmt::print("  first failure: {}\n", r.first_failure);
  if (!refusal.empty()) fmt::print("  first refused write: {}\n", refusal);
  std::fflush(stdout);
  load::settle(server.pid());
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
    } else if (a == "--members" && more) {
      o.members = load::parse_list(argv[++i]);
    } else if (a == "--writes" && more) {
      o.writes = load::parse_list(argv[++i]);
    } else if (a == "--operations" && more) {
      o.operations = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--participants" && more) {
      o.participants = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(
          "usage: actions_load [--seconds D] [--threads T] [--members C,...] [--writes W,...] "
          "[--operations P] [--participants N]\n");
      return 2;
    }
  }
  if (o.members.empty() || o.writes.empty()) return (fmt::print("nothing to run\n"), 2);
  load::raise_open_file_limit();
  load::Server server(true);
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  const int most = *std::max_element(o.members.begin(), o.members.end());
  const auto accounts = load::register_all(server, most + 1, "act", "actions load password");
  if (static_cast<int>(accounts.size()) != most + 1)
    return (fmt::print("registered {} of {} members\n", accounts.size(), most + 1), 1);
  const load::Account manager = accounts.back();
  const std::vector<load::Account> members(accounts.begin(), accounts.end() - 1);

  // The writer manages operations through a role of its own.
  const auto role = server.admin("POST", "/admin/roles",
                                 R"({"name":"Ops","color":"#112233","position":5,"permissions":["manageOperations"]})");
  if (role.status != 200) return (fmt::print("role: {} {}\n", role.status, role.body), 1);
  const std::string role_id = json::parse(role.body)["id"].get<std::string>();
  const auto granted =
      server.admin("PUT", "/admin/members/" + manager.user_id + "/roles", json({{"roleIds", {role_id}}}).dump());
  if (granted.status != 200) return (fmt::print("grant: {} {}\n", granted.status, granted.body), 1);

  // Seeded beside the running server, which then reads it afresh: its
  // journal head is taken once, and writes of another process would collide.
  const Seeded seeded = seed(server.data_dir(), o, members);
  server.restart();
  if (!server.started()) return (fmt::print("the server did not start again:\n{}\n", server.err()), 1);
  fmt::print("{} live operations x {} participants; {}\n", o.operations, o.participants, load::machine_load());
  for (int c : o.members)
    for (int w : o.writes) run_one(o, server, seeded, manager, members, c, w);
  return 0;
}
