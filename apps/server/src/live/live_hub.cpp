#include "live/live_hub.hpp"

#include "common/time.hpp"
#include "live/frames.hpp"
#include "livestate/live_state.hpp"

namespace ws {

hubbus::HubState build_hub_state(const server::AppState& state) {
  const std::string now = common::now_rfc3339();
  livestate::ServerFigures figures;
  figures.connections = state.hub->connection_count();
  figures.host_metrics = state.host_metrics->sample();
  return livestate::build_hub_state(figures, *state.castrel, now, livestate::pellix_snapshot_path());
}

}  // namespace ws

namespace server {

void relay_hub_events(const AppState& state) {
  const auto events = state.hub_bus->publish(ws::build_hub_state(state), common::now_rfc3339());
  for (const auto& event : events) state.hub->broadcast(hub::hub_event_frame(event));
}

void broadcast_hub_snapshot(const AppState& state) {
  state.hub->broadcast(hub::hub_snapshot_frame(state.hub_bus->snapshot()));
}

}  // namespace server
