/*
 * Filters operation records into selections, which are lists of pointers to the caller's records,
 * and turns members, rules and findings into ordered output. The per-operation selectors share one
 * template, and the narrower ones take a selection and filter it further. No record is copied on
 * the way, so the source vectors must outlive the selections and must not be resized meanwhile.
 * MemberNames indexes participations and the member directory once, and the reference builders ask
 * it for display names.
 */
#include "preflight/select.hpp"

#include <algorithm>

namespace preflight {

namespace preflight_select_detail {

// Keeps the order of the list. The pointers refer to the list passed in, so it must not be a
// temporary that ends before the selection does.
template <class T, class Keep>
Selection<T> pick(const std::vector<T>& list, Keep keep) {
  Selection<T> out;
  for (const T& record : list)
    if (keep(record)) out.push_back(&record);
  return out;
}

// Copies the pointers rather than pointing at the selection's own elements, so the result stays
// good after the input selection is gone, as long as the records themselves remain.
template <class T, class Keep>
Selection<T> pick(const Selection<T>& list, Keep keep) {
  Selection<T> out;
  for (const T* record : list)
    if (keep(*record)) out.push_back(record);
  return out;
}

// Works for any record type that has an operation_id; the match is exact.
template <class T>
Selection<T> of_operation(const std::vector<T>& list, std::string_view operation_id) {
  return pick(list, [&](const T& r) { return r.operation_id == operation_id; });
}

}  // namespace preflight_select_detail

Selection<operations::Unit> units_of(const std::vector<operations::Unit>& units, std::string_view operation_id) {
  return preflight_select_detail::of_operation(units, operation_id);
}

Selection<operations::Participation> participations_of(const std::vector<operations::Participation>& participations,
                                                       std::string_view operation_id) {
  return preflight_select_detail::of_operation(participations, operation_id);
}

Selection<operations::EventAsset> event_assets_of(const std::vector<operations::EventAsset>& assets,
                                                  std::string_view operation_id) {
  return preflight_select_detail::of_operation(assets, operation_id);
}

Selection<PreflightRequirement> requirements_of(const std::vector<PreflightRequirement>& requirements,
                                                std::string_view operation_id) {
  return preflight_select_detail::of_operation(requirements, operation_id);
}

Selection<operations::CommsGroup> comms_groups_of(const std::vector<operations::CommsGroup>& groups,
                                                  std::string_view operation_id) {
  return preflight_select_detail::of_operation(groups, operation_id);
}

Selection<operations::RoomTemplate> room_templates_of(const std::vector<operations::RoomTemplate>& templates,
                                                      std::string_view operation_id) {
  return preflight_select_detail::of_operation(templates, operation_id);
}

// Members who said yes but have no unit yet. Takes a selection already narrowed to one operation,
// since the operation is not checked here.
Selection<operations::Participation> unassigned_confirmed(const Selection<operations::Participation>& participations) {
  return preflight_select_detail::pick(participations,
                             [](const operations::Participation& p) { return p.unit_id.empty() && p.rsvp == "yes"; });
}

Selection<operations::Participation> unit_members_not_declined(
    const Selection<operations::Participation>& participations, std::string_view unit_id) {
  return preflight_select_detail::pick(participations, [&](const operations::Participation& p) {
    // Anything but "no" counts, so a member who has not answered, or answered something other than
    // "yes", is still included.
    return p.unit_id == unit_id && p.rsvp != "no";
  });
}

// A requirement without a unit applies to every unit given; one with a unit yields the unit of
// that id, or nothing if it is not in the selection.
Selection<operations::Unit> units_for_requirement(const Selection<operations::Unit>& units,
                                                  const PreflightRequirement& requirement) {
  return preflight_select_detail::pick(units, [&](const operations::Unit& u) {
    return requirement.unit_id.empty() || u.id == requirement.unit_id;
  });
}

// The comparison is exact, so any other status, an empty one included, counts as not retired.
bool is_retired(const operations::EventAsset& asset) {
  return asset.status == "disabled" || asset.status == "withdrawn" || asset.status == "destroyed";
}

// Stores pointers to the participations and directory entries, so both sets of records must
// outlive this object. The selection itself is only read here and may go.
MemberNames::MemberNames(const Selection<operations::Participation>& participations,
                         const std::vector<MemberSummary>& members) {
  first_participation_.reserve(participations.size());
  // try_emplace leaves an existing key alone, so the first participation of an account is the one
  // kept.
  for (const operations::Participation* p : participations) first_participation_.try_emplace(p->account_id, p);
  first_member_.reserve(members.size());
  for (const MemberSummary& m : members) {
    first_member_.try_emplace(m.id, &m);
    // Unlike the name lookup, this looks at every entry: an account listed twice is disabled if
    // either entry says so, even when the first does not.
    if (m.disabled) disabled_.insert(m.id);
  }
}

// Gives null for an account without a participation in the selection; callers must check.
const operations::Participation* MemberNames::participation(std::string_view account_id) const {
  const auto it = first_participation_.find(account_id);
  return it == first_participation_.end() ? nullptr : it->second;
}

const MemberSummary* MemberNames::member(std::string_view account_id) const {
  const auto it = first_member_.find(account_id);
  return it == first_member_.end() ? nullptr : it->second;
}

// Tries the participation's callsign, then the directory's username, then falls back to the
// account id, so a known participation with an empty callsign still gets a username if there is
// one. An unknown account simply shows its id.
std::string MemberNames::name(std::string_view account_id) const {
  // Only the first participation, and the first directory entry, speak for the member.
  if (const operations::Participation* p = participation(account_id); p != nullptr && !p->callsign.empty())
    return p->callsign;
  if (const MemberSummary* m = member(account_id); m != nullptr && !m->username.empty()) return m->username;
  return std::string(account_id);
}

PreflightRef MemberNames::ref(std::string_view account_id) const {
  return PreflightRef::make("participant", std::string(account_id), name(account_id));
}

// One reference per participation in the same order; an account that takes part twice appears
// twice.
std::vector<PreflightRef> participant_refs(const MemberNames& names,
                                           const Selection<operations::Participation>& participations) {
  std::vector<PreflightRef> out;
  out.reserve(participations.size());
  for (const operations::Participation* p : participations) out.push_back(names.ref(p->account_id));
  return out;
}

// The two optional references come first, in argument order, followed by one per account. A
// missing one leaves no gap: without first, second leads the list.
std::vector<PreflightRef> finding_refs(const MemberNames& names, std::optional<PreflightRef> first,
                                       std::optional<PreflightRef> second, std::span<const std::string> account_ids) {
  std::vector<PreflightRef> out;
  out.reserve(2 + account_ids.size());
  if (first) out.push_back(std::move(*first));
  if (second) out.push_back(std::move(*second));
  for (const std::string& id : account_ids) out.push_back(names.ref(id));
  return out;
}

// The label is left empty, so a rule is identified by its id alone.
std::vector<PreflightRef> availability_refs(std::span<const schedule::AvailabilityRule* const> rules) {
  std::vector<PreflightRef> out;
  out.reserve(rules.size());
  for (const schedule::AvailabilityRule* r : rules) out.push_back(PreflightRef::make("availability", r->id, ""));
  return out;
}

// Makes independent copies, for callers that need the requirements as one contiguous list, such as
// the span required_qualifications takes.
std::vector<PreflightRequirement> copy_requirements(const Selection<PreflightRequirement>& requirements) {
  std::vector<PreflightRequirement> out;
  out.reserve(requirements.size());
  for (const PreflightRequirement* r : requirements) out.push_back(*r);
  return out;
}

// Lower ranks sort earlier. An unrecognised severity gets 9, which puts it after all the known
// ones instead of failing.
int severity_rank(std::string_view severity) {
  if (severity == "blocker") return 0;
  if (severity == "warning") return 1;
  if (severity == "suggestion") return 2;
  if (severity == "info") return 3;
  return 9;
}

// Severity decides first and the id breaks ties: warning "b", blocker "z", warning "a" become
// blocker "z", warning "a", warning "b". Findings equal in both keep their incoming order.
void sort_findings(std::vector<PreflightFinding>& findings) {
  // std::string compares its characters as unsigned bytes, a prefix first.
  std::stable_sort(findings.begin(), findings.end(), [](const PreflightFinding& a, const PreflightFinding& b) {
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    return a.id < b.id;
  });
}

// Marks each name given as "ran". A repeated name gives one entry, and the map orders them by name
// rather than by input.
std::map<std::string, std::string> checks_ran(std::span<const std::string_view> names) {
  std::map<std::string, std::string> out;
  for (std::string_view name : names) out.insert_or_assign(std::string(name), "ran");
  return out;
}

}  // namespace preflight
