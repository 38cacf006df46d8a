#include "host_core/backups.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "admin/data_folder.hpp"
#include "common/sqlite.hpp"
#include "host_core/admin_client.hpp"
#include "platform/file_lock.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace host_core {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::perms mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

// File operations that fail for chosen sources, removals or renames.
class FailingOps : public FileOps {
 public:
  std::function<bool(const fs::path&)> fail_copy_from = [](const fs::path&) { return false; };
  std::function<bool(const fs::path&)> fail_remove = [](const fs::path&) { return false; };
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    if (fail_copy_from(from)) return std::unexpected(from.string() + ": injected copy failure");
    return FileOps::copy_file(from, to);
  }
  std::expected<void, std::string> remove_file(const fs::path& p) override {
    if (fail_remove(p)) return std::unexpected(std::string("injected remove failure"));
    return FileOps::remove_file(p);
  }
  std::expected<void, std::string> remove_tree(const fs::path& p) override {
    if (fail_remove(p)) return std::unexpected(std::string("injected remove failure"));
    return FileOps::remove_tree(p);
  }
};

bool under(const fs::path& p, const fs::path& root) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// A data folder with nested files, a deeper "backups" folder, a link loop and
// a link to a folder outside it.
struct DataFolder {
  support::TempDir dir;
  fs::path data = dir / "data";
  fs::path outside = dir / "outside";
  DataFolder() {
    write(data / "accounts.db", "accounts");
    write(data / "notes.txt", "notes", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write(data / "voice" / "backups" / "kept.txt", "deeper backups folder");
    write(outside / "secret.txt", "outside");
    fs::create_directory_symlink(data, data / "voice" / "loop");
    fs::create_directory_symlink(outside, data / "outside-link");
  }
  TreeManifest manifest() const { return walk_tree(data).value(); }
};

TEST(Backups, OfflineBackupCopiesTheTreeWithoutFollowingLinks) {
  DataFolder f;
  const auto info = backup_now(f.data, false);
  ASSERT_TRUE(info) << info.error();
  const auto folder = f.data / "backups" / info->id;
  EXPECT_EQ(info->id, "host-backup-" + std::to_string(info->at_ms));
  EXPECT_EQ(read(folder / "voice" / "backups" / "kept.txt"), "deeper backups folder");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "voice" / "loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "outside-link")));
  EXPECT_FALSE(fs::exists(folder / "backups"));
  EXPECT_EQ(info->bytes, std::string("accounts").size() + std::string("notes").size() +
                             std::string("deeper backups folder").size());
  // Private folders; copies keep at most the source's mode.
  EXPECT_EQ(mode(f.data / "backups"), fs::perms::owner_all);
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "voice"), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "notes.txt"), mode(f.data / "notes.txt"));
  EXPECT_EQ(mode(folder / "accounts.db"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(verify_copy(folder, f.data));
  // The outside folder and the data folder itself are untouched.
  EXPECT_EQ(read(f.outside / "secret.txt"), "outside");

  // The next backup takes a later name.
  const auto second = backup_now(f.data, false);
  ASSERT_TRUE(second);
  EXPECT_GT(second->at_ms, info->at_ms - 1);
  EXPECT_NE(second->id, info->id);

  const auto running = backup_now(f.data, true);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "Stop the server before backing up — a live database can produce a torn copy.");
  const auto missing = backup_now(f.dir / "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Nothing to back up yet — the data folder does not exist.");
}

// A chat file in write-ahead mode as a killed server leaves it: the newest
// commits only in its log. The folder gets a copy of the three files taken
// while a connection still has them open, with `bodies` written.
void killed_chat_file(const fs::path& data, const std::vector<std::string>& bodies, const fs::path& scratch) {
  namespace sql = common::sqlite;
  fs::create_directories(scratch);
  const fs::path db = scratch / "messaging.db";
  auto c = sql::Connection::open(db);
  ASSERT_TRUE(c);
  ASSERT_TRUE(sql::use_write_ahead(*c));
  ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS messages(body TEXT)"));
  for (const auto& b : bodies) {
    auto st = c->prepare("INSERT INTO messages VALUES(?1)");
    ASSERT_TRUE(st && st->bind_all(b) && st->run());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = db.string() + suffix;
    ASSERT_TRUE(fs::exists(from)) << from;
    fs::copy_file(from, data / (std::string("messaging.db") + suffix), fs::copy_options::overwrite_existing);
  }
}

std::vector<std::string> chat_bodies(const fs::path& data) {
  namespace sql = common::sqlite;
  auto c = sql::Connection::open(data / "messaging.db");
  if (!c) return {"cannot open"};
  auto st = c->prepare("SELECT body FROM messages ORDER BY rowid");
  if (!st) return {"error: " + st.error().message};
  std::vector<std::string> out;
  while (st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// The host copies a stopped server's folder file by file: the log of a
// killed server goes with its database, and a restore takes away a log
// written after the backup instead of replaying it over the restored file.
TEST(Backups, AChatFileInWriteAheadModeKeepsItsLogThroughABackupAndARestore) {
  support::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  killed_chat_file(data, {"one", "two"}, dir / "before");
  ASSERT_GT(fs::file_size(data / "messaging.db-wal"), 0u);
  const auto info = backup_now(data, false);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(fs::exists(data / "backups" / info->id / "messaging.db-wal"));

  killed_chat_file(data, {"one", "two", "three"}, dir / "after");
  ASSERT_TRUE(restore_backup(data, info->id, false));
  EXPECT_EQ(chat_bodies(data), (std::vector<std::string>{"one", "two"}));
}

TEST(Backups, ListingAndPruning) {
  support::TempDir dir;
  const auto data = dir / "data";
  const auto b = data / "backups";
  for (const auto* name : {"host-backup-200", "host-backup-100", "host-backup-300", "host-backup-abc",
                           "host-backup-host-backup-250", "host-backup-+150", ".restore-aside-999", "other"})
    write(b / name / "f.txt", "12345");
  write(b / "host-backup-400", "a plain file");
  fs::create_directory_symlink(b / "host-backup-300", b / "host-backup-500");
  std::vector<std::string> ids;
  for (const auto& i : list_backups(data)) {
    ids.push_back(i.id);
    EXPECT_EQ(i.bytes, 5u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"host-backup-300", "host-backup-host-backup-250", "host-backup-200",
                                           "host-backup-+150", "host-backup-100", "host-backup-abc"}));
  EXPECT_EQ(list_backups(data)[1].at_ms, 250u);
  EXPECT_EQ(list_backups(data).back().at_ms, 0u);
  EXPECT_TRUE(list_backups(dir / "none").empty());

  EXPECT_TRUE(prune_backups(data, 0).empty());
  EXPECT_TRUE(prune_backups(data, 10).empty());
  FailingOps ops;
  ops.fail_remove = [&](const fs::path& p) { return p.filename() == "host-backup-100"; };
  EXPECT_EQ(prune_backups(data, 3, ops), (std::vector<std::string>{"host-backup-+150", "host-backup-abc"}));
  ids.clear();
  for (const auto& i : list_backups(data)) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"host-backup-300", "host-backup-host-backup-250", "host-backup-200",
                                           "host-backup-100"}));
  // The safety copy and other folders are never pruned.
  EXPECT_TRUE(fs::exists(b / ".restore-aside-999"));
  EXPECT_TRUE(fs::exists(b / "other"));
  EXPECT_TRUE(free_space(data).has_value());
  EXPECT_FALSE(free_space(dir / "none").has_value());
}

TEST(Backups, ManifestComparisonAndSummary) {
  const TreeManifest first{{"a", std::nullopt}, {"a/x", 1}, {"b", 2}, {"c", 3}};
  const TreeManifest second{{"a", std::nullopt}, {"a/x", 2}, {"c", std::nullopt}, {"d", 4}};
  EXPECT_EQ(compare_manifests(first, second),
            (std::vector<std::string>{"a/x differs", "b is left over", "c differs", "d is missing"}));
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("p" + std::to_string(i));
  EXPECT_EQ(summarize_problems(eight), "p1; p2; p3; p4; p5; p6; and 2 more");
  EXPECT_EQ(summarize_problems({"one"}), "one");
}

TEST(Restore, RefusesUnknownIdsAndARunningServer) {
  DataFolder f;
  const auto info = backup_now(f.data, false).value();
  write(f.data / "backups" / ".restore-aside-1" / "x", "x");
  const auto before = f.manifest();
  for (const std::string id : {"../data", "host-backup-1/..", "host-backup-1\\x", "backups", ".restore-aside-1",
                               "host-backup-404", "host-backu", ""}) {
    SCOPED_TRACE(id);
    const auto r = restore_backup(f.data, id, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unknown backup id.");
  }
  EXPECT_EQ(restore_backup(f.data, info.id, true).error(), "Stop the server before restoring a backup.");
  EXPECT_EQ(f.manifest(), before);
}

TEST(Restore, PutsTheBackupBackAndKeepsLinkTargets) {
  DataFolder f;
  const auto info = backup_now(f.data, false).value();
  write(f.data / "notes.txt", "changed");
  write(f.data / "new" / "file.txt", "new");
  ASSERT_TRUE(restore_backup(f.data, info.id, false));
  EXPECT_EQ(read(f.data / "notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(f.data / "new"));
  EXPECT_TRUE(verify_copy(f.data, f.data / "backups" / info.id));
  // Clearing removed the link, never what it pointed at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "outside-link")));
  EXPECT_EQ(read(f.outside / "secret.txt"), "outside");
  // No safety copy is left behind; the backup is still listed.
  for (const auto& e : fs::directory_iterator(f.data / "backups"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-aside-"));
  EXPECT_EQ(list_backups(f.data).size(), 1u);
}

fs::path only_aside(const fs::path& data) {
  for (const auto& e : fs::directory_iterator(data / "backups"))
    if (e.path().filename().string().starts_with(".restore-aside-")) return e.path();
  return {};
}

TEST(Restore, FailuresRollBack) {
  struct Case {
    std::string name;
    bool fail_aside_copy = false;  // copies out of the data folder fail
    bool fail_rollback = false;    // copies out of the safety copy fail too
    bool locked_same_file = false; // a file that cannot be removed or replaced but is unchanged
  };
  for (const auto& c : std::vector<Case>{{"copy-in fails, rollback succeeds"},
                                         {"rollback fails", false, true},
                                         {"locked unchanged file is forgiven", false, false, true},
                                         {"set aside fails", true}}) {
    SCOPED_TRACE(c.name);
    DataFolder f;
    const auto info = backup_now(f.data, false).value();
    const auto backup = f.data / "backups" / info.id;
    write(f.data / "notes.txt", "after the backup");
    const auto before = f.manifest();
    const auto notes_before = read(f.data / "notes.txt");

    FailingOps ops;
    ops.fail_copy_from = [&](const fs::path& from) {
      if (c.fail_aside_copy) return under(from, f.data) && !under(from, f.data / "backups");
      if (under(from, backup)) return from.filename() == "notes.txt";
      const auto aside = only_aside(f.data);
      if (!aside.empty() && under(from, aside))
        return c.fail_rollback || (c.locked_same_file && from.filename() == "accounts.db");
      return false;
    };
    ops.fail_remove = [&](const fs::path& p) { return c.locked_same_file && p.filename() == "accounts.db"; };

    const auto r = restore_backup(f.data, info.id, false, ops);
    ASSERT_FALSE(r);
    const auto aside = only_aside(f.data);
    if (c.fail_aside_copy) {
      EXPECT_EQ(r.error(), fmt::format("Restore not started: could not set your current data aside ({}: injected copy "
                                       "failure). Nothing in {} was changed.",
                                       (f.data / "accounts.db").string(), f.data.string()))
          << r.error();
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(f.manifest(), before);
      continue;
    }
    ASSERT_FALSE(aside.empty());
    if (c.fail_rollback) {
      EXPECT_TRUE(r.error().starts_with(fmt::format("Restore of {} failed ({}: injected copy failure) and the automatic "
                                                    "rollback did NOT complete (",
                                                    info.id, (backup / "notes.txt").string())))
          << r.error();
      EXPECT_TRUE(r.error().ends_with(fmt::format(
          "{} may be partly restored. Do not start the server. Your previous data is preserved, complete, at {}.",
          f.data.string(), aside.string())))
          << r.error();
    } else {
      // The locked file stops the clearing; the rollback forgives it because its bytes are unchanged.
      const auto reason = c.locked_same_file
                              ? fmt::format("could not remove {}: injected remove failure", (f.data / "accounts.db").string())
                              : fmt::format("{}: injected copy failure", (backup / "notes.txt").string());
      EXPECT_EQ(r.error(), fmt::format("Restore of {} failed ({}); your previous data was put back and checked. A "
                                       "safety copy is kept at {}.",
                                       info.id, reason, aside.string()));
      EXPECT_EQ(f.manifest(), before);
      EXPECT_EQ(read(f.data / "notes.txt"), notes_before);
    }
    // The safety copy is complete in every case.
    EXPECT_TRUE(walk_tree(aside).has_value());
    EXPECT_EQ(walk_tree(aside).value(), before);
  }
}

TEST(Restore, RefusedWhileAnotherOpenFileHoldsTheDataFolderLock) {
  struct Case {
    std::string name;
    bool holder_named = false;  // the holder wrote its process id into the file
  };
  for (const auto& c : std::vector<Case>{{"the holder names itself", true}, {"the file names no holder", false}}) {
    SCOPED_TRACE(c.name);
    DataFolder f;
    const auto info = backup_now(f.data, false).value();
    write(f.data / "notes.txt", "after the backup");
    const auto lock_path = f.data / admin::data_lock_file;
    auto held = c.holder_named ? platform::lock_file_naming_holder(lock_path) : platform::lock_file(lock_path);
    ASSERT_TRUE(held);
    // The lock belongs to an open file, so a second open in this process is refused like another process.
    const auto probe = platform::lock_file(lock_path);
    ASSERT_FALSE(probe);
    ASSERT_EQ(probe.error().kind, platform::LockError::Kind::held);
    const auto before = f.manifest();
    const auto lock_bytes = read(lock_path);

    const auto r = restore_backup(f.data, info.id, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.holder_named ? fmt::format("Stop the server before restoring a backup. (Process {} is using "
                                                      "this data folder.)",
                                                      ::getpid())
                                        : std::string("Stop the server before restoring a backup."));
    EXPECT_EQ(f.manifest(), before);
    EXPECT_EQ(read(f.data / "notes.txt"), "after the backup");
    EXPECT_EQ(read(lock_path), lock_bytes);
    EXPECT_TRUE(only_aside(f.data).empty());

    // Once the holder lets go, the same restore goes ahead.
    *held = platform::FileLock{};
    ASSERT_TRUE(restore_backup(f.data, info.id, false));
    EXPECT_EQ(read(f.data / "notes.txt"), "notes");
  }
}

// Calls a check before every copy and keeps every path copied or removed.
class WatchingOps : public FileOps {
 public:
  std::function<std::expected<void, std::string>(const fs::path&)> before_copy;
  std::vector<fs::path> touched;
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    touched.push_back(from);
    touched.push_back(to);
    if (auto checked = before_copy(from); !checked) return checked;
    return FileOps::copy_file(from, to);
  }
  std::expected<void, std::string> remove_file(const fs::path& p) override {
    touched.push_back(p);
    return FileOps::remove_file(p);
  }
  std::expected<void, std::string> remove_tree(const fs::path& p) override {
    touched.push_back(p);
    return FileOps::remove_tree(p);
  }
};

TEST(Restore, HoldsTheLockFileThroughoutAndNeverCopiesOrRemovesIt) {
  struct Case {
    std::string name;
    bool copy_in_fails = false;  // the restore rolls back
  };
  for (const auto& c : std::vector<Case>{{"restored"}, {"rolled back", true}}) {
    SCOPED_TRACE(c.name);
    DataFolder f;
    const auto lock_path = f.data / admin::data_lock_file;
    write(lock_path, "4242\n");  // left by a server that has ended
    const auto info = backup_now(f.data, false).value();
    const auto backup = f.data / "backups" / info.id;
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup / admin::data_lock_file)));
    // A backup taken before the lock was left out still carries one.
    write(backup / admin::data_lock_file, "1111\n");
    write(f.data / "notes.txt", "after the backup");

    WatchingOps ops;
    std::size_t copies = 0;
    std::size_t refused = 0;
    ops.before_copy = [&](const fs::path& from) -> std::expected<void, std::string> {
      // Another locker of the same path, as a server starting now would be.
      ++copies;
      if (const auto other = platform::lock_file(lock_path);
          !other && other.error().kind == platform::LockError::Kind::held)
        ++refused;
      if (c.copy_in_fails && under(from, backup) && from.filename() == "notes.txt")
        return std::unexpected(std::string("injected copy failure"));
      return {};
    };
    const auto r = restore_backup(f.data, info.id, false, ops);
    EXPECT_EQ(r.has_value(), !c.copy_in_fails) << (r ? std::string() : r.error());
    EXPECT_GT(copies, 0u);
    EXPECT_EQ(refused, copies);
    for (const auto& p : ops.touched) EXPECT_NE(p.filename(), admin::data_lock_file) << p;

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path)));
    EXPECT_NE(read(lock_path), "1111\n");
    EXPECT_EQ(read(f.data / "notes.txt"), c.copy_in_fails ? "after the backup" : "notes");
    // Let go at the end.
    EXPECT_TRUE(platform::lock_file(lock_path));
  }
}

TEST(Restore, RefusedWhileAServerStartedOutsideTheHostRuns) {
  support::TestServer server({}, true);
  const auto data = server.dir() / "data";
  const auto lock_path = data / admin::data_lock_file;
  const auto online = admin_client::backup(server.admin_port());
  ASSERT_TRUE(online) << online.error();
  const std::string id = (*online)["id"];
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "backups" / id / admin::data_lock_file)));

  const auto r = restore_backup(data, id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("Stop the server before restoring a backup. (Process {} is using this data folder.)",
                                   server.process().pid()));
  EXPECT_TRUE(only_aside(data).empty());
  EXPECT_EQ(read(lock_path), fmt::format("{}\n", server.process().pid()));
  // Its data is still in place under it.
  server.register_member("after-refusal");

  server.process().terminate();
  server.process().wait_exit();
  ASSERT_TRUE(restore_backup(data, id, false));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path)));
}

TEST(Restore, OnlineBackupOfTheRealServerIsListedPrunedAndRestored) {
  support::TestServer server({}, true);
  const auto data = server.dir() / "data";
  const auto online = admin_client::backup(server.admin_port());
  ASSERT_TRUE(online) << online.error();
  const std::string id = (*online)["id"];
  server.register_member("after-backup");
  server.process().terminate();
  server.process().wait_exit();

  const auto offline = backup_now(data, false);
  ASSERT_TRUE(offline) << offline.error();
  const auto listed = list_backups(data);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, offline->id);
  EXPECT_EQ(listed[1].id, id);
  EXPECT_EQ(listed[1].at_ms, (*online)["atMs"].get<std::uint64_t>());
  EXPECT_GT(listed[1].bytes, 0u);
  ASSERT_TRUE(restore_backup(data, id, false));
  EXPECT_TRUE(verify_copy(data, data / "backups" / id));
  EXPECT_EQ(prune_backups(data, 1), std::vector<std::string>{id});
}

}  // namespace
}  // namespace host_core
