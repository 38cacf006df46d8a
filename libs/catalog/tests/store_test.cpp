// Opening catalog.db: migrations, seeding of the built-in providers, restarts.

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using catalog_test::column;
namespace fs = std::filesystem;

// The path lies in a directory the test does not create, so open() has to make the parent
// directory itself. The bare constructor does not, as the test of the unopenable file shows.
TEST(CatalogOpen, FirstStartMigratesAndSeedsTheBuiltInProviders) {
  support::TempDir dir("qv-catalog");
  const auto path = dir / "nested" / "catalog.db";
  auto store = catalog::CatalogStore::open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(column(path, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1 catalog-baseline", "2 catalog-price-observations-v6m1",
                                      "3 catalog-sync-run-warnings",
                                      "4 catalog-relationship-snapshot-indexes",
                                      "5 catalog-provider-record-time-indexes", "6 catalog-conflict-time-indexes"}));

  auto providers = store->list_providers();
  ASSERT_TRUE(providers) << providers.error().text();
  ASSERT_EQ(providers->size(), 4u);
  // The columns are id, state, precedence and number of kinds, in the order of the listing, which
  // is falling precedence. The kinds add up to 14 + 7 + 12 + 6 = 39, the number of declared
  // capability rows checked below.
  const std::tuple<const char*, const char*, std::int64_t, std::size_t> want[] = {
      {"manual", "enabled", 100, 14}, {"uex", "gated", 60, 7}, {"scwiki", "disabled", 50, 12},
      {"fleetyards", "gated", 40, 6}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& p = (*providers)[i];
    EXPECT_EQ(p.id, std::get<0>(want[i]));
    EXPECT_EQ(p.state, std::get<1>(want[i]));
    EXPECT_EQ(p.precedence, std::get<2>(want[i]));
    EXPECT_EQ(p.kinds.size(), std::get<3>(want[i]));
    // Both sides are booleans: for manual the right side is false, so enabledAt must be filled,
    // and for the other three it must be empty.
    EXPECT_EQ(p.enabledAt.empty(), p.id != "manual") << p.id;
    EXPECT_EQ(p.recordCount, 0);
  }
  EXPECT_EQ((*providers)[1].kinds,
            (std::vector<std::string>{"commodity", "item", "ship", "vehicle", "location", "terminal", "shop"}));
  EXPECT_EQ((*providers)[3].label, "fleetyards.net");
  EXPECT_EQ((*providers)[3].attribution, "Ship data supplement: fleetyards.net");
  EXPECT_EQ((*providers)[1].termsNote, "catalog.terms.uex");
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM cat_provider_capabilities WHERE state = 'declared'"),
            std::vector<std::string>{"39"});

  // Every later column exists, and the tolerated steps left the schema whole.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pragma_table_info('cat_price_observations')"),
            std::vector<std::string>{"15"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pragma_table_info('cat_sync_runs') WHERE name = 'warnings_json'"),
            std::vector<std::string>{"1"});
  // SQLite stores a NULL sql for the indexes it makes itself for PRIMARY KEY and UNIQUE, so the
  // condition leaves those created by a statement.
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cat_relationships' AND "
                         "sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"cat_relationships_from", "cat_relationships_snapshot_from",
                                      "cat_relationships_snapshot_to"}));
}

// Seeding runs again over a changed file. It must neither reset the state and enabled_at of a
// provider nor add a second set of capability rows.
TEST(CatalogOpen, RestartChangesNothingAndKeepsAdministratorChanges) {
  support::TempDir dir("qv-catalog");
  const auto path = dir / "catalog.db";
  {
    auto store = catalog::CatalogStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_provider_state("scwiki", "enabled", "2026-03-01T00:00:00Z"));
  }
  const auto dump = [&] {
    return column(path, "SELECT id || '|' || state || '|' || enabled_at || '|' || precedence FROM cat_providers "
                        "ORDER BY id");
  };
  const auto before = dump();
  // A second process opening the same file: run the seeding on its own, since
  // the migration runner remembers the path for this process.
  catalog::CatalogStore again(path);
  auto db = again.connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(catalog::CatalogStore::seed_providers(*db));
  EXPECT_EQ(dump(), before);
  // Sorted by id the rows are fleetyards, manual, scwiki, uex, so index 2 is scwiki. Without this
  // check the comparison above would also pass if set_provider_state had stored nothing.
  EXPECT_NE(before[2].find("scwiki|enabled|2026-03-01T00:00:00Z"), std::string::npos) << before[2];
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM cat_provider_capabilities"), std::vector<std::string>{"39"});
}

// The file stands at version 1 but already holds some columns that later migrations add. SQLite
// refuses to add a column twice, so those steps must be tolerated while the others still take
// effect.
TEST(CatalogOpen, VersionOneFileGainsOnlyTheMissingPriceColumns) {
  support::TempDir dir("qv-catalog");
  const auto old_path = dir / "v1.db";
  const auto migrations = catalog::migrations();
  ASSERT_TRUE(migrate::run(old_path, migrations.first(1)));
  {
    auto db = common::sqlite::Connection::open(old_path);
    ASSERT_TRUE(db);
    // quantity and meta_json exist beforehand, while snapshot_id, status and sync_run_id do not.
    // SQLite appends new columns, so the last three come behind these two in the cid order
    // expected below.
    ASSERT_TRUE(db->exec("ALTER TABLE cat_price_observations ADD COLUMN quantity REAL;"
                         "ALTER TABLE cat_price_observations ADD COLUMN meta_json TEXT NOT NULL DEFAULT '{}';"
                         "ALTER TABLE cat_sync_runs ADD COLUMN warnings_json TEXT NOT NULL DEFAULT '[]';"));
  }
  const auto path = dir / "catalog.db";
  // The copy gets a fresh path because the runner has already handled old_path in this process.
  // The block above has closed its connection by now, so the copy is taken with the added columns
  // in place.
  fs::copy_file(old_path, path);
  auto store = catalog::CatalogStore::open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(column(path, "SELECT name FROM pragma_table_info('cat_price_observations') ORDER BY cid"),
            (std::vector<std::string>{"id", "entity_id", "terminal_entity_id", "provider_id", "record_id", "patch",
                                      "kind", "price", "unit", "observed_at", "quantity", "meta_json", "snapshot_id",
                                      "status", "sync_run_id"}));
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                         "'cat_price_observations' AND name LIKE 'cat_price_observations_%' ORDER BY name"),
            (std::vector<std::string>{"cat_price_observations_entity", "cat_price_observations_snapshot",
                                      "cat_price_observations_terminal"}));
  EXPECT_EQ(column(path, "SELECT group_concat(version) FROM schema_migrations"),
            std::vector<std::string>{"1,2,3,4,5,6"});
}

TEST(CatalogOpen, SeedingFailureIsReportedOnceAndTheStoreStillOpens) {
  support::TempDir dir("qv-catalog");
  const auto path = dir / "catalog.db";
  // A file at the current version whose capability table was lost.
  ASSERT_TRUE(migrate::run(dir / "model.db", catalog::migrations()));
  {
    auto db = common::sqlite::Connection::open(dir / "model.db");
    // The recorded version stays current, so no migration brings the table back and the seeding
    // runs into the gap.
    ASSERT_TRUE(db->exec("DROP TABLE cat_provider_capabilities"));
  }
  fs::copy_file(dir / "model.db", path);
  testing::internal::CaptureStderr();
  auto store = catalog::CatalogStore::open(path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  // With start position 0, rfind can match only at the beginning, so it returns 0 exactly when the
  // text starts with this prefix.
  EXPECT_EQ(err.rfind("[catalog] WARNING: could not seed providers: sqlite: no such table: cat_provider_capabilities",
                      0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Constructing the store reports nothing; the failure surfaces at the first operation, as an error
// value of kind Sqlite.
TEST(CatalogStore, OperationsOnAnUnopenableFileFailWithStorageErrors) {
  support::TempDir dir("qv-catalog");
  catalog::CatalogStore store(dir / "missing" / "catalog.db");
  auto providers = store.list_providers();
  ASSERT_FALSE(providers);
  EXPECT_EQ(providers.error().kind, catalog::CatalogError::Kind::Sqlite);
  EXPECT_EQ(providers.error().text().rfind("sqlite: ", 0), 0u);
}

TEST(CatalogError, DisplayTexts) {
  EXPECT_EQ(catalog::CatalogError::not_found().text(), "not found");
  EXPECT_EQ(catalog::CatalogError::invalid("x").text(), "invalid: x");
  EXPECT_EQ(catalog::CatalogError::conflict("y").text(), "conflict: y");
  EXPECT_EQ(catalog::CatalogError::storage({5, "database is locked", 5}).text(), "sqlite: database is locked");
}

}  // namespace

#include "../src/internal.hpp"

namespace {

TEST(CatalogLookups, ParameterCountMustMatchTheStatement) {
  catalog_test::CatalogFixture f;
  auto db = f.store().connect();
  ASSERT_TRUE(db);
  catalog::detail::Statements st(*db);
  // The parameters appear in the text as ?2, ?3, ?4, ?1 but are bound by number, so "manual" goes
  // to ?1. The condition ?1 = ?1 is true for a non-null value and filters nothing.
  const char* any = "SELECT a.entity_id FROM cat_aliases a JOIN cat_entities en ON en.id = a.entity_id WHERE "
                    "a.key_kind = ?2 AND a.key = ?3 AND en.kind = ?4 AND ?1 = ?1 LIMIT 1";
  auto short_list = st.text(any, "manual", "slug", "x");
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().text(), "sqlite: Wrong number of parameters passed to query. Got 3, needed 4");
  // With four values the statement runs. Finding no row is a success that holds an empty value,
  // not an error.
  auto full = st.text(any, "manual", "slug", "x", "ship");
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full);
  auto none = st.count("SELECT COUNT(*) FROM cat_conflicts WHERE patch = ?1 AND state = 'open'", "4.1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
