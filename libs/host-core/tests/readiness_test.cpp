#include "host_core/readiness.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "host_core/lan.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace host_core {
namespace {

// A TCP listener on 0.0.0.0 at a port, held for the test's lifetime.
struct Listener {
  int fd = -1;
  explicit Listener(std::uint16_t port, std::uint32_t host = INADDR_ANY) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int connect_loopback(std::uint16_t port) {
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return c;
}

const ReadinessItem* item(const ReadinessReport& r, std::string_view key) {
  for (const auto& i : r.items)
    if (i.key == key) return &i;
  return nullptr;
}

HostConfig valid_config(const support::TempDir& dir, std::uint16_t port) {
  auto c = HostConfig::fresh("Hall", (dir / "data" / "nested").string());
  c.port = port;
  return c;
}

TEST(PortCheck, HeldPortFailsAndAClosedServerPortPasses) {
  const auto port = support::free_port();
  Listener l(port);
  auto check = port_check(port);
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().starts_with(fmt::format(
      "Port {} is already in use. Pick a different port in Setup, or close the other app using it. Details: ", port)))
      << check.error();

  // A server that accepted connections and closed them first leaves them in
  // TIME_WAIT; a restart on the same port must still find it free.
  for (int i = 0; i < 3; ++i) {
    const int c = connect_loopback(port);
    const int s = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    ::close(s);  // the server side closes first
    ::close(c);
  }
  l.close();
  EXPECT_TRUE(port_check(port));

  // A server kept to this PC listens on loopback only; the wildcard check still sees it.
  Listener local(port, INADDR_LOOPBACK);
  EXPECT_FALSE(port_check(port));
}

TEST(Readiness, WithoutConfigurationTwoItems) {
  const auto r = readiness_checklist(std::nullopt, std::nullopt);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.items[0], (ReadinessItem{"config", "Server config", false, "Save the setup wizard first."}));
  EXPECT_EQ(r.items[1],
            (ReadinessItem{"serverExe", "Server program", false, "Could not locate the Quorvane server program."}));
}

TEST(Readiness, AllGoodCreatesTheDataFolder) {
  support::TempDir dir;
  const auto exe = dir / "quorvane-server";
  std::ofstream(exe) << "x";
  const auto port = support::free_port();
  const auto c = valid_config(dir, port);
  const auto r = readiness_checklist(c, exe);
  ASSERT_EQ(r.items.size(), 5u);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.items[0].message, fmt::format("Hall on port {}", port));
  EXPECT_EQ(r.items[1].message, exe.string());
  EXPECT_EQ(r.items[2], (ReadinessItem{"port", "Port", true, fmt::format("Port {} is available.", port)}));
  EXPECT_EQ(r.items[3], (ReadinessItem{"dataDir", "Data folder", true, c.data_dir}));
  EXPECT_TRUE(std::filesystem::is_directory(c.data_dir));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(c.data_dir) / ".quorvane-write-probe"));
  EXPECT_EQ(r.items[4], (ReadinessItem{"scheduledRestart", "Scheduled restart", true, "Off."}));
  EXPECT_EQ(wire::write_text(r.items[4]),
            R"({"key":"scheduledRestart","label":"Scheduled restart","ok":true,"message":"Off."})");
}

TEST(Readiness, ProblemsBecomeItems) {
  support::TempDir dir;
  const auto port = support::free_port();
  Listener held(port);
  auto c = valid_config(dir, port);
  c.server_name = " ";
  c.registration = RegistrationInvite{""};
  std::ofstream(dir / "blocker") << "x";
  c.data_dir = (dir / "blocker" / "data").string();
  const auto r = readiness_checklist(c, dir / "missing-exe");
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(item(r, "config")->message,
            "Give the server a name. Invite mode needs a code \xE2\x80\x94 use Generate.");
  EXPECT_EQ(item(r, "serverExe")->message, "Missing: " + (dir / "missing-exe").string());
  EXPECT_FALSE(item(r, "port")->ok);
  EXPECT_NE(item(r, "port")->message.find("is already in use"), std::string::npos);
  EXPECT_FALSE(item(r, "dataDir")->ok);
  EXPECT_TRUE(item(r, "dataDir")->message.starts_with("Not writable: ")) << item(r, "dataDir")->message;
}

TEST(Readiness, ScheduledRestartMessages) {
  support::TempDir dir;
  const auto quote_msg = [](std::string_view t) {
    return fmt::format(
        "Scheduled maintenance restart is set to \"{}\", which is not a time (use HH:MM on the 24h clock, e.g. "
        "\"04:30\"); no scheduled restart will run until it is corrected under Settings.",
        t);
  };
  struct Row {
    const char* text;
    bool ok;
    std::string message;
  };
  for (const auto& r : std::vector<Row>{{"4:30", true, "Daily at or shortly after 04:30 (local time)."},
                                        {" 04:30 ", true, "Daily at or shortly after 04:30 (local time)."},
                                        {"+4:+30", true, "Daily at or shortly after 04:30 (local time)."},
                                        {"   ", true, "Off."},
                                        {" 24:00 ", false, quote_msg("24:00")},
                                        {"4:60", false, quote_msg("4:60")},
                                        {"4:30:00", false, quote_msg("4:30:00")},
                                        {"4", false, quote_msg("4")},
                                        {":30", false, quote_msg(":30")},
                                        {"4:", false, quote_msg("4:")}}) {
    auto c = valid_config(dir, support::free_port());
    c.scheduled_restart = r.text;
    const auto report = readiness_checklist(c, std::nullopt);
    const auto* i = item(report, "scheduledRestart");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->ok, r.ok) << r.text;
    EXPECT_EQ(i->message, r.message) << r.text;
  }
}

OwnerReadinessInput all_good() {
  OwnerReadinessInput in;
  in.running = true;
  in.reach_verdict = "reachable";
  in.voice_configured = true;
  in.voice_verdict = "ready";
  in.invite_protected = true;
  in.backups_on = true;
  in.has_backup = true;
  in.auto_restart = true;
  in.update_state = UpdateState::no_feed;
  return in;
}

TEST(OwnerReadiness, ScoreAndStateTable) {
  struct Row {
    const char* what;
    std::function<void(OwnerReadinessInput&)> change;
    int score;
    const char* state;
  };
  const std::vector<Row> rows = {
      {"everything", [](OwnerReadinessInput&) {}, 100, "healthy"},
      {"no voice, open registration",
       [](OwnerReadinessInput& i) {
         i.voice_configured = false;
         i.invite_protected = false;
       },
       85, "attention"},
      {"stopped", [](OwnerReadinessInput& i) { i.running = false; }, 85, "offline"},
      {"stopped and nothing set up", [](OwnerReadinessInput& i) { i = OwnerReadinessInput{}; }, 28, "offline"},
      {"update available", [](OwnerReadinessInput& i) { i.update_state = UpdateState::update_available; }, 85,
       "attention"},
      {"double NAT", [](OwnerReadinessInput& i) { i.reach_verdict = "doubleNat"; }, 85, "attention"},
  };
  for (const auto& r : rows) {
    auto in = all_good();
    r.change(in);
    const auto out = owner_readiness(in);
    EXPECT_EQ(out.score, r.score) << r.what;
    EXPECT_EQ(out.state, r.state) << r.what;
    EXPECT_EQ(out.items.size(), 7u);
  }
}

TEST(OwnerReadiness, Messages) {
  auto in = all_good();
  in.reach_verdict = "doubleNat";
  in.voice_configured = false;
  in.voice_verdict = "ready";
  in.invite_protected = true;
  in.has_backup = false;
  auto out = owner_readiness(in);
  EXPECT_EQ(out.items[1].message, "Last check: doubleNat. Open Connectivity to fix or verify.");
  EXPECT_FALSE(out.items[1].ok);
  EXPECT_EQ(out.items[2].message, "Voice is off (optional). Set it up in Voice & TURN.");
  EXPECT_TRUE(out.items[2].ok);
  EXPECT_EQ(out.items[3].message, "Only people with an invite can join.");
  EXPECT_EQ(out.items[4].message, "Automatic backups are on (first one pending).");
  EXPECT_EQ(out.items[6].message, "No update feed configured; check releases manually.");
  EXPECT_TRUE(out.items[6].ok);
  EXPECT_TRUE(wire::write_text(out).starts_with(R"({"score":85,"state":"attention","items":[{"key":"running",)"));

  struct Voice {
    std::optional<std::string> verdict;
    const char* message;
  };
  for (const auto& v : std::vector<Voice>{
           {"turnOff", "Voice needs attention: the TURN relay is off \xE2\x80\x94 voice isn't fully ready."},
           {"turnDown", "Voice needs attention: the TURN relay failed its allocation test."},
           {"mediaDown", "Voice needs attention: the media server did not answer."},
           {"unverified", "Voice is configured but not yet verified."},
           {std::nullopt, "Voice is configured but not yet verified."},
           {"Ready", "Voice needs attention."},
       }) {
    in = all_good();
    in.voice_verdict = v.verdict;
    out = owner_readiness(in);
    EXPECT_FALSE(out.items[2].ok);
    EXPECT_EQ(out.items[2].message, v.message) << v.verdict.value_or("(none)");
  }
  in = all_good();
  in.reach_verdict.reset();
  in.backups_on = false;
  in.auto_restart = false;
  in.invite_protected = false;
  in.update_state = UpdateState::up_to_date;
  out = owner_readiness(in);
  EXPECT_EQ(out.items[1].message, "Not verified yet \xE2\x80\x94 run Make Reachable in Connectivity.");
  EXPECT_EQ(out.items[3].message, "Registration is open \xE2\x80\x94 anyone who finds the address can join.");
  EXPECT_EQ(out.items[4].message, "Automatic backups are off \xE2\x80\x94 turn them on in Backups.");
  EXPECT_EQ(out.items[5].message, "Auto-restart is off \xE2\x80\x94 enable it in Settings.");
  EXPECT_EQ(out.items[6].message, "You are on the newest version.");
}

TEST(ConnectionInfo, Table) {
  struct Row {
    std::uint16_t port;
    bool lan;
    std::optional<std::string> name;
    std::optional<std::string> ip;
    ConnectionInfo expected;
  };
  for (const auto& r : std::vector<Row>{
           {8787, false, std::nullopt, std::nullopt,
            {8787, "http://localhost:8787", std::nullopt, std::nullopt, "http://localhost:8787/health"}},
           {8787, true, std::nullopt, "192.168.1.5",
            {8787, "http://localhost:8787", std::nullopt, "192.168.1.5", "http://localhost:8787/health"}},
           {9443, true, "My-PC.Local", std::nullopt,
            {9443, "https://my-pc.local:9443", "https://my-pc.local:9443", std::nullopt,
             "https://my-pc.local:9443/health"}},
           {9443, false, "my-pc.local", "10.0.0.7",
            {9443, "https://my-pc.local:9443", std::nullopt, "10.0.0.7", "https://my-pc.local:9443/health"}},
       }) {
    EXPECT_EQ(connection_info(r.port, r.lan, r.name, r.ip), r.expected) << r.port << r.lan;
  }
  EXPECT_EQ(wire::write_text(connection_info(8787, false, std::nullopt, std::nullopt)),
            R"({"port":8787,"localUrl":"http://localhost:8787","lanUrl":null,"lanIp":null,)"
            R"("healthUrl":"http://localhost:8787/health"})");
  // A secure-sharing setup with an empty key path gives no name.
  HostConfig c;
  c.tls = tls_probe::TlsSetup{"c", "", "my-pc.local"};
  EXPECT_EQ(connection_info(8787, true, tls_public_name(c), std::nullopt).local_url, "http://localhost:8787");
}

}  // namespace
}  // namespace host_core
