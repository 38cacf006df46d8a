// A job run as root never leaves root's files in a data folder, or a
// backups folder, that another user owns: it is refused before it writes
// anything, naming the user to run it as. And a record that the job's user
// may not read is named as such, never as a file to put back.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "admin/data_folder.hpp"
#include "host_core/backups.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace root_jobs_e2e {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// Each entry below `root` with its owner and its modification time.
std::map<std::string, std::string> owners_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = fmt::format("{}:{}.{}", st.st_uid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return out;
}

void chown_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// A stopped server's folder and its backups kept elsewhere (linked), both
// given to another user, as a service user's are.
struct Theirs {
  support::TempDir dir{"qv-root-jobs"};
  fs::path data = dir / "theirs" / "data";
  // Outside the tree a run as the other user is given, so that what a test
  // leaves to root there stays root's.
  fs::path kept = dir / "kept";
  Theirs() {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    support::TestServer server;
    server.stop();
    fs::create_directories(data.parent_path());
    fs::copy(server.dir() / "data", data, fs::copy_options::recursive);
    fs::remove(data / admin::data_lock_file);
    fs::remove_all(data / "backups");
    fs::create_directories(kept);
    fs::create_directory_symlink(kept, data / "backups");
    chown_tree(dir / "theirs", kOther);
    chown_tree(kept, kOther);
  }
};

TEST(RootJobs, AJobRunAsRootInAnotherUsersFolderIsRefusedWritingNothingAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  Theirs t;
  const std::string user = [] {
    const auto said = support::run(support::ProcessOptions{.binary = "/usr/bin/id", .args = {"-nu", "65534"}});
    std::string name = said.out;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return said.code == 0 && !name.empty() ? name : std::string("uid 65534");
  }();
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
  } jobs[] = {
      {{"backup"}, ""},
      {{"restore", (t.dir / "nowhere").string()}, ""},
      {{"import", (t.dir / "nothing.json").string()}, ""},
      {{"provider-secret", "set", "uex"}, "token-of-the-owner\n"},
      {{"provider-secret", "clear", "uex"}, ""},
  };
  const auto before = owners_under(t.dir / "theirs");
  const auto kept_before = owners_under(t.kept);
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.args[0]);
    const auto run = support::run_server_command(t.data, job.args, job.stdin_text);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fmt::format("{0} refused: {1} belongs to {2}, and what this job wrote there as root would be "
                                   "root's, which {2}'s own jobs could not change; run it as that user: sudo -u {3} "
                                   "quorvane-server {0}; nothing was done\n",
                                   job.args[0], t.data.string(), user, user == "uid 65534" ? "#65534" : user));
    EXPECT_TRUE(owners_under(t.dir / "theirs") == before) << "something was written";
    EXPECT_TRUE(owners_under(t.kept) == kept_before) << "something was written where the backups are";
  }
  // Its own user's backup goes ahead, and every file is still that user's.
  const auto own = support::run_as_ordinary_user(t.dir / "theirs", support::server_command(t.data, {"backup"}));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->code, 0) << own->err;
  for (const fs::path& tree : {t.dir / "theirs", t.kept})
    for (const auto& [path, owner] : owners_under(tree)) EXPECT_TRUE(owner.starts_with("65534:")) << path << " is " << owner;
}

// The server's start and the desktop host's backup, restore and finishing,
// run as root on the same folder, are refused alike, writing nothing.
TEST(RootJobs, TheServerAndTheHostRunAsRootInAnotherUsersFolderAreRefusedAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root in another user's folder";
  Theirs t;
  const auto made = support::run_as_ordinary_user(t.dir / "theirs", support::server_command(t.data, {"backup"}));
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->code, 0) << made->err;
  // Under the name the host lists it by.
  const fs::path written = made->out.substr(std::string("backup written to ").size(), made->out.size() - 19);
  fs::rename(written, t.kept / "host-backup-1");
  const auto before = owners_under(t.dir / "theirs");
  const auto kept_before = owners_under(t.kept);
  const std::string theirs = fmt::format("{} belongs to ", t.data.string());

  const auto start = support::run(support::server_command(t.data, {}));
  EXPECT_EQ(start.code, 1);
  EXPECT_TRUE(start.err.starts_with("quorvane-server: FATAL: " + theirs)) << start.err;
  EXPECT_NE(start.err.find(", and what the server wrote there as root would be root's"), std::string::npos)
      << start.err;
  EXPECT_NE(start.err.find("refusing to start; run it as that user: sudo -u "), std::string::npos) << start.err;

  const auto backup = host_core::backup_now(t.data, false);
  ASSERT_FALSE(backup) << "made " << backup->id;
  EXPECT_TRUE(backup.error().starts_with("Backup not made: " + theirs)) << backup.error();
  const auto restore = host_core::restore_backup(t.data, "host-backup-1", false);
  ASSERT_FALSE(restore);
  EXPECT_TRUE(restore.error().starts_with("Restore not started: " + theirs)) << restore.error();
  EXPECT_TRUE(restore.error().ends_with(fmt::format("; run the desktop host as that user. Nothing in {} was changed.",
                                                    t.data.string())))
      << restore.error();
  const auto finish = host_core::finish_unfinished_restore(t.data);
  ASSERT_FALSE(finish);
  EXPECT_TRUE(finish.error().starts_with("Server not started: " + theirs)) << finish.error();

  EXPECT_TRUE(owners_under(t.dir / "theirs") == before) << "something was written";
  EXPECT_TRUE(owners_under(t.kept) == kept_before) << "something was written where the backups are";
}

// A data folder of root's whose backups are kept in another user's folder
// is refused too: the record and the backups would be root's there.
TEST(RootJobs, ABackupsFolderOfAnotherUsersIsRefusedToARootJobAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  Theirs t;
  chown_tree(t.data, 0);
  ASSERT_EQ(::lchown(t.data.parent_path().c_str(), 0, 0), 0);
  const auto before = owners_under(t.kept);
  const auto run = support::run_server_command(t.data, {"backup"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find(fmt::format("backup refused: {}, which {} leads to, belongs to ", t.kept.string(),
                                     (t.data / "backups").string())),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(owners_under(t.kept) == before);
}

// The record of whose backups a folder holds, left to root by a job of
// another build: the service user's job says whose it is and that this user
// may not read it, not that it should be put back.
TEST(RootJobs, ARecordTheJobsUserMayNotReadIsNamedAsSuchAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave a record to root in another user's folder";
  Theirs t;
  const auto first = support::run_as_ordinary_user(t.dir / "theirs", support::server_command(t.data, {"backup"}));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->code, 0) << first->err;
  const fs::path record = t.kept / admin::backups_owner_file;
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  const auto next = support::run_as_ordinary_user(t.dir / "theirs", support::server_command(t.data, {"backup"}));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->code, 1);
  EXPECT_NE(next->err.find(fmt::format("{} belongs to root, and this job's user (", record.string())),
            std::string::npos)
      << next->err;
  EXPECT_NE(next->err.find(") may not read it; it says which data folder the backups in " + t.kept.string() +
                           " are of: give it to this job's user (sudo chown "),
            std::string::npos)
      << next->err;
  EXPECT_EQ(next->err.find("put back the file that was there"), std::string::npos) << next->err;
}

}  // namespace root_jobs_e2e
