#include "admin/restore.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/data_folder.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace restore_test {

std::expected<void, sq::Error> make_tables(sq::Connection& db) {
  return db.exec("CREATE TABLE one(v TEXT); CREATE TABLE two(v TEXT);");
}
constexpr migrate::Migration kSteps[] = {{1, "tables", &make_tables}};
std::span<const migrate::Migration> steps() { return kSteps; }
// A store of this test under the account store's name, whose leftovers the
// restore knows.
constexpr admin::StoreKind kStore{admin::core_stores[0], &steps, {"one", "two"}};

// A store file in write-ahead mode holding the rows `values` in "one".
void make_store(const fs::path& file, const std::vector<std::string>& values) {
  ASSERT_TRUE(migrate::run(file, kSteps));
  auto db = sq::Connection::open(file).value();
  ASSERT_TRUE(sq::use_write_ahead(db));
  for (const auto& v : values) ASSERT_TRUE(db.exec("INSERT INTO one VALUES ('" + v + "')"));
}

std::vector<std::string> values_in(const fs::path& file) {
  auto db = sq::Connection::open(file, {.flags = sq::open_flags::readwrite}).value();
  auto st = db.prepare("SELECT v FROM one ORDER BY v").value();
  std::vector<std::string> out;
  while (st.step().value() == sq::Step::row) out.push_back(st.column_text(0));
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A data folder holding the store with the row "current", and a backup of
// it with the row "backup".
struct Folders {
  Folders() {
    fs::create_directories(data);
    fs::create_directories(backup);
    make_store(backup / "auth.db", {"backup"});
    make_store(data / "auth.db", {"current"});
  }
  support::TempDir dir;
  fs::path data = dir / "data";
  fs::path backup = dir / "backup";
};

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RestoreLeftovers, OnlyStagedCopiesOfTheCoreStoresAndTheirLogsAreLeftovers) {
  const struct {
    std::string_view name;
    bool leftover;
  } cases[] = {
      {"auth.db.tmp", true},         {"messaging.db.tmp", true},     {"auth.db.tmp-wal", true},
      {"messaging.db.tmp-shm", true}, {"auth.db.tmp-journal", true}, {"auth.db", false},
      {"auth.db-wal", false},        {"auth.db.tmpx", false},        {"auth.db.tmp-walx", false},
      {"schedule.db.tmp", false},    {"server.json.tmp", false},     {"xauth.db.tmp", false},
      {"auth.db.bak", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::is_restore_leftover(c.name), c.leftover) << c.name;
}

// What a restore cut short left beside the store (a staged copy with a log
// of its own) goes, and what is restored is the backup alone.
TEST(RestoreStores, WhatAnEarlierRestoreLeftGoesAndTheBackupAloneIsRestored) {
  const Folders f;
  const fs::path& data = f.data;
  const fs::path& backup = f.backup;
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

  const auto restored = admin::restore_stores(data, backup, std::span(&kStore, 1));
  ASSERT_TRUE(restored) << restored.error().front().why;
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(values_in(data / "auth.db"), std::vector<std::string>{"backup"});
  for (const auto& name : names_in(data)) EXPECT_FALSE(admin::is_restore_leftover(name)) << name;
}

// A current store whose log another program still reads cannot be folded:
// nothing is replaced, the store keeps its log, and the copy goes.
TEST(RestoreStores, ACurrentLogThatCannotBeFoldedStopsTheRestoreBeforeAnyStoreChanges) {
  const Folders f;
  const fs::path& data = f.data;
  const fs::path& backup = f.backup;
  auto reader = sq::Connection::open(data / "auth.db").value();
  ASSERT_TRUE(reader.exec("INSERT INTO one VALUES ('in the log')"));
  ASSERT_GT(fs::file_size(data / "auth.db-wal"), 0u);
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM one;"));

  const auto restored = admin::restore_stores(data, backup, std::span(&kStore, 1));
  ASSERT_FALSE(restored);
  ASSERT_EQ(restored.error().size(), 1u);
  EXPECT_EQ(restored.error().front().store, "auth.db");
  EXPECT_TRUE(restored.error().front().why.starts_with("the log of the current auth.db could not be folded into it: "))
      << restored.error().front().why;
  ASSERT_TRUE(reader.exec("COMMIT"));
  reader.close();
  EXPECT_EQ(values_in(data / "auth.db"), (std::vector<std::string>{"current", "in the log"}));
  for (const auto& name : names_in(data)) EXPECT_FALSE(admin::is_restore_leftover(name)) << name;
}

}  // namespace restore_test
