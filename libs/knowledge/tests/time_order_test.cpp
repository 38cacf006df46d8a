// The document list, newest change first: the same documents in the same
// order as the plain time_key order it replaced (texts that are no time
// last), read without sorting, also on a file whose documents were written
// before the index.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "support/sort_probe.hpp"

namespace {

using namespace knowledge_test;

// Times one second apart only in the fraction's digits, in other offsets,
// repeated (ties go by id) and texts that are no time; ids out of time order.
constexpr std::pair<const char*, const char*> kDocs[] = {
    {"doc_k", "2026-03-01T10:00:05Z"},      {"doc_c", "2026-03-01T10:00:05.1Z"},
    {"doc_m", "2026-03-01T10:00:05.12Z"},   {"doc_a", "2026-03-01T12:00:05+02:00"},
    {"doc_q", "not a time"},                {"doc_e", "2026-03-01T10:00:05.05Z"},
    {"doc_b", ""},                          {"doc_p", "2026-03-01T09:30:05.1-00:30"},
    {"doc_d", "2026-03-01T10:00:04.9999999Z"}, {"doc_j", "2026-03-01T10:00:05Z"},
    {"doc_h", "2026-03-01T10:00:05.100Z"},  {"doc_f", "garbage"},
};

void seed(const std::filesystem::path& path) {
  auto db = support::open_db(path);
  for (auto [id, at] : kDocs) {
    auto st = db.prepare(
        "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at) "
        "VALUES (?1, ?1, 'guide', 'published', 'acc_author', ?2, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(std::string(id), std::string(at)));
    ASSERT_TRUE(st->run());
  }
}

struct KnowledgeTimeOrder : support::Probed, StoreFixture {};

TEST_F(KnowledgeTimeOrder, TheListComesAsThePlainTimeKeyOrderGaveIt) {
  seed(path);
  probe.clear();
  auto listed = store->list_docs(kMember, kNow);
  ASSERT_TRUE(listed);
  EXPECT_EQ(probe.sorts_of("revision FROM kb_docs ORDER BY"), 0);
  std::vector<std::string> ids;
  for (const auto& d : listed->docs) ids.push_back(d.id);
  EXPECT_EQ(ids, support::column(path, "SELECT id FROM kb_docs ORDER BY time_key(updated_at) DESC, id"));
  EXPECT_EQ(ids.size(), std::size(kDocs));
}

TEST(KnowledgeTimeOrderMigration, DocumentsWrittenBeforeTheIndexAreInIt) {
  support::TempDir dir{"qv-knowledge"};
  const auto path = dir / "knowledge.db";
  ASSERT_TRUE(migrate::run(path, knowledge::migrations().first(1)));
  seed(path);
  auto db = support::open_db(path);
  ASSERT_TRUE(migrate::catch_up(path, db, knowledge::migrations()));
  EXPECT_EQ(support::column(path, "SELECT COUNT(*) FROM kb_docs INDEXED BY kb_docs_updated"),
            std::vector<std::string>{std::to_string(std::size(kDocs))});
  EXPECT_EQ(support::column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
