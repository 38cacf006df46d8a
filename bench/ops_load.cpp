// Operations comms and publication under load against the real server: an
// operation with N participants in U units goes live (the first
// provisioning pass), is compiled again (an idle pass) and ends (teardown);
// "ops.snapshot" latency and size; one write's "opsEvent" + "actionsChanged"
// delivered to C connected clients; the server's memory; and a first and
// an idle reconcile pass over K operations, timed around the reconcile itself
// on the server's own code over real files.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/db.hpp"
#include "common/time.hpp"
#include "load_common.hpp"
#include "operations/store.hpp"
#include "position/store.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/ops_comms_directory.hpp"
#include "rpc/ops/ops_roster_directory.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kAt = "2026-03-01T10:00:00Z";
constexpr const char* kPassword = "ops load password";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A signed-in synchronous client.
class Client {
 public:
  Client(unsigned short port, const std::string& token) : ws_("127.0.0.1", port) {
    ws_.send_text(load::hello_frame(token, "ops-load", {}));
    ok_ = ws_.read_text().has_value();
  }
  bool ok() const { return ok_; }

  // The reply to one request, and its size in bytes.
  json call(const std::string& method, const json& params, std::size_t* bytes = nullptr) {
    const std::string id = std::to_string(++counter_);
    ws_.send_text(load::request_text(id, method, params));
    for (int i = 0; i < 100000; ++i) {
      auto text = ws_.read_text(std::chrono::seconds(60));
      if (!text) return nullptr;
      auto v = json::parse(*text, nullptr, false);
      if (v.value("kind", "") == "res" && v.value("id", "") == id) {
        if (bytes) *bytes = text->size();
        return v["payload"];
      }
    }
    return nullptr;
  }

  // Reads until an event frame of that payload type arrives.
  bool await_event(const std::string& type) {
    for (int i = 0; i < 100000; ++i) {
      auto text = ws_.read_text(std::chrono::seconds(30));
      if (!text) return false;
      auto v = json::parse(*text, nullptr, false);
      if (v.value("kind", "") == "event" && v["payload"].value("type", "") == type) return true;
    }
    return false;
  }

 private:
  support::WsClient ws_;
  bool ok_ = false;
  int counter_ = 0;
};

// Seeds a draft operation: N participants spread over U units, one
// confirmed. Its id. The server is not running yet: a store beside a running
// server would hand out journal numbers the server's store also uses.
std::string seed_operation(const std::filesystem::path& data, int n, int u) {
  std::filesystem::create_directories(data);
  auto s = operations::OpsStore::open(data / "operations.db");
  if (!s) return {};
  operations::OpsStore& store = **s;
  operations::OperationCreateParams p;
  p.name = fmt::format("Op {}x{}", n, u);
  auto op = store.create_operation(p, "usr_bench", kAt);
  if (!op) return {};
  const std::string id = op->value.id;
  std::vector<std::string> units;
  for (int i = 0; i < u; ++i) {
    auto unit = store.create_unit({id, fmt::format("Unit {}", i), "squadron", "", "", "", 0.0, i}, "usr_bench", kAt);
    if (unit) units.push_back(unit->value.id);
  }
  for (int i = 0; i < n; ++i) {
    operations::ParticipationPatch patch;
    patch.rsvp = i == 0 ? "yes" : "maybe";
    if (!units.empty()) patch.unit_id = units[static_cast<std::size_t>(i) % units.size()];
    if (!store.set_participation_unkeyed(id, fmt::format("acct_{}", i), patch, "usr_bench", kAt)) return {};
  }
  return id;
}

void grant_manager(load::Server& server, const load::Account& account) {
  const auto role = json::parse(server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})").body,
                                nullptr, false);
  server.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role.value("id", "")}}}.dump());
}

// The error text of a reply, empty for a result.
std::string failure(const json& reply) {
  if (reply.is_null()) return "no reply";
  if (!reply.contains("result")) return reply.dump();
  return {};
}

// One server per row, holding only that operation: the passes, the snapshot
// and the teardown see one operation of N participants in U units.
int run_passes() {
  fmt::print("{:>6} {:>4} | {:>10} {:>10} {:>6} {:>12} {:>10} {:>12}\n", "N", "U", "live ms", "idle ms", "nets",
             "snapshot ms", "bytes", "teardown ms");
  for (int n : {50, 500, 2000})
    for (int u : {10, 50}) {
      std::string id;
      load::Server server(true, [&](const std::filesystem::path& data) { id = seed_operation(data, n, u); });
      if (!server.started() || id.empty()) return (fmt::print("seeding or start-up failed:\n{}\n", server.err()), 1);
      const auto accounts = load::register_all(server, 1, fmt::format("boss{}x{}", n, u), kPassword);
      if (accounts.empty()) return (fmt::print("registration failed\n"), 1);
      grant_manager(server, accounts[0]);
      Client manager(server.port(), accounts[0].token);
      if (!manager.ok()) return (fmt::print("the manager could not sign in\n"), 1);
      for (const char* st : {"published", "staging"})
        if (auto e = failure(manager.call("ops.operation.setStatus", {{"id", id}, {"status", st}})); !e.empty())
          return (fmt::print("{}: {}\n", st, e), 1);

      // Going live provisions the operation's nets for the first time.
      auto t = Clock::now();
      const json live = manager.call("ops.operation.setStatus", {{"id", id}, {"status", "live"}});
      const double live_ms = ms_since(t);
      if (auto e = failure(live); !e.empty()) return (fmt::print("live: {}\n", e), 1);
      t = Clock::now();
      const json groups = manager.call("ops.comms.recompile", {{"operationId", id}});
      const double idle_ms = ms_since(t);
      if (auto e = failure(groups); !e.empty()) return (fmt::print("recompile: {}\n", e), 1);
      std::size_t bytes = 0;
      t = Clock::now();
      const json snapshot = manager.call("ops.snapshot", json::object(), &bytes);
      const double snap_ms = ms_since(t);
      if (auto e = failure(snapshot); !e.empty()) return (fmt::print("snapshot: {}\n", e), 1);
      t = Clock::now();
      manager.call("ops.operation.setStatus", {{"id", id}, {"status", "completing"}});
      const json done = manager.call("ops.operation.setStatus", {{"id", id}, {"status", "completed"}});
      const double end_ms = ms_since(t);
      if (auto e = failure(done); !e.empty()) return (fmt::print("completed: {}\n", e), 1);
      fmt::print("{:>6} {:>4} | {:>10.1f} {:>10.1f} {:>6} {:>12.1f} {:>10} {:>12.1f}\n", n, u, live_ms, idle_ms,
                 groups["result"].size(), snap_ms, bytes, end_ms);
    }
  return 0;
}

int run_fanout() {
  load::Server server(true);
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  const auto accounts = load::register_all(server, 1001, "ops", kPassword);
  if (accounts.size() < 2) return (fmt::print("registration failed\n"), 1);
  const load::Account boss = accounts.back();
  grant_manager(server, boss);
  Client manager(server.port(), boss.token);
  if (!manager.ok()) return (fmt::print("the manager could not sign in\n"), 1);
  fmt::print("{:>6} | {:>12} {:>14}\n", "C", "delivery ms", "frames/s");
  for (std::size_t c : {10u, 100u, 1000u}) {
    if (c > accounts.size() - 1) break;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < c; ++i) clients.push_back(std::make_unique<Client>(server.port(), accounts[i].token));
    // Every sign-in reached the clients before it as presence frames; a round
    // trip on each connection reads that backlog away before the timed write.
    for (auto& client : clients) client->call("ops.nope", json::object());
    const auto t = Clock::now();
    if (auto e = failure(manager.call("ops.operation.create", {{"name", fmt::format("fan {}", c)}})); !e.empty())
      return (fmt::print("create: {}\n", e), 1);
    std::size_t got = 0;
    for (auto& client : clients) got += client->await_event("actionsChanged") ? 1 : 0;
    const double ms = ms_since(t);
    fmt::print("{:>6} | {:>12.1f} {:>14.0f}   ({} of {} got both frames)\n", c, ms, 2.0 * got / (ms / 1000.0), got,
               c);
  }
  fmt::print("server memory with 1,001 accounts and 1,000 connections: {} KiB\n", load::rss_kib(server.pid()));
  return 0;
}

// The handles the reconcile uses, over the files of `dir`, as the server
// builds them at start-up.
server::AppState reconcile_state(const std::filesystem::path& dir, std::shared_ptr<operations::OpsStore> ops) {
  server::AppState s;
  s.data_dir = dir;
  if (auto auth_db = auth::open_auth_db(dir / "auth.db")) s.auth = std::make_shared<auth::AuthService>(*auth_db);
  s.presence = std::make_shared<presence::PresenceRegistry>();
  s.calls = std::make_shared<call::CallRegistry>();
  s.castrel = std::make_shared<castrel::CastrelRegistry>();
  s.positions = std::make_shared<position::PositionStore>();
  s.host_metrics = std::make_shared<hostmetrics::HostMetrics>();
  s.hub = std::make_shared<server::Hub>();
  s.hub_bus = std::make_shared<hubbus::HubBus>(256);
  s.hub_changed = std::make_shared<server::ChangeNotifier>();
  s.identity = admin::ServerIdentityStore::load(dir);
  s.audit = std::make_shared<admin::AuditLog>(dir / admin::AuditLog::file_name);
  if (auto rooms = voice_rooms::VoiceRooms::load(dir)) s.voice_rooms = *rooms;
  s.comms = std::make_shared<server::OpsCommsDirectory>(ops);
  s.rosters = std::make_shared<server::OpsRosterDirectory>(ops);
  s.ops = std::move(ops);
  return s;
}

// K published operations with one planned room each: the first pass creates
// K categories and K channels, the second finds everything in place.
int run_reconcile(int k) {
  support::TempDir dir("qv-reconcile");
  auto opened = operations::OpsStore::open(dir.path() / "operations.db");
  if (!opened) return (fmt::print("operations store unreadable\n"), 1);
  std::shared_ptr<operations::OpsStore> store = *opened;
  for (int i = 0; i < k; ++i) {
    operations::OperationCreateParams p;
    p.name = fmt::format("rec {}", i);
    auto op = store->create_operation(p, "usr_bench", kAt);
    if (!op) return (fmt::print("seeding failed\n"), 1);
    operations::RoomTemplateInput t{op->value.id, "Net", "custom", "voice", "all", "", {}, "published", "delete", "", 0, ""};
    if (!store->create_room_template(t, "usr_bench", kAt) ||
        !store->set_operation_status_manual(op->value.id, "published", "usr_bench", kAt))
      return (fmt::print("seeding failed\n"), 1);
  }
  const server::AppState state = reconcile_state(dir.path(), store);
  if (!state.auth || !state.voice_rooms) return (fmt::print("the server's state could not be built\n"), 1);
  for (const char* pass : {"first", "idle"}) {
    const auto t = Clock::now();
    const std::size_t handled = ops_rpc::reconcile_comms(state, common::now_rfc3339());
    const double ms = ms_since(t);
    fmt::print("reconcile over {:>4} operations, {:>5} pass: {:>8.1f} ms ({} handled)\n", k, pass, ms, handled);
    if (handled != static_cast<std::size_t>(k)) return 1;
  }
  return 0;
}

}  // namespace

int main() {
  load::raise_open_file_limit();
  fmt::print("{}\n", load::machine_load());
  if (run_passes() != 0) return 1;
  if (run_fanout() != 0) return 1;
  for (int k : {10, 100})
    if (run_reconcile(k) != 0) return 1;
  return 0;
}
