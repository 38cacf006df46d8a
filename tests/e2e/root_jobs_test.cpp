// A job run as root never leaves root's files in a data folder, or a
// backups folder, that another user owns: it is refused before it writes
// anything, naming the user to run it as. And a record that the job's user
// may not read is named as such, never as a file to put back.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "host_core/backups.hpp"
#include "support/certs.hpp"
#include "support/fake_media_server.hpp"
#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace root_jobs_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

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
    pid_t found = 0;
    each_in_namespace([&](const fs::path& proc) {
      std::ifstream in(proc / "status");
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("NSpid:")) continue;
        // The ids from this namespace's down to its own: the last is its id there.
        std::istringstream ids(line.substr(6));
        pid_t id = 0;
        for (pid_t next; ids >> next;) id = next;
        if (id == inner) found = static_cast<pid_t>(std::stol(proc.filename().string()));
      }
    });
    return found;
  }

  // The command line of each process the pasted line started (those of its
  // namespace), its words joined by spaces: none of the machine's others.
  std::vector<std::string> command_lines() {
    std::vector<std::string> lines;
    each_in_namespace([&](const fs::path& proc) {
      std::ifstream in(proc / "cmdline", std::ios::binary);
      std::string line{std::istreambuf_iterator<char>(in), {}};
      std::ranges::replace(line, '\0', ' ');
      if (!line.empty()) lines.push_back(std::move(line));
    });
    return lines;
  }

 private:
  // `seen` of each process's folder in /proc whose pid namespace is the pasted line's.
  void each_in_namespace(const std::function<void(const fs::path&)>& seen) {
    const auto first = support::children_of(shell_.pid());
    if (first.empty()) return;
    std::error_code ec;
    const auto ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", first.front()), ec);
    if (ec) return;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path() / "ns" / "pid", link_ec) != ns || link_ec) continue;
      seen(it->path());
    }
  }

  static support::ProcessOptions in_a_namespace(support::ProcessOptions options) {
    options.pid_namespace = true;
    return options;
  }
  support::Process shell_;
};

// The server a pasted line started, as this process sees it (once it said
// it started); 0 where there is none.
pid_t server_of(Pasted& pasted) {
  const std::string starting = "quorvane-server starting pid=";
  const std::string out = pasted.shell().out();
  const auto at = out.find(starting);
  if (at == std::string::npos) return 0;
  pid_t inner = 0;
  std::from_chars(out.data() + at + starting.size(), out.data() + out.size(), inner);
  return inner > 0 ? pasted.seen_here(inner) : 0;
}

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

// `pasted` in a mount namespace of its own where /etc/sudoers is `sudoers`,
// the system's file left as it is.
support::ProcessOptions with_sudoers(support::ProcessOptions pasted, const fs::path& sudoers) {
  std::vector<std::string> args{"-m", "--propagation", "private", "--", "/bin/sh", "-c",
                                "mount --bind \"$0\" /etc/sudoers && exec \"$@\"", sudoers.string(),
                                pasted.binary.string()};
  args.insert(args.end(), pasted.args.begin(), pasted.args.end());
  pasted.binary = "/usr/bin/unshare";
  pasted.args = std::move(args);
  return pasted;
}

// The command line of every process there is, its words joined by spaces.
std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string line{std::istreambuf_iterator<char>(in), {}};
    std::ranges::replace(line, '\0', ' ');
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The numbers after "<key>:" in /proc/<pid>/status.
std::vector<gid_t> status_numbers(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::vector<gid_t> numbers;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream words(line.substr(key.size() + 1));
    for (gid_t n; words >> n;) numbers.push_back(n);
  }
  return numbers;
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
    // A token piped into root's run is said to be piped into the line, which cannot carry it.
    const auto refused_then_pasted = [&](std::vector<std::string> args, std::string stdin_text = {}) {
      const auto before = t.now();
      const auto refused = support::run(as_root(args, stdin_text));
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_TRUE(refused.err.starts_with(fmt::format(
          "{} refused: {} belongs to {}, and what this job wrote there as root would be root's, which {}'s own jobs "
          "could not change; nothing was done; run it as that user{}: ",
          args[0], "theirs/" + shown, user, user,
          args[0] == "provider-secret" && args[1] == "set" ? ", with the token piped into it or typed when it asks"
                                                           : "")))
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
    const pid_t pid = server_of(served);
    ASSERT_GT(pid, 0) << served.shell().out();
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

// The refused start's way on, pasted where the TURN and media server
// secrets and an invite are set, carries each from the shell to the server
// in the environment alone: none is on any process's command line while the
// server runs (sudo's, which stays its parent, and env's, which it names),
// nor in sudo's log; and the server has each: it asks for the invite at a
// registration, gives TURN credentials of that secret and signs its calls
// to the media server with the other. Through sudo for an account, through
// setpriv for a uid with none.
TEST(RootJobs, TheSecretsTheRefusedStartsWayOnCarriesAreOnNoCommandLineNorInSudosLogAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as root in another user's folder";
  // Of this run alone, so that no other process of the machine's (this
  // test run beside itself) can hold them.
  const std::string run = fmt::format("{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string turn_secret = "turn-secret-" + run;
  const std::string media_secret = "media-secret-of-thirty-two-bytes-" + run;
  const std::string code = "c0de-" + run;
  const std::map<std::string, std::string> secrets{{"QUORVANE_TURN_SECRET", turn_secret},
                                                   {"QUORVANE_LIVEKIT_API_SECRET", media_secret},
                                                   {"QUORVANE_REGISTRATION", "invite:" + code}};
  for (const uid_t owner : {kOther, unnamed_uid()}) {
    const bool by_sudo = owner == kOther;
    SCOPED_TRACE(by_sudo ? "through sudo" : "through setpriv");
    Theirs t(owner);
    support::FakeMediaServer media("devkey", media_secret);
    const unsigned short port = support::free_port();
    const unsigned short admin_port = support::free_port();
    const std::string turn_urls = "turn:127.0.0.1:3478?transport=udp";
    auto start = support::server_command(t.data, {});
    start.binary = support::runnable_by_ordinary_user(start.binary);
    start.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port);
    start.env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port);
    start.env["QUORVANE_LIVEKIT_URL"] = media.ws_url();
    start.env["QUORVANE_LIVEKIT_API_KEY"] = "devkey";
    start.env["QUORVANE_TURN_URLS"] = turn_urls;
    for (const auto& [name, value] : secrets) start.env[name] = value;
    const auto fatal = support::run(start);
    ASSERT_EQ(fatal.code, 1) << fatal.err;
    const std::string way = printed_way(fatal.err);
    ASSERT_NE(way, "") << fatal.err;

    // sudo there logs each command it runs to a file of the test's.
    const fs::path log = t.dir / "sudo.log";
    const fs::path sudoers = t.dir / "sudoers";
    std::ofstream(sudoers) << fmt::format(
        "Defaults env_reset\nDefaults logfile={}\nDefaults !syslog\nroot ALL=(ALL:ALL) ALL\n", log.string());
    ASSERT_EQ(::chmod(sudoers.c_str(), 0440), 0);
    // An env ahead of the system's on the shell's path, where sudo and
    // setpriv find it, records the words it is given.
    const fs::path bin = t.dir / "bin";
    const fs::path words = t.dir / "env-words";
    fs::create_directory(bin);
    std::ofstream(bin / "env") << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\nexec /usr/bin/env \"$@\"\n",
                                              words.string());
    ASSERT_EQ(::chmod((bin / "env").c_str(), 0755), 0);
    std::ofstream{words};
    ASSERT_EQ(::chown(words.c_str(), owner, owner), 0);

    std::map<std::string, std::optional<std::string>> shell_has{{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    for (const auto& [name, value] : secrets) shell_has[name] = value;
    Pasted served(with_sudoers(as_pasted(way, t.dir.path(), {}, shell_has), sudoers));
    ASSERT_TRUE(served.shell().wait_for_output("quorvane-server listening on 127.0.0.1:" + std::to_string(port)))
        << served.shell().out() << served.shell().err();
    ASSERT_GT(server_of(served), 0) << served.shell().out();

    // sudo, where it runs the job, stays the server's parent; every process of the machine holds none of them.
    const auto pasted_lines = served.command_lines();
    EXPECT_EQ(std::ranges::any_of(pasted_lines, [](const std::string& line) { return line.starts_with("sudo "); }),
              by_sudo);
    const auto lines = command_lines();
    const std::string env_words = text_of(words);
    EXPECT_NE(env_words, "") << "env was not run";
    const std::string logged = text_of(log);
    EXPECT_EQ(logged.find("COMMAND=") != std::string::npos, by_sudo) << logged;
    for (const auto& [name, value] : secrets) {
      SCOPED_TRACE(name);
      for (const std::string& line : lines) EXPECT_EQ(line.find(value), std::string::npos) << line;
      EXPECT_EQ(env_words.find(value), std::string::npos) << env_words;
      EXPECT_EQ(logged.find(value), std::string::npos) << logged;
    }

    // The invite is asked for.
    const auto registered = [&](const std::string& extra) {
      return support::http("127.0.0.1", port,
                           {"POST", "/auth/register",
                            R"({"credentials":{"username":"gina","password":"ginas password"},)"
                            R"("device":{"name":"d","platform":"p"})" +
                                extra + "}",
                            {{"Content-Type", "application/json"}}, support::fresh_loopback_address()});
    };
    const auto uninvited = registered("");
    EXPECT_EQ(uninvited.status, 403);
    EXPECT_EQ(uninvited.body, R"({"error":"inviteRequired"})");
    const auto invited = registered(R"(,"inviteCode":")" + code + "\"");
    ASSERT_EQ(invited.status, 200) << invited.body;
    std::smatch said_token, said_id;
    ASSERT_TRUE(std::regex_search(invited.body, said_token, std::regex(R"re("token":"([0-9a-f]{64})")re")) &&
                std::regex_search(invited.body, said_id, std::regex(R"re("userId":"([^"]+)")re")))
        << invited.body;
    const std::string user_id = said_id[1];
    // The TURN credential is of the secret; the media server's calls are signed with the other.
    const auto granted = support::http("127.0.0.1", admin_port,
                                       {"PUT", "/admin/members/" + user_id + "/roles",
                                        R"({"roleIds":["role_owner","role_member"]})",
                                        {{"Host", "127.0.0.1:" + std::to_string(admin_port)},
                                         {"Content-Type", "application/json"}},
                                        {}});
    ASSERT_EQ(granted.status, 200) << granted.body;
    support::Member member(port, said_token[1], user_id);
    ASSERT_TRUE(member.welcomed);
    const std::string channel = member.ok("channel.create", {{"name", "lounge"}, {"kind", "voice"}}).value("id", "");
    const json token = member.ok("voice.token", {{"channelId", channel}});
    const json turn = support::at(token, "/iceServers/1");
    ASSERT_TRUE(turn.contains("username")) << token.dump();
    EXPECT_EQ(turn["urls"], json::array({turn_urls})) << token.dump();
    EXPECT_EQ(turn["credential"], support::turn_credential(turn_secret, turn["username"].get<std::string>()));
    EXPECT_GE(media.count("CreateRoom"), 1u);
    for (const auto& request : media.requests()) EXPECT_TRUE(request.authorized) << request.path;
  }
}

// A run as a uid with no account never holds root's group: a folder given
// to it by number alone (chown -R <uid>) keeps root's group, and its job
// runs in nogroup (the uid's own number where the system has none), with no
// other group, and cannot read what only root's group may. A folder of
// another group still gives its job that group.
TEST(RootJobs, ARunAsAUidWithNoAccountNeverHoldsRootsGroupAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root in another user's folder";
  const uid_t owner = unnamed_uid();
  const group* nogroup = ::getgrnam("nogroup");
  const gid_t none_of_roots = nogroup != nullptr ? nogroup->gr_gid : owner;
  const gid_t another = unnamed_uid(owner + 1);
  const std::pair<gid_t, gid_t> groups[] = {{0, none_of_roots}, {another, another}};
  for (const auto& [folder_group, job_group] : groups) {
    SCOPED_TRACE(fmt::format("a folder of group {}", folder_group));
    Theirs t(owner, "data", folder_group);
    // A file only root and the folder's group may read.
    const fs::path chat = t.dir / "chat.json";
    const auto exported = run_as_root(t.data, {"export", chat.string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    ASSERT_EQ(::chown(chat.c_str(), 0, folder_group), 0);
    ASSERT_EQ(::chmod(chat.c_str(), 0640), 0);
    const auto refused = run_as_root(t.data, {"import", chat.string()});
    ASSERT_EQ(refused.code, 1) << refused.err;
    const std::string way = printed_way(refused.err);
    EXPECT_TRUE(way.starts_with(fmt::format("setpriv --reuid={} --regid={} --clear-groups ", owner, job_group)))
        << refused.err;
    const auto imported = run_pasted(as_pasted(way, t.dir.path()));
    EXPECT_EQ(imported.code == 0, folder_group != 0) << imported.out << imported.err;

    auto start = support::server_command(t.data, {});
    start.binary = support::runnable_by_ordinary_user(start.binary);
    start.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(support::free_port());
    const auto fatal = support::run(start);
    ASSERT_EQ(fatal.code, 1) << fatal.err;
    Pasted served(as_pasted(printed_way(fatal.err), t.dir.path()));
    ASSERT_TRUE(served.shell().wait_for_output("quorvane-server listening on "))
        << served.shell().out() << served.shell().err();
    const pid_t pid = server_of(served);
    ASSERT_GT(pid, 0) << served.shell().out();
    EXPECT_EQ(status_numbers(pid, "Gid"), std::vector<gid_t>(4, job_group));
    EXPECT_EQ(status_numbers(pid, "Groups"), std::vector<gid_t>{});
  }
}

// root's own data folder whose backups folder is another user's: root's
// look at its own token there finds it root's, as root's jobs make it.
TEST(RootJobs, TheStatusOfRootsTokenInRootsFolderWithAnotherUsersBackupsFolderTakesItAsRootsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a backups folder to another user";
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "plain");
    Theirs t;
    chown_tree(t.dir / "theirs", 0);
    chown_tree(t.kept, 0);
    const auto set = support::run(support::server_command(t.data, {"provider-secret", "set", "uex"}, "token-of-root\n"));
    ASSERT_EQ(set.code, 0) << set.err;
    if (linked) {
      chown_tree(t.kept, kOther);
    } else {
      fs::remove(t.data / "backups");
      fs::create_directory(t.data / "backups");
      ASSERT_EQ(::chown((t.data / "backups").c_str(), kOther, kOther), 0);
    }
    const auto before = owners_under(t.dir.path());
    const auto status = run_as_root(t.data, {"provider-secret", "status", "uex"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("\"protection\":\"posix mode (protected, only this service's account): 0600 owner uid 0\""),
              std::string::npos)
        << status.out;
    EXPECT_TRUE(owners_under(t.dir.path()) == before) << "something was written";
  }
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

// Root's own data folder beside a folder of the user's (a copy of it made
// before either had an id), its "backups" a link to the user's backups
// folder too.
struct Beside {
  Theirs t;
  fs::path ours = t.dir / "ours" / "data";
  fs::path shared = fs::canonical(t.kept);
  fs::path scratch = t.dir / "scratch";  // what a run as the user is given
  Beside() {
    fs::create_directories(ours.parent_path());
    fs::copy(t.data, ours, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(ours / admin::data_folder_id_file);
    chown_tree(t.dir / "ours", 0);
    fs::create_directories(scratch);
  }
  // A command of the server on the user's folder, as the user.
  support::RunResult theirs_job(std::vector<std::string> args) const {
    const auto run = support::run_as_ordinary_user(scratch, support::server_command(t.data, std::move(args)));
    return run ? *run : support::RunResult{-1, "", run.error()};
  }
  // The host's backup of the user's folder, as the user: its id, or "-" and why not.
  std::string theirs_host_backup() const {
    const auto made = support::as_ordinary_user(scratch, [&] {
      const auto backup = host_core::backup_now(t.data, false);
      return backup ? backup->id : "-" + backup.error();
    });
    return made.value_or("-" + made.error());
  }
  // The ids the host lists of the user's folder, as the user.
  std::string theirs_listed() const {
    const auto listed = support::as_ordinary_user(scratch, [&] {
      std::string ids;
      for (const auto& b : host_core::list_backups(t.data)) ids += b.id + " ";
      return ids;
    });
    return listed.value_or("-" + listed.error());
  }
  // The line a job of root's folder is refused with while the user's folder owns the backups.
  std::string anothers() const {
    return fmt::format("{} leads to {}, which holds the backups of another data folder ({}): give each data folder a "
                       "backups folder of its own",
                       (ours / "backups").string(), shared.string(), fs::canonical(t.data).string());
  }
};

// Root's own data folder whose backups lead to the backups folder of a
// data folder of another user's: every root job, the start and the host say
// whose backups the folder holds, first, and print no way that gives it to
// anyone or runs a job there. Each way printed, followed as printed, and the
// way the line gives (a backups folder of root's folder's own), leave the
// other folder's backup, restore and listing, as its user, as they were;
// the last lets root's jobs go ahead.
TEST(RootJobs, ABackupsFolderOfAnotherDataFolderIsGivenToNoOneByARootJobAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root beside another user's folder";
  const auto made = [] {
    auto b = std::make_unique<Beside>();
    const std::string first = b->theirs_host_backup();
    EXPECT_FALSE(first.starts_with("-")) << first;
    return std::pair{std::move(b), first};
  };
  const auto theirs_go_on = [](const Beside& b, const std::string& first) {
    const auto backup = b.theirs_job({"backup"});
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_TRUE(backup.out.starts_with("backup written to " + b.t.kept.string() + "/")) << backup.out;
    const auto restore = b.theirs_job({"restore", (b.t.data / "backups" / first).string()});
    EXPECT_EQ(restore.code, 0) << restore.err;
    EXPECT_TRUE(restore.out.starts_with("restored ")) << restore.out;
    EXPECT_NE(b.theirs_listed().find(first + " "), std::string::npos) << b.theirs_listed();
  };

  auto [b, first] = made();
  const std::string line = b->anothers();
  const auto before = owners_under(b->t.dir.path());
  auto start = support::server_command(b->ours, {});
  start.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(support::free_port());
  const auto cli_said = [](const support::RunResult& run) {
    return run.code == 1 && run.out.empty() ? run.err : fmt::format("exit {}: {}{}", run.code, run.out, run.err);
  };
  const auto started = support::run(start);
  const auto host_backup = host_core::backup_now(b->ours, false);
  const auto host_restore = host_core::restore_backup(b->ours, first, false);
  const std::pair<std::string, std::string> said[] = {
      {cli_said(run_as_root(b->ours, {"backup"})), "backup refused: " + line + "; nothing was done\n"},
      {cli_said(run_as_root(b->ours, {"restore", (b->t.kept / first).string()})),
       "restore refused: " + line + "; nothing was done\n"},
      {started.code == 1 ? started.err : fmt::format("exit {}: {}", started.code, started.err),
       "quorvane-server: FATAL: " + line + " \xE2\x80\x94 refusing to start\n"},
      {host_backup ? "made " + host_backup->id : host_backup.error(),
       "Backup not made: " + line + ". Nothing was changed."},
      {host_restore ? "restored" : host_restore.error(),
       "Restore not started: " + line + ". Nothing in " + b->ours.string() + " was changed."},
  };
  std::set<std::string> ways;
  for (const auto& [text, expected] : said) {
    EXPECT_EQ(text, expected);
    for (auto& command : commands_in(text)) ways.insert(std::move(command));
  }
  EXPECT_TRUE(owners_under(b->t.dir.path()) == before) << "something was written";

  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    auto [fresh, its_first] = made();
    // The same way, of the fresh folders.
    std::string theirs = way;
    for (auto at = theirs.find(b->t.dir.path().string()); at != std::string::npos;
         at = theirs.find(b->t.dir.path().string(), at + 1))
      theirs.replace(at, b->t.dir.path().string().size(), fresh->t.dir.path().string());
    const auto given = run_pasted(as_pasted(theirs, fresh->t.dir.path()));
    EXPECT_EQ(given.code, 0) << given.err;
    theirs_go_on(*fresh, its_first);
  }

  // The line's own way: root's folder is given a backups folder of its own.
  fs::remove(b->ours / "backups");
  const auto ours = run_as_root(b->ours, {"backup"});
  EXPECT_EQ(ours.code, 0) << ours.err;
  EXPECT_TRUE(ours.out.starts_with("backup written to " + (b->ours / "backups").string() + "/")) << ours.out;
  theirs_go_on(*b, first);
}

// What the record of the backups folder says decides whether a root job
// may give it to root: only one of root's own folder is, by the way it has
// always printed, followed here. One of the user's own data folder that
// holds another's backups, and one whose record tells nothing, are said as
// such, with no way that gives the folder away or runs a job there.
TEST(RootJobs, WhoseBackupsARootJobsBackupsFolderHoldsDecidesItsWayOnAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a job as root beside another user's folder";
  enum class Record { theirs_in_a_folder_of_theirs, garbled, ours };
  const std::pair<Record, const char*> cases[] = {
      {Record::theirs_in_a_folder_of_theirs, "the other folder's, root's folder given to the user too"},
      {Record::garbled, "one that tells nothing"},
      {Record::ours, "root's folder's own"}};
  for (const auto& [record, what] : cases) {
    SCOPED_TRACE(what);
    Beside b;
    const fs::path kept_record = b.t.kept / admin::backups_owner_file;
    std::string expected;
    switch (record) {
      case Record::theirs_in_a_folder_of_theirs: {
        const std::string first = b.theirs_host_backup();
        ASSERT_FALSE(first.starts_with("-")) << first;
        chown_tree(b.t.dir / "ours", kOther);
        expected = "backup refused: " + b.anothers() + "; nothing was done\n";
        break;
      }
      case Record::garbled:
        ASSERT_TRUE(common::write_atomic(kept_record, "not a record\n", {}));
        ASSERT_EQ(::chown(kept_record.c_str(), kOther, kOther), 0);
        expected = fmt::format("backup refused: {}/{} holds no data folder's id and path; it says which data folder "
                               "the backups in {} are of: put back the file that was there, or move it away if they "
                               "are this data folder's; nothing was done\n",
                               b.shared.string(), admin::backups_owner_file, b.shared.string());
        break;
      case Record::ours: {
        // Claimed by root's folder while root's, then given to the user.
        chown_tree(b.t.kept, 0);
        const auto claimed = run_as_root(b.ours, {"backup"});
        ASSERT_EQ(claimed.code, 0) << claimed.err;
        chown_tree(b.t.kept, kOther);
        break;
      }
    }
    const auto before = owners_under(b.t.dir.path());
    const auto refused = run_as_root(b.ours, {"backup"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(owners_under(b.t.dir.path()) == before) << "something was written";
    if (record != Record::ours) {
      EXPECT_EQ(refused.err, expected);
      continue;
    }
    const std::string user = user_named(kOther);
    EXPECT_TRUE(refused.err.starts_with(fmt::format(
        "backup refused: {}, which {} leads to, belongs to {}", b.shared.string(), (b.ours / "backups").string(), user)))
        << refused.err;
    const auto commands = commands_in(refused.err);
    ASSERT_EQ(commands.size(), 2u) << refused.err;
    EXPECT_EQ(commands[0], fmt::format("sudo chown -R 'root' '{}'", b.shared.string()));
    const auto given = run_pasted(as_pasted(commands[0], b.t.dir.path()));
    ASSERT_EQ(given.code, 0) << given.err;
    const auto backup = run_as_root(b.ours, {"backup"});
    EXPECT_EQ(backup.code, 0) << backup.err;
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

// A folder is given to a uid with no account by its number, even where an
// account has that number as its name, which chown would take first.
TEST(RootJobs, AFolderIsGivenToAUidWithNoAccountByItsNumberWhateverAccountIsNamedSoAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a passwd file of its own";
  const uid_t owner = unnamed_uid();
  const uid_t named_so = unnamed_uid(owner + 1);
  const std::vector<std::string> accounts{fmt::format("{0}:x:{1}:{1}::/nonexistent:/usr/sbin/nologin", owner, named_so)};
  // root's data folder, whose backups are kept in the uid's folder.
  Theirs t(owner);
  chown_tree(t.dir / "theirs", 0);
  const auto said = support::with_accounts(accounts, [&] {
    const auto refused = run_as_root(t.data, {"backup"});
    const auto commands = commands_in(refused.err);
    if (commands.size() != 2) return "\x1e" + refused.err;
    const auto given = run_pasted(as_pasted(commands[1], t.dir.path()));
    // What sudo says of the machine (a host name it cannot look up) is no part of it.
    return fmt::format("{}\x1e{}\x1e{}", commands[1], given.code, given.err);
  });
  ASSERT_TRUE(said) << said.error();
  const auto told = said->find('\x1e');
  const auto ended = said->find('\x1e', told + 1);
  ASSERT_NE(ended, std::string::npos) << *said;
  EXPECT_EQ(said->substr(0, ended), fmt::format("sudo chown -R '+{}' '{}'\x1e" "0", owner, t.data.string()))
      << said->substr(ended + 1);
  EXPECT_EQ(stat_of(t.data).st_uid, owner);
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
