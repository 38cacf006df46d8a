// The requirements of an operation and of a qualification by instant: the
// same rows in the same order as the plain time_key order they replaced,
// neither read sorting nor scanning the table (also on a file whose rows were
// written before the indexes).

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "support/sort_probe.hpp"

namespace {

using namespace preflight;
using namespace preflight_test;

// Times one second apart only in the fraction's digits, in other offsets,
// repeated (ties go by id) and texts that are no time; ids out of time order.
constexpr std::pair<const char*, const char*> kRows[] = {
    {"req_k", "2026-03-01T10:00:05Z"},      {"req_c", "2026-03-01T10:00:05.1Z"},
    {"req_m", "2026-03-01T10:00:05.12Z"},   {"req_a", "2026-03-01T12:00:05+02:00"},
    {"req_q", "not a time"},                {"req_e", "2026-03-01T10:00:05.05Z"},
    {"req_b", ""},                          {"req_p", "2026-03-01T09:30:05.1-00:30"},
    {"req_d", "2026-03-01T10:00:04.9999999Z"}, {"req_j", "2026-03-01T10:00:05Z"},
    {"req_h", "2026-03-01T10:00:05.100Z"},  {"req_f", "garbage"},
};

// Inserts each row of kRows twice, once per operation, so one list serves both the operation and
// the qualification reads. The function must stay void because ASSERT_TRUE returns from it on
// failure; that ends the seeding but not the calling test.
void seed(const std::filesystem::path& path) {
  auto db = open_db(path);
  int n = 0;
  for (auto [id, at] : kRows)
    for (const char* op : {"op_1", "op_2"}) {
      auto st = db.prepare(
          "INSERT INTO pfl_requirements (id, operation_id, unit_id, scope, station, qualification_id, min_count, "
          "created_by, created_at, updated_at, revision) "
          "VALUES (?1 || ?2, ?2, '', 'member', '', ?3, 1, 'acc', ?4, ?4, 1)");
      ASSERT_TRUE(st) << st.error().message;
      // The counter runs across both operations, and multiples of 3 go to q2: inserts 0, 3, ... 21
      // give q2 8 rows and leave q1 16, each mixing rows of both operations. The id is the row's
      // id plus the operation, such as "req_kop_1", which keeps the two copies apart.
      ASSERT_TRUE(st->bind_all(std::string(id), std::string(op), std::string(n++ % 3 ? "q1" : "q2"), std::string(at)));
      ASSERT_TRUE(st->run());
    }
}

std::vector<std::string> ids_of(const std::vector<PreflightRequirement>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// Computes the expected order straight from the table with an explicit ORDER BY, without going
// through the store. The column name is joined into the SQL because a parameter can only stand for
// a value.
std::vector<std::string> before(const std::filesystem::path& path, const char* column_name, const char* value) {
  auto db = open_db(path);
  auto st = db.prepare(std::string("SELECT id FROM pfl_requirements WHERE ") + column_name +
                       " = ?1 ORDER BY time_key(created_at), id");
  EXPECT_TRUE(st->bind_all(std::string(value)));
  std::vector<std::string> out;
  while (*st->step() == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// Bases are built in the order listed, so the Probed part exists before StoreFixture and is
// destroyed after it.
struct PreflightTimeOrder : support::Probed, StoreFixture {};

TEST_F(PreflightTimeOrder, RequirementsComeAsThePlainTimeKeyOrderGaveThem) {
  seed(path);
  for (const char* op : {"op_1", "op_2", "op_none"})
    EXPECT_EQ(ids_of(store->list_requirements(op).value()), before(path, "operation_id", op)) << op;
  for (const char* q : {"q1", "q2", "q_none"})
    EXPECT_EQ(ids_of(store->requirements_for_qualification(q).value()), before(path, "qualification_id", q)) << q;
  // An empty table would make every comparison above pass as empty against empty; this proves that
  // op_1 really holds all 12 rows.
  EXPECT_EQ(before(path, "operation_id", "op_1").size(), std::size(kRows));
}

TEST_F(PreflightTimeOrder, NeitherReadSortsNorScansTheTable) {
  seed(path);
  // Drops what was recorded during setup and seeding, so the counts below cover just the two reads
  // that follow.
  probe.clear();
  // The reads are asserted first, since a read that failed would prove nothing with a count of
  // zero.
  ASSERT_TRUE(store->list_requirements("op_1"));
  ASSERT_TRUE(store->requirements_for_qualification("q1"));
  EXPECT_EQ(probe.sorts_of("FROM pfl_requirements WHERE operation_id"), 0);
  EXPECT_EQ(probe.sorts_of("FROM pfl_requirements WHERE qualification_id"), 0);
  EXPECT_EQ(probe.scans_of("FROM pfl_requirements WHERE operation_id"), 0);
  EXPECT_EQ(probe.scans_of("FROM pfl_requirements WHERE qualification_id"), 0);
}

// Compares the combined read with the single lists joined together, including no operations at all
// and one that has no rows.
TEST_F(PreflightTimeOrder, TheRequirementsOfSeveralOperationsAreTheirListsReadInOne) {
  seed(path);
  const std::vector<std::vector<std::string>> cases = {{}, {"op_1"}, {"op_2", "op_1"}, {"op_none", "op_2"}};
  for (const auto& ops : cases) {
    SCOPED_TRACE(ops.size());
    std::vector<std::string> want;
    for (const auto& op : ops)
      for (const auto& id : ids_of(store->list_requirements(op).value())) want.push_back(id);
    // The expected ids came from list_requirements on the same store, so the probe is cleared
    // again before the combined read.
    probe.clear();
    auto got = ids_of(store->requirements_of_operations(ops).value());
    // Both sides are sorted because order across operations is not compared here; a missing or
    // doubled id still shows up.
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want);
    if (!ops.empty()) EXPECT_EQ(probe.scans_of("FROM pfl_requirements WHERE operation_id IN"), 0);
  }
}

TEST(PreflightTimeOrderMigration, RowsWrittenBeforeTheIndexesAreInThem) {
  support::TempDir dir{"qv-preflight"};
  const auto path = dir / "preflight.db";
  // Applies just the first migration, so the seeded rows are in the table before catch_up brings
  // in the rest of the list.
  ASSERT_TRUE(migrate::run(path, migrations().first(1)));
  seed(path);
  auto db = open_db(path);
  ASSERT_TRUE(migrate::catch_up(path, db, migrations()));
  const std::string rows = std::to_string(std::size(kRows) * 2);
  // INDEXED BY makes SQLite fail the statement when it can't use the named index, so a count of 24
  // (12 rows for two operations) shows that the index exists and holds the older rows.
  for (const char* index : {"pfl_requirements_op_created", "pfl_requirements_qualification_created"})
    EXPECT_EQ(column(path, std::string("SELECT COUNT(*) FROM pfl_requirements INDEXED BY ") + index),
              std::vector<std::string>{rows});
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
