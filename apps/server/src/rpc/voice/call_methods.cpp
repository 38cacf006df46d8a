// Call membership methods. Frames go out after the registry call returned.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/voice/voice_handlers.hpp"
#include "rpc/voice/call_records.hpp"
#include "rpc/core/params_of.hpp"

namespace rpc {

using nlohmann::json;

namespace {

// Takes the list that the registry call returned instead of asking again, so the frame shows the
// state that this very change produced.
void announce(const server::AppState& state, const std::string& channel_id,
              const std::vector<call::CallParticipant>& participants) {
  ws::deliver_channel_frame(state, channel_id, hub::call_frame(channel_id, participants));
}

// The shared pattern of leave, mute and screen sharing: only a participant
// changes anything; anybody else gets the current list.
template <class Change>
RpcResult change_own_entry(const server::AppState& state, const Caller& caller, const std::string& channel_id,
                           Change change) {
  // Somebody outside the call leaves here with a successful reply: no change runs, no frame is
  // sent and the hub signal stays quiet. A repeated leave is therefore harmless.
  if (!state.calls->is_participant(channel_id, caller.user_id))
    return wire::reply_with(state.calls->participants(channel_id));
  // The callers' lambdas capture their parsed params by reference. That is sound because the
  // change runs here, once, while the caller's frame is still alive.
  const std::vector<call::CallParticipant> participants = change();
  announce(state, channel_id, participants);
  state.hub_changed->signal();
  return wire::reply_with(participants);
}

}  // namespace

// Joining cannot use the shared pattern, as the caller is not yet a participant. Parameters,
// channel kind and comms access are checked in that order, and the registry is touched only after
// all three pass, so a refused join leaves the caller's present call as it was.
RpcResult call_join(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<ChannelIdParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto channel = ws::require_channel(state.data_dir, p->channelId, "voice"); !channel)
    return std::unexpected(channel.error());
  if (auto ok = ws::comms_membership_error(
          voice_access::authorize_voice_channel(state, caller.user_id, p->channelId, true));
      !ok)
    return std::unexpected(ok.error());
  const call::JoinOutcome joined = state.calls->join(p->channelId, caller.user_id);
  // One join can also take the caller out of other calls. Moving from channel A to channel B sends
  // A its shortened list first and then B its new one, so listeners see the departure before the
  // arrival. The hub is signalled once, after the last frame.
  for (const call::ChannelCall& left : joined.left) announce(state, left.channelId, left.participants);
  announce(state, p->channelId, joined.participants);
  state.hub_changed->signal();
  return wire::reply_with(joined.participants);
}

RpcResult call_leave(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<ChannelIdParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Leaving needs no access check: a member whose access was withdrawn must still be able to get
  // out of the call.
  return change_own_entry(state, caller, p->channelId,
                          [&] { return state.calls->leave(p->channelId, caller.user_id); });
}

RpcResult call_set_muted(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  auto p = params_of<CallMuteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return change_own_entry(state, caller, p->channelId,
                          [&] { return state.calls->set_muted(p->channelId, caller.user_id, p->muted); });
}

RpcResult call_set_screen_sharing(std::string_view method, json&& params, const server::AppState& state,
                                  const Caller& caller) {
  auto p = params_of<CallScreenParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return change_own_entry(state, caller, p->channelId, [&] {
    return state.calls->set_screen_sharing(p->channelId, caller.user_id, p->sharing);
  });
}

}  // namespace rpc
