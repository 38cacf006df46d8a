// Settings whose bytes are not UTF-8: a path is the bytes that name it, a
// setting with other values takes them for one of those, and a text setting
// refuses the start and every job, naming it and never its value.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// The clone's README, where the server's variables are listed.
const char* qv_readme();

namespace fs = std::filesystem;

namespace setting_bytes_test {

using Env = std::map<std::string, std::optional<std::string>>;

// A Latin-1 "é": a byte no UTF-8 text holds alone.
constexpr const char* kLatin1Name = "caf\xe9";
// How a line shows that name: the byte as U+FFFD.
constexpr const char* kShownName = "caf\xef\xbf\xbd";

const std::string kBody = R"("password":"correct horse battery"},"device":{"name":"d","platform":"p"}})";

std::string credentials(const std::string& username) {
  return R"({"credentials":{"username":")" + username + R"(",)" + kBody;
}

support::HttpReply post(unsigned short port, const std::string& path, const std::string& body) {
  return support::http("127.0.0.1", port, {"POST", path, body, {{"Content-Type", "application/json"}}, {}});
}

// The server on `env` from `cwd`, up and listening.
struct Started {
  explicit Started(Env env, const fs::path& cwd = {}) {
    env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port);
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = std::move(env);
    o.cwd = cwd;
    process = std::make_unique<support::Process>(std::move(o));
    up = process->wait_for_output("listening on");
  }
  ~Started() {
    if (::testing::Test::HasFailure())
      std::cerr << "server stdout:\n" << process->out() << "stderr:\n" << process->err();
  }
  unsigned short port = support::free_port();
  std::unique_ptr<support::Process> process;
  bool up = false;
};

// A folder with one account, `username`, served once and stopped.
void serve_with_account(const fs::path& data, const std::string& username) {
  Started s({{"QUORVANE_DATA", data.string()}});
  ASSERT_TRUE(s.up);
  ASSERT_EQ(post(s.port, "/auth/register", credentials(username)).status, 200);
}

// Whether the server on `data` signs `username` in.
int login_status(const fs::path& data, const std::string& username) {
  Started s({{"QUORVANE_DATA", data.string()}});
  if (!s.up) return 0;
  return post(s.port, "/auth/login", credentials(username)).status;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Run where the working folder's default data folder holds another folder,
// the restore puts the backup into the folder named, from a backup whose own
// path is no UTF-8 either, and leaves the default one as it was.
TEST(PathSettings, TheRestoreGoesIntoTheFolderNamedWhateverItsBytes) {
  support::TempDir root("qv-bytes");
  const fs::path work = root / "work";
  const fs::path fallback = work / "quorvane-server-data";
  const fs::path named = root / kLatin1Name;
  fs::create_directories(work);
  fs::create_directories(named);
  serve_with_account(root / "source", "alice");
  serve_with_account(fallback, "bob");
  const auto made = support::run(support::ProcessOptions{
      .binary = QV_SERVER_BIN, .args = {"backup"}, .env = {{"QUORVANE_DATA", (root / "source").string()}}});
  ASSERT_EQ(made.code, 0) << made.err;
  const fs::path backup = root / (std::string("b") + kLatin1Name);
  for (const auto& entry : fs::directory_iterator(root / "source" / "backups"))
    if (entry.is_directory() && entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
      fs::rename(entry.path(), backup);
  ASSERT_TRUE(fs::is_regular_file(backup / "auth.db"));
  const std::string fallback_auth = bytes_of(fallback / "auth.db");

  const auto r = support::run(support::ProcessOptions{.binary = QV_SERVER_BIN,
                                                      .args = {"restore", backup.string()},
                                                      .env = {{"QUORVANE_DATA", named.string()}},
                                                      .cwd = work});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 1 database(s) from " + (root.path() / "b").string() + kShownName +
                       " (restart the server)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_regular_file(named / "auth.db"));
  EXPECT_TRUE(bytes_of(fallback / "auth.db") == fallback_auth) << "the default folder's auth.db changed";
  EXPECT_EQ(login_status(named, "alice"), 200);
  EXPECT_EQ(login_status(fallback, "bob"), 200);
}

// The start serves the folder named, which its listening line shows as a
// name that is no text is shown, and makes no folder of the default name.
TEST(PathSettings, TheStartServesTheFolderNamedWhateverItsBytes) {
  support::TempDir root("qv-bytes");
  const fs::path work = root / "work";
  const fs::path named = root / kLatin1Name;
  fs::create_directories(work);
  Started s({{"QUORVANE_DATA", named.string()}}, work);
  ASSERT_TRUE(s.up);
  EXPECT_NE(s.process->out().find("(ws path: /ws, data: " + (root.path().string() + "/") + kShownName + ") unixMs="),
            std::string::npos);
  EXPECT_EQ(post(s.port, "/auth/register", credentials("alice")).status, 200);
  EXPECT_TRUE(fs::is_regular_file(named / "auth.db"));
  EXPECT_FALSE(fs::exists(work / "quorvane-server-data"));
}

// A line of the start that names a file in such a folder shows the name as
// text, as the listening line does.
TEST(PathSettings, TheStartsWarningsShowSuchAFolderAsText) {
  support::TempDir root("qv-bytes");
  const fs::path named = root / kLatin1Name;
  fs::create_directories(named);
  { std::ofstream(named / "server.json") << "[1]"; }
  Started s({{"QUORVANE_DATA", named.string()}});
  ASSERT_TRUE(s.up);
  EXPECT_NE(s.process->err().find("quorvane-server: WARN: " + root.path().string() + "/" + kShownName +
                                  "/server.json is not a readable server identity: "),
            std::string::npos);
  EXPECT_EQ(s.process->err().find(kLatin1Name), std::string::npos);
  EXPECT_EQ(s.process->out().find(kLatin1Name), std::string::npos);
}

// A certificate and key in a folder whose name is no UTF-8 are served.
TEST(PathSettings, TlsFilesInAFolderNamedWhateverItsBytesAreServed) {
  support::TempDir root("qv-bytes");
  const fs::path folder = root / kLatin1Name;
  fs::create_directories(folder);
  const auto tls = support::write_self_signed(folder, "good");
  Started s({{"QUORVANE_DATA", (root / "data").string()},
             {"QUORVANE_TLS_CERT", tls.cert.string()},
             {"QUORVANE_TLS_KEY", tls.key.string()}});
  ASSERT_TRUE(s.up);
  EXPECT_NE(s.process->out().find(" over TLS (ws path: /ws"), std::string::npos);
  const auto r = support::http_get("127.0.0.1", s.port, "/health", {.enabled = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.tls_version.empty());
}

// Bytes that are not UTF-8 are one of a setting's other values: an invite
// code no member can type closes registration, a cap that is no number is 0.
TEST(OtherValues, BytesThatAreNoTextAreAnOtherValue) {
  const struct {
    const char* name;
    std::string value;
    std::string registration;  // as /status shows it
    int status;                // of a registration
    std::string answer;
  } cases[] = {
      {"QUORVANE_REGISTRATION", std::string("invite:") + kLatin1Name, "closed", 403,
       R"({"error":"registrationClosed"})"},
      {"QUORVANE_MAX_USERS", "5\xe9", "open", 403, R"({"error":"serverFull"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir data("qv-bytes");
    Started s({{"QUORVANE_DATA", data.path().string()}, {c.name, c.value}});
    ASSERT_TRUE(s.up);
    const auto status = support::http_get("127.0.0.1", s.port, "/status");
    EXPECT_NE(status.body.find(R"("registration":")" + c.registration + "\""), std::string::npos) << status.body;
    const auto r = post(s.port, "/auth/register", credentials("alice"));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
}

// A text setting set to bytes that are not UTF-8 refuses the start and each
// job in one line that names it, never its value (some are secrets), with
// nothing done; help still answers.
TEST(TextSettings, BytesThatAreNoTextRefuseTheStartAndEveryJob) {
  const std::string value = "s3cr3t-\xe9-value";
  const char* const names[] = {"QUORVANE_TURN_SECRET", "QUORVANE_LIVEKIT_API_SECRET", "QUORVANE_HASH_THREADS",
                               "QUORVANE_SCWIKI_API_BASE"};
  const std::string why = " is set to bytes that are not UTF-8 text: set it to text, or unset it";
  for (const char* name : names) {
    support::TempDir root("qv-bytes");
    const fs::path data = root / "data";
    const struct {
      std::vector<std::string> args;
      std::string line;
    } runs[] = {
        {{},
         std::string("quorvane-server: FATAL: ") + name + why + ", then start again \xE2\x80\x94 refusing to start\n"},
        {{"backup"}, std::string("backup refused: ") + name + why + ", then run backup again; nothing was done\n"},
        {{"restore", (root / "backup").string()},
         std::string("restore refused: ") + name + why + ", then run restore again; nothing was done\n"},
        {{"export", (root / "chat.json").string()},
         std::string("export refused: ") + name + why + ", then run export again; nothing was done\n"},
        {{"import", (root / "chat.json").string()},
         std::string("import refused: ") + name + why + ", then run import again; nothing was done\n"},
        {{"provider-secret", "status", "uex"},
         std::string("provider-secret refused: ") + name + why +
             ", then run provider-secret again; nothing was done\n"},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(name) + " " + (run.args.empty() ? "start" : run.args[0]));
      const auto r = support::run(support::ProcessOptions{
          .binary = QV_SERVER_BIN,
          .args = run.args,
          .env = {{"QUORVANE_DATA", data.string()},
                  {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())},
                  {name, value}}},
          std::chrono::seconds(20));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, run.line);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
      EXPECT_FALSE(fs::exists(data));
      EXPECT_FALSE(fs::exists(root / "chat.json"));
    }
    const auto help =
        support::run(support::ProcessOptions{.binary = QV_SERVER_BIN, .args = {"help"}, .env = {{name, value}}});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.err.find("usage:"), std::string::npos);
  }
}

// A free port followed by a byte that is no text gives no admin plane: no
// line of one at the start (not the default port's either), nothing on the port.
TEST(OtherValues, AnAdminPortThatIsNoTextGivesNoAdminPlane) {
  support::TempDir data("qv-bytes");
  const unsigned short admin = support::free_port();
  Started s({{"QUORVANE_DATA", data.path().string()}, {"QUORVANE_ADMIN_PORT", std::to_string(admin) + "\xe9"}});
  ASSERT_TRUE(s.up) << s.process->err();
  EXPECT_EQ(s.process->out().find("admin plane"), std::string::npos) << s.process->out();
  EXPECT_EQ(s.process->err().find("admin plane"), std::string::npos) << s.process->err();
  const int connected = support::loopback_connect("127.0.0.1", admin);
  EXPECT_EQ(connected, -1) << "something listens on the port the bytes begin with";
  if (connected >= 0) ::close(connected);
  EXPECT_EQ(support::http_get("127.0.0.1", s.port, "/health").status, 200);
}

// The server's variables as the README's Configuration lists them, each
// with what bytes that are not UTF-8 make of it there.
enum class Kind { path, other_values, text };

struct Listed {
  std::string name;
  Kind kind;
};

std::vector<std::string> variables_in(const std::string& text) {
  static const std::regex variable("`(QUORVANE_[A-Z0-9_]+)`");
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

// The words between `opening` and the first ")" after it.
std::string parenthesis_after(const std::string& text, const std::string& opening) {
  const auto from = text.find(opening);
  if (from == std::string::npos) return {};
  const auto start = from + opening.size();
  return text.substr(start, text.find(')', start) - start);
}

std::vector<Listed> readme_variables() {
  std::ifstream in(qv_readme());
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  const auto begin = readme.find("\n## Configuration\n");
  if (begin == std::string::npos) return {};
  const auto end = readme.find("\n## ", begin + 1);
  std::string section = readme.substr(begin, end - begin);
  std::string prose;  // the section without its table, lines joined
  std::vector<std::pair<std::vector<std::string>, std::string>> rows;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `QUORVANE_")) {
      const auto cell = line.find(" | ", 2);
      rows.emplace_back(variables_in(line.substr(0, cell)), cell == std::string::npos ? "" : line.substr(cell + 3));
    } else {
      prose += line + " ";
    }
  }
  const auto paths = variables_in(parenthesis_after(prose, "A variable that names a file ("));
  const auto others = variables_in(parenthesis_after(prose, "bytes that are not UTF-8 are one of them ("));
  const auto among = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<Listed> listed;
  for (const auto& [names, meaning] : rows)
    for (const auto& name : names)
      listed.push_back({name, among(paths, name) || meaning.starts_with("tests only: a file") ? Kind::path
                              : among(others, name)                                        ? Kind::other_values
                                                                                          : Kind::text});
  return listed;
}

// What is in a tree, by path: its size and when it was last written.
using Tree = std::set<std::tuple<std::string, std::uintmax_t, fs::file_time_type>>;
Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const bool file = entry.is_regular_file() && !entry.is_symlink();
    tree.emplace(entry.path().string(), file ? entry.file_size() : 0,
                 entry.is_symlink() ? fs::file_time_type{} : entry.last_write_time());
  }
  return tree;
}

std::vector<std::string> backups_in(const fs::path& data) {
  std::vector<std::string> names;
  if (!fs::is_directory(data / "backups")) return names;
  for (const auto& entry : fs::directory_iterator(data / "backups"))
    if (entry.is_directory() && fs::is_regular_file(entry.path() / "auth.db"))
      names.push_back(entry.path().filename().string());
  return names;
}

// Every variable the README lists, set alone to bytes that are not UTF-8,
// gets what the README says: a path is the bytes that name a file (here one
// that is not there, so a backup is written as without it); a variable with
// other values takes them for one of those, and a backup is written; any
// other refuses the start and the backup in one line that names it, never
// its value, with nothing changed on disk. QUORVANE_DATA itself names a
// folder whose name is no text, and its backup is written there.
TEST(TextSettings, EveryVariableTheReadmeListsGetsWhatItSaysOfBytesThatAreNoText) {
  const auto listed = readme_variables();
  ASSERT_FALSE(listed.empty()) << "no variable read from " << qv_readme();
  for (const Kind kind : {Kind::path, Kind::other_values, Kind::text})
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.kind == kind; }))
        << "the README's Configuration was not read as it is written: a kind of variable is missing";
  support::TempDir root("qv-bytes");
  const fs::path data = root / "data";
  const fs::path named = root / kLatin1Name;
  const fs::path work = root / "work";
  fs::create_directories(work);
  serve_with_account(data, "alice");
  // Before any backup gives it an id, so that the two are not one folder's copies.
  fs::copy(data, named, fs::copy_options::recursive);
  const std::string secret = "s3cr3t-\xe9-value";
  const std::string why = " is set to bytes that are not UTF-8 text: set it to text, or unset it";
  const auto job = [&](const std::string& name, const std::string& value, std::vector<std::string> args) {
    Env env{{"QUORVANE_DATA", data.string()},
            {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    env[name] = value;
    return support::run(
        support::ProcessOptions{.binary = QV_SERVER_BIN, .args = std::move(args), .env = std::move(env), .cwd = work});
  };
  for (const Listed& variable : listed) {
    const std::string& name = variable.name;
    SCOPED_TRACE(name);
    if (name == "QUORVANE_DATA") {
      const Tree before = tree_of(data);
      const auto r = job(name, named.string(), {"backup"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("backup written to " + root.path().string() + "/" + kShownName + "/backups/"))
          << r.out;
      EXPECT_EQ(backups_in(named).size(), 1u);
      EXPECT_TRUE(tree_of(data) == before) << "the folder of the other name changed";
      EXPECT_TRUE(fs::is_empty(work)) << "a folder of the default name was made";
      continue;
    }
    if (variable.kind != Kind::text) {
      const auto had = backups_in(data).size();
      const std::string value =
          variable.kind == Kind::path ? (root / (std::string("gone-") + kLatin1Name)).string() : secret;
      const auto r = job(name, value, {"backup"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("backup written to " + fs::canonical(data / "backups").string() + "/")) << r.out;
      EXPECT_EQ(backups_in(data).size(), had + 1);
      EXPECT_TRUE(fs::is_empty(work));
      continue;
    }
    const struct {
      std::vector<std::string> args;
      std::string line;
    } runs[] = {
        {{}, "quorvane-server: FATAL: " + name + why + ", then start again \xE2\x80\x94 refusing to start\n"},
        {{"backup"}, "backup refused: " + name + why + ", then run backup again; nothing was done\n"},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.args.empty() ? "start" : run.args[0]);
      const Tree before = tree_of(root.path());
      const auto r = job(name, secret, run.args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, run.line);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
      EXPECT_TRUE(tree_of(root.path()) == before) << "something changed on disk";
    }
  }
}

}  // namespace setting_bytes_test
