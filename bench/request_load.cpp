// What one request costs the server: signed-in clients each send requests
// one at a time (the next once the answer came) at R per second, for S
// seconds, and the bench prints the server's CPU per request (its idle CPU
// over the same time taken off; for writes others read, until they have
// taken in every frame) and the round trips' p50, p99 and max.
//
//   request_load [--clients C] [--rate R] [--seconds S] [--members M]
//                [--server-cpus LIST] [--client-cpus LIST] [--compare]
//                [--writers LIST] [SCENARIO ...]
//                (defaults: C 8, R 100, S 10, M 100; ping, send, send-M,
//                 unit-50, operation-50, move)
//
// Scenarios:
//   ping         the "ping" method, from C clients
//   send         "message.send" from one member, alone on the server
//   send-M       "message.send" from one member while M other members read
//   unit-M       "castrel.tactical.createUnit" on one board, M members watching
//   operation-M  "ops.operation.create", M members watching
//   move         "castrel.tactical.moveNode" from 3 members, each moving a
//                unit of its own on one board (R per second each)
//
// Writers scenarios (--writers LIST, default 1,4,16,64): W signed-in members
// each write as fast as their request limit allows (R per second, one at a
// time), and for each W the bench prints the writes acknowledged per second
// of all writers, the answers' p50, p99 and max, the server's CPU per write,
// and durable_floor's rate and p50 at the same W and rate, run right after:
//   writers-send     "message.send", each writer in a channel of its own
//   writers-send-M   "message.send", all writers in one channel, M readers
//   writers-part     "ops.participation.set", every writer answering one
//                    operation (its own participation, a keyed press each)
//   writers-move     "castrel.tactical.moveNode", every writer moving a unit
//                    of its own on one board
//   writers-ack      "knowledge.ack", every writer acknowledging one published
//                    document (its own acknowledgement row)
//   writers-avail    "schedule.availability.set", each writer adding an
//                    availability window of its own
//   writers-mark     "training.step.mark", every writer enrolled in one track
//                    marking its own step
//   writers-override "preflight.override.set", every writer overriding a
//                    finding of its own on one operation
//   writers-annotate "debrief.annotation.set", every writer adding a note of
//                    its own to one operation's debrief
//   writers-signin   password sign-ins over HTTP (each from a fresh loopback
//                    address), every writer signing its own account in: the
//                    session each one writes follows a password hash
//
// --compare runs "ping" a second time against the bench's bare server
// (ceiling_server, which answers every request at once, as lean as Beast
// allows): the floor of one request and its answer on this machine.
//
// A connection may make 128 requests a second, so R stays below that. Each
// scenario gets a fresh server (the binary built beside the bench) with an
// admin port; its first member is made owner and creates the channel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_common.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int clients = 8;
  double rate = 100;
  double seconds = 10;
  int members = 100;
  std::string server_cpus;
  std::string client_cpus;
  bool compare = false;
  std::vector<int> writers{1, 4, 16, 64};
  std::vector<std::string> scenarios;
};

struct Client {
  explicit Client(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  asio::strand<asio::io_context::executor_type> strand;
  std::optional<load::FrameStream> ws;
  bool ok = false;
  std::string why;
  std::vector<double> rtts_us;
  int failed = 0;
};

// (The params are made by the caller: g++ 12 cannot build a braced JSON
// value inside a coroutine.)
asio::awaitable<void> create(Client& c, std::string method, json params, json& created) {
  created = co_await load::call(*c.ws, std::string("create"), std::move(method), std::move(params));
}

// Requests at `rate` until `until`, each sent once the one before was
// answered; the params' member `vary` (when named) is new in each: "x"
// counts up, any other is a new name.
asio::awaitable<void> drive(Client& c, std::string method, json params, std::string vary, double rate,
                            Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (int i = 0; Clock::now() < until; ++i) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next += gap;
    const std::string id = "q" + std::to_string(i);
    if (vary == "x")
      params["x"] = i;
    else if (vary == "press") {
      // A keyed press on the revision the last answer gave.
      params["idempotencyKey"] = "press-" + id;
      params["location"] = "load " + id;
    } else if (!vary.empty())
      params[vary] = "load " + id;
    const auto t0 = Clock::now();
    const json answer = co_await load::call(*c.ws, id, method, params);
    if (answer.is_null()) co_return;  // the connection ended
    if (!answer.contains("result")) {
      if (++c.failed == 1) std::fprintf(stderr, "%s answered: %s\n", method.c_str(), answer.dump().c_str());
      continue;
    }
    c.rtts_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (vary == "press") params["expectedRevision"] = answer["result"].value("revision", 0);
  }
}

// A member that only reads (and answers the server's pings) until `stop`.
// It parses no frame but a ping: 200 readers parsing every message took
// both client CPUs before the server was busy, and the figures were the
// client's.
asio::awaitable<void> read_along(Client& c, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const bool more = co_await load::skim_message(*c.ws);
    if (!more) break;
  }
}

asio::awaitable<void> drop_on_strand(Client& c) {
  load::drop(*c.ws);
  co_return;
}

// What the senders' run measured.
struct Measured {
  std::vector<double> rtts_us;
  int failed = 0;
  double write_secs = 0;  // until the last sender stopped
  double secs = 0;        // until the readers took in what came (= write_secs without readers)
  double cpu = 0;         // the server's CPU seconds over `secs`
  double idle_rate = 0;   // its CPU share with the connections open and nothing asked
};

// Clients [0, senders) drive `method` for the options' seconds while the
// rest read along (until `stop`); the server's CPU is taken over the run and,
// before it, idle over `idle_secs`.
Measured measure(const load::Server& server, std::vector<std::unique_ptr<Client>>& clients, int senders,
                 const std::string& method, const std::vector<json>& params, const std::string& vary, const Options& o,
                 double idle_secs, std::atomic<bool>& stop) {
  const int members = static_cast<int>(clients.size());
  for (int i = senders; i < members; ++i)
    asio::co_spawn(clients[static_cast<std::size_t>(i)]->strand, read_along(*clients[static_cast<std::size_t>(i)], stop),
                   asio::detached);

  // The server's own CPU with these connections open and nothing asked.
  load::settle(server.pid());
  Measured m;
  const double idle_before = load::cpu_seconds(server.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
  m.idle_rate = (load::cpu_seconds(server.pid()) - idle_before) / idle_secs;

  const auto t0 = Clock::now();
  const double cpu_before = load::cpu_seconds(server.pid());
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<int> done{0};
  for (int i = 0; i < senders; ++i) {
    Client& c = *clients[static_cast<std::size_t>(i)];
    asio::co_spawn(c.strand,
                   [&c, &done, method, p = params[static_cast<std::size_t>(i)], vary, rate = o.rate,
                    until]() -> asio::awaitable<void> {
                     co_await drive(c, method, p, vary, rate, until);
                     done.fetch_add(1);
                   },
                   asio::detached);
  }
  while (done.load() < senders) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.write_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // What the readers still have to take in is part of the sends' cost.
  if (members > senders) load::settle(server.pid());
  m.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = load::cpu_seconds(server.pid()) - cpu_before;
  stop.store(true);
  for (int i = 0; i < senders; ++i) {
    auto& c = *clients[static_cast<std::size_t>(i)];
    m.rtts_us.insert(m.rtts_us.end(), c.rtts_us.begin(), c.rtts_us.end());
    m.failed += c.failed;
  }
  return m;
}

void run_scenario(const std::string& scenario, const Options& o, bool ceiling) {
  // "<kind>" or "<kind>-<readers>".
  const auto dash = scenario.find('-');
  const std::string kind = scenario.substr(0, dash);
  const int readers = dash == std::string::npos ? 0 : std::atoi(scenario.c_str() + dash + 1);
  if ((kind != "ping" && kind != "send" && kind != "unit" && kind != "operation" && kind != "move") ||
      (dash != std::string::npos && readers < 1) || ((kind == "ping" || kind == "move") && readers > 0)) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return;
  }

  load::Server server(/*with_admin=*/true, {}, ceiling ? QV_CEILING_BIN : "");
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return;
  }
  // A write goes to every signed-in member: the writes come from one.
  const int senders = kind == "ping" ? o.clients : kind == "move" ? 3 : 1;
  const int members = senders + readers;
  const auto accounts = load::register_all(server, members, "rq", "request load password");
  if (static_cast<int>(accounts.size()) != members) {
    std::fprintf(stderr, "%s: only %zu of %d members registered\n", scenario.c_str(), accounts.size(), members);
    return;
  }
  for (int i = 0; i < senders; ++i) {
    const auto granted = server.admin("PUT", "/admin/members/" + accounts[static_cast<std::size_t>(i)].user_id + "/roles",
                                      R"({"roleIds":["role_owner","role_member"]})");
    if (granted.status != 200) {
      std::fprintf(stderr, "owner role not granted: %d %s\n", granted.status, granted.body.c_str());
      return;
    }
  }

  load::Runner runner(2);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < members; ++i) clients.push_back(std::make_unique<Client>(runner.ioc));
  if (auto why = load::connect_all(clients, accounts, server.endpoint(), "request_load")) {
    std::fprintf(stderr, "%s: sign-in failed: %s\n", scenario.c_str(), why->c_str());
    return;
  }

  std::vector<json> params(static_cast<std::size_t>(senders), json(nullptr));
  std::string method = "ping";
  std::string vary;
  if (kind != "ping") {
    Client& c = *clients[0];
    json created;
    if (kind == "send") {
      method = "message.send";
      load::on_strand(c, [&] { return create(c, "channel.create", json{{"name", "load"}}, created); });
      if (created.contains("result")) params[0] = {{"channelId", created["result"]["id"]}, {"body", std::string(100, 'x')}};
    } else if (kind == "unit") {
      method = "castrel.tactical.createUnit";
      vary = "callsign";
      load::on_strand(c, [&] { return create(c, "castrel.tactical.createBoard", json{{"name", "load"}}, created); });
      if (created.contains("result")) params[0] = {{"boardId", created["result"]["id"]}, {"x", 1}, {"y", 2}};
    } else if (kind == "move") {
      method = "castrel.tactical.moveNode";
      vary = "x";
      load::on_strand(c, [&] { return create(c, "castrel.tactical.createBoard", json{{"name", "load"}}, created); });
      const json board = created.contains("result") ? created["result"]["id"] : json();
      for (int i = 0; i < senders && created.contains("result"); ++i) {
        Client& mover = *clients[static_cast<std::size_t>(i)];
        const json unit{{"boardId", board}, {"callsign", "m" + std::to_string(i)}, {"x", 0}, {"y", i}};
        load::on_strand(mover, [&] { return create(mover, "castrel.tactical.createUnit", unit, created); });
        const json* id = created.contains("result") ? &created["result"]["op"]["unit"]["id"] : nullptr;
        if (id == nullptr || !id->is_string()) {
          created = json::object();  // refused: reported below
          break;
        }
        params[static_cast<std::size_t>(i)] = {{"boardId", board}, {"id", *id}, {"x", 0}, {"y", i}};
      }
    } else {
      method = "ops.operation.create";
      vary = "name";
      created = {{"result", nullptr}};
      params[0] = json::object();
    }
    if (!created.contains("result")) {
      std::fprintf(stderr, "%s: setting up failed: %s\n", scenario.c_str(), created.dump().c_str());
      return;
    }
  }

  std::atomic<bool> stop{false};
  const Measured m = measure(server, clients, senders, method, params, vary, o, 3, stop);
  const std::vector<double>& rtts = m.rtts_us;
  const int failed = m.failed;
  const double secs = m.secs, cpu = m.cpu, idle_rate = m.idle_rate;

  const double answered = static_cast<double>(rtts.size());
  const double per_request_us = answered > 0 ? (cpu - idle_rate * secs) / answered * 1e6 : 0;
  std::printf("%-13s %8.0f %7d %9.1f %9.0f %9.0f %9.0f %10.1f   %s\n",
              (ceiling ? scenario + "@ceiling" : scenario).c_str(), answered, failed,
              per_request_us, load::percentile(rtts, 0.5), load::percentile(rtts, 0.99),
              rtts.empty() ? 0.0 : *std::max_element(rtts.begin(), rtts.end()), idle_rate * 100,
              load::machine_load(200).c_str());
  // A stream is touched only on its own strand, where its reader may wait.
  for (auto& c : clients)
    if (c->ws) load::on_strand(*c, [&c]() { return drop_on_strand(*c); });
  runner.stop();
}

// durable_floor at W writers and `rate` each on the server's CPUs: its
// writes per second and p50 (us); negative when it did not run.
std::pair<double, double> durable_floor(int writers, double rate, double seconds, const std::string& cpus) {
  std::string cmd = std::string(QV_FLOOR_BIN) + " --writers " + std::to_string(writers) + " --rate " +
                    std::to_string(rate) + " --seconds " + std::to_string(std::max(1, static_cast<int>(seconds)));
  if (!cpus.empty()) cmd += " --cpus " + cpus;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return {-1, -1};
  double per_sec = -1, p50 = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (const char* at = std::strstr(line, " writes ("); at != nullptr) per_sec = std::atof(at + 9);
    if (const char* at = std::strstr(line, "latency p50 "); at != nullptr) p50 = std::atof(at + 12);
  }
  ::pclose(out);
  return {per_sec, p50};
}

struct WritersRow {
  double per_sec = 0;
  double p50_us = 0;
  double floor_per_sec = 0;
};

WritersRow report_writers(const std::string& scenario, int writers, const Measured& m, const Options& o);

// The created thing's id, or empty when the call was refused (`why` says how).
std::string created_id(Client& c, const std::string& method, const json& params, std::string& why) {
  json created;
  load::on_strand(c, [&] { return create(c, method, params, created); });
  const json* id = created.contains("result") ? &created["result"]["id"] : nullptr;
  if (id != nullptr && id->is_string()) return id->get<std::string>();
  why = method + " answered " + created.dump();
  return {};
}

// Every client asks `method` once; the first refusal.
std::string each_asks(std::vector<std::unique_ptr<Client>>& clients, const std::string& method, const json& params) {
  for (auto& c : clients) {
    json answer;
    load::on_strand(*c, [&] { return create(*c, method, params, answer); });
    if (!answer.contains("result")) return method + " answered " + answer.dump();
  }
  return {};
}

// A member write of a store beyond chat, operations and tactical: its method,
// the param made new in each request, and the setting up that fills each
// writer's params (an error text when it failed).
struct WriterKind {
  std::string_view name;
  const char* method;
  const char* vary;
  std::string (*prepare)(std::vector<std::unique_ptr<Client>>& clients, std::vector<json>& params);
};

const WriterKind kWriterKinds[] = {
    {"ack", "knowledge.ack", "",
     [](std::vector<std::unique_ptr<Client>>& clients, std::vector<json>& params) {
       std::string why;
       const json doc{{"title", "load"},  {"kind", "briefing"}, {"summary", "read this"},
                      {"body", "read it"}, {"requiresAck", true}, {"visibility", "org"}};
       const std::string id = created_id(*clients[0], "knowledge.set", doc, why);
       if (id.empty()) return why;
       const json publish{{"id", id}, {"status", "published"}};
       if (created_id(*clients[0], "knowledge.setStatus", publish, why).empty()) return why;
       for (auto& p : params) p = {{"id", id}};
       return std::string();
     }},
    {"avail", "schedule.availability.set", "note",
     [](std::vector<std::unique_ptr<Client>>&, std::vector<json>& params) {
       for (auto& p : params)
         p = {{"kind", "window"}, {"weekday", 3},      {"startMinute", 1140},
              {"endMinute", 1320}, {"tz", "Europe/Berlin"}, {"privacy", "org"}};
       return std::string();
     }},
    {"mark", "training.step.mark", "evidence",
     [](std::vector<std::unique_ptr<Client>>& clients, std::vector<json>& params) {
       std::string why;
       const json steps = json::array(
           {{{"id", "s1"}, {"title", "drill"}, {"kind", "checklist"}, {"description", ""},
             {"evidenceRequired", false}}});
       const std::string id = created_id(*clients[0], "training.track.set", {{"name", "load"}, {"steps", steps}}, why);
       if (id.empty()) return why;
       if (auto refused = each_asks(clients, "training.enroll", {{"trackId", id}}); !refused.empty()) return refused;
       for (auto& p : params) p = {{"trackId", id}, {"stepId", "s1"}};
       return std::string();
     }},
    {"override", "preflight.override.set", "reason",
     [](std::vector<std::unique_ptr<Client>>& clients, std::vector<json>& params) {
       std::string why;
       const std::string id = created_id(*clients[0], "ops.operation.create", {{"name", "load"}}, why);
       if (id.empty()) return why;
       for (std::size_t i = 0; i < params.size(); ++i)
         params[i] = {{"operationId", id}, {"findingId", "finding-" + std::to_string(i)}};
       return std::string();
     }},
    {"annotate", "debrief.annotation.set", "body",
     [](std::vector<std::unique_ptr<Client>>& clients, std::vector<json>& params) {
       std::string why;
       const std::string id = created_id(*clients[0], "ops.operation.create", {{"name", "load"}}, why);
       if (id.empty()) return why;
       for (auto& p : params) p = {{"operationId", id}, {"kind", "note"}, {"title", "seen"}, {"visibility", "org"}};
       return std::string();
     }},
    {"signin", "", "", nullptr},
};

const WriterKind* writer_kind(std::string_view name) {
  for (const auto& k : kWriterKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// W threads each sign their own account in with its password as fast as the
// rate allows, one at a time, each from a fresh loopback address (the
// per-address limit never refuses one).
std::optional<Measured> measure_signins(load::Server& server, int writers, const Options& o) {
  const std::string password = "request load password";
  std::vector<std::string> names;
  for (int i = 0; i < writers; ++i) {
    names.push_back("signin" + std::to_string(i));
    if (auto made = server.register_member(names.back(), password); !made) {
      std::fprintf(stderr, "writers-signin: registering failed: %s\n", made.error().c_str());
      return std::nullopt;
    }
  }
  load::settle(server.pid());
  Measured m;
  const double idle_before = load::cpu_seconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  m.idle_rate = (load::cpu_seconds(server.pid()) - idle_before) / 2;

  const auto t0 = Clock::now();
  const double cpu_before = load::cpu_seconds(server.pid());
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  std::vector<std::vector<double>> rtts(static_cast<std::size_t>(writers));
  std::vector<int> failed(static_cast<std::size_t>(writers), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      const json body = {{"credentials", {{"username", names[static_cast<std::size_t>(i)]}, {"password", password}}},
                         {"device", {{"name", "bench"}, {"platform", "linux"}}}};
      auto next = Clock::now();
      while (Clock::now() < until) {
        std::this_thread::sleep_until(next);
        next += gap;
        const auto sent = Clock::now();
        int status = 0;
        try {
          status = support::http("127.0.0.1", server.port(),
                                 {"POST", "/auth/login", body.dump(), {{"Content-Type", "application/json"}},
                                  support::fresh_loopback_address()})
                       .status;
        } catch (const std::exception&) {
        }
        if (status != 200) {
          if (++failed[static_cast<std::size_t>(i)] == 1) std::fprintf(stderr, "sign-in answered %d\n", status);
          continue;
        }
        rtts[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  for (auto& t : threads) t.join();
  m.write_secs = m.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = load::cpu_seconds(server.pid()) - cpu_before;
  for (int i = 0; i < writers; ++i) {
    m.rtts_us.insert(m.rtts_us.end(), rtts[static_cast<std::size_t>(i)].begin(), rtts[static_cast<std::size_t>(i)].end());
    m.failed += failed[static_cast<std::size_t>(i)];
  }
  return m;
}

// One writers scenario at W writers: its printed row.
std::optional<WritersRow> run_writers(const std::string& scenario, int writers, const Options& o) {
  const std::string kind = scenario.substr(std::strlen("writers-"));
  const bool part = kind == "part";
  const bool move = kind == "move";
  const auto dash = kind.find('-');
  const int readers = kind.starts_with("send-") ? std::atoi(kind.c_str() + dash + 1) : 0;
  const WriterKind* other = writer_kind(kind);
  if (!part && !move && kind != "send" && readers < 1 && other == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return std::nullopt;
  }
  load::Server server(/*with_admin=*/true);
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return std::nullopt;
  }
  if (kind == "signin") {
    const auto m = measure_signins(server, writers, o);
    if (!m) return std::nullopt;
    return report_writers(scenario, writers, *m, o);
  }
  const int members = writers + readers;
  const auto accounts = load::register_all(server, members, "wr", "request load password");
  if (static_cast<int>(accounts.size()) != members) {
    std::fprintf(stderr, "%s: only %zu of %d members registered\n", scenario.c_str(), accounts.size(), members);
    return std::nullopt;
  }
  for (int i = 0; i < writers; ++i) {
    const auto granted = server.admin("PUT", "/admin/members/" + accounts[static_cast<std::size_t>(i)].user_id + "/roles",
                                      R"({"roleIds":["role_owner","role_member"]})");
    if (granted.status != 200) {
      std::fprintf(stderr, "owner role not granted: %d %s\n", granted.status, granted.body.c_str());
      return std::nullopt;
    }
  }
  load::Runner runner(2);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < members; ++i) clients.push_back(std::make_unique<Client>(runner.ioc));
  if (auto why = load::connect_all(clients, accounts, server.endpoint(), "request_load")) {
    std::fprintf(stderr, "%s: sign-in failed: %s\n", scenario.c_str(), why->c_str());
    return std::nullopt;
  }

  std::vector<json> params(static_cast<std::size_t>(writers));
  const std::string method = other != nullptr ? other->method
                             : part          ? "ops.participation.set"
                             : move          ? "castrel.tactical.moveNode"
                                             : "message.send";
  json created;
  Client& first = *clients[0];
  if (other != nullptr) {
    if (auto why = other->prepare(clients, params); !why.empty()) {
      std::fprintf(stderr, "%s: setting up failed: %s\n", scenario.c_str(), why.c_str());
      return std::nullopt;
    }
  } else if (move) {
    load::on_strand(first, [&] { return create(first, "castrel.tactical.createBoard", json{{"name", "load"}}, created); });
    const json board = created.contains("result") ? created["result"]["id"] : json();
    for (int i = 0; i < writers && !board.is_null(); ++i) {
      Client& mover = *clients[static_cast<std::size_t>(i)];
      const json unit{{"boardId", board}, {"callsign", "m" + std::to_string(i)}, {"x", 0}, {"y", i}};
      load::on_strand(mover, [&] { return create(mover, "castrel.tactical.createUnit", unit, created); });
      const json* id = created.contains("result") ? &created["result"]["op"]["unit"]["id"] : nullptr;
      if (id == nullptr || !id->is_string()) {
        std::fprintf(stderr, "%s: setting up failed: %s\n", scenario.c_str(), created.dump().c_str());
        return std::nullopt;
      }
      params[static_cast<std::size_t>(i)] = {{"boardId", board}, {"id", *id}, {"x", 0}, {"y", i}};
    }
  } else if (part) {
    load::on_strand(first, [&] { return create(first, "ops.operation.create", json{{"name", "load"}}, created); });
    if (!created.contains("result")) {
      std::fprintf(stderr, "%s: setting up failed: %s\n", scenario.c_str(), created.dump().c_str());
      return std::nullopt;
    }
    for (auto& p : params) p = {{"operationId", created["result"]["id"]}, {"expectedRevision", 0}};
  } else {
    for (int i = 0; i < writers; ++i) {
      // Each its own channel, or all in the first one's.
      Client& c = *clients[static_cast<std::size_t>(readers > 0 ? 0 : i)];
      if (readers == 0 || i == 0) {
        const json name{{"name", "load " + std::to_string(i)}};
        load::on_strand(c, [&] { return create(c, "channel.create", name, created); });
        if (!created.contains("result")) {
          std::fprintf(stderr, "%s: setting up failed: %s\n", scenario.c_str(), created.dump().c_str());
          return std::nullopt;
        }
      }
      params[static_cast<std::size_t>(i)] = {{"channelId", created["result"]["id"]}, {"body", std::string(100, 'x')}};
    }
  }

  std::atomic<bool> stop{false};
  const std::string vary = other != nullptr ? other->vary : part ? "press" : move ? "x" : "";
  const Measured m = measure(server, clients, writers, method, params, vary, o, 2, stop);
  for (auto& c : clients)
    if (c->ws) load::on_strand(*c, [&c]() { return drop_on_strand(*c); });
  runner.stop();
  return report_writers(scenario, writers, m, o);
}

// The printed row of one writers run, with durable_floor at the same W run
// right after it.
WritersRow report_writers(const std::string& scenario, int writers, const Measured& m, const Options& o) {
  const std::vector<double>& rtts = m.rtts_us;
  WritersRow row;
  const double answered = static_cast<double>(rtts.size());
  row.per_sec = answered / m.write_secs;
  row.p50_us = load::percentile(rtts, 0.5);
  const double per_write_us = answered > 0 ? (m.cpu - m.idle_rate * m.secs) / answered * 1e6 : 0;
  const auto [floor_rate, floor_p50] = durable_floor(writers, o.rate, o.seconds, o.server_cpus);
  row.floor_per_sec = floor_rate;
  std::printf("%-16s %4d %9.0f %7d %9.2f %9.2f %9.2f %10.1f %9.0f %9.2f   %s\n", scenario.c_str(), writers,
              row.per_sec, m.failed, row.p50_us / 1000, load::percentile(rtts, 0.99) / 1000,
              rtts.empty() ? 0.0 : *std::max_element(rtts.begin(), rtts.end()) / 1000, per_write_us, floor_rate,
              floor_p50 / 1000, load::machine_load(200).c_str());
  return row;
}

void run_writers_scenario(const std::string& scenario, const Options& o) {
  std::printf("%-16s %4s %9s %7s %9s %9s %9s %10s %9s %9s   %s\n", "scenario", "W", "acked/s", "failed", "p50 ms",
              "p99 ms", "max ms", "cpu us/wr", "floor/s", "floor p50", "machine");
  std::optional<WritersRow> one;
  for (int w : o.writers) {
    auto row = run_writers(scenario, w, o);
    if (!row) continue;
    if (w == 1) one = row;
    if (one && w > 1 && one->per_sec > 0 && one->p50_us > 0 && row->floor_per_sec > 0)
      std::printf("%-16s %4d   %.1fx the 1-writer rate, %.2fx durable_floor's rate, p50 %.1fx the 1-writer p50\n",
                  "", w, row->per_sec / one->per_sec, row->per_sec / row->floor_per_sec, row->p50_us / one->p50_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--clients" && has_value)
      o.clients = std::atoi(argv[++i]);
    else if (a == "--rate" && has_value)
      o.rate = std::atof(argv[++i]);
    else if (a == "--seconds" && has_value)
      o.seconds = std::atof(argv[++i]);
    else if (a == "--members" && has_value)
      o.members = std::atoi(argv[++i]);
    else if (a == "--server-cpus" && has_value)
      o.server_cpus = argv[++i];
    else if (a == "--client-cpus" && has_value)
      o.client_cpus = argv[++i];
    else if (a == "--compare")
      o.compare = true;
    else if (a == "--writers" && has_value)
      o.writers = load::parse_list(argv[++i]);
    else if (!a.starts_with("--"))
      o.scenarios.push_back(a);
    else {
      std::fprintf(stderr,
                   "usage: request_load [--clients C] [--rate R] [--seconds S] [--members M] [--server-cpus LIST] "
                   "[--client-cpus LIST] [--compare] [--writers LIST] [ping | send | send-M | unit-M | "
                   "operation-M | move | writers-send | writers-send-M | writers-part | writers-move | "
                   "writers-ack | writers-avail | writers-mark | writers-override | writers-annotate | "
                   "writers-signin ...]\n");
      return 2;
    }
  }
  if (o.clients < 1 || o.rate <= 0 || o.rate > 128 || o.seconds <= 0 || o.seconds > 600 || o.members < 1) {
    std::fprintf(stderr, "request_load: clients ≥ 1, 0 < rate ≤ 128, 0 < seconds ≤ 600, members ≥ 1\n");
    return 2;
  }
  if (o.scenarios.empty())
    o.scenarios = {"ping", "send", "send-" + std::to_string(o.members), "unit-50", "operation-50", "move"};
  if (!o.client_cpus.empty() && !load::pin_self(o.client_cpus)) {
    std::fprintf(stderr, "cannot pin to CPUs %s\n", o.client_cpus.c_str());
    return 2;
  }
  load::set_server_cpus(o.server_cpus);
  load::raise_open_file_limit();
  bool header = false;
  for (const auto& s : o.scenarios) {
    if (s.starts_with("writers-")) {
      run_writers_scenario(s, o);
      header = false;
      continue;
    }
    if (!header)
      std::printf("%-13s %8s %7s %9s %9s %9s %9s %10s   %s\n", "scenario", "answered", "failed", "cpu us/req",
                  "p50 us", "p99 us", "max us", "idle cpu%", "machine");
    header = true;
    run_scenario(s, o, false);
    if (o.compare && s == "ping") run_scenario(s, o, true);
  }
  return 0;
}
