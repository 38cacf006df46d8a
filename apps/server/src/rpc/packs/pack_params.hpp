#pragma once
// Parameter records of the "packs." methods, read as every record of the
// packs and automation module is (rpc/seams/packs_params.hpp).

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/core/error.hpp"
#include "rpc/seams/packs_params.hpp"
#include "wire/schema.hpp"

namespace packs_rpc {

// "packs.export": the pack's header and the objects to carry, by id.
struct ExportParams {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;
  std::vector<std::string> operation_ids;
  std::vector<std::string> knowledge_ids;
  std::vector<std::string> track_ids;
  std::vector<std::string> rule_ids;
  friend bool operator==(const ExportParams&, const ExportParams&) = default;
};

// "packs.preview" and "packs.install": the manifest travels as one JSON
// string, read by the pack reader, never as a nested value.
struct ManifestParams {
  std::string manifest;
  bool accept_conflicts = false;
  friend bool operator==(const ManifestParams&, const ManifestParams&) = default;
};

}  // namespace packs_rpc

template <>
struct wire::Schema<packs_rpc::ExportParams> {
  using R = packs_rpc::ExportParams;
  static constexpr std::string_view name = "ExportParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("version", &R::version, wire::defaulted),
      wire::field("publisher", &R::publisher, wire::defaulted),
      wire::field("operationIds", &R::operation_ids, wire::defaulted),
      wire::field("knowledgeIds", &R::knowledge_ids, wire::defaulted),
      wire::field("trackIds", &R::track_ids, wire::defaulted),
      wire::field("ruleIds", &R::rule_ids, wire::defaulted)};
};

template <>
struct wire::Schema<packs_rpc::ManifestParams> {
  using R = packs_rpc::ManifestParams;
  static constexpr std::string_view name = "ManifestParams";
  static constexpr auto fields = std::tuple{wire::field("manifest", &R::manifest, wire::defaulted),
                                            wire::field("acceptConflicts", &R::accept_conflicts, wire::defaulted)};
};

namespace packs_rpc {

inline std::expected<ManifestParams, rpc::RpcError> parse_manifest_params(std::string_view method,
                                                                         nlohmann::json&& params) {
  return read_packs_params<ManifestParams>(method, std::move(params));
}

}  // namespace packs_rpc
