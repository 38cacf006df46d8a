#include "rpc/core/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/session.hpp"
#include "rpc/automation/packs_rpc.hpp"
#include "rpc/catalog/catalog_rpc.hpp"
#include "rpc/chat/chat_handlers.hpp"
#include "rpc/voice/voice_handlers.hpp"
#include "rpc/hub/handlers.hpp"
#include "rpc/ops/actions_rpc.hpp"
#include "rpc/ops/ops_rpc.hpp"
#include "rpc/position/position_rpc.hpp"
#include "rpc/knowledge/family.hpp"
#include "rpc/onboarding/onboarding_rpc.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "rpc/schedule/schedule_rpc.hpp"
#include "rpc/tactical/gate.hpp"
#include "rpc/tactical/handlers.hpp"
#include "rpc/training/training_rpc.hpp"
#include "rpc/trelm/trelm_rpc.hpp"
#include "wire/entry.hpp"
#include "wire/parse.hpp"

namespace rpc {

namespace {

// Each module takes its place here when it becomes part of the server, and
// its families in the table of served families (served_families.cpp).
constexpr std::array<ModuleStep, 11> kModuleChain{{
    {"operations", {}, &ops_rpc::handle_ops_call},  // "ops."
    {"home overview", {}, &ops_rpc::handle_trelm},  // "trelm."
    {"scheduling", "schedule.", &schedule_rpc::handle_schedule_rpc},
    {"preflight readiness", "preflight.", &ops_rpc::handle_preflight},
    {"debrief and knowledge", {}, &schedule_rpc::try_handle_debrief_knowledge},  // "debrief.", "knowledge."
    {"training and analytics", {}, &training_rpc::route},  // "training.", "analytics."
    {"packs and automation", {}, &packs_rpc::route},  // "packs.", "automation."
    {"onboarding", {}, &ops_rpc::handle_onboarding},  // "onboarding."
    {"catalogue", "catalog.", &catalog_rpc::try_handle_catalog},
    {"quick actions", "actions.", &ops_rpc::handle_actions_available},
    {"position sharing", "position.", &catalog_rpc::handle_position_rpc},
}};

struct OwnMethod {
  std::string_view name;
  MethodHandler handler;
};

// Sorted by name (byte order) for the lookup.
constexpr std::array<OwnMethod, 36> kOwnMethods{{
    {"call.join", &call_join},
    {"call.leave", &call_leave},
    {"call.setMuted", &call_set_muted},
    {"call.setScreenSharing", &call_set_screen_sharing},
    {"castrel.addOperation", &castrel_add_operation},
    {"castrel.addSquadron", &castrel_add_squadron},
    {"category.create", &category_create},
    {"category.delete", &category_delete},
    {"category.list", &category_list},
    {"category.update", &category_update},
    {"channel.create", &channel_create},
    {"channel.delete", &channel_delete},
    {"channel.list", &channel_list},
    {"channel.read", &channel_read},
    {"channel.summaries", &channel_summaries},
    {"channel.update", &channel_update},
    {"hub.history", &hub_history},
    {"hub.resync", &hub_resync},
    {"hub.state", &hub_state},
    {"message.delete", &message_delete},
    {"message.edit", &message_edit},
    {"message.list", &message_list},
    {"message.react", &message_react},
    {"message.search", &message_search},
    {"message.send", &message_send},
    {"ping", &ping},
    {"presence.set", &presence_set},
    {"presence.setActivity", &presence_set_activity},
    {"presence.setStatus", &presence_set_status},
    {"server.info", &server_info},
    {"server.me", &server_me},
    {"server.members", &server_members},
    {"server.roles", &server_roles},
    {"typing.set", &typing_set},
    {"user.resolve", &user_resolve},
    {"voice.token", &voice_token},
}};

static_assert(std::ranges::is_sorted(kOwnMethods, {}, &OwnMethod::name), "the own table is looked up by bisection");

MethodHandler own_handler(std::string_view method) {
  const auto it = std::ranges::lower_bound(kOwnMethods, method, {}, &OwnMethod::name);
  if (it == kOwnMethods.end() || it->name != method) return nullptr;
  return it->handler;
}

// A tactical request's params as a buffered value: read from their own text
// in the frame, where a key given twice is kept for the record read to
// refuse. A request without a frame was built in memory and repeats no key,
// so its parsed value holds the same members.
nlohmann::ordered_json buffered_params(const nlohmann::json& parsed, std::string_view frame) {
  if (const auto text = records::request_params_text(frame))
    if (auto read = wire::parse_buffered(*text)) return std::move(*read);
  return nlohmann::ordered_json(parsed);
}

ModuleAnswer offer_modules(std::span<const ModuleStep> chain, const records::RpcRequest& req,
                           const server::AppState& state, std::string_view user_id) {
  for (const ModuleStep& step : chain) {
    if (step.handler == nullptr) continue;
    if (!step.only_prefix.empty() && !req.method.starts_with(step.only_prefix)) continue;
    if (ModuleAnswer answer = step.handler(req.method, req.params, state, user_id)) return answer;
  }
  return std::nullopt;
}

RpcError unsupported(const std::string& method) { return RpcError::make(400, "unsupported method: " + method); }

}  // namespace

std::span<const ModuleStep> module_chain() { return kModuleChain; }

bool is_own_method(std::string_view method) { return own_handler(method) != nullptr; }

std::vector<std::string_view> own_method_names() {
  std::vector<std::string_view> names;
  names.reserve(kOwnMethods.size());
  for (const OwnMethod& m : kOwnMethods) names.push_back(m.name);
  return names;
}

void hold_buffered_params(std::optional<wire::BufferedParamsScope>& scope, const nlohmann::json& params,
                          std::string_view frame, bool frame_repeats_a_key) {
  if (!frame_repeats_a_key) return;
  if (const auto text = records::request_params_text(frame))
    if (auto buffered = wire::parse_buffered(*text)) scope.emplace(params, std::move(*buffered));
}

RpcResult dispatch_through(std::span<const ModuleStep> chain, const nlohmann::json& request,
                           const server::AppState& state, std::string_view user_id, std::string_view session_id,
                           std::string_view frame, bool frame_repeats_a_key) {
  auto read = wire::read_value<records::RpcRequest>(nlohmann::json(request));
  if (!read) return std::unexpected(RpcError::make(400, "malformed request"));
  records::RpcRequest& req = *read;
  const Caller caller{user_id, session_id};

  // Every family's records refuse a key given twice. The tactical params are
  // read from the buffered value, and the gate judges that same value.
  if (req.method.starts_with(kTacticalPrefix)) {
    nlohmann::ordered_json params = buffered_params(req.params, frame);
    // The board authority gate comes before any module and any handler.
    if (auto refused = tactical_gate(req.method, params, state, user_id)) return std::unexpected(std::move(*refused));
    if (ModuleAnswer answer = offer_modules(chain, req, state, user_id)) return std::move(*answer);
    if (TacticalHandler handler = tactical_handler(req.method))
      return handler(req.method, std::move(params), state, caller);
    return std::unexpected(unsupported(req.method));
  }

  // The other families read the parsed value, which keeps the last of a
  // repeated key; only a frame whose reader saw a key twice pays for a
  // second reading of its params, which their reads then take.
  std::optional<wire::BufferedParamsScope> repeats;
  hold_buffered_params(repeats, req.params, frame, frame_repeats_a_key);
  if (auto refused = tactical_gate(req.method, req.params, state, user_id)) return std::unexpected(std::move(*refused));
  if (ModuleAnswer answer = offer_modules(chain, req, state, user_id)) return std::move(*answer);
  if (MethodHandler handler = own_handler(req.method)) return handler(req.method, std::move(req.params), state, caller);
  return std::unexpected(unsupported(req.method));
}

}  // namespace rpc

namespace ws {

rpc::RpcResult dispatch_rpc(const nlohmann::json& request, const server::AppState& state, std::string_view user_id,
                            std::string_view session_id, std::string_view frame, bool frame_repeats_a_key) {
  return rpc::dispatch_through(rpc::module_chain(), request, state, user_id, session_id, frame, frame_repeats_a_key);
}

}  // namespace ws
