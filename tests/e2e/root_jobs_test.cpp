// A job run as root never leaves root's files in a data folder, or a
// backups folder, that another user owns: it is refused before it writes
// anything, naming the user to run it as. And a record that the job's user
// may not read is named as such, never as a file to put back.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "admin/data_folder.hpp"
#include "host_core/backups.hpp"
#include "support/certs.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace root_jobs_e2e {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
// A system user's, below the uids of the people who sign in, as a service
// user's is.
constexpr uid_t kSystem = 102;

// A uid that no account of this system has, from `from` on.
uid_t unnamed_uid(uid_t from = 4242) {
  uid_t uid = from;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// The user's name, or "uid <n>".
std::string user_named(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : fmt::format("uid {}", uid);
}

// The user's own group.
gid_t group_of_user(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_gid : uid;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The process's environment.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');)
    if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  return env;
}

// Whether anything takes a connection on 127.0.0.1 at `port`.
bool listening(unsigned short port) {
  const int fd = support::loopback_connect("127.0.0.1", port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A line pasted into a root shell, run as the first process of a pid
// namespace of its own: whatever it starts (sudo, the job, a server that
// the test would stop) ends with it, the test passing or not, and is gone
// when this is.
class Pasted {
 public:
  explicit Pasted(support::ProcessOptions options) : shell_(in_a_namespace(std::move(options))) {}
  ~Pasted() {
    // The namespace's first process is forked at once; its end ends every
    // other there, and the one outside it returns once they all have.
    support::eventually(
        [&] { return !support::children_of(shell_.pid()).empty() || shell_.wait_exit(std::chrono::seconds(0)); });
    for (const pid_t first : support::children_of(shell_.pid())) ::kill(first, SIGKILL);
    shell_.terminate();
  }
  Pasted(const Pasted&) = delete;
  Pasted& operator=(const Pasted&) = delete;

  support::Process& shell() { return shell_; }

  // The process that is `inner` in the namespace, as this process sees it; 0 where there is none.
  pid_t seen_here(pid_t inner) {
    const auto first = support::children_of(shell_.pid());
    if (first.empty()) return 0;
    std::error_code ec;
    const auto ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", first.front()), ec);
    if (ec) return 0;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path() / "ns" / "pid", link_ec) != ns || link_ec) continue;
      std::ifstream in(it->path() / "status");
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("NSpid:")) continue;
        // The ids from this namespace's down to its own: the last is its id there.
        std::istringstream ids(line.substr(6));
        pid_t id = 0;
        for (pid_t next; ids >> next;) id = next;
        if (id == inner) return static_cast<pid_t>(std::stol(it->path().filename().string()));
      }
    }
    return 0;
  }

 private:
  static support::ProcessOptions in_a_namespace(support::ProcessOptions options) {
    options.pid_namespace = true;
    return options;
  }
  support::Process shell_;
};

// The pasted line run to its end.
support::RunResult run_pasted(support::ProcessOptions options) {
  Pasted pasted(std::move(options));
  const auto code = pasted.shell().wait_exit(std::chrono::seconds(60));
  return {code.value_or(-1), pasted.shell().out(), pasted.shell().err()};
}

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

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
}

void chown_tree(const fs::path& root, uid_t uid) { chown_tree(root, uid, uid); }

// A stopped server's folder and its backups kept elsewhere (linked), both
// given to another user, as a service user's are.
struct Theirs {
  uid_t owner;
  support::TempDir dir{"qv-root-jobs"};
  fs::path data;
  // Outside the tree a run as the other user is given, so that what a test
  // leaves to root there stays root's.
  fs::path kept = dir / "kept";
  explicit Theirs(uid_t uid = kOther, std::string_view name = "data", std::optional<gid_t> group = std::nullopt)
      : owner(uid), data(dir / "theirs" / name) {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    support::TestServer server;
    server.stop();
    fs::create_directories(data.parent_path());
    fs::copy(server.dir() / "data", data, fs::copy_options::recursive);
    fs::remove(data / admin::data_lock_file);
    fs::remove_all(data / "backups");
    fs::create_directories(kept);
    fs::create_directory_symlink(kept, data / "backups");
    chown_tree(dir / "theirs", owner, group.value_or(owner));
    chown_tree(kept, owner, group.value_or(owner));
  }
  // Everything of the user's, as it is now.
  std::map<std::string, std::string> now() const {
    auto all = owners_under(dir / "theirs");
    all.merge(owners_under(kept));
    return all;
  }
};

// The way on a refused run printed: the command after "run it as that
// user" and what it says the shell must have, to the line's end.
std::string printed_way(const std::string& err) {
  const auto said = err.find("run it as that user");
  if (said == std::string::npos) return {};
  const auto colon = err.find(": ", said);
  const auto end = err.find('\n', colon);
  if (colon == std::string::npos || end + 1 != err.size()) return {};
  return err.substr(colon + 2, end - colon - 2);
}

// A command of the server on `data`, run as root from where another user
// reaches the program, as the way on it prints names it.
support::RunResult run_as_root(const fs::path& data, std::vector<std::string> args) {
  auto command = support::server_command(data, std::move(args));
  command.binary = support::runnable_by_ordinary_user(command.binary);
  return support::run(std::move(command));
}

// Each command a line gives in parentheses ("(sudo chown …)").
std::vector<std::string> commands_in(const std::string& text) {
  std::vector<std::string> found;
  for (auto at = text.find("(sudo "); at != std::string::npos; at = text.find("(sudo ", at + 1))
    found.push_back(text.substr(at + 1, text.find(')', at) - at - 1));
  return found;
}

// `line` as a person pastes it into a root shell: through sh, from a
// folder of their own, with no data folder set, a home elsewhere and
// `shell_has` (run_pasted, Pasted).
support::ProcessOptions as_pasted(const std::string& line, const fs::path& from, std::string stdin_text = {},
                                  std::map<std::string, std::optional<std::string>> shell_has = {}) {
  shell_has["HOME"] = (from / "home").string();
  return support::ProcessOptions{.binary = "/bin/sh",
                                 .args = {"-c", line},
                                 .env = std::move(shell_has),
                                 .cwd = from,
                                 .stdin_text = std::move(stdin_text)};
}

// Each job run as root in a folder of another user's is refused, writing
// nothing; the way on it prints, pasted as it is, does that job with the
// same arguments on the same folder as that user: a user with a name, a
// system user's and a uid with no name alike. The shell it is pasted into
// gives the values the line takes from it, and nothing else of its own.
TEST(RootJobs, AJobRunAsRootInAnotherUsersFolderIsRefusedAndItsWayOnDoesItAsThatUserAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  // Named with what a shell takes apart, and what a line shows escaped; the
  // uid with no name in a group that is not its number. Each starts the
  // server with an invite, spaced as a person may type it.
  const struct {
    uid_t owner;
    gid_t group;
    std::string name;
    std::string shown;
    std::string registration;
  } folders[] = {
      {kOther, group_of_user(kOther), "data", "data", "invite:code-of-the-owner"},
      {kSystem, group_of_user(kSystem), "it's \"data\" $HOME", "it's \"data\" $HOME", "\tinvite:code-of-the-owner"},
      {unnamed_uid(), kOther, "data\nof\ta uid", "data\\nof\\ta uid", " invite:code-of-the-owner "},
  };
  for (const auto& [owner, group, name, shown, registration] : folders) {
    SCOPED_TRACE(fmt::format("uid {}", owner));
    Theirs t(owner, name, group);
    const std::string user = user_named(owner);
    const std::string data_shown = (t.dir / "theirs" / shown).string();
    // Root's shell is in a folder of its own, and names the data folder and
    // the jobs' files from there; the way on is pasted in another.
    const fs::path server = support::runnable_by_ordinary_user(QV_SERVER_BIN);
    const fs::path elsewhere = t.dir / "elsewhere";
    fs::create_directories(elsewhere / "home");
    const auto as_root = [&](std::vector<std::string> args, std::string stdin_text = {}) {
      return support::ProcessOptions{.binary = server,
                                     .args = std::move(args),
                                     .env = {{"QUORVANE_DATA", "theirs/" + name}},
                                     .cwd = t.dir.path(),
                                     .stdin_text = std::move(stdin_text)};
    };
    // A setting of the shell's that a job would refuse, were it passed on.
    const std::map<std::string, std::optional<std::string>> jobs_shell{{"QUORVANE_BIND", "\xff not text"}};
    const auto refused_then_pasted = [&](std::vector<std::string> args, std::string stdin_text = {}) {
      const auto before = t.now();
      const auto refused = support::run(as_root(args, stdin_text));
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_TRUE(refused.err.starts_with(fmt::format(
          "{} refused: {} belongs to {}, and what this job wrote there as root would be root's, which {}'s own jobs "
          "could not change; nothing was done; run it as that user: ",
          args[0], "theirs/" + shown, user, user)))
          << refused.err;
      EXPECT_TRUE(t.now() == before) << "something was written";
      const std::string way = printed_way(refused.err);
      EXPECT_NE(way, "") << refused.err;
      return run_pasted(as_pasted(way, elsewhere, std::move(stdin_text), jobs_shell));
    };
    // What only reads goes ahead as root: the export the import takes.
    const auto exported = support::run(as_root({"export", "chat.json"}));
    ASSERT_EQ(exported.code, 0) << exported.err;
    ASSERT_EQ(::chmod((t.dir / "chat.json").c_str(), 0644), 0);

    const auto backup = refused_then_pasted({"backup"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    const std::string written_to = "backup written to " + t.kept.string() + "/";
    ASSERT_TRUE(backup.out.starts_with(written_to)) << backup.out;
    const std::string made = backup.out.substr(written_to.size(), backup.out.size() - written_to.size() - 1);
    EXPECT_TRUE(fs::is_directory(t.kept / made)) << backup.out;
    // Made as the user, in the folder's group (a uid with no name has no group of its own).
    EXPECT_EQ(stat_of(t.kept / made).st_uid, owner);
    EXPECT_EQ(stat_of(t.kept / made).st_gid, group);

    const auto restore = refused_then_pasted({"restore", "theirs/" + name + "/backups/" + made});
    EXPECT_EQ(restore.code, 0) << restore.err;
    EXPECT_TRUE(restore.out.starts_with("restored ")) << restore.out;
    EXPECT_NE(restore.out.find(" from " + data_shown + "/backups/" + made + " "), std::string::npos)
        << restore.out;

    const auto import = refused_then_pasted({"import", "chat.json"});
    EXPECT_EQ(import.code, 0) << import.err;
    EXPECT_EQ(import.out, "imported workspace data from " + (t.dir / "chat.json").string() + "\n");

    // Each says the status it left; root's look at the token finds it the user's, as it should be.
    const auto set = refused_then_pasted({"provider-secret", "set", "uex", "4.1"}, "token-of-the-owner\n");
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.out.find("\"configured\":true"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("\"clientVersion\":\"4.1\""), std::string::npos) << set.out;
    EXPECT_TRUE(fs::is_regular_file(t.data / "secrets" / "uex.json")) << set.out;
    const auto status = support::run(as_root({"provider-secret", "status", "uex"}));
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find(fmt::format(
                  "posix mode (protected, only this service's account): 0600 owner uid {}\"", owner)),
              std::string::npos)
        << status.out;
    const auto clear = refused_then_pasted({"provider-secret", "clear", "uex"});
    EXPECT_EQ(clear.code, 0) << clear.err;
    EXPECT_NE(clear.out.find("\"configured\":false"), std::string::npos) << clear.out;

    // The start, with settings of its own, files named from root's folder,
    // and the values the shell must have.
    fs::create_directory(t.dir / "certs");
    const auto tls = support::write_self_signed(t.dir / "certs", "tls");
    chown_tree(t.dir / "certs", owner, group);
    const unsigned short port = support::free_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    const std::map<std::string, std::string> secrets{{"QUORVANE_LIVEKIT_API_SECRET", "livekit-secret-of-the-owner"},
                                                     {"QUORVANE_REGISTRATION", registration},
                                                     {"QUORVANE_TURN_SECRET", "turn-secret-of-the-owner"}};
    auto start = as_root({});
    start.env["QUORVANE_BIND"] = bind;
    start.env["QUORVANE_TLS_CERT"] = "certs/tls.crt.pem";
    start.env["QUORVANE_TLS_KEY"] = "certs/tls.key.pem";
    for (const auto& [secret, value] : secrets) start.env[secret] = value;
    const auto before = t.now();
    const auto fatal = support::run(start);
    EXPECT_EQ(fatal.code, 1);
    EXPECT_NE(fatal.err.find(fmt::format("quorvane-server: FATAL: theirs/{} belongs to {}", shown, user)),
              std::string::npos)
        << fatal.err;
    EXPECT_NE(fatal.err.find(" \xE2\x80\x94 refusing to start; run it as that user, from a shell where "
                             "QUORVANE_REGISTRATION, QUORVANE_LIVEKIT_API_SECRET and QUORVANE_TURN_SECRET are set "
                             "as they are here: "),
              std::string::npos)
        << fatal.err;
    for (const std::string_view never : {"turn-secret", "livekit-secret", "code-of-the-owner"})
      EXPECT_EQ(fatal.err.find(never), std::string::npos) << fatal.err;
    EXPECT_TRUE(t.now() == before) << "something was written";
    const std::string way = printed_way(fatal.err);
    // The pasting shell has settings and a home of its own, which the start does not take.
    std::map<std::string, std::optional<std::string>> shell_has{
        {"QUORVANE_ADMIN_PORT", std::to_string(support::free_port())}, {"QUORVANE_MAX_USERS", "0"}};
    for (const auto& [secret, value] : secrets) shell_has[secret] = value;

    // Pasted where one of them is unset, or empty: nothing starts.
    std::vector<std::pair<std::string, std::optional<std::string>>> missing;
    for (const auto& [secret, value] : secrets) missing.emplace_back(secret, std::nullopt);
    missing.emplace_back("QUORVANE_TURN_SECRET", "");
    for (const auto& [secret, value] : missing) {
      SCOPED_TRACE(fmt::format("{} {}", secret, value ? "empty" : "unset"));
      auto has = shell_has;
      has[secret] = value;
      Pasted stopped(as_pasted(way, elsewhere, {}, has));
      const bool started = stopped.shell().wait_for_output("quorvane-server starting");
      EXPECT_FALSE(started) << stopped.shell().out();
      if (started) continue;  // ended with its namespace
      const auto code = stopped.shell().wait_exit();
      ASSERT_TRUE(code.has_value());
      EXPECT_NE(*code, 0);
      EXPECT_NE(stopped.shell().err().find(secret + ": is not set in this shell"), std::string::npos)
          << stopped.shell().err();
      EXPECT_EQ(stopped.shell().out(), "");
      EXPECT_FALSE(listening(port));
      EXPECT_TRUE(t.now() == before) << "something was written";
    }

    Pasted served(as_pasted(way, elsewhere, {}, shell_has));
    ASSERT_TRUE(served.shell().wait_for_output(
        fmt::format("quorvane-server listening on {} over TLS (ws path: /ws, data: {})", bind, data_shown)))
        << served.shell().out() << served.shell().err();
    const std::string starting = "quorvane-server starting pid=";
    const std::string out = served.shell().out();
    pid_t inner = 0;
    const auto at = out.find(starting);
    ASSERT_NE(at, std::string::npos) << out;
    std::from_chars(out.data() + at + starting.size(), out.data() + out.size(), inner);
    const pid_t pid = served.seen_here(inner);
    ASSERT_GT(pid, 0) << out;
    // Its settings are the line's, each file named as root's shell named it.
    auto env = environment_of(pid);
    std::map<std::string, std::string> settings;
    for (const auto& [key, value] : env)
      if (key.starts_with("QUORVANE_")) settings[key] = value;
    auto given = secrets;
    given.merge(std::map<std::string, std::string>{{"QUORVANE_DATA", (t.dir / "theirs" / name).string()},
                                                   {"QUORVANE_BIND", bind},
                                                   {"QUORVANE_TLS_CERT", tls.cert.string()},
                                                   {"QUORVANE_TLS_KEY", tls.key.string()}});
    EXPECT_EQ(settings, given);
    EXPECT_NE(env["HOME"], (elsewhere / "home").string());
    // Stopped as itself: the shell that started it need not be its parent.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(served.shell().wait_exit(std::chrono::seconds(60)).has_value());

    for (const auto& [path, was] : t.now())
      EXPECT_TRUE(was.starts_with(fmt::format("{}:", owner))) << path << " is " << was;
  }
}

// A secret set empty is none: the way on carries it as it is, and pasted
// where the shell has none, the server starts as it would here.
TEST(RootJobs, ASecretSetEmptyGoesOnTheWayOnAsItIsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as root in another user's folder";
  Theirs t;
  const unsigned short port = support::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto start = support::server_command(t.data, {});
  start.binary = support::runnable_by_ordinary_user(start.binary);
  start.env["QUORVANE_BIND"] = bind;
  start.env["QUORVANE_TURN_SECRET"] = "";
  const auto fatal = support::run(start);
  EXPECT_EQ(fatal.code, 1);
  const std::string way = printed_way(fatal.err);
  EXPECT_NE(way.find(" QUORVANE_TURN_SECRET='' "), std::string::npos) << fatal.err;
  EXPECT_EQ(fatal.err.find("from a shell where"), std::string::npos) << fatal.err;
  Pasted served(as_pasted(way, t.dir.path()));
  EXPECT_TRUE(served.shell().wait_for_output("quorvane-server listening on " + bind))
      << served.shell().out() << served.shell().err();
  EXPECT_TRUE(listening(port));
}

// Of another user's folder, root's export and a token's status only read:
// both go ahead, and nothing there changes. The status takes the token to
// be the user's, as the user's own jobs make it.
TEST(RootJobs, WhatOnlyReadsAnotherUsersFolderGoesAheadAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  Theirs t;
  auto before = t.now();
  const auto exported = support::run_server_command(t.data, {"export", (t.dir / "chat.json").string()});
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported workspace data to " + (t.dir / "chat.json").string() + "\n");
  std::error_code ec;
  EXPECT_GT(fs::file_size(t.dir / "chat.json", ec), 0u) << ec.message();
  const auto status = support::run_server_command(t.data, {"provider-secret", "status", "uex"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\"configured\":false"), std::string::npos) << status.out;
  EXPECT_TRUE(t.now() == before) << "something was written";

  const auto set = support::run_as_ordinary_user(
      t.dir / "theirs", support::server_command(t.data, {"provider-secret", "set", "uex"}, "token-of-the-owner\n"));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->code, 0) << set->err;
  const fs::path token = t.data / "secrets" / "uex.json";
  // The user's token, and one a root job of another build left.
  const std::pair<uid_t, const char*> tokens[] = {
      {kOther, "protected, only this service's account"}, {0, "protected, BUT NOT THE EXPECTED ACCOUNT"}};
  for (const auto& [owner, said] : tokens) {
    SCOPED_TRACE(fmt::format("the token of uid {}", owner));
    ASSERT_EQ(::chown(token.c_str(), owner, owner), 0);
    before = t.now();
    const auto of = support::run_server_command(t.data, {"provider-secret", "status", "uex"});
    EXPECT_EQ(of.code, 0) << of.err;
    EXPECT_NE(of.out.find("\"configured\":true"), std::string::npos) << of.out;
    EXPECT_NE(of.out.find(fmt::format("\"protection\":\"posix mode ({}): 0600 owner uid {}\"", said, owner)),
              std::string::npos)
        << of.out;
    EXPECT_TRUE(t.now() == before) << "something was written";
  }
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
  // The host is no command: started as that user, with this folder as its data folder.
  EXPECT_TRUE(restore.error().ends_with(fmt::format(
      "; start the desktop host as {} instead, signed in to the desktop as that user, with {} as its data folder in "
      "Server Profile \xE2\x80\xBA Core setup, or set a data folder of your own there. Nothing in {} was changed.",
      user_named(kOther), t.data.string(), t.data.string())))
      << restore.error();
  const auto finish = host_core::finish_unfinished_restore(t.data);
  ASSERT_FALSE(finish);
  EXPECT_TRUE(finish.error().starts_with("Server not started: " + theirs)) << finish.error();

  EXPECT_TRUE(owners_under(t.dir / "theirs") == before) << "something was written";
  EXPECT_TRUE(owners_under(t.kept) == kept_before) << "something was written where the backups are";
}

// A uid with no account has no desktop to start the host in: the host says
// so, and what it can do instead.
TEST(RootJobs, TheHostRunAsRootInTheFolderOfAUidWithNoNameSaysWhatItCanDoAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root in another user's folder";
  const uid_t owner = unnamed_uid();
  Theirs t(owner);
  const auto before = t.now();
  const auto backup = host_core::backup_now(t.data, false);
  ASSERT_FALSE(backup) << "made " << backup->id;
  EXPECT_EQ(backup.error(),
            fmt::format("Backup not made: {0} belongs to uid {1}, and what the host wrote there as root would be "
                        "root's, which uid {1}'s own jobs could not change; this system has no account of uid {1} to "
                        "start the desktop host in: set a data folder of your own in Server Profile \xE2\x80\xBA "
                        "Core setup. Nothing was changed.",
                        t.data.string(), owner));
  EXPECT_TRUE(t.now() == before) << "something was written";
}

// A data folder of root's whose backups are kept in another user's folder
// is refused too: the record and the backups would be root's there. A link
// is said to lead there; a plain folder is named as itself. That user could
// not take the data folder's lock, so the way on gives the backups folder
// to root, or the data folder to that user; either, run as printed, lets
// the backup go ahead.
TEST(RootJobs, ABackupsFolderOfAnotherUsersIsRefusedToARootJobAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  for (const bool linked : {true, false}) {
    for (const bool to_root : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, given to {}", linked ? "linked" : "plain", to_root ? "root" : "the user"));
      Theirs t;
      chown_tree(t.data, 0);
      ASSERT_EQ(::lchown(t.data.parent_path().c_str(), 0, 0), 0);
      const fs::path backups = t.data / "backups";
      if (!linked) {
        fs::remove(backups);
        fs::create_directory(backups);
        ASSERT_EQ(::chown(backups.c_str(), kOther, kOther), 0);
      }
      const fs::path folder = linked ? t.kept : backups;
      const auto before = owners_under(t.dir.path());
      const auto run = run_as_root(t.data, {"backup"});
      EXPECT_EQ(run.code, 1);
      const std::string user = user_named(kOther);
      const std::string named =
          linked ? fmt::format("{}, which {} leads to,", t.kept.string(), backups.string()) : backups.string();
      EXPECT_TRUE(run.err.starts_with(
          fmt::format("backup refused: {} belongs to {}, and what this job wrote there", named, user)))
          << run.err;
      const std::string ways = fmt::format(
          "give the backups folder to root, who owns the data folder (sudo chown -R 'root' '{}'), or the data folder "
          "to {} (sudo chown -R '{}' '{}') and ",
          folder.string(), user, user, t.data.string());
      EXPECT_TRUE(run.err.ends_with("; nothing was done; " + ways + "run it as that user\n")) << run.err;
      // The start and the host say the same.
      auto start = support::server_command(t.data, {});
      start.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(support::free_port());
      const auto fatal = support::run(start);
      EXPECT_EQ(fatal.code, 1);
      EXPECT_TRUE(fatal.err.ends_with(" \xE2\x80\x94 refusing to start; " + ways + "run it as that user\n"))
          << fatal.err;
      const auto host = host_core::backup_now(t.data, false);
      ASSERT_FALSE(host) << "made " << host->id;
      EXPECT_NE(host.error().find("; " + ways + "start the desktop host as that user"), std::string::npos)
          << host.error();
      EXPECT_TRUE(owners_under(t.dir.path()) == before);

      const auto commands = commands_in(ways);
      ASSERT_EQ(commands.size(), 2u) << ways;
      const auto given = run_pasted(as_pasted(commands[to_root ? 0 : 1], t.dir.path()));
      ASSERT_EQ(given.code, 0) << given.err;
      auto backup = run_as_root(t.data, {"backup"});
      if (!to_root) {
        // The data folder is the user's now: its way on runs the job as that user.
        EXPECT_EQ(backup.code, 1);
        const std::string way = printed_way(backup.err);
        EXPECT_TRUE(way.starts_with("sudo -u 'nobody' env ")) << backup.err;
        backup = run_pasted(as_pasted(way, t.dir.path()));
      }
      EXPECT_EQ(backup.code, 0) << backup.err;
      const std::string written_to = "backup written to " + folder.string() + "/";
      ASSERT_TRUE(backup.out.starts_with(written_to)) << backup.out;
      const fs::path made = folder / backup.out.substr(written_to.size(), backup.out.size() - written_to.size() - 1);
      EXPECT_EQ(stat_of(made).st_uid, to_root ? 0 : kOther) << made;
    }
  }
}

// Two accounts of one name: sudo, chown and a sign-in take the name as the
// first's. A folder of the first is named by the name; one of the second by
// its number, which the way on, pasted as printed, runs the job as; the
// host says no desktop can be signed in to as that uid.
TEST(RootJobs, AFolderOfTheSecondOfTwoAccountsOfOneNameIsNamedByItsNumberAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a passwd file of its own";
  const uid_t first = unnamed_uid(5000);
  const uid_t second = unnamed_uid(first + 1);
  const std::vector<std::string> accounts{fmt::format("qv-twice:x:{0}:{0}::/nonexistent:/usr/sbin/nologin", first),
                                          fmt::format("qv-twice:x:{0}:{0}::/nonexistent:/usr/sbin/nologin", second)};
  const std::pair<uid_t, std::string> owners[] = {{first, "sudo -u 'qv-twice' env "},
                                                  {second, fmt::format("sudo -u '#{}' env ", second)}};
  for (const auto& [owner, runs_as] : owners) {
    SCOPED_TRACE(fmt::format("uid {}", owner));
    Theirs t(owner);
    // What the child that sees both accounts says, one text after another.
    const auto said = support::with_accounts(accounts, [&] {
      const auto refused = run_as_root(t.data, {"backup"});
      const auto pasted = run_pasted(as_pasted(printed_way(refused.err), t.dir.path()));
      const auto host = host_core::backup_now(t.data, false);
      return fmt::format("{}\x1e{}\x1e{}\x1e{}\x1e{}", refused.err, pasted.code, pasted.out, pasted.err,
                         host ? std::string("made") : host.error());
    });
    ASSERT_TRUE(said) << said.error();
    std::vector<std::string> texts;
    std::istringstream parts(*said);
    for (std::string part; std::getline(parts, part, '\x1e');) texts.push_back(part);
    ASSERT_EQ(texts.size(), 5u) << *said;
    EXPECT_TRUE(printed_way(texts[0]).starts_with(runs_as)) << texts[0];
    EXPECT_EQ(texts[1], "0") << texts[3];
    const std::string written_to = "backup written to " + t.kept.string() + "/";
    ASSERT_TRUE(texts[2].starts_with(written_to)) << texts[2] << texts[3];
    EXPECT_EQ(stat_of(t.kept / texts[2].substr(written_to.size(), texts[2].size() - written_to.size() - 1)).st_uid,
              owner);
    const std::string desktop =
        fmt::format("its name, qv-twice, is an earlier account's, which a sign-in by that name reaches, so no "
                    "desktop can be signed in to as uid {} to start the desktop host in",
                    owner);
    EXPECT_EQ(texts.back().find(desktop) != std::string::npos, owner == second) << texts.back();
    EXPECT_EQ(texts.back().find("start the desktop host as qv-twice instead") != std::string::npos, owner == first)
        << texts.back();
  }
}

// The record of whose backups a folder holds, or the backups folder
// itself, left to root by a job of another build (the folder at 0700): the
// service user's job says whose it is and that this user may not read it,
// not that a file should be put back, and how to give it back; run as
// printed, that lets the next backup go ahead.
TEST(RootJobs, ARecordOrABackupsFolderTheJobsUserMayNotReadIsNamedWithAWayToGiveItBackAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave a record to root in another user's folder";
  enum class Left { record, linked_folder, plain_folder };
  const std::pair<Left, const char*> cases[] = {
      {Left::record, "the record"}, {Left::linked_folder, "a linked folder"}, {Left::plain_folder, "a plain folder"}};
  for (const auto& [left, what] : cases) {
    SCOPED_TRACE(what);
    Theirs t;
    // The user's runs are given a folder of their own, not the tree root left things in.
    const fs::path scratch = t.dir / "scratch";
    fs::create_directory(scratch);
    const auto backup = [&] {
      return support::run_as_ordinary_user(scratch, support::server_command(t.data, {"backup"}));
    };
    const auto first = backup();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->code, 0) << first->err;
    const fs::path backups = left == Left::plain_folder ? t.data / "backups" : t.kept;
    const fs::path record = backups / admin::backups_owner_file;
    if (left == Left::record) {
      ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
    } else {
      if (left == Left::plain_folder) {
        fs::remove(backups);
        fs::create_directory(backups);
      }
      chown_tree(backups, 0);
      ASSERT_EQ(::chmod(backups.c_str(), 0700), 0);
    }
    const auto next = backup();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->code, 1);
    const std::string user = user_named(kOther);
    const std::string said =
        left != Left::record
            ? fmt::format("{} belongs to root, and this job's user ({}) may not look into it, where {} says which "
                          "data folder the backups there are of: give it back to this job's user (sudo chown -R "
                          "'{}' '{}'), whose the backups are",
                          backups.string(), user, record.filename().string(), user, backups.string())
            : fmt::format("{} belongs to root, and this job's user ({}) may not read it; it says which data folder "
                          "the backups in {} are of: give it to this job's user (sudo chown '{}' '{}'), whose the "
                          "backups are",
                          record.string(), user, backups.string(), user, record.string());
    EXPECT_NE(next->err.find(said), std::string::npos) << next->err;
    EXPECT_EQ(next->err.find("put back the file that was there"), std::string::npos) << next->err;
    // The way on, as printed.
    const auto commands = commands_in(said);
    ASSERT_EQ(commands.size(), 1u) << said;
    const auto given = run_pasted(as_pasted(commands[0], t.dir.path()));
    EXPECT_EQ(given.code, 0) << given.err;
    const auto again = backup();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->code, 0) << again->err;
  }
}

}  // namespace root_jobs_e2e
