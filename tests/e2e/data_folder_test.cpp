// The data folder holds password hashes, session tokens and keys: nothing in
// it may be readable by other local users, whatever the caller's umask.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/held_lock.hpp"
#include "support/http_client.hpp"
#include "support/no_file.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace data_folder_test {

// Entries below `dir` (and `dir` itself) with any group or other bit set.
std::vector<std::string> open_to_others(const fs::path& dir) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) out.push_back(p.string());
  };
  check(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataFolder, EverythingTheServerWritesIsOwnerOnly) {
  const mode_t old = ::umask(022);  // the server must not depend on its caller's mask
  support::TestServer s({}, /*with_admin=*/true);
  ::umask(old);
  s.register_member("alice");
  ASSERT_EQ(s.admin("POST", "/admin/backup").status, 200);
  const fs::path data = s.dir().path() / "data";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(fs::exists(data / "auth.db"));
  EXPECT_TRUE(fs::exists(data / "backups"));
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

TEST(DataFolder, AWideFolderIsNarrowedAtStartWithOneLine) {
  support::TempDir dir;
  const fs::path data = dir.path() / "data";
  auto start = [&] {
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    auto p = std::make_unique<support::Process>(std::move(o));
    EXPECT_TRUE(p->wait_for_output("listening on")) << p->err();
    return p;
  };
  start()->terminate();
  // As a hand-made or copied folder would be.
  fs::permissions(data, fs::perms(0755));
  for (const auto& e : fs::directory_iterator(data))
    if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
  ASSERT_FALSE(open_to_others(data).empty());

  auto p = start();
  const std::string err = p->err();
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_NE(err.find("quorvane-server: the data folder was open to other users: made "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  p->terminate();

  // Nothing left to narrow: no line.
  auto again = start();
  EXPECT_EQ(again->err(), "");
}

}  // namespace data_folder_test

namespace data_folder_test {

// A folder that a restore of the whole folder left unfinished is never
// served: the start ends with one line, writes nothing and removes nothing.
// Anything in the mark's place that is no file is a mark that cannot be
// read: a named pipe holds no start at its open, a link to nothing is no
// missing mark. A mark far bigger than any is not read: the start runs with
// far less memory than a whole read of it takes.
TEST(DataFolder, AFolderWhoseRestoreDidNotFinishIsNotServed) {
  const struct {
    const char* label;
    std::string mark;
    std::vector<std::string> said;  // what the line holds
    std::optional<support::NoFile> instead = {};  // put in the mark's place; a link to nothing when no kind
    std::uint64_t huge = 0;                       // or a mark of that many bytes, all holes
    std::vector<std::string> not_said = {};
    bool backups_lead_nowhere = false;  // a link to nothing in the place of "backups"
  } cases[] = {
      // Restoring again is refused until the link is mended: said first.
      {"a mark, its backups a link to nothing",
       R"({"backup":"host-backup-12","safetyCopy":".restore-aside-34","files":3,"bytes":9})",
       {"FATAL: the restore of backup ", "/backups/host-backup-12 into ",
        "Its backup and the safety copy .restore-aside-34 of the data from before it cannot be reached: ",
        "/backups is a link to ", "/gone, which is not there", "Mend that first, so that ",
        "/backups leads to the folder that holds them; then restore host-backup-12 again in the host's Backups "
        "screen (the host also finishes it before it starts the server)."},
       {}, 0, {"/backups/.restore-aside-34"}, true},
      {"a mark that cannot be read, its backups a link to nothing", "{\"backup\":",
       {"FATAL: a restore into ", "its mark cannot be read",
        "Whether a \".restore-aside-\" folder in the backups holds the data from before the restore is not known: ",
        "/backups is a link to ", "/gone, which is not there", "Mend that first."},
       {}, 0, {"There is no"}, true},
      {"a mark",
       R"({"backup":"host-backup-12","safetyCopy":".restore-aside-34","files":3,"bytes":9})",
       {"FATAL: the restore of backup ", "/backups/host-backup-12", "/backups/.restore-aside-34",
        "restore host-backup-12 again in the host's Backups screen", "restore-unfinished.json."}},
      {"a mark that cannot be read", "{\"backup\":", {"FATAL: a restore into ", "its mark cannot be read"}},
      {"a named pipe", "", {"its mark cannot be read (", "/restore-unfinished.json is a named pipe, not a file)"},
       support::NoFile::named_pipe},
      {"a folder", "", {"its mark cannot be read (", "/restore-unfinished.json is a folder, not a file)"},
       support::NoFile::folder},
      {"a link to nothing", "",
       {"its mark cannot be read (", "/restore-unfinished.json is a link to ", "/gone: No such file or directory)"}},
      {"a mark of 8 GiB", "",
       {"its mark cannot be read (", "/restore-unfinished.json is 8589934592 bytes, far more than a mark ever holds "
                                     "(at most 65536), so it is not read)"},
       {}, 8ull << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    if (c.backups_lead_nowhere) {
      fs::create_directories(data);
      fs::create_symlink(dir.path() / "gone", data / "backups");
    } else {
      fs::create_directories(data / "backups");
    }
    const fs::path mark = data / "restore-unfinished.json";
    if (!c.mark.empty()) {
      std::ofstream(mark) << c.mark;
    } else if (c.instead) {
      ASSERT_FALSE(support::make_no_file(*c.instead, mark));
    } else if (c.huge > 0) {
      std::ofstream{mark};
      fs::resize_file(mark, c.huge);
    } else {
      fs::create_symlink(data / "gone", mark);
    }
    std::ofstream(data / "auth.db.tmp") << "a staged copy";
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    o.memory_budget = 512ull << 20;
    support::Process p(std::move(o));
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1);
    const std::string err = p.err();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    for (const auto& part : c.said) EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
    for (const auto& part : c.not_said) EXPECT_EQ(err.find(part), std::string::npos) << part << " in " << err;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"auth.db.tmp", "backups", "quorvane-server.lock", "restore-unfinished.json"}));
    // Its lock's line went with it: the file names no one.
    EXPECT_EQ(fs::file_size(data / "quorvane-server.lock"), 0u);
  }
}

}  // namespace data_folder_test

namespace data_folder_test {

// The server's stop (SIGTERM, or Ctrl-C's SIGINT) still ends it at once,
// and empties its lock file's line first, so that no line names a server
// that has gone; the next start names itself.
TEST(DataFolder, AStoppedServerLeavesItsLockFileEmpty) {
  support::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path lock_path = data / "quorvane-server.lock";
  const auto read = [&] {
    std::ifstream in(lock_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    support::Process p(std::move(o));
    ASSERT_TRUE(p.wait_for_output("listening on")) << p.err();
    const std::string line = read();
    EXPECT_TRUE(line.starts_with(std::to_string(p.pid()) + " server ")) << line;
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), -sig) << "not ended by the signal";
    EXPECT_EQ(read(), "");
  }
}

}  // namespace data_folder_test

namespace data_folder_test {

// What is no file in the place of the identity key, or of a store or a log
// of one, ends the start at once with one line naming it: a named pipe
// would hold the start at the key's open for good, and take a store's
// acknowledged commits into nothing. Nothing is made in its place.
TEST(DataFolder, TheServersOwnFilesThatAreNoFileEndTheStartNamingThem) {
  const std::string key = "quorvane-server: cannot establish this server's identity key: could not read the server "
                          "identity key: {d}/";
  const std::string store = "quorvane-server: FATAL: {d}/";
  const std::string refused = " \xE2\x80\x94 refusing to start (data: {d})";
  const struct {
    const char* file;
    support::NoFile kind;
    std::string line;  // {d}: the data folder
  } cases[] = {
      {"identity.key", support::NoFile::named_pipe, key + "identity.key is a named pipe, not a file"},
      {"identity.key", support::NoFile::folder, key + "identity.key is a folder, not a file"},
      {"identity.key", support::NoFile::socket, key + "identity.key is a socket, not a file"},
      {"auth.db-wal", support::NoFile::named_pipe, store + "auth.db-wal is a named pipe, not a store file" + refused},
      {"catalog.db", support::NoFile::named_pipe, store + "catalog.db is a named pipe, not a store file" + refused},
      {"messaging.db-journal", support::NoFile::folder,
       store + "messaging.db-journal is a folder, not a store file" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    ASSERT_FALSE(support::make_no_file(c.kind, data / c.file));
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    support::Process p(std::move(o));
    // A guard only: the start ends at once.
    EXPECT_EQ(p.wait_exit(std::chrono::minutes(2)), 1);
    std::string line = c.line;
    for (auto at = line.find("{d}"); at != std::string::npos; at = line.find("{d}", at))
      line.replace(at, 3, data.string());
    // Its last, after any line that made the folder private (what the test made may be open to others).
    const std::string err = p.err();
    EXPECT_TRUE(err == line + "\n" || err.ends_with("\n" + line + "\n")) << err;
    EXPECT_EQ(fs::symlink_status(data / c.file).type(),
              c.kind == support::NoFile::folder ? fs::file_type::directory
              : c.kind == support::NoFile::socket ? fs::file_type::socket
                                                  : fs::file_type::fifo);
  }
}

// A data folder that is a link leading nowhere (to nothing, round in a loop,
// given with a slash after it) holds no data and is no place to make it
// anew: every job refuses it with the one line naming the link, and none
// makes the folder it names or writes anything.
TEST(DataFolder, ALinkThatLeadsNowhereIsRefusedByEveryJobNamingIt) {
  const std::string nothing = "{link} is a link to {to}, which is not there: the data folder must be a folder, or a "
                              "link to one; make the folder it names, or point the link at the data folder";
  const std::string loop = "{link} is a link to {to}, which leads round in a loop of links: the data folder must be a "
                           "folder, or a link to one; point the link at the data folder";
  const struct {
    const char* setup;
    bool loop;
    bool slash;  // given as "<link>/"
  } setups[] = {{"a link to nothing", false, false}, {"a link round in a loop", true, false},
                {"a link to nothing given with a slash", false, true}};
  const struct {
    std::vector<std::string> args;  // {dir}: the test's folder; none: the server's start
    std::string said;
  } jobs[] = {
      {{}, "quorvane-server: FATAL: refusing to start: "},
      {{"backup"}, "backup refused: "},
      {{"restore", "{dir}/backup"}, "restore refused: "},
      {{"import", "{dir}/doc.json"}, "import refused: "},
      {{"export", "{dir}/out.json"}, "export refused: "},
      {{"provider-secret", "status", "uex"}, "provider-secret refused: "},
  };
  for (const auto& setup : setups)
    for (const auto& job : jobs) {
      SCOPED_TRACE(setup.setup + std::string(": ") + (job.args.empty() ? "start" : job.args[0]));
      support::TempDir dir;
      const fs::path link = dir.path() / "data";
      const fs::path to = setup.loop ? dir.path() / "round" : dir.path() / "moved" / "data";
      fs::create_symlink(to, link);
      if (setup.loop) fs::create_symlink(link, to);
      fs::create_directories(dir.path() / "backup");
      std::ofstream(dir.path() / "doc.json") << R"({"channels":[],"messages":[],"reads":[]})";
      const std::set<std::string> before = {"backup", "data", "doc.json", setup.loop ? "round" : "data"};
      std::vector<std::string> args;
      for (std::string arg : job.args) {
        if (const auto at = arg.find("{dir}"); at != std::string::npos) arg.replace(at, 5, dir.path().string());
        args.push_back(std::move(arg));
      }
      std::string line = job.said + (setup.loop ? loop : nothing);
      line.replace(line.find("{link}"), 6, link.string());
      line.replace(line.find("{to}"), 4, to.string());
      const fs::path given = setup.slash ? fs::path(link.string() + "/") : link;
      support::ProcessOptions o;
      o.binary = QV_SERVER_BIN;
      o.args = args;
      o.env = {{"QUORVANE_DATA", given.string()},
               {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
      support::Process p(std::move(o));
      // A guard only: every job ends at once.
      EXPECT_EQ(p.wait_exit(std::chrono::minutes(2)), 1);
      EXPECT_EQ(p.err(), line + "\n");
      std::set<std::string> after;
      for (const auto& e : fs::directory_iterator(dir.path())) after.insert(e.path().filename().string());
      EXPECT_EQ(after, before);
      EXPECT_FALSE(fs::exists(dir.path() / "moved"));
    }
}

// A named pipe in the place of a file the start reads but can do without
// holds no start: the server's look (server.json) is the default one, and
// each is named, a voice room ledger it cannot read voice being off.
TEST(DataFolder, ANamedPipeAsAFileTheStartCanDoWithoutHoldsNoStart) {
  const struct {
    const char* file;
    std::string said;  // on standard error; {d} the data folder
  } cases[] = {
      {"server.json",
       "quorvane-server: WARN: {d}/server.json is a named pipe, not a file; the server identity is the default one, "
       "and the server's online backup and the desktop host's offline backup and restore are refused, until a file "
       "is put in its place\n"},
      {"voice-rooms.json",
       "quorvane-server: WARN: {d}/voice-rooms.json is a named pipe, not a file; voice is not configured, so the ledger "
       "is left untouched and not used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, data / c.file));
    const unsigned short port = support::free_port();
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(port)}};
    support::Process p(std::move(o));
    // A guard only: the start goes on at once.
    const bool serving = p.wait_for_output("listening on", std::chrono::minutes(2));
    EXPECT_TRUE(serving) << p.err();
    if (!serving) continue;
    const auto status = support::http_get("127.0.0.1", port, "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find(R"("serverName":"Quorvane Server")"), std::string::npos) << status.body;
    std::string said = c.said;
    if (const auto at = said.find("{d}"); at != std::string::npos) said.replace(at, 3, data.string());
    EXPECT_EQ(p.err(), said);
    p.terminate();
    EXPECT_EQ(fs::symlink_status(data / c.file).type(), fs::file_type::fifo);
  }
}

// The line a refused start ends with, {d} the data folder; its last, after
// any line that made the folder private (what a test made may be open to
// others).
bool ends_with_line(const std::string& err, std::string line, const fs::path& data) {
  for (auto at = line.find("{d}"); at != std::string::npos; at = line.find("{d}", at))
    line.replace(at, 3, data.string());
  return err == line + "\n" || err.ends_with("\n" + line + "\n");
}

support::ProcessOptions server_on(const fs::path& data, unsigned short port) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(port)}};
  return o;
}

// A log of any store that is a link, which the storage library never opens,
// ends the start before any store opens, named as every job names it: the
// account store's would end it with the library's words alone, and the chat
// store's would leave the server serving without its chat. Beside the file
// a linked store names too. Nothing is opened or made.
TEST(DataFolder, AStoresLogThatIsALinkEndsTheStartNamingIt) {
  const std::string refused = " \xE2\x80\x94 refusing to start (data: {d})";
  const struct {
    const char* log;         // made a link to a file elsewhere
    const char* linked_store = nullptr;  // a link to a file elsewhere, the log beside that file
  } cases[] = {
      {"auth.db-wal"}, {"auth.db-shm"}, {"messaging.db-wal"}, {"messaging.db-journal"},
      {"catalog.db-wal"}, {"operations.db-shm"}, {"auth.db-wal", "auth.db"},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    fs::path log = data / c.log;
    if (c.linked_store) {
      std::ofstream(elsewhere / c.linked_store).flush();
      fs::create_symlink(elsewhere / c.linked_store, data / c.linked_store);
      log = fs::canonical(elsewhere) / c.log;
    }
    SCOPED_TRACE(log.string());
    const fs::path target = elsewhere / (std::string(c.log) + ".kept");
    std::ofstream(target) << "what the log held";
    fs::create_symlink(target, log);
    support::Process p(server_on(data, support::free_port()));
    // A guard only: the start ends at once.
    if (p.wait_for_output("listening on", std::chrono::minutes(2))) {
      ADD_FAILURE() << "served: " << p.err();
      continue;
    }
    EXPECT_EQ(p.wait_exit(std::chrono::minutes(2)), 1);
    EXPECT_TRUE(ends_with_line(p.err(),
                               "quorvane-server: FATAL: " + log.string() + " is a link to " + target.string() +
                                   ", and SQLite opens no log that is a link (nor does the server): put the file it "
                                   "names in its place, then start again" + refused,
                               data))
        << p.err();
    EXPECT_TRUE(fs::is_symlink(log));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "what the log held");
    // No store was opened: none was made.
    EXPECT_FALSE(fs::exists(data / "tactical.db"));
  }
}

// A store, or a log of one, that the server's user may not read and write
// (mode 000, as an ordinary user: root may whatever the modes say) ends the
// start naming it and the permission, not with the library's words alone.
TEST(DataFolder, AStoreTheServerMayNotReadAndWriteEndsTheStartNamingIt) {
  for (const std::string file : {"auth.db", "messaging.db", "training.db-wal"}) {
    SCOPED_TRACE(file);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    std::ofstream(data / file).flush();
    if (file.ends_with("-wal")) std::ofstream(data / file.substr(0, file.size() - 4)).flush();
    fs::permissions(data / file, fs::perms::none);
    const auto r = support::run_as_ordinary_user(dir.path(), server_on(data, support::free_port()));
    if (!r) GTEST_SKIP() << "no ordinary user to run the server as: " << r.error();
    EXPECT_EQ(r->code, 1);
    EXPECT_TRUE(ends_with_line(r->err,
                               "quorvane-server: FATAL: {d}/" + file +
                                   ": Permission denied, and the server reads and writes each store and its logs: "
                                   "let it do both, then start again \xE2\x80\x94 refusing to start (data: {d})",
                               data))
        << r->err;
    EXPECT_FALSE(fs::exists(data / "tactical.db"));
  }
}

// Every entry below `dir` by its path inside it ("." for `dir`): its mode,
// its time of last write and, for a file, its bytes; a link as what it names.
std::map<std::string, std::string> entries_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  const auto put = [&](const fs::path& p, const std::string& name) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string& entry = out[name];
    entry = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      entry += " -> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      entry += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  };
  put(dir, ".");
  for (const auto& e : fs::recursive_directory_iterator(dir)) put(e.path(), e.path().lexically_relative(dir).string());
  return out;
}

// A folder the server may not write in (mode 0555, as its owner: an
// ordinary user), where the storage library makes the logs of a store, ends
// the start before any store opens, naming the folder: the data folder, or
// the one a linked store lies in. Otherwise the start would open stores and
// change some before one it must migrate fails. Nothing in either folder is
// changed and no log is made; the folder's lock alone is written.
TEST(DataFolder, AFolderOfStoresTheServerMayNotWriteInEndsTheStartNamingIt) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "the folder of a linked store" : "the data folder");
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    {
      // The stores a start made, their logs beside them.
      support::Process first(server_on(data, support::free_port()));
      ASSERT_TRUE(first.wait_for_output("listening on", std::chrono::minutes(2))) << first.err();
      first.terminate();
    }
    ASSERT_TRUE(fs::exists(data / "auth.db-wal"));
    if (linked) {
      for (const std::string file : {"auth.db", "auth.db-wal", "auth.db-shm"})
        if (fs::exists(data / file)) fs::rename(data / file, elsewhere / file);
      fs::create_symlink(elsewhere / "auth.db", data / "auth.db");
    }
    const fs::path closed = linked ? elsewhere : data;
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto before = entries_of(dir.path());
    const auto r = support::run_as_ordinary_user(dir.path(), server_on(data, support::free_port()));
    if (!r) GTEST_SKIP() << "no ordinary user to run the server as: " << r.error();
    EXPECT_EQ(r->code, 1);
    EXPECT_TRUE(ends_with_line(r->err,
                               "quorvane-server: FATAL: " + fs::canonical(closed).string() +
                                   ": Permission denied, and the server makes each store's logs in the folder that "
                                   "holds it: let it write there, then start again \xE2\x80\x94 refusing to start "
                                   "(data: {d})",
                               data))
        << r->err;
    auto after = entries_of(dir.path());
    std::vector<std::string> changed;  // made, removed or changed
    for (auto* entries : {&before, &after}) entries->erase("data/quorvane-server.lock");
    for (const auto& [name, entry] : before)
      if (const auto now = after.find(name); now == after.end() || now->second != entry) changed.push_back(name);
    for (const auto& [name, entry] : after)
      if (!before.contains(name)) changed.push_back(name);
    EXPECT_EQ(changed, std::vector<std::string>{});
  }
}

// A server.json that is no file, or that the server may not read, is named
// in one line, with the copies of the folder it holds up; one that is a file
// but no identity it can take (zeros, bytes that are no text, a value of
// another type, an array among them, text after the identity) is named with
// what is wrong. The server serves with the default identity either way, and
// changes nothing there. One not there says nothing (the first start). The
// row of a device (only root makes one), or all the others.
void server_json_that_cannot_be_read(bool devices) {
  enum class Put { nothing, named_pipe, socket, folder, device, link_to_nothing, no_permission, text };
  const std::string held_up =
      "; the server identity is the default one, and the server's online backup and the desktop host's offline backup "
      "and restore are refused, until a file is put in its place";
  const std::string not_taken = "; the server identity is the default one until it is set again or the file is put right";
  const struct {
    Put put;
    std::string said;     // after "quorvane-server: WARN: ", {d} the data folder; empty: nothing said
    std::string text{};   // Put::text: the file's bytes
  } cases[] = {
      {Put::nothing, ""},
      {Put::named_pipe, "{d}/server.json is a named pipe, not a file" + held_up},
      {Put::socket, "{d}/server.json is a socket, not a file" + held_up},
      {Put::folder, "{d}/server.json is a folder, not a file" + held_up},
      {Put::device, "{d}/server.json is a device, not a file" + held_up},
      {Put::link_to_nothing, "{d}/server.json is a link to {d}/gone.json: No such file or directory" + held_up},
      {Put::no_permission, "{d}/server.json: Permission denied" + held_up},
      {Put::text,
       "{d}/server.json is not a readable server identity: expected value at line 1 column 1" + not_taken,
       std::string(64, '\0')},
      {Put::text, "{d}/server.json is not a readable server identity: it is not valid UTF-8" + not_taken,
       "\xff\xfe garbage \x80"},
      {Put::text,
       "{d}/server.json is not a readable server identity: invalid type: integer `5`, expected a string at line 1 "
       "column 9" + not_taken,
       R"({"name":5})"},
      {Put::text, "{d}/server.json is not a readable server identity: trailing characters at line 1 column 18" +
                      not_taken,
       R"({"name":"Other"} x)"},
      {Put::text,
       "{d}/server.json is not a readable server identity: invalid type: sequence, expected struct ServerIdentity at "
       "line 1 column 0" + not_taken,
       R"(["Other","description"])"},
  };
  for (const auto& c : cases) {
    if ((c.put == Put::device) != devices) continue;
    SCOPED_TRACE(c.said);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const fs::path at = data / "server.json";
    const auto kinds = std::array{support::NoFile::named_pipe, support::NoFile::socket, support::NoFile::folder,
                                  support::NoFile::device};
    switch (c.put) {
      case Put::nothing:
        break;
      case Put::link_to_nothing:
        fs::create_symlink(data / "gone.json", at);
        break;
      case Put::no_permission:
        std::ofstream(at) << R"({"name":"Not Read"})";
        fs::permissions(at, fs::perms::none);
        break;
      case Put::text:
        std::ofstream(at, std::ios::binary) << c.text;
        break;
      default:
        if (const auto cannot = support::make_no_file(kinds[static_cast<int>(c.put) - 1], at)) FAIL() << *cannot;
    }
    const unsigned short port = support::free_port();
    // What the start said, and the server's name it then serves.
    const bool as_ordinary_user = c.put == Put::no_permission;
    auto start = server_on(data, port);
    // Found by that user's rights wherever the build lies, so chosen here.
    if (as_ordinary_user) start.binary = support::runnable_by_ordinary_user(start.binary);
    const auto serve = [&]() -> std::string {
      support::Process p(start);
      // A guard only: the start goes on at once.
      if (!p.wait_for_output("listening on", std::chrono::minutes(2))) return "not served: " + p.err();
      const auto status = support::http_get("127.0.0.1", port, "/status");
      p.terminate();
      const bool named = status.body.find(R"("serverName":"Quorvane Server")") != std::string::npos;
      return (named ? "default\n" : "other: " + status.body + "\n") + p.err();
    };
    const auto said = as_ordinary_user ? support::as_ordinary_user(dir.path(), serve) : serve();
    if (!said) GTEST_SKIP() << "no ordinary user to run the server as: " << said.error();
    ASSERT_TRUE(said->starts_with("default\n")) << *said;
    const std::string err = said->substr(std::string_view("default\n").size());
    const auto warned = err.find("WARN");
    if (c.said.empty())
      EXPECT_EQ(warned, std::string::npos) << err;
    else
      EXPECT_TRUE(warned == err.rfind("WARN") && ends_with_line(err, "quorvane-server: WARN: " + c.said, data))
          << err;
    if (c.put == Put::nothing)
      EXPECT_FALSE(fs::exists(at));
    else if (c.put == Put::text) {
      std::ifstream in(at, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << "the start rewrote the file";
    }
    else if (c.put != Put::no_permission)
      EXPECT_NE(fs::symlink_status(at).type(), fs::file_type::regular);
  }
}

TEST(DataFolder, AServerJsonThatCannotBeReadIsNamedAndTheDefaultIdentityServed) {
  server_json_that_cannot_be_read(/*devices=*/false);
}

TEST(DataFolder, AServerJsonThatIsADeviceIsNamedAndTheDefaultIdentityServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  server_json_that_cannot_be_read(/*devices=*/true);
}

// A named pipe in the audit log's place holds no request: the online backup
// refuses at once, naming it (a copy without it is no copy of the folder),
// an audited change and the audit's reading answer at once, the line that
// could not be kept is named on standard error, and nothing is written to
// the pipe.
TEST(DataFolder, AnAuditLogThatIsANamedPipeHoldsNoRequest) {
  support::TestServer s({}, /*with_admin=*/true);
  const fs::path log = s.dir().path() / "data" / "admin-audit.jsonl";
  fs::remove(log);
  ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, log));
  // The request on a thread of its own, so that one held at the pipe's open
  // is let go (a reader opened) and fails the test instead of hanging it.
  const auto answered = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto reply = std::async(std::launch::async, [&] { return s.admin(method, target, body); });
    if (reply.wait_for(std::chrono::minutes(2)) == std::future_status::ready) return reply.get();
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto late = reply.get();
    if (reader >= 0) ::close(reader);
    ADD_FAILURE() << method << " " << target << " waited at the pipe (answered " << late.status << " once let go)";
    return support::HttpReply{};
  };
  const auto backup = answered("POST", "/admin/backup");
  EXPECT_EQ(backup.status, 500);
  EXPECT_NE(backup.body.find(log.string() + " is a named pipe, not a file"), std::string::npos) << backup.body;
  EXPECT_EQ(answered("PUT", "/admin/identity", R"({"name":"Audited"})").status, 200);
  EXPECT_EQ(answered("GET", "/admin/audit").status, 200);
  EXPECT_TRUE(support::eventually([&] {
    return s.process().err().find("[admin] audit log append failed: " + log.string() +
                                  " is a named pipe, not a file\n") != std::string::npos;
  })) << s.process().err();
  EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::fifo);
}

}  // namespace data_folder_test

namespace data_folder_test {

// A data folder given through a link is the folder it names, for its lock
// too: a start refused beside the folder's holder names that folder, never
// the link, and leaves the folder as it was.
TEST(DataFolder, AStartThroughALinkBesideTheFoldersHolderNamesTheFolder) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // made in order: name, what it leads to
  } cases[] = {
      {"a link to the folder", {{"link", "{dir}/data"}}},
      {"a relative link", {{"link", "data"}}},
      {"a link to a link to the folder", {{"first", "{dir}/data"}, {"link", "first"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    for (const auto& [name, to] : c.links) {
      std::string target = to;
      if (target.starts_with("{dir}")) target.replace(0, 5, dir.path().string());
      fs::create_symlink(target, dir.path() / name);
    }
    support::LockHeldByChild holder(data / "quorvane-server.lock");
    ASSERT_TRUE(holder.holding());
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = {{"QUORVANE_DATA", (dir.path() / "link").string()},
             {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
    support::Process p(std::move(o));
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1);
    EXPECT_EQ(p.err(), "quorvane-server: FATAL: data folder " + fs::canonical(data).string() +
                           " is in use by another program (pid " + std::to_string(holder.pid()) +
                           ") \xE2\x80\x94 refusing to start\n");
    EXPECT_EQ(p.out().find("listening"), std::string::npos);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"quorvane-server.lock"});
    EXPECT_EQ(fs::file_size(data / "quorvane-server.lock"), 0u);
  }
}

}  // namespace data_folder_test
