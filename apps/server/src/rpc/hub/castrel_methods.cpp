// The castrel list writes. Params are read before the permission is tested,
// so unreadable params answer 400 even to members without the permission.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "castrel/registry.hpp"
#include "hubbus/json.hpp"
#include "live/live_hub.hpp"
#include "rpc/hub/handlers.hpp"
#include "wire/entry.hpp"

namespace rpc {

namespace {

// Both list writes run through here and differ only in the params type and in `add`, which makes
// the one registry call and gives back its outcome. A test or side effect placed here therefore
// applies to squadrons and operations alike.
template <class Params, class Add>
RpcResult add_to_lists(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                       const Caller& caller, Add add) {
  auto read = wire::read_params<Params>(method, std::move(params), wire::NullParams::refuse);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  constexpr auth::Permission needed = auth::Permission::manageOperations;
  if (!state.auth->has_permission(caller.user_id, needed))
    return std::unexpected(RpcError::make(403, "permission required: " + std::string(needed.name())));
  // A refused add returns before the signal below, so hub_changed is signalled only when a list
  // write succeeded.
  if (castrel::CastrelAddOutcome added = add(*state.castrel, *read); !added)
    return std::unexpected(ws::castrel_registry_error(added.error()));
  state.hub_changed->signal();
  // Built after the add, so the caller's own reply is worked out from the registry that already
  // took the new entry.
  return hubbus::write_hub_state_value(ws::build_hub_state(state));
}

}  // namespace

RpcResult castrel_add_squadron(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                               const Caller& caller) {
  return add_to_lists<castrel::SquadronParams>(
      method, std::move(params), state, caller,
      [](castrel::CastrelRegistry& lists, const castrel::SquadronParams& p) {
        return castrel::add_squadron(lists, p.id, p.name, p.pilots);
      });
}

RpcResult castrel_add_operation(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                                const Caller& caller) {
  return add_to_lists<castrel::OperationParams>(
      method, std::move(params), state, caller,
      [](castrel::CastrelRegistry& lists, const castrel::OperationParams& p) {
        return castrel::add_operation(lists, p.id, p.name, p.phase);
      });
}

}  // namespace rpc

namespace ws {

rpc::RpcError castrel_registry_error(const castrel::CastrelError& error) {
  // Only limit_reached gets 409; every other kind falls to 400, so a kind added to the registry is
  // answered as bad input until it gets a case here.
  const std::int32_t code = error.kind == castrel::CastrelErrorKind::limit_reached ? 409 : 400;
  return rpc::RpcError::make(code, error.message);
}

}  // namespace ws
