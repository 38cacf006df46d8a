// The qualification readiness matrix.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "training/matrix.hpp"

namespace {

using namespace training;
using namespace training_test;

// In 10 days (expiring), in 30 days exactly (expiring), in 31 days (valid).
constexpr const char* kIn10 = "2026-03-11T10:00:00Z";
// March has 31 days, so this is exactly 30 days after kNow and the last instant that still counts
// as expiring.
constexpr const char* kIn30 = "2026-03-31T10:00:00Z";
constexpr const char* kIn31 = "2026-04-01T10:00:00Z";

struct TrainingMatrixTest : ::testing::Test {
  operations::OpsSnapshot snapshot = [] {
    operations::OpsSnapshot s;
    // In the store's order (category, then name), with byte-order surprises.
    s.qualifications = {qualification("q_gun", "Gunnery", "Combat"), qualification("q_med", "Medic", "Support"),
                        qualification("q_eva", "EVA", "support"),    qualification("q_dup2", "Same", "Combat"),
                        qualification("q_dup1", "Same", "Combat"),  qualification("q_nav", "Navigation", "")};
    // acc_a's q_med and acc_c's q_eva expire at kNow itself, which already counts as expired.
    s.member_qualifications = {
        grant("acc_a", "q_gun"),        grant("acc_a", "q_med", kNow),  grant("acc_b", "q_gun", kIn10),
        grant("acc_b", "q_med", kIn30), grant("acc_c", "q_eva", kNow), grant("acc_c", "q_gun", kIn31),
        grant("acc_x", "q_nav"),  // disabled or gone: not a member
    };
    return s;
  }();
  // The member list decides who counts: acc_x holds a grant in the snapshot but is left out here.
  std::vector<std::string> members{"acc_a", "acc_b", "acc_c"};
  // These numbers come back as required_by_operations. q_dup2 and q_dup1 are left out, so they are
  // no gaps although nobody holds them.
  RequirementCounts counts{{"q_gun", 2}, {"q_eva", 1}, {"q_nav", 3}, {"q_med", 1}, {"q_unknown", 4}};
};

std::vector<std::string> row_ids(const TrainingMatrix& m) {
  std::vector<std::string> out;
  for (const auto& r : m.rows) out.push_back(r.qualification_id);
  return out;
}

// The reference points into m, so the matrix must outlive it; pass a named matrix, not a
// temporary. A missing row throws and fails the test.
const MatrixRow& row(const TrainingMatrix& m, std::string_view id) {
  for (const auto& r : m.rows)
    if (r.qualification_id == id) return r;
  throw std::runtime_error("no row");
}

TEST_F(TrainingMatrixTest, CountsStatesGapsAndTheOrderOfRows) {
  const TrainingMatrix m = build_training_matrix(snapshot, members, counts, "acc_a", true, kNow);
  // Byte order: "" < "Combat" < "Support" < "support"; equal keys keep the snapshot's order.
  EXPECT_EQ(row_ids(m), (std::vector<std::string>{"q_nav", "q_gun", "q_dup2", "q_dup1", "q_med", "q_eva"}));
  const MatrixRow& gun = row(m, "q_gun");
  EXPECT_EQ(gun.name, "Gunnery");
  EXPECT_EQ(gun.category, "Combat");
  // acc_a has no expiry and acc_c has 31 days left, giving 2 valid; acc_b with 10 days left is the
  // 1 expiring.
  EXPECT_EQ((std::vector<std::uint64_t>{gun.valid, gun.expiring, gun.expired, gun.required_by_operations}),
            (std::vector<std::uint64_t>{2, 1, 0, 2}));
  // Cells carry the expiry text as granted, empty for a grant without one.
  EXPECT_EQ(gun.cells, (std::vector<MatrixCell>{{"acc_a", "q_gun", "valid", ""},
                                                {"acc_b", "q_gun", "expiring", kIn10},
                                                {"acc_c", "q_gun", "valid", kIn31}}));
  const MatrixRow& med = row(m, "q_med");
  // acc_b, exactly 30 days out, is the expiring one and acc_a the expired one. That single
  // expiring holder keeps q_med, required once, out of the gaps.
  EXPECT_EQ((std::vector<std::uint64_t>{med.valid, med.expiring, med.expired}), (std::vector<std::uint64_t>{0, 1, 1}));
  // Required and held only expired (q_eva) or by nobody who counts (q_nav): gaps,
  // in the snapshot's order; expiring is no gap; an unknown id shows nowhere.
  EXPECT_EQ(m.gaps, (std::vector<std::string>{"q_eva", "q_nav"}));
  // The grant of acc_x leaves no trace here, neither a cell nor a count.
  EXPECT_TRUE(row(m, "q_nav").cells.empty());
  EXPECT_EQ(m.members, 3u);
  EXPECT_TRUE(m.names_visible);
  EXPECT_EQ(m.computed_at, kNow);
}

TEST_F(TrainingMatrixTest, WithoutNamesOnlyTheRequestersCellsAndTheSameCounts) {
  const TrainingMatrix all = build_training_matrix(snapshot, members, counts, "acc_b", true, kNow);
  const TrainingMatrix mine = build_training_matrix(snapshot, members, counts, "acc_b", false, kNow);
  // Must stop the test on a mismatch, because the loop below uses one index for both matrices.
  ASSERT_EQ(row_ids(mine), row_ids(all));
  for (std::size_t i = 0; i < all.rows.size(); ++i) {
    // Filter a copy of the full row and compare it whole: the counts must still cover all three
    // members, although the cells shrink to those of acc_b.
    MatrixRow expected = all.rows[i];
    std::erase_if(expected.cells, [](const MatrixCell& c) { return c.account_id != "acc_b"; });
    EXPECT_EQ(mine.rows[i], expected);
  }
  EXPECT_EQ(row(mine, "q_med").cells, (std::vector<MatrixCell>{{"acc_b", "q_med", "expiring", kIn30}}));
  EXPECT_EQ(mine.gaps, all.gaps);
  EXPECT_FALSE(mine.names_visible);
  // A requester outside the member list gets the rows but no cells at all.
  const TrainingMatrix nothing = build_training_matrix(snapshot, members, counts, "acc_none", false, kNow);
  for (const auto& r : nothing.rows) EXPECT_TRUE(r.cells.empty());
}

TEST_F(TrainingMatrixTest, NoMembersCountNothingAndEveryRequiredQualificationIsAGap) {
  const TrainingMatrix m = build_training_matrix(snapshot, {}, counts, "acc_a", true, kNow);
  EXPECT_EQ(m.members, 0u);
  for (const auto& r : m.rows) {
    EXPECT_EQ(r.valid + r.expiring + r.expired, 0u);
    EXPECT_TRUE(r.cells.empty());
  }
  // Snapshot order again, not row order, which would put q_nav first. q_unknown stays out even
  // here, since it has no qualification in the snapshot.
  EXPECT_EQ(m.gaps, (std::vector<std::string>{"q_gun", "q_med", "q_eva", "q_nav"}));
}

}  // namespace
