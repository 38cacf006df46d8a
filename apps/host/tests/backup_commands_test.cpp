// Backups now, listed, pruned, summarised and restored.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "admin/data_folder.hpp"
#include "bridge_host.hpp"
#include "common/fs.hpp"
#include "commands_fixture.hpp"
#include "recording_peer.hpp"
#include "support/http_client.hpp"
#include "support/texts.hpp"
#include "support/tls_http_server.hpp"
#include "support/whole_backup.hpp"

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

  support::put_server_files(host.data_dir());
  support::write_text_file(host.data_dir() / "quorvane.dat", "0123456789");
  const std::uint64_t server_bytes = support::server_files_bytes();
  const auto empty = host.raw("backups_overview");
  EXPECT_THAT(empty, StartsWith(R"({"ok":true,"value":{"count":0,"freeBytes":)"));
  EXPECT_NE(empty.find(R"("lastBackupMs":null,"settings":{"beforeUpdate":true,"hour":3,"keepLast":2,)"
                       R"("minFreeMb":500,"schedule":"off","weekday":0}}})"),
            std::string::npos)
      << empty;
  EXPECT_EQ(host.ok("list_backups"), json::array());

  for (const char* old : {"host-backup-1000", "host-backup-2000", "host-backup-3000"}) {
    support::put_server_files(host.data_dir() / "backups" / old);
    support::write_text_file(host.data_dir() / "backups" / old / "quorvane.dat", "old");
    support::list_as_whole(host.data_dir() / "backups" / old);
  }
  const auto made = host.ok("backup_now");
  const auto id = made["id"].get<std::string>();
  EXPECT_EQ(id, "host-backup-" + std::to_string(made["atMs"].get<std::uint64_t>()));
  EXPECT_EQ(made["bytes"], server_bytes + 10);
  EXPECT_EQ(host.messages("backup"), std::vector<std::string>{"Backup created: " + id});
  EXPECT_EQ(host.messages("backupPrune"), std::vector<std::string>{"Pruned 2 old backup(s)."});
  const auto listed = host.ok("list_backups");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], made);
  EXPECT_EQ(listed[1], (json{{"id", "host-backup-3000"}, {"atMs", 3000}, {"bytes", server_bytes + 3}}));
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
  support::write_text_file(host.data_dir() / "quorvane.dat", "changed");
  EXPECT_EQ(host.ok("restore_backup", {{"id", "host-backup-3000"}}), json());
  EXPECT_EQ(common::read_file(host.data_dir() / "quorvane.dat").value(), "old");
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
  support::put_server_files(h.data_dir());
  support::write_text_file(h.data_dir() / "quorvane.dat", "data");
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

// A backups folder that cannot be used lists nothing as this folder's: the
// summary says why, in the line a backup refuses with, beside a count of 0
// and a free space unknown; once put right the key is gone.
TEST(BackupCommands, TheSummaryOfABackupsFolderThatCannotBeUsedSaysWhy) {
  CommandHost h;
  h.save(h.config());
  const fs::path data = h.data_dir();
  const fs::path backups = data / "backups";
  support::put_server_files(data);
  support::write_text_file(data / "quorvane.dat", "data");
  const auto made = h.value("backup_now");
  ASSERT_TRUE(made.contains("id")) << made;
  const fs::path record = backups / admin::backups_owner_file;
  const auto ours = common::read_file(record).value();
  const fs::path other = h.dir / "other-data";
  const fs::path elsewhere = h.dir / "elsewhere";
  fs::create_directories(elsewhere);

  const auto summary = [&] {
    auto r = h.run("backups_overview");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  };
  const auto usable = summary();
  EXPECT_EQ(usable.find("backupsRefused"), std::string::npos) << usable;
  EXPECT_EQ(wire::parse_json(usable).value()["count"], 1);

  const struct {
    const char* label;
    std::function<void()> put;
    std::function<void()> undo;
    std::string line;
  } cases[] = {
      // Kept elsewhere: a plain "backups" is its data folder's whatever its record says.
      {"the backups of another data folder",
       [&] {
         fs::rename(backups, elsewhere / "shared");
         fs::create_directory_symlink(elsewhere / "shared", backups);
         support::write_text_file(elsewhere / "shared" / admin::backups_owner_file,
                                  std::string(32, 'a') + "\n" + other.string() + "\n");
       },
       [&] {
         fs::remove(backups);
         fs::rename(elsewhere / "shared", backups);
         support::write_text_file(record, ours);
       },
       backups.string() + " leads to " + fs::canonical(elsewhere).string() +
           "/shared, which holds the backups of another data folder (" + other.string() +
           "): give each data folder a backups folder of its own"},
      {"a link to nothing",
       [&] {
         fs::rename(backups, elsewhere / "kept");
         fs::create_symlink(elsewhere / "gone", backups);
       },
       [&] {
         fs::remove(backups);
         fs::rename(elsewhere / "kept", backups);
       },
       backups.string() + " is a link to " + (elsewhere / "gone").string() +
           ", which is not there: backups must be a folder, or a link to one; make the folder it names, or put a "
           "folder in the link's place"},
      {"a link into the data folder",
       [&] {
         fs::rename(backups, data / "voice-backups");
         fs::create_directory_symlink(data / "voice-backups", backups);
       },
       [&] {
         fs::remove(backups);
         fs::rename(data / "voice-backups", backups);
       },
       backups.string() + " is a link to " + (data / "voice-backups").string() +
           ", which is in the data folder itself: backups must be a folder, or a link to one; point the link to a "
           "folder outside the data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.put();
    const auto refused = wire::parse_json(summary()).value();
    ASSERT_TRUE(refused.contains("backupsRefused")) << refused;
    EXPECT_EQ(refused["backupsRefused"], c.line);
    EXPECT_EQ(refused["count"], 0);
    EXPECT_TRUE(refused["freeBytes"].is_null());
    EXPECT_TRUE(refused["lastBackupMs"].is_null());
    EXPECT_EQ(h.value("list_backups"), json::array());
    // The same line the backup refuses with.
    const auto backup = h.run("backup_now");
    ASSERT_FALSE(backup);
    EXPECT_NE(backup.error().find(c.line), std::string::npos) << backup.error();
    c.undo();
    const auto again = summary();
    EXPECT_EQ(again.find("backupsRefused"), std::string::npos) << again;
    EXPECT_EQ(wire::parse_json(again).value()["count"], 1);
  }
}

}  // namespace
}  // namespace host
