// Operations comms and publication under load against the real server: an
// operation with N participants in U units goes live (the first
// provisioning pass), is compiled again (an idle pass) and ends (teardown);
// "ops.snapshot" latency and size; one write's "opsEvent" + "actionsChanged"
// delivered to C connected clients; the first reconcile pass over K
// operations; the server's memory.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_common.hpp"
#include "operations/store.hpp"
#include "support/ws_client.hpp"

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

// Seeds an operation in staging: N participants spread over U units, one
// confirmed. Its id.
std::string seed_operation(operations::OpsStore& s, int n, int u, const std::string& name) {
  operations::OperationCreateParams p;
  p.name = name;
  auto op = s.create_operation(p, "usr_bench", kAt);
  if (!op) return {};
  const std::string id = op->value.id;
  std::vector<std::string> units;
  for (int i = 0; i < u; ++i) {
    auto unit = s.create_unit({id, fmt::format("Unit {}", i), "squadron", "", "", "", 0.0, i}, "usr_bench", kAt);
    if (unit) units.push_back(unit->value.id);
  }
  for (int i = 0; i < n; ++i) {
    operations::ParticipationPatch patch;
    patch.rsvp = i == 0 ? "yes" : "maybe";
    if (!units.empty()) patch.unit_id = units[i % units.size()];
    (void)s.set_participation_unkeyed(id, fmt::format("acct_{}_{}", name, i), patch, "usr_bench", kAt);
  }
  for (const char* st : {"published", "staging"}) (void)s.set_operation_status_manual(id, st, "usr_bench", kAt);
  return id;
}

std::string grant_manager(load::Server& server, const load::Account& account) {
  const auto role = json::parse(server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})").body,
                                nullptr, false);
  server.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role.value("id", "")}}}.dump());
  return role.value("id", "");
}

int run_passes(load::Server& server, Client& manager) {
  auto store = operations::OpsStore::open(server.data_dir() / "operations.db");
  if (!store) return (fmt::print("operations store unreadable\n"), 1);
  fmt::print("{:>6} {:>4} | {:>10} {:>10} {:>12} {:>10} {:>12}\n", "N", "U", "live ms", "idle ms", "snapshot ms",
             "bytes", "teardown ms");
  for (int n : {50, 500, 2000})
    for (int u : {10, 50}) {
      const std::string id = seed_operation(**store, n, u, fmt::format("op{}x{}", n, u));
      auto t = Clock::now();
      manager.call("ops.operation.setStatus", {{"id", id}, {"status", "live"}});
      const double live = ms_since(t);
      t = Clock::now();
      manager.call("ops.comms.recompile", {{"operationId", id}});
      const double idle = ms_since(t);
      std::size_t bytes = 0;
      t = Clock::now();
      manager.call("ops.snapshot", json::object(), &bytes);
      const double snap = ms_since(t);
      t = Clock::now();
      manager.call("ops.operation.setStatus", {{"id", id}, {"status", "completing"}});
      manager.call("ops.operation.setStatus", {{"id", id}, {"status", "completed"}});
      const double end = ms_since(t);
      fmt::print("{:>6} {:>4} | {:>10.1f} {:>10.1f} {:>12.1f} {:>10} {:>12.1f}\n", n, u, live, idle, snap, bytes, end);
    }
  return 0;
}

int run_fanout(load::Server& server, Client& manager, const std::vector<load::Account>& accounts) {
  fmt::print("{:>6} | {:>12} {:>14}\n", "C", "delivery ms", "frames/s");
  for (std::size_t c : {10u, 100u, 1000u}) {
    if (c > accounts.size()) break;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < c; ++i) clients.push_back(std::make_unique<Client>(server.port(), accounts[i].token));
    const auto t = Clock::now();
    manager.call("ops.operation.create", {{"name", fmt::format("fan {}", c)}});
    std::size_t got = 0;
    for (auto& client : clients) got += client->await_event("actionsChanged") ? 1 : 0;
    const double ms = ms_since(t);
    fmt::print("{:>6} | {:>12.1f} {:>14.0f}   ({} of {} got it)\n", c, ms, 2.0 * got / (ms / 1000.0), got, c);
  }
  return 0;
}

// The first tick reconciles: K published operations with one template room each.
void run_reconcile(int k) {
  std::vector<std::string> ids;
  const auto started = Clock::now();
  load::Server server(false, [&](const std::filesystem::path& data) {
    auto s = operations::OpsStore::open(data / "operations.db");
    if (!s) return;
    for (int i = 0; i < k; ++i) {
      operations::OperationCreateParams p;
      p.name = fmt::format("rec {}", i);
      auto op = (*s)->create_operation(p, "usr_bench", kAt);
      if (!op) continue;
      operations::RoomTemplateInput t{op->value.id, "Net", "custom", "voice", "all", "", {}, "published", "delete", "", 0, ""};
      (void)(*s)->create_room_template(t, "usr_bench", kAt);
      (void)(*s)->set_operation_status_manual(op->value.id, "published", "usr_bench", kAt);
      ids.push_back(op->value.id);
    }
  });
  auto s = operations::OpsStore::open(server.data_dir() / "operations.db");
  const auto seeded = Clock::now();
  for (int i = 0; i < 3000 && s; ++i) {
    std::size_t done = 0;
    for (const auto& id : ids)
      if (auto op = (*s)->get_operation(id); op && *op && !(*op)->comms_category_id.empty()) ++done;
    if (done == ids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fmt::print("reconcile of {:>4} operations: {:.1f} ms after start-up ({:.1f} ms with seeding and start-up)\n", k,
             ms_since(seeded), ms_since(started));
}

}  // namespace

int main() {
  load::raise_open_file_limit();
  load::Server server(true);
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  const auto accounts = load::register_all(server, 1001, "ops", kPassword);
  if (accounts.size() < 2) return (fmt::print("registration failed\n"), 1);
  const load::Account boss = accounts.back();
  grant_manager(server, boss);
  Client manager(server.port(), boss.token);
  if (!manager.ok()) return (fmt::print("the manager could not sign in\n"), 1);
  fmt::print("{}\n", load::machine_load());
  if (run_passes(server, manager) != 0) return 1;
  if (run_fanout(server, manager, {accounts.begin(), accounts.end() - 1}) != 0) return 1;
  fmt::print("server memory: {} KiB\n", load::rss_kib(server.pid()));
  for (int k : {10, 100}) run_reconcile(k);
  return 0;
}
