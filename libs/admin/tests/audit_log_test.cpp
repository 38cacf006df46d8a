/*
 * Exercises the audit log against real files in a temporary folder, from the bytes append writes
 * to the entries read_recent gives back. Some tests fill the log through append. Others write the
 * file directly, to set an exact size or to plant damaged lines that append would not produce. The
 * expectations fix the line format, the rotation threshold, the newest-first order, the read
 * limits, and how failed appends are reported on stderr.
 */
#include "admin/audit_log.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"
#include "wire/parse.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return common::read_file(p).value(); }

// Returns void because ASSERT macros leave the function with a plain return; a failure is
// recorded, but the calling test carries on.
void write(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(common::write_atomic(p, bytes).has_value()); }

// Splits on newlines without adding an empty item for a final one: "a\n" gives one line, "a\n\nb"
// gives "a", "" and "b". An unterminated tail is kept as the last line, since substr clamps the
// oversized count when find returns npos.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(AuditLog, LineIsCompactSortedAndFileIsOwnerOnly) {
  support::TempDir dir;
  // Nothing here creates "nested", so append has to make the missing folder itself.
  admin::AuditLog log(dir / "nested" / "admin-audit.jsonl");
  nlohmann::json detail = nlohmann::json::object();
  // Keys go in reverse order at both levels, so the suffix check below fails unless the output is
  // sorted.
  detail["zeta"] = 1;
  detail["alpha"] = {{"y", true}, {"b", "t"}};
  log.append("identity.set", detail);

  const auto text = read(log.path());
  ASSERT_TRUE(text.ends_with("\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = R"({"action":"identity.set","atMs":)";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"detail":{"alpha":{"b":"t","y":true},"zeta":1}})")) << lines[0];
  const auto at_ms = wire::parse_json(lines[0]).value()["atMs"];
  EXPECT_TRUE(at_ms.is_number_unsigned());
  // A time in seconds, around 1.7 billion, would fall far below this bound.
  EXPECT_GT(at_ms.get<std::uint64_t>(), 1'600'000'000'000u);

  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AuditLog, EmptyPathIsDisabled) {
  admin::AuditLog log{fs::path{}};
  log.append("member.kick", nlohmann::json::object());
  EXPECT_TRUE(log.read_recent(10).empty());
  EXPECT_FALSE(fs::exists("admin-audit.jsonl"));
}

struct RotationCase {
  std::uint64_t size;
  bool rotates;
};

class AuditRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(AuditRotation, RotatesOnlyPastTheLimit) {
  support::TempDir dir;
  const auto log_path = dir / "admin-audit.jsonl";
  admin::AuditLog log(log_path);
  EXPECT_EQ(log.rotated_path(), dir / "admin-audit.jsonl.1");
  // Seeding an older generation lets the test tell a replaced file from an untouched one.
  write(log.rotated_path(), "older generation\n");
  // One byte is left for the newline, so the file holds exactly size bytes before the append.
  const std::string before(GetParam().size - 1, 'x');
  write(log_path, before + "\n");

  log.append("role.create", {{"id", "r1"}});

  const auto current = read(log_path);
  if (GetParam().rotates) {
    EXPECT_EQ(read(log.rotated_path()), before + "\n");  // the older generation is replaced
    const auto lines = lines_of(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(wire::parse_json(lines[0]).value()["action"], "role.create");
  } else {
    EXPECT_EQ(read(log.rotated_path()), "older generation\n");
    // Old bytes, plus the new line, plus 1 for the newline that lines_of strips.
    ASSERT_EQ(current.size(), GetParam().size + lines_of(current).back().size() + 1);
    EXPECT_TRUE(current.starts_with(before + "\n{\"action\":\"role.create\""));
  }
}

// The size before the append decides: exactly 1,048,576 bytes still takes another line, one byte
// more rotates first.
INSTANTIATE_TEST_SUITE_P(Limit, AuditRotation,
                         ::testing::Values(RotationCase{1'048'576, false}, RotationCase{1'048'577, true}));

TEST(AuditLog, ReadCountFollowsTheQueryLimits) {
  EXPECT_EQ(admin::audit_read_count(std::nullopt), 100u);
  EXPECT_EQ(admin::audit_read_count(5000), 1000u);
  EXPECT_EQ(admin::audit_read_count(1000), 1000u);
  EXPECT_EQ(admin::audit_read_count(7), 7u);
  // An explicit zero stays zero; only a missing limit falls back to 100.
  EXPECT_EQ(admin::audit_read_count(0), 0u);
}

TEST(AuditLog, ReadsNewestFirstWithinTheLimit) {
  support::TempDir dir;
  admin::AuditLog log(dir / "admin-audit.jsonl");
  // Wide details so the thousand newest lines span many read blocks.
  const std::string pad(500, 'p');  // 1200 lines stay under the rotation size
  // Each line is about 578 bytes, so 1200 come to roughly 694,000, and no entry moves to the
  // rotated file.
  for (int i = 0; i < 1200; ++i) log.append("channel.create", {{"i", i}, {"pad", pad}});

  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  for (const auto& c : {Case{std::nullopt, 100}, Case{5000, 1000}, Case{0, 0}, Case{3, 3}}) {
    const auto entries = log.read_recent(admin::audit_read_count(c.limit));
    ASSERT_EQ(entries.size(), c.expected);
    // Entry 0 must be i = 1199; with 1000 entries the last is i = 200.
    for (std::size_t k = 0; k < entries.size(); ++k)
      ASSERT_EQ(entries[k]["detail"]["i"].get<int>(), 1199 - static_cast<int>(k));
  }
}

TEST(AuditLog, TornAndBlankLinesAreSkippedButCounted) {
  support::TempDir dir;
  admin::AuditLog log(dir / "admin-audit.jsonl");
  std::string text;
  // The carriage return before each newline must not stop a line from parsing.
  for (int i = 0; i < 20; ++i) text += R"({"action":"a","atMs":1,"detail":)" + std::to_string(i) + "}\r\n";
  text += "\n";
  text += R"({"action":"a","atMs":1,"detail":20})" "\n";
  text += R"({"action":"a","at)";  // torn by a crash mid-append
  write(log.path(), text);

  const auto entries = log.read_recent(10);
  // 10 lines walked: torn, 20, blank, then 19..13.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0]["detail"], 20);
  EXPECT_EQ(entries[1]["detail"], 19);
  EXPECT_EQ(entries[7]["detail"], 13);
}

TEST(AuditLog, ReadsOnlyTheTail) {
  support::TempDir dir;
  admin::AuditLog log(dir / "admin-audit.jsonl");
  // An old region that is not even text: only the newest lines are read.
  std::string text(300'000, '\xff');
  text += "\n";
  // These ten lines are the whole readable tail, so a count of 11 is the first to touch the 0xff
  // bytes.
  for (int i = 0; i < 10; ++i) text += R"({"action":"a","atMs":1,"detail":)" + std::to_string(i) + "}\n";
  write(log.path(), text);
  const auto entries = log.read_recent(5);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["detail"], 9);
  EXPECT_EQ(entries[4]["detail"], 5);
  // Reaching back into the non-text region gives nothing, as a non-text file does.
  EXPECT_TRUE(log.read_recent(11).empty());
}

TEST(AuditLog, MissingFileReadsEmpty) {
  support::TempDir dir;
  admin::AuditLog log(dir / "admin-audit.jsonl");
  EXPECT_TRUE(log.read_recent(100).empty());
}

TEST(AuditLog, ConcurrentAppendsKeepWholeLines) {
  support::TempDir dir;
  admin::AuditLog log(dir / "admin-audit.jsonl");
  std::vector<std::thread> threads;
  // Threads share one log by reference but copy t, which changes as the loop runs. The 800 lines
  // total about 300,000 bytes, below the rotation size, so all must be in the current file.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.append("voice.reap", {{"t", t}, {"i", i}, {"pad", std::string(300, 'q')}});
    });
  for (auto& th : threads) th.join();
  const auto lines = lines_of(read(log.path()));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_TRUE(wire::parse_json(line).has_value()) << line;
}

TEST(AuditLog, FailuresPrintOneLinePerBurst) {
  support::TempDir dir;
  const auto blocker = dir / "data";
  // The log's parent path is a regular file, so the folder cannot be created and append fails
  // without throwing.
  admin::AuditLog log(blocker / "admin-audit.jsonl");
  write(blocker, "a file where the folder should be");

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) log.append("invite.create", nlohmann::json::object());
  fs::remove(blocker);
  log.append("invite.create", nlohmann::json::object());  // works again: the burst ends
  // The successful append turned this path into a folder holding a log, so it needs remove_all
  // before a file can block it again.
  fs::remove_all(blocker);
  write(blocker, "blocked again");
  for (int i = 0; i < 2; ++i) log.append("invite.create", nlohmann::json::object());
  const auto err = ::testing::internal::GetCapturedStderr();

  const auto lines = lines_of(err);
  // Three failures, a success, then two failures make two bursts, hence two lines rather than
  // five.
  ASSERT_EQ(lines.size(), 2u) << err;
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::StartsWith("[admin] audit log append failed: "));
}

}  // namespace
