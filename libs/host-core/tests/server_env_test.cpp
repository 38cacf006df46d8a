/*
 * Checks how a HostConfig becomes the ordered list of environment pairs for the server, and that
 * the server's own parsers read those values back as meant. The list tests start from base() and
 * change the fields they are about, then look at the result through names(), which keeps order and
 * repeats, or value(), which gives the pair that takes effect. Order matters because a later pair
 * overrides an earlier one, and that is how a user's pairs win over derived ones. The last test
 * stands apart and sorts TLS error texts into certificate failures and, among them, failures of
 * the validity dates.
 */
#include "host_core/server_env.hpp"

#include <gtest/gtest.h>

#include "config.hpp"  // the server's own readers of these variables

namespace host_core {
namespace {

std::vector<std::string> names(const EnvList& env) {
  std::vector<std::string> out;
  for (const auto& [n, v] : env) out.push_back(n);
  return out;
}

// Empty when the name is absent, which differs from a pair with an empty value. The match is
// exact, with no trimming or case folding; the test of reserved names relies on that.
std::optional<std::string> value(const EnvList& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : env)
    if (n == name) out = v;  // a later pair wins, as when applied
  return out;
}

// Leaves bind_lan, admin_port, max_users, TLS and voice at their defaults, so a test sees the
// derived values: a loopback bind and an admin port one above the server's, 8788 for 8787.
HostConfig base() {
  HostConfig c;
  c.server_name = "A";
  c.port = 8787;
  c.data_dir = "/data/q";
  c.registration = RegistrationOpen{};
  return c;
}

TEST(ServerEnv, ListOrderTable) {
  struct Row {
    const char* what;
    HostConfig config;
    std::vector<std::string> expected;
  };
  auto plain = base();
  auto full = base();
  full.max_users = 50;
  // The public name has no variable of its own in the expected list; only the two file paths do.
  full.tls = tls_probe::TlsSetup{"/c.pem", "/k.pem", "My-PC.local"};
  full.voice = host_voice::VoiceSetup{};
  full.voice->api_key = "k";
  full.voice->api_secret = "s";
  full.voice_env = {{"EXTRA", "1"}};
  auto no_admin = base();
  // The highest port leaves no room for the derived one: 65535 + 1 is not a port, so the admin
  // variable is left out rather than wrapped round.
  no_admin.port = 65535;
  const std::vector<Row> rows = {
      {"plain", plain, {"QUORVANE_BIND", "QUORVANE_DATA", "QUORVANE_REGISTRATION", "QUORVANE_ADMIN_PORT"}},
      {"no admin", no_admin, {"QUORVANE_BIND", "QUORVANE_DATA", "QUORVANE_REGISTRATION"}},
      {"everything",
       full,
       {"QUORVANE_BIND", "QUORVANE_DATA", "QUORVANE_REGISTRATION", "QUORVANE_MAX_USERS", "QUORVANE_ADMIN_PORT",
        "QUORVANE_TLS_CERT", "QUORVANE_TLS_KEY", "QUORVANE_LIVEKIT_URL", "QUORVANE_LIVEKIT_CLIENT_URL",
        "QUORVANE_LIVEKIT_API_KEY", "QUORVANE_LIVEKIT_API_SECRET", "EXTRA"}},
  };
  for (const auto& r : rows) EXPECT_EQ(names(server_env(r.config, std::nullopt)), r.expected) << r.what;
}

TEST(ServerEnv, ValuesAsTheServerReadsThem) {
  auto c = base();
  c.bind_lan = true;
  // The spaces round the code must survive: everything after "invite:" is the code as typed,
  // giving "invite: Code-1 ".
  c.registration = RegistrationInvite{" Code-1 "};
  c.max_users = 50;
  auto env = server_env(c, std::nullopt);
  EXPECT_EQ(value(env, "QUORVANE_BIND"), "0.0.0.0:8787");
  EXPECT_EQ(value(env, "QUORVANE_DATA"), "/data/q");
  EXPECT_EQ(value(env, "QUORVANE_REGISTRATION"), "invite: Code-1 ");
  EXPECT_EQ(value(env, "QUORVANE_MAX_USERS"), "50");
  EXPECT_EQ(value(env, "QUORVANE_ADMIN_PORT"), "8788");
  EXPECT_EQ(bind_address(c), "0.0.0.0:8787");

  EXPECT_EQ(gate::parse_max_users(*value(env, "QUORVANE_MAX_USERS")), 50u);
  EXPECT_EQ(admin::parse_admin_port(*value(env, "QUORVANE_ADMIN_PORT")), 8788);
  const auto policy = gate::parse_registration_policy(*value(env, "QUORVANE_REGISTRATION"));
  EXPECT_EQ(gate::policy_name(policy), "invite");

  for (const auto& [reg, name] : std::vector<std::pair<Registration, std::string_view>>{
           {RegistrationOpen{}, "open"}, {RegistrationClosed{}, "closed"}, {RegistrationInvite{"x"}, "invite"}}) {
    c.registration = reg;
    env = server_env(c, std::nullopt);
    EXPECT_EQ(gate::policy_name(gate::parse_registration_policy(*value(env, "QUORVANE_REGISTRATION"))), name);
  }

  // With admin_port unset the variable is derived from the port; an explicit 0 instead leaves it
  // out, and the server's parser takes a missing variable as no admin port.
  c.bind_lan = false;
  c.max_users.reset();
  c.admin_port = 0;
  env = server_env(c, std::nullopt);
  EXPECT_EQ(value(env, "QUORVANE_BIND"), "127.0.0.1:8787");
  EXPECT_FALSE(value(env, "QUORVANE_MAX_USERS"));
  EXPECT_FALSE(value(env, "QUORVANE_ADMIN_PORT"));
  EXPECT_FALSE(admin::parse_admin_port(std::nullopt));
  c.admin_port = 9100;
  EXPECT_EQ(admin::parse_admin_port(*value(server_env(c, std::nullopt), "QUORVANE_ADMIN_PORT")), 9100);
}

// The two TLS names are either set or listed for clearing, never both, so a config without TLS
// still accounts for them.
TEST(ServerEnv, TlsPairsAndWhatToClear) {
  auto c = base();
  EXPECT_EQ(tls_vars_to_clear(c), (std::vector<std::string>{"QUORVANE_TLS_CERT", "QUORVANE_TLS_KEY"}));
  EXPECT_FALSE(value(server_env(c, std::nullopt), "QUORVANE_TLS_CERT"));
  c.tls = tls_probe::TlsSetup{"/s/fullchain.pem", "/s/key.pem", "my-pc.local"};
  const auto env = server_env(c, std::nullopt);
  EXPECT_EQ(value(env, "QUORVANE_TLS_CERT"), "/s/fullchain.pem");
  EXPECT_EQ(value(env, "QUORVANE_TLS_KEY"), "/s/key.pem");
  EXPECT_TRUE(tls_vars_to_clear(c).empty());
}

TEST(ServerEnv, UserPairsComeLastAndReservedOnesAreDropped) {
  auto c = base();
  c.voice = host_voice::VoiceSetup{};
  c.voice->api_key = "k";
  c.voice->api_secret = "s";
  c.voice->turn_enabled = true;
  c.voice->turn_secret = "t";
  // Reserved names are recognised whatever their case and outer spaces, so the first and third
  // pairs are dropped. The relay addresses are not reserved, so that pair stays.
  c.voice_env = {{" quorvane_bind ", "0.0.0.0:1"}, {"QUORVANE_TURN_URLS", "turn:mine"}, {"quorvane_tls_key", "x"}};
  const auto env = server_env(c, std::string("192.168.1.5"));
  EXPECT_EQ(value(env, "QUORVANE_BIND"), "127.0.0.1:8787");
  // Looks for the raw spelling, since a dropped pair must not get through under the name as typed
  // either.
  EXPECT_FALSE(value(env, " quorvane_bind "));
  EXPECT_FALSE(value(env, "quorvane_tls_key"));
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"QUORVANE_TURN_URLS", "turn:mine"}));
  // The voice part set its own value before the user's pair.
  int turn_urls = 0;
  for (const auto& [n, v] : env) turn_urls += n == "QUORVANE_TURN_URLS";
  EXPECT_EQ(turn_urls, 2);
}

// The media and relay addresses the server hands out follow its own reach:
// kept to this PC, they stay on loopback whatever the LAN address is.
TEST(ServerEnv, VoiceAddressesFollowTheServersReach) {
  struct Row {
    const char* what;
    bool bind_lan;
    std::optional<std::string> lan;
    std::string livekit;
    std::string turn;
  };
  // The LAN address is used only when the server is bound to the network and an address is known;
  // the third row falls back to loopback.
  const std::vector<Row> rows = {
      {"this PC only", false, "192.168.1.5", "ws://127.0.0.1:7880",
       "turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3478?transport=tcp"},
      {"visible on the network", true, "192.168.1.5", "ws://192.168.1.5:7880",
       "turn:192.168.1.5:3478?transport=udp,turn:192.168.1.5:3478?transport=tcp"},
      {"visible, no LAN address", true, std::nullopt, "ws://127.0.0.1:7880",
       "turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3478?transport=tcp"},
  };
  for (const auto& r : rows) {
    auto c = base();
    c.bind_lan = r.bind_lan;
    c.voice = host_voice::VoiceSetup{};
    c.voice->api_key = "k";
    c.voice->api_secret = "s";
    c.voice->turn_enabled = true;
    c.voice->turn_secret = "t";
    const auto env = server_env(c, r.lan);
    EXPECT_EQ(value(env, "QUORVANE_LIVEKIT_URL"), r.livekit) << r.what;
    EXPECT_EQ(value(env, "QUORVANE_TURN_URLS"), r.turn) << r.what;
  }
}

TEST(CertificateErrors, Classification) {
  struct Row {
    const char* text;
    bool cert;
    bool expired;
  };
  // Case is ignored. "Not valid yet" counts as expired because it too is about dates, while "not
  // valid for name" does not, so the words "not valid" alone cannot decide it.
  for (const auto& r : std::vector<Row>{
           {"TLS: invalid peer certificate: certificate expired", true, true},
           {"TLS: invalid peer certificate: certificate not valid yet", true, true},
           {"TLS: invalid peer certificate: unknown issuer", true, false},
           {"TLS: INVALID PEER CERTIFICATE: bad signature", true, false},
           {"TLS: invalid peer certificate: certificate not valid for name a.b", true, false},
           {"the certificate has Expired", true, false},
           {"certificate from an unknown issuer", true, false},
           {"connect: Connection reset by peer", false, false},
           {"TLS: timed out", false, false},
       }) {
    EXPECT_EQ(is_certificate_error(r.text), r.cert) << r.text;
    EXPECT_EQ(is_certificate_expired(r.text), r.expired) << r.text;
  }
}

}  // namespace
}  // namespace host_core
