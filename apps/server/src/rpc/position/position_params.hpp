#pragma once
// Parameter records of the "position." methods. Every field may be left out;
// the observation is checked by the position store, not here.

#include <optional>
#include <string>
#include <tuple>

#include "position/records.hpp"
#include "wire/schema.hpp"

namespace catalog_rpc {

// "position.share.set".
struct ShareSetParams {
  std::string operationId;
  bool enabled = false;
  bool paused = false;
  std::optional<std::string> scope;
};

// "position.report"; the method refuses a missing observation.
struct ReportParams {
  std::string operationId;
  std::optional<position::PositionObservation> observation;
};

// "position.list".
struct ListParams {
  std::string operationId;
};

}  // namespace catalog_rpc

template <>
struct wire::Schema<catalog_rpc::ShareSetParams> {
  using R = catalog_rpc::ShareSetParams;
  static constexpr std::string_view name = "ShareSetParams";
  static constexpr auto fields =
      std::tuple{wire::field("operationId", &R::operationId, wire::defaulted),
                 wire::field("enabled", &R::enabled, wire::defaulted),
                 wire::field("paused", &R::paused, wire::defaulted), wire::field("scope", &R::scope, wire::optional)};
};

template <>
struct wire::Schema<catalog_rpc::ReportParams> {
  using R = catalog_rpc::ReportParams;
  static constexpr std::string_view name = "ReportParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operationId, wire::defaulted),
                                            wire::field("observation", &R::observation, wire::optional)};
};

template <>
struct wire::Schema<catalog_rpc::ListParams> {
  using R = catalog_rpc::ListParams;
  static constexpr std::string_view name = "ListParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operationId, wire::defaulted)};
};
