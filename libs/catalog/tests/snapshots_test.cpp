// Patches, the snapshot lifecycle and the resolution order of reads.

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using catalog_test::bundle_text;
using catalog_test::column;
using catalog_test::entity;
using nlohmann::json;

using catalog_test::kNow;

// The helpers below report failures themselves and return plain strings, which keeps the tests
// down to comparing ids and messages. store() and db_path() come from CatalogFixture.
class Snapshots : public testing::Test, public catalog_test::CatalogFixture {
 protected:
  // Imports one entity into `patch` and returns the candidate's id.
  std::string candidate(const std::string& patch, int value = 1) {
    // The value ends up in the entity's fields, so repeated imports into one patch can differ in
    // content.
    auto r = store().import(bundle_text("manual", patch, {entity("ship", "Hornet", "h1", json{{"v", value}})}), "a",
                            kNow);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. A failed import yields an empty id.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->snapshot.id : "";
  }
  // The snapshot keeps its id when promoted, so the candidate's id is returned.
  std::string promoted(const std::string& patch, int value = 1) {
    const auto id = candidate(patch, value);
    auto p = store().promote_snapshot(id, "a", kNow);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return id;
  }
  // Folds success and failure into one string: "patch/snapshot" or the error text.
  // resolve_snapshot is static and works on the connection it is given, so one is opened for each
  // call.
  std::string resolved(const std::string& patch, const std::string& snapshot) {
    auto db = store().connect();
    if (!db) return "connect failed";
    auto r = catalog::CatalogStore::resolve_snapshot(*db, patch, snapshot);
    return r ? r->first + "/" + r->second : r.error().text();
  }
};

// Reads look first at an explicit snapshot, then at a named patch, then at the chosen default, and
// last at the newest release that has something promoted. Each step is checked with the later ones
// also able to answer or fail.
TEST_F(Snapshots, ResolutionOrder) {
  EXPECT_EQ(resolved("", ""), "conflict: no promoted catalog snapshot yet \xE2\x80\x94 import and promote a bundle");
  ASSERT_TRUE(store().ensure_patch("4.0", "LIVE", "2026-01-01T00:00:00Z", kNow));
  ASSERT_TRUE(store().ensure_patch("4.1", "PTU", "2026-01-20T00:00:00Z", kNow));
  const auto old_snap = promoted("4.0");
  const auto cand = candidate("4.1");
  // Only the older release has something promoted: reads fall back to it.
  EXPECT_EQ(resolved("", ""), "4.0/" + old_snap);
  auto patches = store().list_patches();
  ASSERT_TRUE(patches);
  ASSERT_EQ(patches->size(), 2u);
  EXPECT_EQ((*patches)[0].code, "4.1");
  // The flag names the patch that reads fall back to. Nobody has chosen a default yet, and the
  // newer 4.1 has only a candidate, so 4.0 carries it.
  EXPECT_FALSE((*patches)[0].isDefault);
  EXPECT_TRUE((*patches)[1].isDefault);
  // An explicit snapshot wins over a named patch, even a candidate.
  EXPECT_EQ(resolved("4.0", cand), "4.1/" + cand);
  EXPECT_EQ(resolved("", "snap_none"), "not found");
  // A named patch doesn't fall back to another one. A known patch without a promotion is a
  // conflict, an unknown patch is not found.
  EXPECT_EQ(resolved("4.1", ""), "conflict: patch 4.1 has no promoted snapshot");
  EXPECT_EQ(resolved("9.9", ""), "not found");
  // A chosen default decides, even without anything promoted.
  ASSERT_TRUE(store().set_default_patch("4.1"));
  EXPECT_EQ(resolved("", ""), "conflict: no promoted catalog snapshot yet \xE2\x80\x94 import and promote a bundle");
  ASSERT_TRUE(store().promote_snapshot(cand, "a", kNow));
  EXPECT_EQ(resolved("", ""), "4.1/" + cand);
  EXPECT_EQ(resolved("4.0", ""), "4.0/" + old_snap);
}

// An unknown code must fail without clearing the default that is already set. The table is read
// directly, because list_patches also marks a fallback as default.
TEST_F(Snapshots, SetDefaultPatchIsOneStep) {
  ASSERT_TRUE(store().ensure_patch("4.0", "", "", kNow));
  ASSERT_TRUE(store().ensure_patch("4.1", "", "", kNow));
  ASSERT_TRUE(store().set_default_patch("4.0"));
  auto missing = store().set_default_patch("9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found");
  // The earlier default is kept.
  EXPECT_EQ(column(db_path(), "SELECT code FROM cat_game_patches WHERE is_default = 1"),
            std::vector<std::string>{"4.0"});
  // An empty code is valid and clears the choice, leaving no row marked.
  auto none = store().set_default_patch("");
  ASSERT_TRUE(none);
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_game_patches WHERE is_default = 1"),
            std::vector<std::string>{"0"});
}

TEST_F(Snapshots, EnsurePatchTrimsAndKeepsTheFirstReleaseTime) {
  auto p = store().ensure_patch("  4.2  ", "", "", kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "4.2");
  EXPECT_EQ(p->createdAt, kNow);
  // Empty values from the first call can still be filled in later. Once set, release time and
  // channel stay: the next call with "PTU" and 2026-04-01 succeeds but changes neither.
  auto dated = store().ensure_patch("4.2", "LIVE", "2026-03-01", kNow);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->releasedAt, "2026-03-01");
  EXPECT_EQ(dated->channel, "LIVE");
  auto later = store().ensure_patch("4.2", "PTU", "2026-04-01", kNow);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->releasedAt, "2026-03-01");
  EXPECT_EQ(later->channel, "LIVE");
  // Blanks are trimmed before the length is checked, so three blanks count as empty. The expected
  // text is split before "64" because those digits would otherwise be read as part of the \x93
  // escape.
  for (const auto* bad : {"", "   "})
    EXPECT_EQ(store().ensure_patch(bad, "", "", kNow).error().text(),
              "invalid: patch code must be 1\xE2\x80\x93" "64 characters");
  EXPECT_EQ(store().ensure_patch(std::string(65, 'x'), "", "", kNow).error().kind,
            catalog::CatalogError::Kind::Invalid);
}

// "05.1Z" is a tenth of a second later than "05Z", yet sorts before it as text because "." comes
// before "Z". Only a comparison by time puts b ahead of a. The patch without a release time comes
// last.
TEST_F(Snapshots, PatchesListNewestReleaseFirstInTimeOrder) {
  ASSERT_TRUE(store().ensure_patch("a", "", "2026-01-01T00:00:05Z", kNow));
  ASSERT_TRUE(store().ensure_patch("b", "", "2026-01-01T00:00:05.1Z", kNow));
  ASSERT_TRUE(store().ensure_patch("c", "", "", kNow));
  auto list = store().list_patches();
  ASSERT_TRUE(list);
  std::string codes;
  for (const auto& p : *list) codes += p.code;
  EXPECT_EQ(codes, "bac");
}

TEST_F(Snapshots, RejectRollbackAndStaleCandidates) {
  const auto a = promoted("4.1", 1);
  const auto b = promoted("4.1", 2);
  EXPECT_EQ(store().snapshot(a)->state, "superseded");
  // Built while b is promoted. This is what makes it stale once the rollback below puts a back.
  const auto on_b = candidate("4.1", 3);

  auto rejected = store().reject_snapshot(b, "a", kNow);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "conflict: only candidates can be rejected");
  // An unknown id gets the same conflict as a snapshot in the wrong state, not "not found" as
  // promote_snapshot gives.
  EXPECT_EQ(store().reject_snapshot("snap_none", "a", kNow).error().text(),
            "conflict: only candidates can be rejected");

  // Rolling back from b to a leaves the candidate built on b stale.
  auto back = store().rollback_patch("4.1", "owner", "2026-02-02T00:00:00Z");
  ASSERT_TRUE(back);
  // There are two layers to check: whether the call succeeded, and whether a snapshot is promoted
  // afterwards.
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->id, a);
  EXPECT_EQ((*back)->state, "promoted");
  EXPECT_EQ((*back)->promotedBy, "owner");
  EXPECT_EQ((*back)->promotedAt, "2026-02-02T00:00:00Z");
  auto rolled = store().snapshot(b);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->state, "rolled_back");
  EXPECT_EQ(rolled->note, "rolled back by owner at 2026-02-02T00:00:00Z");
  auto stale = store().promote_snapshot(on_b, "a", kNow);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "conflict: another snapshot was promoted after this candidate was built \xE2\x80\x94 re-import on top of "
            "it");
  // The refused promotion leaves the state alone, so this candidate can still be rejected below.
  EXPECT_EQ(store().snapshot(on_b)->state, "candidate");
  EXPECT_EQ(column(db_path(), "SELECT promoted_snapshot_id FROM cat_game_patches"), std::vector<std::string>{a});

  auto reject = store().reject_snapshot(on_b, "owner", kNow);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->note, "rejected by owner at " + kNow);

  // Rolling back a first promotion leaves nothing promoted.
  auto empty = store().rollback_patch("4.1", "owner", kNow);
  ASSERT_TRUE(empty);
  // Success with an empty value: a had no predecessor to return to. Only the next rollback, with
  // nothing promoted any more, is an error.
  EXPECT_FALSE(*empty);
  EXPECT_EQ(resolved("4.1", ""), "conflict: patch 4.1 has no promoted snapshot");
  EXPECT_EQ(store().rollback_patch("4.1", "owner", kNow).error().text(),
            "conflict: nothing is promoted for this patch");
  EXPECT_EQ(store().rollback_patch("9.9", "owner", kNow).error().text(), "not found");
  EXPECT_EQ(store().promote_snapshot("snap_none", "a", kNow).error().text(), "not found");
}

// All three imports pass the same time, so the order can't rest on that time alone. An empty patch
// code lists the snapshots of all patches.
TEST_F(Snapshots, ListingIsNewestFirst) {
  const auto first = candidate("4.1");
  const auto second = candidate("4.2");
  const auto third = candidate("4.1");
  auto all = store().list_snapshots("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, third);
  EXPECT_EQ((*all)[2].id, first);
  auto one_patch = store().list_snapshots("4.2");
  ASSERT_TRUE(one_patch);
  ASSERT_EQ(one_patch->size(), 1u);
  EXPECT_EQ((*one_patch)[0].id, second);
}

}  // namespace
