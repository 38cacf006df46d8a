/*
 * Holds the plain value types that the readiness evaluation and the seat matching share, together
 * with the schemas that give them their JSON form. An evaluation takes requirements, overrides and
 * perhaps a scenario, and yields a PreflightResult whose findings carry their references and the
 * override that accepts them. Matching uses the same references, requirements and members, and
 * weighs its factors by a MatchPolicy. Choices such as severity, scope and verdict are plain
 * strings, so the compiler does not catch a misspelt one. A struct and its schema further down
 * have to be changed together.
 */
#pragma once
// The readiness records: findings with their references and overrides, the
// what-if scenario, qualification requirements, the match policy, the result
// of one evaluation, a recorded run's summary and the match counters. Each has
// one JSON form: every field under its key in declared order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <common/label.hpp>
#include <wire/label.hpp>
#include <wire/schema.hpp>

namespace preflight {

using common::TrelmLabel;
using common::TrelmSource;

struct PreflightRef {
  std::string kind;  // "operation", "unit", "participant", "eventAsset", …
  std::string id;
  std::string label;  // display text at evaluation time; may be empty
  // Takes its strings by value and moves them on, so temporaries are not copied. All three have
  // the same type, so swapping id and label still compiles.
  static PreflightRef make(std::string kind, std::string id, std::string label) {
    return PreflightRef{std::move(kind), std::move(id), std::move(label)};
  }
  // Compares the label too, so two references to the same record are unequal when its display text
  // differs. Compare kind and id to ask whether they name the same thing.
  friend bool operator==(const PreflightRef&, const PreflightRef&) = default;
};

// A member's acceptance of one finding; active while revoked_at is empty.
struct PreflightOverride {
  std::string operation_id;
  // Refers to PreflightFinding::id. Because that id is stable across evaluations, an acceptance
  // can be matched again to the same finding in a later one; changing how ids are built would cut
  // existing overrides loose.
  std::string finding_id;
  std::string reason;
  std::string by;
  std::string at;
  std::string revoked_by;
  std::string revoked_at;
  // Looks at revoked_at only; a filled revoked_by with an empty revoked_at still counts as active.
  // A revoked record keeps its reason, by and at, so the acceptance stays readable afterwards.
  bool active() const { return revoked_at.empty(); }
  friend bool operator==(const PreflightOverride&, const PreflightOverride&) = default;
};

struct PreflightFinding {
  // Must be built from what the finding is about and not from its position or time, or it would
  // change between evaluations and no longer match PreflightOverride::finding_id.
  std::string id;        // check:subject:…:reason, stable across evaluations
  std::string check;
  std::string severity;  // "blocker", "warning", "suggestion" or "info"
  TrelmLabel label;
  TrelmLabel hint;  // empty key and no arguments when there is no advice
  std::vector<PreflightRef> refs;
  std::string provenance;  // "derived", "reported" or "unknown"
  std::string observed_at;
  // Empty when no acceptance is attached. The finding holds its own copy of the record, so it
  // stays readable without the list the override came from.
  std::optional<PreflightOverride> override_record;
  friend bool operator==(const PreflightFinding&, const PreflightFinding&) = default;
};

struct ScenarioAssignment {
  std::string account_id;
  std::string unit_id;
  std::string role;
  friend bool operator==(const ScenarioAssignment&, const ScenarioAssignment&) = default;
};

struct ScenarioStation {
  std::string event_asset_id;
  std::string station;
  // An entry with an empty account is not the same as no entry: the first asks for the station to
  // be unmanned in the what-if, the second says nothing about that station.
  std::string account_id;  // empty leaves the station unmanned
  friend bool operator==(const ScenarioStation&, const ScenarioStation&) = default;
};

struct ScenarioRsvp {
  std::string account_id;
  std::string rsvp;
  friend bool operator==(const ScenarioRsvp&, const ScenarioRsvp&) = default;
};

// Only describes the changes to suppose; it holds no state of the operation itself. A scenario
// with three empty lists is still a scenario, distinct from the missing optional in
// PreflightResult.
struct PreflightScenario {
  std::vector<ScenarioAssignment> assign;
  std::vector<ScenarioStation> stations;
  std::vector<ScenarioRsvp> rsvp;
  std::string label;
  friend bool operator==(const PreflightScenario&, const PreflightScenario&) = default;
};

struct PreflightRequirement {
  std::string id;  // "pfr_…"
  std::string operation_id;
  // Here and in station an empty string widens the requirement instead of leaving it incomplete.
  // With scope "station", both empty and a qualification set, it covers every station in every
  // unit.
  std::string unit_id;  // empty: every unit
  std::string scope;    // "leader", "member" or "station"
  std::string station;  // scope "station": empty for every station
  std::string qualification_id;
  // Zero is the widest demand and not "none needed": with 2, two holders are asked for, with 0
  // everyone concerned must hold the qualification.
  std::int64_t min_count = 0;  // 0: every member concerned
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const PreflightRequirement&, const PreflightRequirement&) = default;
};

struct MatchPolicy {
  // The six defaults add up to 12, not to 1, so they are relative weights and not shares. The
  // fields store what they are given; the clamp belongs to weight(), so a stored 7.0 counts as 5
  // and a stored -1.0 as 0 when read through it.
  double w_qualification = 3.0;
  double w_availability = 2.0;
  double w_conflict = 3.0;
  double w_rsvp = 2.0;
  double w_preference = 1.0;
  double w_fairness = 1.0;
  // Switching this off leaves w_fairness as it is and only makes weight("fairness") give 0. A
  // w_fairness of 1.0 therefore counts again as soon as the flag is set back, and code that reads
  // the field directly would miss the flag.
  bool fairness_enabled = true;
  std::string updated_by;
  std::string updated_at;
  std::uint64_t revision = 0;
  // The weight matching gives a factor key, clamped to 0…5; "fairness" is 0
  // while fairness is off, an unknown key 0.
  double weight(std::string_view factor) const;
  friend bool operator==(const MatchPolicy&, const MatchPolicy&) = default;
};

// Equality covers computed_at, by and version as well, so two evaluations of unchanged state at
// different times are not equal. Compare findings or verdict to see whether the outcome changed.
struct PreflightResult {
  std::string operation_id;
  std::string operation_name;
  std::string operation_status;
  // Zero marks a result that has not been recorded, so it must not be used as the number of a real
  // run.
  std::uint64_t version = 0;  // 0 until recorded
  std::string trigger;        // "start", "manual" or "whatIf"
  std::string computed_at;
  std::string by;
  std::string verdict;  // "go", "goWithOverrides", "noGo" or "unknown"
  std::uint64_t blockers = 0;
  std::uint64_t warnings = 0;
  std::uint64_t suggestions = 0;
  std::uint64_t overridden = 0;
  std::vector<PreflightFinding> findings;
  // A std::map iterates by key and not in run order: "assets" comes first here although
  // "commander" is the first check run. Walk kCheckNames to show the checks in the order they run.
  std::map<std::string, std::string> checks;  // check name → "ran" or "skipped"
  std::vector<TrelmSource> sources;
  // Held by value, so the result still shows the requirements it carries after the caller's own
  // list has changed.
  std::vector<PreflightRequirement> requirements;
  std::optional<PreflightScenario> scenario;  // what-if evaluations only
  friend bool operator==(const PreflightResult&, const PreflightResult&) = default;
};

// One recorded run without its result.
struct PreflightRunSummary {
  std::string operation_id;
  // Signed here, as are both counts, while PreflightResult holds them unsigned. Filling a summary
  // from a result inside braces needs an explicit cast, since that conversion narrows.
  std::int64_t version = 0;
  std::string trigger;
  std::string computed_at;
  std::string by;
  std::string verdict;
  std::int64_t blockers = 0;
  std::int64_t warnings = 0;
  friend bool operator==(const PreflightRunSummary&, const PreflightRunSummary&) = default;
};

struct MatchStats {
  // Both counters start at 0, so a rate needs a check for an empty sum first. It also needs
  // floating point: with 3 accepted and 1 rejected, 3 / (3 + 1) in integers is 0 and not 0.75.
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::string updated_at;
  friend bool operator==(const MatchStats&, const MatchStats&) = default;
};

// An account as the evaluation and the matching see it.
struct MemberSummary {
  std::string id;
  std::string username;
  bool disabled = false;
  friend bool operator==(const MemberSummary&, const MemberSummary&) = default;
};

// The ten checks in the order they run.
inline constexpr std::string_view kCheckNames[] = {"commander",      "leaders", "roster",       "stations",
                                                   "qualifications", "assets",  "availability", "logistics",
                                                   "comms",          "health"};

}  // namespace preflight

// The specialisation sits in the same header as its type so that code which sees the type also
// sees its schema; it has to be declared before the first use that would instantiate wire::Schema
// for this type. The schemas below follow the same pattern: R shortens the member pointers and the
// tuple fixes the key order.
template <>
struct wire::Schema<preflight::PreflightRef> {
  using R = preflight::PreflightRef;
  static constexpr std::string_view name = "PreflightRef";
  static constexpr auto fields =
      std::tuple{wire::field("kind", &R::kind), wire::field("id", &R::id), wire::field("label", &R::label)};
};

template <>
struct wire::Schema<preflight::PreflightOverride> {
  using R = preflight::PreflightOverride;
  static constexpr std::string_view name = "PreflightOverride";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id), wire::field("findingId", &R::finding_id),
      wire::field("reason", &R::reason),            wire::field("by", &R::by),
      wire::field("at", &R::at),                    wire::field("revokedBy", &R::revoked_by),
      wire::field("revokedAt", &R::revoked_at)};
};

// Nests the schemas of PreflightRef and PreflightOverride above and the label's from
// wire/label.hpp. overrideRecord is marked optional_array_required, unlike the score in
// MatchFactor, which uses plain optional, so the two markers should not be swapped without
// checking the readers of the JSON.
template <>
struct wire::Schema<preflight::PreflightFinding> {
  using R = preflight::PreflightFinding;
  static constexpr std::string_view name = "PreflightFinding";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("check", &R::check),
      wire::field("severity", &R::severity),
      wire::field("label", &R::label),
      wire::field("hint", &R::hint),
      wire::field("refs", &R::refs),
      wire::field("provenance", &R::provenance),
      wire::field("observedAt", &R::observed_at),
      wire::field("overrideRecord", &R::override_record, wire::optional_array_required)};
};

// Every field of the scenario types is marked defaulted, and the members start out as empty
// strings. An omitted accountId and an empty one therefore look alike after reading, so code that
// needs a value has to test for empty.
template <>
struct wire::Schema<preflight::ScenarioAssignment> {
  using R = preflight::ScenarioAssignment;
  static constexpr std::string_view name = "ScenarioAssignment";
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::account_id, wire::defaulted),
                                            wire::field("unitId", &R::unit_id, wire::defaulted),
                                            wire::field("role", &R::role, wire::defaulted)};
};

template <>
struct wire::Schema<preflight::ScenarioStation> {
  using R = preflight::ScenarioStation;
  static constexpr std::string_view name = "ScenarioStation";
  static constexpr auto fields = std::tuple{wire::field("eventAssetId", &R::event_asset_id, wire::defaulted),
                                            wire::field("station", &R::station, wire::defaulted),
                                            wire::field("accountId", &R::account_id, wire::defaulted)};
};

template <>
struct wire::Schema<preflight::ScenarioRsvp> {
  using R = preflight::ScenarioRsvp;
  static constexpr std::string_view name = "ScenarioRsvp";
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::account_id, wire::defaulted),
                                            wire::field("rsvp", &R::rsvp, wire::defaulted)};
};

template <>
struct wire::Schema<preflight::PreflightScenario> {
  using R = preflight::PreflightScenario;
  static constexpr std::string_view name = "PreflightScenario";
  static constexpr auto fields = std::tuple{
      wire::field("assign", &R::assign, wire::defaulted), wire::field("stations", &R::stations, wire::defaulted),
      wire::field("rsvp", &R::rsvp, wire::defaulted), wire::field("label", &R::label, wire::defaulted)};
};

template <>
struct wire::Schema<preflight::PreflightRequirement> {
  using R = preflight::PreflightRequirement;
  static constexpr std::string_view name = "PreflightRequirement";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("unitId", &R::unit_id),
      wire::field("scope", &R::scope),
      wire::field("station", &R::station),
      wire::field("qualificationId", &R::qualification_id),
      wire::field("minCount", &R::min_count),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// The numbers repeat the member initialisers of MatchPolicy and have to stay equal to them. If
// only the initialiser of w_conflict became 4.0, a MatchPolicy made in code would weigh conflicts
// by 4 while one read from JSON without wConflict would still use 3.
template <>
struct wire::Schema<preflight::MatchPolicy> {
  using R = preflight::MatchPolicy;
  static constexpr std::string_view name = "MatchPolicy";
  static constexpr auto fields = std::tuple{
      wire::field("wQualification", &R::w_qualification, wire::defaulted_to(3.0)),
      wire::field("wAvailability", &R::w_availability, wire::defaulted_to(2.0)),
      wire::field("wConflict", &R::w_conflict, wire::defaulted_to(3.0)),
      wire::field("wRsvp", &R::w_rsvp, wire::defaulted_to(2.0)),
      wire::field("wPreference", &R::w_preference, wire::defaulted_to(1.0)),
      wire::field("wFairness", &R::w_fairness, wire::defaulted_to(1.0)),
      wire::field("fairnessEnabled", &R::fairness_enabled, wire::defaulted_to(true)),
      wire::field("updatedBy", &R::updated_by, wire::defaulted),
      wire::field("updatedAt", &R::updated_at, wire::defaulted),
      wire::field("revision", &R::revision, wire::defaulted)};
};

// The widest schema here: through findings, requirements and scenario it reaches most of the other
// records, so a changed key in one of those also changes the JSON of a whole result.
template <>
struct wire::Schema<preflight::PreflightResult> {
  using R = preflight::PreflightResult;
  static constexpr std::string_view name = "PreflightResult";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("operationName", &R::operation_name),
      wire::field("operationStatus", &R::operation_status),
      wire::field("version", &R::version),
      wire::field("trigger", &R::trigger),
      wire::field("computedAt", &R::computed_at),
      wire::field("by", &R::by),
      wire::field("verdict", &R::verdict),
      wire::field("blockers", &R::blockers),
      wire::field("warnings", &R::warnings),
      wire::field("suggestions", &R::suggestions),
      wire::field("overridden", &R::overridden),
      wire::field("findings", &R::findings),
      wire::field("checks", &R::checks),
      wire::field("sources", &R::sources),
      wire::field("requirements", &R::requirements),
      wire::field("scenario", &R::scenario, wire::optional_array_required)};
};

// Uses the same key names as PreflightResult for the fields they share, so a reader can treat a
// summary as a shortened result. The findings and the suggestion and override counts are left out.
template <>
struct wire::Schema<preflight::PreflightRunSummary> {
  using R = preflight::PreflightRunSummary;
  static constexpr std::string_view name = "PreflightRunSummary";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id), wire::field("version", &R::version),
      wire::field("trigger", &R::trigger),          wire::field("computedAt", &R::computed_at),
      wire::field("by", &R::by),                    wire::field("verdict", &R::verdict),
      wire::field("blockers", &R::blockers),        wire::field("warnings", &R::warnings)};
};

template <>
struct wire::Schema<preflight::MatchStats> {
  using R = preflight::MatchStats;
  static constexpr std::string_view name = "MatchStats";
  static constexpr auto fields = std::tuple{wire::field("accepted", &R::accepted),
                                            wire::field("rejected", &R::rejected),
                                            wire::field("updatedAt", &R::updated_at)};
};

// No field is marked defaulted, unlike in the scenario types, so disabled is not declared as
// something that may fall back to its false initialiser.
template <>
struct wire::Schema<preflight::MemberSummary> {
  using R = preflight::MemberSummary;
  static constexpr std::string_view name = "MemberSummary";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("username", &R::username),
                                            wire::field("disabled", &R::disabled)};
};
