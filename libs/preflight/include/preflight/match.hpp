/*
 * Turns loaded state, a seat and a set of weights into a ranked answer: a MatchContext, a
 * MatchParams and a MatchPolicy go into match_candidates, which gives back a MatchResult or an
 * OpsError. The result nests its candidates, and each candidate nests the factors behind it, so a
 * reader can see what the total rests on. The context is input only and has no schema here, while
 * the params and the result types have one and so a JSON form. Those schemas stand after the
 * namespace closes because they specialise a template that belongs to wire.
 */
#pragma once
// Ranking members for one seat of an operation: a unit seat (unit and role)
// or a crew station on a committed asset. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "operations/error.hpp"
#include "operations/ops_op.hpp"
#include "operations/records.hpp"
#include "preflight/records.hpp"
#include "schedule/events.hpp"

namespace preflight {

// event_asset_id alone picks the mode: empty means a unit seat described by unit_id and role,
// anything else means a station on that asset. Nothing in the type stops a caller from filling
// both groups of fields.
struct MatchParams {
  std::string operation_id;
  std::string unit_id;
  std::string role;
  std::string event_asset_id;  // not empty: station mode
  std::string station;
  std::uint64_t limit = 0;
  friend bool operator==(const MatchParams&, const MatchParams&) = default;
};

// Owns its vectors but only borrows the two snapshots, so both must outlive the context. The
// reference members also rule out default construction and assignment, so a context is built in
// one initialisation.
struct MatchContext {
  // Passed in by the caller because matching is pure and reads no clock; the same context then
  // gives the same answer.
  std::string now;
  const operations::OpsSnapshot& ops;
  const schedule::ScheduleSnapshot& schedule;  // as the requesting member sees it
  std::vector<PreflightRequirement> requirements;
  std::vector<MemberSummary> members;               // account listing order
  // An empty list does not prove that no member has a profile, since a failed read looks the same.
  std::vector<operations::MemberProfile> profiles;  // empty when unreadable
};

struct MatchFactor {
  std::string key;
  double weight = 0.0;
  // No score and a score of 0.0 are different values, also to operator==: the first factor has
  // nothing to judge, the second was judged and got zero. Test for a value before reading it.
  std::optional<double> score;  // none: the factor does not apply
  TrelmLabel label;
  std::vector<PreflightRef> evidence;
  friend bool operator==(const MatchFactor&, const MatchFactor&) = default;
};

struct MatchCandidate {
  std::string account_id;
  std::string callsign;
  double total = 0.0;
  bool excluded = false;
  std::vector<MatchFactor> factors;
  std::string current_unit_id;
  std::string current_role;
  std::string current_station;
  std::uint64_t recent_load = 0;
  friend bool operator==(const MatchCandidate&, const MatchCandidate&) = default;
};

struct MatchResult {
  std::string operation_id;
  std::string unit_id;
  std::string role;
  std::string event_asset_id;
  std::string station;
  std::vector<MatchCandidate> candidates;
  std::uint64_t considered = 0;
  // Held by value, so a result keeps its own weights when another MatchPolicy object changes
  // later.
  MatchPolicy policy;
  std::vector<std::string> required_qualifications;
  std::string computed_at;
  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

// NotFound when the snapshot holds no such operation.
std::expected<MatchResult, operations::OpsError> match_candidates(const MatchContext& context,
                                                                  const MatchParams& params,
                                                                  const MatchPolicy& policy);

}  // namespace preflight

template <>
struct wire::Schema<preflight::MatchParams> {
  using R = preflight::MatchParams;
  static constexpr std::string_view name = "MatchParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("unitId", &R::unit_id, wire::defaulted),
                                            wire::field("role", &R::role, wire::defaulted),
                                            wire::field("eventAssetId", &R::event_asset_id, wire::defaulted),
                                            wire::field("station", &R::station, wire::defaulted),
                                            wire::field("limit", &R::limit, wire::defaulted)};
};

// The order of the tuple is the order of the JSON keys. A renamed member breaks the build here,
// but an added one does not: it would be compared by operator== and yet be missing from the JSON.
template <>
struct wire::Schema<preflight::MatchFactor> {
  using R = preflight::MatchFactor;
  static constexpr std::string_view name = "MatchFactor";
  static constexpr auto fields = std::tuple{wire::field("key", &R::key), wire::field("weight", &R::weight),
                                            wire::field("score", &R::score, wire::optional),
                                            wire::field("label", &R::label), wire::field("evidence", &R::evidence)};
};

template <>
struct wire::Schema<preflight::MatchCandidate> {
  using R = preflight::MatchCandidate;
  static constexpr std::string_view name = "MatchCandidate";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),          wire::field("callsign", &R::callsign),
      wire::field("total", &R::total),                   wire::field("excluded", &R::excluded),
      wire::field("factors", &R::factors),               wire::field("currentUnitId", &R::current_unit_id),
      wire::field("currentRole", &R::current_role),      wire::field("currentStation", &R::current_station),
      wire::field("recentLoad", &R::recent_load)};
};

// Relies on the schemas of MatchCandidate above and MatchPolicy in records.hpp for its nested
// values, so those types cannot lose theirs while this one stays.
template <>
struct wire::Schema<preflight::MatchResult> {
  using R = preflight::MatchResult;
  static constexpr std::string_view name = "MatchResult";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("unitId", &R::unit_id),
      wire::field("role", &R::role),
      wire::field("eventAssetId", &R::event_asset_id),
      wire::field("station", &R::station),
      wire::field("candidates", &R::candidates),
      wire::field("considered", &R::considered),
      wire::field("policy", &R::policy),
      wire::field("requiredQualifications", &R::required_qualifications),
      wire::field("computedAt", &R::computed_at)};
};
