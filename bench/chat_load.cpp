// Chat fan-out load: N signed-in members in one channel, one of them sends M
// messages, the other N-1 read them as they arrive.
//
//   chat_load [--messages M] [--rate R] [--window W] [--threads T]
//             [--server-cpus LIST] [--client-cpus LIST] [--ceiling | --compare]
//             [--timeline FILE] [N ...]
//             (defaults: M 1000, R 120 per second, W 1, T 2, N 10 100 1000)
//
// --ceiling drives the bench's bare broadcast server (ceiling_server: no
// accounts, no storage) instead; --compare runs both for each N and prints
// the server's share of the ceiling. When the server kept up a higher message
// rate than the ceiling, --compare runs it once more paced at the ceiling's
// rate: a latency is only comparable at the same load.
//
// --server-cpus and --client-cpus ("2,3") pin the server and this client to
// those CPUs, so that neither steals the other's time.
//
// --timeline writes FILE.N (FILE.ceiling.N for the ceiling): a line per
// message with its send time after the first, its answer's latency and its
// slowest delivery's, in ms (-1: none), to see when a tail happened.
//
// Each N gets a fresh server (the binary built beside the bench) with an admin
// port; N members are registered, the first is made owner through the admin
// plane and creates the channel. It prints the acknowledged send rate, the
// frames delivered per second across all receivers, the latency from the
// send to each delivery, and the server's memory.
//
// A connection may make 128 requests a second (bursts of 256), so the sender
// is paced at R at most; a rate above that shows up as "429" refusals. It also
// keeps at most W sends unanswered (0: no bound), so that a server slower than
// R is measured at its own pace rather than by the queue the bench piles up.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBodyPrefix = "chat load #";
// How long receivers may go without a delivery once the sender has every answer.
constexpr std::chrono::seconds kGrace{10};
// How long the sender waits for the receivers to catch up before it starts.
constexpr std::chrono::seconds kSettleLimit{120};

using load::now_ns;

struct Options {
  int messages = 1000;
  double rate = 120;
  int window = 1;
  int threads = 2;
  std::string server_cpus;
  std::string client_cpus;
  bool ceiling = false;
  bool compare = false;
  std::string timeline;
  std::vector<int> sizes;
};

using Strand = asio::strand<asio::io_context::executor_type>;

struct Client {
  explicit Client(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  Strand strand;
  std::optional<load::WsStream> ws;
  bool ok = false;
  int sign_in_attempts = 0;
  std::string sign_in_error;  // of the first failed attempt
  // Receiver side, written on the client's strand; read by the watchdog.
  std::atomic<int> delivered{0};
  std::atomic<bool> finished{false};
  std::vector<double> latency_us;
  std::int64_t last_delivery_ns = 0;
  int stray = 0;  // message frames that were not ours (other stream, unknown number)
  std::map<std::string, long> other_frames;  // by kind or event type
  std::map<std::string, long> other_bytes;   // their sizes, by the same key
  bool lost = false;  // the connection ended before the watchdog let go of it
  std::string lost_why;  // the close code and reason, or the transport error
  std::int64_t lost_ns = 0;
};

// What the sender learns from its answers.
struct SenderState {
  SenderState(int messages, Strand strand)
      : sent_ns(static_cast<std::size_t>(messages)),
        slowest_ns(static_cast<std::size_t>(messages)),
        answer_ns(static_cast<std::size_t>(messages), -1),
        answered(strand) {}
  std::vector<std::atomic<std::int64_t>> sent_ns;  // read by receivers on other threads
  std::vector<std::atomic<std::int64_t>> slowest_ns;  // per message, the slowest delivery so far
  std::vector<std::int64_t> answer_ns;  // per message, its answer's latency
  std::vector<std::string> pending_pongs;
  bool writes_done = false;
  std::int64_t first_send_ns = 0;
  std::int64_t last_answer_ns = 0;
  int acked = 0;
  int refused_429 = 0;
  int failed = 0;
  std::string first_error;
  std::vector<double> ack_us;
  asio::steady_timer answered;  // cancelled on every answer, to wake the sender
  int answers() const { return acked + refused_429 + failed; }
  std::atomic<bool> finished{false};
  std::atomic<int> acked_total{0};
  std::atomic<bool> stopping{false};  // the watchdog is dropping the receivers
  // Receivers that have read up to the channel's announcement, and with it the
  // frames the sign-ins queued for them.
  std::atomic<int> ready{0};
  double settle_secs = 0;
};

std::string request(const std::string& id, const std::string& method, json params) {
  return json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", method}, {"params", std::move(params)}}}})
      .dump();
}

// A refused sign-in is tried again on a new connection, and reported.
asio::awaitable<void> connect_one(Client& c, tcp::endpoint ep, std::string hello) {
  while (!c.ok && c.sign_in_attempts < 4) {
    ++c.sign_in_attempts;
    c.ws.emplace(c.strand);
    std::string why;
    c.ok = co_await load::open_session(*c.ws, ep, hello, &why);
    if (!c.ok && c.sign_in_error.empty()) c.sign_in_error = why;
  }
}

asio::awaitable<void> create_channel(Client& owner, std::string& channel, std::string& error) {
  json params = {{"name", "load"}};
  const json answer = co_await load::call(*owner.ws, std::string("create"), std::string("channel.create"), std::move(params));
  if (answer.contains("result") && answer["result"].contains("id"))
    channel = answer["result"]["id"];
  else
    error = answer.dump();
}

asio::awaitable<bool> flush_pongs(Client& c, SenderState& s) {
  while (!s.pending_pongs.empty()) {
    const std::string pong = std::move(s.pending_pongs.back());
    s.pending_pongs.pop_back();
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// Writes the requests at the paced rate; pongs the reader queued go out
// between them, as only one write may be in flight on a stream.
asio::awaitable<void> send_messages(Client& c, SenderState& s, std::string channel, int messages, double rate,
                                    int window, int receivers) {
  asio::steady_timer timer(c.strand);
  // Sending before the receivers have drained what the sign-ins queued would
  // measure the bench's backlog, not the server.
  const auto settle_start = Clock::now();
  while (s.ready.load(std::memory_order_acquire) < receivers && Clock::now() - settle_start < kSettleLimit) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!co_await flush_pongs(c, s)) co_return;
  }
  s.settle_secs = std::chrono::duration<double>(Clock::now() - settle_start).count();
  // A mark for whoever watches the server while it works (a profiler).
  std::fprintf(stderr, "sending %d messages\n", messages);
  const auto start = Clock::now();
  s.first_send_ns = now_ns();
  for (int i = 0; i < messages; ++i) {
    timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    while (window > 0 && i - s.answers() >= window) {
      if (s.finished.load(std::memory_order_relaxed)) co_return;
      s.answered.expires_at(Clock::time_point::max());
      co_await s.answered.async_wait(asio::as_tuple(asio::use_awaitable));
      // A ping may have come in meanwhile.
      if (!co_await flush_pongs(c, s)) co_return;
    }
    if (!co_await flush_pongs(c, s)) co_return;
    const std::string req = request("s" + std::to_string(i), "message.send",
                                    {{"channelId", channel}, {"body", std::string(kBodyPrefix) + std::to_string(i)}});
    s.sent_ns[static_cast<std::size_t>(i)].store(now_ns(), std::memory_order_release);
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
  if (!co_await flush_pongs(c, s)) co_return;
  s.writes_done = true;  // from here the reader answers pings itself
}

// Reads the sender's answers until every message has one.
asio::awaitable<void> read_answers(Client& c, SenderState& s, int messages) {
  while (s.answers() < messages) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c.ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    const auto e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (e.is_discarded()) continue;
    const std::string kind = e.value("kind", "");
    if (kind == "ping") {
      if (s.writes_done) {
        const std::string pong = load::pong_text(e);
        co_await c.ws->async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
      } else {
        s.pending_pongs.push_back(load::pong_text(e));
        s.answered.cancel();
      }
      continue;
    }
    if (kind != "res") continue;
    const std::string id = e.value("id", "");
    int seq = -1;
    if (id.size() < 2 || id[0] != 's' || std::from_chars(id.data() + 1, id.data() + id.size(), seq).ec != std::errc() ||
        seq < 0 || seq >= messages)
      continue;
    const std::int64_t t = now_ns();
    s.last_answer_ns = t;
    const json& payload = e["payload"];
    if (payload.contains("result")) {
      ++s.acked;
      s.acked_total.store(s.acked, std::memory_order_release);
      const std::int64_t answer = t - s.sent_ns[static_cast<std::size_t>(seq)].load();
      s.answer_ns[static_cast<std::size_t>(seq)] = answer;
      s.ack_us.push_back(static_cast<double>(answer) / 1e3);
    } else if (payload.contains("error") && payload["error"].value("code", 0) == 429) {
      ++s.refused_429;
    } else {
      ++s.failed;
      if (s.first_error.empty()) s.first_error = payload.dump();
    }
    s.answered.cancel();
  }
  s.finished.store(true, std::memory_order_release);
  s.answered.cancel();
}

// Reads "message" frames of the channel until `messages` arrived or the
// watchdog drops the connection.
asio::awaitable<void> receive(Client& c, SenderState& s, std::string channel, int messages) {
  while (c.delivered.load(std::memory_order_relaxed) < messages) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c.ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c.lost = !s.stopping.load(std::memory_order_acquire);
      if (c.lost) {
        c.lost_ns = now_ns();
        const auto& why = c.ws->reason();
        c.lost_why = ec == beast::websocket::error::closed
                         ? "closed " + std::to_string(why.code) + " " + std::string(why.reason.c_str())
                         : ec.message();
      }
      break;
    }
    const std::int64_t t = now_ns();
    const auto e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (e.is_discarded()) continue;
    const std::string kind = e.value("kind", "");
    if (kind == "ping") {
      const std::string pong = load::pong_text(e);
      auto [wec, wn] = co_await c.ws->async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
      continue;
    }
    const std::string type = kind == "event" && e.contains("payload") ? e["payload"].value("type", "") : kind;
    if (type != "message") {
      ++c.other_frames[type];
      c.other_bytes[type] += static_cast<long>(n);
      if (type == "channel" && e["payload"].contains("channel") && e["payload"]["channel"].is_object() &&
          e["payload"]["channel"].value("id", "") == channel)
        s.ready.fetch_add(1, std::memory_order_release);
      continue;
    }
    const json& message = e["payload"]["message"];
    const std::string body = message.is_object() ? message.value("body", "") : std::string();
    int seq = -1;
    if (e.value("stream", "") != channel || !body.starts_with(kBodyPrefix) ||
        std::from_chars(body.data() + kBodyPrefix.size(), body.data() + body.size(), seq).ec != std::errc() ||
        seq < 0 || seq >= messages) {
      ++c.stray;
      continue;
    }
    const std::int64_t sent = s.sent_ns[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
    if (sent == 0) {
      ++c.stray;
      continue;
    }
    c.latency_us.push_back(static_cast<double>(t - sent) / 1e3);
    auto& slowest = s.slowest_ns[static_cast<std::size_t>(seq)];
    for (auto seen = slowest.load(std::memory_order_relaxed);
         seen < t - sent && !slowest.compare_exchange_weak(seen, t - sent, std::memory_order_relaxed);) {
    }
    c.last_delivery_ns = t;
    c.delivered.fetch_add(1, std::memory_order_release);
  }
  c.finished.store(true, std::memory_order_release);
}

// Once the sender has every answer, waits until each receiver got every
// acknowledged message, or until deliveries stop for `grace`; then drops the
// stragglers so their reads end.
asio::awaitable<void> watchdog(std::vector<std::unique_ptr<Client>>& clients, SenderState& s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_progress = Clock::now();
  long last_total = -1;
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    long total = 0;
    bool all_done = true;
    const int acked = s.acked_total.load(std::memory_order_acquire);
    for (std::size_t i = 1; i < clients.size(); ++i) {
      const int d = clients[i]->delivered.load(std::memory_order_acquire);
      total += d;
      if (!clients[i]->finished.load(std::memory_order_acquire) && d < acked) all_done = false;
    }
    if (total != last_total) {
      last_total = total;
      last_progress = Clock::now();
    }
    const bool sender_done = s.finished.load(std::memory_order_acquire);
    if (sender_done && (all_done || Clock::now() - last_progress > kGrace)) break;
  }
  s.stopping.store(true, std::memory_order_release);
  for (auto& c : clients) asio::post(c->strand, [&ws = *c->ws] { load::drop(ws); });
}

// One single-threaded io_context per client thread, the clients handed out in
// turn: a coroutine then always resumes on the thread it suspended on. Moved
// between threads, clang's coroutines may keep a stale thread-local address
// (Asio's handler memory) and crash.
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

Contexts make_contexts(int threads) {
  Contexts ctx;
  for (int i = 0; i < threads; ++i) ctx.push_back(std::make_unique<asio::io_context>(1));
  return ctx;
}

void run_on(Contexts& ctx) {
  std::vector<std::thread> pool;
  for (auto& c : ctx) pool.emplace_back([&c] { c->run(); });
  for (auto& t : pool) t.join();
  for (auto& c : ctx) c->restart();
}

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

void write_timeline(const std::string& path, const SenderState& s) {
  std::ofstream out(path);
  out << "# message, sent ms after the first, answer ms, slowest delivery ms\n";
  for (std::size_t i = 0; i < s.sent_ns.size(); ++i) {
    const std::int64_t sent = s.sent_ns[i].load();
    const std::int64_t slowest = s.slowest_ns[i].load();
    out << fmt::format("{} {:.2f} {:.2f} {:.2f}\n", i, sent > 0 ? static_cast<double>(sent - s.first_send_ns) / 1e6 : -1.0,
                       s.answer_ns[i] >= 0 ? static_cast<double>(s.answer_ns[i]) / 1e6 : -1.0,
                       slowest > 0 ? static_cast<double>(slowest) / 1e6 : -1.0);
  }
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

std::string save_server_log(const load::Server& server, int n) {
  return load::save_server_log(server, "chat_load-server-" + std::to_string(n));
}

struct Registration {
  std::vector<load::Account> accounts;  // in member order; empty when one could not be registered
  int retried = 0;
  std::string first_error;
};

// Registers members 0..n-1 on a few threads; the server hashes each password.
// A refused registration is tried again a few times, and reported.
Registration register_members(load::Server& server, int n) {
  std::vector<std::optional<load::Account>> got(static_cast<std::size_t>(n));
  std::atomic<int> next{0};
  std::atomic<int> retried{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min(n, 8); ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++)
        for (int attempt = 0; attempt < 4; ++attempt) {
          // A new name each time: a refused attempt may still have created its account.
          auto a = server.register_member("member" + std::to_string(i) + "r" + std::to_string(attempt),
                                          "chat load password");
          if (a) {
            got[static_cast<std::size_t>(i)] = std::move(*a);
            break;
          }
          ++retried;
          {
            std::lock_guard lock(mu);
            if (first_error.empty()) first_error = a.error();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(250) * (attempt + 1));
        }
    });
  for (auto& t : pool) t.join();
  Registration r{{}, retried.load(), std::move(first_error)};
  for (auto& a : got) {
    if (!a) return Registration{{}, r.retried, std::move(r.first_error)};
    r.accounts.push_back(std::move(*a));
  }
  return r;
}

struct Figures {
  bool ok = false;  // the run went through
  double frames_per_s = 0;
  double p99_ms = 0;
  int lost = 0;
  double messages_per_s = 0;
  double us_per_frame = 0;
};

Figures run_size(int n, const Options& o, bool ceiling) {
  // Every member connects from the one loopback address at once: the
  // server's bound on connections waiting for their hello per address must
  // not turn the bench's own burst away.
  load::Server server(/*with_admin=*/true, {}, ceiling ? QV_CEILING_BIN : "",
                      {{"QUORVANE_PENDING_PER_ADDRESS", std::to_string(n + 1)}});
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return {};
  }
  const auto reg_start = Clock::now();
  const Registration registration = register_members(server, n);
  const double reg_secs = std::chrono::duration<double>(Clock::now() - reg_start).count();
  if (registration.accounts.empty()) {
    std::fprintf(stderr, "N=%d: not every member could be registered: %s (server log: %s)\n", n,
                 registration.first_error.c_str(), save_server_log(server, n).c_str());
    return {};
  }
  const std::vector<load::Account>& accounts = registration.accounts;
  const auto granted = server.admin("PUT", "/admin/members/" + accounts[0].user_id + "/roles",
                                    R"({"roleIds":["role_owner","role_member"]})");
  if (granted.status != 200) {
    std::fprintf(stderr, "N=%d: owner role not granted: %d %s\n", n, granted.status, granted.body.c_str());
    return {};
  }
  // The baseline the connections add to.
  const auto rss_registered = load::rss_kib(server.pid());

  Contexts ctx = make_contexts(o.threads);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(*ctx[static_cast<std::size_t>(i) % ctx.size()]));
  const auto ep = server.endpoint();
  const auto sign_in_start = Clock::now();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(clients[static_cast<std::size_t>(i)]->strand,
                   connect_one(*clients[static_cast<std::size_t>(i)], ep,
                               load::hello_frame(accounts[static_cast<std::size_t>(i)].token, "chat_load", {})),
                   asio::detached);
  run_on(ctx);
  const double sign_in_secs = std::chrono::duration<double>(Clock::now() - sign_in_start).count();
  int sign_in_retries = 0;
  std::string sign_in_error;
  for (const auto& c : clients) {
    sign_in_retries += c->sign_in_attempts - 1;
    if (sign_in_error.empty()) sign_in_error = c->sign_in_error;
  }
  const auto signed_in = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->ok; });
  if (signed_in != n) {
    std::fprintf(stderr, "N=%d: only %ld of the clients signed in: %s (server log: %s)\n", n,
                 static_cast<long>(signed_in), sign_in_error.c_str(), save_server_log(server, n).c_str());
    for (auto& c : clients) load::drop(*c->ws);
    return {};
  }
  const auto rss_signed_in = load::rss_kib(server.pid());

  Client& sender = *clients[0];
  std::string channel;
  std::string error;
  asio::co_spawn(sender.strand, create_channel(sender, channel, error), asio::detached);
  run_on(ctx);
  if (channel.empty()) {
    std::fprintf(stderr, "N=%d: channel.create failed: %s\n", n, error.c_str());
    return {};
  }

  SenderState s(o.messages, sender.strand);
  const double cpu_before = load::cpu_seconds(server.pid());
  const double client_cpu_before = load::cpu_seconds(::getpid());
  const auto phase_start = Clock::now();
  for (std::size_t i = 1; i < clients.size(); ++i)
    asio::co_spawn(clients[i]->strand, receive(*clients[i], s, channel, o.messages), asio::detached);
  asio::co_spawn(sender.strand, read_answers(sender, s, o.messages), asio::detached);
  asio::co_spawn(sender.strand, send_messages(sender, s, channel, o.messages, o.rate, o.window, n - 1), asio::detached);
  asio::co_spawn(asio::make_strand(*ctx[0]), watchdog(clients, s), asio::detached);
  run_on(ctx);
  const double server_cpu = load::cpu_seconds(server.pid()) - cpu_before;
  const double client_cpu = load::cpu_seconds(::getpid()) - client_cpu_before;
  const double phase_secs = std::chrono::duration<double>(Clock::now() - phase_start).count();
  const auto rss_end = load::rss_kib(server.pid());
  for (auto& c : clients) load::drop(*c->ws);
  if (!o.timeline.empty())
    write_timeline(o.timeline + (ceiling ? ".ceiling." : ".") + std::to_string(n), s);

  std::vector<double> latency_us;
  long delivered = 0;
  int stray = 0;
  int lost = 0;
  std::map<std::string, int> lost_why;
  std::vector<double> lost_at;  // seconds after the first send
  int cut_off = 0;
  std::map<std::string, long> other_frames;
  std::map<std::string, long> other_bytes;
  std::int64_t last_delivery_ns = s.first_send_ns;
  for (std::size_t i = 1; i < clients.size(); ++i) {
    const Client& c = *clients[i];
    latency_us.insert(latency_us.end(), c.latency_us.begin(), c.latency_us.end());
    delivered += c.delivered.load();
    stray += c.stray;
    for (const auto& [type, count] : c.other_frames) other_frames[type] += count;
    for (const auto& [type, bytes] : c.other_bytes) other_bytes[type] += bytes;
    if (c.lost) {
      ++lost;
      ++lost_why[c.lost_why];
      lost_at.push_back(seconds_between(s.first_send_ns, c.lost_ns));
    }
    else if (c.delivered.load() < s.acked)
      ++cut_off;
    last_delivery_ns = std::max(last_delivery_ns, c.last_delivery_ns);
  }
  const long expected = static_cast<long>(s.acked) * (n - 1);
  const double send_secs = seconds_between(s.first_send_ns, s.last_answer_ns);
  const double deliver_secs = seconds_between(s.first_send_ns, last_delivery_ns);
  auto ms = [](const std::vector<double>& v, double p) { return load::percentile(v, p) / 1e3; };
  const Figures figures{true,
                        deliver_secs > 0 ? static_cast<double>(delivered) / deliver_secs : 0.0,
                        ms(latency_us, 0.99),
                        lost + cut_off,
                        send_secs > 0 ? s.acked / send_secs : 0.0,
                        delivered > 0 ? server_cpu * 1e6 / static_cast<double>(delivered) : 0.0};

  std::printf("%sN=%d: registered in %.1f s (%.0f/s), signed in in %.2f s (%.0f/s), receivers caught up in %.2f s\n",
              ceiling ? "ceiling " : "", n,
              reg_secs, static_cast<double>(n) / reg_secs, sign_in_secs, static_cast<double>(n) / sign_in_secs,
              s.settle_secs);
  if (s.ready.load() < n - 1)
    std::printf("  note        only %d of %d receivers had drained the sign-in frames after %.0f s\n", s.ready.load(),
                n - 1, s.settle_secs);
  std::printf("  sent        %d acknowledged, %d refused (429), %d failed: %.1f messages/s; answer p50 %.2f ms, p99 %.2f ms\n",
              s.acked, s.refused_429, s.failed, figures.messages_per_s, ms(s.ack_us, 0.5), ms(s.ack_us, 0.99));
  std::printf("  delivered   %ld of %ld frames to %d receivers: %.0f frames/s; server CPU %.2f s, %.1f us per frame\n",
              delivered, expected, n - 1, figures.frames_per_s, server_cpu, figures.us_per_frame);
  if (registration.retried > 0)
    std::printf("  note        %d registrations were refused and tried again; the first: %s\n", registration.retried,
                registration.first_error.c_str());
  if (sign_in_retries > 0)
    std::printf("  note        %d sign-ins failed and were tried again; the first: %s\n", sign_in_retries,
                sign_in_error.c_str());
  if (lost + cut_off > 0)
    std::printf("  receivers   %d lost their connection, %d were cut off after %lld s without deliveries\n", lost,
                cut_off, static_cast<long long>(kGrace.count()));
  for (const auto& [why, count] : lost_why) std::printf("              %d: %s\n", count, why.c_str());
  if (lost > 0)
    std::printf("              lost between %.1f s and %.1f s after the first send (of %.1f s sending)\n",
                load::percentile(lost_at, 0), load::percentile(lost_at, 1), send_secs);
  if (lost > 0) std::printf("              the server's standard error is in %s\n", save_server_log(server, n).c_str());
  // A client near its threads' limit delays the deliveries it times.
  const double client_share = phase_secs > 0 ? client_cpu / (phase_secs * o.threads) : 0.0;
  std::printf("  client      CPU %.2f s in %.1f s on %d threads (%.0f %% of them)%s\n", client_cpu, phase_secs,
              o.threads, client_share * 100, client_share > 0.7 ? ": near its limit, give it more --threads and CPUs" : "");
  std::printf("  latency     p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", ms(latency_us, 0.5),
              ms(latency_us, 0.9), ms(latency_us, 0.99), ms(latency_us, 1.0));
  std::printf("  server RSS  %llu KiB registered, %llu KiB signed in, %llu KiB at the end\n",
              static_cast<unsigned long long>(rss_registered), static_cast<unsigned long long>(rss_signed_in),
              static_cast<unsigned long long>(rss_end));
  if (!s.first_error.empty()) std::fprintf(stderr, "N=%d: first send error: %s\n", n, s.first_error.c_str());
  std::string others;
  for (const auto& [type, count] : other_frames)
    others += fmt::format("{}{} {:.1f} ({} B)", others.empty() ? "" : ", ", type,
                          static_cast<double>(count) / (n - 1), other_bytes[type] / std::max(count, 1L));
  std::printf("  other       frames per receiver (mean size): %s; server disconnected %zu slow readers\n", others.c_str(),
              load::count_occurrences(server.err(), "is not draining"));
  if (stray > 0) std::fprintf(stderr, "N=%d: %d message frames were not the bench's\n", n, stray);
  std::fflush(stdout);
  return figures;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--messages" && has_value)
      o.messages = std::atoi(argv[++i]);
    else if (a == "--rate" && has_value)
      o.rate = std::atof(argv[++i]);
    else if (a == "--window" && has_value)
      o.window = std::atoi(argv[++i]);
    else if (a == "--threads" && has_value)
      o.threads = std::atoi(argv[++i]);
    else if (a == "--server-cpus" && has_value)
      o.server_cpus = argv[++i];
    else if (a == "--client-cpus" && has_value)
      o.client_cpus = argv[++i];
    else if (a == "--ceiling")
      o.ceiling = true;
    else if (a == "--compare")
      o.compare = true;
    else if (a == "--timeline" && has_value)
      o.timeline = argv[++i];
    else if (!a.starts_with("-") && std::atoi(argv[i]) >= 2)
      o.sizes.push_back(std::atoi(argv[i]));
    else
      return false;
  }
  if (o.sizes.empty()) o.sizes = {10, 100, 1000};
  return o.messages > 0 && o.rate > 0 && o.window >= 0 && o.threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: chat_load [--messages M] [--rate R] [--window W] [--threads T] [--server-cpus LIST] "
                 "[--client-cpus LIST] [--ceiling | --compare] [--timeline FILE] [N ...]   (N >= 2)\n");
    return 2;
  }
  if (!o.client_cpus.empty() && !load::pin_self(o.client_cpus)) {
    std::fprintf(stderr, "cannot pin the client to CPUs %s\n", o.client_cpus.c_str());
    return 2;
  }
  load::set_server_cpus(o.server_cpus);
  std::printf("server CPUs %s, client CPUs %s; %s\n", o.server_cpus.empty() ? "any" : o.server_cpus.c_str(),
              o.client_cpus.empty() ? "any" : o.client_cpus.c_str(), load::machine_load().c_str());
  load::raise_open_file_limit();  // the server inherits it
  std::printf(
      "%d messages per run, sender paced at %.0f/s with at most %d unanswered (0: no bound), %d client threads;\n"
      "latency from the send to each delivery on the other clients\n",
      o.messages, o.rate, o.window, o.threads);
  int failures = 0;
  for (int n : o.sizes) {
    const Figures server = o.ceiling ? Figures{} : run_size(n, o, false);
    const Figures ceiling = o.ceiling || o.compare ? run_size(n, o, true) : Figures{};
    if ((!o.ceiling && !server.ok) || ((o.ceiling || o.compare) && !ceiling.ok)) ++failures;
    if (server.ok && ceiling.ok && ceiling.frames_per_s > 0)
      std::printf("N=%d: server / ceiling  %.2f of the frames per second (%.0f / %.0f); p99 %.2f ms / %.2f ms; "
                  "lost %d / %d\n",
                  n, server.frames_per_s / ceiling.frames_per_s, server.frames_per_s, ceiling.frames_per_s,
                  server.p99_ms, ceiling.p99_ms, server.lost, ceiling.lost);
    if (o.compare && server.ok && ceiling.ok && ceiling.messages_per_s > 0 &&
        server.messages_per_s > ceiling.messages_per_s * 1.02) {
      Options paced = o;
      paced.rate = ceiling.messages_per_s;
      if (!paced.timeline.empty()) paced.timeline += ".paced";
      std::printf("N=%d: the server again, paced at the ceiling's %.1f messages/s\n", n, paced.rate);
      const Figures same = run_size(n, paced, false);
      if (!same.ok) ++failures;
      if (same.ok)
        std::printf("N=%d: at the ceiling's pace  p99 %.2f ms / %.2f ms; %.1f / %.1f us per frame; lost %d / %d\n", n,
                    same.p99_ms, ceiling.p99_ms, same.us_per_frame, ceiling.us_per_frame, same.lost, ceiling.lost);
    }
  }
  return failures == 0 ? 0 : 1;
}
