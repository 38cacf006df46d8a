// Many members writing to the chat store at once: their writes share
// transactions, and none is lost, half-written or answered for another.

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/read_hook.hpp"
#include "helpers.hpp"
#include "support/sqlite_probe.hpp"

namespace messaging::testing {
namespace {

using Concurrent = StoreTest;

TEST_F(Concurrent, WritesAtOnceKeepEveryRowAndIndexAndEachRefusalIsItsOwn) {
  const auto general = channel();
  const auto target = post(general.id, "react here");
  constexpr int kMembers = 12, kEach = 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kMembers; ++t)
    threads.emplace_back([&, t] {
      const std::string member = "usr_" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "note word" + std::to_string(t) + "x" + std::to_string(i);
        if (!post_message(store, general.id, member, body, {}, std::nullopt)) ++failed;
      }
      if (!toggle_reaction(store, target.id, MemberId(member), Emoji("+1"))) ++failed;
      if (!mark_read(dir / "reads" / member / "store", general.id)) ++failed;
    });
  // Refusals that meet the writes above answer for themselves only.
  std::vector<std::string> refusals;
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      auto edited = edit_message(store, "msg_missing", "x");
      auto deleted = delete_message(store, dir.path(), "msg_missing");
      auto reacted = toggle_reaction(store, target.id, MemberId("usr_z"), Emoji("bad emoji"));
      refusals.push_back((edited ? "ok" : edited.error().message) + " | " +
                         (deleted ? "ok" : deleted.error().message) + " | " +
                         (reacted ? "ok" : reacted.error().message));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (const auto& r : refusals)
    EXPECT_EQ(r, "message not found: msg_missing | message not found: msg_missing | "
                 "emoji: must not contain whitespace or control characters");

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1 + kMembers * kEach);
  // The full-text index holds every body once.
  for (int t = 0; t < kMembers; ++t)
    for (int i = 0; i < kEach; ++i) {
      const auto found = search_messages(store, "word" + std::to_string(t) + "x" + std::to_string(i), std::nullopt,
                                         std::nullopt);
      EXPECT_EQ(found.size(), 1u) << t << " " << i;
    }
  const auto after = find_message(store, target.id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->reactions.size(), 1u);
  EXPECT_EQ(after->reactions[0].userIds.size(), static_cast<std::size_t>(kMembers));
  for (int t = 0; t < kMembers; ++t)
    EXPECT_EQ(list_reads(dir / "reads" / ("usr_" + std::to_string(t)) / "store").size(), 1u) << t;
}

// Posts that share a commit are handed on together (the server sends their
// frames from there): once each, in the order they were stored, on one
// thread, each before its own answer; a refused post is not handed on.
TEST_F(Concurrent, PostsOfOneCommitAreHandedOnInCommitOrderBeforeTheirAnswers) {
  const auto general = channel();
  constexpr int kPosts = 6, kRefused = 3;
  std::mutex mu;
  std::vector<std::string> handed;
  std::vector<std::thread::id> threads;
  std::vector<std::string> answers(kPosts);
  const auto hand_on = [&](const MessageInfo& m) {
    std::lock_guard lock(mu);
    handed.push_back(m.id);
    threads.push_back(std::this_thread::get_id());
  };
  ASSERT_TRUE(support::burst_in_one_batch(database_path(store), kPosts, [&](int i) {
    const std::string in = i == kRefused ? "chn_missing" : general.id;
    auto sent = post_channel_message(store, in, "usr_a", "post " + std::to_string(i), {}, std::nullopt, hand_on);
    if (!sent) {
      answers[i] = sent.error().message;
      return;
    }
    std::lock_guard lock(mu);
    answers[i] = std::find(handed.begin(), handed.end(), sent->id) != handed.end() ? "handed on" : "not yet";
  }));
  for (int i = 0; i < kPosts; ++i)
    EXPECT_EQ(answers[i], i == kRefused ? "channel: not found" : "handed on") << i;
  auto db = raw();
  auto st = db.prepare("SELECT id FROM messages ORDER BY rowid");
  ASSERT_TRUE(st);
  std::vector<std::string> stored;
  while (*st->step() == common::sqlite::Step::row) stored.push_back(st->column_text(0));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kPosts - 1));
  EXPECT_EQ(handed, stored);
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kPosts - 1);
}

// A post refused after its message row (and so its index row) was written
// takes both back with its savepoint; the posts beside it in the batch keep
// theirs, and the one after it takes its row id without its words.
TEST_F(Concurrent, APostRefusedAfterItsInsertInABatchLeavesNoIndexRow) {
  const auto general = channel();
  support::exec(dir / "messaging.db",
                "CREATE TRIGGER refuse_attachment AFTER INSERT ON attachments WHEN new.name = 'refused.pdf' "
                "BEGIN SELECT RAISE(ABORT, 'attachment refused'); END");
  const std::vector<std::string> words = {"alpha", "bravo", "charlie"};
  std::vector<std::string> answers(words.size());
  ASSERT_TRUE(support::burst_in_one_batch(database_path(store), static_cast<int>(words.size()), [&](int i) {
    std::vector<Attachment> files;
    if (i == 1) files.push_back(Attachment{"att_r", "refused.pdf", "application/pdf", 1, "attachments/r.pdf"});
    auto sent = post_message(store, general.id, "usr_a", words[i] + " post", std::move(files), std::nullopt);
    answers[i] = sent ? "stored" : sent.error().detail;
  }));
  EXPECT_EQ(answers[0], "stored");
  EXPECT_NE(answers[1].find("attachment refused"), std::string::npos) << answers[1];
  EXPECT_EQ(answers[2], "stored");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'bravo'"), 0);
  EXPECT_TRUE(search_messages(store, "bravo", std::nullopt, std::nullopt).empty());
  for (const char* kept : {"alpha", "charlie"})
    EXPECT_EQ(search_messages(store, kept, std::nullopt, std::nullopt).size(), 1u) << kept;
  auto checked = raw().exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
}

// Exports beside writers, with a threshold of the log that a few posts pass,
// and a drain limit that only the end of the read inside can cut short.
class ConcurrentExports : public StoreTest {
 protected:
  static constexpr std::uint64_t kThreshold = 64 * 1024;
  void SetUp() override {
    common::sqlite::set_log_threshold(kThreshold);
    common::sqlite::set_long_read_drain_limit(std::chrono::hours(1));
  }
  void TearDown() override {
    common::set_read_hook({});
    common::sqlite::set_log_threshold(common::sqlite::kLogThreshold);
    common::sqlite::set_long_read_drain_limit(common::sqlite::kLongReadDrainLimit);
  }
  std::uint64_t log_bytes() const {
    std::error_code ec;
    const auto size = fs::file_size(database_path(store).string() + "-wal", ec);
    return ec ? 0 : size;
  }
  // Whether `done` came true within a bound generous for a busy machine.
  template <class Done>
  static bool within_bound(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
};

// An export is a long read: one started while the log is past its threshold
// and another export holds its snapshot waits at the gate until that one has
// ended, then resets the log and reads the file as it is then. The writers
// meanwhile go on.
TEST_F(ConcurrentExports, AnExportWaitsAtTheGateWhileAnotherHoldsALogPastItsThreshold) {
  const auto general = channel();
  post(general.id, "before");
  const fs::path db = database_path(store);
  std::atomic<int> in{0};
  std::atomic<bool> held{false};
  std::latch release{1};
  common::set_read_hook([&](std::string_view read) {
    if (read != "export" || in.fetch_add(1) > 0) return;
    held = true;
    release.wait();
  });
  std::optional<Result<std::string>> first, second;
  std::thread first_export([&] { first = export_workspace(store); });
  std::thread second_export;
  if (within_bound([&] { return held.load(); })) {
    for (int i = 0; i < 200 && log_bytes() <= kThreshold; ++i) post(general.id, "grows " + std::string(3000, 'x'));
    EXPECT_GT(log_bytes(), kThreshold) << "the export inside holds the log";
    second_export = std::thread([&] { second = export_workspace(store); });
    EXPECT_TRUE(within_bound([&] { return in > 1 || common::sqlite::long_reads_waiting(db) > 0; }));
    EXPECT_EQ(common::sqlite::long_reads_waiting(db), 1u);
    EXPECT_EQ(in.load(), 1) << "the second export read while the first held the log";
    post(general.id, "while an export waits");
  } else {
    ADD_FAILURE() << "the first export never reached its read";
  }
  release.count_down();
  first_export.join();
  if (second_export.joinable()) second_export.join();

  ASSERT_TRUE(first && *first) << (first && !*first ? (*first).error().detail : "");
  ASSERT_TRUE(second && *second) << (second && !*second ? (*second).error().detail : "");
  EXPECT_EQ(in.load(), 2);
  EXPECT_EQ((*first)->find("while an export waits"), std::string::npos);
  EXPECT_NE((*second)->find("while an export waits"), std::string::npos) << "read from before the wait";
  EXPECT_LE(log_bytes(), kThreshold) << "the log was reset at the gate";
}

}  // namespace
}  // namespace messaging::testing
