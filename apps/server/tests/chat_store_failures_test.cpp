// The operator's view of chat store failures: which ones print a line, and
// the line itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "rpc/chat/store_failures.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FailureBursts, ALineOpensEachBurstOfTheSameFailure) {
  auto now = std::chrono::steady_clock::time_point{};
  ws::FailureBursts bursts([&] { return now; }, 60s);
  const struct {
    std::chrono::seconds after;  // since the previous row
    const char* key;
    bool opens;
  } rows[] = {
      {0s, "a", true},    // the first failure prints
      {1s, "a", false},   // repeats within the quiet time belong to its burst
      {58s, "a", false},  // 59 s after the line
      {0s, "b", true},    // another failure has its own burst
      {1s, "a", true},    // 60 s after a's line: the next burst
      {30s, "b", false},  // b's line was 31 s ago
      {29s, "b", true},   // 60 s
      {0s, "a", false},   // a's line was 59 s ago
  };
  for (const auto& r : rows) {
    now += r.after;
    EXPECT_EQ(bursts.opens_burst(r.key), r.opens) << r.key << " at " << now.time_since_epoch().count();
  }
}

std::string reported(ws::FailureBursts& bursts, const std::vector<messaging::Error>& errors,
                     const char* operation = "channel.create") {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  if (!out) return {};
  for (const auto& e : errors) ws::report_chat_store_failure(bursts, out, "/data/store", operation, e);
  std::rewind(out);
  std::string text;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

TEST(ChatStoreFailures, StorageFailuresPrintTheDatabaseAndItsTextOncePerBurst) {
  auto now = std::chrono::steady_clock::time_point{};
  ws::FailureBursts bursts([&] { return now; });
  const messaging::Error locked{messaging::ErrorKind::storage, "chat store unavailable", "database is locked"};
  const messaging::Error no_column{messaging::ErrorKind::storage, "chat store unavailable",
                                   "table channels has no column named category_id"};

  // Refusals that are the answer, not a failure, print nothing.
  EXPECT_EQ(reported(bursts, {{messaging::ErrorKind::invalid, "name: required", ""},
                              {messaging::ErrorKind::not_found, "channel: not found", ""}}),
            "");
  EXPECT_EQ(reported(bursts, {locked, locked, no_column, locked}),
            "[chat] channel.create failed: /data/messaging.db: database is locked\n"
            "[chat] channel.create failed: /data/messaging.db: table channels has no column named category_id\n");
  // The same failure from another operation is still the same burst.
  EXPECT_EQ(reported(bursts, {locked}, "message.send"), "");
  now += ws::FailureBursts::kQuiet;
  EXPECT_EQ(reported(bursts, {locked}, "message.send"),
            "[chat] message.send failed: /data/messaging.db: database is locked\n");
  // Without a database text the fixed one stands in.
  EXPECT_EQ(reported(bursts, {{messaging::ErrorKind::storage, "chat store unavailable", ""}}),
            "[chat] channel.create failed: /data/messaging.db: chat store unavailable\n");
}

}  // namespace
