/*
 * Runs server updates from start to end with the real server program and checks both the report
 * and what is left on disk. Each Fixture has its own directory, ports and ServerProcess; a test
 * may start the server, then hands a new build to update_server and compares the reported steps.
 * UpdateOptions lets the tests replace the pause between retries and, through FileOps, make copies
 * or renames fail. This reaches the refused, updated, rolled back and failed outcomes.
 */
#include "host_core/update.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <thread>

#include "host_core/probes.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include <nlohmann/json.hpp>

#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace host_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Must name a working server executable: the tests copy it, run it and compare file sizes with it.
const fs::path server_program = QV_SERVER_BIN;

void write_size(const fs::path& p, std::size_t size) {
  // The temporary stream is closed at the end of this statement, so the file has its full size
  // when the function returns.
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A script that starts and never answers, padded past the size check.
fs::path never_healthy_build(const fs::path& p) {
  // The last line starts with #, so the shell would take the padding as a comment. The sleep keeps
  // the process alive, so that the health check fails rather than the start.
  std::ofstream(p) << "#!/bin/sh\nsleep 60\nexit 0\n#" << std::string(min_server_program_bytes, 'p') << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Members are destroyed in reverse order, so the server goes before the directory that holds its
// program and data. The sleep callback keeps a pointer to this object, which therefore must not be
// copied or moved.
struct Fixture {
  support::TempDir dir;
  fs::path current = dir / "bin" / "quorvane-server";
  HostConfig config;
  ServerProcess server;
  std::vector<std::chrono::milliseconds> waits;
  UpdateOptions options;

  Fixture() {
    fs::create_directories(current.parent_path());
    fs::copy_file(server_program, current);
    config = HostConfig::fresh("Update", (dir / "data").string());
    config.registration = RegistrationOpen{};
    config.port = support::free_port();
    config.admin_port = support::free_port();
    // Records the retry pauses instead of waiting, so tests with many retries stay quick and can
    // compare the exact delays.
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    // A sanitizer build on a busy machine can start slower than the health
    // window allows; stretching the server's own pauses keeps these tests
    // about the update and not about the machine's load.
    server.set_sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d * 3); });
  }
  // For the updates that must come up healthy: up to a minute of /health
  // polls, as a sanitizer build of the server may need on a busy machine.
  void expect_a_healthy_start() { server.set_health_tries(200); }
  // Asks the configured port directly, so a test does not have to rely on the report to know that
  // a server is running.
  bool healthy() { return check_health(config.port, std::nullopt, 2s).has_value(); }
  // Lists old programs that an update set aside next to the current one. None may remain after a
  // successful update or rollback.
  std::vector<fs::path> asides() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(current.parent_path()))
      if (e.path().filename().string().starts_with("quorvane-server.old-")) out.push_back(e.path());
    return out;
  }
};

TEST(Update, ProgramCheck) {
  support::TempDir dir;
  // The limit is 1 MiB and includes its own value: 1048575 bytes are refused, 1048576 are
  // accepted.
  write_size(dir / "small", 1'048'575);
  write_size(dir / "big", 1'048'576);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(check_server_program(dir / "small").error(),
            (dir / "small").string() + " is only 1048575 bytes — that is not a Quorvane server build");
  EXPECT_TRUE(check_server_program(dir / "big"));
  EXPECT_EQ(check_server_program(dir / "folder").error(), (dir / "folder").string() + " is not a file");
  EXPECT_EQ(check_server_program(dir / "none").error(),
            "cannot read " + (dir / "none").string() + ": No such file or directory");

  Fixture f;
  // The new program is checked before anything else is done, so the refusal is the one step in the
  // report.
  const auto refused = update_server(f.server, f.config, f.current, dir / "small", f.options);
  EXPECT_EQ(refused.outcome, "failed");
  EXPECT_EQ(refused.steps, std::vector<std::string>{"Update refused: " + (dir / "small").string() +
                                                    " is only 1048575 bytes — that is not a Quorvane server build"});
  // An .exe ending is replaced by the suffix, so both forms give the same name, the one asides()
  // looks for.
  EXPECT_EQ(aside_path("/x/quorvane-server.exe", 12), fs::path("/x/quorvane-server.old-12"));
  EXPECT_EQ(aside_path("/x/quorvane-server", 12), fs::path("/x/quorvane-server.old-12"));
}

TEST(Update, ReplacesARunningServer) {
  Fixture f;
  f.expect_a_healthy_start();
  const auto started = f.server.start(f.config, f.current);
  ASSERT_TRUE(started) << started.error();
  fs::copy_file(server_program, f.dir / "new-build");
  // The new build is made non-executable on purpose: the update has to set the mode of the
  // installed program itself, checked below as 0755.
  fs::permissions(f.dir / "new-build", fs::perms::owner_read | fs::perms::owner_write);
  const auto report = update_server(f.server, f.config, f.current, f.dir / "new-build", f.options);
  ASSERT_EQ(report.outcome, "updated") << fmt::format("{}", fmt::join(report.steps, " | "));
  // The expected steps dereference backup_id, so the test must stop here if there is none.
  ASSERT_TRUE(report.backup_id);
  // The order matters: the server is stopped before its data is backed up, and the backup exists
  // before the program is replaced.
  EXPECT_EQ(report.steps, (std::vector<std::string>{"Server stopped for the update.",
                                                    "Backup created: " + *report.backup_id + ".",
                                                    "New server program installed.",
                                                    "New server started and passed its health check."}));
  EXPECT_TRUE(f.healthy());
  EXPECT_TRUE(f.asides().empty());
  EXPECT_EQ(fs::status(f.current).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(list_backups(f.config.data_dir).size(), 1u);
  // The first 20 characters show that backupId is written under that name, comes first and holds
  // an id starting with "host-ba".
  EXPECT_EQ(wire::to_text(wire::write_value<UpdateReport>(report)).substr(0, 20), R"({"backupId":"host-ba)");
  ASSERT_TRUE(f.server.stop());
}

TEST(Update, ANeverHealthyBuildRollsBack) {
  Fixture f;
  // With this backup switched off, the report has neither a backup id nor a backup step.
  f.config.backups.before_update = false;
  const auto started = f.server.start(f.config, f.current);
  ASSERT_TRUE(started) << started.error();
  const auto report = update_server(f.server, f.config, f.current, never_healthy_build(f.dir / "bad"), f.options);
  EXPECT_EQ(report.outcome, "rolledBack");
  EXPECT_FALSE(report.backup_id);
  EXPECT_EQ(report.steps, (std::vector<std::string>{"Server stopped for the update.", "New server program installed.",
                                                    "New server started but never became healthy — rolling back.",
                                                    "Rolled back — the previous server version is running again."}));
  EXPECT_TRUE(f.healthy());
  EXPECT_TRUE(f.asides().empty());
  // The size of the original build shows that the old program is back in place. The rejected build
  // must still be where the user left it.
  EXPECT_EQ(fs::file_size(f.current), fs::file_size(server_program));
  EXPECT_TRUE(fs::exists(f.dir / "bad"));
  ASSERT_TRUE(f.server.stop());
}

// A backup before the update that fails aborts it, saying once that the
// backup failed and naming the file it failed on.
TEST(Update, AFailedBackupAbortsTheUpdateAndNamesTheFile) {
  Fixture f;
  fs::create_directories(f.config.data_dir);
  // Gives the backup a file to copy, which is the one the error must name.
  std::ofstream(fs::path(f.config.data_dir) / "notes.txt") << "notes";
  class FailingCopies : public FileOps {
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path&) override {
      return std::unexpected(from.string() + " could not be copied: No space left on device");
    }
  } ops;
  // The options hold a pointer to ops, so ops has to live until update_server returns.
  f.options.ops = &ops;
  fs::copy_file(server_program, f.dir / "new-build");
  const auto report = update_server(f.server, f.config, f.current, f.dir / "new-build", f.options);
  EXPECT_EQ(report.outcome, "failed");
  EXPECT_EQ(report.steps.back(), "Backup failed — update aborted, server restarted unchanged: " +
                                     (fs::path(f.config.data_dir) / "notes.txt").string() +
                                     " could not be copied: No space left on device. Nothing was kept.");
  EXPECT_EQ(fs::file_size(f.current), fs::file_size(server_program));
}

// Renames that fail a chosen number of times (or always after the first).
class FlakyRenames : public FileOps {
 public:
  int fail_first = 0;
  bool fail_after_first = false;
  int calls = 0;
  // The call is counted before the test, failed ones included. With fail_first = 3, calls 1 to 3
  // fail and call 4 does the real rename; with fail_after_first, only call 1 gets through.
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    ++calls;
    if (calls <= fail_first || (fail_after_first && calls > 1)) return std::unexpected(std::string("Device or resource busy"));
    return FileOps::rename(from, to);
  }
};

TEST(Update, RenamesAreRetried) {
  Fixture f;
  f.expect_a_healthy_start();
  f.config.backups.before_update = false;
  FlakyRenames ops;
  ops.fail_first = 3;
  f.options.ops = &ops;
  fs::copy_file(server_program, f.dir / "new-build");
  const auto report = update_server(f.server, f.config, f.current, f.dir / "new-build", f.options);
  EXPECT_EQ(report.outcome, "updated");
  // The server was not started before this update, so there is no step about stopping it, yet the
  // new one is started.
  EXPECT_EQ(report.steps, (std::vector<std::string>{"New server program installed.",
                                                    "New server started and passed its health check."}));
  // The pause grows by 120 ms with each failure. The fourth try succeeds, so there is no fourth
  // pause.
  EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{120ms, 240ms, 360ms}));
  ASSERT_TRUE(f.server.stop());
}

TEST(Update, ARollbackThatCannotRestoreNamesTheAsideFile) {
  Fixture f;
  f.config.backups.before_update = false;
  FlakyRenames ops;
  // The one rename that works sets the old program aside. The new build is then installed and
  // never becomes healthy, and putting the old program back fails.
  ops.fail_after_first = true;
  f.options.ops = &ops;
  const auto report = update_server(f.server, f.config, f.current, never_healthy_build(f.dir / "bad"), f.options);
  EXPECT_EQ(report.outcome, "failed");
  const auto asides = f.asides();
  // Stops the test before asides[0] is read if no file was kept.
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(report.steps.back(), "ROLLBACK COULD NOT RESTORE THE OLD PROGRAM: Device or resource busy. The previous "
                                 "executable is preserved at " +
                                     asides[0].string() + " — copy it back manually.");
  // The file named in the message must be the whole old program, since copying it back is the
  // user's way to recover. No server may be left running.
  EXPECT_EQ(fs::file_size(asides[0]), fs::file_size(server_program));
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(f.server.status()));
  // Ten tries, with the waits after each failure.
  EXPECT_EQ(ops.calls, 11);
}

}  // namespace
}  // namespace host_core
