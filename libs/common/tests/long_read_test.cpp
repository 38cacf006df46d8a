// The write-ahead log of a file under long reads that follow one another
// without a gap, under writers alone, and under a read the gate cannot see.
// Sizes are counted after a fixed number of commits, never in time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sql = common::sqlite;
namespace fs = std::filesystem;

// Small enough for a few hundred commits to pass it; the bound keeps its
// ratio to the threshold.
constexpr std::uint64_t kThreshold = 256 * 1024;
constexpr std::uint64_t kBound = kThreshold * (sql::kLogBound / sql::kLogThreshold);

// A long read on a thread of its own: it takes its snapshot and keeps it
// until released.
class HeldRead {
 public:
  // `gated`: through the file's gate, as the stores' long reads go; without
  // it, as a read of another process that the gate cannot see.
  // `never_waits`: on a thread marked never to wait at a gate.
  HeldRead(const fs::path& file, bool gated = true, bool never_waits = false)
      : thread_([this, file, gated, never_waits] {
          if (never_waits) sql::never_wait_at_gates();
          auto db = sql::Connection::open(file);
          if (!db) return;
          std::optional<sql::LongRead> gate;
          if (gated) gate.emplace(*db);
          auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
          auto st = db->prepare("SELECT COUNT(*) FROM t");
          if (tx && st && st->step().value_or(sql::Step::done) == sql::Step::row) rows_ = st->column_int64(0);
          begun_ = true;
          release_.wait();
        }) {}
  ~HeldRead() { release(); }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  bool begun() const { return begun_.load(); }
  std::int64_t rows() const { return rows_.load(); }
  void wait_begun() const {
    while (!begun()) std::this_thread::yield();
  }
  // Whether it had its snapshot within `bound`.
  bool wait_begun_for(std::chrono::steady_clock::duration bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!begun() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return begun();
  }
  void release() {
    if (!thread_.joinable()) return;
    release_.count_down();
    thread_.join();
  }

 private:
  std::atomic<bool> begun_{false};
  std::atomic<std::int64_t> rows_{-1};
  std::latch release_{1};
  std::thread thread_;
};

class LongReads : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::set_log_threshold(kThreshold);
    auto db = sql::Connection::open(file_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(sql::use_write_ahead(*db));
    ASSERT_TRUE(db->exec("CREATE TABLE t(v BLOB)"));
    writer_ = std::move(*db);
  }
  void TearDown() override {
    sql::set_log_threshold(sql::kLogThreshold);
    sql::set_long_read_drain_limit(sql::kLongReadDrainLimit);
  }

  std::uint64_t log_bytes() const {
    std::error_code ec;
    const auto size = fs::file_size(file_.string() + "-wal", ec);
    return ec ? 0 : size;
  }
  // `n` commits of a row of about a page each; the largest log seen after one.
  std::uint64_t write(int n) {
    std::uint64_t peak = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(writer_->exec("INSERT INTO t(v) VALUES(randomblob(3000))"));
      peak = std::max(peak, log_bytes());
    }
    return peak;
  }
  // Commits of a row each until the log is past the threshold (2000 at the
  // most); how many.
  int write_past_threshold() {
    int written = 0;
    for (; written < 2000 && log_bytes() <= kThreshold; ++written) write(1);
    return written;
  }
  // One read held inside the file's gate and the log pushed past the
  // threshold, then `closer` started: it closes the gate and waits at it.
  // How many rows were written.
  int close_gate_behind(const HeldRead& inside, std::optional<HeldRead>& closer) {
    inside.wait_begun();
    const int written = write_past_threshold();
    closer.emplace(file_);
    while (sql::long_reads_waiting(file_) == 0) std::this_thread::yield();
    return written;
  }
  // Until `next` has its snapshot or waits at the gate.
  void wait_begun_or_waiting(const HeldRead& next) const {
    while (!next.begun() && sql::long_reads_waiting(file_) == 0) std::this_thread::yield();
  }

  support::TempDir dir_{"qv-long-read", support::memory_temp_base()};
  fs::path file_ = dir_ / "store.db";
  std::optional<sql::Connection> writer_;
};

// Each long read begins before the one before it has ended, so some read
// always holds the log: without the gate it only grows. With it, a read that
// comes while the log is past the threshold waits for the one inside, then
// resets the log.
TEST_F(LongReads, ReadsThatOverlapWithoutAGapKeepTheLogUnderItsBound) {
  auto held = std::make_unique<HeldRead>(file_);
  held->wait_begun();
  const std::uint64_t grown = write(200);
  EXPECT_GT(grown, kBound) << "a held read keeps the log from being folded back";

  std::uint64_t peak = 0;
  for (int round = 0; round < 8; ++round) {
    auto next = std::make_unique<HeldRead>(file_);
    wait_begun_or_waiting(*next);
    const std::uint64_t during = write(30);
    if (round > 0) peak = std::max(peak, during);
    held->release();
    next->wait_begun();
    held = std::move(next);
  }
  EXPECT_LE(peak, kBound);
  EXPECT_LE(log_bytes(), kBound);
  held->release();

  // The next long read after the last one finds the log back under the
  // threshold, and every commit in the file.
  write(40);
  HeldRead last(file_);
  last.wait_begun();
  EXPECT_LE(log_bytes(), kThreshold);
  EXPECT_EQ(last.rows(), 200 + 8 * 30 + 40);
}

// A thread inside the gate (a listing that reads its rows' details through
// another connection) goes on at once, whatever the log's size: waiting for
// the reads inside would be waiting for itself.
TEST_F(LongReads, AThreadAlreadyInsideTheGateNeverWaitsAtIt) {
  std::atomic<bool> outer_in{false}, nested_in{false};
  std::latch go{1}, release{1};
  std::thread reader([&] {
    auto outer_db = sql::Connection::open(file_);
    auto inner_db = sql::Connection::open(file_);
    if (!outer_db || !inner_db) return;
    const sql::LongRead outer(*outer_db);
    auto tx = sql::Transaction::begin(*outer_db, sql::Transaction::Mode::deferred);
    (void)outer_db->exec("SELECT COUNT(*) FROM t");
    outer_in = true;
    go.wait();
    const sql::LongRead inner(*inner_db);
    nested_in = true;
    release.wait();
  });
  while (!outer_in) std::this_thread::yield();
  // Past the threshold while the outer read holds the log.
  write(100);
  ASSERT_GT(log_bytes(), kThreshold);
  go.count_down();
  while (!nested_in && sql::long_reads_waiting(file_) == 0) std::this_thread::yield();
  EXPECT_TRUE(nested_in);
  EXPECT_EQ(sql::long_reads_waiting(file_), 0u);
  release.count_down();
  reader.join();
}

// A read the gate does not know (another process's) keeps the log: the
// reset cannot happen, and the long reads go in all the same.
TEST_F(LongReads, AReadOutsideTheGateHoldsTheLogButNoLongReadIsRefused) {
  HeldRead outside(file_, /*gated=*/false);
  outside.wait_begun();
  const std::uint64_t grown = write(200);
  ASSERT_GT(grown, kThreshold);
  for (int i = 0; i < 3; ++i) {
    HeldRead read(file_);
    read.wait_begun();
    EXPECT_EQ(read.rows(), 200);
  }
  EXPECT_GE(log_bytes(), grown);
  outside.release();
  HeldRead after(file_);
  after.wait_begun();
  write(1);
}

// Writers alone: a log that grew while a read held it is started again by
// the writers once the read has ended, and the file is cut back to the
// threshold instead of keeping the size it reached.
TEST_F(LongReads, ALogTheWritersStartAgainShrinksBackToTheThreshold) {
  {
    HeldRead outside(file_, /*gated=*/false);
    outside.wait_begun();
    // Past the pages after which a commit folds the log back by itself.
    for (int i = 0; i < 200 && log_bytes() < 6u * 1024 * 1024; ++i) write(10);
    ASSERT_GE(log_bytes(), 6u * 1024 * 1024);
  }
  const std::uint64_t grown = log_bytes();
  write(5);
  EXPECT_LE(log_bytes(), kThreshold) << "grown to " << grown;
}

// Writers beside readers of a moment each, one after another (no long read,
// so no gate): a log folded back starts again at the next write only if no
// read is on it just then. Past the threshold the commit resets it, so it
// stays within the frames after which a commit folds it back.
TEST_F(LongReads, WritersBesideShortReadsKeepTheLogBounded) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      auto db = sql::Connection::open(file_);
      if (!db) return;
      auto st = db->prepare("SELECT v FROM t ORDER BY rowid DESC LIMIT 1");
      if (!st) return;
      for (int i = 0; i < 10'000'000 && !stop; ++i) {
        st->reset();
        (void)st->step();
      }
    });
  }
  const std::uint64_t peak = write(3000);
  stop = true;
  for (auto& t : readers) t.join();
  // A thousand frames of a page each (the library's defaults).
  constexpr std::uint64_t kFolded = 1000 * (4096 + 24);
  EXPECT_LE(peak, kFolded + kFolded / 4);
}

// A read inside that outlasts the drain limit: the read that waited it out
// goes in without a reset, and the reads after it go in at once while the log
// has not grown on, instead of each waiting out the limit again.
TEST_F(LongReads, AReadThatOutlastsTheDrainLimitHoldsUpOnlyTheReadThatWaitedItOut) {
  HeldRead held(file_);
  held.wait_begun();
  EXPECT_GT(write(200), kThreshold);

  sql::set_long_read_drain_limit(std::chrono::milliseconds(1));
  HeldRead waited(file_);
  waited.wait_begun();
  EXPECT_GT(log_bytes(), kThreshold) << "no reset while a read holds the log";

  // Were the next read to close the gate again, it would wait for as long as
  // the reads inside are held.
  sql::set_long_read_drain_limit(std::chrono::hours(1));
  HeldRead next(file_);
  wait_begun_or_waiting(next);
  EXPECT_TRUE(next.begun());
  EXPECT_EQ(sql::long_reads_waiting(file_), 0u);

  held.release();
  waited.release();
  next.release();
  EXPECT_EQ(next.rows(), 200);
}

// The limit is a span of milliseconds: a read held past it lets the read
// that waited at the gate in after about the limit, not a thousand times it.
TEST_F(LongReads, AReadHeldPastTheDrainLimitLetsTheNextLongReadInAfterAboutTheLimit) {
  HeldRead held(file_);
  held.wait_begun();
  EXPECT_GT(write(200), kThreshold);

  sql::set_long_read_drain_limit(std::chrono::milliseconds(200));
  HeldRead next(file_);
  // Generous for a machine whose every core is busy, and far short of the
  // limit read as seconds.
  const bool in = next.wait_begun_for(std::chrono::seconds(30));
  const std::uint64_t log = log_bytes();
  held.release();
  EXPECT_TRUE(in) << "the read inside was still held";
  EXPECT_GT(log, kThreshold) << "no reset while a read holds the log";
  next.release();
  EXPECT_EQ(next.rows(), 200);
}

// A reset that failed (a read outside the gate holds an old snapshot) is
// tried again only once the log has grown on by half the threshold, not by
// every commit past the library's own checkpoint and every long read that
// comes meanwhile: each try holds the writers off for a while.
TEST_F(LongReads, AFailedResetIsTriedAgainOnlyOnceTheLogHasGrownOn) {
  HeldRead outside(file_, /*gated=*/false);
  outside.wait_begun();
  // Past the frames after which each commit folds the log back by itself
  // and may reset it.
  constexpr std::uint64_t kFolded = 1000 * (4096 + 24);
  for (int i = 0; i < 200 && log_bytes() <= kFolded; ++i) write(10);
  ASSERT_GT(log_bytes(), kFolded);
  {
    HeldRead read(file_);
    read.wait_begun();
  }
  ASSERT_GE(sql::log_resets_tried(file_), 1u);

  const std::uint64_t tried = sql::log_resets_tried(file_);
  const std::uint64_t from = log_bytes();
  for (int round = 0; round < 4; ++round) {
    write(2);
    HeldRead read(file_);
    read.wait_begun();
  }
  ASSERT_GE(log_bytes(), from) << "the log was reset under a read outside the gate";
  ASSERT_LT(log_bytes() - from, kThreshold / 2);
  // The try before may have left it close to growing on: one more at most.
  EXPECT_LE(sql::log_resets_tried(file_) - tried, 1u);
}

}  // namespace

namespace {

// A thread that every request needs (the blocking pool's) is never held at a
// closed gate, and the read it takes there is not one the reset waits for:
// reads that keep coming on such threads cannot keep the gate shut.
TEST_F(LongReads, AThreadMarkedNeverToWaitGoesPastAClosedGateAndIsNotWaitedFor) {
  sql::set_long_read_drain_limit(std::chrono::hours(1));
  HeldRead inside(file_);
  std::optional<HeldRead> closer;
  const int written = close_gate_behind(inside, closer);
  ASSERT_GT(log_bytes(), kThreshold);

  HeldRead marked(file_, true, true);
  EXPECT_TRUE(marked.wait_begun_for(std::chrono::seconds(60)));
  EXPECT_FALSE(closer->begun());
  EXPECT_EQ(sql::long_reads_waiting(file_), 1u);

  // The closer waits for the read it found inside, not for the marked one.
  inside.release();
  EXPECT_TRUE(closer->wait_begun_for(std::chrono::seconds(60)));
  EXPECT_EQ(inside.rows(), 0);
  EXPECT_EQ(marked.rows(), written);
  marked.release();
  closer->release();
  EXPECT_EQ(closer->rows(), written);
}

// A marked thread's read that went in while the gate was open holds the log
// like any other: the read that closes the gate waits for it, then resets.
// Were it not counted, the reset would be tried beside its snapshot and fail.
TEST_F(LongReads, AMarkedThreadsReadInsideAnOpenGateIsWaitedForByTheReset) {
  sql::set_long_read_drain_limit(std::chrono::hours(1));
  HeldRead marked(file_, true, true);
  marked.wait_begun();
  const int written = write_past_threshold();
  ASSERT_GT(log_bytes(), kThreshold);
  const auto resets = sql::log_resets_tried(file_);
  HeldRead closer(file_);
  while (sql::long_reads_waiting(file_) == 0 && !closer.begun()) std::this_thread::yield();

  // The closer counts itself waiting and tries the reset under one lock: no
  // reset yet means it waits for the marked read.
  EXPECT_FALSE(closer.begun());
  EXPECT_EQ(sql::log_resets_tried(file_), resets) << "the reset was tried beside the marked read's snapshot";
  marked.release();
  ASSERT_TRUE(closer.wait_begun_for(std::chrono::seconds(60)));
  EXPECT_EQ(sql::log_resets_tried(file_), resets + 1);
  EXPECT_LE(log_bytes(), kThreshold);
  EXPECT_EQ(marked.rows(), 0);
  EXPECT_EQ(closer.rows(), written);
}

}  // namespace

namespace {

// A thread marked for one read (one that requests of every kind may wait
// for) goes past a closed gate for that read alone: its next long read
// waits at the gate as before.
TEST_F(LongReads, AThreadMarkedForOneReadGoesPastAClosedGateForThatReadAlone) {
  sql::set_long_read_drain_limit(std::chrono::hours(1));
  HeldRead inside(file_);
  std::optional<HeldRead> closer;
  const int written = close_gate_behind(inside, closer);
  ASSERT_GT(log_bytes(), kThreshold);

  std::atomic<std::int64_t> marked_rows{-1};
  std::atomic<bool> next_begun{false};
  std::thread reader([&] {
    auto db = sql::Connection::open(file_);
    if (!db) return;
    {
      const sql::NeverWaitingAtGates marked;
      const sql::LongRead gate(*db);
      auto st = db->prepare("SELECT COUNT(*) FROM t");
      if (st && st->step().value_or(sql::Step::done) == sql::Step::row) marked_rows = st->column_int64(0);
    }
    const sql::LongRead gate(*db);
    next_begun = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((marked_rows < 0 || sql::long_reads_waiting(file_) < 2) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(marked_rows.load(), written);
  EXPECT_EQ(sql::long_reads_waiting(file_), 2u) << "the next read went past the gate too";
  EXPECT_FALSE(next_begun.load());

  inside.release();
  reader.join();
  EXPECT_TRUE(next_begun.load());
  EXPECT_TRUE(closer->wait_begun_for(std::chrono::seconds(60)));
}

}  // namespace
