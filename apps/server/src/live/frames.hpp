#pragma once
// Builders of the hub frames: "event" envelopes whose payload is a key-ordered
// object with a "type" member. Builders only build; delivery is the caller's.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/registry.hpp"
#include "hubbus/records.hpp"
#include "messaging/records.hpp"
#include "presence/records.hpp"
#include "records/session.hpp"

namespace operations {
struct OpsEvent;
}

namespace position {
struct PositionUpdate;
}

namespace schedule {
struct ScheduleEvent;
}

namespace tactical {
struct TacticalEvent;
struct TacticalPing;
struct TacticalCallout;
struct TacticalBroadcast;
}  // namespace tactical

namespace hub {

records::Envelope presence_frame(const presence::PresenceView& view);
records::Envelope presence_snapshot_frame(const std::vector<presence::PresenceView>& views);
records::Envelope hub_event_frame(const hubbus::HubEvent& event);
records::Envelope hub_snapshot_frame(const hubbus::HubSnapshot& snapshot);
// `rooms`: a JSON array of {channelId, participants} for every active call.
records::Envelope call_snapshot_frame(const nlohmann::json& rooms);
records::Envelope call_frame(const std::string& channel_id, const std::vector<call::CallParticipant>& participants);
records::Envelope channel_frame(const messaging::ChannelInfo& channel);
records::Envelope message_frame(const messaging::MessageInfo& message);
records::Envelope read_frame(const std::string& channel_id, const std::string& last_read_at);
records::Envelope typing_frame(const std::string& channel_id, const std::string& user_id, bool typing);
records::Envelope voice_migrate_frame(const std::string& channel_id);
records::Envelope channel_deleted_frame(const std::string& channel_id);
records::Envelope message_deleted_frame(const std::string& channel_id, const std::string& message_id);
records::Envelope profile_card_changed_frame(const std::string& account_id);
// Tactical frames carry the board id as their stream.
records::Envelope tactical_event_frame(const tactical::TacticalEvent& event);
records::Envelope tactical_ping_frame(const tactical::TacticalPing& ping);
records::Envelope tactical_callout_frame(const tactical::TacticalCallout& callout);
records::Envelope tactical_broadcast_frame(const tactical::TacticalBroadcast& broadcast);
records::Envelope tactical_board_deleted_frame(const std::string& board_id);
records::Envelope tactical_authority_changed_frame(const std::string& board_id, const std::string& account_id);
records::Envelope tactical_working_strokes_changed_frame(const std::string& board_id, const std::string& layer,
                                                         const std::string& wing_id, const std::string& owner_id);

// Carries one position change on the stream "position", without a sequence.
records::Envelope position_update_frame(const position::PositionUpdate& update);

// One committed operations change on the stream "ops" with its seq.
records::Envelope ops_event_frame(const operations::OpsEvent& event);

// One committed schedule change on the stream "schedule" with its seq.
records::Envelope schedule_event_frame(const schedule::ScheduleEvent& event);

// The common shape: {"type": type, ...members} as an event envelope.
records::Envelope event_frame(const char* type, nlohmann::json members, std::optional<std::string> stream = {},
                              std::optional<std::uint64_t> seq = {});

}  // namespace hub
