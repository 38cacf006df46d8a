// Succession plans over a real training.db.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace training;
using namespace training_test;

using TrainingSuccession = StoreFixture;

// All cases save into one store without an id, so each accepted case adds a new plan, and the
// count at the end also shows that the refused ones wrote nothing.
TEST_F(TrainingSuccession, RulesAndTheirMessages) {
  const char* kRole = "role is required (≤120 chars)";
  const char* kShared = "criteria too long or too many backups (≤10)";
  struct Case {
    const char* label;
    std::string role;
    std::string criteria;
    std::size_t backups;
    const char* message;  // empty: accepted
  };
  // Lengths count characters, not bytes: 120 of the two-byte letter take 240 bytes and still pass.
  // The role is measured before trimming, since 119 letters and two spaces make 121 and fail, but
  // a role of spaces alone is refused as empty. With several rules broken, the role's message
  // wins.
  const std::vector<Case> cases = {
      {"role of 120", repeat("r", 120), "", 0, ""},
      {"120 two-byte characters", repeat("ö", 120), "", 0, ""},
      {"role of 121", repeat("r", 121), "", 0, kRole},
      {"119 with a space on each side", " " + repeat("r", 119) + " ", "", 0, kRole},
      {"role of spaces", "   ", "", 0, kRole},
      {"empty role", "", "", 0, kRole},
      {"criteria of 4000 and 10 backups", "Lead", repeat("c", 4000), 10, ""},
      {"criteria of 4001", "Lead", repeat("c", 4001), 0, kShared},
      {"11 backups", "Lead", "", 11, kShared},
      {"the role message first", "", repeat("c", 4001), 11, kRole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SuccessionParams p;
    p.role = c.role;
    p.criteria = c.criteria;
    // The same id is repeated on purpose: eleven copies are refused, so the limit counts list
    // entries and not distinct accounts.
    p.backup_ids.assign(c.backups, "acc_b");
    auto set = set_succession_plan(*store, p, "acc_lead", kNow);
    if (*c.message == '\0')
      EXPECT_TRUE(set) << set.error().text();
    else
      EXPECT_EQ(set.error(), TrainingError::invalid(c.message));
  }
  // The three accepted cases are the two roles of 120 characters and the criteria of 4000 with 10
  // backups.
  EXPECT_EQ(value_of(list_succession_plans(*store)).size(), 3u);
}

TEST_F(TrainingSuccession, CreateUpdateListAndRemove) {
  SuccessionParams p;
  p.role = "  Wing lead \n";
  p.criteria = " Flies well ";
  // The list comes back as given: the second acc_b stays, and so does acc_p, although it is also
  // the primary.
  p.backup_ids = {"acc_b", "acc_a", "acc_b", "acc_p"};
  p.primary_id = "acc_p";
  // The call gets no operations snapshot to check against, so an unknown qualification id is
  // stored without complaint.
  p.qualification_ids = {"q_unknown"};
  const SuccessionPlan created = value_of(set_succession_plan(*store, p, "acc_lead", kNow));
  EXPECT_TRUE(created.id.starts_with("suc_"));
  EXPECT_EQ(created, (SuccessionPlan{created.id, "Wing lead", "acc_p", p.backup_ids, "Flies well", {"q_unknown"},
                                     "acc_lead", kNow, 1}));
  EXPECT_EQ(value_of(list_succession_plans(*store)), std::vector<SuccessionPlan>{created});

  // A set id turns the same call into an update. The other fields of p still hold the first
  // request, untrimmed texts included.
  p.id = created.id;
  p.primary_id.clear();
  const SuccessionPlan updated = value_of(set_succession_plan(*store, p, "acc_other", kLater));
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.revision, 2u);
  EXPECT_EQ(updated.updated_by, "acc_other");
  EXPECT_EQ(updated.primary_id, "");

  SuccessionParams second;
  second.role = "Alpha";
  const SuccessionPlan alpha = value_of(set_succession_plan(*store, second, "acc_lead", kNow));
  // Alpha was created second but is listed first, so the listing doesn't follow the order of
  // creation.
  EXPECT_EQ(value_of(list_succession_plans(*store)), (std::vector<SuccessionPlan>{alpha, updated}));

  // An id that isn't in the store is an error and never creates a plan under that id; the count
  // stays at 2.
  p.id = "suc_never";
  EXPECT_EQ(set_succession_plan(*store, p, "acc_lead", kNow).error(), TrainingError::not_found());
  EXPECT_EQ(value_of(list_succession_plans(*store)).size(), 2u);

  ASSERT_TRUE(remove_succession_plan(*store, alpha.id));
  EXPECT_EQ(remove_succession_plan(*store, alpha.id).error(), TrainingError::not_found());
  EXPECT_EQ(value_of(list_succession_plans(*store)), std::vector<SuccessionPlan>{updated});
}

TEST_F(TrainingSuccession, StoredListsReadLenientlyAndOneBrokenPlanBlocksOnlyItself) {
  SuccessionParams p;
  p.role = "Lead";
  p.backup_ids = {"acc_b"};
  const SuccessionPlan good = value_of(set_succession_plan(*store, p, "acc_lead", kNow));
  // The first list fails on its second element, and the whole list reads as empty instead of
  // keeping "a". The second fails on the text after the closing bracket. A negative revision reads
  // as 0.
  exec(path, "UPDATE trn_succession SET backups_json = '[\"a\", 1]', qualifications_json = '[] x', revision = -2");
  const auto read = value_of(list_succession_plans(*store));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].backup_ids.empty());
  EXPECT_TRUE(read[0].qualification_ids.empty());
  EXPECT_EQ(read[0].revision, 0u);

  // Text in place of the revision number is not read leniently: the row can't be read, and one
  // such row fails the whole listing.
  exec(path, "INSERT INTO trn_succession (id, role, updated_by, updated_at, revision) "
             "VALUES ('suc_broken', 'Broken', 'acc', 'now', 'many')");
  EXPECT_EQ(list_succession_plans(*store).error().kind, TrainingError::Kind::Storage);
  // An update reads its own row only.
  p.id = good.id;
  // The stored -2 reads as 0, and the update adds one to that, giving 1 and not -1.
  EXPECT_EQ(value_of(set_succession_plan(*store, p, "acc_lead", kLater)).revision, 1u);
  p.id = "suc_broken";
  EXPECT_EQ(set_succession_plan(*store, p, "acc_lead", kLater).error().kind, TrainingError::Kind::Storage);
  // Removal works on a row that can't be read, and that brings the listing back.
  ASSERT_TRUE(remove_succession_plan(*store, "suc_broken"));
  EXPECT_EQ(value_of(list_succession_plans(*store)).size(), 1u);
}

}  // namespace
