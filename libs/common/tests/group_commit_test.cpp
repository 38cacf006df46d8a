#include "common/group_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace sql = common::sqlite;
namespace fs = std::filesystem;

using Answer = std::expected<std::int64_t, std::string>;

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = connect();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER);"
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) "
        "DEFERRABLE INITIALLY DEFERRED);"));
  }
  sql::Connection connect(const fs::path& file = {}) {
    auto c = sql::Connection::open(file.empty() ? db_ : file);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  sql::GroupOptions options(const fs::path& file = {}) {
    const fs::path path = file.empty() ? db_ : file;
    return {.file = path, .open = [path]() -> std::expected<sql::Connection, sql::Error> {
              auto c = sql::Connection::open(path);
              // Deferred foreign keys make a COMMIT fail on demand.
              if (c) (void)c->exec("PRAGMA foreign_keys = ON");
              return c;
            }};
  }
  std::vector<std::string> keys(const fs::path& file = {}) {
    auto db = connect(file);
    auto st = db.prepare("SELECT k FROM t ORDER BY rowid");
    std::vector<std::string> out;
    while (st && st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_text(0));
    return out;
  }
  static std::expected<void, sql::Error> insert(sql::Connection& db, const std::string& k) {
    auto st = db.prepare("INSERT INTO t(k, v) VALUES(?1, 0)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(k); !b) return b;
    return st->run();
  }
  // Inserts the keys in order; the first failure is the answer.
  Answer write_keys(std::vector<std::string> ks, std::function<void()> inside = {}, sql::GroupOptions o = {}) {
    if (!o.open) o = options();
    return sql::write_together(
        o,
        [&](sql::Connection& db, const sql::GroupTurn& turn) -> Answer {
          for (const auto& k : ks)
            if (auto r = insert(db, k); !r) return std::unexpected(r.error().message);
          if (inside) inside();
          return static_cast<std::int64_t>(turn.size);
        },
        [](const sql::Error& e) { return "lost: " + e.message; });
  }
  // Waits until `n` writes of the file wait behind the batch under way.
  void wait_waiting(std::size_t n, const fs::path& file = {}) {
    while (sql::grouped_waiting(file.empty() ? db_ : file) < n) std::this_thread::yield();
  }
  // Waits until one more write waits than `before`. The last one queued lets
  // the lead go, and its batch may be taken and answered before this thread
  // looks again, so the lead's end also shows that it was queued.
  template <class Lead>
  void wait_queued(std::size_t before, const Lead& lead) {
    while (sql::grouped_waiting(db_) < before + 1 &&
           lead.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      std::this_thread::yield();
  }

  support::TempDir dir_{"qv-group"};
  fs::path db_ = dir_ / "store.db";
};

// The first write holds its batch open until the others queue behind it, so
// they join its transaction: the one that breaks the key takes back its own
// rows only, a throw reaches its own caller only, and all others commit.
TEST_F(GroupCommit, AFailingWriteRollsBackAloneAndTheOthersCommit) {
  ASSERT_TRUE(write_keys({"taken"}).has_value());
  std::latch leading(1);
  auto first = std::async(std::launch::async, [&] {
    return write_keys({"lead"}, [&] {
      leading.count_down();
      wait_waiting(5);
    });
  });
  leading.wait();
  std::vector<std::future<Answer>> ok;
  const auto queue = [&](auto fn) {
    const auto before = sql::grouped_waiting(db_);
    auto f = std::async(std::launch::async, fn);
    wait_queued(before, first);
    return f;
  };
  ok.push_back(queue([&] { return write_keys({"a1", "a2"}); }));
  auto broken = queue([&] { return write_keys({"half", "taken"}); });
  ok.push_back(queue([&] { return write_keys({"b1"}); }));
  auto thrown = queue([&]() -> Answer { return write_keys({"thrown"}, [] { throw std::runtime_error("body"); }); });
  ok.push_back(queue([&] { return write_keys({"c1", "c2", "c3"}); }));

  auto led = first.get();
  ASSERT_TRUE(led.has_value()) << led.error();
  EXPECT_EQ(*led, 1);  // the lead ran alone
  for (auto& f : ok) {
    auto a = f.get();
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(*a, 6);  // the five queued while it ran joined its transaction
  }
  auto refused = broken.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("UNIQUE"), std::string::npos) << refused.error();
  EXPECT_THROW((void)thrown.get(), std::runtime_error);
  // In the order they were queued; nothing of the failed ones.
  EXPECT_EQ(keys(), (std::vector<std::string>{"taken", "lead", "a1", "a2", "b1", "c1", "c2", "c3"}));
}

// A first write that fails alone has no savepoint to take its part back, so
// the writes queued meanwhile must not join its transaction: they commit in
// the next one, and nothing of it is kept.
TEST_F(GroupCommit, WritesDoNotJoinAFirstWriteThatFailedAlone) {
  std::latch leading(1);
  auto first = std::async(std::launch::async, [&] {
    return sql::write_together(
        options(),
        [&](sql::Connection& db) -> Answer {
          if (auto r = insert(db, "lead part"); !r) return std::unexpected(r.error().message);
          leading.count_down();
          wait_waiting(2);
          if (auto r = insert(db, "lead part"); !r) return std::unexpected(r.error().message);
          return 1;
        },
        [](const sql::Error& e) { return "lost: " + e.message; });
  });
  leading.wait();
  std::vector<std::future<Answer>> queued;
  for (const char* k : {"a", "b"}) {
    const auto before = sql::grouped_waiting(db_);
    queued.push_back(std::async(std::launch::async, [&, k] { return write_keys({k}); }));
    wait_queued(before, first);
  }
  auto led = first.get();
  ASSERT_FALSE(led.has_value());
  EXPECT_NE(led.error().find("UNIQUE"), std::string::npos) << led.error();
  for (auto& f : queued) {
    auto a = f.get();
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(*a, 2);
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
}

// A commit that fails answers every write whose part was kept with the error,
// and none of them sees its committed step.
TEST_F(GroupCommit, AFailedCommitAnswersEveryKeptWriteWithTheError) {
  std::atomic<int> committed{0};
  const auto write = [&](bool orphan, std::function<void()> inside = {}) {
    return sql::write_together(
        options(),
        [&, orphan](sql::Connection& db) -> Answer {
          const char* text =
              orphan ? "INSERT INTO child(parent_id) VALUES (999)" : "INSERT INTO t(k, v) VALUES (hex(randomblob(8)), 1)";
          if (auto r = db.exec(text); !r) return std::unexpected(r.error().message);
          if (inside) inside();
          return 1;
        },
        [](const sql::Error& e) { return "lost: " + e.message; }, [&](Answer&) { ++committed; });
  };
  std::latch leading(1);
  auto first = std::async(std::launch::async, [&] {
    return write(false, [&] {
      leading.count_down();
      wait_waiting(3);
    });
  });
  leading.wait();
  std::vector<std::future<Answer>> rest;
  for (bool orphan : {false, true, false}) {
    const auto before = sql::grouped_waiting(db_);
    rest.push_back(std::async(std::launch::async, [&, orphan] { return write(orphan); }));
    wait_queued(before, first);
  }
  // The three joined the first one's transaction, whose commit the orphan
  // row fails: all four are lost, the first one too.
  rest.insert(rest.begin(), std::move(first));
  for (auto& f : rest) {
    auto a = f.get();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().rfind("lost: ", 0), 0u) << a.error();
  }
  EXPECT_EQ(committed.load(), 0);
  {
    auto db = connect();
    auto st = db.prepare("SELECT (SELECT COUNT(*) FROM t) + (SELECT COUNT(*) FROM child)");
    ASSERT_EQ(st->step().value(), sql::Step::row);
    EXPECT_EQ(st->column_int64(0), 0);
  }
  // The file takes writes again: a batch after the failed one commits.
  auto after = write(false);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(committed.load(), 1);
}

// A write led by another one returns only once its batch's commit is on disk
// and its committed step has run: right after the call, another connection
// sees its row. The writes live outside the calls, so one answered early
// shows here as a failed check rather than a write into a finished call.
TEST_F(GroupCommit, AWriteReturnsOnlyOnceItsCommitIsOnDisk) {
  struct Recorded final : sql::GroupWrite {
    std::string key;
    std::atomic<bool> on_disk{false};
    std::atomic<bool> answered_lost{false};
    bool run(sql::Connection& db, const sql::GroupTurn&) override { return insert(db, key).has_value(); }
    void committed() override { on_disk = true; }
    void lost(const sql::Error&) override { answered_lost = true; }
  };
  struct Seen {
    bool committed = false;
    bool lost = false;
    bool row_visible = false;
  };
  constexpr int kRounds = 10, kFollowers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Recorded>> writes;
    for (int i = 0; i < kFollowers; ++i) {
      writes.push_back(std::make_unique<Recorded>());
      writes.back()->key = std::to_string(round) + ":" + std::to_string(i);
    }
    const auto call = [&](Recorded& w) {
      const auto o = options();
      sql::write_grouped(o, w);
      Seen seen{w.on_disk.load(), w.answered_lost.load(), false};
      const auto stored = keys();
      seen.row_visible = std::find(stored.begin(), stored.end(), w.key) != stored.end();
      return seen;
    };
    // The lead holds its batch open until the followers wait; they then join
    // its transaction and are answered by its thread.
    std::latch leading(1);
    struct Lead final : sql::GroupWrite {
      std::latch* leading;
      std::function<void()> queued;
      bool run(sql::Connection& db, const sql::GroupTurn&) override {
        if (!insert(db, "lead").has_value()) return false;
        leading->count_down();
        queued();
        return true;
      }
      void lost(const sql::Error&) override {}
    } lead;
    lead.leading = &leading;
    lead.queued = [&] { wait_waiting(kFollowers); };
    auto led = std::async(std::launch::async, [&] { sql::write_grouped(options(), lead); });
    leading.wait();
    std::vector<std::future<Seen>> followers;
    for (int i = 0; i < kFollowers; ++i) {
      const auto before = sql::grouped_waiting(db_);
      followers.push_back(std::async(std::launch::async, [&, i] { return call(*writes[i]); }));
      wait_queued(before, led);
    }
    led.get();
    for (auto& f : followers) {
      const Seen seen = f.get();
      EXPECT_FALSE(seen.lost);
      EXPECT_TRUE(seen.committed);
      EXPECT_TRUE(seen.row_visible);
    }
    ASSERT_TRUE(connect().exec("DELETE FROM t"));
  }
}

// A batch is bounded by count and bytes: a write larger than the byte bound
// goes alone, the others fill batches of at most the count.
TEST_F(GroupCommit, BatchesStayWithinTheirBounds) {
  sql::GroupOptions small = options();
  small.limits = {.writes = 3, .bytes = 100};
  small.bytes = 30;
  sql::GroupOptions large = small;
  large.bytes = 150;
  std::latch leading(1);
  auto first = std::async(std::launch::async, [&] {
    return write_keys(
        {"lead"},
        [&] {
          leading.count_down();
          wait_waiting(8);
        },
        small);
  });
  leading.wait();
  std::vector<std::future<Answer>> queued;
  for (int i = 0; i < 8; ++i) {
    const auto before = sql::grouped_waiting(db_);
    queued.push_back(std::async(std::launch::async, [&, i] {
      return write_keys({"w" + std::to_string(i)}, {}, i == 4 ? large : small);
    }));
    wait_queued(before, first);
  }
  ASSERT_TRUE(first.get().has_value());
  std::vector<std::int64_t> sizes;
  for (auto& f : queued) sizes.push_back(f.get().value());
  // Two of 30 bytes join the lead's batch until the count fills it; the next
  // two start a batch that the large one cannot join by bytes, and the large
  // one goes alone.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 3, 2, 2, 1, 3, 3, 3}));
  EXPECT_EQ(keys().size(), 9u);
}

// Two files never share a batch: a write of another file goes on while the
// first file's batch is held open.
TEST_F(GroupCommit, WritesOfAnotherFileDoNotWaitInItsLine) {
  const fs::path other = dir_ / "other.db";
  ASSERT_TRUE(connect(other).exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"));
  std::promise<void> other_done;
  auto done = other_done.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return write_keys({"held"}, [&] {
      // A failure guard only: the other file's write finishes long before.
      EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    });
  });
  auto apart = write_keys({"apart"}, {}, options(other));
  other_done.set_value();
  ASSERT_TRUE(apart.has_value()) << apart.error();
  EXPECT_EQ(*apart, 1);
  ASSERT_TRUE(first.get().has_value());
  EXPECT_EQ(keys(other), std::vector<std::string>{"apart"});
}

// One caller's writes are answered and stored in the order it made them,
// however many others write at once; with batches of two, nearly every
// answer also hands the lead on to a write that waited.
TEST_F(GroupCommit, EachWritersOrderHolds) {
  constexpr int kWriters = 8, kEach = 25;
  for (const std::size_t batch : {std::size_t{64}, std::size_t{2}}) {
    SCOPED_TRACE("batches of at most " + std::to_string(batch));
    ASSERT_TRUE(connect().exec("DELETE FROM t"));
    sql::GroupOptions o = options();
    o.limits.writes = batch;
    std::vector<std::future<bool>> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.push_back(std::async(std::launch::async, [&, w] {
        for (int i = 0; i < kEach; ++i) {
          auto answer = write_keys({std::to_string(w) + ":" + std::to_string(i)}, {}, o);
          if (!answer || *answer < 1 || *answer > static_cast<std::int64_t>(batch)) return false;
        }
        return true;
      }));
    for (auto& f : writers) ASSERT_TRUE(f.get());
    std::vector<int> next(kWriters, 0);
    const auto stored = keys();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kWriters * kEach));
    for (const auto& k : stored) {
      const int w = std::stoi(k.substr(0, k.find(':')));
      EXPECT_EQ(std::stoi(k.substr(k.find(':') + 1)), next[w]++) << k;
    }
  }
}

}  // namespace
