#pragma once
// Who may command which part of an operation: the unit tree's ancestry and
// the leadership tests the operations methods share. Pure: no store access.

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "operations/records.hpp"

namespace operations {

// The caller as the authority tests see it.
struct OpsActor {
  std::string_view account_id;
  bool manage_operations = false;
  bool manage_missions = false;
};

// The units of one operation by id, built once per call; the walks up the
// tree look parents up here instead of searching the list at every step.
// Keeps pointers into `units`, which must outlive it.
class UnitIndex {
 public:
  explicit UnitIndex(const std::vector<Unit>& units);
  UnitIndex(const UnitIndex&) = delete;
  UnitIndex& operator=(const UnitIndex&) = delete;

  const Unit* find(std::string_view id) const;
  const std::vector<Unit>& units() const { return *units_; }

 private:
  const std::vector<Unit>* units_;
  std::unordered_map<std::string_view, const Unit*> by_id_;
};

// A walk compares the unit and at most this many of its ancestors, so a
// cycle of parent links ends it too.
inline constexpr int kUnitAncestorSteps = 63;

// Whether A is X itself or one of X's ancestors; false when either is empty.
bool unit_within(const UnitIndex& units, std::string_view x, std::string_view a);

// manageOperations, or the operation's commander.
bool has_operations_authority(const OpsActor& actor, const Operation& op);
// Operations authority, or the leader of any unit of the operation.
bool leads_operation(const OpsActor& actor, const Operation& op, const std::vector<Unit>& units);
// Operations authority, or leads a unit strictly above T (not T itself).
bool may_command_unit(const OpsActor& actor, const Operation& op, const UnitIndex& units, std::string_view unit);
// Operations authority, or leads the participation's unit or a unit above it.
bool may_command_participant(const OpsActor& actor, const Operation& op, const UnitIndex& units,
                             const Participation& p);
// Whether the actor may place (or, with no new unit, change the assignment
// of) the participation P (null: none yet); `new_unit` "" takes the member
// out of their unit.
bool may_assign_participant(const OpsActor& actor, const Operation& op, const UnitIndex& units, const Participation* p,
                            std::optional<std::string_view> new_unit);

}  // namespace operations
