// Idle connections: N signed-in clients that answer the server's pings and
// otherwise stay silent.
//
//   idle_load [--accounts A] [--hold S] [--server-cpus LIST] [--client-cpus LIST] [N ...]
//             (defaults: A 1000, S 300, N 1000 5000 10000)
//
// It starts its own server (the binary built beside it), registers A accounts
// (the server's memory before and after), then signs clients in, in blocks of
// 1,000 at once, round-robin over the accounts, up to each N in turn. It
// prints the sign-in rate of every block, how long its presence frames took
// to reach every client and the server's CPU time for the block, the server's
// memory at each N, the memory per connection between the first and the last
// N, and, after holding the last N for S seconds, how many connections the
// server dropped. QV_BENCH_SERVER names another server binary to measure.
//
// Every sign-in sends a presence frame to every connection, so this one
// process reads the square of N frames; a block starts once the frames of the
// one before it have drained, so that the bench's own reading does not make
// the server see slow readers.

#include <sched.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_common.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlock = 1000;
// A sign-in block counts as drained once no frame reached any client for this long.
constexpr auto kQuiet = std::chrono::milliseconds(1500);
constexpr auto kDrainLimit = std::chrono::seconds(120);
constexpr auto kHeapRelease = std::chrono::seconds(11);

struct Options {
  int accounts = 1000;
  int hold_secs = 300;
  std::string server_cpus;
  std::string client_cpus;
  std::vector<int> sizes;
};

std::atomic<std::int64_t> last_frame_ns{0};
std::atomic<bool> dropping{false};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Client {
  std::optional<tcp::socket> socket;
  bool signed_in = false;
  std::string why;  // of a failed sign-in or a lost connection
  std::atomic<bool> done{false};  // the sign-in has its answer; the two above may be read
  std::atomic<bool> lost{false};
};

// Signs in, then answers pings until the connection ends. The frames are
// parsed straight from large reads: this one process reads the square of N
// presence frames, and must not be what bounds the sign-in rate it measures.
asio::awaitable<void> run_client(Client& c, tcp::endpoint ep, std::string hello) {
  auto ex = co_await asio::this_coro::executor;
  c.socket.emplace(ex);
  auto& socket = *c.socket;
  auto finish_sign_in = [&c](bool ok, std::string why) {
    if (c.done.load(std::memory_order_relaxed)) return;
    c.signed_in = ok;
    if (!ok) c.why = std::move(why);
    c.done.store(true, std::memory_order_release);
  };
  auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return finish_sign_in(false, "connect: " + cec.message());
  socket.set_option(tcp::no_delay(true), cec);
  std::string buf(65'536, '\0');
  std::size_t have = 0;
  std::size_t used = 0;
  bool upgraded = false;
  std::string partial;
  {
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(load::kUpgradeRequest), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return finish_sign_in(false, "upgrade: " + wec.message());
  }
  for (;;) {
    if (have == buf.size()) {
      if (used > 0) {
        buf.erase(0, used);
        buf.resize(buf.size() + used);
        have -= used;
        used = 0;
      } else {
        buf.resize(buf.size() * 2);
      }
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A loss is a signed-in connection ending; before the welcome it is a failed sign-in.
      if (c.done.load(std::memory_order_relaxed) && c.signed_in && !dropping.load()) {
        c.why = ec.message();
        c.lost = true;
      }
      finish_sign_in(false, upgraded ? "no welcome: " + ec.message() : "upgrade: " + ec.message());
      co_return;
    }
    have += n;
    if (!upgraded) {
      const auto end = std::string_view(buf.data(), have).find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      if (std::string_view(buf.data(), end).find(" 101 ") == std::string_view::npos)
        co_return finish_sign_in(false, "upgrade: " + std::string(buf.data(), std::min<std::size_t>(end, 40)));
      upgraded = true;
      used = end + 4;
      // The hello goes once the upgrade is answered.
      const std::string hello_frame = load::client_frame(0x1, hello);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello_frame), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return finish_sign_in(false, "hello: " + wec.message());
    }
    bool frames = false;
    std::string replies;
    while (auto f = load::next_frame(std::string_view(buf.data() + used, have - used))) {
      used += f->size;
      if (f->opcode == 0x8) {
        // The server's close: a refusal before the welcome, a loss after it.
        if (c.done.load(std::memory_order_relaxed) && c.signed_in && !dropping.load()) {
          c.why = "closed";
          c.lost = true;
        }
        finish_sign_in(false, "closed before the welcome");
        co_return;
      }
      if (f->opcode == 0x9) {
        replies += load::client_frame(0xA, f->payload);
        continue;
      }
      if (f->opcode != 0x1 && f->opcode != 0x0) continue;
      std::string_view text = f->payload;
      if (!f->fin || !partial.empty()) {
        partial.append(text);
        if (!f->fin) continue;
        text = partial;
      }
      if (!c.done.load(std::memory_order_relaxed)) {
        const json e = json::parse(text, nullptr, false);
        const std::string kind = e.is_object() ? e.value("kind", "") : "";
        if (kind == "welcome") finish_sign_in(true, {});
        if (kind == "error") finish_sign_in(false, "refused " + (e.contains("payload") ? e["payload"].dump() : ""));
      } else if (text.find("\"kind\":\"ping\"") != std::string_view::npos) {
        const json e = json::parse(text, nullptr, false);
        if (!e.is_discarded())
          replies += load::client_frame(0x1, load::pong_text(e));
      } else {
        frames = true;
      }
      partial.clear();
    }
    if (used == have) used = have = 0;
    if (frames) last_frame_ns.store(now_ns(), std::memory_order_relaxed);
    if (!replies.empty()) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(replies), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
  }
}

// Waits until no frame arrived for kQuiet (the server has drained its queues).
void wait_quiet() {
  const auto limit = Clock::now() + kDrainLimit;
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (now_ns() - last_frame_ns.load() > std::chrono::nanoseconds(kQuiet).count()) return;
  }
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--accounts" && has_value)
      o.accounts = std::atoi(argv[++i]);
    else if (a == "--hold" && has_value)
      o.hold_secs = std::atoi(argv[++i]);
    else if (a == "--server-cpus" && has_value)
      o.server_cpus = argv[++i];
    else if (a == "--client-cpus" && has_value)
      o.client_cpus = argv[++i];
    else if (!a.starts_with("-") && std::atoi(argv[i]) > 0)
      o.sizes.push_back(std::atoi(argv[i]));
    else
      return false;
  }
  if (o.sizes.empty()) o.sizes = {1000, 5000, 10000};
  std::sort(o.sizes.begin(), o.sizes.end());
  return o.accounts > 0 && o.hold_secs >= 0;
}

int lost_count(const std::vector<std::unique_ptr<Client>>& clients, std::string* first_why) {
  int lost = 0;
  for (const auto& c : clients)
    if (c->lost) {
      if (lost++ == 0 && first_why) *first_why = c->why;
    }
  return lost;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: idle_load [--accounts A] [--hold S] [--server-cpus LIST] [--client-cpus LIST] [N ...]\n");
    return 2;
  }
  if (!o.client_cpus.empty() && !load::pin_self(o.client_cpus)) {
    std::fprintf(stderr, "cannot pin the client to CPUs %s\n", o.client_cpus.c_str());
    return 2;
  }
  load::set_server_cpus(o.server_cpus);
  load::raise_open_file_limit();  // the server inherits it
  std::printf("server CPUs %s, client CPUs %s; %s\n", o.server_cpus.empty() ? "any" : o.server_cpus.c_str(),
              o.client_cpus.empty() ? "any" : o.client_cpus.c_str(), load::machine_load().c_str());
  load::Server server;
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto rss_idle = load::rss_kib(server.pid());

  std::vector<load::Account> accounts(static_cast<std::size_t>(o.accounts));
  {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(o.accounts, 8); ++t)
      pool.emplace_back([&] {
        for (int i = next++; i < o.accounts; i = next++) {
          auto a = server.register_member("idle" + std::to_string(i), "idle load password");
          if (a)
            accounts[static_cast<std::size_t>(i)] = std::move(*a);
          else
            ++failed;
        }
      });
    for (auto& t : pool) t.join();
    if (failed > 0) {
      std::fprintf(stderr, "%d registrations failed\n", failed.load());
      return 1;
    }
    std::printf("registered %d accounts in %.1f s; server RSS %llu KiB before, %llu KiB after\n", o.accounts,
                std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<unsigned long long>(rss_idle),
                static_cast<unsigned long long>(load::rss_kib(server.pid())));
  }

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> io_threads;
  // One reading thread per CPU the client may use: it reads every presence frame.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int readers = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 2;
  for (int i = 0; i < readers; ++i) io_threads.emplace_back([&ioc] { ioc.run(); });

  const tcp::endpoint ep = server.endpoint();
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(static_cast<std::size_t>(o.sizes.back()));
  std::vector<std::pair<int, std::uint64_t>> rss_at;
  const auto rss_none = load::rss_kib(server.pid());
  rss_at.emplace_back(0, rss_none);
  // The server's CPU time for a block (sign-ins and their presence frames)
  // does not depend on what else runs on the machine, as the times do.
  std::printf("%8s %12s %10s %12s %16s %14s %8s\n", "clients", "block secs", "sign-ins/s", "drain secs",
              "server CPU secs", "server RSS KiB", "lost");
  double total_sign_in_secs = 0;
  double total_cpu_secs = 0;
  int failed_sign_ins = 0;
  std::string first_failure;
  for (int target : o.sizes) {
    while (static_cast<int>(clients.size()) < target) {
      const int from = static_cast<int>(clients.size());
      const int count = std::min(kBlock, target - from);
      const auto t0 = Clock::now();
      const double cpu0 = load::cpu_seconds(server.pid());
      for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>());
        Client& c = *clients.back();
        const auto& account = accounts[static_cast<std::size_t>((from + i) % o.accounts)];
        asio::co_spawn(asio::make_strand(ioc), run_client(c, ep, load::hello_frame(account.token, "idle_load", {})),
                       asio::detached);
      }
      // Signed in (or failed) once each has its welcome or its error.
      for (;;) {
        int done = 0;
        for (int i = from; i < from + count; ++i)
          if (clients[static_cast<std::size_t>(i)]->done.load(std::memory_order_acquire)) ++done;
        if (done == count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      for (int i = from; i < from + count; ++i) {
        const Client& c = *clients[static_cast<std::size_t>(i)];
        if (!c.signed_in && failed_sign_ins++ == 0) first_failure = c.why;
      }
      const auto drain_start = Clock::now();
      wait_quiet();
      const double drain = std::chrono::duration<double>(Clock::now() - drain_start - kQuiet).count();
      const double cpu = load::cpu_seconds(server.pid()) - cpu0;
      total_sign_in_secs += secs;
      total_cpu_secs += cpu;
      std::printf("%8d %12.2f %10.0f %12.2f %16.2f %14s %8d\n", from + count, secs, count / secs, std::max(0.0, drain),
                  cpu, "", lost_count(clients, nullptr));
      std::fflush(stdout);
    }
    // The server hands freed heap back every 10 s.
    std::this_thread::sleep_for(kHeapRelease);
    const auto rss = load::rss_kib(server.pid());
    rss_at.emplace_back(target, rss);
    std::printf("%8d %12s %10s %12s %16s %14llu %8d\n", target, "", "", "", "", static_cast<unsigned long long>(rss),
                lost_count(clients, nullptr));
    std::fflush(stdout);
  }
  std::printf("%zu sign-ins: %.1f s of sign-in time, %.1f s of server CPU (with their presence frames)\n",
              clients.size(), total_sign_in_secs, total_cpu_secs);
  if (failed_sign_ins > 0) std::printf("failed sign-ins: %d; the first: %s\n", failed_sign_ins, first_failure.c_str());
  if (rss_at.size() >= 3) {
    const auto& [n1, r1] = rss_at[1];
    const auto& [n2, r2] = rss_at.back();
    if (n2 > n1)
      std::printf("memory per idle connection (%d -> %d): %.1f KiB\n", n1, n2,
                  static_cast<double>(static_cast<long long>(r2) - static_cast<long long>(r1)) / (n2 - n1));
  }
  if (!rss_at.empty() && rss_at.size() >= 2)
    std::printf("memory per idle connection (0 -> %d): %.1f KiB\n", rss_at.back().first,
                static_cast<double>(static_cast<long long>(rss_at.back().second) - static_cast<long long>(rss_none)) /
                    std::max(1, rss_at.back().first));

  const double cpu0 = load::cpu_seconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(o.hold_secs));
  std::string why;
  const int lost = lost_count(clients, &why);
  std::printf("held %zu connections for %d s: %d lost%s%s; server CPU %.2f s; server RSS %llu KiB\n", clients.size(),
              o.hold_secs, lost, lost > 0 ? ", the first: " : "", why.c_str(), load::cpu_seconds(server.pid()) - cpu0,
              static_cast<unsigned long long>(load::rss_kib(server.pid())));
  if (lost > 0 || failed_sign_ins > 0) {
    const std::string log = server.err();
    std::printf("server: %zu slow readers disconnected, %zu sends timed out, %zu heartbeat closes; its standard error "
                "is in %s\n",
                load::count_occurrences(log, "is not draining"), load::count_occurrences(log, "did not complete within"),
                load::count_occurrences(log, "slowConsumer"), load::save_server_log(server, "idle_load-server").c_str());
  }
  dropping = true;
  for (auto& c : clients)
    if (c->socket)
      asio::post(c->socket->get_executor(), [&socket = *c->socket] {
        boost::system::error_code ec;
        socket.close(ec);
      });
  work.reset();
  for (auto& t : io_threads) t.join();
  return lost == 0 && failed_sign_ins == 0 ? 0 : 1;
}
