#pragma once
// What installing a validated manifest would do, worked out against what the
// server holds: the objects it would create or reuse, the clashes a member
// may accept, warnings, and the errors that stop an installation. Planning
// only reads; everything about the pack itself is reported inside the plan,
// and only a failed store read is an error.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <common/label.hpp>
#include <knowledge/records.hpp>
#include <operations/ops_op.hpp>
#include <training/records.hpp>
#include <wire/label.hpp>
#include <wire/schema.hpp>

#include "packs/context.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"
#include "packs/store.hpp"

namespace packs {

struct PackInstallPlan {
  std::string pack_id;
  std::string version;
  bool integrity_ok = false;  // no integrity given, or it equals the contents' digest
  bool is_signed = false;     // manifests carry no signature
  std::vector<PackObjectRef> creates;  // empty id, revision 0
  std::vector<PackObjectRef> reuses;   // the existing object's id and revision
  std::vector<common::TrelmLabel> conflicts;
  std::vector<common::TrelmLabel> warnings;
  std::vector<common::TrelmLabel> errors;
  std::vector<std::string> capabilities_required;
  std::uint64_t objects = 0;  // creates plus reuses
  friend bool operator==(const PackInstallPlan&, const PackInstallPlan&) = default;
};

// The plan against the stores: the operations snapshot, the documents the
// member may see and the tracks. `installs` is every installation record.
Result<PackInstallPlan> plan_install(const PackManifest& manifest, const PackStores& stores,
                                     std::span<const PackInstall> installs, const MemberContext& member);

// What the stores gave, for planning without reading them again.
struct PlanInputs {
  const operations::OpsSnapshot& snapshot;
  std::span<const knowledge::KnowledgeDoc> docs;  // as the member may see them
  std::span<const training::Track> tracks;
};
PackInstallPlan plan_against(const PackManifest& manifest, const PlanInputs& inputs,
                             std::span<const PackInstall> installs);

// Names match ignoring the case of the ASCII letters only: every other byte,
// and the length, must be equal.
bool names_match(std::string_view a, std::string_view b);

// The local id a pack's qualification name stands for during an installation:
// empty for an empty name; else the qualifications the installation made or
// reused (keyed by the Unicode lower-case name); else the first server
// qualification whose name matches; else Invalid "unknown qualification <name>".
Result<std::string> resolve_qualification(const std::map<std::string, std::string>& resolved,
                                          const operations::OpsSnapshot& snapshot, std::string_view name);

}  // namespace packs

template <>
struct wire::Schema<packs::PackInstallPlan> {
  using R = packs::PackInstallPlan;
  static constexpr std::string_view name = "PackInstallPlan";
  static constexpr auto fields =
      std::tuple{wire::field("packId", &R::pack_id, wire::defaulted),
                 wire::field("version", &R::version, wire::defaulted),
                 wire::field("integrityOk", &R::integrity_ok, wire::defaulted),
                 wire::field("signed", &R::is_signed, wire::defaulted),
                 wire::field("creates", &R::creates, wire::defaulted),
                 wire::field("reuses", &R::reuses, wire::defaulted),
                 wire::field("conflicts", &R::conflicts, wire::defaulted),
                 wire::field("warnings", &R::warnings, wire::defaulted),
                 wire::field("errors", &R::errors, wire::defaulted),
                 wire::field("capabilitiesRequired", &R::capabilities_required, wire::defaulted),
                 wire::field("objects", &R::objects, wire::defaulted)};
};
