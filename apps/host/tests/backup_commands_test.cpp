// Backups now, listed, pruned, summarised and restored.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <span>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "bridge_host.hpp"
#include "common/fs.hpp"
#include "commands_fixture.hpp"
#include "host_core/backups.hpp"
#include "platform/file_lock.hpp"
#include "recording_peer.hpp"
#include "support/held_lock.hpp"
#include "support/http_client.hpp"
#include "support/no_file.hpp"
#include "support/process.hpp"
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

// A restore cut short in `data`: its copy in and its rollback fail (each
// copy into the folder refused), so its mark and safety copy stay. Why it
// could not be, or nothing.
std::string cut_short(const fs::path& data, const std::string& id) {
  class CopiesInFail : public host_core::FileOps {
   public:
    explicit CopiesInFail(fs::path backups) : backups_(std::move(backups)) {}
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      if (std::mismatch(backups_.begin(), backups_.end(), to.begin(), to.end()).first != backups_.end())
        return std::unexpected(std::string("injected copy failure"));
      return host_core::FileOps::copy_file(from, to);
    }

   private:
    fs::path backups_;
  } ops(data / "backups");
  const auto left = host_core::restore_backup(data, id, false, ops);
  if (left) return "the restore to be cut short was done";
  if (!admin::read_restore_mark(data).value_or(std::nullopt)) return "it left no mark: " + left.error();
  return {};
}

// A data folder in the host's state root, named with a line break, ESC and
// U+2028, and its one backup.
struct OddFolder {
  fs::path data, backup;
  std::string id;
};

// No file the host writes may grow past this in the rows that limit it.
constexpr std::uint64_t kWriteLimit = 1 << 20;

// One of the host's lines of a restore, in an OddFolder: how the folder is
// set up (why it could not be, or nothing; "unavailable: " and why, where
// this system cannot; what goes into `held` is kept while the command runs),
// the command that says it and the event it is recorded as, and what it
// says: its parts in order, "|" between them, {d} the data folder as shown,
// {b} the backup as shown, {id} the backup's name.
struct RestoreLine {
  const char* label;
  std::function<std::string(OddFolder&, std::shared_ptr<void>& held)> put;
  const char* command;
  bool limited;  // no file the host writes may grow past kWriteLimit
  const char* event;
  std::string says;
  bool answered = true;  // the command's answer is the line (a refusal), not the event alone
  // Done in the child before anything, the host's threads included; why it
  // could not be, or nothing.
  std::function<std::string()> first = {};
};

// Each row's folder (holding a file bigger than kWriteLimit, in the backup
// too) set up, the command run, and its line checked. A row whose writes are
// limited, or that does something first, runs in a child, which takes the
// limit or that with it; no other does, as what this process started
// before (a program launcher's thread) is not in a child.
void expect_restore_lines(std::span<const RestoreLine> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The backup's name, the folder as shown, the answer and the event, each
    // followed by a NUL; or why the row could not be set up.
    const auto run = [&]() -> std::string {
      if (row.first)
        if (auto failed = row.first(); !failed.empty()) return failed;
      CommandHost h;
      const fs::path root = fs::canonical(h.dir.path());
      OddFolder f{root / ("data" + std::string(support::odd_name)), {}, {}};
      support::put_server_files(f.data);
      support::write_text_file(f.data / "notes.txt", "before");
      std::ofstream(f.data / "big.bin", std::ios::binary) << std::string(2 * kWriteLimit, 'b');
      const auto made = host_core::backup_now(f.data, false);
      if (!made) return "setup: " + made.error();
      f.id = made->id;
      f.backup = f.data / "backups" / f.id;
      std::shared_ptr<void> held;
      if (auto failed = row.put(f, held); !failed.empty())
        return failed.starts_with("unavailable: ") ? failed : "setup: " + failed;
      auto c = h.config();
      c.data_dir = f.data.string();
      h.save(c);
      if (row.limited)
        if (auto refused = support::limit_file_size(kWriteLimit)) return "setup: " + *refused;
      const std::string_view command = row.command;
      const auto r = h.run(row.command, command == "restore_backup" ? json{{"id", f.id}} : json::object());
      const auto events = h.messages(row.event);
      std::string out;
      for (const std::string& part : {f.id, root.string() + "/data" + std::string(support::odd_name_shown),
                                      std::string(r ? "done" : "failed"), r ? *r : r.error(),
                                      events.empty() ? std::string("no event") : events.back()})
        out += part + '\0';
      return out;
    };
    const std::string said = row.limited || row.first ? support::in_child(run) : run();
    if (said.starts_with("unavailable: ")) GTEST_SKIP() << said;
    ASSERT_FALSE(said.starts_with("setup: ")) << said;
    std::vector<std::string> parts;
    for (std::size_t at = 0, end; (end = said.find('\0', at)) != std::string::npos; at = end + 1)
      parts.push_back(said.substr(at, end - at));
    ASSERT_EQ(parts.size(), 5u) << said;
    const std::string& line = parts[4];
    SCOPED_TRACE(line);
    if (row.answered) {
      EXPECT_EQ(parts[2], "failed") << parts[3];
      EXPECT_EQ(parts[3], line);
    }
    EXPECT_TRUE(support::on_one_line(line));
    std::string says = row.says;
    for (const auto& [key, value] : {std::pair{std::string("{b}"), "{d}/backups/" + parts[0]},
                                     std::pair{std::string("{id}"), parts[0]}, std::pair{std::string("{d}"), parts[1]}})
      for (auto at = says.find(key); at != std::string::npos; at = says.find(key, at + value.size()))
        says.replace(at, key.size(), value);
    EXPECT_TRUE(line.starts_with(says.substr(0, says.find('|')))) << "not its start";
    std::size_t from = 0;
    for (std::size_t at = 0, bar; at <= says.size(); at = bar + 1) {
      bar = std::min(says.find('|', at), says.size());
      const std::string part = says.substr(at, bar - at);
      const auto found = line.find(part, from);
      EXPECT_NE(found, std::string::npos) << "not said, in its place: " << part;
      if (found != std::string::npos) from = found + part.size();
    }
  }
}

using Held = std::shared_ptr<void>;

// A folder, holding a file, where a file of the host's belongs.
std::string folder_in_place(const fs::path& at) {
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_directories(at / "inside", ec);
  return ec ? at.string() + ": " + ec.message() : std::string();
}

// The folder marked as a restore of `backup` that did not finish, with the
// safety copy `safety_copy`, of `files` files.
std::string marked_naming(const OddFolder& f, const std::string& backup, const std::string& safety_copy,
                          std::uint64_t files = 1) {
  const auto written =
      common::write_atomic(f.data / admin::restore_mark_file, admin::restore_mark_text({backup, safety_copy, files, 1}));
  return written ? std::string() : written.error();
}

std::string cut(OddFolder& f, Held&) { return cut_short(f.data, f.id); }

// A name longer than the system looks at.
std::string too_long(std::string_view prefix) { return std::string(prefix) + std::string(300, '7'); }

// A folder in the mark's place; a mark naming a safety copy that is not
// there; one naming a safety copy by a name too long to look at.
std::string mark_unreadable(OddFolder& f, Held&) { return folder_in_place(f.data / admin::restore_mark_file); }
std::string safety_copy_missing(OddFolder& f, Held&) { return marked_naming(f, f.id, ".restore-aside-9"); }
std::string safety_copy_named_too_long(OddFolder& f, Held&) {
  return marked_naming(f, f.id, too_long(".restore-aside-"));
}

// A restore cut short, and its backup no longer whole since.
std::string cut_and_changed(OddFolder& f, Held& held) {
  if (auto failed = cut(f, held); !failed.empty()) return failed;
  return fs::remove(f.backup / "notes.txt") ? std::string() : std::string("no notes to remove");
}

// The host's line of each restore it refuses, or that fails, and of each
// restore its start finishes, in a data folder whose name holds a line
// break, ESC and U+2028: one line, the folder, its backup and its safety
// copy shown. Each is met as the system meets it: a folder in a file's
// place, the folder's lock or its safety copy held, a backup or a mark not
// what it was, a name too long to look at, a file bigger than the host may
// write.
TEST(BackupCommands, EachRestoreLineShowsTheDataFolderOnOneLine) {
  const std::string no_change = ". Nothing in {d} was changed.";
  const std::string not_rolled_back =
      "|) and the automatic rollback did NOT complete (|). {d} may be partly restored. Do not start the server. Your "
      "previous data is preserved, complete, at {d}/backups/.restore-aside-";
  const std::string unreadable_mark = "did not finish and its mark cannot be read ({d}/" +
                                      std::string(admin::restore_mark_file) + " is a folder, not a file)";
  const RestoreLine rows[] = {
      {"the restore, beside a backup that holds the folder",
       [](OddFolder& f, Held& held) {
         const auto lock = std::make_shared<support::LockHeldByChild>([path = f.data / admin::data_lock_file] {
           return (new auto(platform::lock_file_naming_holder(path, admin::holder_cli_backup)))->has_value();
         });
         held = lock;
         return lock->holding() ? std::string() : std::string("the lock was not taken");
       },
       "restore_backup", false, "restoreFailed",
       "Restore not started: {d} is busy (|). Nothing in {d} was changed; restore again once that has ended."},
      {"the restore, a folder in the lock's place",
       [](OddFolder& f, Held&) { return folder_in_place(f.data / admin::data_lock_file); }, "restore_backup", false,
       "restoreFailed", "Restore not started: could not lock the data folder (|)" + no_change},
      {"the restore of a backup no longer whole",
       [](OddFolder& f, Held&) {
         return fs::remove(f.backup / "notes.txt") ? std::string() : std::string("no notes to remove");
       },
       "restore_backup", false, "restoreFailed", "Restore not started: {b} is not a whole backup: |" + no_change},
      {"the restore of a backup holding a pipe in a store's place",
       [](OddFolder& f, Held&) {
         return support::make_no_file(support::NoFile::named_pipe, f.backup / "extra.db").value_or("");
       },
       "restore_backup", false, "restoreFailed", "Restore not started: could not read the backup (|)" + no_change},
      {"the restore over a mark that cannot be read",
       mark_unreadable, "restore_backup",
       false, "restoreFailed",
       "Restore not started: a restore into {d} " + unreadable_mark +
           ", so the folder may be partly restored. There is no |{d}/backups"},
      {"the restore over a mark whose safety copy is missing",
       safety_copy_missing, "restore_backup", false,
       "restoreFailed",
       "Restore not started: an earlier restore into {d} did not finish, and its safety copy "
       "{d}/backups/.restore-aside-9 is missing."},
      {"the restore over a mark whose safety copy's name is too long to look at",
       safety_copy_named_too_long, "restore_backup",
       false, "restoreFailed",
       "Restore not started: an earlier restore into {d} did not finish, and its safety copy cannot be looked at (|)."},
      {"the restore, a folder where its mark is written",
       [](OddFolder& f, Held&) { return folder_in_place(f.data / admin::restore_mark_staging); }, "restore_backup",
       false, "restoreFailed", "Restore not started: could not mark the data folder (|)" + no_change},
      {"the restore over a marked folder, a folder where its new mark is written",
       [](OddFolder& f, Held& held) {
         if (auto failed = cut(f, held); !failed.empty()) return failed;
         // A mark of another count, which this restore writes anew.
         const auto mark = admin::read_restore_mark(f.data);
         if (!mark || !*mark) return std::string("no mark to count anew");
         if (auto failed = marked_naming(f, f.id, (*mark)->safety_copy, (*mark)->files + 1); !failed.empty())
           return failed;
         return folder_in_place(f.data / admin::restore_mark_staging);
       },
       "restore_backup", false, "restoreFailed",
       "Restore not started: could not mark the data folder (|). {d} is still partly restored by the earlier "
       "restore of {id}; your data from before it is preserved, complete, at {d}/backups/.restore-aside-"},
      {"the restore, the folder holding a file bigger than it may write", [](OddFolder&, Held&) { return std::string(); },
       "restore_backup", true, "restoreFailed",
       "Restore not started: could not set your current data aside (|)" + no_change},
      {"the restore, the backup holding a file bigger than it may write, rolled back",
       [](OddFolder& f, Held&) {
         return fs::remove(f.data / "big.bin") ? std::string() : std::string("no big file to remove");
       },
       "restore_backup", true, "restoreFailed",
       "Restore of {id} failed (|); your previous data was put back and checked. A safety copy is kept at "
       "{d}/backups/.restore-aside-"},
      {"the restore over a marked folder, the safety copy holding such a file too", cut, "restore_backup", true,
       "restoreFailed", "Restore of {id} failed (" + not_rolled_back},
      {"the restore over a marked folder while another restore reads its safety copy",
       [](OddFolder& f, Held& held) {
         if (auto failed = cut(f, held); !failed.empty()) return failed;
         const auto mark = admin::read_restore_mark(f.data);
         if (!mark || !*mark) return std::string("no mark to read");
         const auto reader = std::make_shared<support::LockHeldByChild>(
             [aside = f.data / "backups" / (*mark)->safety_copy] {
               return (new auto(admin::hold_for_reading(aside)))->has_value();
             });
         held = reader;
         return reader->holding() ? std::string() : std::string("the safety copy was not held");
       },
       "restore_backup", false, "restore",
       "Backup restored: {id} The safety copy {d}/backups/.restore-aside-| is kept: a restore is reading from it.",
       false},
      {"the start finishing a restore, the safety copy holding such a file too", cut, "start_server", true,
       "startFailed", "The restore of {id} had not finished: Restore of {id} failed (" + not_rolled_back},
      {"the start over a mark whose safety copy is missing",
       safety_copy_missing, "start_server", false,
       "startFailed",
       "The restore of {id} did not finish and its safety copy {d}/backups/.restore-aside-9 is missing, so it is not "
       "finished on its own: {d} may be partly restored."},
      {"the start over a mark whose safety copy's name is too long to look at",
       safety_copy_named_too_long, "start_server",
       false, "startFailed",
       "The restore of {id} did not finish and its safety copy cannot be looked at (|), so it is not finished on its "
       "own: {d} may be partly restored."},
      {"the start over a mark whose backup's name is too long to look at",
       [](OddFolder& f, Held& held) {
         if (auto failed = cut(f, held); !failed.empty()) return failed;
         const auto mark = admin::read_restore_mark(f.data);
         if (!mark || !*mark) return std::string("no mark to rename the backup in");
         return marked_naming(f, too_long("host-backup-"), (*mark)->safety_copy);
       },
       "start_server", false, "startFailed",
       "The restore of | did not finish and its backup cannot be looked at (|), so it is not finished on its own: "
       "{d} may be partly restored. Your previous data is preserved, complete, at {d}/backups/.restore-aside-"},
      {"the start over a mark that cannot be read",
       mark_unreadable, "start_server", false,
       "startFailed", "A restore into {d} " + unreadable_mark + ". There is no |{d}/backups"},
      {"the start over a mark whose backups cannot be reached",
       [](OddFolder& f, Held& held) {
         if (auto failed = cut(f, held); !failed.empty()) return failed;
         std::error_code ec;
         fs::rename(f.data / "backups", f.data.parent_path() / "moved", ec);
         if (!ec) fs::create_directory_symlink(f.data.parent_path() / "gone", f.data / "backups", ec);
         return ec ? ec.message() : std::string();
       },
       "start_server", false, "startFailed",
       "The restore of {id} did not finish and its backup and safety copy cannot be reached (|), so it is not "
       "finished on its own: {d} may be partly restored."},
      {"the start finishing a restore from a backup no longer whole",
       cut_and_changed,
       "start_server", false, "restoreFinished",
       "The restore of {id} had not finished and its backup is no longer whole (|): your previous data was put back "
       "from the safety copy {d}/backups/.restore-aside-|, which is kept.",
       false},
      {"the start finishing a restore from a backup no longer whole, the safety copy holding such a file",
       cut_and_changed,
       "start_server", true, "startFailed",
       "The restore of {id} did not finish, its backup is no longer whole (|), and putting the safety copy back did "
       "NOT complete (|). Your previous data is preserved, complete, at {d}/backups/.restore-aside-"},
      {"the start finishing a restore", cut, "start_server", false, "restoreFinished",
       "The restore of {id} had not finished: it was finished from the backup, and the safety copy "
       "{d}/backups/.restore-aside-| was removed.",
       false},
  };
  expect_restore_lines(rows);
}

// The same of a restore whose mark cannot be removed once the backup is in:
// a file mounted over the mark (as root, in a mount namespace of the
// child's own) is one no unlink takes away.
TEST(BackupCommands, ARestoreWhoseMarkStaysShowsTheDataFolderOnOneLineAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file over the mark";
  const RestoreLine rows[] = {
      {"the restore over a marked folder, its mark mounted over",
       [](OddFolder& f, Held& held) {
         if (auto failed = cut(f, held); !failed.empty()) return failed;
         const fs::path mark = f.data / admin::restore_mark_file;
         const fs::path copy = f.data.parent_path() / "mark-copy";
         std::error_code ec;
         fs::copy_file(mark, copy, ec);
         if (ec) return "copy of the mark: " + ec.message();
         if (::mount(copy.c_str(), mark.c_str(), nullptr, MS_BIND, nullptr) != 0)
           return "mount: " + std::string(std::strerror(errno));
         // Taken off again as the row ends, so that its folder can go.
         held = std::shared_ptr<void>(new Held(std::move(held)), [mark](void* kept) {
           ::umount2(mark.c_str(), MNT_DETACH);
           delete static_cast<Held*>(kept);
         });
         return std::string();
       },
       "restore_backup", false, "restoreFailed",
       "Restore of {id} is not finished: the backup was put back and checked, but the data folder's mark could not "
       "be removed (could not remove {d}/" +
           std::string(admin::restore_mark_file) +
           ": |), so the server will not start on {d}. Restore {id} again, or start the server from the host, to "
           "finish it. Your previous data is preserved, complete, at {d}/backups/.restore-aside-",
       true,
       // A mount namespace of the child's own, which every thread of the
       // host shares: what is mounted there goes with the child.
       [] {
         if (::unshare(CLONE_NEWNS) != 0) return "unavailable: unshare: " + std::string(std::strerror(errno));
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
           return "unavailable: mount: " + std::string(std::strerror(errno));
         return std::string();
       }},
  };
  expect_restore_lines(rows);
}

}  // namespace
}  // namespace host
