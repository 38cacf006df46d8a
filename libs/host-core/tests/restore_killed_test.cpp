// The host's restore of a whole data folder killed at each of its file
// copies, on a real server's folder: the server never serves the folder
// partly restored, the host's next start or the same restore asked again
// finishes it, and what a killed safety copy left goes with the next backup
// or restore.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "common/fs.hpp"
#include "host_core/backups.hpp"
#include "host_core/server_process.hpp"
#include "held_gate.hpp"
#include "platform/file_lock.hpp"
#include "support/http_client.hpp"
#include "support/lock_list.hpp"
#include "support/no_file.hpp"
#include "support/process.hpp"
#include "support/each_look_refused.hpp"
#include "support/refused_looks.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_backup.hpp"

namespace host_core {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();  // in blocks: a character at a time is slow under the sanitizers
  return text.str();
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

  explicit Started(const fs::path& data, std::optional<std::uint64_t> memory_budget = {}) {
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.memory_budget = memory_budget;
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

// Whether the server still runs, and what it wrote to standard error.
std::string told_by(const Started& server) {
  const auto code = server.process->wait_exit(std::chrono::milliseconds(0));
  return (code ? "ended with " + std::to_string(*code) : std::string("running")) + ", its standard error:\n" +
         server.process->err();
}

// The status of the sign-in; 0 when no answer came, the failure then told
// with what the server did (`server`: its state and output), since the
// request alone cannot say why it was cut off.
int sign_in(unsigned short port, const std::string& username, const std::function<std::string()>& server) {
  support::HttpRequest r{"POST", "/auth/login",
                         R"({"credentials":{"username":")" + username +
                             R"(","password":"long enough pw"},"device":{"name":"d","platform":"p"}})",
                         {{"Content-Type", "application/json"}},
                         {}};
  try {
    return support::http("127.0.0.1", port, r).status;
  } catch (const std::exception& e) {
    ADD_FAILURE() << username << " got no answer: " << e.what() << "\nthe server: " << server();
    return 0;
  }
}

// Who signs in on a served folder, and whether it kept the server's identity.
void expect_served(unsigned short port, const fs::path& data, bool bob_signs_in,
                   const std::function<std::string()>& server) {
  EXPECT_EQ(sign_in(port, "alice", server), 200);
  EXPECT_EQ(sign_in(port, "bob", server), bob_signs_in ? 200 : 401);
  EXPECT_EQ(slurp(data / "identity.key"), served().identity_key) << "the server's identity changed";
}

// The real server started on the folder serves it, as above.
void expect_serves(const fs::path& data, bool bob_signs_in) {
  Started server(data);
  ASSERT_TRUE(server.serving) << server.process->err();
  expect_served(server.port, data, bob_signs_in, [&] { return told_by(server); });
}

// What the host says of its server: its state, then the server's output.
std::string told_by(ServerProcess& host) {
  const auto status = host.status();
  std::string text = std::holds_alternative<StatusRunning>(status) ? "running"
                     : std::holds_alternative<StatusExited>(status)
                         ? "exited: " + std::get<StatusExited>(status).detail
                         : "stopped";
  for (const auto& line : host.logs().snapshot()) text += "\n" + line.level + ": " + line.line;
  return text;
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
        expect_serves(d, true);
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
      // The host reports a start whose health check never passed as started
      // too: asked before the server has answered, a sign-in races its start.
      ASSERT_EQ(started->back(), health_passed_line) << told_by(host);
      bool told = false;
      for (const auto& e : host.events().snapshot())
        told = told || (e.kind == "restoreFinished" && e.message.find(aside.string()) != std::string::npos &&
                        e.message.find("finished from the backup") != std::string::npos);
      EXPECT_TRUE(told) << "the host's log does not say the restore was finished";
      expect_served(config.port, d, false, [&] { return told_by(host); });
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
      expect_serves(d, false);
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
  expect_serves(d, true);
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
  ASSERT_EQ(restore_killed_at(d, s.backup_id, static_cast<int>(files_in(s.before)) + 3), KilledAtCopy::killed);
  const auto mark = admin::read_restore_mark(d).value();
  ASSERT_TRUE(mark);

  class FailsOnTheKey : public FileOps {
   public:
    explicit FailsOnTheKey(fs::path key) : key_(std::move(key)) {}
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      if (from == key_) return std::unexpected(from.string() + ": injected copy failure");
      return FileOps::copy_file(from, to);
    }

   private:
    fs::path key_;
  } failing(d / "backups" / other / "identity.key");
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

// ---- Every step of the restore, its finishing and the offline backup ----

// A data folder as the server reads it: each file's bytes by its relative
// path, folders as none. The backups, the lock, the mark and what a restore
// leaves at the top (which the server's start removes) are no part of it.
using Contents = std::map<fs::path, std::optional<std::string>>;

void read_contents(const fs::path& root, const fs::path& rel, Contents& out) {
  for (const auto& e : fs::directory_iterator(root / rel)) {
    const fs::path name = e.path().filename();
    if (rel.empty() && (admin::left_alone_at_top(name.native()) || admin::is_restore_leftover(name.native())))
      continue;
    const auto status = e.symlink_status();
    if (fs::is_directory(status)) {
      out.emplace(rel / name, std::nullopt);
      read_contents(root, rel / name, out);
    } else if (fs::is_regular_file(status)) {
      out.emplace(rel / name, slurp(e.path()));
    }
  }
}

Contents contents_of(const fs::path& root) {
  Contents out;
  read_contents(root, {}, out);
  return out;
}

// What a backup keeps of a folder byte for byte: a store's file and logs are
// kept as the one file they make together.
Contents without_logs(Contents contents) {
  std::erase_if(contents, [](const auto& entry) { return admin::is_store_place(entry.first.filename().native()); });
  return contents;
}

// A data folder with a backup in it, taken before the folder changed: the
// data from before and the backup's, byte for byte.
struct Folder {
  fs::path data;
  std::string backup_id;
  Contents before;
  Contents backup;
  fs::path fresh(const support::TempDir& round) const {
    const fs::path d = round / "data";
    fs::copy(data, d, fs::copy_options::recursive);
    return d;
  }
};

// The real server's folder.
const Folder& real() {
  static const Folder f = [] {
    const Served& s = served();
    return Folder{s.data, s.backup_id, contents_of(s.data), contents_of(s.data / "backups" / s.backup_id)};
  }();
  return f;
}

// A small folder of the same shape, for the rounds at every step: what the
// server makes at its start, the identity the same in both, files changed,
// gone and new, a folder new.
const Folder& small() {
  static const support::TempDir dir{"qv-rk-small"};
  static const Folder f = [] {
    const fs::path d = dir / "data";
    support::put_server_files(d);
    fs::create_directories(d / "store" / "deep");
    const auto put = [&](const fs::path& rel, const std::string& text) { std::ofstream(d / rel) << text; };
    put("members.txt", "members as backed up");
    put("store/chat.txt", "chat as backed up");
    put("store/deep/notes.txt", "deep");
    put("gone-since.txt", "removed after the backup");
    const auto made = backup_now(d, false);
    EXPECT_TRUE(made) << made.error();
    put("members.txt", "members as they are now, a longer text");
    put("store/chat.txt", "chat now");
    fs::remove(d / "gone-since.txt");
    put("only-since.txt", "written after the backup");
    fs::create_directories(d / "new-folder");
    put("new-folder/x.txt", "x");
    const std::string id = made ? made->id : std::string();
    return Folder{d, id, contents_of(d), contents_of(d / "backups" / id)};
  }();
  return f;
}

// Which whole state a folder holds, if any.
std::string state_of(const fs::path& folder, const Folder& f) {
  const Contents now = contents_of(folder);
  if (now == f.before) return "before";
  if (now == f.backup) return "backup";
  return fmt::format("mixed ({} entries)", now.size());
}

struct Step {
  std::string kind;
  fs::path path;
  fs::path to;
};

std::string describe(const Step& s) {
  return s.to.empty() ? fmt::format("{} {}", s.kind, s.path.string())
                      : fmt::format("{} {} -> {}", s.kind, s.path.string(), s.to.string());
}

enum class Act { go, fail, kill };

// Every file call of the host's backup, restore and finishing, traced; the
// one numbered `at` fails, or ends the process part way as a power cut
// would: a copy or a written file half written, a tree half removed.
class StepOps : public FileOps {
 public:
  static constexpr int killed = 77;
  StepOps() = default;
  StepOps(int at, Act act) : at_(at), act_(act) {}
  // Fails at each of `failing` and ends the process at `kill_at` (0: never).
  StepOps(std::set<int> failing, int kill_at) : at_(kill_at), act_(kill_at > 0 ? Act::kill : Act::go),
                                                failing_(std::move(failing)) {}

  std::vector<Step> trace;
  // Called before each call, with its number (from 1).
  std::function<void(const Step&, int)> before;
  // Called as the data folder's lock is about to be taken; no step.
  std::function<void(const fs::path&)> locking;
  // Called as a prune is about to lock a backup, before it decides on it; no step.
  std::function<void(const fs::path&)> retiring;
  std::string injected() const { return injected_at(at_); }
  static std::string injected_at(int n) { return fmt::format("injected failure at step {}", n); }

  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    if (auto failed = enter({"copy", from, to}, [&] {
          (void)FileOps::copy_file(from, to);
          std::error_code ec;
          const auto size = fs::file_size(to, ec);
          if (!ec) fs::resize_file(to, size / 2, ec);
        }))
      return std::unexpected(*failed);
    return FileOps::copy_file(from, to);
  }
  std::expected<bool, std::string> make_folder(const fs::path& path) override {
    if (auto failed = enter({"make_folder", path, {}})) return std::unexpected(*failed);
    return FileOps::make_folder(path);
  }
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (auto failed = enter({"rename_noreplace", from, to})) return std::unexpected(*failed);
    return FileOps::rename_noreplace(from, to);
  }
  std::expected<void, std::string> remove_tree(const fs::path& path) override {
    if (auto failed = enter({"remove_tree", path, {}}, [&] {
          bool odd = false;
          std::error_code ec;
          for (fs::recursive_directory_iterator it(path, ec); !ec && it != fs::recursive_directory_iterator();
               it.increment(ec))
            if (it->is_regular_file() && (odd = !odd)) fs::remove(it->path(), ec);
        }))
      return std::unexpected(*failed);
    return FileOps::remove_tree(path);
  }
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    if (auto failed = enter({"rename", from, to})) return std::unexpected(*failed);
    return FileOps::rename(from, to);
  }
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    if (auto failed = enter({"remove_file", path, {}})) return std::unexpected(*failed);
    return FileOps::remove_file(path);
  }
  std::expected<void, std::string> flush(const fs::path& path) override {
    if (auto failed = enter({"flush", path, {}})) return std::unexpected(*failed);
    return FileOps::flush(path);
  }
  std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) override {
    if (auto failed = enter({"write_file", path, {}}, [&] {
          std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
        }))
      return std::unexpected(*failed);
    return FileOps::write_file(path, text);
  }
  void before_locking(const fs::path& data_dir) override {
    if (locking) locking(data_dir);
  }
  void before_retiring(const fs::path& folder) override {
    if (retiring) retiring(folder);
  }

 private:
  // None: the call goes ahead; a text: it fails with it. A kill never returns.
  std::optional<std::string> enter(Step step, const std::function<void()>& part_way = {}) {
    trace.push_back(std::move(step));
    ++count_;
    if (before) before(trace.back(), count_);
    if (failing_.contains(count_)) return injected_at(count_);
    if (count_ != at_ || act_ == Act::go) return std::nullopt;
    if (act_ == Act::fail) return injected();
    if (part_way) part_way();
    ::_exit(killed);
  }

  int at_ = 0;
  Act act_ = Act::go;
  std::set<int> failing_;
  int count_ = 0;
};

// `body` in a process of its own; its exit code (-1: it did not exit).
int exit_code_of(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The index in `trace` of the first call of `kind` for which `match` holds,
// from `from` on; trace.size() when there is none.
std::size_t find_step(const std::vector<Step>& trace, std::string_view kind,
                      const std::function<bool(const Step&)>& match, std::size_t from = 0) {
  for (std::size_t i = from; i < trace.size(); ++i)
    if (trace[i].kind == kind && match(trace[i])) return i;
  return trace.size();
}

bool named_aside(const fs::path& p) { return p.filename().string().starts_with(restore_aside_prefix); }

// The index of the first copy from the backup into the folder.
std::size_t first_copy_in(const std::vector<Step>& trace, const Folder& f) {
  return find_step(trace, "copy", [&](const Step& st) {
    return st.path.native().find("/" + f.backup_id + "/") != std::string::npos;
  });
}
bool in_top_of(const fs::path& p, const fs::path& folder) { return p.parent_path() == folder; }

// The folders left in "backups" but the backups: safety copies and work
// folders.
std::set<std::string> left_in_backups(const fs::path& data) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(data / "backups")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(backup_prefix) && name != admin::backups_owner_file) out.insert(name);
  }
  return out;
}

// The checks that hold after any step of any of the three failed or was cut
// short, whatever it was: the folder is one whole state or marked; a mark
// names the backup and a safety copy that holds the data from before; no
// backup listed is anything but one whole state.
void expect_sound(const fs::path& d, const Folder& f) {
  const auto mark = admin::read_restore_mark(d);
  ASSERT_TRUE(mark) << mark.error();
  if (*mark) {
    EXPECT_EQ((*mark)->backup, f.backup_id);
    const fs::path aside = d / "backups" / (*mark)->safety_copy;
    ASSERT_TRUE(fs::is_directory(aside)) << "the mark names a safety copy that is not there: " << aside;
    EXPECT_EQ(contents_of(aside), f.before) << "the safety copy is not the data from before";
  } else {
    const std::string state = state_of(d, f);
    EXPECT_TRUE(state == "before" || state == "backup") << "an unmarked folder holds " << state;
  }
  for (const auto& id : in_backups(d, backup_prefix)) {
    const Contents listed = contents_of(d / "backups" / id);
    EXPECT_TRUE(listed == f.before || listed == f.backup) << id << " is no whole state";
  }
}

// A safety copy is only ever removed under a work folder's name.
void expect_no_safety_copy_removed_in_place(const std::vector<Step>& trace) {
  for (const Step& st : trace)
    EXPECT_FALSE(st.kind == "remove_tree" && named_aside(st.path)) << "removed in place: " << describe(st);
}

// After the next backup or restore: nothing partial is left in "backups";
// a safety copy may stay only where `may_stay` allows, and then whole.
void expect_nothing_partial_left(const fs::path& d, bool may_stay, const Folder& f) {
  std::size_t asides = 0;
  for (const auto& name : left_in_backups(d)) {
    if (name.starts_with(restore_aside_prefix)) {
      ++asides;
      EXPECT_EQ(contents_of(d / "backups" / name), f.before) << name << " is a partial safety copy";
    } else {
      ADD_FAILURE() << name << " was left in the backups folder";
    }
  }
  EXPECT_LE(asides, may_stay ? 1u : 0u) << "a safety copy was left";
}

// The start of a real server on the folder: it refuses a marked one and
// serves only a whole state, under the server's identity.
void expect_server_sound(const fs::path& d) {
  const auto mark = admin::read_restore_mark(d);
  ASSERT_TRUE(mark) << mark.error();
  const std::string state = state_of(d, real());
  Started server(d);
  if (*mark) {
    EXPECT_FALSE(server.serving) << "a marked folder was served";
    return;
  }
  ASSERT_TRUE(server.serving) << server.process->err();
  expect_served(server.port, d, state == "before", [&] { return told_by(server); });
}

// The whole run's calls, for the numbering of the rounds.
std::vector<Step> restore_trace(const Folder& f) {
  support::TempDir round("qv-rk-round");
  const fs::path d = f.fresh(round);
  StepOps ops;
  const auto done = restore_backup(d, f.backup_id, false, ops);
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(done && done->empty()) << (done ? *done : done.error());
  return ops.trace;
}

// What a restore must have made durable before which step.
TEST(HostRestoreSteps, EachStepIsOnDiskBeforeTheNextOneReliesOnIt) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  // The safety copy: copied, flushed, only then named.
  const std::size_t named = find_step(trace, "rename_noreplace", [](const Step& st) { return named_aside(st.to); });
  ASSERT_LT(named, trace.size());
  const fs::path work = trace[named].path;
  const std::size_t work_flushed = find_step(trace, "flush", [&](const Step& st) { return st.path == work; });
  const std::size_t last_aside_copy = [&] {
    std::size_t last = trace.size();
    for (std::size_t i = 0; i < named; ++i)
      if (trace[i].kind == "copy" && trace[i].to.native().starts_with(work.native())) last = i;
    return last;
  }();
  ASSERT_LT(last_aside_copy, trace.size());
  EXPECT_LT(last_aside_copy, work_flushed);
  EXPECT_LT(work_flushed, named) << "the safety copy was named before it was on disk";

  // The mark: written beside its name, renamed over it, the folder flushed,
  // and only then is anything in the folder removed.
  const std::size_t staged = find_step(trace, "write_file", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_staging;
  });
  const std::size_t placed = find_step(trace, "rename", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_staging && st.to.filename() == admin::restore_mark_file;
  });
  ASSERT_LT(placed, trace.size()) << "the mark was not put in place by a rename";
  const fs::path d = trace[placed].to.parent_path();
  const std::size_t mark_flushed = find_step(trace, "flush", [&](const Step& st) { return st.path == d; }, placed);
  const std::size_t first_removal = [&] {
    for (std::size_t i = 0; i < trace.size(); ++i)
      if ((trace[i].kind == "remove_file" || trace[i].kind == "remove_tree") && in_top_of(trace[i].path, d) &&
          trace[i].path.filename() != admin::restore_mark_file)
        return i;
    return trace.size();
  }();
  EXPECT_LT(named, staged);
  EXPECT_LT(staged, placed);
  EXPECT_LT(placed, mark_flushed);
  EXPECT_LT(mark_flushed, first_removal) << "the folder was cleared before its mark was on disk";

  // The backup copied in, on disk, and only then the mark removed.
  const std::size_t unmarked = find_step(trace, "remove_file", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_file;
  });
  ASSERT_LT(unmarked, trace.size());
  std::size_t last_copy_in = trace.size();
  for (std::size_t i = 0; i < unmarked; ++i)
    if (trace[i].kind == "copy" && trace[i].path.native().starts_with((d / "backups" / s.backup_id).native()))
      last_copy_in = i;
  ASSERT_LT(last_copy_in, trace.size());
  const std::size_t in_flushed = find_step(trace, "flush", [&](const Step& st) { return st.path == d; }, last_copy_in);
  EXPECT_LT(in_flushed, unmarked) << "the mark went before the restored folder was on disk";
  const std::size_t unmark_flushed = find_step(trace, "flush", [&](const Step& st) { return st.path == d; }, unmarked);
  // The safety copy goes by a work name, after the mark is gone for good.
  const std::size_t retired = find_step(trace, "rename_noreplace", [&](const Step& st) {
    return st.path.parent_path() == d / "backups" && named_aside(st.path);
  });
  ASSERT_LT(retired, trace.size());
  EXPECT_TRUE(trace[retired].to.filename().string().starts_with(admin::restore_work_stem)) << describe(trace[retired]);
  EXPECT_LT(unmark_flushed, retired);
  const std::size_t removed = find_step(trace, "remove_tree", [&](const Step& st) { return st.path == trace[retired].to; });
  EXPECT_EQ(removed, retired + 1);
  EXPECT_EQ(removed + 1, trace.size()) << "nothing after the safety copy's removal";
  EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [&](const Step& st) {
    return st.kind == "remove_tree" && named_aside(st.path);
  })) << "a safety copy was removed under its own name";
}

// A restore whose copy in fails puts the data back, on disk, before the mark
// goes.
TEST(HostRestoreSteps, ARollbackIsOnDiskBeforeTheMarkGoes) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto whole = restore_trace(s);
  // The first copy from the backup fails.
  const std::size_t copy_in = first_copy_in(whole, s);
  ASSERT_LT(copy_in, whole.size());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  StepOps ops(static_cast<int>(copy_in) + 1, Act::fail);
  const auto failed = restore_backup(d, s.backup_id, false, ops);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("your previous data was put back and checked"), std::string::npos) << failed.error();
  EXPECT_EQ(state_of(d, s), "before");
  const auto& trace = ops.trace;
  const std::size_t unmarked = find_step(trace, "remove_file", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_file;
  });
  ASSERT_LT(unmarked, trace.size());
  std::size_t last_copy_back = trace.size();
  for (std::size_t i = copy_in + 1; i < unmarked; ++i)
    if (trace[i].kind == "copy" && named_aside(trace[i].path.parent_path())) last_copy_back = i;
  // A copy back from the top of the safety copy, or below it.
  if (last_copy_back == trace.size())
    for (std::size_t i = copy_in + 1; i < unmarked; ++i)
      if (trace[i].kind == "copy" && trace[i].path.native().find(restore_aside_prefix) != std::string::npos)
        last_copy_back = i;
  ASSERT_LT(last_copy_back, trace.size());
  const std::size_t flushed =
      find_step(trace, "flush", [&](const Step& st) { return st.path == d; }, last_copy_back);
  EXPECT_LT(flushed, unmarked) << "the mark went before the rollback was on disk";
  // The safety copy a failed restore keeps stays.
  EXPECT_EQ(in_backups(d, restore_aside_prefix).size(), 1u);
}

// The steps of a run where a kill may leave a whole safety copy with no mark
// naming it: after the copy is named and before the mark is in place, and
// after the mark is gone and before the copy is renamed to go.
struct Windows {
  std::size_t named = 0, placed = 0, unmarked = 0, retired = 0;
  bool may_leave_a_copy(std::size_t i) const { return (i > named && i <= placed) || (i > unmarked && i <= retired); }
};

Windows windows_of(const std::vector<Step>& trace) {
  Windows w;
  w.named = find_step(trace, "rename_noreplace", [](const Step& st) { return named_aside(st.to); });
  w.placed = find_step(trace, "rename", [](const Step& st) { return st.to.filename() == admin::restore_mark_file; });
  if (w.named == trace.size()) w.named = w.placed = 0;  // the finishing names and marks nothing
  w.unmarked = find_step(trace, "remove_file", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_file;
  });
  w.retired = find_step(
      trace, "rename_noreplace", [](const Step& st) { return named_aside(st.path); }, w.unmarked);
  EXPECT_LT(w.retired, trace.size());
  return w;
}

// Whether a failure injected at step `i` of a run's `trace` must be said: all
// but the removal of a work folder (a killed copy's, or one of this run's
// that failed), which the next backup or restore sweeps. A safety copy's
// removal is said: it may be as large as the data folder.
bool must_be_said(const std::vector<Step>& trace, std::size_t i, const fs::path& d) {
  const Step& step = trace.at(i);
  if (step.kind != "remove_tree" || !step.path.native().starts_with((d / "backups").native())) return true;
  return std::any_of(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(i), [&](const Step& earlier) {
    return earlier.kind == "rename_noreplace" && earlier.to == step.path && named_aside(earlier.path);
  });
}

bool says_nothing_changed(const std::string& answer, const fs::path& d) {
  return answer.find(fmt::format("Nothing in {} was changed.", d.string())) != std::string::npos;
}

// The safety copy an answer says is kept, if any.
bool names_a_safety_copy(const std::string& answer, const fs::path& d) {
  return answer.find((d / "backups" / restore_aside_prefix).string()) != std::string::npos;
}

TEST(HostRestoreSteps, FailedAtEveryStepItSaysSoAndTheSameRestoreThenCompletes) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    SCOPED_TRACE(fmt::format("failed at step {} of {}: {}", at, trace.size(), describe(trace[i])));
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    StepOps ops(at, Act::fail);
    const auto r = restore_backup(d, s.backup_id, false, ops);
    const std::string answer = r ? *r : r.error();
    expect_sound(d, s);
    expect_no_safety_copy_removed_in_place(ops.trace);
    const auto mark = admin::read_restore_mark(d).value_or(std::nullopt);
    if (must_be_said(ops.trace, i, d)) EXPECT_NE(answer.find(ops.injected()), std::string::npos) << answer;
    if (r) {
      EXPECT_EQ(state_of(d, s), "backup");
      EXPECT_FALSE(mark);
    }
    if (says_nothing_changed(answer, d)) {
      EXPECT_FALSE(mark) << "it said nothing was changed and left a mark: " << answer;
      EXPECT_EQ(state_of(d, s), "before");
    }
    if (mark) EXPECT_NE(answer.find((d / "backups" / mark->safety_copy).string()), std::string::npos) << answer;

    const auto again = restore_backup(d, s.backup_id, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->find(".restore"), std::string::npos) << *again;
    EXPECT_EQ(state_of(d, s), "backup");
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    expect_nothing_partial_left(d, names_a_safety_copy(answer, d), s);
  }
}

TEST(HostRestoreSteps, KilledAtEveryStepTheFolderIsSoundAndTheNextStartOrRestoreCompletes) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  const Windows w = windows_of(trace);
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    SCOPED_TRACE(fmt::format("killed at step {} of {}: {}", at, trace.size(), describe(trace[i])));
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    ASSERT_EQ(exit_code_of([&] {
                StepOps ops(at, Act::kill);
                return restore_backup(d, s.backup_id, false, ops) ? 0 : 1;
              }),
              StepOps::killed);
    expect_sound(d, s);
    const bool marked = admin::read_restore_mark(d).value_or(std::nullopt).has_value();
    if (i % 2 == 0) {
      // The host's start, then a backup, which sweeps what is left.
      const std::string state = state_of(d, s);
      const auto finished = finish_unfinished_restore(d);
      ASSERT_TRUE(finished) << finished.error();
      EXPECT_EQ(finished->has_value(), marked);
      EXPECT_EQ(state_of(d, s), marked ? "backup" : state);
      const auto next = backup_now(d, false);
      ASSERT_TRUE(next) << next.error();
    } else {
      const auto again = restore_backup(d, s.backup_id, false);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(state_of(d, s), "backup");
    }
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    expect_sound(d, s);
    expect_nothing_partial_left(d, w.may_leave_a_copy(i), s);
  }
}

// A folder marked by a restore killed at its first copy in, for the
// finishing's rounds.
struct MarkedFolder {
  support::TempDir dir{"qv-rk-marked"};
  fs::path data;
  explicit MarkedFolder(const Folder& s) {
    data = s.fresh(dir);
    const auto trace = restore_trace(s);
    const std::size_t copy_in = first_copy_in(trace, s);
    EXPECT_EQ(exit_code_of([&] {
                StepOps ops(static_cast<int>(copy_in) + 1, Act::kill);
                return restore_backup(data, s.backup_id, false, ops) ? 0 : 1;
              }),
              StepOps::killed);
    EXPECT_TRUE(admin::read_restore_mark(data).value_or(std::nullopt).has_value());
  }
  fs::path copy(const support::TempDir& round) const {
    const fs::path d = round / "data";
    fs::copy(data, d, fs::copy_options::recursive);
    return d;
  }
};

TEST(HostRestoreSteps, TheFinishingFailedOrKilledAtEveryStepLeavesTheFolderSoundAndCompletesNextTime) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  std::vector<Step> trace;
  {
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    StepOps ops;
    const auto finished = finish_unfinished_restore(d, ops);
    ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
    EXPECT_EQ(state_of(d, s), "backup");
    trace = ops.trace;
  }
  const Windows w = windows_of(trace);
  for (const Act act : {Act::fail, Act::kill}) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      SCOPED_TRACE(fmt::format("{} at step {} of {}: {}", act == Act::fail ? "failed" : "killed", at, trace.size(),
                               describe(trace[i])));
      support::TempDir round("qv-rk-round");
      const fs::path d = marked.copy(round);
      std::string answer;
      bool may_stay = false;
      if (act == Act::fail) {
        const fs::path aside = d / "backups" / admin::read_restore_mark(d).value().value().safety_copy;
        StepOps ops(at, Act::fail);
        const auto finished = finish_unfinished_restore(d, ops);
        answer = finished ? finished->value_or("") : finished.error();
        expect_no_safety_copy_removed_in_place(ops.trace);
        if (must_be_said(ops.trace, i, d)) EXPECT_NE(answer.find(ops.injected()), std::string::npos) << answer;
        may_stay = names_a_safety_copy(answer, d) &&
                   answer.find("the safety copy " + aside.string() + " was removed") == std::string::npos;
      } else {
        ASSERT_EQ(exit_code_of([&] {
                    StepOps ops(at, Act::kill);
                    return finish_unfinished_restore(d, ops) ? 0 : 1;
                  }),
                  StepOps::killed);
        may_stay = w.may_leave_a_copy(i);
      }
      expect_sound(d, s);
        const bool rolled_back = answer.find("your previous data was put back") != std::string::npos;
      if (i % 2 == 0) {
        const auto again = finish_unfinished_restore(d);
        ASSERT_TRUE(again) << again.error();
        const auto next = backup_now(d, false);
        ASSERT_TRUE(next) << next.error();
      } else {
        const auto again = restore_backup(d, s.backup_id, false);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(state_of(d, s), "backup");
      }
      EXPECT_EQ(state_of(d, s), rolled_back && i % 2 == 0 ? "before" : "backup");
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
      expect_nothing_partial_left(d, may_stay, s);
    }
  }
}

TEST(HostRestoreSteps, TheOfflineBackupFailedOrKilledAtEveryStepListsNothingPartial) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  // A killed copy's work folder for the backup's sweep to take.
  const auto with_leftover = [&](const support::TempDir& round) {
    const fs::path d = s.fresh(round);
    const fs::path left = d / "backups" / (std::string(admin::restore_work_stem) + "AbCdEf");
    fs::create_directories(left / "store");
    for (const char* name : {"members.txt", "store/chat.txt", "identity.key"}) std::ofstream(left / name) << "part";
    return d;
  };
  std::vector<Step> trace;
  {
    support::TempDir round("qv-rk-round");
    const fs::path d = with_leftover(round);
    StepOps ops;
    const auto made = backup_now(d, false, ops);
    ASSERT_TRUE(made) << made.error();
    trace = ops.trace;
  }
  ASSERT_TRUE(std::any_of(trace.begin(), trace.end(), [](const Step& st) { return st.kind == "remove_tree"; }))
      << "the sweep is one of the steps";
  for (const Act act : {Act::fail, Act::kill}) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      SCOPED_TRACE(fmt::format("{} at step {} of {}: {}", act == Act::fail ? "failed" : "killed", at, trace.size(),
                               describe(trace[i])));
      support::TempDir round("qv-rk-round");
      const fs::path d = with_leftover(round);
      if (act == Act::fail) {
        StepOps ops(at, Act::fail);
        const auto made = backup_now(d, false, ops);
        if (must_be_said(ops.trace, i, d) ||
            ops.trace.at(i).path.filename().string().starts_with(admin::host_work_stem)) {
          ASSERT_FALSE(made) << "a failed step was reported as a backup made";
          EXPECT_NE(made.error().find(ops.injected()), std::string::npos) << made.error();
          EXPECT_EQ(in_backups(d, backup_prefix), std::set<std::string>{s.backup_id});
        }
      } else {
        ASSERT_EQ(exit_code_of([&] {
                    StepOps ops(at, Act::kill);
                    return backup_now(d, false, ops) ? 0 : 1;
                  }),
                  StepOps::killed);
        // Killed before its last step, it is not listed.
        EXPECT_EQ(in_backups(d, backup_prefix), std::set<std::string>{s.backup_id});
      }
      EXPECT_EQ(state_of(d, s), "before");
      expect_sound(d, s);
      const auto next = backup_now(d, false);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(contents_of(d / "backups" / next->id), s.before);
      expect_nothing_partial_left(d, false, s);
    }
  }
}

// A run held before its step numbered `at` until released, failing at each
// of `failing`.
class HeldAt {
 public:
  explicit HeldAt(int at, std::set<int> failing = {}) : ops(std::move(failing), 0) {
    ops.before = [this, at](const Step&, int n) {
      if (n == at) wait_here();
    };
  }
  StepOps ops;
  // Holds the calling thread here until released.
  void wait_here() { gate_.hold(); }
  bool held() { return gate_.held(std::chrono::seconds(120)); }
  void release() { gate_.release(); }

 private:
  test_gate::HeldGate gate_;
};

// What a folder holds, its backups' names and contents included.
struct Snapshot {
  Contents folder;
  std::map<std::string, Contents> backups;
  std::set<std::string> others;
  std::optional<std::string> mark;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const fs::path& d) {
  Snapshot out{contents_of(d), {}, left_in_backups(d), {}};
  for (const auto& id : in_backups(d, backup_prefix)) out.backups[id] = contents_of(d / "backups" / id);
  const fs::path mark = d / admin::restore_mark_file;
  std::error_code ec;
  const auto kind = fs::symlink_status(mark, ec).type();
  if (kind == fs::file_type::regular && fs::file_size(mark, ec) > admin::restore_mark_max_bytes)
    out.mark = "a file of " + std::to_string(fs::file_size(mark, ec)) + " bytes";  // too big to hold
  else if (kind == fs::file_type::regular)
    out.mark = slurp(mark);
  else if (kind == fs::file_type::symlink)
    out.mark = "a link to " + fs::read_symlink(mark, ec).string();
  else if (kind != fs::file_type::not_found)
    out.mark = "not a file";
  return out;
}

// The steps to hold a run at: the first, the first copy, one halfway, and
// those of each kind that only happen once or twice.
std::vector<int> points_of(const std::vector<Step>& trace) {
  std::set<int> at = {1, static_cast<int>(trace.size() / 2) + 1, static_cast<int>(trace.size())};
  for (const char* kind : {"copy", "flush", "write_file", "rename", "remove_file", "rename_noreplace"})
    if (const std::size_t i = find_step(trace, kind, [](const Step&) { return true; }); i < trace.size())
      at.insert(static_cast<int>(i) + 1);
  return {at.begin(), at.end()};
}

// A backup and a restore of one folder at once, the host's start and its
// finishing beside either: whichever comes second is refused in the host's
// words, with nothing changed, and the first ends whole.
TEST(HostRestoreSteps, ABackupAndARestoreOfOneFolderExcludeEachOtherAtEveryPoint) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  std::vector<Step> backup_steps;
  {
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    StepOps ops;
    ASSERT_TRUE(backup_now(d, false, ops));
    backup_steps = ops.trace;
  }
  const auto restore_steps = restore_trace(s);
  enum class First { backup, restore };
  for (const First first : {First::backup, First::restore}) {
    const auto& steps = first == First::backup ? backup_steps : restore_steps;
    for (const int at : points_of(steps)) {
      SCOPED_TRACE(fmt::format("the {} held at step {} of {}: {}", first == First::backup ? "backup" : "restore", at,
                               steps.size(), describe(steps[static_cast<std::size_t>(at) - 1])));
      support::TempDir round("qv-rk-round");
      const fs::path d = s.fresh(round);
      HeldAt gate(at);
      std::expected<std::string, std::string> ended = std::unexpected(std::string("not ended"));
      std::thread held([&] {
        if (first == First::backup) {
          const auto made = backup_now(d, false, gate.ops);
          ended = made ? std::expected<std::string, std::string>(made->id) : std::unexpected(made.error());
        } else {
          ended = restore_backup(d, s.backup_id, false, gate.ops);
        }
      });
      if (!gate.held()) {
        gate.release();
        held.join();
        FAIL() << "never held";
      }
      const Snapshot during = snapshot(d);
      const std::string busy = fmt::format(
          "{} is busy ({})", d.string(),
          first == First::backup ? "this host is backing it up" : "this host is restoring a backup into it");
      const auto backup = backup_now(d, false);
      const auto restore = restore_backup(d, s.backup_id, false);
      const auto finished = finish_unfinished_restore(d);
      const auto free = data_folder_busy(d);
      const Snapshot after_the_others = snapshot(d);
      gate.release();
      held.join();

      ASSERT_FALSE(backup) << "a backup ran beside the " << (first == First::backup ? "backup" : "restore");
      EXPECT_EQ(backup.error(), fmt::format("Backup not made: {}. Nothing was changed; back up again once that has "
                                            "ended.",
                                            busy));
      ASSERT_FALSE(restore);
      EXPECT_EQ(restore.error(), fmt::format("Restore not started: {}. Nothing in {} was changed; restore again once "
                                             "that has ended.",
                                             busy, d.string()));
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(), fmt::format("Server not started: {}. Start it again once that has ended.", busy));
      EXPECT_TRUE(free.has_value());
      EXPECT_EQ(after_the_others, during) << "a refused call changed the folder";

      ASSERT_TRUE(ended) << ended.error();
      EXPECT_EQ(state_of(d, s), first == First::backup ? "before" : "backup");
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
      EXPECT_EQ(left_in_backups(d), std::set<std::string>{});
      const auto ids = in_backups(d, backup_prefix);
      EXPECT_EQ(ids.size(), first == First::backup ? 2u : 1u);
      for (const auto& id : ids) {
        const Contents listed = contents_of(d / "backups" / id);
        EXPECT_TRUE(listed == s.before || listed == s.backup) << id << " mixes two states";
      }
      EXPECT_FALSE(data_folder_busy(d).has_value());
    }
  }
}

// The three calls that take the data folder's lock, and what each said: its
// error, or a backup's id, a restore's leftovers, a finishing's account
// (empty: there was nothing to finish).
enum class Call { backup, restore, finishing };
constexpr Call every_call[] = {Call::backup, Call::restore, Call::finishing};

std::string_view call_name(Call c) {
  switch (c) {
    case Call::backup:
      return "the backup";
    case Call::restore:
      return "the restore";
    case Call::finishing:
      return "the finishing";
  }
  return {};
}

struct Said {
  bool ok = false;
  std::string text;
};

Said call(Call c, const fs::path& d, const std::string& id, FileOps& ops) {
  switch (c) {
    case Call::backup: {
      const auto made = backup_now(d, false, ops);
      return made ? Said{true, made->id} : Said{false, made.error()};
    }
    case Call::restore: {
      const auto restored = restore_backup(d, id, false, ops);
      return restored ? Said{true, *restored} : Said{false, restored.error()};
    }
    case Call::finishing: {
      const auto finished = finish_unfinished_restore(d, ops);
      return finished ? Said{true, finished->value_or("")} : Said{false, finished.error()};
    }
  }
  return {};
}

// How each refuses a folder that `who` keeps busy, in the host's words.
std::string refused_as_busy(Call c, const fs::path& d, std::string_view who) {
  const std::string busy = fmt::format("{} is busy ({})", d.string(), who);
  switch (c) {
    case Call::backup:
      return fmt::format("Backup not made: {}. Nothing was changed; back up again once that has ended.", busy);
    case Call::restore:
      return fmt::format("Restore not started: {}. Nothing in {} was changed; restore again once that has ended.",
                         busy, d.string());
    case Call::finishing:
      return fmt::format("Server not started: {}. Start it again once that has ended.", busy);
  }
  return {};
}

// A finishing held at each of its steps, all of them in its copy in: a
// backup, a restore and a second finishing beside it are refused in the
// host's words with nothing changed, and it ends with the backup in, byte for
// byte, its safety copy gone as it says.
TEST(HostRestoreSteps, AFinishingHeldInItsCopyInKeepsEveryOtherCallOut) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  std::vector<Step> trace;
  {
    support::TempDir round("qv-rk-round");
    StepOps ops;
    const auto finished = finish_unfinished_restore(marked.copy(round), ops);
    ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
    trace = ops.trace;
  }
  ASSERT_LT(first_copy_in(trace, s), trace.size());
  for (int at = 1; at <= static_cast<int>(trace.size()); ++at) {
    SCOPED_TRACE(fmt::format("the finishing held at step {} of {}: {}", at, trace.size(),
                             describe(trace[static_cast<std::size_t>(at) - 1])));
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    const fs::path aside = d / "backups" / admin::read_restore_mark(d).value().value().safety_copy;
    HeldAt gate(at);
    std::expected<std::optional<std::string>, std::string> ended = std::unexpected(std::string("not ended"));
    std::thread held([&] { ended = finish_unfinished_restore(d, gate.ops); });
    if (!gate.held()) {
      gate.release();
      held.join();
      FAIL() << "never held";
    }
    const Snapshot during = snapshot(d);
    std::vector<std::pair<Call, Said>> beside;
    for (const Call c : every_call) beside.emplace_back(c, call(c, d, s.backup_id, real_file_ops()));
    const Snapshot after_the_others = snapshot(d);
    gate.release();
    held.join();

    for (const auto& [c, said] : beside) {
      EXPECT_FALSE(said.ok) << call_name(c) << " ran beside the finishing: " << said.text;
      EXPECT_EQ(said.text, refused_as_busy(c, d, "this host is finishing a restore into it")) << call_name(c);
    }
    EXPECT_EQ(after_the_others, during) << "a refused call changed the folder";
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->has_value()) << "nothing to finish";
    EXPECT_EQ(contents_of(d), s.backup);
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    EXPECT_NE((*ended)->find(aside.string() + " was removed"), std::string::npos) << **ended;
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(left_in_backups(d), std::set<std::string>{});
    EXPECT_EQ(in_backups(d, backup_prefix), std::set<std::string>{s.backup_id});
  }
}

// Checks each call's end on a folder a restore rolled back: the data from
// before, no mark, the safety copy `kept` as the restore said it was.
void expect_acted_on_the_rollback(Call c, const Said& said, const fs::path& d, const std::set<std::string>& kept,
                                  const Folder& s) {
  ASSERT_TRUE(said.ok) << said.text;
  switch (c) {
    case Call::backup:
      EXPECT_EQ(contents_of(d / "backups" / said.text), s.before);
      EXPECT_EQ(state_of(d, s), "before");
      break;
    case Call::restore:
      EXPECT_EQ(state_of(d, s), "backup");
      break;
    case Call::finishing:
      EXPECT_EQ(said.text, "") << "a restore that had ended was finished";
      EXPECT_EQ(state_of(d, s), "before") << "the backup was put over the data the rollback gave back";
      break;
  }
  EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
  EXPECT_EQ(in_backups(d, restore_aside_prefix), kept) << "the safety copy the rollback kept";
  for (const auto& name : kept)
    if (fs::is_directory(d / "backups" / name)) EXPECT_EQ(contents_of(d / "backups" / name), s.before);
}

// A restore held once its mark is on disk, its copy in then failing; beside
// it each of the three calls. Asked meanwhile, each is refused as busy and
// changes nothing. Held as it goes for the lock until the restore has rolled
// back and ended, each then acts on what the rollback left, not on the mark
// the restore had.
TEST(HostRestoreSteps, ACallBesideARestoreThatRollsBackActsOnWhatTheRollbackLeft) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  const std::size_t placed =
      find_step(trace, "rename", [](const Step& st) { return st.to.filename() == admin::restore_mark_file; });
  ASSERT_LT(placed + 2, trace.size());
  ASSERT_EQ(trace[placed + 1].kind, "flush");
  // Held before the step after the mark's flush; the first copy in fails.
  const int after_mark = static_cast<int>(placed) + 3;
  const int copy_in = static_cast<int>(first_copy_in(trace, s)) + 1;
  ASSERT_GE(copy_in, after_mark);
  for (const Call c : every_call) {
    SCOPED_TRACE(call_name(c));
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    HeldAt restoring(after_mark, {copy_in});
    std::expected<std::string, std::string> rolled = std::unexpected(std::string("not ended"));
    std::thread restore([&] { rolled = restore_backup(d, s.backup_id, false, restoring.ops); });
    if (!restoring.held()) {
      restoring.release();
      restore.join();
      FAIL() << "the restore was never held";
    }
    const Snapshot during = snapshot(d);
    const Said refused = call(c, d, s.backup_id, real_file_ops());
    const Snapshot after_refusal = snapshot(d);

    HeldAt at_lock(0);
    at_lock.ops.locking = [&](const fs::path&) { at_lock.wait_here(); };
    Said said;
    std::thread calling([&] { said = call(c, d, s.backup_id, at_lock.ops); });
    const bool went_for_the_lock = at_lock.held();
    restoring.release();
    restore.join();
    const auto kept = in_backups(d, restore_aside_prefix);
    at_lock.release();
    calling.join();

    EXPECT_TRUE(during.mark.has_value()) << "held before its mark was on disk";
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_EQ(refused.text, refused_as_busy(c, d, "this host is restoring a backup into it"));
    EXPECT_EQ(after_refusal, during) << "a refused call changed the folder";
    ASSERT_TRUE(went_for_the_lock);
    ASSERT_FALSE(rolled) << *rolled;
    ASSERT_NE(rolled.error().find("your previous data was put back and checked"), std::string::npos) << rolled.error();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(rolled.error().find((d / "backups" / *kept.begin()).string()), std::string::npos) << rolled.error();
    expect_acted_on_the_rollback(c, said, d, kept, s);
    const auto nothing = finish_unfinished_restore(d);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing->has_value()) << **nothing;
  }
}

// Each of the three calls on a folder a killed restore left marked, while a
// restore of it that rolls back runs to its end just before the call's k-th
// going for the lock: a reading of the mark taken before the lock, or under
// a hold let go since, would be of a restore that has ended. Each acts on
// the folder as the rollback left it; past its last going for the lock, on
// the marked folder.
TEST(HostRestoreSteps, EachCallActsOnTheMarkAsItIsUnderTheLock) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  // The restore that goes on from the mark fails at its first copy in.
  int copy_in = 0;
  {
    support::TempDir round("qv-rk-round");
    StepOps ops;
    ASSERT_TRUE(restore_backup(marked.copy(round), s.backup_id, false, ops));
    copy_in = static_cast<int>(first_copy_in(ops.trace, s)) + 1;
  }
  for (const Call c : every_call) {
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 10) << "it goes for the lock without end";
      SCOPED_TRACE(fmt::format("{}, a restore rolled back before its going for the lock number {}", call_name(c), k));
      support::TempDir round("qv-rk-round");
      const fs::path d = marked.copy(round);
      const std::string aside = admin::read_restore_mark(d).value().value().safety_copy;
      int goes = 0;
      std::optional<std::string> rolled;
      StepOps ops;
      ops.locking = [&](const fs::path&) {
        if (++goes != k) return;
        StepOps failing({copy_in}, 0);
        const auto r = restore_backup(d, s.backup_id, false, failing);
        rolled = r ? "restored: " + *r : r.error();
      };
      const Said said = call(c, d, s.backup_id, ops);
      if (rolled) {
        ASSERT_NE(rolled->find("your previous data was put back and checked"), std::string::npos) << *rolled;
        expect_acted_on_the_rollback(c, said, d, {aside}, s);
        continue;
      }
      EXPECT_GE(goes, 1) << "it never went for the lock";
      switch (c) {
        case Call::backup:
          EXPECT_FALSE(said.ok);
          EXPECT_NE(said.text.find("has not finished"), std::string::npos) << said.text;
          break;
        case Call::restore:
          EXPECT_TRUE(said.ok) << said.text;
          EXPECT_EQ(state_of(d, s), "backup");
          break;
        case Call::finishing:
          EXPECT_TRUE(said.ok && !said.text.empty()) << said.text;
          EXPECT_EQ(state_of(d, s), "backup");
          break;
      }
      break;
    }
  }
}

// The host's Start while its own backup of the folder runs: refused in its
// words before any server is started, never "exited immediately".
TEST(HostRestoreSteps, TheHostsStartBesideABackupSaysTheFolderIsBusy) {
  const Folder& s = real();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  HeldAt gate(3);
  std::expected<BackupInfo, std::string> made = std::unexpected(std::string("not ended"));
  std::thread held([&] { made = backup_now(d, false, gate.ops); });
  ASSERT_TRUE(gate.held());
  auto config = HostConfig::fresh("Test", d.string());
  config.registration = RegistrationOpen{};
  config.port = support::free_port();
  config.admin_port = support::free_port();
  ServerProcess host;
  const auto started = host.start(config, QV_SERVER_BIN);
  gate.release();
  held.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("Server not started: {} is busy (this host is backing it up). Start it again "
                                         "once that has ended.",
                                         d.string()));
  for (const auto& e : host.events().snapshot()) EXPECT_EQ(e.message.find("exited immediately"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(host.status()));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(without_logs(contents_of(d / "backups" / made->id)), without_logs(s.before));

  // Once the backup has ended, the same start serves.
  host.set_health_tries(200);
  const auto again = host.start(config, QV_SERVER_BIN);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->back(), health_passed_line) << told_by(host);
  expect_served(config.port, d, true, [&] { return told_by(host); });
  ASSERT_TRUE(host.stop());
}

// On the real server's folder, a kill at the first step of each kind the
// restore takes: the server refuses the folder or serves one whole state
// under its identity, and the next start or restore completes it.
TEST(HostRestoreSteps, KilledInEachKindOfStepTheRealServerNeverServesAPartialFolder) {
  const Folder& s = real();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  const Windows w = windows_of(trace);
  std::set<std::size_t> points = {w.named + 1, w.placed, w.unmarked + 1, w.retired};
  // The first of each kind, and the first of each phase's copies: setting
  // aside, copying in.
  for (const char* kind : {"make_folder", "copy", "flush", "write_file", "rename", "remove_file", "remove_tree"})
    points.insert(find_step(trace, kind, [](const Step&) { return true; }));
  points.insert(first_copy_in(trace, s));
  points.erase(trace.size());
  for (const std::size_t i : points) {
    const int at = static_cast<int>(i) + 1;
    SCOPED_TRACE(fmt::format("killed at step {} of {}: {}", at, trace.size(), describe(trace[i])));
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    ASSERT_EQ(exit_code_of([&] {
                StepOps ops(at, Act::kill);
                return restore_backup(d, s.backup_id, false, ops) ? 0 : 1;
              }),
              StepOps::killed);
    expect_sound(d, s);
    expect_server_sound(d);
    const auto again = restore_backup(d, s.backup_id, false);
    ASSERT_TRUE(again) << again.error();
    expect_nothing_partial_left(d, w.may_leave_a_copy(i), s);
    expect_serves(d, false);
  }
}

// A restore whose copy in fails, its rollback then failed or killed at each
// of its steps: the folder is sound, a failure is said, a mark stays until
// the data from before is back and on disk, and the next restore completes.
TEST(HostRestoreSteps, TheRollbackFailedOrKilledAtEveryStepKeepsItsMarkUntilTheDataIsBack) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto whole = restore_trace(s);
  const int copy_in = static_cast<int>(first_copy_in(whole, s)) + 1;
  std::vector<Step> trace;
  {
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    StepOps ops({copy_in}, 0);
    const auto failed = restore_backup(d, s.backup_id, false, ops);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().find("your previous data was put back and checked"), std::string::npos) << failed.error();
    trace = ops.trace;
  }
  for (const Act act : {Act::fail, Act::kill}) {
    for (std::size_t i = static_cast<std::size_t>(copy_in); i < trace.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      SCOPED_TRACE(fmt::format("rollback {} at step {} of {}: {}", act == Act::fail ? "failed" : "killed", at,
                               trace.size(), describe(trace[i])));
      support::TempDir round("qv-rk-round");
      const fs::path d = s.fresh(round);
      std::string answer;
      if (act == Act::fail) {
        StepOps ops({copy_in, at}, 0);
        const auto failed = restore_backup(d, s.backup_id, false, ops);
        ASSERT_FALSE(failed);
        answer = failed.error();
        expect_no_safety_copy_removed_in_place(ops.trace);
        const bool back = answer.find("your previous data was put back and checked") != std::string::npos;
        const bool after_unmark = ops.trace.at(i).kind == "flush" && ops.trace.at(i - 1).kind == "remove_file" &&
                                  ops.trace.at(i - 1).path.filename() == admin::restore_mark_file;
        if (after_unmark) {
          // The data back and on disk, the mark gone but not known to be
          // gone on disk: put back, and the mark said to be able to return.
          EXPECT_TRUE(back) << answer;
          EXPECT_NE(answer.find("the mark may come back"), std::string::npos) << answer;
        } else if (ops.trace.at(i).kind == "flush" || ops.trace.at(i).kind == "remove_file") {
          // The data back but not known to be on disk, or still marked: not
          // put back as far as anyone can tell.
          EXPECT_FALSE(back) << answer;
          EXPECT_NE(answer.find(StepOps::injected_at(at)), std::string::npos) << answer;
        }
        const auto mark = admin::read_restore_mark(d).value_or(std::nullopt);
        if (back) {
          EXPECT_FALSE(mark);
          EXPECT_EQ(state_of(d, s), "before");
        } else {
          // Marked still, or the mark gone but not known to be gone for
          // good: either way the safety copy is kept and named.
          EXPECT_TRUE(mark || state_of(d, s) == "before") << answer;
          EXPECT_TRUE(names_a_safety_copy(answer, d)) << answer;
        }
      } else {
        ASSERT_EQ(exit_code_of([&] {
                    StepOps ops({copy_in}, at);
                    return restore_backup(d, s.backup_id, false, ops) ? 0 : 1;
                  }),
                  StepOps::killed);
      }
      expect_sound(d, s);
      const auto again = restore_backup(d, s.backup_id, false);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(state_of(d, s), "backup");
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
      // The safety copy a rollback that completed keeps stays; no other.
      // The safety copy a rollback keeps stays: after it, no other.
      expect_nothing_partial_left(d, act == Act::kill || names_a_safety_copy(answer, d), s);
    }
  }
}

// A safety copy that does not match the folder is never named one: the
// restore is not started, and nothing is left.
TEST(HostRestoreSteps, ASafetyCopyThatDoesNotMatchIsNeverNamed) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  class ShortCopies : public StepOps {
    std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
      auto copied = StepOps::copy_file(from, to);
      if (copied && from.filename() == "members.txt") fs::resize_file(to, 3);
      return copied;
    }
  } ops;
  const auto r = restore_backup(d, s.backup_id, false, ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Restore not started: could not set your current data aside (")) << r.error();
  EXPECT_NE(r.error().find("members.txt differs"), std::string::npos) << r.error();
  EXPECT_TRUE(says_nothing_changed(r.error(), d)) << r.error();
  EXPECT_TRUE(std::none_of(ops.trace.begin(), ops.trace.end(), [](const Step& st) {
    return st.kind == "rename_noreplace" && named_aside(st.to);
  })) << "a copy that does not match was named a safety copy";
  EXPECT_EQ(state_of(d, s), "before");
  EXPECT_EQ(left_in_backups(d), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
}

// A mark that is not whole or names what it may not: every one of the host's
// three refuses the folder and removes nothing, and so does the server.
TEST(HostRestoreSteps, AMarkThatNamesWhatItMayNotIsRefusedAndNothingIsRemoved) {
  const Folder& s = real();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path template_dir = s.fresh(round);
  // A whole safety copy beside the backup, as a killed restore leaves it.
  const std::string aside = std::string(restore_aside_prefix) + "1";
  fs::copy(template_dir / "backups" / s.backup_id, template_dir / "backups" / aside, fs::copy_options::recursive);
  const std::string other = std::string(backup_prefix) + "2";
  fs::copy(template_dir / "backups" / s.backup_id, template_dir / "backups" / other, fs::copy_options::recursive);
  const auto counted = walk_tree(template_dir / "backups" / s.backup_id).value();
  std::uint64_t files = 0, bytes = 0;
  for (const auto& [path, size] : counted)
    if (size) ++files, bytes += *size;
  const auto mark = [&](const std::string& backup, const std::string& copy) {
    return admin::restore_mark_text({backup, copy, files, bytes});
  };
  const struct {
    const char* label;
    std::string text;  // empty: a folder in the mark's place
  } cases[] = {
      {"a listed backup as its safety copy", mark(s.backup_id, other)},
      {"the backups folder itself", mark(s.backup_id, ".")},
      {"the data folder", mark(s.backup_id, "..")},
      {"a path with a slash", mark(s.backup_id, "../" + aside)},
      {"an absolute path", mark(s.backup_id, (template_dir / "backups" / aside).string())},
      {"a backup of the wrong kind", mark(aside, aside)},
      {"the data folder as its backup", mark("..", aside)},
      {"cut short", mark(s.backup_id, aside).substr(0, 20)},
      {"a folder in its place", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir case_dir("qv-rk-round");
    const fs::path d = case_dir / "data";
    fs::copy(template_dir, d, fs::copy_options::recursive);
    const fs::path mark_path = d / admin::restore_mark_file;
    if (c.text.empty())
      fs::create_directory(mark_path);
    else
      std::ofstream(mark_path, std::ios::binary) << c.text;
    const auto before = snapshot(d);
    const auto finished = finish_unfinished_restore(d);
    ASSERT_FALSE(finished) << "a mark that cannot be read was finished";
    EXPECT_NE(finished.error().find("its mark cannot be read"), std::string::npos) << finished.error();
    const auto restored = restore_backup(d, s.backup_id, false);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find("cannot be read"), std::string::npos) << restored.error();
    const auto made = backup_now(d, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(snapshot(d), before) << "something was changed or removed";
    EXPECT_TRUE(fs::is_directory(d / "backups" / other));
    EXPECT_TRUE(fs::is_directory(d / "backups" / aside));
    Started server(d);
    EXPECT_FALSE(server.serving) << "the server served a folder whose mark cannot be read";
    EXPECT_EQ(snapshot(d), before);
  }
}

// Over a mark that cannot be read, each of the host's restore, finishing and
// backup, the command line's backup, restore and import and the server's
// start says so and
// where the data from before is by what the backups folder holds: each
// safety copy there by its path, or that there is none (a file or a link by
// that name is none). Nothing is changed.
TEST(HostRestoreSteps, OverAMarkThatCannotBeReadEachNamesTheSafetyCopiesThatAreThere) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const struct {
    const char* label;
    std::vector<std::string> folders;  // made in "backups"
    std::vector<std::string> others;   // a file, then a link to the backup
    std::string words;                 // {b}: the backups folder
  } cases[] = {
      {"no safety copy", {}, {}, "There is no \".restore-aside-\" folder in {b}, so no copy of the data from before "
                                 "the restore is kept there."},
      {"one", {".restore-aside-1"}, {}, "The data from before the restore is in {b}/.restore-aside-1."},
      {"two",
       {".restore-aside-1", ".restore-aside-2"},
       {},
       "The data from before the restore is in one of {b}/.restore-aside-1 and {b}/.restore-aside-2."},
      {"three",
       {".restore-aside-1", ".restore-aside-2", ".restore-aside-3"},
       {},
       "The data from before the restore is in one of {b}/.restore-aside-1, {b}/.restore-aside-2 and "
       "{b}/.restore-aside-3."},
      {"a file and a link by that name", {}, {".restore-aside-3", ".restore-aside-4"},
       "There is no \".restore-aside-\" folder in {b}, so no copy of the data from before the restore is kept "
       "there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir round("qv-rk-round");
    const fs::path d = s.fresh(round);
    const fs::path b = d / "backups";
    for (const auto& name : c.folders)
      fs::copy(b / s.backup_id, b / name, fs::copy_options::recursive);
    if (!c.others.empty()) {
      std::ofstream(b / c.others[0]) << "not a folder";
      fs::create_directory_symlink(b / s.backup_id, b / c.others[1]);
    }
    std::ofstream(d / admin::restore_mark_file) << "half a mark";
    const std::string why = admin::read_restore_mark(d).error();
    std::string words = c.words;
    for (auto at = words.find("{b}"); at != std::string::npos; at = words.find("{b}", at))
      words.replace(at, 3, b.string());
    const std::string unreadable =
        fmt::format("a restore into {} did not finish and its mark cannot be read ({})", d.string(), why);
    const auto before = snapshot(d);

    const auto finished = finish_unfinished_restore(d);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), fmt::format("A {}. {}", unreadable.substr(2), words));
    const auto made = backup_now(d, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), fmt::format("Backup not made: {}, so the folder may be partly restored. {}", unreadable,
                                        words));
    const auto restored = restore_backup(d, s.backup_id, false);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), fmt::format("Restore not started: {}, so the folder may be partly restored. {}",
                                            unreadable, words));
    std::ofstream(round / "ws.json") << R"({"channels":[],"messages":[],"reads":[],"version":1})";
    for (const std::string command : {"backup", "restore", "import"}) {
      std::vector<std::string> args{command};
      if (command == "restore") args.push_back((b / s.backup_id).string());
      if (command == "import") args.push_back((round / "ws.json").string());
      const auto r = support::run_server_command(d, args);
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_EQ(r.err, fmt::format("{} refused: {}, so the folder may be partly restored. {}\n", command,
                                   unreadable, words));
    }
    {
      Started server(d);
      EXPECT_FALSE(server.serving);
      EXPECT_EQ(server.process->err(),
                fmt::format("quorvane-server: FATAL: {} \xE2\x80\x94 refusing to start. {}\n", unreadable, words));
    }
    EXPECT_EQ(snapshot(d), before) << "something was changed";
  }
}

// The finishing goes ahead only from a backup as it was, by its files and
// their bytes, and only with the safety copy there.
TEST(HostRestoreSteps, TheFinishingPutsTheDataBackFromABackupNoLongerAsItWasAndRefusesWithoutItsSafetyCopy) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  {
    // As many files, one of them longer.
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    std::ofstream(d / "backups" / s.backup_id / "members.txt", std::ios::app) << " and more";
    const auto finished = finish_unfinished_restore(d);
    ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
    EXPECT_NE((*finished)->find("its backup is no longer whole"), std::string::npos) << **finished;
    EXPECT_EQ(state_of(d, s), "before");
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
  }
  {
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    const auto mark = admin::read_restore_mark(d).value().value();
    fs::remove_all(d / "backups" / mark.safety_copy);
    const auto before = snapshot(d);
    const auto finished = finish_unfinished_restore(d);
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().find("is missing"), std::string::npos) << finished.error();
    const auto restored = restore_backup(d, s.backup_id, false);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find("is missing"), std::string::npos) << restored.error();
    EXPECT_EQ(snapshot(d), before) << "a partly restored folder was changed without its safety copy";
  }
}

// A backup whose list, or whose key where it has no list, is past the size
// any backup writes is read as far as its size, and is no whole backup: the
// finishing puts the data from before back, as for any backup no longer
// whole, and a restore of it says it is not one. Never a read the system
// refused, which would keep the folder partly restored. The mark counts the
// backup as it is, so that only the file's verdict decides.
TEST(HostRestoreSteps, TheFinishingPutsTheDataBackFromABackupWhoseListOrKeyIsPastItsBound) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  const struct {
    const char* label;
    std::string_view file;
    std::uintmax_t size;
    bool without_list;
  } rows[] = {
      {"a list past its bound", admin::backup_manifest_file, (64ull << 20) + 1, false},
      {"a key past its bound, in a backup without a list", admin::server_files[0], (1ull << 20) + 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    const fs::path backup = d / "backups" / s.backup_id;
    auto mark = admin::read_restore_mark(d).value().value();
    if (r.without_list) {
      mark.bytes -= fs::file_size(backup / admin::backup_manifest_file);
      --mark.files;
      ASSERT_TRUE(fs::remove(backup / admin::backup_manifest_file));
    }
    // Sparse: its size alone is past the bound.
    mark.bytes += r.size - fs::file_size(backup / r.file);
    fs::resize_file(backup / r.file, r.size);
    std::ofstream(d / admin::restore_mark_file, std::ios::trunc) << admin::restore_mark_text(mark);
    const auto finished = finish_unfinished_restore(d);
    ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
    EXPECT_NE((*finished)->find("its backup is no longer whole"), std::string::npos) << **finished;
    EXPECT_EQ(state_of(d, s), "before");
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    const auto restored = restore_backup(d, s.backup_id, false);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find(fmt::format("{} is not a whole backup", backup.string())), std::string::npos)
        << restored.error();
    EXPECT_EQ(state_of(d, s), "before");
  }
}

// Pruning leaves alone the backup a restore under way copies from and the
// one a mark names, and a prune cut short leaves no partial backup listed.
TEST(HostRestoreSteps, PruningLeavesTheBackupInUseAndNoPartialOne) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  // Three newer backups beside the fixture's: keeping one, the fixture's
  // backup is the oldest and would go.
  const auto with_newer = [&](const support::TempDir& round) {
    const fs::path d = s.fresh(round);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(backup_now(d, false));
    return d;
  };
  {
    SCOPED_TRACE("a restore of it under way");
    support::TempDir round("qv-rk-round");
    const fs::path d = with_newer(round);
    const auto trace = restore_trace(s);
    // Held while it sets the data aside: no mark names the backup yet.
    HeldAt gate(static_cast<int>(find_step(trace, "copy", [](const Step&) { return true; })) + 1);
    std::expected<std::string, std::string> restored = std::unexpected(std::string("not ended"));
    std::thread held([&] { restored = restore_backup(d, s.backup_id, false, gate.ops); });
    const bool seen = gate.held();
    const auto pruned = seen ? prune_backups(d, 1) : std::vector<std::string>{};
    gate.release();
    held.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(pruned.size(), 2u);
    EXPECT_EQ(std::count(pruned.begin(), pruned.end(), s.backup_id), 0);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(state_of(d, s), "backup");
  }
  {
    SCOPED_TRACE("named by the mark of a restore cut short");
    const MarkedFolder marked(s);
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    for (int i = 0; i < 3; ++i)
      fs::copy(d / "backups" / s.backup_id, d / "backups" / fmt::format("{}{}", backup_prefix, 9'000'000'000'000 + i),
               fs::copy_options::recursive);
    const auto pruned = prune_backups(d, 1);
    EXPECT_EQ(std::count(pruned.begin(), pruned.end(), s.backup_id), 0);
    const auto finished = finish_unfinished_restore(d);
    ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
    EXPECT_EQ(state_of(d, s), "backup");
  }
  {
    SCOPED_TRACE("killed while it removes an old backup");
    support::TempDir round("qv-rk-round");
    const fs::path d = with_newer(round);
    StepOps probe;
    {
      support::TempDir scratch("qv-rk-round");
      (void)prune_backups(with_newer(scratch), 1, probe);
    }
    const std::size_t removal = find_step(probe.trace, "remove_tree", [](const Step&) { return true; });
    ASSERT_LT(removal, probe.trace.size());
    const auto listed_before = in_backups(d, backup_prefix);
    ASSERT_EQ(exit_code_of([&] {
                StepOps ops(static_cast<int>(removal) + 1, Act::kill);
                (void)prune_backups(d, 1, ops);
                return 0;
              }),
              StepOps::killed);
    // Every backup still listed is whole.
    for (const auto& id : in_backups(d, backup_prefix)) {
      const Contents listed = contents_of(d / "backups" / id);
      EXPECT_TRUE(listed == s.before || listed == s.backup) << id << " was left partly removed";
    }
    EXPECT_EQ(in_backups(d, backup_prefix).size(), listed_before.size() - 1);
    ASSERT_TRUE(backup_now(d, false));
    expect_nothing_partial_left(d, false, s);
  }
}

// A prune of `d` keeping one, in a process of its own, held before its file
// call numbered `at` until go_on(): it knows nothing of what this process
// reads or holds.
class HeldPrune {
 public:
  HeldPrune(const fs::path& d, int at)
      : HeldPrune(d, [at](StepOps& ops, const std::function<void()>& hold) {
          ops.before = [at, hold](const Step&, int n) {
            if (n == at) hold();
          };
        }) {}
  // Held as it is about to lock the backup `id`, before it decides on it.
  HeldPrune(const fs::path& d, const std::string& id)
      : HeldPrune(d, [id](StepOps& ops, const std::function<void()>& hold) {
          ops.retiring = [id, hold](const fs::path& folder) {
            if (folder.filename() == id) hold();
          };
        }) {}
  ~HeldPrune() { (void)go_on(); }
  HeldPrune(const HeldPrune&) = delete;
  HeldPrune& operator=(const HeldPrune&) = delete;

 private:
  HeldPrune(const fs::path& d, const std::function<void(StepOps&, const std::function<void()>& hold)>& place) {
    if (::pipe(held_) != 0 || ::pipe(go_) != 0) return;
    child_ = ::fork();
    if (child_ != 0) {
      ::close(held_[1]);
      ::close(go_[0]);
      return;
    }
    ::close(held_[0]);
    ::close(go_[1]);
    StepOps ops;
    place(ops, [&] {
      (void)!::write(held_[1], "h", 1);
      if (!byte_from(go_[0])) ::_exit(3);
    });
    (void)prune_backups(d, 1, ops);
    ::_exit(0);
  }

 public:
  // Whether it got there (within a minute).
  bool held() { return child_ > 0 && byte_from(held_[0]); }
  // Lets it go on to its end; its exit code (-1: it did not exit).
  int go_on() {
    if (child_ <= 0) return -1;
    (void)!::write(go_[1], "g", 1);
    ::close(go_[1]);
    ::close(held_[0]);
    int status = 0;
    const pid_t waited = ::waitpid(child_, &status, 0);
    child_ = 0;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // One byte through a pipe, waited for at most a minute.
  static bool byte_from(int fd) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
  }

  int held_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t child_ = -1;
};

// The restore's file calls, with the mark's removal failing as a disk
// failing would.
class MarkWillNotGo : public FileOps {
 public:
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    if (path.filename() == admin::restore_mark_file) return std::unexpected(std::string(std::strerror(EIO)));
    return FileOps::remove_file(path);
  }
};

// The fixture's folder with three newer backups: keeping one, a prune takes
// two and then the fixture's, the oldest.
fs::path with_three_newer(const Folder& s, const support::TempDir& round) {
  const fs::path d = s.fresh(round);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(backup_now(d, false));
  return d;
}

// Anything in the mark's place that is no file is a mark that cannot be
// read, named as what it is: a named pipe holds no call at its open (with
// the folder's lock held), and a link to nothing is no missing mark. So is
// a mark far bigger than any, which is not read: each call runs with far
// less memory than a whole read of it takes. Each of the host's restore,
// finishing and backup, a prune, the command line's backup, restore and
// import and the server's start ends refusing so, and nothing is changed or
// removed.
TEST(HostRestoreSteps, AMarkThatIsNoFileIsRefusedByEveryCallAsWhatItIs) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  constexpr std::uint64_t huge = 4ull << 30;
  constexpr std::uint64_t budget = 512ull << 20;
  const struct {
    const char* label;
    std::optional<support::NoFile> kind;  // none: a link to nothing, or the huge mark
    const char* is;                       // after the mark's path; {d} the data folder
    bool sparse = false;                  // a mark of `huge` bytes, all holes
  } cases[] = {
      {"a named pipe", support::NoFile::named_pipe, " is a named pipe, not a file"},
      {"a folder", support::NoFile::folder, " is a folder, not a file"},
      {"a link to nothing", std::nullopt, " is a link to {d}/gone: No such file or directory"},
      {"a mark of 4 GiB", std::nullopt,
       " is 4294967296 bytes, far more than a mark ever holds (at most 65536), so it is not read", true},
  };
  const auto within_budget = [&](const std::function<std::string()>& call) {
    return support::with_memory_budget(budget, call);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir round("qv-rk-round");
    const fs::path d = with_three_newer(s, round);
    const fs::path mark = d / admin::restore_mark_file;
    if (c.kind) {
      ASSERT_FALSE(support::make_no_file(*c.kind, mark));
    } else if (c.sparse) {
      std::ofstream{mark};
      fs::resize_file(mark, huge);
    } else {
      fs::create_symlink(d / "gone", mark);
    }
    std::string why = mark.string() + c.is;
    if (const auto at = why.find("{d}"); at != std::string::npos) why.replace(at, 3, d.string());
    const std::string unreadable =
        fmt::format("a restore into {} did not finish and its mark cannot be read ({})", d.string(), why);
    const std::string copies = admin::safety_copies_there(d);
    const auto before = snapshot(d);

    EXPECT_EQ(within_budget([&] {
                const auto restored = restore_backup(d, s.backup_id, false);
                return restored ? std::string("restored") : restored.error();
              }),
              fmt::format("Restore not started: {}, so the folder may be partly restored. {}", unreadable, copies));
    EXPECT_EQ(within_budget([&] {
                const auto finished = finish_unfinished_restore(d);
                return finished ? std::string("finished") : finished.error();
              }),
              fmt::format("A {}. {}", unreadable.substr(2), copies));
    EXPECT_EQ(within_budget([&] {
                const auto made = backup_now(d, false);
                return made ? std::string("made") : made.error();
              }),
              fmt::format("Backup not made: {}, so the folder may be partly restored. {}", unreadable, copies));
    // It may name any backup: the prune takes none.
    EXPECT_EQ(within_budget([&] { return fmt::format("took {}", prune_backups(d, 1).size()); }), "took 0");
    std::ofstream(round / "ws.json") << R"({"channels":[],"messages":[],"reads":[],"version":1})";
    for (const std::string command : {"backup", "restore", "import"}) {
      std::vector<std::string> args{command};
      if (command == "restore") args.push_back((d / "backups" / s.backup_id).string());
      if (command == "import") args.push_back((round / "ws.json").string());
      const auto r = support::run_server_command(d, args, {}, budget);
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_EQ(r.err, fmt::format("{} refused: {}, so the folder may be partly restored. {}\n", command, unreadable,
                                   copies));
    }
    {
      Started server(d, budget);
      EXPECT_FALSE(server.serving);
      EXPECT_EQ(server.process->err(),
                fmt::format("quorvane-server: FATAL: {} \xE2\x80\x94 refusing to start. {}\n", unreadable, copies));
    }
    EXPECT_EQ(snapshot(d), before) << "something was changed";
  }
}

// A prune held once it has taken its first backup, while a mark appears
// that cannot be read: it may name any backup, and the prune takes no other.
TEST(HostRestoreSteps, APruneKeepsWhatAMarkThatCannotBeReadMayName) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = with_three_newer(s, round);
  const auto listed = in_backups(d, backup_prefix);
  HeldPrune prune(d, 2);  // its first backup renamed away, about to be removed
  ASSERT_TRUE(prune.held());
  std::ofstream(d / admin::restore_mark_file) << "no mark of any restore";
  ASSERT_FALSE(admin::read_restore_mark(d));
  EXPECT_EQ(prune.go_on(), 0);
  EXPECT_EQ(in_backups(d, backup_prefix).size(), listed.size() - 1) << "it took a backup the mark may name";
  EXPECT_TRUE(fs::is_directory(d / "backups" / s.backup_id));
}

// A prune held at each of its steps before it comes to the backup, and as
// it is about to lock the backup (it decides only once it holds it), while a
// restore of that backup runs and ends leaving its mark (the mark's removal
// failing, or the restore killed): going on, the prune leaves the backup the
// mark names, and the finishing then completes the restore from it.
TEST(HostRestoreSteps, APruneHeldAcrossARestoreThatLeftItsMarkLeavesItsBackup) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto with_newer = [&](const support::TempDir& round) { return with_three_newer(s, round); };
  std::size_t before_the_backup = 0;
  {
    support::TempDir round("qv-rk-round");
    StepOps probe;
    EXPECT_EQ(prune_backups(with_newer(round), 1, probe).size(), 3u);
    before_the_backup = find_step(probe.trace, "rename_noreplace", [&](const Step& st) {
      return st.path.filename() == s.backup_id;
    });
    ASSERT_LT(before_the_backup, probe.trace.size());
    ASSERT_GE(before_the_backup, 2u) << "the prune did not take the newer ones first";
  }
  const auto is_mark = [](const fs::path& p) { return p.filename() == admin::restore_mark_file; };
  // Each restore of the backup that ends leaving its mark; false when it did
  // not end so.
  struct Ending {
    const char* label;
    std::function<bool(const fs::path& d)> run;
  };
  const auto killed_at = [&](const fs::path& d, const std::function<bool(const Step&)>& at) {
    return exit_code_of([&] {
             StepOps ops;
             ops.before = [&](const Step& st, int) {
               if (at(st)) ::_exit(StepOps::killed);
             };
             return restore_backup(d, s.backup_id, false, ops) ? 0 : 1;
           }) == StepOps::killed;
  };
  const Ending endings[] = {
      {"its mark's removal failing",
       [&](const fs::path& d) {
         MarkWillNotGo ops;
         const auto restored = restore_backup(d, s.backup_id, false, ops);
         EXPECT_FALSE(restored);
         return !restored &&
                restored.error().find("is not finished: the backup was put back and checked, but the data folder's "
                                      "mark could not be removed") != std::string::npos &&
                restored.error().find(std::strerror(EIO)) != std::string::npos;
       }},
      {"killed as it copies the backup in",
       [&](const fs::path& d) {
         return killed_at(d, [&](const Step& st) {
           return st.kind == "copy" && st.path.native().find("/" + s.backup_id + "/") != std::string::npos;
         });
       }},
      {"killed as it removes its mark",
       [&](const fs::path& d) {
         return killed_at(d, [&](const Step& st) { return st.kind == "remove_file" && is_mark(st.path); });
       }},
  };
  for (const Ending& ending : endings) {
    // The last: about to lock the backup.
    for (int at = 1; at <= static_cast<int>(before_the_backup) + 1; ++at) {
      const bool locking = at > static_cast<int>(before_the_backup);
      SCOPED_TRACE(locking ? fmt::format("the prune held as it is about to lock the backup, the restore {}",
                                         ending.label)
                           : fmt::format("the prune held at its step {}, the restore {}", at, ending.label));
      support::TempDir round("qv-rk-round");
      const fs::path d = with_newer(round);
      auto prune = locking ? std::make_unique<HeldPrune>(d, s.backup_id) : std::make_unique<HeldPrune>(d, at);
      ASSERT_TRUE(prune->held()) << "the prune never got there";
      ASSERT_TRUE(ending.run(d)) << "the restore did not end leaving its mark";
      const auto mark = admin::read_restore_mark(d);
      ASSERT_TRUE(mark && *mark && (*mark)->backup == s.backup_id) << "no mark names the backup";
      EXPECT_EQ(prune->go_on(), 0);
      if (!fs::is_directory(d / "backups" / s.backup_id)) {
        ADD_FAILURE() << "the prune took the backup the mark names";
        continue;
      }
      EXPECT_EQ(in_backups(d, backup_prefix).size(), 2u) << "the prune did not take the others";
      const auto finished = finish_unfinished_restore(d);
      ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
      EXPECT_EQ(**finished, fmt::format("The restore of {} had not finished: it was finished from the backup, and the "
                                        "safety copy {} was removed.",
                                        s.backup_id, (d / "backups" / (*mark)->safety_copy).string()));
      EXPECT_EQ(state_of(d, s), "backup");
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
      expect_nothing_partial_left(d, false, s);
    }
  }
}

// A prune holds each backup it looks at, alone, for the instant it reads the
// mark. Beside that hold on the backup a mark names, the finishing from it
// and a restore of it wait for it rather than take it for a backup that is
// being removed, saying so once, as they start to wait, and for what; once
// it is let go (the mark kept it) each completes.
TEST(HostRestoreSteps, TheFinishingAndARestoreWaitOutAPrunesHoldOnTheirBackup) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  if (!support::lock_waited_for(s.data).has_value()) GTEST_SKIP() << "no list of locks to see a waiter in";
  const MarkedFolder marked(s);
  for (const bool finishing : {true, false}) {
    SCOPED_TRACE(finishing ? "the finishing" : "the restore asked again");
    support::TempDir round("qv-rk-round");
    const fs::path d = marked.copy(round);
    const fs::path backup = d / "backups" / s.backup_id;
    auto pruning = platform::lock_folder(backup, false);
    ASSERT_TRUE(pruning) << pruning.error().text;
    std::atomic<bool> ended{false};
    std::expected<std::string, std::string> said = std::unexpected(std::string("not ended"));
    std::mutex told_mu;
    std::vector<std::string> told;
    const auto tell = [&](const std::string& text) {
      std::lock_guard guard(told_mu);
      told.push_back(text);
    };
    std::thread call([&] {
      if (finishing) {
        const auto finished = finish_unfinished_restore(d, real_file_ops(), tell);
        said = finished ? std::expected<std::string, std::string>(finished->value_or("nothing to finish"))
                        : std::unexpected(finished.error());
      } else {
        said = restore_backup(d, s.backup_id, false, real_file_ops(), tell);
      }
      ended = true;
    });
    bool waiting = false;
    for (int i = 0; i < 12'000 && !ended && !waiting; ++i) {
      waiting = support::lock_waited_for(backup).value_or(false);
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ended_while_held = ended;
    *pruning = platform::FileLock();
    call.join();
    EXPECT_FALSE(ended_while_held) << "it did not wait: " << (said ? *said : said.error());
    EXPECT_TRUE(waiting) << "it never waited for the backup";
    EXPECT_EQ(told, std::vector<std::string>{fmt::format(
                        "{} waits: {} is held by a removal of backups (old ones, or a safety copy), which lets it "
                        "go once it has decided whether to remove it.",
                        finishing ? "Finishing the restore" : "Restore", backup.string())});
    ASSERT_TRUE(said) << said.error();
    if (finishing) {
      EXPECT_TRUE(said->starts_with(
          fmt::format("The restore of {} had not finished: it was finished from the backup", s.backup_id)))
          << *said;
    }
    EXPECT_EQ(state_of(d, s), "backup");
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    EXPECT_TRUE(fs::is_directory(backup));
  }
}

// The mark's writing failed, and then taking it away again too: whatever is
// left marked names a safety copy that is there, and what says nothing was
// changed leaves no mark.
TEST(HostRestoreSteps, AMarkThatCannotBeWrittenNorTakenAwayKeepsItsSafetyCopy) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto trace = restore_trace(s);
  const std::size_t staged = find_step(trace, "write_file", [](const Step& st) {
    return st.path.filename() == admin::restore_mark_staging;
  });
  const std::size_t cleared = find_step(
      trace, "remove_file", [](const Step& st) { return st.path.filename() != admin::restore_mark_file; }, staged);
  ASSERT_LT(cleared, trace.size());
  int kept = 0;
  for (std::size_t first = staged; first < cleared; ++first) {
    for (std::size_t second = first + 1; second <= first + 4; ++second) {
      SCOPED_TRACE(fmt::format("failed at steps {} and {}: {}, then {}", first + 1, second + 1, describe(trace[first]),
                               second < trace.size() ? "the one after" : "none"));
      support::TempDir round("qv-rk-round");
      const fs::path d = s.fresh(round);
      StepOps ops({static_cast<int>(first) + 1, static_cast<int>(second) + 1}, 0);
      const auto r = restore_backup(d, s.backup_id, false, ops);
      ASSERT_FALSE(r);
      expect_sound(d, s);
      expect_no_safety_copy_removed_in_place(ops.trace);
      const auto mark = admin::read_restore_mark(d).value_or(std::nullopt);
      if (says_nothing_changed(r.error(), d)) {
        EXPECT_FALSE(mark) << r.error();
        EXPECT_EQ(state_of(d, s), "before");
      }
      if (mark) {
        ++kept;
        EXPECT_EQ(state_of(d, s), "before");
        EXPECT_NE(r.error().find("still holds your data from before"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find((d / "backups" / mark->safety_copy).string()), std::string::npos) << r.error();
      }
      const auto again = restore_backup(d, s.backup_id, false);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(state_of(d, s), "backup");
      expect_nothing_partial_left(d, names_a_safety_copy(r.error(), d), s);
    }
  }
  EXPECT_GT(kept, 0) << "no round left the mark in place";
}

// The offline backup is copied, on disk, and only then listed.
TEST(HostRestoreSteps, TheOfflineBackupIsOnDiskBeforeItIsListed) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  support::TempDir round("qv-rk-round");
  const fs::path d = s.fresh(round);
  StepOps ops;
  const auto made = backup_now(d, false, ops);
  ASSERT_TRUE(made) << made.error();
  const auto& trace = ops.trace;
  ASSERT_FALSE(trace.empty());
  const Step& published = trace.back();
  EXPECT_EQ(published.kind, "rename_noreplace");
  EXPECT_EQ(published.to, d / "backups" / made->id);
  const std::size_t last_copy = [&] {
    std::size_t last = trace.size();
    for (std::size_t i = 0; i < trace.size(); ++i)
      if (trace[i].kind == "copy") last = i;
    return last;
  }();
  ASSERT_LT(last_copy, trace.size());
  const std::size_t flushed =
      find_step(trace, "flush", [&](const Step& st) { return st.path == published.path; }, last_copy);
  EXPECT_LT(flushed, trace.size() - 1) << "the backup was listed before it was on disk";
  EXPECT_EQ(contents_of(d / "backups" / made->id), s.before);
}


// ---- What each failure says, against what is on disk ----

// How a failing call of StepOps fails instead of with its injected text:
// with the system's text `text`; made first, then said to have failed with it
// (as when another process did the same first); or made for real on a name too
// long, so that the system refuses it and the code's own texts say so.
enum class How { says, done, refused };
struct Fault {
  How how = How::says;
  std::string text;
};

fs::path too_long(const fs::path& p) { return p.parent_path() / std::string(300, 'x'); }

class FaultOps : public StepOps {
 public:
  explicit FaultOps(std::map<int, Fault> faults) : StepOps(keys(faults), 0), faults_(std::move(faults)) {}

  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    return as(StepOps::copy_file(from, to),
              [&](bool refused) { return FileOps::copy_file(from, refused ? too_long(to) : to); });
  }
  std::expected<bool, std::string> make_folder(const fs::path& path) override {
    return as(StepOps::make_folder(path),
              [&](bool refused) { return FileOps::make_folder(refused ? too_long(path) : path); });
  }
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    return as(StepOps::rename_noreplace(from, to),
              [&](bool refused) { return FileOps::rename_noreplace(from, refused ? too_long(to) : to); });
  }
  std::expected<void, std::string> remove_tree(const fs::path& path) override {
    return as(StepOps::remove_tree(path),
              [&](bool refused) { return FileOps::remove_tree(refused ? too_long(path) : path); });
  }
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    return as(StepOps::remove_file(path),
              [&](bool refused) { return FileOps::remove_file(refused ? too_long(path) : path); });
  }
  std::expected<void, std::string> flush(const fs::path& path) override {
    return as(StepOps::flush(path), [&](bool refused) { return FileOps::flush(refused ? too_long(path) : path); });
  }

 private:
  static std::set<int> keys(const std::map<int, Fault>& faults) {
    std::set<int> out;
    for (const auto& [at, fault] : faults) out.insert(at);
    return out;
  }
  template <class R, class Call>
  R as(R result, const Call& call) {
    constexpr std::string_view injected = "injected failure at step ";
    if (result || !result.error().starts_with(injected)) return result;
    const Fault& fault = faults_.at(std::stoi(result.error().substr(injected.size())));
    if (fault.how == How::refused) return call(true);
    if (fault.how == How::done) (void)call(false);
    return R(std::unexpect, fault.text.empty() ? result.error() : fault.text);
  }
  std::map<int, Fault> faults_;
};

bool present_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The paths under `root` that a text names.
std::vector<fs::path> paths_named(const std::string& text, const fs::path& root) {
  std::vector<fs::path> out;
  const std::string head = root.string();
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t end = text.find_first_of(" ,;:()", at);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(at, end - at);
    while (path.ends_with('.')) path.pop_back();
    out.emplace_back(path);
  }
  return out;
}

// Where a failing step is, in a run's trace, from index `from` on.
using Pick = std::function<std::size_t(const std::vector<Step>&, std::size_t)>;

bool is_mark(const fs::path& p) { return p.filename() == admin::restore_mark_file; }

// The flush of the folder right after the mark's removal.
std::size_t flush_after_unmark(const std::vector<Step>& trace, std::size_t from) {
  const std::size_t unmarked = find_step(trace, "remove_file", [](const Step& st) { return is_mark(st.path); }, from);
  return find_step(trace, "flush", [](const Step&) { return true; }, unmarked);
}
// The flush that puts the mark on disk.
std::size_t flush_of_mark(const std::vector<Step>& trace, std::size_t from) {
  const std::size_t placed = find_step(trace, "rename", [](const Step& st) { return is_mark(st.to); }, from);
  return find_step(trace, "flush", [](const Step&) { return true; }, placed);
}
std::size_t copy_in(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "copy", [](const Step& st) {
    return st.path.native().find("/backups/" + std::string(backup_prefix)) != std::string::npos;
  }, from);
}
std::size_t safety_copy_retired(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "rename_noreplace", [](const Step& st) { return named_aside(st.path); }, from);
}
std::size_t safety_copy_removed(const std::vector<Step>& trace, std::size_t from) {
  const std::size_t retired = safety_copy_retired(trace, from);
  if (retired == trace.size()) return retired;
  return find_step(trace, "remove_tree", [&](const Step& st) { return st.path == trace[retired].to; }, retired);
}
bool in_work_folder(const fs::path& p) {
  return p.filename().string().starts_with(admin::host_work_stem) ||
         p.parent_path().filename().string().starts_with(admin::host_work_stem);
}
std::size_t work_folder_made(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "make_folder", [](const Step& st) { return in_work_folder(st.path); }, from);
}
std::size_t first_copy(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "copy", [](const Step&) { return true; }, from);
}
std::size_t work_folder_flushed(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "flush", [](const Step& st) { return in_work_folder(st.path); }, from);
}
std::size_t published(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "rename_noreplace", [](const Step& st) {
    return st.to.filename().string().starts_with(backup_prefix);
  }, from);
}
std::size_t work_folder_removed(const std::vector<Step>& trace, std::size_t from) {
  return find_step(trace, "remove_tree", [](const Step& st) { return in_work_folder(st.path); }, from);
}

enum class Run { restore, finishing, finishing_changed, backup };

// One failing step (or a few, each found in the run that failed at those
// before it), what the answer says and what it names that is not there.
struct FailedStep {
  const char* label;
  Run run;
  std::vector<std::pair<Pick, Fault>> steps;
  bool done;                         // answered as done (for a backup: made)
  std::vector<std::string> phrases;  // in the answer, with {d}, {backups}, {mark}, {aside}, {from}, {work}, {left}
  std::optional<std::string> exact;  // the whole answer, so written
  std::vector<std::string> absent;   // named, and not there
  const char* state;                 // what the folder holds after: "before" or "backup"
};

TEST(HostRestoreSteps, EveryFailureSaysWhatIsOnDisk) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  const Fault eio{How::says, "Input/output error"};
  const Fault enospc{How::says, "No space left on device"};
  const Fault injected{How::says, ""};
  const std::string may_return =
      "The data folder's mark {mark} was removed, but {d} could not be flushed after ({why}): should the machine "
      "stop before the removal is written to disk, the mark may come back, and the host then finishes the restore "
      "before the server starts.";
  const auto returns = [&](const std::string& why) {
    std::string out = may_return;
    out.replace(out.find("{why}"), 5, why);
    return out;
  };
  const FailedStep rows[] = {
      {"the restore's last flush, after the mark's removal, fails with an input/output error", Run::restore,
       {{flush_after_unmark, eio}}, true, {},
       returns("Input/output error") + " The safety copy {aside}, your data from before the restore, is kept for that.",
       {"{mark}"}, "backup"},
      {"the restore's last flush, after the mark's removal, fails for lack of space", Run::restore,
       {{flush_after_unmark, enospc}}, true, {returns("No space left on device")}, std::nullopt, {"{mark}"},
       "backup"},
      {"the finishing's last flush, after the mark's removal", Run::finishing, {{flush_after_unmark, eio}}, true,
       {"it was finished from the backup. " + returns("Input/output error") + " The safety copy {aside}, your data "
        "from before the restore, is kept for that."},
       std::nullopt, {"{mark}"}, "backup"},
      {"the finishing's last flush, after it put the data back from a backup no longer whole", Run::finishing_changed,
       {{flush_after_unmark, enospc}}, true,
       {"your previous data was put back from the safety copy {aside}, which is kept. " +
        returns("No space left on device")},
       std::nullopt, {"{mark}"}, "before"},
      {"the rollback's last flush, after the mark's removal", Run::restore,
       {{copy_in, injected}, {flush_after_unmark, eio}}, false,
       {"your previous data was put back and checked. " + returns("Input/output error") +
        " A safety copy is kept at {aside}."},
       std::nullopt, {"{mark}"}, "before"},
      {"the mark's write fails at its flush, and so does the flush after taking it away again", Run::restore,
       {{flush_of_mark, eio}, {flush_after_unmark, enospc}}, false,
       {"Restore not started: could not mark the data folder (could not flush {d}: Input/output error). {d} still "
        "holds your data from before the restore. " + returns("No space left on device") +
        " A copy of that data is kept at {aside} for that."},
       std::nullopt, {"{mark}"}, "before"},
      {"the safety copy's rename to go fails", Run::restore, {{safety_copy_retired, {How::refused, ""}}}, true, {},
       "The safety copy {aside} could not be removed (File name too long); it holds the data from before the "
       "restore and may be removed by hand.",
       {}, "backup"},
      {"the safety copy's removal fails with something left", Run::restore, {{safety_copy_removed, eio}}, true, {},
       "The safety copy could not be removed completely (Input/output error); what is left of it, {left}, goes with "
       "the next backup or restore.",
       {}, "backup"},
      {"the safety copy's removal fails with nothing left", Run::restore,
       {{safety_copy_removed, {How::done, "No such file or directory"}}}, true, {}, "", {"{left}"}, "backup"},
      {"the backup's work folder cannot be made for lack of space", Run::backup, {{work_folder_made, enospc}}, false,
       {}, "Backup failed: a folder for the copy could not be made in {backups}: No space left on device. Nothing "
       "was kept.", {}, "before"},
      {"a file of the backup cannot be copied", Run::backup, {{first_copy, {How::refused, ""}}}, false, {},
       "Backup failed: {from} could not be copied: File name too long. Nothing was kept.", {}, "before"},
      {"the backup's copy cannot be flushed for lack of space", Run::backup, {{work_folder_flushed, enospc}}, false,
       {}, "Backup failed: the copy of {d} could not be flushed to disk: No space left on device. Nothing was kept.",
       {}, "before"},
      {"the finished backup cannot be named for lack of space", Run::backup, {{published, enospc}}, false, {},
       "Backup failed: the finished copy could not be given its name in {backups}: No space left on device. "
       "Nothing was kept.",
       {}, "before"},
      {"a file of the backup cannot be copied, nor what was copied removed", Run::backup,
       {{first_copy, {How::refused, ""}}, {work_folder_removed, eio}}, false, {},
       "Backup failed: {from} could not be copied: File name too long. What was copied, {work}, could not be "
       "removed (Input/output error); the next backup removes it.",
       {}, "before"},
  };
  for (const FailedStep& row : rows) {
    SCOPED_TRACE(row.label);
    // One run on a folder of its own; its answer and its trace.
    const auto run = [&](const support::TempDir& round, std::map<int, Fault> faults) {
      fs::path d;
      if (row.run == Run::restore || row.run == Run::backup)
        d = s.fresh(round);
      else
        d = marked.copy(round);
      if (row.run == Run::finishing_changed)
        std::ofstream(d / "backups" / s.backup_id / "members.txt", std::ios::app) << " and more";
      FaultOps ops(std::move(faults));
      std::pair<bool, std::string> answer;
      if (row.run == Run::restore) {
        const auto r = restore_backup(d, s.backup_id, false, ops);
        answer = {r.has_value(), r ? *r : r.error()};
      } else if (row.run == Run::backup) {
        const auto r = backup_now(d, false, ops);
        answer = {r.has_value(), r ? r->id : r.error()};
      } else {
        const auto r = finish_unfinished_restore(d, ops);
        answer = {r.has_value(), r ? r->value_or("") : r.error()};
      }
      return std::tuple{d, answer, ops.trace};
    };
    // Each failing step found in the run that failed at those before it.
    std::map<int, Fault> faults;
    std::size_t from = 0;
    for (const auto& [pick, fault] : row.steps) {
      support::TempDir probe("qv-rk-round");
      const auto trace = std::get<2>(run(probe, faults));
      const std::size_t at = pick(trace, from);
      ASSERT_LT(at, trace.size()) << "no such step";
      faults[static_cast<int>(at) + 1] = fault;
      from = at + 1;
    }
    support::TempDir round("qv-rk-round");
    const fs::path aside_before = row.run == Run::restore || row.run == Run::backup
                                      ? fs::path()
                                      : fs::path(admin::read_restore_mark(marked.data).value().value().safety_copy);
    const auto [d, answer, trace] = run(round, faults);
    const auto& [done, text] = answer;
    SCOPED_TRACE(text);

    // The names the row's texts use.
    const std::size_t first = static_cast<std::size_t>(faults.begin()->first) - 1;
    const std::size_t named_at =
        find_step(trace, "rename_noreplace", [](const Step& st) { return named_aside(st.to); });
    const fs::path aside = !aside_before.empty()      ? d / "backups" / aside_before
                           : named_at < trace.size() ? trace[named_at].to
                                                     : fs::path();
    const std::size_t retired = safety_copy_retired(trace, 0);
    const std::size_t work = work_folder_made(trace, 0);
    const std::map<std::string, std::string> names = {
        {"{d}", d.string()},
        {"{backups}", (d / "backups").string()},
        {"{mark}", (d / admin::restore_mark_file).string()},
        {"{aside}", aside.string()},
        {"{from}", trace.at(first).path.string()},
        {"{work}", work < trace.size() ? trace[work].path.string() : "none"},
        {"{left}", retired < trace.size() ? trace[retired].to.string() : "none"},
    };
    const auto fill = [&](std::string t) {
      for (const auto& [key, value] : names)
        for (std::size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + value.size()))
          t.replace(at, key.size(), value);
      return t;
    };

    EXPECT_EQ(done, row.done);
    if (row.exact) EXPECT_EQ(text, fill(*row.exact));
    for (const auto& phrase : row.phrases) EXPECT_NE(text.find(fill(phrase)), std::string::npos) << fill(phrase);
    // What it names is there, but for what it says is not.
    std::set<fs::path> absent;
    for (const auto& name : row.absent) absent.insert(fill(name));
    for (const fs::path& p : absent) EXPECT_FALSE(present_on_disk(p)) << p << " is there";
    for (const fs::path& p : paths_named(text, round.path()))
      if (!absent.contains(p)) EXPECT_TRUE(present_on_disk(p)) << "it names " << p << ", which is not there";
    // No mark is claimed that is not there.
    const fs::path mark = d / admin::restore_mark_file;
    if (!fs::exists(mark)) {
      EXPECT_EQ(text.find("will not start"), std::string::npos);
      EXPECT_EQ(text.find("could not remove " + mark.string()), std::string::npos);
    }
    if (row.run != Run::finishing_changed) expect_sound(d, s);  // there, the backup is changed on purpose
    EXPECT_EQ(state_of(d, s), row.state);
    if (row.run == Run::backup) {
      EXPECT_EQ(in_backups(d, backup_prefix), std::set<std::string>{s.backup_id}) << "a failed backup was listed";
      if (text.ends_with("Nothing was kept.")) EXPECT_EQ(left_in_backups(d), std::set<std::string>{});
    }
  }
}

// A backup that loses files while it is copied in matches the folder it was
// copied into: the restore checks it against what it held when it began, and
// puts the data from before back.
TEST(HostRestoreSteps, ABackupThatLosesFilesWhileCopiedInIsNoRestore) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  // Two folders of one file each in the backup: at the first copy in, one of
  // them is not yet walked, and its file goes.
  const auto with_two_folders = [&](const support::TempDir& round) {
    const fs::path d = s.fresh(round);
    for (const char* name : {"extra-a", "extra-b"}) {
      fs::create_directories(d / "backups" / s.backup_id / name);
      std::ofstream(d / "backups" / s.backup_id / name / "file.txt") << name;
    }
    support::list_as_whole(d / "backups" / s.backup_id);
    return d;
  };
  const auto losing = [&](StepOps& ops, const fs::path& d) {
    const fs::path backup = d / "backups" / s.backup_id;
    ops.before = [backup, gone = false](const Step& st, int) mutable {
      if (gone || st.kind != "copy" || !st.path.native().starts_with(backup.native() + "/")) return;
      const std::string top = st.path.lexically_relative(backup).begin()->string();
      fs::remove(backup / (top == "extra-a" ? "extra-b" : "extra-a") / "file.txt");
      gone = true;
    };
  };
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "the finishing" : "the restore");
    support::TempDir round("qv-rk-round");
    const fs::path d = with_two_folders(round);
    if (finishing) {
      const auto trace = [&] {
        support::TempDir probe("qv-rk-round");
        const fs::path p = with_two_folders(probe);
        StepOps ops;
        EXPECT_TRUE(restore_backup(p, s.backup_id, false, ops));
        return ops.trace;
      }();
      ASSERT_EQ(exit_code_of([&] {
                  StepOps ops(static_cast<int>(copy_in(trace, 0)) + 1, Act::kill);
                  return restore_backup(d, s.backup_id, false, ops) ? 0 : 1;
                }),
                StepOps::killed);
    }
    ASSERT_EQ(admin::read_restore_mark(d).value().has_value(), finishing);
    StepOps ops;
    losing(ops, d);
    std::string answer;
    if (finishing) {
      const auto finished = finish_unfinished_restore(d, ops);
      ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
      answer = **finished;
      EXPECT_NE(answer.find("could not be finished"), std::string::npos) << answer;
    } else {
      const auto r = restore_backup(d, s.backup_id, false, ops);
      ASSERT_FALSE(r) << "restored with less than the backup held";
      answer = r.error();
    }
    const fs::path backup = d / "backups" / s.backup_id;
    EXPECT_NE(answer.find(fmt::format("the backup {} is no longer what it was", backup.string())), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("your previous data was put back and checked"), std::string::npos) << answer;
    EXPECT_EQ(state_of(d, s), "before");
    EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    EXPECT_EQ(in_backups(d, restore_aside_prefix).size(), 1u) << "the safety copy is kept";
  }
}

// The backup's file at `file` rewritten in place with other bytes of as many:
// the same file, its size kept; with `times_back`, its access and
// modification times put back as they were. Only its change time tells.
void rewrite_in_place(const fs::path& file, bool times_back) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  std::string bytes = slurp(file);
  ASSERT_FALSE(bytes.empty()) << file;
  for (char& c : bytes) c = static_cast<char>(c ^ 1);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  ASSERT_TRUE(written) << file;
  if (times_back) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, st.st_ino);
  ASSERT_EQ(after.st_size, st.st_size);
  if (times_back) {
    ASSERT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  }
}

// Files of the backup rewritten with other bytes of as many while the restore
// or the finishing copies it in, at each of its steps there (from the first
// removal in the folder to the last copy in): one already copied in and one
// not yet, where there is one, their modification times kept or put back.
// The folder would be neither the backup as it was nor as it is now: each
// rolls back, naming the backup and what changed, and keeps the safety copy.
TEST(HostRestoreSteps, ABackupRewrittenWithAsManyBytesWhileCopiedInIsNoRestore) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  const auto folder_for = [&](bool finishing, const support::TempDir& round) {
    return finishing ? marked.copy(round) : s.fresh(round);
  };
  const auto run = [&](bool finishing, const fs::path& d, StepOps& ops) -> std::expected<std::string, std::string> {
    if (!finishing) return restore_backup(d, s.backup_id, false, ops);
    auto finished = finish_unfinished_restore(d, ops);
    if (!finished) return std::unexpected(finished.error());
    return finished->value_or("nothing to finish");
  };
  for (const bool finishing : {false, true}) {
    support::TempDir probe("qv-rk-round");
    const fs::path p = folder_for(finishing, probe);
    StepOps traced;
    const auto whole = run(finishing, p, traced);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(state_of(p, s), "backup");
    const std::vector<Step>& trace = traced.trace;
    const fs::path probe_backup = p / "backups" / s.backup_id;
    const auto from_backup = [&](const Step& st) {
      return st.kind == "copy" && st.path.native().starts_with(probe_backup.native() + "/");
    };
    std::size_t first = trace.size(), last = trace.size();
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const Step& st = trace[i];
      if (first == trace.size() && (st.kind == "remove_file" || st.kind == "remove_tree") && in_top_of(st.path, p) &&
          st.path.filename() != admin::restore_mark_file)
        first = i;
      if (from_backup(st)) last = i;
    }
    ASSERT_LT(first, last) << "no copy in found";
    for (const bool times_back : {false, true}) {
      for (std::size_t i = first; i <= last; ++i) {
        // The backup's files copied in before this step, and those not yet.
        std::vector<fs::path> copied, not_yet;
        for (std::size_t j = 0; j < trace.size(); ++j)
          if (from_backup(trace[j])) (j < i ? copied : not_yet).push_back(trace[j].path.lexically_relative(probe_backup));
        std::vector<fs::path> rewritten;
        if (!copied.empty()) rewritten.push_back(copied.front());
        if (!not_yet.empty()) rewritten.push_back(not_yet.back());
        SCOPED_TRACE(fmt::format("{}, {} file(s) rewritten before step {} ({}){}",
                                 finishing ? "the finishing" : "the restore", rewritten.size(), i + 1,
                                 describe(trace[i]), times_back ? ", their times put back" : ""));
        support::TempDir round("qv-rk-round");
        const fs::path d = folder_for(finishing, round);
        const fs::path backup = d / "backups" / s.backup_id;
        StepOps ops;
        ops.before = [&](const Step&, int n) {
          if (static_cast<std::size_t>(n) == i + 1)
            for (const fs::path& rel : rewritten) rewrite_in_place(backup / rel, times_back);
        };
        const auto answer = run(finishing, d, ops);
        ASSERT_FALSE(HasFatalFailure());
        const std::string said = answer ? *answer : answer.error();
        const std::string held = contents_of(d) == contents_of(backup) ? "the backup as it is now" : state_of(d, s);
        if (finishing) {
          ASSERT_TRUE(answer) << said;
          ASSERT_NE(said.find("had not finished and could not be finished"), std::string::npos)
              << "done over a folder that holds " << held << ": " << said;
        } else {
          ASSERT_FALSE(answer) << "done over a folder that holds " << held << ": " << said;
        }
        EXPECT_NE(said.find(fmt::format("the backup {} is no longer what it was (", backup.string())),
                  std::string::npos)
            << said;
        for (const fs::path& rel : rewritten)
          EXPECT_NE(said.find(rel.string() + " changed"), std::string::npos) << rel << " in " << said;
        EXPECT_NE(said.find("your previous data was put back and checked"), std::string::npos) << said;
        EXPECT_EQ(state_of(d, s), "before");
        EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
        const auto kept = in_backups(d, restore_aside_prefix);
        ASSERT_EQ(kept.size(), 1u) << "the safety copy is kept";
        EXPECT_NE(said.find("A safety copy is kept at " + (d / "backups" / *kept.begin()).string()), std::string::npos)
            << said;
        EXPECT_EQ(contents_of(d / "backups" / *kept.begin()), s.before);
      }
    }
  }
}

// A backup that gains a file, or one of whose files is swapped for a link to
// another of as many bytes or for a named pipe, once the restore or the
// finishing has recorded it and before it is copied in: the folder would
// match the backup as it is now, which is not the backup that was recorded.
// Each rolls back, naming the backup and what is there now.
TEST(HostRestoreSteps, ABackupThatGainsAFileOrWhoseFileIsSwappedWhileCopiedInIsNoRestore) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  enum class Act { appears, linked, piped };
  const struct {
    const char* label;
    Act act;
    std::string said;  // {round}: the round's folder
  } cases[] = {
      {"a file appears in a folder not yet copied in", Act::appears, "store/deep/new.txt appeared"},
      {"a file swapped for a link to another of as many bytes", Act::linked,
       "store/deep/notes.txt is now a link to {round}/other.txt"},
      {"a file swapped for a named pipe", Act::piped, "store/deep/notes.txt is now a named pipe"},
  };
  for (const auto& c : cases) {
    for (const bool finishing : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, finishing ? "the finishing" : "the restore"));
      support::TempDir round("qv-rk-round");
      const fs::path d = finishing ? marked.copy(round) : s.fresh(round);
      const fs::path backup = d / "backups" / s.backup_id;
      const fs::path notes = backup / "store" / "deep" / "notes.txt";
      std::ofstream(round / "other.txt") << "DEEP";
      StepOps ops;
      // At the first removal in the folder: the backup is recorded, and
      // nothing of it is copied in yet.
      ops.before = [&, done = false](const Step& st, int) mutable {
        if (done || (st.kind != "remove_file" && st.kind != "remove_tree") || !in_top_of(st.path, d) ||
            st.path.filename() == admin::restore_mark_file)
          return;
        done = true;
        if (c.act == Act::appears) {
          std::ofstream(backup / "store" / "deep" / "new.txt") << "new";
          return;
        }
        fs::remove(notes);
        if (c.act == Act::linked)
          fs::create_symlink(round / "other.txt", notes);
        else
          ASSERT_EQ(::mkfifo(notes.c_str(), 0600), 0);
      };
      std::string said;
      if (finishing) {
        const auto finished = finish_unfinished_restore(d, ops);
        ASSERT_TRUE(finished && finished->has_value()) << (finished ? "nothing to finish" : finished.error());
        said = **finished;
        EXPECT_NE(said.find("had not finished and could not be finished"), std::string::npos) << said;
      } else {
        const auto restored = restore_backup(d, s.backup_id, false, ops);
        ASSERT_FALSE(restored) << "restored from a backup other than the one recorded";
        said = restored.error();
      }
      std::string change = c.said;
      if (const auto at = change.find("{round}"); at != std::string::npos) change.replace(at, 7, round.path().string());
      EXPECT_NE(said.find(fmt::format("the backup {} is no longer what it was (", backup.string())), std::string::npos)
          << said;
      EXPECT_NE(said.find(change), std::string::npos) << said;
      EXPECT_NE(said.find("your previous data was put back and checked"), std::string::npos) << said;
      EXPECT_EQ(state_of(d, s), "before");
      EXPECT_FALSE(fs::exists(d / admin::restore_mark_file));
    }
  }
}

// A backup file changed the instant before the restore or the finishing
// records the backup, its change time later than its modification time or
// not: the record is taken only once the clock that stamps file times has
// passed every change time in it, so that a rewrite in that same tick, its
// size and times put back, would still show. Each round starts its change
// at the start of a tick, so that the record falls within it unless it waits.
TEST(HostRestoreSteps, TheBackupIsRecordedOnlyOnceTheFileClockHasPassedItsChangeTimes) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  const struct {
    const char* label;
    bool chmod;  // else written anew with the same bytes
  } changes[] = {{"written anew with the same bytes", false}, {"its mode changed", true}};
  for (const auto& change : changes) {
    for (const bool finishing : {false, true}) {
      for (int turn = 0; turn < 5; ++turn) {
        SCOPED_TRACE(fmt::format("{}, {}, round {}", change.label, finishing ? "the finishing" : "the restore", turn));
        support::TempDir round("qv-rk-round");
        const fs::path d = finishing ? marked.copy(round) : s.fresh(round);
        const fs::path file = d / "backups" / s.backup_id / "store" / "deep" / "notes.txt";
        StepOps ops;
        ops.locking = [&](const fs::path&) {
          const std::int64_t tick = common::file_clock_now();
          for (int spin = 0; spin < 100'000'000 && common::file_clock_now() == tick; ++spin) {
          }
          if (change.chmod)
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
          else
            std::ofstream(file, std::ios::trunc) << "deep";
        };
        // The first call made once the backup is recorded.
        std::optional<std::int64_t> clock_then, changed_at;
        std::string first_step;
        ops.before = [&](const Step& st, int n) {
          if (n != 1) return;
          clock_then = common::file_clock_now();
          struct stat st_now {};
          ASSERT_EQ(::stat(file.c_str(), &st_now), 0);
          changed_at = common::file_time_ns(st_now.st_ctim);
          first_step = st.kind;
        };
        const bool done = finishing ? static_cast<bool>(finish_unfinished_restore(d, ops))
                                    : static_cast<bool>(restore_backup(d, s.backup_id, false, ops));
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(done);
        ASSERT_TRUE(clock_then && changed_at);
        EXPECT_EQ(first_step, finishing ? "remove_file" : "make_folder");
        EXPECT_GT(*clock_then, *changed_at) << "the backup was recorded within the tick of its last change";
        EXPECT_EQ(state_of(d, s), "backup");
      }
    }
  }
}

// ---- Looks the system refuses ----

// The file calls of the system, but for the mark's removal, which fails
// where `stays`. Where `made` accepts a folder the job makes (or finds made),
// that folder's looks are the ones counted and refused from then on.
class MarkStays : public FileOps {
 public:
  explicit MarkStays(bool stays, std::function<bool(const fs::path&)> made = {})
      : stays_(stays), made_(std::move(made)) {}
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    if (stays_ && path.filename() == admin::restore_mark_file)
      return std::unexpected(std::string("Input/output error"));
    return FileOps::remove_file(path);
  }
  std::expected<bool, std::string> make_folder(const fs::path& path) override {
    auto made = FileOps::make_folder(path);
    if (made && made_ && watched_.empty() && made_(path)) {
      watched_ = path;
      support::refuse_looks_from_now_at(path);
    }
    return made;
  }
  // The folder whose looks are counted from its making, once it is made.
  const fs::path& watched() const { return watched_; }

 private:
  bool stays_;
  std::function<bool(const fs::path&)> made_;
  fs::path watched_;
};

// What a job run with a look refused answered: done or refused, the path
// whose looks were counted, and its text, sent back each on a line.
struct Answer {
  bool done = false;
  std::string at;
  std::string text;
};
std::string answer_said(bool done, const fs::path& at, const std::string& text) {
  return std::string(done ? "done\n" : "refused\n") + at.string() + "\n" + text;
}
Answer answer_of(const std::string& said) {
  const auto first = said.find('\n');
  const auto second = said.find('\n', first + 1);
  return {said.starts_with("done\n"), said.substr(first + 1, second - first - 1), said.substr(second + 1)};
}

// A look at the mark, the safety copy or the backup, at a file of the data
// folder, at the data folder as the backup is copied into it, or at the work
// folder its safety copy is made in, that the system refuses (an error that
// is not "nothing there") is told as that error, the path and the system's
// reason, never taken for nothing there or for something else: each look
// the restore and the finishing take at one of them, refused in turn, leaves
// an answer that is true of the folder. Done only with the mark gone; a mark
// that could not be removed keeps its safety copy; a refusal says why; and
// the same restore then completes.
TEST(HostRestoreLooks, EachLookRefusedInTurnLeavesAnAnswerTrueOfTheFolder) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  const auto mark_then = admin::read_restore_mark(marked.data);
  ASSERT_TRUE(mark_then && *mark_then);
  const std::string aside = (*mark_then)->safety_copy;
  enum class Job { restore, restore_over_marked, finishing };
  // The data folder `d` as the copy of the backup into it makes it again.
  const auto into_data = [](const fs::path& d) {
    return [d](const fs::path& made) { return made == d; };
  };
  const auto safety_work_folder = [](const fs::path&) {
    return [](const fs::path& made) { return made.filename().native().starts_with(admin::restore_work_stem); };
  };
  const struct {
    const char* label;
    Job job;
    std::function<fs::path(const fs::path&)> at;
    bool unmark_fails;  // the mark's removal fails too
    // Where given, the looks counted are those of the folder it accepts,
    // from the job's making of it (`at` is then not used).
    std::function<std::function<bool(const fs::path&)>(const fs::path&)> from_made = {};
  } rows[] = {
      {"the restore's looks at the mark", Job::restore, [](const fs::path& d) { return d / admin::restore_mark_file; },
       false},
      {"the restore's looks at the mark, whose removal fails", Job::restore,
       [](const fs::path& d) { return d / admin::restore_mark_file; }, true},
      {"the restore's looks at its backup", Job::restore,
       [&](const fs::path& d) { return d / "backups" / s.backup_id; }, false},
      {"the restore's looks at the mark over a marked folder", Job::restore_over_marked,
       [](const fs::path& d) { return d / admin::restore_mark_file; }, false},
      {"the restore's looks at the safety copy over a marked folder", Job::restore_over_marked,
       [&](const fs::path& d) { return d / "backups" / aside; }, false},
      {"the finishing's looks at the mark", Job::finishing,
       [](const fs::path& d) { return d / admin::restore_mark_file; }, false},
      {"the finishing's looks at the mark, whose removal fails", Job::finishing,
       [](const fs::path& d) { return d / admin::restore_mark_file; }, true},
      {"the finishing's looks at the safety copy", Job::finishing,
       [&](const fs::path& d) { return d / "backups" / aside; }, false},
      {"the finishing's looks at the backup", Job::finishing,
       [&](const fs::path& d) { return d / "backups" / s.backup_id; }, false},
      {"the restore's looks at the backups folder", Job::restore, [](const fs::path& d) { return d / "backups"; },
       false},
      {"the restore's looks at a store of its backup", Job::restore,
       [&](const fs::path& d) { return d / "backups" / s.backup_id / "auth.db"; }, false},
      {"the restore's looks at its backup's list", Job::restore,
       [&](const fs::path& d) { return d / "backups" / s.backup_id / admin::backup_manifest_file; }, false},
      {"the restore's looks at its backup's key", Job::restore,
       [&](const fs::path& d) { return d / "backups" / s.backup_id / admin::server_files[0]; }, false},
      {"the finishing's looks at a store of its backup", Job::finishing,
       [&](const fs::path& d) { return d / "backups" / s.backup_id / "auth.db"; }, false},
      {"the restore's looks at a store of the data folder", Job::restore,
       [](const fs::path& d) { return d / "auth.db"; }, false},
      {"the restore's looks at the data folder as the backup is copied in", Job::restore, {}, false, into_data},
      {"the finishing's looks at the data folder as the backup is copied in", Job::finishing, {}, false, into_data},
      {"the restore's looks at the work folder of its safety copy", Job::restore, {}, false, safety_work_folder},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto folder = [&](const support::TempDir& round) {
      return row.job == Job::restore ? s.fresh(round) : marked.copy(round);
    };
    const auto answer = [&](const fs::path& d, FileOps& ops) -> std::pair<bool, std::string> {
      if (row.job == Job::finishing) {
        const auto r = finish_unfinished_restore(d, ops);
        return {r.has_value(), r ? r->value_or("") : r.error()};
      }
      const auto r = restore_backup(d, s.backup_id, false, ops);
      return {r.has_value(), r ? *r : r.error()};
    };
    // Run in a child with the n-th look refused (0: none).
    const auto run = [&](const fs::path& d, int n) {
      return support::with_look_refused({row.from_made ? fs::path() : row.at(d), n, EACCES}, [&] {
        MarkStays ops(row.unmark_fails, row.from_made ? row.from_made(d) : nullptr);
        const auto [done, text] = answer(d, ops);
        return answer_said(done, row.from_made ? ops.watched() : row.at(d), text);
      });
    };
    const auto check = [&](const fs::path& d, const std::string& said) {
      const Answer looked = answer_of(said);
      const std::string& text = looked.text;
      SCOPED_TRACE(text);
      // Not even in a finishing's answer that it could not finish.
      for (const std::string_view untrue : {"could not list", "Not a directory"})
        EXPECT_EQ(text.find(untrue), std::string::npos) << untrue;
      expect_sound(d, s);
      const auto mark = admin::read_restore_mark(d);
      ASSERT_TRUE(mark) << mark.error();
      // Said as what it is, never as what is not there, done or not: the
      // mark, the safety copy and the backup are there throughout.
      for (const std::string_view untrue : {"is missing", "Unknown backup id", "not there", "is not a whole backup",
                                            "no longer whole", "no longer what it was"})
        EXPECT_EQ(text.find(untrue), std::string::npos) << untrue;
      if (looked.done) {
        EXPECT_FALSE(*mark) << "answered done with its mark left";
        // The backup is whole: the data from before is put back only for a
        // look that was refused, and says so.
        if (state_of(d, s) == "before")
          EXPECT_NE(text.find("Permission denied"), std::string::npos) << "put back for no refused look";
      } else {
        // Said as what it is, the path and the reason, never as what is not
        // there. The storage library says only that it could not open a store.
        EXPECT_TRUE(text.find(looked.at + ": Permission denied") != std::string::npos ||
                    text.find(".db: unable to open database") != std::string::npos ||
                    (row.unmark_fails && text.find("Input/output error") != std::string::npos));
        if (*mark) EXPECT_NE(text.find((d / "backups" / (*mark)->safety_copy).string()), std::string::npos);
      }
      const auto again = restore_backup(d, s.backup_id, false);
      EXPECT_TRUE(again) << again.error();
      EXPECT_EQ(state_of(d, s), "backup");
      EXPECT_FALSE(admin::read_restore_mark(d).value_or(std::nullopt));
    };
    if (const auto unavailable =
            support::each_look_refused_in_turn("qv-rk-round", folder, run, [](const std::string&) {}, check))
      GTEST_SKIP() << "no look can be refused here: " << *unavailable;
  }
}

// A file of the backup found gone at one of the finishing's looks (as one
// removed between the walk that lists it and the look at it) is a backup no
// longer whole, or one whole again at the next look: never a look the
// system refused, which would keep the mark and put nothing back. The
// finishing ends either way, its mark gone.
TEST(HostRestoreLooks, AFileOfTheBackupGoneAtEachLookOfTheFinishingIsNoRefusedLook) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const MarkedFolder marked(s);
  for (const char* file : {"members.txt", "auth.db", "store/chat.txt"}) {
    SCOPED_TRACE(file);
    const auto at = [&](const fs::path& d) { return d / "backups" / s.backup_id / file; };
    const auto run = [&](const fs::path& d, int n) {
      return support::with_look_refused({at(d), n, ENOENT}, [&] {
        const auto r = finish_unfinished_restore(d);
        return answer_said(r.has_value(), at(d), r ? r->value_or("") : r.error());
      });
    };
    const auto check = [&](const fs::path& d, const std::string& said) {
      const Answer looked = answer_of(said);
      SCOPED_TRACE(looked.text);
      EXPECT_TRUE(looked.done) << "the finishing stopped";
      EXPECT_EQ(looked.text.find("cannot be read"), std::string::npos);
      EXPECT_FALSE(admin::read_restore_mark(d).value_or(std::nullopt)) << "the mark was kept";
      expect_sound(d, s);
      const std::string state = state_of(d, s);
      EXPECT_TRUE(state == "backup" || state == "before") << state;
    };
    if (const auto unavailable = support::each_look_refused_in_turn(
            "qv-rk-round", [&](const support::TempDir& round) { return marked.copy(round); }, run,
            [](const std::string&) {}, check))
      GTEST_SKIP() << "no look can be refused here: " << *unavailable;
  }
}

// A rollback copies the safety copy back into the data folder it cleared:
// a look at that folder the system refuses is said as that look, never as
// something else in the folder's place.
TEST(HostRestoreLooks, TheRollbackSaysARefusedLookAtTheDataFolderAsItself) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  const auto run = [&](const fs::path& d, int n) {
    return support::with_look_refused({d, n, EACCES}, [&] {
      std::vector<std::string> problems;
      copy_back(d / "backups" / s.backup_id, d, problems);
      std::string said;
      for (const auto& p : problems) said += p + "\n";
      return said;
    });
  };
  if (const auto unavailable = support::each_look_refused_in_turn(
          "qv-rk-round", [&](const support::TempDir& round) { return s.fresh(round); }, run,
          [](const std::string& said) { EXPECT_EQ(said, ""); },
          [](const fs::path& d, const std::string& said) { EXPECT_EQ(said, d.string() + ": Permission denied\n"); }))
    GTEST_SKIP() << "no look can be refused here: " << *unavailable;
}

// The offline backup with each look at the data folder, or at the work
// folder it copies into from the moment it is made, refused in turn: a
// backup made, or refused saying the path and the system's reason, never
// "does not exist" of a folder that is there, nor something else in its
// place; a refused one lists nothing and keeps nothing but, where its
// removal was refused too, a work folder the next backup takes.
TEST(HostRestoreLooks, TheOfflineBackupSaysEachRefusedLookAtItsFolderAsItself) {
  const Folder& s = small();
  ASSERT_FALSE(s.backup_id.empty());
  for (const bool work : {false, true}) {
    SCOPED_TRACE(work ? "its work folder" : "the data folder");
    // The answer, then the path whose looks were counted, then its text.
    const auto run = [&](const fs::path& d, int n) {
      return support::with_look_refused({work ? fs::path() : d, n, EACCES}, [&] {
        MarkStays ops(false, [&](const fs::path& made) {
          return work && made.filename().native().starts_with(admin::host_work_stem);
        });
        const auto made = backup_now(d, false, ops);
        return answer_said(made.has_value(), work ? ops.watched() : d, made ? made->id : made.error());
      });
    };
    const auto check = [&](const fs::path& d, const std::string& said) {
      const Answer looked = answer_of(said);
      if (looked.done) {
        EXPECT_EQ(contents_of(d / "backups" / looked.text), s.before);
        return;
      }
      SCOPED_TRACE(looked.text);
      // The storage library says only that it could not open a store.
      EXPECT_TRUE(looked.text.find(looked.at + ": Permission denied") != std::string::npos ||
                  looked.text.find(".db could not be read back to be checked: unable to open database") !=
                      std::string::npos);
      for (const std::string_view untrue : {"does not exist", "Not a directory"})
        EXPECT_EQ(looked.text.find(untrue), std::string::npos) << untrue;
      EXPECT_EQ(in_backups(d, backup_prefix), std::set<std::string>{s.backup_id});
      const auto left = left_in_backups(d);
      if (!work || !looked.text.ends_with("the next backup removes it."))
        EXPECT_EQ(left, std::set<std::string>{});
      else
        EXPECT_EQ(left, std::set<std::string>{fs::path(looked.at).filename().string()});
    };
    if (const auto unavailable = support::each_look_refused_in_turn(
            "qv-rk-round", [&](const support::TempDir& round) { return s.fresh(round); }, run,
            [](const std::string& said) { EXPECT_TRUE(said.starts_with("done\n")) << said; }, check))
      GTEST_SKIP() << "no look can be refused here: " << *unavailable;
  }
}

}  // namespace
}  // namespace host_core
