// Requests beside bursts of password sign-ins: one signed-in client asks
// "hub.state" 100 times a second, first with nothing else going on, then while
// B bursts of N sign-ins are sent at once (each from its own loopback
// address, so the per-address limit never refuses one).
//
//   signin_load [--signins N] [--bursts B] [--quiet-secs S] [--accounts A]
//               (defaults: N 200, B 3, S 5, A 20)
//
// It starts its own server (QV_BENCH_SERVER names another build to compare),
// registers A accounts that the sign-ins use in turn and the watching
// client's account, and prints the watching client's request latency (p50,
// p99, max) without and with the sign-ins, the sign-ins' answers by status
// with their latency, and the server's CPU time. Every loop is bounded in
// count and in time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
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
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how far bursts of password sign-ins slow down another client's requests. main starts a
// server, registers the accounts and signs the watching client in; the watch coroutine then runs
// on that client's strand while the main thread goes through a quiet stretch and after it the
// bursts. Both sides share one Watch: the coroutine adds a sample for each answered request, and
// the main thread notes the start and end of each stretch, so the samples are divided into quiet
// and busy afterwards by the instant they were sent. The end has an order: raise stop, wait for
// done, drop the connection, stop the runner, then print.
constexpr const char* kPassword = "bench password 1";
constexpr auto kRequestEvery = std::chrono::milliseconds(10);  // below the per-connection request rate
// The time limit is reached first: at one request every 10 ms, a million of them would take 10,000
// seconds, far beyond ten minutes.
constexpr long kMaxRequests = 1'000'000;
constexpr auto kMaxRun = std::chrono::minutes(10);
// A share per burst, not a limit on one: main multiplies it by the number of bursts and looks at
// the deadline before starting each. With 3 bursts none begins later than 6 minutes in, but one
// that has begun is joined to its end.
constexpr auto kBurstLimit = std::chrono::minutes(2);
// The pause lies outside the windows of the bursts, so requests sent during it count neither as
// quiet nor as busy.
constexpr auto kBetweenBursts = std::chrono::seconds(2);

struct Options {
  int signins = 200;
  int bursts = 3;
  int quiet_secs = 5;
  int accounts = 20;
};

// The watching client's requests: when each was sent and how long its answer took.
struct Watch {
  struct Sample {
    // Taken from load::now_ns, as are the windows in main; the two are compared directly, so they
    // must keep to the same clock.
    std::int64_t sent_ns = 0;
    double ms = 0;
  };
  std::mutex mu;
  std::vector<Sample> samples;
  long errors = 0;
  std::string why;  // why it stopped early
  // stop goes from main to the coroutine and done comes back. stop is looked at between requests,
  // so one answer may still be awaited after it is raised.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};

  // Latencies of the requests sent within any of `windows` (start and end, ns).
  std::vector<double> within(const std::vector<std::pair<std::int64_t, std::int64_t>>& windows) {
    std::lock_guard lock(mu);
    std::vector<double> out;
    // The instant of sending decides: a request sent just before a burst ends and answered after
    // it still counts as busy, with its full latency. The break keeps a request from being counted
    // twice where windows touch.
    for (const auto& s : samples)
      for (const auto& [from, to] : windows)
        if (s.sent_ns >= from && s.sent_ns <= to) {
          out.push_back(s.ms);
          break;
        }
    return out;
  }
};

// One request is in flight at a time, so a slow server gives fewer samples rather than a queue: an
// answer that takes 500 ms is one sample, not fifty. Both arguments are references and must
// outlive the coroutine.
asio::awaitable<void> watch(load::WsStream& ws, Watch& w) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  const auto until = Clock::now() + kMaxRun;
  auto next = Clock::now();
  for (long i = 0; i < kMaxRequests && !w.stop.load() && Clock::now() < until; ++i) {
    next += kRequestEvery;
    const std::string id = "s" + std::to_string(i);
    const std::string text = load::request_text(id, "hub.state", json::object());
    const std::int64_t sent = load::now_ns();
    // as_tuple hands the error back as a value instead of throwing it, so a broken connection
    // leaves the loop by the break and still reaches the line that sets done.
    auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
      w.why = "write: " + wec.message();
      break;
    }
    json reply;
    // Envelopes that are not the answer to this id are read past, and the time they take is part
    // of the measured latency. A null envelope ends the wait, since no answer can follow it.
    for (;;) {
      reply = co_await load::next_envelope(ws);
      if (reply.is_null() || (reply.value("kind", "") == "res" && reply.value("id", "") == id)) break;
    }
    if (reply.is_null()) {
      w.why = "connection ended";
      break;
    }
    const double ms = static_cast<double>(load::now_ns() - sent) / 1e6;
    {
      std::lock_guard lock(w.mu);
      w.samples.push_back({sent, ms});
      // An answer without a result is counted as an error, yet its latency stays among the
      // samples.
      if (!reply.contains("payload") || !reply["payload"].contains("result")) ++w.errors;
    }
    if (next > Clock::now()) {
      pace.expires_at(next);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // A late answer restarts the schedule instead of leaving missed slots to catch up on. After
      // an answer of 95 ms the next request goes out at once and the one after it at least 10 ms
      // later, not nine in a row.
      next = Clock::now();
    }
  }
  w.done = true;
}

struct SignIns {
  std::map<std::string, int> by_answer;  // "200", "503 serverBusy", ...
  std::vector<double> ms;
  std::vector<double> burst_secs;
};

// Makes the key under which an answer is counted: a 503 whose body has the error serverBusy and
// whose retry-after is 1 becomes "503 serverBusy (retry-after 1)". Answers with different
// retry-after values therefore get rows of their own.
std::string answer_name(const support::HttpReply& r) {
  std::string name = std::to_string(r.status);
  // With exceptions turned off, a body that is not JSON yields a discarded value, which is no
  // object, so the name falls back to the status.
  const json body = json::parse(r.body, nullptr, false);
  if (r.status != 200 && body.is_object() && body.contains("error") && body["error"].is_string())
    name += " " + body["error"].get<std::string>();
  if (!r.header("retry-after").empty()) name += " (retry-after " + r.header("retry-after") + ")";
  return name;
}

// N sign-ins released at once, one thread and one loopback address each.
void burst(const load::Server& server, const std::vector<std::string>& names, int n, SignIns& out) {
  std::vector<std::string> from;
  for (int i = 0; i < n; ++i) from.push_back(support::fresh_loopback_address());
  std::mutex mu;
  // One more than the threads, because the caller arrives too: nobody is released before every
  // thread has built its body.
  std::latch ready(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // Accounts are shared when there are fewer than sign-ins: 200 sign-ins over 20 names use
      // each name ten times. names must not be empty if n is above zero.
      const std::string& user = names[static_cast<std::size_t>(i) % names.size()];
      const json body = {{"credentials", {{"username", user}, {"password", kPassword}}},
                         {"device", {{"name", "bench"}, {"platform", "linux"}}}};
      ready.arrive_and_wait();
      const auto t0 = Clock::now();
      std::string name;
      // An exception that left the thread's function would end the whole process; here it becomes
      // one more kind of answer in the count.
      try {
        const support::HttpRequest request{"POST", "/auth/login", body.dump(),
                                           {{"Content-Type", "application/json"}}, from[static_cast<std::size_t>(i)]};
        name = answer_name(support::http("127.0.0.1", server.port(), request));
      } catch (const std::exception& e) {
        name = std::string("failed: ") + e.what();
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // Locked after the latency is taken, so waiting for the other threads' bookkeeping is not
      // measured.
      std::lock_guard lock(mu);
      ++out.by_answer[name];
      out.ms.push_back(ms);
    });
  const auto t0 = Clock::now();
  ready.arrive_and_wait();
  // The threads hold references to locals of this function, so all must be joined before it
  // returns; after that, out can be read without the lock.
  for (auto& t : threads) t.join();
  out.burst_secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
}

void print_latency(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("  %-34s no requests\n", what);
    return;
  }
  std::printf("  %-34s %6zu requests   p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", what, ms.size(),
              load::percentile(ms, 0.50), load::percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

bool read_options(int argc, char** argv, Options& o) {
  return load::read_flags(argc, argv,
                          {{"--signins", &o.signins},
                           {"--bursts", &o.bursts},
                           {"--quiet-secs", &o.quiet_secs},
                           {"--accounts", &o.accounts}});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: signin_load [--signins N] [--bursts B] [--quiet-secs S] [--accounts A]\n");
    return 2;
  }
  load::raise_open_file_limit();
  std::printf("server: %s\n%s\n", load::server_label().c_str(), load::machine_load().c_str());

  load::Server server;
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (int i = 0; i < o.accounts; ++i) {
    names.push_back("signer" + std::to_string(i));
    if (auto a = server.register_member(names.back(), kPassword); !a) {
      std::fprintf(stderr, "registration failed: %s\n", a.error().c_str());
      return 1;
    }
  }
  const auto watcher = server.register_member("watcher", kPassword);
  if (!watcher) {
    std::fprintf(stderr, "registration failed: %s\n", watcher.error().c_str());
    return 1;
  }

  load::Runner runner(1);
  load::Session client(runner.ioc);
  if (!load::sign_in(client, server.endpoint(), watcher->token, "signin_load")) {
    std::fprintf(stderr, "the watching client could not sign in: %s\n", client.why.c_str());
    return 1;
  }
  load::settle(server.pid());

  Watch w;
  asio::co_spawn(client.strand, watch(*client.ws, w), asio::detached);
  // Read after the registrations and the client's sign-in, which are thus in neither of the CPU
  // figures.
  const double cpu0 = load::cpu_seconds(server.pid());

  const std::int64_t quiet_from = load::now_ns();
  std::this_thread::sleep_for(std::chrono::seconds(o.quiet_secs));
  const std::int64_t quiet_to = load::now_ns();
  const double cpu1 = load::cpu_seconds(server.pid());

  SignIns signins;
  std::vector<std::pair<std::int64_t, std::int64_t>> busy;
  const auto bursts_until = Clock::now() + kBurstLimit * o.bursts;
  // Once the watching client has ended, further bursts would have no requests beside them to
  // measure, so done ends the loop too.
  for (int b = 0; b < o.bursts && Clock::now() < bursts_until && !w.done.load(); ++b) {
    const std::int64_t from = load::now_ns();
    burst(server, names, o.signins, signins);
    busy.emplace_back(from, load::now_ns());
    std::this_thread::sleep_for(kBetweenBursts);
  }
  // The second CPU figure also covers the pause after each burst: with 3 bursts, at least 6
  // seconds of it.
  const double cpu2 = load::cpu_seconds(server.pid());

  w.stop = true;
  // The coroutine may still be waiting for an answer, so the wait for done is itself bounded.
  const auto wait_until = Clock::now() + std::chrono::seconds(30);
  while (!w.done.load() && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  load::drop(*client.ws);
  runner.stop();

  std::printf("\n\"hub.state\" from one signed-in client, one every %lld ms:\n",
              static_cast<long long>(kRequestEvery.count()));
  print_latency("without sign-ins", w.within({{quiet_from, quiet_to}}));
  const std::string during = "during " + std::to_string(busy.size()) + " bursts of " + std::to_string(o.signins);
  print_latency(during.c_str(), w.within(busy));
  {
    std::lock_guard lock(w.mu);
    if (w.errors > 0) std::printf("  %ld answered with an error\n", w.errors);
    if (!w.why.empty()) std::printf("  the client stopped early: %s\n", w.why.c_str());
  }

  std::printf("\nsign-ins (%d accounts in turn):\n", o.accounts);
  for (const auto& [name, count] : signins.by_answer) std::printf("  %-40s %6d\n", name.c_str(), count);
  if (!signins.ms.empty())
    std::printf("  latency p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", load::percentile(signins.ms, 0.50),
                load::percentile(signins.ms, 0.99), *std::max_element(signins.ms.begin(), signins.ms.end()));
  for (std::size_t b = 0; b < signins.burst_secs.size(); ++b)
    std::printf("  burst %zu answered in %.2f s\n", b + 1, signins.burst_secs[b]);
  std::printf("\nserver CPU: %.2f s while quiet, %.2f s during the bursts\n", cpu1 - cpu0, cpu2 - cpu1);
  return 0;
}
