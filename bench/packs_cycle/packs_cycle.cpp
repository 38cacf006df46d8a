// A pack's whole life on the release server: a 400-object pack (10
// operations, each with 25 units, 10 room templates, 2 readiness and 1
// logistics requirement, plus 6 qualifications, 2 documents, a track and a
// rule) previewed, installed, listed with its local overrides and
// uninstalled, over one signed-in connection, CYCLES times in a row.
// Milliseconds of each call (median and max), objects per second of the
// install and the uninstall, the operations journal entries each wrote (the
// ops event frames the connection got), and the server's memory after.
//
//   packs_cycle [CYCLES]    1 to 50 (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_common.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// These counts make up the pack's 400 objects: an operation is 1 + 25 units + 10 rooms + 2
// readiness + 1 logistics requirement = 39, ten of them are 390, and the 6 qualifications, 2
// documents, track and rule add 10. There must be more units than rooms, as room r belongs to wing
// r + 1.
constexpr int kOperations = 10;
constexpr int kUnits = 25;
constexpr int kRooms = 10;

json make_operation(int n) {
  // The explicit json::array keeps nlohmann from guessing between an array and an object when it
  // sees nested braces. The command unit fills the first of the 25 places, so the loop after it
  // starts at 1 and names Wing 01 to Wing 24.
  json units = json::array({{{"name", "Command"}, {"kind", "command"}, {"notes", "Lead element"}}});
  for (int u = 1; u < kUnits; ++u)
    units.push_back({{"name", fmt::format("Wing {:02}", u)}, {"kind", "wing"}, {"parent", "Command"}});
  json rooms = json::array();
  // Rooms refer to units by name: room 0 takes Wing 01 and room 9 Wing 10, all of which the loop
  // above has made.
  for (int r = 0; r < kRooms; ++r)
    rooms.push_back({{"name", fmt::format("Net {:02}", r)},
                     {"kind", "unit"},
                     {"channelKind", "voice"},
                     {"membership", "unit"},
                     {"unit", fmt::format("Wing {:02}", r + 1)},
                     {"appearsAt", "staging"},
                     {"retention", "keep"},
                     {"autoJoin", "connect"}});
  // n % 5 picks one of the five Pilot qualifications that make_manifest adds: operation 7 asks for
  // Pilot 2. A name without a counterpart there would leave a requirement pointing at nothing in
  // the pack.
  return {{"name", fmt::format("Operation {:02}", n)},
          {"kind", "mining"},
          {"description", "Escorted mining run through the belt."},
          {"units", units},
          {"roomTemplates", rooms},
          {"requirements", json::array({{{"scope", "leader"}, {"unit", "Command"}, {"qualification", "Lead"}},
                                        {{"scope", "member"}, {"qualification", fmt::format("Pilot {}", n % 5)},
                                         {"minCount", 2}}})},
          {"logisticsRequirements",
           json::array({{{"label", "Hydrogen fuel"}, {"category", "fuel"}, {"quantity", 1200.5}, {"priority", "high"}}})}};
}

// Returns the manifest as text, because the calls send it as one JSON string and not as a nested
// object.
std::string make_manifest() {
  // Lead comes on top of the five pilots and is needed by every operation's leader requirement and
  // by the track.
  json quals = json::array({{{"name", "Lead"}, {"category", "command"}}});
  for (int q = 0; q < 5; ++q) quals.push_back({{"name", fmt::format("Pilot {}", q)}, {"category", "flight"}});
  json ops = json::array();
  for (int o = 0; o < kOperations; ++o) ops.push_back(make_operation(o));
  json docs = json::array();
  for (int d = 0; d < 2; ++d)
    docs.push_back({{"title", fmt::format("Procedure {}", d)}, {"kind", "sop"}, {"body", "# Steps"}, {"visibility", "org"}});
  // Both the award and the prerequisite name qualifications from the list above.
  const json track = {{"name", "Belt school"},
                      {"awards", "Pilot 0"},
                      {"prerequisites", json::array({"Lead"})},
                      {"validityDays", 365},
                      {"steps", json::array({{{"id", "s1"},
                                              {"title", "Ground school"},
                                              {"kind", "event"},
                                              {"description", ""},
                                              {"evidenceRequired", false}}})}};
  const json rule = {{"name", "Belt alert"},
                     {"definition",
                      {{"trigger", "orderIssued"},
                       {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageOperations"}, {"text", "go"}}})}}}};
  return json{{"schema", "quorvane.pack/1"},
              {"id", "bench-cycle"},
              {"name", "Belt pack"},
              {"version", "1.0.0"},
              {"publisher", {{"name", "Bench Wing"}}},
              {"contents",
               {{"qualifications", quals},
                {"operations", ops},
                {"knowledge", docs},
                {"tracks", json::array({track})},
                {"automation", json::array({rule})}}}}
      .dump();
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// After a failed write or a lost connection ms is still 0 and result is null, so callers look at
// the failure text before they use an answer.
struct Answer {
  double ms = 0;
  json result;
  long ops_frames = 0;  // ops event frames that came before the answer
};

// One request, awaited; the ops event frames that come before its answer
// are counted. A failure is written to `failure`.
asio::awaitable<Answer> rpc_call(load::Session& s, std::string req, std::string method, json params,
                                 std::string& failure) {
  // The request id, method and params are taken by value, so the coroutine's frame owns them while
  // it is suspended. The session and the failure text are references and must outlive the call.
  Answer a;
  // Built before the clock starts, so that writing a large manifest as JSON isn't part of the
  // measured time.
  const std::string text = load::request_text(req, method, params);
  const auto start = std::chrono::steady_clock::now();
  // as_tuple hands the error back as a value instead of throwing it. The buffer only points at the
  // text, which the frame keeps alive until the write is done.
  auto [ec, n] = co_await s.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    failure = method + ": write: " + ec.message();
    co_return a;
  }
  for (;;) {
    // Reads frame after frame until the answer with this call's id arrives; whatever else comes in
    // between is dropped, apart from being counted when it is an ops event.
    const json e = co_await load::next_envelope(*s.ws);
    if (e.is_null()) {
      failure = method + ": the connection ended";
      co_return a;
    }
    // value() with a default lets a frame without one of these keys fall through as no match
    // instead of raising an error.
    if (e.value("kind", std::string()) == "event" && e.value("stream", std::string()) == "ops") ++a.ops_frames;
    if (e.value("kind", std::string()) != "res" || e.value("id", std::string()) != req) continue;
    a.ms = ms_since(start);
    // An answer without a result is an error answer. Its payload goes into the failure text, cut
    // to 400 characters, and the result stays null.
    if (!e["payload"].contains("result")) failure = method + ": " + e["payload"].dump().substr(0, 400);
    a.result = e["payload"].value("result", json());
    co_return a;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, which the clamp raises to 1; 80 becomes 50. At
  // least one cycle therefore runs, which the report's front() calls depend on.
  const int cycles = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 5;
  const std::string manifest = make_manifest();
  load::raise_open_file_limit();
  load::Server server(true);
  // The comma operator prints the message first and then passes 1 to exit.
  if (!server.started()) std::exit((fmt::print("the server did not start:\n{}\n", server.err()), 1));
  const auto registered = load::register_all(server, 1, "packs", "packs bench password");
  if (registered.size() != 1) std::exit((fmt::print("the manager could not register\n"), 1));
  const load::Account manager = registered.front();
  // Granted before the session connects, so that it signs in with the roles already in place.
  const auto owned = server.admin("PUT", "/admin/members/" + manager.user_id + "/roles",
                                  R"({"roleIds":["role_owner","role_member"]})");
  if (owned.status != 200) std::exit((fmt::print("grant: {} {}\n", owned.status, owned.body), 1));

  load::Runner runner(1);
  // Declared after the runner, so the sessions are destroyed before the io_context they were built
  // on.
  std::vector<std::unique_ptr<load::Session>> sessions;
  sessions.push_back(std::make_unique<load::Session>(runner.ioc));
  if (auto failed = load::connect_all(sessions, {manager}, server.endpoint(), "packs-bench"))
    std::exit((fmt::print("the manager could not sign in: {}\n", *failed), 1));
  load::settle(server.pid());
  // Read after the sign-in, so that the growth shown at the end isn't that of starting up and
  // signing in.
  const std::uint64_t rss_before = load::rss_kib(server.pid());

  load::Session& s = *sessions.front();
  // Keyed by step name. The names must match those in the report's loop, since operator[] would
  // quietly make an empty list for any other.
  std::map<std::string, std::vector<double>> ms;
  std::vector<long> installed_entries, uninstalled_entries;
  std::size_t created = 0;  // objects of the pack: created or reused
  std::string failure;
  // The coroutine works on main's variables by reference, and the code after this call reads them
  // without a lock, so it counts on the coroutine having finished by then.
  load::on_strand(s, [&]() -> asio::awaitable<void> {
    // Makes a new request id for each call, p1, p2 and so on. With five calls a cycle the second
    // cycle starts at p6, and a late answer can't be taken for a newer one.
    int counter = 0;
    const auto call = [&](std::string method, json params) {
      return rpc_call(s, "p" + std::to_string(++counter), std::move(method), std::move(params), failure);
    };
    for (int c = 0; c < cycles && failure.empty(); ++c) {
      // Params built outside the co_await: g++ 12 cannot take a braced list there.
      const json preview_params = {{"manifest", manifest}};
      const json install_params = {{"manifest", manifest}, {"acceptConflicts", true}};
      const Answer plan = co_await call("packs.preview", preview_params);
      if (!failure.empty()) break;
      ms["plan"].push_back(plan.ms);
      const Answer install = co_await call("packs.install", install_params);
      if (!failure.empty()) break;
      // A call can succeed without the pack having been installed, so any other status ends the
      // run as a failure.
      if (install.result.value("status", std::string()) != "installed") {
        failure = "install: " + install.result.dump().substr(0, 400);
        break;
      }
      ms["install"].push_back(install.ms);
      // Later cycles reuse the qualifications the earlier uninstalls kept.
      created = install.result["created"].size() + install.result["reused"].size();
      // Listed while the pack is installed. The same call also collects the install's event frames
      // that came after its answer.
      const Answer listed = co_await call("packs.installs", json::object());
      if (!failure.empty()) break;
      ms["list"].push_back(listed.ms);
      const json uninstall_params = {{"id", install.result["id"]}};
      const Answer removed = co_await call("packs.uninstall", uninstall_params);
      if (!failure.empty()) break;
      ms["uninstall"].push_back(removed.ms);
      // Frames may come just before or just after their answer: those after
      // are counted by the next call.
      installed_entries.push_back(install.ops_frames + listed.ops_frames);
      // Not timed; it is there to collect the uninstall's late frames, which would otherwise go to
      // the next cycle's preview, or be lost after the last cycle. If it fails, the loop's
      // condition ends the run.
      const Answer fence = co_await call("packs.installs", json::object());
      uninstalled_entries.push_back(removed.ops_frames + fence.ops_frames);
    }
  });
  load::drop(*s.ws);
  runner.stop();
  if (!failure.empty()) std::exit((fmt::print("the cycle failed: {}\n", failure), 1));
  const std::uint64_t rss_after = load::rss_kib(server.pid());

  fmt::print("a {}-object pack, {} cycles of preview, install, list and uninstall; {}\n", created, cycles,
             load::machine_load());
  // The order is that of the calls in a cycle; the percentile at 1.0 is the slowest call.
  for (const char* step : {"plan", "install", "list", "uninstall"})
    fmt::print("  ms to {:<10} median {:8.1f}  max {:8.1f}\n", step, load::percentile(ms[step], 0.5),
               load::percentile(ms[step], 1.0));
  // The rates rest on the median: 400 objects in a median of 200 ms are 2,000 per second.
  const double install_s = load::percentile(ms["install"], 0.5) / 1000.0;
  const double uninstall_s = load::percentile(ms["uninstall"], 0.5) / 1000.0;
  fmt::print("  objects per second: install {:.0f}, uninstall {:.0f}\n", created / install_s,
             created / uninstall_s);
  fmt::print("  journal entries written: install {}, uninstall {} (first cycle)\n", installed_entries.front(),
             uninstalled_entries.front());
  fmt::print("  server memory: {} KiB before, {} KiB after\n", rss_before, rss_after);
  return 0;
}
