#pragma once
// One host-bridge-server on an isolated state root in a temporary folder,
// driven over its loopback command bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_core/config.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

const char* qv_host_bridge();

namespace host::testing {

struct BridgeHost {
  support::TempDir dir{"qv-bridge"};
  std::filesystem::path root = dir / "root";
  unsigned short port = support::free_port();
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<support::Process> process;

  // What the programs started here leave running as they end (the web view's
  // processes of a desktop host) may still write in the folder for a while.
  BridgeHost() { support::adopt_orphans(); }

  support::ProcessOptions options(std::optional<std::string> state_dir, unsigned short bridge_port,
                                  std::vector<std::string> args = {}) const {
    support::ProcessOptions o;
    o.binary = qv_host_bridge();
    o.args = std::move(args);
    o.env = env;
    o.env["HOME"] = (dir / "home").string();
    o.env["XDG_CONFIG_HOME"] = (dir / "xdg-config").string();
    o.env["XDG_DATA_HOME"] = (dir / "xdg-data").string();
    o.env["QUORVANE_HOST_STATE_DIR"] = std::move(state_dir);
    o.env["QUORVANE_HOST_BRIDGE_PORT"] = std::to_string(bridge_port);
    o.env["QUORVANE_HOST_TRACE"] = "1";
    // Up to a minute for a healthy start, as a busy machine may need.
    o.env["QUORVANE_HOST_TEST_HEALTH_TRIES"] = "200";
    return o;
  }

  // Starts the bridge on the isolated root (or the user folders when none).
  void start(std::optional<std::string> state_dir) {
    process = std::make_unique<support::Process>(options(std::move(state_dir), port));
    ASSERT_TRUE(process->wait_for_output("bridge listening")) << process->err();
  }
  void start() { start(root.string()); }
  void stop() {
    if (!process) return;
    process->terminate();
    (void)process->wait_exit();
    process.reset();
  }
  ~BridgeHost() {
    stop();
    EXPECT_TRUE(support::adopted_ended()) << "a process the host left behind did not end";
  }

  std::filesystem::path config_file() const { return root / "config" / "host.config.json"; }
  std::filesystem::path data_dir() const { return root / "data" / "server-data"; }

  // A configuration on a free port with the real server program.
  host_core::HostConfig config() const {
    auto c = host_core::HostConfig::fresh("Bridge", data_dir().string());
    c.registration = host_core::RegistrationOpen{};
    c.port = support::free_port();
    c.admin_port = support::free_port();
    c.server_exe = qv_server_bin();
    c.backups.schedule = "off";
    c.auto_restart = false;
    return c;
  }

  static inline const std::vector<std::pair<std::string, std::string>> json_type = {
      {"Content-Type", "application/json"}};

  // The whole answer: {"ok":true,"value":…} or {"ok":false,"error":…}.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) const {
    nlohmann::json body = {{"cmd", cmd}, {"args", args}};
    const auto reply = support::http("127.0.0.1", port, {"POST", "/__invoke", wire::to_text(body), json_type, {}});
    auto parsed = wire::parse_json(reply.body);
    if (!parsed) return {{"ok", false}, {"error", "bridge answered: " + reply.body}};
    return std::move(*parsed);
  }
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) const {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    return r.contains("value") ? r["value"] : nlohmann::json();
  }
  std::string err(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) const {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << ": " << r.dump();
    return r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : std::string();
  }
  // The text of a JSON reply as the bridge passed it on.
  std::string raw(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) const {
    nlohmann::json body = {{"cmd", cmd}, {"args", args}};
    return support::http("127.0.0.1", port, {"POST", "/__invoke", wire::to_text(body), json_type, {}}).body;
  }

  void save(const host_core::HostConfig& c) const {
    nlohmann::json value = wire::write_value(c);
    ok("save_config", {{"config", value}});
  }

  std::vector<nlohmann::json> events(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : ok("host_events"))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  std::vector<std::string> messages(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : events(kind)) out.push_back(e["message"].get<std::string>());
    return out;
  }
  // The opener calls and notifications the headless shell traced.
  bool traced(std::string_view line) const { return process->err().find(line) != std::string::npos; }
};

}  // namespace host::testing
