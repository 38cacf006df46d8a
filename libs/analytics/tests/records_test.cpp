// The analytics records in both reading forms and written back.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "analytics/records.hpp"

namespace analytics_records_test {

using analytics::AnalyticsMetric;
using analytics::AnalyticsPolicy;
using analytics::AnalyticsReport;

// Fills the fields that callers vary; updated_by, updated_at and revision keep the struct's
// defaults. The default arguments must stay equal to those of AnalyticsPolicy: the text
// {"minCohort":7,...} is expected to equal policy(7), whose 365 and false stand for fields that
// the text leaves out.
AnalyticsPolicy policy(std::int64_t min_cohort, std::int64_t retention = 365, bool telemetry = false) {
  AnalyticsPolicy p;
  p.min_cohort = min_cohort;
  p.retention_days = retention;
  p.telemetry_enabled = telemetry;
  return p;
}

// A text and the policy it must read as. The whole struct is compared, so a field absent from the
// text is checked against its default as well.
struct PolicyRead {
  const char* text;
  AnalyticsPolicy expected;
};

TEST(AnalyticsPolicyJson, ReadsBothFormsWithTheirDefaults) {
  // Holds a value other than the default in each field, so a field that the reader drops or swaps
  // shows as a difference. The last object below lists the same fields in reverse order and must
  // give the same policy.
  AnalyticsPolicy full = policy(3, 0, true);
  full.updated_by = "acc_1";
  full.updated_at = "2026-03-01T10:00:00Z";
  full.revision = 7;
  // A short array fills the fields from the front: [10] sets min_cohort and [2,0,true] sets the
  // first three, while the rest keep their defaults. Unknown fields are skipped, nested values
  // included. Reading checks form but not range, so retentionDays -3 reads here; set_policy is
  // what refuses a negative value.
  const PolicyRead cases[] = {
      {"{}", AnalyticsPolicy{}},
      {"[]", AnalyticsPolicy{}},
      {" [10] ", policy(10)},
      {R"({"minCohort":7,"note":"x"})", policy(7)},
      {R"({"note":{"deep":[1,null]},"retentionDays":30})", policy(5, 30)},
      {R"({"retentionDays":-3})", policy(5, -3)},
      {"[2,0,true]", policy(2, 0, true)},
      {R"([3,0,true,"acc_1","2026-03-01T10:00:00Z",7])", full},
      {R"({"revision":7,"updatedAt":"2026-03-01T10:00:00Z","updatedBy":"acc_1","telemetryEnabled":true,)"
       R"("retentionDays":0,"minCohort":3})",
       full},
  };
  for (const auto& c : cases) {
    auto read = analytics::read_policy_json(c.text);
    // ASSERT leaves the test at the first text that fails, so *read below is not taken from a
    // result without a value.
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Shared by the refusal tests for policies, metrics and reports.
struct Refused {
  const char* text;
  const char* message;  // a part of the error's message; empty: any error
};

TEST(AnalyticsPolicyJson, RefusesWhatIsNotAPolicy) {
  // Whole numbers are judged by spelling, not by value: 1e1 equals 10 and is still refused, as are
  // 5.0 and -0. A null does not fall back to the default, a repeated field is an error instead of
  // the last one winning, and an array may be shorter than the struct but not longer.
  const Refused cases[] = {
      {R"({"minCohort":5,"minCohort":6})", "duplicate field `minCohort`"},
      {R"({"minCohort":5.0})", ""},
      {R"({"minCohort":-0})", ""},
      {R"({"minCohort":1e1})", ""},
      {R"({"minCohort":null})", ""},
      {R"({"revision":-1})", ""},
      {R"({"telemetryEnabled":"true"})", ""},
      {"[null]", ""},
      {"[5,365,false,\"\",\"\",0,1]", ""},
      {"5", "struct AnalyticsPolicy"},
      {"\"x\"", "struct AnalyticsPolicy"},
      {"{} x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = analytics::read_policy_json(c.text);
    ASSERT_FALSE(read) << c.text;
    // find returns 0 for an empty part, so such a row checks the refusal alone and leaves the
    // wording open.
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.text << ": " << read.error().message;
  }
}

TEST(AnalyticsPolicyJson, DefaultPolicyIsWrittenCompactInDeclaredOrder) {
  // The comparison is exact to the byte, so field order and the lack of spaces are part of the
  // written form. Fields at their defaults are written too.
  EXPECT_EQ(analytics::write_policy_json(AnalyticsPolicy{}),
            R"({"minCohort":5,"retentionDays":365,"telemetryEnabled":false,"updatedBy":"","updatedAt":"",)"
            R"("revision":0})");
  AnalyticsPolicy p = policy(-2, -3, true);
  p.updated_by = "a\"b\\c\n";
  // This is 2^64-1, the largest value of the type. It must pass through text unchanged; a detour
  // through a double would round it, since doubles hold whole numbers exactly only up to 2^53.
  p.revision = 18446744073709551615ULL;
  const std::string text = analytics::write_policy_json(p);
  EXPECT_EQ(text, R"({"minCohort":-2,"retentionDays":-3,"telemetryEnabled":true,"updatedBy":"a\"b\\c\n",)"
                  R"("updatedAt":"","revision":18446744073709551615})");
  auto back = analytics::read_policy_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

// Ties the reason to the value: no value gives cohortTooSmall, a value gives none. The definition
// is built from m.key because key has been moved from by then; "noShowRate" yields the label
// anl.def.noShowRate.
AnalyticsMetric metric(std::optional<double> value, std::string key = "orderAckRate") {
  AnalyticsMetric m;
  m.key = std::move(key);
  m.value = value;
  m.unit = "ratio";
  m.n = 6;
  m.cohort = 4;
  m.reason = value ? "" : "cohortTooSmall";
  m.definition = common::TrelmLabel::make("anl.def." + m.key);
  return m;
}

TEST(AnalyticsMetricJson, ReadsAFigureOrNone) {
  // The common tail of the object texts, closing brace included. Cases put the key and, where they
  // have one, the value in front of it.
  constexpr const char* kRest = R"("unit":"ratio","n":6,"cohort":4,"reason":"","definition":{"key":"anl.def.orderAckRate"}})";
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // An absent value and a null both read as no figure. Unlike the counts, a figure may be spelled
  // as a whole number or with an exponent: 2 gives 2.0 and 6.67e-1 gives 0.667. The label inside
  // may take either form, whichever form the metric has.
  const Case cases[] = {
      {std::string(R"({"key":"orderAckRate",)") + kRest, std::nullopt},
      {std::string(R"({"key":"orderAckRate","value":null,)") + kRest, std::nullopt},
      {std::string(R"({"key":"orderAckRate","value":2,)") + kRest, 2.0},
      {std::string(R"({"key":"orderAckRate","value":-0,)") + kRest, -0.0},
      {std::string(R"({"key":"orderAckRate","value":6.67e-1,)") + kRest, 0.667},
      {R"(["orderAckRate",null,"ratio",6,4,"",["anl.def.orderAckRate"]])", std::nullopt},
      {R"(["orderAckRate",0.5,"ratio",6,4,"",{"key":"anl.def.orderAckRate","args":{}}])", 0.5},
  };
  for (const auto& c : cases) {
    auto read = analytics::read_metric_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    // 0.0 and -0.0 compare equal, so the -0 row shows that the spelling is accepted; how the sign
    // is written is checked as text in FiguresFollowTheFloatLayout.
    EXPECT_EQ(read->value, c.value) << c.text;
    EXPECT_EQ(read->n, 6u);
    EXPECT_EQ(read->cohort, 4u);
    EXPECT_EQ(read->definition, common::TrelmLabel::make("anl.def.orderAckRate")) << c.text;
  }
}

TEST(AnalyticsMetricJson, RefusesMissingAndMisshapenFields) {
  // The value is the one field an object may leave out. In an array the places are fixed: without
  // the figure, "count" lands in the value's place and fails as a non-number. Label arguments must
  // be strings, so {"a":1} is refused.
  const Refused cases[] = {
      {R"({"key":"k","value":1,"unit":"count","n":1,"cohort":0,"definition":{"key":"d"}})", "missing field `reason`"},
      {R"(["k",1.0,"count",1,0,""])", "invalid length 6, expected struct AnalyticsMetric with 7 elements"},
      // The figure's place may not be left out in the array form.
      {R"(["k","count",1,0,"",{"key":"d"}])", "expected f64"},
      {R"(["k",1.0,"count",1,0,"",{"key":"d"},"extra"])", ""},
      {R"({"key":"k","value":"1","unit":"count","n":1,"cohort":0,"reason":"","definition":{"key":"d"}})", ""},
      {R"({"key":"k","value":1,"unit":"count","n":-1,"cohort":0,"reason":"","definition":{"key":"d"}})", ""},
      {R"({"key":"k","value":1,"unit":"count","n":1.0,"cohort":0,"reason":"","definition":{"key":"d"}})", ""},
      {R"({"key":"k","value":1,"unit":null,"n":1,"cohort":0,"reason":"","definition":{"key":"d"}})", ""},
      {R"({"key":"k","value":1,"unit":"count","n":1,"cohort":0,"reason":"","definition":{"args":{}}})",
       "missing field `key`"},
      {R"({"key":"k","value":1,"unit":"count","n":1,"cohort":0,"reason":"","definition":{"key":"d","args":{"a":1}}})",
       ""},
      {"true", "struct AnalyticsMetric"},
  };
  for (const auto& c : cases) {
    auto read = analytics::read_metric_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.text << ": " << read.error().message;
  }
}

TEST(AnalyticsMetricJson, FiguresFollowTheFloatLayout) {
  struct Case {
    std::optional<double> value;
    const char* written;
  };
  // Whole figures keep their ".0". JSON has no spelling for NaN or the infinities, so they are
  // written as null and would read back as no figure.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.5, "0.5"},
      {0.667, "0.667"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {std::nullopt, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = analytics::write_metric_json(metric(c.value));
    // c.value asks whether a value is present, not what it is: a NaN is present, so its reason
    // stays empty although null is written.
    EXPECT_EQ(text, std::string(R"({"key":"orderAckRate","value":)") + c.written +
                        R"(,"unit":"ratio","n":6,"cohort":4,"reason":")" + (c.value ? "" : "cohortTooSmall") +
                        R"(","definition":{"key":"anl.def.orderAckRate","args":{}}})");
  }
}

AnalyticsReport sample_report() {
  AnalyticsReport r;
  r.from = "2026-01-01T00:00:00Z";
  r.to = "2026-03-31T00:00:00.5Z";
  r.operations = 2;
  r.members_involved = 9;
  // Covers a fraction, a withheld figure and a whole figure, so the round trip passes through null
  // as well as numbers.
  r.metrics = {metric(0.667), metric(std::nullopt, "noShowRate"), metric(3.0, "operationsCompleted")};
  r.policy = policy(5, 30, true);
  r.policy.revision = 4;
  r.source_note = common::TrelmLabel::make("anl.source").with_arg("operations", "2").with_arg("events", "12");
  r.computed_at = "2026-03-31T00:00:01Z";
  r.snapshot_id = 41;
  return r;
}

TEST(AnalyticsReportJson, WritesAndReadsBackEqual) {
  const AnalyticsReport r = sample_report();
  const std::string text = analytics::write_report_json(r);
  EXPECT_TRUE(text.starts_with(R"({"from":"2026-01-01T00:00:00Z","to":"2026-03-31T00:00:00.5Z","operations":2,)"
                               R"("membersInvolved":9,"metrics":[{"key":"orderAckRate","value":0.667,)"))
      << text;
  // Arguments are written in key order: events comes first although operations was added first.
  EXPECT_NE(text.find(R"("sourceNote":{"key":"anl.source","args":{"events":"12","operations":"2"}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("computedAt":"2026-03-31T00:00:01Z","snapshotId":41})"), std::string::npos) << text;
  auto back = analytics::read_report_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(AnalyticsReportJson, PolicyInsideMayBeEmptyButTheReportIsWhole) {
  const std::string head = R"({"from":"a","to":"b","operations":0,"membersInvolved":0,"metrics":[],)";
  // Policy fields have defaults, so {} is a whole policy; the report's own fields have none.
  auto with_empty_policy =
      analytics::read_report_json(head + R"("policy":{},"sourceNote":{"key":"anl.source"},"computedAt":"c","snapshotId":0})");
  ASSERT_TRUE(with_empty_policy) << with_empty_policy.error().text();
  EXPECT_EQ(with_empty_policy->policy, AnalyticsPolicy{});

  // An error in a nested metric or policy refuses the whole report instead of dropping that part.
  const Refused cases[] = {
      {R"({"from":"a","to":"b","operations":0,"membersInvolved":0,"metrics":[],"policy":{},)"
       R"("sourceNote":{"key":"s"},"computedAt":"c"})",
       "missing field `snapshotId`"},
      {R"({"from":"a","to":"b","operations":0,"membersInvolved":0,"metrics":[["k",1.0,"count",1,0,""]],)"
       R"("policy":{},"sourceNote":{"key":"s"},"computedAt":"c","snapshotId":0})",
       "invalid length 6"},
      {R"({"from":"a","to":"b","operations":0,"membersInvolved":0,"metrics":[],"policy":{"minCohort":null},)"
       R"("sourceNote":{"key":"s"},"computedAt":"c","snapshotId":0})",
       ""},
      {R"(["a","b",0,0,[],{},{"key":"s"},"c"])", "invalid length 8, expected struct AnalyticsReport with 9 elements"},
      {"null", "struct AnalyticsReport"},
  };
  for (const auto& c : cases) {
    auto read = analytics::read_report_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.text << ": " << read.error().message;
  }
  // The array form nests: [] is a default policy and ["s"] a label without arguments.
  auto array_form = analytics::read_report_json(R"(["a","b",1,2,[],[],["s"],"c",3])");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->snapshot_id, 3u);
  EXPECT_EQ(array_form->policy, AnalyticsPolicy{});
}

TEST(AnalyticsReportParams, EveryFieldMayBeLeftOutButNoneIsNull) {
  struct Case {
    const char* text;
    bool reads;
    analytics::ReportParams expected;
  };
  const Case cases[] = {
      {"{}", true, {}},
      {"[]", true, {}},
      {R"({"to":"2026-03-31T00:00:00Z","days":7,"extra":1})", true, {"", "2026-03-31T00:00:00Z", 0, 7, 0}},
      {R"(["a","b",24,30,9])", true, {"a", "b", 24, 30, 9}},
      {R"({"days":-1})", false, {}},
      {R"({"id":-1})", false, {}},
      {R"({"limit":null})", false, {}},
      {R"(["a",null])", false, {}},
      {R"(["a","b",1,2,3,4])", false, {}},
  };
  for (const auto& c : cases) {
    auto read = wire::read_text<analytics::ReportParams>(c.text);
    ASSERT_EQ(read.has_value(), c.reads) << c.text;
    // Refused rows hold {} in expected as a filler, so it is compared just for texts that read.
    if (c.reads) {
      EXPECT_EQ(*read, c.expected) << c.text;
    }
  }
}

}  // namespace analytics_records_test
