// The command line's restore of a folder whose stores come with their logs
// (a copy of a stopped server's folder, by hand or by the host's offline
// backup): what the logs held is restored. A restore killed at any of its
// steps leaves each store either as it was, with what its log held, or the
// backup's; run again it completes, and the server's start leaves no staged
// copy behind.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "host_core/backups.hpp"
#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/held_lock.hpp"
#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/lock_list.hpp"
#include "support/member.hpp"
#include "support/no_file.hpp"
#include "support/owner_record.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/refused_calls.hpp"
#include "support/refused_looks.hpp"
#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/texts.hpp"
#include "support/unanswered_fuse.hpp"

namespace restore_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under a folder with its bytes, the data folder's lock left out.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (rel == "quorvane-server.lock") continue;
    // Only files are read: a named pipe's open would wait for a writer.
    const auto kind = entry.symlink_status().type();
    out[rel] = kind == fs::file_type::directory ? "<folder>"
               // A file far bigger than any the tests write is a mark made huge: its size is kept.
               : kind == fs::file_type::regular && entry.file_size() > (64u << 20)
                   ? "<" + std::to_string(entry.file_size()) + " bytes>"
               : kind == fs::file_type::regular ? slurp(entry.path())
               : kind == fs::file_type::symlink ? "<link to " + fs::read_symlink(entry.path()).string() + ">"
                                                : "<" + std::to_string(static_cast<int>(kind)) + ">";
  }
  return out;
}

// The record of whose backups a folder holds is no backup and no leftover.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != admin::backups_owner_file) out.insert(entry.path().filename().string());
  return out;
}

// Column 0 of a statement over what the store at `file` holds with its log,
// read from a copy of the two, so that reading never folds or changes them.
// `with_log` false reads the file alone.
std::vector<std::string> held(const fs::path& file, const std::string& sql, bool with_log = true) {
  support::TempDir scratch("qv-held");
  const fs::path copy = scratch.path() / file.filename();
  if (!fs::exists(file)) return {"<missing>"};
  fs::copy_file(file, copy);
  if (with_log)
    for (const char* log : {"-wal", "-journal"})
      if (fs::exists(file.string() + log)) fs::copy_file(file.string() + log, copy.string() + log);
  return e2e::sqlite_rows(copy, sql);
}

std::vector<std::string> usernames(const fs::path& auth, bool with_log = true) {
  return held(auth, "SELECT username FROM accounts ORDER BY username", with_log);
}

std::vector<std::string> bodies(const fs::path& messaging, bool with_log = true) {
  return held(messaging, "SELECT body FROM messages ORDER BY body", with_log);
}

// A stopped server's data folder whose last account ("late") and last
// messages ("late 0..4") are in the stores' logs alone, and the command
// line's backup taken before them (account "early", messages "early 0..9").
struct Stores {
  support::TempDir dir{"qv-restore"};
  fs::path data;
  fs::path backup;
  std::string channel;
};

const Stores& stores() {
  static const std::unique_ptr<Stores> made = [] {
    auto made = std::make_unique<Stores>();
    Stores& s = *made;
    support::TestServer server({}, /*with_admin=*/true);
    {
      Member boss(server, server.register_owner("boss"));
      EXPECT_TRUE(boss.welcomed);
      s.channel = boss.ok("channel.create", {{"name", "general"}}).value("id", "");
      server.register_member("early");
      for (int i = 0; i < 10; ++i) boss.ok("message.send", {{"channelId", s.channel}, {"body", "early " + std::to_string(i)}});
    }
    server.stop();
    const fs::path data = server.dir() / "data";
    const auto b = support::run_server_command(data, {"backup"});
    EXPECT_EQ(b.code, 0) << b.err;
    fs::copy(b.out.substr(std::string("backup written to ").size(), b.out.size() - 19), s.dir / "backup");
    server.restart();
    {
      Member boss(server, server.register_owner("boss2"));
      EXPECT_TRUE(boss.welcomed);
      server.register_member("late");
      for (int i = 0; i < 5; ++i) boss.ok("message.send", {{"channelId", s.channel}, {"body", "late " + std::to_string(i)}});
    }
    server.stop();
    fs::copy(data, s.dir / "data", fs::copy_options::recursive);
    fs::remove(s.dir / "data" / "quorvane-server.lock");
    fs::remove_all(s.dir / "data" / "backups");
    // Each copy of the fixture is a data folder of its own until it backs up.
    fs::remove(s.dir / "data" / admin::data_folder_id_file);
    s.data = s.dir / "data";
    s.backup = s.dir / "backup";
    return made;
  }();
  return *made;
}

const std::vector<std::string> kEarlyAccounts{"boss", "early"};
const std::vector<std::string> kLateAccounts{"boss", "boss2", "early", "late"};

std::vector<std::string> messages(const char* first, int n, const char* second = nullptr, int m = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(first) + " " + std::to_string(i));
  for (int i = 0; second != nullptr && i < m; ++i) out.push_back(std::string(second) + " " + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

// What the fixture rests on: the late writes are in the logs, not the files.
TEST(RestoreWithLogs, TheFixturesLateWritesAreInTheLogsAlone) {
  const Stores& s = stores();
  ASSERT_GT(fs::file_size(s.data / "auth.db-wal"), 0u);
  ASSERT_GT(fs::file_size(s.data / "messaging.db-wal"), 0u);
  EXPECT_EQ(usernames(s.data / "auth.db"), kLateAccounts);
  EXPECT_EQ(bodies(s.data / "messaging.db"), messages("early", 10, "late", 5));
  EXPECT_NE(usernames(s.data / "auth.db", false), kLateAccounts);
  EXPECT_NE(bodies(s.data / "messaging.db", false), messages("early", 10, "late", 5));
  EXPECT_EQ(usernames(s.backup / "auth.db"), kEarlyAccounts);
}

// A server on `data` shows the members and the channel's messages.
void expect_server_shows(const fs::path& data, const std::string& channel, const std::vector<std::string>& accounts,
                         const std::vector<std::string>& bodies_expected) {
  support::Restarted server(data);
  const auto members = support::http(
      "127.0.0.1", server.admin_port,
      support::HttpRequest{"GET", "/admin/members", {}, {{"Host", "127.0.0.1:" + std::to_string(server.admin_port)}}, {}});
  ASSERT_EQ(members.status, 200) << members.body;
  std::vector<std::string> names;
  const json member_list = json::parse(members.body)["members"];
  for (const auto& m : member_list) names.push_back(m.value("username", ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, accounts);
  const auto login = support::http(
      "127.0.0.1", server.port,
      support::HttpRequest{"POST", "/auth/login",
                           R"({"credentials":{"username":"early","password":"long enough pw"},"device":{"name":"d","platform":"p"}})",
                           {{"Content-Type", "application/json"}}, {}});
  ASSERT_EQ(login.status, 200) << login.body;
  const json session = json::parse(login.body);
  Member early(server.port, session["token"].value("token", ""), session["account"].value("id", ""));
  ASSERT_TRUE(early.welcomed);
  const json page = early.ok("message.list", {{"channelId", channel}, {"limit", 100}});
  std::vector<std::string> got;
  for (const auto& m : page.value("messages", json::array())) got.push_back(m.value("body", ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, bodies_expected);
}

// A copy of a stopped server's folder with its logs, by hand or by the
// host's offline backup, restores what the files and their logs held; the
// copy is not written.
TEST(RestoreWithLogs, WhatTheLogsOfTheBackupHeldIsRestored) {
  const Stores& s = stores();
  const struct {
    const char* label;
    bool host_backup;
  } cases[] = {{"a copy by hand", false}, {"the host's offline backup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    fs::path source = dir / "copy";
    fs::copy(s.data, source, fs::copy_options::recursive);
    if (c.host_backup) {
      const auto info = host_core::backup_now(source, false);
      ASSERT_TRUE(info) << info.error();
      source = source / "backups" / info->id;
      // Its logs are folded into its stores there.
      ASSERT_FALSE(fs::exists(source / "auth.db-wal"));
    }
    const auto before = tree(source);
    const fs::path target = dir / "target";
    const auto r = support::run_server_command(target, {"restore", source.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "restored 2 database(s) from " + source.string() + " (restart the server)\n");
    EXPECT_TRUE(tree(source) == before) << "the backup changed";
    // The logs are folded into the restored files, none is left beside them.
    EXPECT_EQ(names_in(target), (std::set<std::string>{"auth.db", "messaging.db", "quorvane-server.lock"}));
    EXPECT_EQ(usernames(target / "auth.db", false), kLateAccounts);
    EXPECT_EQ(bodies(target / "messaging.db", false), messages("early", 10, "late", 5));
    expect_server_shows(target, s.channel, kLateAccounts, messages("early", 10, "late", 5));
  }
}

// A log cut short in its last frame: the restore keeps what the file and the
// log's whole commits hold, as the database library itself reads the pair.
TEST(RestoreWithLogs, ATornLogGivesWhatItsWholeCommitsHold) {
  const Stores& s = stores();
  support::TempDir dir;
  const fs::path source = dir / "copy";
  fs::copy(s.data, source, fs::copy_options::recursive);
  for (const char* name : {"auth.db", "messaging.db"}) {
    const fs::path log = source / (std::string(name) + "-wal");
    fs::resize_file(log, fs::file_size(log) - 100);
  }
  const auto reference_accounts = usernames(source / "auth.db");
  const auto reference_bodies = bodies(source / "messaging.db");
  // The cut took the last commit of the chat log with it, not what came before.
  EXPECT_EQ(reference_bodies, messages("early", 10, "late", 4));

  const fs::path target = dir / "target";
  const auto r = support::run_server_command(target, {"restore", source.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(usernames(target / "auth.db", false), reference_accounts);
  EXPECT_EQ(bodies(target / "messaging.db", false), reference_bodies);
  for (const char* name : {"auth.db", "messaging.db"})
    EXPECT_EQ(e2e::sqlite_rows(target / name, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << name;
}

// A restore killed at each of its steps: every store is either the current
// one with all that its log held, or the backup's; nothing staged survives
// the server's next start; and the restore run again completes.
// Both stores are the backup's, and no staged copy is left.
void expect_the_backups_stores(const fs::path& data) {
  EXPECT_EQ(usernames(data / "auth.db"), kEarlyAccounts);
  EXPECT_EQ(bodies(data / "messaging.db"), messages("early", 10));
  for (const auto& name : names_in(data)) EXPECT_FALSE(name.find(".db.tmp") != std::string::npos) << name;
}

// The command line's restore of `backup` into `data`, held by the seam at
// `step`; null when it never got there.
std::unique_ptr<support::Process> restore_held_at(e2e::ReadSeam& seam, const fs::path& data, const fs::path& backup,
                                                  const std::string& step) {
  seam.hold_only(step);
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"restore", backup.string()};
  o.env = seam.env({{"QUORVANE_DATA", data.string()}});
  auto restore = std::make_unique<support::Process>(std::move(o));
  if (!e2e::ReadSeam::paused(*restore, step)) {
    ADD_FAILURE() << "the restore never reached " << step << ": " << restore->err();
    return nullptr;
  }
  return restore;
}

TEST(RestoreKilled, EachStoreIsWholeAtEveryStepAndTheRestoreCompletesWhenRunAgain) {
  const Stores& s = stores();
  const struct {
    const char* step;
    bool auth_restored;
    bool messaging_restored;
    bool start_server;  // the server started on the folder before the restore is run again
  } cases[] = {
      {"restore copied auth.db", false, false, true},
      {"restore staged auth.db", false, false, false},
      {"restore copied messaging.db", false, false, true},
      {"restore staged messaging.db", false, false, false},
      {"restore flushed", false, false, false},
      {"restore folded current auth.db", false, false, false},
      {"restore folded current messaging.db", false, false, false},
      {"restore placing auth.db", false, false, false},
      {"restore placed auth.db", true, false, true},
      {"restore placing messaging.db", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    support::TempDir dir;
    const fs::path data = dir / "data";
    fs::copy(s.data, data, fs::copy_options::recursive);
    e2e::ReadSeam seam;
    const auto restore = restore_held_at(seam, data, s.backup, c.step);
    ASSERT_TRUE(restore);
    ASSERT_EQ(::kill(restore->pid(), SIGKILL), 0);
    EXPECT_EQ(restore->wait_exit(), -SIGKILL);
    seam.release();

    EXPECT_EQ(usernames(data / "auth.db"), c.auth_restored ? kEarlyAccounts : kLateAccounts);
    EXPECT_EQ(bodies(data / "messaging.db"),
              c.messaging_restored ? messages("early", 10) : messages("early", 10, "late", 5));

    if (c.start_server) {
      support::Restarted server(data);
      for (const auto& name : names_in(data)) EXPECT_FALSE(name.find(".db.tmp") != std::string::npos) << name;
    }

    const auto again = support::run_server_command(data, {"restore", s.backup.string()});
    ASSERT_EQ(again.code, 0) << again.err;
    expect_the_backups_stores(data);
  }
}

// A server started while a restore is held between its two renames is
// refused by the data folder's lock before it touches anything there, the
// restore's staged copy included; the restore then completes.
TEST(RestoreKilled, AServerStartedBetweenTheRenamesChangesNothingAndTheRestoreCompletes) {
  const Stores& s = stores();
  support::TempDir dir;
  const fs::path data = dir / "data";
  fs::copy(s.data, data, fs::copy_options::recursive);
  e2e::ReadSeam seam;
  const auto held_restore = restore_held_at(seam, data, s.backup, "restore placed auth.db");
  ASSERT_TRUE(held_restore);
  support::Process& restore = *held_restore;
  const auto held = tree(data);
  ASSERT_EQ(held.count("messaging.db.tmp"), 1u);

  support::ProcessOptions start;
  start.binary = QV_SERVER_BIN;
  start.env = {{"QUORVANE_DATA", data.string()},
               {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())},
               {"QUORVANE_ADMIN_PORT", std::to_string(support::free_port())}};
  support::Process server(std::move(start));
  EXPECT_EQ(server.wait_exit(), 1) << server.err();
  EXPECT_NE(server.err().find("is in use by the command line's restore (pid " + std::to_string(restore.pid()) +
                              ") \xE2\x80\x94 refusing to start"),
            std::string::npos)
      << server.err();
  EXPECT_TRUE(tree(data) == held) << "the refused server changed the data folder";

  seam.release();
  EXPECT_EQ(restore.wait_exit(), 0) << restore.err();
  EXPECT_EQ(restore.out(), "restored 2 database(s) from " + s.backup.string() + " (restart the server)\n");
  expect_the_backups_stores(data);
}

// The second rename failing (its staged copy taken away while the restore is
// held before it): the restore says which store is the backup's and which is
// not, exits 1, and run again completes.
TEST(RestoreKilled, ASecondRenameThatFailsNamesTheStoresInPlaceAndTheRestoreRunAgainCompletes) {
  const Stores& s = stores();
  support::TempDir dir;
  const fs::path data = dir / "data";
  fs::copy(s.data, data, fs::copy_options::recursive);
  e2e::ReadSeam seam;
  const auto held_restore = restore_held_at(seam, data, s.backup, "restore placing messaging.db");
  ASSERT_TRUE(held_restore);
  support::Process& restore = *held_restore;
  const fs::path staged = data / "messaging.db.tmp";
  ASSERT_TRUE(fs::remove(staged));
  seam.release();

  EXPECT_EQ(restore.wait_exit(), 1);
  EXPECT_EQ(restore.out(), "");
  EXPECT_TRUE(restore.err().ends_with(
      "restore messaging.db failed: " + staged.string() + " could not be renamed to " +
      (data / "messaging.db").string() +
      ": No such file or directory\n"
      "restore incomplete: auth.db is the backup's, messaging.db is not: run the restore again to complete it\n"))
      << restore.err();
  EXPECT_EQ(usernames(data / "auth.db"), kEarlyAccounts);
  EXPECT_EQ(bodies(data / "messaging.db"), messages("early", 10, "late", 5));

  const auto again = support::run_server_command(data, {"restore", s.backup.string()});
  ASSERT_EQ(again.code, 0) << again.err;
  expect_the_backups_stores(data);
}

// The last bytes of `file` rewritten in place with others, its size, access
// and modification times as they were: only its change time tells.
void rewrite_keeping_times(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  std::string bytes = slurp(file);
  ASSERT_GE(bytes.size(), 16u) << file;
  const std::size_t from = bytes.size() - 16;
  for (std::size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 1);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const auto length = static_cast<ssize_t>(bytes.size() - from);
  const bool written = ::pwrite(fd, bytes.data() + from, bytes.size() - from, static_cast<off_t>(from)) == length;
  ::close(fd);
  ASSERT_TRUE(written) << file;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_TRUE(after.st_ino == st.st_ino && after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == st.st_mtim.tv_nsec);
}

// Waits (a second at most) until the clock that file times are taken from
// is past the change time of `file`: a rewrite in the same tick would keep
// that change time on a system whose file times are that coarse.
void wait_past_change_time(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  struct timespec now {};
  for (int turn = 0; turn < 1000; ++turn) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (ns(now) > ns(st.st_ctim)) return;
    const struct timespec tick = {0, 1'000'000};
    ::nanosleep(&tick, nullptr);
  }
  FAIL() << "the file clock never passed " << file << "'s change time";
}

// A backup that vanishes or changes under the restore (renamed away, or
// written by hand or by an older program, its modification time put back or
// not), or beside whose store a log appears: the restore fails naming the
// file and what happened, and every store of the data folder is as it was,
// with all that its log held.
TEST(RestoreChanged, ABackupThatChangesUnderTheRestoreFailsNamingTheFileAndChangesNothing) {
  const Stores& s = stores();
  enum class Act { rename_folder_away, remove_chat_log, chat_log_appears, chat_log_written, chat_file_rewritten };
  const struct {
    const char* label;
    std::string step;  // where the restore is held while `act` is done to the backup
    Act act;
    std::string file;  // the backup's, named by the line
    std::string what;
  } cases[] = {
      {"the folder renamed away after its first store was read", "restore staged auth.db", Act::rename_folder_away,
       "messaging.db", "vanished"},
      {"the folder renamed away after the chat store's file was copied", "restore copied messaging.db",
       Act::rename_folder_away, "messaging.db-wal", "vanished"},
      {"the chat store's log removed after its file was copied", "restore copied messaging.db", Act::remove_chat_log,
       "messaging.db-wal", "vanished"},
      {"a log appearing beside the chat store", "restore staged messaging.db", Act::chat_log_appears,
       "messaging.db-wal", "appeared"},
      {"the chat store's log written once every store was staged", "restore staged messaging.db",
       Act::chat_log_written, "messaging.db-wal", "changed"},
      {"the chat store's file rewritten in place with as many bytes, its modification time put back, once every "
       "store was staged",
       "restore staged messaging.db", Act::chat_file_rewritten, "messaging.db", "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path source = dir / "copy";
    fs::copy(s.data, data, fs::copy_options::recursive);
    fs::copy(s.data, source, fs::copy_options::recursive);
    if (c.act == Act::chat_log_appears) fs::rename(source / "messaging.db-wal", dir / "saved-wal");
    if (c.act == Act::chat_file_rewritten) wait_past_change_time(source / "messaging.db");
    ASSERT_FALSE(HasFatalFailure());
    const auto before = tree(data);
    e2e::ReadSeam seam;
    const auto restore = restore_held_at(seam, data, source, c.step);
    ASSERT_TRUE(restore);
    switch (c.act) {
      case Act::rename_folder_away:
        fs::rename(source, dir / "elsewhere");
        break;
      case Act::remove_chat_log:
        fs::remove(source / "messaging.db-wal");
        break;
      case Act::chat_log_appears:
        fs::rename(dir / "saved-wal", source / "messaging.db-wal");
        break;
      case Act::chat_log_written:
        fs::resize_file(source / "messaging.db-wal", fs::file_size(source / "messaging.db-wal") + 4096);
        break;
      case Act::chat_file_rewritten:
        rewrite_keeping_times(source / "messaging.db");
        break;
    }
    seam.release();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(restore->wait_exit(), 1) << restore->err();
    EXPECT_EQ(restore->out(), "");
    EXPECT_TRUE(restore->err().ends_with("\nrestore messaging.db failed: " + (source / c.file).string() + " " + c.what +
                                         " while the restore read it\n"))
        << restore->err();
    EXPECT_TRUE(tree(data) == before) << "the data folder changed";
    EXPECT_EQ(usernames(data / "auth.db"), kLateAccounts);
    EXPECT_EQ(bodies(data / "messaging.db"), messages("early", 10, "late", 5));
  }
}

// Two restores from one backup into two folders at once: each holds the
// backup only for reading, so neither keeps the other out (only pruning and
// the host's removal take it whole), and both folders end as the backup.
TEST(RestoreShared, TwoRestoresOfOneBackupIntoTwoFoldersRunAtOnce) {
  const Stores& s = stores();
  support::TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  for (const fs::path& data : {first, second}) fs::copy(s.data, data, fs::copy_options::recursive);
  e2e::ReadSeam seam;
  const auto held = restore_held_at(seam, first, s.backup, "restore staged auth.db");
  ASSERT_TRUE(held);

  const auto beside = support::run_server_command(second, {"restore", s.backup.string()});
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_EQ(beside.out, "restored 2 database(s) from " + s.backup.string() + " (restart the server)\n");
  EXPECT_EQ(beside.err, "");
  seam.release();
  EXPECT_EQ(held->wait_exit(), 0) << held->err();
  EXPECT_EQ(held->out(), "restored 2 database(s) from " + s.backup.string() + " (restart the server)\n");
  expect_the_backups_stores(first);
  expect_the_backups_stores(second);
}

// A prune holds each backup it looks at alone for the instant it decides on
// it. The command line's restore of that backup waits that hold out rather
// than take the backup for one being removed, saying so once as it starts to
// wait, and once it is let go (the prune kept it) the restore completes.
TEST(RestoreShared, ARestoreWaitsOutAPrunesHoldOnItsBackup) {
  const Stores& s = stores();
  if (!support::lock_waited_for(s.backup).has_value()) GTEST_SKIP() << "no list of locks to see a waiter in";
  support::TempDir dir;
  const fs::path data = dir / "data";
  fs::copy(s.data, data, fs::copy_options::recursive);
  auto pruning = platform::lock_folder(s.backup, false);
  ASSERT_TRUE(pruning) << pruning.error().text;
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"restore", s.backup.string()};
  o.env = {{"QUORVANE_DATA", data.string()}};
  support::Process restore(std::move(o));
  bool waiting = false;
  bool ended_while_held = false;
  for (int i = 0; i < 12'000 && !waiting && !ended_while_held; ++i) {
    waiting = support::lock_waited_for(s.backup).value_or(false);
    if (!waiting) ended_while_held = restore.wait_exit(std::chrono::milliseconds(10)).has_value();
  }
  *pruning = platform::FileLock();
  EXPECT_EQ(restore.wait_exit(), 0) << restore.err();
  EXPECT_FALSE(ended_while_held) << "it did not wait: " << restore.err();
  EXPECT_TRUE(waiting) << "it never waited for the backup";
  EXPECT_EQ(restore.err(), "restore waits: " + s.backup.string() +
                               " is held by a removal of backups (old ones, or a safety copy), which lets it go once "
                               "it has decided whether to remove it.\n");
  EXPECT_EQ(restore.out(), "restored 2 database(s) from " + s.backup.string() + " (restart the server)\n");
  expect_the_backups_stores(data);
}

// A data folder that a restore of the whole folder (the host's) left marked
// as partly restored: the stores with their logs, a backup and the safety
// copy, and at the mark's place `mark`'s text, or a folder when it is empty.
fs::path marked_folder(const fs::path& dir, const std::string& mark) {
  const Stores& s = stores();
  const fs::path data = dir / "data";
  fs::copy(s.data, data, fs::copy_options::recursive);
  for (const char* folder : {"host-backup-1700000000000", ".restore-aside-1700000000001"}) {
    fs::create_directories(data / "backups" / folder);
    fs::copy_file(s.backup / "auth.db", data / "backups" / folder / "auth.db");
  }
  if (mark.empty())
    fs::create_directories(data / "restore-unfinished.json");
  else
    std::ofstream(data / "restore-unfinished.json", std::ios::binary) << mark;
  return data;
}

// The command line's backup, restore and import refuse a folder marked as
// partly restored, or whose mark cannot be read, changing nothing: a backup
// of it would publish the partly restored stores as a backup, a restore of
// two stores would leave the rest of the folder as the cut-short restore
// left it, unmarked for the host to finish, and what an import writes would
// go with the restore's finishing. Anything in the mark's place that is no
// file (a named pipe, which an open would wait on for good, or a link to
// nothing) is a mark that cannot be read, named as what it is, and so is a
// mark far bigger than any, which is not read: each job runs with far less
// memory than a whole read of it takes.
TEST(MarkedFolder, TheCommandLinesBackupRestoreAndImportRefuseItChangingNothing) {
  const Stores& s = stores();
  const std::string unfinished =
      " refused: {data}/restore-unfinished.json: the restore of backup {data}/backups/host-backup-1700000000000 into "
      "{data} did not finish, so the folder is partly restored. To finish it, restore host-backup-1700000000000 again "
      "in the host's Backups screen, or start the server from the host, which finishes it first.\n";
  const std::string unreadable =
      " refused: a restore into {data} did not finish and its mark cannot be read ({why}), so the folder may be "
      "partly restored. The data from before the restore is in {data}/backups/.restore-aside-1700000000001.\n";
  // The backups are where a link that leads nowhere should lead: restoring
  // again is refused until it is mended, and the copies are not there.
  const std::string unfinished_unreachable =
      " refused: {data}/restore-unfinished.json: the restore of backup {data}/backups/host-backup-1700000000000 "
      "into {data} did not finish, so the folder is partly restored. Its backup and the safety copy "
      ".restore-aside-1700000000001 of the data from before it cannot be reached: {backups}. Mend that first, so that {data}/backups leads to the folder "
      "that holds them; then restore host-backup-1700000000000 again in the host's Backups screen, or start the "
      "server from the host, which finishes it first.\n";
  const std::string unreadable_unreachable =
      " refused: a restore into {data} did not finish and its mark cannot be read ({why}), so the folder may be "
      "partly restored. Whether a \".restore-aside-\" folder in the backups holds the data from before the restore "
      "is not known: {backups}. Mend that first.\n";
  const std::string mark_path = "{data}/restore-unfinished.json";
  const struct {
    const char* label;
    std::string mark;  // empty: a folder in its place
    std::string line;  // after the command's name
    std::string why;
    std::function<void(const fs::path& at)> put = {};  // what is put in the mark's place instead
    bool backups_lead_nowhere = false;  // "backups" moved away, a link to where it was not in its place
  } cases[] = {
      {"a restore that did not finish, its backups a link to nothing",
       R"({"backup":"host-backup-1700000000000","safetyCopy":".restore-aside-1700000000001","files":1,"bytes":4096})",
       unfinished_unreachable, "", {}, true},
      {"a mark that is not JSON, its backups a link to nothing", "half a mark", unreadable_unreachable,
       mark_path + ": expected value", {}, true},
      {"a restore that did not finish",
       R"({"backup":"host-backup-1700000000000","safetyCopy":".restore-aside-1700000000001","files":1,"bytes":4096})",
       unfinished, ""},
      {"a folder at the mark's place", "", unreadable, mark_path + " is a folder, not a file"},
      {"a mark that is not JSON", "half a mark", unreadable, mark_path + ": expected value"},
      {"a named pipe at the mark's place", "-", unreadable, mark_path + " is a named pipe, not a file",
       [](const fs::path& at) { ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, at)); }},
      {"a link to nothing at the mark's place", "-", unreadable,
       mark_path + " is a link to {data}/nothing: No such file or directory",
       [](const fs::path& at) { fs::create_symlink(at.parent_path() / "nothing", at); }},
      {"a mark of 4 GiB", "-", unreadable,
       mark_path + " is 4294967296 bytes, far more than a mark ever holds (at most 65536), so it is not read",
       [](const fs::path& at) {
         std::ofstream{at};
         fs::resize_file(at, 4ull << 30);
       }},
  };
  support::TempDir documents;
  const fs::path document = documents / "ws.json";
  std::ofstream(document) << R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"imported",
      "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})";
  for (const auto& c : cases) {
    for (const std::string command : {"backup", "restore", "import"}) {
      SCOPED_TRACE(std::string(c.label) + ", " + command);
      support::TempDir dir;
      const fs::path data = marked_folder(dir.path(), c.mark);
      if (c.put) {
        fs::remove(data / "restore-unfinished.json");
        c.put(data / "restore-unfinished.json");
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (c.backups_lead_nowhere) {
        fs::rename(data / "backups", dir.path() / "moved");
        fs::create_symlink(dir.path() / "gone", data / "backups");
      }
      // The backups folder's own refusal, as every job words it.
      const auto backups = admin::backups_folder(data, /*make=*/false, admin::system_tree_ops());
      const auto before = tree(data);
      std::vector<std::string> args{command};
      if (command == "restore") args.push_back(s.backup.string());
      if (command == "import") args.push_back(document.string());

      const auto r = support::run_server_command(data, args, {}, 512ull << 20);
      EXPECT_NE(r.code, 0);
      EXPECT_EQ(r.out, "");
      std::string line = command + c.line;
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{why}", c.why},
                                       {"{backups}", backups ? "" : backups.error()},
                                       {"{data}", data.string()}})
        for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
          line.replace(at, key.size(), value);
      EXPECT_EQ(r.err, line);
      EXPECT_TRUE(tree(data) == before) << "the data folder changed";
    }
  }
}

// A marked folder whose backup the job may not look at: the command line's
// backup, restore and import say that backup cannot be read, and to let
// the job's user read it before restoring it again, which the host could
// not do before; nothing changes.
TEST(MarkedFolder, ItsBackupThatCannotBeReadIsSaidSoByTheCommandLine) {
  const Stores& s = stores();
  support::TempDir documents;
  const fs::path document = documents / "ws.json";
  std::ofstream(document) << R"({"channels":[],"messages":[],"reads":[],"version":1})";
  for (const std::string command : {"backup", "restore", "import"}) {
    SCOPED_TRACE(command);
    support::TempDir dir;
    const fs::path data = marked_folder(
        dir.path(),
        R"({"backup":"host-backup-1700000000000","safetyCopy":".restore-aside-1700000000001","files":1,"bytes":4096})");
    const fs::path backup = data / "backups" / "host-backup-1700000000000";
    std::vector<std::string> args{command};
    if (command == "restore") args.push_back(s.backup.string());
    if (command == "import") args.push_back(document.string());
    const auto before = tree(data);
    const auto r = support::run(
        support::with_look_refused(support::server_command(data, args), {backup, 1, EACCES, support::RefusedCall::look}));
    if (r.code == 125) GTEST_SKIP() << "no look can be refused here: " << r.err;
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, command + " refused: " + (data / "restore-unfinished.json").string() + ": the restore of backup " +
                         backup.string() + " into " + data.string() +
                         " did not finish, so the folder is partly restored. Its backup cannot be read (" +
                         backup.string() +
                         ": Permission denied), so the host neither lists it nor finishes the restore from it: let "
                         "this job's user read " +
                         backup.string() +
                         ", then restore host-backup-1700000000000 again in the host's Backups screen, or start the "
                         "server from the host, which finishes it first.\n");
    EXPECT_TRUE(tree(data) == before) << "the data folder changed";
  }
}

// Beside a holder of the folder's lock, a marked folder is not looked at:
// the mark is read under the lock, so the command line's backup, restore
// and import name the holder, and change nothing.
TEST(MarkedFolder, BesideAHolderTheCommandLineNamesTheHolderNotTheMark) {
  const Stores& s = stores();
  support::TempDir dir;
  const fs::path data = marked_folder(
      dir.path(),
      R"({"backup":"host-backup-1700000000000","safetyCopy":".restore-aside-1700000000001","files":1,"bytes":4096})");
  const fs::path document = dir / "ws.json";
  std::ofstream(document) << R"({"channels":[],"messages":[],"reads":[],"version":1})";
  support::LockHeldByChild holder(data / "quorvane-server.lock");
  ASSERT_TRUE(holder.holding());
  const std::string in_use = "data folder " + data.string() + " is in use by another program (pid " +
                             std::to_string(holder.pid()) + ")";
  const std::string refusing = "quorvane-server: FATAL: " + in_use + " \xE2\x80\x94 refusing to ";
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"backup"}, "backup refused: " + in_use + "; nothing was backed up. Back up again once that has ended.\n"},
      {{"restore", s.backup.string()}, refusing + "restore\n"},
      {{"import", document.string()}, refusing + "import\n"},
  };
  const auto before = tree(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = support::run_server_command(data, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.said);
    EXPECT_TRUE(tree(data) == before) << "the data folder changed";
  }
}

// The command line's backup of `data`, held by `seam` once it has copied
// its first store.
support::Process backup_held_after_its_first_copy(e2e::ReadSeam& seam, const fs::path& data) {
  seam.hold();
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"backup"};
  o.env = seam.env({{"QUORVANE_DATA", data.string()}});
  return support::Process(std::move(o));
}

// A backup during which a host restore began (its mark written between the
// copies and their publishing) publishes nothing and leaves no work folder.
TEST(MarkedFolder, ABackupDuringWhichTheFolderWasMarkedIsNotPublished) {
  support::TempDir dir;
  const fs::path data = marked_folder(dir.path(), "unused");
  fs::remove(data / "restore-unfinished.json");
  const auto backups_before = tree(data / "backups");
  e2e::ReadSeam seam;
  support::Process backup = backup_held_after_its_first_copy(seam, data);
  ASSERT_TRUE(e2e::ReadSeam::paused(backup, "backup #1")) << backup.err();
  std::ofstream(data / "restore-unfinished.json", std::ios::binary)
      << R"({"backup":"host-backup-1700000000000","safetyCopy":".restore-aside-1700000000001","files":1,"bytes":4096})";
  seam.release();

  EXPECT_EQ(backup.wait_exit(), 1);
  EXPECT_EQ(backup.out(), "");
  EXPECT_TRUE(backup.err().ends_with("\nbackup refused: " + (data / "restore-unfinished.json").string() +
                                     ": the restore of backup " +
                                     (data / "backups" / "host-backup-1700000000000").string() + " into " +
                                     data.string() + " did not finish, so the folder is partly restored. To finish "
                                     "it, restore host-backup-1700000000000 again in the host's Backups screen, or "
                                     "start the server from the host, which finishes it first.\n"))
      << backup.err();
  // The claim of the backups folder, made before any copy, stays: it is no backup.
  auto after = tree(data / "backups");
  after.erase(std::string(admin::backups_owner_file));
  EXPECT_TRUE(after == backups_before) << "a backup or its work folder is left";
}

// With no server on the folder, the backup holds the folder's lock while it
// copies the stores one after the other: no restore of the whole folder
// starts between them. Beside a running server, whose lock it is, it goes on.
TEST(MarkedFolder, ABackupWithNoServerHoldsTheFoldersLockWhileItCopies) {
  support::TempDir dir;
  const fs::path data = marked_folder(dir.path(), "unused");
  fs::remove(data / "restore-unfinished.json");
  e2e::ReadSeam seam;
  support::Process backup = backup_held_after_its_first_copy(seam, data);
  ASSERT_TRUE(e2e::ReadSeam::paused(backup, "backup #1")) << backup.err();
  const auto probe = platform::lock_file(data / "quorvane-server.lock");
  seam.release();
  ASSERT_FALSE(probe) << "the folder's lock was free while the backup copied";
  EXPECT_EQ(probe.error().kind, platform::LockError::Kind::held);
  EXPECT_EQ(backup.wait_exit(), 0) << backup.err();
  EXPECT_TRUE(platform::lock_file(data / "quorvane-server.lock")) << "the lock outlived the backup";
}

// What a folder holds, each entry by its kind: a file by its bytes, a link
// by what it names; never opened otherwise (a named pipe waits for a writer).
// The jobs' own files, as the lock, are no data: a data folder's id and the
// record of whose backups a folder holds.
std::map<std::string, std::string> placed(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "quorvane-server.lock") continue;
    if (const fs::path name = it->path().filename();
        name == admin::data_folder_id_file || name == admin::backups_owner_file)
      continue;
    const auto status = it->symlink_status();
    out[rel] = fs::is_symlink(status)     ? "<link to " + fs::read_symlink(it->path()).string() + ">"
               : fs::is_directory(status) ? "<folder>"
               : fs::is_regular_file(status) ? common::read_file(it->path()).value_or("<unreadable>")
                                             : "<no file>";
  }
  return out;
}

enum class Put { link_to_the_file, link_to_nothing, folder, named_pipe, socket, device };

// `what` put in the place of `name` in `folder`; a link to the file takes it
// (and a store's logs with it) to `elsewhere`, where the link leads. What
// the machine cannot make (a device, as an ordinary user), said.
std::optional<std::string> put_in_place(const fs::path& folder, const std::string& name, Put what,
                                        const fs::path& elsewhere) {
  const fs::path at = folder / name;
  if (what == Put::link_to_the_file) {
    fs::create_directories(elsewhere);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path one = at.string() + suffix;
      if (fs::exists(one) && (*suffix == '\0' || name.ends_with(".db")))
        fs::rename(one, elsewhere / (name + suffix));
    }
    fs::create_symlink(elsewhere / name, at);
    return std::nullopt;
  }
  fs::remove(at);
  switch (what) {
    case Put::link_to_nothing:
      fs::create_symlink(elsewhere / "gone", at);
      return std::nullopt;
    case Put::folder:
      return support::make_no_file(support::NoFile::folder, at);
    case Put::named_pipe:
      return support::make_no_file(support::NoFile::named_pipe, at);
    case Put::socket:
      return support::make_no_file(support::NoFile::socket, at);
    default:
      return support::make_no_file(support::NoFile::device, at);
  }
}

// Fails the copy of the chat store into the data folder: the restore rolls
// back from its safety copy.
class FailingCopyIn : public host_core::FileOps {
 public:
  explicit FailingCopyIn(fs::path data) : data_(std::move(data)) {}
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    if (to == data_ / "messaging.db" && !failed_) {
      failed_ = true;
      return std::unexpected(from.string() + ": copy failed on purpose");
    }
    return FileOps::copy_file(from, to);
  }

 private:
  fs::path data_;
  bool failed_ = false;
};

std::set<std::string> backup_ids(const fs::path& data) {
  std::set<std::string> out;
  for (const auto& info : host_core::list_backups(data)) out.insert(info.id);
  return out;
}

// What a store's or a log's place holds in a data folder or a backup,
// in turn: a link to a file (its logs beside the file it names), a link to
// nothing, a folder, a pipe, a socket, a device. A link to a file is taken
// as the store it names, with all its logs held, read back row by row;
// anything else refuses before anything is published or changed, naming the
// path and what is there, and nothing says done without the store.
struct PlaceCase {
  std::string name;
  Put put;
  std::string what;  // after "<path> is ", {dir} the row's folder; empty: taken as the file
  // The command line's backup opens the stores through the library, which
  // takes no log that is a link: refused, saying so.
  bool cli_backup_refused = false;
};

const std::vector<PlaceCase> kPlaceCases = {
    {"auth.db", Put::link_to_the_file, ""},
    {"auth.db", Put::link_to_nothing, "a link to {dir}/elsewhere/gone: No such file or directory"},
    {"auth.db", Put::folder, "a folder, not a store file"},
    {"auth.db", Put::named_pipe, "a named pipe, not a store file"},
    {"auth.db", Put::socket, "a socket, not a store file"},
    {"auth.db", Put::device, "a device, not a store file"},
    {"auth.db-wal", Put::link_to_the_file, "", true},
    {"auth.db-wal", Put::link_to_nothing, "a link to {dir}/elsewhere/gone: No such file or directory"},
    {"auth.db-wal", Put::named_pipe, "a named pipe, not a store file"},
    {"messaging.db", Put::link_to_the_file, ""},
    {"messaging.db", Put::folder, "a folder, not a store file"},
    {"messaging.db", Put::socket, "a socket, not a store file"},
    {"messaging.db-wal", Put::link_to_the_file, "", true},
    {"messaging.db-wal", Put::folder, "a folder, not a store file"},
    {"messaging.db-wal", Put::socket, "a socket, not a store file"},
    {"messaging.db-journal", Put::link_to_nothing, "a link to {dir}/elsewhere/gone: No such file or directory"},
    {"messaging.db-journal", Put::named_pipe, "a named pipe, not a store file"},
};

// The fixture's folder with a host's offline backup of it, made once.
struct BackedUp {
  support::TempDir dir{"qv-places-backed-up"};
  fs::path data = dir / "data";
  std::string id;
};

const BackedUp& backed_up() {
  static const std::unique_ptr<BackedUp> made = [] {
    auto b = std::make_unique<BackedUp>();
    fs::copy(stores().data, b->data, fs::copy_options::recursive);
    const auto info = host_core::backup_now(b->data, false);
    EXPECT_TRUE(info) << info.error();
    if (info) b->id = info->id;
    return b;
  }();
  return *made;
}

// A fresh copy of the fixture's folder, its late writes in the logs alone;
// with `with_backup`, its backups folder holds backed_up()'s backup.
struct PlaceRow {
  support::TempDir dir{"qv-places"};
  fs::path data;
  fs::path elsewhere = dir / "elsewhere";
  explicit PlaceRow(bool with_backup = false, std::string_view name = "data") : data(dir / name) {
    fs::copy(with_backup ? backed_up().data : stores().data, data, fs::copy_options::recursive);
    // Its own backups, as the copy's next backup records them (the record
    // copied names the fixture's folder), so that they stay its own where
    // a case moves them elsewhere.
    if (with_backup)
      EXPECT_TRUE(common::write_atomic(
          data / "backups" / admin::backups_owner_file,
          support::owner_record_of(common::read_file(data / admin::data_folder_id_file).value_or(""), data)));
  }
  // "<at>/<name> is <what>" of the case.
  std::string refusal(const PlaceCase& c, const fs::path& at) const {
    std::string what = c.what;
    if (const auto key = what.find("{dir}"); key != std::string::npos) what.replace(key, 5, dir.path().string());
    return (at / c.name).string() + " is " + what;
  }
};

void expect_late_rows(const fs::path& folder) {
  EXPECT_EQ(usernames(folder / "auth.db"), kLateAccounts) << folder;
  EXPECT_EQ(bodies(folder / "messaging.db"), messages("early", 10, "late", 5)) << folder;
}

std::string store_of(const PlaceCase& c) { return c.name.substr(0, c.name.find(".db") + 3); }

std::string case_label(const PlaceCase& c) { return c.name + ": " + (c.what.empty() ? "a link to the file" : c.what); }

// The host's offline backup and its restore (the safety copy and the
// rollback from it), and the command line's backup, of a data folder. The
// rows of a device (only root makes one), or all the others.
void places_in_the_data_folder(bool devices) {
  for (const PlaceCase& c : kPlaceCases) {
    if ((c.put == Put::device) != devices) continue;
    SCOPED_TRACE(case_label(c));
    {
      SCOPED_TRACE("in the data folder: the host's backup, and its restore rolled back");
      PlaceRow row(/*with_backup=*/true);
      const std::string earlier = backed_up().id;
      ASSERT_FALSE(earlier.empty());
      if (const auto cannot = put_in_place(row.data, c.name, c.put, row.elsewhere)) FAIL() << *cannot;
      const auto before = placed(row.data);
      const auto elsewhere_before = fs::exists(row.elsewhere) ? placed(row.elsewhere) : decltype(before){};

      const auto backup = host_core::backup_now(row.data, false);
      auto failing = FailingCopyIn(row.data);
      const auto restore = host_core::restore_backup(row.data, earlier, false, failing);
      if (c.what.empty()) {
        ASSERT_TRUE(backup) << backup.error();
        expect_late_rows(row.data / "backups" / backup->id);
        // The safety copy held the store it names: the rollback puts it back.
        ASSERT_FALSE(restore);
        EXPECT_NE(restore.error().find("your previous data was put back and checked"), std::string::npos)
            << restore.error();
        expect_late_rows(row.data);
        // Clearing removed the link, never what it names.
        EXPECT_TRUE(placed(row.elsewhere) == elsewhere_before) << "what the link names changed";
      } else {
        ASSERT_FALSE(backup);
        EXPECT_EQ(backup.error(), std::string(host_core::backup_failed_prefix) + row.refusal(c, row.data) +
                                      ". Nothing was kept.");
        ASSERT_FALSE(restore);
        EXPECT_EQ(restore.error(), "Restore not started: could not set your current data aside (" +
                                       row.refusal(c, row.data) + "). Nothing in " + row.data.string() +
                                       " was changed.");
        EXPECT_TRUE(placed(row.data) == before) << "the data folder changed";
      }
      EXPECT_EQ(backup_ids(row.data).size(), c.what.empty() ? 2u : 1u);

      SCOPED_TRACE("in the data folder: the command line's backup");
      PlaceRow cli_row;
      ASSERT_FALSE(put_in_place(cli_row.data, c.name, c.put, cli_row.elsewhere));
      fs::create_directories(cli_row.data / "backups");
      const auto cli_before = placed(cli_row.data);
      const auto cli = support::run_server_command(cli_row.data, {"backup"});
      const std::string store = store_of(c);
      if (c.cli_backup_refused) {
        const fs::path log = cli_row.data / c.name;
        EXPECT_EQ(cli.code, 1);
        EXPECT_EQ(cli.out, "");
        EXPECT_EQ(cli.err, "backup " + store + " failed: " + log.string() + " is a link to " +
                               fs::read_symlink(log).string() +
                               ", and SQLite opens no log that is a link (nor does the server): put the file it names "
                               "in its place, then back up again; nothing was backed up\n");
        EXPECT_TRUE(placed(cli_row.data) == cli_before) << "the data folder changed";
      } else if (c.what.empty()) {
        ASSERT_EQ(cli.code, 0) << cli.err;
        expect_late_rows(cli.out.substr(std::string("backup written to ").size(), cli.out.size() - 19));
      } else {
        EXPECT_EQ(cli.code, 1);
        EXPECT_EQ(cli.out, "");
        EXPECT_EQ(cli.err, "backup " + store + " failed: " + cli_row.refusal(c, cli_row.data) +
                               "; nothing was backed up\n");
        EXPECT_TRUE(placed(cli_row.data) == cli_before) << "the data folder changed";
      }
    }
  }
}

TEST(StorePlacesInTheDataFolder, TheHostsBackupAndSafetyCopyAndTheCommandLinesBackupTakeOnlyAFileOrALinkToOne) {
  places_in_the_data_folder(/*devices=*/false);
}

TEST(StorePlacesInTheDataFolder, TheHostsBackupAndSafetyCopyAndTheCommandLinesBackupRefuseADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  places_in_the_data_folder(/*devices=*/true);
}

// `data` as the host's restore of backup `id` left it when it was cut short
// once its mark was written: the data set aside in ".restore-aside-1", the
// mark counting the backup's files.
bool cut_short_once_marked(const fs::path& data, const std::string& id) {
  const fs::path aside = data / "backups" / ".restore-aside-1";
  fs::create_directories(aside);
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename() != "backups") fs::copy(e.path(), aside / e.path().filename(), fs::copy_options::recursive);
  std::uint64_t files = 0, bytes = 0;
  if (const auto manifest = host_core::walk_tree(data / "backups" / id))
    for (const auto& [rel, size] : *manifest)
      if (size) ++files, bytes += *size;
  return common::write_atomic(data / "restore-unfinished.json",
                              admin::restore_mark_text({id, ".restore-aside-1", files, bytes}))
      .has_value();
}

// The host's restore and its finishing, and the command line's restore, of
// a backup, each over a folder whose accounts are no longer the backup's.
// The rows of a device (only root makes one), or all the others.
void places_in_the_backup(bool devices) {
  for (const PlaceCase& c : kPlaceCases) {
    if ((c.put == Put::device) != devices) continue;
    SCOPED_TRACE(case_label(c));
    const auto with_backup = [&](PlaceRow& row) -> std::string {
      const std::string id = backed_up().id;
      EXPECT_EQ(e2e::sqlite_exec(row.data / "auth.db", "UPDATE accounts SET username='current-' || username"), "");
      // A backup keeps its stores' logs folded in: the log a reader of the
      // store left there, empty, is the one linked.
      const fs::path log = row.data / "backups" / id / c.name;
      if (c.put == Put::link_to_the_file && !c.name.ends_with(".db") && !fs::exists(log)) std::ofstream{log};
      EXPECT_FALSE(put_in_place(row.data / "backups" / id, c.name, c.put, row.elsewhere));
      return id;
    };
    const std::vector<std::string> current{"current-boss", "current-boss2", "current-early", "current-late"};
    {
      SCOPED_TRACE("in the backup: the host's restore");
      PlaceRow row(/*with_backup=*/true);
      const std::string id = with_backup(row);
      ASSERT_FALSE(id.empty());
      const fs::path backup = row.data / "backups" / id;
      const auto data_before = placed(row.data);
      const auto restore = host_core::restore_backup(row.data, id, false);
      if (c.what.empty()) {
        ASSERT_TRUE(restore) << restore.error();
        expect_late_rows(row.data);
      } else {
        ASSERT_FALSE(restore);
        EXPECT_EQ(restore.error(), "Restore not started: could not read the backup (" + row.refusal(c, backup) +
                                       "). Nothing in " + row.data.string() + " was changed.");
        EXPECT_TRUE(placed(row.data) == data_before) << "the data folder changed";
        EXPECT_EQ(usernames(row.data / "auth.db"), current);
      }
    }
    {
      SCOPED_TRACE("in the backup: the host's finishing of a restore cut short once its mark was written");
      PlaceRow row(/*with_backup=*/true);
      const std::string id = with_backup(row);
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(cut_short_once_marked(row.data, id));
      const auto finished = host_core::finish_unfinished_restore(row.data);
      ASSERT_TRUE(finished) << finished.error();
      ASSERT_TRUE(*finished);
      if (c.what.empty()) {
        EXPECT_NE(finished->value().find("it was finished from the backup"), std::string::npos) << **finished;
        expect_late_rows(row.data);
      } else {
        EXPECT_NE(finished->value().find("its backup is no longer whole (" + row.refusal(c, row.data / "backups" / id) +
                                         "): your previous data was put back"),
                  std::string::npos)
            << **finished;
        EXPECT_EQ(usernames(row.data / "auth.db"), current);
      }
      EXPECT_FALSE(fs::exists(row.data / "restore-unfinished.json"));
    }
    {
      SCOPED_TRACE("in the backup: the command line's restore");
      PlaceRow row(/*with_backup=*/true);
      const std::string id = with_backup(row);
      ASSERT_FALSE(id.empty());
      const fs::path backup = row.data / "backups" / id;
      const auto data_before = placed(row.data);
      const auto cli = support::run_server_command(row.data, {"restore", backup.string()});
      if (c.what.empty()) {
        ASSERT_EQ(cli.code, 0) << cli.err;
        expect_late_rows(row.data);
      } else {
        EXPECT_EQ(cli.code, 1);
        // The backup lists what it holds: refused as not whole before any store is read.
        EXPECT_EQ(cli.err, "restore refused: " + backup.string() + " is not a whole backup: " + row.refusal(c, backup) +
                               "; nothing was restored\n");
        EXPECT_TRUE(placed(row.data) == data_before) << "the data folder changed";
      }
    }
  }
}

TEST(StorePlacesInTheBackup, TheHostsRestoreAndFinishingAndTheCommandLinesRestoreTakeOnlyAFileOrALinkToOne) {
  places_in_the_backup(/*devices=*/false);
}

TEST(StorePlacesInTheBackup, TheHostsRestoreAndFinishingAndTheCommandLinesRestoreRefuseADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  places_in_the_backup(/*devices=*/true);
}

// Which of a data folder's places is a link to the folder it was: the data
// folder itself (moved to a bigger disk and linked back), or its backups
// (kept on another disk).
enum class Linked { data_folder, backups };

// A fresh copy of the fixture's folder with backed_up()'s backup, `linked`
// moved to `moved` and a link to it left in its place.
struct LinkedRow : PlaceRow {
  fs::path at;
  fs::path moved;
  explicit LinkedRow(Linked linked) : PlaceRow(/*with_backup=*/true) {
    at = linked == Linked::data_folder ? data : data / "backups";
    moved = dir / "other-disk" / at.filename();
    fs::create_directories(moved.parent_path());
    fs::rename(at, moved);
    fs::create_directory_symlink(moved, at);
  }
  // The accounts renamed, so that a restore shows.
  void change_accounts() const {
    EXPECT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current-' || username"), "");
  }
  std::string earlier() const { return backed_up().id; }
};

// The reply of the running server's online backup, asked on its admin plane.
support::HttpReply online_backup(const support::Restarted& server) {
  return support::http(
      "127.0.0.1", server.admin_port,
      support::HttpRequest{"POST", "/admin/backup", {}, {{"Host", "127.0.0.1:" + std::to_string(server.admin_port)}}, {}});
}

std::string named_in_line(const std::string& out, std::string_view before) {
  const auto at = out.find(before);
  if (at == std::string::npos) return {};
  std::string rest = out.substr(at + before.size());
  if (const auto nl = rest.find('\n'); nl != std::string::npos) rest.erase(nl);
  return rest;
}

// Each job on a folder whose data folder, or whose backups folder, is a link
// to the folder: it works in the folder the link names as on plain folders,
// its rows read back with SQLite, and leaves the link a link.
TEST(LinkedFolders, EveryJobWorksInTheFolderALinkNames) {
  const struct {
    const char* job;
    std::function<void(const LinkedRow&)> run;
  } jobs[] = {
      {"the host's offline backup, its listing and pruning",
       [](const LinkedRow& row) {
         const auto backup = host_core::backup_now(row.data, false);
         ASSERT_TRUE(backup) << backup.error();
         expect_late_rows(fs::canonical(row.data / "backups") / backup->id);
         const auto listed = host_core::list_backups(row.data);
         ASSERT_EQ(listed.size(), 2u);
         EXPECT_EQ(listed[0].id, backup->id);
         EXPECT_EQ(listed[0].bytes, backup->bytes);
         EXPECT_GT(listed[0].bytes, 0u);
         EXPECT_EQ(host_core::prune_backups(row.data, 1), std::vector<std::string>{row.earlier()});
         EXPECT_EQ(backup_ids(row.data), std::set<std::string>{backup->id});
       }},
      {"the host's restore",
       [](const LinkedRow& row) {
         row.change_accounts();
         const auto restored = host_core::restore_backup(row.data, row.earlier(), false);
         ASSERT_TRUE(restored) << restored.error();
         EXPECT_EQ(*restored, "");
         expect_late_rows(row.data);
         // The safety copy went once the restore was on disk; the backup stays.
         EXPECT_EQ(names_in(row.data / "backups"), std::set<std::string>{row.earlier()});
       }},
      {"the host's finishing of a restore cut short",
       [](const LinkedRow& row) {
         row.change_accounts();
         ASSERT_TRUE(cut_short_once_marked(row.data, row.earlier()));
         const auto finished = host_core::finish_unfinished_restore(row.data);
         ASSERT_TRUE(finished) << finished.error();
         ASSERT_TRUE(*finished);
         EXPECT_NE(finished->value().find("it was finished from the backup"), std::string::npos) << **finished;
         expect_late_rows(row.data);
         EXPECT_FALSE(fs::exists(row.data / "restore-unfinished.json"));
       }},
      {"the command line's backup",
       [](const LinkedRow& row) {
         const auto cli = support::run_server_command(row.data, {"backup"});
         ASSERT_EQ(cli.code, 0) << cli.err;
         const fs::path written = named_in_line(cli.out, "backup written to ");
         EXPECT_EQ(written.parent_path(), fs::canonical(row.data / "backups"));
         expect_late_rows(written);
       }},
      {"the command line's restore",
       [](const LinkedRow& row) {
         row.change_accounts();
         const auto cli = support::run_server_command(row.data, {"restore", (row.data / "backups" / row.earlier()).string()});
         ASSERT_EQ(cli.code, 0) << cli.err;
         expect_late_rows(row.data);
       }},
      {"the command line's export and import",
       [](const LinkedRow& row) {
         const fs::path file = row.dir / "workspace.json";
         const auto exported = support::run_server_command(row.data, {"export", file.string()});
         ASSERT_EQ(exported.code, 0) << exported.err;
         EXPECT_NE(common::read_file(file).value_or("").find("\"late 4\""), std::string::npos);
         ASSERT_TRUE(common::write_atomic(file, R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"imported",
             "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})"));
         const auto imported = support::run_server_command(row.data, {"import", file.string()});
         ASSERT_EQ(imported.code, 0) << imported.err;
         EXPECT_EQ(held(row.data / "messaging.db", "SELECT name FROM channels WHERE id = 'chn_1'"),
                   std::vector<std::string>{"imported"});
         expect_late_rows(row.data);
       }},
      {"the server's start and its online backup",
       [](const LinkedRow& row) {
         // As a folder moved by hand may be: the start makes it private.
         fs::permissions(fs::canonical(row.data), fs::perms(0755));
         support::Restarted server(row.data);
         EXPECT_EQ(fs::status(row.data).permissions() & fs::perms::all, fs::perms::owner_all);
         const auto reply = online_backup(server);
         ASSERT_EQ(reply.status, 200) << reply.body;
         const std::string id = json::parse(reply.body).value("id", "");
         ASSERT_FALSE(id.empty()) << reply.body;
         expect_late_rows(row.data / "backups" / id);
         EXPECT_EQ(backup_ids(row.data), (std::set<std::string>{row.earlier(), id}));
       }},
  };
  for (const Linked linked : {Linked::data_folder, Linked::backups}) {
    SCOPED_TRACE(linked == Linked::data_folder ? "the data folder is a link" : "the backups folder is a link");
    for (const auto& job : jobs) {
      SCOPED_TRACE(job.job);
      const LinkedRow row(linked);
      job.run(row);
      EXPECT_TRUE(fs::is_symlink(row.at)) << row.at;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(row.moved))) << row.moved;
    }
  }
}

// The real server's online backup of `data`: its error, or its reply.
std::string online_backup_said(const fs::path& data) {
  support::Restarted server(data);
  const auto reply = online_backup(server);
  return reply.status == 500 ? json::parse(reply.body).value("error", "") : reply.body;
}

// Where a newer system call with a sound fallback is refused (a sandbox
// whose filter does not know it answers EPERM: statx, renameat2, getrandom,
// statfs), every job on a plain backups folder with no owner record and on
// a linked one with its record works, through the real server binary under
// such a filter and the host's jobs under it in a child: the folders are
// looked at with stat, as on a file system that keeps no birth times,
// named without replacing as on one that has no such rename, random names
// read from /dev/urandom, and the owner at its path told without its
// disk's id, as on a file system that gives none.
TEST(RefusedCalls, EveryJobOnAPlainOrALinkedBackupsFolderWorks) {
  const std::vector<std::vector<std::string>> refusals{
      {"statx"}, {"renameat2"}, {"getrandom"}, {"statfs"}, {"statx", "renameat2", "getrandom", "statfs"}};
  if (const auto why = support::calls_refusal_unavailable(refusals.back())) GTEST_SKIP() << *why;
  std::vector<std::string> calls;
  const auto under_filter = [&](const std::function<std::string()>& job) {
    return support::in_child([&] {
      if (const auto why = support::refuse_calls(calls)) return *why;
      return job();
    });
  };
  const auto refused = [&](const fs::path& data, std::vector<std::string> args) {
    auto o = support::server_command(data, std::move(args));
    o.refused_calls = calls;
    return support::run(std::move(o));
  };
  const auto change_accounts = [](const fs::path& data) {
    EXPECT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current-' || username"), "");
  };
  const std::string earlier = backed_up().id;
  const struct {
    const char* job;
    std::function<void(const fs::path&)> run;
  } jobs[] = {
      {"the command line's backup",
       [&](const fs::path& data) {
         const auto cli = refused(data, {"backup"});
         ASSERT_EQ(cli.code, 0) << cli.err;
         const fs::path written = named_in_line(cli.out, "backup written to ");
         EXPECT_EQ(written.parent_path(), fs::canonical(data / "backups"));
         expect_late_rows(written);
       }},
      {"the server's start and its online backup",
       [&](const fs::path& data) {
         support::Restarted server(data, {}, calls);
         const auto reply = online_backup(server);
         ASSERT_EQ(reply.status, 200) << reply.body;
         const std::string id = json::parse(reply.body).value("id", "");
         ASSERT_FALSE(id.empty()) << reply.body;
         expect_late_rows(data / "backups" / id);
       }},
      {"the command line's restore",
       [&](const fs::path& data) {
         change_accounts(data);
         const auto cli = refused(data, {"restore", (data / "backups" / earlier).string()});
         ASSERT_EQ(cli.code, 0) << cli.err;
         expect_late_rows(data);
       }},
      {"the host's offline backup",
       [&](const fs::path& data) {
         const std::string said = under_filter([&] {
           const auto made = host_core::backup_now(data, false);
           return made ? made->id : "failed: " + made.error();
         });
         ASSERT_EQ(said.find("failed: "), std::string::npos) << said;
         expect_late_rows(data / "backups" / said);
       }},
      {"the host's restore",
       [&](const fs::path& data) {
         change_accounts(data);
         const std::string said = under_filter([&] {
           const auto restored = host_core::restore_backup(data, earlier, false);
           return restored ? "restored" : restored.error();
         });
         ASSERT_EQ(said, "restored");
         expect_late_rows(data);
       }},
  };
  for (const auto& refusal : refusals) {
    calls = refusal;
    std::string named;
    for (const auto& call : calls) named += " " + call;
    SCOPED_TRACE("refused:" + named);
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(linked ? "a linked backups folder" : "a plain backups folder with no owner record");
      for (const auto& job : jobs) {
        SCOPED_TRACE(job.job);
        if (linked) {
          const LinkedRow row(Linked::backups);
          job.run(row.data);
          EXPECT_TRUE(fs::is_symlink(row.at)) << row.at;
        } else {
          const PlaceRow row(/*with_backup=*/true);
          fs::remove(row.data / "backups" / admin::backups_owner_file);
          job.run(row.data);
        }
      }
    }
  }
}

// What a backups folder that cannot be used holds in its place, in turn: a
// link to nothing, a link to a file, a link into the data folder itself
// (each copy of the folder would hold the copy under way), a file.
enum class NoBackups { link_to_nothing, link_to_a_file, link_into_the_data_folder, file };

// Each job that makes a folder in the backups folder refuses one it cannot
// use at once, with one line that names it and what is there and says what
// to do, and changes nothing.
TEST(LinkedFolders, ABackupsFolderThatCannotBeUsedIsRefusedByEveryJobWithOneLine) {
  const struct {
    NoBackups put;
    std::string what;   // after "<data>/backups is ", {dir} the row's folder
    std::string to_do;  // after "backups must be a folder, or a link to one; "
  } places[] = {
      {NoBackups::link_to_nothing, "a link to {dir}/other-disk/gone, which is not there",
       "make the folder it names, or put a folder in the link's place"},
      {NoBackups::link_to_a_file, "a link to {dir}/other-disk/file, which is a file, not a folder",
       "move the file it names away, or point the link to a folder"},
      {NoBackups::link_into_the_data_folder, "a link to {dir}/data/kept, which is in the data folder itself",
       "point the link to a folder outside the data folder"},
      {NoBackups::file, "a file", "move it away, and a folder is made in its place"},
  };
  const struct {
    const char* job;
    std::function<std::string(const fs::path& data)> run;  // what it said
    std::string before, after;                             // around the line
  } jobs[] = {
      {"the host's offline backup",
       [](const fs::path& data) {
         const auto backup = host_core::backup_now(data, false);
         return backup ? std::string("done") : backup.error();
       },
       "Backup failed: ", ". Nothing was kept."},
      {"the host's restore",
       [](const fs::path& data) {
         const auto restored = host_core::restore_backup(data, backed_up().id, false);
         return restored ? std::string("done") : restored.error();
       },
       "Restore not started: ", ". Nothing in {data} was changed."},
      {"the command line's backup",
       [](const fs::path& data) {
         const auto cli = support::run_server_command(data, {"backup"});
         return cli.code == 1 && cli.out.empty() ? cli.err : "exit " + std::to_string(cli.code) + ": " + cli.out;
       },
       "backup failed: ", "; nothing was backed up\n"},
      {"the online backup", online_backup_said, "", ""},
  };
  const auto with_dir = [](std::string text, const std::string& key, const fs::path& dir) {
    if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), dir.string());
    return text;
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    for (const auto& job : jobs) {
      SCOPED_TRACE(job.job);
      PlaceRow row(/*with_backup=*/true);
      const fs::path backups = row.data / "backups";
      const fs::path other = row.dir / "other-disk";
      fs::create_directories(other);
      ASSERT_TRUE(common::write_atomic(other / "file", "not a folder"));
      if (place.put == NoBackups::file) {
        fs::remove_all(backups);
        ASSERT_TRUE(common::write_atomic(backups, "not a folder"));
      } else {
        fs::rename(backups, place.put == NoBackups::link_into_the_data_folder ? row.data / "kept" : other / "kept");
        fs::create_symlink(place.put == NoBackups::link_to_nothing    ? other / "gone"
                           : place.put == NoBackups::link_to_a_file ? other / "file"
                                                                    : row.data / "kept",
                           backups);
      }
      const auto before = placed(row.dir.path());
      const std::string line =
          backups.string() + " is " + with_dir(place.what, "{dir}", row.dir.path()) +
          ": backups must be a folder, or a link to one; " + place.to_do;
      EXPECT_EQ(job.run(row.data), job.before + line + with_dir(job.after, "{data}", row.data));
      // The server's start writes its own files in the data folder: there,
      // what is in the backups' place and what it leads to.
      const bool server = std::string_view(job.job) == "the online backup";
      const auto kept = [&](std::map<std::string, std::string> all) {
        std::erase_if(all, [&](const auto& entry) {
          return server && !entry.first.starts_with("other-disk") && !entry.first.starts_with("data/kept") &&
                 entry.first != "data/backups";
        });
        return all;
      };
      EXPECT_TRUE(kept(placed(row.dir.path())) == kept(before)) << "something changed";
    }
  }
}

// ---- A backups folder that two data folders lead to ----

std::string owner_record(const fs::path& backups) {
  return common::read_file(backups / admin::backups_owner_file).value_or("<none>");
}

// The data folder's id, without its line's end.
std::string folder_id(const fs::path& data) {
  std::string id = common::read_file(data / admin::data_folder_id_file).value_or("<none>");
  if (id.ends_with('\n')) id.pop_back();
  return id;
}

std::vector<std::string> listed_ids(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& info : host_core::list_backups(data)) out.push_back(info.id);
  return out;
}

// Where getrandom is refused, what draws random bytes through the TLS
// library works from the system's other source, in the real server binary:
// a first backup of a folder with no id yet (the id and the staged files'
// names), plain and linked, by the command line and by the running server;
// a registration (its salts and tokens); a TLS handshake.
TEST(RefusedCalls, WhatDrawsRandomBytesWorksWhereGetrandomIsRefused) {
  const std::vector<std::string> calls{"getrandom"};
  if (const auto why = support::calls_refusal_unavailable(calls)) GTEST_SKIP() << *why;
  const struct {
    const char* job;
    std::function<fs::path(const fs::path& data)> run;  // the backup written
  } backups[] = {
      {"the command line's backup",
       [&](const fs::path& data) {
         auto o = support::server_command(data, {"backup"});
         o.refused_calls = calls;
         const auto cli = support::run(std::move(o));
         EXPECT_EQ(cli.code, 0) << cli.err;
         return fs::path(named_in_line(cli.out, "backup written to "));
       }},
      {"the server's online backup",
       [&](const fs::path& data) {
         support::Restarted server(data, {}, calls);
         const auto reply = online_backup(server);
         EXPECT_EQ(reply.status, 200) << reply.body;
         const std::string id = reply.status == 200 ? json::parse(reply.body).value("id", "") : "";
         return id.empty() ? fs::path() : data / "backups" / id;
       }},
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a linked backups folder" : "a plain backups folder");
    for (const auto& job : backups) {
      SCOPED_TRACE(job.job);
      std::optional<LinkedRow> linked_row;
      std::optional<PlaceRow> plain_row;
      const fs::path data = linked ? linked_row.emplace(Linked::backups).data : plain_row.emplace(true).data;
      // No id yet, and so no owner: the backup gives the folder both.
      fs::remove(data / admin::data_folder_id_file);
      fs::remove(data / "backups" / admin::backups_owner_file);
      const fs::path written = job.run(data);
      ASSERT_FALSE(written.empty());
      expect_late_rows(written);
      EXPECT_EQ(folder_id(data).size(), 32u) << folder_id(data);
      const std::string record = owner_record(data / "backups");
      EXPECT_NE(record.find(folder_id(data)), std::string::npos) << record;
    }
  }

  support::TempDir dir{"qv-no-getrandom"};
  const fs::path data = dir / "data";
  {
    support::Restarted server(data, {{"QUORVANE_REGISTRATION", "open"}}, calls);
    const auto reg = support::http(
        "127.0.0.1", server.port,
        support::HttpRequest{"POST",
                             "/auth/register",
                             R"({"credentials":{"username":"alice","password":"correct horse"},)"
                             R"("device":{"name":"Desk","platform":"linux"},"remember":false})",
                             {{"Host", "127.0.0.1:" + std::to_string(server.port)},
                              {"Content-Type", "application/json"}},
                             {}});
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_EQ(json::parse(reg.body)["token"].value("token", "").size(), 64u) << reg.body;
  }
  const auto tls = support::write_self_signed(dir.path(), "tls");
  support::Restarted server(data, {{"QUORVANE_TLS_CERT", tls.cert.string()}, {"QUORVANE_TLS_KEY", tls.key.string()}},
                            calls);
  for (const int version : {12, 13}) {
    SCOPED_TRACE(version);
    const auto health = support::http_get("127.0.0.1", server.port, "/health", {.enabled = true, .version = version});
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.tls_version, version == 12 ? "TLSv1.2" : "TLSv1.3");
  }
}

// Where the system gives no random bytes at all (getrandom refused,
// /dev/urandom hidden), each job that needs them is refused with one line
// that says so, in its own process, and changes nothing: the command line's
// backup of a folder with no id yet and its restore, the server's start,
// the host's offline backup. None ends on a signal.
TEST(RefusedCalls, WithNoRandomBytesAtAllEachJobIsRefusedWithOneLineAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /dev/urandom in a mount namespace of the jobs' own";
  const std::vector<std::string> calls{"getrandom", "/dev/urandom"};
  if (const auto why = support::calls_refusal_unavailable(calls)) GTEST_SKIP() << *why;
  const std::string none = "no random bytes could be had from the system (getrandom: " +
                           std::string(std::strerror(EPERM)) + "; /dev/urandom: it gave no bytes)";
  // What a process of the server binary said: its one line, or how it ended.
  const auto said = [](const support::RunResult& r) {
    return r.code == 1 && r.out.empty() ? r.err : "exit " + std::to_string(r.code) + ": " + r.out + r.err;
  };
  const struct {
    const char* job;
    std::function<std::string(const fs::path& data)> run;
    std::string starts;  // the line's start
    bool ends_line;      // with a line's end (a process's standard error)
  } jobs[] = {
      {"the command line's backup",
       [&](const fs::path& data) {
         auto o = support::server_command(data, {"backup"});
         o.refused_calls = calls;
         return said(support::run(std::move(o)));
       },
       "backup failed: could not lock the data folder ", true},
      {"the command line's restore",
       [&](const fs::path& data) {
         auto o = support::server_command(data, {"restore", (data / "backups" / backed_up().id).string()});
         o.refused_calls = calls;
         return said(support::run(std::move(o)));
       },
       "quorvane-server: FATAL: could not lock the data folder ", true},
      {"the server's start",
       [&](const fs::path& data) {
         support::ProcessOptions o;
         o.binary = QV_SERVER_BIN;
         o.env = {{"QUORVANE_DATA", data.string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
         o.refused_calls = calls;
         auto r = support::run(std::move(o));
         // Its first line, on standard output, says it starts.
         if (r.code == 1 && r.out.starts_with("quorvane-server starting pid=")) r.out.clear();
         return said(r);
       },
       "quorvane-server: FATAL: could not lock the data folder ", true},
      {"the host's offline backup",
       [&](const fs::path& data) {
         return support::in_child([&] {
           if (const auto why = support::refuse_calls(calls)) return "not refused: " + *why;
           const auto made = host_core::backup_now(data, false);
           return made ? "made " + made->id : made.error();
         });
       },
       "Backup not made: could not lock the data folder ", false},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.job);
    PlaceRow row(/*with_backup=*/true);
    // No id yet: the backups would make one.
    fs::remove(row.data / admin::data_folder_id_file);
    fs::remove(row.data / "backups" / admin::backups_owner_file);
    const auto before = placed(row.dir.path());
    const std::string line = job.run(row.data);
    EXPECT_TRUE(line.starts_with(job.starts)) << line;
    EXPECT_NE(line.find(none), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), job.ends_line ? 1 : 0) << line;
    if (job.ends_line) EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_TRUE(placed(row.dir.path()) == before) << "something changed";
  }
}

// A running server whose system stops giving random bytes (getrandom
// refused from its start, /dev/urandom hidden from it later) answers an
// online backup with an error that says so, leaves nothing behind, and
// goes on serving.
TEST(RefusedCalls, ARunningServerThatLosesItsRandomSourceAnswersTheOnlineBackupWithAnErrorAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /dev/urandom in a mount namespace of the server's own";
  const std::vector<std::string> calls{"getrandom", "mounts"};
  if (const auto why = support::calls_refusal_unavailable(calls)) GTEST_SKIP() << *why;
  const PlaceRow row(/*with_backup=*/true);
  support::Restarted server(row.data, {}, calls);
  ASSERT_EQ(support::hide_urandom_of(server.process->pid()), std::nullopt);
  const auto reply = online_backup(server);
  EXPECT_EQ(reply.status, 500) << reply.body;
  const std::string error = reply.status == 500 ? json::parse(reply.body).value("error", "") : reply.body;
  EXPECT_EQ(error, "a folder for the copy could not be made in " + (row.data / "backups").string() +
                      ": no random bytes could be had from the system (getrandom: " + std::strerror(EPERM) +
                      "; /dev/urandom: it gave no bytes)");
  EXPECT_EQ(names_in(row.data / "backups"), std::set<std::string>{backed_up().id});
  const auto health = support::http_get("127.0.0.1", server.port, "/health");
  EXPECT_EQ(health.status, 200) << health.body;
}

// The name claims in a backups folder (admin::is_name_claim).
std::vector<std::string> claims_in(const fs::path& backups) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
    if (admin::is_name_claim(it->path())) out.push_back(it->path().filename().string());
  return out;
}

// Where renames may replace (renameat2 refused), a backup takes its name
// with a claim before its rename; one killed between the two leaves no
// backup that is listed, counted by pruning or restored from, and the next
// backup removes the claim and is restored from whole. The command line's
// and the running server's, each in a process of its own.
TEST(RefusedCalls, ABackupKilledBetweenTakingItsNameAndItsRenameLeavesNothingListedOrKept) {
  const std::vector<std::string> calls{"renameat2"};
  if (const auto why = support::calls_refusal_unavailable(calls)) GTEST_SKIP() << *why;
  const struct {
    const char* job;
    bool online;
  } jobs[] = {{"the command line's backup", false}, {"the server's online backup", true}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.job);
    const PlaceRow row(/*with_backup=*/true);
    const fs::path backups = row.data / "backups";
    const std::string earlier = backed_up().id;
    e2e::ReadSeam seam;
    seam.hold_only("name claimed");
    if (job.online) {
      support::Restarted server(row.data, seam.env(), calls);
      // Its reply never comes: the server is killed first.
      std::thread asked([&] {
        try {
          (void)online_backup(server);
        } catch (const std::exception&) {
        }
      });
      const bool paused = e2e::ReadSeam::paused(*server.process, "name claimed");
      ::kill(server.process->pid(), SIGKILL);
      asked.join();
      ASSERT_TRUE(paused) << server.process->err();
      EXPECT_EQ(server.process->wait_exit(), -SIGKILL);
    } else {
      auto o = support::server_command(row.data, {"backup"});
      o.refused_calls = calls;
      o.env["QUORVANE_TEST_READ_PAUSE"] = seam.file().string();
      support::Process cli(std::move(o));
      ASSERT_TRUE(e2e::ReadSeam::paused(cli, "name claimed")) << cli.err();
      ASSERT_EQ(::kill(cli.pid(), SIGKILL), 0);
      EXPECT_EQ(cli.wait_exit(), -SIGKILL);
    }
    seam.release();
    // What the kill left: the name taken.
    const auto claims = claims_in(backups);
    ASSERT_EQ(claims.size(), 1u);
    const fs::path claim = backups / claims.front();
    EXPECT_EQ(claims.front().starts_with(admin::backup_folder_prefix), job.online) << claim;

    EXPECT_EQ(listed_ids(row.data), std::vector<std::string>{earlier});
    EXPECT_EQ(host_core::prune_backups(row.data, 1), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(backups / earlier));
    if (job.online) {
      const auto restored = host_core::restore_backup(row.data, claims.front(), false);
      EXPECT_EQ(restored ? "restored" : restored.error(), "Unknown backup id.");
    }
    const auto refused = support::run_server_command(row.data, {"restore", claim.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "restore refused: " + claim.string() +
                               " is a name that a backup took and never filled (the backup was cut short), not a "
                               "backup; nothing was restored. Give the folder of a backup, such as one in " +
                               backups.string() + ".\n");

    fs::path next;
    if (job.online) {
      support::Restarted server(row.data);
      const auto reply = online_backup(server);
      ASSERT_EQ(reply.status, 200) << reply.body;
      next = backups / json::parse(reply.body).value("id", "");
    } else {
      const auto cli = support::run_server_command(row.data, {"backup"});
      ASSERT_EQ(cli.code, 0) << cli.err;
      next = named_in_line(cli.out, "backup written to ");
    }
    EXPECT_EQ(claims_in(backups), std::vector<std::string>{});
    EXPECT_EQ(names_in(backups), (std::set<std::string>{earlier, next.filename().string()}));
    EXPECT_EQ(e2e::sqlite_exec(row.data / "auth.db", "UPDATE accounts SET username='current-' || username"), "");
    const auto restored = support::run_server_command(row.data, {"restore", next.string()});
    EXPECT_EQ(restored.code, 0) << restored.err;
    expect_late_rows(row.data);
  }
}

// A backup folder its job's user may not read (left at mode 000) is no
// name a backup took and never filled, and no backup unknown: the command
// line's restore from it and the host's restore of it say that it cannot
// be read, its path and the system's reason, and change nothing.
TEST(UnreadableBackups, ABackupFolderItsJobMayNotReadIsSaidAsOneThatCannotBeRead) {
  const PlaceRow row(/*with_backup=*/true);
  const std::string id = backed_up().id;
  ASSERT_FALSE(id.empty());
  const fs::path backup = row.data / "backups" / id;
  // Taken while the test's own user may still read it all (an ordinary user
  // can walk no folder of mode 000).
  const auto before = placed(row.dir.path());
  ASSERT_EQ(::chmod(backup.c_str(), 0), 0);
  const auto cli =
      support::run_as_ordinary_user(row.dir.path(), support::server_command(row.data, {"restore", backup.string()}));
  const auto host = support::as_ordinary_user(row.dir.path(), [&] {
    const auto restored = host_core::restore_backup(row.data, id, false);
    return restored ? "restored" : restored.error();
  });
  ASSERT_EQ(::chmod(backup.c_str(), 0700), 0);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->code, 1);
  EXPECT_EQ(cli->err, "restore refused: " + backup.string() +
                          ": Permission denied; nothing was restored. Give the folder of a backup, such as one in " +
                          (row.data / "backups").string() + ".\n");
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(*host, "Restore not started: " + backup.string() + ": Permission denied. Nothing in " + row.data.string() +
                       " was changed.");
  EXPECT_TRUE(placed(row.dir.path()) == before) << "something changed";
}

// A backups folder its job's user may not look into (its own, left at mode
// 000 or without the right to enter it), plain or reached through a link:
// the backup, the host's backup and the host's listing name that folder as
// what blocks the look, and the record it hides, never the record as one
// the job may not read; nothing changes.
TEST(UnreadableBackups, ABackupsFolderItsJobMayNotLookIntoIsNamedAsWhatBlocksTheLook) {
  for (const bool linked : {false, true}) {
    for (const mode_t mode : {mode_t{0}, mode_t{0600}}) {
      SCOPED_TRACE(fmt::format("{}, mode {:04o}", linked ? "linked" : "plain", mode));
      const PlaceRow row(/*with_backup=*/true);
      fs::path backups = row.data / "backups";
      if (linked) {
        fs::rename(backups, row.elsewhere);
        fs::create_directory_symlink(row.elsewhere, backups);
        backups = fs::canonical(row.elsewhere);
      }
      const std::string line = fmt::format(
          "{}: Permission denied; it holds {}, which says which data folder the backups there are of: let this job "
          "look into it",
          backups.string(), admin::backups_owner_file);
      const auto before = placed(row.dir.path());
      auto backup = support::server_command(row.data, {"backup"});
      backup.binary = support::runnable_by_ordinary_user(backup.binary);
      const auto said = support::as_ordinary_user(row.dir.path(), [&] {
        if (::chmod(backups.c_str(), mode) != 0) return std::string("chmod failed");
        const auto cli = support::run(backup);
        const auto host = host_core::backup_now(row.data, false);
        const auto summary = host_core::backups_summary(row.data);
        ::chmod(backups.c_str(), 0700);
        return fmt::format("{}\n{}{}\n{}", cli.code, cli.err, host ? "made " + host->id : host.error(),
                           summary.refused.value_or("<none>"));
      });
      ASSERT_TRUE(said) << said.error();
      EXPECT_EQ(*said, fmt::format("1\nbackup failed: {}; nothing was backed up\nBackup failed: {}. Nothing was "
                                   "kept.\n{}",
                                   line, line, line));
      EXPECT_TRUE(placed(row.dir.path()) == before) << "something changed";
    }
  }
}

// A current store with a log, which its job's user may read but not write:
// the library opens it for reading alone and its fold fails in its words
// ("attempt to write a readonly database"). The command line's restore says
// the store could not be opened for writing, and the system's reason, and
// puts nothing in place.
TEST(UnreadableBackups, TheCommandLinesRestoreOverAStoreItsUserMayNotWriteSaysWhy) {
  const PlaceRow row(/*with_backup=*/true);
  const std::string id = backed_up().id;
  ASSERT_FALSE(id.empty());
  const fs::path store = row.data / "auth.db";
  if (!fs::exists(store.string() + "-wal")) std::ofstream(store.string() + "-wal");
  ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
  const auto before = placed(row.data);
  const auto cli = support::run_as_ordinary_user(
      row.dir.path(), support::server_command(row.data, {"restore", (row.data / "backups" / id).string()}));
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_EQ(cli->code, 1);
  EXPECT_NE(cli->err.find("restore auth.db failed: the log of the current " + store.string() +
                          " could not be folded into it: it could not be opened for writing (Permission denied)"),
            std::string::npos)
      << cli->err;
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  EXPECT_TRUE(placed(row.data) == before) << "something was put in place";
}

// Two data folders of their own whose "backups" are links to one folder on
// another disk.
struct SharedRow {
  support::TempDir dir{"qv-shared"};
  fs::path shared = dir / "other-disk" / "backups";
  fs::path one = dir / "one";
  fs::path two = dir / "two";
  SharedRow() {
    fs::create_directories(shared);
    for (const fs::path& data : {one, two}) {
      fs::copy(stores().data, data, fs::copy_options::recursive);
      fs::create_directory_symlink(shared, data / "backups");
    }
  }
  // The line that every job of `data` is refused with, the backups being `owner`'s.
  std::string refusal(const fs::path& data, const fs::path& owner) const {
    return fmt::format("{} leads to {}, which holds the backups of another data folder ({}): give each data folder a "
                       "backups folder of its own",
                       (data / "backups").string(), fs::canonical(shared).string(), fs::canonical(owner).string());
  }
};

// The first data folder to back up there owns the folder; every job of the
// second is refused with one line and changes nothing, and neither lists,
// prunes nor restores the other's backups.
TEST(SharedBackups, TheSecondDataFolderIsRefusedByEveryJobAndNeitherTouchesTheOthersBackups) {
  SharedRow row;
  const auto first = host_core::backup_now(row.one, false);
  ASSERT_TRUE(first) << first.error();
  const auto second = host_core::backup_now(row.one, false);
  ASSERT_TRUE(second) << second.error();
  const std::string line = row.refusal(row.two, row.one);
  const struct {
    const char* job;
    std::function<std::string()> run;  // what it said
    std::string said;
    bool starts_server = false;  // which writes its own files in the data folder
  } jobs[] = {
      {"the host's offline backup",
       [&] {
         const auto made = host_core::backup_now(row.two, false);
         return made ? "made " + made->id : made.error();
       },
       "Backup failed: " + line + ". Nothing was kept."},
      {"the host's restore of the other's backup",
       [&] {
         const auto restored = host_core::restore_backup(row.two, first->id, false);
         return restored ? std::string("restored") : restored.error();
       },
       "Restore not started: " + line + ". Nothing in " + row.two.string() + " was changed."},
      {"the command line's backup",
       [&] {
         const auto cli = support::run_server_command(row.two, {"backup"});
         return cli.code == 1 && cli.out.empty() ? cli.err : "exit " + std::to_string(cli.code) + ": " + cli.out;
       },
       "backup failed: " + line + "; nothing was backed up\n"},
      {"the free space for backups",
       [&] {
         const auto free = host_core::backups_free_space(row.two);
         return free ? std::string("free space given") : free.error();
       },
       line},
      {"the online backup", [&] { return online_backup_said(row.two); }, line, true},
  };
  const std::string record = owner_record(row.shared);
  EXPECT_NE(record, "<none>");
  const auto shared_before = placed(row.shared);
  const auto two_before = placed(row.two);
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.job);
    EXPECT_EQ(job.run(), job.said);
    EXPECT_TRUE(placed(row.shared) == shared_before) << "the shared folder changed";
    EXPECT_EQ(owner_record(row.shared), record);
    EXPECT_EQ(folder_id(row.two), "<none>") << "the refused folder was given an id";
    if (!job.starts_server) EXPECT_TRUE(placed(row.two) == two_before) << "the refused folder changed";
  }
  EXPECT_EQ(listed_ids(row.two), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(row.two, 1), std::vector<std::string>{});
  EXPECT_EQ(listed_ids(row.one), (std::vector<std::string>{second->id, first->id}));
  // Its owner's pruning goes on as before.
  EXPECT_EQ(host_core::prune_backups(row.one, 1), std::vector<std::string>{first->id});
  EXPECT_EQ(listed_ids(row.one), std::vector<std::string>{second->id});
}

// A job that may not ask for its folder's birth time (statx refused) keeps
// the birth the record holds of the owner at its path, so that the owner,
// renamed later, is still told from a copy; a renamed owner such a job
// cannot tell is refused saying why, and kept by the next job that can ask.
TEST(RefusedCalls, AJobThatMayNotAskForTheBirthKeepsTheRecordedOne) {
  // Refused as a filter that does not know the call does, and as one that
  // says there is no such call: either way the birth was not asked for.
  for (const char* refusal : {"statx", "statx=ENOSYS"}) {
  SCOPED_TRACE(refusal);
  if (const auto why = support::calls_refusal_unavailable({refusal})) GTEST_SKIP() << *why;
  support::TempDir dir{"qv-unasked"};
  const fs::path data = dir / "data";
  const fs::path kept = dir / "kept";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, data / "backups");
  if (!support::keeps_birth_times(data)) GTEST_SKIP() << "the file system of " << dir.path() << " keeps no birth times";
  const auto made = host_core::backup_now(data, false);
  ASSERT_TRUE(made) << made.error();
  const std::string id = folder_id(data);
  const std::string claimed = owner_record(kept);
  ASSERT_EQ(claimed, support::owner_record_of(id, data));
  const auto refused_backup = [&](const fs::path& folder) {
    auto o = support::server_command(folder, {"backup"});
    o.refused_calls = {refusal};
    return support::run(std::move(o));
  };

  const auto at_path = refused_backup(data);
  ASSERT_EQ(at_path.code, 0) << at_path.err;
  EXPECT_EQ(owner_record(kept), claimed);

  const fs::path recorded = fs::canonical(data);
  const fs::path renamed = dir / "renamed";
  fs::rename(data, renamed);
  const auto unasked = refused_backup(renamed);
  EXPECT_NE(unasked.code, 0);
  EXPECT_NE(unasked.err.find(support::copy_refusal(renamed, kept, recorded, support::Recorded::not_there, {},
                                                   support::NotIt::birth_unasked)),
            std::string::npos)
      << unasked.err;
  EXPECT_EQ(owner_record(kept), claimed);

  const auto asked = support::run(support::server_command(renamed, {"backup"}));
  ASSERT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(owner_record(kept), support::owner_record_of(id, renamed));
  }
}

// A job that may not ask which disk a folder is on (statfs refused) tells
// the owner at its path by the path alone, as on a file system that gives
// no id: a first claim names the disk by its device number, the next job
// that can ask names it by its id, and a refused job keeps that; away from
// its path such a job is refused saying why, and the next that can ask
// keeps the renamed owner.
TEST(RefusedCalls, AJobThatMayNotAskWhichDiskAFolderIsOnTellsTheOwnerAtItsPath) {
  if (const auto why = support::calls_refusal_unavailable({"statfs"})) GTEST_SKIP() << *why;
  support::TempDir dir{"qv-no-statfs"};
  const fs::path data = dir / "data";
  const fs::path kept = dir / "kept";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, data / "backups");
  const auto refused_backup = [](const fs::path& folder) {
    auto o = support::server_command(folder, {"backup"});
    o.refused_calls = {"statfs"};
    return support::run(std::move(o));
  };
  const auto first = refused_backup(data);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = folder_id(data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(owner_record(kept), fmt::format("{}\ndev:{} {} {}\n{}\n", id, static_cast<unsigned long long>(st.st_dev),
                                            static_cast<unsigned long long>(st.st_ino), support::birth_of(data),
                                            fs::canonical(data).string()));
  const auto asked_at_path = support::run(support::server_command(data, {"backup"}));
  ASSERT_EQ(asked_at_path.code, 0) << asked_at_path.err;
  const std::string claimed = owner_record(kept);
  ASSERT_EQ(claimed, support::owner_record_of(id, data));

  const auto at_path = refused_backup(data);
  ASSERT_EQ(at_path.code, 0) << at_path.err;
  EXPECT_EQ(owner_record(kept), claimed);

  const fs::path recorded = fs::canonical(data);
  const fs::path renamed = dir / "renamed";
  fs::rename(data, renamed);
  const auto unasked = refused_backup(renamed);
  EXPECT_EQ(unasked.code, 1);
  EXPECT_EQ(unasked.err, "backup failed: " +
                             support::copy_refusal(renamed, kept, recorded, support::Recorded::not_there, {},
                                                   support::NotIt::disk_unasked) +
                             "; nothing was backed up\n");
  EXPECT_EQ(owner_record(kept), claimed);

  const auto asked = support::run(support::server_command(renamed, {"backup"}));
  ASSERT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(owner_record(kept), support::owner_record_of(id, renamed));
}

// A data folder moved keeps its id, and with it its backups: listed,
// restored and backed up again from its new place; a restore keeps the id.
TEST(SharedBackups, AFolderMovedKeepsItsBackups) {
  const struct {
    const char* how;
    bool backups_elsewhere;  // "backups" a link to another disk, which stays
    bool linked_back;        // the folder moved to another disk, a link in its old place
  } moves[] = {
      {"renamed, its backups in it", false, false},
      {"renamed, its backups on another disk", true, false},
      {"moved to another disk and linked back", false, true},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.how);
    support::TempDir dir{"qv-moved"};
    const fs::path old_place = dir / "data";
    const fs::path new_place = move.linked_back ? dir / "other-disk" / "data" : dir / "renamed";
    fs::copy(stores().data, old_place, fs::copy_options::recursive);
    if (move.backups_elsewhere) {
      fs::create_directories(dir / "kept");
      fs::create_directory_symlink(dir / "kept", old_place / "backups");
    }
    const auto made = host_core::backup_now(old_place, false);
    ASSERT_TRUE(made) << made.error();
    const std::string id = folder_id(old_place);
    ASSERT_NE(id, "<none>");
    // It is no data: no backup holds it, and the restore keeps it.
    EXPECT_EQ(folder_id(fs::canonical(old_place / "backups") / made->id), "<none>");
    const fs::path recorded = fs::canonical(old_place);
    fs::create_directories(new_place.parent_path());
    fs::rename(old_place, new_place);
    if (move.linked_back) fs::create_directory_symlink(new_place, old_place);
    const fs::path data = move.linked_back ? old_place : new_place;

    EXPECT_EQ(listed_ids(data), std::vector<std::string>{made->id});
    const auto restored = host_core::restore_backup(data, made->id, false);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(folder_id(data), id);
    const auto again = host_core::backup_now(data, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(listed_ids(data), (std::vector<std::string>{again->id, made->id}));
    // The record names where its owner is now: at the link in its old place,
    // the way to it that the record already named.
    EXPECT_EQ(owner_record(fs::canonical(data / "backups")),
              support::owner_record_of(id, new_place, move.linked_back ? recorded : fs::path()));
  }
}

// A data folder made anew where one was (put back by hand from a backup,
// which holds no id) keeps "backups" a link to the old one's: it is another
// folder, refused with the way to take them over, and takes them once the
// record is moved away.
TEST(SharedBackups, AFolderMadeAnewInTheOldOnesPlaceIsToldHowToTakeItsBackups) {
  support::TempDir dir{"qv-anew"};
  const fs::path data = dir / "data";
  const fs::path kept = dir / "kept";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, data / "backups");
  const auto made = host_core::backup_now(data, false);
  ASSERT_TRUE(made) << made.error();
  fs::remove_all(data);
  fs::copy(kept / made->id, data, fs::copy_options::recursive);
  fs::create_directory_symlink(kept, data / "backups");

  const fs::path record = fs::canonical(kept) / admin::backups_owner_file;
  const std::string line = fmt::format(
      "{} leads to {}, which holds the backups of another data folder (one that was at {} before): give each data "
      "folder a backups folder of its own, or, if that folder is gone and its backups are to be this one's, move {} "
      "away, and run this folder's backup at once, before any other data folder writes there (the first to write "
      "there takes the backups)",
      (data / "backups").string(), fs::canonical(kept).string(), fs::canonical(data).string(), record.string());
  const auto refused = host_core::backup_now(data, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Backup failed: " + line + ". Nothing was kept.");
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{});

  fs::rename(record, dir / "old-owner");
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{made->id});
  const auto again = host_core::backup_now(data, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{again->id, made->id}));
  EXPECT_EQ(owner_record(kept), support::owner_record_of(folder_id(data), data));
}

// The start's way back by hand from a restore cut short (the safety copy's
// contents in place of everything but what the line names) keeps the
// folder's backups: what it says to keep is what the folder is told by.
TEST(SharedBackups, TheWayBackByHandThatTheStartGivesKeepsTheFoldersBackups) {
  support::TempDir dir{"qv-by-hand"};
  const fs::path data = dir / "data";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  const auto made = host_core::backup_now(data, false);
  ASSERT_TRUE(made) << made.error();
  // As a restore killed after its safety copy leaves the folder: the copy
  // holds what the folder held then, and the mark names it.
  const auto aside = host_core::backup_now(data, false);
  ASSERT_TRUE(aside) << aside.error();
  const std::string safety = ".restore-aside-1700000000001";
  fs::rename(data / "backups" / aside->id, data / "backups" / safety);
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().extension() == ".db") fs::resize_file(e.path(), 0);  // partly restored
  std::ofstream(data / admin::restore_mark_file)
      << admin::restore_mark_text({made->id, safety, 1, 1});

  const auto start = support::run_server_command(data, {});
  ASSERT_EQ(start.code, 1) << start.err;
  const std::string before = "replace everything in " + data.string() + " but ";
  const auto from = start.err.find(before);
  const auto to = start.err.find(" with the safety copy's contents");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << start.err;
  std::string kept = start.err.substr(from + before.size(), to - from - before.size());
  std::set<std::string> keep;
  for (std::string::size_type at = 0; at <= kept.size();) {
    auto end = std::min(kept.find(", ", at), kept.find(" and ", at));
    if (end == std::string::npos) end = kept.size();
    std::string name = kept.substr(at, end - at);
    if (name.ends_with('/')) name.pop_back();
    keep.insert(name);
    at = end + (kept.compare(end, 5, " and ") == 0 ? 5 : 2);
  }
  ASSERT_TRUE(keep.contains("backups")) << kept;
  for (const auto& e : fs::directory_iterator(data))
    if (!keep.contains(e.path().filename().string())) fs::remove_all(e.path());
  for (const auto& e : fs::directory_iterator(data / "backups" / safety))
    fs::copy(e.path(), data / e.path().filename(), fs::copy_options::recursive);
  fs::remove(data / admin::restore_mark_file);

  EXPECT_EQ(listed_ids(data), std::vector<std::string>{made->id});
  const auto again = host_core::backup_now(data, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{again->id, made->id}));
}

// Every job of a data folder that reads or writes its backups, as each says
// a refusal: its words before and after the one line.
struct BackupsJob {
  const char* job;
  std::function<std::string(const fs::path& data)> run;
  std::string before, after;
  bool starts_server = false;  // which writes its own files in the data folder
};
// The command line restores from "<data>/backups/<restored>", `backup` where none is given.
std::vector<BackupsJob> backups_jobs(const std::string& backup, const fs::path& data, fs::path restored = {}) {
  if (restored.empty()) restored = backup;
  const std::function<std::string(const fs::path&)> cli_restore = [restored](const fs::path& d) {
    const auto cli = support::run_server_command(d, {"restore", (d / "backups" / restored).string()});
    return cli.code == 1 && cli.out.empty() ? cli.err : "exit " + std::to_string(cli.code) + ": " + cli.out;
  };
  return {
      {"the host's offline backup",
       [](const fs::path& d) {
         const auto made = host_core::backup_now(d, false);
         return made ? "made " + made->id : made.error();
       },
       "Backup failed: ", ". Nothing was kept."},
      {"the host's restore",
       [backup](const fs::path& d) {
         const auto restored = host_core::restore_backup(d, backup, false);
         return restored ? std::string("restored") : restored.error();
       },
       "Restore not started: ", ". Nothing in " + data.string() + " was changed."},
      {"the command line's backup",
       [](const fs::path& d) {
         const auto cli = support::run_server_command(d, {"backup"});
         return cli.code == 1 && cli.out.empty() ? cli.err : "exit " + std::to_string(cli.code) + ": " + cli.out;
       },
       "backup failed: ", "; nothing was backed up\n"},
      {"the command line's restore", cli_restore, "restore refused: ", "; nothing was restored\n"},
      {"the free space for backups",
       [](const fs::path& d) {
         const auto free = host_core::backups_free_space(d);
         return free ? std::string("free space given") : free.error();
       },
       "", ""},
      {"the online backup", [](const fs::path& d) { return online_backup_said(d); }, "", "", true},
  };
}

// The command line's restore goes through the same door as every job: a
// backup in the folder's own backups folder, named by any path to it, is
// refused where that folder holds another data folder's backups, and
// nothing changes; one from outside it (another server's, copied) is the
// user's to restore.
TEST(SharedBackups, TheCommandLinesRestoreOfTheOthersBackupIsRefusedByEveryPathToIt) {
  SharedRow row;
  const auto first = host_core::backup_now(row.one, false);
  ASSERT_TRUE(first) << first.error();
  const fs::path alias = row.dir / "alias";
  fs::create_directory_symlink(row.shared, alias);
  const std::string line = row.refusal(row.two, row.one);
  for (const fs::path& named : {row.two / "backups" / first->id, row.shared / first->id, alias / first->id,
                                fs::canonical(row.shared) / first->id / "."}) {
    SCOPED_TRACE(named.string());
    const auto before = placed(row.two);
    const auto cli = support::run_server_command(row.two, {"restore", named.string()});
    EXPECT_EQ(cli.code, 1);
    EXPECT_EQ(cli.out, "");
    EXPECT_EQ(cli.err, "restore refused: " + line + "; nothing was restored\n");
    EXPECT_TRUE(placed(row.two) == before) << "the data folder changed";
    EXPECT_EQ(folder_id(row.two), "<none>");
  }
  const fs::path copied = row.dir / "copied";
  fs::copy(row.shared / first->id, copied, fs::copy_options::recursive);
  const auto cli = support::run_server_command(row.two, {"restore", copied.string()});
  EXPECT_EQ(cli.code, 0) << cli.err;
  EXPECT_NE(cli.out.find("restored "), std::string::npos) << cli.out;
}

using support::copy_refusal;
using support::NotIt;
using support::Recorded;
using support::ways_on;

// A copy of a data folder ("cp -a") holds its id, and its "backups" the same
// link: it lists, prunes and restores none of the original's backups and
// writes none, its jobs refused with one line naming both folders and what
// to do; the original's jobs go on as before. A copy whose backups folder
// was copied with it holds backups of its own, and goes on too.
TEST(SharedBackups, ACopyOfADataFolderLeadingToItsBackupsIsToldApart) {
  support::TempDir dir{"qv-copied"};
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path data = dir / "data";
  const fs::path copy = dir / "copy";
  fs::create_directories(shared);
  fs::copy(stores().data, data, fs::copy_options::recursive);
  fs::create_directory_symlink(shared, data / "backups");
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    const auto backup = host_core::backup_now(data, false);
    ASSERT_TRUE(backup) << backup.error();
    made.insert(made.begin(), backup->id);
  }
  fs::copy(data, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_EQ(folder_id(copy), folder_id(data));
  const std::string record = owner_record(shared);
  const std::string line = copy_refusal(copy, shared, data, Recorded::there);
  const auto shared_before = placed(shared);
  for (const auto& job : backups_jobs(made.back(), copy)) {
    SCOPED_TRACE(job.job);
    const auto copy_before = placed(copy);
    EXPECT_EQ(job.run(copy), job.before + line + job.after);
    EXPECT_TRUE(placed(shared) == shared_before) << "the shared folder changed";
    EXPECT_EQ(owner_record(shared), record);
    if (!job.starts_server) EXPECT_TRUE(placed(copy) == copy_before) << "the copy changed";
  }
  EXPECT_EQ(listed_ids(copy), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(copy, 1), std::vector<std::string>{});
  EXPECT_EQ(listed_ids(data), made);
  const auto again = host_core::backup_now(data, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host_core::prune_backups(data, 1), made);
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{again->id});

  // Done as the line says, the copy is a folder of its own.
  fs::remove(copy / "backups");
  fs::rename(copy / admin::data_folder_id_file, dir / "copied-id");
  const auto own = host_core::backup_now(copy, false);
  ASSERT_TRUE(own) << own.error();
  EXPECT_NE(folder_id(copy), folder_id(data));
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{again->id});

  // Its backups copied with it: they are the copy's own.
  const fs::path whole = dir / "whole-copy";
  fs::copy(copy, whole, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(listed_ids(whole), std::vector<std::string>{own->id});
  const auto of_whole = host_core::backup_now(whole, false);
  ASSERT_TRUE(of_whole) << of_whole.error();
  EXPECT_EQ(listed_ids(copy), std::vector<std::string>{own->id});
}

// A data folder copied by the user's tools: "cp -a", "cp -r" or "tar", each
// giving the copy folders of its own (new inodes), its links kept as links.
enum class CopyBy { cp_a, cp_r, tar };
const char* copy_by_name(CopyBy by) { return by == CopyBy::cp_a ? "cp -a" : by == CopyBy::cp_r ? "cp -r" : "tar"; }
void copy_folder(CopyBy by, const fs::path& from, const fs::path& to) {
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  const std::string a = from.string(), b = to.string();
  o.args = {"-c",
            by == CopyBy::cp_a   ? "cp -a \"$0\" \"$1\""
            : by == CopyBy::cp_r ? "cp -r \"$0\" \"$1\""
                                 : "mkdir \"$1\" && tar -C \"$0\" -cf - . | tar -C \"$1\" -xf -",
            a, b};
  const auto r = support::run(std::move(o));
  ASSERT_EQ(r.code, 0) << r.err;
}

// What becomes of the original once it is copied. A move to another disk
// is a copy there and the removal of the folder (a new inode, as here).
enum class Fate { in_place, renamed, moved_and_linked_back, moved, deleted };
const char* fate_name(Fate f) {
  switch (f) {
    case Fate::in_place: return "the original left in place";
    case Fate::renamed: return "the original renamed";
    case Fate::moved_and_linked_back: return "the original moved to another disk and linked back";
    case Fate::moved: return "the original moved to another disk";
    case Fate::deleted: return "the original deleted";
  }
  return "";
}

// A data folder whose backups are kept on another disk, with two backups,
// copied beside itself and then given its fate.
struct CopiedRow {
  support::TempDir dir{"qv-copy-fate"};
  fs::path shared = dir / "other-disk" / "backups";
  fs::path original = dir / "data";
  fs::path copy = dir / "copy";
  fs::path recorded;  // where the record names the original, resolved
  fs::path now;       // where the original's jobs name it: none once deleted
  std::vector<std::string> made;  // its backups, newest first
  CopiedRow(CopyBy by, Fate fate) {
    fs::create_directories(shared);
    fs::copy(stores().data, original, fs::copy_options::recursive);
    fs::create_directory_symlink(shared, original / "backups");
    for (int i = 0; i < 2; ++i) {
      const auto backup = host_core::backup_now(original, false);
      EXPECT_TRUE(backup) << backup.error();
      if (backup) made.insert(made.begin(), backup->id);
    }
    recorded = fs::canonical(original);
    copy_folder(by, original, copy);
    EXPECT_EQ(folder_id(copy), folder_id(original));
    now = original;
    const fs::path elsewhere = dir / "disk-2" / "data";
    switch (fate) {
      case Fate::in_place: break;
      case Fate::renamed:
        now = dir / "renamed";
        fs::rename(original, now);
        break;
      case Fate::moved_and_linked_back:
      case Fate::moved:
        fs::create_directories(elsewhere.parent_path());
        copy_folder(CopyBy::cp_a, original, elsewhere);
        fs::remove_all(original);
        if (fate == Fate::moved_and_linked_back) fs::create_directory_symlink(elsewhere, original);
        else now = elsewhere;
        break;
      case Fate::deleted:
        fs::remove_all(original);
        now.clear();
        break;
    }
  }
  // Whether the original, in its fate, is the owner: by the record's path or
  // as the recorded folder itself.
  static bool keeps(Fate fate) { return fate == Fate::in_place || fate == Fate::renamed || fate == Fate::moved_and_linked_back; }
  // Where the record names the original once it has written there again: a
  // folder found at the record's path keeps that path, one told by itself
  // elsewhere is named where it is.
  fs::path named() const { return fs::exists(recorded) ? recorded : fs::canonical(now); }
};

// A copy of a data folder, made in any way and run by any order of jobs,
// never takes the backups of the folder it was copied from, wherever that
// one is the owner (left in place, renamed, moved and linked back); where
// neither is (the original moved to another disk and not linked back, or
// deleted) both are refused until the record is moved away, and the one
// that writes there next keeps the backups. Refused jobs list, prune and
// write nothing.
TEST(CopiedBackups, NeitherOrderOfJobsLetsACopyTakeTheOriginalsBackups) {
  for (const CopyBy by : {CopyBy::cp_a, CopyBy::cp_r, CopyBy::tar})
    for (const Fate fate : {Fate::in_place, Fate::renamed, Fate::moved_and_linked_back, Fate::moved, Fate::deleted})
      for (const bool copy_first : {true, false}) {
        SCOPED_TRACE(std::string(copy_by_name(by)) + ", " + fate_name(fate) + (copy_first ? ", the copy first" : ", the original first"));
        CopiedRow row(by, fate);
        ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
        // The copy is refused, whatever it runs, and changes nothing there.
        const auto copy_refused = [&] {
          const std::string record = owner_record(row.shared);
          const auto shared_before = placed(row.shared);
          const auto made = host_core::backup_now(row.copy, false);
          ASSERT_FALSE(made) << "the copy made " << made->id;
          EXPECT_TRUE(made.error().starts_with("Backup failed: " + row.copy.string() + "/backups leads to "))
              << made.error();
          EXPECT_NE(made.error().find("give this folder a backups folder of its own"), std::string::npos)
              << made.error();
          EXPECT_EQ(listed_ids(row.copy), std::vector<std::string>{});
          EXPECT_EQ(host_core::prune_backups(row.copy, 1), std::vector<std::string>{});
          EXPECT_TRUE(placed(row.shared) == shared_before) << "the copy changed the shared folder";
          EXPECT_EQ(owner_record(row.shared), record) << "the copy rewrote the record";
        };
        const auto original_runs = [&] {
          if (row.now.empty()) return;
          if (CopiedRow::keeps(fate)) {
            EXPECT_EQ(listed_ids(row.now), row.made);
            const auto again = host_core::backup_now(row.now, false);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(host_core::prune_backups(row.now, 2), std::vector<std::string>{row.made.back()});
            row.made = {again->id, row.made.front()};
            EXPECT_EQ(listed_ids(row.now), row.made);
            // The record follows it where it is now.
            EXPECT_EQ(owner_record(row.shared), support::owner_record_of(folder_id(row.now), row.now, row.named()));
          } else {
            const auto refused = host_core::backup_now(row.now, false);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(),
                      "Backup failed: " +
                          copy_refusal(fs::canonical(row.now), row.shared, row.recorded, Recorded::not_there) +
                          ". Nothing was kept.");
            EXPECT_EQ(listed_ids(row.now), std::vector<std::string>{});
          }
        };
        if (copy_first) {
          copy_refused();
          original_runs();
        } else {
          original_runs();
        }
        copy_refused();
        original_runs();
        // The exact line: the original at the record's path now, or nothing
        // of the id there.
        const bool there = CopiedRow::keeps(fate);
        const fs::path named_now = there ? row.named() : row.recorded;
        const auto refused = host_core::backup_now(row.copy, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Backup failed: " +
                                       copy_refusal(row.copy, row.shared, named_now,
                                                    there ? Recorded::there : Recorded::not_there) +
                                       ". Nothing was kept.");
        if (there) {
          // Its first way on: a backups folder and an id of its own.
          fs::remove(row.copy / "backups");
          fs::rename(row.copy / admin::data_folder_id_file, row.dir / "copied-id");
          const auto own = host_core::backup_now(row.copy, false);
          ASSERT_TRUE(own) << own.error();
          EXPECT_NE(folder_id(row.copy), folder_id(row.now));
          EXPECT_EQ(listed_ids(row.copy), std::vector<std::string>{own->id});
          EXPECT_EQ(listed_ids(row.now), row.made);
        } else {
          // The other: the record moved away, the folder that writes there
          // next (the one moved, or else the copy) keeps the backups.
          const fs::path heir = row.now.empty() ? row.copy : row.now;
          fs::rename(row.shared / admin::backups_owner_file, row.dir / "old-owner");
          const auto kept = host_core::backup_now(heir, false);
          ASSERT_TRUE(kept) << kept.error();
          EXPECT_EQ(listed_ids(heir), (std::vector<std::string>{kept->id, row.made[0], row.made[1]}));
          if (heir != row.copy) {
            const auto refused = host_core::backup_now(row.copy, false);
            ASSERT_FALSE(refused) << "the copy made " << refused->id;
            EXPECT_EQ(refused.error(),
                      "Backup failed: " + copy_refusal(row.copy, row.shared, fs::canonical(heir), Recorded::there) +
                          ". Nothing was kept.");
            EXPECT_EQ(listed_ids(row.copy), std::vector<std::string>{});
          }
        }
      }
}

// Every job of a copy whose original was renamed after the copy, before
// and after the original writes there again: refused with the line, nothing
// written; the command line's restore of the original's backup too.
TEST(CopiedBackups, EveryJobOfACopyWhoseOriginalWasRenamedIsRefused) {
  CopiedRow row(CopyBy::cp_a, Fate::renamed);
  ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
  for (const bool original_ran : {false, true}) {
    SCOPED_TRACE(original_ran ? "once the original wrote there" : "before the original wrote there again");
    if (original_ran) {
      const auto made = host_core::backup_now(row.now, false);
      ASSERT_TRUE(made) << made.error();
      row.made.insert(row.made.begin(), made->id);
    }
    const std::string line =
        original_ran ? copy_refusal(row.copy, row.shared, row.named(), Recorded::there)
                     : copy_refusal(row.copy, row.shared, row.recorded, Recorded::not_there);
    const std::string record = owner_record(row.shared);
    const auto shared_before = placed(row.shared);
    for (const auto& job : backups_jobs(row.made.back(), row.copy)) {
      SCOPED_TRACE(job.job);
      const auto copy_before = placed(row.copy);
      EXPECT_EQ(job.run(row.copy), job.before + line + job.after);
      EXPECT_TRUE(placed(row.shared) == shared_before) << "the shared folder changed";
      EXPECT_EQ(owner_record(row.shared), record);
      if (!job.starts_server) EXPECT_TRUE(placed(row.copy) == copy_before) << "the copy changed";
    }
    EXPECT_EQ(listed_ids(row.copy), std::vector<std::string>{});
    EXPECT_EQ(listed_ids(row.now), row.made);
  }
}

// `tree` and all in it given to the ordinary user as_ordinary_user runs as.
void give_to(const fs::path& tree, uid_t uid) {
  ASSERT_EQ(::lchown(tree.c_str(), uid, uid), 0) << tree;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

void give_to_ordinary_user(const fs::path& tree) { give_to(tree, 65534); }

// A copy run by a user who may not look into the original (root's, of mode
// 0700), the original in place: what would tell whose the backups are
// cannot be read, never taken for no folder there, so every job of the copy
// is refused saying what could not be read, it lists and prunes nothing, and
// the original's own jobs go on.
TEST(CopiedBackups, ACopyThatMayNotLookIntoItsOriginalIsRefusedSayingWhyAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the copy as a user who may not look into the original";
  CopiedRow row(CopyBy::cp_a, Fate::in_place);
  ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
  fs::permissions(row.original, fs::perms::owner_all);
  give_to_ordinary_user(row.copy);
  give_to_ordinary_user(row.shared);
  const fs::path nothing = row.dir / "nothing";
  fs::create_directories(nothing);
  fs::permissions(row.dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const std::string line = fmt::format(
      "{0}/backups leads to {1}, which holds the backups of the data folder recorded at {2} with the same id as this "
      "one ({0}/data-folder-id), and whether that is this folder or another cannot be told ({2}/data-folder-id: "
      "Permission denied): let this job read it; or {3}",
      row.copy.string(), fs::canonical(row.shared).string(), row.recorded.string(), ways_on(row.copy, row.shared));
  const std::string record = owner_record(row.shared);
  const auto shared_before = placed(row.shared);
  const auto said = support::as_ordinary_user(nothing, [&] {
    const auto made = host_core::backup_now(row.copy, false);
    return (made ? "made " + made->id : made.error()) + "\n" + std::to_string(listed_ids(row.copy).size()) + " " +
           std::to_string(host_core::prune_backups(row.copy, 1).size());
  });
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Backup failed: " + line + ". Nothing was kept.\n0 0");
  for (const char* command : {"backup", "restore"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string_view(command) == "restore") args.push_back((row.copy / "backups" / row.made.back()).string());
    const auto cli = support::run_as_ordinary_user(nothing, support::server_command(row.copy, args));
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_EQ(cli->code, 1);
    EXPECT_EQ(cli->err, std::string(command) + (std::string_view(command) == "backup" ? " failed: " : " refused: ") +
                            line + (std::string_view(command) == "backup" ? "; nothing was backed up\n"
                                                                          : "; nothing was restored\n"));
  }
  EXPECT_TRUE(placed(row.shared) == shared_before) << "the copy changed the shared folder";
  EXPECT_EQ(owner_record(row.shared), record);
  EXPECT_EQ(listed_ids(row.original), row.made);
  // Root's own folder writes only into a backups folder of root's.
  give_to(row.shared, 0);
  const auto again = host_core::backup_now(row.original, false);
  ASSERT_TRUE(again) << again.error();
  const auto restored = host_core::restore_backup(row.original, row.made.back(), false);
  EXPECT_TRUE(restored) << restored.error();
}

// A data folder whose id its job may not read is refused saying to let it,
// never to put back a file that is there.
TEST(CopiedBackups, AnIdTheJobMayNotReadIsToldAsOneToLetItReadAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as a user who may not read the folder's id";
  CopiedRow row(CopyBy::cp_a, Fate::in_place);
  ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
  const fs::path id = row.original / admin::data_folder_id_file;
  give_to_ordinary_user(row.original);
  give_to_ordinary_user(row.shared);
  ASSERT_EQ(::lchown(id.c_str(), 0, 0), 0);
  fs::permissions(id, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path nothing = row.dir / "nothing";
  fs::create_directories(nothing);
  fs::permissions(row.dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const auto said = support::as_ordinary_user(nothing, [&] {
    const auto made = host_core::backup_now(row.original, false);
    return made ? "made " + made->id : made.error();
  });
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "Backup failed: " + id.string() +
                       ": Permission denied; it holds the data folder's id, which tells its backups from another's, "
                       "and every job of the folder reads it: let them read it. Nothing was kept.");
  EXPECT_EQ(listed_ids(row.original), row.made);
}

// The original's restore cut short once its safety copy was made (its mark
// in place), and a copy of the original made then, which holds the mark.
const std::string cut_short_safety = ".restore-aside-1700000000001";
fs::path copy_while_marked(const CopiedRow& row) {
  copy_folder(CopyBy::cp_a, row.original, row.shared / cut_short_safety);
  fs::remove(row.shared / cut_short_safety / "backups");
  std::ofstream(row.original / admin::restore_mark_file)
      << admin::restore_mark_text({row.made.back(), cut_short_safety, 1, 1});
  const fs::path copy = row.dir / "copy-marked";
  copy_folder(CopyBy::cp_a, row.original, copy);
  return copy;
}

// What the start, the command line's backup and the host's offline backup
// of `copy` say of the mark of `backup`: `where`, then each one's own end;
// and what the host's finishing says.
struct MarkSaid {
  std::string start_end, cli_end, offline_end, finishing;
};
void expect_mark_lines(const fs::path& copy, const std::string& backup, const std::string& where,
                       const MarkSaid& said) {
  const fs::path backups = copy / "backups";
  const auto start = support::run_server_command(copy, {});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("quorvane-server: FATAL: the restore of backup " + (backups / backup).string() + " into " +
                           copy.string() +
                           " did not finish, so the folder is partly restored \xE2\x80\x94 refusing to start. " +
                           where + said.start_end + "\n"),
            std::string::npos)
      << start.err;
  const auto cli = support::run_server_command(copy, {"backup"});
  EXPECT_EQ(cli.code, 1);
  EXPECT_EQ(cli.err, "backup refused: " + (copy / admin::restore_mark_file).string() + ": the restore of backup " +
                         (backups / backup).string() + " into " + copy.string() +
                         " did not finish, so the folder is partly restored. " + where + said.cli_end + "\n");
  const auto offline = host_core::backup_now(copy, false);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(),
            "Backup not made: a restore into " + copy.string() + " has not finished. " + where + said.offline_end);
  const auto finished = host_core::finish_unfinished_restore(copy);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), said.finishing);
}

// A copy made while the original's restore was cut short holds its mark,
// and the restore's backup and safety copy are the original's: every line
// that tells of the mark says the restore cut short is the original's, to
// finish it there and copy again, not to restore again here (the copy's
// own backups folder would hold neither). The original finishes it.
TEST(CopiedBackups, ACopyMadeWhileARestoreWasUnfinishedIsToldToFinishItInTheOriginal) {
  CopiedRow row(CopyBy::cp_a, Fate::in_place);
  ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
  const fs::path copy = copy_while_marked(row);
  const std::string where = fmt::format(
      "Its backup {0}/{1} and the safety copy {0}/{2} of the data from before it are with the backups of {3}, a data "
      "folder with the same id as this one: this folder is a copy of it, made before that restore finished, so the "
      "restore cut short is {3}'s: finish it there (restore {1} again in the host's Backups screen for {3}, or start "
      "the server of {3} from the host, which finishes it first), then copy {3} again",
      (copy / "backups").string(), row.made.back(), cut_short_safety, row.recorded.string());
  expect_mark_lines(
      copy, row.made.back(), where,
      {".", ".", ".",
       fmt::format("The restore of {0} did not finish and its backup and safety copy are with the backups of {1}, a "
                   "data folder with the same id as this one: this folder is a copy of it, made before that restore "
                   "finished, so the restore cut short is {1}'s: finish it there (restore {0} again in the host's "
                   "Backups screen for {1}, or start the server of {1} from the host, which finishes it first), then "
                   "copy {1} again. {2} may be partly restored.",
                   row.made.back(), row.recorded.string(), copy.string())});
  EXPECT_TRUE(fs::is_directory(row.shared / cut_short_safety));

  // Done as the lines say: finished there, then copied again.
  const auto there = host_core::finish_unfinished_restore(row.original);
  ASSERT_TRUE(there) << there.error();
  EXPECT_FALSE(fs::exists(row.original / admin::restore_mark_file));
  const fs::path again = row.dir / "copied-again";
  copy_folder(CopyBy::cp_a, row.original, again);
  EXPECT_FALSE(fs::exists(again / admin::restore_mark_file));
}

// The same copy whose original is gone since (deleted, or renamed so that
// nothing of its id is at the record's path), or is there but backed up
// elsewhere now: no line says to finish the restore in a folder whose
// backups do not hold that restore's backup and safety copy; each names
// the backups folder as another data folder's, with the refusal that says
// what is there.
TEST(CopiedBackups, ACopyMarkedIsNotToldToFinishItInAnOriginalGoneOrBackedUpElsewhere) {
  enum class Then { deleted, renamed, backed_up_elsewhere };
  for (const Then then : {Then::deleted, Then::renamed, Then::backed_up_elsewhere}) {
    SCOPED_TRACE(then == Then::deleted   ? "the original deleted"
                 : then == Then::renamed ? "the original renamed"
                                         : "the original's backups a folder of its own");
    CopiedRow row(CopyBy::cp_a, Fate::in_place);
    ASSERT_EQ(row.made.size(), 2u);
    const fs::path copy = copy_while_marked(row);
    std::string line;
    if (then == Then::backed_up_elsewhere) {
      fs::remove(row.original / "backups");
      fs::create_directory(row.original / "backups");
      line = support::elsewhere_refusal(copy, row.shared, row.recorded,
                                        (row.recorded / "backups").string() + " is a folder of its own");
    } else {
      if (then == Then::deleted) fs::remove_all(row.original);
      else fs::rename(row.original, row.dir / "renamed");
      line = copy_refusal(copy, row.shared, row.recorded, Recorded::not_there);
    }
    const std::string where = fmt::format(
        "Its backup {0}/{1} and the safety copy {0}/{2} of the data from before it are in a folder that holds "
        "another data folder's backups: {3}. Mend that first; then restore {1} again in the host's Backups screen",
        (copy / "backups").string(), row.made.back(), cut_short_safety, line);
    expect_mark_lines(copy, row.made.back(), where,
                      {" (the host also finishes it before it starts the server).",
                       ", or start the server from the host, which finishes it first.",
                       ", or start the server from the host, to finish it first.",
                       "The restore of " + row.made.back() +
                           " did not finish and its backup and safety copy are in a folder that holds another data "
                           "folder's backups (" +
                           line + "), so it is not finished on its own: " + copy.string() + " may be partly restored."});
    EXPECT_TRUE(fs::is_directory(row.shared / cut_short_safety));
    EXPECT_TRUE(fs::exists(copy / admin::restore_mark_file));
  }
}

// A folder left partly restored whose backups folder holds another data
// folder's backups (its id gone since): the host's finishing says so, with
// the one line, not that they cannot be reached.
TEST(CopiedBackups, TheHostsFinishingOverAnothersBackupsFolderSaysSo) {
  CopiedRow row(CopyBy::cp_a, Fate::in_place);
  ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
  const std::string safety = ".restore-aside-1700000000001";
  fs::create_directories(row.shared / safety);
  std::ofstream(row.original / admin::restore_mark_file)
      << admin::restore_mark_text({row.made.back(), safety, 1, 1});
  ASSERT_TRUE(fs::remove(row.original / admin::data_folder_id_file));
  const auto refusal = admin::backups_folder(row.original, /*make=*/false, admin::system_tree_ops());
  ASSERT_FALSE(refusal);
  EXPECT_NE(refusal.error().find("holds the backups of another data folder"), std::string::npos) << refusal.error();
  const auto finished = host_core::finish_unfinished_restore(row.original);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "The restore of " + row.made.back() +
                                  " did not finish and its backup and safety copy are in a folder that holds another "
                                  "data folder's backups (" +
                                  refusal.error() + "), so it is not finished on its own: " + row.original.string() +
                                  " may be partly restored.");
}

// A copy put in the original's place (the original renamed first) is the
// folder at the record's path with its id: the owner, as a folder put back
// in its place is. The original, elsewhere now, is then refused.
TEST(CopiedBackups, ACopyPutAtTheRecordsPathIsTheOwner) {
  CopiedRow row(CopyBy::cp_a, Fate::renamed);
  const fs::path original = row.now;
  fs::rename(row.copy, row.recorded);
  EXPECT_EQ(listed_ids(row.recorded), row.made);
  const auto refused = host_core::backup_now(original, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Backup failed: " + copy_refusal(original, row.shared, row.recorded, Recorded::there) + ". Nothing was kept.");
  EXPECT_EQ(listed_ids(original), std::vector<std::string>{});
  const auto made = host_core::backup_now(row.recorded, false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(owner_record(row.shared), support::owner_record_of(folder_id(row.recorded), row.recorded));
}

// A data folder renamed keeps its backups; a folder made anew at its old
// path (no id, or another) and leading to the same backups folder is
// another folder, refused as one, and the renamed one keeps them.
TEST(CopiedBackups, AFolderMadeAtTheOldPathOfOneRenamedIsAnotherFolder) {
  for (const bool with_id : {false, true}) {
    SCOPED_TRACE(with_id ? "with an id of its own" : "with no id");
    support::TempDir dir{"qv-renamed-anew"};
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path data = dir / "data";
    const fs::path renamed = dir / "renamed";
    fs::create_directories(shared);
    fs::copy(stores().data, data, fs::copy_options::recursive);
    fs::create_directory_symlink(shared, data / "backups");
    const auto made = host_core::backup_now(data, false);
    ASSERT_TRUE(made) << made.error();
    const fs::path at = fs::canonical(data);
    fs::rename(data, renamed);
    fs::copy(stores().data, data, fs::copy_options::recursive);
    fs::create_directory_symlink(shared, data / "backups");
    if (with_id) std::ofstream(data / admin::data_folder_id_file) << std::string(32, 'b') << "\n";
    const auto refused = host_core::backup_now(data, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("holds the backups of another data folder (one that was at " + at.string() +
                                   " before)"),
              std::string::npos)
        << refused.error();
    EXPECT_EQ(listed_ids(data), std::vector<std::string>{});
    EXPECT_EQ(listed_ids(renamed), std::vector<std::string>{made->id});
    const auto again = host_core::backup_now(renamed, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(listed_ids(renamed), (std::vector<std::string>{again->id, made->id}));
  }
}

// A record written by an older build (an id and a path; an id, a device
// and inode, and a path; or those with a birth too, the disk named by its
// device number) keeps the folder at that path its owner, and is completed
// to the form written now at its next backup; meanwhile a folder elsewhere
// with the id, the original renamed too, is refused: by its inode alone it
// is not told from one made later in the owner's freed inode, nor by a
// device number from a folder of another disk given that number.
TEST(CopiedBackups, ARecordWithoutABirthTimeIsCompletedByItsOwnerAtItsPath) {
  enum class Form { path_alone, with_inode, with_birth };
  for (const Form form : {Form::path_alone, Form::with_inode, Form::with_birth})
    for (const Fate fate : {Fate::in_place, Fate::renamed}) {
      SCOPED_TRACE(std::string(form == Form::path_alone   ? "a path alone, "
                               : form == Form::with_inode ? "a device and inode, "
                                                          : "a device, inode and birth, ") +
                   fate_name(fate));
      CopiedRow row(CopyBy::cp_a, Fate::in_place);
      ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
      // Where the file system keeps no birth times, no build wrote a birth.
      if (form == Form::with_birth && !support::keeps_birth_times(row.original)) continue;
      const std::string id = folder_id(row.original);
      const fs::path record = row.shared / admin::backups_owner_file;
      struct stat st {};
      ASSERT_EQ(::stat(row.original.c_str(), &st), 0);
      const std::string place = fmt::format("{} {}", static_cast<unsigned long long>(st.st_dev),
                                            static_cast<unsigned long long>(st.st_ino));
      const std::string older = id + "\n" +
                                (form == Form::path_alone   ? std::string()
                                 : form == Form::with_inode ? place + "\n"
                                                            : place + " " + support::birth_of(row.original) + "\n") +
                                row.recorded.string() + "\n";
      ASSERT_TRUE(common::write_atomic(record, older));
      fs::path now = row.original;
      if (fate == Fate::renamed) {
        now = row.dir / "renamed";
        fs::rename(row.original, now);
      }
      for (const fs::path& elsewhere : {row.copy, fate == Fate::renamed ? now : fs::path()}) {
        if (elsewhere.empty()) continue;
        SCOPED_TRACE(elsewhere.string());
        const auto refused = host_core::backup_now(elsewhere, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Backup failed: " +
                                       copy_refusal(elsewhere, row.shared, row.recorded,
                                                    fate == Fate::in_place ? Recorded::there : Recorded::not_there,
                                                    {},
                                                    form == Form::with_birth ? NotIt::older_disk : NotIt::older_record) +
                                       ". Nothing was kept.");
        EXPECT_EQ(listed_ids(elsewhere), std::vector<std::string>{});
        EXPECT_EQ(host_core::prune_backups(elsewhere, 0), std::vector<std::string>{});
      }
      EXPECT_EQ(common::read_file(record).value(), older);
      // Put back at its path, the owner completes the record.
      if (fate == Fate::renamed) fs::rename(now, row.original);
      EXPECT_EQ(listed_ids(row.original), row.made);
      const auto made = host_core::backup_now(row.original, false);
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(common::read_file(record).value(), support::owner_record_of(id, row.original));
      // From then on it keeps its backups renamed too.
      fs::rename(row.original, row.dir / "renamed-after");
      EXPECT_EQ(listed_ids(row.dir / "renamed-after"), (std::vector<std::string>{made->id, row.made[0], row.made[1]}));
    }
}

// A data folder named by a relative path (QUORVANE_DATA=data, run from the
// folder above it) is recorded by its whole path, which leads to it from
// anywhere: a copy of it named the same way from another folder is a copy,
// refused, and writes nothing there.
TEST(CopiedBackups, AFolderClaimedThroughARelativePathIsRecordedByItsWholePath) {
  support::TempDir dir{"qv-relative"};
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path one = dir / "one";
  const fs::path two = dir / "two";
  fs::create_directories(shared);
  fs::create_directories(one);
  fs::create_directories(two);
  copy_folder(CopyBy::cp_a, stores().data, one / "data");
  fs::create_directory_symlink(shared, one / "data" / "backups");
  const auto backup_from = [](const fs::path& above) {
    auto o = support::server_command("data", {"backup"});
    o.cwd = above;
    return support::run(std::move(o));
  };
  const auto first = backup_from(one);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(owner_record(shared), support::owner_record_of(folder_id(one / "data"), one / "data"));
  copy_folder(CopyBy::cp_a, one / "data", two / "data");
  const std::string record = owner_record(shared);
  const auto before = placed(shared);
  const auto copied = backup_from(two);
  EXPECT_EQ(copied.code, 1) << copied.out;
  EXPECT_EQ(copied.err, "backup failed: " +
                            copy_refusal("data", shared, fs::canonical(one / "data"), Recorded::there) +
                            "; nothing was backed up\n");
  EXPECT_TRUE(placed(shared) == before) << "the copy wrote there";
  EXPECT_EQ(owner_record(shared), record);
  const auto again = backup_from(one);
  EXPECT_EQ(again.code, 0) << again.err;
}

// The host's offline backup of `data` refused with `line`, and its listing
// and pruning given nothing, the backups folder left as it was.
void offline_jobs_refused(const fs::path& data, const fs::path& shared, const std::string& line) {
  const std::string record = owner_record(shared);
  const auto before = placed(shared);
  const auto made = host_core::backup_now(data, false);
  ASSERT_FALSE(made) << data << " made " << made->id;
  EXPECT_EQ(made.error(), "Backup failed: " + line + ". Nothing was kept.");
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(data, 0), std::vector<std::string>{});
  EXPECT_TRUE(placed(shared) == before) << "the backups folder changed";
  EXPECT_EQ(owner_record(shared), record) << "the record was rewritten";
}

// A folder moved to another disk (a copy there, a new inode) and linked back
// is found at the record's path through the link, and the record keeps that
// path: moved back into its place afterwards, or moved on and linked there
// again, it is found there still and keeps its backups without a word.
TEST(CopiedBackups, AFolderFoundAtTheRecordsPathStaysFoundThere) {
  for (const bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "then moved on and linked again" : "then moved back into its place");
    CopiedRow row(CopyBy::cp_a, Fate::moved_and_linked_back);
    ASSERT_EQ(row.made.size(), 2u) << "the row's backups were not made";
    const fs::path disk_2 = row.dir / "disk-2" / "data";
    const auto linked = host_core::backup_now(row.original, false);
    ASSERT_TRUE(linked) << linked.error();
    row.made.insert(row.made.begin(), linked->id);
    const std::string id = folder_id(row.original);
    EXPECT_EQ(owner_record(row.shared), support::owner_record_of(id, disk_2, row.recorded));
    fs::remove(row.original);
    fs::path now = row.original;
    if (moved_on) {
      now = row.dir / "disk-3" / "data";
      fs::create_directories(now.parent_path());
      copy_folder(CopyBy::cp_a, disk_2, now);
      fs::create_directory_symlink(now, row.original);
    } else {
      copy_folder(CopyBy::cp_a, disk_2, row.original);
    }
    fs::remove_all(disk_2);
    EXPECT_EQ(listed_ids(row.original), row.made);
    const auto again = host_core::backup_now(row.original, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(listed_ids(row.original), (std::vector<std::string>{again->id, row.made[0], row.made[1], row.made[2]}));
    EXPECT_EQ(owner_record(row.shared), support::owner_record_of(id, now, row.recorded));
    // The copy beside it is refused as before, naming the folder there.
    offline_jobs_refused(row.copy, row.shared, copy_refusal(row.copy, row.shared, row.recorded, Recorded::there));
  }
}

// What a copy is told is what is on disk: the folder at the record's path
// with the id whose backups no longer lead here, saying where they lead; or,
// where no folder of the id is there, what is there instead. The renamed
// original keeps its backups beside each.
TEST(CopiedBackups, ACopyIsToldWhatIsAtTheRecordsPath) {
  const struct {
    const char* what;
    Fate fate;
    std::function<std::string(const CopiedRow&)> put;  // what the line says of it
    bool elsewhere;  // the folder at the path with the id, its backups leading elsewhere
  } cases[] = {
      {"its backups moved to a folder of their own", Fate::in_place,
       [](const CopiedRow& row) {
         const fs::path kept = row.dir / "kept";
         fs::create_directories(kept);
         fs::remove(row.original / "backups");
         fs::create_directory_symlink(kept, row.original / "backups");
         return (row.recorded / "backups").string() + " leads to " + fs::canonical(kept).string();
       },
       true},
      {"its backups a folder in it", Fate::in_place,
       [](const CopiedRow& row) {
         fs::remove(row.original / "backups");
         fs::create_directory(row.original / "backups");
         return (row.recorded / "backups").string() + " is a folder of its own";
       },
       true},
      {"its backups gone", Fate::in_place,
       [](const CopiedRow& row) {
         fs::remove(row.original / "backups");
         return (row.recorded / "backups").string() + " is not there";
       },
       true},
      {"its backups a link to nothing", Fate::in_place,
       [](const CopiedRow& row) {
         fs::remove(row.original / "backups");
         fs::create_directory_symlink(row.dir / "nowhere", row.original / "backups");
         return (row.recorded / "backups").string() + " is a link to " + (row.dir / "nowhere").string() +
                ", which is not there";
       },
       true},
      {"a folder with no id at its path", Fate::renamed,
       [](const CopiedRow& row) {
         fs::create_directory(row.original);
         return row.recorded.string() + " is now another folder, with no id";
       },
       false},
      {"a folder with an id of its own at its path", Fate::renamed,
       [](const CopiedRow& row) {
         fs::create_directory(row.original);
         std::ofstream(row.original / admin::data_folder_id_file) << std::string(32, 'c') << "\n";
         fs::create_directory_symlink(row.shared, row.original / "backups");
         return row.recorded.string() + " is now another folder, with an id of its own";
       },
       false},
      {"a file at its path", Fate::renamed,
       [](const CopiedRow& row) {
         std::ofstream(row.original) << "x";
         return row.recorded.string() + " is now a file";
       },
       false},
      {"a link to nothing at its path", Fate::renamed,
       [](const CopiedRow& row) {
         fs::create_directory_symlink(row.dir / "nowhere", row.original);
         return row.recorded.string() + " is a link to " + (row.dir / "nowhere").string() + ", which is not there";
       },
       false},
      {"a link round in a loop at its path", Fate::renamed,
       [](const CopiedRow& row) {
         fs::create_directory_symlink(row.original, row.original);
         return row.recorded.string() + " is a link to " + row.original.string() +
                ", which leads round in a loop of links";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CopiedRow row(CopyBy::cp_a, c.fate);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string said = c.put(row);
    offline_jobs_refused(row.copy, row.shared,
                         c.elsewhere ? support::elsewhere_refusal(row.copy, row.shared, row.recorded, said)
                                     : copy_refusal(row.copy, row.shared, row.recorded, Recorded::not_there, said));
    if (c.fate == Fate::renamed) {
      EXPECT_EQ(listed_ids(row.now), row.made);
      const auto again = host_core::backup_now(row.now, false);
      EXPECT_TRUE(again) << again.error();
    }
  }
}

// A look that the job may not make, at the record's path (its folder not
// searchable) or at the "backups" of the folder there (leading into one
// not searchable), is never taken for nothing there: the original renamed
// is not let in by its birth, nor a copy for want of its original, and
// each is refused naming what could not be looked at.
TEST(CopiedBackups, ALookTheJobMayNotMakeIsNeverTakenForNothingThere) {
  // With statx refused too: the look with stat in its place fails as it would.
  const bool can_refuse_statx = !support::calls_refusal_unavailable({"statx"});
  for (const auto& [at_path, statx_refused] :
       {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
    if (statx_refused && !can_refuse_statx) continue;
    SCOPED_TRACE(at_path ? "the record's path" : "the backups of the folder there");
    SCOPED_TRACE(statx_refused ? "statx refused" : "statx answered");
    support::TempDir dir{"qv-no-look"};
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path closed = dir / "closed";
    const fs::path original = at_path ? closed / "data" : dir / "data";
    const fs::path copy = dir / "copy";
    fs::create_directories(shared);
    fs::create_directories(original.parent_path());
    fs::copy(stores().data, original, fs::copy_options::recursive);
    fs::create_directory_symlink(shared, original / "backups");
    const auto made = host_core::backup_now(original, false);
    ASSERT_TRUE(made) << made.error();
    const fs::path recorded = fs::canonical(original);
    copy_folder(CopyBy::cp_a, original, copy);
    fs::path job_of = copy;
    fs::path unseen = recorded / "backups";
    if (at_path) {
      job_of = dir / "renamed";
      fs::rename(original, job_of);
      unseen = recorded;
    } else {
      // Its backups lead to the same folder, through one the job may not search.
      fs::create_directories(closed);
      fs::create_directory_symlink(shared, closed / "way");
      fs::remove(original / "backups");
      fs::create_directory_symlink(closed / "way", original / "backups");
    }
    const std::string record = owner_record(shared);
    const auto before = placed(shared);
    const std::string line = fmt::format(
        "{0}/backups leads to {1}, which holds the backups of the data folder recorded at {2} with the same id as "
        "this one ({0}/data-folder-id), and whether that is this folder or another cannot be told ({3}: Permission "
        "denied): let this job read it; or {4}",
        job_of.string(), fs::canonical(shared).string(), recorded.string(), unseen.string(), ways_on(job_of, shared));
    const auto said = support::as_ordinary_user(dir.path(), [&] {
      fs::permissions(closed, fs::perms::none);
      const auto jobs = [&] {
        const auto refused = host_core::backup_now(job_of, false);
        return (refused ? "made " + refused->id : refused.error()) + "\n" +
               std::to_string(listed_ids(job_of).size()) + " " +
               std::to_string(host_core::prune_backups(job_of, 0).size());
      };
      const std::string out = !statx_refused ? jobs() : support::in_child([&] {
        if (const auto why = support::refuse_calls({"statx"})) return *why;
        return jobs();
      });
      fs::permissions(closed, fs::perms::owner_all);
      return out;
    });
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, "Backup failed: " + line + ". Nothing was kept.\n0 0");
    EXPECT_EQ(owner_record(shared), record);
    EXPECT_TRUE(placed(shared) == before) << "something was written there";
  }
}

// A file system of the test's own, made in an image file and mounted there
// (root only): one that reuses a freed inode at once, as ext4 does; with
// `no_birth_times`, one whose inodes are too small to keep a birth time.
class OwnDisk {
 public:
  OwnDisk(const fs::path& at, bool no_birth_times) : image_(at.string() + ".img"), at_(at) {
    fs::create_directories(at_);
    const auto sh = [](const std::string& line) {
      support::ProcessOptions o;
      o.binary = "/bin/sh";
      o.args = {"-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + line};
      return support::run(std::move(o));
    };
    // One block group (4 KiB blocks, far fewer than a group holds): a new
    // folder then takes the lowest free inode there, the one freed last,
    // instead of one in a group the allocator picks at random.
    const auto made = sh(fmt::format("truncate -s 64M '{0}' && mkfs.ext4 -q -F -b 4096 {1} '{0}'", image_.string(),
                                     no_birth_times ? "-I 128" : ""));
    if (made.code != 0) {
      why_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    const auto mounted = sh(fmt::format("mount -o loop '{}' '{}'", image_.string(), at_.string()));
    if (mounted.code != 0) {
      why_ = "no loop device can be mounted here: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~OwnDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(image_, ec);
  }
  OwnDisk(const OwnDisk&) = delete;
  OwnDisk& operator=(const OwnDisk&) = delete;
  // Why it could not be made: none once mounted.
  const std::string& why() const { return why_; }

 private:
  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A job that may not ask for births, at the record's path where another
// folder with the id is now (a copy put there: the disk of the record,
// another inode), is that folder's, and keeps none of the record's birth,
// which was another folder's: that folder renamed is then refused as not
// known to be the one recorded, not taken for another by a birth it never
// had; back at its path it is the owner, and the record its own.
TEST(RefusedCalls, AJobThatMayNotAskForTheBirthKeepsNoneOfAnotherInodesAtThePath) {
  if (const auto why = support::calls_refusal_unavailable({"statx"})) GTEST_SKIP() << *why;
  support::TempDir dir{"qv-unasked"};
  const fs::path data = dir / "data";
  const fs::path kept = dir / "kept";
  const fs::path old = dir / "old";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, data / "backups");
  if (!support::keeps_birth_times(data)) GTEST_SKIP() << "the file system of " << dir.path() << " keeps no birth times";
  const auto made = host_core::backup_now(data, false);
  ASSERT_TRUE(made) << made.error();
  const std::string id = folder_id(data);
  const std::string old_birth = support::birth_of(data);
  ASSERT_NE(old_birth, "-");
  ASSERT_NE(owner_record(kept).find(old_birth), std::string::npos) << owner_record(kept);
  const ino_t old_inode = inode_of(data);
  fs::rename(data, old);
  fs::copy(old, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(old);
  ASSERT_NE(inode_of(data), old_inode);
  ASSERT_EQ(folder_id(data), id);

  auto unasked = support::server_command(data, {"backup"});
  unasked.refused_calls = {"statx"};
  const auto at_path = support::run(std::move(unasked));
  ASSERT_EQ(at_path.code, 0) << at_path.err;
  EXPECT_EQ(owner_record(kept).find(old_birth), std::string::npos) << owner_record(kept);

  const fs::path renamed = dir / "renamed";
  fs::rename(data, renamed);
  const auto asked = support::run(support::server_command(renamed, {"backup"}));
  EXPECT_NE(asked.code, 0);
  EXPECT_NE(asked.err.find(", and this folder is not known to be the one recorded ("), std::string::npos)
      << asked.err;
  EXPECT_EQ(asked.err.find("is not the one recorded ("), std::string::npos) << asked.err;

  fs::rename(renamed, data);
  const auto back = support::run(support::server_command(data, {"backup"}));
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(owner_record(kept), support::owner_record_of(id, data));
}

// A data folder (`into` one already there), its backups kept elsewhere,
// with two backups made (newest first).
std::vector<std::string> backed_up_twice(const fs::path& data, const fs::path& shared, bool into = false) {
  fs::create_directories(shared);
  if (into) {
    for (const auto& e : fs::directory_iterator(stores().data))
      fs::copy(e.path(), data / e.path().filename(), fs::copy_options::recursive);
  } else {
    copy_folder(CopyBy::cp_a, stores().data, data);
  }
  fs::create_directory_symlink(shared, data / "backups");
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) {
    const auto backup = host_core::backup_now(data, false);
    EXPECT_TRUE(backup) << backup.error();
    if (backup) made.insert(made.begin(), backup->id);
  }
  return made;
}

// On a disk that gives a freed inode to the next folder made, the owner
// deleted, or moved to another disk (not linked back), and then a copy made
// where it takes the owner's inode: the copy has the device, inode and id
// of the folder recorded, but not its birth, and is refused as any copy is,
// writing, listing and pruning nothing. The owner put back (moved back, or
// linked back) keeps its backups, and one renamed does too. On a disk that
// keeps no birth times, the owner renamed is refused saying so, and keeps
// its backups once back at its path.
TEST(CopiedBackups, AFolderMadeInTheOwnersFreedInodeIsAnotherFolderOnADiskOfItsOwnAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system of its own that reuses freed inodes";
  enum class Then { moved_back, linked_back, deleted_after_a_copy, renamed, renamed_without_births };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"moved to another disk, a copy made in its inode, then moved back", Then::moved_back},
      {"moved to another disk, a copy made in its inode, then linked back", Then::linked_back},
      {"copied, deleted, and a copy of the copy made in its inode", Then::deleted_after_a_copy},
      {"renamed", Then::renamed},
      {"renamed on a disk that keeps no birth times", Then::renamed_without_births},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempDir dir{"qv-freed-inode"};
    const fs::path mount = dir / "disk";
    OwnDisk disk(mount, c.then == Then::renamed_without_births);
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path data = mount / "data";
    const fs::path moved = dir / "disk-2" / "data";
    fs::create_directories(moved.parent_path());
    const std::vector<std::string> made = backed_up_twice(data, shared);
    ASSERT_EQ(made.size(), 2u);
    const std::string id = folder_id(data);
    const ino_t inode = inode_of(data);
    EXPECT_EQ(support::keeps_birth_times(data), c.then != Then::renamed_without_births);
    if (c.then == Then::renamed || c.then == Then::renamed_without_births) {
      const fs::path renamed = mount / "renamed";
      fs::rename(data, renamed);
      if (c.then == Then::renamed) {
        EXPECT_EQ(listed_ids(renamed), made);
        const auto again = host_core::backup_now(renamed, false);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(owner_record(shared), support::owner_record_of(id, renamed));
        continue;
      }
      offline_jobs_refused(renamed, shared,
                           copy_refusal(renamed, shared, data, Recorded::not_there, {}, NotIt::no_birth_times));
      fs::rename(renamed, data);
      EXPECT_EQ(listed_ids(data), made);
      const auto again = host_core::backup_now(data, false);
      EXPECT_TRUE(again) << again.error();
      continue;
    }
    fs::path in_inode = mount / "copy";
    fs::path other_copy;
    if (c.then == Then::deleted_after_a_copy) {
      other_copy = dir / "copy";
      copy_folder(CopyBy::cp_a, data, other_copy);
      fs::remove_all(data);
      copy_folder(CopyBy::cp_a, other_copy, in_inode);
    } else {
      copy_folder(CopyBy::cp_a, data, moved);
      fs::remove_all(data);
      copy_folder(CopyBy::cp_a, moved, in_inode);
    }
    const std::string record = owner_record(shared);
    if (inode_of(in_inode) != inode) {
      // Which inode a new folder gets is the disk's choice: where it is not
      // the freed one, the copy is only a folder with the id elsewhere.
      std::cout << "NOTE: the disk gave the copy inode " << inode_of(in_inode) << ", not the freed " << inode
                << ": checked only that every job of each copy is refused and the owner's backups kept\n";
      for (const fs::path& folder : {in_inode, other_copy.empty() ? moved : other_copy}) {
        SCOPED_TRACE(folder.string());
        const auto made_there = host_core::backup_now(folder, false);
        EXPECT_FALSE(made_there) << "made " << made_there->id;
        EXPECT_EQ(listed_ids(folder), std::vector<std::string>{});
        EXPECT_EQ(host_core::prune_backups(folder, 1), std::vector<std::string>{});
        EXPECT_EQ(support::run_server_command(folder, {"backup"}).code, 1);
      }
      EXPECT_EQ(owner_record(shared), record);
      for (const auto& id_made : made) EXPECT_TRUE(fs::is_directory(shared / id_made)) << id_made;
      continue;
    }
    // Every folder with the id is refused while none is at the record's path:
    // the one in its inode by its birth, the one off its disk by the disk's id.
    const std::pair<fs::path, NotIt> refusals[] = {{in_inode, NotIt::another_folder},
                                                   {other_copy.empty() ? moved : other_copy, NotIt::another_disk_id}};
    for (const auto& [folder, why] : refusals) {
      SCOPED_TRACE(folder.string());
      const std::string line = copy_refusal(folder, shared, data, Recorded::not_there, {}, why);
      offline_jobs_refused(folder, shared, line);
      const auto cli = support::run_server_command(folder, {"backup"});
      EXPECT_EQ(cli.code, 1);
      EXPECT_EQ(cli.err, "backup failed: " + line + "; nothing was backed up\n");
    }
    EXPECT_EQ(owner_record(shared), record);
    if (c.then == Then::deleted_after_a_copy) continue;
    if (c.then == Then::moved_back) {
      copy_folder(CopyBy::cp_a, moved, data);
      fs::remove_all(moved);
    } else {
      fs::create_directory_symlink(moved, data);
    }
    EXPECT_EQ(listed_ids(data), made);
    const auto again = host_core::backup_now(data, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(host_core::prune_backups(data, 2), std::vector<std::string>{made.back()});
    EXPECT_EQ(owner_record(shared), support::owner_record_of(id, data, data));
    offline_jobs_refused(in_inode, shared, copy_refusal(in_inode, shared, data, Recorded::there));
  }
}

// A command line of the root tests' own disks, run to its end.
support::RunResult shell(const std::string& line) {
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + line};
  return support::run(std::move(o));
}

// A file system of the test's own in an image file, on a loop device it
// attaches and detaches itself (root only), as a disk plugged into one
// port and then another.
// A loop device held by an image of no use while disks are attached again,
// so that none of them can come back on it; let go at the end (where
// another took it meanwhile, none of them can have it either).
class HeldLoop {
 public:
  HeldLoop(const std::string& device, const fs::path& filler) : device_(device) {
    held_ = shell(fmt::format("truncate -s 1M '{0}' && losetup '{1}' '{0}'", filler.string(), device)).code == 0;
  }
  ~HeldLoop() {
    if (held_) (void)shell(fmt::format("losetup -d '{}'", device_));
  }
  HeldLoop(const HeldLoop&) = delete;
  HeldLoop& operator=(const HeldLoop&) = delete;

 private:
  std::string device_;
  bool held_ = false;
};

class LoopDisk {
 public:
  enum class Kind { ext4, btrfs, ext2, ext3 };
  LoopDisk(const fs::path& at, Kind kind) : image_(at.string() + ".img"), at_(at) {
    fs::create_directories(at_);
    // ext2 and ext3 with inodes that keep birth times, as ext4's.
    const char* made_by = kind == Kind::ext4 ? "mkfs.ext4 -q -F" : kind == Kind::ext2 ? "mkfs.ext2 -q -F -I 256"
                          : kind == Kind::ext3                   ? "mkfs.ext3 -q -F -I 256"
                                                                 : "mkfs.btrfs -q -f";
    const auto made = shell(fmt::format("truncate -s {1} '{0}' && {2} '{0}'", image_.string(),
                                        kind == Kind::btrfs ? "256M" : "64M", made_by));
    if (made.code != 0) {
      why_ = fmt::format("{} failed{}: {}", made_by, kind == Kind::btrfs ? " (is btrfs-progs installed?)" : "",
                         made.err);
      return;
    }
    if (kind == Kind::ext2) type_ = "ext2";
    if (kind == Kind::ext3) type_ = "ext3";
    if (const auto attached = attach(); !attached.empty()) why_ = "no loop device can be mounted here: " + attached;
  }
  // A whole copy of `original`'s image (as `dd` of a disk), attached and
  // mounted at `at` (through the driver of `type` where given): the same
  // file system id, inodes and birth times.
  LoopDisk(const fs::path& at, const LoopDisk& original, std::string type = {})
      : image_(at.string() + ".img"), at_(at), type_(std::move(type)) {
    fs::create_directories(at_);
    const auto copied = shell(fmt::format("cp --sparse=always '{}' '{}'", original.image_.string(), image_.string()));
    if (copied.code != 0) {
      why_ = "the image could not be copied: " + copied.err;
      return;
    }
    if (const auto attached = attach(); !attached.empty()) why_ = "no loop device can be mounted here: " + attached;
  }
  ~LoopDisk() {
    if (!device_.empty()) {
      common::sqlite::close_idle_connections();
      ::umount2(at_.c_str(), MNT_DETACH);
      (void)shell(fmt::format("losetup -d '{}'", device_));
    }
    std::error_code ec;
    fs::remove(image_, ec);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;
  // Why it could not be made: none once mounted.
  const std::string& why() const { return why_; }
  const fs::path& image() const { return image_; }
  const std::string& device() const { return device_; }
  // Unmounted and its loop device let go (the idle connections to its
  // stores closed first, as a server's stop closes them); what failed, or none.
  std::string detach() {
    common::sqlite::close_idle_connections();
    // A job's process that has just ended can keep the mount busy a moment
    // after it is reaped: asked again until it lets go.
    support::RunResult unmounted;
    support::eventually([&] {
      unmounted = shell(fmt::format("umount '{}'", at_.string()));
      return unmounted.code == 0;
    });
    if (unmounted.code != 0) return unmounted.err;
    const auto done = shell(fmt::format("losetup -d '{}'", device_));
    if (done.code != 0) return done.err;
    // A device another process still has open (a probe of it after the
    // unmount) is let go only when that one closes it: until then its image
    // is not to be touched.
    const fs::path backing = fs::path("/sys/block") / fs::path(device_).filename() / "loop" / "backing_file";
    const bool let_go = support::eventually([&] {
      std::ifstream in(backing);
      std::string file;
      // Gone, or given to another image since.
      return !in || !std::getline(in, file) || fs::path(file) != fs::absolute(image_);
    });
    if (!let_go) return device_ + " was not let go";
    device_.clear();
    return {};
  }
  // Its file system held still (as for a block-level snapshot of the volume)
  // while `step` runs; what failed, or none.
  std::string frozen(const std::function<std::string()>& step) {
    const auto froze = shell(fmt::format("sync && fsfreeze -f '{}'", at_.string()));
    if (froze.code != 0) return "fsfreeze: " + froze.err;
    std::string failed = step();
    const auto thawed = shell(fmt::format("fsfreeze -u '{}'", at_.string()));
    if (thawed.code != 0) failed += "fsfreeze -u: " + thawed.err;
    return failed;
  }
  // Detached and attached again with its loop device held meanwhile, so that
  // it comes back on another (unless the machine hands it the same number
  // all the same); what failed, or none.
  std::string attach_elsewhere(const fs::path& filler) {
    const std::string old = device_;
    if (auto failed = detach(); !failed.empty()) return failed;
    const HeldLoop held(old, filler);
    return attach();
  }
  // On the first free loop device, mounted again; what failed, or none.
  std::string attach() {
    const auto attached = shell(fmt::format("losetup -f --show '{}'", image_.string()));
    if (attached.code != 0) return attached.err;
    std::string device = attached.out;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    const auto mounted = shell(fmt::format("mount {} '{}' '{}'", type_.empty() ? "" : "-t " + type_, device,
                                           at_.string()));
    if (mounted.code != 0) {
      (void)shell(fmt::format("losetup -d '{}'", device));
      return mounted.err;
    }
    device_ = device;
    return {};
  }

 private:
  fs::path image_;
  fs::path at_;
  std::string type_;  // the driver it is mounted through; empty: the one the disk names
  std::string device_;
  std::string why_;
};

dev_t device_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

// The owner's backups, wherever it is now: listed as `listed`, a backup of
// it made, and the record naming it at `folder`.
void owner_kept(const fs::path& folder, const fs::path& shared, const std::string& id,
                const std::vector<std::string>& listed) {
  EXPECT_EQ(listed_ids(folder), listed);
  const auto made = host_core::backup_now(folder, false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, folder));
}

// The renamed owner put back at its path, and its backups kept there.
void owner_back_at_its_path(const fs::path& renamed, const fs::path& data, const fs::path& shared,
                            const std::string& id, const std::vector<std::string>& listed) {
  fs::rename(renamed, data);
  owner_kept(data, shared, id, listed);
}


// Every job of `folder`'s backups refused with `line`, the backups folder
// `shared` and its record left as they were, its listing empty and its
// pruning removing nothing.
void every_backups_job_refused(const std::string& backup, const fs::path& folder, const fs::path& shared,
                               const std::string& line) {
  const std::string record = owner_record(shared);
  const auto before = placed(shared);
  for (const auto& job : backups_jobs(backup, folder)) {
    SCOPED_TRACE(job.job);
    EXPECT_EQ(job.run(folder), job.before + line + job.after);
    EXPECT_TRUE(placed(shared) == before) << "the backups folder changed";
    EXPECT_EQ(owner_record(shared), record) << "the record was rewritten";
  }
  EXPECT_EQ(listed_ids(folder), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(folder, 0), std::vector<std::string>{});
}

// A disk detached and attached again on another loop device (as a USB disk
// in another port) comes back under another device number; its file
// system's own id stays. The owner renamed on it keeps its backups, told by
// that id, its inode and birth, and so does it back at its path.
TEST(CopiedBackups, ARenamedOwnerKeepsItsBackupsOnItsDiskAttachedAgainElsewhereAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attach a file system of its own to loop devices";
  support::TempDir dir{"qv-reattached"};
  const fs::path mount = dir / "disk";
  LoopDisk disk(mount, LoopDisk::Kind::ext4);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path data = mount / "data";
  const fs::path renamed = mount / "renamed";
  const auto made = backed_up_twice(data, shared);
  ASSERT_EQ(made.size(), 2u);
  const std::string id = folder_id(data);
  fs::rename(data, renamed);
  const dev_t before = device_of(renamed);
  ASSERT_EQ(disk.attach_elsewhere(dir / "filler.img"), "");
  // Where the machine gives it its old number all the same, the owner is
  // still checked, as on a disk never detached.
  if (device_of(renamed) == before)
    RecordProperty("unchecked", "the disk came back under its device number, so another device number is not shown");

  EXPECT_EQ(listed_ids(renamed), made);
  const auto again = host_core::backup_now(renamed, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host_core::prune_backups(renamed, 2), std::vector<std::string>{made.back()});
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, renamed));
  owner_back_at_its_path(renamed, data, shared, id, std::vector<std::string>{again->id, made.front()});
}

// The record naming another device its disk was attached as, or, with
// none, as written before that was kept.
std::string on_device(std::string record, const std::string& device = {}) {
  const auto at = record.find(" dev:");
  if (at != std::string::npos)
    record.replace(at, record.find(' ', at + 1) - at, device.empty() ? "" : " dev:" + device);
  return record;
}

// A mount of its own at `at` ("mount <what> <at>": a tmpfs, a bind mount),
// unmounted at the end.
class OwnMount {
 public:
  OwnMount(const std::string& what, const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = shell(fmt::format("mount {} '{}'", what, at_.string())).code == 0;
  }
  ~OwnMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  OwnMount(const OwnMount&) = delete;
  OwnMount& operator=(const OwnMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Which other attached disks carry the owner's disk's id is looked at only
// among mounts of its file system's type and of another device: one of
// another type that the job's user cannot reach (a tmpfs in root's folder
// of mode 0700), or a bind mount of its own disk there, refuses nothing,
// and the renamed owner off the recorded device keeps its backups;
// one of the same type that it cannot reach is never taken for none there:
// the folder off the recorded device is refused saying so, and at its path
// it is the owner all the same.
TEST(CopiedBackups, AMountOfItsTypeThatCannotBeLookedAtRefusesAFolderOffTheRecordedDeviceAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount file systems where another user cannot reach them";
  support::TempDir dir{"qv-unreached"};
  const fs::path mount = dir / "disk";
  LoopDisk disk(mount, LoopDisk::Kind::ext4);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path data = mount / "data";
  const fs::path renamed = mount / "renamed";
  const auto made = backed_up_twice(data, shared);
  ASSERT_EQ(made.size(), 2u);
  const std::string id = folder_id(data);
  fs::rename(data, renamed);
  give_to_ordinary_user(renamed);
  give_to_ordinary_user(shared);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const fs::path hidden = dir / "root-only";
  fs::create_directories(hidden);
  fs::permissions(hidden, fs::perms::owner_all);
  const auto backed_up = [](const fs::path& folder) {
    const auto said = support::as_ordinary_user(folder, [&] {
      const auto made = host_core::backup_now(folder, false);
      return made ? std::string("made") : made.error();
    });
    return said ? *said : "could not run: " + said.error();
  };

  const OwnMount other_type("-t tmpfs qv-test", hidden / "tmpfs");
  ASSERT_TRUE(other_type.mounted()) << "no tmpfs could be mounted";
  const OwnMount bound(fmt::format("--bind '{}'", mount.string()), hidden / "bound");
  ASSERT_TRUE(bound.mounted()) << "no bind mount could be made";
  const auto ours = [&](const fs::path& mount_point) {
    return mount_point.string().starts_with(dir.path().string() + "/");
  };
  ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, on_device(owner_record(shared))));
  const std::string first = backed_up(renamed);
  if (const auto unlooked = support::unlooked_mount(first); unlooked && !ours(*unlooked)) {
    // Another's mount that this user cannot reach, made meanwhile: the case's
    // own were not the ones named, which is all that can be checked.
    RecordProperty("unchecked", "a mount of another's that this user cannot reach (" + unlooked->string() +
                                    ") refused the owner, so its keeping its backups is not shown");
    ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, support::owner_record_of(id, renamed)));
  } else {
    EXPECT_EQ(first, "made");
    EXPECT_EQ(owner_record(shared), support::owner_record_of(id, renamed));
  }

  LoopDisk same_type(hidden / "disk", LoopDisk::Kind::ext4);
  ASSERT_EQ(same_type.why(), "");
  const fs::path moved_on = mount / "moved-on";
  fs::rename(renamed, moved_on);
  for (const bool device_kept : {true, false}) {
    SCOPED_TRACE(device_kept ? "the record naming another device" : "a record without the device");
    const std::string record = on_device(owner_record(shared), device_kept ? "1" : "");
    ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, record));
    const std::string said = backed_up(moved_on);
    // The case's own disk there, or another's, mounted before it, that this user cannot reach either.
    const auto unlooked = support::unlooked_mount(said);
    ASSERT_TRUE(unlooked) << said;
    EXPECT_TRUE(*unlooked == hidden / "disk" || !ours(*unlooked)) << *unlooked;
    EXPECT_EQ(said, "Backup failed: " +
                        copy_refusal(moved_on, shared, renamed, Recorded::not_there, {},
                                     device_kept ? NotIt::twins_unlooked : NotIt::twins_unlooked_no_device,
                                     unlooked->string() +
                                         ": Permission denied; let this job reach that mount, or run it as a "
                                         "user who may") +
                        ". Nothing was kept.");
    EXPECT_EQ(owner_record(shared), record);
  }
  fs::rename(moved_on, renamed);
  EXPECT_EQ(backed_up(renamed), "made");
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, renamed));
}

// An owner renamed on its own disk, off the device its record names (as on
// the disk attached anew): every one of its jobs looks at the other
// attached disks for its disk's id.
struct RenamedOffDevice {
  support::TempDir dir{"qv-off-device"};
  fs::path mount = dir / "disk";
  LoopDisk disk{mount, LoopDisk::Kind::ext4};
  fs::path shared = dir / "other-disk" / "backups";
  fs::path data = mount / "data";
  fs::path renamed = mount / "renamed";
  std::vector<std::string> made;
  std::string id;
  std::string record;  // naming another device

  RenamedOffDevice() {
    if (!disk.why().empty()) return;
    made = backed_up_twice(data, shared);
    id = folder_id(data);
    fs::rename(data, renamed);
    record = on_device(owner_record(shared), "1");
    // Nothing of this process's is carried into the jobs' children.
    common::sqlite::close_idle_connections();
  }
  // The record off the device again, as the owner's last job brought it up to now.
  void off_device() const { ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, record)); }
};

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

// A FUSE mount on a block device whose daemon does not answer (a FUSE
// driver of NTFS or exFAT that hangs on a USB disk) is never looked at for
// a disk's id, which it never carries: beside it, every job of an owner
// renamed on its disk off the recorded device ends, and works.
TEST(CopiedBackups, AFuseMountThatDoesNotAnswerHoldsUpNoJobOfAnOwnerOffTheRecordedDeviceAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a disk and a FUSE file system of its own";
  RenamedOffDevice row;
  if (!row.disk.why().empty()) GTEST_SKIP() << row.disk.why();
  ASSERT_EQ(row.made.size(), 2u);
  const fs::path usb = row.dir / "usb-disk";
  const support::UnansweredFuse fuse(usb, row.dir / "usb.img");
  if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
  // Generous: the online backup starts a server, whose first start may be slow.
  const auto limit = std::chrono::minutes(3);
  ASSERT_EQ(fuse.in_its_mounts(
                [&]() -> std::string {
                  // "<id> <parent> <major>:<minor> <root> <mount point> ... - <type> ..."
                  std::ifstream table("/proc/self/mountinfo");
                  for (std::string line; std::getline(table, line);) {
                    std::istringstream fields(line);
                    std::string id, parent, device, root, at, field;
                    fields >> id >> parent >> device >> root >> at;
                    if (at != usb.string()) continue;
                    while (fields >> field && field != "-") {
                    }
                    fields >> field;
                    return field + (device.starts_with("0:") ? " on no device" : " on a block device");
                  }
                  return "no mount at " + usb.string();
                },
                limit),
            "fuseblk on a block device");
  const fs::path renamed = row.renamed;
  const std::vector<std::string>& made = row.made;
  const struct {
    const char* job;
    std::function<std::string()> run;
    std::string said;
  } jobs[] = {
      {"the host's listing", [&] { return joined(listed_ids(renamed)); }, joined(made)},
      {"the host's offline backup",
       [&] {
         const auto backup = host_core::backup_now(renamed, false);
         return backup ? std::string("made") : backup.error();
       },
       "made"},
      {"the host's pruning", [&] { return joined(host_core::prune_backups(renamed, 2)); }, made.back()},
      {"the host's restore",
       [&] {
         const auto restored = host_core::restore_backup(renamed, made.front(), false);
         return restored ? std::string("restored") : restored.error();
       },
       "restored"},
      {"the command line's backup",
       [&] {
         const auto cli = support::run_server_command(renamed, {"backup"});
         return cli.code == 0 ? std::string("made") : "exit " + std::to_string(cli.code) + ": " + cli.err;
       },
       "made"},
      {"the online backup",
       [&] {
         const support::Restarted server(renamed);
         const auto reply = online_backup(server);
         return reply.status == 200 ? std::string("made") : std::to_string(reply.status) + " " + reply.body;
       },
       "made"},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.job);
    row.off_device();
    const auto said = fuse.in_its_mounts(job.run, limit);
    // The others would wait the same way.
    ASSERT_TRUE(said) << job.job << " did not end beside the FUSE mount that does not answer";
    EXPECT_EQ(*said, job.said);
  }
}

// The mount table the jobs read where it cannot be read (no /proc where the
// job runs), holds a line that is no mount, or holds no mount that the
// folder is on (as in a chroot whose root is not a mount point): an owner
// renamed off the recorded device is refused naming what is wrong with the
// table and a way on that fits, never taken for one beside no other disk;
// with the kernel's table it keeps its backups.
TEST(CopiedBackups, AMountTableThatCannotBeUsedIsNamedInTheRefusalOfAnOwnerOffTheRecordedDeviceAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a disk of its own and a mount table in its place";
  RenamedOffDevice row;
  if (!row.disk.why().empty()) GTEST_SKIP() << row.disk.why();
  ASSERT_EQ(row.made.size(), 2u);
  const fs::path renamed = row.renamed;
  const std::string table = "the mount table (/proc/self/mountinfo)";
  const std::string root_line = "20 1 0:1 / / rw,relatime shared:1 - ext4 /dev/x rw\n";
  enum class Put { no_proc, garbled, elsewhere };
  const struct {
    const char* what;
    Put put;
    std::string told;
  } cases[] = {
      {"no /proc", Put::no_proc,
       table + " cannot be read: No such file or directory; let this job read it, with /proc mounted where it runs"},
      {"a line that is no mount", Put::garbled,
       table + " is garbled: its line 2 is no mount; let this job read the kernel's own, with /proc mounted as proc "
               "where it runs"},
      {"no mount of the folder", Put::elsewhere,
       table + " holds no mount that " + fs::canonical(renamed).string() +
           " is on, as in a chroot whose root is not a mount point; run this job where that mount is seen, or "
           "bind-mount the chroot's root on itself before entering it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    row.off_device();
    const fs::path put = row.dir / "mountinfo";
    std::ofstream(put) << (c.put == Put::garbled ? root_line + "this is no mount\n"
                                                 : "21 1 7:1 / /nowhere-near rw - ext4 /dev/y rw\n");
    const std::string said = support::in_child([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts of its own: ") + std::strerror(errno);
      const std::string own = "/proc/" + std::to_string(::getpid()) + "/mountinfo";
      const bool done = c.put == Put::no_proc ? ::mount("qv-no-proc", "/proc", "tmpfs", 0, nullptr) == 0
                                              : ::mount(put.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (!done) return std::string("the table put in place: ") + std::strerror(errno);
      const auto backup = host_core::backup_now(renamed, false);
      return backup ? std::string("made") : backup.error();
    });
    EXPECT_EQ(said, "Backup failed: " +
                        copy_refusal(renamed, row.shared, row.data, Recorded::not_there, {}, NotIt::twins_unlooked,
                                     c.told) +
                        ". Nothing was kept.");
    EXPECT_EQ(owner_record(row.shared), row.record);
  }
  const auto backup = host_core::backup_now(renamed, false);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(owner_record(row.shared), support::owner_record_of(row.id, renamed));
}

// A second mount of the owner's own file system (a bind mount of an ext4,
// the same btrfs subvolume mounted again) carries its disk's id but is no
// second disk: the owner renamed off the recorded device keeps its backups.
TEST(CopiedBackups, TheOwnersFileSystemMountedAgainIsNoSecondDiskAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount file systems of its own";
  const struct {
    const char* what;
    LoopDisk::Kind kind;
  } cases[] = {{"an ext4 bind-mounted", LoopDisk::Kind::ext4}, {"a btrfs subvolume mounted twice", LoopDisk::Kind::btrfs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempDir dir{"qv-mounted-again"};
    const fs::path mount = dir / "disk";
    LoopDisk disk(mount, c.kind);
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    fs::path folders = mount;
    std::string again = fmt::format("--bind '{}'", mount.string());
    if (c.kind == LoopDisk::Kind::btrfs) {
      const auto sub = shell(fmt::format("btrfs -q subvolume create '{}'", (mount / "sv").string()));
      ASSERT_EQ(sub.code, 0) << sub.err;
      folders = mount / "sv";
      again = fmt::format("-o subvol=sv '{}'", disk.device());
    }
    const OwnMount second(again, dir / "again");
    ASSERT_TRUE(second.mounted()) << "the file system could not be mounted again";
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path data = folders / "d1";
    const auto made = backed_up_twice(data, shared);
    ASSERT_EQ(made.size(), 2u);
    const std::string id = folder_id(data);
    const fs::path renamed = folders / "renamed";
    fs::rename(data, renamed);
    ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, on_device(owner_record(shared), "1")));
    owner_kept(renamed, shared, id, made);
  }
}

// A whole copy of the owner's disk (its image copied, as `dd` of a disk or
// a block-level snapshot of the volume) attached beside it carries the
// disk's id and every folder's inode and birth time: only the device the
// record names tells the two apart. With the owner renamed on the original,
// every job of the copy's folder is refused saying two attached disks carry
// one id, and the owner keeps its backups, its restore and its pruning; a
// record written before the device was kept is completed by the owner at
// its path. Both attached anew with neither on the recorded device, neither
// is taken, and the original left alone is the owner again.
TEST(CopiedBackups, AWholeDiskCopyAttachedBesideItsOriginalNeverTakesTheOwnersBackupsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attach file systems of its own to loop devices";
  support::TempDir dir{"qv-disk-copy"};
  const fs::path mount = dir / "disk";
  LoopDisk disk(mount, LoopDisk::Kind::ext4);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path data = mount / "d1";
  const auto made = backed_up_twice(data, shared);
  ASSERT_EQ(made.size(), 2u);
  const std::string id = folder_id(data);
  ASSERT_EQ(owner_record(shared), support::owner_record_of(id, data));
  std::unique_ptr<LoopDisk> copy;
  // Mounted where the mount table escapes the name (a space), as a disk named by its label may be.
  const fs::path copy_at = dir / "copy of the disk";
  ASSERT_EQ(disk.frozen([&] {
    copy = std::make_unique<LoopDisk>(copy_at, disk);
    return copy->why();
  }),
            "");
  const fs::path copied = copy_at / "d1";
  ASSERT_EQ(folder_id(copied), id);
  ASSERT_EQ(support::disk_of(copied), support::disk_of(data)) << "the copy's file system has an id of its own";
  ASSERT_NE(device_of(copied), device_of(data));

  // A record as written before the device was kept: read, and completed by
  // the owner at its path with the copy beside it.
  const std::string older = on_device(owner_record(shared));
  ASSERT_TRUE(common::write_atomic(shared / admin::backups_owner_file, older));
  ASSERT_EQ(listed_ids(data), made);
  const auto at_path = host_core::backup_now(data, false);
  ASSERT_TRUE(at_path) << at_path.error();
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, data));
  EXPECT_EQ(host_core::prune_backups(data, 2), std::vector<std::string>{made.back()});
  const std::vector<std::string> kept{at_path->id, made.front()};

  const fs::path renamed = mount / "renamed";
  fs::rename(data, renamed);
  every_backups_job_refused(kept.back(), copied, shared,
                            copy_refusal(copied, shared, data, Recorded::not_there, {}, NotIt::twin_disks,
                                         mount.string()));
  EXPECT_EQ(listed_ids(renamed), kept);
  const auto restored = host_core::restore_backup(renamed, kept.back(), false);
  EXPECT_TRUE(restored) << restored.error();
  const auto again = host_core::backup_now(renamed, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host_core::prune_backups(renamed, 2), std::vector<std::string>{kept.back()});
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, renamed));
  offline_jobs_refused(copied, shared, copy_refusal(copied, shared, renamed, Recorded::there));

  // Both attached anew, the recorded device held so that neither gets it.
  const fs::path moved_on = mount / "moved-on";
  fs::rename(renamed, moved_on);
  const std::string recorded_device = disk.device();
  const dev_t recorded = device_of(moved_on);
  ASSERT_EQ(copy->detach(), "");
  ASSERT_EQ(disk.detach(), "");
  {
    // Held by this case or by another meanwhile, it is free for neither disk.
    const HeldLoop held(recorded_device, dir / "filler.img");
    ASSERT_EQ(disk.attach(), "");
    ASSERT_EQ(copy->attach(), "");
  }
  if (device_of(moved_on) == recorded || device_of(copied) == recorded)
    GTEST_SKIP() << "the recorded loop device was let go and given to one of the two again, so the case cannot show "
                    "that neither is taken";
  const std::vector<std::string> now{again->id, kept.front()};
  for (const auto& [folder, other] : {std::pair{moved_on, copy_at}, std::pair{copied, mount}}) {
    SCOPED_TRACE(folder.string());
    offline_jobs_refused(folder, shared,
                         copy_refusal(folder, shared, renamed, Recorded::not_there, {}, NotIt::twin_disks_neither,
                                      other.string()));
  }
  // The copy detached, the original alone keeps its backups and records the
  // device it is on now: a bind mount of it is no second disk.
  ASSERT_EQ(copy->detach(), "");
  const OwnMount bound(fmt::format("--bind '{}'", mount.string()), dir / "bound");
  ASSERT_TRUE(bound.mounted()) << "no bind mount could be made";
  owner_kept(moved_on, shared, id, now);
}

// An ext2 or ext3 disk's whole copy mounted through the ext4 driver (as an
// fstab line that says ext4 mounts an ext3 disk) carries the same id under
// another type's name: beside its original it is refused as a copy, and
// never takes the renamed owner's backups; detached, the owner keeps them.
TEST(CopiedBackups, AWholeDiskCopyOfAnExt2OrExt3DiskMountedAsExt4IsRefusedBesideItsOriginalAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attach file systems of its own to loop devices";
  for (const auto kind : {LoopDisk::Kind::ext2, LoopDisk::Kind::ext3}) {
    SCOPED_TRACE(kind == LoopDisk::Kind::ext2 ? "ext2" : "ext3");
    support::TempDir dir{"qv-ext-copy"};
    const fs::path mount = dir / "disk";
    LoopDisk disk(mount, kind);
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path data = mount / "d1";
    const auto made = backed_up_twice(data, shared);
    ASSERT_EQ(made.size(), 2u);
    if (!support::keeps_birth_times(data)) GTEST_SKIP() << "this kernel keeps no birth times on the disk";
    const std::string id = folder_id(data);
    std::unique_ptr<LoopDisk> copy;
    const fs::path copy_at = dir / "copy";
    ASSERT_EQ(disk.frozen([&] {
      copy = std::make_unique<LoopDisk>(copy_at, disk, "ext4");
      return copy->why();
    }),
              "");
    const fs::path copied = copy_at / "d1";
    ASSERT_EQ(folder_id(copied), id);
    ASSERT_EQ(support::disk_of(copied), support::disk_of(data)) << "the copy's file system has an id of its own";

    const fs::path renamed = mount / "renamed";
    fs::rename(data, renamed);
    every_backups_job_refused(made.back(), copied, shared,
                              copy_refusal(copied, shared, data, Recorded::not_there, {}, NotIt::twin_disks,
                                           mount.string()));
    ASSERT_EQ(copy->detach(), "");
    owner_kept(renamed, shared, id, made);
  }
}

// What tells a disk where its file system has no id of its own (an ext4
// whose UUID is cleared gives an id of 0) is its device number, and a disk
// given a new id (as to mount a block-level copy beside its original) is
// told by that: either way, attached again, the renamed owner is refused
// saying so, and back at its path it is the owner, the record brought up to
// the disk it is on now.
TEST(CopiedBackups, ARenamedOwnerOnADiskToldAnotherWayIsRefusedSayingWhyAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attach file systems of its own to loop devices";
  enum class Done { uuid_cleared, new_uuid };
  const struct {
    const char* what;
    Done done;
    NotIt why;
  } cases[] = {
      {"its UUID cleared, so its file system gives no id", Done::uuid_cleared, NotIt::disk_by_device},
      {"given a new UUID", Done::new_uuid, NotIt::another_disk_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempDir dir{"qv-disk-told"};
    const fs::path mount = dir / "disk";
    LoopDisk disk(mount, LoopDisk::Kind::ext4);
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    const auto tune = [&](const char* uuid) {
      ASSERT_EQ(disk.detach(), "");
      const auto tuned =
          shell(fmt::format("e2fsck -fy '{0}' >/dev/null; tune2fs -U {1} '{0}'", disk.image().string(), uuid));
      ASSERT_EQ(tuned.code, 0) << tuned.err;
    };
    if (c.done == Done::uuid_cleared) {
      tune("clear");
      ASSERT_EQ(disk.attach(), "");
      ASSERT_TRUE(support::disk_of(mount).starts_with("dev:"))
          << "a cleared UUID still gives the file system an id: " << support::disk_of(mount);
    }
    const fs::path shared = dir / "other-disk" / "backups";
    const fs::path data = mount / "data";
    const fs::path renamed = mount / "renamed";
    const auto made = backed_up_twice(data, shared);
    ASSERT_EQ(made.size(), 2u);
    const std::string id = folder_id(data);
    EXPECT_EQ(owner_record(shared), support::owner_record_of(id, data));
    fs::rename(data, renamed);
    if (c.done == Done::new_uuid) {
      tune("random");
      ASSERT_EQ(disk.attach(), "");
    } else {
      const dev_t before = device_of(renamed);
      ASSERT_EQ(disk.attach_elsewhere(dir / "filler.img"), "");
      if (device_of(renamed) == before) {
        // Told by its device number, the disk is the same one: all that can be checked.
        RecordProperty("unchecked", "the disk came back under its device number, so only its owner kept renamed is "
                                    "checked");
        EXPECT_EQ(listed_ids(renamed), made);
        continue;
      }
    }
    offline_jobs_refused(renamed, shared, copy_refusal(renamed, shared, data, Recorded::not_there, {}, c.why));
    owner_back_at_its_path(renamed, data, shared, id, made);
  }
}

// A writable btrfs snapshot keeps every folder's inode and birth time, and
// after a mount in which it is looked at first it may be given the device
// number its subvolume had: it is another disk by its file system's id
// (btrfs's differs by subvolume), so the snapshot of the owner is refused
// by every job, before and after such a mount, and the owner renamed in its
// subvolume keeps its backups. Where no mount gives it that number, every
// job is still refused after each mount, and the case says what it missed.
TEST(CopiedBackups, AWritableSnapshotOfTheOwnerIsAnotherFolderAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a btrfs file system of its own";
  support::TempDir dir{"qv-snapshot"};
  const fs::path mount = dir / "disk";
  LoopDisk disk(mount, LoopDisk::Kind::btrfs);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const auto sub = shell(fmt::format("btrfs -q subvolume create '{}'", (mount / "sv").string()));
  ASSERT_EQ(sub.code, 0) << sub.err;
  const fs::path shared = dir / "other-disk" / "backups";
  const fs::path data = mount / "sv" / "d1";
  const fs::path renamed = mount / "sv" / "renamed";
  const fs::path snapped = mount / "snap" / "d1";
  const auto made = backed_up_twice(data, shared);
  ASSERT_EQ(made.size(), 2u);
  const std::string id = folder_id(data);
  const dev_t owners = device_of(data);
  const auto snap = shell(fmt::format("btrfs -q subvolume snapshot '{}' '{}'", (mount / "sv").string(),
                                      (mount / "snap").string()));
  ASSERT_EQ(snap.code, 0) << snap.err;
  fs::rename(data, renamed);
  ASSERT_EQ(folder_id(snapped), id);

  const auto every_job_refused = [&](const std::string& line) {
    every_backups_job_refused(made.back(), snapped, shared, line);
  };
  {
    SCOPED_TRACE("before a mount");
    every_job_refused(copy_refusal(snapped, shared, data, Recorded::not_there, {}, NotIt::another_disk_id));
  }
  // Mounted again, the snapshot looked at first, until it is given the
  // owner's device number; the machine hands the numbers out (another mount
  // here may take that one first), so the jobs are refused after each mount,
  // and where none gives it that number the case says so and shows the rest.
  bool given = false;
  for (int mount_again = 1; mount_again <= 10 && !given; ++mount_again) {
    ASSERT_EQ(disk.detach(), "");
    ASSERT_EQ(disk.attach(), "");
    given = device_of(snapped) == owners;
    SCOPED_TRACE(fmt::format("after mount {}{}", mount_again,
                             given ? ", which gave it the owner's device number" : ""));
    every_job_refused(copy_refusal(snapped, shared, data, Recorded::not_there, {}, NotIt::another_disk_id));
  }
  if (!given)
    std::cout << "[ NOTE     ] no mount in ten gave the snapshot its subvolume's old device number: every job was "
                 "refused after each of them, but none under that number was tried\n";
  owner_kept(renamed, shared, id, made);
  offline_jobs_refused(snapped, shared, copy_refusal(snapped, shared, renamed, Recorded::there));
}

// A folder whose file system gives it a birth time of 0 (as this machine's
// /tmp has) has none: the record says so, the owner keeps its backups at
// its path from job to job, and renamed it is refused as on a file system
// that keeps no birth times, until it is back at its path.
TEST(CopiedBackups, AFolderBornAtZeroHasNoBirthTimeAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system of its own with a folder born at 0";
  support::TempDir dir{"qv-born-at-0"};
  const fs::path mount = dir / "disk";
  LoopDisk disk(mount, LoopDisk::Kind::ext4);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  const fs::path data = mount / "data";
  fs::create_directory(data);
  ASSERT_EQ(disk.detach(), "");
  const auto zeroed = shell(fmt::format(
      "debugfs -w -R 'sif data crtime 0' '{0}' && debugfs -w -R 'sif data crtime_extra 0' '{0}'", disk.image().string()));
  ASSERT_EQ(zeroed.code, 0) << zeroed.err;
  ASSERT_EQ(disk.attach(), "");
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, data.c_str(), 0, STATX_BTIME, &stx), 0);
  ASSERT_TRUE((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec == 0 && stx.stx_btime.tv_nsec == 0)
      << "the folder was not given a birth time of 0, so the case shows nothing";
  const fs::path shared = dir / "other-disk" / "backups";
  const auto made = backed_up_twice(data, shared, /*into=*/true);
  ASSERT_EQ(made.size(), 2u);
  const std::string id = folder_id(data);
  EXPECT_EQ(owner_record(shared), support::owner_record_of(id, data));
  EXPECT_EQ(support::birth_of(data), "-");
  const fs::path renamed = mount / "renamed";
  fs::rename(data, renamed);
  offline_jobs_refused(renamed, shared, copy_refusal(renamed, shared, data, Recorded::not_there, {}, NotIt::no_birth_times));
  owner_back_at_its_path(renamed, data, shared, id, made);
}

// "backups" a link to another data folder, or to a folder in one: that
// folder's backups would copy what is written there as its data, and its
// restore clear it away. Every job refuses it with one line and writes
// nothing there.
TEST(SharedBackups, ABackupsFolderInAnotherDataFolderIsRefusedByEveryJob) {
  support::TempDir dir{"qv-inside"};
  const fs::path one = dir / "one";
  const fs::path two = dir / "two";
  fs::copy(stores().data, one, fs::copy_options::recursive);
  fs::copy(stores().data, two, fs::copy_options::recursive);
  const auto first = host_core::backup_now(one, false);
  ASSERT_TRUE(first) << first.error();
  fs::create_directories(one / "kept" / "deeper");
  // A backup there for the command line's restore to be given.
  for (const fs::path& at : {one / "kept", one / "kept" / "deeper"})
    fs::copy(one / "backups" / first->id, at / "copied", fs::copy_options::recursive);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "kept-elsewhere");
  const struct {
    const char* what;
    fs::path target;
    std::string is;
    fs::path restored;  // through "backups"
  } places[] = {
      {"the other data folder", one, "which is another data folder", fs::path("backups") / first->id},
      {"a folder in it", one / "kept", "which is in another data folder (" + fs::canonical(one).string() + ")",
       "copied"},
      {"a folder deeper in it", one / "kept" / "deeper",
       "which is in another data folder (" + fs::canonical(one).string() + ")", "copied"},
      // Its own plain backups folder holds its backups, whatever its record says.
      {"its backups folder", one / "backups",
       "which is the backups folder of another data folder (" + fs::canonical(one).string() + ")", first->id},
      {"a folder in its backups folder", one / "backups" / "kept",
       "which is in the backups folder of another data folder (" + fs::canonical(one).string() + ")", "copied"},
      {"one of its backups", one / "backups" / first->id,
       "which is a backup of another data folder (" + fs::canonical(one).string() + ")", "."},
      {"a folder deeper in its backups folder", one / "backups" / "kept" / "deeper",
       "which is in the backups folder of another data folder (" + fs::canonical(one).string() + ")", "copied"},
      {"one of its backups made by hand, under no name of the host's", one / "backups" / "by-hand",
       "which is a backup of another data folder (" + fs::canonical(one).string() + ")", "."},
      {"a backup of it kept elsewhere", dir / "elsewhere" / first->id,
       "which is a backup of another data folder, in " + fs::canonical(dir / "elsewhere").string(), "."},
      {"a backup of it made by hand, kept in a backups folder elsewhere", dir / "kept-elsewhere" / "by-hand",
       "which is a backup of another data folder, in " + fs::canonical(dir / "kept-elsewhere").string(), "."},
  };
  fs::create_directories(one / "backups" / "kept" / "deeper");
  fs::copy(one / "backups" / first->id, one / "backups" / "kept" / "copied", fs::copy_options::recursive);
  fs::copy(one / "backups" / first->id, one / "backups" / "kept" / "deeper" / "copied", fs::copy_options::recursive);
  fs::copy(one / "backups" / first->id, one / "backups" / "by-hand", fs::copy_options::recursive);
  fs::copy(one / "backups" / first->id, dir / "elsewhere" / first->id, fs::copy_options::recursive);
  // A backups folder a data folder leads to holds its record.
  fs::copy(one / "backups" / first->id, dir / "kept-elsewhere" / "by-hand", fs::copy_options::recursive);
  fs::copy_file(one / "backups" / admin::backups_owner_file, dir / "kept-elsewhere" / admin::backups_owner_file);
  // Each mark of a data folder alone makes a folder one (as a backup holds
  // the stores alone).
  std::vector<std::pair<std::string, fs::path>> marked;
  for (const std::string_view mark :
       {admin::data_folder_id_file, admin::data_lock_file, admin::core_stores[0], admin::core_stores[1]}) {
    const fs::path folder = dir / "marks" / std::string(mark);
    fs::create_directories(folder);
    std::ofstream(folder / mark) << "x";
    marked.emplace_back("a folder holding " + std::string(mark) + " alone", folder);
  }
  for (const bool with_record : {true, false}) {
    if (!with_record) ASSERT_TRUE(fs::remove(one / "backups" / admin::backups_owner_file));
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    fs::remove(two / "backups");
    fs::create_directory_symlink(place.target, two / "backups");
    const std::string line = fmt::format(
        "{}/backups is a link to {}, {}: backups must be a folder, or a link to one; point the link to a folder of "
        "its own, outside every data folder",
        two.string(), place.target.string(), place.is);
    const auto one_before = placed(one);
    for (const auto& job : backups_jobs(first->id, two, place.restored)) {
      SCOPED_TRACE(job.job);
      EXPECT_EQ(job.run(two), job.before + line + job.after);
      EXPECT_TRUE(placed(one) == one_before) << "something was written in the other data folder";
      EXPECT_FALSE(fs::exists(fs::symlink_status(one / admin::backups_owner_file)));
    }
    EXPECT_EQ(listed_ids(two), std::vector<std::string>{});
    EXPECT_EQ(host_core::prune_backups(two, 0), std::vector<std::string>{});
  }
  }
  for (const auto& [what, folder] : marked) {
    SCOPED_TRACE(what);
    fs::remove(two / "backups");
    fs::create_directory_symlink(folder, two / "backups");
    const auto before = placed(folder);
    const auto refused = host_core::backup_now(two, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Backup failed: {}/backups is a link to {}, which is another data folder: "
                                           "backups must be a folder, or a link to one; point the link to a folder "
                                           "of its own, outside every data folder. Nothing was kept.",
                                           two.string(), folder.string()));
    EXPECT_TRUE(placed(folder) == before) << "something was written there";
  }
  // The other's own jobs never noticed: its backups are its own, and its
  // next backup records it again.
  EXPECT_EQ(listed_ids(one), std::vector<std::string>{first->id});
  const auto again = host_core::backup_now(one, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(listed_ids(one), (std::vector<std::string>{again->id, first->id}));
  EXPECT_EQ(owner_record(one / "backups"), support::owner_record_of(folder_id(one), one));
}

// Backups made before data folders had ids (no id, no record) are the
// folder's own: listed, pruned and restored; reading them makes nothing,
// nor does reading a data folder with no backups folder; the first job that
// writes there claims them.
TEST(SharedBackups, BackupsFromBeforeOwnersStayTheFoldersAndReadingMakesNothing) {
  support::TempDir dir{"qv-before-owners"};
  const fs::path data = dir / "data";
  fs::copy(stores().data, data, fs::copy_options::recursive);
  const auto older = host_core::backup_now(data, false);
  ASSERT_TRUE(older) << older.error();
  const auto newer = host_core::backup_now(data, false);
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(fs::remove(data / admin::data_folder_id_file));
  ASSERT_TRUE(fs::remove(data / "backups" / admin::backups_owner_file));
  const auto nothing_made = [&] {
    EXPECT_EQ(folder_id(data), "<none>");
    EXPECT_EQ(owner_record(data / "backups"), "<none>");
  };
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{newer->id, older->id}));
  EXPECT_TRUE(host_core::backups_free_space(data));
  nothing_made();
  EXPECT_EQ(host_core::prune_backups(data, 1), std::vector<std::string>{older->id});
  nothing_made();
  const auto restored = host_core::restore_backup(data, newer->id, false);
  ASSERT_TRUE(restored) << restored.error();
  const std::string id = folder_id(data);
  EXPECT_NE(id, "<none>");
  EXPECT_EQ(owner_record(data / "backups"), support::owner_record_of(id, data));
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{newer->id});

  const fs::path fresh = dir / "fresh";
  fs::copy(stores().data, fresh, fs::copy_options::recursive);
  const auto before = placed(fresh);
  EXPECT_EQ(listed_ids(fresh), std::vector<std::string>{});
  EXPECT_EQ(host_core::prune_backups(fresh, 1), std::vector<std::string>{});
  EXPECT_TRUE(host_core::backups_free_space(fresh));
  EXPECT_TRUE(placed(fresh) == before) << "reading made something";
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "backups")));
  EXPECT_EQ(folder_id(fresh), "<none>");
}

// ---- Looks the system refuses ----

// The command line's restore with each look at the backup it is given, or
// at the place of a store's log in it, refused in turn (answered "Permission
// denied", as a folder whose modes changed for an instant, or a sandbox, may
// answer any look): it restores, or refuses saying the system's reason,
// never telling a folder that is there as nothing there or as a kind of
// file; one that says nothing was restored changed nothing. A look at the
// log's place tells whether a log came or went while the restore read the
// store: with one refused, nothing is restored. Each open, look and read of
// each file it reads or writes, in the backup and in a data folder whose
// name holds a line break, ESC and U+2028, refused in turn, as a failing
// disk or a sandbox refuses it: a failure names that file, shown on one
// line, and the system's reason, never the storage library's words alone.
TEST(RefusedLooks, TheCommandLinesRestoreSaysEachRefusedLookAsItself) {
  const std::string id = backed_up().id;
  ASSERT_FALSE(id.empty());
  using support::RefusedCall;
  struct Row {
    std::string label;
    bool whole;        // the backup given whole, else from the folder the command runs in
    std::string in;    // what in the backup is looked at; empty: the backup itself
    bool decides;      // nothing is restored with one of its looks refused
    RefusedCall call = RefusedCall::look;
    int err = EACCES;
    bool in_data = false;  // `in` is in the data folder, not in the backup
  };
  std::vector<Row> rows = {
      {"the backup given from the folder the command runs in", false, "", false},
      {"the backup given whole", true, "", false},
      {"the place of a store's log in the backup", true, "auth.db-wal", true},
      {"a store in the backup", true, "auth.db", false},
      {"the backup's list", true, "backup-manifest", false},
  };
  const std::string staged = "auth.db" + std::string(admin::restore_staging_suffix);
  const std::vector<RefusedCall> every = {RefusedCall::open, RefusedCall::look, RefusedCall::read};
  const struct {
    std::string in;
    bool in_data;
    std::vector<RefusedCall> calls;  // those the restore makes of it
  } files[] = {
      {"auth.db", false, every},
      {"messaging.db", false, every},
      {"backup-manifest", false, every},
      {"auth.db", true, every},
      {"messaging.db", true, every},
      {staged, true, every},
      // None there: looked for, never read.
      {std::string(admin::restore_mark_file), true, {RefusedCall::open, RefusedCall::look}},
      {std::string(admin::data_folder_id_file), true, every},
      {std::string(admin::data_lock_file), true, {RefusedCall::open}},
      {"backups/" + std::string(admin::backups_owner_file), true, every},
  };
  for (const auto& [in, in_data, calls] : files)
    for (const RefusedCall call : calls)
      for (const int err : {EACCES, EIO})
        rows.push_back({fmt::format("each {} of {} in the {}, answered {}", support::call_name(call), in,
                                    in_data ? "data folder" : "backup", std::strerror(err)),
                        true, in, false, call, err, in_data});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The rows of a file's every call are in a folder of an awkward name.
    const bool each_call = r.call != RefusedCall::look || r.err != EACCES || r.in_data;
    const std::string name = each_call ? "data" + std::string(support::odd_name) : "data";
    const auto given = [&](const PlaceRow& row) {
      return r.whole ? row.data / "backups" / id : fs::path(name) / "backups" / id;
    };
    const auto looked_at = [&](const PlaceRow& row) {
      if (r.in_data) return row.data / r.in;
      return r.in.empty() ? given(row) : given(row) / r.in;
    };
    const auto run = [&](const PlaceRow& row, int n, const fs::path& counted_in = {}) {
      auto options = support::server_command(row.data, {"restore", given(row).string()});
      options.cwd = row.dir.path();
      return support::run(
          support::with_look_refused(std::move(options), {looked_at(row), n, r.err, r.call}, counted_in));
    };
    int looks = 0;
    {
      PlaceRow row(/*with_backup=*/true, name);
      const fs::path counted = row.dir / "looks";
      const auto restored = run(row, 0, counted);
      if (restored.code == 125) GTEST_SKIP() << "no look can be refused here: " << restored.err;
      ASSERT_EQ(restored.code, 0) << restored.err;
      looks = std::stoi(common::read_file(counted).value_or("0"));
    }
    ASSERT_GT(looks, 0) << "the restore never makes that call";
    for (int n = 1; n <= looks; ++n) {
      SCOPED_TRACE(fmt::format("call {} of {} refused", n, looks));
      PlaceRow row(/*with_backup=*/true, name);
      const auto before = placed(row.data);
      const auto restored = run(row, n);
      EXPECT_FALSE(r.decides && restored.code == 0) << "restored with a look that decides it refused";
      if (restored.code == 0) continue;
      SCOPED_TRACE(restored.err);
      EXPECT_EQ(restored.code, 1);
      EXPECT_NE(restored.err.find(std::strerror(r.err)), std::string::npos) << "the system's reason is not said";
      for (const std::string_view untrue :
           {"not a folder", "No such file", "nothing at", "is a folder", "is not a whole backup"})
        EXPECT_EQ(restored.err.find(untrue), std::string::npos) << untrue;
      if (each_call) {
        EXPECT_NE(restored.err.find(common::shown(looked_at(row))), std::string::npos) << "the file is not named";
        EXPECT_EQ(restored.err.find_first_of("\r\x1b"), std::string::npos) << "a name is not shown on one line";
        EXPECT_EQ(restored.err.find("\xe2\x80\xa8"), std::string::npos) << "a name is not shown on one line";
      }
      if (restored.err.find("nothing was restored") != std::string::npos)
        EXPECT_TRUE(placed(row.data) == before) << "the data folder changed";
    }
  }
}

}  // namespace restore_e2e
