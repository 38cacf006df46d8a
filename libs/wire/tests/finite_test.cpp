#include "wire/finite.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "sample_schema.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AllFinite, WalksFieldsListsAndOptionals) {
  sample::Kinds k;
  k.f64 = 2.5;
  k.any = 1.0;
  EXPECT_TRUE(wire::all_finite(k));
  k.f64 = kInf;
  EXPECT_FALSE(wire::all_finite(k));
  k.f64 = -0.0;
  EXPECT_TRUE(wire::all_finite(k));

  std::vector<std::optional<double>> list{1.0, std::nullopt, 3.0};
  EXPECT_TRUE(wire::all_finite(list));
  list.push_back(kNaN);
  EXPECT_FALSE(wire::all_finite(list));
  EXPECT_TRUE(wire::all_finite(std::optional<double>{}));
  EXPECT_TRUE(wire::all_finite(wire::Patch<double>::null()));
  EXPECT_FALSE(wire::all_finite(wire::Patch<double>::of(-kInf)));
  // Records and variants without floats are always fine.
  EXPECT_TRUE(wire::all_finite(sample::Presence{}));
  EXPECT_TRUE(wire::all_finite(sample::Op{sample::AddOp{"a", 1}}));
}

}  // namespace
