// Holding and validity at the boundaries, and expiry reminders over a real
// training.db.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "fixture.hpp"

namespace {

using namespace training;
using namespace training_test;

// The window is closed at its far end and open at now: expiring means now < expiry <= now +
// window. With now at 1,000,000 ms, 30 days add 2,592,000,000 ms, so 2593000000 is still expiring
// and one millisecond more is valid. Expiries may be millisecond counts or timestamps; 00:43:13 is
// 2,593,000 ms. Text that cannot be read counts as expired, and a window of zero or less leaves no
// room for expiring.
TEST(TrainingValidity, BoundariesOfTheWindow) {
  struct Case {
    std::string expires_at;
    common::i128 now_ms;
    std::int64_t window_days;
    const char* state;
  };
  const Case cases[] = {
      {"1000000", 1'000'000, 30, "expired"},
      {"999999", 1'000'000, 30, "expired"},
      {"1000001", 1'000'000, 30, "expiring"},
      {"2593000000", 1'000'000, 30, "expiring"},
      {"2593000001", 1'000'000, 30, "valid"},
      {"", 1'000'000, 30, "valid"},
      {"", 0, 30, "valid"},
      {"not a time", 1'000'000, 30, "expired"},
      {"1970-01-01T00:43:13Z", 1'000'000, 30, "expiring"},
      {"1970-01-01T00:16:40Z", 1'000'000, 30, "expired"},  // 1,000,000 ms as text
      {"1000001", 1'000'000, 0, "valid"},
      {"1000001", 1'000'000, -3, "valid"},
      {"99999999999999999999", 1'000'000, 30, "valid"},  // far beyond 64 bits of arithmetic
  };
  for (const auto& c : cases) {
    // Names the expiry in a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.expires_at);
    EXPECT_EQ(qualification_validity(c.expires_at, c.now_ms, c.window_days), c.state);
  }
}

// The grants sit one millisecond either side of kNow and exactly on it: only q4, one millisecond
// later, is still held. An unreadable expiry is not held, and account and qualification must both
// match.
TEST(TrainingValidity, HoldingNeedsAGrantThatOutlastsNow) {
  operations::OpsSnapshot s;
  s.member_qualifications = {grant("acc_a", "q1"), grant("acc_a", "q2", "2026-03-01T09:59:59.999Z"),
                             grant("acc_a", "q3", kNow), grant("acc_a", "q4", "2026-03-01T10:00:00.001Z"),
                             grant("acc_a", "q5", "garbage")};
  EXPECT_TRUE(holds_qualification(s, "acc_a", "q1", kNow));
  EXPECT_FALSE(holds_qualification(s, "acc_a", "q2", kNow));
  EXPECT_FALSE(holds_qualification(s, "acc_a", "q3", kNow));
  EXPECT_TRUE(holds_qualification(s, "acc_a", "q4", kNow));
  EXPECT_FALSE(holds_qualification(s, "acc_a", "q5", kNow));
  EXPECT_FALSE(holds_qualification(s, "acc_b", "q1", kNow));
  EXPECT_FALSE(holds_qualification(s, "acc_a", "q9", kNow));
}

struct TrainingReminders : StoreFixture {
  // In 10 days, 20 days, 31 days.
  static constexpr const char* kIn10 = "2026-03-11T10:00:00Z";
  static constexpr const char* kIn20 = "2026-03-21T10:00:00Z";
  static constexpr const char* kIn31 = "2026-04-01T10:00:00Z";
};

TEST_F(TrainingReminders, APassRecordsEachExpiringGrantOnce) {
  // Of these six, three are due: kIn10 for acc_a and acc_b, and kIn20 for q_gone. A grant without
  // expiry, one 31 days out and one that ends at kNow are passed over.
  snapshot.member_qualifications = {grant("acc_a", "q_award", kIn10), grant("acc_a", "q_eval"),
                                    grant("acc_a", "q_pre", kIn31),   grant("acc_b", "q_award", kIn10),
                                    grant("acc_b", "q_gone", kIn20),  grant("acc_c", "q_eval", kNow)};
  const auto first = value_of(record_expiry_reminders(*store, snapshot, kNow));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].id.starts_with("trm_"));
  // The id is generated, so it is taken from the result itself; the comparison covers the other
  // fields.
  EXPECT_EQ(first[0], (ExpiryReminder{first[0].id, "acc_a", "q_award", "Award", kIn10, kNow}));
  EXPECT_EQ(first[1].account_id + first[1].qualification_id, "acc_bq_award");
  EXPECT_EQ(first[2].qualification_name, "");  // not in the snapshot's qualifications
  // Nothing new falls due in the 90 minutes: kIn31 is still more than 30 days away, and the other
  // three are already recorded.
  EXPECT_TRUE(value_of(record_expiry_reminders(*store, snapshot, kLater)).empty());
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM trn_reminders"), std::vector<std::string>{"3"});

  // A renewal is a new expiry, reminded again.
  snapshot.member_qualifications[0].expires_at = kIn20;
  // The expiry is part of what makes a reminder a repeat, so only acc_a's changed grant is
  // reported.
  const auto renewed = value_of(record_expiry_reminders(*store, snapshot, kLater));
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].expires_at, kIn20);
  EXPECT_EQ(renewed[0].sent_at, kLater);
}

TEST_F(TrainingReminders, AFailedPassStoresNothingAndTheNextReportsItAll) {
  snapshot.member_qualifications = {grant("acc_a", "q_award", kIn10), grant("acc_b", "q_award", kIn10)};
  // The second insert of the pass fails.
  exec(path, "CREATE TRIGGER refuse_b BEFORE INSERT ON trn_reminders WHEN NEW.account_id = 'acc_b' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The row for acc_a goes in before the trigger stops acc_b. ABORT undoes just the failing
  // statement, so the zero count below shows that the pass rolls back as a whole.
  auto failed = record_expiry_reminders(*store, snapshot, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TrainingError::Kind::Storage);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM trn_reminders"), std::vector<std::string>{"0"});
  exec(path, "DROP TRIGGER refuse_b");
  // Both are reported: had the row for acc_a survived, it would count as already reminded and only
  // one would come back.
  EXPECT_EQ(value_of(record_expiry_reminders(*store, snapshot, kLater)).size(), 2u);
}

TEST_F(TrainingReminders, AMembersListKeepsOnlyStandingExpiringGrantsOldestFirst) {
  snapshot.member_qualifications = {grant("acc_a", "q_eval", kIn20), grant("acc_a", "q_pre", kIn10),
                                    grant("acc_b", "q_pre", kIn10)};
  value_of(record_expiry_reminders(*store, snapshot, kNow));
  // Appended last so that the indexes used below stay put: 0 is q_eval, 1 is q_pre, and pop_back()
  // removes this grant.
  snapshot.member_qualifications.push_back(grant("acc_a", "q_award", kIn10));
  // Adds only the q_award reminder, the fourth row in the table; the three earlier ones are not
  // repeated.
  value_of(record_expiry_reminders(*store, snapshot, kLater));

  auto names = [&](const char* now) {
    std::vector<std::string> out;
    for (const auto& r : value_of(list_member_reminders(*store, "acc_a", snapshot, now)))
      out.push_back(r.qualification_name + "@" + r.sent_at);
    return out;
  };
  // Ordered by sending time, not by nearest expiry: Evaluator runs until the 21st yet comes before
  // Prerequisite, which ends on the 11th.
  EXPECT_EQ(names(kLater), (std::vector<std::string>{"Evaluator@" + std::string(kNow),
                                                     "Prerequisite@" + std::string(kNow),
                                                     "Award@" + std::string(kLater)}));
  // Expired by now: gone from the list (and kept in the table).
  EXPECT_EQ(names("2026-03-15T00:00:00Z"), std::vector<std::string>{"Evaluator@" + std::string(kNow)});
  // Renewed with another expiry, removed, or written differently: gone too.
  snapshot.member_qualifications[0].expires_at = "2026-04-21T10:00:00Z";
  // The same instant as kIn10 with other text. A reminder matches its grant by the expiry as
  // written, so this is enough to drop it.
  snapshot.member_qualifications[1].expires_at = "2026-03-11T10:00:00.000Z";
  snapshot.member_qualifications.pop_back();
  EXPECT_TRUE(names(kLater).empty());
  // Listing filters on reading and deletes nothing: three rows from the first pass and one from
  // the second.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM trn_reminders"), std::vector<std::string>{"4"});
  // The grant of acc_b was not touched, so its reminder still stands.
  EXPECT_EQ(value_of(list_member_reminders(*store, "acc_b", snapshot, kLater)).size(), 1u);
}

}  // namespace
