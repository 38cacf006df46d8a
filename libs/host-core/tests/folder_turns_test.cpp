// One operation at a time on a data folder, across processes: the command
// line's backup copies beside a server only and is refused, naming the
// holder, beside a restore, an import, a finishing or another backup;
// pruning never takes a backup that a restore of any process copies from;
// and a look at who holds the folder takes nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "admin/data_folder.hpp"
#include "admin/whole_backup.hpp"
#include "admin/restore_mark.hpp"
#include "common/sqlite.hpp"
#include "held_gate.hpp"
#include "host_core/backups.hpp"
#include "platform/file_lock.hpp"
#include "support/held_lock.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace host_core::folder_turns {
namespace {

namespace fs = std::filesystem;

// The record of whose backups a folder holds is no backup and no leftover.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != admin::backups_owner_file) out.insert(it->path().filename().string());
  return out;
}

// The accounts a store holds, read from a copy of it and its log.
std::vector<std::string> usernames(const fs::path& auth) {
  support::TempDir scratch("qv-turns-read");
  const fs::path copy = scratch / "auth.db";
  if (!fs::exists(auth)) return {"<missing>"};
  fs::copy_file(auth, copy);
  for (const char* log : {"-wal", "-journal"})
    if (fs::exists(auth.string() + log)) fs::copy_file(auth.string() + log, copy.string() + log);
  std::vector<std::string> out;
  auto db = common::sqlite::Connection::open(copy);
  if (!db) return {"<unreadable>"};
  auto st = db->prepare("SELECT username FROM accounts ORDER BY username");
  while (st) {
    auto row = st->step();
    if (!row || *row != common::sqlite::Step::row) break;
    out.push_back(st->column_text(0));
  }
  db->close();
  return out;
}

// A stopped server's data folder ({"early", "late"}) with two of the host's
// backups: the older holds the account "early" alone, the newer both.
struct Folder {
  support::TempDir dir{"qv-turns"};
  fs::path data = dir / "data";
  std::string older;
  std::string newer;
};

// The core stores of a stopped server that registered `names`.
void stores_of(const std::vector<std::string>& names, const fs::path& into) {
  support::TestServer server;
  for (const auto& name : names) server.register_member(name);
  server.stop();
  fs::create_directories(into);
  for (const auto& entry : fs::directory_iterator(server.dir() / "data"))
    if (entry.is_regular_file() && !admin::left_alone_at_top(entry.path().filename().native()))
      fs::copy_file(entry.path(), into / entry.path().filename(), fs::copy_options::overwrite_existing);
}

const Folder& folder() {
  static const std::unique_ptr<Folder> made = [] {
    auto f = std::make_unique<Folder>();
    stores_of({"early"}, f->data);
    const auto older = backup_now(f->data, false);
    EXPECT_TRUE(older) << older.error();
    for (const auto& entry : fs::directory_iterator(f->data))
      if (entry.is_regular_file() && !admin::left_alone_at_top(entry.path().filename().native()))
        fs::remove(entry.path());
    stores_of({"early", "late"}, f->data);
    // Backups of one millisecond take the next one: the newer is newer.
    const auto newer = backup_now(f->data, false);
    EXPECT_TRUE(newer) << newer.error();
    if (older && newer) {
      f->older = older->id;
      f->newer = newer->id;
      EXPECT_EQ(usernames(f->data / "backups" / f->older / "auth.db"), std::vector<std::string>{"early"});
      EXPECT_EQ(usernames(f->data / "auth.db"), (std::vector<std::string>{"early", "late"}));
    }
    return f;
  }();
  return *made;
}

// A copy of the fixture to change.
struct Scratch {
  support::TempDir dir{"qv-turns-case"};
  fs::path data = dir / "data";
  fs::path backups = data / "backups";
  std::string older = folder().older;
  std::string newer = folder().newer;
  Scratch() { fs::copy(folder().data, data, fs::copy_options::recursive); }
};

// The file calls of a host operation, held at the first call that `at`
// picks until released.
class HeldAt : public FileOps {
 public:
  using Pick = std::function<bool(std::string_view kind, const fs::path& path)>;
  // `hold` (when given) is what holding is, in place of waiting for release().
  explicit HeldAt(Pick at, std::function<void()> hold = {}) : at_(std::move(at)), hold_(std::move(hold)) {}

  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    enter("copy", to);
    return FileOps::copy_file(from, to);
  }
  std::expected<bool, std::string> make_folder(const fs::path& path) override {
    enter("make_folder", path);
    return FileOps::make_folder(path);
  }
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    enter("rename_noreplace", to);
    return FileOps::rename_noreplace(from, to);
  }
  std::expected<void, std::string> remove_tree(const fs::path& path) override {
    enter("remove_tree", path);
    return FileOps::remove_tree(path);
  }
  std::expected<void, std::string> flush(const fs::path& path) override {
    enter("flush", path);
    return FileOps::flush(path);
  }
  std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) override {
    enter("write_file", path);
    return FileOps::write_file(path, text);
  }

  // Whether the operation got there (within a minute).
  bool held() { return gate_.held(); }
  void release() { gate_.release(); }

 private:
  void enter(std::string_view kind, const fs::path& path) {
    {
      const std::lock_guard lock(mu_);
      if (picked_ || !at_(kind, path)) return;
      picked_ = true;
    }
    if (hold_)
      hold_();
    else
      gate_.hold();
  }

  Pick at_;
  std::function<void()> hold_;
  std::mutex mu_;
  bool picked_ = false;
  test_gate::HeldGate gate_;
};

bool starts(const fs::path& path, const fs::path& folder) {
  return path.native().starts_with(folder.native() + "/");
}

// A host operation on `data` running on a thread of its own, held at a step.
struct HostStep {
  const char* label;
  std::string_view holder;  // the word the lock file names it with
  // Picks the step, given the data folder.
  std::function<bool(std::string_view, const fs::path&, const fs::path& data)> at;
};

const HostStep kRestoreSteps[] = {
    {"the host's restore, copying its safety copy (before its mark)", admin::holder_host_restore,
     [](std::string_view kind, const fs::path& path, const fs::path& data) {
       return kind == "copy" && starts(path, data / "backups");
     }},
    {"the host's restore, writing its mark", admin::holder_host_restore,
     [](std::string_view kind, const fs::path& path, const fs::path& data) {
       return kind == "write_file" && path.parent_path() == data;
     }},
    {"the host's restore, copying the backup in", admin::holder_host_restore,
     [](std::string_view kind, const fs::path& path, const fs::path& data) {
       return kind == "copy" && starts(path, data) && !starts(path, data / "backups");
     }},
};

// The command line's backup of `data`, run to its end.
support::RunResult cli_backup(const fs::path& data) { return support::run_server_command(data, {"backup"}); }

std::string refused_backup(const fs::path& data, std::string_view holder, pid_t pid) {
  return fmt::format("backup refused: data folder {} is in use by {} (pid {}); nothing was backed up. Back up again "
                     "once that has ended.\n",
                     data.string(), admin::holder_words(holder), pid);
}

// Beside a host restore held at each of its steps: the command line's backup
// is refused naming it and publishes nothing; pruning leaves the backup it
// copies from; a look at the folder names it. The restore then ends whole.
TEST(FolderTurns, BesideAHostRestoreABackupIsRefusedAndPruningLeavesItsBackup) {
  for (const HostStep& step : kRestoreSteps) {
    SCOPED_TRACE(step.label);
    Scratch f;
    HeldAt ops([&](std::string_view kind, const fs::path& path) { return step.at(kind, path, f.data); });
    std::expected<std::string, std::string> restored = std::unexpected(std::string("not ended"));
    std::thread restore([&] { restored = restore_backup(f.data, f.older, false, ops); });
    if (!ops.held()) {
      ops.release();
      restore.join();
      FAIL() << "the restore never got there: " << (restored ? *restored : restored.error());
    }
    const auto listed = names_in(f.backups);
    const auto backup = cli_backup(f.data);
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.out, "");
    EXPECT_EQ(backup.err, refused_backup(f.data, step.holder, ::getpid()));
    EXPECT_EQ(names_in(f.backups), listed) << "the refused backup changed the backups folder";
    EXPECT_EQ(data_folder_busy(f.data), std::optional<std::string>("this host is restoring a backup into it"));
    {
      support::ProcessOptions start;
      start.binary = qv_server_bin();
      start.env = {{"QUORVANE_DATA", f.data.string()},
                   {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())},
                   {"QUORVANE_ADMIN_PORT", std::to_string(support::free_port())}};
      support::Process server(std::move(start));
      EXPECT_EQ(server.wait_exit(), 1);
      EXPECT_EQ(server.err(), fmt::format("quorvane-server: FATAL: data folder {} is in use by the desktop host's "
                                          "restore (pid {}) \xE2\x80\x94 refusing to start\n",
                                          f.data.string(), ::getpid()));
    }
    // Keeping only the newest would take the older, which is being restored.
    EXPECT_EQ(prune_backups(f.data, 1), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(f.backups / f.older));
    ops.release();
    restore.join();
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(usernames(f.data / "auth.db"), std::vector<std::string>{"early"});
    EXPECT_TRUE(verify_copy(f.data, f.backups / f.older));
    // Once it has ended the older goes.
    EXPECT_EQ(prune_backups(f.data, 1), std::vector<std::string>{f.older});
  }
}

// One folder named in other ways (a slash after it, a link higher up its
// path, a link to it) is the folder this host restores into: a look at it,
// and a backup of it, name this host's restore, whichever way each names it.
TEST(FolderTurns, BesideAHostRestoreTheFolderNamedAnotherWayIsTheOneItRestores) {
  Scratch f;
  fs::create_symlink(f.dir.path(), f.dir / "via");
  fs::create_symlink(f.data, f.dir / "linked");
  const fs::path names[] = {f.data, f.data.string() + "/", f.dir / "via" / "data", (f.dir / "via" / "data").string() + "/",
                            f.dir / "linked"};
  for (const fs::path& restored_as : {fs::path(f.dir / "via" / "data"), fs::path(f.data.string() + "/")}) {
    SCOPED_TRACE("restored as " + restored_as.string());
    HeldAt ops([&](std::string_view kind, const fs::path& path) {
      std::error_code ec;
      return kind == "write_file" && fs::equivalent(path.parent_path(), f.data, ec);
    });
    std::expected<std::string, std::string> restored = std::unexpected(std::string("not ended"));
    std::thread restore([&] { restored = restore_backup(restored_as, f.older, false, ops); });
    if (!ops.held()) {
      ops.release();
      restore.join();
      FAIL() << "the restore never got to its mark: " << (restored ? *restored : restored.error());
    }
    for (const fs::path& name : names) {
      SCOPED_TRACE("looked at as " + name.string());
      EXPECT_EQ(data_folder_busy(name), std::optional<std::string>("this host is restoring a backup into it"));
      const auto backup = backup_now(name, false);
      ASSERT_FALSE(backup);
      EXPECT_NE(backup.error().find("(this host is restoring a backup into it)"), std::string::npos) << backup.error();
    }
    ops.release();
    restore.join();
    EXPECT_TRUE(restored) << restored.error();
  }
}

// A restore of the older backup killed as it copies the backup in: the
// folder is left marked, for the finishing.
void killed_in_its_copy_in(const Scratch& f) {
  const pid_t child = ::fork();
  if (child == 0) {
    HeldAt ops([&](std::string_view kind, const fs::path& path) { return kind == "copy" && starts(path, f.data) && !starts(path, f.backups); },
               [] { ::_exit(9); });
    (void)restore_backup(f.data, f.older, false, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the restore was not cut short";
  const auto mark = admin::read_restore_mark(f.data);
  ASSERT_TRUE(mark && *mark) << "no mark was left";
}

// Beside the host's finishing held in its copy-in, and beside its offline
// backup held in its copies: the command line's backup is refused naming
// it, publishing nothing; each then ends whole.
TEST(FolderTurns, BesideTheHostsFinishingAndOfflineBackupABackupIsRefused) {
  {
    SCOPED_TRACE("the finishing");
    Scratch f;
    killed_in_its_copy_in(f);
    if (HasFatalFailure()) return;
    HeldAt ops([&](std::string_view kind, const fs::path& path) {
      return kind == "copy" && starts(path, f.data) && !starts(path, f.backups);
    });
    std::expected<std::optional<std::string>, std::string> finished = std::unexpected(std::string("not ended"));
    std::thread finishing([&] { finished = finish_unfinished_restore(f.data, ops); });
    ASSERT_TRUE(ops.held());
    const auto listed = names_in(f.backups);
    const auto backup = cli_backup(f.data);
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.err, refused_backup(f.data, admin::holder_host_finishing, ::getpid()));
    EXPECT_EQ(names_in(f.backups), listed);
    EXPECT_EQ(prune_backups(f.data, 1), std::vector<std::string>{}) << "the backup it finishes from was pruned";
    ops.release();
    finishing.join();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(verify_copy(f.data, f.backups / f.older));
  }
  {
    SCOPED_TRACE("the offline backup");
    Scratch f;
    HeldAt ops([&](std::string_view kind, const fs::path&) { return kind == "copy"; });
    std::expected<BackupInfo, std::string> made = std::unexpected(std::string("not ended"));
    std::thread offline([&] { made = backup_now(f.data, false, ops); });
    ASSERT_TRUE(ops.held());
    const auto listed = names_in(f.backups);
    const auto backup = cli_backup(f.data);
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.err, refused_backup(f.data, admin::holder_host_backup, ::getpid()));
    EXPECT_EQ(names_in(f.backups), listed);
    ops.release();
    offline.join();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(admin::not_whole_backup(f.backups / made->id, admin::WholeCheck::restored), std::nullopt);
    EXPECT_EQ(usernames(f.backups / made->id / "auth.db"), usernames(f.data / "auth.db"));
  }
}

// One byte through a pipe, waited for at most a minute.
bool byte_from(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

// Beside a host restore in another process, held at each of its steps:
// pruning there knows nothing of it, yet leaves its backup; the command
// line's backup is refused naming it. The restore then ends whole.
TEST(FolderTurns, PruningBesideAHostRestoreInAnotherProcessLeavesItsBackup) {
  for (const HostStep& step : kRestoreSteps) {
    SCOPED_TRACE(step.label);
    Scratch f;
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(held[0]);
      ::close(go[1]);
      HeldAt ops([&](std::string_view kind, const fs::path& path) { return step.at(kind, path, f.data); },
                 [&] {
                   (void)!::write(held[1], "h", 1);
                   if (!byte_from(go[0])) ::_exit(3);
                 });
      const auto restored = restore_backup(f.data, f.older, false, ops);
      ::_exit(restored ? 0 : 1);
    }
    ::close(held[1]);
    ::close(go[0]);
    const bool got_there = byte_from(held[0]);
    std::vector<std::string> pruned;
    support::RunResult backup;
    if (got_there) {
      pruned = prune_backups(f.data, 1);
      backup = cli_backup(f.data);
    }
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    ::close(held[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(got_there) << "the restore never got there";
    EXPECT_EQ(pruned, std::vector<std::string>{});
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.err, refused_backup(f.data, step.holder, child));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore failed";
    EXPECT_TRUE(verify_copy(f.data, f.backups / f.older));
    EXPECT_EQ(usernames(f.data / "auth.db"), std::vector<std::string>{"early"});
  }
}

// The command line's restore of `backup` into `data`, held by the pause
// file at `step`; null when it never got there.
std::unique_ptr<support::Process> cli_restore_held_at(const fs::path& pause, const fs::path& data,
                                                      const fs::path& backup, const std::string& step) {
  std::ofstream(pause) << "hold " << step;
  support::ProcessOptions o;
  o.binary = qv_server_bin();
  o.args = {"restore", backup.string()};
  o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_TEST_READ_PAUSE", pause.string()}};
  auto restore = std::make_unique<support::Process>(std::move(o));
  if (!restore->wait_for_output("[store] read paused: " + step)) {
    ADD_FAILURE() << "the restore never reached " << step << ": " << restore->err();
    return nullptr;
  }
  return restore;
}

// Beside the command line's restore held at each of its steps: pruning
// leaves the backup it copies from, the command line's and the host's
// backups are refused naming it, and the host's look names it too. The
// restore then completes with the backup's stores.
TEST(FolderTurns, BesideTheCommandLinesRestoreEachOtherOperationWaitsItsTurn) {
  for (const std::string step : {"restore copied auth.db", "restore flushed", "restore placed auth.db"}) {
    SCOPED_TRACE(step);
    Scratch f;
    support::TempDir pause_dir("qv-turns-pause");
    const fs::path pause = pause_dir / "pause";
    const auto restore = cli_restore_held_at(pause, f.data, f.backups / f.older, step);
    ASSERT_TRUE(restore);
    const auto listed = names_in(f.backups);
    EXPECT_EQ(prune_backups(f.data, 1), std::vector<std::string>{});
    const auto backup = cli_backup(f.data);
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.err, refused_backup(f.data, admin::holder_cli_restore, restore->pid()));
    const std::string busy = fmt::format("the command line's restore, process {}, is using it", restore->pid());
    const auto offline = backup_now(f.data, false);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), fmt::format("Backup not made: {} is busy ({}). Nothing was changed; back up again once "
                                           "that has ended.",
                                           f.data.string(), busy));
    EXPECT_EQ(data_folder_busy(f.data), std::optional<std::string>(busy));
    EXPECT_EQ(names_in(f.backups), listed);
    fs::remove(pause);
    EXPECT_EQ(restore->wait_exit(), 0) << restore->err();
    EXPECT_EQ(usernames(f.data / "auth.db"), std::vector<std::string>{"early"});
    EXPECT_EQ(data_folder_busy(f.data), std::nullopt);
  }
}

// The command line's restore of another folder from a safety copy, held as
// it reads it: the host's finishing, or its restore, that would remove that
// copy once done says it is kept, as it is, and the command line's restore
// then completes from it.
TEST(FolderTurns, ASafetyCopyThatTheCommandLinesRestoreReadsIsKeptAndSaidToBe) {
  for (const bool finishing : {true, false}) {
    SCOPED_TRACE(finishing ? "the host's finishing" : "the host's restore");
    Scratch f;
    support::TempDir other("qv-turns-other");
    const fs::path into = other / "data";
    fs::create_directories(into);
    support::TempDir pause_dir("qv-turns-pause");
    const fs::path pause = pause_dir / "pause";
    const std::string step = "restore copied auth.db";
    std::unique_ptr<support::Process> reader;
    fs::path aside;
    std::expected<std::string, std::string> said = std::unexpected(std::string("not ended"));
    if (finishing) {
      killed_in_its_copy_in(f);
      if (HasFatalFailure()) return;
      aside = f.backups / admin::read_restore_mark(f.data).value().value().safety_copy;
      reader = cli_restore_held_at(pause, into, aside, step);
      ASSERT_TRUE(reader);
      const auto finished = finish_unfinished_restore(f.data);
      said = finished ? std::expected<std::string, std::string>(finished->value_or("nothing to finish"))
                      : std::unexpected(finished.error());
    } else {
      // Held as it marks the folder: its safety copy is named by then.
      HeldAt ops([&](std::string_view kind, const fs::path& path) {
        return kind == "write_file" && path.parent_path() == f.data;
      });
      std::thread restore([&] { said = restore_backup(f.data, f.older, false, ops); });
      if (ops.held()) {
        for (const auto& name : names_in(f.backups))
          if (name.starts_with(restore_aside_prefix)) aside = f.backups / name;
        if (!aside.empty()) reader = cli_restore_held_at(pause, into, aside, step);
      }
      ops.release();
      restore.join();
      ASSERT_FALSE(aside.empty()) << "no safety copy was named";
      ASSERT_TRUE(reader);
    }
    ASSERT_TRUE(said) << said.error();
    const std::string kept = fmt::format("The safety copy {} is kept: a restore is reading from it. It holds the data "
                                         "from before this restore and may be removed by hand once that restore has "
                                         "ended.",
                                         aside.string());
    EXPECT_EQ(*said, finishing ? fmt::format("The restore of {} had not finished: it was finished from the backup. {}",
                                             f.older, kept)
                               : kept);
    EXPECT_EQ(said->find("was removed"), std::string::npos) << *said;
    EXPECT_TRUE(fs::is_directory(aside)) << "the safety copy is gone";
    EXPECT_EQ(usernames(f.data / "auth.db"), std::vector<std::string>{"early"});
    fs::remove(pause);
    EXPECT_EQ(reader->wait_exit(), 0) << reader->err();
    EXPECT_EQ(usernames(into / "auth.db"), (std::vector<std::string>{"early", "late"}));
  }
}

// Beside a running server the command line's backup copies its stores
// through the database library; a server that stops while they are copied
// (a restore may then have run between them) publishes nothing.
TEST(FolderTurns, TheCommandLinesBackupBesideAServerPublishesOnlyWhileThatServerHoldsTheFolder) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the server stops while the stores are copied" : "the server runs throughout");
    support::TestServer server;
    server.register_member("early");
    const fs::path data = server.dir() / "data";
    support::TempDir pause_dir("qv-turns-pause");
    const fs::path pause = pause_dir / "pause";
    std::ofstream(pause) << "hold backup";
    support::ProcessOptions o;
    o.binary = qv_server_bin();
    o.args = {"backup"};
    o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_TEST_READ_PAUSE", pause.string()}};
    support::Process backup(std::move(o));
    ASSERT_TRUE(backup.wait_for_output("[store] read paused: backup #1")) << backup.err();
    const pid_t pid = server.process().pid();
    if (stopped) server.stop();
    fs::remove(pause);
    if (!stopped) {
      EXPECT_EQ(backup.wait_exit(), 0) << backup.err();
      const std::string head = "backup written to ";
      ASSERT_TRUE(backup.out().starts_with(head)) << backup.out();
      const fs::path written = backup.out().substr(head.size(), backup.out().size() - head.size() - 1);
      EXPECT_TRUE(names_in(written).contains("auth.db"));
      EXPECT_EQ(usernames(written / "auth.db"), std::vector<std::string>{"early"});
      continue;
    }
    EXPECT_EQ(backup.wait_exit(), 1);
    EXPECT_EQ(backup.out(), "");
    EXPECT_TRUE(backup.err().ends_with(fmt::format("backup refused: the server (pid {}) that served {} when the backup "
                                                   "began no longer does, so its stores may be of two states; nothing "
                                                   "was published. Back up again.\n",
                                                   pid, data.string())))
        << backup.err();
    for (const auto& name : names_in(data / "backups")) ADD_FAILURE() << "left in backups: " << name;
  }
}

// The host's look at who holds the folder takes nothing: backups started
// while it looks, again and again, are never refused.
TEST(FolderTurns, LookingAtTheFoldersHolderNeverMakesABackupFail) {
  Scratch f;
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::thread looker([&] {
    while (!done) {
      (void)data_folder_busy(f.data);
      ++looks;
    }
  });
  std::vector<std::string> refused;
  for (int i = 0; i < 40; ++i) {
    const auto made = backup_now(f.data, false);
    if (!made) refused.push_back(made.error());
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_GT(looks.load(), 0);
}

// The host's look at who holds the folder, and its refusals, name each
// holder of this system in its words (this process holding the lock under
// that holder's word, as another process would), and a program that does
// not name itself so by the id the system gives.
TEST(FolderTurns, TheLookNamesEachHolderInItsWords) {
  const pid_t me = ::getpid();
  const struct {
    std::string_view kind;
    const char* words;
  } holders[] = {
      {admin::holder_server, "a running server, process {}, is using it"},
      {admin::holder_cli_backup, "the command line's backup, process {}, is using it"},
      {admin::holder_cli_restore, "the command line's restore, process {}, is using it"},
      {admin::holder_cli_import, "the command line's import, process {}, is using it"},
      {admin::holder_host_backup, "the desktop host's backup, process {}, is using it"},
      {admin::holder_host_restore, "the desktop host's restore, process {}, is using it"},
      {admin::holder_host_finishing, "the desktop host finishing a restore, process {}, is using it"},
      {"", "process {} is using it (a server, or a backup or restore of it)"},
  };
  support::TempDir dir("qv-turns-look");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  for (const auto& h : holders) {
    SCOPED_TRACE(h.kind);
    auto held = platform::lock_file_naming_holder(data / admin::data_lock_file, h.kind);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    EXPECT_EQ(data_folder_busy(data), std::optional<std::string>(fmt::format(fmt::runtime(h.words), me)));
  }
}

// A line a killed server left is no holder: beside a program that holds
// the lock and writes nothing, the host's look and refusals name that
// program, never the process the line names; and a free lock is free to
// the look whoever its file names, a process that runs or a zombie.
TEST(FolderTurns, TheHostNamesTheHolderTheSystemNamesNotALineLeftBehind) {
  {
    SCOPED_TRACE("held by a program that writes nothing, beside a line a killed server left");
    Scratch f;
    const fs::path lock_path = f.data / admin::data_lock_file;
    std::ofstream(lock_path) << support::gone_pid() << " server 0123456789abcdef\n";
    support::LockHeldByChild holder(lock_path);
    ASSERT_TRUE(holder.holding());
    const std::string busy =
        fmt::format("process {} is using it (a server, or a backup or restore of it)", holder.pid());
    EXPECT_EQ(data_folder_busy(f.data), std::optional<std::string>(busy));
    const auto offline = backup_now(f.data, false);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), fmt::format("Backup not made: {} is busy ({}). Nothing was changed; back up again once "
                                           "that has ended.",
                                           f.data.string(), busy));
    const auto restored = restore_backup(f.data, f.older, false);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), fmt::format("Stop the server before restoring a backup. (Process {} is using this data "
                                            "folder.)",
                                            holder.pid()));
    EXPECT_EQ(usernames(f.data / "auth.db"), (std::vector<std::string>{"early", "late"}));
  }
  {
    SCOPED_TRACE("free, its file naming a process that runs or a zombie");
    support::TempDir dir("qv-turns-look");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    for (const pid_t named : {::getpid(), zombie}) {
      std::ofstream(data / admin::data_lock_file) << named << " server 0123456789abcdef\n";
      EXPECT_EQ(data_folder_busy(data), std::nullopt) << "named: " << named;
    }
    ::waitpid(zombie, nullptr, 0);
  }
}

}  // namespace
}  // namespace host_core::folder_turns
