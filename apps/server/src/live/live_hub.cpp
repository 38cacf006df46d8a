#include "live/live_hub.hpp"

#include "common/time.hpp"
#include "live/frames.hpp"
#include "livestate/live_state.hpp"
#include "operations/store.hpp"
#include "rpc/schedule/schedule_rpc.hpp"
#include "schedule/store.hpp"
#include "tactical/store.hpp"

namespace ws {

hubbus::HubState build_hub_state(const server::AppState& state) {
  const std::string now = common::now_rfc3339();
  livestate::ServerFigures figures;
  figures.connections = state.hub->connection_count();
  // One hold of the call lock: the room count, the participant sum and the
  // entities all come from the same moment.
  for (auto& [channel_id, participants] : state.calls->active_channels())
    figures.calls.push_back({std::move(channel_id), participants});
  figures.host_metrics = state.host_metrics->sample();
  return livestate::build_hub_state(figures, *state.castrel, now, livestate::pellix_snapshot_path());
}

}  // namespace ws

namespace server {

void relay_hub_events(const AppState& state) {
  // Every event is stamped with the time of the picture it was compared from.
  hubbus::HubState picture = ws::build_hub_state(state);
  const std::string at = picture.generated_at;
  const auto events = state.hub_bus->publish(std::move(picture), at);
  for (const auto& event : events) state.hub->broadcast(hub::hub_event_frame(event));
}

void broadcast_hub_snapshot(const AppState& state) {
  state.hub->broadcast(hub::hub_snapshot_frame(state.hub_bus->snapshot()));
}

void announce_store_events(const AppState& state) {
  if (!state.hub) return;
  if (state.ops)
    state.ops->announce_events([hub = state.hub](const std::vector<operations::OpsEvent>& events) {
      for (const auto& e : events) hub->broadcast(hub::ops_event_frame(e));
    });
  if (state.schedule)
    state.schedule->announce_events([hub = state.hub](const std::vector<schedule::ScheduleEvent>& events) {
      schedule_rpc::publish_schedule_events(*hub, events);
    });
  if (state.tactical)
    state.tactical->announce_events([hub = state.hub](const std::vector<tactical::EventPtr>& events) {
      for (const auto& e : events) hub->broadcast(hub::tactical_event_frame(*e));
    });
}

}  // namespace server
