/*
 * Pins down the ledger file: the exact text that is written, the inputs the reader takes or
 * refuses, and how write_state behaves when a write fails. sample_state supplies a small ledger
 * that the tests extend. Tests that touch the disk work in their own temporary folder, and the
 * throttling test passes its own time points, so it needs no waiting.
 */
#include "voice_rooms/ledger_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace voice_rooms {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A failed read marks the test as failed but still returns an empty string, so the caller's own
// comparison runs too.
std::string read_text(const fs::path& p) {
  auto r = common::read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : std::string();
}

// One entry in every map, so the hash order cannot change the text.
State sample_state() {
  State s;
  s.generations["c1"] = 2;
  s.issued["a1"]["c1"] = 2;
  s.session_issued["s1"] = SessionIssued{"a1", {{"c1", 2}}};
  // The two pending entries cover both name forms, with and without a nonce, and both an empty and
  // a filled last_error.
  s.pending.push_back(PendingRevocation{"c1#g1#00112233aabbccdd", "c1", "2024-05-01T12:00:00Z", 3, std::nullopt});
  s.pending.push_back(PendingRevocation{"c1#g0", "c1", "2024-05-01T11:00:00Z", 1, "room service: 503"});
  s.confirmed["c1"] = "c1#g2#0123abcd4567ef89";
  return s;
}

// Compares only the five fields that go into the file. The provisional rooms and the failure
// bookkeeping live in memory and would not survive a round trip.
void expect_same_persisted(const State& a, const State& b) {
  EXPECT_EQ(a.generations, b.generations);
  EXPECT_EQ(a.issued, b.issued);
  EXPECT_EQ(a.session_issued, b.session_issued);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.confirmed, b.confirmed);
}

TEST(LedgerFileForm, EmptyStateWritesAllFiveKeysWithoutFinalLineBreak) {
  const auto text = state_text(State{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"generations\": {},\n"
            "  \"issued\": {},\n"
            "  \"session_issued\": {},\n"
            "  \"pending\": [],\n"
            "  \"confirmed\": {}\n"
            "}");
}

TEST(LedgerFileForm, FieldsInDeclaredOrderOnePerLine) {
  State s = sample_state();
  // The entry with an error text goes, so the expected output shows last_error as null.
  s.pending.pop_back();
  s.provisional["c9"] = "c9#g0#ffffffffffffffff";  // memory only
  // Neither this flag nor the provisional room may show up in the expected text below.
  s.ahead_of_disk = true;
  const auto text = state_text(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"generations\": {\n"
            "    \"c1\": 2\n"
            "  },\n"
            "  \"issued\": {\n"
            "    \"a1\": {\n"
            "      \"c1\": 2\n"
            "    }\n"
            "  },\n"
            "  \"session_issued\": {\n"
            "    \"s1\": {\n"
            "      \"account\": \"a1\",\n"
            "      \"channels\": {\n"
            "        \"c1\": 2\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"pending\": [\n"
            "    {\n"
            "      \"room\": \"c1#g1#00112233aabbccdd\",\n"
            "      \"channel_id\": \"c1\",\n"
            "      \"since\": \"2024-05-01T12:00:00Z\",\n"
            "      \"attempts\": 3,\n"
            "      \"last_error\": null\n"
            "    }\n"
            "  ],\n"
            "  \"confirmed\": {\n"
            "    \"c1\": \"c1#g2#0123abcd4567ef89\"\n"
            "  }\n"
            "}");
}

TEST(LedgerFileForm, RoundTripThroughTheFile) {
  support::TempDir dir("vr-file");
  State s = sample_state();
  // Several entries per map, large numbers and texts that need escaping.
  s.generations["c\"2\\"] = 18446744073709551615ull;
  s.issued["a1"]["c\"2\\"] = 18446744073709551615ull;
  // Generation 0 must come back as an entry and not vanish as if it were a missing one.
  s.issued["a2"]["c3"] = 0;
  s.session_issued["s2"] = SessionIssued{"a2", {{"c3", 0}, {"c4", 1}}};
  s.confirmed["c\u00e9"] = "c\u00e9#g0#0000000000000000";
  const auto path = dir / "voice-rooms.json";
  ASSERT_TRUE(write_state(path, s));
  // The text goes to a neighbouring .tmp file first; a successful write must not leave it behind.
  EXPECT_FALSE(fs::exists(dir / "voice-rooms.json.tmp"));
  const auto back = read_state_json(read_text(path));
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same_persisted(*back, s);
}

// --- reading ---------------------------------------------------------------------

TEST(LedgerFileRead, AcceptedForms) {
  {
    // Every key may be absent, and an empty object reads as an empty ledger.
    auto s = read_state_json("{}");
    ASSERT_TRUE(s.has_value()) << s.error();
    expect_same_persisted(*s, State{});
  }
  {
    // Array form in declared order; missing trailing elements are empty.
    auto s = read_state_json(R"([{"c": 1}, {"a": {"c": 1}}])");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->generations.at("c"), 1u);
    EXPECT_EQ(s->issued.at("a").at("c"), 1u);
    EXPECT_TRUE(s->pending.empty());
  }
  {
    // Unknown keys are skipped with their values; a repeated map key keeps the later value.
    auto s = read_state_json(R"({"extra": [1, {"x": null}], "generations": {"c": 1, "c": 4},
                                 "session_issued": {"s": ["a", {"c": 4}]},
                                 "pending": [["c#g3", "c", "t"], {"since": "t2", "channel_id": "c", "room": "c#g2", "bogus": 1}]})");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->generations.at("c"), 4u);
    EXPECT_EQ(s->session_issued.at("s"), (SessionIssued{"a", {{"c", 4}}}));
    ASSERT_EQ(s->pending.size(), 2u);
    // Only the first three elements are required; attempts falls back to 0 and last_error to none.
    EXPECT_EQ(s->pending[0], (PendingRevocation{"c#g3", "c", "t", 0, std::nullopt}));
    // In object form the order of the keys does not matter, and the unknown key is ignored here as
    // well.
    EXPECT_EQ(s->pending[1], (PendingRevocation{"c#g2", "c", "t2", 0, std::nullopt}));
  }
  {
    // The parts of the ledger have readers of their own, which follow the same rules for arrays,
    // defaults and unknown keys.
    auto p = read_pending_revocation_json(R"(["r#g1", "r", "t", 2, "boom"])");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (PendingRevocation{"r#g1", "r", "t", 2, "boom"}));
    auto l = read_pending_revocation_list_json(R"([{"room": "r#g1", "channel_id": "r", "since": "t", "last_error": null}])");
    ASSERT_TRUE(l.has_value()) << l.error();
    EXPECT_EQ(l->size(), 1u);
    auto si = read_session_issued_json(R"({"channels": {}, "account": "a", "other": true})");
    ASSERT_TRUE(si.has_value()) << si.error();
    EXPECT_EQ(si->account, "a");
  }
}

// Unlike a repeated key inside a map, a repeated field name is refused. Generations must be whole
// numbers from 0 to 18446744073709551615; the case that ends in 616 is one too many. An explicit
// null does not stand for an empty map or list.
TEST(LedgerFileRead, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;  // expected within the reader's message
  };
  const Case cases[] = {
      {R"({"pending": null})", "invalid type: null, expected a sequence"},
      {R"({"generations": null})", "invalid type: null, expected a map"},
      {R"({"confirmed": {"c": null}})", "invalid type: null"},
      {R"({"generations": {}, "generations": {}})", "duplicate field `generations`"},
      {R"({"generations": {"c": -1}})", "invalid"},
      {R"({"generations": {"c": 1.5}})", "invalid"},
      {R"({"generations": {"c": "1"}})", "invalid type: string"},
      {R"({"generations": {"c": 18446744073709551616}})", "invalid"},
      {R"({"pending": [{"room": "r#g0", "channel_id": "r"}]})", "missing field `since`"},
      {R"({"pending": [{"room": "r#g0", "channel_id": "r", "since": "t", "attempts": 1, "attempts": 2}]})",
       "duplicate field `attempts`"},
      {R"({"pending": [["r#g0", "r"]]})", "invalid length 2, expected struct PendingRevocation with 5 elements"},
      {R"({"pending": [{"room": "r#g0", "channel_id": "r", "since": "t", "attempts": -1}]})", "invalid"},
      {R"({"session_issued": {"s": {"account": "a"}}})", "missing field `channels`"},
      {R"({"session_issued": {"s": ["a"]}})", "invalid length 1, expected struct SessionIssued with 2 elements"},
      {R"({"session_issued": {"s": {"account": "a", "account": "b", "channels": {}}}})",
       "duplicate field `account`"},
      {"{} x", "trailing characters"},
      {"{", "EOF while parsing"},
      {"", "EOF while parsing a value"},
      {"null", "invalid type: null"},
  };
  for (const auto& c : cases) {
    const auto s = read_state_json(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    // Only a part of the message is compared, so position details around it may vary.
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.text << " gave: " << s.error();
  }
}

// --- writing and its reports ---------------------------------------------------------

// A folder where the temporary file should go makes every write fail, even
// for a privileged user.
struct BlockedWrites {
  // The folder takes the name write_state uses for its temporary file, so opening that file fails
  // with "Is a directory".
  explicit BlockedWrites(const fs::path& target) : tmp(target.string() + ".tmp") { fs::create_directory(tmp); }
  void lift() { fs::remove(tmp); }
  fs::path tmp;
};

// Follows one ledger through failure, throttling, recovery and a new failure. The first failure is
// reported at once, later ones are only counted until 60 seconds have passed, and the count in a
// report includes the failure that triggers it.
TEST(LedgerFileWrite, FailuresAreReportedOnceAMinuteWithTheirCount) {
  support::TempDir dir("vr-file");
  const auto path = dir / "voice-rooms.json";
  State s = sample_state();
  ASSERT_TRUE(write_state(path, s));
  // Kept to show later that failed writes do not touch the file already there.
  const std::string before = read_text(path);

  BlockedWrites block(path);
  // A value that differs from the saved 2, so that memory and file can be told apart.
  s.generations["c1"] = 9;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failed = "[voice-rooms] ERROR: failed to persist " + path.string() +
                             ": Is a directory (in-memory state is ahead of disk; ";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_state(path, s, t0));
  EXPECT_FALSE(write_state(path, s, t0 + 1s));
  EXPECT_FALSE(write_state(path, s, t0 + 59s + 999ms));  // 59 whole seconds: not yet
  // Three writes failed but only the first printed. Its report set the count back to 0, so the two
  // silent failures leave it at 2.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), failed + "1 failure(s) since the last report)\n");
  EXPECT_TRUE(s.ahead_of_disk);
  EXPECT_EQ(s.failures_since_report, 2u);
  EXPECT_EQ(s.generations["c1"], 9u) << "a failed write keeps the change in memory";
  EXPECT_EQ(read_text(path), before) << "the old file stays intact";

  testing::internal::CaptureStderr();
  // This third failure since the last report is the first one a full minute after it, so it prints
  // the total of 3 and clears the count.
  EXPECT_FALSE(write_state(path, s, t0 + 60s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), failed + "3 failure(s) since the last report)\n");
  EXPECT_EQ(s.failures_since_report, 0u);

  block.lift();
  testing::internal::CaptureStderr();
  // Only the first success after a failure announces the recovery; the second finds the state
  // already on disk and stays silent.
  EXPECT_TRUE(write_state(path, s, t0 + 61s));
  EXPECT_TRUE(write_state(path, s, t0 + 62s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[voice-rooms] " + path.string() + " written again; the in-memory state is on disk\n");
  EXPECT_FALSE(s.ahead_of_disk);
  const auto back = read_state_json(read_text(path));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generations.at("c1"), 9u);

  // The throttle keeps its last report across the success.
  block = BlockedWrites(path);
  // The last report was at 60 seconds and this failure comes at 90, so it is counted but not
  // printed, although a write succeeded in between.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_state(path, s, t0 + 90s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.failures_since_report, 1u);
}

// A state that cannot be turned into valid text must fail before the file is touched, because a
// ledger the reader refuses would keep the next start from loading it.
TEST(LedgerFileWrite, TextTheReaderWouldRefuseIsNeverWritten) {
  support::TempDir dir("vr-file");
  const auto path = dir / "voice-rooms.json";
  State s = sample_state();
  ASSERT_TRUE(write_state(path, s));
  const std::string before = read_text(path);

  // The byte 0xff never occurs in valid UTF-8, so this account name cannot be written as JSON
  // text.
  s.issued["bad\xff"]["c1"] = 2;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_state(path, s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a serialising failure is neither printed nor counted";
  // The flag is still set, because the change exists in memory only, even though the failure count
  // stays at 0.
  EXPECT_TRUE(s.ahead_of_disk);
  EXPECT_EQ(s.failures_since_report, 0u);
  EXPECT_EQ(read_text(path), before);
}

}  // namespace
}  // namespace voice_rooms
