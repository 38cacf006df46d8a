#pragma once
// The real server binary on a free loopback port with a fresh data folder,
// for the end-to-end tests. Its standard error is printed when a test fails.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace support {

class TestServer {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  // QUORVANE_DATA and QUORVANE_BIND are set here; `with_admin` adds an admin
  // port, `tls` a self-signed certificate for the public listener;
  // `open_files` limits the descriptors the server may open; `cpus` pins it
  // to that many CPUs, as on a machine of that size.
  explicit TestServer(Env env = {}, bool with_admin = false, bool tls = false,
                      std::optional<unsigned long> open_files = std::nullopt,
                      std::optional<unsigned> cpus = std::nullopt);
  ~TestServer();

  unsigned short port() const { return port_; }
  unsigned short admin_port() const { return admin_port_; }
  const TempDir& dir() const { return dir_; }
  Process& process() { return *process_; }

  // A POST to the public listener from the given loopback address, with the
  // JSON content type unless other headers are given.
  HttpReply post(const std::string& path, const std::string& body, const std::string& from = {},
                 std::optional<std::vector<std::pair<std::string, std::string>>> headers = std::nullopt);
  // A request to the admin plane, with the Host it expects.
  HttpReply admin(const std::string& method, const std::string& path, const std::string& body = {});

  struct Account {
    std::string token;
    std::string user_id;
  };
  // Registers a member (from a fresh loopback address) and returns its session.
  Account register_member(const std::string& username, const std::string& password = "long enough pw");
  // As register_member, then made owner through the admin plane (the server
  // needs its admin port), so that it may create channels and boards.
  Account register_owner(const std::string& username);

  // Stops the server (its data folder stays); restart() starts it again on
  // that folder with the same settings, on fresh ports.
  void stop();
  void restart();

 private:
  void start();

  TempDir dir_{"qv-srv"};
  Env env_;
  bool with_admin_ = false;
  std::optional<unsigned long> open_files_;
  std::optional<unsigned> cpus_;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
  std::unique_ptr<Process> process_;
};

// How a command of the server binary (export, import, backup …) on a data
// folder is run.
ProcessOptions server_command(const std::filesystem::path& data, std::vector<std::string> args,
                              std::string stdin_text = {});

// A command of the server binary (export, import, backup …) on a data folder,
// run to its end (within ProcessOptions::memory_budget, when given).
RunResult run_server_command(const std::filesystem::path& data, std::vector<std::string> args,
                             std::string stdin_text = {}, std::optional<std::uint64_t> memory_budget = {});

// The server binary again on an existing data folder (its first server has
// stopped), on fresh ports with an admin plane; `refused_calls` answered
// EPERM there (ProcessOptions::refused_calls).
struct Restarted {
  Restarted(const std::filesystem::path& data, TestServer::Env env = {},
            std::vector<std::string> refused_calls = {});
  ~Restarted();

  unsigned short port = free_port();
  unsigned short admin_port = free_port();
  std::unique_ptr<Process> process;
};

}  // namespace support
