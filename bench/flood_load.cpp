// Floods that one member or one peer can make, and what another member sees
// meanwhile. The server runs on its own CPUs (taskset), the clients on others.
//
//   member flood: one plain member with C connections (default 256) asks
//     "debrief.export" back to back on each, against a server whose
//     operations journal holds ~24,000 events;
//   silent flood: S TCP connections (default 20,000) that never send a byte,
//     from three loopback addresses, held by three helper processes.
//
// For each: another member's "knowledge.list" and "ping" latency (p50, p99,
// max) before and during, a new member's time from sign-in (POST
// /auth/login) to its welcome, before and during, every write of a
// signed-in member during the flood (silent flood), and the server's RSS
// quiet, at its peak during, and 10 s after. The peak during is taken
// outside the new members' sign-ins (each password hash maps 19 MiB while it
// runs, flood or not); the peak while they sign in is shown beside the one
// while the quiet ones did. Every loop is bounded in count and time.
//
//   flood_load [--scenario member|silent|both] [--connections C] [--silent S]
//              [--secs T] [--server-cpus 0-3] [--client-cpus 4-11]
//
// QV_BENCH_SERVER names another server build to compare.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_common.hpp"
#include "operations/store.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench password 1";
constexpr int kJournalEvents = 24'000;
constexpr int kBatch = 200;
constexpr auto kWatchEvery = std::chrono::milliseconds(20);
constexpr long kMaxWatch = 200'000;
constexpr auto kMaxRun = std::chrono::minutes(10);
constexpr long kMaxFloodRequests = 2'000'000;
constexpr int kSignIns = 5;

struct Options {
  std::string scenario = "both";
  int connections = 256;
  int silent = 20'000;
  int secs = 15;
  std::string server_cpus = "0-3";
  std::string client_cpus = "4-11";
};

// ---- the seeded journal ----
std::string op_id;

void seed(const std::filesystem::path& data) {
  operations::OpsStoreOptions quiet;
  quiet.log = [](const std::string&) {};
  auto opened = operations::OpsStore::open(data / "operations.db", std::move(quiet));
  if (!opened) throw std::runtime_error(opened.error().text());
  auto& ops = **opened;
  const std::string now = "2026-01-01T10:00:00Z";
  operations::OperationCreateParams create;
  create.name = "Busy operation";
  auto op = ops.create_operation(create, "acct_boss", now);
  if (!op) throw std::runtime_error(op.error().text());
  op_id = op->value.id;
  for (const char* status : {"published"})
    if (auto s = ops.set_operation_status_manual(op_id, status, "acct_boss", now); !s)
      throw std::runtime_error(s.error().text());
  std::vector<operations::OpsOp> all;
  for (int i = 0; i < kJournalEvents; ++i) {
    operations::Participation p;
    p.operation_id = op_id;
    p.account_id = "acct_" + std::to_string(i % 300);
    p.rsvp = i % 2 == 0 ? "yes" : "maybe";
    p.location = "Sector " + std::to_string(i % 97);
    all.push_back(operations::ops_op::UpsertParticipation{std::move(p)});
  }
  for (std::size_t at = 0; at < all.size(); at += kBatch) {
    std::vector<operations::OpsOp> batch(all.begin() + static_cast<std::ptrdiff_t>(at),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, all.size())));
    auto w = ops.write("acct_boss", now,
                       [batch = std::move(batch)](common::sqlite::Connection&)
                           -> std::expected<std::vector<operations::OpsOp>, operations::OpsError> { return batch; });
    if (!w) throw std::runtime_error(w.error().text());
  }
}

// ---- the watching member ----
struct Sample {
  std::int64_t sent_ns;
  bool ping;
  double ms;
};

struct Watch {
  std::mutex mu;
  std::vector<Sample> samples;
  long errors = 0;
  std::string why;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};

  std::vector<double> within(std::int64_t from, std::int64_t to, bool ping) {
    std::lock_guard lock(mu);
    std::vector<double> out;
    for (const auto& s : samples)
      if (s.ping == ping && s.sent_ns >= from && s.sent_ns <= to) out.push_back(s.ms);
    return out;
  }
};

asio::awaitable<void> watch(load::WsStream& ws, Watch& w) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  const auto until = Clock::now() + kMaxRun;
  auto next = Clock::now();
  for (long i = 0; i < kMaxWatch && !w.stop.load() && Clock::now() < until; ++i) {
    next += kWatchEvery;
    const bool ping = i % 2 == 1;
    const std::int64_t sent = load::now_ns();
    const json reply =
        co_await load::call(ws, "w" + std::to_string(i), ping ? "ping" : "knowledge.list", json::object());
    if (reply.is_null()) {
      w.why = "connection ended";
      break;
    }
    {
      std::lock_guard lock(w.mu);
      w.samples.push_back({sent, ping, static_cast<double>(load::now_ns() - sent) / 1e6});
      if (!reply.contains("result")) {
        if (w.errors++ == 0) w.why = "first error: " + reply.dump();
      }
    }
    if (next > Clock::now()) {
      pace.expires_at(next);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      next = Clock::now();
    }
  }
  w.done = true;
}

void print_latency(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("    %-28s no answers\n", what);
    return;
  }
  std::printf("    %-28s %6zu   p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", what, ms.size(),
              load::percentile(ms, 0.50), load::percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

// ---- a new member signing in ----
// POST /auth/login from a fresh address, then the WebSocket to its welcome;
// milliseconds, or a negative number when it failed (`why` says how).
double sign_in(load::Server& server, load::Runner& runner, const std::string& user, std::string& why) {
  const auto t0 = Clock::now();
  const json body = {{"credentials", {{"username", user}, {"password", kPassword}}},
                     {"device", {{"name", "bench"}, {"platform", "linux"}}}};
  support::HttpReply r;
  try {
    r = support::http("127.0.0.1", server.port(),
                      {"POST", "/auth/login", body.dump(), {{"Content-Type", "application/json"}},
                       support::fresh_loopback_address()});
  } catch (const std::exception& e) {
    why = std::string("login: ") + e.what();
    return -1;
  }
  const json parsed = json::parse(r.body, nullptr, false);
  std::string token;
  if (parsed.is_object() && parsed.contains("token") && parsed["token"].is_object())
    token = parsed["token"].value("token", "");
  if (r.status != 200 || token.empty()) {
    why = "login answered " + std::to_string(r.status) + " " + r.body.substr(0, 200);
    return -1;
  }
  load::Session s(runner.ioc);
  s.ws.emplace(s.strand);
  load::on_strand(s, [&]() -> asio::awaitable<void> {
    s.ok = co_await load::open_session(*s.ws, server.endpoint(), load::hello_frame(token, "flood_load", {}), &s.why);
  });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!s.ok) {
    why = "session: " + s.why;
    return -1;
  }
  load::on_strand(s, [&]() -> asio::awaitable<void> {
    load::drop(*s.ws);
    co_return;
  });
  return ms;
}

struct SignIns {
  std::vector<double> ms;
  int failed = 0;
  std::string why;
};

SignIns sign_ins(load::Server& server, load::Runner& runner, const std::vector<std::string>& users) {
  SignIns out;
  for (const auto& u : users) {
    std::string why;
    const double ms = sign_in(server, runner, u, why);
    if (ms < 0) {
      ++out.failed;
      if (out.why.empty()) out.why = why;
    } else {
      out.ms.push_back(ms);
    }
  }
  return out;
}

void print_sign_ins(const char* what, const SignIns& s) {
  if (s.ms.empty()) {
    std::printf("    %-28s all %d failed: %s\n", what, s.failed, s.why.c_str());
    return;
  }
  std::printf("    %-28s %6zu   p50 %8.1f ms   max %8.1f ms", what, s.ms.size(), load::percentile(s.ms, 0.5),
              *std::max_element(s.ms.begin(), s.ms.end()));
  if (s.failed > 0) std::printf("   %d failed (%s)", s.failed, s.why.c_str());
  std::printf("\n");
}

// Peak RSS of the server while `running` holds, apart while `probing` holds
// (new members signing in). A password hash maps its 19 MiB working area
// for the time it runs, flood or not, so the flood's own peak is the one
// taken outside the sign-ins, and the sign-ins are compared with the quiet
// ones. A sample counts as probing if the flag was set as it began or ended.
struct RssPeak {
  struct Peaks {
    std::uint64_t outside = 0;  // KiB
    std::uint64_t probing = 0;  // KiB, 0 without a sign-in
  };
  std::atomic<bool> running{true};
  std::atomic<bool> probing{false};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> probe_peak{0};
  std::thread t;
  explicit RssPeak(pid_t pid) {
    t = std::thread([this, pid] {
      const auto until = Clock::now() + kMaxRun;
      while (running.load() && Clock::now() < until) {
        const bool before = probing.load();
        const std::uint64_t rss = load::rss_kib(pid);
        auto& into = before || probing.load() ? probe_peak : peak;
        into = std::max<std::uint64_t>(into.load(), rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  Peaks finish() {
    running = false;
    t.join();
    return {peak.load(), probe_peak.load()};
  }
};

// The new members' sign-ins, with the server's peak RSS while they run.
SignIns probed_sign_ins(load::Server& server, load::Runner& runner, const std::vector<std::string>& users,
                        RssPeak& peak) {
  peak.probing = true;
  SignIns out = sign_ins(server, runner, users);
  peak.probing = false;
  return out;
}

// ---- the silent peers: helper processes, one per address ----
int silent_worker(const std::string& from, int count, unsigned short port) {
  load::raise_open_file_limit();
  std::vector<int> fds;
  int refused = 0;
  const auto until = Clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    const int fd = support::loopback_connect(from, port, false);
    if (fd < 0) {
      ++refused;
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu %d\n", fds.size(), refused);
  std::fflush(stdout);
  // Held until the parent closes our standard input (bounded anyway).
  pollfd in{0, POLLIN, 0};
  ::poll(&in, 1, 600'000);
  int ended = 0;
  for (int fd : fds) {
    char c;
    const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++ended;
    ::close(fd);
  }
  std::printf("ended-by-server %d\n", ended);
  return 0;
}

struct Worker {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
};

Worker start_worker(const std::string& self, const std::string& from, int count, unsigned short port,
                    const std::string& cpus) {
  // Close-on-exec: a later helper must not hold this one's stdin open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Worker w;
  w.pid = ::fork();
  if (w.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string n = std::to_string(count), p = std::to_string(port);
    ::execl("/usr/bin/taskset", "taskset", "-c", cpus.c_str(), self.c_str(), "--silent-worker", from.c_str(),
            n.c_str(), p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  w.to_child = in[1];
  w.from_child = ::fdopen(out[0], "r");
  return w;
}

std::string read_line(FILE* f) {
  char buf[256];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool read_options(int argc, char** argv, Options& o) {
  return load::read_flags(argc, argv,
                          {{.name = "--scenario", .text = &o.scenario},
                           {"--connections", &o.connections},
                           {"--silent", &o.silent},
                           {"--secs", &o.secs},
                           {.name = "--server-cpus", .text = &o.server_cpus},
                           {.name = "--client-cpus", .text = &o.client_cpus}}) &&
         (o.scenario == "member" || o.scenario == "silent" || o.scenario == "both");
}

// The flooding member's connections.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, errors{0}, running{0};
  std::mutex mu;
  std::string first_error;
  Clock::time_point until;
};

// A request whose reply is only checked, not parsed: the flood's client
// would otherwise spend more CPU reading the exports than the server spends
// writing them, and the watching member's figures would be the client's.
// The text of the reply when it is an error, empty when it is a result;
// none when the connection ended.
asio::awaitable<std::optional<std::string>> call_unread(load::WsStream& ws, const std::string& id,
                                                        const std::string& method, const json& params) {
  const std::string req = load::request_text(id, method, params);
  auto [ec, n] = co_await ws.async_write(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  // The server writes the envelope's members in this order.
  const std::string result = R"({"v":1,"kind":"res","id":")" + id + R"(","payload":{"result":)";
  for (;;) {
    boost::beast::flat_buffer buffer;
    auto [rec, m] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (rec) co_return std::nullopt;
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    if (text.starts_with(result)) co_return std::string();
    if (text.size() > 64 * 1024) continue;  // an event frame
    const json e = json::parse(text, nullptr, false);
    if (!e.is_object()) continue;
    if (e.value("kind", "") == "ping") {
      const std::string pong = load::pong_text(e);
      co_await ws.async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
    } else if (e.value("kind", "") == "res" && e.value("id", "") == id) {
      co_return text.substr(0, 300);
    }
  }
}

asio::awaitable<void> export_loop(load::Session& c, Flood& st) {
  const json params = {{"operationId", op_id}, {"audience", "org"}};
  for (long i = 0; !st.stop.load() && st.answered.load() < kMaxFloodRequests && Clock::now() < st.until; ++i) {
    const auto r = co_await call_unread(*c.ws, "x" + std::to_string(i), "debrief.export", params);
    if (!r) break;
    st.answered.fetch_add(1);
    if (!r->empty()) {
      st.errors.fetch_add(1);
      std::lock_guard lock(st.mu);
      if (st.first_error.empty()) st.first_error = *r;
    }
  }
  st.running.fetch_sub(1);
}

struct Quiet {
  std::int64_t from, to;
  SignIns signins;
  std::uint64_t rss;
  std::uint64_t signin_peak;  // while its new members signed in
};

struct Bench {
  Options o;
  load::Server& server;
  load::Runner& runner;
  load::Runner& probe;  // the watching member and the new members, apart from the flood's connections
  Watch& watch;
  std::vector<std::string> newcomers;
  std::size_t next_newcomer = 0;

  std::vector<std::string> take_newcomers() {
    std::vector<std::string> out;
    for (int i = 0; i < kSignIns && next_newcomer < newcomers.size(); ++i) out.push_back(newcomers[next_newcomer++]);
    return out;
  }

  Quiet quiet() {
    Quiet q;
    q.from = load::now_ns();
    // As long as the window during, so that both percentiles come from as many answers.
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, o.secs - 4)));
    q.to = load::now_ns();
    RssPeak peak(server.pid());
    q.signins = probed_sign_ins(server, probe, take_newcomers(), peak);
    q.signin_peak = peak.finish().probing;
    q.rss = load::rss_kib(server.pid());
    return q;
  }

  void report(const Quiet& q, std::int64_t from, std::int64_t to, const SignIns& during, RssPeak::Peaks peaks,
              std::uint64_t after) {
    const std::uint64_t peak = peaks.outside;
    std::printf("  another member (one request every %lld ms):\n", static_cast<long long>(kWatchEvery.count()));
    const auto kq = watch.within(q.from, q.to, false), kd = watch.within(from, to, false);
    const auto pq = watch.within(q.from, q.to, true), pd = watch.within(from, to, true);
    print_latency("knowledge.list quiet", kq);
    print_latency("knowledge.list during", kd);
    print_latency("ping quiet", pq);
    print_latency("ping during", pd);
    std::printf("  a new member, sign-in to welcome:\n");
    print_sign_ins("quiet", q.signins);
    print_sign_ins("during", during);
    std::printf("  server RSS: quiet %.1f MB, peak during %.1f MB (%.2fx; outside the new members' sign-ins), "
                "10 s after %.1f MB\n",
                q.rss / 1024.0, peak / 1024.0, q.rss ? static_cast<double>(peak) / q.rss : 0.0, after / 1024.0);
    std::printf("  server RSS while new members signed in (each password hash maps 19 MiB while it runs): "
                "quiet peak %.1f MB, during peak %.1f MB (%.2fx)\n",
                q.signin_peak / 1024.0, peaks.probing / 1024.0,
                q.signin_peak ? static_cast<double>(peaks.probing) / q.signin_peak : 0.0);
    if (!kq.empty() && !kd.empty()) {
      const double p99q = load::percentile(kq, 0.99), p99d = load::percentile(kd, 0.99);
      const double maxd = *std::max_element(kd.begin(), kd.end());
      std::printf("  aims: knowledge.list p99 during %.2f ms <= 4 x quiet %.2f ms: %s; max during %.2f ms <= 250 ms: %s\n",
                  p99d, p99q, p99d <= 4 * p99q ? "yes" : "NO", maxd, maxd <= 250 ? "yes" : "NO");
    }
    if (!pq.empty() && !pd.empty()) {
      const double p99q = load::percentile(pq, 0.99), p99d = load::percentile(pd, 0.99);
      const double maxd = *std::max_element(pd.begin(), pd.end());
      std::printf("  aims: ping p99 during %.2f ms <= 4 x quiet %.2f ms: %s; max during %.2f ms <= 250 ms: %s\n", p99d,
                  p99q, p99d <= 4 * p99q ? "yes" : "NO", maxd, maxd <= 250 ? "yes" : "NO");
    }
    std::printf("  aim: RSS during <= 2 x quiet: %s\n", peak <= 2 * q.rss ? "yes" : "NO");
  }

  // One plain member's many connections asking for the export back to back.
  void member_flood(const load::Account& flooder) {
    std::printf("\nmember flood: one member, %d connections, \"debrief.export\" back to back for %d s\n",
                o.connections, o.secs);
    std::vector<std::unique_ptr<load::Session>> clients;
    {
      // One export first: its size, and a quiet figure taken after the server has made one.
      load::Session one(runner.ioc);
      one.ws.emplace(one.strand);
      json r;
      json params = {{"operationId", op_id}, {"audience", "org"}};
      const auto t0 = Clock::now();
      load::on_strand(one, [&]() -> asio::awaitable<void> {
        one.ok = co_await load::open_session(*one.ws, server.endpoint(),
                                             load::hello_frame(flooder.token, "flood_load", {}), &one.why);
        if (one.ok) r = co_await load::call(*one.ws, "first", "debrief.export", params);
        if (one.ok) load::drop(*one.ws);
      });
      std::printf("  one export alone: %.0f ms, %zu bytes of reply, server RSS after it %.1f MB\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), r.dump().size(),
                  load::rss_kib(server.pid()) / 1024.0);
      if (!r.contains("result")) std::printf("  it failed: %s\n", r.dump().substr(0, 300).c_str());
    }
    const Quiet q = quiet();
    for (int i = 0; i < o.connections; ++i) clients.push_back(std::make_unique<load::Session>(runner.ioc));
    std::vector<load::Account> same(static_cast<std::size_t>(o.connections), flooder);
    if (auto failed = load::connect_all(clients, same, server.endpoint(), "flood_load")) {
      std::printf("  the flooding member could not connect: %s\n", failed->c_str());
      return;
    }
    // What its connections cost before they ask for anything: part of the
    // peak below that no request made.
    std::printf("  server RSS with the %d connections open, before any export: %.1f MB\n", o.connections,
                load::rss_kib(server.pid()) / 1024.0);
    Flood st;
    st.until = Clock::now() + std::chrono::seconds(o.secs) + std::chrono::seconds(60);
    for (auto& c : clients) {
      st.running.fetch_add(1);
      asio::co_spawn(c->strand, export_loop(*c, st), asio::detached);
    }
    RssPeak peak(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood reaches its stride
    const std::int64_t from = load::now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, o.secs - 4)));
    const SignIns during = probed_sign_ins(server, probe, take_newcomers(), peak);
    const std::int64_t to = load::now_ns();
    st.stop = true;
    const auto wait_until = Clock::now() + std::chrono::seconds(120);
    while (st.running.load() > 0 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const RssPeak::Peaks top = peak.finish();
    for (auto& c : clients) load::on_strand(*c, [&]() -> asio::awaitable<void> {
        load::drop(*c->ws);
        co_return;
      });
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::uint64_t after = load::rss_kib(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("  server RSS 20 s after: %.1f MB\n", load::rss_kib(server.pid()) / 1024.0);
    std::printf("  exports answered: %ld (%ld errors%s%s)\n", st.answered.load(), st.errors.load(),
                st.first_error.empty() ? "" : ", first: ", st.first_error.c_str());
    report(q, from, to, during, top, after);
  }

  // Silent connections from three addresses, and the signed-in members' writes.
  void silent_flood(const std::string& self, const load::Account& owner) {
    std::printf("\nsilent flood: %d connections that never send a byte, from 127.0.0.2-4\n", o.silent);
    // Signed in now: a connection idle through the other scenario would have
    // missed its heartbeats.
    load::Session writer(runner.ioc);
    writer.ws.emplace(writer.strand);
    load::on_strand(writer, [&]() -> asio::awaitable<void> {
      writer.ok = co_await load::open_session(*writer.ws, server.endpoint(),
                                              load::hello_frame(owner.token, "flood_load", {}), &writer.why);
    });
    if (!writer.ok) {
      std::printf("  the writing member could not sign in: %s\n", writer.why.c_str());
      return;
    }
    // An operation of its own, so its units are its to create.
    std::string own_op;
    {
      json r;
      json params = {{"name", "Writer's operation"}};
      load::on_strand(writer, [&]() -> asio::awaitable<void> {
        r = co_await load::call(*writer.ws, "op", "ops.operation.create", params);
      });
      if (r.contains("result")) own_op = r["result"].value("id", "");
      if (own_op.empty()) {
        std::printf("  the writing member could not create its operation: %s\n", r.dump().substr(0, 200).c_str());
        return;
      }
    }
    const Quiet q = quiet();
    RssPeak peak(server.pid());
    std::vector<Worker> workers;
    for (int a = 0; a < 3; ++a)
      workers.push_back(start_worker(self, "127.0.0." + std::to_string(2 + a), o.silent / 3 + (a < o.silent % 3),
                                     server.port(), o.client_cpus));
    long held = 0, refused = 0;
    for (auto& w : workers) {
      const std::string line = read_line(w.from_child);
      long h = 0, r = 0;
      if (std::sscanf(line.c_str(), "ready %ld %ld", &h, &r) == 2) {
        held += h;
        refused += r;
      }
    }
    const std::int64_t from = load::now_ns();
    // Writes of a signed-in member while the connections are held.
    int writes = 0, written = 0;
    std::string write_error;
    const auto writes_until = Clock::now() + std::chrono::seconds(std::max(2, o.secs - 4));
    for (int i = 0; i < 1'000 && Clock::now() < writes_until; ++i) {
      json r;
      json params = {{"operationId", own_op}, {"name", "Unit " + std::to_string(i)}};
      load::on_strand(writer, [&]() -> asio::awaitable<void> {
        r = co_await load::call(*writer.ws, "u" + std::to_string(i), "ops.unit.create", params);
      });
      ++writes;
      if (r.contains("result"))
        ++written;
      else if (write_error.empty())
        write_error = r.dump().substr(0, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const SignIns during = probed_sign_ins(server, probe, take_newcomers(), peak);
    const std::int64_t to = load::now_ns();
    long ended = 0;
    for (auto& w : workers) {
      ::close(w.to_child);
      const std::string line = read_line(w.from_child);
      long e = 0;
      if (std::sscanf(line.c_str(), "ended-by-server %ld", &e) == 1) ended += e;
      int st = 0;
      ::waitpid(w.pid, &st, 0);
      std::fclose(w.from_child);
    }
    const RssPeak::Peaks top = peak.finish();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::uint64_t after = load::rss_kib(server.pid());
    std::printf("  connections opened %ld (%ld not made), %ld of them ended by the server by the end\n", held, refused,
                ended);
    std::printf("  signed-in member's writes during: %d of %d succeeded%s%s\n", written, writes,
                write_error.empty() ? "" : "; first failure: ", write_error.c_str());
    report(q, from, to, during, top, after);
    const bool fast = !during.ms.empty() && during.failed == 0 &&
                      *std::max_element(during.ms.begin(), during.ms.end()) <= 1000.0;
    std::printf("  aims: a new member's session within 1 s: %s; every write succeeded: %s\n", fast ? "yes" : "NO",
                written == writes ? "yes" : "NO");
    load::on_strand(writer, [&]() -> asio::awaitable<void> {
      load::drop(*writer.ws);
      co_return;
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--silent-worker")
    return silent_worker(argv[2], std::atoi(argv[3]), static_cast<unsigned short>(std::atoi(argv[4])));
  Options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: flood_load [--scenario member|silent|both] [--connections C] [--silent S] [--secs T] "
                 "[--server-cpus 0-3] [--client-cpus 4-11]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  load::raise_open_file_limit();
  if (!load::pin_self(o.client_cpus)) std::fprintf(stderr, "could not pin the clients to %s\n", o.client_cpus.c_str());
  load::set_server_cpus(o.server_cpus);
  std::printf("server: %s, on CPUs %s; clients on CPUs %s\n%s\n", load::server_label().c_str(),
              o.server_cpus.c_str(), o.client_cpus.c_str(), load::machine_load().c_str());
  std::printf("(the machine is shared with other builds: see the load above)\n");

  load::Server server(true, [](const std::filesystem::path& data) { seed(data); });
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  const auto owner = server.register_member("owner", kPassword);
  const auto flooder = server.register_member("flooder", kPassword);
  const auto watcher = server.register_member("watcher", kPassword);
  if (!owner || !flooder || !watcher) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  // The writer plans operations through a role given on the admin plane.
  {
    const auto made = server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    const std::string role = json::parse(made.body, nullptr, false).value("id", "");
    const auto granted =
        server.admin("PUT", "/admin/members/" + owner->user_id + "/roles", json{{"roleIds", {role}}}.dump());
    if (role.empty() || granted.status != 200) {
      std::fprintf(stderr, "the writer's role could not be given: %s %s\n", made.body.c_str(), granted.body.c_str());
      return 1;
    }
  }
  std::vector<std::string> newcomers;
  for (int i = 0; i < 4 * kSignIns; ++i) {
    newcomers.push_back("newcomer" + std::to_string(i));
    if (!server.register_member(newcomers.back(), kPassword)) {
      std::fprintf(stderr, "registration failed\n");
      return 1;
    }
  }

  load::Runner runner(4);
  // The members whose figures are taken have a thread of their own, so that
  // their answers never wait behind the flooding connections' reads.
  load::Runner probe(1);
  load::Session client(probe.ioc);
  if (!load::sign_in(client, server.endpoint(), watcher->token, "flood_load")) {
    std::fprintf(stderr, "the watching member could not sign in: %s\n", client.why.c_str());
    return 1;
  }
  load::settle(server.pid());

  Watch w;
  asio::co_spawn(client.strand, watch(*client.ws, w), asio::detached);
  Bench bench{o, server, runner, probe, w, newcomers};
  if (o.scenario != "silent") bench.member_flood(*flooder);
  if (o.scenario != "member") {
    // Through taskset, /proc/self/exe would name taskset itself.
    std::error_code ec;
    bench.silent_flood(std::filesystem::read_symlink("/proc/self/exe", ec).string(), *owner);
  }

  w.stop = true;
  const auto wait_until = Clock::now() + std::chrono::seconds(30);
  while (!w.done.load() && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(w.mu);
    if (w.errors > 0) std::printf("\nthe watching member had %ld errors; %s\n", w.errors, w.why.c_str());
    else if (!w.why.empty()) std::printf("\nthe watching member stopped early: %s\n", w.why.c_str());
  }
  load::on_strand(client, [&]() -> asio::awaitable<void> {
    load::drop(*client.ws);
    co_return;
  });
  runner.stop();
  probe.stop();
  return 0;
}
