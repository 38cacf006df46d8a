// The rows of onboarding.db: empty records before the first write, every
// column replaced by a write, lenient reads of the stored JSON texts, marks
// written with ascending keys, and the checklist item rule.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "onboarding/checklist.hpp"
#include "onboarding/store.hpp"

namespace {

using namespace onboarding;
using namespace onboarding_test;

using OnboardingStoreRows = StoreFixture;

TEST_F(OnboardingStoreRows, AFreshFileReadsEmptyRecordsAndHoldsOnlyItsTables) {
  // A missing row and a default record are the same to a reader, so callers need no special case
  // before the first write.
  EXPECT_EQ(org(), OrgRecord{});
  EXPECT_EQ(member("acc_1"), MemberRecord{});
  const auto tables =
      column(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'onb_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"onb_member", "onb_org"}));
  // Opening again migrates nothing twice.
  auto again = OnboardingStore::open(path);
  // The first store is still open at this point, so this also covers two stores on one file.
  ASSERT_TRUE(again);
  EXPECT_EQ(org(), OrgRecord{});
}

TEST_F(OnboardingStoreRows, AWriteReplacesEveryColumnOfTheOneOrganisationRow) {
  auto db = connect(*store).value();
  const AppliedArchetype applied{"fleet", {"q1", "q2"}, "op_1", {"u1"}, {"t1"}, kNow, "acc_1"};
  Marks marks{{"identity", Mark{"skipped", kNow, "acc_1", "later"}}};
  // `save_org` stores the revision it is given; raising it is up to the caller, which is why the
  // numbers 1, 2 and 3 are passed by hand.
  ASSERT_TRUE(save_org(db, "fleet", marks, applied, kNow, 1));
  // Passes an empty value for every part that the first write filled, so anything left over from
  // it would show in the record read back.
  ASSERT_TRUE(save_org(db, "", {}, std::nullopt, kLater, 2));
  EXPECT_EQ(column(path, "SELECT id FROM onb_org"), std::vector<std::string>{"org"});
  EXPECT_EQ(org(), (OrgRecord{"", {}, std::nullopt, kLater, 2}));
  // No application is stored as an empty text and no marks as `{}`. In SQL, joining with a NULL
  // gives NULL, so the result also shows that neither column is NULL.
  EXPECT_EQ(column(path, "SELECT applied_json || '|' || steps_json FROM onb_org"), std::vector<std::string>{"|{}"});

  ASSERT_TRUE(save_org(db, "fleet", marks, applied, kNow, 3));
  EXPECT_EQ(org(), (OrgRecord{"fleet", marks, applied, kNow, 3}));
}

TEST_F(OnboardingStoreRows, MarksAreWrittenWithAscendingKeysInDeclaredOrder) {
  Marks marks;
  // Inserted in an order that differs from the expected one. "Zeta" comes out first because
  // upper-case letters sort before lower-case ones when bytes are compared.
  marks["rehearsal"] = Mark{"done", kLater, "acc_2", ""};
  marks["branding"] = Mark{"skipped", kNow, "acc_1", "a \"quoted\" note"};
  marks["Zeta"] = Mark{"pending", kNow, "acc_1", ""};
  auto db = connect(*store).value();
  ASSERT_TRUE(save_org(db, "", marks, std::nullopt, kNow, 1));
  // Compares the stored text itself: reading it back into marks would hide the order of keys and
  // fields and the escaping of the quotes.
  EXPECT_EQ(column(path, "SELECT steps_json FROM onb_org"),
            std::vector<std::string>{
                R"({"Zeta":{"status":"pending","at":"2026-03-01T10:00:00Z","by":"acc_1","note":""},)"
                R"("branding":{"status":"skipped","at":"2026-03-01T10:00:00Z","by":"acc_1","note":"a \"quoted\" note"},)"
                R"("rehearsal":{"status":"done","at":"2026-03-01T11:30:00Z","by":"acc_2","note":""}})"});
  // Marks under ids no checklist knows are kept as they are.
  EXPECT_EQ(org().marks, marks);
}

TEST_F(OnboardingStoreRows, StoredTextsThatDoNotReadGiveNoMarksAndNoApplicationWithoutFailing) {
  const Marks one{{"identity", Mark{"done", kNow, "acc_1", ""}}};
  const AppliedArchetype applied{"blank", {}, "op_1", {"u1"}, {"t1"}, kNow, "acc_1"};
  struct Row {
    const char* steps_json;
    const char* applied_json;
    // Signed, unlike `read_revision`, so that a row can store -5 and expect it to read as 0.
    std::int64_t revision;
    Marks marks;
    std::optional<AppliedArchetype> applied;
    std::uint64_t read_revision;
  };
  // Kept in a named string because a row holds just a pointer into it, which must stay valid until
  // the loop ends. The unknown key "extra" must not stop the application from being read.
  const std::string applied_text =
      R"({"archetype":"blank","qualificationIds":[],"operationId":"op_1","unitIds":["u1"],"templateIds":["t1"],)"
      R"("appliedAt":"2026-03-01T10:00:00Z","appliedBy":"acc_1","extra":1})";
  // The two texts are judged separately: the row with "[" still gives its mark, and the row with a
  // number as status still gives its application. A missing "note" reads as empty, whereas a
  // missing "at" costs the mark.
  const Row rows[] = {
      {"not json", "", 4, {}, std::nullopt, 4},
      {R"({"identity":{"status":"done","by":"acc_1"}})", "", 1, {}, std::nullopt, 1},  // no "at"
      {R"({"identity":{"status":"done","at":"2026-03-01T10:00:00Z","by":"acc_1"}})", "{}", 1, one, std::nullopt, 1},
      {R"({"identity":{"status":"done","at":"2026-03-01T10:00:00Z","by":"acc_1","x":[1]}})", "[", -5, one,
       std::nullopt, 0},
      {R"({"identity":{"status":5,"at":"2026-03-01T10:00:00Z","by":"acc_1"}})", applied_text.c_str(), 0, {}, applied,
       0},
      {R"({"identity":["done","2026-03-01T10:00:00Z","acc_1"]})", "", 2, {}, std::nullopt, 2},
      {R"([])", R"({"archetype":"blank"})", 2, {}, std::nullopt, 2},
  };
  for (const Row& row : rows) {
    auto db = connect(*store).value();
    // Written with plain SQL because `save_org` takes typed records and could not store broken
    // texts. REPLACE lets each case overwrite the row of the one before.
    auto st = sql::bound_statement(db,
                                   "INSERT OR REPLACE INTO onb_org (id, archetype, steps_json, applied_json, "
                                   "updated_at, revision) VALUES ('org', 'x', ?1, ?2, ?3, ?4)",
                                   {std::string(row.steps_json), std::string(row.applied_json), std::string(kNow),
                                    row.revision});
    ASSERT_TRUE(st && st->run());
    const OrgRecord read = org();
    EXPECT_EQ(read.marks, row.marks) << row.steps_json;
    EXPECT_EQ(read.applied, row.applied) << row.applied_json;
    EXPECT_EQ(read.revision, row.read_revision) << row.revision;
    // The other columns are still read when a JSON text beside them is unreadable.
    EXPECT_EQ(read.archetype, "x");
  }
}

TEST_F(OnboardingStoreRows, AColumnOfAnotherTypeIsAStorageFailure) {
  // SQLite keeps a text that is no number as text even in an integer column, so the row goes in
  // and the mismatch appears on reading. Unlike a negative revision, it is reported and not read
  // as 0.
  exec(path, "INSERT INTO onb_org (id, archetype, revision) VALUES ('org', 'x', 'many')");
  auto db = connect(*store).value();
  const auto read = load_org(db);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, operations::OpsError::Kind::Storage);
}

TEST_F(OnboardingStoreRows, MemberRowsAreKeptPerAccount) {
  auto db = connect(*store).value();
  const Marks marks{{"media", Mark{"done", kNow, "acc_1", "n"}}};
  ASSERT_TRUE(save_member(db, "acc_1", marks, kNow, 1));
  EXPECT_EQ(member("acc_1"), (MemberRecord{marks, kNow, 1}));
  EXPECT_EQ(member("acc_2"), MemberRecord{});
  // Cuts the JSON off after its first key and makes the revision negative. The marks and the
  // revision fall back to empty and 0, while the stored time survives.
  exec(path, "UPDATE onb_member SET steps_json = '{\"media\":', revision = -1");
  EXPECT_EQ(member("acc_1"), (MemberRecord{{}, kNow, 0}));
}

TEST(OnboardingChecklistItems, EachStepIsDerivedThenMarkedThenPending) {
  // Made-up ids show that `build_checklist` works from the list it is given and knows no step by
  // name.
  const std::string_view steps[] = {"a", "b", "c", "d", "e"};
  const Marks marks{{"a", Mark{"skipped", kNow, "acc_1", "not yet"}},
                    {"b", Mark{"pending", kLater, "acc_2", ""}},
                    {"d", Mark{"done", kNow, "acc_3", "by hand"}},
                    {"unknown", Mark{"done", kNow, "acc_3", ""}}};
  // The transparent comparison `std::less<>` allows a lookup by `string_view` without building a
  // string first.
  const std::map<std::string, bool, std::less<>> derived{{"a", true}, {"b", false}, {"c", true}};
  const auto items = build_checklist(steps, marks, derived);
  // Five steps give five items: the mark under "unknown" adds none, because the items follow the
  // list of steps and not the marks.
  const std::vector<ChecklistItem> expected{
      // A derived step stays derived over a "skipped" mark and still shows it.
      {"a", "done", "derived", kNow, "acc_1", "not yet"},
      // A false flag is as good as none.
      {"b", "pending", "manual", kLater, "acc_2", ""},
      {"c", "done", "derived", "", "", ""},
      {"d", "done", "manual", kNow, "acc_3", "by hand"},
      {"e", "pending", "none", "", "", ""},
  };
  EXPECT_EQ(items, expected);
}

}  // namespace
