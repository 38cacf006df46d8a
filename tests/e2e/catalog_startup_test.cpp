// The real server binary opens catalog.db at start-up: migrations and the
// built-in providers, unchanged by a second start.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_rows.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace catalog_startup_test {

using e2e::sqlite_rows;

// Takes a new free port on each call, so the second start in the test does not depend on the first
// server's port being released. The caller owns the process and has to wait for "listening on"
// before it reads the database.
std::unique_ptr<support::Process> start(const fs::path& data) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
  return std::make_unique<support::Process>(std::move(o));
}

TEST(CatalogStartup, EmptyDataFolderGetsTheSchemaAndTheBuiltInProviders) {
  support::TempDir dir;
  const auto data = dir / "data";
  const auto db = data / "catalog.db";
  // Folds each provider into one string. The comparison on enabled_at gives 1 or 0, so the time
  // itself stays out of the expected text, and sorting by precedence fixes the order as 100, 60,
  // 50, 40.
  const char* providers_sql =
      "SELECT id || '|' || state || '|' || (enabled_at <> '') || '|' || precedence || '|' || kinds_json FROM "
      "cat_providers ORDER BY precedence DESC, id";
  std::vector<std::string> first;
  {
    auto p = start(data);
    ASSERT_TRUE(p->wait_for_output("listening on")) << p->err();
    EXPECT_EQ(p->err(), "");
    EXPECT_EQ(sqlite_rows(db, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"),
              (std::vector<std::string>{"1 catalog-baseline", "2 catalog-price-observations-v6m1",
                                        "3 catalog-sync-run-warnings", "4 catalog-relationship-snapshot-indexes",
                                        "5 catalog-provider-record-time-indexes",
                                        "6 catalog-conflict-time-indexes"}));
    first = sqlite_rows(db, providers_sql);
    ASSERT_EQ(first.size(), 4u);
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
    // kinds open.
    EXPECT_EQ(first[0].rfind("manual|enabled|1|100|", 0), 0u) << first[0];
    EXPECT_EQ(first[1], "uex|gated|0|60|[\"commodity\",\"item\",\"ship\",\"vehicle\",\"location\",\"terminal\",\"shop\"]");
    EXPECT_EQ(first[2].rfind("scwiki|disabled|0|50|", 0), 0u) << first[2];
    EXPECT_EQ(first[3].rfind("fleetyards|gated|0|40|", 0), 0u) << first[3];
    EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM cat_provider_capabilities"), std::vector<std::string>{"39"});
    p->terminate();
  }
  // providers_sql tells only whether enabled_at is set. A second start that wrote a new time would
  // still match first, so the value itself is kept for comparison.
  const auto seeded_at = sqlite_rows(db, "SELECT enabled_at FROM cat_providers WHERE id = 'manual'");
  auto again = start(data);
  ASSERT_TRUE(again->wait_for_output("listening on")) << again->err();
  EXPECT_EQ(sqlite_rows(db, providers_sql), first);
  EXPECT_EQ(sqlite_rows(db, "SELECT enabled_at FROM cat_providers WHERE id = 'manual'"), seeded_at);
  EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"6"});
  EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM cat_provider_capabilities"), std::vector<std::string>{"39"});
}

}  // namespace catalog_startup_test
