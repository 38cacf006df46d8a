/*
 * Answers the home overview request by collecting operations, calls, permissions and live counts
 * into one input record, building the overview from it and then adding readiness verdicts. The
 * handler passes the one supported method to snapshot_for, which stops with a 500 if the
 * operations picture cannot be read. Other absent pieces degrade instead: no call registry gives
 * no calls, no hub gives zero counts. Verdicts come last because they are written onto cards that
 * exist only once the overview is built.
 */
#include "rpc/trelm/trelm_rpc.hpp"

#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/readiness.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"
#include "trelm/build.hpp"
#include "trelm/json.hpp"

namespace ops_rpc {

namespace trelm_rpc_detail {

using rpc::RpcError;

void fill_card(trelm::TrelmActiveOperation& card, const PreflightOf& evaluate) {
  auto result = evaluate(card.operation_id);
  if (!result) return;
  card.preflight_verdict = result->verdict;
  // Subtracts only when blockers exceed overrides, so the count cannot drop below zero: 3 blockers
  // with 1 overridden leave 2, while 1 blocker with 2 overridden gives 0.
  card.preflight_blockers = result->blockers > result->overridden ? result->blockers - result->overridden : 0;
}

rpc::RpcResult snapshot_for(const server::AppState& state, std::string_view account_id) {
  auto picture = current_ops_picture(state);
  if (!picture) {
    std::cerr << "[trelm] operations storage error: " + picture.error().text() + "\n" << std::flush;
    return std::unexpected(RpcError::make(500, "operations storage failed"));
  }
  const operations::OpsSnapshot& ops = **picture;

  // The name lookup uses the variant that yields an empty list on failure, so unreadable chat
  // storage costs the calls their channel names, not the whole overview.
  const auto names = channel_names_by_id(messaging::list_channels_or_empty(ws::chat_store_path(state.data_dir)));
  trelm::TrelmInputs in(ops);
  in.calls = call_summaries(state.calls ? state.calls->snapshot() : std::vector<call::ChannelCall>{}, names);

  // The roles are read once for the flags; administrator holds every permission.
  // manageMissions shapes nothing of the overview yet.
  const auto roles = state.auth->roles_of_account(account_id);
  using auth::Permission;
  in.administrator = auth::roles_allow(roles, Permission::administrator);
  in.manage_server = auth::roles_allow(roles, Permission::manageServer);
  in.manage_operations = auth::roles_allow(roles, Permission::manageOperations);
  [[maybe_unused]] const bool manage_missions = auth::roles_allow(roles, Permission::manageMissions);
  in.manage_logistics = auth::roles_allow(roles, Permission::manageLogistics);
  in.approve_logistics = auth::roles_allow(roles, Permission::approveLogistics);

  // Taken once and reused for the schedule read and each verdict below, so that the whole answer
  // is judged at the same moment.
  in.generated_at = common::now_rfc3339();
  in.online_users = state.hub ? state.hub->online_user_ids().size() : 0;
  in.connections = state.hub ? state.hub->connection_count() : 0;
  in.voice_configured = state.voice != nullptr;
  in.viewer_id = std::string(account_id);

  trelm::TrelmSnapshot overview = trelm::build_snapshot(in);

  // Without the schedule the overview goes out without verdicts.
  std::vector<std::string> cards;
  // The schedule is read only for operations in play, and that choice needs the ids of the cards
  // about to be judged, with the next operation included beside the active ones.
  for (const auto& card : overview.active) cards.push_back(card.operation_id);
  if (overview.next) cards.push_back(overview.next->operation_id);
  auto schedule = state.schedule->snapshot_linked(account_id, in.generated_at, schedule::operations_in_play(ops, cards));
  if (schedule) {
    const auto directory = list_member_directory(*state.auth);
    // The lambda borrows locals by reference, which holds because fill_preflight calls it before
    // returning and does not keep it.
    fill_preflight(overview, [&](std::string_view operation_id) {
      return compute_preflight(state, ops, *schedule, directory, operation_id, "manual", account_id, std::nullopt,
                               in.generated_at);
    });
  }
  return trelm::write_snapshot_value(overview);
}

}  // namespace trelm_rpc_detail

rpc::ModuleAnswer handle_trelm(std::string_view method, nlohmann::json, const server::AppState& state,
                               std::string_view account_id) {
  // An empty answer means the method belongs to another module; an error would claim the name and
  // end the search.
  if (!method.starts_with("trelm.")) return std::nullopt;
  if (method != "trelm.snapshot")
    return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
  return trelm_rpc_detail::snapshot_for(state, account_id);
}

ChannelNames channel_names_by_id(std::vector<messaging::ChannelInfo> channels) {
  ChannelNames names;
  // With a duplicate id the first name stays, since try_emplace leaves an existing entry alone.
  for (auto& c : channels) names.try_emplace(std::move(c.id), std::move(c.name));
  return names;
}

std::vector<trelm::TrelmCall> call_summaries(std::vector<call::ChannelCall> calls, const ChannelNames& names) {
  std::vector<trelm::TrelmCall> out;
  out.reserve(calls.size());
  for (auto& c : calls) {
    trelm::TrelmCall summary;
    // The lookup has to come before the channel id is moved into the summary two lines down;
    // afterwards the id would no longer be reliable as a key.
    const auto name = names.find(c.channelId);
    if (name != names.end()) summary.channel_name = name->second;
    summary.channel_id = std::move(c.channelId);
    for (auto& p : c.participants) summary.participant_ids.push_back(std::move(p.userId));
    out.push_back(std::move(summary));
  }
  return out;
}

void fill_preflight(trelm::TrelmSnapshot& overview, const PreflightOf& evaluate) {
  for (auto& card : overview.active) trelm_rpc_detail::fill_card(card, evaluate);
  if (overview.next) trelm_rpc_detail::fill_card(*overview.next, evaluate);
}

}  // namespace ops_rpc
