/*
 * Checks that a label made from a key alone has empty args, and that args count in comparison.
 */
#include "common/label.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrelmLabel, MakeGivesTheKeyAndNoArguments) {
  const auto label = common::TrelmLabel::make("catalog.warn.aliasBound");
  EXPECT_EQ(label.key, "catalog.warn.aliasBound");
  EXPECT_TRUE(label.args.empty());
  EXPECT_NE(label, (common::TrelmLabel{"catalog.warn.aliasBound", {{"alias", "x"}}}));
}

}  // namespace
