/*
 * Checks the bounded in-memory event log, the journal file it can append to, the millisecond clock
 * and the similar ring of log lines. Most tests inject a fixed clock, so stamps and whole journal
 * lines can be compared exactly. Events go to memory whether or not a journal is set, and copies
 * of a log or buffer act on the same ring. Journal tests write inside a temporary folder and read
 * the result back from disk.
 */
#include "host_core/event_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace host_core {
namespace {

// Binary mode keeps newlines as written; a file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

WallClock fixed_clock(std::int64_t ms) {
  return [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
}

TEST(EventLog, KeepsTheLastEventsOldestFirst) {
  EventLog log(host_event_capacity);
  // One more than the 500 kept: "1" drops out, leaving "2" to "501".
  for (int i = 1; i <= 501; ++i) log.record("k", std::to_string(i));
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().message, "2");
  EXPECT_EQ(events.back().message, "501");

  // Copies of the handle share the ring.
  const EventLog copy = log;
  copy.record_text("other", "x");
  EXPECT_EQ(log.snapshot().back().kind, "other");
}

TEST(EventLog, JournalLineIsExactlyTheThreeKeys) {
  support::TempDir dir;
  EventLog log(10, fixed_clock(1'700'000'000'123));
  // Nothing here creates "state", so the journal has to make its own parent folder.
  const auto path = dir / "state" / "host-journal.jsonl";
  EXPECT_FALSE(log.journal_path());
  log.record("started", "quote \" and\nline");  // before a journal: memory only
  log.set_journal(path);
  EXPECT_EQ(log.journal_path(), path);
  log.record("started", "Server \"A\" started");
  log.record("exited", "bye");
  // Comparing the whole file pins key order, escaping and the closing newline, and shows that the
  // event recorded before set_journal is not written later.
  EXPECT_EQ(read_all(path), "{\"atMs\":1700000000123,\"kind\":\"started\",\"message\":\"Server \\\"A\\\" started\"}\n"
                            "{\"atMs\":1700000000123,\"kind\":\"exited\",\"message\":\"bye\"}\n");
  EXPECT_EQ(log.snapshot().size(), 3u);
}

TEST(EventLog, JournalRotatesOnlyPastTheLimit) {
  support::TempDir dir;
  const auto path = dir / "host-journal.jsonl";
  const auto old = dir / "host-journal.jsonl.1";
  EventLog log(10, fixed_clock(5));
  log.set_journal(path);
  const std::string line = R"({"atMs":5,"kind":"k","message":"m"})"
                           "\n";

  // Exactly at the limit is not past it, so the next line is still appended. The temporary stream
  // closes at the end of the statement, so the bytes are on disk before record runs.
  std::ofstream(path, std::ios::binary) << std::string(journal_rotate_bytes, 'x');
  std::ofstream(old, std::ios::binary) << "older";
  log.record("k", "m");
  EXPECT_EQ(std::filesystem::file_size(path), journal_rotate_bytes + line.size());
  EXPECT_EQ(read_all(old), "older");

  // One byte past the limit, the next record first moves the file over the old ".1", replacing
  // "older", then starts a new one with its own line.
  std::filesystem::resize_file(path, journal_rotate_bytes + 1);
  log.record("k", "m");
  EXPECT_EQ(read_all(path), line);
  EXPECT_EQ(std::filesystem::file_size(old), journal_rotate_bytes + 1);
}

TEST(EventLog, UnwritableJournalStillRecords) {
  support::TempDir dir;
  // A regular file as the parent makes the journal's folder impossible to create.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  EventLog log(10);
  log.set_journal(dir / "blocker" / "host-journal.jsonl");
  log.record("k", "still here");
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "still here");
}

TEST(Clock, BeforeEpochStampsZero) {
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500))), 0u);
  // Part milliseconds are cut off: 1,234,567 microseconds give 1234.
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::microseconds(1'234'567))), 1234u);
  EventLog log(2, fixed_clock(-10'000));
  log.record("k", "m");
  EXPECT_EQ(log.snapshot()[0].at_ms, 0u);
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(LogBuffer, RingSnapshotAndClear) {
  LogBuffer buf(2000, fixed_clock(42));
  // Odd numbers are "info", even ones "error"; the 2001st push drops "1", so the oldest left is
  // the "error" line "2".
  for (int i = 1; i <= 2001; ++i) buf.push(i % 2 ? "info" : "error", std::to_string(i));
  auto lines = buf.snapshot();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), (LogLine{"error", "2", 42}));
  EXPECT_EQ(lines.back(), (LogLine{"info", "2001", 42}));
  EXPECT_EQ(wire::write_text(lines.back()), R"({"atMs":42,"level":"info","line":"2001"})");
  const LogBuffer shared = buf;
  shared.clear();
  EXPECT_TRUE(buf.snapshot().empty());
}

}  // namespace
}  // namespace host_core
