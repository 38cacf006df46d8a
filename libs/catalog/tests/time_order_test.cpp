// The newest-first pages of raw provider records and of conflicts: the same
// rows in the same order as the single filtered statement they replaced, for
// every filter, each walking an index of its order (also one made over rows
// written before it).

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/store.hpp"
#include "common/sqlite.hpp"
#include "../src/internal.hpp"
#include "helpers.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sql = common::sqlite;
using catalog_test::column;

// Times one second apart only in the fraction's digits, in other offsets,
// repeated, and texts that are no time.
constexpr const char* kTimes[] = {
    "2026-01-01T00:00:05Z",      "2026-01-01T00:00:05.1Z",        "2026-01-01T00:00:05.12Z",
    "2026-01-01T02:00:05+02:00", "2026-01-01T00:00:05.05Z",       "",
    "not a time",                "2025-12-31T23:30:05.1-00:30",   "2026-01-01T00:00:04.9999999Z",
    "2026-01-01T00:00:05Z",      "2026-01-01T00:00:05.100Z",      "2026-01-01T01:00:05.12+01:00",
};

// Rows spread over two providers, two kinds (records) and two patches, two
// states (conflicts).
void seed(const std::filesystem::path& path) {
  // The 12 times are each written four times, giving 48 records, 48 entities and 48 conflicts.
  // Equal times are therefore common, and the order among them rests on the later sort keys.
  auto db = sql::Connection::open(path).value();
  ASSERT_TRUE(db.exec("BEGIN"));
  int n = 0;
  for (const char* at : kTimes)
    for (int copy = 0; copy < 4; ++copy, ++n) {
      const std::string i = std::to_string(n);
      auto rec = db.prepare(
          "INSERT INTO cat_provider_records (id, provider_id, kind, external_id, patch, hash, payload, observed_at, "
          "bytes) VALUES (?1, ?2, ?3, ?1, '4.0', ?1, '{}', ?4, 2)");
      ASSERT_TRUE(rec);
      // The prefix "b" on every third row keeps the id order apart from the insertion order, so a
      // tie settled by insertion would show. Copies 0 to 3 give scwiki/commodity, uex/commodity,
      // scwiki/item and uex/item, so each pair occurs at every time.
      ASSERT_TRUE(rec->bind_all("rec_" + std::string(n % 3 == 0 ? "b" : "a") + i, copy % 2 ? "uex" : "scwiki",
                                copy / 2 ? "item" : "commodity", at));
      ASSERT_TRUE(rec->run());
      // The conflict statement below joins cat_entities, so a conflict without its entity would
      // drop out of the expected rows.
      auto ent = db.prepare(
          "INSERT INTO cat_entities (id, kind, name, created_at, updated_at) VALUES (?1, 'item', ?1, ?2, ?2)");
      ASSERT_TRUE(ent);
      ASSERT_TRUE(ent->bind_all("ent_" + i, at));
      ASSERT_TRUE(ent->run());
      auto con = db.prepare(
          "INSERT INTO cat_conflicts (id, entity_id, patch, field, values_json, state, created_at) "
          "VALUES (?1, ?2, ?3, 'price', '[]', ?4, ?5)");
      ASSERT_TRUE(con);
      // Copies 0 to 3 give 4.1/dismissed, 4.0/dismissed, 4.1/open and 4.0/open. One filter
      // therefore matches 24 rows, and patch and state together match 12.
      ASSERT_TRUE(con->bind_all("con_" + std::string(n % 3 == 0 ? "b" : "a") + i, "ent_" + i,
                                copy % 2 ? "4.0" : "4.1", copy / 2 ? "open" : "dismissed", at));
      ASSERT_TRUE(con->run());
    }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// Column 0 of every row of a statement with bound values.
template <class... A>
std::vector<std::string> bound_column(const std::filesystem::path& path, const std::string& text, const A&... args) {
  auto db = sql::Connection::open(path).value();
  auto st = db.prepare(text);
  // A failure comes back as a one-element list with its text, so the comparison in the caller
  // fails and shows the reason.
  if (!st) return {"prepare failed: " + st.error().message};
  if (!st->bind_all(args...)) return {"bind failed"};
  std::vector<std::string> out;
  while (*st->step() == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// The single statements of before, filters as bound parameters.
std::vector<std::string> records_before(const std::filesystem::path& path, const std::string& provider,
                                        const std::string& kind, int limit) {
  // An empty filter value switches its condition off. Rows whose time_key is NULL get the lowest
  // 64-bit integer and sort last. It is written as a subtraction because SQLite would read
  // 9223372036854775808 as a floating-point number.
  return bound_column(path,
                      "SELECT id FROM cat_provider_records WHERE (?1 = '' OR provider_id = ?1) AND (?2 = '' OR "
                      "kind = ?2) ORDER BY COALESCE(time_key(observed_at), -9223372036854775807-1) DESC, "
                      "observed_at DESC, id DESC LIMIT ?3",
                      provider, kind, limit);
}

std::vector<std::string> conflicts_before(const std::filesystem::path& path, const std::string& patch,
                                          const std::string& state, int limit) {
  // No COALESCE is needed here, since SQLite puts NULL last in a descending order. Ties end on id
  // ascending, whereas records use id descending; the two must not be unified.
  return bound_column(path,
                      "SELECT c.id FROM cat_conflicts c JOIN cat_entities e ON e.id = c.entity_id WHERE (?1 = '' OR "
                      "c.patch = ?1) AND (?2 = '' OR c.state = ?2) ORDER BY time_key(c.created_at) DESC, "
                      "c.created_at DESC, c.id LIMIT ?3",
                      patch, state, limit);
}

std::string plan_of(const std::filesystem::path& path, const std::string& query) {
  auto db = sql::Connection::open(path).value();
  // The statement is prepared with its parameters unbound, which is enough for a plan. Column 3 of
  // the plan rows holds the readable detail, and the line break added to it marks where an index
  // name ends.
  auto st = db.prepare("EXPLAIN QUERY PLAN " + query);
  if (!st) return "prepare failed: " + st.error().message;
  std::string plan;
  while (*st->step() == sql::Step::row) plan += st->column_text(3) + "\n";
  return plan;
}

// An empty text means no filter on that field.
struct Filter {
  const char* first;   // provider / patch
  const char* second;  // kind / state
};
constexpr Filter kRecordFilters[] = {{"", ""}, {"uex", ""}, {"", "item"}, {"scwiki", "commodity"}, {"none", ""}};
constexpr Filter kConflictFilters[] = {{"", ""}, {"4.0", ""}, {"", "open"}, {"4.1", "dismissed"}, {"", "none"}};
// 1000 exceeds the 48 rows and returns all matches. 17 cuts the lists of 48 and 24 rows but not
// one of 12, and the small limits can cut through rows of equal time.
constexpr int kLimits[] = {1, 5, 17, 1000};

class CatalogTimeOrder : public ::testing::Test, public catalog_test::CatalogFixture {};

TEST_F(CatalogTimeOrder, PagesComeAsTheSingleFilteredStatementGaveThem) {
  seed(db_path());
  for (const Filter& f : kRecordFilters)
    for (int limit : kLimits) {
      SCOPED_TRACE(std::string("records ") + f.first + "/" + f.second + " " + std::to_string(limit));
      auto page = store().list_provider_records(f.first, f.second, limit);
      ASSERT_TRUE(page);
      std::vector<std::string> ids;
      for (const auto& r : *page) ids.push_back(r.id);
      EXPECT_EQ(ids, records_before(db_path(), f.first, f.second, limit));
    }
  for (const Filter& f : kConflictFilters)
    for (int limit : kLimits) {
      SCOPED_TRACE(std::string("conflicts ") + f.first + "/" + f.second + " " + std::to_string(limit));
      auto page = store().list_conflicts(f.first, f.second, static_cast<std::uint64_t>(limit));
      ASSERT_TRUE(page);
      std::vector<std::string> ids;
      for (const auto& c : *page) ids.push_back(c.id);
      EXPECT_EQ(ids, conflicts_before(db_path(), f.first, f.second, limit));
    }
}

TEST_F(CatalogTimeOrder, EveryPageWalksAnIndexOfItsOrder) {
  using catalog::detail::conflicts_page_sql;
  using catalog::detail::provider_records_page_sql;
  // The two flags say which filters are set. A filter on kind alone has no index of its own: it
  // walks the general time index and tests the rows on the way. Conflicts filtered by state alone
  // do have one.
  const std::pair<std::string, const char*> cases[] = {
      {provider_records_page_sql(false, false), "cat_provider_records_observed"},
      {provider_records_page_sql(true, false), "cat_provider_records_provider_observed"},
      {provider_records_page_sql(true, true), "cat_provider_records_kind_observed"},
      {provider_records_page_sql(false, true), "cat_provider_records_observed"},
      {conflicts_page_sql(false, false), "cat_conflicts_created"},
      {conflicts_page_sql(true, false), "cat_conflicts_patch_created"},
      {conflicts_page_sql(false, true), "cat_conflicts_state_created"},
      {conflicts_page_sql(true, true), "cat_conflicts_patch_state_created"},
  };
  for (const auto& [query, index] : cases) {
    const std::string found = plan_of(db_path(), query);
    const std::string used = std::string("USING INDEX ") + index;
    // The name must be followed by a line break, as in a full walk, or by " (", as in a search
    // with a condition, so a longer index name with the same beginning does not pass.
    EXPECT_TRUE(found.find(used + "\n") != std::string::npos || found.find(used + " (") != std::string::npos)
        << query << "\n" << found;
    // SQLite reports a temporary B-tree when it has to sort. Its absence means the rows already
    // come in order from the index, so a page can stop at its limit.
    EXPECT_EQ(found.find("TEMP B-TREE"), std::string::npos) << query << "\n" << found;
  }
}

TEST(CatalogTimeOrderMigration, RecordsAndConflictsWrittenBeforeTheIndexesAreInThem) {
  support::TempDir dir{"qv-catalog"};
  const auto path = dir / "catalog.db";
  // Four migrations leave the file just short of the two that add the time indexes, so the rows
  // are in place before those indexes exist.
  ASSERT_TRUE(migrate::run(path, catalog::migrations().first(4)));
  seed(path);
  auto db = sql::Connection::open(path).value();
  ASSERT_TRUE(migrate::catch_up(path, db, catalog::migrations()));
  // 12 times with four copies each make 48 rows, the number every index must hold.
  const std::string rows = std::to_string(std::size(kTimes) * 4);
  // INDEXED BY makes the statement fail if the named index cannot be used, so the count cannot
  // quietly come from the table or another index.
  for (const char* index : {"cat_provider_records_observed", "cat_provider_records_provider_observed",
                            "cat_provider_records_kind_observed"})
    EXPECT_EQ(column(path, std::string("SELECT COUNT(*) FROM cat_provider_records INDEXED BY ") + index),
              std::vector<std::string>{rows})
        << index;
  for (const char* index : {"cat_conflicts_created", "cat_conflicts_patch_created", "cat_conflicts_state_created",
                            "cat_conflicts_patch_state_created"})
    EXPECT_EQ(column(path, std::string("SELECT COUNT(*) FROM cat_conflicts INDEXED BY ") + index),
              std::vector<std::string>{rows})
        << index;
  // The check also compares the tables with their indexes, which goes further than equal counts.
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
