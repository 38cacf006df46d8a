// The one-shot commands of the server binary, run as a real process.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace cli_test {

const std::string kUsage =
    "usage:\n"
    "  quorvane-server              run the server (default)\n"
    "  quorvane-server backup       snapshot auth.db + messaging.db into <data>/backups/<ts>/\n"
    "  quorvane-server export <f>   write workspace data (channels, messages, reads) to a JSON file\n"
    "  quorvane-server import <f>   load workspace data from a JSON file\n"
    "  quorvane-server restore <d> copy auth.db + messaging.db back from a backup dir\n"
    "  quorvane-server provider-secret set <provider> [clientVersion]   read the API token from STDIN (one "
    "line) and store it under <data>/secrets/\n"
    "  quorvane-server provider-secret clear <provider>                 remove the stored token\n"
    "  quorvane-server provider-secret status <provider>                show whether a token is configured "
    "(never the token)\n";

support::RunResult run_cli(const fs::path& data, std::vector<std::string> args, std::string stdin_text = {}) {
  return support::run_server_command(data, std::move(args), std::move(stdin_text));
}

// Creates a small database with one row so a copy can be checked.
void make_db(const fs::path& path, const std::string& value) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('" + value + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string read_value(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(Cli, ArgumentTable) {
  support::TempDir dir;
  const auto data = dir / "data";
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"help"}, "", 0, "", kUsage},
      {{"-h"}, "", 0, "", kUsage},
      {{"--help", "extra"}, "", 0, "", kUsage},
      {{"run"}, "", 2, "", "unknown command: run\n" + kUsage},
      {{"HELP"}, "", 2, "", "unknown command: HELP\n" + kUsage},
      {{"export"}, "", 2, "", "usage: quorvane-server export <file>\n"},
      {{"import"}, "", 2, "", "usage: quorvane-server import <file>\n"},
      {{"restore"}, "", 2, "", "usage: quorvane-server restore <backup-dir>\n"},
      {{"provider-secret", "set"}, "", 2, "",
       "usage: quorvane-server provider-secret <set|clear|status> <provider> [clientVersion]\n"},
      {{"provider-secret", "set", "uex"}, "", 2, "",
       "provider-secret set: read the token from stdin, e.g.  type token.txt | quorvane-server provider-secret "
       "set uex\n"},
      {{"provider-secret", "set", "uex"}, "  \n", 2, "",
       "provider-secret set: read the token from stdin, e.g.  type token.txt | quorvane-server provider-secret "
       "set uex\n"},
      {{"provider-secret", "remove", "uex"}, "", 1, "",
       "provider-secret failed: unknown provider-secret action: remove\n"},
      {{"restore", (dir / "empty").string()}, "", 1, "", "no auth.db/messaging.db found in " + (dir / "empty").string() + "\n"},
      {{"import", (dir / "missing.json").string()}, "", 1, "", "read failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(data, c.args, c.stdin_text);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

std::string slurp(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

void spit(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The status line with its time taken out, so the rest compares exactly.
std::string without_set_at(std::string line, std::string& set_at) {
  const std::string key = "\"setAt\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return line;
  const auto end = line.find('"', at + key.size());
  set_at = line.substr(at + key.size(), end - at - key.size());
  return line.erase(at + key.size(), end - at - key.size());
}

TEST(Cli, ProviderSecretSetStatusClear) {
  support::TempDir dir;
  const auto data = dir / "data";
  const std::string token = "tok_ABCDEFGH1234";
  const auto set = run_cli(data, {"provider-secret", "set", "uex", "2.0"}, token + "\n");
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.err, "");
  std::string set_at;
  EXPECT_EQ(without_set_at(set.out, set_at),
            fmt::format(R"({{"providerId":"uex","configured":true,"clientVersion":"2.0","setAt":"","hint":"1234",)"
                        R"("protection":"posix mode (protected, only this service's account): 0600 owner uid {}"}})"
                        "\n",
                        ::geteuid()));
  EXPECT_TRUE(set_at.size() >= 20 && set_at[10] == 'T' && set_at.ends_with('Z')) << set_at;  // RFC 3339 UTC
  EXPECT_EQ(mode_of(data / "secrets"), 0700u);
  EXPECT_EQ(mode_of(data / "secrets" / "uex.json"), 0600u);
  EXPECT_EQ(slurp(data / "secrets" / "uex.json"),
            R"({"token":"tok_ABCDEFGH1234","client_version":"2.0","set_at":")" + set_at + R"("})");

  const auto status = run_cli(data, {"provider-secret", "status", "uex"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, set.out);

  const auto cleared = run_cli(data, {"provider-secret", "clear", "uex"});
  EXPECT_EQ(cleared.code, 0);
  EXPECT_EQ(cleared.out,
            R"({"providerId":"uex","configured":false,"clientVersion":"","setAt":"","hint":"","protection":""})"
            "\n");
  EXPECT_FALSE(fs::exists(data / "secrets" / "uex.json"));

  for (const auto& r : {set, status, cleared}) {
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
  }
}

TEST(Cli, ProviderSecretFailures) {
  support::TempDir dir;
  const auto data = dir / "data";
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err;
  } cases[] = {
      {{"provider-secret", "set", "scwiki"}, "tok_ABCDEFGH1234\n", "provider-secret failed: scwiki is not a keyed provider\n"},
      {{"provider-secret", "clear", "UEX"}, "", "provider-secret failed: UEX is not a keyed provider\n"},
      {{"provider-secret", "set", "uex"}, "tok ABCDEFGH1234\n",
       "provider-secret failed: token must be a single non-empty line of at most 512 characters\n"},
      {{"provider-secret", "set", "uex", "2 0"}, "tok_ABCDEFGH1234\n",
       "provider-secret failed: clientVersion must be a short token without whitespace\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(data, c.args, c.stdin_text);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("ABCDEFGH1234"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(data / "secrets")) << "refused input changes nothing";
  const auto other = run_cli(data, {"provider-secret", "status", "scwiki"});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(other.out,
            R"({"providerId":"scwiki","configured":false,"clientVersion":"","setAt":"","hint":"","protection":""})"
            "\n");
}

TEST(Cli, ExportOfAFreshDataFolderWritesTheEmptyDocument) {
  support::TempDir dir;
  const auto file = dir / "ws.json";
  const auto r = run_cli(dir / "data", {"export", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "exported workspace data to " + file.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(file), "{\n  \"channels\": [],\n  \"messages\": [],\n  \"reads\": [],\n  \"version\": 1\n}");
  EXPECT_FALSE(fs::exists(dir / "ws.json.tmp"));
}

TEST(Cli, ExportImportExportIsIdentical) {
  support::TempDir dir;
  const auto source = dir / "source.json";
  spit(source, R"({"channels":[{"id":"chn_1","workspaceId":"wks_server","name":"general",
      "createdAt":"2024-01-01T00:00:00Z","categoryId":null,"position":2,"kind":"voice","topic":"t"}],
    "messages":[{"id":"msg_1","channelId":"chn_1","authorId":"usr_a","body":"hello \"world\"",
      "sentAt":"2024-01-01T00:00:01Z","reactions":[{"emoji":"x","userIds":["usr_a","usr_b"]}],
      "attachments":[{"id":"att_1","name":"a.pdf","mime":"application/pdf","size":3,"path":"attachments/a.pdf"}]},
      {"id":"msg_2","channelId":"chn_1","authorId":"usr_b","body":"ünïcode","sentAt":"2024-01-01T00:00:02Z",
      "editedAt":"2024-01-01T00:00:03Z","replyToId":"msg_1"}],
    "reads":[{"channelId":"chn_1","lastReadAt":"2024-01-01T00:00:04Z"}],"version":1})");
  ASSERT_EQ(run_cli(dir / "a", {"import", source.string()}).code, 0);
  const auto first = dir / "first.json";
  ASSERT_EQ(run_cli(dir / "a", {"export", first.string()}).code, 0);
  EXPECT_NE(slurp(first).find("\"msg_2\""), std::string::npos);

  const auto r = run_cli(dir / "b", {"import", first.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported workspace data from " + first.string() + "\n");
  const auto second = dir / "second.json";
  ASSERT_EQ(run_cli(dir / "b", {"export", second.string()}).code, 0);
  EXPECT_EQ(slurp(second), slurp(first));
}

TEST(Cli, ImportRefusesAnUnsafeAttachmentPathAndKeepsNothing) {
  support::TempDir dir;
  const auto file = dir / "ws.json";
  spit(file, R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"n","createdAt":"2024-01-01T00:00:00Z"}],
    "messages":[{"id":"m","channelId":"chn_1","authorId":"a","body":"b","sentAt":"2024-01-01T00:00:01Z",
      "attachments":[{"id":"a","name":"n","mime":"text/plain","size":1,"path":"attachments/../../etc/passwd"}]}],
    "reads":[]})");
  const auto r = run_cli(dir / "data", {"import", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("import failed: import rejected: unsafe attachment: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  // All or nothing: the channel before the bad message was not kept either.
  const auto out = dir / "out.json";
  ASSERT_EQ(run_cli(dir / "data", {"export", out.string()}).code, 0);
  EXPECT_EQ(slurp(out).find("chn_1"), std::string::npos);
}

TEST(Cli, ExportOfAnUnreadableStoreFails) {
  support::TempDir dir;
  fs::create_directories(dir / "data");
  spit(dir / "data" / "messaging.db", "this is not a database, only text that fills the header page");
  const auto file = dir / "ws.json";
  const auto r = run_cli(dir / "data", {"export", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("export failed: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(file));
}

TEST(Cli, BackupOfAnEmptyDataFolder) {
  support::TempDir dir;
  const auto r = run_cli(dir / "data", {"backup"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("backup written to " + (dir / "data" / "backups").string() + "/")) << r.out;
  const fs::path folder = r.out.substr(std::string("backup written to ").size(), r.out.size() - 19);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(r.err, "");
}

TEST(Cli, BackupThenRestoreRoundTrip) {
  support::TempDir dir;
  const auto data = dir / "data";
  make_db(data / "auth.db", "before");
  make_db(data / "messaging.db", "chat");

  const auto b = run_cli(data, {"backup"});
  ASSERT_EQ(b.code, 0) << b.err;
  const fs::path folder = b.out.substr(std::string("backup written to ").size(), b.out.size() - 19);
  EXPECT_EQ(read_value(folder / "auth.db"), "before");
  EXPECT_EQ(read_value(folder / "messaging.db"), "chat");

  // The live file changes and leaves a stale journal companion behind.
  fs::remove(data / "auth.db");
  make_db(data / "auth.db", "after");
  { std::FILE* f = std::fopen((data / "auth.db-wal").c_str(), "w"); std::fputs("garbage", f); std::fclose(f); }

  const auto r = run_cli(data, {"restore", folder.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 2 database(s) from " + folder.string() + " (restart the server)\n");
  EXPECT_EQ(read_value(data / "auth.db"), "before");
  EXPECT_FALSE(fs::exists(data / "auth.db-wal"));
}

TEST(Cli, RestoreOfAFolderHoldingOnlyAuth) {
  support::TempDir dir;
  make_db(dir / "bk" / "auth.db", "only");
  const auto r = run_cli(dir / "data", {"restore", (dir / "bk").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 1 database(s) from " + (dir / "bk").string() + " (restart the server)\n");
  EXPECT_EQ(read_value(dir / "data" / "auth.db"), "only");
  EXPECT_FALSE(fs::exists(dir / "data" / "messaging.db"));
}

// Restore and import change files a running server holds open: refused
// while one holds the folder, done once it has stopped. Backup and export
// only read, and run beside it.
TEST(Cli, RestoreAndImportWaitForTheServerToStop) {
  support::TestServer server;
  const auto data = server.dir() / "data";
  support::TempDir dir;
  make_db(dir / "bk" / "auth.db", "restored");
  spit(dir / "ws.json", R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"imported",
      "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})");
  const std::string refusal = "quorvane-server: FATAL: data folder " + data.string() +
                              " is in use by another quorvane-server (pid " +
                              std::to_string(server.process().pid()) + ") \xE2\x80\x94 refusing to ";
  const struct {
    std::vector<std::string> args;
    std::string refused;
  } writers[] = {{{"restore", (dir / "bk").string()}, "restore"}, {{"import", (dir / "ws.json").string()}, "import"}};
  for (const auto& w : writers) {
    const auto r = run_cli(data, w.args);
    EXPECT_EQ(r.code, 1) << w.refused;
    EXPECT_EQ(r.out, "") << w.refused;
    EXPECT_EQ(r.err, refusal + w.refused + "\n");
  }
  EXPECT_EQ(read_value(data / "auth.db"), "");
  const auto exported = dir / "out.json";
  EXPECT_EQ(run_cli(data, {"export", exported.string()}).code, 0);
  EXPECT_EQ(slurp(exported).find("imported"), std::string::npos);
  EXPECT_EQ(run_cli(data, {"backup"}).code, 0);

  server.stop();
  for (const auto& w : writers) {
    const auto r = run_cli(data, w.args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(read_value(data / "auth.db"), "restored");
  ASSERT_EQ(run_cli(data, {"export", exported.string()}).code, 0);
  EXPECT_NE(slurp(exported).find("imported"), std::string::npos);
}

// A backup process of the same data folder, named after a fixed second, that
// waits after each database it copied while `pause` exists.
constexpr std::uint64_t kBackupSecond = 1'700'000'000;

support::ProcessOptions held_backup(const fs::path& data, const fs::path& pause) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"backup"};
  o.env["QUORVANE_DATA"] = data.string();
  o.env["QUORVANE_TEST_READ_PAUSE"] = pause.string();
  o.env["QUORVANE_TEST_BACKUP_SECONDS"] = std::to_string(kBackupSecond);
  return o;
}

// The folder a backup's output line names, or empty when it names none.
fs::path written_folder(const std::string& out) {
  const std::string head = "backup written to ";
  if (!out.starts_with(head) || !out.ends_with("\n")) return {};
  return out.substr(head.size(), out.size() - head.size() - 1);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// A data folder holding both databases, one row each.
fs::path data_with_both(const support::TempDir& dir) {
  const auto data = dir.path() / "data";
  make_db(data / "auth.db", "accounts");
  make_db(data / "messaging.db", "chat");
  return data;
}

// Two backups of one second, the second started once the first is held
// after its first database: each ends whole, under a digits-only name of its
// own, whichever ends first, and nothing else is left in the backups folder.
TEST(Cli, BackupsOfOneSecondTakeFoldersOfTheirOwn) {
  const struct {
    const char* label;
    bool first_ends_first;
  } cases[] = {{"the second ends while the first is held", false}, {"the first ends first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    e2e::ReadSeam first_seam;
    e2e::ReadSeam second_seam;
    first_seam.hold();
    support::Process first(held_backup(data, first_seam.file()));
    ASSERT_TRUE(e2e::ReadSeam::paused(first, "backup #1")) << first.err();
    if (c.first_ends_first) second_seam.hold();
    support::Process second(held_backup(data, second_seam.file()));
    if (c.first_ends_first) {
      ASSERT_TRUE(e2e::ReadSeam::paused(second, "backup #1")) << second.err();
      first_seam.release();
      EXPECT_EQ(first.wait_exit(), 0) << first.err();
      second_seam.release();
      EXPECT_EQ(second.wait_exit(), 0) << second.err();
    } else {
      EXPECT_EQ(second.wait_exit(), 0) << second.err();
      first_seam.release();
      EXPECT_EQ(first.wait_exit(), 0) << first.err();
    }

    const fs::path a = written_folder(first.out());
    const fs::path b = written_folder(second.out());
    ASSERT_FALSE(a.empty()) << first.out() << first.err();
    ASSERT_FALSE(b.empty()) << second.out() << second.err();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), data / "backups");
    EXPECT_EQ(b.parent_path(), data / "backups");
    const std::set<std::string> expected_names{std::to_string(kBackupSecond), std::to_string(kBackupSecond + 1)};
    EXPECT_EQ(names_in(data / "backups"), expected_names);
    EXPECT_EQ((std::set<std::string>{a.filename().string(), b.filename().string()}), expected_names);
    for (const auto& folder : {a, b}) {
      EXPECT_EQ(names_in(folder), (std::set<std::string>{"auth.db", "messaging.db"})) << folder;
      for (const char* name : {"auth.db", "messaging.db"})
        EXPECT_EQ(e2e::sqlite_rows(folder / name, "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
            << folder / name;
      // Each is taken back by restore as it was written.
      const auto restored_into = dir / ("restored-" + folder.filename().string());
      const auto r = run_cli(restored_into, {"restore", folder.string()});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(read_value(restored_into / "auth.db"), "accounts");
      EXPECT_EQ(read_value(restored_into / "messaging.db"), "chat");
    }
  }
}

// A backup that fails, before it starts copying or part way, says why on
// standard error, exits 1 and leaves no folder behind, hidden or not.
TEST(Cli, FailedBackupLeavesNoFolder) {
  const std::string damaged = "this is not a database at all, no";
  const struct {
    const char* label;
    bool auth_damaged;
    bool messaging_damaged;
    bool backups_is_a_file;
    bool messaging_removed_while_held;
    std::string err;
  } cases[] = {
      {"damaged first database", true, false, false, false, "backup auth.db failed: file is not a database\n"},
      {"damaged second database", false, true, false, false, "backup messaging.db failed: file is not a database\n"},
      {"second database removed after the first was copied", false, false, false, true,
       "backup messaging.db failed: unable to open database file\n"},
      {"backups folder is a file", false, false, true, false, "could not create backup dir: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    if (c.auth_damaged) spit(data / "auth.db", damaged);
    if (c.messaging_damaged) spit(data / "messaging.db", damaged);
    if (c.backups_is_a_file) spit(data / "backups", "not a folder");
    e2e::ReadSeam seam;
    if (c.messaging_removed_while_held) seam.hold();
    support::Process backup(held_backup(data, seam.file()));
    if (c.messaging_removed_while_held) {
      ASSERT_TRUE(e2e::ReadSeam::paused(backup, "backup #1")) << backup.err();
      fs::remove(data / "messaging.db");
      seam.release();
    }
    EXPECT_EQ(backup.wait_exit(), 1);
    EXPECT_EQ(backup.out(), "");
    std::string err = backup.err();
    if (const std::string held = "[store] read paused: backup #1\n"; err.starts_with(held)) err.erase(0, held.size());
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    if (c.backups_is_a_file)
      EXPECT_EQ(slurp(data / "backups"), "not a folder");
    else
      EXPECT_EQ(names_in(data / "backups"), std::set<std::string>{});
  }
}

}  // namespace cli_test
