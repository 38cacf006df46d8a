// Server control, probes, folders, readiness and the support bundle.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>

#include "bridge_host.hpp"
#include "support/test_ca.hpp"
#include "commands_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_ca.hpp"
#include "support/whole_backup.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BridgeHost;
using testing::CommandHost;

// Runs the commands on a host with nothing saved. Starting and restarting need a configuration and
// fail with the same text, while stop, crash status, paths, readiness and the support bundle still
// give an answer.
TEST(ServerCommands, WithoutAConfiguration) {
  BridgeHost host;
  host.start();
  for (const char* name : {"start_server", "restart_server"})
    EXPECT_EQ(host.err(name), "Save the server config first.") << name;
  EXPECT_EQ(host.ok("stop_server"), json::parse(R"({"state":"stopped"})"));
  EXPECT_EQ(host.ok("crash_status"), false);
  // Compared as raw text, so the order of the keys and the envelope around them are pinned as
  // well; a parsed comparison would accept the keys in any order.
  const auto paths = host.raw("data_paths");
  EXPECT_EQ(paths, R"({"ok":true,"value":{"backupsDir":")" + (host.data_dir() / "backups").string() +
                       R"(","configPath":")" + host.config_file().string() + R"(","dataDir":")" +
                       host.data_dir().string() + R"("}})");
  const auto readiness = host.ok("owner_readiness");
  EXPECT_EQ(readiness["state"], "offline");
  // Collected into a map so that the order of the items does not matter, while a missing or an
  // extra key still fails. Voice and "current" count as fine even before anything is configured.
  std::map<std::string, bool> ok;
  for (const auto& item : readiness["items"]) ok[item["key"]] = item["ok"];
  EXPECT_EQ(ok, (std::map<std::string, bool>{{"running", false}, {"internet", false}, {"voice", true},
                                             {"invite", false}, {"backups", false}, {"recovery", false},
                                             {"current", true}}));
  const auto checklist = host.ok("readiness");
  EXPECT_EQ(checklist["ready"], false);
  // Has to stop the test here: indexing a const json array past its end is undefined.
  ASSERT_EQ(checklist["items"].size(), 2u);
  EXPECT_EQ(checklist["items"][0]["key"], "config");

  // A bundle with nothing running and nothing saved; the folder is shown.
  const auto bundle = host.ok("create_support_bundle").get<std::string>();
  EXPECT_TRUE(fs::exists(bundle)) << bundle;
  EXPECT_EQ(fs::path(bundle).parent_path(), host.root / "data" / "support");
  EXPECT_THAT(fs::path(bundle).filename().string(), StartsWith("quorvane-support-"));
  // What the shell is asked to open is the folder that holds the bundle, not the bundle itself.
  EXPECT_TRUE(host.traced("[host-shell] test: open " + (host.root / "data" / "support").string()));

  // The command answers null, so its effect is read from the folder that now exists and from the
  // shell's trace.
  EXPECT_EQ(host.ok("open_data_folder"), json());
  EXPECT_TRUE(fs::is_directory(host.data_dir()));
  EXPECT_TRUE(host.traced("[host-shell] test: open " + host.data_dir().string()));
}

// Takes one server through its whole life. The steps build on each other: each expectation depends
// on what was saved, started or stopped just before it.
TEST(ServerCommands, StartWatchProbeAndStop) {
  BridgeHost host;
  host.start();
  auto c = host.config();
  auto missing = c;
  // The configuration itself is saved without complaint; the missing program is only noticed when
  // a start or restart looks for it.
  missing.server_exe = (host.dir / "no-such-server").string();
  host.save(missing);
  EXPECT_EQ(host.err("start_server"), "Could not locate the Quorvane server program.");
  EXPECT_EQ(host.err("restart_server"), "Could not locate the Quorvane server program.");

  host.save(c);
  const auto started = host.ok("start_server");
  // An empty array has no last element to read, so the test ends here if the start gave no lines.
  ASSERT_TRUE(started.is_array() && !started.empty()) << started.dump();
  EXPECT_EQ(started.back(), "Health check passed.");
  const auto status = host.raw("server_status");
  EXPECT_THAT(status, StartsWith(R"({"ok":true,"value":{"state":"running","pid":)"));
  // A second start is refused and leaves the running server as it is. Nothing is pending because
  // the saved configuration is still the one it was started with.
  EXPECT_EQ(host.err("start_server"), "Server is already running.");
  EXPECT_EQ(host.ok("pending_changes"), json::array());

  // Probes follow the configuration the server was started with.
  auto moved = c;
  // The saved port now differs from the one being listened on. A probe that read the saved file
  // would find no server there, so the successes below show that the running configuration is
  // used.
  moved.port = support::free_port();
  host.save(moved);
  EXPECT_EQ(host.ok("health_check"), json());
  const auto doc = host.ok("status_read");
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  EXPECT_TRUE(doc.contains("version"));
  EXPECT_FALSE(host.ok("server_logs").empty());

  // The bundle while it runs carries the audit and the server's version.
  EXPECT_TRUE(fs::exists(host.ok("create_support_bundle").get<std::string>()));

  // The restart reads the saved file again: the server now answers on the moved port, and the port
  // is no longer a pending change.
  const auto restarted = host.ok("restart_server");
  EXPECT_EQ(restarted.back(), "Health check passed.");
  EXPECT_EQ(support::http_get("127.0.0.1", moved.port, "/health").status, 200);
  EXPECT_EQ(host.ok("pending_changes"), json::array());

  // Clearing empties the server's log lines but not the host's own events, which still hold two
  // "started" entries, one from the start and one from the restart.
  host.ok("clear_logs");
  EXPECT_EQ(host.ok("server_logs"), json::array());
  EXPECT_FALSE(host.ok("host_events").empty());
  EXPECT_EQ(host.events("started").size(), 2u);

  EXPECT_EQ(host.ok("stop_server"), json::parse(R"({"state":"stopped"})"));
  EXPECT_EQ(host.messages("stopped").back(), "Server stopped.");
  // Stopping a stopped server is no error and gives the same answer as the first stop.
  EXPECT_EQ(host.ok("stop_server"), json::parse(R"({"state":"stopped"})"));
  // Nothing answers on the saved port now.
  EXPECT_FALSE(host.err("health_check").empty());
  EXPECT_FALSE(host.err("status_read").empty());
}

// The program is looked for before the server lock is taken, so a missing program is reported even
// when the lock cannot be had.
TEST(ServerCommands, NoProgramLeavesTheServerLockAlone) {
  CommandHost h;
  auto c = h.config();
  c.server_exe = (h.dir / "none").string();
  h.save(c);
  // A poisoned server lock would fail any command that takes it.
  try {
    // The guard has to be destroyed while the exception unwinds, as that is what poisons the lock.
    // Leaving the block normally would release it in good order and the test would prove nothing.
    auto held = h.state->server.lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.run("start_server").error(), "Could not locate the Quorvane server program.");
  // The counter-check: this command does take the lock and fails on it, so the lock really was
  // poisoned when the start was tried.
  EXPECT_EQ(h.run("server_status").error(), "server lock");
  bool poisoned = false;
  (void)h.state->server.lock_clearing(poisoned);
}

// Begins with every item in order and then takes them away one at a time. The expected scores fit
// seven items of equal weight, rounded down: 7 of 7 is 100, 6 of 7 is 85 and 5 of 7 is 71.
TEST(ServerCommands, OwnerReadinessScores) {
  CommandHost h;
  auto c = h.config();
  c.registration = host_core::RegistrationInvite{"00aa11bb22cc"};
  c.backups.schedule = "Off";  // only "off" turns them off
  c.auto_restart = true;
  h.save(c);
  // A backup is made only of a folder the server's files make whole.
  support::put_server_files(h.data_dir());
  support::write_text_file(h.data_dir() / "quorvane.dat", "data");
  ASSERT_TRUE(h.run("backup_now")) << "a first backup of the stopped server";
  *h.state->last_reach.lock() = reach::ReachReport{reach::Reachable{"203.0.113.9"}, "", {}};
  // A stopped server is "offline" whatever the other items say; "healthy" and "attention" are only
  // seen while it runs.
  EXPECT_EQ(h.value("owner_readiness")["state"], "offline");
  ASSERT_TRUE(h.run("start_server"));
  auto r = h.value("owner_readiness");
  EXPECT_EQ(r["score"], 100);
  EXPECT_EQ(r["state"], "healthy");

  c.registration = host_core::RegistrationOpen{};
  h.save(c);
  r = h.value("owner_readiness");
  // Open registration loses the invite item alone: 600 / 7 is 85.7, cut to 85.
  EXPECT_EQ(r["score"], 85);
  EXPECT_EQ(r["state"], "attention");
  // In lower case the word does turn backups off, and that item is lost although the backup made
  // above still exists: 500 / 7 is 71.4, cut to 71.
  c.backups.schedule = "off";
  h.save(c);
  EXPECT_EQ(h.value("owner_readiness")["score"], 71);
  EXPECT_EQ(h.value("stop_server"), json::parse(R"({"state":"stopped"})"));
  EXPECT_EQ(h.value("owner_readiness")["state"], "offline");
}

// The readiness line has a backup made only while a whole one is listed:
// folders under a backup's name that are none (one made by hand, a copy cut
// short, a name a backup took and never filled, a backup damaged since) are
// no backup.
TEST(ServerCommands, OnlyAWholeBackupIsABackupMadeToTheReadinessLine) {
  CommandHost h;
  auto c = h.config();
  c.backups.schedule = "daily";
  h.save(c);
  support::put_server_files(h.data_dir());
  // Asks for readiness afresh on each call. If the item is missing it returns a text that no
  // expectation below matches, so the absence shows up as a failed comparison.
  const auto backups_line = [&] {
    const auto readiness = h.value("owner_readiness");
    for (const auto& item : readiness["items"])
      if (item["key"] == "backups") return item["message"].get<std::string>();
    return std::string("no backups item");
  };
  const std::string pending = "Automatic backups are on (first one pending).";
  const fs::path backups = h.data_dir() / "backups";
  // Two folders that carry a backup's name without being one: the first holds only a foreign file,
  // the second is empty and has no permissions at all, so an ordinary user cannot even list it.
  // Neither may count, and neither may make the readiness command fail.
  fs::create_directories(backups / "host-backup-100");
  support::write_text_file(backups / "host-backup-100" / "notes.txt", "made by hand");
  fs::create_directory(backups / "host-backup-300");
  fs::permissions(backups / "host-backup-300", fs::perms::none);
  EXPECT_EQ(backups_line(), pending);

  const auto made = h.value("backup_now");
  // The id in the answer is also the name of the backup's folder.
  const fs::path whole = backups / made["id"].get<std::string>();
  ASSERT_TRUE(fs::is_directory(whole)) << made.dump();
  EXPECT_EQ(backups_line(), "Automatic backups are on.");

  // A copy of it cut short before its stores, and the backup itself damaged.
  fs::copy(whole, backups / "host-backup-200", fs::copy_options::recursive);
  // The copy loses one file and the original another, so no whole backup is left and the line must
  // go back to pending. The copy has to be taken first, while the original is still complete.
  fs::remove(backups / "host-backup-200" / "auth.db");
  fs::remove(whole / "identity.key");
  EXPECT_EQ(backups_line(), pending);
}

// A stored "ready" verdict is only worth something while the relay it was reached with is running.
// The test stores one, kills the relay and expects the verdict to be gone.
TEST(ServerCommands, AReadyVerdictGoesWithTheRelay) {
  CommandHost h;
  auto c = h.config();
  auto setup = host_voice::VoiceSetup::generate();
  setup.livekit_exe = qv_fake_sfu();
  // This is the system's own relay program at a fixed path, so it has to be installed for the
  // start to succeed.
  setup.coturn_exe = "/usr/bin/turnserver";
  setup.turn_enabled = true;
  setup.ws_port = support::free_port();
  setup.turn_port = support::free_port();
  // Derives the relay range from the process id so that parallel test runs rarely meet. Process
  // 12345 gives 12345 % 700 = 445 and a range of 58900 to 58910. The highest possible end is 50000
  // + 699 * 20 + 10 = 63990, so the casts lose nothing.
  setup.relay_min = static_cast<std::uint16_t>(50000 + (::getpid() % 700) * 20);
  setup.relay_max = static_cast<std::uint16_t>(setup.relay_min + 10);
  c.voice = setup;
  h.save(c);
  {
    // The guard lives only for this block, because the same thread takes this lock again further
    // down.
    auto voice = h.state->voice.lock();
    ASSERT_TRUE(voice->start(setup, c.data_dir, std::nullopt));
  }
  *h.state->last_verdict.lock() = host_voice::VoiceVerdict{"ready", "all good"};
  const auto voice_item = [&] {
    const auto readiness = h.value("owner_readiness");
    for (const auto& item : readiness["items"])
      if (item["key"] == "voice") return item;
    return json();
  };
  EXPECT_EQ(voice_item()["ok"], true);
  // Reading readiness with the relay up leaves the verdict in place, so its later loss is not a
  // mere effect of reading.
  ASSERT_TRUE(h.state->last_verdict.lock()->has_value());

  int pid = 0;
  {
    auto voice = h.state->voice.lock();
    // If the relay were not running, std::get would throw and end the test. That matters because a
    // signal sent to pid 0 would go to the test's own process group.
    pid = static_cast<int>(std::get<host_core::StatusRunning>(voice->coturn().status()).pid);
  }
  ::kill(pid, SIGKILL);
  // The death of a killed process is not seen at once, so the status is polled. Each poll takes
  // the lock anew and frees it again before the next one.
  ASSERT_TRUE(support::eventually([&] {
    auto voice = h.state->voice.lock();
    return !std::holds_alternative<host_core::StatusRunning>(voice->coturn().status());
  }));
  // Readiness is read before the stored verdict is looked at. By then the verdict itself has been
  // removed, not just left out of this answer.
  const auto item = voice_item();
  EXPECT_EQ(item["ok"], false);
  EXPECT_EQ(item["message"], "Voice is configured but not yet verified.");
  EXPECT_FALSE(h.state->last_verdict.lock()->has_value());
}

}  // namespace
}  // namespace host
