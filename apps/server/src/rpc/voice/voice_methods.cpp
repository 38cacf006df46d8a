// "voice.token": the one place that grants media access. Issuance for one
// channel is serialised by the ledger's channel lock; the generation read at
// the start detects a withdrawal that happens while the room is being made.

#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/time.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/voice/voice_handlers.hpp"
#include "rpc/voice/call_records.hpp"
#include "rpc/core/params_of.hpp"
#include "voice/room_service.hpp"
#include "rpc/voice/voice_records.hpp"
#include "voice/voice.hpp"
#include "voice_rooms/room_name.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace ws {

rpc::RpcError refuse_voice_token(voice_rooms::VoiceRooms& ledger, const server::AppState& state,
                                 std::string_view channel_id, std::string_view stage) {
  // The ledger decides when another report is due, which limits the log and audit entries during a
  // lasting write failure. The caller gets the 503 either way.
  if (ledger.refusal_report_due()) {
    std::cerr << "[voice] voice.token refused " << stage << ": the voice room ledger cannot be written\n";
    if (state.audit)
      state.audit->append("voice.token.refused", {{"channelId", std::string(channel_id)},
                                                  {"reason", "ledgerNotWritable"},
                                                  {"stage", std::string(stage)}});
  }
  return rpc::RpcError::make(503, "voice is unavailable: the voice credential ledger cannot be written; retry");
}

}  // namespace ws

namespace rpc {

using nlohmann::json;

namespace {

constexpr const char* kChanged = "voice access changed during setup; re-request a token";

// The account as it stands now: its username for the token, or the refusal.
std::expected<std::string, RpcError> enabled_account(const server::AppState& state, std::string_view user_id) {
  const auto account = state.auth->account_by_id(user_id);
  if (!account) return std::unexpected(RpcError::make(503, "account could not be verified; retry"));
  // A missing account and a disabled one get the same answer, so the reply does not reveal which
  // it was. The failed lookup above is a 503 instead, because a retry may succeed.
  if (!*account || (*account)->disabled) return std::unexpected(RpcError::make(403, "account is disabled"));
  return (*account)->username;
}

// Separates an unreadable store (503, worth retrying) from a missing channel (404) and a wrong
// kind (400). The failure_line text is placed directly after the channel id in the log, so it must
// bring its own leading space and closing separator.
ws::Check voice_channel(const server::AppState& state, const std::string& channel_id, const char* failure_line) {
  const auto channel = messaging::get_channel(ws::chat_store_path(state.data_dir), channel_id);
  if (!channel) {
    std::cerr << "[voice] voice.token: channel " << channel_id << failure_line << (channel.error().detail.empty() ? channel.error().message : channel.error().detail) << '\n';
    return std::unexpected(RpcError::make(503, "channels could not be read; retry"));
  }
  if (!*channel) return std::unexpected(RpcError::make(404, "no such channel"));
  if ((*channel)->kind != "voice") return std::unexpected(RpcError::make(400, "not a voice channel"));
  return {};
}

// Account, channel and comms access, in this order.
std::expected<std::string, RpcError> access_checks(const server::AppState& state, std::string_view user_id,
                                                   const std::string& channel_id, const char* failure_line) {
  auto username = enabled_account(state, user_id);
  if (!username) return username;
  if (auto ok = voice_channel(state, channel_id, failure_line); !ok) return std::unexpected(ok.error());
  if (auto ok = ws::comms_membership_error(voice_access::authorize_voice_channel(state, user_id, channel_id, true));
      !ok)
    return std::unexpected(ok.error());
  return username;
}

}  // namespace

// Checks access, records the issuance under the channel lock, checks again, finds or makes a room,
// and signs the token last. Each step that can fail returns before the token exists, so a refusal
// never hands out a credential.
RpcResult voice_token(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<ChannelIdParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!state.voice || !state.voice_rooms) return std::unexpected(RpcError::make(501, "voice is not configured on this server"));
  const voice::VoiceSettings& settings = *state.voice;
  voice_rooms::VoiceRooms& ledger = *state.voice_rooms;
  const std::string& channel = p->channelId;

  // This first check runs before the lock and before anything is recorded, so a caller without
  // access neither queues on the channel nor enters the ledger. Its username is dropped; the token
  // uses the one read later.
  if (auto ok = access_checks(state, caller.user_id, channel, " could not be read: "); !ok)
    return std::unexpected(ok.error());
  // Tests that the ledger can be written before any room is made, so that a write failure does not
  // cost a round trip to the media server.
  if (!ledger.persist()) return std::unexpected(ws::refuse_voice_token(ledger, state, channel, "before mint"));

  // The lock handle needs its own named variable: it is declared before the guard and so destroyed
  // after it, which keeps the mutex alive until it is unlocked.
  const auto channel_lock = ledger.channel_lock(channel);
  std::lock_guard hold(*channel_lock);
  // Recorded before the second access check, so a withdrawal after that check meets an issuance
  // already in the ledger and shows up as a generation that no longer matches.
  const std::uint64_t generation = ledger.record_issue(caller.user_id, channel, caller.session_id);

  // Access may have changed while this request waited for the lock.
  auto username = access_checks(state, caller.user_id, channel,
                                " could not be re-read after recording the issuance: ");
  if (!username) return std::unexpected(username.error());

  std::optional<std::string> room = ledger.confirmed_room(channel, generation);
  // A room confirmed in the ledger may have vanished from the media server. Any answer but
  // present, a failed query included, discards it and leads to a new room.
  if (room && voice_roomservice::list_rooms(settings, *room) != voice_roomservice::RoomPresence::present)
    room.reset();
  if (!room) {
    const std::string name = voice_rooms::room_name(channel, generation, voice_rooms::room_nonce());
    // The name is entered before the media server is asked to create the room, and taken back if
    // creation fails. Confirmation comes only after the room exists.
    ledger.begin_room(channel, name);
    if (!voice_roomservice::create_room(settings, name)) {
      ledger.abandon_room(channel);
      return std::unexpected(RpcError::make(503, "voice room is temporarily unavailable (media plane); retry"));
    }
    // Confirmation fails if the channel moved on while the room was being made. The room just
    // created then belongs to no current generation, so it is deleted before the 409.
    if (!ledger.confirm_room(channel, name, generation)) {
      voice_roomservice::delete_room(settings, name);
      return std::unexpected(RpcError::make(409, kChanged));
    }
    room = name;
  }
  // Checks the generation once more. This also covers a reused room, which skipped the
  // confirmation above.
  if (!ledger.record_issue_at(caller.user_id, channel, generation, caller.session_id)) return std::unexpected(RpcError::make(409, kChanged));
  // The second write stores the issuance itself. Without it a restart could forget a token that is
  // still in use, and no recheck would find it.
  if (!ledger.persist()) return std::unexpected(ws::refuse_voice_token(ledger, state, channel, "at grant"));

  return wire::reply_with(voice::issue_voice_token(settings, std::string(caller.user_id), *username, *room));
}

}  // namespace rpc
