/*
 * Turns domain values into event envelopes. Every builder puts its value under named members and
 * passes them with a type name to event_frame, which alone fills in the envelope. Stream and
 * sequence are chosen per builder: messages and most tactical frames use their channel or board
 * id, positions, operations and schedule a fixed name, and the rest no stream. No state is kept,
 * so calls need no order.
 */
#include "live/frames.hpp"

#include <nlohmann/json.hpp>

#include "hubbus/json.hpp"
#include "operations/json.hpp"
#include "position/json.hpp"
#include "presence/json.hpp"
#include "schedule/events.hpp"
#include "tactical/event.hpp"
#include "tactical/views.hpp"
#include "wire/entry.hpp"

namespace hub {

// A stream or seq that is left out stays empty in the envelope; no default is made up for it.
records::Envelope event_frame(const char* type, nlohmann::json members, std::optional<std::string> stream,
                              std::optional<std::uint64_t> seq) {
  // Only an object takes a named member: an array or a string would make the next assignment
  // throw. It is replaced, and the frame then carries its type alone.
  if (!members.is_object()) members = nlohmann::json::object();
  // Set after the members, so one already called "type" is overwritten. A typing frame ends up
  // with the keys channelId, type, typing, userId.
  members["type"] = type;
  records::Envelope e;
  e.v = 1;
  e.kind = records::EnvelopeKind::event;
  e.stream = std::move(stream);
  e.seq = seq;
  e.payload = std::move(members);
  return e;
}

records::Envelope presence_frame(const presence::PresenceView& view) {
  return event_frame("presence", {{"presence", presence::write_presence_value(view)}});
}

// An empty list still gives a frame, with an empty list of presences.
records::Envelope presence_snapshot_frame(const std::vector<presence::PresenceView>& views) {
  return event_frame("presenceSnapshot", {{"presences", presence::write_presences_value(views)}});
}

records::Envelope hub_event_frame(const hubbus::HubEvent& event) {
  return event_frame("hubEvent", {{"event", hubbus::write_hub_event_value(event)}});
}

records::Envelope hub_snapshot_frame(const hubbus::HubSnapshot& snapshot) {
  return event_frame("hubSnapshot", {{"snapshot", hubbus::write_hub_snapshot_value(snapshot)}});
}

// Anything but an array, null included, is sent as an empty array, so a reader can always loop
// over `rooms`.
records::Envelope call_snapshot_frame(const nlohmann::json& rooms) {
  return event_frame("callSnapshot", {{"rooms", rooms.is_array() ? rooms : nlohmann::json::array()}});
}

records::Envelope call_frame(const std::string& channel_id, const std::vector<call::CallParticipant>& participants) {
  return event_frame("call", {{"channelId", channel_id}, {"participants", wire::reply_with(participants)}});
}

records::Envelope channel_frame(const messaging::ChannelInfo& channel) {
  return event_frame("channel", {{"channel", wire::reply_with(channel)}});
}

records::Envelope message_frame(const messaging::MessageInfo& message) {
  return event_frame("message", {{"message", wire::reply_with(message)}}, message.channelId);
}

// The channel is named in the payload only; the envelope has no stream, unlike message_frame.
records::Envelope read_frame(const std::string& channel_id, const std::string& last_read_at) {
  return event_frame("read", {{"channelId", channel_id}, {"lastReadAt", last_read_at}});
}

// The channel id goes out twice: as a member for the reader and as the envelope's stream.
records::Envelope typing_frame(const std::string& channel_id, const std::string& user_id, bool typing) {
  return event_frame("typing", {{"channelId", channel_id}, {"userId", user_id}, {"typing", typing}}, channel_id);
}

records::Envelope voice_migrate_frame(const std::string& channel_id) {
  return event_frame("voiceMigrate", {{"channelId", channel_id}});
}

// Sent without a stream, while message_deleted_frame uses the channel's own.
records::Envelope channel_deleted_frame(const std::string& channel_id) {
  return event_frame("channelDeleted", {{"channelId", channel_id}});
}

records::Envelope message_deleted_frame(const std::string& channel_id, const std::string& message_id) {
  return event_frame("messageDeleted", {{"channelId", channel_id}, {"messageId", message_id}}, channel_id);
}

records::Envelope profile_card_changed_frame(const std::string& account_id) {
  return event_frame("profileCardChanged", {{"accountId", account_id}});
}

records::Envelope tactical_event_frame(const tactical::TacticalEvent& event) {
  return event_frame("tacticalEvent", {{"event", wire::reply_with(event)}}, event.boardId);
}

records::Envelope tactical_ping_frame(const tactical::TacticalPing& ping) {
  return event_frame("tacticalPing", {{"ping", wire::reply_with(ping)}}, ping.boardId);
}

records::Envelope tactical_callout_frame(const tactical::TacticalCallout& callout) {
  return event_frame("tacticalCallout", {{"callout", wire::reply_with(callout)}}, callout.boardId);
}

records::Envelope tactical_broadcast_frame(const tactical::TacticalBroadcast& broadcast) {
  return event_frame("tacticalBroadcast", {{"broadcast", wire::reply_with(broadcast)}}, broadcast.boardId);
}

// The board id is a member only here and in the authority frame below; neither sets a stream.
records::Envelope tactical_board_deleted_frame(const std::string& board_id) {
  return event_frame("tacticalBoardDeleted", {{"boardId", board_id}});
}

records::Envelope tactical_authority_changed_frame(const std::string& board_id, const std::string& account_id) {
  return event_frame("tacticalAuthorityChanged", {{"boardId", board_id}, {"accountId", account_id}});
}

// Names whose strokes changed by board, layer, wing and owner, and carries no strokes itself.
records::Envelope tactical_working_strokes_changed_frame(const std::string& board_id, const std::string& layer,
                                                         const std::string& wing_id, const std::string& owner_id) {
  return event_frame("tacticalWorkingStrokesChanged",
                     {{"boardId", board_id}, {"layer", layer}, {"wingId", wing_id}, {"ownerId", owner_id}}, board_id);
}

records::Envelope position_update_frame(const position::PositionUpdate& update) {
  return event_frame("positionUpdate", {{"update", position::write_position_update_value(update)}}, "position");
}

// The seq is copied from the event, not counted here, so the caller must have set it before
// building the frame.
records::Envelope ops_event_frame(const operations::OpsEvent& event) {
  return event_frame("opsEvent", {{"event", operations::write_value(event)}}, "ops", event.seq);
}

records::Envelope schedule_event_frame(const schedule::ScheduleEvent& event) {
  return event_frame("scheduleEvent", {{"event", wire::reply_with(event)}}, "schedule", event.seq);
}

}  // namespace hub
