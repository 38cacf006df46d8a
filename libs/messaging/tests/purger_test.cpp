// The background removal of deleted channels' rows: it is woken by each
// deletion, and a pass that meets a file held past the busy time-out is
// tried again until the queue is empty.

#include <mutex>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "messaging/purger.hpp"
#include "support/process.hpp"

namespace messaging::testing {
namespace {

class Purger : public StoreTest {
 protected:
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

}  // namespace
}  // namespace messaging::testing
