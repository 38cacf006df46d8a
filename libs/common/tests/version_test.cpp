/*
 * Checks compare_versions over one table, with each row compared in both directions.
 */
#include <compare>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.hpp"

namespace {

TEST(CompareVersions, Table) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  const auto lt = std::strong_ordering::less;
  const auto eq = std::strong_ordering::equal;
  const auto gt = std::strong_ordering::greater;
  // Parts between dots compare as numbers from the left, so 1.10 is above 1.9. A missing, empty or
  // unreadable part counts as 0; spaces around a part and a single '+' are accepted.
  const std::vector<Row> rows = {
      {"1.2", "1.2.0", eq},
      {"1.10", "1.9", gt},
      {"1.9", "1.10", lt},
      {"1.2", "1.10.0", lt},
      {"2", "1.99.99", gt},
      {"+3", "3", eq},
      {" 4 ", "4", eq},
      {"1. 4 .0", "1.4", eq},
      {"x", "0", eq},
      {"1.x", "1.0", eq},
      {"1.x", "1.1", lt},
      {"", "0.0", eq},
      {"1..2", "1.0.2", eq},
      {"++3", "0", eq},
      {"-3", "0", eq},
      {"18446744073709551615", "18446744073709551614", gt},
      {"18446744073709551616", "0", eq},  // beyond 64 bits counts as 0
      {"1.18446744073709551616", "1", eq},
      {"99999999999999999999999", "1", lt},
      {"010", "10", eq},
  };
  // The swapped call expects the reverse, made by comparing 0 with the sign: for less that is 0
  // <=> -1, which is greater.
  for (const auto& row : rows) {
    EXPECT_EQ(common::compare_versions(row.a, row.b), row.expected) << row.a << " vs " << row.b;
    // The ordering is antisymmetric.
    EXPECT_EQ(common::compare_versions(row.b, row.a), 0 <=> (row.expected < 0 ? -1 : row.expected > 0 ? 1 : 0))
        << row.b << " vs " << row.a;
  }
}

}  // namespace
