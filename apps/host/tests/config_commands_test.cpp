// The configuration commands and the command table, through the bridge.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "bridge_host.hpp"
#include "common/fs.hpp"
#include "commands_fixture.hpp"
#include "host/dispatcher.hpp"
#include "recording_peer.hpp"
#include "support/no_file.hpp"
#include "support/process.hpp"
#include "support/texts.hpp"
#include "support/tls_http_server.hpp"
#include "support/test_ca.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeHost;
using support::em;

// Searches the raw text instead of parsing lines, so it relies on the journal being written with
// no space after the colon: for restoreFailed it looks for "kind":"restoreFailed". A journal that
// cannot be read counts as 0.
std::size_t count_kind(const fs::path& journal, std::string_view kind) {
  const auto text = common::read_file(journal);
  if (!text) return 0;
  std::size_t n = 0;
  const std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
  for (auto at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) ++n;
  return n;
}

// Checks the table first, then calls every name through the bridge. The set of async names and the
// number 69 are written out here, so a command that is added or changes its kind must be entered
// in this test too.
TEST(HostCommands, EveryNameResolvesWithItsKind) {
  const std::set<std::string_view> async_names{"update_server",        "voice_start",  "voice_verify",
                                               "voice_make_reachable", "voice_enable", "make_reachable"};
  ASSERT_EQ(command_table().size(), 69u);
  for (const auto& spec : command_table())
    EXPECT_EQ(spec.runs == Runs::async, async_names.contains(spec.name)) << spec.name;

  // An unreadable configuration keeps every body from reaching outside.
  BridgeHost host;
  support::write_text_file(host.config_file(), "{not json");
  host.start();
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    const std::string name(spec.name);
    names.insert(name);
    // No arguments are passed, so a command may well be refused. That still proves that the name
    // resolved; only the "not found" text counts as a failure.
    const auto r = host.call(name);
    ASSERT_TRUE(r.contains("ok")) << name;
    if (r["ok"] == false) {
      EXPECT_NE(r["error"], "Command " + name + " not found") << name;
    }
  }
  // The set drops duplicates, so a name listed twice would leave 68 here.
  EXPECT_EQ(names.size(), 69u);
  // Both commands give the same text, so a start reports the load's own failure without rewording
  // it.
  EXPECT_EQ(host.err("load_config"), host.err("start_server"));
  EXPECT_THAT(host.err("load_config"), ::testing::StartsWith("config unreadable: "));
}

// Goes from a configuration that is only proposed, through one that is saved, to the journal that
// follows the saved data folder. Each step builds on the file the previous one left.
TEST(HostCommands, FreshSaveLoadAndTheJournal) {
  BridgeHost host;
  host.start();
  EXPECT_EQ(host.ok("load_config"), json());

  // A name of nothing but spaces falls back to the default, while "  My Club \t" further down is
  // only trimmed.
  const auto blank = host.ok("fresh_config", {{"serverName", "   "}});
  EXPECT_EQ(blank["serverName"], "Quorvane Server");
  EXPECT_EQ(blank["dataDir"], host.data_dir().string());
  const std::regex code("[0-9a-f]{12}");
  const auto first = blank["registration"]["code"].get<std::string>();
  const auto second = host.ok("fresh_config", {{"serverName", "x"}})["registration"]["code"].get<std::string>();
  EXPECT_EQ(blank["registration"]["mode"], "invite");
  EXPECT_TRUE(std::regex_match(first, code)) << first;
  EXPECT_TRUE(std::regex_match(second, code)) << second;
  // Each call draws a new code, so two fresh configurations do not share an invite.
  EXPECT_NE(first, second);
  EXPECT_EQ(host.ok("fresh_config", {{"serverName", "  My Club \t"}})["serverName"], "My Club");
  EXPECT_EQ(host.ok("load_config"), json());  // nothing was written

  // Saved as given, problems and all; the reply is the file's path.
  const fs::path a = host.root / "data" / "a";
  // An empty server name is a problem a start might object to, yet the save takes it and the load
  // returns the same document.
  auto c = host.config();
  c.data_dir = a.string();
  c.server_name = "";
  const json as_json = wire::write_value(c);
  EXPECT_EQ(host.ok("save_config", {{"config", as_json}}), host.config_file().string());
  EXPECT_EQ(host.ok("load_config"), as_json);
  EXPECT_EQ(host.ok("generate_invite").get<std::string>().size(), 12u);

  // Outside the state root nothing is written.
  auto outside = c;
  outside.data_dir = (host.dir / "elsewhere").string();
  EXPECT_THAT(host.err("save_config", {{"config", wire::write_value(outside)}}),
              ::testing::HasSubstr(host.root.string()));
  // The refused save left the earlier file as it was.
  EXPECT_EQ(host.ok("load_config"), as_json);

  // Events follow the saved data folder.
  EXPECT_EQ(host.err("restore_backup", {{"id", "nope"}}), "Unknown backup id.");
  EXPECT_EQ(count_kind(a / "host-journal.jsonl", "restoreFailed"), 1u);
  EXPECT_EQ(host.ok("save_config", {{"config", as_json}}), host.config_file().string());
  (void)host.err("restore_backup", {{"id", "nope"}});
  // Saving the same folder again does not begin a new journal: the second failure is appended,
  // which makes 2.
  EXPECT_EQ(count_kind(a / "host-journal.jsonl", "restoreFailed"), 2u);
  const fs::path b = host.root / "data" / "b";
  c.data_dir = b.string();
  host.save(c);
  (void)host.err("restore_backup", {{"id", "nope"}});
  // After the move to b the old journal stays at 2 and the new one starts at 1. An event still
  // going to the old folder would make 3 here.
  EXPECT_EQ(count_kind(a / "host-journal.jsonl", "restoreFailed"), 2u);
  EXPECT_EQ(count_kind(b / "host-journal.jsonl", "restoreFailed"), 1u);
}

// One server runs through the whole test, and each step depends on what the last one saved or
// applied. The saved file is the wanted state and the running server the actual one;
// pending_changes reports the difference and apply_live_changes closes the part that needs no
// restart.
TEST(HostCommands, PendingAndLiveChangesOnTheRealServer) {
  BridgeHost host;
  host.start();
  auto c = host.config();
  EXPECT_EQ(host.err("pending_changes"), "Save the server config first.");
  EXPECT_EQ(host.err("apply_live_changes"), "Save the server config first.");
  host.save(c);
  // With no server running there is nothing to differ from, so the answer is an empty list,
  // whereas applying is an error.
  EXPECT_EQ(host.ok("pending_changes"), json::array());
  EXPECT_EQ(host.err("apply_live_changes"), "The server is not running " + em + " changes apply at the next start.");

  const auto started = host.ok("start_server");
  ASSERT_TRUE(started.is_array() && !started.empty());
  EXPECT_EQ(host.ok("pending_changes"), json::array());
  // The saved autoRestart value now differs from the one the server started with, but it is not
  // reported as a pending change.
  auto only_restart = c;
  only_restart.auto_restart = true;
  host.save(only_restart);
  EXPECT_EQ(host.ok("pending_changes"), json::array());

  const auto identity_before = host.ok("admin_identity");
  ASSERT_TRUE(identity_before.is_object()) << identity_before.dump();
  // Copied from c and not from only_restart, so the differences from the running server are just
  // those set below.
  auto changed = c;
  changed.port = support::free_port();
  // Changing the port and the invite code together gives one change of each kind: the port has to
  // wait for a restart, the code can be applied live.
  changed.registration = host_core::RegistrationInvite{"0123456789ab"};
  host.save(changed);
  EXPECT_EQ(host.ok("pending_changes"), json::parse(R"([{"label":"Port","apply":"restart"},
      {"label":"Registration / invite code","apply":"live"}])"));

  changed.server_name = "Renamed Club";
  host.save(changed);
  // Two live settings differ, so two lines come back. The repeat returns an empty list because the
  // running state was brought up to date, while the port stays pending.
  EXPECT_EQ(host.ok("apply_live_changes"), json::parse(R"(["Registration updated live.","Server name updated live."])"));
  EXPECT_EQ(host.ok("apply_live_changes"), json::array());
  EXPECT_EQ(host.ok("pending_changes"), json::parse(R"([{"label":"Port","apply":"restart"}])"));
  auto identity_after = host.ok("admin_identity");
  EXPECT_EQ(identity_after["name"], "Renamed Club");
  // The expected identity is the earlier one with only the name replaced, so the comparison also
  // shows that applying a name keeps every other field.
  auto expected = identity_before;
  expected["name"] = "Renamed Club";
  EXPECT_EQ(identity_after, expected);
  EXPECT_EQ(host.ok("admin_overview")["registrationMode"], "invite");

  // Only the name, once more.
  changed.server_name = "Third Name";
  host.save(changed);
  EXPECT_EQ(host.ok("apply_live_changes"), json::parse(R"(["Server name updated live."])"));
  EXPECT_EQ(host.ok("admin_identity")["name"], "Third Name");

  // A name set through the identity is in force at once: the server differs
  // from the saved name until that is saved, and then nothing is pending.
  auto identity = host.ok("admin_identity");
  identity["name"] = "Profile Name";
  EXPECT_EQ(host.ok("admin_set_identity", {{"identity", identity}})["name"], "Profile Name");
  EXPECT_EQ(host.ok("pending_changes"), json::parse(R"([{"label":"Server name","apply":"live"},
      {"label":"Port","apply":"restart"}])"));
  changed.server_name = "Profile Name";
  host.save(changed);
  EXPECT_EQ(host.ok("pending_changes"), json::parse(R"([{"label":"Port","apply":"restart"}])"));
  EXPECT_EQ(host.ok("apply_live_changes"), json::array());

  auto no_admin = changed;
  // Port 0 means there is no admin channel. The running server still has the one it started with,
  // so the error shows that the saved configuration decides.
  no_admin.admin_port = 0;
  host.save(no_admin);
  EXPECT_EQ(host.err("apply_live_changes"), "No admin channel configured.");
  host.save(changed);

  EXPECT_EQ(host.ok("stop_server"), json::parse(R"({"state":"stopped"})"));
  // The new port never took effect, yet nothing is pending once the server has stopped: the next
  // start reads the saved file anyway.
  EXPECT_EQ(host.ok("pending_changes"), json::array());
  EXPECT_EQ(host.err("apply_live_changes"), "The server is not running " + em + " changes apply at the next start.");
}

// Uses two hosts, because the answer depends on the state root: with one, a change is refused but
// the query still answers; without one, the desktop file is really written, inside the test's own
// folder.
TEST(HostCommands, AutostartInTheXdgFolder) {
  BridgeHost isolated;
  isolated.start();
  EXPECT_EQ(isolated.err("autostart_set", {{"enabled", true}}),
            "Autostart is not changed while Quorvane Host runs on an isolated state root (" + isolated.root.string() +
                ").");
  EXPECT_EQ(isolated.ok("autostart_get"), false);
  isolated.stop();

  BridgeHost user;
  // Passing nullopt starts the bridge without a state root, which is what allows autostart_set to
  // work here.
  user.start(std::nullopt);
  const auto file = user.dir / "xdg-config" / "autostart" / "app.quorvane.host.desktop";
  EXPECT_EQ(user.ok("autostart_get"), false);
  EXPECT_EQ(user.ok("autostart_set", {{"enabled", true}}), json());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(user.ok("autostart_get"), true);
  const auto text = common::read_file(file).value();
  // The newlines on both sides make this match the whole line: the quoted path of the bridge and
  // no arguments after it.
  EXPECT_NE(text.find("\nExec=\"" + std::string(qv_host_bridge()) + "\"\n"), std::string::npos) << text;
  // In a desktop entry Hidden=true counts as if the file were deleted, so autostart reads as off
  // although the file exists. Switching it off must still remove the file.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(user.ok("autostart_get"), false);
  EXPECT_EQ(user.ok("autostart_set", {{"enabled", false}}), json());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(user.ok("autostart_get"), false);
}

// What the host's load of its settings gives, in words.
std::string said(const host_core::LoadResult& loaded) {
  // There are two levels to tell apart: an outer failure, whose text is returned bare so that a
  // case can state it word for word, and an inner empty value, which means that no settings exist.
  if (!loaded) return loaded.error();
  if (!*loaded) return "nothing saved";
  auto text = host_core::to_file_text(**loaded);
  return text ? "settings: " + *text : "settings that cannot be written: " + text.error();
}

// Every kind of thing in the settings' place, through the load every command
// and the start use: nothing there is no settings; anything else that is no
// sound file is named with its path, never waited on (a named pipe without
// a writer) nor read whole (far too big, in a child that could not hold it).
TEST(HostSettings, EveryKindInTheFilesPlaceIsReadOrNamed) {
  // The shift is done in a wide type because 4 << 30 does not fit an int. It gives 4294967296, the
  // size named in the expected text, and eight times the budget of 536870912 bytes, so reading the
  // file whole could not succeed.
  constexpr std::uintmax_t huge = std::uintmax_t{4} << 30;
  constexpr std::uint64_t budget = std::uint64_t{512} << 20;
  const struct {
    const char* label;
    std::function<void(const fs::path& file, testing::HostFixture& host)> put;
    std::string said;  // {f}: the file, {d}: the host's folder
  } cases[] = {
      {"absent", [](const fs::path&, testing::HostFixture&) {}, "nothing saved"},
      {"sound", [](const fs::path&, testing::HostFixture& host) { host.save(host.config()); }, "{sound}"},
      {"a link to nothing", [](const fs::path& file, testing::HostFixture& host) {
         fs::create_symlink(host.dir / "gone.json", file);
       }, "{f} is a link to {d}/gone.json: No such file or directory"},
      {"a folder", [](const fs::path& file, testing::HostFixture&) {
         ASSERT_FALSE(support::make_no_file(support::NoFile::folder, file));
       }, "{f} is a folder, not a file"},
      {"a named pipe without a writer", [](const fs::path& file, testing::HostFixture&) {
         ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, file));
       }, "{f} is a named pipe, not a file"},
      {"far too big", [](const fs::path& file, testing::HostFixture&) {
         std::ofstream(file) << "{";
         // Growing the file this way writes no data, so on a filesystem with sparse files the 4
         // GiB take almost no space.
         fs::resize_file(file, huge);
       }, "{f} is 4294967296 bytes, far more than a host configuration ever holds (at most 4194304), so it is not read"},
      {"garbage", [](const fs::path& file, testing::HostFixture&) { support::write_text_file(file, "{ not json"); },
       "config unreadable: {f}: key must be a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::HostFixture host;
    const auto file = host.app->folders().config_file();
    fs::create_directories(file.parent_path());
    c.put(file, host);
    // A failed ASSERT inside put only leaves that lambda, so the test has to check for it here
    // before loading.
    if (HasFatalFailure()) return;
    const bool pipe = fs::is_fifo(fs::symlink_status(file));
    // The load runs on its own thread so that this one stays free to notice a wait at the pipe and
    // end it.
    auto loading = std::async(std::launch::async, [&] {
      return support::with_memory_budget(budget, [&] { return said(load_config(*host.app)); });
    });
    // A guard only: a load held at the pipe is let go by opening its other
    // end (which succeeds only while a reader is there), and fails the test
    // instead of hanging it.
    bool waited = false;
    while (loading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!pipe) continue;
      // Without a reader a nonblocking open for writing fails at once with ENXIO, so this thread
      // cannot get stuck itself. If it succeeds, the load has the pipe open; the close then gives
      // the reader an end of file and lets it finish.
      if (const int other = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); other >= 0) {
        waited = true;
        ::close(other);
      }
    }
    EXPECT_FALSE(waited) << "the load waited at the pipe for a writer";
    std::string line = c.said;
    // Read back, the settings are written as the save wrote them.
    if (line == "{sound}") line = "settings: " + common::read_file(file).value();
    // Each mark is replaced once, at its first place in the line, so an expected text may hold {f}
    // and {d} one time each. The paths are known only now, since every case has its own host.
    for (const auto& [mark, with] : {std::pair{std::string("{f}"), file.string()},
                                     std::pair{std::string("{d}"), host.dir.path().string()}})
      if (const auto at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), with);
    EXPECT_EQ(loading.get(), line);
  }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(HostCommands, AnIdentityWithoutAnObjectIsAnEmptyOne) {
  // The admin client takes the JSON from the first "{" to the last "}": an
  // answer without one reads as null, which counts as an empty document.
  testing::RecordingPeer peer(support::http_reply(200, "[1,2]"));
  // The commands run in this process because the test has to set the running state directly,
  // without a server behind it.
  testing::CommandHost h;
  auto c = h.config();
  c.admin_port = peer.port();
  h.save(c);
  // The saved and running configurations differ in the name alone, so applying sends just the
  // identity's read and write.
  auto running = c;
  running.server_name = "Old Name";
  *h.state->running.lock() = running;
  EXPECT_EQ(h.value("apply_live_changes"), nlohmann::json::array({"Server name updated live."}));
  const auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("GET /admin/identity HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(sent[1].rfind("PUT /admin/identity HTTP/1.1\r\n", 0), 0u);
  // The body starts 4 characters after the position found, past the blank line. It holds the name
  // alone: nothing of the [1,2] that was read is carried over.
  EXPECT_EQ(sent[1].substr(sent[1].find("\r\n\r\n") + 4), R"({"name":")" + c.server_name + R"("})");
  // The running state takes the new name once it has been applied; otherwise the same change would
  // be found again next time.
  EXPECT_EQ((*h.state->running.lock())->server_name, c.server_name);
}

}  // namespace
}  // namespace host
