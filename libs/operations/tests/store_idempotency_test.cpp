// Keyed writes: replay of a repeated press, refusal of a reused key, the
// 30-day lifetime, the contended insert and the purges.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Two calls with the same key and default arguments describe the same press. Changing the
// fingerprint makes it a different request under that key; changing the account makes it a key of
// its own.
IdempotencyContext ctx(std::string key, std::string fingerprint = "fp-1", std::string account = "acct_1") {
  return IdempotencyContext{std::nullopt, std::move(account), std::move(key), std::move(fingerprint), "ops.test"};
}

ResultBuilder result_of(nlohmann::json value) {
  return [value = std::move(value)]() -> std::expected<nlohmann::json, OpsError> { return value; };
}

// A keyed write of one change whose result names the key.
std::expected<WriteOutcome<std::monostate>, OpsError> press(OpsStore& store, const IdempotencyContext& c,
                                                            int changes = 1) {
  // With changes = 0 the body returns an empty list, a press that writes no event but still has a
  // result. The result is nested and written out of order so that the stored text shows how keys
  // are sorted.
  std::vector<OpsOp> ops;
  for (int i = 0; i < changes; ++i) ops.push_back(ops_op::RemoveUnit{c.idempotency_key});
  return store.write_keyed(c, c.account_id, kNow, body_of(std::move(ops)),
                           result_of({{"key", c.idempotency_key}, {"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}}));
}

std::string count(const std::filesystem::path& path, const char* table) {
  return scalar(path, std::string("SELECT COUNT(*) FROM ") + table);
}

TEST(OpsIdempotency, ARepeatedPressReplaysWithoutWriting) {
  Fixture f;
  auto store = f.open();
  // Moves the journal head to 2 first, so the three changes of the press get 3, 4 and 5 and
  // ops_seq cannot be right by chance.
  ASSERT_TRUE(store->write("a", kNow, body_of({op_change("x"), op_change("y")})));  // head 2

  auto first = press(*store, ctx("k1"), 3);
  ASSERT_TRUE(first) << err(first.error());
  ASSERT_TRUE(std::holds_alternative<Fresh<std::monostate>>(*first));
  const auto& fresh = std::get<Fresh<std::monostate>>(*first);
  EXPECT_EQ(seqs(fresh.events), (std::vector<std::uint64_t>{3, 4, 5}));
  // Stored through the value writer: sorted keys at every depth, with ops_seq the last change.
  EXPECT_EQ(column(f.path, "SELECT result_json || ' ' || ops_seq || ' ' || method || ' ' || created_unix FROM "
                           "ops_idempotency"),
            (std::vector<std::string>{"{\"a\":{\"y\":null,\"z\":true},\"b\":1,\"key\":\"k1\"} 5 ops.test 1800000000"}));

  auto again = press(*store, ctx("k1"), 3);
  ASSERT_TRUE(again) << err(again.error());
  ASSERT_TRUE(std::holds_alternative<Replayed>(*again));
  // The replay is read back from the stored text and must equal what the first press answered.
  EXPECT_EQ(std::get<Replayed>(*again).value, fresh.result);
  EXPECT_EQ(count(f.path, "ops_events"), "5");
  EXPECT_EQ(count(f.path, "ops_idempotency"), "1");
  EXPECT_EQ(*store->journal_head(), 5u);

  // Another fingerprint under the same key is refused; another account's key is its own.
  auto reused = press(*store, ctx("k1", "fp-2"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(err(reused.error()),
            "invalid: idempotencyKey reused for a different request \xE2\x80\x94 mint a new key per press");
  // One change, so the head moves from 5 to 6. The idle press below stores that same 6, since it
  // adds no event.
  auto other = press(*store, ctx("k1", "fp-2", "acct_2"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Fresh<std::monostate>>(*other));

  // A press that changes nothing still stores its record at the head.
  auto idle = press(*store, ctx("k-idle"), 0);
  ASSERT_TRUE(idle);
  EXPECT_EQ(scalar(f.path, "SELECT ops_seq FROM ops_idempotency WHERE idempotency_key = 'k-idle'"), "6");

  auto found = store->find_idempotency_record("acct_1", "k1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->fingerprint, "fp-1");
  // The outer value is the successful lookup, the inner one the record, which acct_3 does not
  // have.
  EXPECT_FALSE(*store->find_idempotency_record("acct_3", "k1"));
}

TEST(OpsIdempotency, AFailedPressStoresNothingAndAnUnreadableResultIsAConflict) {
  Fixture f;
  auto store = f.open();
  // The body fails after the key was presented. No record may stay behind, or the press of the
  // same key below would meet it instead of applying.
  auto failed = store->write_keyed(
      ctx("k"), "acct_1", kNow,
      [](sql::Connection&) -> std::expected<std::vector<OpsOp>, OpsError> {
        return std::unexpected(OpsError::invalid("status must be one of a|b"));
      },
      result_of(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(count(f.path, "ops_idempotency"), "0");
  ASSERT_TRUE(press(*store, ctx("k")));
  exec(f.path, "UPDATE ops_idempotency SET result_json = '{broken'");
  // The record proves that the changes were applied, so the press must not run again just because
  // its answer cannot be read.
  auto broken = press(*store, ctx("k"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(err(broken.error()),
            "conflict: this press was already applied but its stored result is unreadable \xE2\x80\x94 refresh and "
            "read the current state");
}

TEST(OpsIdempotency, ARecordReplaysForThirtyDaysAndThenAppliesAfresh) {
  Fixture f;
  auto store = f.open();
  const std::int64_t t0 = f.clock->load();
  ASSERT_TRUE(press(*store, ctx("k")));
  // 30 × 86,400 seconds. The limit is inclusive: at exactly this age the record still replays.
  f.clock->store(t0 + 2'592'000);  // exactly 30 days old
  auto replay = press(*store, ctx("k"));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(std::holds_alternative<Replayed>(*replay));
  EXPECT_TRUE(*store->find_idempotency_record("acct_1", "k"));

  f.clock->store(t0 + 2'592'001);  // one second older: expired
  EXPECT_FALSE(*store->find_idempotency_record("acct_1", "k"));
  EXPECT_EQ(count(f.path, "ops_idempotency"), "1");  // the lookup leaves it in place
  // A new fingerprint would be refused while the record lives. Once it has expired the key is free
  // again, and the new record takes the old one's row instead of standing beside it.
  auto fresh = press(*store, ctx("k", "fp-other"));
  ASSERT_TRUE(fresh) << err(fresh.error());
  EXPECT_TRUE(std::holds_alternative<Fresh<std::monostate>>(*fresh));
  EXPECT_EQ(column(f.path, "SELECT fingerprint || ' ' || created_unix FROM ops_idempotency"),
            (std::vector<std::string>{"fp-other " + std::to_string(t0 + 2'592'001)}));
}

TEST(OpsIdempotency, TwoThreadsPressingOneKeyApplyItOnce) {
  Fixture f;
  auto store = f.open();
  // Filled with an error beforehand, so a thread that stored nothing would fail the check. Each
  // thread writes only its own element, and both are joined before the results are read.
  std::vector<std::expected<WriteOutcome<std::monostate>, OpsError>> results(2, std::unexpected(OpsError::not_found()));
  std::thread a([&] { results[0] = press(*store, ctx("same")); });
  std::thread b([&] { results[1] = press(*store, ctx("same")); });
  a.join();
  b.join();
  ASSERT_TRUE(results[0] && results[1]);
  // Either thread may win, so the test counts fresh answers: one fresh, one replayed.
  const int fresh = std::holds_alternative<Fresh<std::monostate>>(*results[0]) +
                    std::holds_alternative<Fresh<std::monostate>>(*results[1]);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count(f.path, "ops_events"), "1");
}

TEST(OpsIdempotency, AContendedInsertAnswersWithTheOtherRecordOrAConflict) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(press(*store, ctx("k")));

  // Without the lookup the insert meets the committed record of the press.
  auto o = f.options();
  // Sends the press straight to the insert, which brings about the contention each time without
  // threads. The change the body made has to be rolled back: one event, head still 1.
  o.skip_idempotency_lookup = true;
  auto blind = f.open(o);
  auto contended = press(*blind, ctx("k"));
  ASSERT_TRUE(contended) << err(contended.error());
  ASSERT_TRUE(std::holds_alternative<Replayed>(*contended));
  EXPECT_EQ(std::get<Replayed>(*contended).value["key"], "k");
  EXPECT_EQ(count(f.path, "ops_events"), "1");
  EXPECT_EQ(*blind->journal_head(), 1u);
  // The fingerprint is also compared on this path, so a reused key is refused and not answered
  // with another request's result.
  auto mismatch = press(*blind, ctx("k", "fp-9"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, OpsError::Kind::Invalid);

  // A record that vanishes with the rollback leaves nothing to answer with.
  auto vanishing = store->write_keyed(
      ctx("k2"), "acct_1", kNow,
      [](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
        // Written inside the press's own transaction, so the store's insert collides with it and
        // the rollback then removes both. The search for the other record finds nothing, and the
        // caller is asked to retry.
        EXPECT_TRUE(db.exec("INSERT INTO ops_idempotency VALUES ('acct_1', 'k2', 'fp-1', 'm', '{}', 0, 't', 0)"));
        return std::vector<OpsOp>{ops_op::RemoveUnit{"x"}};
      },
      result_of(1));
  ASSERT_FALSE(vanishing);
  EXPECT_EQ(err(vanishing.error()), "conflict: idempotency record contended \xE2\x80\x94 retry the same press");
  EXPECT_EQ(count(f.path, "ops_events"), "1");
}

TEST(OpsIdempotency, PurgeRunsEveryThousandKeyedWrites) {
  Fixture f;
  auto store = f.open();
  const std::int64_t t0 = f.clock->load();
  // "old" is one second past the 30 days and "edge" exactly at them, so a purge may take only the
  // first.
  exec(f.path, "INSERT INTO ops_idempotency VALUES ('old', 'k', 'f', 'm', '{}', 0, 't', " +
                   std::to_string(t0 - 2'592'001) + "), ('edge', 'k', 'f', 'm', '{}', 0, 't', " +
                   std::to_string(t0 - 2'592'000) + ")");
  // One short of the thousand that sets off the purge. The replay that follows must not fill the
  // gap, or "old" would be gone too early; k1000 does.
  for (int i = 1; i <= 999; ++i) ASSERT_TRUE(press(*store, ctx("k" + std::to_string(i))));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_idempotency WHERE account_id = 'old'"), "1");
  ASSERT_TRUE(press(*store, ctx("k1")));  // a replay does not count
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_idempotency WHERE account_id = 'old'"), "1");
  ASSERT_TRUE(press(*store, ctx("k1000")));
  // The one row left is "edge".
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_idempotency WHERE account_id IN ('old', 'edge')"), "1");
}

TEST(OpsIdempotency, OpenPurgesExpiredRecordsAndWarnsAboveFiftyThousand) {
  for (const int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Fixture f;
    // The first open creates the tables that the SQL below fills; the second is the one under
    // test.
    ASSERT_TRUE(f.open());
    const std::int64_t t0 = f.clock->load();
    // The recursive query makes all the rows in one statement. The two extra records date from
    // seconds 5 and 6 and are long expired by the Fixture's clock.
    exec(f.path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(50'000 + extra) +
                     ") INSERT INTO ops_idempotency SELECT 'a', 'k' || i, 'f', 'm', '{}', 0, 't', " +
                     std::to_string(t0) + " FROM n;"
                     "INSERT INTO ops_idempotency VALUES ('a', 'old1', 'f', 'm', '{}', 0, 't', 5), "
                     "('a', 'old2', 'f', 'm', '{}', 0, 't', 6)");
    // Drops the lines of the first open, so that only those of the second are compared.
    f.lines->clear();
    ASSERT_TRUE(f.open());
    EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_idempotency"), std::to_string(50'000 + extra));
    // Counting comes after purging: 50,002 rows shrink to 50,000, which is not above the
    // threshold, and nothing is logged. With one more row, 50,003 shrink to 50,001 and the warning
    // appears.
    if (extra == 0) {
      EXPECT_TRUE(f.lines->empty());
    } else {
      EXPECT_EQ(*f.lines, (std::vector<std::string>{
                              "[ops-store] idempotency records: 50001 rows after purging 2 expired \xE2\x80\x94 above "
                              "the health threshold of 50000; nothing unexpired is evicted"}));
    }
  }
}

TEST(OpsIdempotency, AFailingPurgeAtOpenIsLoggedAndTheStoreOpens) {
  Fixture f;
  ASSERT_TRUE(f.open());
  // The next open does not bring the table back, so its purge fails. That costs one log line, not
  // the store.
  exec(f.path, "DROP TABLE ops_idempotency");
  f.lines->clear();
  auto store = OpsStore::open(f.path, f.options());
  ASSERT_TRUE(store);
  ASSERT_EQ(f.lines->size(), 1u);
  EXPECT_EQ(f.lines->front(), "[ops-store] idempotency purge at open failed: storage: no such table: ops_idempotency");
}

}  // namespace
