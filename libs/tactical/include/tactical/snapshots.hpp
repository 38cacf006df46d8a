#pragma once
// A board's whole state at once: the live read (snapshot and resync), saved
// snapshots, the restore of a board to one of them and a new board made from
// one. Every snapshot is read inside one transaction, so it never shows half
// of a change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tactical/store.hpp"

namespace tactical {

// The largest revision of the board row and of every record that has one.
std::uint64_t max_revision(const TacticalSnapshot& snapshot);

// Old id -> new id of one board copy.
using IdMap = std::map<std::string, std::string, std::less<>>;
// A new id "<prefix>-<uuid>", entered in `map` for `old_id`.
std::string remap_id(std::string_view prefix, std::string_view old_id, IdMap& map);

// The board at its stream head; none without the board (and then no stream
// entry is made).
Result<std::optional<TacticalSnapshot>> current_snapshot(TacticalStore& store, std::string_view board_id);
// The stored copy's summary; none without the board.
Result<std::optional<BoardSnapshotSummary>> save_snapshot(const TacticalStore& store, std::string_view board_id,
                                                          std::string_view name, std::string_view now);
// The events of the replacement: removals of what the saved state lacks, then
// one upsert per record. Not found without the snapshot of that board or the
// board. Ends the board's undo history.
Result<std::vector<EventPtr>> restore_snapshot(TacticalStore& store, std::string_view board_id,
                                               std::string_view snapshot_id, std::string_view actor,
                                               std::string_view now);
// The new board; not found without the saved snapshot.
Result<TacticalBoard> clone_snapshot(TacticalStore& store, std::string_view board_id, std::string_view snapshot_id,
                                     std::string_view name, std::string_view actor, std::string_view now);

}  // namespace tactical
