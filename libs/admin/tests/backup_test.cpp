#include "admin/backup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <latch>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/data_folder.hpp"
#include "admin/whole_backup.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "identity/server_key.hpp"
#include "support/each_look_refused.hpp"
#include "support/failing_random.hpp"
#include "support/failing_reads.hpp"
#include "support/no_file.hpp"
#include "support/owner_record.hpp"
#include "support/process.hpp"
#include "support/refused_calls.hpp"
#include "support/refused_looks.hpp"
#include "support/temp_dir.hpp"
#include "support/traced_tree_ops.hpp"
#include "support/whole_backup.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace {

void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  ASSERT_TRUE(common::write_atomic(p, bytes).has_value());
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The record of whose backups a folder holds is no backup and no leftover.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != admin::backups_owner_file) out.insert(e.path().filename().string());
  return out;
}

sq::Connection open_db(const fs::path& p) { return sq::Connection::open(p).value(); }

// A store of a kind the server keeps is made with its migrations, as the
// server makes it: a backup checks each copy as a store of its kind.
void make_db(const fs::path& p, int rows, bool wal) {
  if (admin::store_kind_named(p.filename().native())) support::make_store(p);
  auto db = open_db(p);
  if (wal) {
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL").has_value());
  }
  ASSERT_TRUE(db.exec("CREATE TABLE t(v TEXT)").has_value());
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('row')").has_value());
}

std::string scalar(const fs::path& db, std::string_view sql) {
  auto conn = open_db(db);
  auto stmt = conn.prepare(sql).value();
  EXPECT_EQ(stmt.step().value(), sq::Step::row);
  return stmt.column_text(0);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool no_sidecar_files(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n.ends_with("-wal") || n.ends_with("-shm") || n.ends_with("-journal")) return false;
  }
  return true;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    // What the server makes at its start, and rows of a test's own: only a
    // whole backup is made.
    support::put_server_files(data_);
    key_ = common::read_file(data_ / "identity.key").value();
    server_made_ = names_in(data_);
    fs::create_directories(data_ / "store");
    make_db(data_ / "auth.db", 3, false);
    make_db(data_ / "store" / "messaging.db", 5, true);
    write_file(data_ / "server.json", "{}", 0644);
    write_file(data_ / "admin-audit.jsonl", "{\"action\":\"a\"}\n", 0600);
    // Side files of databases (no live database of these names, so the
    // storage library leaves them alone); the live writer below adds real ones.
    write_file(data_ / "old.db-journal", "stale journal");
    write_file(data_ / "store" / "tactical.db-wal", "stale wal");
    write_file(data_ / "store" / "tactical.db-shm", "stale shm");
  }
  support::TempDir tmp_;
  fs::path data_;
  std::string key_;  // the bytes of its identity key
  std::set<std::string> server_made_;  // the names the server made at its top

  // The top of a backup of the folder as set up.
  std::set<std::string> backed_up_top() const {
    std::set<std::string> top = server_made_;
    top.insert({"server.json", "admin-audit.jsonl", "store", std::string(admin::backup_manifest_file)});
    return top;
  }
};

TEST_F(Backup, CopiesTheDataTree) {
  // A writer holding an open transaction: the copy takes the committed state.
  auto writer = open_db(data_ / "store" / "messaging.db");
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('uncommitted');").has_value());
  ASSERT_TRUE(fs::exists(data_ / "store" / "messaging.db-wal"));

  const auto info = admin::online_backup(data_);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->id, "host-backup-" + std::to_string(info->at_ms));
  const auto folder = data_ / "backups" / info->id;
  EXPECT_EQ(names_in(data_ / "backups"), std::set<std::string>{info->id});
  EXPECT_EQ(names_in(folder), backed_up_top());
  EXPECT_EQ(names_in(folder / "store"), std::set<std::string>{"messaging.db"});
  EXPECT_TRUE(no_sidecar_files(folder));
  EXPECT_EQ(info->bytes, admin::tree_size(folder));
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != admin::backup_manifest_file) sum += e.file_size();
  EXPECT_EQ(info->bytes, sum);

  EXPECT_EQ(common::read_file(folder / "identity.key").value(), key_);
  EXPECT_EQ(common::read_file(folder / "server.json").value(), "{}");
  EXPECT_EQ(scalar(folder / "auth.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(folder / "auth.db", "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(scalar(folder / "store" / "messaging.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(folder / "store" / "messaging.db", "SELECT count(*) FROM t"), "5");

  EXPECT_EQ(wire::to_text(wire::write_value(*info)),
            "{\"atMs\":" + std::to_string(info->at_ms) + ",\"bytes\":" + std::to_string(info->bytes) +
                ",\"id\":\"" + info->id + "\"}");
}

TEST_F(Backup, FoldersArePrivateAndCopiesNeverWiden) {
  write_file(data_ / "notes.txt", "n", 0640);
  write_file(data_ / "readonly.txt", "r", 0400);
  ::chmod((data_ / "auth.db").c_str(), 0600);
  const auto info = admin::online_backup(data_);
  ASSERT_TRUE(info.has_value()) << info.error();
  const auto folder = data_ / "backups" / info->id;
  EXPECT_EQ(mode_of(data_ / "backups"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "store"), 0700u);
  EXPECT_EQ(mode_of(folder / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(folder / "admin-audit.jsonl"), 0600u);
  EXPECT_EQ(mode_of(folder / "notes.txt"), 0640u);
  EXPECT_EQ(mode_of(folder / "readonly.txt"), 0400u);
  EXPECT_EQ(mode_of(folder / "auth.db"), 0600u);
}

TEST_F(Backup, LinksAreTakenAsWhatTheyNameAndOnlyTopLevelBackupsAreLeftOut) {
  const auto outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "outside the data tree");
  fs::create_directory_symlink(outside, data_ / "linked-dir");
  fs::create_symlink(outside / "secret.txt", data_ / "linked.txt");
  fs::create_symlink(tmp_ / "nothing", data_ / "dangling.txt");
  fs::create_directories(data_ / "store" / "backups");
  write_file(data_ / "store" / "backups" / "kept.txt", "deeper backups folder");

  const auto first = admin::online_backup(data_);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto second = admin::online_backup(data_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(first->id, second->id);

  const auto folder = data_ / "backups" / second->id;
  const auto top = names_in(folder);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "linked-dir")));
  EXPECT_EQ(common::read_file(folder / "linked-dir" / "secret.txt").value(), "outside the data tree");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "linked.txt")));
  EXPECT_EQ(common::read_file(folder / "linked.txt").value(), "outside the data tree");
  EXPECT_FALSE(top.contains("dangling.txt"));  // names nothing: no data
  EXPECT_FALSE(top.contains("backups"));       // the earlier backup is not nested
  EXPECT_EQ(common::read_file(folder / "store" / "backups" / "kept.txt").value(), "deeper backups folder");
  EXPECT_EQ(common::read_file(outside / "secret.txt").value(), "outside the data tree");
}

// A store that is a link is the store it names, with what its log beside
// that file holds, told as a store by the name it is copied to (the file it
// names is no ".db"); anything else in a store's or a log's place refuses
// the backup, naming it, with nothing published.
TEST_F(Backup, AStoreThatIsALinkIsCopiedWholeAndOneThatIsNoFileRefusesTheBackup) {
  const auto outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::rename(data_ / "store" / "messaging.db", outside / "chat.store");
  fs::create_symlink(outside / "chat.store", data_ / "store" / "messaging.db");
  // Rows in the log beside the file the link names, held there by an open
  // connection that never folds them in.
  auto writer = open_db(outside / "chat.store");
  ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('in the log');").has_value());
  ASSERT_GT(fs::file_size(outside / "chat.store-wal"), 0u);

  const auto info = admin::online_backup(data_);
  ASSERT_TRUE(info.has_value()) << info.error();
  const auto copy = data_ / "backups" / info->id / "store" / "messaging.db";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
  // A copy made whole by the library: no log beside it, the last row in the file.
  EXPECT_EQ(names_in(copy.parent_path()), (std::set<std::string>{"messaging.db"}));
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM t"), "6");
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM t WHERE v = 'in the log'"), "1");
  EXPECT_EQ(info->bytes, admin::tree_size(data_ / "backups" / info->id));

  const struct {
    const char* name;
    support::NoFile what;
    const char* is;
  } cases[] = {
      {"auth.db", support::NoFile::named_pipe, "a named pipe, not a store file"},
      {"auth.db-journal", support::NoFile::folder, "a folder, not a store file"},
      {"store/messaging.db-wal", support::NoFile::socket, "a socket, not a store file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The linked store's log is beside the file it names.
    const fs::path at = std::string_view(c.name).starts_with("store/") ? outside / "chat.store-wal" : data_ / c.name;
    const fs::path saved = tmp_ / "saved";
    if (fs::exists(at)) fs::rename(at, saved);
    ASSERT_FALSE(support::make_no_file(c.what, at));
    const auto before = names_in(data_ / "backups");
    const auto refused = admin::online_backup(data_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), at.string() + " is " + c.is);
    EXPECT_EQ(names_in(data_ / "backups"), before);
    fs::remove_all(at);
    if (fs::exists(saved)) fs::rename(saved, at);
  }
  // A log that is a link, which the library never opens.
  const fs::path log = outside / "chat.store-wal";
  fs::rename(log, outside / "moved-wal");
  fs::create_symlink(outside / "moved-wal", log);
  const auto before = names_in(data_ / "backups");
  const auto refused = admin::online_backup(data_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), log.string() + " is a link to " + (outside / "moved-wal").string() +
                                 ", and SQLite opens no log that is a link (nor does the server): put the file it "
                                 "names in its place, then back up again");
  EXPECT_EQ(names_in(data_ / "backups"), before);
}

// One of the server's own files that is no file refuses the online backup,
// named, with nothing published: the identity key changed after the start
// (the server holds it in memory), its look, a provider's token. Below the
// top, where the server reads none, such an entry is left out.
TEST_F(Backup, AServersOwnFileThatIsNoFileRefusesTheBackupNamingIt) {
  fs::create_directories(data_ / "backups");
  fs::create_directories(data_ / "secrets");
  write_file(data_ / "secrets" / "catalog.json", "{}", 0600);
  const struct {
    const char* name;
    support::NoFile what;  // folder, named pipe or socket; a link to nothing where `is` says so
    const char* is;        // after "<path> is "; empty: left out, the backup made
  } cases[] = {
      {"identity.key", support::NoFile::named_pipe, "a named pipe, not a file"},
      {"identity.key", support::NoFile::named_pipe, "a link to {tmp}/gone: No such file or directory"},
      {"server.json", support::NoFile::socket, "a socket, not a file"},
      {"admin-audit.jsonl", support::NoFile::folder, "a folder, not a file"},
      {"secrets/catalog.json", support::NoFile::named_pipe, "a named pipe, not a file"},
      {"store/identity.key", support::NoFile::named_pipe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = data_ / c.name;
    const fs::path saved = tmp_ / "saved";
    if (fs::exists(at)) fs::rename(at, saved);
    std::string is = c.is;
    if (const auto key = is.find("{tmp}"); key != std::string::npos) {
      is.replace(key, 5, tmp_.path().string());
      fs::create_symlink(tmp_ / "gone", at);
    } else {
      ASSERT_FALSE(support::make_no_file(c.what, at));
    }
    const auto before = names_in(data_ / "backups");
    const auto made = admin::online_backup(data_);
    if (is.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error();
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "backups" / made->id / c.name)));
      EXPECT_EQ(common::read_file(data_ / "backups" / made->id / "identity.key").value(), key_);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), at.string() + " is " + is);
      EXPECT_EQ(names_in(data_ / "backups"), before);
    }
    fs::remove_all(at);
    if (fs::exists(saved)) fs::rename(saved, at);
  }
}

// A link that leads round into the tree refuses the backup at once, naming
// it: one into a folder being copied (the data folder, or a folder reached
// through a link), or to a folder that holds one. A loop of links leads to
// nothing and is left out, as a link to nothing is.
TEST_F(Backup, ALinkLeadingRoundIntoTheTreeIsRefusedNamingItAndALoopIsLeftOut) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "kept.txt", "outside");
  const fs::path whole = fs::canonical(data_);
  const fs::path store = data_ / "store";
  const struct {
    const char* label;
    std::vector<std::pair<fs::path, fs::path>> links;  // (link, what it names)
    std::string refusal;                               // empty: the backup is made
  } cases[] = {
      {"into the data folder", {{store / "loop", data_}},
       fmt::format("{} is a link to {}, which leads into {}, a folder being copied", (store / "loop").string(),
                   data_.string(), whole.string())},
      {"into a folder of it", {{store / "loop", store}},
       fmt::format("{} is a link to {}, which leads into {}, a folder being copied", (store / "loop").string(),
                   store.string(), whole.string())},
      {"into its backups", {{store / "loop", data_ / "backups"}},
       fmt::format("{} is a link to {}, which leads into {}, a folder being copied", (store / "loop").string(),
                   (data_ / "backups").string(), whole.string())},
      {"to a folder outside that holds a link back to it",
       {{store / "ext", outside}, {outside / "back", outside}},
       fmt::format("{} is a link to {}, which leads into {}, a folder being copied",
                   (outside / "back").string(), outside.string(), fs::canonical(outside).string())},
      {"to the folder that holds the data folder", {{store / "up", tmp_.path()}},
       fmt::format("{} is a link to {}, which holds {}, a folder being copied", (store / "up").string(),
                   tmp_.path().string(), whole.string())},
      {"round in a loop of links", {{store / "loop", store / "round"}, {store / "round", store / "loop"}}, ""},
  };
  fs::create_directories(data_ / "backups");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(target, link);
    const auto info = admin::online_backup(data_);
    if (c.refusal.empty()) {
      ASSERT_TRUE(info.has_value()) << info.error();
      const fs::path copy = data_ / "backups" / info->id / "store";
      EXPECT_EQ(names_in(copy), std::set<std::string>{"messaging.db"});
      fs::remove_all(data_ / "backups" / info->id);
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), c.refusal);
    }
    EXPECT_TRUE(names_in(data_ / "backups").empty());
    for (const auto& [link, target] : c.links) fs::remove(link);
  }
}

// Backups kept elsewhere through a link are made there, and a link of the
// data folder into them leads round into the copy under way: refused at
// once, as a link into a backups folder inside the data folder is.
TEST_F(Backup, BackupsKeptElsewhereThroughALinkAreMadeThereAndALinkIntoThemIsRefused) {
  const fs::path kept = fs::canonical(tmp_.path()) / "other-disk" / "backups";
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, data_ / "backups");
  const auto made = admin::online_backup(data_);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(names_in(kept), std::set<std::string>{made->id});
  EXPECT_EQ(scalar(kept / made->id / "store" / "messaging.db", "SELECT count(*) FROM t"), "5");
  EXPECT_EQ(made->bytes, admin::tree_size(kept / made->id));

  fs::create_directory_symlink(kept.parent_path(), data_ / "store" / "disk");
  const auto refused = admin::online_backup(data_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("{} is a link to {}, which holds {}, a folder being copied",
                                         (data_ / "store" / "disk").string(), kept.parent_path().string(),
                                         kept.string()));
  EXPECT_EQ(names_in(kept), std::set<std::string>{made->id});
  EXPECT_TRUE(fs::is_symlink(data_ / "backups"));
}

TEST_F(Backup, TheDataFolderLockIsLeftOutAtTheTopOnly) {
  write_file(data_ / admin::data_lock_file, "4242\n", 0600);
  write_file(data_ / "store" / admin::data_lock_file, "a file of the same name deeper down", 0600);
  const auto info = admin::online_backup(data_);
  ASSERT_TRUE(info.has_value()) << info.error();
  const auto folder = data_ / "backups" / info->id;
  EXPECT_FALSE(names_in(folder).contains(std::string(admin::data_lock_file)));
  EXPECT_EQ(common::read_file(folder / "store" / admin::data_lock_file).value(), "a file of the same name deeper down");
}

TEST_F(Backup, FailedBackupLeavesNothingThatLooksLikeOne) {
  write_file(data_ / "store" / "broken.db", std::string(4096, 'x'));
  const auto info = admin::online_backup(data_);
  ASSERT_FALSE(info.has_value());
  // Named where it is: the copy's own path went with the failed backup.
  EXPECT_EQ(info.error(), (data_ / "store" / "broken.db").string() + ": file is not a database");
  EXPECT_TRUE(names_in(data_ / "backups").empty());
}

// A folder with no id yet is given one by its first backup: where no random
// bytes can be had, the backup fails saying so, and neither an id nor
// anything that looks like a backup is left.
TEST_F(Backup, AFirstBackupWithoutRandomBytesFailsNamingTheIdAndLeavesNothing) {
  const support::FailingRandom failing;
  const auto info = admin::online_backup(data_);
  ASSERT_FALSE(info.has_value());
  const std::string expected = (data_ / admin::data_folder_id_file).string() +
                               " could not be made: no random bytes could be had from the system (";
  EXPECT_TRUE(info.error().starts_with(expected)) << info.error();
  EXPECT_FALSE(fs::exists(data_ / admin::data_folder_id_file));
  EXPECT_TRUE(names_in(data_ / "backups").empty());
}

// The copy is on disk before it is listed: the work folder is flushed once
// everything is in it (the plain files copied through the caller's calls,
// the databases through SQLite), and only then renamed to its name.
TEST_F(Backup, TheCopyIsFlushedBeforeItIsListed) {
  support::TracedTreeOps ops;
  const auto info = admin::online_backup(data_, ops);
  ASSERT_TRUE(info.has_value()) << info.error();
  const fs::path folder = data_ / "backups" / info->id;
  const auto& calls = ops.calls;
  const std::size_t published =
      ops.find("rename_noreplace", [&](const support::TreeCall& c) { return c.to == folder; });
  ASSERT_LT(published, calls.size()) << "not published through the caller's calls";
  const fs::path work = calls[published].path;
  std::set<std::string> copied;
  std::size_t last_copy = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind != "copy_file" || !calls[i].to.native().starts_with(work.native() + "/")) continue;
    copied.insert(calls[i].to.lexically_relative(work).string());
    last_copy = i;
  }
  EXPECT_EQ(copied, (std::set<std::string>{"identity.key", "server.json", "admin-audit.jsonl"}));
  const std::size_t flushed =
      ops.find("flush", [&](const support::TreeCall& c) { return c.path == work; }, last_copy);
  ASSERT_LT(flushed, published) << "listed before it was on disk";
  EXPECT_EQ(calls[flushed].flushed, support::tree_of(folder)) << "written to after its flush";
}

TEST_F(Backup, AFailedFlushListsNothingAndLeavesNoWorkFolder) {
  support::TracedTreeOps ops;
  ops.fail_flush = true;
  const auto info = admin::online_backup(data_, ops);
  ASSERT_FALSE(info.has_value());
  const std::size_t flushed = ops.find("flush", [](const support::TreeCall&) { return true; });
  ASSERT_LT(flushed, ops.calls.size());
  // Named by the data folder: its work folder is gone by then.
  EXPECT_EQ(info.error(), "the copy of " + data_.string() + " could not be flushed to disk: Input/output error");
  EXPECT_TRUE(names_in(data_ / "backups").empty());
}

TEST(BackupStart, MissingDataDirectory) {
  support::TempDir tmp;
  const auto info = admin::online_backup(tmp / "absent");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "data dir does not exist");
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST_F(Backup, TakenNamesMoveToTheNextMillisecond) {
  // Folders for the next three seconds already exist: the backup must not
  // reuse or overwrite any of them.
  const auto start = now_ms();
  fs::create_directories(data_ / "backups");
  for (std::uint64_t ms = start; ms < start + 3000; ++ms)
    fs::create_directory(data_ / "backups" / ("host-backup-" + std::to_string(ms)));
  const auto info = admin::online_backup(data_);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_GE(info->at_ms, start + 3000);
  EXPECT_TRUE(fs::is_empty(data_ / "backups" / ("host-backup-" + std::to_string(start))));
  EXPECT_TRUE(fs::is_empty(data_ / "backups" / ("host-backup-" + std::to_string(start + 2999))));
  EXPECT_TRUE(fs::exists(data_ / "backups" / info->id / "auth.db"));
}

TEST_F(Backup, ConcurrentBackupsGetDistinctCompleteFolders) {
  std::vector<std::expected<admin::BackupInfo, std::string>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = admin::online_backup(data_); });
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    ids.insert(r->id);
    EXPECT_EQ(names_in(data_ / "backups" / r->id), backed_up_top());
  }
  EXPECT_EQ(ids.size(), results.size());
  EXPECT_EQ(names_in(data_ / "backups"), ids);  // no hidden leftovers
}

// Tree calls that see the first name the copy is to be given taken as they
// give it, by a folder that another backup of the same millisecond made.
class NameTakenMeanwhile : public admin::TreeOps {
 public:
  fs::path taken;
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (taken.empty() && to.filename().native().starts_with(admin::backup_folder_prefix)) {
      taken = to;
      if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(std::string("the name could not be taken first"));
    }
    return TreeOps::rename_noreplace(from, to);
  }
};

// A name taken after the backup found it free passes the copy on to the
// next, and the backup is published with the list of the name it got, none
// of the one it tried: that list names it and holds each of its files. So
// too where renames cannot refuse to replace and a name is claimed by a
// folder made under it, the claim then failing.
TEST_F(Backup, ANameTakenAsItIsTriedLeavesNoListOfItInTheBackup) {
  for (const bool claims : {false, true}) {
    SCOPED_TRACE(claims ? "names claimed by a folder" : "renames that refuse to replace");
    const std::string said = support::in_child([&]() -> std::string {
      if (claims)
        if (const auto why = support::refuse_calls({"renameat2"})) return "-" + *why;
      NameTakenMeanwhile ops;
      const auto info = admin::online_backup(data_, ops);
      if (!info) return "not made: " + info.error();
      const fs::path folder = data_ / "backups" / info->id;
      const auto list = common::read_file(folder / admin::backup_manifest_file);
      if (!list) return "no list: " + list.error().message;
      const auto judged = admin::judge_as_listed(folder);
      const bool names_it = list->find("\nfor " + info->id + "\n") == list->find('\n');
      const auto left = names_in(data_ / "backups");
      const bool as_taken = left == std::set<std::string>{ops.taken.filename().string(), info->id} &&
                            fs::is_empty(ops.taken);
      return fmt::format("a name tried first: {}\nits list names it: {}\nits own list: {}, {}\nleft: {}\n",
                         ops.taken.empty() ? "none" : ops.taken == folder ? "got" : "passed over", names_it,
                         judged.own_list, judged.not_whole.value_or("whole"),
                         as_taken ? std::string("the name tried, as it was taken, and the backup")
                                  : fmt::format("{}", fmt::join(left, " ")));
    });
    if (said.starts_with("-")) GTEST_SKIP() << "no rename can be refused here: " << said.substr(1);
    EXPECT_EQ(said,
              "a name tried first: passed over\nits list names it: true\nits own list: true, whole\n"
              "left: the name tried, as it was taken, and the backup\n");
    fs::remove_all(data_ / "backups");
  }
}

// Whatever already holds a name (a folder, empty or not, a file, a link) is
// passed over and left as it was; the work folder moves whole to the next name.
TEST(PublishFolder, TakenNamesAreNeverReplaced) {
  support::TempDir tmp;
  const fs::path parent = tmp / "backups";
  fs::create_directories(parent / "10");
  fs::create_directories(parent / "11");
  write_file(parent / "11" / "auth.db", "older backup");
  write_file(parent / "12", "a file");
  fs::create_symlink(parent / "10", parent / "13");
  const auto work = admin::make_work_folder(parent, ".work-");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_TRUE(work->path.filename().string().starts_with(".work-")) << work->path;
  EXPECT_EQ(mode_of(work->path), 0700u);
  write_file(work->path / "auth.db", "new backup");

  const auto n = admin::publish_folder(work->path, parent, 10, [](std::uint64_t i) { return std::to_string(i); });
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 14u);
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"10", "11", "12", "13", "14"}));
  EXPECT_TRUE(fs::is_empty(parent / "10"));
  EXPECT_EQ(common::read_file(parent / "11" / "auth.db").value(), "older backup");
  EXPECT_EQ(common::read_file(parent / "12").value(), "a file");
  EXPECT_TRUE(fs::is_symlink(parent / "13"));
  EXPECT_EQ(common::read_file(parent / "14" / "auth.db").value(), "new backup");
}

TEST(PublishFolder, AFailedRenameLeavesTheWorkFolder) {
  support::TempDir tmp;
  fs::create_directories(tmp / "backups");
  const auto work = admin::make_work_folder(tmp / "backups", ".work-");
  ASSERT_TRUE(work.has_value()) << work.error();
  const auto n = admin::publish_folder(work->path, tmp / "absent", 1, [](std::uint64_t i) { return std::to_string(i); });
  ASSERT_FALSE(n.has_value());
  // Told by the folder it was to be named in, not by a name never made.
  EXPECT_EQ(n.error(), "the finished copy could not be given its name in " + (tmp / "absent").string() +
                           ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(work->path));
}

// What a backup that could not copy the whole folder leaves: nothing but the
// record of whose backups the folder holds.
bool nothing_but_the_record(const fs::path& backups) {
  for (const auto& e : fs::directory_iterator(backups))
    if (e.path().filename() != admin::backups_owner_file) return false;
  return true;
}

// The online backup is whole or is not made: a store or a file of the
// server's that is not there when the copy looks, or goes as it passes, and
// anything the copy cannot list or look at, fail it with one line naming
// the path, and nothing is left under a backup's name.
TEST_F(Backup, WhatCannotBeFoundOrReadFailsTheBackupAndLeavesNothing) {
  const struct {
    const char* label;
    std::vector<std::string_view> required;
    std::function<void()> before;              // done to the folder before the backup
    std::function<bool(const fs::path&)> gone;  // the file to remove as the copy reaches it
    std::string error;                         // {data}: the data folder
  } cases[] = {
      {"a store the server keeps removed before",
       {"auth.db", "identity.key"},
       [&] { fs::remove(data_ / "auth.db"); },
       {},
       "{data}/auth.db: it is not in the data folder, so the backup would not be whole"},
      {"the identity key removed before",
       {"auth.db", "identity.key"},
       [&] { fs::remove(data_ / "identity.key"); },
       {},
       "{data}/identity.key: it is not in the data folder, so the backup would not be whole"},
      {"the identity key removed as the copy reaches it",
       {},
       {},
       [](const fs::path& from) { return from.filename() == "identity.key"; },
       "{data}/identity.key: it vanished or is no longer a file"},
      {"the server's look removed as the copy reaches it",
       {},
       {},
       [](const fs::path& from) { return from.filename() == "server.json"; },
       "{data}/server.json: it vanished or is no longer a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir round;
    const fs::path data = round / "data";
    fs::copy(data_, data, fs::copy_options::recursive);
    const fs::path saved = data_;
    data_ = data;
    if (c.before) c.before();
    data_ = saved;
    class Vanishing : public admin::TreeOps {
     public:
      std::function<bool(const fs::path&)> gone;
      std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
        if (gone && gone(from)) fs::remove(from);
        return admin::TreeOps::copy_file(from, to);
      }
    } ops;
    ops.gone = c.gone;
    const auto made = admin::online_backup(data, ops, c.required);
    ASSERT_FALSE(made) << "made " << made->id;
    std::string error = c.error;
    error.replace(error.find("{data}"), 6, data.string());
    EXPECT_EQ(made.error(), error);
    EXPECT_TRUE(nothing_but_the_record(data / "backups"));
  }
}

// A data folder whose identity key the server's start refuses makes no
// backup, as its listing would list none: the online backup fails naming
// the key and why the server refuses it, and leaves nothing under a
// backup's name (no folder, no name claim, no work folder).
TEST_F(Backup, AKeyTheServerRefusesMakesNoBackup) {
  const fs::path key = data_ / "identity.key";
  for (const auto& refused : support::keys_the_server_refuses(key_)) {
    SCOPED_TRACE(refused.label);
    ASSERT_TRUE(common::write_atomic(key, refused.bytes));
    const auto loaded = identity::ServerIdentityKey::load(key);
    ASSERT_FALSE(loaded) << "the server takes it";
    const auto made = admin::online_backup(data_);
    ASSERT_FALSE(made) << "made " << made->id;
    EXPECT_EQ(made.error(), key.string() + " is no key the server starts with: " + loaded.error().message);
    EXPECT_TRUE(nothing_but_the_record(data_ / "backups"));
  }
  ASSERT_TRUE(common::write_atomic(key, key_));
  const auto made = admin::online_backup(data_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(admin::not_whole_backup(data_ / "backups" / made->id, admin::WholeCheck::restored));
}

// A read of the online backup's copy of a store that the system fails (its
// header, as a failing disk answers) is said as the copy's, with the
// system's reason, never as the store it copies, which is sound: nothing is
// left under a backup's name, and the next backup is whole.
TEST_F(Backup, AFailedReadOfAStoresCopyIsSaidAsTheCopys) {
  {
    const support::FailingStoreReads failing{std::string(admin::host_work_stem)};
    const auto made = admin::online_backup(data_);
    ASSERT_FALSE(made) << "made " << made->id;
    ASSERT_GT(failing.failed(), 0) << made.error();
    const std::string& said = made.error();
    // "<data>/<store> could not be copied: <work folder>/<store>: Input/output error"
    const std::string copied = " could not be copied: ";
    const auto at = said.find(copied);
    ASSERT_NE(at, std::string::npos) << said;
    const fs::path store = said.substr(0, at);
    EXPECT_EQ(store.parent_path(), data_) << said;
    const std::string copy = (data_ / "backups").string() + "/" + std::string(admin::host_work_stem);
    EXPECT_EQ(said.substr(at + copied.size(), copy.size()), copy) << said;
    EXPECT_TRUE(said.ends_with("/" + store.filename().string() + ": " + std::strerror(EIO))) << said;
    EXPECT_TRUE(nothing_but_the_record(data_ / "backups"));
  }
  const auto next = admin::online_backup(data_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(admin::not_whole_backup(data_ / "backups" / next->id, admin::WholeCheck::restored));
}

// A look the system refuses (an error that is not "nothing there") at the
// data folder, at its backups folder or a link in its place, at a folder
// above the one the link names, or at the record of whose backups a backups
// folder holds or the data folder's id, is said as itself, the path and the
// system's reason, never taken for nothing there, for a kind of file or for
// a file to put back, nor told with a command that would give a file to the
// user it is already given to (root reads any): each look the online backup
// takes at one, refused in turn, either passes or fails the backup so, and a
// failed one leaves nothing. A look that tells whether the folder the link
// names is another data folder's is never passed over.
TEST_F(Backup, EachLookRefusedInTurnIsSaidAsItself) {
  const struct {
    const char* label;
    bool linked;                                       // "backups" a link to a folder on another disk
    std::function<fs::path(const fs::path& round)> at;  // whose looks are refused
    bool decides;                                      // no backup is made with one of them refused
    bool backed_up = false;  // a first backup made before: the record and the id there, some look refuses the next
  } rows[] = {
      {"the data folder", false, [](const fs::path& r) { return r / "data"; }, false},
      {"the backups folder", false, [](const fs::path& r) { return r / "data" / "backups"; }, false},
      {"the link in the backups folder's place", true, [](const fs::path& r) { return r / "data" / "backups"; },
       false},
      {"the folder the link names", true, [](const fs::path& r) { return r / "other-disk" / "backups"; }, false},
      {"the id a data folder above the link's folder would hold", true,
       [](const fs::path& r) { return r / "other-disk" / admin::data_folder_id_file; }, true},
      {"the record in the backups folder", false,
       [](const fs::path& r) { return r / "data" / "backups" / admin::backups_owner_file; }, false, true},
      {"the record in the folder a link leads to", true,
       [](const fs::path& r) { return r / "other-disk" / "backups" / admin::backups_owner_file; }, false, true},
      {"the data folder's id", true, [](const fs::path& r) { return r / "data" / admin::data_folder_id_file; }, false,
       true},
  };
  for (const auto& row : rows)
    for (const int err : {EACCES, EIO}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.label, std::strerror(err)));
      const auto folder = [&](const support::TempDir& round) {
        const fs::path root = fs::canonical(round.path());
        fs::copy(data_, root / "data", fs::copy_options::recursive);
        if (row.linked) {
          fs::create_directories(root / "other-disk" / "backups");
          fs::create_directory_symlink(root / "other-disk" / "backups", root / "data" / "backups");
        }
        if (row.backed_up) {
          const auto first = admin::online_backup(root / "data");
          EXPECT_TRUE(first) << first.error();
        }
        return root;
      };
      const auto run = [&](const fs::path& root, int n) {
        return support::with_look_refused({row.at(root), n, err}, [&] {
          const auto made = admin::online_backup(root / "data");
          return made ? std::string("done") : "failed: " + made.error();
        });
      };
      int refused = 0;
      const auto check = [&](const fs::path& root, const std::string& said) {
        const fs::path backups = root / (row.linked ? "other-disk" : "data") / "backups";
        EXPECT_FALSE(row.decides && said == "done") << "made with a look that decides it refused";
        if (said == "done") return;
        ++refused;
        // The storage library says only that it could not open a store, or
        // its copy to check it.
        EXPECT_TRUE(said.find(std::strerror(err)) != std::string::npos ||
                    said.find(".db: unable to open database") != std::string::npos ||
                    said.find(".db could not be read back to be checked: unable to open database") !=
                        std::string::npos)
            << said;
        const std::string itself = fmt::format("failed: {}: {}; ", row.at(root).string(), std::strerror(err));
        if (row.backed_up) EXPECT_TRUE(said.starts_with(itself)) << said;
        for (const std::string_view untrue : {"does not exist", "not a folder", "Not a directory", "No such file",
                                              "belongs to", "chown", "put back the file", "holds no"})
          EXPECT_EQ(said.find(untrue), std::string::npos) << said;
        // Nothing left but the record and the first backup, where one was made.
        if (fs::exists(backups)) EXPECT_EQ(names_in(backups).size(), row.backed_up ? 1u : 0u) << said;
      };
      if (const auto unavailable = support::each_look_refused_in_turn(
              "qv", folder, run, [](const std::string& said) { EXPECT_EQ(said, "done"); }, check))
        GTEST_SKIP() << "no look can be refused here: " << *unavailable;
      if (row.backed_up) EXPECT_GT(refused, 0) << "no refused look kept the backup from being made";
    }
}

// A link in the backups folder's place to another data folder, or a
// backup of one, is refused: a backup is told by the record of a backups
// folder beside it, and a look at that record the system refuses is said
// as that look, never taken for no record there.
TEST_F(Backup, ALookRefusedAtTheRecordBesideAFolderALinkNamesIsSaidAsItself) {
  support::TempDir round;
  const fs::path root = fs::canonical(round.path());
  fs::copy(data_, root / "data", fs::copy_options::recursive);
  const fs::path named = root / "other-disk" / "copy";
  fs::create_directories(named);
  fs::copy_file(data_ / "auth.db", named / "auth.db");
  fs::create_directory_symlink(named, root / "data" / "backups");
  const fs::path record = root / "other-disk" / admin::backups_owner_file;
  const std::string link =
      fmt::format("{} is a link to {}, which", (root / "data" / "backups").string(), named.string());
  const auto run = [&](int n) {
    return support::with_look_refused({record, n, EACCES}, [&] {
      const auto made = admin::online_backup(root / "data");
      return made ? std::string("done") : made.error();
    });
  };
  const auto counted = run(0);
  if (counted.unavailable) GTEST_SKIP() << "no look can be refused here: " << *counted.unavailable;
  EXPECT_TRUE(counted.said.starts_with(link + " is another data folder")) << counted.said;
  ASSERT_GT(counted.looks, 0) << "the backup never looks for the record";
  for (int n = 1; n <= counted.looks; ++n) {
    SCOPED_TRACE(fmt::format("look {} of {} refused", n, counted.looks));
    const auto looked = run(n);
    ASSERT_FALSE(looked.unavailable) << *looked.unavailable;
    EXPECT_EQ(looked.said, fmt::format("{} cannot be told from another data folder's: {}: Permission denied", link,
                                       record.string()));
  }
  EXPECT_FALSE(fs::exists(named / admin::backups_owner_file));
}

// The calls of the system, but for the online backup's work folder: the
// looks at `below` in it (the folder itself where empty) are refused from the
// moment it is made.
class Watched : public admin::TreeOps {
 public:
  fs::path below;
  fs::path work;
  std::expected<bool, std::string> make_folder(const fs::path& path) override {
    auto made = admin::TreeOps::make_folder(path);
    if (made && *made && path.filename().native().starts_with(admin::host_work_stem)) {
      work = path;
      support::refuse_looks_from_now_at(below.empty() ? path : path / below);
    }
    return made;
  }
};

// The folder a copy goes into, made for it before (the online backup's and
// the offline backup's work folder, the data folder a restore copies into),
// whose look the system refuses is said as that look, never as something
// else holding its name. So is a look refused at a file of the copy that a
// whole backup must hold (the identity key, a store the server keeps),
// never said as the file missing from the data folder: some look, the one
// that asks whether the copy holds it, fails the backup with that look's
// own line.
TEST_F(Backup, ARefusedLookAtTheWorkFolderIsSaidAsItself) {
  const std::vector<std::string_view> required{"identity.key", "auth.db"};
  const struct {
    const char* label;
    std::string_view below;  // in the work folder, whose looks are refused; empty: the folder
  } rows[] = {{"the work folder", {}}, {"the copy's identity key", "identity.key"}, {"a store's copy", "auth.db"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto run = [&](const fs::path& data, int n) {
      return support::with_look_refused({{}, n, EACCES}, [&] {
        Watched ops;
        ops.below = row.below;
        const auto made = admin::online_backup(data, ops, required);
        return ops.work.string() + "\n" + (made ? std::string("done") : "failed: " + made.error());
      });
    };
    int refused = 0;
    int itself = 0;
    const auto check = [&](const fs::path& data, const std::string& looked) {
      const auto line = looked.find('\n');
      ASSERT_NE(line, std::string::npos) << looked;
      const fs::path work = looked.substr(0, line);
      const std::string at = (row.below.empty() ? work : work / row.below).string();
      const std::string said = looked.substr(line + 1);
      if (said == "done") return;
      ++refused;
      if (said == "failed: " + at + ": Permission denied") ++itself;
      // The copy of a store that could not be made is said as that copy
      // with the system's reason; the storage library says only that it
      // could not open the copy it checks.
      EXPECT_TRUE(said.ends_with(": " + at + ": Permission denied") ||
                  (said.find(".db could not be copied: " + work.string() + "/") != std::string::npos &&
                   said.ends_with(".db: Permission denied")) ||
                  said.find(".db could not be read back to be checked: unable to open database") != std::string::npos)
          << said;
      for (const std::string_view untrue : {"Not a directory", "it is not in the data folder"})
        EXPECT_EQ(said.find(untrue), std::string::npos) << said;
      // No backup is listed; what is left of the copy is a work folder the next sweep takes.
      for (const auto& e : fs::directory_iterator(data / "backups"))
        EXPECT_FALSE(e.path().filename().native().starts_with(admin::backup_folder_prefix)) << e.path();
    };
    if (const auto unavailable = support::each_look_refused_in_turn(
            "qv",
            [&](const support::TempDir& round) {
              fs::copy(data_, round / "data", fs::copy_options::recursive);
              return round / "data";
            },
            run, [](const std::string& said) { EXPECT_TRUE(said.ends_with("\ndone")) << said; }, check))
      GTEST_SKIP() << "no look can be refused here: " << *unavailable;
    EXPECT_GT(refused, 0) << "no refused look kept the backup from being made";
    if (!row.below.empty()) EXPECT_GT(itself, 0) << "no refused look at the copy's file was said as itself";
  }
}

// A store that is a link is copied with the logs beside the file it names:
// a look at a log's place that the system refuses fails the copy saying so,
// and never leaves the log out.
TEST_F(Backup, ALinkedStoresLogWhoseLookIsRefusedFailsTheCopy) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  const fs::path tree = tmp_ / "tree";
  fs::create_directories(elsewhere);
  fs::create_directories(tree);
  // Held open, so that its late rows stay in its log.
  auto db = open_db(elsewhere / "auth.db");
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL").has_value());
  ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint=0").has_value());
  ASSERT_TRUE(db.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('late')").has_value());
  ASSERT_TRUE(fs::exists(elsewhere / "auth.db-wal"));
  fs::create_symlink(elsewhere / "auth.db", tree / "auth.db");
  const fs::path log = elsewhere / "auth.db-wal";
  const auto copy = [&](const fs::path& to, int n) {
    return support::with_look_refused({log, n, EACCES}, [&] {
      const auto copied = admin::copy_tree_with(tree, to, false, admin::system_tree_ops());
      return copied ? std::string("done") : "failed: " + copied.error();
    });
  };
  const auto counted = copy(tmp_ / "counted", 0);
  if (counted.unavailable) GTEST_SKIP() << "no look can be refused here: " << *counted.unavailable;
  ASSERT_EQ(counted.said, "done");
  ASSERT_GT(counted.looks, 0);
  for (int n = 1; n <= counted.looks; ++n) {
    SCOPED_TRACE(fmt::format("look {} of {} refused", n, counted.looks));
    const fs::path to = tmp_ / fmt::format("copy-{}", n);
    const auto looked = copy(to, n);
    if (looked.said == "done") {
      EXPECT_EQ(common::read_file(to / "auth.db-wal").value_or("<none>"), common::read_file(log).value_or(""))
          << "the log was left out";
      continue;
    }
    EXPECT_EQ(looked.said, "failed: " + log.string() + ": Permission denied");
  }
}

// Run as a user that may not read part of the folder (what a root job left
// to root), list a folder it may enter, look at what a folder it may list
// holds, or list the folder itself, the online backup fails naming what it
// could not read, instead of a backup without it. A file of that user's
// own is given no command that would give it to the same user.
TEST_F(Backup, WhatTheServersUserMayNotReadFailsTheBackupNamingIt) {
  const struct {
    const char* label;
    fs::path closed;  // made unreadable to the user
    mode_t mode;
    fs::path named;          // below the data folder, what the failure names; none: `closed`
    std::string after = {};  // what the line says after the refusal; {b}: the backups folder
  } cases[] = {
      {"a folder below the top", "secrets", 0, {}},
      {"a folder below the top that may be entered, not listed", "secrets", 0300, {}},
      {"a folder below the top that may be listed, not looked into", "secrets", 0600, "secrets/pellix.json"},
      {"the data folder's own listing", "", 0300, {}},
      {"the record of whose backups the folder holds", fs::path("backups") / admin::backups_owner_file, 0, {},
       "; it says which data folder the backups in {b} are of: let this job read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir round;
    ASSERT_EQ(::chmod(round.path().c_str(), 0755), 0);
    const fs::path data = round / "theirs" / "data";
    fs::create_directories(data.parent_path());
    fs::copy(data_, data, fs::copy_options::recursive);
    fs::create_directories(data / "secrets");
    write_file(data / "secrets" / "pellix.json", "{}");
    const fs::path closed = c.closed.empty() ? data : data / c.closed;
    const auto said = support::as_ordinary_user(round / "theirs", [&] {
      // A first backup made while it may read it all: the folder's id is there.
      const auto first = admin::online_backup(data);
      if (!first) return "the first backup failed: " + first.error();
      const auto listed = names_in(data / "backups");
      if (::chmod(closed.c_str(), c.mode) != 0) return std::string("chmod failed");
      const auto made = admin::online_backup(data);
      ::chmod(closed.c_str(), 0700);
      if (made) return "made " + made->id;
      return made.error() + (names_in(data / "backups") == listed ? "" : " (and something was left)");
    });
    ASSERT_TRUE(said) << said.error();
    std::string after = c.after;
    if (const auto b = after.find("{b}"); b != std::string::npos) after.replace(b, 3, (data / "backups").string());
    EXPECT_EQ(*said, (c.named.empty() ? closed : data / c.named).string() + ": Permission denied" + after);
  }
}

// A name claim, made as a rename that may not replace makes it (renameat2
// refused), is told as one by the user that made it, who may not read it;
// a folder with no permission bits is one only while it holds nothing, so
// one this user may not read, a backup left at mode 000 among them, is not
// known to be one and is said as a folder that cannot be read, by the claim
// check and by the judgement of whole backups alike. Root reads any.
TEST(NameClaim, AClaimIsToldByItsMakerAndAFolderThatCannotBeReadIsNone) {
  support::TempDir round;
  ASSERT_EQ(::chmod(round.path().c_str(), 0755), 0);
  const fs::path backups = round / "theirs" / "backups";
  fs::create_directories(backups);
  const fs::path full = backups / "host-backup-1", empty = backups / "host-backup-2";
  const fs::path plain = backups / "host-backup-3", file = backups / "host-backup-4";
  fs::create_directories(full);
  fs::create_directories(empty);
  fs::create_directories(plain);
  write_file(full / "auth.db", "a store");
  write_file(plain / "auth.db", "a store");
  write_file(file, "a file", 0);
  const auto verdict = [](const fs::path& path) {
    const auto claim = admin::name_claim_at(path);
    return !claim ? claim.error() : *claim ? std::string("a claim") : std::string("no claim");
  };
  // What each is taken for, one line each, the claim's (under the name
  // `claim`) as it stands between its two steps first.
  const auto verdicts = [&](const std::string& claim) {
    if (const auto why = support::refuse_calls({"renameat2"})) return "-" + *why;
    const fs::path claimed = backups / claim;
    std::string during = "the hook was not reached";
    common::set_read_hook([&](std::string_view step) {
      if (step == "name claimed") during = verdict(claimed);
    });
    const fs::path work = backups / (".work-" + claim);
    if (::mkdir(work.c_str(), 0700) != 0) return std::string("-mkdir failed");
    const auto renamed = admin::system_tree_ops().rename_noreplace(work, claimed);
    common::set_read_hook({});
    if (!renamed || !*renamed) return std::string("-the rename failed");
    std::string out = "claimed: " + during + "\n";
    for (const auto& [label, path] : {std::pair{"full", full}, {"empty", empty}, {"plain", plain}, {"file", file},
                                      {"nothing", backups / "host-backup-6"}})
      out += std::string(label) + ": " + verdict(path) + "\n";
    const auto whole = admin::not_whole_backup(full, admin::WholeCheck::listed);
    return out + "judged: " + whole.value_or("whole") + "\n";
  };
  ASSERT_EQ(::chmod(full.c_str(), 0), 0);
  ASSERT_EQ(::chmod(empty.c_str(), 0), 0);
  const auto said = support::as_ordinary_user(round / "theirs", [&] {
    return support::in_child([&] { return verdicts("host-backup-5"); });
  });
  const auto as_root = ::geteuid() == 0 ? support::in_child([&] { return verdicts("host-backup-7"); }) : std::string();
  ASSERT_EQ(::chmod(full.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(empty.c_str(), 0700), 0);
  ASSERT_TRUE(said) << said.error();
  if (said->starts_with("-")) GTEST_SKIP() << "no rename can be refused here: " << said->substr(1);
  const std::string refused = ": Permission denied";
  EXPECT_EQ(*said, "claimed: a claim\nfull: " + full.string() + refused + "\nempty: " + empty.string() + refused +
                       "\nplain: no claim\nfile: no claim\nnothing: no claim\njudged: " + full.string() + refused +
                       "\n");
  if (::geteuid() == 0)
    EXPECT_TRUE(as_root.starts_with("claimed: a claim\nfull: no claim\nempty: a claim\nplain: no claim\n"))
        << as_root;
}

// A rename the system refuses for real (a folder of another user's in a
// sticky folder), tried again the way of a file system without no-replace
// renames, fails as it and leaves no folder under the name.
TEST(PublishFolder, ARenameTheSystemRefusesIsToldAndLeavesNoFolderUnderTheNameAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to publish a folder it does not own as another user";
  support::TempDir tmp;
  const fs::path parent = tmp / "backups";
  fs::create_directories(parent);
  fs::create_directories(tmp / "theirs");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  const auto work = admin::make_work_folder(parent, ".work-");
  ASSERT_TRUE(work.has_value()) << work.error();
  const auto said = support::as_ordinary_user(tmp / "theirs", [&] {
    const auto n = admin::publish_folder(work->path, parent, 1, [](std::uint64_t i) { return std::to_string(i); });
    return n ? "named " + std::to_string(*n) : n.error();
  });
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "the finished copy could not be given its name in " + parent.string() + ": Operation not permitted");
  EXPECT_EQ(names_in(parent), std::set<std::string>{work->path.filename().string()});
}

// A new work folder first clears those of backups that are no longer running
// (their lock free), of its own stem and of the command line's and the
// online backup's; a held one, and whatever else the folder holds, stay.
TEST(WorkFolder, LeftoversOfEndedBackupsAreClearedAndHeldOnesKept) {
  support::TempDir tmp;
  const fs::path parent = tmp / "backups";
  fs::create_directories(parent);
  auto held = admin::make_work_folder(parent, admin::cli_work_stem);
  ASSERT_TRUE(held.has_value()) << held.error();
  write_file(held->path / "auth.db", "being written");
  // What killed backups leave: their work folders, with their lock gone.
  const std::vector<std::string> left = {".cli-backup-a1B2c3", ".host-backup-Zz9Yy8", ".work-q1w2e3"};
  for (const auto& name : left) {
    fs::create_directories(parent / name / "store");
    write_file(parent / name / "store" / "messaging.db", "half a copy");
  }
  const std::set<std::string> kept = {"1700000000", "host-backup-1700000000000", ".cli-backup-toolong7",
                                      ".cli-backup-", ".other-a1B2c3", ".host-backup-file00", ".cli-backup-link00"};
  fs::create_directories(parent / "1700000000");
  fs::create_directories(parent / "host-backup-1700000000000");
  fs::create_directories(parent / ".cli-backup-toolong7");
  fs::create_directories(parent / ".cli-backup-");
  fs::create_directories(parent / ".other-a1B2c3");
  write_file(parent / ".host-backup-file00", "a file");
  fs::create_directories(tmp / "elsewhere");
  write_file(tmp / "elsewhere" / "keep", "outside");
  fs::create_directory_symlink(tmp / "elsewhere", parent / ".cli-backup-link00");

  const auto next = admin::make_work_folder(parent, ".work-");
  ASSERT_TRUE(next.has_value()) << next.error();
  std::set<std::string> expected = kept;
  expected.insert(held->path.filename().string());
  expected.insert(next->path.filename().string());
  EXPECT_EQ(names_in(parent), expected);
  EXPECT_EQ(common::read_file(held->path / "auth.db").value(), "being written");
  EXPECT_EQ(common::read_file(tmp / "elsewhere" / "keep").value(), "outside");

  // Once let go, the held folder goes with the next one made.
  const fs::path released = held->path;
  held = std::unexpected(std::string("released"));
  const auto third = admin::make_work_folder(parent, admin::host_work_stem);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_FALSE(fs::exists(released));
  EXPECT_TRUE(fs::exists(next->path));
}

}  // namespace

namespace {

// The line a job of `data` is refused with where "backups" leads to
// `shared`, which holds `owner`'s backups.
std::string shared_refusal(const fs::path& data, const fs::path& shared, const fs::path& owner) {
  return fmt::format("{} leads to {}, which holds the backups of another data folder ({}): give each data folder a "
                     "backups folder of its own",
                     (data / "backups").string(), shared.string(), owner.string());
}

}  // namespace

// The way the claims put their files, for the scope of one case.
struct NewFileWay {
  explicit NewFileWay(common::NewFileWay way, std::function<void(const fs::path&)> after = {}, int flush_error = 0,
                      std::string flush_fails_for = {}) {
    common::set_write_new_way(way, std::move(after), flush_error, std::move(flush_fails_for));
  }
  ~NewFileWay() { common::set_write_new_way(common::NewFileWay::unnamed); }
  NewFileWay(const NewFileWay&) = delete;
  NewFileWay& operator=(const NewFileWay&) = delete;
};

// Data folders whose backups lead to one folder that none has claimed yet,
// all claiming it at once, more than there are cores: exactly one owns it
// and each other is refused, naming that one, and makes nothing. The same
// where the system makes no file without a name (many network shares): the
// staged files are linked, or renamed, into place.
TEST(BackupsOwner, OfManyFirstClaimsAtOnceExactlyOneOwnsTheFolder) {
  const unsigned claimers = std::max(4u, 2 * std::thread::hardware_concurrency());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const NewFileWay way(round % 3 == 0   ? common::NewFileWay::unnamed
                         : round % 3 == 1 ? common::NewFileWay::staged_link
                                          : common::NewFileWay::staged_rename);
    support::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path shared = root / "other-disk" / "backups";
    fs::create_directories(shared);
    std::vector<fs::path> folders;
    for (unsigned i = 0; i < claimers; ++i) {
      folders.push_back(root / fmt::format("data-{}", i));
      fs::create_directories(folders.back());
      fs::create_directory_symlink(shared, folders.back() / "backups");
    }
    std::vector<std::expected<fs::path, std::string>> claims(claimers);
    std::latch all_there(claimers);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < claimers; ++i)
      threads.emplace_back([&, i] {
        all_there.arrive_and_wait();
        claims[i] = admin::backups_folder(folders[i], /*make=*/true, admin::system_tree_ops());
      });
    for (auto& thread : threads) thread.join();

    const auto record = common::read_file(shared / admin::backups_owner_file);
    ASSERT_TRUE(record) << record.error().message;
    std::vector<unsigned> owners;
    for (unsigned i = 0; i < claimers; ++i)
      if (claims[i]) owners.push_back(i);
    ASSERT_EQ(owners.size(), 1u);
    const fs::path& owner = folders[owners.front()];
    EXPECT_EQ(*claims[owners.front()], shared);
    const auto id = common::read_file(owner / admin::data_folder_id_file);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*record, support::owner_record_of(*id, owner));
    for (unsigned i = 0; i < claimers; ++i)
      if (!claims[i]) {
        EXPECT_EQ(claims[i].error(), shared_refusal(folders[i], shared, owner));
        std::set<std::string> in_folder;
        for (const auto& e : fs::directory_iterator(folders[i])) in_folder.insert(e.path().filename().string());
        EXPECT_EQ(in_folder, std::set<std::string>{"backups"}) << folders[i] << " was given an id, or more";
      }
    std::set<std::string> in_shared;
    for (const auto& e : fs::directory_iterator(shared)) in_shared.insert(e.path().filename().string());
    EXPECT_EQ(in_shared, std::set<std::string>{std::string(admin::backups_owner_file)});
  }
}

// Copies of a data folder claiming its backups folder, more at once than
// there are cores, while the original (renamed since it claimed it) writes
// there again and again, its record following it: no copy is ever given
// the folder, whichever record it reads, and the original always is.
TEST(BackupsOwner, CopiesClaimingBesideTheirRenamedOriginalNeverOwnTheFolder) {
  support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path shared = root / "other-disk" / "backups";
  const fs::path original = root / "data";
  fs::create_directories(shared);
  fs::create_directories(original);
  fs::create_directory_symlink(shared, original / "backups");
  ASSERT_TRUE(admin::backups_folder(original, /*make=*/true, admin::system_tree_ops()));
  const unsigned copies = std::max(4u, 2 * std::thread::hardware_concurrency());
  std::vector<fs::path> folders;
  for (unsigned i = 0; i < copies; ++i) {
    folders.push_back(root / fmt::format("copy-{}", i));
    fs::create_directories(folders.back());
    fs::copy_file(original / admin::data_folder_id_file, folders.back() / admin::data_folder_id_file);
    fs::create_directory_symlink(shared, folders.back() / "backups");
  }
  const fs::path renamed = root / "renamed";
  fs::rename(original, renamed);
  std::latch all_there(copies + 1);
  std::atomic<unsigned> given{0}, original_refused{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < copies; ++i)
    threads.emplace_back([&, i] {
      all_there.arrive_and_wait();
      for (int round = 0; round < 20; ++round)
        if (admin::backups_folder(folders[i], /*make=*/round % 2 == 0, admin::system_tree_ops())) ++given;
    });
  threads.emplace_back([&] {
    all_there.arrive_and_wait();
    // One job at a time, as its folder's lock keeps them.
    for (int round = 0; round < 20; ++round)
      if (!admin::backups_folder(renamed, /*make=*/true, admin::system_tree_ops())) ++original_refused;
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(given.load(), 0u);
  EXPECT_EQ(original_refused.load(), 0u);
  const std::string id = common::read_file(renamed / admin::data_folder_id_file).value();
  EXPECT_EQ(common::read_file(shared / admin::backups_owner_file).value(), support::owner_record_of(id, renamed));
  for (const auto& folder : folders) EXPECT_EQ(common::read_file(folder / admin::data_folder_id_file).value(), id);
}

// A first claim whose folder cannot be flushed once its id, or its record,
// is in place fails, saying that the file is there, whole: not that it
// could not be made, and neither is taken away (an id gone with its record
// in place would lock the folder out of its own backups). The next claim
// takes both as they are; for backups kept elsewhere too.
TEST(BackupsOwner, AClaimWhoseFolderFlushFailsSaysTheFileIsThere) {
  for (const bool linked : {false, true})
    for (const std::string_view failing : {admin::data_folder_id_file, admin::backups_owner_file}) {
      SCOPED_TRACE(std::string(failing) + (linked ? ", backups kept elsewhere" : ""));
      support::TempDir tmp;
      const fs::path data = fs::canonical(tmp.path()) / "data";
      const fs::path backups = linked ? fs::canonical(tmp.path()) / "other-disk" : data / "backups";
      fs::create_directories(data);
      if (linked) {
        fs::create_directories(backups);
        fs::create_directory_symlink(backups, data / "backups");
      }
      const fs::path id = data / admin::data_folder_id_file;
      const fs::path record = backups / admin::backups_owner_file;
      std::expected<fs::path, std::string> claim;
      {
        const NewFileWay way(common::NewFileWay::unnamed, {}, EIO, std::string(failing));
        claim = admin::backups_folder(data, /*make=*/true, admin::system_tree_ops());
      }
      ASSERT_FALSE(claim);
      const fs::path placed = failing == admin::data_folder_id_file ? id : record;
      EXPECT_EQ(claim.error(), placed.string() +
                                   " was made, whole, but its folder could not be flushed to disk (Input/output "
                                   "error), so a power cut could still take it away");
      const auto made = common::read_file(id);
      ASSERT_TRUE(made) << "the id went: " << made.error().message;
      EXPECT_EQ(made->size(), 33u);
      EXPECT_EQ(fs::exists(record), failing == admin::backups_owner_file);
      for (const bool make : {false, true}) {
        const auto next = admin::backups_folder(data, make, admin::system_tree_ops());
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(*next, backups);
      }
      EXPECT_EQ(common::read_file(id).value(), *made);
      EXPECT_EQ(common::read_file(record).value(), support::owner_record_of(*made, data));
    }
}

// A first claim cut short between its staged write and the link into place
// (as on a file system without nameless files) leaves its staged id or
// record; the next claim removes them, and no backup holds one.
TEST(BackupsOwner, WhatAClaimCutShortStagedIsRemovedByTheNextAndNeverBackedUp) {
  struct CutShort {};
  for (const std::string_view cut : {admin::data_folder_id_file, admin::backups_owner_file}) {
    SCOPED_TRACE(cut);
    support::TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path shared = tmp / "other-disk" / "backups";
    support::put_server_files(data);
    fs::create_directories(shared);
    fs::create_directory_symlink(shared, data / "backups");
    write_file(data / "notes.txt", "data");
    {
      const NewFileWay way(common::NewFileWay::staged_link, [&](const fs::path& staged) {
        if (staged.filename().native().starts_with("." + std::string(cut))) throw CutShort{};
      });
      EXPECT_THROW((void)admin::backups_folder(data, /*make=*/true, admin::system_tree_ops()), CutShort);
    }
    const auto staged_in = [&](const fs::path& folder) {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(folder))
        if (common::is_staged_new(e.path().filename().native(), cut)) out.push_back(e.path().filename().string());
      return out;
    };
    const fs::path left_in = cut == admin::data_folder_id_file ? data : shared;
    ASSERT_EQ(staged_in(left_in).size(), 1u) << "the cut left no staged file";
    if (left_in == data) EXPECT_TRUE(admin::left_alone_at_top(staged_in(data)[0])) << "a copy would take it";

    const auto backup = admin::online_backup(data);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(staged_in(left_in), std::vector<std::string>{});
    std::set<std::string> copied;
    for (const auto& e : fs::directory_iterator(shared / backup->id)) copied.insert(e.path().filename().string());
    EXPECT_TRUE(copied.contains("notes.txt"));
    for (const std::string& name : copied) EXPECT_FALSE(common::is_staged_new(name, cut)) << name;
    EXPECT_FALSE(copied.contains(std::string(cut)));
    EXPECT_TRUE(fs::exists(data / admin::data_folder_id_file));
    EXPECT_TRUE(fs::exists(shared / admin::backups_owner_file));
  }
}

// What is in the place of the data folder's id, or of the record of whose
// backups a folder holds, and is not one: every job is refused, naming it,
// the reading ones too, and it is left as it is. A plain "backups" folder is
// its data folder's whatever its record says: only a record that cannot be
// read refuses it, and text that is none is put right by the next backup.
TEST_F(Backup, AnIdOrOwnerRecordThatIsNoneRefusesEveryJobNamingItAndStaysAsItIs) {
  ASSERT_TRUE(admin::online_backup(data_));
  const fs::path backups = data_ / "backups";
  const fs::path linked = tmp_ / "kept";
  const fs::path id = data_ / admin::data_folder_id_file;
  const std::string id_then = common::read_file(id).value().substr(0, 32);
  const std::string id_says = "; it holds the data folder's id, which tells its backups from another's: put back the "
                              "file that was there";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "backups kept elsewhere" : "backups in the data folder");
    if (link) {
      fs::rename(backups, linked);
      fs::create_directory_symlink(linked, backups);
    }
    const fs::path folder = link ? linked : backups;
    const fs::path record = folder / admin::backups_owner_file;
    // Text that is no id says so once, and how the folder may take its backups anew.
    const std::string no_id_says =
        " holds no data folder's id, which is what tells this folder's backups from another's: put back the file that "
        "was there, or, " +
        (link ? "if the backups there are this folder's, move it and " + record.string() +
                    " away, and the next backup gives the folder a new id and takes them"
              : std::string("move it away, and the next backup gives the folder a new id"));
    const std::string record_says = "; it says which data folder the backups in " + folder.string() +
                                    " are of: put back the file that was there, or move it away if they are this data "
                                    "folder's";
    const struct {
      const char* name;
      fs::path at;
      std::function<void()> put;
      std::string refusal;  // none: the folder's own all the same
    } cases[] = {
        {"an id of other text", id, [&] { write_file(id, "not an id\n"); }, id.string() + no_id_says},
        {"an id that is a folder", id, [&] { fs::create_directory(id); },
         id.string() + " is a folder, not a file" + id_says},
        {"a record of other text", record, [&] { write_file(record, id_then + "\n"); },
         link ? record.string() + " holds no data folder's id and path" + record_says : ""},
        {"a record far too big", record,
         [&] { write_file(record, id_then + "\n" + std::string(100 * 1024, 'x') + "\n"); },
         fmt::format("{} is {} bytes, far more than the record of a backups folder's owner ever holds (at most "
                     "65536), so it is not read",
                     record.string(), 33 + 100 * 1024 + 1) +
             record_says},
        {"a record that is a folder", record, [&] { fs::create_directory(record); },
         record.string() + " is a folder, not a file" + record_says},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string kept = common::read_file(c.at).value();
      fs::remove(c.at);
      c.put();
      const auto placed = [&] {
        return fs::is_directory(c.at) ? std::string("<folder>") : common::read_file(c.at).value_or("<unreadable>");
      };
      const std::string put = placed();
      const std::size_t backups_then = names_in(folder).size();
      if (c.refusal.empty()) {
        ASSERT_TRUE(admin::backups_folder(data_, /*make=*/false, admin::system_tree_ops()));
        EXPECT_EQ(placed(), put) << "a reading job wrote";
        const auto backup = admin::online_backup(data_);
        ASSERT_TRUE(backup) << backup.error();
        EXPECT_EQ(placed(), support::owner_record_of(id_then, data_));
        ASSERT_TRUE(fs::remove_all(folder / backup->id));
        continue;
      }
      const auto backup = admin::online_backup(data_);
      ASSERT_FALSE(backup);
      EXPECT_EQ(backup.error(), c.refusal);
      const auto read = admin::backups_folder(data_, /*make=*/false, admin::system_tree_ops());
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.refusal);
      EXPECT_EQ(placed(), put);
      EXPECT_EQ(names_in(folder).size(), backups_then) << "a backup was made";
      fs::remove_all(c.at);
      write_file(c.at, kept);
    }
  }
}

namespace {

// A data folder whose "backups" leads to a folder on another disk that it
// has claimed.
struct Claimed {
  support::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path shared = root / "other-disk" / "backups";
  fs::path data = root / "data";
  fs::path record = shared / admin::backups_owner_file;
  std::string id;
  Claimed() {
    fs::create_directories(shared);
    support::put_server_files(data);
    fs::create_directory_symlink(shared, data / "backups");
    const auto claim = admin::backups_folder(data, /*make=*/true, admin::system_tree_ops());
    EXPECT_TRUE(claim) << claim.error();
    id = common::read_file(data / admin::data_folder_id_file).value_or("");
    if (id.ends_with('\n')) id.pop_back();
  }
};

// Whether every job of `data` that touches `shared` is refused with `line`,
// the record and the backups folder left as they were.
void every_job_refused(const fs::path& data, const fs::path& shared, const std::string& line) {
  const fs::path record = shared / admin::backups_owner_file;
  const std::string kept = common::read_file(record).value_or("<none>");
  const auto before = names_in(shared);
  for (const bool make : {false, true}) {
    const auto job = admin::backups_folder(data, make, admin::system_tree_ops());
    ASSERT_FALSE(job) << (make ? "a writing job" : "a reading job") << " was given " << *job;
    EXPECT_EQ(job.error(), line);
  }
  const auto backup = admin::online_backup(data);
  ASSERT_FALSE(backup) << "made " << backup->id;
  EXPECT_EQ(backup.error(), line);
  EXPECT_EQ(common::read_file(record).value_or("<none>"), kept) << "the record was rewritten";
  EXPECT_EQ(names_in(shared), before) << "something was written there";
}

}  // namespace

// Away from the record's path the owner is the recorded folder itself, told
// by its disk, inode and birth together: a record that names any two of
// them as the folder's, the third another's (another disk's folder of the
// same inode, as the roots of two file systems are, or the disk by its
// device number where its file system gives an id of its own; another
// inode; a folder made later in the owner's freed inode, born later), names
// another folder. One with no birth (an older record, or one written where
// the file system kept none, a birth of 0 being none) or written by an older
// build, which named the disk by its device number alone, is not known to
// name it. All three are its own.
TEST(BackupsOwner, AwayFromItsPathTheOwnerIsToldByItsDiskInodeAndBirthTogether) {
  Claimed c;
  if (!support::keeps_birth_times(c.root)) GTEST_SKIP() << "the file system here keeps no birth times of folders";
  const std::string written = common::read_file(c.record).value();
  ASSERT_EQ(written, support::owner_record_of(c.id, c.data));
  const fs::path recorded = c.data;
  const fs::path renamed = c.root / "renamed";
  fs::rename(c.data, renamed);
  struct stat st {};
  ASSERT_EQ(::stat(renamed.c_str(), &st), 0);
  const auto dev = static_cast<unsigned long long>(st.st_dev);
  const auto ino = static_cast<unsigned long long>(st.st_ino);
  const std::string disk = support::disk_of(renamed);
  const std::string birth = support::birth_of(renamed);
  unsigned long long sec = 0, nsec = 0;
  ASSERT_EQ(std::sscanf(birth.c_str(), "%llu.%llu", &sec, &nsec), 2) << birth;
  // Another disk in the record's words: another id, or another device number.
  std::string other_disk = disk;
  if (disk.starts_with("fsid:")) other_disk.back() = other_disk.back() == '0' ? '1' : '0';
  else other_disk = fmt::format("dev:{}", dev + 1);
  const auto with = [&](const std::string& line) { return fmt::format("{}\n{}\n{}\n", c.id, line, recorded.string()); };
  using support::NotIt;
  struct Other {
    const char* what;
    std::string line;
    NotIt why;
  };
  std::vector<Other> others = {
      {"another disk", fmt::format("{} {} {}", other_disk, ino, birth),
       disk.starts_with("fsid:") ? NotIt::another_disk_id : NotIt::disk_by_device},
      {"another inode", fmt::format("{} {} {}", disk, ino + 1, birth), NotIt::another_folder},
      {"born a nanosecond later",
       fmt::format("{} {} {}.{:09}", disk, ino, nsec == 999999999 ? sec + 1 : sec, nsec == 999999999 ? 0 : nsec + 1),
       NotIt::another_folder},
      {"born a second later", fmt::format("{} {} {}.{:09}", disk, ino, sec + 1, nsec), NotIt::another_folder},
      {"no birth, its file system keeping none then", fmt::format("{} {} -", disk, ino), NotIt::record_keeps_none},
      {"a birth of 0, which is none", fmt::format("{} {} 0.000000000", disk, ino), NotIt::record_keeps_none},
      {"no birth, as an older record", fmt::format("{} {}", dev, ino), NotIt::older_record},
      {"the disk by its device number, as an older record", fmt::format("{} {} {}", dev, ino, birth),
       NotIt::older_disk},
      {"the disk by its device number and no birth, as an older record", fmt::format("{} {} -", dev, ino),
       NotIt::record_keeps_none},
  };
  if (disk.starts_with("fsid:"))
    others.push_back({"the disk by its device number where its file system gives an id",
                      fmt::format("dev:{} {} {}", dev, ino, birth), NotIt::record_by_device});
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    ASSERT_TRUE(common::write_atomic(c.record, with(other.line)));
    every_job_refused(renamed, c.shared,
                      support::copy_refusal(renamed, c.shared, recorded, support::Recorded::not_there, {}, other.why));
  }
  // Its own: as written now; without the device the disk was attached as
  // (as written before it was kept), or naming another one (the disk
  // attached again elsewhere), where no other attached disk carries its id.
  std::vector<std::pair<const char*, std::string>> own = {{"as written now", written}};
  if (disk.starts_with("fsid:")) {
    own.emplace_back("without the device", with(fmt::format("{} {} {}", disk, ino, birth)));
    own.emplace_back("on another device", with(fmt::format("{} dev:{} {} {}", disk, dev + 1, ino, birth)));
  }
  for (const auto& [what, record] : own) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(common::write_atomic(c.record, record));
    const auto read = admin::backups_folder(renamed, /*make=*/false, admin::system_tree_ops());
    // Off the recorded device the other mounts of its type are looked at:
    // one this user cannot reach (another's, on this machine) refuses it.
    if (!read && support::unlooked_mount(read.error())) {
      RecordProperty("unchecked", std::string(what) + ": a mount this user cannot reach (" +
                                      support::unlooked_mount(read.error())->string() + ") refused the owner");
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(common::read_file(c.record).value(), record) << "a reading job wrote";
    const auto backup = admin::online_backup(renamed);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(common::read_file(c.record).value(), support::owner_record_of(c.id, renamed));
  }
}

// A record whose second line is in no form a build wrote (nor a path, which
// is always recorded whole, from "/") is one this system does not read, as
// one whose first line is no id: every job of the owner at its own path is
// refused naming it, and it is left as it is; in a plain "backups" folder
// it is put right by the next backup. A birth of 0 is read as none, as a
// file system gives it: the owner at its path keeps its backups, and its
// next backup brings the record up to now.
TEST(BackupsOwner, ARecordWhoseSecondLineIsInNoFormWrittenIsNotRead) {
  Claimed c;
  const std::string written = common::read_file(c.record).value();
  ASSERT_EQ(written, support::owner_record_of(c.id, c.data));
  const auto first_end = written.find('\n');
  const auto second_end = written.find('\n', first_end + 1);
  const std::string second = written.substr(first_end + 1, second_end - first_end - 1);
  const auto last_space = second.rfind(' ');
  const std::string disk_ino = second.substr(0, last_space);   // "<disk> <ino>"
  const std::string dev_ino = disk_ino.substr(disk_ino.find(':') + 1);  // as an older build wrote it, where "dev:"
  const fs::path path = fs::canonical(c.data);
  const auto with = [&](const std::string& line) { return fmt::format("{}\n{}\n{}\n", c.id, line, path.string()); };
  const struct {
    const char* what;
    std::string record;
  } garbled[] = {
      {"a word", with("X")},
      {"a birth before 1970", with(disk_ino + " -1.000000000")},
      {"five digits after the dot", with(disk_ino + " 1700000000.12345")},
      {"eight digits after the dot", with(disk_ino + " 1700000000.12345678")},
      {"ten digits after the dot", with(disk_ino + " 1700000000.1234567890")},
      {"no dot", with(disk_ino + " 1700000000")},
      {"a fraction of a second after 0", with(disk_ino + " 0.000000001")},
      {"two spaces", with(disk_ino + "  1700000000.123456789")},
      {"a trailing word", with(second + " more")},
      {"a trailing space", with(second + " ")},
      {"a carriage return at the end", with(second + "\r")},
      {"a disk in neither form", with("uuid:" + second.substr(second.find(':') + 1))},
      {"an id of the disk too short", with("fsid:1234 " + second.substr(second.find(' ') + 1))},
      {"an older form with a word for its birth", with(dev_ino + " X")},
      {"a path not from /", fmt::format("{}\n{}\nrelative/data\n", c.id, second)},
      {"no path", fmt::format("{}\n{}\n", c.id, second)},
      {"a NUL byte after the path", fmt::format("{}\n{}\n{}", c.id, second, path.string() + '\0' + "/x\n")},
      {"a device that is no number", with("fsid:0123456789abcdef dev:x1 " + second.substr(second.rfind(' ', last_space - 1) + 1))},
      {"an empty device", with("fsid:0123456789abcdef dev: " + second.substr(second.rfind(' ', last_space - 1) + 1))},
      {"two devices", with("fsid:0123456789abcdef dev:1 dev:2 " + second.substr(second.rfind(' ', last_space - 1) + 1))},
      {"a device and no more", with("fsid:0123456789abcdef dev:1")},
      {"a device before the id", with("dev:1 fsid:0123456789abcdef " + second.substr(second.rfind(' ', last_space - 1) + 1))},
  };
  const std::string line = c.record.string() + " holds no data folder's id and path; it says which data folder the "
                                               "backups in " + c.shared.string() +
                           " are of: put back the file that was there, or move it away if they are this data folder's";
  for (const auto& g : garbled) {
    SCOPED_TRACE(g.what);
    ASSERT_TRUE(common::write_atomic(c.record, g.record));
    every_job_refused(c.data, c.shared, line);
  }
  // The same in a plain "backups" folder: its data folder's, put right.
  const fs::path plain = c.root / "plain";
  support::put_server_files(plain);
  ASSERT_TRUE(admin::online_backup(plain));
  const fs::path plain_record = plain / "backups" / admin::backups_owner_file;
  const std::string plain_id = common::read_file(plain / admin::data_folder_id_file).value().substr(0, 32);
  ASSERT_EQ(common::read_file(plain_record).value(), support::owner_record_of(plain_id, plain));
  ASSERT_TRUE(common::write_atomic(plain_record, fmt::format("{}\nX\n{}\n", plain_id, fs::canonical(plain).string())));
  ASSERT_TRUE(admin::online_backup(plain));
  EXPECT_EQ(common::read_file(plain_record).value(), support::owner_record_of(plain_id, plain));

  ASSERT_TRUE(common::write_atomic(c.record, with(disk_ino + " 0.000000000")));
  const auto read = admin::backups_folder(c.data, /*make=*/false, admin::system_tree_ops());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(common::read_file(c.record).value(), with(disk_ino + " 0.000000000")) << "a reading job wrote";
  const auto backup = admin::online_backup(c.data);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(common::read_file(c.record).value(), written);
}

// A data folder whose path holds a line break is recorded whole and read
// back whole (renamed, it keeps its backups), and each line that names a
// path shows the break as \n, so the line stays one.
TEST(BackupsOwner, APathWithALineBreakIsRecordedWholeAndShownOnOneLine) {
  support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path shared = root / "other-disk" / "backups";
  const fs::path data = root / "da\nta";
  const fs::path copy = root / "co\npy";
  fs::create_directories(shared);
  for (const fs::path& folder : {data, copy}) {
    fs::create_directories(folder);
    fs::create_directory_symlink(shared, folder / "backups");
  }
  ASSERT_TRUE(admin::backups_folder(data, /*make=*/true, admin::system_tree_ops()));
  const std::string id = common::read_file(data / admin::data_folder_id_file).value().substr(0, 32);
  EXPECT_EQ(common::read_file(shared / admin::backups_owner_file).value(), support::owner_record_of(id, data));
  fs::copy_file(data / admin::data_folder_id_file, copy / admin::data_folder_id_file);
  const auto one_line = [](std::string text) {
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
  };
  every_job_refused(copy, shared, one_line(support::copy_refusal(copy, shared, data, support::Recorded::there)));
  if (!support::keeps_birth_times(root)) return;  // renamed, it is told by its birth too
  const fs::path renamed = root / "re\nnamed";
  fs::rename(data, renamed);
  const auto moved = admin::backups_folder(renamed, /*make=*/true, admin::system_tree_ops());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(common::read_file(shared / admin::backups_owner_file).value(), support::owner_record_of(id, renamed));
  every_job_refused(copy, shared, one_line(support::copy_refusal(copy, shared, renamed, support::Recorded::there)));
}

// A folder and its copy (the record moved away, so neither owns the folder
// yet) claiming at once: the copy's record is staged, and before it takes
// its name the original's claim is made whole. The copy then finds the
// original's record, with its own id, and is refused by the owner rule as
// any copy is; it makes nothing, and the original keeps the folder.
TEST(BackupsOwner, AClaimLostToACopysClaimOfTheSameIdIsToldByTheOwnerRule) {
  for (const bool copy_loses : {true, false}) {
    SCOPED_TRACE(copy_loses ? "the copy loses" : "the original loses");
    Claimed c;
    const fs::path copy = c.root / "copy";
    fs::create_directories(copy);
    fs::copy_file(c.data / admin::data_folder_id_file, copy / admin::data_folder_id_file);
    fs::create_directory_symlink(c.shared, copy / "backups");
    ASSERT_TRUE(fs::remove(c.record));
    const fs::path& winner = copy_loses ? c.data : copy;
    const fs::path& loser = copy_loses ? copy : c.data;
    bool raced = false;
    std::expected<fs::path, std::string> won;
    std::expected<fs::path, std::string> lost;
    {
      const NewFileWay way(common::NewFileWay::staged_link, [&](const fs::path& staged) {
        if (raced || !staged.filename().native().starts_with("." + std::string(admin::backups_owner_file))) return;
        raced = true;
        won = admin::backups_folder(winner, /*make=*/true, admin::system_tree_ops());
      });
      lost = admin::backups_folder(loser, /*make=*/true, admin::system_tree_ops());
    }
    ASSERT_TRUE(raced) << "the loser's claim staged no record";
    ASSERT_TRUE(won) << won.error();
    ASSERT_FALSE(lost) << "both claims were given the folder";
    EXPECT_EQ(lost.error(), support::copy_refusal(loser, c.shared, winner, support::Recorded::there));
    EXPECT_EQ(common::read_file(c.record).value(), support::owner_record_of(c.id, winner));
    EXPECT_EQ(names_in(c.shared), std::set<std::string>{}) << "the loser left its staged record";
    EXPECT_TRUE(admin::backups_folder(winner, /*make=*/false, admin::system_tree_ops()));
    every_job_refused(loser, c.shared, lost.error());
  }
}

namespace {

// A store in write-ahead mode as a stopped server leaves it at `path`: with
// its log and the log's index, which the first program to open and close it
// again removes. Its files are put in place in the order asked, so that a
// listing in the order of making finds the store before its logs or after.
void left_with_logs(const fs::path& path, const fs::path& scratch, bool store_first) {
  fs::create_directories(path.parent_path());
  fs::create_directories(scratch);
  const fs::path made = scratch / path.filename();
  auto db = open_db(made);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);").has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('marker')").has_value());
  std::vector<std::string> suffixes = {"", "-wal", "-shm"};
  if (!store_first) std::reverse(suffixes.begin(), suffixes.end());
  for (const std::string& suffix : suffixes) fs::copy_file(made.string() + suffix, path.string() + suffix);
}

}  // namespace

// A store's log that goes while the walk passes is no loss: the library
// removes a store's logs as its last connection closes (the backup's own copy
// of that store among them), and a rollback journal comes and goes with every
// write. Only what a whole copy would lack fails the backup.
TEST_F(Backup, AStoresLogThatGoesAsTheWalkPassesIsNoLoss) {
  // Members' read markers as a restart leaves them, named apart so that a
  // listing by the names' hash finds some store before its logs.
  std::vector<fs::path> markers;
  for (int i = 0; i < 24; ++i) {
    markers.push_back(data_ / "reads" / fmt::format("usr_{}", i) / fmt::format("marks{}.db", i));
    left_with_logs(markers.back(), tmp_ / "made" / std::to_string(i), i % 2 == 0);
  }
  const auto made = admin::online_backup(data_);
  ASSERT_TRUE(made) << made.error();
  for (const fs::path& marker : markers) {
    SCOPED_TRACE(marker.string());
    // The logs went as the copy closed the store: the case in point.
    EXPECT_FALSE(fs::exists(marker.string() + "-wal"));
    const fs::path copy = data_ / "backups" / made->id / marker.lexically_relative(data_);
    EXPECT_EQ(scalar(copy, "SELECT count(*) FROM t"), "3");
  }

  // Beside a writer of a store kept with a rollback journal.
  make_db(data_ / "knowledge.db", 1, false);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    auto db = open_db(data_ / "knowledge.db");
    while (!stop) {
      if (!db.exec("INSERT INTO t VALUES ('note')")) break;
      ++writes;
    }
  });
  int failed = 0;
  std::string first_failure;
  for (int round = 0; round < 30; ++round) {
    const auto again = admin::online_backup(data_);
    if (!again && failed++ == 0) first_failure = again.error();
    if (again) fs::remove_all(data_ / "backups" / again->id);
  }
  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 0) << "the writer never wrote";
  EXPECT_EQ(failed, 0) << first_failure;
}

// What the walk finds gone as it passes is left out only where a backup
// without it is whole: a store's log, or a file that is no store and none of
// the server's. A store below the top and each of the server's own files met
// gone (a look answered "nothing there"), and any entry whose look the system
// refuses, fail the backup naming it, or are in the backup made: each look
// the backup takes at one answered so in turn.
TEST_F(Backup, WhatTheWalkMeetsGoneOrCannotLookAtIsLeftOutOnlyWhereTheBackupLacksNothing) {
  const struct {
    const char* label;
    fs::path rel;
    int err;
    bool may_go;  // a backup without it is whole
  } rows[] = {
      {"a member's store below the top, gone", "reads/usr_1/marks.db", ENOENT, false},
      {"the server's look, gone", "server.json", ENOENT, false},
      {"the audit log, gone", "admin-audit.jsonl", ENOENT, false},
      {"the voice room ledger, gone", "voice-rooms.json", ENOENT, false},
      {"the identity key, gone", "identity.key", ENOENT, false},
      {"a store's log, gone", "store/tactical.db-wal", ENOENT, true},
      {"a file of no store and none of the server's, gone", "notes/today.txt", ENOENT, true},
      {"a file of no store and none of the server's, its look refused", "notes/today.txt", EACCES, false},
      {"a member's store below the top, its look refused", "reads/usr_1/marks.db", EACCES, false},
  };
  const auto folder = [&](const support::TempDir& round) {
    const fs::path data = fs::canonical(round.path()) / "data";
    fs::copy(data_, data, fs::copy_options::recursive);
    fs::create_directories(data / "reads" / "usr_1");
    make_db(data / "reads" / "usr_1" / "marks.db", 2, false);
    write_file(data / "voice-rooms.json", "{\"rooms\":[]}", 0600);
    fs::create_directories(data / "notes");
    write_file(data / "notes" / "today.txt", "a note");
    return data;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto run = [&](const fs::path& data, int n) {
      return support::with_look_refused({data / row.rel, n, row.err}, [&] {
        const auto made = admin::online_backup(data);
        return made ? "done\n" + made->id : "failed\n" + made.error();
      });
    };
    int looks = 0;
    {
      support::TempDir round;
      const auto counted = run(folder(round), 0);
      if (counted.unavailable) GTEST_SKIP() << "no look can be refused here: " << *counted.unavailable;
      ASSERT_TRUE(counted.said.starts_with("done\n")) << counted.said;
      looks = counted.looks;
    }
    ASSERT_GT(looks, 0) << "the backup never looks there";
    for (int n = 1; n <= looks; ++n) {
      SCOPED_TRACE(fmt::format("look {} of {} answered", n, looks));
      support::TempDir round;
      const fs::path data = folder(round);
      const auto looked = run(data, n);
      ASSERT_FALSE(looked.unavailable) << *looked.unavailable;
      const std::string text = looked.said.substr(looked.said.find('\n') + 1);
      if (looked.said.starts_with("failed\n")) {
        EXPECT_FALSE(row.may_go) << "a backup without it is whole: " << text;
        EXPECT_NE(text.find((data / row.rel).string()), std::string::npos) << text;
        EXPECT_TRUE(nothing_but_the_record(data / "backups")) << text;
        continue;
      }
      if (row.may_go) continue;
      const fs::path copy = data / "backups" / text / row.rel;
      if (!fs::is_regular_file(copy)) {
        ADD_FAILURE() << "listed whole without " << row.rel;
        continue;
      }
      if (row.rel.extension() == ".db") EXPECT_EQ(scalar(copy, "SELECT count(*) FROM t"), "2");
      else EXPECT_EQ(common::read_file(copy).value_or("<none>"), common::read_file(data / row.rel).value_or(""));
    }
  }
}

// Each store's copy is checked as its restore will check it, wherever the
// store lies in the folder: a sound database in a store's place that is no
// copy of that store fails the online backup naming the data folder's
// file, and nothing is listed.
TEST_F(Backup, AStoreWhoseCopyIsNoneOfItsKindFailsTheBackupWhereverItLies) {
  for (const fs::path& rel : {fs::path("tactical.db"), fs::path("reads") / "usr_1" / "tactical.db"}) {
    SCOPED_TRACE(rel.string());
    support::TempDir round;
    const fs::path data = round / "data";
    fs::copy(data_, data, fs::copy_options::recursive);
    fs::create_directories((data / rel).parent_path());
    fs::remove(data / rel);
    ASSERT_TRUE(open_db(data / rel).exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('row')").has_value());
    const auto made = admin::online_backup(data);
    ASSERT_FALSE(made) << "made " << made->id;
    EXPECT_EQ(made.error(), (data / rel).string() + ": not a copy of tactical.db: no migration record");
    EXPECT_TRUE(nothing_but_the_record(data / "backups"));
  }
}
