#pragma once
// The "catalog." methods: routing, the manageServer test, parameters, store
// calls, replies, the "catalogChanged" event and audit lines. Synchronous;
// the dispatcher runs it on the blocking pool.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"

namespace catalog {
struct CatalogError;
}
namespace server {
struct AppState;
}

namespace catalog_rpc {

// Declines every method that does not begin with "catalog."; answers all
// that do, an unknown name with 404.
rpc::ModuleAnswer try_handle_catalog(std::string_view method, nlohmann::json params, const server::AppState& state,
                                     std::string_view user_id);
rpc::RpcResult handle_catalog(std::string_view method, nlohmann::json params, const server::AppState& state,
                              std::string_view user_id);

// 403 "capability manageServer required" unless the account holds it.
std::expected<void, rpc::RpcError> require_manage_server(const server::AppState& state, std::string_view user_id);

// 404 "not found", 400 or 409 with the store's message, or 500 "catalog
// storage failed" (the storage text goes to standard error only).
rpc::RpcError catalog_error_to_rpc(const catalog::CatalogError& error);

// {"type":"catalogChanged", patch, snapshotId, what} as an event envelope.
records::Envelope catalog_changed_frame(std::string_view patch, std::string_view snapshot_id, std::string_view what);

}  // namespace catalog_rpc
