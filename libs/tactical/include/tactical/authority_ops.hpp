#pragma once
// Board authority over the store: the evaluation the gate asks for, the
// effective enforcement stage with its emergency override, the role, grant
// and stage writes with their audit rows, the audit page, a member's own view
// of its authority, and the assignment writes (framed, with undo steps).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tactical/authority.hpp"
#include "tactical/store.hpp"

namespace tactical {

// The account's role, assignment and grants on the board and the object's
// wing (a unit's first wing; a route's wing, else its unit's), decided.
// Reads on the caller's connection.
ReadResult<AuthorityDecision> evaluate_authority(sql::Connection& db, std::string_view board_id,
                                                 std::string_view account_id, std::string_view capability,
                                                 std::optional<std::string_view> object_id);

// The stored stage, with "enforce" read as "observe" (and a line on standard
// error) while QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE is exactly "observe".
ReadResult<std::string> effective_enforcement_stage(sql::Connection& db, std::string_view board_id);

// Whether the change was applied: false for a role, grant or stage outside
// the known sets (nothing written), and for a stage of a board that does not
// exist. Each write commits with its audit row.
ReadResult<bool> set_board_role(const TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                std::string_view role, std::string_view actor_id, std::string_view time);
ReadResult<bool> set_capability_grant(const TacticalStore& store, std::string_view board_id,
                                      std::string_view account_id, const AccountGrant& grant,
                                      std::string_view actor_id, std::string_view time);
// Whether an entry went; the mode of `grant` is not looked at.
ReadResult<bool> remove_capability_grant(const TacticalStore& store, std::string_view board_id,
                                         std::string_view account_id, const AccountGrant& grant,
                                         std::string_view actor_id, std::string_view time);
ReadResult<bool> set_enforcement_stage(const TacticalStore& store, std::string_view board_id, std::string_view stage,
                                       std::string_view actor_id, std::string_view time);

// Newest first, only entries below `before` when given.
ReadResult<std::vector<TacticalAuditEntry>> list_admin_audit(const TacticalStore& store, std::string_view board_id,
                                                             std::optional<std::uint64_t> before,
                                                             std::uint64_t limit);

// Capabilities are those decided allowed without an object.
ReadResult<TacticalAuthorityView> my_authority(const TacticalStore& store, std::string_view board_id,
                                               std::string_view account_id);

// Not found: no such board.
Result<EventPtr> set_assignment(TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                std::string_view assignment, const std::optional<std::string>& wing_id,
                                const std::optional<std::string>& team_ref, std::string_view actor_id,
                                std::string_view now);
// Not found: the account has no assignment on the board.
Result<EventPtr> clear_assignment(TacticalStore& store, std::string_view board_id, std::string_view account_id,
                                  std::string_view actor_id, std::string_view now);

}  // namespace tactical
