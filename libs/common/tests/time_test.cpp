/*
 * Checks reading, writing and canonicalising of times against fixed tables, then the two clock
 * functions against the running clock. Milliseconds stand in the tables as decimal text, since
 * they reach the ends of a 128-bit integer; two helpers convert between that text and i128. The
 * clock tests go through parse_time_ticks, which counts steps of 100 ns from the Unix epoch, so
 * their results can be compared as instants instead of as text.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::i128;

// Takes digits from the low end, appends the sign last and returns the whole reversed: -12 is
// collected as "21-". The value is never negated as a whole, because the smallest i128 has no
// positive counterpart; only the single remainder is.
std::string str(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  std::string out;
  while (v != 0) {
    const int d = static_cast<int>(v % 10);
    out += static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  }
  if (neg) out += '-';
  return {out.rbegin(), out.rend()};
}

// Counts downwards for a negative text, so the smallest i128 is reached without first forming a
// magnitude that does not fit: "-12" goes 0, -1, -12. Nothing is checked: the text must be an
// optional '-' and digits within range. An empty text gives 0.
i128 from_digits(std::string_view s) {
  i128 v = 0;
  const bool neg = !s.empty() && s[0] == '-';
  for (char c : s.substr(neg ? 1 : 0)) v = v * 10 + (neg ? -(c - '0') : (c - '0'));
  return v;
}

// 2^127 - 1 and -2^127, the two ends of i128.
const std::string kI128Max = "170141183460469231731687303715884105727";
const std::string kI128Min = "-170141183460469231731687303715884105728";

struct MsCase {
  std::string text;
  std::string expected;  // decimal milliseconds
};

// An offset is subtracted to reach UTC: 03:04:05.123+01:00 is 1704164645123 - 3600000 =
// 1704161045123, while -00:30 adds 1800000.
TEST(ParseTimeMs, ReadsNumbersAndDateTimes) {
  const MsCase cases[] = {
      {"1700000000000", "1700000000000"},
      {"+5", "5"},
      {"-5", "-5"},
      {"-0", "0"},
      {kI128Max, kI128Max},
      {kI128Min, kI128Min},
      {"2024-01-02T03:04:05Z", "1704164645000"},
      {"2024-01-02 03:04:05.123+01:00", "1704161045123"},
      {"2024-01-02T03:04:05.1239Z", "1704164645123"},
      {"2024-01-02t03:04:05.5z", "1704164645500"},
      {"2024-01-02T03:04:05.123456789123Z", "1704164645123"},  // digits past the ninth are ignored
      {"2024-01-02T03:04:05-00:30", "1704166445000"},
      {"2024-01-02\xC3\xA9"
       "03:04:05Z",
       "1704164645000"},  // any single character separates
      {"2024-02-29T00:00:00Z", "1709164800000"},
      {"2000-02-29T00:00:00Z", "951782400000"},
      {"1969-12-31T23:59:59.9995Z", "0"},  // -0.5 ms truncates toward zero
      {"1969-12-31T23:59:59.998Z", "-2"},
      {"0000-01-01T00:00:00Z", "-62167219200000"},
      {"9999-12-31T23:59:59.999Z", "253402300799999"},
      {"0000-01-01T00:00:00+23:59", "-62167305540000"},
      {"2024-01-02T03:04:60Z", "1704164700000"},  // a leap second reads as the next minute
  };
  // Compared as text, so an expected value can lie anywhere in i128, beyond what an integer
  // literal can hold.
  for (const auto& c : cases) EXPECT_EQ(str(common::parse_time_ms(c.text)), c.expected) << c.text;
}

// The result 0 is also what the epoch itself gives, so it does not tell a refusal from 1970.
// parse_time_ticks does, with nullopt for texts such as "abc".
TEST(ParseTimeMs, AnythingElseIsZero) {
  const std::string cases[] = {
      "",
      "+",
      "-",
      "abc",
      "2024-01-02",
      "2024-01-02T03:04:05",        // no offset
      "2024-01-02T03:04:05Zx",      // trailing text
      "2024-01-02T03:04:05.Z",      // fraction without digits
      "2024-01-02T03:04:05+0100",   // offset without colon
      "2024-01-02T03:04:05+24:00",  // offset hours
      "2024-01-02T03:04:05+01:60",  // offset minutes
      "2024-13-02T03:04:05Z",
      "2024-00-02T03:04:05Z",
      "2023-02-29T03:04:05Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T03:04:05Z",
      "2024-01-00T03:04:05Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:05Z",
      "2024-01-02T03:04:61Z",
      "2024-01-02T3:04:05Z",
      "2024-01-02T03:04:05 Z",
      "2024-01-02\xFF"
      "03:04:05Z",  // a stray byte is not a character
      "20240102T030405Z",
      "1_000",
      "12a",
      "++5",
      " 5",
      "170141183460469231731687303715884105728",   // one past the largest
      "-170141183460469231731687303715884105729",  // one past the smallest
  };
  for (const auto& c : cases) EXPECT_EQ(str(common::parse_time_ms(c)), "0") << c;
}

// Years 0000 to 9999 can be written; one millisecond past either end gives an empty text. Trailing
// zeros of the fraction are dropped but leading ones stay: 120 ms is ".12", 1 ms is ".001". Before
// the epoch the second rounds down, so -1 is second 59 with .999.
TEST(MsToRfc3339, WritesTheWritableRange) {
  const struct {
    std::string ms;
    std::string expected;
  } cases[] = {
      {"0", "1970-01-01T00:00:00Z"},
      {"1704164645500", "2024-01-02T03:04:05.5Z"},
      {"1704164645120", "2024-01-02T03:04:05.12Z"},
      {"1704164645123", "2024-01-02T03:04:05.123Z"},
      {"1704164645001", "2024-01-02T03:04:05.001Z"},
      {"-1", "1969-12-31T23:59:59.999Z"},
      {"-1000", "1969-12-31T23:59:59Z"},
      {"951782400000", "2000-02-29T00:00:00Z"},
      {"253402300799999", "9999-12-31T23:59:59.999Z"},
      {"253402300800000", ""},
      {"-62167219200000", "0000-01-01T00:00:00Z"},
      {"-62167219200001", ""},
      {kI128Max, ""},
      {kI128Min, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::ms_to_rfc3339(from_digits(c.ms)), c.expected) << c.ms;
}

TEST(MsToRfc3339, RoundTripsThroughParse) {
  const std::int64_t samples[] = {0,
                                  1,
                                  -1,
                                  999,
                                  -999,
                                  1000,
                                  -1001,
                                  86'399'999,
                                  -86'400'001,
                                  951'782'399'999,
                                  4'107'542'400'000,
                                  -2'208'988'800'000,
                                  253'402'300'799'999,
                                  -62'167'219'200'000};
  for (std::int64_t ms : samples) {
    // The steps only add, so the smallest sample stays writable, while the largest leaves the
    // range with every step but 0.
    for (std::int64_t step : {0, 7, 500, 86'400'000}) {
      const i128 v = i128{ms} + step;
      const std::string text = common::ms_to_rfc3339(v);
      if (text.empty()) continue;  // stepped past year 9999
      EXPECT_EQ(str(common::parse_time_ms(text)), str(v)) << text;
      // Text from ms_to_rfc3339 is already canonical and must come back unchanged.
      EXPECT_EQ(common::canonical_time_text(text), text);
    }
  }
}

// Integers become UTC text, but a date-time keeps its own offset and is only tidied: "T" and "Z"
// in upper case, a zero offset as "Z", at most nine fraction digits and no trailing zeros. Input
// that cannot be read, or whose result cannot be written, is returned as it came.
TEST(CanonicalTimeText, RewritesTimesAndKeepsTheRest) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"1704164645000", "2024-01-02T03:04:05Z"},
      {"+1704164645500", "2024-01-02T03:04:05.5Z"},
      {"-1", "1969-12-31T23:59:59.999Z"},
      {"2024-01-02t03:04:05.120z", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T05:04:05+02:00", "2024-01-02T05:04:05+02:00"},
      {"2024-01-02 05:04:05.000-02:30", "2024-01-02T05:04:05-02:30"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-12-31T23:59:60Z", "2025-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"9999-12-31T23:59:60Z", "9999-12-31T23:59:60Z"},  // the next minute has no text
      {"253402300800000", "253402300800000"},
      {kI128Max, kI128Max},
      {"abc", "abc"},
      {"", ""},
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::canonical_time_text(c.in), c.out) << c.in;
}

// Integer division drops what is below 100 ns, matching the resolution of a text with seven
// fraction digits.
std::int64_t ticks_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// Holds only for text that ends in "Z": in "05.12Z" the size is 6 and the dot is at 2, so 6 - 2 -
// 2 = 2 digits.
std::size_t fraction_digits(const std::string& t) {
  const auto dot = t.find('.');
  return dot == std::string::npos ? 0 : t.size() - dot - 2;  // minus "." and "Z"
}

TEST(NowRfc3339, ReadsTheClockInHundredNanosecondSteps) {
  for (int i = 0; i < 50; ++i) {
    const auto before = ticks_now();
    const std::string now = common::now_rfc3339();
    const auto after = ticks_now();
    // Must stop the test here, as back() on an empty string is undefined.
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_LE(fraction_digits(now), 7u) << now;
    const auto t = common::parse_time_ticks(now);
    ASSERT_TRUE(t.has_value()) << now;
    // Equality is allowed at both ends, since the readings may fall in the same 100 ns step.
    EXPECT_LE(before, *t);
    EXPECT_LE(*t, after);
  }
}

TEST(NowRfc3339Monotonic, StrictlyIncreasesAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // One list per thread, all made before the first thread starts: each thread appends to its own
  // without a lock, and the outer vector never moves.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = common::now_rfc3339_monotonic();
        const auto ticks = common::parse_time_ticks(text);
        // The order matters: an empty text has no ticks, so back() is not reached for it.
        if (!ticks || text.back() != 'Z' || fraction_digits(text) > 7) {
          ADD_FAILURE() << text;
          return;
        }
        seen[t].push_back(*ticks);
      }
    });
  }
  // The lists may be read only after every thread has ended.
  for (auto& th : threads) th.join();
  std::vector<std::int64_t> all;
  for (const auto& s : seen) {
    // A thread that gave up early left a shorter list and fails here.
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
    // With greater_equal a neighbour that is equal counts as a failure too, so the times must
    // strictly increase.
    EXPECT_TRUE(std::adjacent_find(s.begin(), s.end(), std::greater_equal<>()) == s.end());
    all.insert(all.end(), s.begin(), s.end());
  }
  // Sorting puts equal times from different threads side by side, where one pass finds them.
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "two calls got the same time";
}

// The first entry is 03:04:04.999 in UTC despite its later hour, and the bare number is 05.050,
// between 05 and 05.1. The last step but one is a single tick, 0.0000001 s.
TEST(ParseTimeTicks, OrdersTimesChronologically) {
  // As text these sort "…05.12Z" < "…05.1Z" < "…05Z"; as instants the other way round.
  const std::string ordered[] = {
      "2024-01-02T04:04:04.999+01:00", "2024-01-02T03:04:05Z",    "1704164645050",
      "2024-01-02T03:04:05.1Z",        "2024-01-02T03:04:05.12Z", "2024-01-02 03:04:05.1200001z",
      "2024-01-02T03:04:06-00:00",
  };
  std::optional<std::int64_t> prev;
  for (const auto& t : ordered) {
    const auto k = common::parse_time_ticks(t);
    ASSERT_TRUE(k.has_value()) << t;
    if (prev) {
      EXPECT_LT(*prev, *k) << t;
    }
    prev = k;
  }
  // One millisecond is 10,000 ticks.
  EXPECT_EQ(common::parse_time_ticks("2024-01-02T03:04:05Z"), 1704164645000LL * 10'000);
  EXPECT_EQ(common::parse_time_ticks("2024-01-02T04:04:05+01:00"), common::parse_time_ticks("2024-01-02T03:04:05Z"));
}

TEST(ParseTimeTicks, EdgesOfTheRange) {
  EXPECT_EQ(common::parse_time_ticks("-1"), -10'000);
  // This is half a tick before the epoch. Ticks round down to -1, whereas parse_time_ms cuts half
  // a millisecond before it to 0.
  EXPECT_EQ(common::parse_time_ticks("1969-12-31T23:59:59.99999995Z"), -1);  // rounds down
  EXPECT_EQ(common::parse_time_ticks("9999-12-31T23:59:59.9999999Z"), 253'402'300'799'999'9999LL);
  // Milliseconds whose ticks do not fit in 64 bits are held at the nearest limit instead of
  // wrapping, which keeps their order.
  EXPECT_EQ(common::parse_time_ticks(kI128Max), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(common::parse_time_ticks(kI128Min), std::numeric_limits<std::int64_t>::min());
  for (const char* t : {"", "+", "abc", "2024-01-02", "2024-01-02T03:04:05"}) {
    EXPECT_EQ(common::parse_time_ticks(t), std::nullopt) << t;
  }
}

}  // namespace
