/*
 * Feeds tables of raw setting texts to the server's parsers and compares each result with the
 * value in its row. A setting that is not set is nullopt, kept apart from empty text, and failure
 * messages print it as <unset>. CPU counts, the descriptor limit and the environment lookup are
 * passed in as arguments, so no expected value depends on the machine running the tests. Rows are
 * checked with EXPECT, so one failing row does not hide those after it.
 */
#include "config.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using Opt = std::optional<std::string_view>;

// Unset, off in either case, zero, out-of-range and malformed text all give nullopt, so the result
// alone does not tell a disabled port from a mistyped one. Surrounding blanks and a leading plus
// are accepted, and leading zeros do not mean octal: "007" is 7.
TEST(AdminPort, Table) {
  const struct {
    Opt text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"off", std::nullopt},
      {"  off \t", std::nullopt},   {"OFF", std::nullopt},  {"0", std::nullopt},
      {"word", std::nullopt},       {"70000", std::nullopt}, {"65536", std::nullopt},
      {"-1", std::nullopt},         {"+", std::nullopt},    {"80 81", std::nullopt},
      {"+8081", 8081},              {" 8081 ", 8081},       {"65535", 65535},
      {"1", 1},                     {"007", 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin::parse_admin_port(c.text), c.port) << (c.text ? std::string(*c.text) : "<unset>");
}

// Unset or blank text means open, but a word that is not recognised exactly, such as "Open", falls
// to closed. Only the outer blanks are trimmed: "  invite:abc  " yields the code "abc", while
// "invite: x" keeps the blank in " x".
TEST(RegistrationPolicy, Table) {
  const struct {
    Opt text;
    std::string_view name;
    std::string code;
  } cases[] = {
      {std::nullopt, "open", ""},
      {"", "open", ""},
      {"  ", "open", ""},
      {"open", "open", ""},
      {"Open", "closed", ""},
      {"closed", "closed", ""},
      {"nonsense", "closed", ""},
      {"invite:", "closed", ""},
      {"  invite:abc  ", "invite", "abc"},
      {"invite: x", "invite", " x"},
      {"INVITE:abc", "closed", ""},
      // No member can type a code that is not text.
      {"invite:caf\xe9", "closed", ""},
      {"op\xe9n", "closed", ""},
  };
  for (const auto& c : cases) {
    const auto p = gate::parse_registration_policy(c.text);
    EXPECT_EQ(gate::policy_name(p), c.name) << (c.text ? std::string(*c.text) : "<unset>");
    // The code is compared only when the policy parsed to Invite. A row expecting an invite that
    // parsed to something else has already failed on its name.
    if (auto* inv = std::get_if<gate::Invite>(&p)) {
      EXPECT_EQ(inv->code, c.code);
    }
  }
}

// Only unset or blank text gives nullopt. Text that cannot be read gives a cap of 0 instead, so a
// typo is not taken for an absent setting. The largest 64-bit value is kept, and one more
// overflows to 0.
TEST(MaxUsers, Table) {
  const struct {
    Opt text;
    std::optional<std::uint64_t> cap;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"007", 7},
      {"+12", 12},
      {" 5 ", 5},
      {"-1", 0},
      {"+", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"10 users", 0},
      {"5\xe9", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate::parse_max_users(c.text), c.cap) << (c.text ? std::string(*c.text) : "<unset>");
}

// Zero is unreadable as a thread count but valid as a queue length: "0" threads on 4 CPUs falls
// back to 3, while a queue of "0" stays 0. A huge queue is cut to 10,000.
TEST(HashingPoolSize, Table) {
  const struct {
    Opt threads;
    Opt queue;
    // Zero and one both still give one thread, so the default of one less than the CPUs cannot
    // reach zero or wrap around.
    unsigned cpus;
    server::HashingPoolSize size;
  } cases[] = {
      // Defaults: one CPU left to the requests, 32 waiting per thread.
      {std::nullopt, std::nullopt, 8, {7, 224}},
      {" ", "", 2, {1, 32}},
      {"0", "x", 4, {3, 96}},
      {"-2", "-1", 4, {3, 96}},
      {"99999999999999999999999", std::nullopt, 3, {2, 64}},
      {std::nullopt, std::nullopt, 1, {1, 32}},
      {std::nullopt, std::nullopt, 0, {1, 32}},
      // Set: threads never beyond the CPUs, the queue's default follows the threads.
      {" +3 ", std::nullopt, 8, {3, 96}},
      {"64", std::nullopt, 8, {8, 256}},
      {"1", "0", 8, {1, 0}},
      {"2", " 5 ", 8, {2, 5}},
      {"1", "18446744073709551615", 8, {1, 10'000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::parse_hashing_pool_size(c.threads, c.queue, c.cpus), c.size)
        << (c.threads ? std::string(*c.threads) : "<unset>") << " / " << (c.queue ? std::string(*c.queue) : "<unset>")
        << " / " << c.cpus;
}

// The whole 127 block counts, as do the short and full spellings of the IPv6 loopback address.
// Wildcard addresses do not, since they listen on every interface.
TEST(Exposure, LoopbackTable) {
  const struct {
    std::string_view bind;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8787", true},  {"127.5.6.7:1", true},    {"[::1]:8787", true},
      {"localhost:8787", true},             {"[0:0:0:0:0:0:0:1]:80", true},
      {"0.0.0.0:8787", false},   {"LOCALHOST:8787", false}, {"192.168.1.2:8787", false},
      {"example.org:80", false}, {"[::]:8787", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::is_loopback_bind(c.bind), c.loopback) << c.bind;
}

TEST(Exposure, WarningNamesThePolicy) {
  EXPECT_EQ(server::exposure_warning("0.0.0.0:8787", gate::Open{}),
            "quorvane-server: WARNING: binding 0.0.0.0:8787 exposes plain HTTP/WS beyond loopback. Front it "
            "with a TLS reverse proxy (wss://) before real traffic \xE2\x80\x94 see docs/SELF-HOSTING.md. "
            "Registration policy is open (anyone who can reach this port can create accounts); set "
            "QUORVANE_REGISTRATION=closed or invite:<code> to gate it.");
  // The full text is pinned once above, so here only the clause that varies with the policy is
  // searched for; the bind address is arbitrary.
  EXPECT_NE(server::exposure_warning("x:1", gate::Invite{"c"}).find("policy is invite-gated;"), std::string::npos);
  EXPECT_NE(server::exposure_warning("x:1", gate::Closed{}).find("policy is closed;"), std::string::npos);
}

// A text setting whose bytes are not UTF-8 is named; a path, a setting with
// other values and a test seam take any bytes, and are never named.
TEST(Settings, OnlyATextSettingRefusesBytesThatAreNotUtf8) {
  // Static, so the lambda reaches it without a capture and can still convert to a plain function
  // pointer.
  static std::map<std::string, std::string> env;
  const auto lookup = [](const char* name) -> const char* {
    const auto it = env.find(name);
    // The pointer belongs to the map's string and is valid only until the next row replaces the
    // map.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  const struct {
    std::map<std::string, std::string> env;
    // The one setting expected to be refused. In the last row the data path is also not UTF-8, yet
    // the search passes over it and names the later text setting.
    std::optional<std::string_view> named;
  } cases[] = {
      {{}, std::nullopt},
      {{{"QUORVANE_BIND", "127.0.0.1:8787"}, {"QUORVANE_LIVEKIT_URL", "wss://m\xc3\xa9" "dia.example"}}, std::nullopt},
      {{{"QUORVANE_BIND", "127.0.0.1:87\xe9"}}, "QUORVANE_BIND"},
      {{{"QUORVANE_TURN_SECRET", "\xff"}}, "QUORVANE_TURN_SECRET"},
      {{{"QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS", "10\xc3"}}, "QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS"},
      {{{"QUORVANE_DATA", "caf\xe9"},
        {"QUORVANE_TLS_CERT", "\xff.pem"},
        {"QUORVANE_PELLIX_SNAPSHOT", "\xff"},
        {"QUORVANE_REGISTRATION", "invite:\xe9"},
        {"QUORVANE_ADMIN_PORT", "\xe9"},
        {"QUORVANE_MAX_USERS", "\xe9"},
        {"QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE", "\xe9"},
        {"QUORVANE_TEST_START_HOLD", "\xe9"}},
       std::nullopt},
      {{{"QUORVANE_DATA", "caf\xe9"}, {"QUORVANE_UEX_API_BASE", "https://\xe9/2.0"}}, "QUORVANE_UEX_API_BASE"},
  };
  for (const auto& c : cases) {
    env = c.env;
    EXPECT_EQ(server::setting_not_text(lookup), c.named) << c.env.size() << " set";
  }
}

}  // namespace

// The first two limits split the descriptor limit: 20,000 less 256 leaves 19,744, while 300 keeps
// back 150 rather than 256.
TEST(FloodLimits, DefaultsBoundsAndSettings) {
  const struct {
    server::FloodSettings settings;
    std::size_t descriptor_limit;
    server::FloodLimits limits;
  } cases[] = {
      // Defaults: 256 kept back, four requests per CPU, 64 MiB of replies,
      // half the CPUs' threads.
      {{}, 20'000, {256, 19'744, 256, 32, 64ull << 20, 4}},
      // A low limit keeps at most half of it back.
      {{}, 300, {150, 150, 256, 32, 64ull << 20, 4}},
      // No limit known: nothing to keep back.
      {{}, 0, {0, SIZE_MAX, 256, 32, 64ull << 20, 4}},
      {{" 1000 ", "+8", "3", "1048576", "7"}, 20'000, {1'000, 19'000, 8, 3, 1'048'576, 7}},
      // A member's threads are at most the pool's.
      {{{}, {}, {}, {}, "1000"}, 20'000, {256, 19'744, 256, 32, 64ull << 20, 32}},
      // Zero, blank or unreadable: the default.
      {{"0", "", "many", "-1", "0"}, 20'000, {256, 19'744, 256, 32, 64ull << 20, 4}},
  };
  for (const auto& c : cases) {
    // The 8 is the CPU count behind the defaults: 4 x 8 = 32 requests and 8 / 2 = 4 threads for a
    // member.
    EXPECT_EQ(server::parse_flood_limits(c.settings, c.descriptor_limit, 8), c.limits)
        << c.descriptor_limit << " " << c.settings.descriptor_reserve.value_or("<unset>");
  }
}

// The pool grows so that concurrent writers can wait on one commit, while
// one member's running share and its default request bound stay where the
// CPUs put them.
TEST(BlockingPoolSize, ThreadsFollowTheDiskMemberShareTheCpus) {
  // The rows fit two threads per CPU with a floor of 32, half the CPUs rounded down but at least
  // 1, and four requests per CPU but at least 8. So 15 CPUs give 32, 7 and 60, and 24 give 48, 12
  // and 96.
  const struct {
    unsigned cpus;
    unsigned threads;
    std::size_t member_threads;
    std::size_t member_requests;
  } cases[] = {
      {0, 32, 1, 8},    {1, 32, 1, 8},    {2, 32, 1, 8},     {3, 32, 1, 12},   {4, 32, 2, 16},
      {15, 32, 7, 60}, {16, 32, 8, 64}, {24, 48, 12, 96},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::blocking_pool_threads(c.cpus), c.threads) << c.cpus;
    // Empty settings select the defaults, and an unknown descriptor limit has no effect on the two
    // member fields read here.
    const auto limits = server::parse_flood_limits({}, 0, c.cpus);
    EXPECT_EQ(limits.member_threads, c.member_threads) << c.cpus;
    EXPECT_EQ(limits.member_requests, c.member_requests) << c.cpus;
  }
}
