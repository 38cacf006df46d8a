// The background removal of deleted channels' rows: it is woken by each
// deletion, and a pass that meets a file held past the busy time-out is
// tried again until the queue is empty.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "messaging/purger.hpp"
#include "support/process.hpp"

namespace messaging::testing {
namespace {

class Purger : public StoreTest {
 protected:
  void TearDown() override { set_purge_step_hook({}); }

  // The lines the purger logs.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> seen;
    bool any(const std::string& part) {
      std::lock_guard lock(mutex);
      for (const auto& line : seen)
        if (line.find(part) != std::string::npos) return true;
      return false;
    }
  };

  std::unique_ptr<ChannelPurger> start() {
    return std::make_unique<ChannelPurger>(
        store,
        [this](const std::string& line) {
          std::lock_guard lock(lines_.mutex);
          lines_.seen.push_back(line);
        },
        PurgeRetry{std::chrono::milliseconds(10), std::chrono::milliseconds(50)});
  }

  ChannelInfo deleted_channel(const std::string& name, int messages) {
    const auto c = channel(name);
    for (int i = 0; i < messages; ++i) post(c.id, "guava " + std::to_string(i));
    EXPECT_TRUE(*delete_channel(store, c.id));
    return c;
  }

  // n messages with `word`, written straight into the file in one transaction.
  void seed(const std::string& channel_id, int n, const std::string& word) {
    auto db = open(store);
    ASSERT_TRUE(db.has_value());
    auto tx = common::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(upsert_message(*db, MessageInfo::create(channel_id, "usr_a", word + " " + std::to_string(i))));
    ASSERT_TRUE(tx->commit());
  }

  std::int64_t messages_of(const std::string& channel_id) {
    return count("SELECT COUNT(*) FROM messages WHERE channel_id='" + channel_id + "'");
  }

  bool removed(const std::string& channel_id) {
    return count("SELECT COUNT(*) FROM messages WHERE channel_id='" + channel_id + "'") == 0 &&
           count("SELECT COUNT(*) FROM channel_purges") == 0;
  }

  Lines lines_;
};

TEST_F(Purger, StartsWithAPassAndTakesEachDeletionItIsWokenFor) {
  const auto first = deleted_channel("first", 30);
  auto purger = start();
  ASSERT_TRUE(support::eventually([&] { return removed(first.id); }, std::chrono::seconds(60)));
  const auto second = deleted_channel("second", 30);
  purger->wake();
  ASSERT_TRUE(support::eventually([&] { return removed(second.id); }, std::chrono::seconds(60)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'guava'"), 0);
  EXPECT_FALSE(lines_.any("could not"));
}

TEST_F(Purger, AFileHeldPastTheBusyTimeOutIsTriedAgainUntilTheRowsAreGone) {
  const auto drop = deleted_channel("drop", 50);
  // Another writer's lock, kept until its transaction ends: no removal step can commit.
  auto reader = raw();
  ASSERT_TRUE(reader.exec("BEGIN IMMEDIATE; SELECT COUNT(*) FROM messages;"));
  auto purger = start();
  ASSERT_TRUE(support::eventually([&] { return lines_.any("[chat] deleted channels' rows could not be removed: "); },
                                  std::chrono::seconds(60)));
  ASSERT_TRUE(reader.exec("COMMIT"));
  ASSERT_TRUE(support::eventually([&] { return removed(drop.id); }, std::chrono::seconds(60)));
  EXPECT_TRUE(support::eventually([&] { return lines_.any("[chat] deleted channels' rows removed after "); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'guava'"), 0);
}

// A server stopping while a removal is between two steps: the purger ends
// there rather than after the whole removal, the channel stays queued, and
// the next start finishes it.
TEST_F(Purger, AStopBetweenTwoStepsEndsTheRemovalThereAndTheNextStartFinishesIt) {
  const auto drop = channel("drop");
  // With the purger's own step sizes: the index rows in one step, then the
  // messages in three, so a step is left after the first whichever it is.
  constexpr int kMessages = 1200;
  seed(drop.id, kMessages, "papaya");
  ASSERT_TRUE(*delete_channel(store, drop.id));

  std::atomic<ChannelPurger*> held{nullptr};
  std::atomic<bool> stopping{true};
  std::atomic<int> steps{0};
  set_purge_step_hook([&](std::string_view) {
    ++steps;
    if (!stopping) return;
    // Held here, between two steps, until the purger is in hand; then the
    // stop is asked for as a server's shutdown asks it.
    held.wait(nullptr);
    held.load()->stop();
  });
  auto purger = start();
  held = purger.get();
  held.notify_all();
  ASSERT_TRUE(support::eventually([&] { return steps > 0; }, std::chrono::seconds(60)));
  purger->stop();
  EXPECT_EQ(steps, 1) << "the removal went on after the stop";
  EXPECT_EQ(messages_of(drop.id), kMessages);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_purges WHERE channel_id='" + drop.id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'papaya'"), 0);
  purger.reset();

  stopping = false;
  purger = start();
  ASSERT_TRUE(support::eventually([&] { return removed(drop.id); }, std::chrono::seconds(60)));
  EXPECT_GT(steps, 1);
  EXPECT_FALSE(lines_.any("could not"));
}

// The removal takes the rows a step is given, the last step the rest: the
// index rows first, then the messages.
TEST_F(Purger, EachStepTakesTheRowsItIsGiven) {
  struct Case {
    PurgeSteps steps;
    int messages;
    std::vector<std::pair<std::int64_t, std::int64_t>> left;  // index rows, messages after each step but the last
  };
  const Case cases[] = {
      {{.index_rows = 7, .messages = 3}, 20, {{13, 20}, {6, 20}, {0, 20}, {0, 17}, {0, 14}, {0, 11}, {0, 8}, {0, 5}, {0, 2}}},
      {{.index_rows = 4, .messages = 6}, 15, {{11, 15}, {7, 15}, {3, 15}, {0, 15}, {0, 9}, {0, 3}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index rows " << c.steps.index_rows << ", messages " << c.steps.messages);
    const auto word = "kiwi" + std::string(1, static_cast<char>('a' + n));
    const auto drop = channel("drop" + std::to_string(n++));
    for (int i = 0; i < c.messages; ++i) post(drop.id, word + " " + std::to_string(i));
    ASSERT_TRUE(*delete_channel(store, drop.id));
    std::vector<std::pair<std::int64_t, std::int64_t>> left;
    set_purge_step_hook([&](std::string_view) {
      left.emplace_back(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'"),
                        messages_of(drop.id));
    });
    EXPECT_EQ(purge_deleted_channels(store, {}, c.steps).value_or(99), 1u);
    set_purge_step_hook({});
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(removed(drop.id));
  }
}

}  // namespace
}  // namespace messaging::testing
