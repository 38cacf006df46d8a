/*
 * Declares handlers that share one signature, so a single table can hold them all and call them
 * alike. The call is passed as const and describes who is asking and with what rights, while the
 * parameters come as an rvalue that a handler may consume. The mission handlers show the usual
 * path: read the parameters into a struct, check authority, call the store, then publish the
 * result or return an error.
 */
#pragma once
// The handlers of the dispatcher's method table, one per "ops." method.

#include <nlohmann/json_fwd.hpp>

#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

// Operations as a whole.
RpcResult ops_snapshot(const OpsCall& call, nlohmann::json&& params);
// Separate from mission_history below and from logistics_history, which is declared with the other
// logistics handlers.
RpcResult ops_history(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_create(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_update(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_delete(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_set_status(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_lifecycle(const OpsCall& call, nlohmann::json&& params);

// Comms and room templates.
RpcResult comms_recompile(const OpsCall& call, nlohmann::json&& params);
RpcResult comms_set_members(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_create(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_update(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_remove(const OpsCall& call, nlohmann::json&& params);

// Units and participation.
RpcResult unit_create(const OpsCall& call, nlohmann::json&& params);
RpcResult unit_update(const OpsCall& call, nlohmann::json&& params);
RpcResult unit_delete(const OpsCall& call, nlohmann::json&& params);
RpcResult participation_set(const OpsCall& call, nlohmann::json&& params);
RpcResult participation_remove(const OpsCall& call, nlohmann::json&& params);

// Missions.
RpcResult mission_create(const OpsCall& call, nlohmann::json&& params);
// Asks for mission leadership first, then for more when the edit names a new leader or a different
// operation.
RpcResult mission_update(const OpsCall& call, nlohmann::json&& params);
RpcResult mission_delete(const OpsCall& call, nlohmann::json&& params);
// Serves a member joining for themselves as well as a leader adding someone else; mission_leave
// mirrors it.
RpcResult mission_join(const OpsCall& call, nlohmann::json&& params);
RpcResult mission_leave(const OpsCall& call, nlohmann::json&& params);
RpcResult mission_set_status(const OpsCall& call, nlohmann::json&& params);
// Open to members of the mission team too, whereas mission_set_status takes mission leadership.
// Both need the call's context to be present.
RpcResult mission_set_progress(const OpsCall& call, nlohmann::json&& params);
// Only reads, so unlike the other mission handlers it publishes nothing.
RpcResult mission_history(const OpsCall& call, nlohmann::json&& params);

// Orders and calls for help.
RpcResult order_issue(const OpsCall& call, nlohmann::json&& params);
RpcResult order_receipt(const OpsCall& call, nlohmann::json&& params);
RpcResult order_set_status(const OpsCall& call, nlohmann::json&& params);
// Handles calls for help. Requests for stock go to logistics_request_create; both live in this
// namespace, so the prefix is what tells them apart.
RpcResult request_create(const OpsCall& call, nlohmann::json&& params);
RpcResult request_set_status(const OpsCall& call, nlohmann::json&& params);

// Profiles and qualifications.
RpcResult profile_get(const OpsCall& call, nlohmann::json&& params);
RpcResult profile_set(const OpsCall& call, nlohmann::json&& params);
RpcResult profile_list(const OpsCall& call, nlohmann::json&& params);
RpcResult profile_cards(const OpsCall& call, nlohmann::json&& params);
RpcResult qualification_upsert(const OpsCall& call, nlohmann::json&& params);
RpcResult qualification_delete(const OpsCall& call, nlohmann::json&& params);
RpcResult qualification_grant(const OpsCall& call, nlohmann::json&& params);
RpcResult qualification_revoke(const OpsCall& call, nlohmann::json&& params);

// Asset definitions, event assets and hangars. One handler creates and
// updates definitions, told apart by the method name.
RpcResult asset_definition_write(const OpsCall& call, nlohmann::json&& params);
// Has its own handler, since only creating and updating a definition share one.
RpcResult asset_definition_delete(const OpsCall& call, nlohmann::json&& params);
RpcResult event_asset_commit(const OpsCall& call, nlohmann::json&& params);
RpcResult event_asset_update(const OpsCall& call, nlohmann::json&& params);
RpcResult event_asset_remove(const OpsCall& call, nlohmann::json&& params);
RpcResult hangar_list(const OpsCall& call, nlohmann::json&& params);
RpcResult hangar_upsert(const OpsCall& call, nlohmann::json&& params);
RpcResult hangar_remove(const OpsCall& call, nlohmann::json&& params);
RpcResult hangar_contributable(const OpsCall& call, nlohmann::json&& params);

}  // namespace ops_rpc
