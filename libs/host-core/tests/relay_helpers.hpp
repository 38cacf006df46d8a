#pragma once
// A real TURN relay (Debian's turnserver) started for a test on 127.0.0.1.

#include <chrono>
#include <memory>
#include <string>

#include "host_core/reach.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace test_relay {

// Ready once it answers a Binding request: its log line comes before its
// listeners are open.
inline bool answers(support::Process& relay, std::uint16_t port) {
  if (!relay.wait_for_output("Relay ports initialization done")) return false;
  return support::eventually(
      [&] {
        return reach::stun_public_address("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(200))
            .has_value();
      },
      std::chrono::seconds(10));
}

// A relay without authentication, for STUN only.
struct StunRelay {
  support::TempDir dir{"qv-stun"};
  std::uint16_t port = support::free_port();
  std::unique_ptr<support::Process> process;

  StunRelay() {
    support::ProcessOptions o;
    o.binary = "/usr/bin/turnserver";
    o.args = {"-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port), "--no-tls", "--no-dtls",
              "--no-cli", "--log-file=stdout", "--pidfile=" + (dir / "pid").string()};
    process = std::make_unique<support::Process>(std::move(o));
  }
  bool ready() { return answers(*process, port); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace test_relay
