// The revisions' reply text, written as the rows are read, is byte for byte
// the text of the revision list's value: times with and without fraction
// digits, in other offsets and texts that are no time, strings that need
// escapes; and it is refused where the list is.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/awkward_rows.hpp"
#include "wire/entry.hpp"

namespace {

using namespace knowledge_test;

using support::kAwkwardTexts;
using support::kAwkwardTimes;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

using KnowledgeRevisionsText = StoreFixture;

TEST_F(KnowledgeRevisionsText, IsTheTextOfTheRevisionListsValue) {
  const KnowledgeDoc doc = doc_in("published");
  const KnowledgeDoc other = doc_in("published", input("Other"));
  {
    auto db = open_db(path);
    // Revisions after the document's own, out of their order on disk, and
    // one of another document between them.
    for (std::size_t i = std::size(kAwkwardTimes); i-- > 0;) {
      const std::string t = kAwkwardTexts[i % std::size(kAwkwardTexts)];
      for (const std::string& id : {doc.id, other.id}) {
        auto st = db.prepare(
            "INSERT INTO kb_revisions (doc_id, revision, at, by, status, title, summary, body) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(id, static_cast<std::int64_t>(10 + i), std::string(kAwkwardTimes[i]), "acc_" + t,
                                 i % 2 ? "published" : "draft", t, t + t, std::string(i * 300, 'x') + t));
        ASSERT_TRUE(st->run());
      }
    }
  }
  for (const auto& viewer : {kAuthor, kLeader, kMember}) {
    SCOPED_TRACE(viewer.account_id);
    auto value = store->list_revisions(doc.id, viewer);
    auto text = store->revisions_text(doc.id, viewer);
    ASSERT_TRUE(value && text);
    EXPECT_EQ(value->size(), std::size(kAwkwardTimes) + 2);
    EXPECT_EQ(text_of(*text), wire::to_text(wire::reply_with(*value)));
  }
}

TEST_F(KnowledgeRevisionsText, IsRefusedWhereTheListIs) {
  KnowledgeDocInput secret = input("Secret");
  secret.visibility = "leaders";
  const KnowledgeDoc hidden = doc_in("published", secret);
  for (const char* id : {hidden.id.c_str(), "kb_missing"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome(store->revisions_text(id, kMember)), outcome(store->list_revisions(id, kMember)));
    EXPECT_EQ(outcome(store->revisions_text(id, kMember)), "not found");
  }
}

}  // namespace
