/*
 * Holds the argument records of the preflight methods and, for each, a wire::Schema specialization
 * tying its members to JSON keys. A method passes its raw parameters to rpc::params_of, gets a
 * filled record or an error, and works on the record from then on. Some records serve several
 * methods, so a changed field can affect more than one of them. Because the order in a schema is
 * also the position in the array form, a new field belongs at the end. Left-out fields keep their
 * defaults, so empty ids reach the methods and have to be dealt with there or in the stores.
 */
#pragma once
// Parameter records of the "preflight." methods, in both forms: element i of
// an array is field i; an object is read by exact key, unknown keys ignored.
// Every field may be left out; only the scenario reads null (as none). The
// match request is the matcher's own record (preflight/match.hpp), the policy
// the stored one (preflight/records.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "preflight/records.hpp"
#include "wire/schema.hpp"

namespace preflight_params {

// Shared by the snapshot, runs, requirements and overrides methods.
struct OpParams {
  std::string operation_id;
};

struct EvalParams {
  std::string operation_id;
  // Being set is enough to turn the evaluation into a what-if.
  std::optional<preflight::PreflightScenario> scenario;
};

struct RunParams {
  std::string operation_id;
  // Unsigned here, while the store takes a signed number; the run method tests the range before it
  // converts.
  std::uint64_t version = 0;
};

// Used for both setting and removing a requirement; removal reads only the two ids.
struct RequirementParams {
  std::string id;
  std::string operation_id;
  std::string unit_id;
  std::string scope;
  std::string station;
  std::string qualification_id;
  std::int64_t min_count = 0;
};

struct OverrideParams {
  std::string operation_id;
  std::string finding_id;
  // Used when an override is set, ignored when it is revoked.
  std::string reason;
};

struct FeedbackParams {
  bool accepted = false;
};

}  // namespace preflight_params

template <>
struct wire::Schema<preflight_params::OpParams> {
  using R = preflight_params::OpParams;
  static constexpr std::string_view name = "OpParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted)};
};

template <>
struct wire::Schema<preflight_params::EvalParams> {
  using R = preflight_params::EvalParams;
  static constexpr std::string_view name = "EvalParams";
  // The scenario is declared optional and not defaulted, which is what lets null stand for none; a
  // null operation id is refused.
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("scenario", &R::scenario, wire::optional)};
};

template <>
struct wire::Schema<preflight_params::RunParams> {
  using R = preflight_params::RunParams;
  static constexpr std::string_view name = "RunParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("version", &R::version, wire::defaulted)};
};

template <>
struct wire::Schema<preflight_params::RequirementParams> {
  using R = preflight_params::RequirementParams;
  static constexpr std::string_view name = "RequirementParams";
  // The order gives the array positions: the qualification is element 5 and the minimum count
  // element 6. Swapping two string fields would compile and silently mix up array requests.
  static constexpr auto fields = std::tuple{wire::field("id", &R::id, wire::defaulted),
                                            wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("unitId", &R::unit_id, wire::defaulted),
                                            wire::field("scope", &R::scope, wire::defaulted),
                                            wire::field("station", &R::station, wire::defaulted),
                                            wire::field("qualificationId", &R::qualification_id, wire::defaulted),
                                            wire::field("minCount", &R::min_count, wire::defaulted)};
};

template <>
struct wire::Schema<preflight_params::OverrideParams> {
  using R = preflight_params::OverrideParams;
  static constexpr std::string_view name = "OverrideParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("findingId", &R::finding_id, wire::defaulted),
                                            wire::field("reason", &R::reason, wire::defaulted)};
};

template <>
struct wire::Schema<preflight_params::FeedbackParams> {
  using R = preflight_params::FeedbackParams;
  static constexpr std::string_view name = "FeedbackParams";
  // An empty request reads as false, which counts as a rejection.
  static constexpr auto fields = std::tuple{wire::field("accepted", &R::accepted, wire::defaulted)};
};
