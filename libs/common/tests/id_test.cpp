/*
 * Checks the text ids from new_id and the clock and layout functions beneath them. The NewId tests
 * use the real clock, so they assert shape, order and uniqueness rather than exact values. The
 * Uuid7Clock tests feed chosen milliseconds and seeds to advance, then pass the resulting state to
 * format_uuid7, which makes exact strings and rollovers checkable.
 */
#include "common/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::detail::Uuid7Clock;

// Reads the 48-bit millisecond back from an id by joining its first 8 and next 4 hex digits. The
// offsets skip the underscore and the first dash: for a 3-letter prefix they are 4 and 13.
std::uint64_t ms_of(const std::string& id, std::size_t prefix_len) {
  std::string hex = id.substr(prefix_len + 1, 8) + id.substr(prefix_len + 10, 4);
  return std::stoull(hex, nullptr, 16);
}

TEST(NewId, HasThePrefixAndAVersion7Uuid) {
  const std::string id = common::new_id("usr");
  // 3 prefix letters, an underscore and 36 UUID characters make 40.
  ASSERT_EQ(id.size(), 40u) << id;
  EXPECT_EQ(id.substr(0, 4), "usr_");
  const std::string uuid = id.substr(4);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << id;
    } else {
      EXPECT_TRUE((uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(uuid[14], '7') << id;
  // The variant's top two bits are 10, which leaves only 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;
  EXPECT_EQ(common::new_id("").substr(0, 1), "_");
  EXPECT_EQ(common::new_id("role").size(), 41u);
}

TEST(NewId, CarriesTheClockMillisecond) {
  const auto clock = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const auto before = clock();
  const std::string id = common::new_id("ses");
  const auto after = clock();
  // The counter may carry the id a millisecond or so past the clock, never behind it.
  EXPECT_LE(before, ms_of(id, 3));
  EXPECT_LE(ms_of(id, 3), after + 1);
}

TEST(NewId, SortsInCreationOrderAsText) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(common::new_id("msg"));
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
}

TEST(NewId, UniqueAndOrderedPerThreadUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own made[t], and the outer vector is sized beforehand, so no
  // lock is needed here.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(common::new_id("dev"));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    // is_sorted accepts equal neighbours, so duplicates show up only in the size of the set below.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Uuid7Clock, CountsWithinAMillisecondAndAcrossAClockStepBack) {
  Uuid7Clock c;
  c.advance(1000, 5);
  EXPECT_EQ(c.ms, 1000u);
  EXPECT_EQ(c.counter, 5u);
  c.advance(1000, 77);  // same millisecond: the seed is not used
  EXPECT_EQ(c.ms, 1000u);
  EXPECT_EQ(c.counter, 6u);
  c.advance(990, 77);  // clock stepped back: keep the millisecond, keep counting
  EXPECT_EQ(c.ms, 1000u);
  EXPECT_EQ(c.counter, 7u);
  c.advance(1001, 42);  // later millisecond: restart from the seed
  EXPECT_EQ(c.ms, 1001u);
  EXPECT_EQ(c.counter, 42u);
}

TEST(Uuid7Clock, CounterOverflowMovesToTheNextMillisecond) {
  Uuid7Clock c;
  c.advance(1000, Uuid7Clock::counter_max - 1);
  // The tail is all ones here and zero in the next id, so a sorts before b only if the counter
  // outranks the tail.
  const std::string a = common::detail::format_uuid7(c.ms, c.counter, 0xffffffff);
  c.advance(1000, 9);
  EXPECT_EQ(c.counter, Uuid7Clock::counter_max);
  const std::string b = common::detail::format_uuid7(c.ms, c.counter, 0);
  // The counter is at its maximum, so this call carries into millisecond 1001 and takes the seed
  // 9.
  c.advance(1000, 9);
  EXPECT_EQ(c.ms, 1001u);
  EXPECT_EQ(c.counter, 9u);
  const std::string d = common::detail::format_uuid7(c.ms, c.counter, 0);
  c.advance(1001, 3);  // the clock has not caught up yet
  EXPECT_EQ(c.ms, 1001u);
  EXPECT_EQ(c.counter, 10u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
}

TEST(Uuid7Clock, LaysOutMillisecondCounterAndTail) {
  // The 42 counter bits are split 12, 14 and 16 around the version and variant bits, giving 7fff,
  // bfff and ffff; the 32-bit tail follows.
  EXPECT_EQ(common::detail::format_uuid7(0x0123456789ab, Uuid7Clock::counter_max, 0xdeadbeef),
            "01234567-89ab-7fff-bfff-ffffdeadbeef");
  EXPECT_EQ(common::detail::format_uuid7(0, 0, 0), "00000000-0000-7000-8000-000000000000");
  // Each counter bit lands in the right place: the lowest and the highest.
  EXPECT_EQ(common::detail::format_uuid7(1, 1, 0), "00000000-0001-7000-8000-000100000000");
  EXPECT_EQ(common::detail::format_uuid7(1, std::uint64_t{1} << 41, 0), "00000000-0001-7800-8000-000000000000");
  // Bit 29 is the top of the 14-bit group: 0x2000 joined with the variant's 0x8000 gives a000.
  EXPECT_EQ(common::detail::format_uuid7(1, std::uint64_t{1} << 29, 0), "00000000-0001-7000-a000-000000000000");
}

}  // namespace
