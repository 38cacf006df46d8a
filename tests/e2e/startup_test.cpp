// Start-up of the real server binary: its lines, exit codes, files and the
// first HTTP answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace startup_test {

using Env = std::map<std::string, std::optional<std::string>>;

// Stores a finished start must have made, in a list that two tests walk whole. messaging.db is
// kept out because the default start asserts that it is absent once the server listens. A store
// added to the server's start-up belongs here too, or no test notices when it is not made.
const char* const kDatabases[] = {"auth.db",     "tactical.db",  "schedule.db",  "onboarding.db", "preflight.db",
                                  "debrief.db",  "knowledge.db", "training.db",  "analytics.db",  "automation.db",
                                  "packs.db",    "catalog.db",   "operations.db"};

// Returns as soon as the process object exists, not when the server is ready: a caller waits with
// wait_for_output for a start meant to succeed, or with wait_exit for one meant to fail, before it
// looks at output or files. Without a memory budget the option stays empty.
std::unique_ptr<support::Process> start(Env env, const fs::path& cwd = {},
                                        std::optional<std::uint64_t> memory_budget = std::nullopt) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = std::move(env);
  o.cwd = cwd;
  o.memory_budget = memory_budget;
  return std::make_unique<support::Process>(std::move(o));
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so comparing
// two results proves something only when one of them is known to hold text. It reads the file
// whole, so the tests with 4 GiB files check fs::file_size instead.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds a listening socket on a loopback port for the life of the object.
struct PortHolder {
  int fd = -1;
  unsigned short port = 0;
  // The zeroed address leaves sin_port at 0, which makes the kernel pick an unused port at bind;
  // getsockname then reads back which one it was. Listening, and not just binding, makes the port
  // truly taken for a server that tries it.
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // An in-out argument: getsockname takes the room available from it and writes back the length
    // of the address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel gives the port in network byte order; without ntohs, port 8080 would read as
    // 36895 on a little-endian machine.
    port = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so the object must outlive each server start that is meant
  // to find it busy.
  ~PortHolder() { ::close(fd); }
};

// The UTF-8 bytes of the dash that the server's refusal lines carry before "refusing to start".
// Being a std::string, it also makes the + with the literals around it join text; two plain
// literals could not be added.
const std::string kDash = "\xE2\x80\x94";

// Runs the server twice in one working directory: the first start must make the folder, the key
// and the stores, the second must find the key and keep it byte for byte.
TEST(Startup, DefaultStartCreatesKeyAndStoresAndKeepsTheKey) {
  support::TempDir dir;
  const auto port = support::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  // No QUORVANE_DATA: the folder is made in the working directory.
  auto p = start({{"QUORVANE_BIND", bind}}, dir.path());
  ASSERT_TRUE(p->wait_for_output("listening on")) << p->err();

  const std::string out = p->out();
  // Anchored at the start, so nothing may be printed before this line. Thirteen digits fit a time
  // in milliseconds from 2001 (1000000000000) to 2286, so a time in seconds, with ten digits,
  // would not match.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^quorvane-server starting pid=\d+ unixMs=\d{13}\n)"))) << out;
  // The closing \n$ makes the listening line the last of the output. The folder is expected as the
  // relative name, not as a full path, since no data folder was configured.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\nquorvane-server listening on " + bind +
                      R"( \(ws path: /ws, data: quorvane-server-data\) unixMs=\d{13}\n$)")))
      << out;
  EXPECT_EQ(out.find("admin plane"), std::string::npos);
  EXPECT_EQ(p->err(), "");

  const auto data = dir / "quorvane-server-data";
  for (const char* db : kDatabases) EXPECT_TRUE(fs::exists(data / db)) << db;
  EXPECT_FALSE(fs::exists(data / "messaging.db"));
  const std::string key = bytes_of(data / "identity.key");
  // Checked before the restart so that the comparison at the end cannot pass on two missing files,
  // which bytes_of would both read as empty.
  EXPECT_EQ(key.size(), 85u);

  // The first server has to be gone before the next start: both use the same folder, whose lock
  // refuses a second server, and the same port.
  p->terminate();
  auto again = start({{"QUORVANE_BIND", bind}}, dir.path());
  ASSERT_TRUE(again->wait_for_output("listening on")) << again->err();
  EXPECT_EQ(bytes_of(data / "identity.key"), key);
}

// A key file that is there but unusable must end the start. Replacing it with a fresh key would
// silently give the server another identity, so the test also checks that the old bytes remain.
TEST(Startup, UnusableIdentityKeyStopsAndIsLeftAlone) {
  support::TempDir dir;
  fs::create_directories(dir / "data");
  { std::ofstream(dir / "data" / "identity.key") << "not a key"; }
  support::make_owner_only(dir / "data");
  auto p = start({{"QUORVANE_DATA", (dir / "data").string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->err(),
            "quorvane-server: cannot establish this server's identity key: the server identity key file is not a "
            "usable key\n");
  EXPECT_EQ(bytes_of(dir / "data" / "identity.key"), "not a key");
  // auth.db is the store that exists when the next one fails to migrate, so its absence here shows
  // that the key is settled before the stores are opened.
  EXPECT_FALSE(fs::exists(dir / "data" / "auth.db"));
}

// Each file of the server's own that the start reads whole, as a file far
// bigger than any of its kind (all holes): the start ends naming it and its
// size, before any store is made, and leaves it as it was. It is not read:
// a read of it whole would take every byte of the machine's memory.
TEST(Startup, AFileOfItsOwnFarTooBigEndsTheStartUnread) {
  // 4 × 2^30 = 4294967296 bytes, the figure expected in each line. The cast comes before the shift
  // because 2^32 does not fit in a 32-bit int.
  constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;
  const std::string huge = std::to_string(kHuge);
  // Builds the part the five messages share. For the identity key it gives "{f} is 4294967296
  // bytes, far more than an identity key ever holds (at most 1048576), so it is not read".
  const auto too_big = [&](const std::string& path, const std::string& what, const std::string& most) {
    return path + " is " + huge + " bytes, far more than " + what + " ever holds (at most " + most +
           "), so it is not read";
  };
  // Turns voice on for the ledger case. Without these variables an oversized ledger brings a
  // warning and the server starts, as the next test shows.
  const Env voice = {{"QUORVANE_LIVEKIT_URL", "http://127.0.0.1:9"},
                     {"QUORVANE_LIVEKIT_API_KEY", "key"},
                     {"QUORVANE_LIVEKIT_API_SECRET", "a-secret-of-thirty-two-characters"}};
  const struct {
    const char* file;  // in the data folder; the TLS files beside it
    bool tls = false;
    bool with_voice = false;
    // Written with placeholders because the paths are not known yet: each case gets its temporary
    // folder inside the loop, which fills them in.
    std::string line;  // {d} the data folder, {f} the file
  } cases[] = {
      {"identity.key", false, false,
       "quorvane-server: cannot establish this server's identity key: could not read the server identity key: " +
           too_big("{f}", "an identity key", "1048576")},
      {"server.json", false, false,
       "quorvane-server: FATAL: " + too_big("{f}", "a server identity", "4194304") + " " + kDash +
           " refusing to start (data: {d})"},
      {"voice-rooms.json", false, true,
       "quorvane-server: FATAL: " + too_big("{f}", "a voice room ledger", "268435456") + " " + kDash +
           " refusing to start rather than lose voice revocation state (data: {d})"},
      {"cert.pem", true, false,
       "quorvane-server: TLS was configured and could not be loaded: certificate " +
           too_big("{f}", "a certificate chain", "1048576")},
      {"key.pem", true, false,
       "quorvane-server: TLS was configured and could not be loaded: private key " +
           too_big("{f}", "a private key", "1048576")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    support::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    // Written for every case but configured only for the TLS ones. There one file of the pair is
    // blown up and the other stays valid, so the error can only be about the big one.
    const auto tls = support::write_self_signed(dir.path(), "good");
    // For the TLS cases the name in the table is just a label that picks a member of the pair; the
    // real path comes from write_self_signed.
    const fs::path file = c.tls ? (std::string(c.file) == "cert.pem" ? tls.cert : tls.key) : data / c.file;
    { std::ofstream{file}; }
    // Growing an empty file this way leaves a hole, so on a file system with sparse files the 4
    // GiB take next to no disk space. The file must exist first, which the stream above sees to;
    // for a TLS file that stream also cuts the valid content to nothing.
    fs::resize_file(file, kHuge);
    Env env = {{"QUORVANE_DATA", data.string()},
               {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    if (c.tls) {
      env["QUORVANE_TLS_CERT"] = tls.cert.string();
      env["QUORVANE_TLS_KEY"] = tls.key.string();
    }
    if (c.with_voice) env.insert(voice.begin(), voice.end());
    // Far less memory than a whole read of the file takes, as on a machine
    // without it: a read of it ends the start by the allocator, not by the line.
    auto p = start(env, {}, std::uint64_t{1} << 30);
    // A guard only: the start ends at once.
    EXPECT_EQ(p->wait_exit(std::chrono::minutes(2)), 1);
    std::string line = c.line;
    // Puts the real paths in for {f} and {d}, wherever they stand. The search goes on after the
    // inserted text, at + to.size(), so a path that itself held "{f}" could not make the loop run
    // forever.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{f}", file.string()}, {"{d}", data.string()}})
      for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    const std::string err = p->err();
    // The message must be the last line and a whole one, but other lines may come before it. The
    // newline in front of it in the second form rules out a match on the tail of a longer line.
    EXPECT_TRUE(err == line + "\n" || err.ends_with("\n" + line + "\n")) << err;
    // Looks for ".db" anywhere in the name, so a side file such as auth.db-journal counts as a
    // store made too.
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_EQ(entry.path().filename().string().find(".db"), std::string::npos) << entry.path() << " made";
    EXPECT_EQ(fs::file_size(file), kHuge);
  }
}

// With voice off, a voice room ledger far too big holds no start: it is
// named with its size, left as it is and not used.
TEST(Startup, AVoiceRoomLedgerFarTooBigIsNamedAndLeftWithVoiceOff) {
  constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;
  support::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const fs::path ledger = data / "voice-rooms.json";
  { std::ofstream{ledger}; }
  fs::permissions(ledger, fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(ledger, kHuge);
  auto p = start(
      {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  // Waiting for the listening line is the point of the test: the same file that ends a start with
  // voice on must not hold this one up.
  ASSERT_TRUE(p->wait_for_output("listening on", std::chrono::minutes(2))) << p->err();
  // Compared whole, so this warning is the one thing on stderr. The limit of 268435456 is 256 MiB,
  // a sixteenth of the file's size.
  EXPECT_EQ(p->err(), "quorvane-server: WARN: " + ledger.string() + " is " + std::to_string(kHuge) +
                          " bytes, far more than a voice room ledger ever holds (at most 268435456), so it is not "
                          "read; voice is not configured, so the ledger is left untouched and not used\n");
  p->terminate();
  // Checked after the stop, so a ledger rewritten during the run or on the way out would show as
  // well.
  EXPECT_EQ(fs::file_size(ledger), kHuge);
}

TEST(Startup, BindFailures) {
  // Lives to the end of the test, which keeps the port taken through both cases.
  PortHolder busy;
  const std::string busy_text = std::to_string(busy.port);
  // In the admin case the public address can be bound, so the exit code 3 can come only from the
  // admin port. A failure of the public port exits with 1.
  const auto free_public = "127.0.0.1:" + std::to_string(support::free_port());
  const struct {
    Env env;
    int code;
    // Only the start of the line is fixed: the system's own error text follows it and is left out
    // of the comparison.
    std::string err_prefix;
  } cases[] = {
      {{{"QUORVANE_ADMIN_PORT", busy_text}, {"QUORVANE_BIND", free_public}},
       3,
       "quorvane-server: FATAL: admin plane could not bind 127.0.0.1:" + busy_text + ": "},
      {{{"QUORVANE_BIND", "127.0.0.1:" + busy_text}},
       1,
       "quorvane-server: FATAL: could not bind 127.0.0.1:" + busy_text + ": "},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    Env env = c.env;
    env["QUORVANE_DATA"] = (dir / "data").string();
    auto p = start(env);
    EXPECT_EQ(p->wait_exit(), c.code);
    const std::string err = p->err();
    EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
    if (c.code == 3) {
      EXPECT_TRUE(err.ends_with(" " + kDash +
                                " refusing to start without the configured admin plane (a healthy server must be "
                                "controllable)\n"))
          << err;
    }
    // Listeners come before the stores: nothing was opened.
    EXPECT_FALSE(fs::exists(dir / "data" / "auth.db"));
    EXPECT_EQ(p->out().find("listening"), std::string::npos);
  }
}

// Two servers on one folder would number journal rows the other has already
// used: the second is refused before it writes anything, and the first goes on.
TEST(Startup, ASecondServerOnTheSameDataFolderIsRefusedAndTheFirstKeepsWriting) {
  support::TestServer first;
  const auto data = first.dir() / "data";
  support::Member m(first, first.register_member("alice"));
  ASSERT_TRUE(m.welcomed);
  // Both journals' heads are in the first server's memory.
  const std::string board = m.ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  // A write to the second journal. After the second server has been refused, one more write goes
  // to each, which would fail if the numbering in memory no longer matched the files.
  m.ok("ops.assetDefinition.create", {{"name", "Cutter"}, {"kind", "ship"}});
  const std::string pid = std::to_string(first.process().pid());
  const std::string holding = bytes_of(data / "quorvane-server.lock");
  EXPECT_TRUE(holding.starts_with(pid + " server ")) << holding;

  // Given a free port of its own, so the refusal can come only from the shared folder.
  auto second = start({{"QUORVANE_DATA", data.string()},
                       {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(second->err(), "quorvane-server: FATAL: data folder " + data.string() +
                               " is in use by a running server (pid " + pid + ") " + kDash +
                               " refusing to start\n");
  EXPECT_EQ(second->out().find("listening"), std::string::npos);
  // The refused server must not have touched the lock file, whose line still names the first
  // server's pid. That line is also where a person would look for the holder.
  EXPECT_EQ(bytes_of(data / "quorvane-server.lock"), holding);

  // The first server's writes go on.
  EXPECT_EQ(m.ok("ops.assetDefinition.create", {{"name", "Hornet"}, {"kind", "ship"}}).value("name", ""), "Hornet");
  // Uses the board made before the refusal, so it shows the earlier data still readable as well as
  // the journal still taking writes.
  EXPECT_NE(support::at(m.ok("castrel.tactical.createUnit", {{"boardId", board}, {"callsign", "V"}, {"x", 0}, {"y", 0}}),
                        "/op/unit/id"),
            nullptr);

  // The lock goes with its holder.
  first.stop();
  auto third = start({{"QUORVANE_DATA", data.string()},
                      {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  ASSERT_TRUE(third->wait_for_output("listening on")) << third->err();
  EXPECT_TRUE(bytes_of(data / "quorvane-server.lock").starts_with(std::to_string(third->pid()) + " server "));
}

// 4096 bytes of 'x' lack the header that SQLite expects at the start of a file, hence "file is not
// a database". With auth.db made and schedule.db not, the test pins both the order of opening and
// the stop at the first failure.
TEST(Startup, AStoreThatIsNotADatabaseStopsTheSequence) {
  support::TempDir dir;
  const auto data = dir / "data";
  fs::create_directories(data);
  { std::ofstream(data / "tactical.db") << std::string(4096, 'x'); }
  support::make_owner_only(data);
  auto p = start({{"QUORVANE_DATA", data.string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->err(), "quorvane-server: FATAL: tactical.db migration failed: sqlite: file is not a database " +
                          kDash + " refusing to start against a stale/partially migrated schema (data: " +
                          data.string() + ")\n");
  EXPECT_TRUE(fs::exists(data / "auth.db"));
  EXPECT_FALSE(fs::exists(data / "schedule.db"));
}

TEST(Startup, TheOperationsStoreOpensLastAndStopsTheServerWhenItCannotMigrate) {
  support::TempDir dir;
  const auto data = dir / "data";
  fs::create_directories(data);
  { std::ofstream(data / "operations.db") << std::string(4096, 'x'); }
  support::make_owner_only(data);
  auto p = start({{"QUORVANE_DATA", data.string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}});
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->err(), "quorvane-server: FATAL: operations.db migration failed: sqlite: file is not a database " +
                          kDash + " refusing to start against a stale/partially migrated schema (data: " +
                          data.string() + ")\n");
  // The spoiled operations.db is there from the test itself; the other twelve must have been made
  // by the server, which shows that they are opened before it.
  for (const char* db : kDatabases) EXPECT_TRUE(fs::exists(data / db)) << db;
}

TEST(Startup, ExposureWarningOnlyBeyondLoopback) {
  const struct {
    std::string host;
    Env extra;
    std::string warning;  // empty: none
  } cases[] = {
      {"0.0.0.0", {}, "policy is open (anyone who can reach this port can create accounts);"},
      {"0.0.0.0", {{"QUORVANE_REGISTRATION", "invite:abc"}}, "policy is invite-gated;"},
      {"localhost", {}, ""},
      {"127.0.0.1", {}, ""},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const std::string bind = c.host + ":" + std::to_string(support::free_port());
    Env env = c.extra;
    env["QUORVANE_DATA"] = (dir / "data").string();
    env["QUORVANE_BIND"] = bind;
    auto p = start(env);
    ASSERT_TRUE(p->wait_for_output("listening on")) << p->err();
    const std::string err = p->err();
    if (c.warning.empty()) {
      EXPECT_EQ(err, "") << bind;
    } else {
      EXPECT_TRUE(err.starts_with("quorvane-server: WARNING: binding " + bind + " exposes plain HTTP/WS")) << err;
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
  }
}

// Gives each test a server of its own, since gtest makes a new fixture object and calls SetUp for
// every TEST_F. Registration is by invite and the admin plane is on, which the status and admin
// tests rely on.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = support::free_port();
    admin_port_ = support::free_port();
    // The admin port is handed over with spaces around it and a plus sign, such as " +8123 ", so
    // these tests also cover how the value is parsed; the admin test expects the bare number in
    // the output.
    server_ = start({{"QUORVANE_DATA", (dir_ / "data").string()},
                     {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(port_)},
                     {"QUORVANE_ADMIN_PORT", " +" + std::to_string(admin_port_) + " "},
                     {"QUORVANE_REGISTRATION", "invite:secret-code"}});
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // server that did not start.
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->err();
  }
  support::HttpReply call(const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return support::http("127.0.0.1", port_, {method, target, {}, std::move(headers), {}});
  }
  // Declared before server_ and so destroyed after it: the process object goes first, and the
  // folder is not removed from under it.
  support::TempDir dir_;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
  std::unique_ptr<support::Process> server_;
};

TEST_F(Running, HealthAndStatusBodies) {
  const auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, R"({"protocol":"0.1.0","protocolMajor":1,"service":"quorvane-server","status":"ok"})");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");

  const auto status = call("GET", "/status");
  EXPECT_EQ(status.status, 200);
  // regex_match has to cover the whole body, so a new, missing or reordered field fails; only the
  // uptime may vary. The icon's bytes sit in an ordinary literal because a raw string would keep
  // the \x escapes as text.
  EXPECT_TRUE(std::regex_match(
      status.body,
      std::regex(R"(\{"connectedClients":0,"landingChannelId":"","protocol":"0\.1\.0","protocolMajor":1,)"
                 R"("registration":"invite","serverBannerImage":"","serverDescription":"",)"
                 "\"serverIcon\":\"\xF0\x9F\x90\x86\","
                 R"("serverIconImage":"","serverName":"Quorvane Server","serverRules":"",)"
                 R"("service":"quorvane-server","uptimeSecs":\d+,"version":"0\.3\.1","voice":"off"\})")))
      << status.body;
  // The policy is shown as "invite", but the code configured after "invite:" must not reach this
  // page, which asks for no login.
  EXPECT_EQ(status.body.find("secret-code"), std::string::npos);
}

// Paths match exactly, so "/health/" is a 404, while a query string does not count. A known path
// with the wrong method gives 405, not 404.
TEST_F(Running, RoutingAndCrossOrigin) {
  const struct {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/health?x=1", 200}, {"HEAD", "/health", 200}, {"POST", "/health", 405},
      {"DELETE", "/status", 405},  {"GET", "/nope", 404},    {"GET", "/health/", 404},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.target;
    }
    // Expected on the errors too: without this header a browser hides the answer, its status
    // included, from a page of another origin.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.method << " " << c.target;
  }

  // The preflight a browser sends by itself before a cross-origin JSON login; if it were refused,
  // the POST would not follow.
  const auto pre = call("OPTIONS", "/auth/login",
                        {{"Origin", "https://client.example"}, {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  EXPECT_NE(pre.header("vary").find("access-control-request-method"), std::string::npos);
}

TEST_F(Running, AdminPlaneIsBoundOnLoopback) {
  // Read straight after SetUp saw the listening line, so it counts on the admin line being printed
  // before that one.
  EXPECT_NE(server_->out().find("quorvane-server admin plane on 127.0.0.1:" + std::to_string(admin_port_) +
                                " (localhost-only)\n"),
            std::string::npos);
  const auto r = support::http("127.0.0.1", admin_port_, {"GET", "/admin/overview", {}, {}, {}});
  EXPECT_EQ(r.status, 200);
}

TEST(StartupTls, CertificateTable) {
  support::TempDir dir;
  const auto good = support::write_self_signed(dir.path(), "good");
  // A second pair with its own key: each file is valid alone, and only the mix of good.cert with
  // other.key is wrong.
  const auto other = support::write_self_signed(dir.path(), "other");
  const auto empty_cert = dir / "empty.pem";
  { std::ofstream(empty_cert) << "no certificate here\n"; }
  const struct {
    fs::path cert;
    fs::path key;
    // Compared as a prefix because the mismatch line goes on with a reason after the colon; the
    // other entry is the full line, newline included.
    std::string err;
  } cases[] = {
      {empty_cert, good.key,
       "quorvane-server: TLS was configured and could not be loaded: certificate " + empty_cert.string() +
           " contains no certificate\n"},
      {good.cert, other.key, "quorvane-server: TLS was configured and could not be loaded: this certificate and key do not go together: "},
  };
  for (const auto& c : cases) {
    support::TempDir data;
    auto p = start({{"QUORVANE_DATA", data.path().string()},
                    {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())},
                    {"QUORVANE_TLS_CERT", c.cert.string()},
                    {"QUORVANE_TLS_KEY", c.key.string()}});
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_TRUE(p->err().starts_with(c.err)) << p->err();
  }
}

TEST(StartupTls, ServesHealthOverTls12And13) {
  support::TempDir dir;
  const auto good = support::write_self_signed(dir.path(), "good");
  const auto port = support::free_port();
  // Bound beyond loopback on purpose: over plain HTTP this address brings the exposure warning, so
  // an empty stderr shows that TLS turns it off.
  const std::string bind = "0.0.0.0:" + std::to_string(port);
  auto p = start({{"QUORVANE_DATA", (dir / "data").string()},
                  {"QUORVANE_BIND", bind},
                  {"QUORVANE_TLS_CERT", good.cert.string()},
                  {"QUORVANE_TLS_KEY", good.key.string()}});
  ASSERT_TRUE(p->wait_for_output("listening on")) << p->err();
  EXPECT_NE(p->out().find("listening on " + bind + " over TLS (ws path: /ws"), std::string::npos) << p->out();
  EXPECT_EQ(p->err(), "");  // no exposure warning with TLS
  // One request pinned to each version. The version the connection really used is checked as well,
  // so a silent fallback from 1.3 to 1.2 would fail.
  for (int version : {12, 13}) {
    const auto r = support::http_get("127.0.0.1", port, "/health", {.enabled = true, .version = version});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.tls_version, version == 12 ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(r.body, R"({"protocol":"0.1.0","protocolMajor":1,"service":"quorvane-server","status":"ok"})");
  }
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_THROW(support::http_get("127.0.0.1", port, "/health"), std::runtime_error);
}

// A certificate without a key does not end the start, unlike a pair that cannot be loaded: the
// server listens without TLS, which the plain request at the end proves.
TEST(StartupTls, OnlyOneVariableMeansPlainHttp) {
  support::TempDir dir;
  const auto good = support::write_self_signed(dir.path(), "good");
  const auto port = support::free_port();
  auto p = start({{"QUORVANE_DATA", (dir / "data").string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(port)},
                  {"QUORVANE_TLS_CERT", good.cert.string()}});
  ASSERT_TRUE(p->wait_for_output("listening on")) << p->err();
  EXPECT_EQ(support::http_get("127.0.0.1", port, "/health").status, 200);
}

}  // namespace startup_test
