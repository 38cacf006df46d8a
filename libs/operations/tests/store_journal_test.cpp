// The write protocol: consecutive journal numbers, rollback on failure, the
// ring of the last 512 events, the journal reads and the head load.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "operations/json.hpp"
#include "store_helpers.hpp"
#include "support/at_once.hpp"

namespace {

using namespace store_test;

// Drives the store on a database file and compares the views it gives of a write: the events the
// call returns, the ops_events rows read by separate SQL, and the ring behind recent_events_since.
// A typical test opens a store from a Fixture, writes through bodies that return the changes to
// journal, then checks that seqs, head and ring agree. Others bring in a second store, raw SQL,
// damaged rows, time windows or many threads. The raw SQL goes through f.path and not through the
// store, so the store's memory does not learn of it, and some tests depend on that.
std::vector<std::string> journal_ops(const std::filesystem::path& path) {
  return column(path, "SELECT seq || ' ' || at || ' ' || actor_id || ' ' || op FROM ops_events ORDER BY seq");
}

TEST(OpsJournal, ChangesGetConsecutiveSeqAndTheExactOpTexts) {
  Fixture f;
  auto store = f.open();
  auto events = store->write("acct_1", kNow,
                             body_of({op_change("op_1"), ops_op::RemoveUnit{"unit_9"},
                                      ops_op::RemoveParticipation{"op_1", "acct_2"}}));
  // gtest evaluates the streamed text only when the assertion fails, so error() is not read on a
  // result that holds a value.
  ASSERT_TRUE(events) << err(events.error());
  EXPECT_EQ(seqs(*events), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ((*events)[1].at, kNow);
  EXPECT_EQ((*events)[1].actor_id, "acct_1");
  EXPECT_EQ((*events)[1].stream, "ops");
  // The operation's text comes from write_ops_op_json itself, so the first row only proves that
  // the journal holds that serializer's output; the two remove texts are pinned letter by letter.
  std::string first;
  write_ops_op_json(op_change("op_1"), first);
  EXPECT_EQ(journal_ops(f.path),
            (std::vector<std::string>{
                "1 2026-03-01T10:00:00Z acct_1 " + first,
                "2 2026-03-01T10:00:00Z acct_1 {\"type\":\"removeUnit\",\"id\":\"unit_9\"}",
                "3 2026-03-01T10:00:00Z acct_1 {\"type\":\"removeParticipation\",\"operationId\":\"op_1\","
                "\"accountId\":\"acct_2\"}"}));
  EXPECT_EQ(*store->journal_head(), 3u);
  // Asking from 0 needs seq 1 in the ring. It is still there, so the ring must give the same three
  // numbers as the table.
  EXPECT_EQ(seqs(*store->recent_events_since(0)), (std::vector<std::uint64_t>{1, 2, 3}));

  // A body that changes nothing appends nothing.
  auto none = store->write("acct_1", kNow, body_of({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*store->journal_head(), 3u);

  // A restarted process reads the head back from the journal.
  auto reopened = f.open();
  EXPECT_EQ(*reopened->journal_head(), 3u);
  // Numbering goes on from the loaded head, so 3 in the file gives 4. An empty actor id is
  // accepted and stays empty.
  auto next = reopened->write("", kNow, body_of({op_change("op_2")}));
  ASSERT_TRUE(next);
  EXPECT_EQ(seqs(*next), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ((*next)[0].actor_id, "");
}

// One good write sets the baseline of a single event. Each failing body then inserts a row
// successfully before it fails, so there is something to undo, and the same four checks follow
// each time.
TEST(OpsJournal, AFailingBodyLeavesNoRowAndTheRingUnchanged) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->write("a", kNow, body_of({op_change("op_1")})));
  const std::vector<std::pair<const char*, WriteBody>> failures = {
      {"body error after its statements",
       [](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
         EXPECT_TRUE(db.exec(
             "INSERT INTO ops_operations (id, name, created_at, updated_at) VALUES ('x', 'x', 't', 't')"));
         return std::unexpected(OpsError::lifecycle("no"));
       }},
      {"a statement that fails",
       [](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
         EXPECT_TRUE(db.exec(
             "INSERT INTO ops_operations (id, name, created_at, updated_at) VALUES ('y', 'y', 't', 't')"));
         auto r = db.exec("INSERT INTO no_such_table VALUES (1)");
         // The body has to hand the failed statement's error back itself; that returned error is
         // what makes the write fail.
         if (!r) return std::unexpected(OpsError::storage(r.error()));
         return std::vector<OpsOp>{};
       }},
      {"a change whose float is not finite",
       [](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
         EXPECT_TRUE(db.exec(
             "INSERT INTO ops_operations (id, name, created_at, updated_at) VALUES ('z', 'z', 't', 't')"));
         Unit u;
         u.id = "unit_1";
         // The first of the two changes is fine and the second cannot be journaled. If changes
         // were kept one by one, op_2 would stay behind as seq 2.
         u.support_radius = std::numeric_limits<double>::infinity();
         return std::vector<OpsOp>{op_change("op_2"), ops_op::UpsertUnit{u}};
       }},
  };
  for (const auto& [name, body] : failures) {
    SCOPED_TRACE(name);
    auto r = store->write("a", kNow, body);
    ASSERT_FALSE(r);
    // Zero is right even after the good write: op_change only supplies a change to journal, and no
    // body but the failing ones inserts into ops_operations.
    EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_operations"), "0");
    EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "1");
    EXPECT_EQ(*store->journal_head(), 1u);
    EXPECT_EQ(seqs(*store->recent_events_since(0)), (std::vector<std::uint64_t>{1}));
  }
  // Runs the third failure once more, outside the loop, to pin its message, which names the field
  // that was refused.
  auto bad_float = store->write("a", kNow, failures[2].second);
  ASSERT_FALSE(bad_float);
  EXPECT_EQ(err(bad_float.error()), "invalid: supportRadius must be a finite number");
  auto next = store->write("a", kNow, body_of({op_change("op_3")}));
  ASSERT_TRUE(next);
  // Four refused writes lie between, three in the loop and one after it, and none of them used up
  // a number: 1 is followed by 2.
  EXPECT_EQ(seqs(*next), (std::vector<std::uint64_t>{2}));
}

TEST(OpsJournal, AHeadThatCannotBeLoadedFailsThatWriteAndLoadsOnTheNext) {
  Fixture f;
  // The hook returns true while the counter is above zero and lowers it on each call: 1 fails the
  // first load, 0 lets the second through. The lambda holds its own shared_ptr, so the counter
  // lives as long as the hook does.
  auto failures = std::make_shared<int>(1);
  auto o = f.options();
  o.fail_head_load = [failures] { return (*failures)-- > 0; };
  auto store = f.open(o);
  auto first = store->write("a", kNow, body_of({op_change("op_1")}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, OpsError::Kind::Storage);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "0");
  auto second = store->write("a", kNow, body_of({op_change("op_1")}));
  ASSERT_TRUE(second) << err(second.error());
  // The failed attempt must not leave a half-loaded head behind: the retry on the same store
  // starts at 1, as on any empty journal.
  EXPECT_EQ(seqs(*second), (std::vector<std::uint64_t>{1}));
}

// Another process on the same file (a second server, a file put back) adds
// journal rows this store has not seen: its next writes take the seqs after
// them instead of failing on a taken one.
TEST(OpsJournal, RowsWrittenBehindTheStoresBackAreNumberedAfter) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->write("a", kNow, body_of({op_change("op_1")})));  // head 1, kept in memory
  auto other = f.open();
  ASSERT_TRUE(other->write("b", kNow, body_of({ops_op::RemoveUnit{"u1"}})));
  // The second store took 2 and this row takes 3, while the first store still remembers 1.
  // Counting on from its own memory would give it 2, which is taken.
  exec(f.path, "INSERT INTO ops_events (seq, at, actor_id, op) VALUES (3, '2026-03-01T10:00:00Z', 'c', "
               "'{\"type\":\"removeUnit\",\"id\":\"u2\"}')");

  auto next = store->write("a", kNow, body_of({op_change("op_2"), ops_op::RemoveUnit{"u3"}}));
  ASSERT_TRUE(next) << err(next.error());
  EXPECT_EQ(seqs(*next), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(*store->journal_head(), 5u);
  // The ring never held 2 and 3: it answers only from 4 on.
  EXPECT_FALSE(store->recent_events_since(1));
  // Asking from 3 needs 4 as its first event, and that is the oldest one the ring can vouch for.
  // Asking from 1 would need 2, so it gets no answer instead of a list with a hole.
  EXPECT_EQ(seqs(*store->recent_events_since(3)), (std::vector<std::uint64_t>{4, 5}));

  // A keyed write records the seq it really reached.
  exec(f.path, "INSERT INTO ops_events (seq, at, actor_id, op) VALUES (6, '2026-03-01T10:00:00Z', 'c', "
               "'{\"type\":\"removeUnit\",\"id\":\"u4\"}')");
  const IdempotencyContext ctx{std::nullopt, "acct_1", "k1", "fp-1", "ops.test"};
  auto keyed = store->write_keyed(ctx, "a", kNow, body_of({ops_op::RemoveUnit{"u5"}}),
                                  [] { return std::expected<nlohmann::json, OpsError>(nlohmann::json::object()); });
  ASSERT_TRUE(keyed) << err(keyed.error());
  ASSERT_TRUE(std::holds_alternative<Fresh<std::monostate>>(*keyed));
  // The store remembers 5, but row 6 was added behind it, so the write lands on 7. The idempotency
  // row must say 7 too; a number worked out before the journal was checked would be 6.
  EXPECT_EQ(seqs(std::get<Fresh<std::monostate>>(*keyed).events), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(scalar(f.path, "SELECT ops_seq FROM ops_idempotency WHERE idempotency_key = 'k1'"), "7");
  EXPECT_EQ(column(f.path, "SELECT seq || ' ' || actor_id FROM ops_events ORDER BY seq"),
            (std::vector<std::string>{"1 a", "2 b", "3 c", "4 a", "5 a", "6 c", "7 a"}));
}

TEST(OpsJournal, RingKeepsTheLast512AndAnswersOnlyWhatItReaches) {
  Fixture f;
  auto store = f.open();
  // No answer and an empty answer differ: the first means the ring cannot tell, the second that
  // nothing came after the given seq.
  EXPECT_FALSE(store->recent_events_since(0));  // empty ring
  for (int i = 0; i < 60; ++i) {
    std::vector<OpsOp> ops;
    // Ids count from 0 and seqs from 1, so the event with seq n carries unit n - 1: 89 carries
    // u88.
    for (int k = 0; k < 10; ++k) ops.push_back(ops_op::RemoveUnit{"u" + std::to_string(i * 10 + k)});
    ASSERT_TRUE(store->write("a", kNow, body_of(std::move(ops))));
  }
  // 600 events leave 89 to 600 in the ring. Asking from 88 is the furthest back it can answer in
  // full; asking from 87 would need 88, which has been pushed out.
  auto from88 = store->recent_events_since(88);
  ASSERT_TRUE(from88);
  ASSERT_EQ(from88->size(), 512u);
  EXPECT_EQ(from88->front().seq, 89u);
  EXPECT_EQ(from88->back().seq, 600u);
  EXPECT_EQ(std::get<ops_op::RemoveUnit>(from88->front().op).id, "u88");
  EXPECT_FALSE(store->recent_events_since(87));
  EXPECT_EQ(store->recent_events_since(599)->size(), 1u);
  EXPECT_TRUE(store->recent_events_since(600)->empty());
  EXPECT_TRUE(store->recent_events_since(700)->empty());
  // Adding 1 to the largest 64-bit number would wrap to 0 and make the whole ring look newer, so
  // this case keeps the comparison honest at the top of the range.
  EXPECT_TRUE(store->recent_events_since(18446744073709551615ull)->empty());
}

TEST(OpsJournal, EventsSinceSkipsUnreadableRowsAndClampsItsBounds) {
  Fixture f;
  auto store = f.open();
  std::vector<OpsOp> ops;
  for (int k = 1; k <= 8; ++k) ops.push_back(ops_op::RemoveUnit{"u" + std::to_string(k)});
  ASSERT_TRUE(store->write("a", kNow, body_of(std::move(ops))));
  // Row 4 becomes valid JSON of an unknown type and row 5 is not JSON at all. Both kinds of damage
  // count as skipped.
  exec(f.path,
       "UPDATE ops_events SET op = '{\"type\":\"nope\"}' WHERE seq = 4; UPDATE ops_events SET op = 'x' WHERE seq = 5");

  auto page = store->events_since(3, 3);
  ASSERT_TRUE(page) << err(page.error());
  // The limit counts rows read, not events returned: after 3, the rows 4, 5 and 6 fill the page,
  // two are skipped and one comes back. next_after moves past the skipped rows, so a reader does
  // not get stuck on them.
  EXPECT_EQ(seqs(page->events), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(page->skipped_corrupt, 2u);
  EXPECT_EQ(page->next_after, 6u);
  EXPECT_FALSE(page->exhausted);

  EXPECT_EQ(store->events_since(0, 0)->events.size(), 1u);      // limit 0 reads one
  auto all = store->events_since(0, 1000);                      // 1000 reads at most 500
  EXPECT_EQ(all->events.size(), 6u);
  // Eight rows are fewer than the limit, so the end was reached. Only six events come back because
  // 4 and 5 are still damaged.
  EXPECT_TRUE(all->exhausted);
  EXPECT_EQ(all->next_after, 8u);

  // The head itself, the largest signed 64-bit number, the one above it and the largest unsigned
  // one. SQLite integers are signed, so a bound passed on unchecked could turn negative and match
  // every row. The caller must get its own cursor back unchanged.
  for (std::uint64_t after : {8ull, 9223372036854775807ull, 9223372036854775808ull, 18446744073709551615ull}) {
    auto past = store->events_since(after, 10);
    ASSERT_TRUE(past) << after;
    EXPECT_TRUE(past->events.empty());
    EXPECT_EQ(past->skipped_corrupt, 0u);
    EXPECT_EQ(past->next_after, after);
    EXPECT_TRUE(past->exhausted);
  }

  // A blob in place of text fails the whole read with a storage error; it is not counted as a
  // skipped row.
  exec(f.path, "UPDATE ops_events SET op = X'07' WHERE seq = 7");
  auto broken = store->events_since(6, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, OpsError::Kind::Storage);
}

TEST(OpsJournal, EventsBetweenChecksMillisecondsAndKeepsItsCap) {
  Fixture f;
  auto store = f.open();
  // Inside the window, half a second after its end, before it, and a second
  // inside written with an offset (chronologically inside, textually not).
  for (const char* at : {"2026-01-01T00:00:00Z", "2026-01-15T12:00:00.5Z", "2026-01-31T23:59:59Z",
                         "2026-01-31T23:59:59.5Z", "2025-12-31T23:59:59.999Z", "2026-02-01T00:30:00+01:00"})
    ASSERT_TRUE(store->write("a", at, body_of({ops_op::RemoveUnit{at}})));
  // Row 6 is 23:30 UTC on January 31, so it is inside. Row 4 lies 500 ms past the end, though
  // compared as text it would slip in, because '.' sorts before 'Z'.
  auto window = store->events_between("2026-01-01T00:00:00Z", "2026-01-31T23:59:59Z", 100);
  ASSERT_TRUE(window) << err(window.error());
  EXPECT_EQ(seqs(window->events), (std::vector<std::uint64_t>{1, 2, 3, 6}));
  EXPECT_FALSE(window->truncated);

  auto capped = store->events_between("2026-01-01T00:00:00Z", "2026-01-31T23:59:59Z", 2);
  // Four events match and the cap is two, so the first two by seq come back and truncated tells
  // the caller that there were more.
  EXPECT_EQ(seqs(capped->events), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(capped->truncated);
  // A cap of 0 is raised to 1, like the limit of events_since.
  EXPECT_EQ(store->events_between("2026-01-01T00:00:00Z", "2026-01-31T23:59:59Z", 0)->events.size(), 1u);
  // Bounds that are not times give an empty result, not an error.
  EXPECT_TRUE(store->events_between("garbage", "garbage", 10)->events.empty());
  // Bounds far outside any time saturate instead of overflowing.
  EXPECT_EQ(seqs(store->events_between("-99999999999999999999999999", "2026-01-31T23:59:59Z", 100)->events),
            (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));
  // Only row 4, at .5, lies after .4; row 6 was written later but its instant is 23:30.
  EXPECT_EQ(seqs(store->events_between("2026-01-31T23:59:59.4Z", "99999999999999999999999999", 100)->events),
            (std::vector<std::uint64_t>{4}));
}

// Times with digits below the millisecond at both ends of a window: every
// instant of its first and last millisecond is inside, written in any offset
// or as a number of milliseconds, and the instants next to them are not.
// Before 1970 a time's millisecond is truncated toward zero, so there the
// instants of millisecond m lie just below it.
TEST(OpsJournal, EventsBetweenHoldEveryInstantOfTheirEndMilliseconds) {
  Fixture f;
  auto store = f.open();
  // Seqs follow this list. In UTC, rows 1 and 8 fall in millisecond 0 of January 1 and rows 2 and
  // 3 in millisecond 1; rows 4, 5 and 7 fall in .998 of the last second and row 6 in .999. Rows 9,
  // 10 and 11 lie 0.5, 1.5 and 2 ms before 1970 and truncate to 0, -1 and -2.
  for (const char* at : {"2026-01-01T00:00:00.0009999Z", "2026-01-01T00:00:00.001Z", "2026-01-01T00:00:00.0010001Z",
                         "2026-01-31T23:59:59.998Z", "2026-01-31T23:59:59.9989999Z", "2026-01-31T23:59:59.999Z",
                         "2026-02-01T00:59:59.9985+01:00", "2026-01-01T01:00:00.0009+01:00",
                         "1969-12-31T23:59:59.9995Z", "1969-12-31T23:59:59.9985Z", "1969-12-31T23:59:59.998Z"})
    ASSERT_TRUE(store->write("a", at, body_of({ops_op::RemoveUnit{at}})));
  struct Window {
    const char* from;
    const char* to;
    // Expected in journal order, not by time: 10 comes before 11 although its instant is later.
    std::vector<std::uint64_t> seqs;
  };
  // The first three windows are one window written in UTC, in milliseconds and with offsets. The
  // fifth starts later than it ends, yet both bounds truncate to millisecond 1, so it still finds
  // 2 and 3.
  const Window windows[] = {
      {"2026-01-01T00:00:00.001Z", "2026-01-31T23:59:59.998Z", {2, 3, 4, 5, 7}},
      {"1767225600001", "1769903999998", {2, 3, 4, 5, 7}},
      {"2026-01-01T01:00:00.001+01:00", "2026-01-31T22:59:59.998-01:00", {2, 3, 4, 5, 7}},
      {"2026-01-31T23:59:59.998Z", "2026-01-31T23:59:59.998Z", {4, 5, 7}},
      {"2026-01-01T00:00:00.0019999Z", "2026-01-01T00:00:00.001Z", {2, 3}},
      {"2026-01-31T23:59:59.999Z", "2026-01-31T23:59:59.9999999Z", {6}},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00.0009999Z", {1, 8}},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", {9}},
      {"-1", "-1", {10}},
      {"-2", "-1", {10, 11}},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(std::string(w.from) + " .. " + w.to);
    auto got = store->events_between(w.from, w.to, 100);
    ASSERT_TRUE(got) << err(got.error());
    EXPECT_EQ(seqs(got->events), w.seqs);
  }
}

TEST(OpsJournal, ConcurrentWritersGetEverySeqOnce) {
  Fixture f;
  auto store = f.open();
  constexpr int kThreads = 16;
  constexpr int kWrites = 200;
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto r = store->write("a", kNow, body_of({ops_op::RemoveUnit{std::to_string(t)}}));
        if (r) got[t].push_back(r->front().seq);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& g : got) {
    EXPECT_EQ(g.size(), static_cast<std::size_t>(kWrites));
    // A thread waits for one write before it starts the next, so its own numbers must rise however
    // the threads interleave.
    EXPECT_TRUE(std::ranges::is_sorted(g));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::ranges::sort(all);
  std::vector<std::uint64_t> want(kThreads * kWrites);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
  EXPECT_EQ(column(f.path, "SELECT COUNT(*) || ' ' || MIN(seq) || ' ' || MAX(seq) FROM ops_events"),
            (std::vector<std::string>{"3200 1 3200"}));
  // The ring holds 2689 to 3200, so asking from 2688 still works and asking from 2687 does not.
  auto ring = store->recent_events_since(3200 - 512);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->size(), 512u);
  EXPECT_EQ(ring->front().seq, 3200u - 511);
  EXPECT_FALSE(store->recent_events_since(3200 - 513));
}

// Writers that meet share batches and are woken together; the store tells
// each committed write's events from its commit, one write after the other,
// so a member applying them as told sees every seq once, in order, and
// nothing of a refused write.
TEST(OpsJournal, ConcurrentWritersAreAnnouncedInSeqOrder) {
  Fixture f;
  auto store = f.open();
  support::Announced announced;
  // Registered before any writer starts, so that no commit goes unannounced.
  store->announce_events([&](const std::vector<OpsEvent>& events) {
    announced.add(events, [](const OpsEvent& e) { return e.seq; });
  });
  constexpr int kThreads = 16, kWrites = 40;
  std::atomic<int> kept{0};
  support::write_at_once(kThreads, kWrites, [&](int t, int i) {
    // Turns 4, 9 and so on up to 39 are refused, 8 of each thread's 40, which leaves 32 kept per
    // thread and 512 in all.
    if (i % 5 == 4) {
      (void)store->write("a", kNow, [](sql::Connection&) -> std::expected<std::vector<OpsOp>, OpsError> {
        return std::unexpected(OpsError::invalid("refused"));
      });
      return;
    }
    if (store->write("a", kNow, body_of({op_change("op_" + std::to_string(t)), ops_op::RemoveUnit{"u"}}))) ++kept;
  });
  EXPECT_EQ(kept.load(), kThreads * kWrites * 4 / 5);
  // One call per kept write, even where writes shared a batch. Each carries two events, so the
  // seqs run from 1 to 1024.
  EXPECT_EQ(announced.calls, static_cast<std::size_t>(kept.load()));
  EXPECT_FALSE(announced.overlapped.load());
  EXPECT_EQ(announced.seqs, support::seqs_from(1, 2 * static_cast<std::size_t>(kept.load())));
}

// Writers that meet share transactions; one whose body fails after writing
// takes back only its own rows, so the journal stays gap-free and the ring
// holds exactly what committed.
TEST(OpsJournal, ConcurrentWritesThatFailLeaveNoGapAndNoStrayRow) {
  Fixture f;
  auto store = f.open();
  constexpr int kThreads = 8, kWrites = 30;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (i % 4 == 3) {
          auto r = store->write("a", kNow, [&](sql::Connection& db) -> std::expected<std::vector<OpsOp>, OpsError> {
            // These seqs differ for every thread and turn and lie far above the real ones, so a
            // single row left behind would show in both COUNT and MAX below.
            EXPECT_TRUE(db.exec("INSERT INTO ops_events (seq, at, actor_id, op) VALUES (" +
                                std::to_string(1'000'000 + t * kWrites + i) + ", 't', 'x', '{}')"));
            return std::unexpected(OpsError::invalid("refused"));
          });
          if (!r && r.error().kind == OpsError::Kind::Invalid) ++refused;
          continue;
        }
        auto r = store->write("a", kNow, body_of({op_change("op_" + std::to_string(t)), ops_op::RemoveUnit{"u"}}));
        EXPECT_TRUE(r) << err(r.error());
        // EXPECT_TRUE does not leave the function, so a failed write must be skipped by hand
        // before its events are read.
        if (!r) continue;
        // A write's own events are consecutive.
        EXPECT_EQ(seqs(*r), (std::vector<std::uint64_t>{r->front().seq, r->front().seq + 1}));
        got[t].insert(got[t].end(), {(*r)[0].seq, (*r)[1].seq});
      }
    });
  for (auto& t : threads) t.join();
  // Turns 3, 7 and so on up to 27 are refused: 7 per thread, which is 30 / 4 rounded down, and 56
  // in all.
  EXPECT_EQ(refused.load(), kThreads * (kWrites / 4));
  std::vector<std::uint64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::ranges::is_sorted(g));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::ranges::sort(all);
  std::vector<std::uint64_t> want(all.size());
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
  const std::string n = std::to_string(all.size());
  EXPECT_EQ(column(f.path, "SELECT COUNT(*) || ' ' || MIN(seq) || ' ' || MAX(seq) FROM ops_events"),
            (std::vector<std::string>{n + " 1 " + n}));
  EXPECT_EQ(*store->journal_head(), all.size());
  // 23 kept writes in each of 8 threads, with two events each, make 368. That is below 512, so the
  // ring still reaches back to seq 1.
  EXPECT_EQ(seqs(*store->recent_events_since(0)), want);
}

TEST(OpsJournal, OperationLocksAreSharedPerId) {
  Fixture f;
  auto store = f.open();
  auto a1 = store->operation_lock("op_a");
  auto a2 = store->operation_lock("op_a");
  auto b = store->operation_lock("op_b");
  // The same id must give the very same lock object, or two callers working on one operation would
  // not exclude each other.
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_NE(a1.get(), b.get());
  std::lock_guard held(*a1);
  // Holding the lock of op_a does not block op_b. try_lock really takes the lock, so it is given
  // back by hand.
  EXPECT_TRUE(b->try_lock());
  b->unlock();
  EXPECT_FALSE(a2->try_lock());
}

}  // namespace
