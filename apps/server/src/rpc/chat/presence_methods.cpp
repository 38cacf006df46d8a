// Presence, custom status, game activity and typing. Presence goes to every
// connection; typing only to the channel's audience.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "presence/json.hpp"
#include "records/session.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/chat/chat_handlers.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/chat/presence_cleaning.hpp"

namespace rpc {

using nlohmann::json;

// The registry is updated first and returns the resulting view; the broadcast frame and the
// caller's reply are both built from that one view, so they agree.
RpcResult presence_set(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<presence::PresenceUpdate>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const presence::PresenceView view = state.presence->set_state(caller.user_id, p->state);
  state.hub->broadcast(hub::presence_frame(view));
  return presence::write_presence_value(view);
}

RpcResult presence_set_status(std::string_view method, json&& params, const server::AppState& state,
                              const Caller& caller) {
  auto p = params_of<presence::CustomStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  std::optional<presence::CustomStatus> status;
  // An absent status and one that cleans to nothing both reach the registry as nullopt, which
  // clears the status. Unusable content is therefore not an error here, unlike in
  // presence_set_activity.
  if (p->custom_status) status = presence_rpc::clean_custom_status(*p->custom_status);
  const presence::PresenceView view = state.presence->set_custom_status(caller.user_id, std::move(status));
  state.hub->broadcast(hub::presence_frame(view));
  return presence::write_presence_value(view);
}

RpcResult presence_set_activity(std::string_view method, json&& params, const server::AppState& state,
                                const Caller& caller) {
  auto p = params_of<presence::ActivityParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  std::optional<presence::ActivityClaim> claim;
  if (p->activity) {
    // The claim is refused here because passing the empty result on would look the same as a
    // request that names no activity.
    claim = presence_rpc::clean_activity_claim(*p->activity);
    if (!claim) return std::unexpected(RpcError::make(400, "invalid activity"));
  }
  const presence::ActivityResult result = state.presence->set_activity(caller.user_id, std::move(claim));
  // This refusal returns before the broadcast, so a change that comes too soon sends no frame.
  if (result.outcome == presence::ActivityOutcome::TooSoon)
    return std::unexpected(RpcError::make(429, "activity changing too fast"));
  // An outcome that is neither TooSoon nor Changed still answers with the current view but sends
  // nothing, which spares every connection a frame that carries no change.
  if (result.outcome == presence::ActivityOutcome::Changed) state.hub->broadcast(hub::presence_frame(result.view));
  return presence::write_presence_value(result.view);
}

// Checks the channel, updates the caller's typing mark in the presence registry, then sends the
// frame to that channel. Both refusals return before the registry is touched, so a refused request
// leaves no mark and no frame.
RpcResult typing_set(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<records::TypingUpdate>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // This runs for start and stop alike, and before the access check, so an unknown channel gets
  // the lookup's own error.
  if (auto channel = ws::require_channel(state.data_dir, p->channel_id); !channel)
    return std::unexpected(channel.error());
  if (p->typing) {
    // Stopping needs no access: a member may always withdraw its own mark.
    if (auto ok = ws::comms_membership_error(
            voice_access::authorize_voice_channel(state, caller.user_id, p->channel_id, false));
        !ok)
      return std::unexpected(ok.error());
    state.presence->typing_start(caller.user_id, p->channel_id);
  } else {
    state.presence->typing_stop(caller.user_id, p->channel_id);
  }
  // Start and stop share this frame; p->typing tells readers which of the two happened.
  ws::deliver_channel_frame(state, p->channel_id,
                            hub::typing_frame(p->channel_id, std::string(caller.user_id), p->typing));
  json out = json::object();
  out["ok"] = true;
  return out;
}

}  // namespace rpc
