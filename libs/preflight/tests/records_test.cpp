#include <gtest/gtest.h>

#include <string>

#include "preflight/match.hpp"
#include "preflight/records.hpp"
#include "preflight/scenario.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/store.hpp"

namespace {

using preflight::MatchPolicy;

TEST(PreflightPolicy, DefaultIsWrittenWithTenKeysInOrder) {
  EXPECT_EQ(wire::write_text(MatchPolicy{}),
            R"({"wQualification":3.0,"wAvailability":2.0,"wConflict":3.0,"wRsvp":2.0,"wPreference":1.0,)"
            R"("wFairness":1.0,"fairnessEnabled":true,"updatedBy":"","updatedAt":"","revision":0})");
}

TEST(PreflightPolicy, MissingValuesTakeTheirDefaults) {
  struct Case {
    const char* text;
    MatchPolicy expected;
  };
  MatchPolicy rsvp4;
  rsvp4.w_rsvp = 4.0;
  MatchPolicy first5;
  first5.w_qualification = 5.0;
  for (const auto& c : {Case{"{}", MatchPolicy{}}, Case{R"({"wRsvp":4})", rsvp4}, Case{"[5]", first5}}) {
    auto read = wire::read_text<MatchPolicy>(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  EXPECT_FALSE(wire::read_text<MatchPolicy>(R"({"wRsvp":null})"));
}

TEST(PreflightPolicy, WeightClampsAndHonoursFairnessSwitch) {
  MatchPolicy p;
  p.w_conflict = 9.0;
  p.w_rsvp = -1.0;
  EXPECT_EQ(p.weight("conflict"), 5.0);
  EXPECT_EQ(p.weight("rsvp"), 0.0);
  EXPECT_EQ(p.weight("fairness"), 1.0);
  EXPECT_EQ(p.weight("bogus"), 0.0);
  p.fairness_enabled = false;
  EXPECT_EQ(p.weight("fairness"), 0.0);
}

}  // namespace
