/*
 * Tests the snapshot cache against a real store in a temporary folder. Each test writes to the
 * store, asks the cache for its current picture and compares shared pointers to see whether a read
 * was reused, and contents to see whether it is right. A fresh snapshot taken straight from the
 * store serves as the reference.
 */
#include "actions/snapshot_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kAt = "2026-03-01T10:00:00Z";

class SnapshotCacheTest : public ::testing::Test {
 protected:
  // Gives null after a recorded failure, since a fatal assertion cannot be used in a function that
  // returns a value; each test therefore asserts the pointer before using it.
  std::shared_ptr<operations::OpsStore> open() {
    auto store = operations::OpsStore::open(dir_.path() / "operations.db");
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }
  std::string create(operations::OpsStore& store, const std::string& name) {
    operations::OperationCreateParams p;
    p.name = name;
    auto made = store.create_operation(p, "usr_seed", kAt);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->value.id : std::string();
  }

  support::TempDir dir_{"qv-actions"};
};

TEST_F(SnapshotCacheTest, KeptUntilTheJournalMovesOnAndThenReadAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  create(*store, "First");
  actions::SnapshotCache cache;
  auto first = cache.current(*store);
  ASSERT_TRUE(first && *first);
  auto again = cache.current(*store);
  ASSERT_TRUE(again);
  // Compares addresses, not contents: an equal but newly read picture would fail here.
  EXPECT_EQ(again->get(), first->get()) << "nothing changed: the same picture";

  create(*store, "Second");
  auto after = cache.current(*store);
  ASSERT_TRUE(after && *after);
  // The old picture is still held by first, so its address cannot have been reused for the new
  // one.
  EXPECT_NE(after->get(), first->get());
  EXPECT_GT((*after)->seq, (*first)->seq);
  EXPECT_EQ((*after)->operations.size(), 2u);
  EXPECT_EQ(**after, *store->snapshot()) << "the same picture a fresh read gives";
}

TEST_F(SnapshotCacheTest, CallersAfterAChangeShareOneRead) {
  auto store = open();
  ASSERT_TRUE(store);
  create(*store, "First");
  actions::SnapshotCache cache;
  // Fills the cache before the second write, so the threads all start from an outdated picture
  // rather than an empty cache.
  ASSERT_TRUE(cache.current(*store));
  create(*store, "Second");

  constexpr int kThreads = 8;
  std::vector<actions::SnapshotCache::Picture> got(kThreads);
  {
    // The inner scope joins the threads as the vector is destroyed, so got is complete before it
    // is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Each thread writes only its own slot, so no lock is needed; a failed read leaves the
        // slot null for the check below to catch.
        if (auto p = cache.current(*store)) got[static_cast<std::size_t>(i)] = *p;
      });
  }
  for (const auto& p : got) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p.get(), got[0].get());
    EXPECT_EQ(p->operations.size(), 2u);
  }
}

// A picture a reader still holds stays as it was when the next one is made;
// one nobody holds gives its rows over to the next instead of a copy.
TEST_F(SnapshotCacheTest, AHeldPictureStaysWholeAndAFreeOneGivesItsRowsOver) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string op = create(*store, "First");
  // Long enough that the text lives apart from its row, where a move keeps it.
  const std::string member = "usr_" + std::string(40, 'm');
  auto join = [&](const std::string& account, const char* rsvp) {
    operations::ParticipationPatch p;
    p.rsvp = rsvp;
    auto r = store->set_participation_unkeyed(op, account, p, account, kAt);
    ASSERT_TRUE(r) << r.error().text();
  };
  join(member, "yes");
  actions::SnapshotCache cache;
  auto held = cache.current(*store);
  ASSERT_TRUE(held && *held);
  // A full copy of the contents, since comparing the held picture with itself would not show a
  // change made in place.
  const operations::OpsSnapshot as_read = **held;

  join("usr_second", "yes");
  auto next = cache.current(*store);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**held, as_read) << "the reader's picture is left as it was";
  EXPECT_EQ(**next, *store->snapshot());
  ASSERT_EQ((*next)->participations.size(), 2u);
  // Drops the test's last reference to the first picture; next is released the same way before the
  // third read, so no reader holds either one.
  held->reset();
  const auto find = [&](const operations::OpsSnapshot& s) -> const operations::Participation& {
    for (const auto& p : s.participations)
      if (p.account_id == member) return p;
    ADD_FAILURE() << "no participation of " << member;
    return s.participations.front();
  };
  // Taken while next still holds the picture; afterwards the pointer serves only as an address to
  // compare.
  const char* text = find(**next).account_id.data();
  next->reset();

  join("usr_third", "maybe");
  auto last = cache.current(*store);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, *store->snapshot());
  // On two char pointers EXPECT_EQ compares addresses, so equal text in a new buffer would fail.
  EXPECT_EQ(find(**last).account_id.data(), text) << "the untouched row was moved over, not copied";
}

}  // namespace
