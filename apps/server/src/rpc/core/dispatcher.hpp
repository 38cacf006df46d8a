#pragma once
// The RPC dispatcher: every method of a WebSocket client except the
// account's own session methods. It reads the request, offers the method to
// the domain modules in their fixed order, then looks it up in its own table.
// Synchronous: it calls stores and registries directly, so it runs on the
// blocking pool.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"

namespace wire {
class BufferedParamsScope;
}

namespace server {
struct AppState;
}

namespace rpc {

// A domain module's answer to a method offered to it; none declines, and the
// dispatcher goes on to the next step.
using ModuleAnswer = std::optional<RpcResult>;

// Takes the method, its own copy of params (a declining module leaves the
// request intact for the next one), the shared state and the caller's account.
using ModuleHandler = ModuleAnswer (*)(std::string_view method, nlohmann::json params,
                                       const server::AppState& state, std::string_view user_id);

struct ModuleStep {
  std::string_view module;
  // When set, the module is offered only methods that begin with it.
  std::string_view only_prefix;
  // None while the module is not part of the server: the step declines.
  ModuleHandler handler = nullptr;
};

// The domain modules in the order they are offered a method.
std::span<const ModuleStep> module_chain();

// The routing over a given module chain; dispatch_rpc uses module_chain().
// `frame` is the text of the envelope that carried the request, or empty;
// `frame_repeats_a_key` whether its reader saw some key in it twice.
RpcResult dispatch_through(std::span<const ModuleStep> chain, const nlohmann::json& request,
                           const server::AppState& state, std::string_view user_id, std::string_view session_id,
                           std::string_view frame = {}, bool frame_repeats_a_key = false);

// Holds in `scope`, for this thread's reads of the request's params (its
// record, or a member read beside it), their buffered form, read again from
// their text in `frame`, when the frame's reader saw a key twice; a frame
// without a repeat holds nothing and costs nothing.
void hold_buffered_params(std::optional<wire::BufferedParamsScope>& scope, const nlohmann::json& params,
                          std::string_view frame, bool frame_repeats_a_key);

// True when the dispatcher's own table answers the method (whole, exact text).
bool is_own_method(std::string_view method);

// The names of the dispatcher's own table, in byte order.
std::vector<std::string_view> own_method_names();

}  // namespace rpc

namespace ws {

// `request` is the payload of the "req" envelope, `frame` the envelope's text
// when the session kept it, with whether its reader saw a key twice. Params
// refuse a key given twice, which only that text shows; without it, they are
// read from the payload as it is.
rpc::RpcResult dispatch_rpc(const nlohmann::json& request, const server::AppState& state, std::string_view user_id,
                            std::string_view session_id, std::string_view frame = {},
                            bool frame_repeats_a_key = false);

}  // namespace ws
