// The host's restore of a whole data folder killed at each of its file
// copies, on a real server's folder: the server never serves the folder
// partly restored, the host's next start or the same restore asked again
// finishes it, and what a killed safety copy left goes with the next backup
// or restore.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <memory>
#include <set>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "host_core/backups.hpp"
#include "host_core/server_process.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace host_core {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t files_in(const TreeManifest& m) {
  std::size_t n = 0;
  for (const auto& [path, size] : m) n += size ? 1 : 0;
  return n;
}

// The names in the backups folder that start with `prefix`.
std::set<std::string> in_backups(const fs::path& data, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(data / "backups")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

// A real server's folder with an offline backup in it: the owner "alice"
// registered before the backup, "bob" after it.
struct Served {
  support::TempDir dir{"qv-rk"};
  fs::path data = dir / "template";
  std::string backup_id;
  std::string identity_key;
  TreeManifest before;
  TreeManifest backup;

  Served() {
    support::TestServer server({}, true);
    const fs::path live = server.dir() / "data";
    server.register_owner("alice");
    server.stop();
    const auto made = backup_now(live, false);
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    backup_id = made->id;
    server.restart();
    server.register_member("bob");
    server.stop();
    fs::copy(live, data, fs::copy_options::recursive);
    identity_key = slurp(data / "identity.key");
    before = walk_tree(data).value();
    backup = walk_tree(data / "backups" / backup_id).value();
  }

  // A folder of its own for one round, as the template is.
  fs::path fresh(const support::TempDir& round) const {
    const fs::path d = round / "data";
    fs::copy(data, d, fs::copy_options::recursive);
    return d;
  }
};

const Served& served() {
  static const Served s;
  return s;
}

// Copies for real until the copy numbered `at`: half of that one is written,
// as a power cut leaves it, and the process ends there.
class KilledAtCopy : public FileOps {
 public:
  static constexpr int killed = 77;
  explicit KilledAtCopy(int at) : at_(at) {}
  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    auto copied = FileOps::copy_file(from, to);
    if (++copies_ == at_) {
      std::error_code ec;
      const auto size = fs::file_size(to, ec);
      if (!ec) fs::resize_file(to, size / 2, ec);
      ::_exit(killed);
    }
    return copied;
  }

 private:
  int at_;
  int copies_ = 0;
};

// The restore in a process of its own, ended at copy `at`; its exit code.
int restore_killed_at(const fs::path& data, const std::string& id, int at) {
  const pid_t child = ::fork();
  if (child == 0) {
    KilledAtCopy ops(at);
    ::_exit(restore_backup(data, id, false, ops) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The server binary started on a folder: it refused (and ended) or serves.
struct Started {
  unsigned short port = support::free_port();
  std::unique_ptr<support::Process> process;
  bool serving = false;
  std::optional<int> code;

  explicit Started(const fs::path& data) {
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env["QUORVANE_DATA"] = data.string();
    o.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port);
    process = std::make_unique<support::Process>(std::move(o));
    serving = process->wait_for_output("listening on") && process->out().find("listening on") != std::string::npos;
    if (!serving) code = process->wait_exit();
  }
  ~Started() {
    if (serving) {
      process->terminate();
      process->wait_exit();
    }
  }
};

int sign_in(unsigned short port, const std::string& username) {
  support::HttpRequest r{"POST", "/auth/login",
                         R"({"credentials":{"username":")" + username +
                             R"(","password":"long enough pw"},"device":{"name":"d","platform":"p"}})",
                         {{"Content-Type", "application/json"}},
                         {}};
  return support::http("127.0.0.1", port, r).status;
}

// Who signs in on a served folder, and whether it kept the server's identity.
void expect_served(unsigned short port, const fs::path& data, bool bob_signs_in) {
  EXPECT_EQ(sign_in(port, "alice"), 200);
  EXPECT_EQ(sign_in(port, "bob"), bob_signs_in ? 200 : 401);
  EXPECT_EQ(slurp(data / "identity.key"), served().identity_key) << "the server's identity changed";
}

void expect_restored(const fs::path& data) {
  EXPECT_EQ(walk_tree(data).value(), served().backup);
  EXPECT_FALSE(fs::exists(data / admin::restore_mark_file));
  EXPECT_EQ(in_backups(data, restore_aside_prefix), std::set<std::string>{});
  EXPECT_EQ(in_backups(data, admin::restore_work_stem), std::set<std::string>{});
}

TEST(HostRestoreKilled, AtEveryCopyTheFolderIsNeverServedPartlyAndTheRestoreIsFinished) {
  const Served& s = served();
  ASSERT_FALSE(s.backup_id.empty());
  const int aside_copies = static_cast<int>(files_in(s.before));
  const int copies_in = static_cast<int>(files_in(s.backup));
  ASSERT_GT(copies_in, 3);
  // Rounds that also start the server on the folder it served from.
  const std::set<int> served_rounds = {1, aside_copies, aside_copies + 1, aside_copies + copies_in / 2,
                                       aside_copies + copies_in};
  const int through_the_host = aside_copies + copies_in / 2;
  int marked = 0;
  int unmarked = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(fmt::format("killed at copy {} ({} setting the data aside, then {} copying the backup in)", at,
                             aside_copies, copies_in));
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    const int code = restore_killed_at(d, s.backup_id, at);
    if (code == 0) {
      // Past the last copy: the restore completed.
      EXPECT_EQ(at, aside_copies + copies_in + 1);
      expect_restored(d);
      break;
    }
    ASSERT_EQ(code, KilledAtCopy::killed);
    ASSERT_LE(at, aside_copies + copies_in);
    const auto mark = admin::read_restore_mark(d);
    ASSERT_TRUE(mark) << mark.error();

    if (!*mark) {
      // Killed while setting the data aside: the folder is as it was, and
      // the partial copy is only a locked work folder's leftover.
      ++unmarked;
      EXPECT_LE(at, aside_copies);
      EXPECT_EQ(walk_tree(d).value(), s.before);
      EXPECT_EQ(in_backups(d, restore_aside_prefix), std::set<std::string>{});
      EXPECT_EQ(in_backups(d, admin::restore_work_stem).size(), 1u);
      if (served_rounds.contains(at)) {
        Started server(d);
        ASSERT_TRUE(server.serving) << server.process->err();
        expect_served(server.port, d, true);
      }
      const auto nothing = finish_unfinished_restore(d);
      ASSERT_TRUE(nothing) << nothing.error();
      EXPECT_FALSE(nothing->has_value()) << "nothing to finish: " << nothing->value_or("");
      if (at % 2 == 0) {
        const auto next = backup_now(d, false);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(in_backups(d, backup_prefix), (std::set<std::string>{s.backup_id, next->id}));
        EXPECT_EQ(in_backups(d, admin::restore_work_stem), std::set<std::string>{});
        EXPECT_EQ(in_backups(d, restore_aside_prefix), std::set<std::string>{});
      } else {
        ASSERT_TRUE(restore_backup(d, s.backup_id, false));
        expect_restored(d);
      }
      continue;
    }

    // Killed while copying the backup in: the mark names the backup and a
    // whole safety copy of the data from before.
    ++marked;
    EXPECT_GT(at, aside_copies);
    EXPECT_EQ((*mark)->backup, s.backup_id);
    const fs::path aside = d / "backups" / (*mark)->safety_copy;
    EXPECT_TRUE((*mark)->safety_copy.starts_with(restore_aside_prefix));
    EXPECT_EQ(walk_tree(aside).value(), s.before);
    EXPECT_EQ(in_backups(d, admin::restore_work_stem), std::set<std::string>{});
    {
      const auto left = walk_tree(d).value();
      Started server(d);
      ASSERT_FALSE(server.serving) << "a partly restored folder was served";
      EXPECT_EQ(server.code, 1);
      const std::string err = server.process->err();
      EXPECT_NE(err.find(aside.string()), std::string::npos) << err;
      EXPECT_NE(err.find(s.backup_id), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
      EXPECT_EQ(walk_tree(d).value(), left) << "the refused start changed the folder";
    }
    if (at == through_the_host) {
      // The host's own start: it finishes the restore, says so, then serves.
      auto config = HostConfig::fresh("Test", d.string());
      config.registration = RegistrationOpen{};
      config.port = support::free_port();
      config.admin_port = support::free_port();
      ServerProcess host;
      host.set_health_tries(200);
      const auto started = host.start(config, QV_SERVER_BIN);
      ASSERT_TRUE(started) << started.error();
      bool told = false;
      for (const auto& e : host.events().snapshot())
        told = told || (e.kind == "restoreFinished" && e.message.find(aside.string()) != std::string::npos &&
                        e.message.find("finished from the backup") != std::string::npos);
      EXPECT_TRUE(told) << "the host's log does not say the restore was finished";
      expect_served(config.port, d, false);
      ASSERT_TRUE(host.stop());
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
      EXPECT_EQ(in_backups(d, restore_aside_prefix), std::set<std::string>{});
      continue;
    }
    if (at % 2 == 0) {
      const auto finished = finish_unfinished_restore(d);
      ASSERT_TRUE(finished) << finished.error();
      ASSERT_TRUE(finished->has_value());
      EXPECT_NE((*finished)->find(aside.string()), std::string::npos) << **finished;
    } else {
      const auto again = restore_backup(d, s.backup_id, false);
      ASSERT_TRUE(again) << again.error();
    }
    expect_restored(d);
    if (served_rounds.contains(at)) {
      Started server(d);
      ASSERT_TRUE(server.serving) << server.process->err();
      expect_served(server.port, d, false);
    }
  }
  EXPECT_EQ(unmarked, aside_copies);
  EXPECT_EQ(marked, copies_in);
}

// With the backup no longer as it was when the restore began, the host puts
// the safety copy back rather than finish from it, and keeps the copy.
TEST(HostRestoreKilled, ABackupNoLongerWholeGivesTheDataFromBeforeBack) {
  const Served& s = served();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  const int at = static_cast<int>(files_in(s.before)) + 2;
  ASSERT_EQ(restore_killed_at(d, s.backup_id, at), KilledAtCopy::killed);
  const auto mark = admin::read_restore_mark(d).value();
  ASSERT_TRUE(mark);
  fs::remove(d / "backups" / s.backup_id / "auth.db");

  const auto finished = finish_unfinished_restore(d);
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(finished->has_value());
  const fs::path aside = d / "backups" / mark->safety_copy;
  EXPECT_NE((*finished)->find("put back from the safety copy " + aside.string()), std::string::npos) << **finished;
  EXPECT_EQ(walk_tree(d).value(), s.before);
  EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
  EXPECT_EQ(walk_tree(aside).value(), s.before) << "the safety copy is kept";
  Started server(d);
  ASSERT_TRUE(server.serving) << server.process->err();
  expect_served(server.port, d, true);
}

// Over a folder a killed restore left marked, a restore of another backup
// keeps the data from before as its safety copy: failing, it puts that back
// (not the partly restored folder); succeeding, it ends the mark.
TEST(HostRestoreKilled, AnotherBackupRestoredOverAMarkedFolderKeepsTheDataFromBefore) {
  const Served& s = served();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  const std::string other = "host-backup-1";
  fs::copy(d / "backups" / s.backup_id, d / "backups" / other, fs::copy_options::recursive);
  std::ofstream(d / "backups" / other / "extra.txt") << "only in the other backup";
  ASSERT_EQ(restore_killed_at(d, s.backup_id, static_cast<int>(files_in(s.before)) + 3), KilledAtCopy::killed);
  const auto mark = admin::read_restore_mark(d).value();
  ASSERT_TRUE(mark);

  class FailsOnExtra : public FileOps {
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      if (from.filename() == "extra.txt") return std::unexpected(from.string() + ": injected copy failure");
      return FileOps::copy_file(from, to);
    }
  } failing;
  const auto failed = restore_backup(d, other, false, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().find("your previous data was put back and checked") != std::string::npos) << failed.error();
  EXPECT_EQ(walk_tree(d).value(), s.before);
  EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
  EXPECT_EQ(in_backups(d, restore_aside_prefix), std::set<std::string>{mark->safety_copy});

  ASSERT_TRUE(restore_backup(d, other, false));
  EXPECT_EQ(walk_tree(d).value(), walk_tree(d / "backups" / other).value());
  EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
}

}  // namespace
}  // namespace host_core
