#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <wire/parse.hpp>

#include "preflight/match.hpp"
#include "preflight/records.hpp"
#include "preflight/scenario.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/store.hpp"

namespace {

using namespace preflight;
using ::testing::HasSubstr;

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

// --- both forms of every record ---------------------------------------------

// The array form of a record's object text: its values in declared order.
template <class R>
std::string array_form(std::string_view object) {
  std::string out = "[";
  std::size_t i = 0;
  for (auto key : wire::keys_of<R>()) {
    auto member = wire::member_text(object, key, i);
    if (!member) throw std::runtime_error("no member " + std::string(key));
    if (i++ > 0) out += ',';
    out += *member;
  }
  return out + "]";
}

// The text with its first `from` replaced by `to` (the sample must hold it).
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from) + " in " + text);
  return text.replace(at, from.size(), to);
}

// The error text of reading `text` as an R; empty when it reads.
template <class R>
std::string read_error(std::string_view text) {
  auto read = wire::read_text<R>(text);
  return read ? std::string() : read.error().text();
}

template <class R>
R read_ok(std::string_view text) {
  auto read = wire::read_text<R>(text);
  if (!read) ADD_FAILURE() << text << ": " << read.error().text();
  return read.value_or(R{});
}

PreflightOverride sample_override() {
  return {"op_1", "commander:op_1:absent", "briefed by voice", "acc_a", "2026-03-01T10:00:00Z", "", ""};
}

PreflightFinding sample_finding() {
  PreflightFinding f;
  f.id = "commander:op_1:absent";
  f.check = "commander";
  f.severity = "blocker";
  f.label = TrelmLabel::make("pfl.commander.missing").with_arg("name", "Op \"One\"").with_arg("count", "2");
  f.hint = TrelmLabel::make("pfl.commander.missing.hint");
  f.refs = {PreflightRef::make("operation", "op_1", "Op One"), PreflightRef::make("participant", "acc_b", "")};
  f.provenance = "derived";
  f.observed_at = "2026-03-01T09:00:00.5Z";
  f.override_record = sample_override();
  return f;
}

PreflightRequirement sample_requirement() {
  return {"pfr_1",
          "op_1",
          "unit_a",
          "station",
          "Pilot",
          "q_flight",
          -1,
          "acc_a",
          "2026-03-01T10:00:00Z",
          "2026-03-02T10:00:00Z",
          std::numeric_limits<std::uint64_t>::max()};
}

PreflightScenario sample_scenario() {
  return {{{"acc_a", "unit_a", "lead"}, {"acc_b", "", ""}}, {{"ea_1", "Gunner", "acc_c"}}, {{"acc_d", "no"}}, "plan B"};
}

PreflightResult sample_result() {
  PreflightResult r;
  r.operation_id = "op_1";
  r.operation_name = "Op One";
  r.operation_status = "planned";
  r.version = 3;
  r.trigger = "whatIf";
  r.computed_at = "2026-03-01T10:00:00Z";
  r.by = "acc_a";
  r.verdict = "goWithOverrides";
  r.blockers = 1;
  r.warnings = 2;
  r.suggestions = 3;
  r.overridden = 1;
  PreflightFinding warning = sample_finding();
  warning.id = "roster:op_1:unassigned";
  warning.severity = "warning";
  warning.override_record.reset();
  r.findings = {sample_finding(), warning};
  for (auto name : kCheckNames) r.checks.emplace(name, "ran");
  r.checks["logistics"] = "skipped";
  r.sources = {{"operations", "2026-03-01T10:00:00Z", 41, "live"}, {"server", "2026-03-01T10:00:00Z", 0, "live"}};
  r.requirements = {sample_requirement()};
  r.scenario = sample_scenario();
  return r;
}

template <class R>
void expect_both_forms(const R& sample) {
  const std::string object = wire::write_text(sample);
  for (const std::string& text : {object, array_form<R>(object)}) {
    auto read = wire::read_text<R>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, sample) << text;
  }
}

TEST(PreflightRecords, EveryRecordReadsBackFromItsObjectAndArrayForms) {
  expect_both_forms(PreflightRef::make("unit", "unit_a", "Alpha"));
  expect_both_forms(sample_override());
  expect_both_forms(sample_finding());
  PreflightFinding plain = sample_finding();
  plain.hint = TrelmLabel{};
  plain.refs.clear();
  plain.override_record.reset();
  expect_both_forms(plain);
  expect_both_forms(TrelmSource{"schedule", "2026-03-01T10:00:00Z", std::numeric_limits<std::uint64_t>::max(), "live"});
  expect_both_forms(sample_finding().label);
  expect_both_forms(ScenarioAssignment{"acc_a", "unit_a", "lead"});
  expect_both_forms(ScenarioStation{"ea_1", "Pilot", ""});
  expect_both_forms(ScenarioRsvp{"acc_a", "maybe"});
  expect_both_forms(sample_scenario());
  expect_both_forms(sample_requirement());
  MatchPolicy policy;
  policy.w_rsvp = 0.1;
  policy.w_fairness = 5.0;
  policy.fairness_enabled = false;
  policy.updated_by = "acc_a";
  policy.updated_at = "2026-03-01T10:00:00Z";
  policy.revision = 7;
  expect_both_forms(policy);
  expect_both_forms(sample_result());
  PreflightResult shown = sample_result();
  shown.scenario.reset();
  shown.findings.clear();
  shown.requirements.clear();
  expect_both_forms(shown);
  expect_both_forms(PreflightRunSummary{"op_1", 2, "start", "2026-03-01T10:00:00Z", "", "noGo", 3, 1});
  expect_both_forms(MatchStats{1, 2, "2026-03-01T10:00:00Z"});
}

TEST(PreflightRecords, EveryKeyIsWrittenEvenWhenEmpty) {
  PreflightFinding f;
  f.id = "health:op_1:voice";
  f.check = "health";
  f.severity = "info";
  f.label = TrelmLabel::make("pfl.health.voice").with_arg("b", "2").with_arg("a", "1");
  f.provenance = "unknown";
  EXPECT_EQ(wire::write_text(f),
            R"({"id":"health:op_1:voice","check":"health","severity":"info",)"
            R"("label":{"key":"pfl.health.voice","args":{"a":"1","b":"2"}},"hint":{"key":"","args":{}},)"
            R"("refs":[],"provenance":"unknown","observedAt":"","overrideRecord":null})");
  PreflightResult r;
  for (auto name : kCheckNames) r.checks.emplace(name, "ran");
  const std::string text = wire::write_text(r);
  EXPECT_THAT(text, HasSubstr(R"("findings":[],"checks":{"assets":"ran","availability":"ran","commander":"ran",)"
                              R"("comms":"ran","health":"ran","leaders":"ran","logistics":"ran",)"
                              R"("qualifications":"ran","roster":"ran","stations":"ran"},"sources":[],)"
                              R"("requirements":[],"scenario":null})"));
  EXPECT_EQ(wire::write_text(TrelmSource{"server", "t", 0, "live"}),
            R"({"domain":"server","at":"t","seq":0,"state":"live"})");
}

TEST(PreflightRecords, LeftOutValuesTakeTheirDefaults) {
  // A label may leave out its arguments; a repeated argument keeps the later value.
  EXPECT_EQ(read_ok<TrelmLabel>(R"({"key":"pfl.x"})"), TrelmLabel::make("pfl.x"));
  EXPECT_EQ(read_ok<TrelmLabel>(R"(["pfl.x"])"), TrelmLabel::make("pfl.x"));
  EXPECT_EQ(read_ok<TrelmLabel>(R"({"args":{"n":"1","m":"0","n":"2"},"key":"k"})"),
            TrelmLabel::make("k").with_arg("n", "2").with_arg("m", "0"));
  // A source's seq may be left out of the object form only.
  EXPECT_EQ(read_ok<TrelmSource>(R"({"state":"live","at":"t","domain":"d"})"), (TrelmSource{"d", "t", 0, "live"}));
  EXPECT_EQ(read_ok<TrelmSource>(R"({"domain":"d","at":"t","state":"live","seq":18446744073709551615})").seq,
            std::numeric_limits<std::uint64_t>::max());
  // A finding's override may be null or left out of the object form.
  const std::string finding = wire::write_text(sample_finding());
  const std::string override_text = std::string(wire::member_text(finding, "overrideRecord", 8).value());
  EXPECT_EQ(read_ok<PreflightFinding>(with(finding, override_text, "null")).override_record, std::nullopt);
  EXPECT_EQ(read_ok<PreflightFinding>(with(finding, R"(,"overrideRecord":)" + override_text, "")).override_record,
            std::nullopt);
  // Every scenario field is optional in both forms.
  EXPECT_EQ(read_ok<PreflightScenario>("{}"), PreflightScenario{});
  EXPECT_EQ(read_ok<PreflightScenario>("[]"), PreflightScenario{});
  EXPECT_EQ(read_ok<PreflightScenario>(R"([[{"accountId":"a"}],[],[["b","no"]]])"),
            (PreflightScenario{{{"a", "", ""}}, {}, {{"b", "no"}}, ""}));
  EXPECT_EQ(read_ok<ScenarioAssignment>(R"(["a"])"), (ScenarioAssignment{"a", "", ""}));
  EXPECT_EQ(read_ok<ScenarioStation>(R"({"station":"Pilot"})"), (ScenarioStation{"", "Pilot", ""}));
  EXPECT_EQ(read_ok<ScenarioRsvp>("[]"), ScenarioRsvp{});
  // A result's scenario may be null or left out; checks keep a repeated key's later value.
  const std::string result = wire::write_text(sample_result());
  const std::string scenario_text = std::string(wire::member_text(result, "scenario", 16).value());
  EXPECT_EQ(read_ok<PreflightResult>(with(result, scenario_text, "null")).scenario, std::nullopt);
  EXPECT_EQ(read_ok<PreflightResult>(with(result, R"(,"scenario":)" + scenario_text, "")).scenario, std::nullopt);
  EXPECT_EQ(
      read_ok<PreflightResult>(with(result, R"("checks":{)", R"("checks":{"roster":"skipped",)")).checks.at("roster"),
      "ran");
  EXPECT_EQ(read_ok<PreflightResult>(with(result, R"("blockers":1)", R"("blockers":18446744073709551615)")).blockers,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_ok<PreflightRequirement>(
                with(wire::write_text(sample_requirement()), R"("minCount":-1)", R"("minCount":-9223372036854775808)"))
                .min_count,
            std::numeric_limits<std::int64_t>::min());
}

TEST(PreflightRecords, UnknownKeysAreSkippedWithTheirValues) {
  const std::string nested = R"("extra":{"a":[1,{"b":null}],"c":"}"},)";
  EXPECT_EQ(read_ok<PreflightResult>(with(wire::write_text(sample_result()), "{", "{" + nested)), sample_result());
  EXPECT_EQ(read_ok<PreflightFinding>(with(wire::write_text(sample_finding()), "{", "{" + nested)), sample_finding());
  EXPECT_EQ(read_ok<PreflightRequirement>(with(wire::write_text(sample_requirement()), "{", "{" + nested)),
            sample_requirement());
  EXPECT_EQ(read_ok<MatchPolicy>(R"({"extra":[[{}]],"wRsvp":4})").w_rsvp, 4.0);
  EXPECT_EQ(read_ok<TrelmLabel>(R"({"key":"k","more":{"args":1}})"), TrelmLabel::make("k"));
  EXPECT_EQ(read_ok<PreflightScenario>(R"({"label":"x","what":[null]})").label, "x");
}

TEST(PreflightRecords, RefusedTexts) {
  const std::string result = wire::write_text(sample_result());
  const std::string result_array = array_form<PreflightResult>(result);
  const std::string finding = wire::write_text(sample_finding());
  const std::string requirement = wire::write_text(sample_requirement());
  const std::string requirement_array = array_form<PreflightRequirement>(requirement);
  const std::string scenario = std::string(wire::member_text(result, "scenario", 16).value());
  const std::string scenario_tail = "," + scenario + "]";
  const std::string nine_finding = array_form<PreflightFinding>(finding);
  const std::string override_tail = "," + std::string(wire::member_text(finding, "overrideRecord", 8).value()) + "]";
  struct Case {
    std::string what;
    std::string (*read)(std::string_view);
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"result array of 16", &read_error<PreflightResult>, with(result_array, scenario_tail, "]"),
       "invalid length 16, expected struct PreflightResult with 17 elements"},
      {"result array of 18", &read_error<PreflightResult>, with(result_array, scenario_tail, "," + scenario + ",null]"),
       "trailing characters"},
      {"result without sources", &read_error<PreflightResult>, with(result, R"("sources":)", R"("sourcesX":)"),
       "missing field `sources`"},
      {"result with verdict twice", &read_error<PreflightResult>,
       with(result, R"("verdict":)", R"("verdict":"go","verdict":)"), "duplicate field `verdict`"},
      {"blockers -1", &read_error<PreflightResult>, with(result, R"("blockers":1)", R"("blockers":-1)"),
       "expected u64"},
      {"blockers 1.5", &read_error<PreflightResult>, with(result, R"("blockers":1)", R"("blockers":1.5)"),
       "expected u64"},
      {"blockers 1e2", &read_error<PreflightResult>, with(result, R"("blockers":1)", R"("blockers":1e2)"),
       "expected u64"},
      {"version 2^64", &read_error<PreflightResult>,
       with(result, R"("version":3)", R"("version":18446744073709551616)"), "expected u64"},
      {"check state a number", &read_error<PreflightResult>, with(result, R"("roster":"ran")", R"("roster":1)"),
       "expected a string"},
      {"operationId null", &read_error<PreflightResult>,
       with(result, R"("operationId":"op_1")", R"("operationId":null)"), "invalid type: null"},
      {"requirements an object", &read_error<PreflightResult>,
       with(result, R"("requirements":[)", R"("requirements":{"x":[)"), "expected a sequence"},
      {"finding without refs", &read_error<PreflightFinding>, with(finding, R"("refs":)", R"("refsX":)"),
       "missing field `refs`"},
      {"finding array of 8", &read_error<PreflightFinding>, with(nine_finding, override_tail, "]"),
       "invalid length 8, expected struct PreflightFinding with 9 elements"},
      {"finding with id twice", &read_error<PreflightFinding>, with(finding, "{", R"({"id":"x",)"),
       "duplicate field `id`"},
      {"ref array of 2", &read_error<PreflightRef>, R"(["unit","u"])",
       "invalid length 2, expected struct PreflightRef with 3 elements"},
      {"ref array of 4", &read_error<PreflightRef>, R"(["unit","u","","x"])", "trailing characters"},
      {"ref label null", &read_error<PreflightRef>, R"({"kind":"unit","id":"u","label":null})", "invalid type: null"},
      {"override without revokedAt", &read_error<PreflightOverride>,
       R"({"operationId":"o","findingId":"f","reason":"r","by":"b","at":"t","revokedBy":""})",
       "missing field `revokedAt`"},
      {"source array without state", &read_error<TrelmSource>, R"(["d","t"])",
       "expected struct TrelmSource with 4 elements"},
      {"source seq -1", &read_error<TrelmSource>, R"({"domain":"d","at":"t","seq":-1,"state":"live"})", "expected u64"},
      {"source seq 2.5", &read_error<TrelmSource>, R"({"domain":"d","at":"t","seq":2.5,"state":"live"})",
       "expected u64"},
      {"label without key", &read_error<TrelmLabel>, R"({"args":{}})", "missing field `key`"},
      {"label argument a number", &read_error<TrelmLabel>, R"({"key":"k","args":{"n":1}})", "expected a string"},
      {"scenario list null", &read_error<PreflightScenario>, R"({"assign":null})", "invalid type: null"},
      {"scenario assignment of 4", &read_error<ScenarioAssignment>, R"(["a","u","r","x"])", "trailing characters"},
      {"scenario with label twice", &read_error<PreflightScenario>, R"({"label":"a","label":"b"})",
       "duplicate field `label`"},
      {"requirement without minCount", &read_error<PreflightRequirement>, with(requirement, R"("minCount":-1,)", ""),
       "missing field `minCount`"},
      {"requirement revision -1", &read_error<PreflightRequirement>,
       with(requirement, R"("revision":18446744073709551615)", R"("revision":-1)"), "expected u64"},
      {"requirement minCount 1.0", &read_error<PreflightRequirement>,
       with(requirement, R"("minCount":-1)", R"("minCount":1.0)"), "expected i64"},
      {"requirement array of 10", &read_error<PreflightRequirement>,
       with(requirement_array, ",18446744073709551615]", "]"),
       "invalid length 10, expected struct PreflightRequirement with 11 elements"},
      {"requirement array of 12", &read_error<PreflightRequirement>,
       with(requirement_array, "18446744073709551615]", "18446744073709551615,1]"), "trailing characters"},
      {"policy array of 11", &read_error<MatchPolicy>, R"([1,1,1,1,1,1,true,"","",0,0])", "trailing characters"},
      {"policy with wRsvp twice", &read_error<MatchPolicy>, R"({"wRsvp":1,"wRsvp":2})", "duplicate field `wRsvp`"},
      {"policy fairness a number", &read_error<MatchPolicy>, R"({"fairnessEnabled":1})", "expected a boolean"},
      {"policy followed by x", &read_error<MatchPolicy>, "{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string error = c.read(c.text);
    EXPECT_FALSE(error.empty()) << c.what << " read: " << c.text;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.what;
  }
}

}  // namespace
