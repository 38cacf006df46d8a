// Voice access of comms rooms that stopped being what they were: no longer
// planned, sealed, kept, deleted or no longer voice.

#include <iostream>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "rpc/seams/comms_access.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/seams/voice_access.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace ops_rpc {

// Rooms in migrate get their media evicted, and rooms in kept get their credentials rechecked
// against the frozen access. Nothing is returned: a result that was not persisted ends up in a
// single log line, whichever room it came from.
void recheck_room_access(const server::AppState& state, std::string_view subject,
                         const std::vector<std::string>& migrate, const std::vector<std::string>& kept,
                         std::string_view at, std::string_view reason) {
  bool persisted = true;
  for (const std::string& channel : migrate) {
    // Without a voice service, or when the room is not in use, there is nobody to evict.
    if (!state.voice_rooms || !state.voice_rooms->channel_in_use(channel)) continue;
    // A result that was not persisted does not stop the loop; the remaining rooms are still
    // handled.
    if (!voice_access::request_media_eviction(state, channel, at, reason).persisted) persisted = false;
  }
  if (!kept.empty()) {
    const auto report = voice_access::recheck_voice_credentials(state, voice_access::RecheckChannels{kept}, at,
                                                                "kept room access frozen",
                                                                voice_access::RecheckMode::Standard);
    if (!voice_access::all_persisted(report)) persisted = false;
  }
  if (!persisted)
    std::cerr << "[ops] comms for " << subject
              << ": voice revocation is live but NOT persisted (enforcement reports incomplete)\n";
}

void seal_operation_voice(const server::AppState& state, std::string_view operation_id, std::string_view at) {
  constexpr std::string_view kReason = "operation ended: its rooms are sealed";
  auto groups = state.ops->list_comms_groups(operation_id);
  if (!groups) {
    std::cerr << "[ops] sealed voice of " << operation_id << ": nets unreadable (" << groups.error().text()
              << "); rechecking\n";
    // Without the group list the rooms cannot be named, so the whole operation is rechecked
    // instead.
    voice_access::recheck_operation_voice_access(state, operation_id, at, kReason);
    return;
  }
  std::vector<std::string> sealed;
  for (const auto& group : *groups) {
    if (group.channel_kind != "voice" || group.channel_id.empty()) continue;
    auto state_of = state.ops->room_seal_state(group);
    // An unreadable seal state counts as sealed, so doubt leads to eviction and not to continued
    // access.
    if (!state_of || *state_of) sealed.push_back(group.channel_id);
  }
  recheck_room_access(state, operation_id, sealed, {}, at, kReason);
}

// A single-channel form for callers without an operation; the "channel ..." subject appears only
// in the log.
void recheck_channel_access(const server::AppState& state, std::string_view channel_id, std::string_view reason) {
  recheck_room_access(state, "channel " + std::string(channel_id), {std::string(channel_id)}, {},
                      common::now_rfc3339(), reason);
}

}  // namespace ops_rpc
