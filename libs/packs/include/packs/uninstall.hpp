#pragma once
// Uninstalling a pack: what its installation created is removed (rules,
// operations with their units, templates and requirements, readiness
// requirements, qualifications) or archived (documents, tracks), except what
// was changed or taken into use since: that stays, detached from the pack.
// Planning only reads; execution goes kind by kind and re-checks, just before
// each irreversible step, that nothing came to depend on what it removes. A
// step that fails stops the uninstall where it is; the record stays
// "installed" with the failure and a later attempt plans again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <operations/ops_op.hpp>

#include "packs/context.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"
#include "packs/store.hpp"

namespace packs {

// What planning decided, each list in the order entries were added.
struct UninstallPlan {
  struct OperationRemoval {
    std::string operation_id;
    std::uint64_t revision = 0;  // as the installation recorded it
    std::vector<std::string> unit_ids;
    std::vector<std::string> room_template_ids;
    std::vector<std::string> logistics_requirement_ids;
  };
  struct RequirementRemoval {
    std::string operation_id;
    std::string requirement_id;
  };
  std::vector<std::string> rules;
  std::vector<std::string> tracks;
  std::vector<std::string> documents;
  std::vector<OperationRemoval> operations;
  std::vector<RequirementRemoval> requirements;
  std::vector<std::string> qualifications;
  std::vector<PackObjectRef> detached;
};

struct UninstallRequest {
  std::string_view install_id;
  MemberContext member;    // whom the knowledge store judges
  std::string_view actor;  // the uninstalling member's account id
  std::string_view now;    // RFC 3339 UTC
  // Called between planning and the first removal, where other requests may
  // change the stores; a seam for tests of those changes.
  std::function<void()> between_phases;
};

// The record ("uninstalled", with the local overrides found in planning) or
// the error. `events` are the operations journal entries of every removal
// that committed, and `changed` says execution began: an uninstall that
// stopped part-way has changed the stores all the same, and its caller must
// announce that as it would a completed one.
struct UninstallOutcome {
  Result<PackInstall> record;
  std::vector<operations::OpsEvent> events;
  bool changed = false;
};

// Reads only: NotFound for an unknown id, Conflict "install is <status>" for
// a record that is not "installed", any failed read as it came. `install`
// must have its local overrides filled.
Result<UninstallPlan> plan_uninstall(const PackInstall& install, const PackStores& stores,
                                     const MemberContext& member);

// Takes the install lock for the whole call (its caller must not hold it).
UninstallOutcome uninstall_pack(const PackStore& store, const PackStores& stores, const UninstallRequest& request);

}  // namespace packs
