// The installation store on a real packs.db in a temporary folder.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <common/id.hpp>
#include <common/sqlite_row.hpp>

#include "packs/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace {

using packs::PackInstall;
using packs::PackObjectRef;

// The id and the time come from the test and the rest is fixed, so two samples differ in nothing
// else. The failure, the signed flag, the detached list and the overrides keep their defaults;
// tests set them where they matter.
PackInstall sample(std::string id, std::string installed_at) {
  PackInstall in;
  in.id = std::move(id);
  in.pack_id = "core";
  in.name = "Core";
  in.version = "1.2.0";
  in.integrity = std::string(64, 'a');
  in.publisher = "Wing Ops";
  in.status = "installed";
  in.installed_by = "acc_1";
  // Copied here because the next line moves the same string away; with the two swapped,
  // installed_at would be given a moved-from value.
  in.installed_at = installed_at;
  in.updated_at = std::move(installed_at);
  in.created = {{"operation", "Op", "op_1", 1}, {"unit", "Alpha", "unit_1", 2}};
  in.reused = {{"qualification", "Pilot", "q_1", 7}};
  return in;
}

// Throws instead of asserting, since ASSERT macros work only in functions that return void; gtest
// reports the exception as a failure of the running test.
std::shared_ptr<packs::PackStore> open_store(const std::filesystem::path& path) {
  auto store = packs::PackStore::open(path);
  if (!store) throw std::runtime_error(store.error().text());
  return *store;
}

// Uses a connection of its own for each save. A failed ASSERT here leaves this helper and not the
// calling test, which is marked failed but runs on.
void save(const packs::PackStore& store, const PackInstall& in, std::string_view manifest = "{}") {
  auto db = packs::connect(store);
  ASSERT_TRUE(db);
  auto saved = packs::PackStore::save_install(*db, in, manifest);
  ASSERT_TRUE(saved) << saved.error().diagnostic();
}

// The listing must follow the id and not installed_at. As text, "05.1Z" sorts below "05Z" because
// '.' is below 'Z', so ordering by time, newest first, would give third, first, second; the
// expected order is third, second, first.
TEST(PackStore, SavesAndListsNewestFirstByTheTimeOrderedId) {
  support::TempDir dir("packs");
  auto store = open_store(dir / "packs.db");
  // Made in this order, so their ids are in this order; the second's time
  // text sorts before the first's although it is later.
  const std::string first_id = common::new_id("pki");
  const std::string second_id = common::new_id("pki");
  const std::string third_id = common::new_id("pki");
  auto first = sample(first_id, "2026-01-02T10:00:05Z");
  first.local_overrides = {{"unit", "Alpha", "unit_1", 3}};  // never stored
  first.detached = {{"knowledge", "Brief", "kb_1", 4}};
  first.is_signed = true;
  first.failure = "Conflict(\"in use\")";
  save(*store, first);
  save(*store, sample(second_id, "2026-01-02T10:00:05.1Z"));
  save(*store, sample(third_id, "2026-01-02T10:00:06Z"));

  auto listed = store->list_installs();
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, third_id);
  EXPECT_EQ((*listed)[1].id, second_id);
  EXPECT_EQ((*listed)[2].id, first_id);
  auto expected = first;
  expected.local_overrides.clear();
  EXPECT_EQ((*listed)[2], expected);
  for (const auto& in : *listed) EXPECT_TRUE(in.local_overrides.empty());
}

TEST(PackStore, SavingAnExistingIdReplacesTheRowAndItsManifest) {
  support::TempDir dir("packs");
  auto store = open_store(dir / "packs.db");
  auto in = sample("pki_1", "2026-01-02T10:00:00Z");
  save(*store, in, R"({"id":"core"})");
  in.status = "uninstalled";
  in.updated_at = "2026-01-03T10:00:00Z";
  save(*store, in, R"({"id":"core","version":"2"})");
  EXPECT_EQ(support::column(dir / "packs.db", "SELECT count(*) FROM pk_installs"), std::vector<std::string>{"1"});
  EXPECT_EQ(support::column(dir / "packs.db", "SELECT manifest_json FROM pk_installs"),
            std::vector<std::string>{R"({"id":"core","version":"2"})"});
  auto listed = store->list_installs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0), in);
}

TEST(PackStore, DamagedListsReadEmptyAndSignedIsAnyNonZero) {
  support::TempDir dir("packs");
  auto store = open_store(dir / "packs.db");
  save(*store, sample("pki_1", "2026-01-02T10:00:00Z"));
  save(*store, sample("pki_2", "2026-01-02T10:00:00Z"));
  // Written by plain SQL, past the store. The entry given to pki_2 has no revision, and its
  // detached list is an empty text, which is not JSON either.
  support::exec(dir / "packs.db",
                "UPDATE pk_installs SET created_json = 'not json', signed = 2 WHERE id = 'pki_1';"
                "UPDATE pk_installs SET reused_json = '[{\"kind\":\"unit\",\"name\":\"A\",\"id\":\"u\"}]', "
                "detached_json = '', signed = 0 WHERE id = 'pki_2';");
  auto listed = store->list_installs();
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  ASSERT_EQ(listed->size(), 2u);
  // Newest id first, so index 0 is pki_2; the two times are equal and cannot decide the order.
  const auto& two = listed->at(0);
  const auto& one = listed->at(1);
  EXPECT_TRUE(one.created.empty());
  EXPECT_EQ(one.reused.size(), 1u);
  EXPECT_TRUE(one.is_signed);
  EXPECT_EQ(one.name, "Core");
  EXPECT_TRUE(two.reused.empty());
  EXPECT_TRUE(two.detached.empty());
  EXPECT_EQ(two.created.size(), 2u);
  EXPECT_FALSE(two.is_signed);
}

TEST(PackStore, RowsThatDoNotReadFailTheListing) {
  support::TempDir dir("packs");
  auto store = open_store(dir / "packs.db");
  save(*store, sample("pki_1", "2026-01-02T10:00:00Z"));
  {
    // This block ends the statement and its connection before the file is changed below; a
    // statement still standing on a row can hold a read lock.
    auto db = packs::connect(*store);
    ASSERT_TRUE(db);
    // A missing column.
    auto st = common::sqlite::bound_statement(*db, "SELECT id, pack_id FROM pk_installs");
    ASSERT_TRUE(st);
    ASSERT_EQ(*st->step(), common::sqlite::Step::row);
    auto row = packs::read_install_row(*st);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, packs::PackError::Kind::Storage);
  }
  // A column of another type fails the whole listing.
  support::exec(dir / "packs.db", "UPDATE pk_installs SET signed = 'yes'");
  // One bad row costs the whole listing, unlike the damaged lists in the test above, which read as
  // empty.
  auto listed = store->list_installs();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, packs::PackError::Kind::Storage);
}

TEST(PackStore, OpeningABaselineOnlyFileAddsTheDetachedColumn) {
  support::TempDir dir("packs");
  const auto old_path = dir / "old.db";
  const auto path = dir / "packs.db";
  // Runs the first migration alone, which gives a file as it was before the detached column
  // existed.
  auto first = migrate::run(old_path, packs::migrations().first(1));
  ASSERT_TRUE(first) << first.error().text();
  // The list columns are left out, so they get what the schema gives them; the checks at the end
  // expect that to read as empty lists.
  support::exec(old_path,
                "INSERT INTO pk_installs (id, pack_id, name, version, status, installed_by, installed_at, "
                "updated_at, manifest_json) VALUES ('pki_old', 'core', 'Core', '1', 'installed', 'acc', "
                "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '{}')");
  // Just this one file is copied, so the row must already be in it; open_store then migrates the
  // copy and leaves old.db alone.
  std::filesystem::copy_file(old_path, path);
  auto store = open_store(path);
  // Both names in order show that opening added the missing step after the recorded baseline. The
  // match is exact, so a further migration has to be added here.
  EXPECT_EQ(support::column(path, "SELECT name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"packs-baseline", "packs-detached"}));
  auto listed = store->list_installs();
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).id, "pki_old");
  EXPECT_TRUE(listed->at(0).detached.empty());
  EXPECT_TRUE(listed->at(0).created.empty());
}

TEST(PackStore, ValueFormHasEveryKey) {
  const auto v = wire::write_value(sample("pki_1", "2026-01-02T10:00:00Z"));
  // An exact count, so a key added to or dropped from the value form has to be changed here too.
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.at("failure"), "");
  EXPECT_EQ(v.at("signed"), false);
  EXPECT_TRUE(v.at("localOverrides").is_array());
  EXPECT_EQ(v.at("created").at(0).at("revision"), 1);
}

}  // namespace
