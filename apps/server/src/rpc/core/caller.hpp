#pragma once
// Who calls a method and the shape of a method the dispatcher answers itself:
// the method as the request named it, its params (consumed), the shared
// state and the caller.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace rpc {

struct Caller {
  std::string_view user_id;
  std::string_view session_id;
};

using MethodHandler = RpcResult (*)(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                                    const Caller& caller);

}  // namespace rpc
