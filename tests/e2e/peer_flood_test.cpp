// Peers that connect and never sign in: they may not take the descriptors
// the stores need, nor more than their share of connections before the hello.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace {

using json = nlohmann::json;

// A TCP connection from `from` (a loopback address) that sends nothing.
class Silent {
 public:
  Silent(const std::string& from, unsigned short port) : fd_(support::loopback_connect(from, port)) {}
  ~Silent() {
    if (fd_ >= 0) ::close(fd_);
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  Silent(Silent&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool connected() const { return fd_ >= 0; }
  // Whether the server has ended it (end of stream or reset), waiting up to
  // `wait_ms` for that.
  bool ended(int wait_ms = 0) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

struct Paused {
  unsigned long open = 0;
  std::string kept;  // "<reserve> of <limit>"
};

// The first "accepting paused" line of the server's standard error.
std::optional<Paused> paused_at(const std::string& err) {
  const std::string head = "quorvane-server: accepting paused: ";
  const auto at = err.find(head);
  if (at == std::string::npos) return std::nullopt;
  const auto line = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
  const std::string open_tail = " connections open, ", kept_tail = " descriptors kept for the stores";
  const auto comma = line.find(open_tail);
  if (comma == std::string::npos || !line.ends_with(kept_tail)) return std::nullopt;
  Paused p;
  try {
    p.open = std::stoul(line.substr(0, comma));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  p.kept = line.substr(comma + open_tail.size(), line.size() - kept_tail.size() - comma - open_tail.size());
  return p;
}

// The server keeps descriptors for its stores: connections that never say
// a word fill the listener only up to that reserve, and members' writes,
// which open store files, keep working meanwhile.
TEST(PeerFlood, WritesSucceedWhileSilentConnectionsHoldTheListenerAtItsReserve) {
  constexpr unsigned long kLimit = 256;
  // No per-address bound in the way: the descriptors are what is tested.
  support::TestServer server({{"QUORVANE_PENDING_PER_ADDRESS", "100000"}}, true, false, kLimit);
  EXPECT_NE(server.process().out().find("openFileLimit=256 (low)"), std::string::npos) << server.process().out();
  server.register_member("owner");
  // A planner, whose four connections write at once below.
  const auto planner = server.register_member("planner");
  const auto role = server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
  const auto role_id = json::parse(role.body, nullptr, false).value("id", "");
  ASSERT_FALSE(role_id.empty()) << role.body;
  ASSERT_EQ(server.admin("PUT", "/admin/members/" + planner.user_id + "/roles", json{{"roleIds", {role_id}}}.dump())
                .status,
            200);
  std::vector<std::unique_ptr<support::Member>> members;
  std::vector<std::string> ops;
  for (int i = 0; i < 4; ++i) {
    members.push_back(std::make_unique<support::Member>(server, planner));
    ASSERT_TRUE(members.back()->welcomed);
    ops.push_back(members.back()->ok("ops.operation.create", {{"name", "Op " + std::to_string(i)}}).value("id", ""));
    ASSERT_FALSE(ops.back().empty());
  }

  // More silent connections than the server has descriptors.
  std::vector<Silent> silent;
  const std::string from = support::fresh_loopback_address();
  for (unsigned long i = 0; i < kLimit + 64; ++i) {
    silent.emplace_back(from, server.port());
    ASSERT_TRUE(silent.back().connected()) << i;
  }
  ASSERT_TRUE(support::eventually(
      [&] {
        const auto err = server.process().err();
        return err.find("accepting paused") != std::string::npos || err.find("accept failed") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << server.process().err();

  // Every member writes at once, so the stores need connections of their own.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < members.size(); ++i)
    ids.push_back(members[i]->send("ops.unit.create", {{"operationId", ops[i]}, {"name", "Alpha"}}));
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(support::outcome(members[i]->reply(ids[i])), "ok") << i;
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(support::outcome(members[i]->call("ops.unit.create", {{"operationId", ops[i]}, {"name", "Bravo"}})),
              "ok")
        << i;
  const auto err = server.process().err();
  EXPECT_EQ(err.find("accept failed"), std::string::npos) << err;
  // The listener paused at its reserve, not at the last margin behind it: half
  // the descriptors are the stores', so connections stop at the other half.
  const auto paused = paused_at(err);
  ASSERT_TRUE(paused) << err;
  EXPECT_EQ(paused->kept, "128 of 256");
  // A connection that ends just as the listener pauses may leave it a little below.
  EXPECT_LE(paused->open, kLimit / 2) << err;
  EXPECT_GE(paused->open, kLimit / 2 - 8) << err;
}

// Connections of one address that have not signed in are bounded; the oldest
// goes when a newer one arrives, and signed-in ones never count.
TEST(PeerFlood, ConnectionsBeforeTheHelloAreBoundedPerAddress) {
  support::TestServer server({{"QUORVANE_PENDING_PER_ADDRESS", "3"}});
  const auto account = server.register_member("alice");
  // Its WebSocket comes from 127.0.0.1, the address of the silent ones below.
  support::Member m(server, account);
  ASSERT_TRUE(m.welcomed);

  std::vector<Silent> silent;
  for (int i = 0; i < 3; ++i) silent.emplace_back("127.0.0.1", server.port());
  // Another address is not affected by this one's.
  Silent elsewhere(support::fresh_loopback_address(), server.port());
  silent.emplace_back("127.0.0.1", server.port());
  for (const auto& s : silent) ASSERT_TRUE(s.connected());
  ASSERT_TRUE(silent[0].ended(30'000));
  // Exactly one went: the others and the signed-in member stay.
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i].ended()) << i;
  EXPECT_FALSE(elsewhere.ended());
  EXPECT_EQ(support::outcome(m.call("ping", json::object())), "ok");
  // A new member signing in from that address gets its session.
  const auto other = server.register_member("bob");
  support::Member b(server, other);
  EXPECT_TRUE(b.welcomed);
  EXPECT_TRUE(silent[1].ended(30'000));
}

}  // namespace
