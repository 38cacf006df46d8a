// A stand-in host for the lifetime test: starts the server given on the
// command line from a short-lived thread, prints the server's process id and
// waits to be killed.
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "host_core/server_process.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  host_core::ServerProcess process;
  auto config = host_core::HostConfig::fresh("Tie", argv[2]);
  config.registration = host_core::RegistrationOpen{};
  config.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  config.admin_port = 0;
  std::string error;
  std::thread([&] {
    auto started = process.start(config, argv[1]);
    if (!started) error = started.error();
  }).join();
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const auto status = process.status();
  const auto* running = std::get_if<host_core::StatusRunning>(&status);
  if (running == nullptr) return 1;
  std::printf("%u\n", running->pid);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
