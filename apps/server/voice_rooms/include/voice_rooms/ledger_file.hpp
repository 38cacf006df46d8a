#pragma once
// The file "voice-rooms.json": the persisted part of State as pretty-printed
// JSON, rewritten whole after every change through "voice-rooms.json.tmp" and
// a rename, so a reader never sees a torn ledger.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "voice_rooms/state.hpp"

namespace voice_rooms {

inline constexpr std::string_view ledger_file_name = "voice-rooms.json";

// Writes the state to `target`; true when the file now holds it. Keeps the
// write bookkeeping of `state` (ahead_of_disk and the failure reports on
// standard error, at most one a minute as measured from `now`). A failed
// write never undoes a change in memory. Called with the ledger lock held.
bool write_state(const std::filesystem::path& target, State& state,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The file's text for the state; the error is the serialiser's (a text that
// is not UTF-8).
std::expected<std::string, std::string> state_text(const State& state);

// Readers of whole JSON texts; each record may be an object or an array of
// its fields in declared order. The error is the reader's text with its
// position.
std::expected<State, std::string> read_state_json(std::string_view text);
std::expected<SessionIssued, std::string> read_session_issued_json(std::string_view text);
std::expected<PendingRevocation, std::string> read_pending_revocation_json(std::string_view text);
std::expected<std::vector<PendingRevocation>, std::string> read_pending_revocation_list_json(std::string_view text);

// Pieces of the writer, keys in declared order.
nlohmann::ordered_json write_session_issued_json(const SessionIssued& session);
nlohmann::ordered_json write_pending_revocation_json(const PendingRevocation& entry);
nlohmann::ordered_json write_last_error_field(const std::optional<std::string>& last_error);
nlohmann::ordered_json write_confirmed_field(const TextMap<std::string>& confirmed);

}  // namespace voice_rooms
