// Backups now, listed, pruned, summarised and restored.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "bridge_host.hpp"
#include "common/fs.hpp"
#include "commands_fixture.hpp"
#include "recording_peer.hpp"
#include "support/http_client.hpp"
#include "support/texts.hpp"
#include "support/tls_http_server.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;
using testing::BridgeHost;
using testing::CommandHost;
using testing::RecordingPeer;
using support::em;
const std::string stop_voice = "Stop voice before restoring; the voice services keep files in the data folder open.";

TEST(BackupCommands, OfflineCopiesPruningAndTheSummary) {
  BridgeHost host;
  host.start();
  for (const char* name : {"backup_now", "list_backups", "backups_overview"})
    EXPECT_EQ(host.err(name), "Save the server config first.") << name;
  EXPECT_EQ(host.err("restore_backup", {{"id", "x"}}), "Save the server config first.");

  auto c = host.config();
  c.backups.keep_last = 2;
  host.save(c);
  EXPECT_EQ(host.err("backup_now"), "Nothing to back up yet " + em + " the data folder does not exist.");
  EXPECT_TRUE(host.events("backup").empty());

  support::write_text_file(host.data_dir() / "quorvane.db", "0123456789");
  const auto empty = host.raw("backups_overview");
  EXPECT_THAT(empty, StartsWith(R"({"ok":true,"value":{"count":0,"freeBytes":)"));
  EXPECT_NE(empty.find(R"("lastBackupMs":null,"settings":{"beforeUpdate":true,"hour":3,"keepLast":2,)"
                       R"("minFreeMb":500,"schedule":"off","weekday":0}}})"),
            std::string::npos)
      << empty;
  EXPECT_EQ(host.ok("list_backups"), json::array());

  for (const char* old : {"host-backup-1000", "host-backup-2000", "host-backup-3000"})
    support::write_text_file(host.data_dir() / "backups" / old / "quorvane.db", "old");
  const auto made = host.ok("backup_now");
  const auto id = made["id"].get<std::string>();
  EXPECT_EQ(id, "host-backup-" + std::to_string(made["atMs"].get<std::uint64_t>()));
  EXPECT_EQ(made["bytes"], 10);
  EXPECT_EQ(host.messages("backup"), std::vector<std::string>{"Backup created: " + id});
  EXPECT_EQ(host.messages("backupPrune"), std::vector<std::string>{"Pruned 2 old backup(s)."});
  const auto listed = host.ok("list_backups");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], made);
  EXPECT_EQ(listed[1], json::parse(R"({"id":"host-backup-3000","atMs":3000,"bytes":3})"));
  const auto overview = host.ok("backups_overview");
  EXPECT_EQ(overview["count"], 2);
  EXPECT_EQ(overview["lastBackupMs"], made["atMs"]);
  EXPECT_TRUE(overview["freeBytes"].is_number_unsigned());

  // keepLast 0 keeps everything.
  c.backups.keep_last = 0;
  host.save(c);
  host.ok("backup_now");
  EXPECT_EQ(host.ok("list_backups").size(), 3u);

  // Restored while stopped: the data comes back.
  support::write_text_file(host.data_dir() / "quorvane.db", "changed");
  EXPECT_EQ(host.ok("restore_backup", {{"id", "host-backup-3000"}}), json());
  EXPECT_EQ(common::read_file(host.data_dir() / "quorvane.db").value(), "old");
  EXPECT_EQ(host.messages("restore"), std::vector<std::string>{"Backup restored: host-backup-3000"});
  EXPECT_EQ(host.err("restore_backup", {{"id", "host-backup-42"}}), "Unknown backup id.");
  EXPECT_EQ(host.messages("restoreFailed"), std::vector<std::string>{"Unknown backup id."});
}

TEST(BackupCommands, OnlineThroughTheAdminPlane) {
  BridgeHost host;
  host.start();
  auto c = host.config();
  host.save(c);
  ASSERT_TRUE(host.ok("start_server").is_array());
  const auto made = host.ok("backup_now");
  EXPECT_THAT(made["id"].get<std::string>(), StartsWith("host-backup-"));
  EXPECT_GT(made["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(fs::is_directory(host.data_dir() / "backups" / made["id"].get<std::string>()));
  EXPECT_EQ(host.messages("backup"), std::vector<std::string>{"Backup created: " + made["id"].get<std::string>()});

  // An answer without "bytes" counts as 0.
  RecordingPeer peer(support::http_reply(200, R"({"id":"host-backup-77","atMs":77})"));
  auto elsewhere = c;
  elsewhere.admin_port = peer.port();
  host.save(elsewhere);
  EXPECT_EQ(host.raw("backup_now"), R"({"ok":true,"value":{"id":"host-backup-77","atMs":77,"bytes":0}})");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_THAT(peer.requests()[0], StartsWith("POST /admin/backup HTTP/1.1\r\n"));

  auto none = c;
  none.admin_port = 0;
  host.save(none);
  EXPECT_EQ(host.err("backup_now"), "No admin channel configured.");

  host.save(c);
  EXPECT_EQ(host.err("restore_backup", {{"id", made["id"]}}), "Stop the server before restoring a backup.");
  EXPECT_EQ(host.messages("restoreFailed"), std::vector<std::string>{"Stop the server before restoring a backup."});
}

TEST(BackupCommands, RestoreRefusedWhileVoiceMayHoldFiles) {
  CommandHost h;
  auto c = h.config();
  h.save(c);
  support::write_text_file(h.data_dir() / "quorvane.db", "data");
  const auto id = h.value("backup_now")["id"];

  // Wanted, though nothing runs.
  *h.state->voice_wanted.lock() = true;
  EXPECT_EQ(h.run("restore_backup", {{"id", id}}).error(), stop_voice);
  *h.state->voice_wanted.lock() = false;

  // Only the relay runs.
  {
    auto voice = h.state->voice.lock();
    ASSERT_TRUE(voice->coturn().start("/bin/sleep", {"30"}, {}, std::nullopt));
  }
  EXPECT_EQ(h.run("restore_backup", {{"id", id}}).error(), stop_voice);
  EXPECT_EQ(h.messages("restoreFailed"), (std::vector<std::string>{stop_voice, stop_voice}));
  EXPECT_EQ(h.state->in_progress.load(), 0u);
  ASSERT_TRUE(h.state->voice.lock()->stop());
  EXPECT_TRUE(h.run("restore_backup", {{"id", id}}));
}

}  // namespace
}  // namespace host
