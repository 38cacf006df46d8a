#pragma once
// The dispatcher's own methods: server, user and hub queries and the castrel
// list writes. Each takes the method as the request named it, its params
// (consumed), the shared state and the caller.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/caller.hpp"
#include "rpc/core/error.hpp"

namespace auth {
struct Account;
struct Member;
class AuthService;
}  // namespace auth
namespace castrel {
struct CastrelError;
}
namespace records {
struct MemberInfo;
}
namespace server {
struct AppState;
}

namespace rpc {

// Queries: they change nothing and send no frames.
RpcResult ping(std::string_view method, nlohmann::json&& params, const server::AppState& state, const Caller& caller);
RpcResult server_info(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                      const Caller& caller);
RpcResult server_me(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                    const Caller& caller);
RpcResult server_roles(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                       const Caller& caller);
RpcResult server_members(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                         const Caller& caller);
RpcResult user_resolve(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                       const Caller& caller);
RpcResult hub_state(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                    const Caller& caller);
RpcResult hub_resync(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                     const Caller& caller);
RpcResult hub_history(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                      const Caller& caller);

// Castrel list writes: need manageOperations; answer the fresh hub picture.
RpcResult castrel_add_squadron(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                               const Caller& caller);
RpcResult castrel_add_operation(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                                const Caller& caller);

}  // namespace rpc

namespace ws {

// One member of "server.members": the account with the ids of its roles.
records::MemberInfo server_member_item(auth::Member member);

// A refused castrel list change: 409 for a full list, 400 for invalid input,
// with the list's own text.
rpc::RpcError castrel_registry_error(const castrel::CastrelError& error);

}  // namespace ws
