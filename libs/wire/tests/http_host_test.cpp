// The loopback Host and Origin checks of the local-only listeners.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "wire/http_host.hpp"

namespace {

TEST(LoopbackHost, AcceptsOnlyALoopbackNameWithNoPortOrItsOwn) {
  const struct {
    std::string_view value;
    bool accepted;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost:8790", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8790", true},
      {"[::1]", true},
      {"[::1]:8790", true},
      // The port part is part of the check.
      {"localhost:80@evil.example", false},
      {"localhost:abc", false},
      {"localhost:8791", false},
      {"localhost:08790", false},
      {"localhost:+8790", false},
      {"localhost:", false},
      {"localhost:8790:8790", false},
      {"[::1]:", false},
      {"[::1]:80", false},
      // So is the exact name.
      {"[localhost]", false},
      {"[127.0.0.1]", false},
      {"localhost\t", false},
      {"localhost :8790", false},
      {" localhost", false},
      {"localhost.", false},
      {"localhost.example.test", false},
      {"evil.example", false},
      {"127.0.0.2", false},
      {"127.1", false},
      {"::1", false},
      {"[::1]x", false},
      {"[::1", false},
      {"[0:0:0:0:0:0:0:1]", false},
      {"user@localhost", false},
      {"", false},
      {":8790", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::is_loopback_host(c.value, 8790), c.accepted) << '"' << c.value << '"';
}

TEST(LoopbackOrigin, AcceptsOnlyTheListenersOwnOrigin) {
  const struct {
    std::string_view value;
    std::uint16_t port;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:1437", 1437, true},
      {"http://localhost:1437", 1437, true},
      {"http://[::1]:1437", 1437, true},
      {"http://localhost", 80, true},
      // Another port on this machine is another site.
      {"http://localhost", 1437, false},
      {"http://localhost:1436", 1437, false},
      {"http://localhost:80", 80, false},
      {"https://127.0.0.1:1437", 1437, false},
      {"http://evil.example", 1437, false},
      {"http://evil.example:1437", 1437, false},
      {"http://127.0.0.1:1437/", 1437, false},
      {"http://127.0.0.1:1437@evil.example", 1437, false},
      {"null", 1437, false},
      {"", 1437, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wire::is_loopback_origin(c.value, c.port), c.accepted) << '"' << c.value << "\" on " << c.port;
}

}  // namespace
