#pragma once
// What the readiness checks pick out of the snapshots, how they name members
// and records in references, and how findings and checks are ordered. Pure:
// selections point into the lists they are given and keep their order.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "operations/records.hpp"
#include "preflight/records.hpp"
#include "schedule/records.hpp"

namespace preflight {

// Records of an input list that passed a test, in input order. The input list
// must outlive the selection.
template <class T>
using Selection = std::vector<const T*>;

// The records of one operation.
Selection<operations::Unit> units_of(const std::vector<operations::Unit>& units, std::string_view operation_id);
Selection<operations::Participation> participations_of(const std::vector<operations::Participation>& participations,
                                                       std::string_view operation_id);
Selection<operations::EventAsset> event_assets_of(const std::vector<operations::EventAsset>& assets,
                                                  std::string_view operation_id);
Selection<PreflightRequirement> requirements_of(const std::vector<PreflightRequirement>& requirements,
                                                std::string_view operation_id);
Selection<operations::CommsGroup> comms_groups_of(const std::vector<operations::CommsGroup>& groups,
                                                  std::string_view operation_id);
Selection<operations::RoomTemplate> room_templates_of(const std::vector<operations::RoomTemplate>& templates,
                                                      std::string_view operation_id);

// Participations without a unit whose answer is exactly "yes".
Selection<operations::Participation> unassigned_confirmed(const Selection<operations::Participation>& participations);
// Participations in the unit whose answer is not exactly "no".
Selection<operations::Participation> unit_members_not_declined(
    const Selection<operations::Participation>& participations, std::string_view unit_id);
// The units a requirement reaches: the one it names, or every unit when it
// names none.
Selection<operations::Unit> units_for_requirement(const Selection<operations::Unit>& units,
                                                  const PreflightRequirement& requirement);

// An asset whose status is "disabled", "withdrawn" or "destroyed".
bool is_retired(const operations::EventAsset& asset);

// How findings name a member: the callsign of the member's first participation
// in the operation when it has one, else the member's username, else the
// account id.
// Names members by their first participation's callsign, else their
// username, else their account id. Indexed once, so naming is not a scan.
class MemberNames {
 public:
  MemberNames(const Selection<operations::Participation>& participations, const std::vector<MemberSummary>& members);

  std::string name(std::string_view account_id) const;
  PreflightRef ref(std::string_view account_id) const;  // kind "participant"
  // The first of the given participations of the account, if any.
  const operations::Participation* participation(std::string_view account_id) const;
  // The first directory entry of the account, if any.
  const MemberSummary* member(std::string_view account_id) const;
  // True when a directory entry of the account is disabled.
  bool disabled(std::string_view account_id) const { return disabled_.contains(account_id); }

 private:
  std::unordered_map<std::string_view, const operations::Participation*> first_participation_;
  std::unordered_map<std::string_view, const MemberSummary*> first_member_;
  std::unordered_set<std::string_view> disabled_;
};

// One participant reference per participation, for its account.
std::vector<PreflightRef> participant_refs(const MemberNames& names,
                                           const Selection<operations::Participation>& participations);
// The ready references that are present, then one participant reference per
// account id.
std::vector<PreflightRef> finding_refs(const MemberNames& names, std::optional<PreflightRef> first,
                                       std::optional<PreflightRef> second, std::span<const std::string> account_ids);
// One "availability" reference with an empty label per rule.
std::vector<PreflightRef> availability_refs(std::span<const schedule::AvailabilityRule* const> rules);
std::vector<PreflightRequirement> copy_requirements(const Selection<PreflightRequirement>& requirements);

// "blocker" 0, "warning" 1, "suggestion" 2, "info" 3, any other text 9.
int severity_rank(std::string_view severity);
// Stable: by severity rank, then by id in byte order.
void sort_findings(std::vector<PreflightFinding>& findings);
// Each distinct name mapped to "ran".
std::map<std::string, std::string> checks_ran(std::span<const std::string_view> names);

}  // namespace preflight
