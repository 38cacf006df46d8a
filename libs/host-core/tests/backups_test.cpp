#include "host_core/backups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "common/sqlite.hpp"
#include "held_gate.hpp"
#include "other_volume.hpp"
#include "common/fs.hpp"
#include "host_core/admin_client.hpp"
#include "platform/file_lock.hpp"
#include "support/no_file.hpp"
#include "support/refused_looks.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_backup.hpp"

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
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (fail_remove(from)) return std::unexpected(std::string("injected rename failure"));
    return FileOps::rename_noreplace(from, to);
  }
};

bool under(const fs::path& p, const fs::path& root) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// A data folder with what the server makes at its start, nested files, a
// deeper "backups" folder, a link to a folder outside it and a link to
// nothing.
struct DataFolder {
  support::TempDir dir;
  fs::path data = dir / "data";
  fs::path outside = dir / "outside";
  DataFolder() {
    support::put_server_files(data);
    write(data / "accounts.dat", "accounts");
    write(data / "notes.txt", "notes", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write(data / "voice" / "backups" / "kept.txt", "deeper backups folder");
    write(outside / "secret.txt", "outside");
    fs::create_directory_symlink(outside, data / "outside-link");
    fs::create_symlink(dir / "nothing", data / "voice" / "dangling");
  }
  TreeManifest manifest() const { return walk_tree(data).value(); }
};

TEST(Backups, OfflineBackupCopiesTheTreeTakingLinksAsWhatTheyName) {
  DataFolder f;
  const auto info = backup_now(f.data, false);
  ASSERT_TRUE(info) << info.error();
  const auto folder = f.data / "backups" / info->id;
  EXPECT_EQ(info->id, "host-backup-" + std::to_string(info->at_ms));
  EXPECT_EQ(read(folder / "voice" / "backups" / "kept.txt"), "deeper backups folder");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "outside-link")));
  EXPECT_EQ(read(folder / "outside-link" / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "voice" / "dangling")));
  EXPECT_FALSE(fs::exists(folder / "backups"));
  EXPECT_EQ(info->bytes, support::server_files_bytes() + std::string("accounts").size() +
                             std::string("notes").size() + std::string("deeper backups folder").size() +
                             std::string("outside").size());
  // Private folders; copies keep at most the source's mode.
  EXPECT_EQ(mode(f.data / "backups"), fs::perms::owner_all);
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "voice"), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "notes.txt"), mode(f.data / "notes.txt"));
  EXPECT_EQ(mode(folder / "accounts.dat"), fs::perms::owner_read | fs::perms::owner_write);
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
  support::make_store(db);
  auto c = sql::Connection::open(db);
  ASSERT_TRUE(c);
  ASSERT_TRUE(sql::use_write_ahead(*c));
  ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS bodies(body TEXT)"));
  for (const auto& b : bodies) {
    auto st = c->prepare("INSERT INTO bodies VALUES(?1)");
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
  auto st = c->prepare("SELECT body FROM bodies ORDER BY rowid");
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
  support::put_server_files(data);
  killed_chat_file(data, {"one", "two"}, dir / "before");
  ASSERT_GT(fs::file_size(data / "messaging.db-wal"), 0u);
  const auto info = backup_now(data, false);
  ASSERT_TRUE(info) << info.error();
  // Kept with its log folded in: the backup's store alone holds both.
  EXPECT_FALSE(fs::exists(data / "backups" / info->id / "messaging.db-wal"));
  EXPECT_EQ(chat_bodies(data / "backups" / info->id), (std::vector<std::string>{"one", "two"}));

  killed_chat_file(data, {"one", "two", "three"}, dir / "after");
  ASSERT_TRUE(restore_backup(data, info->id, false));
  EXPECT_EQ(chat_bodies(data), (std::vector<std::string>{"one", "two"}));
}

// A chat store that is a link brings the logs beside the file it names, as
// the library reads them: a stale log and index left beside the link are
// none of its own, whether the file it names has a log or not, and the
// restore of the copy holds what the store held.
TEST(Backups, ALinkedStoreIsCopiedWithItsOwnLogsNotAStaleOneBesideTheLink) {
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "the file it names has a log" : "the file it names has none");
    support::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path elsewhere = dir / "elsewhere";
    support::put_server_files(data);
    fs::create_directories(elsewhere);
    killed_chat_file(elsewhere, {"one", "two"}, dir / "kept");
    const fs::path target = elsewhere / "chat.store";
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::rename(elsewhere / (std::string("messaging.db") + suffix), target.string() + suffix);
    if (!with_log) {
      // Its last connection folds the log in and removes it.
      ASSERT_TRUE(common::sqlite::Connection::open(target)->exec("SELECT count(*) FROM bodies"));
      ASSERT_FALSE(fs::exists(target.string() + "-wal"));
    }
    // A log of another state of the store, and its index, beside the link.
    killed_chat_file(data, {"stale"}, dir / "stale");
    fs::remove(data / "messaging.db");
    fs::create_symlink(target, data / "messaging.db");

    const auto info = backup_now(data, false);
    ASSERT_TRUE(info) << info.error();
    const fs::path copy = data / "backups" / info->id;
    // Its own log folded into the copy, never the stale one.
    for (const char* suffix : {"-wal", "-shm"})
      EXPECT_FALSE(fs::exists(copy / (std::string("messaging.db") + suffix))) << suffix;
    EXPECT_EQ(chat_bodies(copy), (std::vector<std::string>{"one", "two"}));

    ASSERT_TRUE(restore_backup(data, info->id, false));
    EXPECT_EQ(chat_bodies(data), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(chat_bodies(copy), (std::vector<std::string>{"one", "two"}));
  }
}

TEST(Backups, ListingAndPruning) {
  support::TempDir dir;
  const auto data = dir / "data";
  const auto b = data / "backups";
  // Each whole, so that only its name keeps it out of the listing.
  for (const auto* name : {"host-backup-200", "host-backup-100", "host-backup-300", "host-backup-abc",
                           "host-backup-host-backup-250", "host-backup-+150", ".restore-aside-999", "other"}) {
    support::put_server_files(b / name);
    write(b / name / "f.txt", "12345");
    support::list_as_whole(b / name);
  }
  const std::uintmax_t each = support::server_files_bytes() + 5;
  write(b / "host-backup-400", "a plain file");
  fs::create_directory_symlink(b / "host-backup-300", b / "host-backup-500");
  std::vector<std::string> ids;
  for (const auto& i : list_backups(data)) {
    ids.push_back(i.id);
    EXPECT_EQ(i.bytes, each);
  }
  // Asserted: the lines after it index the listing.
  ASSERT_EQ(ids, (std::vector<std::string>{"host-backup-300", "host-backup-host-backup-250", "host-backup-200",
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
  // A removal that fails once the backup is out of the listing leaves a
  // work folder, which the next backup takes.
  ops.fail_remove = [&](const fs::path& p) { return p.filename().string().starts_with(admin::host_work_stem); };
  EXPECT_EQ(prune_backups(data, 3, ops), (std::vector<std::string>{"host-backup-100"}));
  const auto left_to_sweep = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(b)) n += e.path().filename().string().starts_with(admin::host_work_stem);
    return n;
  };
  EXPECT_EQ(left_to_sweep(), 1u);
  // Of a folder a whole backup is made of.
  support::put_server_files(data);
  const auto swept_by = backup_now(data, false);
  ASSERT_TRUE(swept_by) << swept_by.error();
  EXPECT_EQ(left_to_sweep(), 0u);
  // The safety copy and other folders are never pruned.
  EXPECT_TRUE(fs::exists(b / ".restore-aside-999"));
  EXPECT_TRUE(fs::exists(b / "other"));
  EXPECT_TRUE(free_space(data).has_value());
  EXPECT_FALSE(free_space(dir / "none").has_value());
}

// The rollback copies a safety copy back as every copy takes a tree: a store
// that is a link comes back as the file it names, with the log beside that
// file; anything else in a store's place is a problem named, never passed
// over as put back. The link's target is never changed.
TEST(Backups, TheRollbackTakesAStoreAsAFileOrALinkToOne) {
  support::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path aside = dir / "aside";
  write(data / "notes.txt", "current");
  write(aside / "notes.txt", "from before");
  write(dir / "elsewhere" / "auth.db", "accounts from before");
  write(dir / "elsewhere" / "auth.db-wal", "their log");
  fs::create_symlink(dir / "elsewhere" / "auth.db", aside / "auth.db");
  ASSERT_TRUE(roll_back_restore(data, aside));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "auth.db")));
  EXPECT_EQ(read(data / "auth.db"), "accounts from before");
  EXPECT_EQ(read(data / "auth.db-wal"), "their log");
  EXPECT_EQ(read(data / "notes.txt"), "from before");
  EXPECT_EQ(read(dir / "elsewhere" / "auth.db"), "accounts from before");

  fs::remove(aside / "auth.db");
  ASSERT_EQ(::mkfifo((aside / "auth.db").c_str(), 0600), 0);
  const auto rolled = roll_back_restore(data, aside);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().front(), fmt::format("could not copy back {}: {} is a named pipe, not a store file",
                                                (data / "auth.db").string(), (aside / "auth.db").string()));
}

// The host's copies take a link that leads round into the tree as every
// copy does: one into a folder being copied (a folder reached through a
// link included) or to a folder that holds one refuses the backup, the
// restore and the rollback, naming it, and the listing sizes such a backup
// as its restore takes it: nothing. A loop of links leads to nothing and is
// left out.
TEST(Backups, ALinkLeadingRoundIsRefusedByEveryCopyAndALoopIsLeftOut) {
  const struct {
    const char* label;
    // (link, what it names), each below a root: the data folder, a backup or a safety copy
    std::vector<std::pair<std::string, std::string>> links;
    std::string refusal;  // {root}, {outside}, {up}: the link's names resolved; empty: copied
  } cases[] = {
      {"to a folder outside that holds a link back to it",
       {{"{root}/ext", "{outside}"}, {"{outside}/back", "{outside}"}},
       "{outside}/back is a link to {outside}, which leads into {outside}, a folder being copied"},
      {"to the folder that holds the tree", {{"{root}/up", "{up}"}},
       "{root}/up is a link to {up}, which holds {root}, a folder being copied"},
      {"round in a loop of links", {{"{root}/loop", "{root}/round"}, {"{root}/round", "{root}/loop"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DataFolder f;
    const auto plain = backup_now(f.data, false);
    ASSERT_TRUE(plain) << plain.error();
    const fs::path backup = f.data / "backups" / plain->id;
    const fs::path aside = f.dir / "aside";
    fs::copy(backup, aside, fs::copy_options::recursive);
    const fs::path outside = fs::canonical(f.dir.path()) / "round-outside";
    fs::create_directories(outside);
    write(outside / "more.txt", "more bytes");
    const auto put = [&](const fs::path& root) {
      const auto named = [&](std::string text) {
        for (const auto& [key, value] : {std::pair{std::string("{root}"), fs::canonical(root).string()},
                                         {std::string("{outside}"), outside.string()},
                                         {std::string("{up}"), fs::canonical(root).parent_path().string()}})
          for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
        return text;
      };
      for (const auto& [link, target] : c.links)
        if (!fs::exists(fs::symlink_status(named(link)))) fs::create_directory_symlink(named(target), named(link));
      return named(c.refusal);
    };
    const std::string in_data = put(f.data);
    const std::string in_backup = put(backup);
    const std::string in_aside = put(aside);

    const auto made = backup_now(f.data, false);
    const auto listed = list_backups(f.data);
    const auto restored = restore_backup(f.data, plain->id, false);
    std::vector<std::string> problems;
    copy_back(aside, f.dir / "rolled-back", problems);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(made->bytes, plain->bytes);
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "backups" / made->id / "loop")));
      ASSERT_FALSE(listed.empty());
      EXPECT_EQ(listed.back().bytes, plain->bytes);
      EXPECT_TRUE(restored) << restored.error();
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), std::string(backup_failed_prefix) + in_data + ". Nothing was kept.");
      // A backup that cannot be read whole is none.
      EXPECT_TRUE(listed.empty());
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), "Restore not started: could not read the backup (" + in_backup + "). Nothing in " +
                                      f.data.string() + " was changed.");
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems.front().find(in_aside), std::string::npos) << problems.front();
    }
  }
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
  // Clearing removed the link, never what it pointed at; the backup's copy
  // of what it named is a folder of the data folder now.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.data / "outside-link")));
  EXPECT_EQ(read(f.data / "outside-link" / "secret.txt"), "outside");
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
        return c.fail_rollback || (c.locked_same_file && from.filename() == "accounts.dat");
      return false;
    };
    ops.fail_remove = [&](const fs::path& p) { return c.locked_same_file && p.filename() == "accounts.dat"; };

    const auto r = restore_backup(f.data, info.id, false, ops);
    ASSERT_FALSE(r);
    const auto aside = only_aside(f.data);
    if (c.fail_aside_copy) {
      // The first file copied, whichever the listing gives first.
      EXPECT_TRUE(r.error().starts_with("Restore not started: could not set your current data aside (" +
                                        f.data.string() + "/"))
          << r.error();
      EXPECT_TRUE(r.error().ends_with(
          fmt::format(": injected copy failure). Nothing in {} was changed.", f.data.string())))
          << r.error();
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(f.manifest(), before);
      continue;
    }
    ASSERT_FALSE(aside.empty());
    // Only a rollback that did not complete leaves the folder marked, so
    // that nothing serves it until the restore is finished.
    const auto mark = admin::read_restore_mark(f.data);
    ASSERT_TRUE(mark) << mark.error();
    EXPECT_EQ(mark->has_value(), c.fail_rollback);
    if (*mark) EXPECT_EQ((*mark)->safety_copy, aside.filename().string());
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
                              ? fmt::format("could not remove {}: injected remove failure", (f.data / "accounts.dat").string())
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
    auto held = c.holder_named ? platform::lock_file_naming_holder(lock_path, admin::holder_server) : platform::lock_file(lock_path);
    ASSERT_TRUE(held);
    // The lock belongs to an open file, so a second open in this process is refused like another process.
    const auto probe = platform::lock_file(lock_path);
    ASSERT_FALSE(probe);
    ASSERT_EQ(probe.error().kind, platform::LockError::Kind::held);
    const auto before = f.manifest();
    const auto lock_bytes = read(lock_path);

    const auto r = restore_backup(f.data, info.id, false);
    ASSERT_FALSE(r);
    // The system names the holder, whether or not it wrote its id.
    EXPECT_EQ(r.error(),
              fmt::format("Stop the server before restoring a backup. (Process {} is using this data folder.)", ::getpid()));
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
  EXPECT_TRUE(read(lock_path).starts_with(fmt::format("{} server ", server.process().pid()))) << read(lock_path);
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


// A data folder that every kind of backup copies whole: what the server
// makes at its start (`server_files`, the names at its top), its accounts
// store holding a row (the online backup copies the stores through SQLite;
// the command line's copies auth.db alone) and plain files, one of them in a
// folder.
struct WholeSource {
  support::TempDir dir;
  fs::path data = dir / "data";
  fs::path backups = data / "backups";
  std::set<std::string> server_files;
  WholeSource() {
    support::put_server_files(data);
    for (const auto& e : fs::directory_iterator(data)) server_files.insert(e.path().filename().string());
    auto db = common::sqlite::Connection::open(data / "auth.db");
    EXPECT_TRUE(db && db->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"));
    if (db) db->close();
    write(data / "notes.txt", "notes");
    write(data / "voice" / "room.txt", "room");
  }
};

// A store copied into the data folder with other bytes of as many (a disk
// that gave back what it was not given) is no restore: the folder must
// hold each file of the backup byte for byte before the safety copy goes,
// and otherwise gets its data from before back.
TEST(Restore, ACopyInThatIsNotTheBackupsBytesIsRolledBack) {
  // Of a backup made before lists, the key put back is held to what the
  // server's start takes, as no list holds it to its bytes.
  const struct {
    const char* file;
    bool listed;
    std::uint64_t at;
    const char* why;  // {file}: the data folder's file
  } cases[] = {
      {"auth.db", true, 200, "{file} is not the backup's auth.db"},
      {"identity.key", true, 40, "{file} is not the backup's identity.key"},
      {"identity.key", false, 40,
       "{file} is no key the server starts with: the server identity key file is not a usable key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.file, c.listed ? "" : ", made before lists"));
    WholeSource f;
    const auto made = backup_now(f.data, false);
    ASSERT_TRUE(made) << made.error();
    if (!c.listed) fs::remove(f.backups / made->id / admin::backup_manifest_file);
    write(f.data / "notes.txt", "after the backup");
    const auto before = walk_tree(f.data).value();
    class Flipping : public FileOps {
     public:
      fs::path from_file;
      std::uint64_t at = 0;
      std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
        auto copied = FileOps::copy_file(from, to);
        if (copied && from == from_file) {
          std::fstream io(to, std::ios::in | std::ios::out | std::ios::binary);
          io.seekg(static_cast<std::streamoff>(at));
          const char was = static_cast<char>(io.get());
          io.seekp(static_cast<std::streamoff>(at));
          io.put(static_cast<char>(was ^ 0x5a));
        }
        return copied;
      }
    } ops;
    ops.from_file = f.backups / made->id / c.file;
    ops.at = c.at;
    const auto restored = restore_backup(f.data, made->id, false, ops);
    ASSERT_FALSE(restored) << "restored other bytes";
    std::string why = c.why;
    why.replace(why.find("{file}"), 6, (f.data / c.file).string());
    EXPECT_NE(restored.error().find(fmt::format("({}); your previous data was put back and checked", why)),
              std::string::npos)
        << restored.error();
    EXPECT_EQ(walk_tree(f.data).value(), before);
    EXPECT_EQ(read(f.data / "notes.txt"), "after the backup");
  }
}

// The record of whose backups a folder holds is no backup and no leftover.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != admin::backups_owner_file) out.insert(it->path().filename().string());
  return out;
}

// The hidden folders of backups under way (or killed) in a backups folder.
std::set<std::string> work_folders_in(const fs::path& backups) {
  std::set<std::string> out;
  for (const auto& name : entries_of(backups))
    if (name.starts_with(".")) out.insert(name);
  return out;
}

std::size_t files_under(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

std::vector<std::string> listed_ids(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& info : list_backups(data)) out.push_back(info.id);
  return out;
}

enum class BackupKind { offline, online, command_line };

const char* kind_name(BackupKind kind) {
  switch (kind) {
    case BackupKind::offline: return "the host's offline backup";
    case BackupKind::online: return "the server's online backup";
    case BackupKind::command_line: return "the command line's backup";
  }
  return "?";
}

constexpr BackupKind every_kind[] = {BackupKind::offline, BackupKind::online, BackupKind::command_line};

using BackupOutcome = std::expected<std::string, std::string>;  // the folder made, or the error

BackupOutcome command_line_outcome(std::optional<int> code, const std::string& out, const std::string& err) {
  const std::string head = "backup written to ";
  if (code != 0 || !out.starts_with(head) || !out.ends_with('\n'))
    return std::unexpected(fmt::format("exit {}: {}{}", code.value_or(-1), out, err));
  return fs::path(out.substr(head.size(), out.size() - head.size() - 1)).filename().string();
}

BackupOutcome run_backup(BackupKind kind, const fs::path& data) {
  std::expected<BackupInfo, std::string> made = std::unexpected(std::string());
  switch (kind) {
    case BackupKind::offline: made = backup_now(data, false); break;
    case BackupKind::online: made = admin::online_backup(data); break;
    case BackupKind::command_line: {
      const auto r = support::run_server_command(data, {"backup"});
      return command_line_outcome(r.code, r.out, r.err);
    }
  }
  if (!made) return std::unexpected(made.error());
  return made->id;
}

// A backup started beside the test: the command line's as a process of its
// own, the others on a thread of this one.
class StartedBackup {
 public:
  StartedBackup(BackupKind kind, const fs::path& data) {
    if (kind == BackupKind::command_line) {
      support::ProcessOptions o;
      o.binary = QV_SERVER_BIN;
      o.args = {"backup"};
      o.env["QUORVANE_DATA"] = data.string();
      process_.emplace(std::move(o));
    } else {
      thread_ = std::thread([this, kind, data] {
        result_ = run_backup(kind, data);
        ended_ = true;
      });
    }
  }
  ~StartedBackup() {
    if (thread_.joinable()) thread_.join();
  }
  StartedBackup(const StartedBackup&) = delete;
  StartedBackup& operator=(const StartedBackup&) = delete;

  pid_t pid() const { return process_ ? process_->pid() : ::getpid(); }
  bool ended() { return process_ ? process_->wait_exit(std::chrono::milliseconds(0)).has_value() : ended_.load(); }
  BackupOutcome finish() {
    if (!process_) {
      thread_.join();
      return result_;
    }
    const auto code = process_->wait_exit(std::chrono::seconds(60));
    return command_line_outcome(code, process_->out(), process_->err());
  }

 private:
  std::optional<support::Process> process_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  BackupOutcome result_ = std::unexpected(std::string("not ended"));
};

// Copies for real; before its second copy it calls `hold` once: a backup
// held part way, one file copied.
class HoldingOps : public FileOps {
 public:
  explicit HoldingOps(std::function<void()> hold) : hold_(std::move(hold)) {}
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    if (++copies_ == 2) hold_();
    return FileOps::copy_file(from, to);
  }

 private:
  std::function<void()> hold_;
  int copies_ = 0;
};

// File operations held at their second copy until released: a copy under
// way, one file copied, while the test looks on.
class HeldAtSecondCopy {
 public:
  HoldingOps ops{[this] { gate_.hold(); }};
  // Whether the copy got there (within a minute).
  bool held() { return gate_.held(); }
  void release() { gate_.release(); }

 private:
  test_gate::HeldGate gate_;
};

// Whether /proc/locks lists process `pid` blocked in flock on `folder`. A
// waiter's line follows its blocker's:
//   "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
bool waiting_for_folder_lock(pid_t pid, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, type, mode, access, holder, where;
    fields >> id >> arrow >> type >> mode >> access >> holder >> where;
    if (arrow == "->" && type == "FLOCK" && holder == std::to_string(pid) && where.ends_with(inode)) return true;
  }
  return false;
}

// An offline backup whose copy fails says why and leaves nothing in the
// backups folder, hidden or not; the next one ends whole and alone.
// A data folder whose identity key the server's start refuses makes no
// offline backup, as no listing, pruning or restore would take one: the
// backup fails naming the key and why, and leaves nothing under a backup's
// name. A restore over such a folder goes ahead: it is how one is mended.
TEST(OfflineBackup, AKeyTheServerRefusesMakesNoBackupAndARestoreMendsIt) {
  WholeSource f;
  const auto sound = backup_now(f.data, false);
  ASSERT_TRUE(sound) << sound.error();
  const fs::path key = f.data / "identity.key";
  const std::string served_key = read(key);
  for (const auto& refused : support::keys_the_server_refuses(served_key)) {
    SCOPED_TRACE(refused.label);
    ASSERT_TRUE(common::write_atomic(key, refused.bytes));
    const auto loaded = identity::ServerIdentityKey::load(key);
    ASSERT_FALSE(loaded) << "the server takes it";
    const auto made = backup_now(f.data, false);
    ASSERT_FALSE(made) << "made " << made->id;
    EXPECT_EQ(made.error(), fmt::format("Backup failed: {} is no key the server starts with: {}. Nothing was kept.",
                                        key.string(), loaded.error().message));
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{sound->id});
    EXPECT_EQ(listed_ids(f.data), std::vector<std::string>{sound->id});
  }
  // The folder's key is none the server takes: its restore puts one back.
  const auto restored = restore_backup(f.data, sound->id, false);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read(key), served_key);
  EXPECT_EQ(listed_ids(f.data), std::vector<std::string>{sound->id});
}

TEST(OfflineBackup, AFailedCopyLeavesNothing) {
  const struct {
    const char* label;
    int at_copy;           // the copy that fails, counted from 1; 0: by name
    const char* file_name; // the file whose copy fails
  } cases[] = {{"the first file", 1, nullptr},
               {"part way, two files copied", 3, nullptr},
               {"a file in a folder", 0, "room.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WholeSource f;
    FailingOps ops;
    fs::path failed;
    int copies = 0;
    ops.fail_copy_from = [&](const fs::path& from) {
      ++copies;
      if (c.at_copy != 0 ? copies != c.at_copy : from.filename() != c.file_name) return false;
      failed = from;
      return true;
    };
    const auto made = backup_now(f.data, false, ops);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Backup failed: " + failed.string() + ": injected copy failure. Nothing was kept.");
    EXPECT_GE(copies, c.at_copy);
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{});
    EXPECT_TRUE(list_backups(f.data).empty());

    const auto next = backup_now(f.data, false);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{next->id});
    EXPECT_EQ(listed_ids(f.data), std::vector<std::string>{next->id});
    EXPECT_TRUE(verify_copy(f.backups / next->id, f.data));
  }
}

// A write that fails (the disk full; here the file size limit) says that the backup failed and names the data
// folder's file that could not be copied, not the copy, which went with the work folder; nothing is left.
TEST(OfflineBackup, AFailedWriteSaysTheBackupFailedAndNamesTheFileNotCopied) {
  WholeSource f;
  // The file whose copy failed: the last one begun, whichever of the stores
  // the listing gives first.
  class Recording : public FileOps {
   public:
    fs::path last;
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      last = from;
      return FileOps::copy_file(from, to);
    }
  };
  const std::string said = support::with_file_size_limit(1024, [&] {
    Recording ops;
    const auto made = backup_now(f.data, false, ops);
    return ops.last.string() + "\n" + (made ? std::string("made") : made.error());
  });
  const auto nl = said.find('\n');
  ASSERT_NE(nl, std::string::npos) << said;
  const fs::path failed = said.substr(0, nl);
  EXPECT_EQ(failed.parent_path(), f.data);
  EXPECT_GT(fs::file_size(failed), 1024u);
  EXPECT_EQ(said.substr(nl + 1), "Backup failed: " + failed.string() + " could not be copied: File too large. Nothing "
                                 "was kept.");
  EXPECT_EQ(entries_of(f.backups), std::set<std::string>{});
}

// A file that vanishes while the backup copies the folder fails it, named:
// a backup without it would be listed as whole.
TEST(OfflineBackup, AFileThatVanishesFailsTheBackupNamingIt) {
  WholeSource f;
  class Vanishing : public FileOps {
   public:
    fs::path gone;
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      if (gone.empty()) {
        gone = from;
        fs::remove(from);
      }
      return FileOps::copy_file(from, to);
    }
  } ops;
  const auto made = backup_now(f.data, false, ops);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(),
            fmt::format("Backup failed: {}: it vanished or is no longer a file. Nothing was kept.", ops.gone.string()));
  EXPECT_EQ(entries_of(f.backups), std::set<std::string>{});
}

// As an ordinary user, a folder or file of the data folder that cannot be
// read fails the backup, named, and nothing is listed: a backup without it
// would be listed as whole.
TEST(OfflineBackup, AnEntryItCannotReadFailsTheBackupNamingIt) {
  const struct {
    const char* label;
    const char* entry;  // mode 000 while the backup runs
  } cases[] = {{"a folder at the top", "voice"}, {"a folder below the top", "store/deep"}, {"a file", "notes.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WholeSource f;
    write(f.data / "store" / "deep" / "log.txt", "deep");
    write(f.data / "store" / "top.txt", "top");
    const fs::path entry = f.data / c.entry;
    const fs::perms was = fs::status(entry).permissions();
    const auto said = support::as_ordinary_user(f.dir.path(), [&]() -> std::string {
      std::error_code ec;
      fs::permissions(entry, fs::perms::none, ec);
      if (ec) return fmt::format("chmod {}: {}", entry.string(), ec.message());
      const auto made = backup_now(f.data, false);
      return made ? "made " + made->id : made.error();
    });
    fs::permissions(entry, was);
    if (!said) GTEST_SKIP() << "no ordinary user to run the backup as: " << said.error();
    EXPECT_EQ(*said, fmt::format("Backup failed: {}: Permission denied. Nothing was kept.", entry.string()));
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{}) << "a backup or its work folder was left";
    EXPECT_TRUE(list_backups(f.data).empty());
  }
}

// What is put in the place of one of the server's own files: no file, or a
// link to `gone`, which is not there.
enum class Put { named_pipe, link_to_nothing, folder, socket };
std::optional<std::string> put_no_file(Put put, const fs::path& at, const fs::path& gone) {
  switch (put) {
    case Put::link_to_nothing: {
      std::error_code ec;
      fs::create_symlink(gone, at, ec);
      return ec ? std::optional<std::string>(ec.message()) : std::nullopt;
    }
    case Put::named_pipe: return support::make_no_file(support::NoFile::named_pipe, at);
    case Put::folder: return support::make_no_file(support::NoFile::folder, at);
    case Put::socket: return support::make_no_file(support::NoFile::socket, at);
  }
  return "no such kind";
}

// One of the server's own files (its identity key, its look, a provider's
// token …) that is no file fails the backup, named, and nothing is listed:
// restored, the server would make itself a new identity without a word. A
// restore, whose safety copy takes the folder as the backup does, is not
// started. The same below the top, where the server reads none, is left out
// as any link to nothing or pipe is.
TEST(OfflineBackup, AServersOwnFileThatIsNoFileFailsTheBackupAndTheRestoreNamingIt) {
  const struct {
    const char* entry;
    Put put;
    const char* is;  // after "<path> is "; empty: left out, the backup made
  } cases[] = {
      {"identity.key", Put::named_pipe, "a named pipe, not a file"},
      {"identity.key", Put::link_to_nothing, "a link to {dir}/gone: No such file or directory"},
      {"server.json", Put::folder, "a folder, not a file"},
      {"voice-rooms.json", Put::socket, "a socket, not a file"},
      {"secrets/catalog.json", Put::named_pipe, "a named pipe, not a file"},
      {"voice/identity.key", Put::named_pipe, ""},
      {"secrets/notes", Put::link_to_nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    WholeSource f;
    const std::string key = read(f.data / "identity.key");
    write(f.data / "secrets" / "other.json", "{}");
    const auto earlier = backup_now(f.data, false);
    ASSERT_TRUE(earlier) << earlier.error();
    const fs::path at = f.data / c.entry;
    fs::create_directories(at.parent_path());
    std::error_code ec;
    fs::remove(at, ec);
    ASSERT_FALSE(put_no_file(c.put, at, f.dir / "gone"));
    const auto made = backup_now(f.data, false);
    if (*c.is == '\0') {
      ASSERT_TRUE(made) << made.error();
      const fs::path copy = f.backups / made->id;
      EXPECT_EQ(read(copy / "identity.key"), key);
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy / c.entry)));
      continue;
    }
    std::string is = c.is;
    if (const auto key = is.find("{dir}"); key != std::string::npos) is.replace(key, 5, f.dir.path().string());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::string(backup_failed_prefix) + at.string() + " is " + is + ". Nothing was kept.");
    const std::set<std::string> kept{earlier->id};
    EXPECT_EQ(entries_of(f.backups), kept) << "a backup or its work folder was left";
    EXPECT_EQ(list_backups(f.data).size(), 1u);
    const auto put = fs::symlink_status(at).type();
    const auto restored = restore_backup(f.data, earlier->id, false);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Restore not started: could not set your current data aside (" + at.string() +
                                    " is " + is + "). Nothing in " + f.data.string() + " was changed.");
    EXPECT_EQ(entries_of(f.backups), kept) << "a safety copy or its work folder was left";
    EXPECT_EQ(fs::symlink_status(at).type(), put) << "the restore changed what is there";
    EXPECT_EQ(read(f.data / "notes.txt"), "notes");
  }
}

using support::data_held;

// A backup whose copy of one of the server's own files is no file is not
// restored: the server would come back without its identity key (and make
// another) or without its look. The restore names it before anything is set
// aside, and the data folder stays as it was. Below the top the server reads
// none: left out, as any pipe or link to nothing is.
TEST(Restore, ABackupWhoseServersOwnFileIsNoFileIsRefusedNamingItAndNothingChanges) {
  const struct {
    const char* entry;
    Put put;
    const char* is;  // after "<path> is "; empty: left out, the backup restored
  } cases[] = {
      {"identity.key", Put::named_pipe, "a named pipe, not a file"},
      {"identity.key", Put::folder, "a folder, not a file"},
      {"identity.key", Put::link_to_nothing, "a link to {dir}/gone: No such file or directory"},
      {"server.json", Put::named_pipe, "a named pipe, not a file"},
      {"server.json", Put::folder, "a folder, not a file"},
      {"voice-rooms.json", Put::link_to_nothing, "a link to {dir}/gone: No such file or directory"},
      {"admin-audit.jsonl", Put::socket, "a socket, not a file"},
      {"secrets/x.json", Put::named_pipe, "a named pipe, not a file"},
      {"secrets/x.json", Put::link_to_nothing, "a link to {dir}/gone: No such file or directory"},
      {"voice/identity.key", Put::named_pipe, ""},
      {"secrets/notes", Put::link_to_nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    WholeSource f;
    const std::string key = read(f.data / "identity.key");
    write(f.data / "server.json", R"({"name":"ours"})");
    write(f.data / "voice-rooms.json", "[]");
    write(f.data / "admin-audit.jsonl", "{}\n");
    write(f.data / "secrets" / "x.json", R"({"token":"t"})");
    const auto made = backup_now(f.data, false);
    ASSERT_TRUE(made) << made.error();
    const fs::path backup = f.backups / made->id;
    write(f.data / "notes.txt", "changed since");
    const fs::path at = backup / c.entry;
    std::error_code ec;
    fs::remove_all(at, ec);
    ASSERT_FALSE(put_no_file(c.put, at, f.dir / "gone"));
    const auto before = data_held(f.data);
    const auto restored = restore_backup(f.data, made->id, false);
    if (*c.is == '\0') {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(read(f.data / "notes.txt"), "notes");
      EXPECT_EQ(read(f.data / "identity.key"), key);
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / c.entry)));
      continue;
    }
    std::string is = c.is;
    if (const auto key = is.find("{dir}"); key != std::string::npos) is.replace(key, 5, f.dir.path().string());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), fmt::format("Restore not started: could not read the backup ({} is {}). Nothing in {} "
                                            "was changed.",
                                            at.string(), is, f.data.string()));
    EXPECT_EQ(read(f.data / "identity.key"), key);
    EXPECT_EQ(data_held(f.data), before) << "the data folder changed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / admin::restore_mark_file)));
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{made->id}) << "a safety copy or work folder was left";
  }
}

// A folder that a restore left partly restored is not backed up.
TEST(OfflineBackup, RefusedWhileARestoreIsUnfinished) {
  WholeSource f;
  std::ofstream(f.data / admin::restore_mark_file) << admin::restore_mark_text({"host-backup-1", ".restore-aside-2", 1, 1});
  const auto made = backup_now(f.data, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), fmt::format("Backup not made: a restore into {} has not finished. Start the server from the "
                                      "host, or restore host-backup-1 again, to finish it first.",
                                      f.data.string()));
  EXPECT_TRUE(list_backups(f.data).empty());
  // Its backup this job may not look at, the host neither lists nor
  // finishes from: said so, with what to do first.
  const fs::path backup = f.backups / "host-backup-1";
  fs::create_directories(backup);
  const auto unread = support::with_look_refused({backup, 1, EACCES}, [&] {
    const auto refused = backup_now(f.data, false);
    return refused ? "made " + refused->id : refused.error();
  });
  if (!unread.unavailable)
    EXPECT_EQ(unread.said,
              fmt::format("Backup not made: a restore into {0} has not finished. Its backup cannot be read ({1}: "
                          "Permission denied), so the host neither lists it nor finishes the restore from it: let "
                          "this job's user read {1}, then start the server from the host, or restore host-backup-1 "
                          "again, to finish it first.",
                          f.data.string(), backup.string()));
  // Where its backups cannot be reached, restoring again is refused until
  // they can: said first.
  fs::remove_all(f.backups);
  fs::create_symlink(f.data / "gone", f.data / "backups");
  const auto unreachable = admin::backups_folder(f.data, /*make=*/false, admin::system_tree_ops());
  ASSERT_FALSE(unreachable);
  const auto refused = backup_now(f.data, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("Backup not made: a restore into {0} has not finished. Its backup and the safety copy "
                        ".restore-aside-2 of the data from before it cannot be reached: {1}. Mend that first, so that "
                        "{0}/backups leads to the folder that holds them; then restore host-backup-1 again in the "
                        "host's Backups screen, or start the server from the host, to finish it first.",
                        f.data.string(), unreachable.error()));
}

// An offline backup killed part way is never listed; the next backup, of
// whichever kind, removes its work folder and ends whole.
TEST(OfflineBackup, AKilledOnesFolderGoesWithTheNextBackupOfAnyKind) {
  for (const BackupKind kind : every_kind) {
    SCOPED_TRACE(kind_name(kind));
    WholeSource f;
    int sign[2];
    ASSERT_EQ(::pipe2(sign, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(sign[0]);
      HoldingOps ops([&] {
        const char byte = 'h';
        (void)!::write(sign[1], &byte, 1);
        for (;;) ::pause();
      });
      (void)backup_now(f.data, false, ops);
      ::_exit(0);
    }
    ::close(sign[1]);
    pollfd ready{sign[0], POLLIN, 0};
    char byte = 0;
    const bool held = ::poll(&ready, 1, 60'000) == 1 && ::read(sign[0], &byte, 1) == 1;
    ::close(sign[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held) << "the backup was never held";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_TRUE(list_backups(f.data).empty());
    const auto left = work_folders_in(f.backups);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(files_under(f.backups / *left.begin()), 1u);

    const auto next = run_backup(kind, f.data);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entries_of(f.backups), std::set<std::string>{*next});
  }
}

// The work folder of a running offline backup is locked for its whole life:
// a backup of any kind started meanwhile sweeps past it, and the held one
// then ends whole under a name of its own. Until then it is not listed.
TEST(OfflineBackup, ARunningOnesFolderIsNeverSweptAndEndsWhole) {
  for (const BackupKind kind : every_kind) {
    SCOPED_TRACE(kind_name(kind));
    WholeSource f;
    HeldAtSecondCopy gate;
    std::expected<BackupInfo, std::string> first = std::unexpected(std::string("not ended"));
    std::thread held([&] { first = backup_now(f.data, false, gate.ops); });
    if (!gate.held()) {
      gate.release();
      held.join();
      FAIL() << "the backup was never held";
    }
    const auto work = work_folders_in(f.backups);
    EXPECT_EQ(work.size(), 1u);
    EXPECT_TRUE(list_backups(f.data).empty());

    const auto second = run_backup(kind, f.data);
    EXPECT_EQ(work_folders_in(f.backups), work);
    if (work.size() == 1) EXPECT_EQ(files_under(f.backups / *work.begin()), 1u);
    if (kind == BackupKind::offline) {
      // Two of the host's own on one folder: the second waits for nothing
      // and changes nothing.
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), fmt::format("Backup not made: {} is busy (this host is backing it up). Nothing was "
                                            "changed; back up again once that has ended.",
                                            f.data.string()));
    } else if (kind == BackupKind::command_line) {
      // Not beside a backup that holds the folder: the two would not copy
      // one state.
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), fmt::format("exit 1: backup refused: data folder {} is in use by the desktop host's "
                                            "backup (pid {}); nothing was backed up. Back up again once that has "
                                            "ended.\n",
                                            f.data.string(), ::getpid()));
    } else {
      EXPECT_TRUE(second) << second.error();
    }

    gate.release();
    held.join();
    EXPECT_TRUE(first) << first.error();
    if (kind == BackupKind::offline && first) {
      EXPECT_EQ(entries_of(f.backups), std::set<std::string>{first->id});
      continue;
    }
    if (!first || !second) continue;
    EXPECT_NE(first->id, *second);
    EXPECT_TRUE(verify_copy(f.backups / first->id, f.data));
    EXPECT_EQ(first->bytes, dir_size(f.backups / first->id));
    EXPECT_EQ(entries_of(f.backups), (std::set<std::string>{first->id, *second}));
  }
}

// A restore's safety copy under way is a locked work folder too: a backup
// of any kind started meanwhile sweeps past it, and the restore then ends.
TEST(OfflineBackup, ARunningRestoresSafetyCopyIsNeverSwept) {
  for (const BackupKind kind : every_kind) {
    SCOPED_TRACE(kind_name(kind));
    WholeSource f;
    const auto point = backup_now(f.data, false);
    ASSERT_TRUE(point) << point.error();
    write(f.data / "notes.txt", "after the backup");
    HeldAtSecondCopy gate;
    std::expected<std::string, std::string> restored = std::unexpected(std::string("not ended"));
    std::thread held([&] { restored = restore_backup(f.data, point->id, false, gate.ops); });
    const bool seen = gate.held();
    const auto work = work_folders_in(f.backups);
    const auto other = seen ? run_backup(kind, f.data) : BackupOutcome(std::unexpected(std::string("not held")));
    gate.release();
    held.join();
    ASSERT_TRUE(seen) << "the restore was never held";
    ASSERT_EQ(work.size(), 1u);
    EXPECT_TRUE(work.begin()->starts_with(admin::restore_work_stem)) << *work.begin();
    if (kind == BackupKind::offline) {
      // The host's own backup waits for no restore of the folder it copies.
      ASSERT_FALSE(other);
      EXPECT_NE(other.error().find("this host is restoring a backup into it"), std::string::npos) << other.error();
    } else if (kind == BackupKind::command_line) {
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error(), fmt::format("exit 1: backup refused: data folder {} is in use by the desktop host's "
                                           "restore (pid {}); nothing was backed up. Back up again once that has "
                                           "ended.\n",
                                           f.data.string(), ::getpid()));
    } else {
      EXPECT_TRUE(other) << other.error();
    }
    EXPECT_TRUE(restored) << restored.error();
    EXPECT_TRUE(verify_copy(f.data, f.backups / point->id));
    EXPECT_EQ(read(f.data / "notes.txt"), "notes");
    EXPECT_EQ(work_folders_in(f.backups), std::set<std::string>{});
  }
}

// What a restore that did not finish left at the top of the data folder is
// no data of it: neither backup of the whole folder copies it. Files of those
// names deeper down, and near names at the top, are copied.
TEST(OfflineBackup, RestoreLeftoversAtTheTopAreLeftOutOfEveryWholeBackup) {
  const std::vector<std::string> leftovers = {"auth.db.tmp",          "auth.db.tmp-wal",     "auth.db.tmp-shm",
                                              "auth.db.tmp-journal",  "messaging.db.tmp",    "messaging.db.tmp-wal",
                                              "messaging.db.tmp-shm", "messaging.db.tmp-journal",
                                              "restore-unfinished.json.tmp"};
  const std::vector<std::string> near = {"auth.db.tmp.old", "auth.db.tmp-log", "other.db.tmp", "auth.tmp"};
  for (const BackupKind kind : {BackupKind::offline, BackupKind::online}) {
    SCOPED_TRACE(kind_name(kind));
    WholeSource f;
    for (const auto& name : leftovers) {
      ASSERT_TRUE(admin::is_restore_leftover(name)) << name;
      write(f.data / name, "left by a restore");
      write(f.data / "voice" / name, "deeper down");
    }
    for (const auto& name : near) {
      ASSERT_FALSE(admin::is_restore_leftover(name)) << name;
      write(f.data / name, "not a leftover");
    }
    const auto made = run_backup(kind, f.data);
    ASSERT_TRUE(made) << made.error();
    const auto folder = f.backups / *made;
    std::set<std::string> top = f.server_files;
    top.insert({"notes.txt", "voice", std::string(admin::backup_manifest_file)});
    top.insert(near.begin(), near.end());
    EXPECT_EQ(entries_of(folder), top);
    for (const auto& name : near) EXPECT_EQ(read(folder / name), "not a leftover") << name;
    for (const auto& name : leftovers) EXPECT_EQ(read(folder / "voice" / name), "deeper down") << name;
  }
}

// A backup that starts while another holds the backups folder's lock (one
// sweeping a large leftover, the host's beside the command line's) waits
// for it, then goes ahead.
// The free space that guards and shows the backups is the volume's they are
// written to: with "backups" a link to a folder on another disk, that disk's.
TEST(Backups, FreeSpaceIsMeasuredWhereTheBackupsAreWritten) {
  support::TempDir dir;
  auto found = test_volume::other_volume(dir.path());
  if (auto* why = std::get_if<std::string>(&found)) GTEST_SKIP() << *why;
  const auto& vol = std::get<test_volume::OtherVolume>(found);
  const fs::path elsewhere = vol.dir->path();
  fs::create_directories(elsewhere / "kept");
  fs::create_directories(elsewhere / "moved");
  struct Case {
    std::string name;
    std::function<fs::path()> stage;  // the data folder
    bool there;
  };
  const std::vector<Case> cases = {
      {"no backups folder yet", [&] { return dir / "a"; }, false},
      {"a backups folder",
       [&] {
         fs::create_directories(dir / "b" / "backups");
         return dir / "b";
       },
       false},
      {"backups a link to a folder on another disk",
       [&] {
         fs::create_directories(dir / "c");
         fs::create_symlink(elsewhere / "kept", dir / "c" / "backups");
         return dir / "c";
       },
       true},
      {"a data folder linked to another disk",
       [&] {
         fs::create_symlink(elsewhere / "moved", dir / "d");
         return dir / "d";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = c.stage();
    fs::create_directories(data);
    const auto free = backups_free_space(data);
    ASSERT_TRUE(free) << free.error();
    EXPECT_EQ(vol.is_there(*free), c.there) << *free << " free; here " << vol.here << ", there " << vol.there;
  }
  // One that cannot be used gives the line every backup refuses with.
  fs::create_directories(dir / "e");
  fs::create_symlink(elsewhere / "gone", dir / "e" / "backups");
  const auto refused = backups_free_space(dir / "e");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("{} is a link to {}, which is not there: backups must be a folder, or a link "
                                         "to one; make the folder it names, or put a folder in the link's place",
                                         (dir / "e" / "backups").string(), (elsewhere / "gone").string()));
  const auto backup = backup_now(dir / "e", false);
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().find(refused.error()), std::string::npos) << backup.error();
}

// A job that only reads the backups (the listing, the prune, the free space,
// a restore of a backup that is not there, the finishing of a restore whose
// backup is gone) makes no backups folder where there is none, in the data
// folder or in the one a link there leads to.
TEST(Backups, AJobThatOnlyReadsMakesNoBackupsFolder) {
  const struct {
    const char* job;
    std::function<void(const fs::path& data)> run;
  } jobs[] = {
      {"the listing", [](const fs::path& data) { EXPECT_TRUE(list_backups(data).empty()); }},
      {"the unsized listing", [](const fs::path& data) { EXPECT_TRUE(list_backups_unsized(data).empty()); }},
      {"the prune", [](const fs::path& data) { EXPECT_TRUE(prune_backups(data, 1).empty()); }},
      {"the free space", [](const fs::path& data) { EXPECT_TRUE(backups_free_space(data).has_value()); }},
      {"a restore of a backup that is not there",
       [](const fs::path& data) { EXPECT_EQ(restore_backup(data, "host-backup-1", false).error(), "Unknown backup id."); }},
      {"the finishing of a restore whose backup is gone",
       [](const fs::path& data) {
         std::ofstream(data / admin::restore_mark_file)
             << admin::restore_mark_text({"host-backup-1", ".restore-aside-2", 1, 1});
         const auto finished = finish_unfinished_restore(data);
         ASSERT_FALSE(finished);
         EXPECT_NE(finished.error().find("safety copy"), std::string::npos) << finished.error();
       }},
  };
  for (const auto& j : jobs) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(j.job) + (linked ? ", the data folder given through a link" : ""));
      support::TempDir dir;
      const fs::path data = dir / "data";
      write(data / "auth.db", "accounts");
      if (linked) fs::create_directory_symlink(data, dir / "link");
      j.run(linked ? dir / "link" : data);
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / "backups")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "backups")));
    }
  }
}

// A data folder that is a link leading to no folder (to nothing, round in a
// loop, to a file): each of the host's jobs on
// it says so in the one line, naming the link, and none makes the folder
// it names or anything beside it.
TEST(Backups, ADataFolderThatIsALinkLeadingNowhereIsRefusedByEveryJobNamingIt) {
  const std::string nothing = "{link} is a link to {to}, which is not there: the data folder must be a folder, or a "
                              "link to one; make the folder it names, or point the link at the data folder";
  const std::string loop = "{link} is a link to {to}, which leads round in a loop of links: the data folder must be a "
                           "folder, or a link to one; point the link at the data folder";
  const std::string file = "{link} is a link to {to}, which is a file, not a folder: the data folder must be a "
                           "folder, or a link to one; point the link at the data folder";
  enum class Leads { nowhere, round, to_a_file };
  using Job = std::function<std::optional<std::string>(const fs::path&)>;  // its refusal, none when it went ahead
  const auto refusal = [](const auto& r) { return r ? std::nullopt : std::optional<std::string>(r.error()); };
  const struct {
    const char* name;
    Job run;
    std::string said;  // {line}: the line every job says
  } jobs[] = {
      {"backup", [&](const fs::path& d) { return refusal(backup_now(d, false)); },
       "Backup not made: {line}. Nothing was changed."},
      {"restore", [&](const fs::path& d) { return refusal(restore_backup(d, "host-backup-1", false)); },
       "Restore not started: {line}."},
      {"finishing", [&](const fs::path& d) { return refusal(finish_unfinished_restore(d)); },
       "Server not started: {line}."},
      {"free space", [&](const fs::path& d) { return refusal(backups_free_space(d)); }, "{line}"},
  };
  for (const Leads leads : {Leads::nowhere, Leads::round, Leads::to_a_file})
    for (const auto& job : jobs) {
      const bool round = leads == Leads::round;
      SCOPED_TRACE(fmt::format("{}, {}", static_cast<int>(leads), job.name));
      support::TempDir dir;
      const fs::path link = dir.path() / "data";
      const fs::path to = round                      ? dir.path() / "round"
                          : leads == Leads::nowhere ? dir.path() / "moved" / "data"
                                                    : dir.path() / "data.txt";
      fs::create_symlink(to, link);
      if (round) fs::create_symlink(link, to);
      if (leads == Leads::to_a_file) std::ofstream(to) << "not a folder";
      std::string line = round ? loop : leads == Leads::nowhere ? nothing : file;
      line.replace(line.find("{link}"), 6, link.string());
      line.replace(line.find("{to}"), 4, to.string());
      std::string said = job.said;
      said.replace(said.find("{line}"), 6, line);
      EXPECT_EQ(job.run(link), std::optional<std::string>(said));
      EXPECT_TRUE(list_backups(link).empty());
      std::set<std::string> there;
      for (const auto& e : fs::directory_iterator(dir.path())) there.insert(e.path().filename().string());
      const std::set<std::string> made_by_test = round                     ? std::set<std::string>{"data", "round"}
                                                 : leads == Leads::to_a_file ? std::set<std::string>{"data", "data.txt"}
                                                                             : std::set<std::string>{"data"};
      EXPECT_EQ(there, made_by_test);
    }
}

TEST(BackupsFolderLock, EveryKindWaitsForIt) {
  ASSERT_TRUE(std::ifstream("/proc/locks").good());
  for (const BackupKind kind : every_kind) {
    SCOPED_TRACE(kind_name(kind));
    WholeSource f;
    fs::create_directories(f.backups);
    auto held = platform::lock_folder(f.backups, true);
    ASSERT_TRUE(held) << held.error().text;
    StartedBackup backup(kind, f.data);
    bool waiting = false;
    support::eventually([&] { return backup.ended() || (waiting = waiting_for_folder_lock(backup.pid(), f.backups)); },
                        std::chrono::seconds(60));
    EXPECT_TRUE(waiting) << "the backup did not wait for the lock";
    *held = platform::FileLock{};
    const auto made = backup.finish();
    EXPECT_TRUE(made) << made.error();
    if (made) EXPECT_EQ(entries_of(f.backups), std::set<std::string>{*made});
  }
}

}  // namespace
}  // namespace host_core
