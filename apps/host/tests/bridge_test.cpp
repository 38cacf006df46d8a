// The host program end to end on its headless shell, driven over the bridge.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include "bridge_host.hpp"
#include "common/fs.hpp"
#include "host_core/config.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/texts.hpp"
#include "wire/parse.hpp"

// Runs the host program as a child process for each case and judges it by exit code, error output,
// bridge replies and the files it leaves. A test writes a configuration to disk where needed,
// starts the host with options from the shared home, waits for "bridge listening", and only then
// sends commands to that port. Tests that start their own process must also end it, because the
// home's destructor stops only the process it started itself. Helpers read the journal straight
// from the data folder, so they work after the host has exited.
const char* qv_fake_sfu();

namespace host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using support::em;

// The shared bridge home, with configurations for a given data folder.
struct BridgeHome : testing::BridgeHost {
  // Hides the base's version without arguments, so callers here must name a data folder. Each call
  // draws new free ports, so two configurations from the same home need not share them.
  host_core::HostConfig config(const fs::path& data_dir) const {
    auto c = BridgeHost::config();
    c.data_dir = data_dir.string();
    return c;
  }
};

// Splices `args` in as ready-made JSON and `cmd` between quotes without escaping, so the caller
// must pass valid JSON and a command name that needs no escapes. Unlike the home's `call`, it
// takes any port, which suits hosts started outside the home. A reply that is not JSON ends the
// test through the throwing `value()`.
nlohmann::json invoke(unsigned short port, const std::string& cmd, const std::string& args = "{}") {
  const auto reply = support::http("127.0.0.1", port,
                                   {"POST", "/__invoke", R"({"cmd":")" + cmd + R"(","args":)" + args + "}",
                                    testing::BridgeHost::json_type, {}});
  return wire::parse_json(reply.body).value();
}

// Returns the kinds in file order, oldest line first. A missing journal gives an empty list, and
// lines that do not parse are skipped, so a half-written last line does no harm.
std::vector<std::string> journal_kinds(const fs::path& data_dir) {
  std::vector<std::string> kinds;
  const auto text = common::read_file(data_dir / "host-journal.jsonl");
  if (!text) return kinds;
  std::size_t at = 0;
  while (at < text->size()) {
    const auto end = text->find('\n', at);
    const auto line = text->substr(at, end - at);
    if (auto v = wire::parse_json(line)) kinds.push_back((*v)["kind"].get<std::string>());
    // A last line without a newline leaves `end` at npos. Adding one to that would wrap to 0 and
    // read the file again from the start, so the loop must leave here. With "A\nB\n" it goes from
    // 0 to 2 to 4, which equals the size, and ends by its own condition.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return kinds;
}

// Probes by a real TCP connect on loopback and closes at once. True means something is listening
// on the port at this moment; nothing is sent.
bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(HostBridge, OneHostPerStateRoot) {
  BridgeHome home;
  const auto port = support::free_port();
  support::Process first(home.options(home.root.string(), port));
  ASSERT_TRUE(first.wait_for_output("bridge listening")) << first.err();

  // A different bridge port is used, so the refusal can come only from the shared state root and
  // not from a port clash.
  const auto second = support::run(home.options(home.root.string(), support::free_port()));
  EXPECT_EQ(second.code, 2);
  EXPECT_THAT(second.err, HasSubstr("[host-shell] another Quorvane Host already runs on the isolated state root " +
                                    home.root.string() + " " + em + " exiting\n"));
  // The first host must still answer after the second was turned away.
  EXPECT_EQ(invoke(port, "server_status"), nlohmann::json::parse(R"({"ok":true,"value":{"state":"stopped"}})"));
  // Command names are case-sensitive: one capital letter makes the command unknown.
  EXPECT_EQ(invoke(port, "Server_status"),
            nlohmann::json::parse(R"({"ok":false,"error":"Command Server_status not found"})"));
  struct stat st{};
  ASSERT_EQ(::stat((home.root / "host.lock").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the lock file may be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  first.terminate();
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(HostBridge, FatalStartUpPaths) {
  BridgeHome home;
  support::write_text_file(home.dir / "a-file", "x");
  // No folder can be made beneath a regular file, so creating this root must fail. The system's
  // own reason in the middle of the message is left unchecked; only the text around it is
  // compared.
  const auto under_file = home.dir / "a-file" / "root";
  auto r = support::run(home.options(under_file.string(), support::free_port()));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("[host-shell] could not create the isolated state root " + under_file.string() + ": "));
  EXPECT_THAT(r.err, HasSubstr(" " + em + " exiting\n"));

  // A folder sitting where the lock file belongs makes opening it fail with "Is a directory",
  // while the root itself exists and is usable.
  fs::create_directories(home.root / "host.lock");
  r = support::run(home.options(home.root.string(), support::free_port()));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("[host-shell] could not open " + (home.root / "host.lock").string() +
                               ": Is a directory " + em + " exiting\n"));

  const auto fresh = home.dir / "never-made";
  // The flag counts even between unrelated arguments. With no host to quit this is a success,
  // hence code 0, and the state root must not be created as a side effect.
  r = support::run(home.options(fresh.string(), support::free_port(), {"--x", "--quit-for-update", "y"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("[host-shell] --quit-for-update: no running Host to quit " + em + " exiting\n"));
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(HostBridge, BlankStateRootMeansTheUserFolders) {
  BridgeHome home;
  const auto data_dir = home.dir / "profile-data";
  auto c = home.config(data_dir);
  // The server program does not exist, so the start on launch is refused. That refusal is written
  // to the journal in `data_dir`, which proves the host read this configuration.
  c.server_exe = (home.dir / "none").string();
  c.start_on_launch = true;
  // `options` points XDG_CONFIG_HOME into the temporary folder, so the "user folders" of this test
  // are still private to it.
  ASSERT_TRUE(c.save_to(home.dir / "xdg-config" / "app.quorvane.host" / "host.config.json"));
  const auto port = support::free_port();
  support::Process host(home.options("   ", port));
  ASSERT_TRUE(host.wait_for_output("bridge listening")) << host.err();
  const auto kinds = journal_kinds(data_dir);
  EXPECT_TRUE(contains(kinds, "startOnLaunchRefused"));
  EXPECT_FALSE(contains(kinds, "stateRootOverridden"));
  // Taken literally, the blank value would be a relative path and could leave a folder named with
  // three spaces in the working directory.
  EXPECT_FALSE(fs::exists(fs::path("   ")));

  // Without a state root a later start hands its arguments to this host.
  const auto second = support::run(home.options(std::nullopt, support::free_port()));
  // Handing over counts as success, unlike the code 2 of a second host on an isolated root. The
  // output check that follows shows it never opened a bridge of its own.
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.err.find("bridge listening"), std::string::npos) << second.err;
  EXPECT_EQ(invoke(port, "server_status")["ok"], true);
  const auto updater = support::run(home.options(std::nullopt, support::free_port(), {"--quit-for-update"}));
  EXPECT_EQ(updater.code, 0);
  // Nothing in the test signals the first host, so its exit is the proof that the updater's
  // request arrived. The updater's own code 0 would not show it, since that is also the answer
  // when no host runs.
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_THAT(host.err(), HasSubstr("[host-shell] quit requested by an installer/updater " + em +
                                    " stopping server + voice, exiting\n"));
}

TEST(HostBridge, DataFolderOutsideTheRootIsRefused) {
  BridgeHome home;
  // The second path begins with the root's text but climbs out of it: root/data/../../escaped
  // resolves to a folder beside the root. Comparing text prefixes alone would let it through.
  for (const auto& data_dir : {home.dir / "outside", home.root / "data" / ".." / ".." / "escaped"}) {
    SCOPED_TRACE(data_dir.string());
    auto c = home.config(data_dir);
    // Asking for a start on launch makes a wrongly accepted configuration visible as an event or a
    // running server.
    c.start_on_launch = true;
    ASSERT_TRUE(c.save_to(home.root / "config" / "host.config.json"));
    const auto port = support::free_port();
    support::Process host(home.options(home.root.string(), port));
    ASSERT_TRUE(host.wait_for_output("bridge listening")) << host.err();
    EXPECT_EQ(invoke(port, "host_events"), nlohmann::json::parse(R"({"ok":true,"value":[]})"));
    EXPECT_EQ(invoke(port, "server_status")["value"]["state"], "stopped");
    EXPECT_FALSE(fs::exists(data_dir / "host-journal.jsonl"));
    // The next round uses the same state root, which admits one host at a time, so this one must
    // be gone first.
    host.terminate();
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

// The status and body of a raw POST /__invoke carrying `head_fields`.
std::pair<std::string, std::string> raw_invoke(unsigned short port, const std::string& head_fields,
                                               const std::string& body) {
  // Each field in `head_fields` must bring its own line ending, since Content-Length follows
  // directly and the blank line comes after it.
  const auto reply = support::raw_exchange(port, "POST /__invoke HTTP/1.1\r\n" + head_fields + "Content-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto head_end = reply.find("\r\n\r\n");
  return {reply.substr(0, reply.find("\r\n")), head_end == std::string::npos ? "" : reply.substr(head_end + 4)};
}

// The bridge runs any host command, so a page of another site must not reach
// it; its own page and local programs must.
TEST(HostBridge, OnlyItsOwnPageAndLocalProgramsMayInvoke) {
  BridgeHome home;
  home.start();
  const auto p = std::to_string(home.port);
  const auto own = "http://127.0.0.1:" + p;
  const std::string json = "Content-Type: application/json\r\n";
  const nlohmann::json config = wire::write_value(home.config(home.data_dir()));
  // Saving a configuration leaves a file behind, so the file's presence tells whether the command
  // ran, whatever the reply says.
  const std::string body = wire::to_text(nlohmann::json{{"cmd", "save_config"}, {"args", {{"config", config}}}});
  const std::string host_msg = "the bridge answers only to its own loopback host name";
  const std::string origin_msg = "the bridge does not serve other sites (Origin)";
  const std::string site_msg = "the bridge does not serve other sites (Sec-Fetch-Site)";
  const std::string type_msg = "Expected request with `Content-Type: application/json`";
  // Rows that break several rules fix the order of the checks: Host first, then Origin, then
  // Sec-Fetch-Site, then Content-Type. The first row breaks all four and must be answered with the
  // Host message.
  const struct {
    const char* name;
    std::string fields;
    int status;
    std::string error;
  } refused[] = {
      {"a cross-site page's simple request",
       "Host: evil.example\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
       "Content-Type: text/plain\r\n",
       403, host_msg},
      {"a rebound name", "Host: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p + "\r\n" + json, 403,
       host_msg},
      {"another port", "Host: 127.0.0.1:1\r\n" + json, 403, host_msg},
      {"user information", "Host: localhost:80@evil.example\r\n" + json, 403, host_msg},
      {"no Host", json, 403, host_msg},
      {"two Hosts", "Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n" + json, 403, host_msg},
      {"another site's Origin", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n" + json, 403,
       origin_msg},
      {"another local port's Origin",
       "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:1436\r\nSec-Fetch-Site: same-site\r\n" + json, 403,
       origin_msg},
      {"an opaque Origin", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n" + json, 403, origin_msg},
      {"a cross-site fetch", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n" + json, 403, site_msg},
      {"a same-site fetch", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n" + json, 403, site_msg},
      {"text/plain from its own page",
       "Host: 127.0.0.1:" + p + "\r\nOrigin: " + own +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: text/plain\r\n",
       415, type_msg},
      {"no Content-Type", "Host: 127.0.0.1:" + p + "\r\n", 415, type_msg},
  };
  for (const auto& c : refused) {
    const auto [status, reply] = raw_invoke(home.port, c.fields, body);
    EXPECT_TRUE(status.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << ": " << status;
    // Compared as exact text, so the order of the keys and the spacing count too.
    EXPECT_EQ(reply, R"({"ok":false,"error":)" + nlohmann::json(c.error).dump() + "}") << c.name;
    EXPECT_FALSE(fs::exists(home.config_file())) << c.name << ": the command ran";
  }

  // Origin and Sec-Fetch-Site may be absent, as local programs do not send them. The Host may omit
  // the port, and the content type may carry a charset.
  const struct {
    const char* name;
    std::string fields;
  } accepted[] = {
      {"its own page", "Host: 127.0.0.1:" + p + "\r\nOrigin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n" + json},
      {"its own page by name",
       "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\nSec-Fetch-Site: same-origin\r\n" + json},
      {"a local program", "Host: 127.0.0.1\r\n" + json},
      {"a typed address",
       "Host: [::1]:" + p + "\r\nSec-Fetch-Site: none\r\nContent-Type: application/json; charset=utf-8\r\n"},
  };
  for (const auto& c : accepted) {
    // Removes what the previous row saved, so that each row has to write the file itself. Removing
    // a missing file is no error, which covers the first row.
    fs::remove(home.config_file());
    const auto [status, reply] = raw_invoke(home.port, c.fields, body);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(wire::parse_json(reply).value_or(nlohmann::json()),
              nlohmann::json({{"ok", true}, {"value", home.config_file().string()}}))
        << c.name;
    EXPECT_TRUE(fs::exists(home.config_file())) << c.name;
  }

  // The page itself is served under the same rule.
  const auto page = [&](const std::string& host) {
    return support::raw_exchange(home.port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  };
  EXPECT_TRUE(page("127.0.0.1:" + p).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(page("evil.example:" + p).starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(HostBridge, RestoresTheLatchStartsOnLaunchAndStopsEverythingOnSigterm) {
  BridgeHome home;
  const auto data_dir = home.root / "data" / "server-data";
  auto c = home.config(data_dir);
  c.start_on_launch = true;
  c.voice_start_on_launch = true;
  c.voice = host_voice::VoiceSetup::generate();
  c.voice->livekit_exe = qv_fake_sfu();
  c.voice->ws_port = support::free_port();
  ASSERT_TRUE(c.save_to(home.root / "config" / "host.config.json"));
  const auto port = support::free_port();
  {
    // Voice latched from an earlier run stays off, silently.
    support::write_text_file(data_dir / "voice" / "enforcement-latch.json", "null");
    // A latch file holding only `null` still counts as a latch, as the second event below shows.
    support::Process host(home.options(home.root.string(), port));
    ASSERT_TRUE(host.wait_for_output("bridge listening")) << host.err();
    const auto events = invoke(port, "host_events")["value"];
    // Stops the test here when events are missing, because the checks below index the first four
    // and rely on their order.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0]["kind"], "stateRootOverridden");
    EXPECT_EQ(events[0]["message"], "This Host runs on an isolated state root: " + home.root.string() +
                                        " (QUORVANE_HOST_STATE_DIR).");
    EXPECT_EQ(events[1]["kind"], "voiceEnforcementLatchRestored");
    EXPECT_EQ(events[1]["message"], "Voice stays fail-closed after restart: persisted fail-closed latch");
    EXPECT_EQ(events[2]["kind"], "startOnLaunch");
    EXPECT_EQ(events[3]["kind"], "started");
    const auto status = invoke(port, "server_status")["value"];
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(support::http_get("127.0.0.1", c.port, "/health").status, 200);
    EXPECT_FALSE(contains(journal_kinds(data_dir), "voiceStart"));
    host.terminate();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_THAT(host.err(), HasSubstr("[host-shell] test: exit 0"));
    const auto pid = status["pid"].get<int>();
    // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated
    // for a while, since the server may take a moment to disappear after the host has exited.
    EXPECT_TRUE(support::eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(journal_kinds(data_dir).back(), "stopped");
  }
  {
    // Without the latch, voice starts on launch and is stopped on the way out.
    fs::remove(data_dir / "voice" / "enforcement-latch.json");
    // The same port and root can be used again because the first host has already been waited for.
    support::Process host(home.options(home.root.string(), port));
    ASSERT_TRUE(host.wait_for_output("bridge listening")) << host.err();
    EXPECT_TRUE(contains(journal_kinds(data_dir), "voiceStart"));
    EXPECT_TRUE(accepts(c.voice->ws_port));
    ::kill(host.pid(), SIGINT);
    EXPECT_EQ(host.wait_exit(), 0);
    // The port accepted connections before the signal, so a refusal now shows that voice ended
    // with the host. SIGINT must give the same clean exit as the termination in the first half.
    EXPECT_FALSE(accepts(c.voice->ws_port));
  }
}

}  // namespace
}  // namespace host
