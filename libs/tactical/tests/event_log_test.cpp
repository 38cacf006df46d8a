// The board event log, the live ring, the write frame and the operations
// built on it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support/at_once.hpp"
#include "support/temp_dir.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace event_log_test {

using namespace tactical;

// Fixed time handed to the calls as "now", so a logged event can be compared whole with a literal,
// as the paging test does, without reading a clock.
constexpr std::string_view kNow = "2026-03-04T05:06:07.5Z";

// Gives each test its own database file with one board in it. The members depend on each other in
// declaration order: the store opens a file inside `dir`, and the board is created through the
// store; destruction runs the other way, so the store reference is dropped before the directory
// object. Creating the board logs no event, which is why the first write of a test gets seq 1.
struct Fixture : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "B", "alice", kNow).value().id;

  // A second connection to the store's file, past everything the store keeps in memory. Tests use
  // it to damage rows, to hold a lock and to see what was really committed.
  sql::Connection connect() { return sql::Connection::open(dir / "tactical.db").value(); }

  // One frame whose body appends `n` removals.
  Result<std::vector<EventPtr>> write(std::string_view board_id, std::size_t n) {
    // Goes straight through the write frame instead of a named operation, so a test picks how many
    // events one transaction appends. Only `ops` is filled and the inverse stays empty.
    return store->with_board_write(board_id, kNow, [&](sql::Connection&) -> Result<BoardChange> {
      BoardChange c;
      // The ids x0, x1, ... name nothing on the board. The body changes no row, which is enough
      // here because the frame logs whatever ops it is handed.
      for (std::size_t i = 0; i < n; ++i) c.ops.emplace_back(op::RemoveEntity{"x" + std::to_string(i), "alice"});
      return c;
    });
  }

  // Overload for events held by pointer, as a write and the ring return them; the one below takes
  // the plain events of a page read from the table.
  std::vector<std::uint64_t> seqs(const std::vector<EventPtr>& events) {
    std::vector<std::uint64_t> out;
    for (const EventPtr& e : events) out.push_back(e->seq);
    return out;
  }
  std::vector<std::uint64_t> seqs(const std::vector<TacticalEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const TacticalEvent& e : events) out.push_back(e.seq);
    return out;
  }
  // Both ends are included: range(45, 300) has 256 numbers, and `from` above `to` gives an empty
  // list. `to` must stay below the largest uint64, or the loop condition could not become false.
  std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto s = from; s <= to; ++s) out.push_back(s);
    return out;
  }
};

using TacticalEventLog = Fixture;

// `after` is exclusive and `nextAfter` is the cursor for the following call. On an empty page it
// stays at `after`, so a reader that polls at the end keeps its place.
TEST_F(TacticalEventLog, PagesFollowTheLimitAndTheEnd) {
  ASSERT_TRUE(write(board, 5).has_value());
  // `exhausted` is set when a page comes back short or empty. With five events, {4, 2} finds only
  // seq 5 and is exhausted, while {0, 5} fills its limit and is not, although nothing follows: the
  // reader learns that from one more, empty page. The rows with the largest uint64 lie above
  // SQLite's signed 64-bit range and must not turn into a negative cursor or limit.
  const struct {
    std::uint64_t after, limit;
    std::vector<std::uint64_t> seqs;
    std::uint64_t next;
    bool exhausted;
  } cases[] = {
      {0, 2, {1, 2}, 2, false},
      {2, 2, {3, 4}, 4, false},
      {4, 2, {5}, 5, true},
      {5, 2, {}, 5, true},
      {0, 0, {}, 0, true},
      {0, 5, {1, 2, 3, 4, 5}, 5, false},
      {std::numeric_limits<std::uint64_t>::max(), 10, {}, std::numeric_limits<std::uint64_t>::max(), true},
      {1, std::numeric_limits<std::uint64_t>::max(), {2, 3, 4, 5}, 5, true},
  };
  for (const auto& c : cases) {
    auto page = store->read_events_since(board, c.after, c.limit);
    ASSERT_TRUE(page.has_value());
    // The cursor and limit are printed with a failure, since all the cases share these lines.
    EXPECT_EQ(seqs(page->events), c.seqs) << c.after << "/" << c.limit;
    EXPECT_EQ(page->nextAfter, c.next) << c.after << "/" << c.limit;
    EXPECT_EQ(page->exhausted, c.exhausted) << c.after << "/" << c.limit;
    EXPECT_EQ(page->skippedCorrupt, 0u);
  }
  auto page = store->read_events_since(board, 0, 1);
  ASSERT_TRUE(page.has_value());
  // Compares the whole event, so stream name, board, time and payload all have to survive being
  // stored and parsed again, not just the seq.
  EXPECT_EQ(page->events[0], (TacticalEvent{"tactical", board, 1, std::string(kNow), op::RemoveEntity{"x0", "alice"}}));
}

TEST_F(TacticalEventLog, ACorruptPayloadIsSkippedCountedAndLoggedOnce) {
  ASSERT_TRUE(write(board, 3).has_value());
  auto db = connect();
  // Cuts the JSON off after a key, leaving the row and its seq in place. It has to go through the
  // second connection, because the store itself writes only complete payloads here.
  ASSERT_TRUE(db.exec("UPDATE tactical_events SET payload = '{\"stream\":' WHERE seq = 2").has_value());
  ::testing::internal::CaptureStderr();
  auto page = store->read_events_since(board, 0, 10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(page.has_value());
  // The damaged row sits between two good ones, so this shows that reading goes on behind it: seqs
  // 1 and 3 arrive, 2 is counted, and the cursor moves to 3 so that the next page does not meet
  // the bad row again.
  EXPECT_EQ(seqs(page->events), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(page->skippedCorrupt, 1u);
  EXPECT_EQ(page->nextAfter, 3u);
  const std::string head = "[tactical-store] ERROR: undeserializable tactical_events row (board=" + board +
                           " seq=2) \xE2\x80\x94 skipped and surfaced in skippedCorrupt (R5 Option A): ";
  // rfind with position 0 can match only at the start, which makes this a prefix test. It is an
  // ASSERT because the next check computes size() - 1, which would wrap around on empty output.
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  // The first newline is also the last character, so exactly one line was logged for the one bad
  // row.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // Something must stand between the fixed head and the newline, namely the reason the payload was
  // refused.
  EXPECT_GT(err.size(), head.size() + 1);
}

TEST_F(TacticalEventLog, TheRingKeepsTheNewest256) {
  // All 300 events come from one write, so the ring has to trim within a single commit: 300 - 256
  // = 44 are dropped and 45 is the oldest left.
  ASSERT_TRUE(write(board, 300).has_value());
  EXPECT_EQ(seqs(store->recent_events(board, 0)), range(45, 300));
  // Asking from seq 10 gives the same list as asking from 0. The ring does not report that 11 to
  // 44 are missing; a caller sees it only from the first seq it gets, and finds the rest in the
  // table.
  EXPECT_EQ(seqs(store->recent_events(board, 10)), range(45, 300));
  EXPECT_EQ(seqs(store->recent_events(board, 299)), std::vector<std::uint64_t>{300});
  EXPECT_TRUE(store->recent_events(board, 300).empty());
  // The ring's events are the ones the write handed back.
  auto next = write(board, 1);
  ASSERT_TRUE(next.has_value());
  // Compares addresses, not contents: the ring and the writer share one event object instead of
  // holding copies.
  EXPECT_EQ(store->recent_events(board, 300).at(0).get(), next->at(0).get());
  // Trimming the ring does not touch the log, where all 300 + 1 events can still be read.
  EXPECT_EQ(store->read_events_since(board, 0, 1000)->events.size(), 301u);
}

TEST_F(TacticalEventLog, ARestartedStoreNumbersFromTheStoredHeadAndStartsWithAnEmptyRing) {
  ASSERT_TRUE(write(board, 3).has_value());
  // A second store on the same file stands for the restart. It has nothing of the first one's
  // memory and can know only what was committed.
  TacticalStore restarted(dir / "tactical.db");
  EXPECT_TRUE(restarted.recent_events(board, 0).empty());
  auto unit = create_unit(restarted, board, "alice", "Viper", 1, 2, kNow);
  ASSERT_TRUE(unit.has_value());
  // Three events are stored, so the new store must read that head from the table before it numbers
  // its first write 3 + 1.
  EXPECT_EQ((*unit)->seq, 4u);
  // Undo steps live in memory like the ring, so the only one here belongs to the unit just
  // created.
  EXPECT_EQ(restarted.undo_steps(board).size(), 1u);
}

// A failed head read used to start the stream at 0, after which every write
// collided with the stored seqs until a restart.
TEST_F(TacticalEventLog, AFailedHeadReadEndsTheCallAndTheNextWriteTakesTheNextSeq) {
  ASSERT_TRUE(write(board, 3).has_value());
  TacticalStore restarted(dir / "tactical.db");
  auto holder = connect();
  // Takes the database's write lock on another connection and keeps it, so the call below cannot
  // get its transaction and ends with SQLite's busy code.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").has_value());
  auto blocked = create_unit(restarted, board, "alice", "Viper", 1, 2, kNow);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, TacticalError::Kind::storage);
  EXPECT_EQ(blocked.error().sqlite.code, sql::rc::busy);
  // The failed call must leave no entry behind. An entry kept with a guessed head would number
  // later writes wrongly.
  EXPECT_EQ(restarted.stream_count(), 0u);
  ASSERT_TRUE(holder.exec("ROLLBACK").has_value());
  // Uses the same store object, not a fresh one, to show that it recovers by itself once the lock
  // is gone: 3 stored events, so seq 4.
  auto next = create_unit(restarted, board, "alice", "Viper", 1, 2, kNow);
  ASSERT_TRUE(next.has_value()) << next.error().sqlite.message;
  EXPECT_EQ((*next)->seq, 4u);
}

// Another process on the same file (a second server, a file put back) adds
// events this store has not seen: its next writes take the seqs after them
// instead of failing on a taken one.
TEST_F(TacticalEventLog, EventsWrittenBehindTheStoresBackAreNumberedAfter) {
  ASSERT_TRUE(write(board, 2).has_value());  // the stream's head, 2, is kept in memory
  TacticalStore other(dir / "tactical.db");
  // The other store has its own memory. It reads head 2 from the file and takes seq 3, of which
  // the first store hears nothing.
  ASSERT_TRUE(create_unit(other, board, "alice", "Viper", 1, 2, kNow).has_value());
  auto db = connect();
  // Appends seq 4 without a write frame: here the caller chooses the number. No unit row is
  // involved, which matters for the count at the end.
  ASSERT_TRUE(TacticalStore::append_event(
      db, TacticalEvent{std::string(kEventStream), board, 4, std::string(kNow), op::RemoveEntity{"y", "bob"}}));

  auto next = create_unit(*store, board, "alice", "Hornet", 3, 4, kNow);
  ASSERT_TRUE(next.has_value()) << next.error().sqlite.message;
  // The first store still remembers head 2, so its natural next number, 3, is taken. It has to
  // find the real head, 4, and go on from there.
  EXPECT_EQ((*next)->seq, 5u);
  auto several = write(board, 3);
  ASSERT_TRUE(several.has_value()) << several.error().sqlite.message;
  // The remembered head is right again after one write, and a write of several events continues
  // from it without a gap.
  EXPECT_EQ(seqs(*several), range(6, 8));
  EXPECT_EQ(seqs(store->read_events_since(board, 0, 100)->events), range(1, 8));
  // The ring never held 3 and 4: it starts again at 5.
  EXPECT_EQ(seqs(store->recent_events(board, 0)), range(5, 8));
  // Viper came from the other store and Hornet from this one; the event appended by hand changed
  // no unit.
  EXPECT_EQ(TacticalStore::list_units(db, board).value().size(), 2u);
}

// Each id in the loop is different, so if refused calls left entries, memory would grow with every
// unknown board id a caller sends.
TEST_F(TacticalEventLog, CallsThatCommitNothingLeaveNoStreamEntry) {
  for (int i = 0; i < 1000; ++i) {
    auto r =
        create_unit(*store, "board-none-" + std::to_string(i % 7) + "-" + std::to_string(i), "alice", "c", 0, 0, kNow);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind, TacticalError::Kind::not_found);
  }
  EXPECT_EQ(store->stream_count(), 0u);
  // Nor does an empty change on a real board, while a committed one stays.
  ASSERT_TRUE(clear_strokes(*store, board, "alice", kNow).value().empty());
  EXPECT_EQ(store->stream_count(), 0u);
  ASSERT_TRUE(create_unit(*store, board, "alice", "c", 0, 0, kNow).has_value());
  EXPECT_EQ(store->stream_count(), 1u);
  // The count stays at 1: a refusal for an unknown board neither adds an entry nor disturbs the
  // one of the real board.
  ASSERT_FALSE(create_unit(*store, "board-none", "alice", "c", 0, 0, kNow).has_value());
  EXPECT_EQ(store->stream_count(), 1u);
}

TEST_F(TacticalEventLog, ARefusalOrAThrowRollsBackAndTheNextWriteReusesTheSeq) {
  ASSERT_TRUE(write(board, 2).has_value());
  // The body inserts a row before it refuses, so there is something to roll back. A body that
  // refused at once would prove nothing about the transaction.
  auto refused = store->with_board_write(board, kNow, [&](sql::Connection& db) -> Result<BoardChange> {
    EXPECT_TRUE(TacticalStore::insert_unit(db, board, "ghost", 0, 0, kNow).has_value());
    return std::unexpected(TacticalError::not_found());
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_THROW((void)store->with_board_write(board, kNow,
                                             [&](sql::Connection& db) -> Result<BoardChange> {
                                               (void)TacticalStore::insert_unit(db, board, "ghost", 0, 0, kNow);
                                               // The exception has to reach the caller unchanged,
                                               // but only after the frame has ended its
                                               // transaction; otherwise the write further down
                                               // could not start.
                                               throw std::runtime_error("body failed");
                                             }),
               std::runtime_error);
  auto db = connect();
  EXPECT_TRUE(TacticalStore::list_units(db, board).value().empty());
  auto next = write(board, 1);
  ASSERT_TRUE(next.has_value());
  // Two events were committed, and neither failed call used up a number, so the stream goes on at
  // 3 without a hole.
  EXPECT_EQ(seqs(*next), std::vector<std::uint64_t>{3});
}

TEST_F(TacticalEventLog, ANonFiniteNumberIsRefusedBeforeAnythingIsWritten) {
  // JSON has no way to write infinity or NaN, so such a value could not be logged in a form that
  // reads back.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(create_unit(*store, board, "alice", "c", inf, 0, kNow).error().kind, TacticalError::Kind::invalid);
  EXPECT_EQ(create_stroke(*store, board, "alice", "red", {0, 0, 1, std::nan("")}, kNow).error().kind,
            TacticalError::Kind::invalid);
  TacticalZone zone;
  zone.shape = "circle";
  // Shape and radius are valid, which leaves x as the reason for the refusal.
  zone.radius = 5;
  zone.x = -inf;
  EXPECT_EQ(create_zone(*store, board, "alice", zone, kNow).error().kind, TacticalError::Kind::invalid);
  // Any other path into the log is stopped by the append.
  auto direct = store->with_board_write(board, kNow, [&](sql::Connection&) -> Result<BoardChange> {
    // This op skips the checks of the named operations and meets the one at the append. The kind
    // shows which check answered: `invalid` from an operation, `storage` from the log.
    return BoardChange{{op::MoveNode{"u", inf, 0, 1, std::nullopt}}, {}};
  });
  EXPECT_EQ(direct.error().kind, TacticalError::Kind::storage);
  EXPECT_EQ(store->read_events_since(board, 0, 10)->events.size(), 0u);
  auto db = connect();
  EXPECT_TRUE(TacticalStore::list_units(db, board).value().empty());
}

// Steps used to be pushed after the streams lock was released, so two
// writers could leave them out of seq order.
TEST_F(TacticalEventLog, UndoStepsFollowTheSeqOrderUnderConcurrentWriters) {
  // The 48 writes stay under both limits, fifty undo steps and 256 ring events. With more, the two
  // lists would be trimmed differently and could no longer be compared index by index.
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!create_unit(*store, board, "alice", "c", 0, 0, kNow)) ++failures;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  const auto steps = store->undo_steps(board);
  const auto events = store->recent_events(board, 0);
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(events.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(events[i]->seq, i + 1);
    ASSERT_EQ(steps[i].size(), 1u);
    // Pairs step i with event i: the step must remove the very unit that event created. A step
    // stored out of order would name another writer's unit.
    EXPECT_EQ(std::get<op::RemoveEntity>(steps[i][0]).id, std::get<op::UpsertUnit>(events[i]->op).unit.id) << i;
  }
}

// Writers of one board share batches and are woken together; the store tells
// each committed write's events from its commit, in seq order with no gap.
TEST_F(TacticalEventLog, ConcurrentWritersAreAnnouncedInSeqOrder) {
  // The number of events serves as the head, which holds because seqs start at 1 and have no gaps,
  // and because the limit is far above the count. On this fresh board it is 0.
  const std::uint64_t head = store->read_events_since(board, 0, 1000).value().events.size();
  support::Announced announced;
  // The callback keeps a reference to a local, and the store outlives the test body, so no write
  // may follow once `announced` is gone.
  store->announce_events([&](const std::vector<EventPtr>& events) {
    announced.add(events, [](const EventPtr& e) { return e->seq; });
  });
  constexpr int kThreads = 8, kEach = 30;
  std::atomic<int> failures{0};
  support::write_at_once(kThreads, kEach, [&](int, int) {
    if (!create_unit(*store, board, "alice", "c", 0, 0, kNow)) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(announced.overlapped.load());
  // Compares the order as it was heard, unsorted: 240 writes must give head + 1 to head + 240,
  // each once. Two batches announced in the wrong order would fail here even with every event
  // present.
  EXPECT_EQ(announced.seqs, support::seqs_from(head + 1, kThreads * kEach));
}

// Writes that arrive during a commit share the next transaction: a refusal or
// a throw takes back only its own part, a second board is numbered on its own.
TEST_F(TacticalEventLog, WritesThatWaitForACommitShareTheNextAndKeepTheirOwnOutcomes) {
  const std::string other = create_board(*store, "C", "alice", kNow).value().id;
  // Makes sure the first write is already inside its transaction before the others start.
  // Otherwise one of them could go first and the batch would look different.
  std::latch leading(1);
  std::future<Result<std::vector<EventPtr>>> first = std::async(std::launch::async, [&] {
    return store->with_board_write(board, kNow, [&](sql::Connection& db) -> Result<BoardChange> {
      auto unit = TacticalStore::insert_unit(db, board, "first", 0, 0, kNow);
      EXPECT_TRUE(unit.has_value());
      // Signalled from within the body, after its insert, so the transaction is open from here
      // until the body returns.
      leading.count_down();
      // Held until the four below wait: they go into one transaction.
      while (store->waiting_writes() < 4) std::this_thread::yield();
      return BoardChange{{op::RemoveEntity{"first", "alice"}}, {op::RemoveEntity{"first", std::nullopt}}};
    });
  });
  leading.wait();
  // Four writes now queue behind the first: a success, a refusal, a throw and a write to another
  // board. Their order of arrival is left open, so the checks below must hold for any order.
  auto created =
      std::async(std::launch::async, [&] { return create_unit(*store, board, "alice", "Viper", 1, 2, kNow); });
  auto refused = std::async(std::launch::async, [&] {
    return store->with_board_write(board, kNow, [&](sql::Connection& db) -> Result<BoardChange> {
      EXPECT_TRUE(TacticalStore::insert_unit(db, board, "ghost", 0, 0, kNow).has_value());
      return std::unexpected(TacticalError::not_found());
    });
  });
  auto thrown = std::async(std::launch::async, [&] {
    return store->with_board_write(board, kNow, [&](sql::Connection& db) -> Result<BoardChange> {
      (void)TacticalStore::insert_unit(db, board, "ghost", 0, 0, kNow);
      throw std::runtime_error("body failed");
    });
  });
  auto elsewhere =
      std::async(std::launch::async, [&] { return create_unit(*store, other, "alice", "Hornet", 3, 4, kNow); });

  const auto led = first.get();
  ASSERT_TRUE(led.has_value());
  EXPECT_EQ(seqs(*led), std::vector<std::uint64_t>{1});
  const auto unit = created.get();
  ASSERT_TRUE(unit.has_value()) << unit.error().sqlite.message;
  // Seq 2 whatever the order in the batch, since neither the refused nor the thrown write takes a
  // number.
  EXPECT_EQ((*unit)->seq, 2u);
  const auto no = refused.get();
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().kind, TacticalError::Kind::not_found);
  // The exception belongs to the caller whose body threw; it travels through that future and must
  // not surface in the other three.
  EXPECT_THROW((void)thrown.get(), std::runtime_error);
  const auto apart = elsewhere.get();
  ASSERT_TRUE(apart.has_value()) << apart.error().sqlite.message;
  EXPECT_EQ((*apart)->seq, 1u);

  auto db = connect();
  const auto units = TacticalStore::list_units(db, board).value();
  // The first unit and Viper. Both ghosts were inserted in the shared transaction and had to be
  // taken out of it without losing Viper.
  ASSERT_EQ(units.size(), 2u);
  for (const auto& u : units) EXPECT_NE(u.callsign, "ghost");
  EXPECT_EQ(seqs(store->read_events_since(board, 0, 10)->events), range(1, 2));
  EXPECT_EQ(seqs(store->recent_events(board, 0)), range(1, 2));
  EXPECT_EQ(seqs(store->recent_events(other, 0)), range(1, 1));
  // One step from the first write, which returned its inverse itself, and one from create_unit;
  // the failed writes leave none.
  EXPECT_EQ(store->undo_steps(board).size(), 2u);
  EXPECT_EQ(store->undo_steps(other).size(), 1u);
  // The next write numbers on from what the shared transaction left.
  auto next = write(board, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(seqs(*next), std::vector<std::uint64_t>{3});
}

TEST_F(TacticalEventLog, TheUndoListKeepsFiftyAndANewStepClearsRedo) {
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(create_unit(*store, board, "alice", "c", 0, 0, kNow).has_value());
  const auto steps = store->undo_steps(board);
  ASSERT_EQ(steps.size(), 50u);
  // One event after seq 1 is the event with seq 2. The oldest of the fifty steps must remove that
  // unit, so of 51 steps it was the first that fell off.
  const auto first_kept = store->read_events_since(board, 1, 1)->events.at(0);
  EXPECT_EQ(std::get<op::RemoveEntity>(steps[0][0]).id, std::get<op::UpsertUnit>(first_kept.op).unit.id);
  // The list is at its limit, so one more push must not take it to 51.
  store->push_undo_step(board, {});
  EXPECT_EQ(store->undo_steps(board).size(), 50u);
  store->forget_undo(board);
  EXPECT_TRUE(store->undo_steps(board).empty());
}

using TacticalOperations = Fixture;

TEST_F(TacticalOperations, BoardsAreCreatedRenamedListedAndPurged) {
  auto db = connect();
  // Two layers are opened: the outer value() is the outcome of the query, the inner one tells
  // whether the row exists.
  auto made = TacticalStore::load_board(db, board).value().value();
  EXPECT_EQ(made.id.size(), 42u);
  EXPECT_EQ(made.revision, 1u);
  EXPECT_EQ(made.createdAt, kNow);
  EXPECT_EQ(made.phaseEnteredAt, kNow);
  EXPECT_EQ(made.countdown, default_countdown());

  auto renamed = rename_board(*store, board, "C", "2026-03-04T05:06:08Z");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->first.name, "C");
  EXPECT_EQ(renamed->first.revision, 2u);
  // The event carries the whole board as it is after the rename, with revision 2, and not just the
  // new name.
  EXPECT_EQ(renamed->second->op, TacticalOp(op::UpsertBoard{renamed->first}));
  // A rename is logged but cannot be undone: it leaves no step.
  EXPECT_TRUE(store->undo_steps(board).empty());
  EXPECT_EQ(rename_board(*store, "board-none", "x", kNow).error().kind, TacticalError::Kind::not_found);

  auto second = create_board(*store, "B", "bob", "2026-03-04T05:06:09Z");
  ASSERT_TRUE(second.has_value());
  auto boards = store->list_boards().value();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].id, board);

  ASSERT_TRUE(create_unit(*store, board, "alice", "c", 0, 0, kNow).has_value());
  ASSERT_TRUE(store->set_viewport("alice", board, {1, 1, 1}).has_value());
  // Rows of every table that names the board go with it.
  const char* tables[] = {"tactical_units", "tactical_events", "tactical_board_roles", "tactical_viewports"};
  // Returns true only when a board row was there to delete, so the second call below gives false
  // without being an error.
  EXPECT_TRUE(delete_board(*store, board).value());
  for (const char* table : tables) {
    // A table name cannot be bound as a parameter, so it is joined into the text; the names come
    // from the fixed list above.
    auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE board_id = ?1");
    ASSERT_TRUE(st->bind_all(board).has_value());
    ASSERT_EQ(st->step().value(), sql::Step::row);
    EXPECT_EQ(st->column_int64(0), 0) << table;
  }
  // The purge also clears what the store remembers. With the old entry kept, the board would still
  // have a head and a ring without any rows.
  EXPECT_EQ(store->stream_count(), 0u);
  EXPECT_TRUE(store->undo_steps(board).empty());
  EXPECT_FALSE(delete_board(*store, board).value());
  EXPECT_EQ(create_unit(*store, board, "alice", "c", 0, 0, kNow).error().kind, TacticalError::Kind::not_found);
}

// Every table with a board_id column, found in the schema itself.
std::vector<std::string> board_tables(sql::Connection& db) {
  // Reading the schema means that a new table with this column joins the purge test by itself. A
  // failed query just ends the loop early; the check of the count in that test catches the short
  // list.
  std::vector<std::string> out;
  auto st = db.prepare(
      "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c "
      "WHERE m.type = 'table' AND c.name = 'board_id' ORDER BY m.name");
  while (st && st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// One row for `board_id` in `table`: the board id in every text column that
// needs a value (keys included), 0 in every number column that needs one.
void seed_row(sql::Connection& db, const std::string& table, const std::string& board_id) {
  std::string columns, values;
  // Picks the columns an insert cannot leave out: NOT NULL or key columns without a default. An
  // INTEGER first key column is skipped because SQLite can number it itself. "notnull" is quoted
  // since it is also an SQL keyword.
  auto info = db.prepare("SELECT name, type FROM pragma_table_info(?1) WHERE (\"notnull\" OR pk > 0) AND dflt_value IS NULL "
      "AND NOT (pk = 1 AND type = 'INTEGER')");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->bind_all(table).has_value());
  while (info->step().value_or(sql::Step::done) == sql::Step::row) {
    const std::string type = info->column_text(1);
    columns += (columns.empty() ? "" : ", ") + info->column_text(0);
    // Builds names and values in step. Columns board_id TEXT and x REAL give "(board_id, x) VALUES
    // (?1, 0)". The parameter is numbered, so a single bind fills every text column. Text keys
    // hold the board id too, so seeding a table twice for one id can collide.
    values += std::string(values.empty() ? "" : ", ") + (type == "TEXT" ? "?1" : "0");
  }
  auto insert = db.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
  ASSERT_TRUE(insert.has_value()) << table << ": " << insert.error().message;
  ASSERT_TRUE(insert->bind_all(board_id).has_value());
  ASSERT_TRUE(insert->run().has_value()) << table;
}

std::int64_t rows_of(sql::Connection& db, const std::string& table, const std::string& board_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM " + table + " WHERE board_id = ?1");
  // -1 fits neither expectation of the purge test, 0 or at least 1, so a query that fails cannot
  // pass for an empty table.
  if (!st || !st->bind_all(board_id) || st->step().value_or(sql::Step::done) != sql::Step::row) return -1;
  return st->column_int64(0);
}

TEST_F(TacticalOperations, APurgeTakesTheBoardsRowsOfEveryTableAndNoOthers) {
  auto db = connect();
  const auto tables = board_tables(db);
  // Fails when a table with the column is added or dropped, which asks the maintainer to look at
  // the purge again.
  ASSERT_EQ(tables.size(), 21u);
  const std::string kept = create_board(*store, "K", "bob", kNow).value().id;
  // Rows left behind for an id without a board row go as well.
  for (const std::string& id : {board, kept, std::string("board-orphan")})
    for (const std::string& table : tables) seed_row(db, table, id);
  ASSERT_TRUE(create_unit(*store, board, "alice", "c", 0, 0, kNow).has_value());

  EXPECT_TRUE(delete_board(*store, board).value());
  // The result is false because this id has no board row, yet its rows must still go, as the loop
  // below checks.
  EXPECT_FALSE(delete_board(*store, "board-orphan").value());
  for (const std::string& table : tables) {
    EXPECT_EQ(rows_of(db, table, board), 0) << table;
    EXPECT_EQ(rows_of(db, table, "board-orphan"), 0) << table;
    // At least one, not exactly one: creating the board may have added rows beside the seeded one.
    EXPECT_GE(rows_of(db, table, kept), 1) << table;
  }
  EXPECT_FALSE(TacticalStore::load_board(db, board).value().has_value());
  EXPECT_TRUE(TacticalStore::load_board(db, kept).value().has_value());
}

TEST_F(TacticalOperations, ZonesAndStrokes) {
  TacticalZone freeform;
  freeform.label = "area";
  freeform.shape = "freeform";
  // A value that must not survive. For a freeform zone the frame comes from the points: (0,0),
  // (10,0), (0,10) give x 0, y 0, width 10 and height 10.
  freeform.x = 99;
  freeform.points = {0, 0, 10, 0, 0, 10};
  auto zone = create_zone(*store, board, "alice", freeform, kNow);
  ASSERT_TRUE(zone.has_value());
  const auto& z = std::get<op::UpsertZone>((*zone)->op).zone;
  EXPECT_EQ(std::tuple(z.x, z.y, z.width, z.height), std::tuple(0.0, 0.0, 10.0, 10.0));
  EXPECT_EQ(z.id.size(), 41u);
  auto db = connect();
  EXPECT_EQ(TacticalStore::load_zone(db, board, z.id).value().value(), z);

  // Three numbers are one point and a half, too few for a line. The refusal comes as `not_found`,
  // not as `invalid`.
  EXPECT_EQ(create_stroke(*store, board, "alice", "red", {1, 2, 3}, kNow).error().kind, TacticalError::Kind::not_found);
  std::vector<std::string> ids;
  // Four numbers are the least that passes here. With five, the odd last one is kept as it came,
  // so readers of strokes must cope with a list of odd length.
  for (const auto& points : {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1, 2}}) {
    auto s = create_stroke(*store, board, "alice", "red", points, kNow);
    ASSERT_TRUE(s.has_value());
    const auto& stroke = std::get<op::UpsertStroke>((*s)->op).stroke;
    EXPECT_EQ(stroke.points, points);
    EXPECT_EQ(stroke.id.rfind("stroke-", 0), 0u);
    ids.push_back(stroke.id);
  }
  auto cleared = clear_strokes(*store, board, "bob", "2026-03-04T05:06:10Z");
  ASSERT_TRUE(cleared.has_value());
  ASSERT_EQ(cleared->size(), 2u);
  // One event per stroke, numbered next to each other because they come from one write.
  EXPECT_EQ((*cleared)[0]->seq + 1, (*cleared)[1]->seq);
  for (const auto& e : *cleared)
    EXPECT_EQ(std::get<op::RemoveEntity>(e->op).actorId, std::optional<std::string>("bob"));
  // Undoing the clear writes every stroke back with a higher revision.
  const auto step = store->undo_steps(board).back();
  ASSERT_EQ(step.size(), 2u);
  for (const auto& change : step) {
    auto back = TacticalStore::upsert_stroke(db, std::get<op::UpsertStroke>(change).stroke, "2026-03-04T05:06:11Z");
    ASSERT_TRUE(back.has_value());
    // The rows are gone, so the new revision is one above the carried 1. A client that saw the
    // stroke before can tell the restored one is newer.
    EXPECT_EQ(back->revision, 2u);
  }
  EXPECT_EQ(TacticalStore::list_strokes(db, board).value().size(), 2u);
  // Clearing a board that does not exist succeeds with nothing, unlike create_unit, which answers
  // `not_found`.
  EXPECT_TRUE(clear_strokes(*store, "board-none", "bob", kNow).value().empty());
}

TEST_F(TacticalOperations, WriteBacksTakeOneAboveTheLargerRevision) {
  auto db = connect();
  auto unit = TacticalStore::insert_unit(db, board, "c", 1, 2, kNow).value();
  // Puts the stored row ahead of the record in hand: stored 7, carried 5, so the write-back gives
  // 8. Counting from the carried number alone would give 6 and step back behind the stored row.
  ASSERT_TRUE(db.exec("UPDATE tactical_units SET revision = 7, roster_unit_id = 'old'").has_value());
  unit.revision = 5;
  unit.rosterUnitId = "ru-1";
  auto back = TacticalStore::upsert_unit(db, unit, "later");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 8u);
  EXPECT_EQ(TacticalStore::load_unit(db, board, unit.id).value().value(), *back);
  ASSERT_TRUE(db.exec("DELETE FROM tactical_units").has_value());
  auto again = TacticalStore::upsert_unit(db, unit, "later");
  // With the row gone only the carried revision counts: 5 + 1 = 6.
  EXPECT_EQ(again->revision, 6u);
}

}  // namespace event_log_test
