// The command line's backup, watched through its work folder's file calls:
// what it lists is on disk first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "cli.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "platform/file_lock.hpp"
#include "support/held_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/traced_tree_ops.hpp"
#include "support/whole_backup.hpp"

namespace backup_command_test {

namespace fs = std::filesystem;

class BackupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    for (const char* name : {"auth.db", "messaging.db"}) {
      support::make_store(data_ / name);
      auto db = common::sqlite::Connection::open(data_ / name);
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"));
    }
  }

  // The backup of second 1700000000 through `ops`, its exit code, standard
  // output and standard error.
  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run backup(admin::TreeOps& ops) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = server::backup_command(data_, 1700000000, ops);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, std::move(out), ::testing::internal::GetCapturedStderr()};
  }

  // A refused backup makes no backups folder either.
  std::set<std::string> backups_listed() const {
    std::set<std::string> out;
    if (!fs::exists(fs::symlink_status(data_ / "backups"))) return out;
    // The record of whose backups they are is no backup and no leftover.
    for (const auto& e : fs::directory_iterator(data_ / "backups"))
      if (e.path().filename() != admin::backups_owner_file) out.insert(e.path().filename().string());
    return out;
  }

  support::TempDir tmp_{"qv-cli-backup"};
  const fs::path data_ = tmp_ / "data";
};

// The stores are copied into the work folder, the folder flushed, and only
// then renamed to the backup's name: nothing is written to it after the
// flush.
TEST_F(BackupCommand, TheCopiesAreFlushedBeforeTheyAreListed) {
  support::TracedTreeOps ops;
  const Run r = backup(ops);
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path folder = data_ / "backups" / "1700000000";
  EXPECT_EQ(r.out, "backup written to " + folder.string() + "\n");
  const std::size_t published =
      ops.find("rename_noreplace", [&](const support::TreeCall& c) { return c.to == folder; });
  ASSERT_LT(published, ops.calls.size()) << "not published through the caller's calls";
  const fs::path work = ops.calls[published].path;
  const std::size_t flushed = ops.find("flush", [&](const support::TreeCall& c) { return c.path == work; });
  ASSERT_LT(flushed, published) << "listed before it was on disk";
  const auto listed = support::tree_of(folder);
  EXPECT_EQ(ops.calls[flushed].flushed, listed) << "written to after its flush";
  EXPECT_TRUE(listed.contains("auth.db") && listed.contains("messaging.db"));
}

TEST_F(BackupCommand, AFailedFlushListsNothingAndLeavesNoWorkFolder) {
  support::TracedTreeOps ops;
  ops.fail_flush = true;
  const Run r = backup(ops);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "backup failed: the copies could not be flushed to disk (Input/output error); nothing was published\n");
  EXPECT_LT(ops.find("flush", [](const support::TreeCall&) { return true; }), ops.calls.size());
  EXPECT_EQ(backups_listed(), std::set<std::string>{});
}

// A copy that cannot be made in the work folder (here a folder already in
// its place there, as a full or failing disk would refuse the file) names
// the store it is of, and the copy with the system's reason, so that the
// sound store is not taken for the one that failed; the work folder is gone
// with the failed backup. The first store and the last, as each is opened
// anew.
TEST_F(BackupCommand, ACopyThatCannotBeMadeNamesTheStoreNotTheWorkCopy) {
  for (const std::string_view store : admin::core_stores) {
    SCOPED_TRACE(store);
    struct CopyBarred : support::TracedTreeOps {
      std::string_view store;
      fs::path work;
      std::expected<bool, std::string> make_folder(const fs::path& path) override {
        auto made = TracedTreeOps::make_folder(path);
        if (made && *made && path.filename().native().find(admin::cli_work_stem) != std::string::npos) {
          work = path;
          fs::create_directory(path / store);
        }
        return made;
      }
    } ops;
    ops.store = store;
    const Run r = backup(ops);
    ASSERT_FALSE(ops.work.empty()) << "no work folder made through the caller's calls";
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("backup {} failed: {} could not be copied: {}: {}; nothing was backed up\n", store,
                                 (data_ / store).string(), (ops.work / store).string(), std::strerror(EISDIR)));
    EXPECT_FALSE(fs::exists(ops.work));
    EXPECT_EQ(backups_listed(), std::set<std::string>{});
  }
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Beside a server (this process, holding the folder's lock under its word)
// the stores are copied without the lock, and published only if that same
// holding holds the folder once they are copied: not the same process
// holding it again under a new token, nor a program that writes nothing
// holding it under the line a killed server left.
TEST_F(BackupCommand, BesideAServerOnlyTheSameHoldingPublishes) {
  const fs::path lock_path = data_ / admin::data_lock_file;
  std::optional<platform::FileLock> server;
  std::unique_ptr<support::LockHeldByChild> other;
  const struct {
    const char* label;
    std::function<void()> meanwhile;  // once the first store is copied
    bool published;
  } cases[] = {
      {"the server holds the folder throughout", [] {}, true},
      {"the server lets go and takes the folder again under the same id",
       [&] {
         server.reset();
         server = platform::lock_file_naming_holder(lock_path, admin::holder_server).value();
       },
       false},
      {"the server is killed and a program that writes nothing takes the folder",
       [&] {
         const std::string left = contents(lock_path);
         server.reset();
         std::ofstream(lock_path, std::ios::binary) << left;
         other = std::make_unique<support::LockHeldByChild>(lock_path);
         ASSERT_TRUE(other->holding());
       },
       false},
      {"the server lets go", [&] { server.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data_ / "backups");
    server = platform::lock_file_naming_holder(lock_path, admin::holder_server).value();
    bool done = false;
    common::set_read_hook([&](std::string_view read) {
      if (read != "backup" || done) return;
      done = true;
      c.meanwhile();
    });
    support::TracedTreeOps ops;
    const Run r = backup(ops);
    common::set_read_hook(nullptr);
    EXPECT_TRUE(done) << "no store was copied";
    if (c.published) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(backups_listed(), std::set<std::string>{"1700000000"});
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("backup refused: the server (pid {}) that served {} when the backup began no longer "
                                   "does, so its stores may be of two states; nothing was published. Back up again.\n",
                                   ::getpid(), data_.string()));
      EXPECT_EQ(backups_listed(), std::set<std::string>{});
    }
    other.reset();
    server.reset();
  }
}

// Before it copies anything, the backup reads who holds the folder from the
// system: a program that writes nothing, beside the line a killed server
// left, is no server; one whose line is its id alone, as a server of an
// older build writes it, may be one, and the words say what to do.
TEST_F(BackupCommand, ALineAKilledServerLeftIsNoServer) {
  const fs::path lock_path = data_ / admin::data_lock_file;
  const struct {
    const char* label;
    std::string left;                 // what the file holds before
    std::optional<std::string> line;  // what the holder writes
    const char* words;                // the refusal, after the folder's name and the holder's id
  } cases[] = {
      {"a line a killed server left", std::to_string(support::gone_pid()) + " server 0123456789abcdef\n",
       std::nullopt, "; nothing was backed up. Back up again once that has ended.\n"},
      {"a line of its id alone", "", "{pid}\n",
       ", perhaps a server of an older build; nothing was backed up. If it is a server, restart it with this build "
       "and back up again: a backup runs beside a server of this build.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(data_);
    std::ofstream(lock_path, std::ios::binary) << c.left;
    support::LockHeldByChild holder(lock_path, c.line);
    ASSERT_TRUE(holder.holding());
    support::TracedTreeOps ops;
    const Run r = backup(ops);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("backup refused: data folder {} is in use by another program (pid {}){}",
                                 data_.string(), holder.pid(), c.words));
    EXPECT_EQ(backups_listed(), std::set<std::string>{});
  }
}

}  // namespace backup_command_test
