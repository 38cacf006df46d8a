#pragma once
// The server's client of the media server's room service: CreateRoom,
// DeleteRoom and ListRooms as JSON over HTTP POST with a room-admin token.
// Every call blocks its thread until the reply or the time-out, so callers run
// them on the blocking pool or on threads of their own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "voice/voice.hpp"

namespace voice_roomservice {

enum class RoomPresence { present, absent, unknown };

struct RoomEntry {
  std::string name;
  std::uint64_t num_participants = 0;

  bool operator==(const RoomEntry&) const = default;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};
// A longer wait would pin a blocking thread for no use.
inline constexpr std::chrono::milliseconds kMaxTimeout{10 * 60 * 1000};

// QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS, read at every call: an optional "+"
// and digits; unset, invalid or 0 gives 3 s; above 10 minutes is capped with a
// warning line.
std::chrono::milliseconds request_timeout();

// True when the media server accepted the request; a failure is logged.
bool create_room(const voice::VoiceSettings& s, std::string_view room);
bool delete_room(const voice::VoiceSettings& s, std::string_view room);
// Whether the media server lists the room; unknown when it cannot tell.
RoomPresence list_rooms(const voice::VoiceSettings& s, std::string_view room);

// One element of a ListRooms reply's "rooms"; unset without a text "name".
std::optional<RoomEntry> read_room_entry(const nlohmann::json& element);

// The outcome of one room-service POST: success, or the failure's description.
struct CallResult {
  bool ok = false;
  long status = 0;          // 0 when no reply arrived
  std::string error;        // empty on success
  std::string body;         // the reply body, when asked for
};

// One POST to "<http base>/twirp/livekit.RoomService/<method>" with a fresh
// room-admin token for `token_room`; the reaper lists rooms through it too.
CallResult call(const voice::VoiceSettings& s, std::string_view method, std::string_view token_room,
                const std::string& body, bool keep_body);

}  // namespace voice_roomservice
