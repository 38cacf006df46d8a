#pragma once
// The board's own workflow fields: free-text status, mission phase, briefing,
// the briefing lock and the board countdown. Each change is one framed write
// of the board row with one event and no undo step; the result is the board
// as re-read after the change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tactical/store.hpp"

namespace tactical {

using BoardAndEvent = std::pair<TacticalBoard, EventPtr>;

Result<BoardAndEvent> set_board_status(TacticalStore& store, std::string_view board_id, std::string_view status,
                                       std::string_view now);
Result<BoardAndEvent> set_briefing(TacticalStore& store, std::string_view board_id, std::string_view briefing,
                                   std::string_view now);
// Any phase may follow any other, the same one included.
Result<BoardAndEvent> set_phase(TacticalStore& store, std::string_view board_id, MissionPhase phase,
                                std::string_view actor, std::string_view now);
// Refused (same_lock_state) when the board already has that lock state.
Result<BoardAndEvent> set_briefing_lock(TacticalStore& store, std::string_view board_id, bool locked,
                                        std::string_view actor, std::string_view now);

// 1 second to 24 hours.
std::uint64_t clamp_countdown_ms(std::uint64_t duration_ms);
// `ms` after `now`; the milliseconds from `now` to `ends_at`, 0 once past
// (an unreadable time counts as instant 0).
std::string countdown_ends_at(std::string_view now, std::uint64_t ms);
std::uint64_t countdown_remaining_ms(std::string_view ends_at, std::string_view now);

// Start always replaces the countdown; not found without the board.
Result<BoardAndEvent> start_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view label,
                                            std::uint64_t duration_ms, std::string_view actor, std::string_view now);
// Refused with the operation's refusal when the countdown is not in a status
// it accepts, changed since it was read, or the board is missing.
Result<BoardAndEvent> pause_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now);
Result<BoardAndEvent> resume_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                             std::string_view now);
Result<BoardAndEvent> cancel_board_countdown(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                             std::string_view now);
// The sweep's completion of a running countdown still at `generation`;
// not found when it is not (nothing written).
Result<BoardAndEvent> complete_board_countdown(TacticalStore& store, std::string_view board_id,
                                               std::uint64_t generation, std::string_view now);

// --- named countdowns (at most five rows a board, of any status) -------------
inline constexpr std::size_t kCountdownLimit = 5;
struct CountdownAndEvent {
  TacticalCountdown countdown;
  EventPtr event;
};
// Not found without the board; refused (countdown_limit) at five.
Result<CountdownAndEvent> create_countdown(TacticalStore& store, std::string_view board_id, std::string_view label,
                                           std::uint64_t duration_ms, std::string_view actor, std::string_view now);
// `action`: "pause", "resume" or "cancel", else refused before anything is
// read; refused as the board countdown's changes are.
Result<CountdownAndEvent> update_countdown(TacticalStore& store, std::string_view board_id,
                                           std::string_view countdown_id, std::string_view action,
                                           std::string_view actor, std::string_view now);
// A finished countdown's row goes; refused (countdown_still_active) while it
// runs or is paused.
Result<EventPtr> remove_countdown(TacticalStore& store, std::string_view board_id, std::string_view countdown_id,
                                  std::string_view now);
// The sweep's completion of a running countdown still at `revision`; not
// found when it is not.
Result<EventPtr> complete_countdown(TacticalStore& store, std::string_view board_id, std::string_view countdown_id,
                                    std::uint64_t revision, std::string_view now);

// --- ready checks --------------------------------------------------------------
inline constexpr std::size_t kReadyPromptLimit = 300;
bool is_ready_response(std::string_view response);
// Polls every assigned account with its board role, replacing any check;
// not found without the board, refused (no_participants) without assignments.
Result<BoardAndEvent> start_ready_check(TacticalStore& store, std::string_view board_id, std::string_view prompt,
                                        std::string_view expires_at, std::string_view actor, std::string_view now);
// readyCheckResponded, then readyCheckClosed when this was the last missing
// answer. Refused: no_running_check, not_on_roster, invalid_ready_response.
Result<std::vector<EventPtr>> respond_ready_check(TacticalStore& store, std::string_view board_id,
                                                  std::string_view check_id, std::string_view actor,
                                                  std::string_view response, std::string_view now);
// "completed" or "cancelled" by the caller; refused (no_running_check).
Result<BoardAndEvent> close_ready_check(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                        std::string_view now);
Result<BoardAndEvent> cancel_ready_check(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                         std::string_view now);

// What one sweep committed, in order, and the storage error that ended it
// early; events committed before an error are kept so they still go out.
struct SweepOutcome {
  std::vector<BoardAndEvent> done;
  std::optional<TacticalError> error;
};

// The boards' own countdowns due at or before `now`, in board order.
SweepOutcome sweep_board_countdowns(TacticalStore& store, std::string_view now);
// Completes every running countdown due at or before `now`: the boards' own
// first, in board order, then the named ones by board, start and id.
SweepOutcome sweep_countdowns(TacticalStore& store, std::string_view now);

// Closes running checks past their expiry ("expired") or fully answered
// ("completed"), in board order.
SweepOutcome sweep_ready_checks(TacticalStore& store, std::string_view now);

}  // namespace tactical
