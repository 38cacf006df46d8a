#pragma once
// Board operations called by the RPC dispatcher: board lifecycle, unit, wing,
// zone and stroke creation, clearing strokes and the recent history. Each
// takes the operation time once from its caller; those that change a board
// run in the store's write frame and return the committed events.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tactical/store.hpp"

namespace tactical {

// A new board owned by `actor`; no event, no stream entry.
Result<TacticalBoard> create_board(const TacticalStore& store, std::string_view name, std::string_view actor,
                                   std::string_view now);
// The renamed board and its one "upsertBoard" event (no actor, no undo step).
Result<std::pair<TacticalBoard, EventPtr>> rename_board(TacticalStore& store, std::string_view board_id,
                                                        std::string_view name, std::string_view now);
// Whether the board row existed; its stream entry and undo stacks go with it.
Result<bool> delete_board(TacticalStore& store, std::string_view board_id);

Result<EventPtr> create_unit(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view callsign, double x, double y, std::string_view now);
Result<EventPtr> create_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view name, std::string_view color, std::string_view now);
// `zone`: the request's label, shape, area type, geometry and points.
Result<EventPtr> create_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::string_view now);
// Not found for fewer than 4 numbers as for a missing board.
Result<EventPtr> create_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view color, const std::vector<double>& points, std::string_view now);
// One "removeEntity" event per stroke; none on a board without strokes.
Result<std::vector<EventPtr>> clear_strokes(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now);

// --- removals: the committed events, the caller's removeEntity last --------
// A unit with its routes, connections, wing memberships and the objective and
// incident assignments naming it; the cascade events carry actorId "".
Result<std::vector<EventPtr>> remove_entity(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view id, std::string_view now);
// A wing and the objective and incident assignments naming it.
Result<std::vector<EventPtr>> remove_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now);
// A zone and the incidents' references to it.
Result<std::vector<EventPtr>> remove_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now);
Result<EventPtr> remove_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);
Result<EventPtr> remove_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);
Result<EventPtr> remove_route(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);

// --- zone edit, alerts and orders --------------------------------------------
// `zone`: id and the request's fields. Stale when `expected_revision` is given
// and the stored zone moved on; not found for bad geometry as for no zone.
Result<EventPtr> update_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::optional<std::uint64_t> expected_revision,
                             std::string_view now);
Result<EventPtr> create_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view category, std::string_view message, std::string_view now);
Result<EventPtr> create_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view text, std::string_view now);
Result<EventPtr> update_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view text, std::string_view status,
                              std::string_view now);

inline std::vector<EventPtr> read_history(const TacticalStore& store, std::string_view board_id, std::uint64_t after) {
  return store.recent_events(board_id, after);
}

}  // namespace tactical
