// The command line's backup, watched through its work folder's file calls:
// what it lists is on disk first.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "admin/backup.hpp"
#include "cli.hpp"
#include "common/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/traced_tree_ops.hpp"

namespace backup_command_test {

namespace fs = std::filesystem;

class BackupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    for (const char* name : {"auth.db", "messaging.db"}) {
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

  std::set<std::string> backups_listed() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data_ / "backups")) out.insert(e.path().filename().string());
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

}  // namespace backup_command_test
