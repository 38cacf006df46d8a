/*
 * Runs the server binary as a child process for tests and talks to it over HTTP on 127.0.0.1. The
 * constructor settles the environment once; start() adds freshly chosen ports to a copy of it and
 * waits until the output says the server is listening. Requests go to the ports of the latest
 * start, so they must follow it. Restarted does a single launch on a data folder its caller names,
 * and the closing functions prepare or run the same binary with arguments.
 */
#include "support/server.hpp"

#include "support/certs.hpp"

#include <filesystem>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

namespace support {

TestServer::TestServer(Env env, bool with_admin, bool tls, std::optional<unsigned long> open_files,
                       std::optional<unsigned> cpus)
    : with_admin_(with_admin), open_files_(open_files), cpus_(cpus) {
  // Replaces any value the caller passed. The folder stays the same across restart(), so the next
  // process finds what the last one stored.
  env["QUORVANE_DATA"] = (dir_ / "data").string();
  // Scratch folders the server makes (an unreadable voice ledger) go away with the test's own.
  if (!env.contains("TMPDIR")) {
    std::filesystem::create_directories(dir_ / "tmp");
    env["TMPDIR"] = (dir_ / "tmp").string();
  }
  if (tls) {
    const auto files = write_self_signed(dir_.path(), "srv");
    env["QUORVANE_TLS_CERT"] = files.cert.string();
    env["QUORVANE_TLS_KEY"] = files.key.string();
  }
  // Kept without the bind address and admin port, which start() chooses anew each time.
  env_ = std::move(env);
  start();
}

void TestServer::start() {
  Env env = env_;
  const bool with_admin = with_admin_;
  // A port found free can be taken by another test's connection before the
  // server binds it: start again on fresh ports when that is why it stopped.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port_);
    if (with_admin) {
      admin_port_ = free_port();
      env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port_);
    }
    ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    // Copied, not moved: a further attempt needs the map again.
    o.env = env;
    o.open_files_limit = open_files_;
    o.cpus = cpus_;
    // A previous process object is dropped only here, so after stop() its stderr can still be
    // read.
    process_ = std::make_unique<Process>(std::move(o));
    if (process_->wait_for_output("listening on")) return;
    // The next attempt starts once this one has ended and let go of the data folder.
    if (attempt < 5 && process_->wait_exit() && process_->err().find("could not bind") != std::string::npos)
      continue;
    // Reached on the fifth attempt, or earlier when the process is still running or ended for
    // another reason. The failure is recorded and the constructor still returns, so the test body
    // goes on.
    ADD_FAILURE() << "server did not start:\n" << process_->err();
    return;
  }
}

void TestServer::stop() {
  if (!process_) return;
  process_->terminate();
  if (!process_->wait_exit()) ADD_FAILURE() << "server did not stop:\n" << process_->err();
}

// The old process is waited for before the new one opens the same data folder. Ports change, so a
// port number read earlier no longer applies.
void TestServer::restart() {
  stop();
  start();
}

TestServer::~TestServer() {
  // HasFailure covers the whole current test, so the output appears even when the failed check had
  // nothing to do with this server.
  if (::testing::Test::HasFailure()) std::cerr << "server stderr:\n" << process_->err();
}

HttpReply TestServer::post(const std::string& path, const std::string& body, const std::string& from,
                           std::optional<std::vector<std::pair<std::string, std::string>>> headers) {
  // Only absent headers get the JSON default; an empty list is sent as given.
  if (!headers) headers = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  return http("127.0.0.1", port_, {"POST", path, body, std::move(*headers), from});
}

HttpReply TestServer::admin(const std::string& method, const std::string& path, const std::string& body) {
  // Needs a server started with with_admin, since start() sets admin_port_ only then.
  HttpRequest r{method, path, body, {{"Host", "127.0.0.1:" + std::to_string(admin_port_)}}, {}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return http("127.0.0.1", admin_port_, r);
}

// Both arguments are pasted into the JSON as they are, so they must hold nothing that needs
// escaping, such as a quote or backslash.
TestServer::Account TestServer::register_member(const std::string& username, const std::string& password) {
  const auto r = post("/auth/register",
                      R"({"credentials":{"username":")" + username + R"(","password":")" + password +
                          R"("},"device":{"name":"d","platform":"p"}})",
                      fresh_loopback_address());
  Account a;
  std::smatch m;
  // The match points into r.body, so the token is copied out while the reply is alive. Only 64
  // lowercase hex digits count as a token.
  if (r.status == 200 && std::regex_search(r.body, m, std::regex(R"re("token":"([0-9a-f]{64})")re")))
    a.token = m[1];
  if (std::regex_search(r.body, m, std::regex(R"re("userId":"([^"]+)")re"))) a.user_id = m[1];
  // Success is judged by the token alone; on failure the caller gets an account whose token is
  // empty.
  if (a.token.empty()) ADD_FAILURE() << "registration of " << username << " failed: " << r.status << " " << r.body;
  return a;
}

TestServer::Account TestServer::register_owner(const std::string& username) {
  const Account a = register_member(username);
  // The role is granted through the admin port, so this too needs with_admin.
  const auto granted =
      admin("PUT", "/admin/members/" + a.user_id + "/roles", R"({"roleIds":["role_owner","role_member"]})");
  EXPECT_EQ(granted.status, 200) << granted.body;
  return a;
}

Restarted::Restarted(const std::filesystem::path& data, TestServer::Env env,
                     std::vector<std::string> refused_calls) {
  // The admin port is set here in every case, and a port taken meanwhile is reported as a failure,
  // not retried.
  env["QUORVANE_DATA"] = data.string();
  env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port);
  env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port);
  ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = std::move(env);
  o.refused_calls = std::move(refused_calls);
  process = std::make_unique<Process>(std::move(o));
  if (!process->wait_for_output("listening on")) ADD_FAILURE() << "no restart:\n" << process->err();
}

Restarted::~Restarted() {
  if (::testing::Test::HasFailure()) std::cerr << "restarted server stderr:\n" << process->err();
}

// Returned unrun, so a caller can adjust the options first, as run_server_command does with the
// memory budget.
ProcessOptions server_command(const std::filesystem::path& data, std::vector<std::string> args,
                              std::string stdin_text) {
  ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = std::move(args);
  o.env["QUORVANE_DATA"] = data.string();
  o.stdin_text = std::move(stdin_text);
  return o;
}

RunResult run_server_command(const std::filesystem::path& data, std::vector<std::string> args,
                             std::string stdin_text, std::optional<std::uint64_t> memory_budget) {
  ProcessOptions o = server_command(data, std::move(args), std::move(stdin_text));
  o.memory_budget = memory_budget;
  return run(std::move(o));
}

}  // namespace support
