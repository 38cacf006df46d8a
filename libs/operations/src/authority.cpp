// The unit tree walks and the leadership tests.

#include "operations/authority.hpp"

#include <algorithm>

namespace operations {

namespace {

// The test for an empty account matters: a unit without a leader has an empty leader_id, which
// would otherwise equal an actor without an account.
bool leads(const OpsActor& actor, const Unit& unit) {
  return !actor.account_id.empty() && unit.leader_id == actor.account_id;
}

// Whether the actor leads X or one of its ancestors (as unit_within walks),
// leaving out the unit `skip`.
bool leads_on_path(const OpsActor& actor, const UnitIndex& units, std::string_view x, std::string_view skip) {
  // The step limit ends the walk even if parent links form a loop. An empty start or an unknown
  // unit gives false, and the skipped unit still passes the walk on to its parent.
  std::string_view at = x;
  for (int step = 0; step <= kUnitAncestorSteps && !at.empty(); ++step) {
    const Unit* unit = units.find(at);
    if (unit == nullptr) return false;
    if (at != skip && leads(actor, *unit)) return true;
    at = unit->parent_id;
  }
  return false;
}

bool leads_any(const OpsActor& actor, const std::vector<Unit>& units) {
  return std::ranges::any_of(units, [&](const Unit& u) { return leads(actor, u); });
}

}  // namespace

// Keeps pointers into the given vector, which must outlive the index and must not grow or be
// reordered meanwhile.
UnitIndex::UnitIndex(const std::vector<Unit>& units) : units_(&units) {
  by_id_.reserve(units.size());
  for (const Unit& u : units) by_id_.emplace(u.id, &u);
}

const Unit* UnitIndex::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// A unit counts as within itself, even when its id is not in the index.
bool unit_within(const UnitIndex& units, std::string_view x, std::string_view a) {
  if (x.empty() || a.empty()) return false;
  std::string_view at = x;
  for (int step = 0; step <= kUnitAncestorSteps; ++step) {
    if (at == a) return true;
    const Unit* unit = units.find(at);
    if (unit == nullptr || unit->parent_id.empty()) return false;
    at = unit->parent_id;
  }
  return false;
}

bool has_operations_authority(const OpsActor& actor, const Operation& op) {
  return actor.manage_operations || (!op.commander_id.empty() && op.commander_id == actor.account_id);
}

bool leads_operation(const OpsActor& actor, const Operation& op, const std::vector<Unit>& units) {
  return has_operations_authority(actor, op) || leads_any(actor, units);
}

// The unit is passed as `skip`, so leading it is not enough: with F below W, the leader of W may
// command F, the leader of F may not.
bool may_command_unit(const OpsActor& actor, const Operation& op, const UnitIndex& units, std::string_view unit) {
  return has_operations_authority(actor, op) || (!unit.empty() && leads_on_path(actor, units, unit, unit));
}

bool may_command_participant(const OpsActor& actor, const Operation& op, const UnitIndex& units,
                             const Participation& p) {
  // Nothing is skipped here, so a unit's own leader does command its participants.
  return has_operations_authority(actor, op) || leads_on_path(actor, units, p.unit_id, {});
}

bool may_assign_participant(const OpsActor& actor, const Operation& op, const UnitIndex& units, const Participation* p,
                            std::optional<std::string_view> new_unit) {
  if (has_operations_authority(actor, op)) return true;
  if (!leads_any(actor, units.units())) return false;
  // Moving someone needs command of the old place and of the new one. Clearing the unit needs the
  // old one alone; a participant without a unit may be placed by whoever leads the target.
  const bool old_ok = p != nullptr && leads_on_path(actor, units, p->unit_id, {});
  const bool free_to_place = p == nullptr || old_ok || p->unit_id.empty();
  if (!new_unit) return free_to_place;
  if (new_unit->empty()) return old_ok;
  return leads_on_path(actor, units, *new_unit, {}) && free_to_place;
}

}  // namespace operations
