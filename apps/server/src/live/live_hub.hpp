#pragma once
// The live hub state of this server and the relay steps that publish it.

#include "app_state.hpp"
#include "hubbus/records.hpp"

namespace ws {

// Connections, calls, voice rooms, host load and the module pictures, now.
hubbus::HubState build_hub_state(const server::AppState& state);

}  // namespace ws

namespace server {

// Rebuilds the state, diffs it in the event bus and broadcasts the events.
void relay_hub_events(const AppState& state);
// Broadcasts the bus's stored snapshot as one frame.
void broadcast_hub_snapshot(const AppState& state);
// Has the operations, schedule and tactical stores of `state` send their
// committed events as frames through its hub, from each commit in commit
// order, whichever request, sweep or installation wrote them. Before the
// stores are shared; again after one is replaced.
void announce_store_events(const AppState& state);

}  // namespace server
