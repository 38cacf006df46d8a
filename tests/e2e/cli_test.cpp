// The one-shot commands of the server binary, run as a real process.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "messaging/store.hpp"
#include "migrate/migrate.hpp"
#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/held_lock.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/refused_calls.hpp"
#include "support/no_file.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "token_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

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

TEST(Cli, ArgumentTable) {
  support::TempDir dir;
  const auto data = dir / "data";
  fs::create_directory(dir / "empty");
  std::ofstream(dir / "a-file") << "no backup";
  fs::create_symlink(dir / "gone", dir / "a-link");
  const auto not_restored = [&](const std::string& why) {
    return "restore refused: " + why + "; nothing was restored. Give the folder of a backup, such as one in " +
           (data / "backups").string() + ".\n";
  };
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
       "provider-secret set: read the token from stdin, e.g.  cat token.txt | quorvane-server provider-secret "
       "set uex\n"},
      {{"provider-secret", "set", "uex"}, "  \n", 2, "",
       "provider-secret set: read the token from stdin, e.g.  cat token.txt | quorvane-server provider-secret "
       "set uex\n"},
      {{"provider-secret", "remove", "uex"}, "", 1, "",
       "provider-secret failed: unknown provider-secret action: remove\n"},
      {{"restore", (dir / "empty").string()}, "", 1, "", "no auth.db/messaging.db found in " + (dir / "empty").string() + "\n"},
      {{"restore", (dir / "missing").string()}, "", 1, "", not_restored("there is nothing at " + (dir / "missing").string())},
      {{"restore", (dir / "a-file").string()}, "", 1, "", not_restored((dir / "a-file").string() + " is a file, not a folder")},
      {{"restore", (dir / "a-link").string()}, "", 1, "",
       not_restored((dir / "a-link").string() + " is a link to " + (dir / "gone").string() + ", where there is nothing")},
      {{"import", (dir / "missing.json").string()}, "", 1, "",
       "read failed: " + (dir / "missing.json").string() + ": No such file or directory\n"},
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

// The folder a backup's output line names, or empty when it names none.
fs::path written_folder(const std::string& out) {
  const std::string head = "backup written to ";
  if (!out.starts_with(head) || !out.ends_with("\n")) return {};
  return out.substr(head.size(), out.size() - head.size() - 1);
}

// The record of whose backups a folder holds is no backup and no leftover.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != admin::backups_owner_file) out.insert(it->path().filename().string());
  return out;
}

// Every entry of a folder with the bytes of each file ("<folder>" for a
// folder). The data folder's lock is left out: a refused restore took it too.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : names_in(dir)) {
    if (name == "quorvane-server.lock") continue;
    out[name] = fs::is_directory(dir / name) ? "<folder>" : slurp(dir / name);
  }
  return out;
}

// Every entry under a folder by its path inside it, with the bytes of each
// file ("<folder>" for a folder, "<named pipe>" for one, never opened).
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto kind = it->symlink_status(ec).type();
    out[it->path().lexically_relative(dir).string()] =
        kind == fs::file_type::directory ? "<folder>"
        : kind == fs::file_type::fifo    ? "<named pipe>"
        : kind == fs::file_type::symlink ? "<link to " + fs::read_symlink(it->path(), ec).string() + ">"
                                         : slurp(it->path());
  }
  return out;
}

// An export of the channel `name` with `messages` messages of some 300 bytes
// each, and with `read` a read marker of it, beside the data folder.
fs::path channel_document(const fs::path& data, const std::string& name, int messages, bool read = false) {
  json list = json::array();
  for (int i = 0; i < messages; ++i)
    list.push_back({{"id", fmt::format("msg_{}_{}", name, i)},
                    {"channelId", "chn_" + name},
                    {"authorId", "usr_a"},
                    {"body", fmt::format("{} {} {}", name, i, std::string(300, 'x'))},
                    {"sentAt", fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60)}});
  const json doc = {{"version", 1},
                    {"channels", json::array({{{"id", "chn_" + name},
                                               {"workspaceId", "wks_server"},
                                               {"name", name},
                                               {"createdAt", "2024-01-01T00:00:00Z"}}})},
                    {"messages", list},
                    {"reads", read ? json::array({{{"channelId", "chn_" + name},
                                                   {"lastReadAt", "2024-01-02T00:00:00Z"}}})
                                   : json::array()}};
  const fs::path file = data.parent_path() / (name + ".json");
  spit(file, doc.dump());
  return file;
}

// Adds that channel to the chat store of a stopped server's data folder,
// through the command line.
void import_channel(const fs::path& data, const std::string& name, int messages) {
  const auto r = run_cli(data, {"import", channel_document(data, name, messages).string()});
  ASSERT_EQ(r.code, 0) << r.err;
}

// auth.db and messaging.db as the server writes them, made once per test
// program in a folder of their own: the member "keeper", and the channel
// "kept" with 400 messages, so that the chat file spans many pages.
const fs::path& store_pair() {
  static const support::TempDir dir("qv-stores");
  static const bool made = [] {
    support::TestServer server;
    server.register_member("keeper");
    server.stop();
    const fs::path data = server.dir() / "data";
    import_channel(data, "kept", 400);
    const auto b = run_cli(data, {"backup"});
    EXPECT_EQ(b.code, 0) << b.err;
    for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(written_folder(b.out) / name, dir / name);
    return true;
  }();
  (void)made;
  return dir.path();
}

// A data folder holding a copy of both stores.
fs::path data_with_both(const support::TempDir& dir) {
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(store_pair() / name, data / name);
  return data;
}

// `dir`/bk, a backup of the auth store alone, and `dir`/ws.json, a document
// an import takes whole (one channel, "imported").
void put_backup_and_import_document(const support::TempDir& dir) {
  fs::create_directories(dir / "bk");
  fs::copy_file(store_pair() / "auth.db", dir / "bk" / "auth.db");
  spit(dir / "ws.json", R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"imported",
      "createdAt":"2024-01-01T00:00:00Z"}],"messages":[],"reads":[],"version":1})");
}

std::vector<std::string> usernames(const fs::path& auth) {
  return e2e::sqlite_rows(auth, "SELECT username FROM accounts ORDER BY username");
}

std::vector<std::string> message_count(const fs::path& messaging) {
  return e2e::sqlite_rows(messaging, "SELECT COUNT(*) FROM messages");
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

// A run of the server's command with a terminal of its own as its standard
// input, output and error, as a person at a shell runs it: its end and what
// the terminal showed, `typed` typed in once it showed `asked`; whether the
// terminal shows what is typed once it ended, in `echo_after`.
support::RunResult at_a_terminal(const fs::path& data, const std::vector<std::string>& args, std::string_view asked,
                                 std::string_view typed, bool* echo_after = nullptr) {
  support::RunResult result;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return result;
  }
  const std::string its_side = ::ptsname(terminal);
  std::vector<std::string> words{QV_SERVER_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> settings{"QUORVANE_DATA=" + data.string()};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("QUORVANE_")) settings.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& e : settings) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // A session of its own, whose controlling terminal this is.
    ::setsid();
    const int fd = ::open(its_side.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    for (const int to : {0, 1, 2}) ::dup2(fd, to);
    ::close(terminal);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  bool typed_in = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the child's side is closed by all (EIO), or the time runs out.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
    if (!typed_in && result.out.find(asked) != std::string::npos) {
      support::write_all(terminal, typed);
      typed_in = true;
    }
  }
  termios left{};
  if (echo_after != nullptr) *echo_after = ::tcgetattr(terminal, &left) == 0 && (left.c_lflag & ECHO) != 0;
  ::close(terminal);
  int status = 0;
  if (!support::child_ended(child, status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A token typed at a terminal is asked for, never shown there, and stored
// as typed.
TEST(Cli, ProviderSecretSetAsksForATokenTypedAtATerminalAndDoesNotShowIt) {
  support::TempDir dir;
  const auto data = dir / "data";
  const std::string token = "tok_TYPEDAT9876";
  const std::string asked = "provider-secret set: type the token of uex, then Enter (it is not shown): ";
  const auto set = at_a_terminal(data, {"provider-secret", "set", "uex"}, asked, token + "\n");
  EXPECT_EQ(set.code, 0) << set.out;
  EXPECT_TRUE(set.out.starts_with(asked)) << set.out;
  EXPECT_EQ(set.out.find(token), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("\"configured\":true"), std::string::npos) << set.out;
  EXPECT_NE(slurp(data / "secrets" / "uex.json").find(R"({"token":"tok_TYPEDAT9876",)"), std::string::npos);
}

// Ended at the question (Ctrl-C, or its terminal gone), it leaves the
// terminal showing what is typed again, and no token.
TEST(Cli, ProviderSecretSetEndedAtTheQuestionGivesTheTerminalBack) {
  support::TempDir dir;
  const auto data = dir / "data";
  const std::string asked = "provider-secret set: type the token of uex, then Enter (it is not shown): ";
  bool echo = false;
  const auto ended = at_a_terminal(data, {"provider-secret", "set", "uex"}, asked, "tok_HALFTYPED\x03", &echo);
  EXPECT_NE(ended.code, 0) << ended.out;
  EXPECT_TRUE(ended.out.starts_with(asked)) << ended.out;
  EXPECT_EQ(ended.out.find("tok_HALFTYPED"), std::string::npos) << ended.out;
  EXPECT_TRUE(echo) << "the terminal was left not showing what is typed";
  EXPECT_FALSE(fs::exists(data / "secrets" / "uex.json"));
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

// A set or a clear that cannot change what is in the token file's place, or
// in its folder's, names that path and why, and leaves it as it was.
TEST(Cli, ProviderSecretSetAndClearNameWhatTheyCouldNotChange) {
  const struct {
    const char* label;
    std::function<void(const fs::path& secrets)> put;
    std::vector<std::string> args;
    std::string said;  // after the path's own text
    std::function<bool(const fs::path& secrets)> left;
  } cases[] = {
      {"clear, a folder at the token file",
       [](const fs::path& secrets) { fs::create_directories(secrets / "uex.json" / "inner"); },
       {"provider-secret", "clear", "uex"}, "remove secret: {secrets}/uex.json: Is a directory",
       [](const fs::path& secrets) { return fs::is_directory(secrets / "uex.json" / "inner"); }},
      {"clear, a file at the secrets folder", [](const fs::path& secrets) { spit(secrets, "not a folder"); },
       {"provider-secret", "clear", "uex"}, "remove secret: {secrets}/uex.json: Not a directory",
       [](const fs::path& secrets) { return slurp(secrets) == "not a folder"; }},
      {"set, a file at the secrets folder", [](const fs::path& secrets) { spit(secrets, "not a folder"); },
       {"provider-secret", "set", "uex"}, "create secrets dir: {secrets}: Not a directory",
       [](const fs::path& secrets) { return slurp(secrets) == "not a folder"; }},
      {"set, a folder at the token file",
       [](const fs::path& secrets) { fs::create_directories(secrets / "uex.json" / "inner"); },
       {"provider-secret", "set", "uex"},
       "file protection: {secrets}/uex.json is a folder, not a file, so nothing was changed",
       [](const fs::path& secrets) { return fs::is_directory(secrets / "uex.json" / "inner"); }},
      {"set, a named pipe at the token file",
       [](const fs::path& secrets) {
         fs::create_directories(secrets);
         EXPECT_EQ(::mkfifo((secrets / "uex.json").c_str(), 0600), 0);
       },
       {"provider-secret", "set", "uex"},
       "file protection: {secrets}/uex.json is a named pipe, not a file, so nothing was changed",
       [](const fs::path& secrets) { return fs::is_fifo(secrets / "uex.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    const auto secrets = data / "secrets";
    c.put(secrets);
    const auto r = run_cli(data, c.args, c.args[1] == "set" ? "tok_ABCDEFGH1234\n" : "");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string said = c.said;
    said.replace(said.find("{secrets}"), 9, secrets.string());
    EXPECT_EQ(r.err, "provider-secret failed: " + said + "\n");
    EXPECT_TRUE(c.left(secrets));
  }
}

// A mount of the test's own, taken off as it goes (root only).
class Mount {
 public:
  Mount(const char* source, const fs::path& at, const char* type, unsigned long flags, const char* options)
      : at_(at) {
    if (::mount(source, at.c_str(), type, flags, options) != 0)
      why_ = fmt::format("{} cannot be mounted here: {}", at.string(), std::strerror(errno));
  }
  ~Mount() {
    if (why_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // Why it could not be mounted: empty once it is.
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  std::string why_;
};

// A set whose file cannot be made (a disk with no inode left) or put in the
// token file's place (a file mounted over it) names the path, says the token
// was not stored, and leaves nothing of its own.
TEST(Cli, ProviderSecretSetThatCannotMakeOrPlaceItsFileNamesThePathAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a disk with no inode left and a file over the token file";
  const struct {
    const char* label;
    // Makes the fault; the mount that holds it.
    std::function<std::unique_ptr<Mount>(const fs::path& data, const fs::path& secrets)> put;
    std::string said;  // {secrets}: the secrets folder
    std::string left;  // in the token file's place afterwards
  } cases[] = {
      {"no inode left for the file",
       [](const fs::path& data, const fs::path& secrets) {
         auto m = std::make_unique<Mount>("tmpfs", data, "tmpfs", 0, "nr_inodes=64,size=4m,mode=0700");
         if (!m->why().empty()) return m;
         fs::create_directory(secrets);
         fs::permissions(secrets, fs::perms::owner_all);
         // Every inode taken: the next file made fails as on a full disk.
         for (int i = 0;; ++i) {
           const int fd = ::open((data / fmt::format("taken-{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
           if (fd < 0) {
             EXPECT_EQ(errno, ENOSPC);
             break;
           }
           ::close(fd);
         }
         return m;
       },
       "create secret file: {secrets}/uex.json.tmp: No space left on device", "<nothing>"},
      {"a file mounted over the token file",
       [](const fs::path& data, const fs::path& secrets) {
         EXPECT_EQ(run_cli(data, {"provider-secret", "set", "uex"}, "tok_EARLIER12345\n").code, 0);
         spit(data.parent_path() / "over", "mounted over");
         return std::make_unique<Mount>((data.parent_path() / "over").c_str(), secrets / "uex.json", nullptr, MS_BIND,
                                        nullptr);
       },
       "commit secret: {secrets}/uex.json: Device or resource busy — the credential was not stored", "mounted over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = dir / "data";
    const auto secrets = data / "secrets";
    fs::create_directories(data);
    const auto mounted = c.put(data, secrets);
    if (!mounted->why().empty()) {
      std::cout << "[ skipped  ] " << c.label << ": " << mounted->why() << "\n";
      continue;
    }
    const auto r = run_cli(data, {"provider-secret", "set", "uex"}, "tok_ABCDEFGH1234\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string said = c.said;
    said.replace(said.find("{secrets}"), 9, secrets.string());
    EXPECT_EQ(r.err, "provider-secret failed: " + said + "\n");
    EXPECT_EQ(fs::exists(secrets / "uex.json") ? slurp(secrets / "uex.json") : "<nothing>", c.left);
    EXPECT_FALSE(fs::exists(fs::symlink_status(secrets / "uex.json.tmp")));
  }
}

std::expected<support::RunResult, std::string> run_cli_as_ordinary_user(const fs::path& tree, const fs::path& data,
                                                                         const std::vector<std::string>& args);

// The status has no failure of its own: whatever is at the token file, it
// is printed with exit 0, and what is wrong is named in it. The kind of a
// device (only root makes one), or all the others.
void provider_secret_status_of_each_kind(bool devices) {
  namespace tf = e2e::token_files;
  for (const auto& k : tf::kinds()) {
    if (k.device != devices) continue;
    SCOPED_TRACE(k.label);
    support::TempDir dir;
    const auto data = dir / "data";
    const auto secrets = data / "secrets";
    fs::create_directories(secrets);
    fs::permissions(data, fs::perms::owner_all);
    fs::permissions(secrets, fs::perms::owner_all);
    const auto at = secrets / "uex.json";
    if (auto why = k.put(at)) {
      ADD_FAILURE() << *why;
      continue;
    }
    const std::vector<std::string> args{"provider-secret", "status", "uex"};
    support::RunResult r;
    unsigned uid = ::geteuid();
    if (k.by_mode) {
      // Root reads whatever the mode: an ordinary user reads it.
      auto as = run_cli_as_ordinary_user(dir.path(), data, args);
      if (!as) {
        std::cout << "[ skipped  ] " << k.label << ": " << as.error() << "\n";
        continue;
      }
      r = std::move(*as);
      if (uid == 0) uid = 65534;
    } else {
      r = run_cli(data, args);
    }
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, tf::status_text(k, at, uid) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, ProviderSecretStatusOfEachKindOfTokenFile) { provider_secret_status_of_each_kind(/*devices=*/false); }

TEST(Cli, ProviderSecretStatusNamesATokenFileThatIsADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  provider_secret_status_of_each_kind(/*devices=*/true);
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

// A file far bigger than any chat export is refused unread, naming it and
// its size, and nothing of the data folder is made.
TEST(Cli, ImportOfAFileFarBiggerThanAnyExportIsRefusedUnread) {
  support::TempDir dir;
  const auto file = dir / "ws.json";
  spit(file, "");
  const std::uintmax_t size = (std::uintmax_t{4} << 30) + 1;
  fs::resize_file(file, size);  // all holes
  const auto r = run_cli(dir / "data", {"import", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "read failed: " + file.string() + " is " + std::to_string(size) +
                       " bytes, far more than a chat export ever holds (at most 4294967296), so it is not read\n");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// Runs a command as on a machine where no one allocation may take more
// than `budget`: the sanitizers' allocator takes the bound, and answers a
// request past it that may be answered so with a null (saying so in a
// warning line of its own) rather than ending the process.
support::RunResult run_cli_within(const fs::path& data, std::vector<std::string> args, std::uint64_t budget) {
  auto o = support::server_command(data, std::move(args), "");
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                          "allocator_may_return_null=1";
  o.memory_budget = budget;
  return support::run(std::move(o));
}

// The lines of `err` other than the sanitizers' warnings of a request
// they answered with a null.
std::vector<std::string> lines_but_allocator_warnings(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < err.size();) {
    auto end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find("WARNING: AddressSanitizer failed to allocate 0x") == std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// An export within the import's bound that this process cannot hold in
// memory, and anything but a file (a device through a link above all:
// endless), is named in one line and nothing is imported: the store stays
// as it was, and the import never ends by an abort.
TEST(Cli, ImportOfWhatCannotBeHeldOrOfNoFileIsNamedAndImportsNothing) {
  support::TempDir dir;
  const auto data = dir / "data";
  const auto doc = dir / "ws.json";
  spit(doc, R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"kept","createdAt":"2024-01-01T00:00:00Z"}],)"
            R"("messages":[],"reads":[],"version":1})");
  ASSERT_EQ(run_cli(data, {"import", doc.string()}).code, 0);
  const auto before = tree_of(data);
  // Less than the file of 1.1 GiB below, far less than a whole read of
  // /dev/zero to the bound takes.
  constexpr std::uint64_t budget = std::uint64_t{1} << 30;
  constexpr std::uint64_t big = (std::uint64_t{11} << 30) / 10;
  const struct {
    const char* label;
    std::function<std::optional<std::string>(const fs::path& at)> put;  // why it could not be made
    std::string is;  // after the path; {d}: the folder it is in
  } cases[] = {
      {"1.1 GiB",
       [&](const fs::path& at) -> std::optional<std::string> {
         spit(at, "");
         fs::resize_file(at, big);  // all holes
         return std::nullopt;
       },
       " is " + std::to_string(big) + " bytes, more than this process can hold in memory, so it is not read"},
      {"a link to /dev/zero",
       [](const fs::path& at) -> std::optional<std::string> {
         fs::create_symlink("/dev/zero", at);
         return std::nullopt;
       },
       " is a link to /dev/zero, which is a device, not a file"},
      {"a link to nothing",
       [](const fs::path& at) -> std::optional<std::string> {
         fs::create_symlink(at.parent_path() / "gone", at);
         return std::nullopt;
       },
       " is a link to {d}/gone: No such file or directory"},
      {"a folder", [](const fs::path& at) { return support::make_no_file(support::NoFile::folder, at); },
       " is a folder, not a file"},
      {"a socket", [](const fs::path& at) { return support::make_no_file(support::NoFile::socket, at); },
       " is a socket, not a file"},
      {"nothing", [](const fs::path&) -> std::optional<std::string> { return std::nullopt; },
       ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir place;
    const fs::path file = place / "export.json";
    if (auto why = c.put(file)) FAIL() << *why;
    std::string is = c.is;
    if (const auto at = is.find("{d}"); at != std::string::npos) is.replace(at, 3, place.path().string());
    const auto r = run_cli_within(data, {"import", file.string()}, budget);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_but_allocator_warnings(r.err), std::vector<std::string>{"read failed: " + file.string() + is})
        << r.err;
    EXPECT_TRUE(tree_of(data) == before) << "the import changed the data folder";
  }
}

// Memory that runs out in the import, in its parse or at the store (the
// seam fails the allocations from there on): in the middle of its
// transaction, at its read marker's write, or at its commit. Each ends in
// the one line that names the file, and nothing is imported: the chat store
// holds what it held.
TEST(Cli, ImportThatRunsOutOfMemoryInItsParseOrAtTheStoreNamesTheFileAndImportsNothing) {
  support::TempDir dir;
  const auto data = dir / "data";
  import_channel(data, "kept", 3);
  // Its parse grows its value some 250 times, the 100th among the messages.
  const auto doc = channel_document(data, "lost", 40, true);
  const auto before = dir / "before.json";
  ASSERT_EQ(run_cli(data, {"export", before.string()}).code, 0);
  for (const char* where : {"parse 100", "store", "store reads", "store commit"}) {
    SCOPED_TRACE(where);
    auto o = support::server_command(data, {"import", doc.string()});
    o.env["QUORVANE_TEST_OUT_OF_MEMORY"] = where;
    const auto r = support::run(std::move(o));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "import failed: " + doc.string() + " is " + std::to_string(fs::file_size(doc)) +
                         " bytes, more than this process can hold in memory to import; nothing was imported\n");
    const auto after = dir / "after.json";
    ASSERT_EQ(run_cli(data, {"export", after.string()}).code, 0);
    EXPECT_EQ(slurp(after), slurp(before)) << "the import changed the chat store";
  }
  // Without the seam the same document is imported, its read marker too.
  EXPECT_EQ(run_cli(data, {"import", doc.string()}).code, 0);
  const auto after = dir / "after.json";
  ASSERT_EQ(run_cli(data, {"export", after.string()}).code, 0);
  EXPECT_NE(slurp(after).find("2024-01-02T00:00:00Z"), std::string::npos) << slurp(after);
}

// A named pipe is read as it is given (import /dev/stdin, a shell's
// <(...)): what is written into it is imported.
TEST(Cli, ImportOfANamedPipeImportsWhatIsWrittenIntoIt) {
  support::TempDir dir;
  const auto pipe = dir / "export.pipe";
  ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, pipe));
  const std::string doc =
      R"({"channels":[{"id":"chn_1","workspaceId":"w","name":"piped","createdAt":"2024-01-01T00:00:00Z"}],)"
      R"("messages":[],"reads":[],"version":1})";
  // Waits at the open for the import to open the other end.
  auto writer = std::async(std::launch::async, [&] {
    std::FILE* f = std::fopen(pipe.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    return std::fclose(f) == 0 && written;
  });
  const auto r = run_cli(dir / "data", {"import", pipe.string()});
  // A guard only: a writer still waiting (the pipe never opened) is let go.
  if (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const int other = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.wait();
    if (other >= 0) ::close(other);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported workspace data from " + pipe.string() + "\n");
  const auto out = dir / "out.json";
  ASSERT_EQ(run_cli(dir / "data", {"export", out.string()}).code, 0);
  EXPECT_NE(slurp(out).find("\"piped\""), std::string::npos) << slurp(out);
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

// Whether every thread of `pid` has stopped (within a minute): a stop signal
// is only sent when kill returns, and a busy machine may run the process on
// a while before it takes it.
bool stopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 60'000; ++i) {
    bool all = true;
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string stat = slurp(it->path() / "stat");
      const auto paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size() || (stat[paren + 2] != 'T' && stat[paren + 2] != 't'))
        all = false;
    }
    if (!ec && all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An export only reads. Beside a running server whose folder has no chat
// store yet it makes none, nor anything else, and writes the empty document;
// beside one that has its store open, with the log and its index, it has
// every commit, the latest in the log alone, and writes nothing there either
// (not even in the index). The server is held still meanwhile, its files
// open and its lock held, so that the folder changes by the export alone.
TEST(Cli, ExportBesideARunningServerChangesNothingInItsFolder) {
  for (const bool chat : {false, true}) {
    SCOPED_TRACE(chat ? "a chat store" : "no chat store yet");
    support::TestServer server({}, /*with_admin=*/true);
    const fs::path data = server.dir() / "data";
    const fs::path store = data / "messaging.db";
    ASSERT_FALSE(fs::exists(store));
    sqlite3* holder = nullptr;
    if (chat) {
      const auto created = server.admin("POST", "/admin/channels", json({{"name", "general"}}).dump());
      ASSERT_EQ(created.status, 200) << created.body;
      // A writer of its own beside the server keeps the log there, its last
      // commit newer than any reader has seen.
      ASSERT_EQ(sqlite3_open_v2(store.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_busy_timeout(holder, 60'000), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder,
                             "INSERT INTO channels(id,workspace_id,name,created_at,position) "
                             "VALUES('chn_held','wks_server','held','2024-01-01T00:00:00Z',1)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(holder);
      ASSERT_TRUE(fs::exists(store.string() + "-wal") && fs::exists(store.string() + "-shm"));
    }
    ASSERT_EQ(::kill(server.process().pid(), SIGSTOP), 0);
    ASSERT_TRUE(stopped(server.process().pid())) << "the server did not stop";
    struct Resumed {
      pid_t pid;
      sqlite3* holder;
      ~Resumed() {
        ::kill(pid, SIGCONT);
        sqlite3_close(holder);
      }
    } resumed{server.process().pid(), holder};
    const auto before = tree_of(data);
    const fs::path file = server.dir() / "ws.json";
    const auto r = run_cli(data, {"export", file.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tree_of(data) == before) << "the export changed the server's folder";
    const json doc = json::parse(slurp(file), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> channels;
    for (const auto& c : doc["channels"]) channels.push_back(c.value("name", ""));
    EXPECT_EQ(channels, (chat ? std::vector<std::string>{"general", "held"} : std::vector<std::string>{}));
    if (!chat) {
      EXPECT_EQ(slurp(file), "{\n  \"channels\": [],\n  \"messages\": [],\n  \"reads\": [],\n  \"version\": 1\n}");
    }
  }
}

// A stopped server's chat store in write-ahead mode, as a stop leaves it:
// without its log (its last connection closed), or with the log and its
// index (stopped at once, writes still in the log only). The export has
// every commit, and adds or changes no file.
TEST(Cli, ExportOfAStoppedServersFolderAddsOrChangesNoFile) {
  for (const bool log_left : {false, true}) {
    SCOPED_TRACE(log_left ? "log and index left" : "no log");
    support::TempDir dir;
    const fs::path source = data_with_both(dir);
    const fs::path data = dir / "stopped";
    fs::create_directories(data);
    fs::copy_file(source / "auth.db", data / "auth.db");
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((source / "messaging.db").c_str(), &db), SQLITE_OK);
      const char* sql =
          "PRAGMA journal_mode=WAL; INSERT INTO channels(id,workspace_id,name,created_at) "
          "VALUES('chn_last','wks_server','last','2024-01-02T00:00:00Z');";
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      // Copied while it is open: the last channel is in the log alone.
      if (log_left)
        for (const char* suffix : {"", "-wal", "-shm"})
          fs::copy_file(source / (std::string("messaging.db") + suffix), data / (std::string("messaging.db") + suffix));
      sqlite3_close(db);
    }
    if (!log_left) fs::copy_file(source / "messaging.db", data / "messaging.db");
    EXPECT_EQ(slurp(data / "messaging.db").substr(18, 2), std::string("\x02\x02", 2)) << "not in write-ahead mode";
    EXPECT_EQ(fs::exists(data / "messaging.db-wal"), log_left);

    const auto before = tree_of(data);
    const fs::path file = dir / "ws.json";
    const auto r = run_cli(data, {"export", file.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tree_of(data) == before) << "the export changed the folder";
    const json doc = json::parse(slurp(file), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["messages"].size(), 400u);
    std::set<std::string> channels;
    for (const auto& c : doc["channels"]) channels.insert(c.value("name", ""));
    EXPECT_EQ(channels, (std::set<std::string>{"kept", "last"}));
  }
}

// A chat store of an older schema would have to be migrated, which an
// export does not do: it fails, saying so, and changes nothing; once a
// server has started on the folder the export goes through.
TEST(Cli, ExportOfAStoreThatNeedsMigratingFailsAndSaysWhatToDo) {
  support::TestServer server;
  server.stop();
  const fs::path data = server.dir() / "data";
  ASSERT_TRUE(migrate::run(data / "messaging.db", messaging::migrations().first(7)));
  const auto before = tree_of(data);
  const fs::path file = server.dir() / "ws.json";
  const auto r = run_cli(data, {"export", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "export failed: " + (data / "messaging.db").string() +
                       " needs migrating (its schema is at step 7 of 10), which an export, reading only, does not "
                       "do; start the server on the folder once to bring it up to date, then export again\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(tree_of(data) == before) << "the export changed the folder";

  // The chat store is migrated after the listening line: the stop waits for
  // its opening to end, or it may leave a journal that the export refuses.
  server.restart();
  EXPECT_TRUE(support::eventually([&] {
    return e2e::opened_in_write_ahead_mode(data / "messaging.db") &&
           e2e::sqlite_rows(data / "messaging.db", "SELECT MAX(version) FROM schema_migrations") ==
               std::vector<std::string>{"10"};
  })) << server.process().err();
  server.stop();
  const auto again = run_cli(data, {"export", file.string()});
  EXPECT_EQ(again.code, 0) << again.err;
}

// The command line as an ordinary user (support::run_as_ordinary_user).
std::expected<support::RunResult, std::string> run_cli_as_ordinary_user(const fs::path& tree, const fs::path& data,
                                                                         const std::vector<std::string>& args) {
  return support::run_as_ordinary_user(tree, support::server_command(data, args));
}

// What a writer stopped part way through a write leaves of the chat store in
// the older journal mode: its journal, hot (no one holds the file), and
// some of the write already in the file.
void store_with_hot_journal(const fs::path& data) {
  support::TempDir scratch{"qv-journal"};
  const fs::path store = scratch / "messaging.db";
  fs::copy_file(store_pair() / "messaging.db", store);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  // A cache of two pages spills the write into the file before its commit.
  const char* sql =
      "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN IMMEDIATE; "
      "UPDATE messages SET body = body || ' changed';";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Copied while the write is under way, as a kill leaves it.
  for (const char* name : {"messaging.db", "messaging.db-journal"}) fs::copy_file(scratch / name, data / name);
  sqlite3_close(db);
  EXPECT_NE(slurp(data / "messaging.db"), slurp(store)) << "nothing of the write reached the file";
  EXPECT_EQ(slurp(data / "messaging.db").substr(18, 2), std::string("\x01\x01", 2)) << "not in the older journal mode";
}

// The chat store in the older journal mode, as a store of an older build.
void older_journal_mode(const fs::path& store) {
  fs::copy_file(store_pair() / "messaging.db", store);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The chat store with the first page of `table` zeroed, as a disk may
// leave it: the file opens, and reading that table fails.
void store_with_a_zeroed_page(const fs::path& data, const std::string& table) {
  const fs::path store = data / "messaging.db";
  fs::copy_file(store_pair() / "messaging.db", store);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  std::int64_t page_size = 0;
  std::int64_t root = 0;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master "
                               "WHERE name=?1",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  page_size = sqlite3_column_int64(st, 0);
  root = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GT(root, 1);
  ASSERT_FALSE(fs::exists(store.string() + "-wal")) << "the log was not folded in";
  std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * page_size);
  const std::string zeros(static_cast<std::size_t>(page_size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The import writes the chat store: one this user may not read and write
// (its file, or a log of it) is named and nothing is imported, where the
// library would say only that it could not open a database file.
TEST(Cli, ImportIntoAChatStoreThisUserMayNotWriteNamesIt) {
  const struct {
    const char* label;
    const char* file;  // after messaging.db; none: the data folder
    fs::perms perms;
  } cases[] = {
      {"the store, of no rights", "", fs::perms::none},
      {"the store, read only", "", fs::perms::owner_read},
      {"its log, read only", "-wal", fs::perms::owner_read},
      // Its lock file there already, as a server that ran on it left it.
      {"its folder, read only", nullptr, fs::perms::owner_read | fs::perms::owner_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::copy_file(store_pair() / "messaging.db", data / "messaging.db");
    const fs::path file = c.file ? data / (std::string("messaging.db") + c.file) : data;
    if (!fs::exists(file)) spit(file, "");
    if (!c.file) spit(data / "quorvane-server.lock", "");
    const fs::path doc = dir / "ws.json";
    spit(doc, R"({"channels":[],"messages":[],"reads":[],"version":1})");
    // Read before the rights go: an ordinary user then reads nothing of it.
    auto before = tree_of(data);
    before.erase("quorvane-server.lock");
    const fs::perms was = fs::status(file).permissions();
    fs::permissions(file, c.perms);
    const auto r = run_cli_as_ordinary_user(dir.path(), data, {"import", doc.string()});
    if (!r) GTEST_SKIP() << "no ordinary user to import as: " << r.error();
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "import failed: " + file.string() +
                          (c.file ? ": Permission denied, and the server reads and writes each store and its logs: "
                                    "let it do both, then import again; nothing was imported\n"
                                  : ": Permission denied, and the server makes each store's logs in the folder that "
                                    "holds it: let it write there, then import again; nothing was imported\n"));
    fs::permissions(file, was);
    auto after = tree_of(data);
    after.erase("quorvane-server.lock");  // the import's hold on the folder
    EXPECT_TRUE(after == before) << "the import changed a file";
  }
}

// Where the export cannot read the chat store as it is, it says which file
// and what is there, and what to do where anything can be done; it never
// changes the folder, a journal that a writer left part way included (a
// read-write open would roll it back, changing the file and removing the
// journal). A store whose first open was cut short before it brought in the
// older store's files beside it is exported with them, as that first open
// makes it once it runs again, and the files stay.
TEST(Cli, ExportOfAFolderItCannotReadAsItIsSaysWhatIsThere) {
  const struct {
    const char* label;
    std::function<void(const fs::path& data)> make;
    std::string said;  // the error line, "<db>" standing for the store's path; empty: the export succeeds
    bool as_ordinary_user = false;
    // What the line says to do mends it: once a server has started on the
    // folder and opened the store, the export has the store as it was before
    // the cut-short write.
    bool mended_by_a_start = false;
    // What an export that succeeds holds of the older store's files.
    const char* holds = "\"body\": \"from before\"";
  } cases[] = {
      {"a folder in the store's place", [](const fs::path& data) { fs::create_directories(data / "messaging.db"); },
       "export failed: <db> is a folder, not a store file\n"},
      {"a store this user may not read",
       [](const fs::path& data) {
         fs::copy_file(store_pair() / "messaging.db", data / "messaging.db");
         fs::permissions(data / "messaging.db", fs::perms::none);
       },
       "export failed: <db>: Permission denied\n", true},
      {"a folder in its log's place",
       [](const fs::path& data) {
         fs::copy_file(store_pair() / "messaging.db", data / "messaging.db");
         fs::create_directories(data / "messaging.db-wal");
       },
       "export failed: <db>-wal is a folder, not a store file\n"},
      {"a journal a killed writer left, in the older journal mode", &store_with_hot_journal,
       "export failed: <db>-journal holds a write to <db> that was cut short (its writer stopped part way), which an "
       "export, reading only, does not roll back; start the server on the folder once to roll it back, then export "
       "again\n",
       false, true},
      {"a named pipe in its journal's place, in the older journal mode",
       [](const fs::path& data) {
         const fs::path store = data / "messaging.db";
         older_journal_mode(store);
         ASSERT_EQ(::mkfifo((store.string() + "-journal").c_str(), 0600), 0) << std::strerror(errno);
       },
       "export failed: <db>-journal is a named pipe, not a store file\n"},
      {"a link to itself in its journal's place, in the older journal mode",
       [](const fs::path& data) {
         const fs::path store = data / "messaging.db";
         older_journal_mode(store);
         fs::create_symlink(store.string() + "-journal", store.string() + "-journal");
       },
       "export failed: <db>-journal is a link to <db>-journal: Too many levels of symbolic links\n"},
      {"a zeroed page of the messages",
       [](const fs::path& data) { store_with_a_zeroed_page(data, "messages"); },
       "export failed: <db>: database disk image is malformed\n"},
      // The record of its schema is read first: a damage there is one too.
      {"a zeroed page of the schema's record",
       [](const fs::path& data) { store_with_a_zeroed_page(data, "schema_migrations"); },
       "export failed: <db>: database disk image is malformed\n"},
      {"a first open cut short before the older store's files were brought in",
       [](const fs::path& data) {
         ASSERT_TRUE(migrate::run(data / "messaging.db", messaging::migrations()));
         spit(data / "channels.json",
              R"([{"id":"chn_old","workspaceId":"wks_server","name":"older","createdAt":"2024-01-01T00:00:00Z"}])");
         spit(data / "messages.json",
              R"([{"id":"msg_old","channelId":"chn_old","authorId":"usr_a","body":"from before",
                   "sentAt":"2024-01-01T00:00:01Z"}])");
         spit(data / "reads.json", R"([{"channelId":"chn_old","lastReadAt":"2024-01-01T00:00:02Z"}])");
       },
       ""},
      {"a first open cut short, with only the older messages there",
       [](const fs::path& data) {
         ASSERT_TRUE(migrate::run(data / "messaging.db", messaging::migrations()));
         spit(data / "messages.json",
              R"([{"id":"msg_old","channelId":"chn_old","authorId":"usr_a","body":"from before",
                   "sentAt":"2024-01-01T00:00:01Z"}])");
       },
       ""},
      {"a first open cut short, with only the older read markers there",
       [](const fs::path& data) {
         ASSERT_TRUE(migrate::run(data / "messaging.db", messaging::migrations()));
         spit(data / "reads.json", R"([{"channelId":"chn_old","lastReadAt":"2024-01-01T00:00:02Z"}])");
       },
       "", false, false, "\"lastReadAt\": \"2024-01-01T00:00:02Z\""},
  };
  std::optional<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    c.make(data);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = tree_of(data);
    const fs::path file = dir / "ws.json";
    const std::vector<std::string> args{"export", file.string()};
    support::RunResult r;
    if (c.as_ordinary_user) {
      auto ran = run_cli_as_ordinary_user(dir.path(), data, args);
      if (!ran) {
        skipped = fmt::format("{}: no ordinary user to run the export as: {}", c.label, ran.error());
        continue;
      }
      r = std::move(*ran);
    } else {
      r = run_cli(data, args);
    }
    EXPECT_TRUE(tree_of(data) == before) << "the export changed the folder";
    EXPECT_EQ(r.out, c.said.empty() ? "exported workspace data to " + file.string() + "\n" : "");
    if (!c.said.empty()) {
      std::string said = c.said;
      const std::string db = (data / "messaging.db").string();
      for (auto at = said.find("<db>"); at != std::string::npos; at = said.find("<db>", at + db.size()))
        said.replace(at, 4, db);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, said);
      EXPECT_FALSE(fs::exists(file));
      if (c.mended_by_a_start) {
        {
          // The store is opened just after the start: the roll-back, and then
          // the switch to write-ahead mode, which no stop can cut short.
          const support::Restarted server(data);
          EXPECT_TRUE(support::eventually([&] { return e2e::opened_in_write_ahead_mode(data / "messaging.db"); }))
              << "the server did not roll the journal back";
        }
        const auto again = run_cli(data, args);
        EXPECT_EQ(again.code, 0) << again.err;
        const json doc = json::parse(slurp(file), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["messages"].size(), 400u);
        EXPECT_EQ(slurp(file).find(" changed\""), std::string::npos) << "the cut-short write was kept";
      }
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    // The first open run to its end on a copy: the document it then gives.
    const fs::path opened = dir / "opened";
    fs::copy(data, opened, fs::copy_options::recursive);
    spit(dir / "nothing.json", "{}");
    ASSERT_EQ(run_cli(opened, {"import", (dir / "nothing.json").string()}).code, 0);
    const fs::path served = dir / "served.json";
    ASSERT_EQ(run_cli(opened, {"export", served.string()}).code, 0);
    EXPECT_EQ(slurp(file), slurp(served));
    EXPECT_NE(slurp(file).find(c.holds), std::string::npos) << slurp(file);
  }
  if (skipped) GTEST_SKIP() << *skipped;
}

// A stopped server's data folder whose chat store holds the twelve messages
// a member sent (each acknowledged): the first five in its file, the last
// seven in its log alone, as a stop leaves them; made once per test program.
struct ServedChat {
  support::TempDir dir{"qv-served"};
  fs::path data;
  std::string channel;
  support::TestServer::Account boss;
  std::set<std::string> sent;  // the ids the server acknowledged
};

std::set<std::string> message_ids(const json& list) {
  std::set<std::string> ids;
  for (const auto& m : list) ids.insert(m.value("id", ""));
  return ids;
}

const ServedChat& served_chat() {
  static const std::unique_ptr<ServedChat> made = [] {
    auto made = std::make_unique<ServedChat>();
    ServedChat& c = *made;
    // Its start has ended (it is listening) long before the sends.
    support::TestServer server({}, /*with_admin=*/true);
    c.boss = server.register_owner("boss");
    {
      support::Member boss(server, c.boss);
      EXPECT_TRUE(boss.welcomed);
      c.channel = boss.ok("channel.create", {{"name", "general"}}).value("id", "");
      for (int i = 0; i < 5; ++i)
        c.sent.insert(boss.ok("message.send", {{"channelId", c.channel}, {"body", fmt::format("m{}", i)}})
                          .value("id", ""));
    }
    // The first five folded into the file, the next seven in the log alone.
    server.stop();
    EXPECT_EQ(e2e::sqlite_exec(server.dir() / "data" / "messaging.db", "PRAGMA wal_checkpoint(TRUNCATE)"), "");
    server.restart();
    {
      support::Member boss(server, c.boss);
      EXPECT_TRUE(boss.welcomed);
      for (int i = 5; i < 12; ++i)
        c.sent.insert(boss.ok("message.send", {{"channelId", c.channel}, {"body", fmt::format("m{}", i)}})
                          .value("id", ""));
    }
    server.stop();
    fs::copy(server.dir() / "data", c.dir / "data", fs::copy_options::recursive);
    fs::remove_all(c.dir / "data" / "backups");
    c.data = c.dir / "data";
    return made;
  }();
  return *made;
}

// The messages the chat store's file holds without its log.
std::size_t messages_in_the_file_alone(const fs::path& store) {
  const auto rows = e2e::sqlite_rows("file:" + store.string() + "?immutable=1", "SELECT COUNT(*) FROM messages");
  return rows.size() == 1 && rows[0] != "cannot open" && !rows[0].starts_with("error") ? std::stoul(rows[0]) : 0;
}

// The ids of the channel's messages that a server started on `data` serves.
std::set<std::string> served_ids(const fs::path& data, const ServedChat& chat) {
  const support::Restarted server(data);
  support::Member boss(server.port, chat.boss.token, chat.boss.user_id);
  EXPECT_TRUE(boss.welcomed);
  return message_ids(boss.ok("message.list", {{"channelId", chat.channel}, {"limit", 100}}).value("messages", json()));
}

// A chat store reached through a link is read where the link leads, its
// logs beside the file it names, as the library keeps them, and those
// beside the link are none of its own: the export holds what a server
// serves. A log that is a link, or anything but a file in a log's or the
// journal's place, is refused at once by the export and the import, naming
// it and what is there, as the backup refuses it; the export never says
// done with less than the store holds, and neither waits on what is in a
// log's place.
TEST(Cli, ALinkedChatStoreIsExportedWholeAndALogThatIsNoFileIsRefusedByExportAndImport) {
  const ServedChat& chat = served_chat();
  ASSERT_FALSE(chat.sent.empty());
  ASSERT_EQ(messages_in_the_file_alone(chat.data / "messaging.db"), 5u) << "the last messages are not in the log alone";
  ASSERT_EQ(chat.sent.size(), 12u);
  // `data`/messaging.db moved to `elsewhere`/chat.store (a name of no store)
  // and linked there; its logs with it, or left beside the link.
  const auto link_store = [](const fs::path& data, const fs::path& elsewhere, bool logs_with_it) {
    const fs::path store = data / "messaging.db";
    fs::rename(store, elsewhere / "chat.store");
    for (const char* suffix : {"-wal", "-shm"})
      if (logs_with_it) fs::rename(store.string() + suffix, (elsewhere / "chat.store").string() + suffix);
    fs::create_symlink(elsewhere / "chat.store", store);
  };
  // The log at `log` moved to `elsewhere`/moved-wal and linked in its place.
  const auto link_log = [](const fs::path& log, const fs::path& elsewhere) {
    fs::rename(log, elsewhere / "moved-wal");
    fs::create_symlink(elsewhere / "moved-wal", log);
  };
  struct Case {
    std::string label;
    std::function<void(const fs::path& data, const fs::path& elsewhere)> make;
    // The export's error line, "<db>" standing for the store's place and
    // "<else>" for the other folder; empty: the export holds what the server
    // serves, and `holds` messages.
    std::string said;
    std::size_t holds = 0;
    std::string import_said;  // the import's, where the export's is one
  };
  std::vector<Case> cases{
      {"a link to the store, its logs beside the file it names",
       [&](const fs::path& data, const fs::path& elsewhere) { link_store(data, elsewhere, true); }, "", 12, ""},
      {"a link to the store, the logs left beside the link",
       [&](const fs::path& data, const fs::path& elsewhere) { link_store(data, elsewhere, false); }, "", 5, ""},
      {"its log a link to a file",
       [&](const fs::path& data, const fs::path& elsewhere) { link_log(data / "messaging.db-wal", elsewhere); },
       "export failed: <db>-wal is a link to <else>/moved-wal, and SQLite opens no log that is a link (nor does the "
       "server): put the file it names in its place, then export again\n",
       0,
       "import failed: <db>-wal is a link to <else>/moved-wal, and SQLite opens no log that is a link (nor does the "
       "server): put the file it names in its place, then import again; nothing was imported\n"},
      {"a link to the store, whose log is a link to a file",
       [&](const fs::path& data, const fs::path& elsewhere) {
         link_store(data, elsewhere, true);
         link_log(elsewhere / "chat.store-wal", elsewhere);
       },
       "export failed: <db>: <else>/chat.store-wal is a link to <else>/moved-wal, and SQLite opens no log that is a "
       "link (nor does the server): put the file it names in its place, then export again\n",
       0,
       "import failed: <else>/chat.store-wal is a link to <else>/moved-wal, and SQLite opens no log that is a link "
       "(nor does the server): put the file it names in its place, then import again; nothing was imported\n"},
  };
  const std::pair<support::NoFile, const char*> kinds[] = {
      {support::NoFile::folder, "a folder"},
      {support::NoFile::named_pipe, "a named pipe"},
      {support::NoFile::socket, "a socket"},
  };
  for (const bool linked : {false, true})
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      for (const auto& [kind, words] : kinds) {
        const std::string place = linked ? std::string("<else>/chat.store") + suffix : std::string("<db>") + suffix;
        cases.push_back(
            {fmt::format("{} in the {} place{}", words, suffix, linked ? " beside a linked store's file" : ""),
             [&, linked, suffix, kind = kind](const fs::path& data, const fs::path& elsewhere) {
               if (linked) link_store(data, elsewhere, true);
               const fs::path at = (linked ? elsewhere / "chat.store" : data / "messaging.db").string() + suffix;
               fs::remove(at);
               if (auto failed = support::make_no_file(kind, at)) FAIL() << *failed;
             },
             fmt::format("export failed: {}{} is {}, not a store file\n", linked ? "<db>: " : "", place, words), 0,
             fmt::format("import failed: {} is {}, not a store file; nothing was imported\n", place, words)});
      }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path elsewhere = dir / "elsewhere";
    fs::copy(chat.data, data, fs::copy_options::recursive);
    fs::create_directories(elsewhere);
    c.make(data, elsewhere);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = std::pair(tree_of(data), tree_of(elsewhere));
    const auto filled = [&](std::string said) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"<db>", (data / "messaging.db").string()},
                                     {"<else>", elsewhere.string()}})
        for (auto at = said.find(from); at != std::string::npos; at = said.find(from, at + to.size()))
          said.replace(at, from.size(), to);
      return said;
    };
    const fs::path file = dir / "ws.json";
    // Bounded, so that a command that waits on a pipe fails the case.
    const auto r = run_cli(data, {"export", file.string()});
    if (r.code == -1) {
      ADD_FAILURE() << "the export did not end within a minute: " << r.err;
      continue;
    }
    EXPECT_TRUE(std::pair(tree_of(data), tree_of(elsewhere)) == before) << "the export changed a file";
    if (!c.said.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, filled(c.said));
      EXPECT_FALSE(fs::exists(file));
      spit(file, R"({"channels":[],"messages":[],"reads":[],"version":1})");
      const auto imported = run_cli(data, {"import", file.string()});
      if (imported.code == -1) {
        ADD_FAILURE() << "the import did not end within a minute: " << imported.err;
        continue;
      }
      EXPECT_EQ(imported.code, 1);
      EXPECT_EQ(imported.out, "");
      EXPECT_EQ(imported.err, filled(c.import_said));
      EXPECT_TRUE(std::pair(tree_of(data), tree_of(elsewhere)) == before) << "the import changed a file";
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    const json doc = json::parse(slurp(file), nullptr, false);
    if (r.code != 0 || !doc.is_object()) continue;
    const auto exported = message_ids(doc["messages"]);
    EXPECT_EQ(exported.size(), c.holds);
    if (c.holds == chat.sent.size()) EXPECT_EQ(exported, chat.sent);
    EXPECT_EQ(exported, served_ids(data, chat));
  }
}

// A restore over a data folder whose chat store is a link, a server's last
// writes there in the log beside the file it names, reads that store with those
// logs and never with a log left beside the link: it puts the backup's file
// in the link's place, and the file the link named keeps every message.
TEST(Cli, ARestoreOverALinkedChatStoreTakesItsLogsBesideTheFileItNames) {
  const ServedChat& chat = served_chat();
  ASSERT_EQ(chat.sent.size(), 12u);
  ASSERT_EQ(messages_in_the_file_alone(chat.data / "messaging.db"), 5u) << "the last messages are not in the log alone";
  support::TempDir dir;
  const fs::path plain = dir / "plain";
  fs::copy(chat.data, plain, fs::copy_options::recursive);
  const auto b = run_cli(plain, {"backup"});
  ASSERT_EQ(b.code, 0) << b.err;
  const fs::path folder = written_folder(b.out);
  for (const bool stray : {false, true}) {
    SCOPED_TRACE(stray ? "a copy of its log left beside the link" : "its logs beside the file it names alone");
    const fs::path data = dir / (stray ? "stray" : "data");
    const fs::path elsewhere = dir / (stray ? "stray-elsewhere" : "elsewhere");
    fs::copy(chat.data, data, fs::copy_options::recursive);
    fs::create_directories(elsewhere);
    const fs::path store = data / "messaging.db";
    const fs::path file = elsewhere / "chat.store";
    fs::rename(store, file);
    for (const char* suffix : {"-wal", "-shm"}) fs::rename(store.string() + suffix, file.string() + suffix);
    fs::create_symlink(file, store);
    // A server on the linked folder writes beside the file the link names;
    // its stop (SIGTERM) leaves the last sends in the log there alone.
    std::set<std::string> sent = chat.sent;
    {
      const support::Restarted server(data);
      support::Member boss(server.port, chat.boss.token, chat.boss.user_id);
      ASSERT_TRUE(boss.welcomed);
      for (int i = 0; i < 4; ++i)
        sent.insert(
            boss.ok("message.send", {{"channelId", chat.channel}, {"body", fmt::format("late {}", i)}}).value("id", ""));
    }
    ASSERT_EQ(sent.size(), 16u);
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    ASSERT_LT(messages_in_the_file_alone(file), 16u) << "the last messages are not in the log alone";
    ASSERT_FALSE(fs::exists(store.string() + "-wal"));
    if (stray) fs::copy_file(file.string() + "-wal", store.string() + "-wal");

    const auto r = run_cli(data, {"restore", folder.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "restored 2 database(s) from " + folder.string() + " (restart the server)\n");
    EXPECT_FALSE(fs::is_symlink(store)) << "the link is still in the store's place";
    EXPECT_FALSE(fs::exists(store.string() + "-wal")) << "a log beside the link would be read into the new file";
    for (const auto& e : fs::directory_iterator(data))
      EXPECT_FALSE(e.path().filename().string().starts_with("messaging.db.damaged-")) << e.path();
    EXPECT_EQ(e2e::sqlite_rows(file, "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"16"})
        << "the file the link named lost messages";
    if (r.code == 0) EXPECT_EQ(served_ids(data, chat), chat.sent);
  }
}

TEST(Cli, BackupOfAnEmptyDataFolder) {
  support::TempDir dir;
  const auto r = run_cli(dir / "data", {"backup"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("backup written to " + (dir / "data" / "backups").string() + "/")) << r.out;
  const fs::path folder = r.out.substr(std::string("backup written to ").size(), r.out.size() - 19);
  EXPECT_TRUE(fs::is_directory(folder));
  // Nothing but its list of files, which lists none.
  EXPECT_EQ(names_in(folder), std::set<std::string>{std::string(admin::backup_manifest_file)});
  EXPECT_EQ(r.err, "");
}

TEST(Cli, BackupThenRestoreRoundTrip) {
  support::TempDir dir;
  const auto data = data_with_both(dir);

  const auto b = run_cli(data, {"backup"});
  ASSERT_EQ(b.code, 0) << b.err;
  const fs::path folder = written_folder(b.out);
  EXPECT_EQ(usernames(folder / "auth.db"), std::vector<std::string>{"keeper"});
  EXPECT_EQ(message_count(folder / "messaging.db"), std::vector<std::string>{"400"});

  // The live file changes and leaves a stale journal companion behind.
  ASSERT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='changed'"), "");
  spit(data / "auth.db-wal", "garbage");

  const auto r = run_cli(data, {"restore", folder.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 2 database(s) from " + folder.string() + " (restart the server)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(data / "auth.db-wal"));
  EXPECT_EQ(usernames(data / "auth.db"), std::vector<std::string>{"keeper"});
  EXPECT_EQ(message_count(data / "messaging.db"), std::vector<std::string>{"400"});
}

TEST(Cli, RestoreOfAFolderHoldingOnlyAuth) {
  support::TempDir dir;
  fs::create_directories(dir / "bk");
  fs::copy_file(store_pair() / "auth.db", dir / "bk" / "auth.db");
  const auto r = run_cli(dir / "data", {"restore", (dir / "bk").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 1 database(s) from " + (dir / "bk").string() + " (restart the server)\n");
  EXPECT_EQ(slurp(dir / "data" / "auth.db"), slurp(store_pair() / "auth.db"));
  EXPECT_FALSE(fs::exists(dir / "data" / "messaging.db"));
}

// A restore puts nothing in place unless every file it would put there is a
// whole, sound database of its own store. It names each file it refused and
// why, and leaves the data folder as it was, byte for byte and with nothing
// added, and the backup folder too.
TEST(Cli, RestoreRefusesAFolderWithAFileThatIsNotItsStoreWhole) {
  const std::string auth = slurp(store_pair() / "auth.db");
  const std::string chat = slurp(store_pair() / "messaging.db");
  ASSERT_GT(chat.size(), 4u * 65536) << "the chat file must run past the torn part";
  // A page in the middle of the chat file overwritten: whole, but not sound.
  std::string damaged = chat;
  const std::size_t page = 4096;
  ASSERT_EQ(damaged.substr(16, 2), std::string("\x10\x00", 2)) << "pages of 4 KiB";
  damaged.replace(damaged.size() / page / 2 * page, page, std::string(page, '\x7f'));
  const std::string text = "this is no database, only text longer than a database header of 100 bytes; "
                           "it fills the first page as a database's would";
  const std::string neither = [&] {
    support::TempDir tmp;
    make_db(tmp / "t.db", "neither store");
    return slurp(tmp / "t.db");
  }();
  // The chat file as its first step left it: the same first step as the
  // account file's, without the account tables.
  const std::string chat_first_step = [&] {
    support::TempDir tmp;
    spit(tmp / "m.db", chat);
    EXPECT_EQ(e2e::sqlite_exec(tmp / "m.db", "DELETE FROM schema_migrations WHERE version > 1"), "");
    return slurp(tmp / "m.db");
  }();
  const std::optional<std::string> none;
  const struct {
    const char* label;
    std::optional<std::string> auth_db;
    std::optional<std::string> messaging_db;
    std::vector<std::string> refused;
    std::string why;  // in each refusal's line
  } cases[] = {
      {"a torn chat file: its first 64 KiB", auth, chat.substr(0, 65536), {"messaging.db"}, "truncated: 65536 of "},
      {"a chat file damaged in the middle", auth, damaged, {"messaging.db"}, "integrity check: "},
      {"text in place of the account file", text, chat, {"auth.db"}, "file is not a database"},
      {"an empty account file", std::string(), chat, {"auth.db"}, "no migration record"},
      {"the chat file under the account file's name", chat, chat, {"auth.db"}, "migration 2 is recorded as"},
      {"the account file alone, under the chat file's name", none, auth, {"messaging.db"}, "migration 2 is recorded as"},
      {"the two under each other's names", chat, auth, {"auth.db", "messaging.db"}, "migration 2 is recorded as"},
      {"a database of neither store", neither, chat, {"auth.db"}, "no migration record"},
      {"the chat file's first step under the account file's name", chat_first_step, chat, {"auth.db"},
       "no table accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    // The data folder holds another state than the backup, so that a file put
    // in place shows even where the backup's copy is sound.
    ASSERT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current'"), "");
    ASSERT_EQ(e2e::sqlite_exec(data / "messaging.db", "DELETE FROM messages WHERE rowid > 10"), "");
    const fs::path bk = dir / "bk";
    fs::create_directories(bk);
    if (c.auth_db) spit(bk / "auth.db", *c.auth_db);
    if (c.messaging_db) spit(bk / "messaging.db", *c.messaging_db);
    const auto data_before = contents(data);
    const auto bk_before = contents(bk);

    const auto r = run_cli(data, {"restore", bk.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // One line for each refused file, in the order of the files, each saying why.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(r.err.substr(at, end - at));
    EXPECT_EQ(lines.size(), c.refused.size()) << r.err;
    for (std::size_t i = 0; i < lines.size() && i < c.refused.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("restore " + c.refused[i] + " failed: ")) << lines[i];
      EXPECT_NE(lines[i].find(c.why), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(contents(data) == data_before) << "the data folder changed";
    EXPECT_EQ(names_in(data), (std::set<std::string>{"auth.db", "messaging.db", "quorvane-server.lock"}));
    EXPECT_TRUE(contents(bk) == bk_before) << "the backup folder changed";
  }
}

// A backup whose store or log is anything but a file or a link to one is
// refused before anything changes, naming the path and what is there: never
// passed over, which left the current accounts beside the backup's messages,
// or a store restored without its log. A link to a file is followed, as in
// the data folder. The row of a device (only root makes one), or all the
// others.
void restore_of_a_backup_whose_store_or_log_is_no_file(bool devices) {
  enum class Put { link_to_nothing, link_to_a_folder, link_to_the_file, folder, named_pipe, socket, device };
  const struct {
    const char* label;
    std::string name;  // in the backup
    Put put;
    std::string why;  // after "<backup>/<name> is "
  } cases[] = {
      {"a link to nothing in the account store's place", "auth.db", Put::link_to_nothing,
       "a link to {dir}/gone: No such file or directory"},
      {"a link to a folder in the chat store's place", "messaging.db", Put::link_to_a_folder,
       "a link to {dir}/elsewhere, which is a folder, not a store file"},
      {"a link to the account store's file, which is restored", "auth.db", Put::link_to_the_file, ""},
      {"a named pipe in the account store's place", "auth.db", Put::named_pipe, "a named pipe, not a store file"},
      {"a folder in the place of the chat store's log", "messaging.db-wal", Put::folder, "a folder, not a store file"},
      {"a named pipe in the place of the chat store's log", "messaging.db-wal", Put::named_pipe,
       "a named pipe, not a store file"},
      {"a socket in the place of the chat store's log", "messaging.db-wal", Put::socket, "a socket, not a store file"},
      {"a device in the place of the chat store's log", "messaging.db-wal", Put::device, "a device, not a store file"},
      {"a link to nothing in the place of the chat store's log", "messaging.db-wal", Put::link_to_nothing,
       "a link to {dir}/gone: No such file or directory"},
      {"a folder in the place of the account store's journal", "auth.db-journal", Put::folder,
       "a folder, not a store file"},
  };
  for (const auto& c : cases) {
    if ((c.put == Put::device) != devices) continue;
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    ASSERT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current'"), "");
    ASSERT_EQ(e2e::sqlite_exec(data / "messaging.db", "DELETE FROM messages WHERE rowid > 10"), "");
    const fs::path bk = dir / "bk";
    fs::create_directories(bk);
    for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(store_pair() / name, bk / name);
    const fs::path at = bk / c.name;
    std::optional<std::string> why_not;
    switch (c.put) {
      case Put::link_to_nothing:
        fs::remove(at);
        fs::create_symlink(dir / "gone", at);
        break;
      case Put::link_to_a_folder:
        fs::remove(at);
        fs::create_directories(dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere", at);
        break;
      case Put::link_to_the_file:
        fs::rename(at, dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere", at);
        break;
      case Put::folder:
        why_not = support::make_no_file(support::NoFile::folder, at);
        break;
      case Put::named_pipe:
        fs::remove(at);
        why_not = support::make_no_file(support::NoFile::named_pipe, at);
        break;
      case Put::socket:
        why_not = support::make_no_file(support::NoFile::socket, at);
        break;
      case Put::device:
        why_not = support::make_no_file(support::NoFile::device, at);
        break;
    }
    if (why_not) FAIL() << *why_not;
    const auto data_before = contents(data);

    const auto r = run_cli(data, {"restore", bk.string()});
    if (c.why.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(usernames(data / "auth.db"), std::vector<std::string>{"current"});
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string why = c.why;
    if (const auto key = why.find("{dir}"); key != std::string::npos) why.replace(key, 5, dir.path().string());
    const std::string store = c.name.substr(0, c.name.find(".db") + 3);
    EXPECT_EQ(r.err, "restore " + store + " failed: " + at.string() + " is " + why + "\n");
    EXPECT_TRUE(contents(data) == data_before) << "the data folder changed";
    EXPECT_EQ(names_in(data), (std::set<std::string>{"auth.db", "messaging.db", "quorvane-server.lock"}));
    EXPECT_EQ(usernames(data / "auth.db"), std::vector<std::string>{"current"});
  }
}

TEST(Cli, RestoreRefusesABackupWhoseStoreOrLogIsNoFileAndChangesNothing) {
  restore_of_a_backup_whose_store_or_log_is_no_file(/*devices=*/false);
}

TEST(Cli, RestoreRefusesABackupWhoseStoreOrLogIsADeviceAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  restore_of_a_backup_whose_store_or_log_is_no_file(/*devices=*/true);
}

// A current store that is no database any more (after a crash, with its log
// still beside it) has nothing to fold: the restore keeps it and its logs,
// byte for byte, under the names it prints, and puts the backup's copy in its
// place. The server's start keeps them too.
TEST(Cli, RestoreKeepsAStoreThatIsNoDatabaseAsideAndPutsTheBackupsInItsPlace) {
  const struct {
    const char* label;
    std::string store;
    bool header_zeroed;  // else overwritten with text
    std::vector<std::pair<std::string, std::string>> logs;
  } cases[] = {
      {"the account file's header zeroed, an empty log beside it", "auth.db", true, {{"-wal", ""}}},
      {"the chat file overwritten with text, its log and index beside it",
       "messaging.db",
       false,
       {{"-wal", std::string(5000, 'w')}, {"-shm", std::string(32768, 's')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    ASSERT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current'"), "");
    const fs::path bk = dir / "bk";
    fs::create_directories(bk);
    for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(store_pair() / name, bk / name);
    const fs::path store = data / c.store;
    std::string damaged = slurp(store);
    if (c.header_zeroed)
      damaged.replace(0, 100, std::string(100, '\0'));
    else
      damaged = "this is no database, only text where the store was; " + std::string(4000, 't');
    spit(store, damaged);
    for (const auto& [suffix, bytes] : c.logs) spit(store.string() + suffix, bytes);

    const auto r = run_cli(data, {"restore", bk.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = c.store + " could not be read as a database: kept as " + store.string() + ".damaged-";
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    std::size_t digits = head.size();
    while (digits < r.out.size() && std::isdigit(static_cast<unsigned char>(r.out[digits])) != 0) ++digits;
    const fs::path aside = store.string() + ".damaged-" + r.out.substr(head.size(), digits - head.size());
    ASSERT_GT(digits, head.size()) << r.out;
    std::string line = head + r.out.substr(head.size(), digits - head.size());
    for (const auto& [suffix, bytes] : c.logs) line += ", " + aside.string() + suffix;
    EXPECT_EQ(r.out, line + "\nrestored 2 database(s) from " + bk.string() + " (restart the server)\n");

    std::set<std::string> names{"auth.db", "messaging.db", "quorvane-server.lock", aside.filename().string()};
    for (const auto& [suffix, bytes] : c.logs) names.insert(aside.filename().string() + suffix);
    EXPECT_EQ(names_in(data), names);
    const auto expect_kept = [&] {
      EXPECT_EQ(slurp(aside), damaged);
      for (const auto& [suffix, bytes] : c.logs) EXPECT_TRUE(slurp(aside.string() + suffix) == bytes) << suffix;
    };
    expect_kept();
    for (const char* name : {"auth.db", "messaging.db"}) EXPECT_EQ(slurp(data / name), slurp(bk / name)) << name;

    { const support::Restarted server(data); }
    expect_kept();
    EXPECT_EQ(usernames(data / "auth.db"), std::vector<std::string>{"keeper"});
  }
}

// A current store that another program holds open, with writes in its log,
// cannot be folded: the restore says so and replaces nothing.
TEST(Cli, RestoreOfAStoreAnotherProgramHoldsReplacesNothing) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  ASSERT_EQ(e2e::sqlite_exec(data / "auth.db", "UPDATE accounts SET username='current'"), "");
  ASSERT_EQ(e2e::sqlite_exec(data / "messaging.db", "DELETE FROM messages WHERE rowid > 10"), "");
  const fs::path bk = dir / "bk";
  fs::create_directories(bk);
  for (const char* name : {"auth.db", "messaging.db"}) fs::copy_file(store_pair() / name, bk / name);
  const std::string auth_before = slurp(data / "auth.db");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((data / "messaging.db").c_str(), &holder), SQLITE_OK);
  const auto run_sql = [&](const char* sql) { return sqlite3_exec(holder, sql, nullptr, nullptr, nullptr); };
  EXPECT_EQ(run_sql("PRAGMA journal_mode=WAL; UPDATE messages SET body = body WHERE rowid = 1;"), SQLITE_OK);
  EXPECT_EQ(run_sql("BEGIN; SELECT count(*) FROM messages;"), SQLITE_OK);

  const auto r = run_cli(data, {"restore", bk.string()});
  EXPECT_EQ(run_sql("COMMIT"), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "restore messaging.db failed: the log of the current " + (data / "messaging.db").string() +
                       " could not be folded into it: the file is in use by another program\n");
  EXPECT_EQ(slurp(data / "auth.db"), auth_before);
  EXPECT_EQ(message_count(data / "messaging.db"), std::vector<std::string>{"10"});
  // Nothing staged or set aside is left; the holder's own log may stay.
  std::set<std::string> names = names_in(data);
  names.erase("messaging.db-wal");
  names.erase("messaging.db-shm");
  EXPECT_EQ(names, (std::set<std::string>{"auth.db", "messaging.db", "quorvane-server.lock"}));
}

// A sound backup comes back whole: the server started on the restored files
// knows the members and channels of the backup and none made after it.
TEST(Cli, RestoredBackupIsWhatTheServerShows) {
  support::TestServer server({}, /*with_admin=*/true);
  const auto data = server.dir() / "data";
  server.register_member("before");
  server.stop();
  import_channel(data, "early", 50);
  const auto b = run_cli(data, {"backup"});
  ASSERT_EQ(b.code, 0) << b.err;
  const fs::path folder = written_folder(b.out);
  const auto backup_before = contents(folder);

  server.restart();
  server.register_member("after");
  server.stop();
  import_channel(data, "late", 5);

  const auto r = run_cli(data, {"restore", folder.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 2 database(s) from " + folder.string() + " (restart the server)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contents(folder) == backup_before) << "the backup folder changed";
  for (const char* name : {"auth.db", "messaging.db"}) {
    EXPECT_EQ(slurp(data / name), backup_before.at(name)) << name;
    for (const char* suffix : {"-wal", "-shm", "-journal", ".tmp"})
      EXPECT_FALSE(fs::exists(data / (std::string(name) + suffix))) << name << suffix;
  }

  server.restart();
  const auto members = server.admin("GET", "/admin/members");
  ASSERT_EQ(members.status, 200) << members.body;
  std::vector<std::string> names;
  const json member_list = json::parse(members.body)["members"];
  for (const auto& m : member_list) names.push_back(m.value("username", ""));
  EXPECT_EQ(names, std::vector<std::string>{"before"});
  const auto channels = server.admin("GET", "/admin/channels");
  ASSERT_EQ(channels.status, 200) << channels.body;
  names.clear();
  const json channel_list = json::parse(channels.body)["channels"];
  for (const auto& ch : channel_list) names.push_back(ch.value("name", ""));
  EXPECT_EQ(names, std::vector<std::string>{"early"});
}

// Restore and import change files a running server holds open: refused
// while one holds the folder, done once it has stopped. Backup and export
// only read, and run beside it.
TEST(Cli, RestoreAndImportWaitForTheServerToStop) {
  support::TestServer server;
  const auto data = server.dir() / "data";
  support::TempDir dir;
  put_backup_and_import_document(dir);
  const std::string refusal = "quorvane-server: FATAL: data folder " + data.string() +
                              " is in use by a running server (pid " +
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
  EXPECT_EQ(usernames(data / "auth.db"), std::vector<std::string>{});
  const auto exported = dir / "out.json";
  EXPECT_EQ(run_cli(data, {"export", exported.string()}).code, 0);
  EXPECT_EQ(slurp(exported).find("imported"), std::string::npos);
  EXPECT_EQ(run_cli(data, {"backup"}).code, 0);

  server.stop();
  for (const auto& w : writers) {
    const auto r = run_cli(data, w.args);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(usernames(data / "auth.db"), std::vector<std::string>{"keeper"});
  ASSERT_EQ(run_cli(data, {"export", exported.string()}).code, 0);
  EXPECT_NE(slurp(exported).find("imported"), std::string::npos);
}

// An import holds the folder while it writes, named as itself: beside it
// the server's start, a restore and a backup are refused naming the import,
// and it then completes.
TEST(Cli, AnImportHoldingTheFolderIsNamedAsTheImport) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  put_backup_and_import_document(dir);
  e2e::ReadSeam seam;
  seam.hold_only("import");
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"import", (dir / "ws.json").string()};
  o.env = seam.env({{"QUORVANE_DATA", data.string()}});
  support::Process import(std::move(o));
  ASSERT_TRUE(e2e::ReadSeam::paused(import, "import")) << import.err();
  const std::string who = fmt::format("the command line's import (pid {})", import.pid());
  const auto refused = [&](const char* what) {
    return fmt::format("quorvane-server: FATAL: data folder {} is in use by {} \xE2\x80\x94 refusing to {}\n",
                       data.string(), who, what);
  };
  const auto restore = run_cli(data, {"restore", (dir / "bk").string()});
  EXPECT_EQ(restore.code, 1);
  EXPECT_EQ(restore.err, refused("restore"));
  const auto backup = run_cli(data, {"backup"});
  EXPECT_EQ(backup.code, 1);
  EXPECT_NE(backup.err.find(fmt::format("backup refused: data folder {} is in use by {}", data.string(), who)),
            std::string::npos)
      << backup.err;
  support::ProcessOptions so;
  so.binary = QV_SERVER_BIN;
  so.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
  support::Process server(std::move(so));
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(server.err(), refused("start"));
  seam.release();
  EXPECT_EQ(import.wait_exit(std::chrono::seconds(60)), 0) << import.err();
  const auto exported = dir / "out.json";
  ASSERT_EQ(run_cli(data, {"export", exported.string()}).code, 0);
  EXPECT_NE(slurp(exported).find("imported"), std::string::npos);
}

// Who holds the folder is what the system says: beside a program that
// holds its lock and writes nothing, under the line a killed server left,
// the backup copies and publishes nothing, and the server's start, the
// restore and the import are refused naming that program, never the
// process the line names. A program whose line is its id alone is told as
// perhaps a server of an older build. Nothing changes in either case.
TEST(Cli, TheFoldersHolderIsTheOneTheSystemNamesNotALineLeftBehind) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  put_backup_and_import_document(dir);
  const std::string auth = slurp(data / "auth.db");
  const std::string messaging = slurp(data / "messaging.db");
  const fs::path lock_path = data / "quorvane-server.lock";
  const struct {
    const char* label;
    std::string left;                 // what the lock file holds before
    std::optional<std::string> line;  // what the holder writes
    const char* holder;               // in words, {} its id
    const char* backup_then;          // what the backup's refusal says after the holder
  } cases[] = {
      {"a program that writes nothing, beside a line a killed server left",
       std::to_string(support::gone_pid()) + " server 0123456789abcdef\n", std::nullopt, "another program (pid {})",
       "; nothing was backed up. Back up again once that has ended."},
      {"a program whose line is its id alone", "", "{pid}\n",
       "another program (pid {}), perhaps a server of an older build",
       "; nothing was backed up. If it is a server, restart it with this build and back up again: a backup runs "
       "beside a server of this build."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(lock_path, c.left);
    support::LockHeldByChild holder(lock_path, c.line);
    ASSERT_TRUE(holder.holding());
    const std::string who = fmt::format(fmt::runtime(c.holder), holder.pid());
    const auto refused = [&](const char* what) {
      return fmt::format("quorvane-server: FATAL: data folder {} is in use by {} \xE2\x80\x94 refusing to {}\n",
                         data.string(), who, what);
    };
    const auto backup = run_cli(data, {"backup"});
    EXPECT_EQ(backup.code, 1);
    EXPECT_EQ(backup.out, "");
    EXPECT_EQ(backup.err, fmt::format("backup refused: data folder {} is in use by {}{}\n", data.string(), who,
                                      c.backup_then));
    EXPECT_EQ(names_in(data / "backups"), std::set<std::string>{});
    const auto restore = run_cli(data, {"restore", (dir / "bk").string()});
    EXPECT_EQ(restore.code, 1);
    EXPECT_EQ(restore.err, refused("restore"));
    const auto import = run_cli(data, {"import", (dir / "ws.json").string()});
    EXPECT_EQ(import.code, 1);
    EXPECT_EQ(import.err, refused("import"));
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    support::Process server(std::move(o));
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 1);
    EXPECT_EQ(server.err(), refused("start"));
    EXPECT_EQ(slurp(data / "auth.db"), auth);
    EXPECT_EQ(slurp(data / "messaging.db"), messaging);
  }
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

// The hidden folders of backups under way in a data folder.
std::set<std::string> work_folders(const fs::path& data) {
  std::set<std::string> out;
  for (const auto& name : names_in(data / "backups"))
    if (name.starts_with(".")) out.insert(name);
  return out;
}

// Two backups of one second take folders of their own, under digits-only
// names, and nothing else is left in the backups folder. A backup started
// while another holds the folder is refused at once, naming it, and changes
// nothing; the held one then ends whole.
TEST(Cli, BackupsOfOneSecondTakeFoldersOfTheirOwn) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  e2e::ReadSeam first_seam;
  e2e::ReadSeam second_seam;
  first_seam.hold();
  support::Process first(held_backup(data, first_seam.file()));
  ASSERT_TRUE(e2e::ReadSeam::paused(first, "backup #1")) << first.err();
  const auto held = work_folders(data);
  ASSERT_EQ(held.size(), 1u);
  support::Process refused(held_backup(data, second_seam.file()));
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.out(), "");
  EXPECT_EQ(refused.err(), "backup refused: data folder " + data.string() + " is in use by the command line's backup (pid " +
                               std::to_string(first.pid()) +
                               "); nothing was backed up. Back up again once that has ended.\n");
  EXPECT_EQ(work_folders(data), held) << "the refused backup changed the backups folder";
  EXPECT_EQ(names_in(data / "backups" / *held.begin()), std::set<std::string>{"auth.db"});
  first_seam.release();
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  support::Process second(held_backup(data, second_seam.file()));
  EXPECT_EQ(second.wait_exit(), 0) << second.err();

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
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"auth.db", "messaging.db", std::string(admin::backup_manifest_file)})) << folder;
    for (const char* name : {"auth.db", "messaging.db"})
      EXPECT_EQ(e2e::sqlite_rows(folder / name, "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
          << folder / name;
    // Each is taken back by restore as it was written.
    const auto restored_into = dir / ("restored-" + folder.filename().string());
    const auto r = run_cli(restored_into, {"restore", folder.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(restored_into / "auth.db"), slurp(folder / "auth.db"));
    EXPECT_EQ(slurp(restored_into / "messaging.db"), slurp(folder / "messaging.db"));
  }
}

// Where the system has no rename that never replaces (renameat2 refused, as
// by a sandbox's filter), backups of one second still take folders of their
// own: the second takes the next second, and both are whole.
TEST(Cli, BackupsOfOneSecondTakeFoldersOfTheirOwnWhereRenamesMayReplace) {
  const std::vector<std::string> calls{"renameat2"};
  if (const auto why = support::calls_refusal_unavailable(calls)) GTEST_SKIP() << *why;
  support::TempDir dir;
  const auto data = data_with_both(dir);
  std::set<std::string> written;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto o = support::server_command(data, {"backup"});
    o.refused_calls = calls;
    o.env["QUORVANE_TEST_BACKUP_SECONDS"] = std::to_string(kBackupSecond);
    const auto r = support::run(std::move(o));
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path folder = written_folder(r.out);
    ASSERT_EQ(folder.parent_path(), data / "backups") << r.out;
    written.insert(folder.filename().string());
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"auth.db", "messaging.db", std::string(admin::backup_manifest_file)})) << folder;
    for (const char* name : {"auth.db", "messaging.db"})
      EXPECT_EQ(e2e::sqlite_rows(folder / name, "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
          << folder / name;
  }
  const std::set<std::string> expected{std::to_string(kBackupSecond), std::to_string(kBackupSecond + 1)};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(names_in(data / "backups"), expected);
}

// A backup killed in the middle of its copy leaves its work folder behind;
// the next backup removes those of backups no longer running, of either
// kind, and leaves nothing but its own backup.
TEST(Cli, WorkFoldersOfKilledBackupsGoWithTheNextBackup) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  e2e::ReadSeam seam;
  seam.hold();
  // Each killed backup leaves one work folder: the next one's start took the
  // one before.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    support::Process killed(held_backup(data, seam.file()));
    ASSERT_TRUE(e2e::ReadSeam::paused(killed, "backup #1")) << killed.err();
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(), -SIGKILL);
    const auto left = work_folders(data);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(".cli-backup-")) << *left.begin();
    EXPECT_EQ(names_in(data / "backups" / *left.begin()), std::set<std::string>{"auth.db"});
  }
  seam.release();
  // What a killed online backup of the server leaves behind.
  const fs::path host_work = data / "backups" / ".host-backup-Xy12Zq";
  fs::create_directories(host_work / "store");
  spit(host_work / "auth.db", "half a copy");

  const auto r = run_cli(data, {"backup"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path folder = written_folder(r.out);
  EXPECT_EQ(names_in(data / "backups"), std::set<std::string>{folder.filename().string()});
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"auth.db", "messaging.db", std::string(admin::backup_manifest_file)}));
}

// A copy the disk takes no more of (a full disk, a file size limit) is said
// as that copy's, with the system's reason, never as the store it copies,
// which is sound; nothing is left behind, and the next backup is whole.
TEST(Cli, ABackupsCopyTheDiskWillNotTakeIsSaidAsTheCopys) {
  support::TempDir dir;
  const auto data = data_with_both(dir);
  const std::uint64_t limit = fs::file_size(data / "auth.db") / 2;
  ASSERT_GT(limit, 4096u) << "the store is too small to be cut short";
  auto options = support::server_command(data, {"backup"});
  const std::string said = support::with_file_size_limit(limit, [&] {
    const auto r = support::run(options);
    return fmt::format("{} {}|{}", r.code, r.out, r.err);
  });
  const std::string head = "1 |backup auth.db failed: " + data.string() + "/auth.db could not be copied: " +
                           (data / "backups").string() + "/.cli-backup-";
  EXPECT_TRUE(said.starts_with(head)) << said;
  EXPECT_TRUE(said.ends_with("/auth.db: " + std::string(std::strerror(EFBIG)) + "; nothing was backed up\n")) << said;
  EXPECT_EQ(work_folders(data), std::set<std::string>{});
  const auto next = run_cli(data, {"backup"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(e2e::sqlite_rows(written_folder(next.out) / "auth.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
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
      {"damaged first database", true, false, false, false,
       "backup auth.db failed: {d}/auth.db could not be copied: file is not a database; nothing was backed up\n"},
      {"damaged second database", false, true, false, false,
       "backup messaging.db failed: {d}/messaging.db could not be copied: file is not a database; nothing was backed "
       "up\n"},
      {"second database removed after the first was copied", false, false, false, true,
       "backup messaging.db failed: {d}/messaging.db: No such file or directory; nothing was backed up\n"},
      {"backups folder is a file", false, false, true, false,
       "backup failed: {d}/backups is a file: backups must be a folder, or a link to one; move it away, and a "
       "folder is made in its place; nothing was backed up\n"},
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
    std::string said = c.err;
    if (const auto at = said.find("{d}"); at != std::string::npos) said.replace(at, 3, data.string());
    EXPECT_TRUE(err.starts_with(said)) << err;
    if (c.backups_is_a_file)
      EXPECT_EQ(slurp(data / "backups"), "not a folder");
    else
      EXPECT_EQ(names_in(data / "backups"), std::set<std::string>{});
  }
}

// A store the backup may not read (an ordinary user's, mode 000) is named
// with the system's reason, and nothing is backed up: no folder is
// published and no work folder is left.
TEST(Cli, ABackupOfAStoreItMayNotReadNamesItAndBacksUpNothing) {
  for (const std::string store : {"auth.db", "messaging.db"}) {
    SCOPED_TRACE(store);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    fs::permissions(data / store, fs::perms::none);
    const auto r = run_cli_as_ordinary_user(dir.path(), data, {"backup"});
    // As root in a clone that user may not enter (a home of mode 0700).
    if (!r) GTEST_SKIP() << "no ordinary user to run the backup as: " << r.error();
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "backup " + store + " failed: " + (data / store).string() +
                          ": Permission denied; nothing was backed up\n");
    EXPECT_EQ(names_in(data / "backups"), std::set<std::string>{});
  }
}

// A backup of a folder its user may read but not write in: the library reads
// a store in write-ahead mode only with its log and its shared-memory file
// there, and cannot make them, so a store missing either (neither is there
// once the last connection to it closed) is refused naming the folder, as
// the start and the import refuse it, and nothing is backed up. One with
// both there, or in the older journal mode, which reads without them, is
// backed up.
TEST(Cli, ABackupInAFolderItMayNotWriteInNamesTheFolderWhereAStoresLogsCannotBeMade) {
  enum class Logs { none, log_alone, shared_memory_alone, both, older_mode };
  const struct {
    const char* label;
    Logs logs;
  } cases[] = {
      {"neither, as the last connection to close leaves it", Logs::none},
      {"its log, no shared-memory file", Logs::log_alone},
      {"its shared-memory file, no log", Logs::shared_memory_alone},
      {"both", Logs::both},
      {"none, in the older journal mode", Logs::older_mode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto data = data_with_both(dir);
    // Taken first where it may write: the folder's id, its backups and its
    // lock are there then, and each store's logs as a reader leaves them.
    const auto first = run_cli(data, {"backup"});
    ASSERT_EQ(first.code, 0) << first.err;
    const fs::path auth = data / "auth.db";
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_TRUE(fs::exists(auth.string() + suffix)) << suffix;
    if (c.logs == Logs::none || c.logs == Logs::shared_memory_alone) fs::remove(auth.string() + "-wal");
    if (c.logs == Logs::none || c.logs == Logs::log_alone) fs::remove(auth.string() + "-shm");
    if (c.logs == Logs::older_mode)
      for (const char* store : {"auth.db", "messaging.db"}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data / store).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        EXPECT_FALSE(fs::exists(data / (std::string(store) + "-wal")));
      }
    const auto backups = names_in(data / "backups");
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = run_cli_as_ordinary_user(dir.path(), data, {"backup"});
    fs::permissions(data, fs::perms::owner_all);
    if (!r) GTEST_SKIP() << "no ordinary user to run the backup as: " << r.error();
    if (c.logs == Logs::both || c.logs == Logs::older_mode) {
      EXPECT_EQ(r->code, 0) << r->err;
      EXPECT_EQ(r->err, "");
      EXPECT_EQ(usernames(written_folder(r->out) / "auth.db"), std::vector<std::string>{"keeper"}) << r->out;
      EXPECT_EQ(message_count(written_folder(r->out) / "messaging.db"), std::vector<std::string>{"400"});
      continue;
    }
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "backup auth.db failed: " + data.string() +
                          ": Permission denied, and the server makes each store's logs in the folder that holds it: "
                          "let it write there, then back up again; nothing was backed up\n");
    EXPECT_EQ(names_in(data / "backups"), backups) << "a backup or its work folder was left";
  }
}

}  // namespace cli_test
