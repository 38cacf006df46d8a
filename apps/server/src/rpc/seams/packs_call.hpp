#pragma once
// What the packs and automation module's router (rpc/automation/) shares with
// the "packs." methods it answers (rpc/packs/): the call it takes once, the
// change announcement, the store error answers, and the packs entry points
// its method table names. The params reading they share is in
// rpc/seams/packs_params.hpp.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct OpsError;
}

namespace packs_rpc {

// One call as its method sees it, taken once before the method is looked up.
struct PacksCall {
  std::string_view method;
  const server::AppState& state;
  std::string_view user_id;
  std::string now;
  bool authority = false;  // the caller holds manageOperations
};

// A packs or automation store error as members see it: a storage failure is
// logged as "[packs] storage error: …" and answered 500 "packs storage
// failed"; the other kinds as every store error of the server.
rpc::RpcError packs_store_error(const operations::OpsError& error);

// Sends the change frame {"id": id, "type": kind} (an event envelope without
// id, stream or seq) to every connection.
void announce_change(const PacksCall& call, std::string_view kind, std::string_view id);

// The "packs." methods (rpc/packs/).
rpc::RpcResult packs_export(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_preview(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_install(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_installs(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_uninstall(const PacksCall& call, nlohmann::json&& params);

}  // namespace packs_rpc

namespace rpc {
// Any failure of a read-only list of the module, as 500 "packs storage
// failed", nothing logged.
RpcError packs_storage_failed();
}  // namespace rpc
