// Paths and outside values in the command line's lines: a line break, a
// carriage return, ESC or a character that a terminal takes for a line break
// is shown as its escape, so that every line stays one line and moves no
// cursor.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "common/fs.hpp"
#include "host_core/backups.hpp"
#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/texts.hpp"

namespace fs = std::filesystem;

namespace shown_paths_test {

// A name holding a line break, a carriage return, ESC and U+2028.
constexpr std::string_view kOdd = support::odd_name;
// How a line shows it.
constexpr std::string_view kShown = support::odd_name_shown;

std::string with_odd(std::string_view stem) { return std::string(stem) + std::string(kOdd); }
std::string with_shown(std::string_view stem) { return std::string(stem) + std::string(kShown); }

// The lines of `text`, which must end with a line break; each free of what
// would end a line or move the cursor.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
  }
  return lines;
}

// Each job names the paths it was given, and the data folder, as shown.
TEST(ShownPaths, EveryJobsLineShowsItsPathsOnOneLine) {
  support::TempDir tmp("qv-shown");
  const fs::path root = fs::canonical(tmp.path());
  const std::string shown_root = root.string();
  const fs::path data = root / with_odd("data");
  const std::string shown_data = shown_root + "/" + with_shown("data");

  // A data folder with both stores, from a server's first start.
  {
    support::Restarted started(data);
    started.process->terminate();
    ASSERT_TRUE(started.process->wait_exit().has_value());
  }
  const auto made = support::run_server_command(data, {"backup"});
  ASSERT_EQ(made.code, 0) << made.err;
  const auto made_lines = lines_of(made.out);
  ASSERT_EQ(made_lines.size(), 1u) << made.out;
  const std::string head = "backup written to " + shown_data + "/backups/";
  ASSERT_TRUE(made_lines[0].starts_with(head)) << made_lines[0];
  const std::string second = made_lines[0].substr(head.size());
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.find_first_not_of("0123456789"), std::string::npos) << made_lines[0];
  EXPECT_EQ(made.err, "");
  const fs::path backup = data / "backups" / second;
  const std::string shown_backup = shown_data + "/backups/" + second;

  const fs::path garbled = root / with_odd("garbled");
  fs::create_directories(garbled);
  std::ofstream(garbled / "auth.db") << "no database";
  const fs::path empty = root / with_odd("empty");
  fs::create_directories(empty);
  fs::create_directories(data / "secrets" / "uex.json" / "inner");
  // A name a backup took and never filled, as a kill between its two steps leaves it.
  const fs::path claim = data / "backups" / with_odd("1");
  fs::create_directory(claim);
  fs::permissions(claim, fs::perms::sticky_bit);
  const fs::path document = root / with_odd("ws.json");
  const std::string shown_document = shown_root + "/" + with_shown("ws.json");

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string out;  // its one line, or nothing
    std::string err;  // the start of its one line, or nothing
  } steps[] = {
      {"restore", {"restore", backup.string()}, "", 0,
       "restored 1 database(s) from " + shown_backup + " (restart the server)", ""},
      {"restore from nothing", {"restore", (root / with_odd("missing")).string()}, "", 1, "",
       "restore refused: there is nothing at " + shown_root + "/" + with_shown("missing") +
           "; nothing was restored. Give the folder of a backup, such as one in " + shown_data + "/backups."},
      {"restore from a name a backup never filled", {"restore", claim.string()}, "", 1, "",
       "restore refused: " + shown_data + "/backups/" + with_shown("1") +
           " is a name that a backup took and never filled"},
      {"restore from a folder with no store", {"restore", empty.string()}, "", 1, "",
       "no auth.db/messaging.db found in " + shown_root + "/" + with_shown("empty")},
      {"restore of a store that is no database", {"restore", garbled.string()}, "", 1, "",
       "restore auth.db failed: " + shown_root + "/" + with_shown("garbled") + "/auth.db"},
      {"export", {"export", document.string()}, "", 0, "exported workspace data to " + shown_document, ""},
      {"import", {"import", document.string()}, "", 0, "imported workspace data from " + shown_document, ""},
      {"import of nothing", {"import", (root / with_odd("none.json")).string()}, "", 1, "",
       "read failed: " + shown_root + "/" + with_shown("none.json") + ": No such file or directory"},
      {"export into a folder that is not there", {"export", (root / with_odd("nowhere") / "ws.json").string()}, "",
       1, "", "write failed: " + shown_root + "/" + with_shown("nowhere") + "/ws.json: No such file or directory"},
      {"provider-secret set over a folder", {"provider-secret", "set", "uex"}, "tok_ABCDEFGH1234\n", 1, "",
       "provider-secret failed: file protection: " + shown_data +
           "/secrets/uex.json is a folder, not a file, so nothing was changed"},
      {"provider-secret of an unknown provider", {"provider-secret", "clear", with_odd("uex")}, "", 1, "",
       "provider-secret failed: " + with_shown("uex") + " is not a keyed provider"},
      {"provider-secret of an unknown action", {"provider-secret", with_odd("do"), "uex"}, "", 1, "",
       "provider-secret failed: unknown provider-secret action: " + with_shown("do")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto r = support::run_server_command(data, step.args, step.stdin_text);
    EXPECT_EQ(r.code, step.code) << r.out << r.err;
    const auto out = lines_of(r.out);
    const auto err = lines_of(r.err);
    if (step.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(out, std::vector<std::string>{step.out});
    }
    if (step.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(err.size(), 1u) << r.err;
      EXPECT_TRUE(!err.empty() && err[0].starts_with(step.err)) << r.err;
    }
  }
}

// An address that holds a line break is shown on the one line that refuses it.
TEST(ShownPaths, TheStartRefusingItsAddressSaysSoOnOneLine) {
  support::TempDir tmp("qv-shown");
  auto o = support::server_command(tmp / "data", {});
  o.env["QUORVANE_BIND"] = "127.0.0.1:\n87\x1b[2J";
  const auto r = support::run(std::move(o));
  EXPECT_NE(r.code, 0);
  const auto err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  // Why it is no address is the system's to say.
  EXPECT_TRUE(err.back().starts_with("quorvane-server: FATAL: could not bind 127.0.0.1:\\n87\\x1b[2J: ")) << r.err;
}

// A provider's name as asked for: its status, as the Part has it, answers
// for any name, and shows it on one line, from the command line and from
// the admin plane alike.
TEST(ShownPaths, AProvidersNameIsShownOnOneLine) {
  support::TempDir tmp("qv-shown");
  const auto status = support::run_server_command(tmp / "data", {"provider-secret", "status", with_odd("p")});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(lines_of(status.out).size(), 1u) << status.out;

  support::TestServer server({}, /*with_admin=*/true);
  const auto reply = server.admin("GET", "/admin/providers/p-a%0Ab%0Dc%1B%5B2Jd%E2%80%A8e/secret");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find_first_of("\r\n\x1b"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("\xe2\x80\xa8"), std::string::npos) << reply.body;
}

// The names a restore's mark gives, and a backup's id, in the lines of the
// server's refused start, the host's refused backup and its failed restore.
TEST(ShownPaths, ANameFromARestoresMarkOrABackupsIdIsShownOnOneLine) {
  support::TempDir tmp("qv-shown");
  const fs::path data = tmp / "data";
  {
    support::Restarted started(data);
    started.process->terminate();
    ASSERT_TRUE(started.process->wait_exit().has_value());
  }
  fs::remove(data / admin::data_lock_file);
  const auto made = host_core::backup_now(data, false);
  ASSERT_TRUE(made) << made.error();
  const std::string odd_id = with_odd("host-backup-1");
  fs::rename(data / "backups" / made->id, data / "backups" / odd_id);

  // A failed restore of it, rolled back.
  class FailsOnTheKey : public host_core::FileOps {
   public:
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      if (from.filename() == "identity.key" && from.parent_path().filename().native().starts_with("host-backup-"))
        return std::unexpected(std::string("injected copy failure"));
      return host_core::FileOps::copy_file(from, to);
    }
  } failing;
  const auto restored = host_core::restore_backup(data, odd_id, false, failing);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().starts_with("Restore of " + with_shown("host-backup-1") + " failed (")) << restored.error();
  lines_of(restored.error() + "\n");

  // A folder marked as a restore of it that did not finish.
  ASSERT_TRUE(common::write_atomic(data / admin::restore_mark_file,
                                   admin::restore_mark_text({odd_id, with_odd(".restore-aside-2"), 1, 1})));
  const auto backup = host_core::backup_now(data, false);
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().find("restore " + with_shown("host-backup-1") + " again"), std::string::npos)
      << backup.error();
  lines_of(backup.error() + "\n");

  const auto start = support::run(support::server_command(data, {}));
  EXPECT_NE(start.code, 0);
  const auto err = lines_of(start.err);
  ASSERT_FALSE(err.empty());
  EXPECT_NE(start.err.find("restore " + with_shown("host-backup-1") + " again"), std::string::npos) << start.err;
}

// An unknown command as given, and the host's refused backup of a folder a
// server holds, each on one line.
TEST(ShownPaths, AnUnknownCommandAndABusyFolderAreShownOnOneLine) {
  support::TempDir tmp("qv-shown");
  const auto unknown = support::run_server_command(tmp / "data", {with_odd("x")});
  EXPECT_EQ(unknown.code, 2);
  ASSERT_FALSE(unknown.err.empty());
  EXPECT_EQ(lines_of(unknown.err).front(), "unknown command: " + with_shown("x"));

  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / with_odd("data");
  support::Restarted serving(data);
  const auto refused = host_core::backup_now(data, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Backup not made: " + root.string() + "/" + with_shown("data") + " is busy ("))
      << refused.error();
  lines_of(refused.error() + "\n");
}

// The start's lines of the TLS files it was given, each file in a folder
// whose name holds a line break, ESC and U+2028: one line, the name shown.
TEST(ShownPaths, TheStartsTlsLinesShowItsFilesOnOneLine) {
  support::TempDir tmp("qv-shown");
  const fs::path root = fs::canonical(tmp.path());
  const fs::path folder = root / with_odd("tls");
  const std::string shown_folder = root.string() + "/" + with_shown("tls");
  fs::create_directories(folder / "folder.pem");
  const auto good = support::write_self_signed(folder, "good");
  std::ofstream(folder / "empty.pem").flush();
  ASSERT_TRUE(common::write_atomic(folder / "garbled.pem",
                                   "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  const struct {
    const char* label;
    fs::path cert, key;
    std::string line;  // after "quorvane-server: TLS was configured and could not be loaded: ", {f} the folder
  } cases[] = {
      {"no certificate", folder / "missing.pem", good.key, "certificate {f}/missing.pem: No such file or directory"},
      {"a folder as the certificate", folder / "folder.pem", good.key,
       "certificate {f}/folder.pem is a folder, not a file"},
      {"a certificate file with none in it", folder / "empty.pem", good.key,
       "certificate {f}/empty.pem contains no certificate"},
      {"a certificate file that is no PEM", folder / "garbled.pem", good.key, "certificate {f}/garbled.pem: "},
      {"no key", good.cert, folder / "missing.pem", "private key {f}/missing.pem: No such file or directory"},
      {"a key file with none in it", good.cert, folder / "empty.pem", "private key {f}/empty.pem contains no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = support::server_command(root / "data", {});
    o.env["QUORVANE_TLS_CERT"] = c.cert.string();
    o.env["QUORVANE_TLS_KEY"] = c.key.string();
    const auto r = support::run(std::move(o));
    EXPECT_EQ(r.code, 1) << r.err;
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    std::string line = c.line;
    line.replace(line.find("{f}"), 3, shown_folder);
    EXPECT_TRUE(err.back().starts_with("quorvane-server: TLS was configured and could not be loaded: " + line))
        << err.back();
  }
}

// The start refusing a data folder that a restore left partly restored, its
// name holding a line break, ESC and U+2028: the FATAL line is one line,
// whether the mark is read or cannot be, whatever it says of the mark, of the
// safety copies there, or of backups that cannot be reached, that are
// another data folder's or that are those of the folder (its name as odd)
// that this one is a copy of.
TEST(ShownPaths, TheStartRefusingAnUnfinishedRestoreShowsTheFolderOnOneLine) {
  const auto mark_of = [](const fs::path& data, std::string_view backup) {
    ASSERT_TRUE(common::write_atomic(data / admin::restore_mark_file,
                                     admin::restore_mark_text({std::string(backup), ".restore-aside-2", 1, 1})));
  };
  const auto marked = [&](const fs::path& data) { mark_of(data, "host-backup-1"); };
  const auto no_record = [](const fs::path& data) {
    ASSERT_TRUE(common::write_atomic(data / admin::restore_mark_file, "{"));
  };
  // The backups folder claimed, as a first backup claims it.
  const auto claimed = [](const fs::path& data) {
    ASSERT_TRUE(admin::backups_folder(data, /*make=*/true, admin::system_tree_ops()));
  };
  const std::string refusing = "did not finish, so the folder is partly restored \xE2\x80\x94 refusing to start. ";
  const struct {
    const char* label;
    std::function<void(const fs::path& data, const fs::path& root)> put;
    // Its start: {d} the data folder and {o} the folder it is a copy of, as
    // shown; {r} the folder both are in.
    std::string line;
    std::string holds = {};  // what else it says, so
    bool as_user = false;    // the server run as an ordinary user
  } cases[] = {
      {"a mark that is read",
       [&](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups");
         marked(d);
       },
       "quorvane-server: FATAL: the restore of backup {d}/backups/host-backup-1 into {d} " + refusing +
           "To finish it, restore host-backup-1 again"},
      {"a mark that cannot be read",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups");
         fs::create_directories(d / admin::restore_mark_file);
       },
       "quorvane-server: FATAL: a restore into {d} did not finish and its mark cannot be read ({d}/" +
           std::string(admin::restore_mark_file) + " is a folder, not a file)"},
      {"a mark that is no record, beside a safety copy",
       [&](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups" / ".restore-aside-5");
         no_record(d);
       },
       "quorvane-server: FATAL: a restore into {d} did not finish and its mark cannot be read ({d}/" +
           std::string(admin::restore_mark_file) + ": ",
       "The data from before the restore is in {d}/backups/.restore-aside-5."},
      {"a mark that names no backup",
       [&](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups");
         mark_of(d, "elsewhere");
       },
       "quorvane-server: FATAL: a restore into {d} did not finish and its mark cannot be read ({d}/" +
           std::string(admin::restore_mark_file) + ": it names no backup and safety copy of the backups)"},
      {"a mark that is no record, its backups folder not to be listed",
       [&](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups");
         no_record(d);
         fs::permissions(d / "backups", fs::perms::owner_exec);
       },
       "quorvane-server: FATAL: a restore into {d} did not finish and its mark cannot be read ({d}/" +
           std::string(admin::restore_mark_file) + ": ",
       "{d}/backups cannot be read (Permission denied), so whether", true},
      {"a mark whose backup its user may not read",
       [&](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "backups" / "host-backup-1");
         fs::create_directories(d / "backups" / ".restore-aside-2");
         marked(d);
         fs::permissions(d / "backups" / "host-backup-1", fs::perms::none);
       },
       "quorvane-server: FATAL: the restore of backup {d}/backups/host-backup-1 into {d} " + refusing +
           "Its backup cannot be read ({d}/backups/host-backup-1: Permission denied), so the host neither lists it "
           "nor finishes the restore from it: let this job's user read {d}/backups/host-backup-1, then restore "
           "host-backup-1 again in the host's Backups screen (the host also finishes it before it starts the "
           "server); or put your data from before the restore back from the safety copy "
           "{d}/backups/.restore-aside-2: ",
       "", true},
      {"a mark whose backups folder is a link to nothing",
       [&](const fs::path& d, const fs::path& r) {
         fs::create_directories(d);
         fs::create_directory_symlink(r / "gone", d / "backups");
         marked(d);
       },
       "quorvane-server: FATAL: the restore of backup {d}/backups/host-backup-1 into {d} " + refusing +
           "Its backup and the safety copy .restore-aside-2 of the data from before it cannot be reached: "
           "{d}/backups is a link to {r}/gone, which is not there"},
      {"a mark whose backups folder holds another data folder's backups",
       [&](const fs::path& d, const fs::path& r) {
         fs::create_directories(d);
         fs::create_directories(r / "shared");
         fs::create_directory_symlink(r / "shared", d / "backups");
         claimed(d);
         fs::remove(d / admin::data_folder_id_file);
         marked(d);
       },
       "quorvane-server: FATAL: the restore of backup {d}/backups/host-backup-1 into {d} " + refusing +
           "Its backup {d}/backups/host-backup-1 and the safety copy {d}/backups/.restore-aside-2 of the data from "
           "before it are in a folder that holds another data folder's backups: "},
      {"a mark in a copy of another data folder of its id, their backups folder shared",
       [&](const fs::path& d, const fs::path& r) {
         const fs::path original = r / with_odd("original");
         fs::create_directories(original);
         fs::create_directories(r / "shared");
         fs::create_directory_symlink(r / "shared", original / "backups");
         claimed(original);
         fs::copy(original, d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         marked(d);
       },
       "quorvane-server: FATAL: the restore of backup {d}/backups/host-backup-1 into {d} " + refusing +
           "Its backup {d}/backups/host-backup-1 and the safety copy {d}/backups/.restore-aside-2 of the data from "
           "before it are with the backups of {o}, a data folder with the same id as this one: this folder is a "
           "copy of it, made before that restore finished, so the restore cut short is {o}'s: finish it there "
           "(restore host-backup-1 again in the host's Backups screen for {o}, or start the server of {o} from the "
           "host, which finishes it first), then copy {o} again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir tmp("qv-shown");
    // Open to the ordinary user, who is given what is in it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path root = fs::canonical(tmp.path());
    const fs::path data = root / with_odd("data");
    c.put(data, root);
    if (::testing::Test::HasFatalFailure()) return;
    auto options = support::server_command(data, {});
    std::expected<support::RunResult, std::string> start = std::unexpected(std::string("not run"));
    if (c.as_user)
      start = support::run_as_ordinary_user(root, std::move(options));
    else
      start = support::run(std::move(options));
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->code, 1) << start->err;
    const auto err = lines_of(start->err);
    ASSERT_FALSE(err.empty());
    const auto placed = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{std::string("{d}"), root.string() + "/" + with_shown("data")},
                                       std::pair{std::string("{o}"), root.string() + "/" + with_shown("original")},
                                       std::pair{std::string("{r}"), root.string()}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
          text.replace(at, key.size(), value);
      return text;
    };
    EXPECT_TRUE(err.back().starts_with(placed(c.line))) << err.back();
    EXPECT_NE(err.back().find(placed(c.holds)), std::string::npos) << err.back();
  }
}

// The command line's restore failing, in a data folder and from a backup
// whose names hold a line break, ESC and U+2028: each of its lines is one
// line, the names shown.
TEST(ShownPaths, TheRestoresFailureLinesShowItsPathsOnOneLine) {
  support::TempDir tmp("qv-shown");
  const fs::path root = fs::canonical(tmp.path());
  const fs::path made = root / "made";
  {
    support::Restarted started(made);
    started.process->terminate();
    ASSERT_TRUE(started.process->wait_exit().has_value());
  }
  fs::remove(made / admin::data_lock_file);
  const struct {
    const char* label;
    std::function<void(const fs::path& data, const fs::path& backup)> put;
    std::string line;  // the start of its first line, {d} the data folder, {b} the backup
  } cases[] = {
      {"over a folder a restore left partly restored",
       [](const fs::path& data, const fs::path&) {
         ASSERT_TRUE(common::write_atomic(data / admin::restore_mark_file,
                                          admin::restore_mark_text({"host-backup-1", ".restore-aside-2", 1, 1})));
       },
       "restore refused: {d}/restore-unfinished.json: the restore of backup {d}/backups/host-backup-1 into {d} did "
       "not finish"},
      {"from a backup no longer whole",
       [](const fs::path&, const fs::path& backup) {
         std::ofstream(backup / "auth.db", std::ios::app) << "more";
       },
       "restore refused: {b} is not a whole backup: "},
      {"over a store that is a folder",
       [](const fs::path& data, const fs::path&) {
         fs::remove(data / "auth.db");
         fs::create_directories(data / "auth.db");
       },
       "restore auth.db failed: {d}/auth.db is a folder, not a store file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir round("qv-shown");
    const fs::path data = fs::canonical(round.path()) / with_odd("data");
    const std::string shown_data = fs::canonical(round.path()).string() + "/" + with_shown("data");
    fs::copy(made, data, fs::copy_options::recursive);
    const auto backed_up = support::run_server_command(data, {"backup"});
    ASSERT_EQ(backed_up.code, 0) << backed_up.err;
    const auto out = lines_of(backed_up.out);
    ASSERT_EQ(out.size(), 1u);
    const std::string second = out[0].substr(out[0].rfind('/') + 1);
    const fs::path backup = data / "backups" / second;
    c.put(data, backup);
    const auto r = support::run_server_command(data, {"restore", backup.string()});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    std::string line = c.line;
    for (const auto& [key, value] :
         {std::pair{std::string("{d}"), shown_data}, std::pair{std::string("{b}"), shown_data + "/backups/" + second}})
      for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
        line.replace(at, key.size(), value);
    EXPECT_TRUE(err.front().starts_with(line)) << err.front();
  }
}

}  // namespace shown_paths_test
