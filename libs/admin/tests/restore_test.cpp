#include "admin/restore.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "support/no_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace restore_test {

std::expected<void, sq::Error> make_tables(sq::Connection& db) {
  return db.exec("CREATE TABLE one(v TEXT); CREATE TABLE two(v TEXT);");
}
constexpr migrate::Migration kSteps[] = {{1, "tables", &make_tables}};
std::span<const migrate::Migration> steps() { return kSteps; }
// Stores of this test under the core stores' names, whose leftovers the
// restore knows.
constexpr admin::StoreKind kAuth{admin::core_stores[0], &steps, {"one", "two"}};
constexpr admin::StoreKind kChat{admin::core_stores[1], &steps, {"one", "two"}};
constexpr admin::StoreKind kBoth[] = {kAuth, kChat};

// A store file in write-ahead mode holding the rows `values` in "one".
void make_store(const fs::path& file, const std::vector<std::string>& values) {
  ASSERT_TRUE(migrate::run(file, kSteps));
  fs::remove(file.string() + ".bak");  // the migration's copy of the empty file
  auto db = sq::Connection::open(file).value();
  ASSERT_TRUE(sq::use_write_ahead(db));
  for (const auto& v : values) {
    auto r = db.exec("INSERT INTO one VALUES ('" + v + "')");
    ASSERT_TRUE(r) << r.error().message;
  }
}

// The store at `file` holding `values`, and `logged` in its write-ahead log
// alone (copied while the writer still had it open).
void make_store_with_log(const fs::path& file, const std::vector<std::string>& values,
                         const std::vector<std::string>& logged) {
  const support::TempDir scratch;
  const fs::path source = scratch / "store.db";
  make_store(source, values);
  auto db = sq::Connection::open(source).value();
  for (const auto& v : logged) ASSERT_TRUE(db.exec("INSERT INTO one VALUES ('" + v + "')"));
  ASSERT_GT(fs::file_size(source.string() + "-wal"), 0u);
  fs::copy_file(source, file);
  fs::copy_file(source.string() + "-wal", file.string() + "-wal");
}

// The rows of "one" and the verdict of the integrity check of `file` read
// alone (from a copy, without anything beside it); empty where it cannot be
// read.
std::pair<std::vector<std::string>, std::string> read_alone(const fs::path& file) {
  const support::TempDir scratch;
  fs::copy_file(file, scratch / "alone.db");
  auto db = sq::open_unchanging(scratch / "alone.db");
  if (!db) return {};
  std::pair<std::vector<std::string>, std::string> out;
  if (auto st = db->prepare("SELECT v FROM one ORDER BY v"))
    while (st->step().value_or(sq::Step::done) == sq::Step::row) out.first.push_back(st->column_text(0));
  if (auto st = db->prepare("PRAGMA integrity_check"); st && st->step().value_or(sq::Step::done) == sq::Step::row)
    out.second = st->column_text(0);
  return out;
}

// The store at `file` in rollback-journal mode holding `values` in "one" and
// 2000 rows in "two", with a hot journal beside it: copied while a change of
// both tables was under way, its pages spilled into the file by a tiny cache,
// so that the file alone holds neither what was committed nor a sound
// database.
void make_store_with_hot_journal(const fs::path& file, const std::vector<std::string>& values) {
  const support::TempDir scratch;
  const fs::path source = scratch / "store.db";
  ASSERT_TRUE(migrate::run(source, kSteps));
  auto db = sq::Connection::open(source).value();
  for (const auto& v : values) ASSERT_TRUE(db.exec("INSERT INTO one VALUES ('" + v + "')"));
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                      "INSERT INTO two SELECT 'row ' || i FROM n;"));
  ASSERT_TRUE(db.exec("PRAGMA cache_size=10; BEGIN; DELETE FROM one; INSERT INTO one VALUES ('uncommitted'); "
                      "UPDATE two SET v = v || hex(zeroblob(100));"));
  ASSERT_GT(fs::file_size(source.string() + "-journal"), 0u);
  fs::copy_file(source, file);
  fs::copy_file(source.string() + "-journal", file.string() + "-journal");
  const auto alone = read_alone(file);
  ASSERT_FALSE(alone.first == values && alone.second == "ok") << "the change did not reach the file";
}

std::vector<std::string> values_in(const fs::path& file) {
  auto db = sq::Connection::open(file, {.flags = sq::open_flags::readwrite}).value();
  auto st = db.prepare("SELECT v FROM one ORDER BY v").value();
  std::vector<std::string> out;
  while (st.step().value() == sq::Step::row) out.push_back(st.column_text(0));
  return out;
}

std::string integrity(const fs::path& file) {
  auto db = sq::Connection::open(file, {.flags = sq::open_flags::readwrite}).value();
  auto st = db.prepare("PRAGMA integrity_check").value();
  return st.step().value() == sq::Step::row ? st.column_text(0) : "no answer";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A data folder holding both stores with the row "current", and a backup of
// them with the row "backup", the account store's with "backup log" in its
// log alone.
struct Folders {
  Folders() {
    fs::create_directories(data);
    fs::create_directories(backup);
    make_store_with_log(backup / "auth.db", {"backup"}, {"backup log"});
    make_store(backup / "messaging.db", {"backup"});
    make_store(data / "auth.db", {"current"});
    make_store(data / "messaging.db", {"current"});
  }
  // `text` with "{data}", "{backup}" and "{ms}" filled in.
  std::string fill(std::string text) const {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{data}", data.string()},
                                     {"{backup}", backup.string()},
                                     {"{dir}", dir.path().string()},
                                     {"{ms}", "1700000000000"}})
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
  }
  support::TempDir dir;
  fs::path data = dir / "data";
  fs::path backup = dir / "backup";
};

const std::vector<std::string> kBackupAuth{"backup", "backup log"};
const std::vector<std::string> kBackupChat{"backup"};
const std::vector<std::string> kCurrent{"current"};

void expect_no_leftovers(const fs::path& data) {
  for (const auto& name : names_in(data)) EXPECT_FALSE(admin::is_restore_leftover(name)) << name;
}

// A current store that the library cannot read: its header zeroed, an empty
// log beside it.
void damage(const fs::path& store) {
  std::string bytes = slurp(store);
  bytes.replace(0, 100, std::string(100, '\0'));
  spit(store, bytes);
  spit(store.string() + "-wal", "");
}

// The calls of a restore on its files, made for real and each recorded with
// the path it is made on; the first call `fault` names fails with its errno
// instead. The clock stands still at 1700000000000.
struct Fault {
  std::string call;
  std::string path;  // with "{data}" and "{backup}" (Folders::fill)
  int err = 0;
  int after = 0;  // the calls it names that succeed first
};

class WatchedFiles final : public admin::RestoreFiles {
 public:
  struct Call {
    std::string call;
    fs::path path;
  };
  WatchedFiles() = default;
  WatchedFiles(const Folders& f, const Fault& fault)
      : fault_(Fault{fault.call, f.fill(fault.path), fault.err, fault.after}) {}

  int open(const fs::path& path, int flags, mode_t mode) override {
    if (fails("open", path)) return -1;
    const int fd = RestoreFiles::open(path, flags, mode);
    if (fd >= 0) open_[fd] = path;
    return fd;
  }
  ssize_t read(int fd, void* buf, std::size_t count) override {
    return fails("read", open_[fd]) ? -1 : RestoreFiles::read(fd, buf, count);
  }
  ssize_t write(int fd, const void* buf, std::size_t count) override {
    return fails("write", open_[fd]) ? -1 : RestoreFiles::write(fd, buf, count);
  }
  int fsync(int fd) override { return fails("fsync", open_[fd]) ? -1 : RestoreFiles::fsync(fd); }
  int close(int fd) override {
    const fs::path path = open_[fd];
    open_.erase(fd);
    const int closed = RestoreFiles::close(fd);  // the descriptor goes either way
    return fails("close", path) ? -1 : closed;
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return fails("rename", from) ? -1 : RestoreFiles::rename(from, to);
  }
  int link(const fs::path& from, const fs::path& to) override {
    return fails("link", from) ? -1 : RestoreFiles::link(from, to);
  }
  int unlink(const fs::path& path) override { return fails("unlink", path) ? -1 : RestoreFiles::unlink(path); }
  std::uint64_t now_ms() override { return 1'700'000'000'000; }

  std::vector<Call> calls;

 private:
  bool fails(const std::string& call, const fs::path& path) {
    calls.push_back({call, path});
    if (!fault_ || fault_->call != call || fault_->path != path.string()) return false;
    if (fault_->after-- > 0) return false;
    errno = fault_->err;
    fault_.reset();
    return true;
  }
  std::optional<Fault> fault_;
  std::map<int, fs::path> open_;
};

// The read hook set for the life of this object.
struct HookSet {
  explicit HookSet(std::function<void(std::string_view)> hook) { common::set_read_hook(std::move(hook)); }
  ~HookSet() { common::set_read_hook(nullptr); }
  HookSet(const HookSet&) = delete;
  HookSet& operator=(const HookSet&) = delete;
};

TEST(RestoreLeftovers, OnlyStagedCopiesOfTheCoreStoresAndTheirLogsAreLeftovers) {
  const struct {
    std::string_view name;
    bool leftover;
  } cases[] = {
      {"auth.db.tmp", true},         {"messaging.db.tmp", true},     {"auth.db.tmp-wal", true},
      {"messaging.db.tmp-shm", true}, {"auth.db.tmp-journal", true}, {"auth.db", false},
      {"auth.db-wal", false},        {"auth.db.tmpx", false},        {"auth.db.tmp-walx", false},
      {"schedule.db.tmp", false},    {"server.json.tmp", false},     {"xauth.db.tmp", false},
      {"auth.db.bak", false},        {"", false},                    {"auth.db.damaged-1700000000000", false},
      {"messaging.db.damaged-1700000000000-wal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::is_restore_leftover(c.name), c.leftover) << c.name;
}

// What a restore cut short left beside the store (a staged copy with a log
// of its own) goes, and what is restored is the backup alone.
TEST(RestoreStores, WhatAnEarlierRestoreLeftGoesAndTheBackupAloneIsRestored) {
  const Folders f;
  const fs::path& data = f.data;
  // A real log of another file, with a commit the backup never had.
  const fs::path other = f.dir / "other.db";
  make_store(other, {"other"});
  {
    auto held = sq::Connection::open(other).value();
    ASSERT_TRUE(held.exec("SELECT count(*) FROM one"));
    ASSERT_TRUE(held.exec("INSERT INTO one VALUES ('stale')"));
    fs::copy_file(other, data / "auth.db.tmp");
    fs::copy_file(other.string() + "-wal", data / "auth.db.tmp-wal");
  }
  spit(data / "messaging.db.tmp", "half a copy");

  const auto report = admin::restore_stores(data, f.backup, std::span(&kAuth, 1));
  ASSERT_TRUE(report.done()) << report.refused.front().why;
  EXPECT_EQ(report.placed, std::vector<std::string>{"auth.db"});
  EXPECT_EQ(values_in(data / "auth.db"), kBackupAuth);
  EXPECT_EQ(values_in(data / "messaging.db"), kCurrent);
  expect_no_leftovers(data);
}

// A backup's store that is a link is restored with the logs beside the file
// it names, where the library keeps them: a log of another file left beside
// the link is none of its own, neither read nor taken for one that appeared
// while the restore ran.
TEST(RestoreStores, ALinkedBackupStoreIsRestoredWithTheLogsBesideTheFileItNamesNotAStrayBesideTheLink) {
  const Folders f;
  // A real log of another file, with a commit neither store ever had.
  const fs::path other = f.dir / "other.db";
  make_store(other, {"other"});
  auto held = sq::Connection::open(other).value();
  ASSERT_TRUE(held.exec("SELECT count(*) FROM one"));
  ASSERT_TRUE(held.exec("INSERT INTO one VALUES ('stale')"));
  const fs::path elsewhere = f.dir / "elsewhere";
  fs::create_directories(elsewhere);
  // The account store's last row is in its log alone, the chat store has none.
  ASSERT_TRUE(fs::exists(f.backup / "auth.db-wal"));
  ASSERT_FALSE(fs::exists(f.backup / "messaging.db-wal"));
  for (const char* name : {"auth.db", "messaging.db"}) {
    const fs::path target = elsewhere / (std::string(name) + ".kept");
    fs::rename(f.backup / name, target);
    if (fs::exists(f.backup / (std::string(name) + "-wal")))
      fs::rename(f.backup / (std::string(name) + "-wal"), target.string() + "-wal");
    fs::create_symlink(target, f.backup / name);
    fs::copy_file(other.string() + "-wal", f.backup / (std::string(name) + "-wal"));
  }

  const auto report = admin::restore_stores(f.data, f.backup, kBoth);
  ASSERT_TRUE(report.done()) << report.refused.front().why;
  EXPECT_EQ(report.placed, (std::vector<std::string>{"auth.db", "messaging.db"}));
  EXPECT_EQ(values_in(f.data / "auth.db"), kBackupAuth);
  EXPECT_EQ(values_in(f.data / "messaging.db"), kBackupChat);
  expect_no_leftovers(f.data);
}

// A current store whose log another program still reads cannot be folded:
// nothing is replaced, the store keeps its log, nothing is set aside and the
// copies go.
TEST(RestoreStores, ACurrentLogThatCannotBeFoldedStopsTheRestoreBeforeAnyStoreChanges) {
  const Folders f;
  const fs::path& data = f.data;
  auto reader = sq::Connection::open(data / "messaging.db").value();
  ASSERT_TRUE(reader.exec("INSERT INTO one VALUES ('in the log')"));
  ASSERT_GT(fs::file_size(data / "messaging.db-wal"), 0u);
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM one;"));
  const std::string auth_before = slurp(data / "auth.db");

  const auto report = admin::restore_stores(data, f.backup, kBoth);
  const auto lines = admin::restore_lines(report, f.backup.string());
  EXPECT_EQ(lines.code, 1);
  EXPECT_EQ(lines.out, std::vector<std::string>{});
  EXPECT_EQ(lines.err, std::vector<std::string>{f.fill("restore messaging.db failed: the log of the current "
                                                       "{data}/messaging.db could not be folded into it: the file is "
                                                       "in use by another program")});
  EXPECT_TRUE(report.placed.empty());
  EXPECT_TRUE(report.kept.empty());
  ASSERT_TRUE(reader.exec("COMMIT"));
  reader.close();
  EXPECT_EQ(values_in(data / "messaging.db"), (std::vector<std::string>{"current", "in the log"}));
  EXPECT_EQ(slurp(data / "auth.db"), auth_before);
  EXPECT_EQ(names_in(data), (std::set<std::string>{"auth.db", "messaging.db"}));
}

// A current store that the library cannot read as a database has nothing to
// fold: it goes aside whole, its logs under its own suffixes, and the backup's
// copy takes its place. Nothing of it is removed, and its names are none that
// a start clears.
TEST(RestoreStores, ACurrentStoreThatIsNoDatabaseIsKeptAsideWholeAndReplaced) {
  const std::string text(300, 'x');
  const struct {
    const char* label;
    std::string store;
    std::map<std::string, std::string> files;  // suffix: bytes; "" the file itself, empty: its header zeroed
    bool first_name_taken;
    std::vector<std::string> kept;  // suffixes of the names aside
  } cases[] = {
      {"its header zeroed, an empty log beside it", "auth.db", {{"", ""}, {"-wal", ""}}, false, {"", "-wal"}},
      {"text in its place, its log and index beside it",
       "messaging.db",
       {{"", text}, {"-wal", "frames"}, {"-shm", "index"}},
       false,
       {"", "-wal", "-shm"}},
      {"text in its place, a rollback journal beside it", "auth.db", {{"", text}, {"-journal", "pages"}}, false,
       {"", "-journal"}},
      {"its header zeroed, no log", "messaging.db", {{"", ""}}, false, {""}},
      {"the first name aside taken", "auth.db", {{"", ""}, {"-wal", ""}}, true, {"", "-wal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path store = f.data / c.store;
    std::map<std::string, std::string> before;
    for (const auto& [suffix, bytes] : c.files) {
      std::string content = bytes;
      if (suffix.empty() && bytes.empty()) content = slurp(store).replace(0, 100, std::string(100, '\0'));
      spit(store.string() + suffix, content);
      before[suffix] = content;
    }
    const fs::path taken = f.data / (c.store + ".damaged-1700000000000-shm");
    if (c.first_name_taken) spit(taken, "someone else's");
    WatchedFiles files;
    // What the store's name holds just before its copy goes in.
    std::optional<std::string> at_placing;
    const HookSet hook([&](std::string_view step) {
      if (step == "restore placing " + c.store) at_placing = slurp(store);
    });

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    ASSERT_TRUE(report.done()) << (report.refused.empty() ? report.unflushed : report.refused.front().why);
    EXPECT_EQ(report.placed, (std::vector<std::string>{"auth.db", "messaging.db"}));
    EXPECT_EQ(at_placing, before.at("")) << "the store's name stood empty";
    const std::string aside = c.store + (c.first_name_taken ? ".damaged-1700000000001" : ".damaged-1700000000000");
    std::vector<fs::path> expected_kept;
    for (const auto& suffix : c.kept) expected_kept.push_back(f.data / (aside + suffix));
    ASSERT_EQ(report.kept.size(), 1u);
    EXPECT_EQ(report.kept.front().store, c.store);
    EXPECT_EQ(report.kept.front().files, expected_kept);
    for (const auto& suffix : c.kept) EXPECT_EQ(slurp(f.data / (aside + suffix)), before.at(suffix)) << suffix;
    if (c.first_name_taken) {
      EXPECT_EQ(slurp(taken), "someone else's");
    }
    EXPECT_EQ(values_in(f.data / "auth.db"), kBackupAuth);
    EXPECT_EQ(values_in(f.data / "messaging.db"), kBackupChat);
    std::set<std::string> names{"auth.db", "messaging.db"};
    for (const auto& suffix : c.kept) names.insert(aside + suffix);
    if (c.first_name_taken) names.insert(taken.filename().string());
    EXPECT_EQ(names_in(f.data), names);
    for (const auto& name : names) EXPECT_FALSE(admin::is_restore_leftover(name)) << name;
  }
}

// A backup's store left in rollback-journal mode with a hot journal: the
// journal is rolled back into the copy, which holds what was committed.
TEST(RestoreStores, ABackupStoreWithAHotJournalRestoresItsCommittedState) {
  const Folders f;
  fs::remove(f.backup / "messaging.db");
  make_store_with_hot_journal(f.backup / "messaging.db", {"committed"});
  const std::string journal = slurp(f.backup / "messaging.db-journal");

  const auto report = admin::restore_stores(f.data, f.backup, kBoth);
  ASSERT_TRUE(report.done()) << (report.refused.empty() ? report.unflushed : report.refused.front().why);
  EXPECT_EQ(values_in(f.data / "messaging.db"), std::vector<std::string>{"committed"});
  EXPECT_EQ(integrity(f.data / "messaging.db"), "ok");
  EXPECT_EQ(names_in(f.data), (std::set<std::string>{"auth.db", "messaging.db"}));
  EXPECT_EQ(slurp(f.backup / "messaging.db-journal"), journal) << "the backup was written";
}

// A current store with a hot journal beside it is rolled back into its file
// before its journal goes: a restore that stops before that store's copy
// goes in leaves it whole, with what it had committed.
TEST(RestoreStores, ACurrentStoreWithAHotJournalLeftInPlaceHoldsItsCommittedState) {
  const Folders f;
  fs::remove(f.data / "messaging.db");
  make_store_with_hot_journal(f.data / "messaging.db", {"committed"});
  WatchedFiles files(f, {"rename", "{data}/messaging.db.tmp", EIO});

  const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
  EXPECT_EQ(report.placed, std::vector<std::string>{"auth.db"});
  ASSERT_EQ(report.refused.size(), 1u);
  EXPECT_FALSE(fs::exists(f.data / "messaging.db-journal"));
  EXPECT_EQ(integrity(f.data / "messaging.db"), "ok");
  EXPECT_EQ(values_in(f.data / "messaging.db"), std::vector<std::string>{"committed"});
}

// Every staged copy is on disk before the first store is renamed over, and
// the data folder, holding the renames, after the last.
TEST(RestoreStores, EachCopyIsFlushedBeforeTheFirstRenameAndTheFolderAfterTheLast) {
  const Folders f;
  WatchedFiles files;
  const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
  ASSERT_TRUE(report.done());
  const auto& calls = files.calls;
  const auto index_of = [&](const std::string& call, const fs::path& path, bool last) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].call == call && (path.empty() || calls[i].path == path) && (last || !found)) found = i;
    return found;
  };
  const auto first_rename = index_of("rename", {}, false);
  const auto last_rename = index_of("rename", {}, true);
  ASSERT_TRUE(first_rename && last_rename);
  EXPECT_EQ(calls[*first_rename].path, f.data / "auth.db.tmp");
  EXPECT_EQ(calls[*last_rename].path, f.data / "messaging.db.tmp");
  for (const char* name : {"auth.db.tmp", "messaging.db.tmp"}) {
    SCOPED_TRACE(name);
    const auto flushed = index_of("fsync", f.data / name, true);
    const auto written = index_of("close", f.data / name, false);
    ASSERT_TRUE(flushed) << "never flushed";
    ASSERT_TRUE(written);
    EXPECT_GT(*flushed, *written);
    EXPECT_LT(*flushed, *first_rename);
  }
  const auto folder = index_of("fsync", f.data, true);
  ASSERT_TRUE(folder) << "the data folder was never flushed";
  EXPECT_GT(*folder, *last_rename);
}

// Each step that fails says so on a line naming the file it failed on; a
// failure after a store went in names the stores that are the backup's and
// those not; and the restore run again completes.
TEST(RestoreStores, EachFailingStepNamesItsFileAndWhatIsInPlace) {
  enum class Setup { none, damaged_auth, folder_at_staged_chat, backup_auth_text };
  const std::string incomplete =
      "restore incomplete: auth.db is the backup's, messaging.db is not: run the restore again to complete it";
  const std::string kept_auth = "auth.db could not be read as a database: kept as {data}/auth.db.damaged-{ms}";
  const std::string kept_auth_log = kept_auth + ", {data}/auth.db.damaged-{ms}-wal";
  const std::string done = "restored 2 database(s) from {backup} (restart the server)";
  const struct {
    const char* label;
    Setup setup;
    Fault fault;
    int placed;  // stores, auth.db first, that are the backup's afterwards
    std::vector<std::string> out;
    std::vector<std::string> err;
  } cases[] = {
      {"the backup's file cannot be opened", Setup::none, {"open", "{backup}/auth.db", EACCES}, 0, {},
       {"restore auth.db failed: {backup}/auth.db: Permission denied"}},
      {"the backup's file cannot be read", Setup::none, {"read", "{backup}/messaging.db", EIO}, 0, {},
       {"restore messaging.db failed: {backup}/messaging.db: Input/output error"}},
      {"the backup's log cannot be read", Setup::none, {"read", "{backup}/auth.db-wal", EIO}, 0, {},
       {"restore auth.db failed: {backup}/auth.db-wal: Input/output error"}},
      {"the backup's log cannot be opened", Setup::none, {"open", "{backup}/auth.db-wal", EACCES}, 0, {},
       {"restore auth.db failed: {backup}/auth.db-wal: Permission denied"}},
      {"the staged copy cannot be made", Setup::none, {"open", "{data}/auth.db.tmp", ENOSPC}, 0, {},
       {"restore auth.db failed: {data}/auth.db.tmp: No space left on device"}},
      {"the staged copy cannot be written", Setup::none, {"write", "{data}/messaging.db.tmp", ENOSPC}, 0, {},
       {"restore messaging.db failed: {data}/messaging.db.tmp: No space left on device"}},
      {"the staged copy's close fails", Setup::none, {"close", "{data}/auth.db.tmp", EIO}, 0, {},
       {"restore auth.db failed: {data}/auth.db.tmp: Input/output error"}},
      {"the staged copy's log cannot be written", Setup::none, {"write", "{data}/auth.db.tmp-wal", ENOSPC}, 0, {},
       {"restore auth.db failed: {data}/auth.db.tmp-wal: No space left on device"}},
      {"the staged copy's log's close fails", Setup::none, {"close", "{data}/auth.db.tmp-wal", EIO}, 0, {},
       {"restore auth.db failed: {data}/auth.db.tmp-wal: Input/output error"}},
      {"a folder in the way of a staged copy", Setup::folder_at_staged_chat, {}, 0, {},
       {"restore messaging.db failed: {data}/messaging.db.tmp: Is a directory"}},
      {"the backup's log cannot be folded into its copy", Setup::backup_auth_text, {}, 0, {},
       {"restore auth.db failed: the log copied from {backup}/auth.db-wal could not be folded into "
        "{data}/auth.db.tmp: file is not a database"}},
      {"a staged copy cannot be flushed", Setup::none, {"fsync", "{data}/messaging.db.tmp", EIO}, 0, {},
       {"restore messaging.db failed: {data}/messaging.db.tmp could not be flushed: Input/output error"}},
      {"the current store's log cannot be removed", Setup::none, {"unlink", "{data}/auth.db-wal", EACCES}, 0, {},
       {"restore auth.db failed: {data}/auth.db-wal: Permission denied"}},
      {"the first rename", Setup::none, {"rename", "{data}/auth.db.tmp", EIO}, 0, {},
       {"restore auth.db failed: {data}/auth.db.tmp could not be renamed to {data}/auth.db: Input/output error"}},
      {"the second store's log cannot be removed", Setup::none, {"unlink", "{data}/messaging.db-shm", EIO}, 1, {},
       {"restore messaging.db failed: {data}/messaging.db-shm: Input/output error", incomplete}},
      {"the second rename", Setup::none, {"rename", "{data}/messaging.db.tmp", EIO}, 1, {},
       {"restore messaging.db failed: {data}/messaging.db.tmp could not be renamed to {data}/messaging.db: "
        "Input/output error",
        incomplete}},
      {"the data folder cannot be flushed", Setup::none, {"fsync", "{data}", EIO}, 2, {},
       {"restore failed: the data folder {data} could not be flushed: Input/output error",
        "restore incomplete: auth.db and messaging.db are the backup's but not yet safely on disk: run the "
        "restore again"}},
      {"the data folder cannot be opened to be flushed", Setup::none, {"open", "{data}", EMFILE}, 2, {},
       {"restore failed: the data folder {data} could not be flushed: Too many open files",
        "restore incomplete: auth.db and messaging.db are the backup's but not yet safely on disk: run the "
        "restore again"}},
      {"a damaged store cannot be kept aside", Setup::damaged_auth, {"link", "{data}/auth.db", EIO}, 0, {},
       {"restore auth.db failed: {data}/auth.db could not be kept as {data}/auth.db.damaged-{ms}: Input/output "
        "error"}},
      {"a damaged store's log cannot be kept aside", Setup::damaged_auth, {"rename", "{data}/auth.db-wal", EIO}, 0,
       {},
       {kept_auth,
        "restore auth.db failed: {data}/auth.db-wal could not be kept as {data}/auth.db.damaged-{ms}-wal: "
        "Input/output error"}},
      {"a file system without hard links: the damaged store moves aside", Setup::damaged_auth,
       {"link", "{data}/auth.db", EPERM}, 2, {kept_auth_log, done}, {}},
      {"the second rename after a damaged store went aside", Setup::damaged_auth,
       {"rename", "{data}/messaging.db.tmp", EIO}, 1, {},
       {kept_auth_log,
        "restore messaging.db failed: {data}/messaging.db.tmp could not be renamed to {data}/messaging.db: "
        "Input/output error",
        incomplete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    std::string damaged;
    switch (c.setup) {
      case Setup::none:
        break;
      case Setup::damaged_auth:
        damage(f.data / "auth.db");
        damaged = slurp(f.data / "auth.db");
        break;
      case Setup::folder_at_staged_chat:
        fs::create_directories(f.data / "messaging.db.tmp" / "inside");
        break;
      case Setup::backup_auth_text:
        spit(f.backup / "auth.db", std::string(300, 'x'));
        break;
    }
    const std::map<std::string, std::string> backup_before = [&] {
      std::map<std::string, std::string> out;
      for (const auto& name : names_in(f.backup)) out[name] = slurp(f.backup / name);
      return out;
    }();
    WatchedFiles files(f, c.fault);

    const auto lines = admin::restore_lines(admin::restore_stores(f.data, f.backup, kBoth, files), f.backup.string());
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const auto& line : c.out) out.push_back(f.fill(line));
    for (const auto& line : c.err) err.push_back(f.fill(line));
    EXPECT_EQ(lines.out, out);
    EXPECT_EQ(lines.err, err);
    EXPECT_EQ(lines.code, err.empty() ? 0 : 1);

    if (c.placed >= 1) {
      EXPECT_EQ(values_in(f.data / "auth.db"), kBackupAuth);
    } else if (!damaged.empty()) {
      EXPECT_EQ(slurp(f.data / "auth.db"), damaged);
    } else {
      EXPECT_EQ(values_in(f.data / "auth.db"), kCurrent);
    }
    EXPECT_EQ(values_in(f.data / "messaging.db"), c.placed >= 2 ? kBackupChat : kCurrent);
    if (c.setup != Setup::folder_at_staged_chat) {
      expect_no_leftovers(f.data);
    }
    for (const auto& [name, bytes] : backup_before) EXPECT_EQ(slurp(f.backup / name), bytes) << name;

    if (c.setup == Setup::folder_at_staged_chat || c.setup == Setup::backup_auth_text) continue;
    const auto again = admin::restore_stores(f.data, f.backup, kBoth);
    EXPECT_TRUE(again.done()) << (again.refused.empty() ? again.unflushed : again.refused.front().why);
    EXPECT_EQ(values_in(f.data / "auth.db"), kBackupAuth);
    EXPECT_EQ(values_in(f.data / "messaging.db"), kBackupChat);
    expect_no_leftovers(f.data);
  }
}

// Every entry under `dir` with its bytes, or what it is when it is no file:
// a named pipe is never opened, its open would wait for a writer.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    const std::string name = fs::relative(it->path(), dir).string();
    if (fs::is_symlink(st))
      out[name] = "<link to " + fs::read_symlink(it->path()).string() + ">";
    else if (fs::is_regular_file(st))
      out[name] = slurp(it->path());
    else
      out[name] = fs::is_directory(st) ? "<folder>" : "<other>";
  }
  return out;
}

// The store at `file`: 300 rows of some 200 bytes, its pages past a dozen,
// in write-ahead mode; with `logged` rows in its log alone, or an empty log.
void make_long_store(const fs::path& file, int logged) {
  std::vector<std::string> rows;
  for (int i = 0; i < 300; ++i) rows.push_back("row " + std::to_string(i) + " " + std::string(200, 'r'));
  std::vector<std::string> late;
  for (int i = 0; i < logged; ++i) late.push_back("late " + std::to_string(i) + " " + std::string(200, 'l'));
  // Made elsewhere: a migration runs once for each path.
  if (logged > 0) {
    make_store_with_log(file, rows, late);
    return;
  }
  const support::TempDir scratch;
  make_store(scratch / "store.db", rows);
  fs::copy_file(scratch / "store.db", file);
  spit(file.string() + "-wal", "");
}

// The file at `file` cut short to `size` bytes (0: half its pages), its
// header as it was.
void cut_short(const fs::path& file, std::uintmax_t size) {
  const std::uintmax_t whole = fs::file_size(file);
  ASSERT_GE(whole, 12u * 4096) << "too short to cut";
  fs::resize_file(file, size != 0 ? size : whole / 4096 / 2 * 4096);
}

// The last copy of the first page that the write-ahead log beside `file`
// holds, written over the file's own: what a fold cut short after that page
// leaves. The file alone then counts pages it lacks; with its log it is
// whole.
void fold_first_page_alone(const fs::path& file) {
  const std::string log = slurp(file.string() + "-wal");
  const auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(log[at + i]);
    return v;
  };
  ASSERT_GT(log.size(), 32u);
  const std::size_t page = be(8);
  std::optional<std::size_t> first;
  for (std::size_t at = 32; at + 24 + page <= log.size(); at += 24 + page)
    if (be(at) == 1) first = at + 24;
  ASSERT_TRUE(first) << "the log holds no first page";
  std::string bytes = slurp(file);
  bytes.replace(0, page, log.substr(*first, page));
  spit(file, bytes);
  const std::uint32_t counted = be(*first + 28);
  ASSERT_GT(std::uintmax_t{counted} * page, fs::file_size(file)) << "the log added no page";
}

// A write-ahead log of one commit that puts `page` in place of the first page
// of the file of `pages` pages beside it, its checksums whole, so that the
// library reads it.
std::string log_of_first_page(const std::string& page, std::uint32_t pages) {
  const auto put = [](std::string& to, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>(v >> shift));
  };
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  const auto sum = [&](const std::string& bytes) {
    const auto word = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      s1 += word(at) + s2;
      s2 += word(at + 4) + s1;
    }
  };
  constexpr std::uint32_t kSalt1 = 0x01020304;
  constexpr std::uint32_t kSalt2 = 0x05060708;
  std::string header;
  for (const std::uint32_t v : {0x377f0683u, 3007000u, static_cast<std::uint32_t>(page.size()), 0u, kSalt1, kSalt2})
    put(header, v);
  sum(header);
  put(header, s1);
  put(header, s2);
  std::string frame;
  for (const std::uint32_t v : {1u, pages, kSalt1, kSalt2}) put(frame, v);
  sum(frame.substr(0, 8));
  sum(page);
  put(frame, s1);
  put(frame, s2);
  return header + frame + page;
}

// A current store that the library finds malformed has no log that can be
// folded into it: it goes aside with its log, byte for byte, and the
// backup's copy takes its place on the first run. A file that only its log
// makes whole is no damaged store: it is folded and replaced.
TEST(RestoreStores, ACurrentStoreThatIsMalformedIsKeptAsideWholeAndReplaced) {
  enum class Damage { half, first_1000_bytes, first_page_folded_alone, log_breaks_first_page };
  const struct {
    const char* label;
    std::string store;
    Damage damage;
    int logged;  // rows in its log alone; 0: an empty log
    bool kept;
  } cases[] = {
      {"cut to half its pages, an empty log beside it", "auth.db", Damage::half, 0, true},
      {"cut to 1,000 bytes, an empty log beside it", "messaging.db", Damage::first_1000_bytes, 0, true},
      {"cut to half its pages, its own log beside it", "messaging.db", Damage::half, 3, true},
      {"cut to 1,000 bytes, its own log beside it", "auth.db", Damage::first_1000_bytes, 3, true},
      {"a fold cut short after the first page, its log whole", "auth.db", Damage::first_page_folded_alone, 100,
       false},
      {"sound alone, its log breaking its first page", "messaging.db", Damage::log_breaks_first_page, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path store = f.data / c.store;
    fs::remove(store);
    make_long_store(store, c.logged);
    switch (c.damage) {
      case Damage::half:
      case Damage::first_1000_bytes:
        cut_short(store, c.damage == Damage::half ? 0 : 1000);
        break;
      case Damage::first_page_folded_alone:
        fold_first_page_alone(store);
        break;
      case Damage::log_breaks_first_page: {
        // The type of its tree page made one no tree has.
        std::string first = slurp(store).substr(0, 4096);
        first[100] = '\x7f';
        spit(store.string() + "-wal", log_of_first_page(first, static_cast<std::uint32_t>(fs::file_size(store) / 4096)));
        break;
      }
    }
    const std::string file_before = slurp(store);
    const std::string log_before = slurp(store.string() + "-wal");
    WatchedFiles files;

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    EXPECT_TRUE(report.done()) << (report.refused.empty() ? report.unflushed : report.refused.front().why);
    if (!report.done()) continue;
    EXPECT_EQ(report.placed, (std::vector<std::string>{"auth.db", "messaging.db"}));
    EXPECT_EQ(values_in(f.data / "auth.db"), kBackupAuth);
    EXPECT_EQ(values_in(f.data / "messaging.db"), kBackupChat);
    std::set<std::string> names{"auth.db", "messaging.db"};
    if (!c.kept) {
      EXPECT_TRUE(report.kept.empty());
      EXPECT_EQ(names_in(f.data), names);
      continue;
    }
    const fs::path aside = f.data / (c.store + ".damaged-1700000000000");
    EXPECT_EQ(report.kept.size(), 1u);
    if (report.kept.size() != 1) continue;
    EXPECT_EQ(report.kept.front().store, c.store);
    const fs::path aside_log = aside.string() + "-wal";
    EXPECT_EQ(report.kept.front().files, (std::vector<fs::path>{aside, aside_log}));
    EXPECT_TRUE(slurp(aside) == file_before) << "the file aside is not the file as it was";
    EXPECT_TRUE(slurp(aside_log) == log_before) << "the log aside is not the log as it was";
    names.insert({aside.filename().string(), aside_log.filename().string()});
    EXPECT_EQ(names_in(f.data), names);
  }
}

// A current store that is a link is judged and folded with the logs beside
// the file it names, where the library keeps them: a log left beside the
// link is none of its own, neither read into it nor in the way of the fold,
// and goes before the backup's copy takes the link's place. The file it
// named stays where it is, holding every row it held; one that its log there
// damages is kept aside, said, with that log beside it.
TEST(RestoreStores, ALinkedCurrentStoreIsJudgedWithTheLogsBesideTheFileItNamesNotAStrayBesideTheLink) {
  enum class Make { rows_in_its_log, fold_cut_short, log_breaks_first_page };
  const std::vector<std::string> kOwn{"current", "in the log"};
  const struct {
    const char* label;
    Make make;
    bool stray_of_another;  // a real log of another file beside the link
    bool own_log_beside_link;  // its own log moved beside the link, none beside the file
    bool kept;
  } cases[] = {
      {"its last rows in the log beside the file it names", Make::rows_in_its_log, false, false, false},
      {"the same, a stray log of another file beside the link", Make::rows_in_its_log, true, false, false},
      {"a fold cut short after the first page, its log beside the file it names", Make::fold_cut_short, false, false,
       false},
      {"the same, a stray log of another file beside the link", Make::fold_cut_short, true, false, false},
      {"a fold cut short, its log beside the link where the library never reads it", Make::fold_cut_short, false,
       true, true},
      {"sound alone, the log beside the file it names breaking its first page", Make::log_breaks_first_page, false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path link = f.data / "messaging.db";
    const fs::path elsewhere = f.dir / "elsewhere";
    const fs::path file = elsewhere / "chat.store";
    fs::create_directories(elsewhere);
    fs::remove(link);
    switch (c.make) {
      case Make::rows_in_its_log:
        make_store_with_log(file, {"current"}, {"in the log"});
        break;
      case Make::fold_cut_short:
        make_long_store(file, 100);
        fold_first_page_alone(file);
        break;
      case Make::log_breaks_first_page: {
        make_long_store(file, 0);
        std::string first = slurp(file).substr(0, 4096);
        first[100] = '\x7f';
        spit(file.string() + "-wal", log_of_first_page(first, static_cast<std::uint32_t>(fs::file_size(file) / 4096)));
        break;
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
    fs::create_symlink(file, link);
    if (c.own_log_beside_link) fs::rename(file.string() + "-wal", link.string() + "-wal");
    if (c.stray_of_another) {
      const fs::path other = f.dir / "other.db";
      make_store_with_log(other, {"other"}, {"stale"});
      fs::copy_file(other.string() + "-wal", link.string() + "-wal");
    }
    const std::string file_before = slurp(file);
    const fs::path file_log = file.string() + "-wal";
    const std::string log_before = fs::exists(file_log) ? slurp(file_log) : "";
    WatchedFiles files;

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    EXPECT_TRUE(report.done()) << (report.refused.empty() ? report.unflushed : report.refused.front().why);
    if (!report.done()) continue;
    EXPECT_FALSE(fs::is_symlink(link)) << "the link is still in the store's place";
    EXPECT_EQ(values_in(link), kBackupChat);
    std::set<std::string> names{"auth.db", "messaging.db"};
    if (c.kept) {
      const fs::path aside = f.data / "messaging.db.damaged-1700000000000";
      // A log beside the link goes aside beside the store kept; one beside
      // the file it names stays there, where the store kept reads it.
      std::vector<fs::path> kept{aside};
      if (c.own_log_beside_link) kept.push_back(aside.string() + "-wal");
      EXPECT_EQ(report.kept.size(), 1u);
      if (!report.kept.empty()) EXPECT_EQ(report.kept.front().files, kept);
      for (const fs::path& p : kept) names.insert(p.filename().string());
      EXPECT_TRUE(slurp(file) == file_before) << "the file the link named changed";
      if (!c.own_log_beside_link) {
        EXPECT_TRUE(slurp(file_log) == log_before) << "the log beside the file the link named changed";
        std::error_code ec;
        EXPECT_EQ(fs::canonical(aside, ec), fs::canonical(file)) << "the store kept is not the file the link named";
      }
    } else {
      EXPECT_TRUE(report.kept.empty()) << report.kept.front().files.front();
      // Read back where the link led, with its logs there.
      if (c.make == Make::rows_in_its_log) {
        EXPECT_EQ(values_in(file), kOwn);
      } else {
        EXPECT_EQ(integrity(file), "ok");
        auto db = sq::Connection::open(file).value();
        auto st = db.prepare("SELECT count(*) FROM one WHERE v LIKE 'late %'").value();
        ASSERT_EQ(st.step().value(), sq::Step::row);
        EXPECT_EQ(st.column_int64(0), 100) << "the rows of its log are lost";
      }
    }
    EXPECT_EQ(names_in(f.data), names);
  }
}

// A current store that cannot be read to tell whether it is a database,
// sound or damaged, stops the restore before anything changes, the line
// naming the store and why: taken for a sound one, its log would be folded
// and removed; taken for a damaged one, it would go aside unseen.
TEST(RestoreStores, ACurrentStoreThatCannotBeReadStopsTheRestoreWithEveryFileAsItWas) {
  const struct {
    const char* label;
    std::string store;
    bool cut;    // cut to half its pages; else whole
    int logged;  // rows in its log alone; 0: an empty log
    Fault fault;
    std::string err;
  } cases[] = {
      {"a sound store with its log, its open fails", "auth.db", false, 3, {"open", "{data}/auth.db", EIO},
       "restore auth.db failed: the current {data}/auth.db could not be read: Input/output error"},
      {"a store cut short, its read fails", "messaging.db", true, 0, {"read", "{data}/messaging.db", EIO},
       "restore messaging.db failed: the current {data}/messaging.db could not be read: Input/output error"},
      {"a store cut short with its log, its read fails", "auth.db", true, 3, {"read", "{data}/auth.db", EIO},
       "restore auth.db failed: the current {data}/auth.db could not be read: Input/output error"},
      {"a store cut short with its log, the copy it is read from with its log cannot be written", "auth.db", true,
       3, {"write", "{data}/auth.db.tmp", ENOSPC},
       "restore auth.db failed: the current {data}/auth.db could not be read with its log: {data}/auth.db.tmp: No "
       "space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path store = f.data / c.store;
    fs::remove(store);
    make_long_store(store, c.logged);
    if (c.cut) cut_short(store, 0);
    const auto before = snapshot(f.data);
    WatchedFiles files(f, c.fault);

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    const auto lines = admin::restore_lines(report, f.backup.string());
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.out, std::vector<std::string>{});
    EXPECT_EQ(lines.err, std::vector<std::string>{f.fill(c.err)});
    EXPECT_TRUE(report.placed.empty());
    EXPECT_TRUE(report.kept.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "a file of the data folder changed";
  }
}

// The restore of both stores, run aside so that one waiting on a named pipe
// it opened fails the test in seconds instead of hanging it: each of `pipes`
// is then opened at either end and closed until the restore has ended.
// Nothing when it did not end in time.
std::optional<admin::RestoreReport> restore_within_seconds(const Folders& f, admin::RestoreFiles& files,
                                                           const std::vector<fs::path>& pipes) {
  std::packaged_task<admin::RestoreReport()> task(
      [&] { return admin::restore_stores(f.data, f.backup, kBoth, files); });
  auto report = task.get_future();
  std::thread run(std::move(task));
  const bool ended = report.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) ADD_FAILURE() << "the restore did not end: it waits on a named pipe";
  while (report.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const fs::path& pipe : pipes)
      for (const int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK})
        if (const int fd = ::open(pipe.c_str(), flags | O_CLOEXEC); fd >= 0) ::close(fd);
  run.join();
  if (!ended) return std::nullopt;
  return report.get();
}

// Anything but a file (or a link to one) where a store's file or one beside
// it belongs stops the restore before anything changes, however often it
// ran: its line names the path and what is there, and asks for no second
// run.
TEST(RestoreStores, SomethingButAFileInAStoresPlaceStopsTheRestoreBeforeAnythingChanges) {
  enum class Thing { nothing, folder, named_pipe, link_to_nothing, link_to_a_folder, link_to_a_file };
  const struct {
    const char* label;
    std::vector<std::pair<std::string, Thing>> things;  // a name in the data folder and what is put there
    std::vector<std::string> err;
  } cases[] = {
      {"a folder in the account store's place", {{"auth.db", Thing::folder}},
       {"restore auth.db failed: {data}/auth.db is a folder, not a store file"}},
      {"a folder in the chat store's place", {{"messaging.db", Thing::folder}},
       {"restore messaging.db failed: {data}/messaging.db is a folder, not a store file"}},
      {"folders in both places", {{"auth.db", Thing::folder}, {"messaging.db", Thing::folder}},
       {"restore auth.db failed: {data}/auth.db is a folder, not a store file",
        "restore messaging.db failed: {data}/messaging.db is a folder, not a store file"}},
      {"a named pipe in the chat store's place", {{"messaging.db", Thing::named_pipe}},
       {"restore messaging.db failed: {data}/messaging.db is a named pipe, not a store file"}},
      {"a link to nothing in the account store's place", {{"auth.db", Thing::link_to_nothing}},
       {"restore auth.db failed: {data}/auth.db is a link to {data}/gone.db: No such file or directory"}},
      {"a link to a folder in the chat store's place", {{"messaging.db", Thing::link_to_a_folder}},
       {"restore messaging.db failed: {data}/messaging.db is a link to {data}/elsewhere, which is a folder, not a "
        "store file"}},
      {"a folder in the place of the chat store's log", {{"messaging.db-wal", Thing::folder}},
       {"restore messaging.db failed: {data}/messaging.db-wal is a folder, not a store file"}},
      {"a named pipe in the place of the account store's journal, no store beside it",
       {{"auth.db", Thing::nothing}, {"auth.db-journal", Thing::named_pipe}},
       {"restore auth.db failed: {data}/auth.db-journal is a named pipe, not a store file"}},
      // The library opens no log that is a link: its fold would only say it
      // could not open the store.
      {"a link to a file in the place of the chat store's log", {{"messaging.db-wal", Thing::link_to_a_file}},
       {"restore messaging.db failed: {data}/messaging.db-wal is a link to {data}/elsewhere-log, and SQLite opens no "
        "log that is a link (nor does the server): put the file it names in its place, then restore again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    for (const auto& [name, thing] : c.things) {
      const fs::path at = f.data / name;
      fs::remove(at);
      switch (thing) {
        case Thing::nothing:
          break;
        case Thing::folder:
          fs::create_directories(at / "inside");
          break;
        case Thing::named_pipe:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case Thing::link_to_nothing:
          fs::create_symlink(f.data / "gone.db", at);
          break;
        case Thing::link_to_a_folder:
          fs::create_directories(f.data / "elsewhere");
          fs::create_symlink(f.data / "elsewhere", at);
          break;
        case Thing::link_to_a_file:
          std::ofstream(f.data / "elsewhere-log") << "a log";
          fs::create_symlink(f.data / "elsewhere-log", at);
          break;
      }
    }
    const auto before = snapshot(f.data);
    WatchedFiles files;

    std::vector<fs::path> pipes;
    for (const auto& [name, thing] : c.things)
      if (thing == Thing::named_pipe) pipes.push_back(f.data / name);
    const auto report = restore_within_seconds(f, files, pipes);
    if (!report) continue;
    const auto lines = admin::restore_lines(*report, f.backup.string());
    std::vector<std::string> err;
    for (const auto& line : c.err) err.push_back(f.fill(line));
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.out, std::vector<std::string>{});
    EXPECT_EQ(lines.err, err);
    EXPECT_TRUE(report->placed.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "the data folder changed";
  }
}

// What a test puts in the backup where a store's file or one beside it
// belongs.
enum class Put { link_to_nothing, link_to_a_folder, link_to_a_copy, folder, named_pipe, socket, device };

// `put` made at `at`, in place of what is there: a link to "{dir}/gone",
// which is nothing, to the folder "{dir}/elsewhere<suffix>", or to a copy of
// the file there (another file of the same bytes). Why not, when it cannot
// be made here.
std::optional<std::string> put_at(const Folders& f, Put put, const fs::path& at, const std::string& suffix) {
  std::error_code ec;
  switch (put) {
    case Put::link_to_nothing:
      fs::remove(at);
      fs::create_symlink(f.dir / "gone", at);
      return std::nullopt;
    case Put::link_to_a_folder:
      fs::remove(at, ec);
      fs::create_directories(f.dir / ("elsewhere" + suffix));
      fs::create_symlink(f.dir / ("elsewhere" + suffix), at);
      return std::nullopt;
    case Put::link_to_a_copy:
      fs::copy_file(at, f.dir / ("elsewhere" + suffix), fs::copy_options::overwrite_existing);
      fs::remove(at);
      fs::create_symlink(f.dir / ("elsewhere" + suffix), at);
      return std::nullopt;
    case Put::folder:
    case Put::named_pipe:
    case Put::socket:
    case Put::device:
      fs::remove(at, ec);
      break;
  }
  const support::NoFile kinds[] = {support::NoFile::folder, support::NoFile::named_pipe, support::NoFile::socket,
                                   support::NoFile::device};
  return support::make_no_file(kinds[static_cast<int>(put) - static_cast<int>(Put::folder)], at);
}

// A backup whose store or log is anything but a file or a link to one stops
// the restore before anything changes, its line naming the path and what is
// there, as the current folder's do; the store is never restored without
// its log. The rows of a device (only root makes one), or all the others.
void something_but_a_file_in_the_backup(bool devices) {
  const std::string to_nothing = ": No such file or directory";
  const struct {
    const char* label;
    std::string name;  // in the backup
    Put put;
    std::string err;
  } cases[] = {
      {"a link to nothing in the account store's place", "auth.db", Put::link_to_nothing,
       "restore auth.db failed: {backup}/auth.db is a link to {dir}/gone" + to_nothing},
      {"a link to a folder in the chat store's place", "messaging.db", Put::link_to_a_folder,
       "restore messaging.db failed: {backup}/messaging.db is a link to {dir}/elsewhere, which is a folder, not a "
       "store file"},
      {"a folder in the chat store's place", "messaging.db", Put::folder,
       "restore messaging.db failed: {backup}/messaging.db is a folder, not a store file"},
      {"a named pipe in the account store's place", "auth.db", Put::named_pipe,
       "restore auth.db failed: {backup}/auth.db is a named pipe, not a store file"},
      {"a socket in the chat store's place", "messaging.db", Put::socket,
       "restore messaging.db failed: {backup}/messaging.db is a socket, not a store file"},
      {"a device in the account store's place", "auth.db", Put::device,
       "restore auth.db failed: {backup}/auth.db is a device, not a store file"},
      {"a folder in the place of the account store's log", "auth.db-wal", Put::folder,
       "restore auth.db failed: {backup}/auth.db-wal is a folder, not a store file"},
      {"a link to a folder in the place of the account store's log", "auth.db-wal", Put::link_to_a_folder,
       "restore auth.db failed: {backup}/auth.db-wal is a link to {dir}/elsewhere-wal, which is a folder, not a "
       "store file"},
      {"a named pipe in the place of the chat store's log", "messaging.db-wal", Put::named_pipe,
       "restore messaging.db failed: {backup}/messaging.db-wal is a named pipe, not a store file"},
      {"a socket in the place of the chat store's log", "messaging.db-wal", Put::socket,
       "restore messaging.db failed: {backup}/messaging.db-wal is a socket, not a store file"},
      {"a device in the place of the chat store's log", "messaging.db-wal", Put::device,
       "restore messaging.db failed: {backup}/messaging.db-wal is a device, not a store file"},
      {"a link to nothing in the place of the chat store's log", "messaging.db-wal", Put::link_to_nothing,
       "restore messaging.db failed: {backup}/messaging.db-wal is a link to {dir}/gone" + to_nothing},
      {"a named pipe in the place of the chat store's journal", "messaging.db-journal", Put::named_pipe,
       "restore messaging.db failed: {backup}/messaging.db-journal is a named pipe, not a store file"},
      {"a folder in the place of the account store's log index", "auth.db-shm", Put::folder,
       "restore auth.db failed: {backup}/auth.db-shm is a folder, not a store file"},
  };
  for (const auto& c : cases) {
    if ((c.put == Put::device) != devices) continue;
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path at = f.backup / c.name;
    const std::string suffix = c.name.substr(c.name.find(".db") + 3);
    if (const auto why_not = put_at(f, c.put, at, suffix)) FAIL() << *why_not;
    const auto before = snapshot(f.data);
    const auto backup_before = snapshot(f.backup);
    WatchedFiles files;

    std::vector<fs::path> pipes;
    if (c.put == Put::named_pipe) pipes.push_back(at);
    const auto report = restore_within_seconds(f, files, pipes);
    if (!report) continue;
    const auto lines = admin::restore_lines(*report, f.backup.string());
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.out, std::vector<std::string>{});
    EXPECT_EQ(lines.err, std::vector<std::string>{f.fill(c.err)});
    EXPECT_TRUE(report->placed.empty());
    EXPECT_TRUE(report->kept.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "the data folder changed";
    EXPECT_TRUE(snapshot(f.backup) == backup_before) << "the backup changed";
  }
}

TEST(RestoreStores, SomethingButAFileInTheBackupInAStoresOrLogsPlaceStopsTheRestoreBeforeAnythingChanges) {
  something_but_a_file_in_the_backup(/*devices=*/false);
}

TEST(RestoreStores, ADeviceInTheBackupInAStoresOrLogsPlaceStopsTheRestoreBeforeAnythingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  something_but_a_file_in_the_backup(/*devices=*/true);
}

// A file of the backup swapped, while the restore is under way, for a named
// pipe, a socket or a link to a copy of it is no file the restore saw:
// refused, and never waited on (the open of a named pipe waits for a
// writer, the data folder's lock held all the while).
TEST(RestoreStores, ABackupFileSwappedForSomethingButAFileUnderTheRestoreIsRefusedAsChanged) {
  const struct {
    const char* label;
    std::string step;  // the restore's step at which the backup's `name` is swapped
    std::string name;
    Put put;
    std::string err;
  } cases[] = {
      {"the chat store's file, for a named pipe once the account store was staged", "restore staged auth.db",
       "messaging.db", Put::named_pipe,
       "restore messaging.db failed: {backup}/messaging.db changed while the restore read it"},
      {"the account store's log, for a named pipe once its file was copied", "restore copied auth.db", "auth.db-wal",
       Put::named_pipe, "restore auth.db failed: {backup}/auth.db-wal changed while the restore read it"},
      {"the chat store's file, for a socket once the account store was staged", "restore staged auth.db",
       "messaging.db", Put::socket,
       "restore messaging.db failed: {backup}/messaging.db changed while the restore read it"},
      {"the chat store's file, for a link to a copy once the account store was staged", "restore staged auth.db",
       "messaging.db", Put::link_to_a_copy,
       "restore messaging.db failed: {backup}/messaging.db changed while the restore read it"},
      {"the chat store's file, for a link to a copy once every store was staged", "restore staged messaging.db",
       "messaging.db", Put::link_to_a_copy,
       "restore messaging.db failed: {backup}/messaging.db changed while the restore read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path at = f.backup / c.name;
    const auto before = snapshot(f.data);
    WatchedFiles files;
    int swapped = 0;
    const HookSet hook([&](std::string_view step) {
      if (step != c.step) return;
      ++swapped;
      if (c.put != Put::link_to_a_copy) fs::rename(at, f.dir / "aside");
      if (const auto why_not = put_at(f, c.put, at, "")) ADD_FAILURE() << *why_not;
    });

    std::vector<fs::path> pipes;
    if (c.put == Put::named_pipe) pipes.push_back(at);
    const auto report = restore_within_seconds(f, files, pipes);
    EXPECT_EQ(swapped, 1);
    if (!report) continue;
    const auto lines = admin::restore_lines(*report, f.backup.string());
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.out, std::vector<std::string>{});
    EXPECT_EQ(lines.err, std::vector<std::string>{f.fill(c.err)});
    EXPECT_TRUE(report->placed.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "the data folder changed";
  }
}

std::expected<void, sq::Error> make_other_tables(sq::Connection& db) { return make_tables(db); }
constexpr migrate::Migration kOtherSteps[] = {{1, "other tables", &make_other_tables}};

// What the check of a staged copy finds in its bytes is said of the backup's
// file they came from; a failure to read the copy back is said of the copy,
// with its cause, so that a sound backup is not suspected.
TEST(RestoreStores, TheCheckNamesTheBackupsFileForWhatItFindsAndTheStagedCopyForWhatItCannotRead) {
  enum class Backup { as_made, text, cut, page_overwritten, other_record, no_record, no_table_two };
  const struct {
    const char* label;
    Backup backup;  // the backup's messaging.db
    Fault fault;
    std::string err;  // "…" at its end: the line begins so
  } cases[] = {
      {"the staged copy cannot be opened to be checked", Backup::as_made,
       {"open", "{data}/messaging.db.tmp", EIO, 1},
       "restore messaging.db failed: {data}/messaging.db.tmp could not be read back to be checked: Input/output "
       "error"},
      {"the staged copy with its log folded in cannot be opened to be checked", Backup::as_made,
       {"open", "{data}/auth.db.tmp", EMFILE, 1},
       "restore auth.db failed: {data}/auth.db.tmp could not be read back to be checked: Too many open files"},
      {"the staged copy cannot be read to be checked", Backup::as_made, {"read", "{data}/messaging.db.tmp", EIO},
       "restore messaging.db failed: {data}/messaging.db.tmp could not be read back to be checked: Input/output "
       "error"},
      {"its header is no database's", Backup::text, {},
       "restore messaging.db failed: {backup}/messaging.db: file is not a database"},
      {"cut short", Backup::cut, {}, "restore messaging.db failed: {backup}/messaging.db: truncated: 4096 of {size} bytes"},
      {"a page overwritten", Backup::page_overwritten, {},
       "restore messaging.db failed: {backup}/messaging.db: integrity check: …"},
      {"another store's migration record", Backup::other_record, {},
       "restore messaging.db failed: {backup}/messaging.db: not a copy of messaging.db: migration 1 is recorded as "
       "\"other tables\", not \"tables\""},
      {"no migration record", Backup::no_record, {},
       "restore messaging.db failed: {backup}/messaging.db: not a copy of messaging.db: no migration record"},
      {"a table of its first step missing", Backup::no_table_two, {},
       "restore messaging.db failed: {backup}/messaging.db: not a copy of messaging.db: no table two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path chat = f.backup / "messaging.db";
    const support::TempDir scratch;
    switch (c.backup) {
      case Backup::as_made:
        break;
      case Backup::text:
        spit(chat, std::string(300, 'x'));
        break;
      case Backup::cut:
        fs::remove(chat);
        make_long_store(chat, 0);
        fs::remove(chat.string() + "-wal");
        break;
      case Backup::page_overwritten: {
        fs::remove(chat);
        make_long_store(chat, 0);
        fs::remove(chat.string() + "-wal");
        std::string bytes = slurp(chat);
        bytes.replace(bytes.size() / 4096 / 2 * 4096, 4096, std::string(4096, '\x7f'));
        spit(chat, bytes);
        break;
      }
      case Backup::other_record:
        ASSERT_TRUE(migrate::run(scratch / "other.db", kOtherSteps));
        fs::remove(chat);
        fs::copy_file(scratch / "other.db", chat);
        break;
      case Backup::no_record: {
        fs::remove(chat);
        auto db = sq::Connection::open(chat).value();
        ASSERT_TRUE(make_tables(db));
        break;
      }
      case Backup::no_table_two: {
        auto db = sq::Connection::open(chat).value();
        ASSERT_TRUE(db.exec("DROP TABLE two"));
        break;
      }
    }
    const std::string size = std::to_string(fs::file_size(chat));
    if (c.backup == Backup::cut) fs::resize_file(chat, 4096);
    const auto before = snapshot(f.data);
    WatchedFiles files(f, c.fault);

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    const auto lines = admin::restore_lines(report, f.backup.string());
    std::string err = f.fill(c.err);
    if (const auto at = err.find("{size}"); at != std::string::npos) err.replace(at, 6, size);
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.err.size(), 1u) << (lines.err.empty() ? "" : lines.err.back());
    if (lines.err.size() != 1) continue;
    if (err.ends_with("…"))
      EXPECT_TRUE(lines.err.front().starts_with(err.substr(0, err.size() - std::string("…").size())))
          << lines.err.front();
    else
      EXPECT_EQ(lines.err.front(), err);
    EXPECT_TRUE(report.placed.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "the data folder changed";
  }
}

// Whichever read of the staged copy fails while it is checked, the database
// library's own among them, the line says that the copy could not be read
// back, with the cause, and never blames the backup's file for what the
// library made of the failure.
TEST(RestoreStores, EachReadOfTheStagedCopyThatFailsDuringTheCheckIsToldAsTheCopys) {
  const auto long_backup = [](const Folders& f) {
    const fs::path chat = f.backup / "messaging.db";
    fs::remove(chat);
    make_long_store(chat, 0);
    fs::remove(chat.string() + "-wal");
    return fs::file_size(chat) / 4096;
  };
  const std::uintmax_t pages = long_backup(Folders());
  ASSERT_GE(pages, 12u);
  // The first read is of its header, the next ones the library's: at least
  // one of each page.
  for (int after = 0; after < static_cast<int>(pages); ++after) {
    SCOPED_TRACE("the read after " + std::to_string(after));
    const Folders f;
    ASSERT_EQ(long_backup(f), pages);
    const auto before = snapshot(f.data);
    WatchedFiles files(f, {"read", "{data}/messaging.db.tmp", EIO, after});

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    const auto lines = admin::restore_lines(report, f.backup.string());
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.err, std::vector<std::string>{f.fill("restore messaging.db failed: {data}/messaging.db.tmp could "
                                                         "not be read back to be checked: Input/output error")});
    EXPECT_TRUE(report.placed.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "the data folder changed";
  }
}

// A backup whose files vanish or change under the restore (renamed away, or
// written by hand or by an older program), or beside whose store a log
// appears, refuses it before any store changes, naming the file and what
// happened: what was copied may be less than the backup holds.
TEST(RestoreStores, ABackupThatChangesUnderTheRestoreRefusesItNamingTheFile) {
  enum class Act { remove, rename_folder_away, replace_alike, swap_and_back, append, retime, add, add_folder };
  const std::string auth_log_gone = "restore auth.db failed: {backup}/auth.db-wal vanished while the restore read it";
  const std::string chat_gone = "restore messaging.db failed: {backup}/messaging.db vanished while the restore read it";
  const struct {
    const char* label;
    std::string step;  // the restore's step at which `act` is done to the backup's `file`
    Act act;
    std::string file;
    std::vector<std::string> err;
  } cases[] = {
      {"the account store's log removed after its file was copied", "restore copied auth.db", Act::remove,
       "auth.db-wal", {auth_log_gone}},
      {"the folder renamed away after the account store's file was copied", "restore copied auth.db",
       Act::rename_folder_away, "", {auth_log_gone, chat_gone}},
      {"the folder renamed away once the account store was staged", "restore staged auth.db", Act::rename_folder_away,
       "", {chat_gone}},
      {"the folder renamed away once every store was staged", "restore staged messaging.db", Act::rename_folder_away,
       "",
       {"restore auth.db failed: {backup}/auth.db vanished while the restore read it", chat_gone}},
      {"the account store's log replaced by a file alike after its file was copied", "restore copied auth.db",
       Act::replace_alike, "auth.db-wal",
       {"restore auth.db failed: {backup}/auth.db-wal changed while the restore read it"}},
      // Put back before the restore looks again: only the copy knows.
      {"the account store's log swapped for another alike while it was copied", "restore copied auth.db",
       Act::swap_and_back, "auth.db-wal",
       {"restore auth.db failed: {backup}/auth.db-wal changed while the restore read it"}},
      {"the account store's log written once every store was staged", "restore staged messaging.db", Act::append,
       "auth.db-wal", {"restore auth.db failed: {backup}/auth.db-wal changed while the restore read it"}},
      {"the chat store's file given a new time once every store was staged", "restore staged messaging.db",
       Act::retime, "messaging.db",
       {"restore messaging.db failed: {backup}/messaging.db changed while the restore read it"}},
      {"a log beside the chat store once every store was staged", "restore staged messaging.db", Act::add,
       "messaging.db-wal",
       {"restore messaging.db failed: {backup}/messaging.db-wal appeared while the restore read it"}},
      {"a journal beside the chat store after its file was copied", "restore copied messaging.db", Act::add,
       "messaging.db-journal",
       {"restore messaging.db failed: {backup}/messaging.db-journal appeared while the restore read it"}},
      {"a folder in the place of the chat store's log once every store was staged", "restore staged messaging.db",
       Act::add_folder, "messaging.db-wal",
       {"restore messaging.db failed: {backup}/messaging.db-wal appeared while the restore read it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folders f;
    const fs::path file = f.backup / c.file;
    const auto before = snapshot(f.data);
    WatchedFiles files;
    int acted = 0;
    const HookSet hook([&](std::string_view step) {
      if (c.act == Act::swap_and_back && step == "restore staged auth.db") fs::rename(f.dir / "aside", file);
      if (step != c.step) return;
      ++acted;
      switch (c.act) {
        case Act::remove:
          fs::remove(file);
          break;
        case Act::rename_folder_away:
          fs::rename(f.backup, f.dir / "elsewhere");
          break;
        case Act::replace_alike: {
          // Another file of the same bytes and time: only what it is differs.
          const auto time = fs::last_write_time(file);
          fs::copy_file(file, f.dir / "alike");
          fs::last_write_time(f.dir / "alike", time);
          fs::rename(f.dir / "alike", file);
          break;
        }
        case Act::swap_and_back: {
          // Of the same size and time, its frames gone.
          const auto time = fs::last_write_time(file);
          fs::rename(file, f.dir / "aside");
          spit(file, std::string(fs::file_size(f.dir / "aside"), '\0'));
          fs::last_write_time(file, time);
          break;
        }
        case Act::append:
          std::ofstream(file, std::ios::binary | std::ios::app) << "more";
          break;
        case Act::retime:
          fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
          break;
        case Act::add:
          spit(file, "frames");
          break;
        case Act::add_folder:
          fs::create_directories(file / "inside");
          break;
      }
    });

    const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
    const auto lines = admin::restore_lines(report, f.backup.string());
    std::vector<std::string> err;
    for (const auto& line : c.err) err.push_back(f.fill(line));
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(lines.code, 1);
    EXPECT_EQ(lines.out, std::vector<std::string>{});
    EXPECT_EQ(lines.err, err);
    EXPECT_TRUE(report.placed.empty());
    EXPECT_TRUE(report.kept.empty());
    EXPECT_TRUE(snapshot(f.data) == before) << "a file of the data folder changed";
  }
}

// The restore's files as the system's, noting the file clock and the change
// time of `watched` at its first call, made once the backup has been seen.
class ClockAtFirstCall final : public admin::RestoreFiles {
 public:
  explicit ClockAtFirstCall(fs::path watched) : watched_(std::move(watched)) {}
  int open(const fs::path& path, int flags, mode_t mode) override {
    note();
    return RestoreFiles::open(path, flags, mode);
  }
  int unlink(const fs::path& path) override {
    note();
    return RestoreFiles::unlink(path);
  }
  std::optional<std::int64_t> clock, changed;

 private:
  void note() {
    if (clock) return;
    clock = common::file_clock_now();
    struct stat st {};
    if (::stat(watched_.c_str(), &st) == 0) changed = common::file_time_ns(st.st_ctim);
  }
  fs::path watched_;
};

// A backup file changed the instant before the restore sees the backup, its
// change time later than its modification time or not: the restore sees it
// only once the clock that stamps file times has passed every change time
// in it, so that a rewrite in that same tick, its size and times put back,
// would still show. The rewrite itself is not what is tested: on a system
// that stamps a change after a look more finely it shows whatever the
// restore did. Each round makes its change at the start of a tick, so that
// the look falls within it unless it waits.
TEST(RestoreStores, TheBackupIsSeenOnlyOnceTheFileClockHasPassedItsChangeTimes) {
  const struct {
    const char* label;
    bool chmod;  // else written anew with the same bytes, its modification time put back
  } changes[] = {{"written anew with the same bytes", false}, {"its mode changed", true}};
  for (const auto& change : changes) {
    for (int turn = 0; turn < 5; ++turn) {
      SCOPED_TRACE(std::string(change.label) + ", round " + std::to_string(turn));
      const Folders f;
      const fs::path file = f.backup / "messaging.db";
      const std::string bytes = slurp(file);
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      ClockAtFirstCall files(file);
      const std::int64_t tick = common::file_clock_now();
      for (int spin = 0; spin < 100'000'000 && common::file_clock_now() == tick; ++spin) {
      }
      if (change.chmod) {
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      } else {
        spit(file, bytes);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      }

      const auto report = admin::restore_stores(f.data, f.backup, kBoth, files);
      EXPECT_TRUE(report.done()) << (report.refused.empty() ? report.unflushed : report.refused.front().why);
      ASSERT_TRUE(files.clock && files.changed);
      EXPECT_GT(*files.clock, *files.changed) << "the backup was seen within the tick of its last change";
      EXPECT_EQ(values_in(f.data / "messaging.db"), kBackupChat);
    }
  }
}

}  // namespace restore_test
